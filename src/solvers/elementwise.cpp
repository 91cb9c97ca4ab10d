// The callbacks of the composed iterations.
#include "solvers/elementwise.h"

namespace marginfit::detail {

double clampBelow(double value, void* params) { return clampAt(value, *static_cast<const double*>(params)); }

double absValue(double value, void* /*params*/) { return absOf(value); }

}  // namespace marginfit::detail
