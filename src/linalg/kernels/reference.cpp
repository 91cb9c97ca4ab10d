// The literal loops, the reference table's slots (sets.h). They are the definition
// of every result: keep them plain.
#include <cstring>

#include "linalg/kernels/sets.h"

namespace marginfit::kernels::reference {

// Each index is read before it is written, so out may be a or b, here and in sub, mul and scale.
void add(int64_t n, const double* a, const double* b, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void sub(int64_t n, const double* a, const double* b, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] - b[i];
}

void mul(int64_t n, const double* a, const double* b, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void scale(int64_t n, const double* a, double s, double* out) {
    for (int64_t i = 0; i < n; ++i) out[i] = a[i] * s;
}

// The sum starts from +0.0 and takes one rounded product at a time in ascending i. Reordering or
// fusing the steps could change the last bits. With n = 0 the result is +0.0.
double dot(int64_t n, const double* a, const double* b) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s = s + a[i] * b[i];
    return s;
}

double sumSquares(int64_t n, const double* a) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s = s + a[i] * a[i];
    return s;
}

double sum(int64_t n, const double* a) {
    double s = 0.0;
    for (int64_t i = 0; i < n; ++i) s = s + a[i];
    return s;
}

// Matrices are stored by column: in(r, c) sits at r + rows * c and lands at c + cols * r. For 2 x
// 3, element (0, 1) moves from in[2] to out[1]. Out must not overlap in, or values would be
// overwritten before they are read.
void transpose(int64_t rows, int64_t cols, const double* in, double* out) {
    for (int64_t c = 0; c < cols; ++c)
        for (int64_t r = 0; r < rows; ++r) out[c + cols * r] = in[r + rows * c];
}

// Each row's sum runs across the columns in ascending j; with cols = 0 every row gets +0.0. Out
// must not overlap vec, which is read again for each row.
void matVec(int64_t rows, int64_t cols, const double* mat, const double* vec, double* out) {
    for (int64_t i = 0; i < rows; ++i) {
        double s = 0.0;
        for (int64_t j = 0; j < cols; ++j) s = s + mat[i + rows * j] * vec[j];
        out[i] = s;
    }
}

void vecMat(int64_t rows, int64_t cols, const double* mat, const double* vec, double* out) {
    for (int64_t j = 0; j < cols; ++j) {
        double s = 0.0;
        for (int64_t i = 0; i < rows; ++i) s = s + vec[i] * mat[i + rows * j];
        out[j] = s;
    }
}

void rowScale(int64_t rows, int64_t cols, const double* vec, const double* mat, double* out) {
    for (int64_t i = 0; i < rows; ++i)
        for (int64_t j = 0; j < cols; ++j) out[i + rows * j] = vec[i] * mat[i + rows * j];
}

void colSum(int64_t rows, int64_t cols, const double* mat, double* out) {
    for (int64_t j = 0; j < cols; ++j) {
        double s = 0.0;
        for (int64_t i = 0; i < rows; ++i) s = s + mat[i + rows * j];
        out[j] = s;
    }
}

// Here left is m x p, right is p x n and out is m x n. Terms are added in ascending l, and p = 0
// fills out with +0.0.
void matMul(int64_t m, int64_t n, int64_t p, const double* left, const double* right, double* out) {
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (int64_t l = 0; l < p; ++l) s = s + left[i + m * l] * right[l + p * j];
            out[i + m * j] = s;
        }
}

// The fused passes: each product formed on its own, one output at a time, exactly as
// matVec above, then its square sum as lbVectorNorm takes it.

void matVecs(int64_t rows, int64_t cols, const double* mat, int count, const double* const* vecs,
             double* const* outs, double* squares) {
    for (int k = 0; k < count; ++k) {
        const double* vec = vecs[k];
        double square = 0.0;
        for (int64_t i = 0; i < rows; ++i) {
            double s = 0.0;
            for (int64_t j = 0; j < cols; ++j) s = s + mat[i + rows * j] * vec[j];
            // A null outs[k] drops the vector but not its square sum, so a caller can ask for the
            // norm part alone.
            if (outs[k] != nullptr) outs[k][i] = s;
            square = square + s * s;
        }
        if (squares != nullptr) squares[k] = square;
    }
}

