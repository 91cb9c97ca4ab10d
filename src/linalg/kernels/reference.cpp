// The literal loops. They are the definition of every result: keep them plain.
#include "linalg/kernels/kernels.h"

#include <cmath>

#include "linalg/kernels/sets.h"

namespace marginfit::kernels::reference {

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

void transpose(int64_t rows, int64_t cols, const double* in, double* out) {
    for (int64_t c = 0; c < cols; ++c)
        for (int64_t r = 0; r < rows; ++r) out[c + cols * r] = in[r + rows * c];
}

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

void matMul(int64_t m, int64_t n, int64_t p, const double* left, const double* right,
            double* out) {
    for (int64_t i = 0; i < m; ++i)
        for (int64_t j = 0; j < n; ++j) {
            double s = 0.0;
            for (int64_t l = 0; l < p; ++l) s = s + left[i + m * l] * right[l + p * j];
            out[i + m * j] = s;
        }
}

constexpr Table table{add,    sub,      mul,    scale,    dot,    sumSquares, sum,
                      transpose, matVec, vecMat, rowScale, colSum, matMul};

}  // namespace marginfit::kernels::reference

namespace marginfit::kernels {

const Table& referenceTable() noexcept { return reference::table; }

}  // namespace marginfit::kernels
