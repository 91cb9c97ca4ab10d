// The fused passes written once over a lane type, compiled by each instruction-set
// file with its own lanes (portable.cpp: two, avx2.cpp: four, avx512.cpp: eight),
// which lane_table.h puts in that set's table.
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
// The products of a row-scaled matrix taken from its columns (scaledColumnDots) run
// down each column instead: see the block above them.
//
// The passes over one block of rows of a larger matrix (matVecRows,
// scaledColumnDotsRows) are the same bodies with the larger matrix's column stride,
// their sums kept in the caller's arrays between blocks.
//
// The including file defines, before including this header, a lane type with
//   R, W                   the register type and its number of double lanes
//   zero(), load(p), store(p, r), set1(x), add(a, b), mul(a, b)
//   transpose(t)           t[r] lane c := t[c] lane r, for r, c < W
//   gather(p, stride)      lane c := p[stride * c]
// and, if it is wider than four lanes, `Half` (a narrower lane type for the last
// rows and columns) and kDotColumns (the columns the column dots read at once).
// Everything here has internal linkage, so the copies compiled for different
// instruction sets never meet at link time.
#pragma once

#include <cstdint>

#include "linalg/kernels/cache_sets.h"
#include "linalg/kernels/fused.h"

namespace marginfit::kernels {
namespace {
namespace fusedbody {

constexpr int64_t kPassRowBlock = 512;

template <class V>
concept HasHalf = requires {
    typename V::Half;
};

// A lane type may load and store the first n of its lanes alone (loadFirst,
// storeFirst: the others read as zero and are not written) and build a register from
// W pointers (gatherAt). Then the last rows (fewer than W) are one step of its full
// width, and the last columns of the column dots one group of it.
template <class V>
concept HasPartial = requires(const double* p, double* q, const double* const* ps, typename V::R r) {
    V::loadFirst(p, int64_t{1});
    V::storeFirst(q, r, int64_t{1});
    V::gatherAt(ps, int64_t{0});
};

// Whether a lane type takes the column groups two registers of rows at a time: with
// 32 registers the sums and pieces of both stay beside the broadcasts.
template <class V>
constexpr bool kTwoRowSteps = requires {
    requires V::kRegisters >= 32;
};

// Rows [0, len) of the K sums in acc gain the terms of J columns: acc[k][i] (or +0.0
// when First) + m(i, 0) v_k[0] + ... + m(i, J-1) v_k[J-1], one at a time in that
// order. m points at row 0 of the group's first column (column stride `rows`), v[k]
// at the group's first element of vector k.
template <class V, int K, int J, bool First>
void columnGroup(int64_t rows, int64_t len, const double* m, const double* const* v, double* const* sums) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    // A local copy of the pointers, which no store to the sums can change: read
    // through `sums`, each would be loaded again after every store.
    double* acc[K];
    for (int k = 0; k < K; ++k) acc[k] = sums[k];
    R b[K][J];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k)
#pragma GCC unroll 8
        for (int j = 0; j < J; ++j) b[k][j] = V::set1(v[k][j]);
    int64_t i = 0;
    if constexpr (kTwoRowSteps<V>) {
        // Two registers of rows at once: each sum is a chain of J dependent adds, and
        // two of them side by side keep more independent work in the scheduler's
        // window.
        for (; i + 2 * W <= len; i += 2 * W) {
            R s[2][K];
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) {
                s[0][k] = First ? V::zero() : V::load(acc[k] + i);
                s[1][k] = First ? V::zero() : V::load(acc[k] + i + W);
            }
#pragma GCC unroll 8
            for (int j = 0; j < J; ++j) {
                const R t0 = V::load(m + rows * j + i);
                const R t1 = V::load(m + rows * j + i + W);
#pragma GCC unroll 8
                for (int k = 0; k < K; ++k) {
                    s[0][k] = V::add(s[0][k], V::mul(t0, b[k][j]));
                    s[1][k] = V::add(s[1][k], V::mul(t1, b[k][j]));
                }
            }
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) {
                V::store(acc[k] + i, s[0][k]);
                V::store(acc[k] + i + W, s[1][k]);
            }
        }
    }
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
    if constexpr (HasPartial<V>) {
        // The last rows (fewer than W) in one step of the first lanes alone.
        const int64_t n = len - i;
        if (n > 0) {
            R s[K];
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) s[k] = First ? V::zero() : V::loadFirst(acc[k] + i, n);
#pragma GCC unroll 8
            for (int j = 0; j < J; ++j) {
                const R t = V::loadFirst(m + rows * j + i, n);
#pragma GCC unroll 8
                for (int k = 0; k < K; ++k) s[k] = V::add(s[k], V::mul(t, b[k][j]));
            }
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) V::storeFirst(acc[k] + i, s[k], n);
        }
        return;
    }
    if constexpr (HasHalf<V>) {
        if (i < len) {
            double* rest[K];
            for (int k = 0; k < K; ++k) rest[k] = acc[k] + i;
            columnGroup<typename V::Half, K, J, First>(rows, len - i, m + i, v, rest);
        }
        return;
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
// sums and the loaded piece of a column (sixteen registers on either lane type). With
// 32 registers, two or three products take twice as many columns, beside two
// registers of rows: fewer passes over their sums, which short columns feel most. A
// single product keeps eight, which measured faster there than sixteen.
template <class V, int K>
constexpr int kGroup = (kTwoRowSteps<V> && K > 1 ? 2 : 1) * (K == 1 ? 8 : (K == 2 ? 4 : 3));

// A group of n columns (1 .. J), fewer than a whole group at the end of the matrix
// (or all of a narrow one): one pass for all of them rather than one per column.
template <class V, int K, bool First, int J>
void columnGroupAny(int n, int64_t rows, int64_t len, const double* m, const double* const* v,
                    double* const* acc) {
    if constexpr (J > 1) {
        if (n < J) {
            columnGroupAny<V, K, First, J - 1>(n, rows, len, m, v, acc);
            return;
        }
    }
    columnGroup<V, K, J, First>(rows, len, m, v, acc);
}

template <class V, int K>
void matVecs(int64_t rows, int64_t cols, const double* mat, const double* const* vecs, double* const* outs,
             double* squares) {
    constexpr int J = kGroup<V, K>;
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
        if (cols > 0) {
            for (int k = 0; k < K; ++k) v[k] = vecs[k];
            j = cols < J ? cols : J;
            columnGroupAny<V, K, true, J>(static_cast<int>(j), rows, len, m, v, acc);
        }
        for (; j + J <= cols; j += J) {
            for (int k = 0; k < K; ++k) v[k] = vecs[k] + j;
            columnGroup<V, K, J, false>(rows, len, m + rows * j, v, acc);
        }
        if (j < cols) {
            for (int k = 0; k < K; ++k) v[k] = vecs[k] + j;
            columnGroupAny<V, K, false, J>(static_cast<int>(cols - j), rows, len, m + rows * j, v, acc);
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
void matVecsAny(int64_t rows, int64_t cols, const double* mat, int count, const double* const* vecs,
                double* const* outs, double* squares) {
    switch (count) {
        case 1: matVecs<V, 1>(rows, cols, mat, vecs, outs, squares); break;
        case 2: matVecs<V, 2>(rows, cols, mat, vecs, outs, squares); break;
        case 3: matVecs<V, 3>(rows, cols, mat, vecs, outs, squares); break;
        default: break;
    }
}

// One product over a block of rows of a matrix whose columns lie `stride` apart: the
// column groups of matVecs, their sums kept in out.
template <class V>
void matVecRows(int64_t stride, int64_t rows, int64_t cols, const double* mat, const double* vec, double* out) {
    constexpr int J = kGroup<V, 1>;
    double* acc[1] = {out};
    const double* v[1] = {vec};
    if (cols == 0) {
        for (int64_t i = 0; i < rows; ++i) out[i] = 0.0;
        return;
    }
    int64_t j = cols < J ? cols : J;
    columnGroupAny<V, 1, true, J>(static_cast<int>(j), stride, rows, mat, v, acc);
    for (; j + J <= cols; j += J) {
        v[0] = vec + j;
        columnGroup<V, 1, J, false>(stride, rows, mat + stride * j, v, acc);
    }
    if (j < cols) {
        v[0] = vec + j;
        columnGroupAny<V, 1, false, J>(static_cast<int>(cols - j), stride, rows, mat + stride * j, v, acc);
    }
}

// ---- Column dots of a row-scaled matrix -------------------------------------------
//
// out_k[j] = sum_i (m(i, j) scale[i]) v_k[i] runs down column j, so the lanes follow
// columns: W rows of W columns are loaded as columns and scaled by the W elements of
// scale (lane r is row i + r), then transposed in registers, so lane c of row register
// r holds the scaled element of column c at row i + r; each of the K products
// multiplies it by the broadcast v_k[i + r] and adds it to its sum, rows in ascending
// order. kDotColumns columns are read at once, as that many streams: one ascending
// stream reads only about half as fast from memory (eight at once where sixteen would
// share the first-level cache's sets). Rows are taken in blocks of
// kDotRowBlock, so that scale and the vectors, read again by every group of columns,
// come from the second-level cache however many rows there are; a sum stopped at the
// end of a block is stored (in outs[k], or a stack buffer of kDotColumnChunk doubles
// when nobody stores that product, columns then taken that many at a time) and
// resumed from exactly that double. The square sums take a chunk's outputs once all
// rows are in, in ascending order.

constexpr int kDotColumns = 8;

// Columns read at once by lane type V: kDotColumns, or more where the lanes are so
// wide that kDotColumns would leave too few independent sums.
template <class V>
constexpr int dotColumns() {
    if constexpr (requires { V::kDotColumns; })
        return V::kDotColumns;
    else
        return kDotColumns;
}
constexpr int64_t kDotRowBlock = 8192;
constexpr int64_t kDotColumnChunk = 64;

// Rows [0, len) join the K sums of the G W columns starting at m (column stride
// `rows`): acc[k][c] (or +0.0 when First) for column c. scale and v[k] point at the
// block's first row. The first `ahead` rows after the block (at most len) are asked
// of the cache as the block is read, never read here.
template <class V, int K, int G, bool First>
void scaledColumnGroup(int64_t rows, int64_t len, const double* m, const double* scale, const double* const* v,
                       double* const* acc, int64_t ahead) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    R s[K][G];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) s[k][g] = First ? V::zero() : V::load(acc[k] + W * g);
    int64_t i = 0;
    for (; i + W <= len; i += W) {
        // One request per line of eight doubles and column.
        if (i < ahead && (i & 7) == 0)
#pragma GCC unroll 8
            for (int64_t c = 0; c < G * W; ++c) __builtin_prefetch(m + rows * c + len + i);
        const R sc = V::load(scale + i);
        R t[G][W];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
#pragma GCC unroll 8
            for (int64_t c = 0; c < W; ++c) t[g][c] = V::mul(V::load(m + rows * (W * g + c) + i), sc);
            V::transpose(t[g]);
        }
        // Each broadcast serves all G groups at once, so that none has to stay in a
        // register beside the sums.
#pragma GCC unroll 8
        for (int64_t r = 0; r < W; ++r)
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) {
                const R b = V::set1(v[k][i + r]);
#pragma GCC unroll 8
                for (int g = 0; g < G; ++g) s[k][g] = V::add(s[k][g], V::mul(t[g][r], b));
            }
    }
    for (; i < len; ++i) {
        const R sc = V::set1(scale[i]);
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            const R t = V::mul(V::gather(m + i + rows * (W * g), rows), sc);
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) s[k][g] = V::add(s[k][g], V::mul(t, V::set1(v[k][i])));
        }
    }
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k)
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) V::store(acc[k] + W * g, s[k][g]);
}

