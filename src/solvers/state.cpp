// Copying a solver's state in and out of the caller's arrays.
#include "solvers/state.h"

#include <cstddef>
#include <cstring>

namespace marginfit::detail {

// Moves vectors to and from one flat array by advancing a pointer by each vector's size. With
// sizes 3 and 2, both copies return their array pointer plus 5.
const double* readRuns(const double* from, std::initializer_list<lbVector*> to) {
    for (lbVector* vec : to) {
        std::memcpy(vec->data, from, static_cast<std::size_t>(vec->size) * sizeof(double));
        from += vec->size;
    }
    return from;
}

double* writeRuns(std::initializer_list<const lbVector*> from, double* to) {
    for (const lbVector* vec : from) {
        std::memcpy(to, vec->data, static_cast<std::size_t>(vec->size) * sizeof(double));
        to += vec->size;
    }
    return to;
}

bool sameBits(const lbVector& a, const lbVector& b) {
    // Bits decide: 0.0 and -0.0 differ, while identical NaNs match.
    return std::memcmp(a.data, b.data, static_cast<std::size_t>(a.size) * sizeof(double)) == 0;
}

}  // namespace marginfit::detail
