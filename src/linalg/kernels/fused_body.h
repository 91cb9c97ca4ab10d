// The fused passes written once over a lane type, compiled by each instruction-set
// file with its own lanes (fused_portable.cpp: two, fused_avx2.cpp: four).
//
// Several products of one matrix, out_k = M v_k, in one read of M: a group of J
// columns is broadcast once per vector and every loaded piece of a column feeds all
// K sums of its rows. Each output keeps the reference loop's sum, started from +0.0,
// one rounded product at a time, columns in ascending order; a sum stopped at the end
// of a column group is stored and resumed from exactly that double, so grouping
// changes no bit. Rows are taken in blocks of kPassRowBlock: the partial sums of an
// output nobody stores live in a stack buffer of that many doubles, and a block's
// square sums are added, row by row in ascending order, as soon as the block is
// complete.
//
// The including file defines, before including this header, a lane type with
//   R, W                   the register type and its number of double lanes
//   zero(), load(p), store(p, r), set1(x), add(a, b), mul(a, b)
// Everything here has internal linkage, so the copies compiled for different
// instruction sets never meet at link time.
#pragma once

#include <cstdint>

#include "linalg/kernels/fused.h"

namespace marginfit::kernels {
namespace {
namespace fusedbody {

constexpr int64_t kPassRowBlock = 512;

// Rows [0, len) of the K sums in acc gain the terms of J columns: acc[k][i] (or +0.0
// when First) + m(i, 0) v_k[0] + ... + m(i, J-1) v_k[J-1], one at a time in that
// order. m points at row 0 of the group's first column (column stride `rows`), v[k]
// at the group's first element of vector k.
template <class V, int K, int J, bool First>
void columnGroup(int64_t rows, int64_t len, const double* m, const double* const* v,
                 double* const* acc) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    R b[K][J];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k)
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) b[k][j] = V::set1(v[k][j]);
    int64_t i = 0;
    for (; i + W <= len; i += W) {
        R s[K];
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) s[k] = First ? V::zero() : V::load(acc[k] + i);
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) {
            const R t = V::load(m + rows * j + i);
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) s[k] = V::add(s[k], V::mul(t, b[k][j]));
        }
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) V::store(acc[k] + i, s[k]);
    }
    for (; i < len; ++i) {
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
            double s = First ? 0.0 : acc[k][i];
            for (int j = 0; j < J; ++j) s = s + m[i + rows * j] * v[k][j];
            acc[k][i] = s;
        }
    }
}

// Columns per group: the broadcasts of all K vectors stay in registers beside the K
// sums and the loaded piece of a column (sixteen registers on either lane type).
template <int K>
constexpr int kGroup = K == 1 ? 8 : (K == 2 ? 4 : 3);

template <class V, int K>
void matVecs(int64_t rows, int64_t cols, const double* mat, const double* const* vecs,
             double* const* outs, double* squares) {
    constexpr int J = kGroup<K>;
    alignas(64) double scratch[K][kPassRowBlock];
    double square[K];
    for (int k = 0; k < K; ++k) square[k] = 0.0;
    for (int64_t i0 = 0; i0 < rows; i0 += kPassRowBlock) {
        const int64_t len = rows - i0 < kPassRowBlock ? rows - i0 : kPassRowBlock;
        double* acc[K];
        for (int k = 0; k < K; ++k) acc[k] = outs[k] != nullptr ? outs[k] + i0 : scratch[k];
        const double* m = mat + i0;
        const double* v[K];
        if (cols == 0) {
            for (int k = 0; k < K; ++k)
                for (int64_t i = 0; i < len; ++i) acc[k][i] = 0.0;
        }
        int64_t j = 0;
        if (cols >= J) {
            for (int k = 0; k < K; ++k) v[k] = vecs[k];
            columnGroup<V, K, J, true>(rows, len, m, v, acc);
            j = J;
        } else if (cols > 0) {
            for (int k = 0; k < K; ++k) v[k] = vecs[k];
            columnGroup<V, K, 1, true>(rows, len, m, v, acc);
            j = 1;
        }
        for (; j + J <= cols; j += J) {
            for (int k = 0; k < K; ++k) v[k] = vecs[k] + j;
            columnGroup<V, K, J, false>(rows, len, m + rows * j, v, acc);
        }
        for (; j < cols; ++j) {
            for (int k = 0; k < K; ++k) v[k] = vecs[k] + j;
            columnGroup<V, K, 1, false>(rows, len, m + rows * j, v, acc);
        }
        // The block is complete: its rows join the square sums, in ascending order.
        for (int64_t i = 0; i < len; ++i)
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) square[k] = square[k] + acc[k][i] * acc[k][i];
    }
    if (squares != nullptr)
        for (int k = 0; k < K; ++k) squares[k] = square[k];
}

template <class V>
void matVecsAny(int64_t rows, int64_t cols, const double* mat, int count,
                const double* const* vecs, double* const* outs, double* squares) {
    switch (count) {
        case 1:
            matVecs<V, 1>(rows, cols, mat, vecs, outs, squares);
            break;
        case 2:
            matVecs<V, 2>(rows, cols, mat, vecs, outs, squares);
            break;
        case 3:
            matVecs<V, 3>(rows, cols, mat, vecs, outs, squares);
            break;
        default:
            break;
    }
}

}  // namespace fusedbody
}  // namespace
}  // namespace marginfit::kernels
