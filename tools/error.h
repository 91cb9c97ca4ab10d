// Errors of the command-line trainer. Every message already names where the problem
// is ("data.csv:3:7: malformed number 'x'"); main prints it after "marginfit: error: ".
#pragma once

#include <stdexcept>
#include <string>

namespace marginfit::tool {

// Bad data, model or file: exit status 1.
struct InputError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Bad option value: exit status 2, like a command line that does not parse.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "file:line:column: what" (column 0 leaves the column out).
std::string where(const std::string& file, long line, long column, const std::string& what);

}  // namespace marginfit::tool
