// Where the fused bodies of the linear solvers take their products with Dt from, and
// the pass that takes them down X's columns, block of rows by block of rows.
#pragma once

#include <cstdint>

#include "linalg/kernels/fused.h"
#include "solvers/controls.h"

namespace marginfit::detail {

// Where the fused bodies of the linear solvers read their products with Dt from.
// Callers pass Dt = (diag(y) X)^T; when every Dt(j, i) has the bits of X(i, j) * y[i],
// each term Dt(j, i) v[i] is (X(i, j) * y[i]) v[i] to the bit, so the products can
// run down X's columns, read as several streams at once, instead of over the short
// columns of Dt, which a pass can only read as one ascending stream at about half the
// speed. The composition always reads Dt.
enum class DtSource { Dt, XColumns };

// true when bits(Dt(j, i)) == bits(X(i, j) * y[i]) for every i < n and j < p, so a
// NaN matches only a NaN with the same bits. Reads X and Dt once, at most.
bool isLabelScaledTranspose(int32_t n, int32_t p, const double* X, const double* y, const double* Dt) noexcept;

// Asked once per fused solve, before its loop: XColumns when Dt is X's label-scaled
// transpose, unless maxIter allows fewer iterations than kDtCheckWorthIterations,
// which would not repay the check (it takes about as long as one iteration over Dt)
// in the time saved, or the products are forced onto Dt (seams.h).
inline constexpr int64_t kDtCheckWorthIterations = 8;
DtSource chooseDtSource(const Controls& controls, int32_t n, int32_t p, const double* X, const double* y,
                        const double* Dt) noexcept;

// Rows per block when a fused linear iteration works through X block by block of
// rows (X w, then the products with Dt down the same rows of X's columns): a block
// of X, rows x p doubles, about the size of one core's second-level cache
// (measured: from a quarter to twice that size differ little, smaller is slower);
// a multiple of eight rows, at least eight.
int64_t xRowBlock(int32_t p) noexcept;

// One pass of a fused linear iteration through X (n x p) in blocks of rowBlock rows:
// the block's rows of tmpN = X w, then splitRows(begin, end), which updates those
// samples and fills the block's part of the count vectors in vecs (n doubles each),
// then the block's terms of sums[k][j] = sum_i (X(i, j) * y[i]) * vecs[k][i], resumed
// from the block before. squares[k] = sum_j sums[k][j]^2, ascending from 0.0, as
// lbVectorNorm takes it.
template <class SplitRows>
void passOverXByRows(const kernels::FusedTable& passes, int64_t n, int32_t p, const double* X, const double* y,
                     const double* w, double* tmpN, int64_t rowBlock, int count, const double* const* vecs,
                     double* const* sums, SplitRows&& splitRows, double* squares) {
    const double* at[kernels::kMaxPassProducts] = {};
    if (n == 0) passes.scaledColumnDotsRows(n, 0, p, X, y, count, at, sums, false, 0);
    for (int64_t i0 = 0; i0 < n; i0 += rowBlock) {
        const int64_t len = n - i0 < rowBlock ? n - i0 : rowBlock;
        passes.matVecRows(n, len, p, X + i0, w, tmpN + i0);
        splitRows(i0, i0 + len);
        for (int k = 0; k < count; ++k) at[k] = vecs[k] + i0;
        const int64_t next = n - (i0 + len) < rowBlock ? n - (i0 + len) : rowBlock;
        passes.scaledColumnDotsRows(n, len, p, X + i0, y + i0, count, at, sums, i0 > 0, next);
    }
    for (int k = 0; k < count; ++k) {
        double square = 0.0;
        for (int32_t j = 0; j < p; ++j) square = square + sums[k][j] * sums[k][j];
        squares[k] = square;
    }
}

}  // namespace marginfit::detail