// The n (1 .. W - 1) columns starting at m as a group of W: the lanes past n follow
// the last column again, from memory that exists, and are never stored; the first n
// are the sums of scaledColumnGroup, bit for bit.
template <class V, int K, bool First>
void scaledColumnGroupCut(int64_t rows, int64_t len, int64_t n, const double* m, const double* scale,
                          const double* const* v, double* const* acc, int64_t ahead) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    const double* col[W];
    for (int64_t c = 0; c < W; ++c) col[c] = m + rows * (c < n ? c : n - 1);
    R s[K];
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) s[k] = First ? V::zero() : V::loadFirst(acc[k], n);
    int64_t i = 0;
    for (; i + W <= len; i += W) {
        if (i < ahead && (i & 7) == 0)
            for (int64_t c = 0; c < n; ++c) __builtin_prefetch(col[c] + len + i);
        const R sc = V::load(scale + i);
        R t[W];
#pragma GCC unroll 8
        for (int64_t c = 0; c < W; ++c) t[c] = V::mul(V::load(col[c] + i), sc);
        V::transpose(t);
#pragma GCC unroll 8
        for (int64_t r = 0; r < W; ++r)
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) s[k] = V::add(s[k], V::mul(t[r], V::set1(v[k][i + r])));
    }
    for (; i < len; ++i) {
        const R t = V::mul(V::gatherAt(col, i), V::set1(scale[i]));
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) s[k] = V::add(s[k], V::mul(t, V::set1(v[k][i])));
    }
