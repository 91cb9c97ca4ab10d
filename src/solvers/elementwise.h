// The elementwise steps of the solvers, as the fused passes take them inline and as
// the composed iterations hand them to lbVectorForeach, and the bitwise comparison
// of two doubles behind the tests of an unchanged iterate.
#pragma once

#include <cstdint>
#include <cstring>

namespace marginfit::detail {

// value when floor <= value, the floor otherwise: a NaN value (or floor) gives the
// floor, and -0.0 against the floor +0.0 stays -0.0.
inline double clampAt(double value, double floor) { return floor <= value ? value : floor; }
// value with its sign flipped when 0.0 > value: NaN and -0.0 pass unchanged.
inline double absOf(double value) { return 0.0 > value ? -value : value; }

// The callbacks the composed iterations hand to lbVectorForeach: clampAt with the
// floor that params addresses, and absOf (params ignored).
double clampBelow(double value, void* params);
double absValue(double value, void* params);

// true when a and b differ in any bit (so -0.0 differs from +0.0, and NaNs differ by
// payload): the test behind sameBits, one element at a time.
inline bool differ(double a, double b) {
    uint64_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x != y;
}

}  // namespace marginfit::detail
