// The check that lets the fused linear bodies take their products with Dt down X's
// columns, and the size of their blocks of rows.
#include "solvers/dt_products.h"

#include <cstddef>
#include <cstring>

#include "solvers/seams.h"

namespace marginfit::detail {

bool isLabelScaledTranspose(int32_t n, int32_t p, const double* X, const double* y, const double* Dt) noexcept {
    // Samples in blocks: a block's p values of Dt are read feature by feature, eight
    // features to a cache line, while each column of X passes that block's elements.
    constexpr int32_t kBlock = 512;
    const auto un = static_cast<std::size_t>(n);
    const auto up = static_cast<std::size_t>(p);
    for (int32_t i0 = 0; i0 < n; i0 += kBlock) {
        const int32_t i1 = n - i0 < kBlock ? n : i0 + kBlock;
        uint64_t mismatch = 0;
        for (std::size_t j = 0; j < up; ++j) {
            const double* column = X + un * j;
            for (int32_t i = i0; i < i1; ++i) {
                const double scaled = column[i] * y[i];
                uint64_t a, b;
                std::memcpy(&a, &scaled, sizeof a);
                std::memcpy(&b, Dt + j + up * static_cast<std::size_t>(i), sizeof b);
                mismatch |= a ^ b;
            }
        }
        if (mismatch != 0) return false;
    }
    return true;
}

DtSource chooseDtSource(const Controls& controls, int32_t n, int32_t p, const double* X, const double* y,
                        const double* Dt) noexcept {
    const bool shortSolve = controls.maxIter != 0 && controls.maxIter < kDtCheckWorthIterations;
    const DtSource source = !dtProductsForced() && !shortSolve && isLabelScaledTranspose(n, p, X, y, Dt)
                                ? DtSource::XColumns
                                : DtSource::Dt;
    recordDtSource(source);
    return source;
}

int64_t xRowBlock(int32_t p) noexcept {
    constexpr int64_t kBlockBytes = 512 * 1024;
    constexpr int64_t kMostRows = 4096;
    const int64_t rows = p > 0 ? kBlockBytes / (8 * static_cast<int64_t>(p)) / 8 * 8 : kMostRows;
    return rows < 8 ? 8 : (rows > kMostRows ? kMostRows : rows);
}

}  // namespace marginfit::detail
