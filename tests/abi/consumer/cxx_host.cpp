// A C++ host of the installed library: the header's declarations must name the
// library's undecorated symbols, or this does not link.
#include <marginfit.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {
std::vector<std::string> messages;
void record(const char* message) { messages.emplace_back(message); }
}  // namespace

int main() {
    lbSetLinearMathErrorReporter(record);
    double left[3] = {1.0, 2.0, 3.0};
    double right[2] = {4.0, 5.0};
    const double dot = lbVectorDotProduct(lbVector{3, left}, lbVector{3, left});
    const double mismatched = lbVectorDotProduct(lbVector{3, left}, lbVector{2, right});
    lbSetLinearMathErrorReporter(nullptr);

    const bool ok = dot == 14.0 && mismatched == 0.0 && messages.size() == 1 &&
                    messages[0] == "lbVectorDotProduct(left, right): left and right do not have the same size";
    std::printf("cxx host: %s\n", ok ? "ok" : "FAILED");
    return ok ? 0 : 1;
}
