// Helpers shared by the matrix operations.
#pragma once

#include <cstdint>

#include "marginfit.h"

namespace marginfit::detail {

// The element count of a record, or 0 when a dimension is negative: such a record
// is never used to index memory.
inline int64_t elementCount(const lbMatrix& mat) {
    if (mat.nRow <= 0 || mat.nCol <= 0) return 0;
    return static_cast<int64_t>(mat.nRow) * mat.nCol;
}

}  // namespace marginfit::detail