#pragma GCC unroll 8
    for (int k = 0; k < K; ++k) V::storeFirst(acc[k], s[k], n);
}

// Fewer than W columns: C scalar sums per product.
template <int K, int C, bool First>
void scaledColumnTail(int64_t rows, int64_t len, const double* m, const double* scale, const double* const* v,
                      double* const* acc) {
    double s[K][C];
    for (int k = 0; k < K; ++k)
        for (int c = 0; c < C; ++c) s[k][c] = First ? 0.0 : acc[k][c];
    for (int64_t i = 0; i < len; ++i)
        for (int c = 0; c < C; ++c) {
            const double t = m[i + rows * c] * scale[i];
            for (int k = 0; k < K; ++k) s[k][c] = s[k][c] + t * v[k][i];
        }
    for (int k = 0; k < K; ++k)
        for (int c = 0; c < C; ++c) acc[k][c] = s[k][c];
}

// Rows [0, len) of the `width` columns starting at m join the sums in acc.
template <class V, int K, bool First>
void scaledColumnBlock(int64_t rows, int64_t len, int64_t width, const double* m, const double* scale,
                       const double* const* v, double* const* acc, int64_t ahead = 0) {
    constexpr int64_t W = V::W;
    constexpr int G = dotColumns<V>() / W;
    static_assert(G >= 1 && (W <= 4 || HasHalf<V>));
    double* a[K];
    int64_t j = 0;
    if (columnsFitCacheSets(G * W, rows)) {
        for (; j + G * W <= width; j += G * W) {
            for (int k = 0; k < K; ++k) a[k] = acc[k] + j;
            scaledColumnGroup<V, K, G, First>(rows, len, m + rows * j, scale, v, a, ahead);
        }
    }
    for (; j + W <= width; j += W) {
        for (int k = 0; k < K; ++k) a[k] = acc[k] + j;
        scaledColumnGroup<V, K, 1, First>(rows, len, m + rows * j, scale, v, a, ahead);
    }
    for (int k = 0; k < K; ++k) a[k] = acc[k] + j;
    const int64_t left = width - j;
    if constexpr (HasPartial<V>) {
        if (left > 0) scaledColumnGroupCut<V, K, First>(rows, len, left, m + rows * j, scale, v, a, ahead);
        return;
    }
    if constexpr (HasHalf<V>) {
        // The last columns (fewer than W) are taken narrower.
        if (left > 0)
            scaledColumnBlock<typename V::Half, K, First>(rows, len, left, m + rows * j, scale, v, a, ahead);
        return;
    }
    if (left == 1) scaledColumnTail<K, 1, First>(rows, len, m + rows * j, scale, v, a);
    if constexpr (W > 2) {
        if (left == 2) scaledColumnTail<K, 2, First>(rows, len, m + rows * j, scale, v, a);
        if (left == 3) scaledColumnTail<K, 3, First>(rows, len, m + rows * j, scale, v, a);
    }
}

