// Errors of the training core. Every failure is an Error carrying the status the C
// interface returns and a message that already says where the problem is ("data.csv:
// a single class ('1'): training needs two or more"). Nothing else is thrown on
// purpose; the C interface turns std::bad_alloc into Status::NoMemory.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace marginfit::train {

enum class Status : int32_t {
    Ok = 0,
    InvalidArgument = 1,  // a parameter out of range, a NULL pointer, a record too small
    BadInput = 2,         // data or a model that cannot be used
    NoMemory = 3,
    Io = 4,         // a file that cannot be read or written
    Cancelled = 5,  // the progress callback asked to stop
    Internal = 6,   // a solver refused a problem the core prepared
};

struct Error : std::runtime_error {
    Status status;
    Error(Status s, const std::string& message) : std::runtime_error(message), status(s) {}
};

[[noreturn]] inline void fail(Status s, const std::string& message) { throw Error(s, message); }

// "source: what", or "what" when the data has no name.
inline std::string named(const std::string& source, const std::string& what) {
    return source.empty() ? what : source + ": " + what;
}

}  // namespace marginfit::train