void scaledColumnDots(int64_t rows, int64_t cols, const double* mat, const double* scale, int count,
                      const double* const* vecs, double* const* outs, double* squares) {
    for (int k = 0; k < count; ++k) {
        const double* vec = vecs[k];
        double square = 0.0;
        for (int64_t j = 0; j < cols; ++j) {
            double s = 0.0;
            // The grouping (mat * scale) * vec is part of the result: forming scale * vec first
            // would round differently.
            for (int64_t i = 0; i < rows; ++i) s = s + (mat[i + rows * j] * scale[i]) * vec[i];
            if (outs[k] != nullptr) outs[k][j] = s;
            square = square + s * s;
        }
        if (squares != nullptr) squares[k] = square;
    }
}

// Works on a band of rows in a taller matrix: stride is the distance between columns, while mat
// and out point at the band's first row.
void matVecRows(int64_t stride, int64_t rows, int64_t cols, const double* mat, const double* vec, double* out) {
    for (int64_t i = 0; i < rows; ++i) {
        double s = 0.0;
        for (int64_t j = 0; j < cols; ++j) s = s + mat[i + stride * j] * vec[j];
        out[i] = s;
    }
}

void scaledColumnDotsRows(int64_t stride, int64_t rows, int64_t cols, const double* mat, const double* scale,
                          int count, const double* const* vecs, double* const* sums, bool resume,
                          int64_t /*ahead*/) {
    for (int k = 0; k < count; ++k) {
        const double* vec = vecs[k];
        for (int64_t j = 0; j < cols; ++j) {
            // With resume, the sum continues from the value already in sums. Rows 0..9 can thus be
            // taken as 0..3 and then 4..9 with the same bits, provided the bands go in ascending
            // order and mat, scale and vec are advanced to each band's first row.
            double s = resume ? sums[k][j] : 0.0;
            for (int64_t i = 0; i < rows; ++i) s = s + (mat[i + stride * j] * scale[i]) * vec[i];
            sums[k][j] = s;
        }
    }
}

// The square sums and moved continue from what run already holds and are not reset here, so one
// pass can be split into consecutive calls.
void splitStep(int64_t n, SplitRun& run) {
    for (int64_t i = 0; i < n; ++i) {
        // The old values are saved first because the arrays are overwritten below, while change
        // and moved still need them.
        const double slackPrev = run.slack[i];
        const double surplusPrev = run.surplus[i];
        const double uPrev = run.u[i];
        const double margin = run.product[i] * run.y[i];
        const double shifted = (margin - 1.0) + uPrev;
        const double threshold = run.threshold != nullptr ? run.threshold[i] : run.thresholdValue;
        const double slackValue = threshold - shifted;
        // Clamps from below at floor; a NaN value fails the comparison and becomes floor. With
        // margin 0.5, uPrev 0, threshold 0.25 and floor 0, shifted is -0.5, slack 0.75, surplus 0,
        // and residual and u are both 0.25.
        const double slack = run.floor <= slackValue ? slackValue : run.floor;
        const double surplus = run.floor <= shifted ? shifted : run.floor;
        const double residual = ((margin - 1.0) + slack) - surplus;
        const double u = uPrev + residual;
        const double split = slack - surplus;
        run.slack[i] = slack;
        run.surplus[i] = surplus;
        run.u[i] = u;
        if (run.gradArg != nullptr) run.gradArg[i] = residual + u;
        if (run.exactArg != nullptr) run.exactArg[i] = ((1.0 - slack) + surplus) - u;
        // This is the new slack - surplus minus the old one, evaluated in this fixed order.
        run.change[i] = (split - slackPrev) + surplusPrev;
        run.residualSquares = run.residualSquares + residual * residual;
        run.marginSquares = run.marginSquares + margin * margin;
        run.splitSquares = run.splitSquares + split * split;
        // Compares bits, not values: a change from 0.0 to -0.0 counts as moved, and a NaN with
        // unchanged bits does not. Once set, moved stays set.
        run.moved = run.moved || std::memcmp(&slack, &slackPrev, sizeof slack) != 0 ||
                    std::memcmp(&surplus, &surplusPrev, sizeof surplus) != 0 ||
                    std::memcmp(&u, &uPrev, sizeof u) != 0;
    }
}

}  // namespace marginfit::kernels::reference