template <class V, int K>
void scaledColumnDots(int64_t rows, int64_t cols, const double* mat, const double* scale,
                      const double* const* vecs, double* const* outs, double* squares) {
    alignas(64) double scratch[K][kDotColumnChunk];
    double square[K];
    for (int k = 0; k < K; ++k) square[k] = 0.0;
    for (int64_t j0 = 0; j0 < cols; j0 += kDotColumnChunk) {
        const int64_t width = cols - j0 < kDotColumnChunk ? cols - j0 : kDotColumnChunk;
        double* acc[K];
        for (int k = 0; k < K; ++k) acc[k] = outs[k] != nullptr ? outs[k] + j0 : scratch[k];
        if (rows == 0) {
            for (int k = 0; k < K; ++k)
                for (int64_t j = 0; j < width; ++j) acc[k][j] = 0.0;
        }
        const double* m = mat + rows * j0;
        const double* v[K];
        for (int64_t i0 = 0; i0 < rows; i0 += kDotRowBlock) {
            const int64_t len = rows - i0 < kDotRowBlock ? rows - i0 : kDotRowBlock;
            for (int k = 0; k < K; ++k) v[k] = vecs[k] + i0;
            if (i0 == 0)
                scaledColumnBlock<V, K, true>(rows, len, width, m + i0, scale + i0, v, acc);
            else
                scaledColumnBlock<V, K, false>(rows, len, width, m + i0, scale + i0, v, acc);
        }
        // The chunk is complete: its outputs join the square sums, in ascending order.
        for (int64_t j = 0; j < width; ++j)
#pragma GCC unroll 8
            for (int k = 0; k < K; ++k) square[k] = square[k] + acc[k][j] * acc[k][j];
    }
    if (squares != nullptr)
        for (int k = 0; k < K; ++k) squares[k] = square[k];
}

