// The loops behind the toolkit's arithmetic, one table per instruction set.
//
// Every entry computes exactly what the reference loop computes, bit for bit: each
// output element is one sum started from 0.0 and taken in ascending order of the
// summed index, each product rounded before it is added. An implementation may work
// on many outputs at once, never reorder the terms of one.
//
// Counts are 64-bit and never negative (the callers return early otherwise); a
// matrix is column-major, element (r, c) at r + rows * c.
#pragma once

#include <cstdint>

namespace marginfit::kernels {

struct Table {
    // out[i] = a[i] op b[i]; out may be a or b.
    void (*add)(int64_t n, const double* a, const double* b, double* out);
    void (*sub)(int64_t n, const double* a, const double* b, double* out);
    void (*mul)(int64_t n, const double* a, const double* b, double* out);
    // out[i] = a[i] * s; out may be a.
    void (*scale)(int64_t n, const double* a, double s, double* out);
    // Single dependent chains.
    double (*dot)(int64_t n, const double* a, const double* b);
    double (*sumSquares)(int64_t n, const double* a);
    double (*sum)(int64_t n, const double* a);
    // out (cols x rows) = transpose of in (rows x cols).
    void (*transpose)(int64_t rows, int64_t cols, const double* in, double* out);
    // out[i] = sum_j mat(i, j) * vec[j].
    void (*matVec)(int64_t rows, int64_t cols, const double* mat, const double* vec,
                   double* out);
    // out[j] = sum_i vec[i] * mat(i, j).
    void (*vecMat)(int64_t rows, int64_t cols, const double* mat, const double* vec,
                   double* out);
    // out(i, j) = vec[i] * mat(i, j); out may be mat.
    void (*rowScale)(int64_t rows, int64_t cols, const double* vec, const double* mat,
                     double* out);
    // out[j] = sum_i mat(i, j).
    void (*colSum)(int64_t rows, int64_t cols, const double* mat, double* out);
    // out (m x n) = left (m x p) * right (p x n). Scratch memory is a bounded stack
    // buffer (24 KiB on the shipped paths), never the heap.
    void (*matMul)(int64_t m, int64_t n, int64_t p, const double* left, const double* right,
                   double* out);
};

// The literal loops: the definition every other table is tested against.
const Table& referenceTable() noexcept;

// The table the toolkit uses.
const Table& active() noexcept;

}  // namespace marginfit::kernels
