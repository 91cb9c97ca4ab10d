// The one channel through which the toolkit announces a broken precondition.
#pragma once

namespace marginfit::detail {

// Sends `message` to the reporter currently installed (the silent default unless a
// host installed one). Messages are fixed texts owned by the library.
void report(const char* message) noexcept;

}  // namespace marginfit::detail
