// Writing a file whole or not at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace marginfit::train {

// Replaces the file at path with text. A regular file (or none) is replaced by a
// temporary file in its directory renamed over it, so path holds either its old
// content or all of text; an existing file keeps its permission bits, a new one gets
// 0666 less the umask. A symbolic link is followed: the file it names is replaced and
// the link stays. A path that is not a regular file (a device such as /dev/null, a
// FIFO) is written through, never replaced. Error Io naming path and the reason.
// Temporary files of path an earlier write left behind (killed where no handler ran)
// are removed first: ".NAME.tmp" and mkstemp's six characters, regular files of this
// user unmodified for an hour, nothing else.
void replaceFile(const std::string& path, const std::string& text);

// The same with the text given in pieces: produce calls its argument with each piece in
// order, and the pieces are written as they come, so the whole text is never held.
// An exception from produce leaves path unchanged and is passed on.
using TextSink = std::function<void(std::string_view)>;
void replaceFile(const std::string& path, const std::function<void(const TextSink&)>& produce);

// Removes the temporary file of a replaceFile in progress, if any. Only unlink(2) is
// called, so a host may call this from a signal handler (the trainer does on SIGINT,
// SIGTERM, SIGHUP and SIGXFSZ, so an interrupted write leaves no hidden file behind).
// The file is registered while those four signals are blocked, as mkstemp creates it.
void removePendingTemporary() noexcept;

}  // namespace marginfit::train