template <class V>
void scaledColumnDotsAny(int64_t rows, int64_t cols, const double* mat, const double* scale, int count,
                         const double* const* vecs, double* const* outs, double* squares) {
    switch (count) {
        case 1: scaledColumnDots<V, 1>(rows, cols, mat, scale, vecs, outs, squares); break;
        case 2: scaledColumnDots<V, 2>(rows, cols, mat, scale, vecs, outs, squares); break;
        case 3: scaledColumnDots<V, 3>(rows, cols, mat, scale, vecs, outs, squares); break;
        default: break;
    }
}

// A block of rows of the column dots, resumed from sums unless it is the first; the
// same row blocks and column groups as scaledColumnDots, every sum in sums.
template <class V, int K>
void scaledColumnDotsRows(int64_t stride, int64_t rows, int64_t cols, const double* mat, const double* scale,
                          const double* const* vecs, double* const* sums, bool resume, int64_t ahead) {
    if (rows == 0) {
        if (!resume)
            for (int k = 0; k < K; ++k)
                for (int64_t j = 0; j < cols; ++j) sums[k][j] = 0.0;
        return;
    }
    const double* v[K];
    for (int64_t i0 = 0; i0 < rows; i0 += kDotRowBlock) {
        const int64_t len = rows - i0 < kDotRowBlock ? rows - i0 : kDotRowBlock;
        for (int k = 0; k < K; ++k) v[k] = vecs[k] + i0;
        // Only the last piece of the block asks for the rows after it.
        const int64_t next = i0 + len == rows ? (ahead < len ? ahead : len) : 0;
        if (i0 == 0 && !resume)
            scaledColumnBlock<V, K, true>(stride, len, cols, mat + i0, scale + i0, v, sums, next);
        else
            scaledColumnBlock<V, K, false>(stride, len, cols, mat + i0, scale + i0, v, sums, next);
    }
}

template <class V>
void scaledColumnDotsRowsAny(int64_t stride, int64_t rows, int64_t cols, const double* mat, const double* scale,
                             int count, const double* const* vecs, double* const* sums, bool resume,
                             int64_t ahead) {
    switch (count) {
        case 1: scaledColumnDotsRows<V, 1>(stride, rows, cols, mat, scale, vecs, sums, resume, ahead); break;
        case 2: scaledColumnDotsRows<V, 2>(stride, rows, cols, mat, scale, vecs, sums, resume, ahead); break;
        case 3: scaledColumnDotsRows<V, 3>(stride, rows, cols, mat, scale, vecs, sums, resume, ahead); break;
        default: break;
    }
}

}  // namespace fusedbody
}  // namespace
}  // namespace marginfit::kernels
