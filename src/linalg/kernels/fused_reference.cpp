// The literal loops of the fused passes: each product formed on its own, one output
// at a time, exactly as the toolkit's reference matrix-vector loop, then its square
// sum as lbVectorNorm takes it. They define every result; keep them plain.
#include "linalg/kernels/fused.h"

namespace marginfit::kernels::fused_reference {

void matVecs(int64_t rows, int64_t cols, const double* mat, int count,
             const double* const* vecs, double* const* outs, double* squares) {
    for (int k = 0; k < count; ++k) {
        const double* vec = vecs[k];
        double square = 0.0;
        for (int64_t i = 0; i < rows; ++i) {
            double s = 0.0;
            for (int64_t j = 0; j < cols; ++j) s = s + mat[i + rows * j] * vec[j];
            if (outs[k] != nullptr) outs[k][i] = s;
            square = square + s * s;
        }
        if (squares != nullptr) squares[k] = square;
    }
}

void scaledColumnDots(int64_t rows, int64_t cols, const double* mat, const double* scale,
                      int count, const double* const* vecs, double* const* outs,
                      double* squares) {
    for (int k = 0; k < count; ++k) {
        const double* vec = vecs[k];
        double square = 0.0;
        for (int64_t j = 0; j < cols; ++j) {
            double s = 0.0;
            for (int64_t i = 0; i < rows; ++i) s = s + (mat[i + rows * j] * scale[i]) * vec[i];
            if (outs[k] != nullptr) outs[k][j] = s;
            square = square + s * s;
        }
        if (squares != nullptr) squares[k] = square;
    }
}

void matVecRows(int64_t stride, int64_t rows, int64_t cols, const double* mat,
                const double* vec, double* out) {
    for (int64_t i = 0; i < rows; ++i) {
        double s = 0.0;
        for (int64_t j = 0; j < cols; ++j) s = s + mat[i + stride * j] * vec[j];
        out[i] = s;
    }
}

void scaledColumnDotsRows(int64_t stride, int64_t rows, int64_t cols, const double* mat,
                          const double* scale, int count, const double* const* vecs,
                          double* const* sums, bool resume, int64_t /*ahead*/) {
    for (int k = 0; k < count; ++k) {
        const double* vec = vecs[k];
        for (int64_t j = 0; j < cols; ++j) {
            double s = resume ? sums[k][j] : 0.0;
            for (int64_t i = 0; i < rows; ++i)
                s = s + (mat[i + stride * j] * scale[i]) * vec[i];
            sums[k][j] = s;
        }
    }
}

}  // namespace marginfit::kernels::fused_reference
