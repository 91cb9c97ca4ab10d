// Kernel bodies written once over a lane type and compiled by each instruction-set
// file with its own lanes (portable.cpp: two, avx2.cpp: four, avx512.cpp: eight),
// which lane_table.h puts in that set's table.
//
// A body works on several outputs at once and never on the terms of one: every
// output keeps the reference loop's sum, started from +0.0, one rounded product at
// a time, in ascending order of the summed index. A sum split across blocks is
// stored in `out` and resumed from there; the stored double is exactly the value
// the next step adds to, so blocking changes no bit.
//
// The including file defines, before including this header, a lane type `V` with
//   R, W                         the register type and its number of double lanes
//   zero(), load(p), store(p, r), set1(x), bcast(p), add(a, b), sub(a, b), mul(a, b)
//   transpose(t)                 t[r] lane k := t[k] lane r, for r, k < W
//   gather(p, stride)            lane k := p[stride * k]
//   loadPacked(p)                load from the product's aligned stack buffer
//   kGemmKC, kGemmNC             cache blocking of the matrix product
// optionally kGemmTileCols with kGemmPanel and kGemmMC (the product in register tiles
// of that many columns, panels of that many registers, blocks of that many rows),
// and, if it is wider than four lanes, `Half`: a narrower lane type of the same
// instruction set for what is left once fewer than W elements or columns remain
// (the rest of an output is the same sum either way, only fewer go scalar).
// Everything here has internal linkage, so the copies compiled for different
// instruction sets never meet at link time; for the same reason nothing here
// instantiates a library template.
#pragma once

#include <cstdint>
#include <cstring>

#include "linalg/kernels/cache_sets.h"

namespace marginfit::kernels {
namespace {
namespace body {

constexpr int64_t minOf(int64_t a, int64_t b) { return a < b ? a : b; }

template <class V>
concept HasHalf = requires {
    typename V::Half;
};

// A lane type may load and store the first n of its lanes alone (loadFirst,
// storeFirst: the others read as zero and are not written); then a tail of fewer than
// W rows is one step of its full width, each lane the sum the scalar loop would form.
template <class V>
concept HasPartial = requires(const double* p, double* q, typename V::R r) {
    V::loadFirst(p, int64_t{1});
    V::storeFirst(q, r, int64_t{1});
};

// The tails below go one element or column at a time below W; past four lanes that
// is too many, so such a lane type brings a narrower one for them.
template <class V>
constexpr bool kTailsCovered = V::W <= 4 || HasHalf<V>;

// ---- Elementwise ------------------------------------------------------------------

struct AddOp {
    static double one(double a, double b) { return a + b; }
    template <class V>
    static typename V::R lanes(typename V::R a, typename V::R b) {
        return V::add(a, b);
    }
};
struct SubOp {
    static double one(double a, double b) { return a - b; }
    template <class V>
    static typename V::R lanes(typename V::R a, typename V::R b) {
        return V::sub(a, b);
    }
};
struct MulOp {
    static double one(double a, double b) { return a * b; }
    template <class V>
    static typename V::R lanes(typename V::R a, typename V::R b) {
        return V::mul(a, b);
    }
};

// out[i] = a[i] op b[i]. Each block is read whole before it is written, so out may
// be a or b.
template <class V, class Op>
void elementwise(int64_t n, const double* a, const double* b, double* out) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    int64_t i = 0;
    for (; i + 4 * W <= n; i += 4 * W) {
        const R x0 = Op::template lanes<V>(V::load(a + i), V::load(b + i));
        const R x1 = Op::template lanes<V>(V::load(a + i + W), V::load(b + i + W));
        const R x2 = Op::template lanes<V>(V::load(a + i + 2 * W), V::load(b + i + 2 * W));
        const R x3 = Op::template lanes<V>(V::load(a + i + 3 * W), V::load(b + i + 3 * W));
        V::store(out + i, x0);
        V::store(out + i + W, x1);
        V::store(out + i + 2 * W, x2);
        V::store(out + i + 3 * W, x3);
    }
    for (; i + W <= n; i += W) V::store(out + i, Op::template lanes<V>(V::load(a + i), V::load(b + i)));
    if constexpr (HasHalf<V>) {
        elementwise<typename V::Half, Op>(n - i, a + i, b + i, out + i);
        return;
    }
    for (; i < n; ++i) out[i] = Op::one(a[i], b[i]);
}

template <class V>
void scale(int64_t n, const double* a, double s, double* out) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    const R sv = V::set1(s);
    int64_t i = 0;
    for (; i + 4 * W <= n; i += 4 * W) {
        const R x0 = V::mul(V::load(a + i), sv);
        const R x1 = V::mul(V::load(a + i + W), sv);
        const R x2 = V::mul(V::load(a + i + 2 * W), sv);
        const R x3 = V::mul(V::load(a + i + 3 * W), sv);
        V::store(out + i, x0);
        V::store(out + i + W, x1);
        V::store(out + i + 2 * W, x2);
        V::store(out + i + 3 * W, x3);
    }
    for (; i + W <= n; i += W) V::store(out + i, V::mul(V::load(a + i), sv));
    if constexpr (HasHalf<V>) {
        scale<typename V::Half>(n - i, a + i, s, out + i);
        return;
    }
    for (; i < n; ++i) out[i] = a[i] * s;
}

// out(i, j) = vec[i] * mat(i, j), column by column; out may be mat.
template <class V>
void rowScale(int64_t rows, int64_t cols, const double* vec, const double* mat, double* out) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    for (int64_t j = 0; j < cols; ++j) {
        const double* m = mat + rows * j;
        double* o = out + rows * j;
        int64_t i = 0;
        for (; i + 4 * W <= rows; i += 4 * W) {
            const R x0 = V::mul(V::load(vec + i), V::load(m + i));
            const R x1 = V::mul(V::load(vec + i + W), V::load(m + i + W));
            const R x2 = V::mul(V::load(vec + i + 2 * W), V::load(m + i + 2 * W));
            const R x3 = V::mul(V::load(vec + i + 3 * W), V::load(m + i + 3 * W));
            V::store(o + i, x0);
            V::store(o + i + W, x1);
            V::store(o + i + 2 * W, x2);
            V::store(o + i + 3 * W, x3);
        }
        for (; i + W <= rows; i += W) V::store(o + i, V::mul(V::load(vec + i), V::load(m + i)));
        if constexpr (HasHalf<V>) {
            using H = typename V::Half;
            for (; i + H::W <= rows; i += H::W) H::store(o + i, H::mul(H::load(vec + i), H::load(m + i)));
        }
        for (; i < rows; ++i) o[i] = vec[i] * m[i];
    }
}

// ---- Transpose --------------------------------------------------------------------

// Tiles of kTransposeRows x kTransposeCols: the 64 columns read, 1 KiB of each, and
// the 128 columns written, 512 bytes of each, stay in the first two cache levels;
// inside a tile, W x W blocks are transposed in registers. Values are moved, never
// computed, so NaN payloads survive.
constexpr int64_t kTransposeRows = 128;
constexpr int64_t kTransposeCols = 64;

// Rows [r0, r1) of columns [c0, c1) of in, to their places in out.
template <class V>
void transposeTile(int64_t rows, int64_t cols, const double* in, double* out, int64_t r0, int64_t r1, int64_t c0,
                   int64_t c1) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    int64_t c = c0;
    for (; c + W <= c1; c += W) {
        int64_t r = r0;
        for (; r + W <= r1; r += W) {
            R t[W];
#pragma GCC unroll 8
            for (int64_t k = 0; k < W; ++k) t[k] = V::load(in + r + rows * (c + k));
            V::transpose(t);
#pragma GCC unroll 8
            for (int64_t k = 0; k < W; ++k) V::store(out + c + cols * (r + k), t[k]);
        }
        for (; r < r1; ++r)
            for (int64_t k = 0; k < W; ++k) out[c + k + cols * r] = in[r + rows * (c + k)];
    }
    if constexpr (HasHalf<V>) {
        transposeTile<typename V::Half>(rows, cols, in, out, r0, r1, c, c1);
        return;
    }
    for (; c < c1; ++c)
        for (int64_t r = r0; r < r1; ++r) out[c + cols * r] = in[r + rows * c];
}

template <class V>
void transpose(int64_t rows, int64_t cols, const double* in, double* out) {
    if (rows == 1 || cols == 1) {  // a single row or column is stored the same either way
        std::memcpy(out, in, static_cast<size_t>(rows * cols) * sizeof(double));
        return;
    }
    for (int64_t c0 = 0; c0 < cols; c0 += kTransposeCols) {
        const int64_t c1 = minOf(c0 + kTransposeCols, cols);
        for (int64_t r0 = 0; r0 < rows; r0 += kTransposeRows) {
            const int64_t r1 = minOf(r0 + kTransposeRows, rows);
            transposeTile<V>(rows, cols, in, out, r0, r1, c0, c1);
        }
    }
}

// ---- out = M v --------------------------------------------------------------------

// Rows [i0, i1) of out gain the terms of J columns: out[i] (or +0.0 when First)
// + m(i, 0) v[0] + ... + m(i, J-1) v[J-1], added one at a time in that order.
// `m` and `v` point at the block's first column and element.
template <class V, int J, bool First>
void matVecBlock(int64_t rows, int64_t i0, int64_t i1, const double* m, const double* v, double* out) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    R vk[J];
#pragma GCC unroll 16
    for (int k = 0; k < J; ++k) vk[k] = V::set1(v[k]);
    int64_t i = i0;
    for (; i + 2 * W <= i1; i += 2 * W) {
        R s0 = First ? V::zero() : V::load(out + i);
        R s1 = First ? V::zero() : V::load(out + i + W);
#pragma GCC unroll 16
        for (int k = 0; k < J; ++k) {
            const double* col = m + rows * k + i;
            s0 = V::add(s0, V::mul(V::load(col), vk[k]));
            s1 = V::add(s1, V::mul(V::load(col + W), vk[k]));
        }
        V::store(out + i, s0);
        V::store(out + i + W, s1);
    }
    for (; i + W <= i1; i += W) {
        R s0 = First ? V::zero() : V::load(out + i);
#pragma GCC unroll 16
        for (int k = 0; k < J; ++k) s0 = V::add(s0, V::mul(V::load(m + rows * k + i), vk[k]));
        V::store(out + i, s0);
    }
    if constexpr (HasPartial<V>) {
        // The last rows (fewer than W) in one step of the first lanes alone.
        const int64_t n = i1 - i;
        if (n > 0) {
            R s0 = First ? V::zero() : V::loadFirst(out + i, n);
#pragma GCC unroll 16
            for (int k = 0; k < J; ++k) s0 = V::add(s0, V::mul(V::loadFirst(m + rows * k + i, n), vk[k]));
            V::storeFirst(out + i, s0, n);
        }
        return;
    }
    if constexpr (HasHalf<V>) {
        matVecBlock<typename V::Half, J, First>(rows, i, i1, m, v, out);
        return;
    }
    for (; i < i1; ++i) {
        double s = First ? 0.0 : out[i];
        for (int k = 0; k < J; ++k) s = s + m[i + rows * k] * v[k];
        out[i] = s;
    }
}

// J columns are streamed at once, each top to bottom for a block of rows; the block
// is long enough for the prefetchers to run ahead in every stream, and short enough
// that its partial sums (32 KiB) stay close in cache.
constexpr int64_t kMatVecRowBlock = 4096;

template <class V, int J>
void matVec(int64_t rows, int64_t cols, const double* mat, const double* vec, double* out) {
    if (cols == 0) {
        for (int64_t i = 0; i < rows; ++i) out[i] = 0.0;
        return;
    }
    for (int64_t i0 = 0; i0 < rows; i0 += kMatVecRowBlock) {
        const int64_t i1 = minOf(i0 + kMatVecRowBlock, rows);
        int64_t j = 0;
        if (cols >= J) {
            matVecBlock<V, J, true>(rows, i0, i1, mat, vec, out);
            j = J;
        } else {
            matVecBlock<V, 1, true>(rows, i0, i1, mat, vec, out);
            j = 1;
        }
        for (; j + J <= cols; j += J) matVecBlock<V, J, false>(rows, i0, i1, mat + rows * j, vec + j, out);
        if constexpr (J > 4)
            for (; j + 4 <= cols; j += 4) matVecBlock<V, 4, false>(rows, i0, i1, mat + rows * j, vec + j, out);
        for (; j < cols; ++j) matVecBlock<V, 1, false>(rows, i0, i1, mat + rows * j, vec + j, out);
    }
}

// ---- out = v^T M and column sums ---------------------------------------------------

// out[0 .. K*W) for the K*W columns starting at m: each column's sum runs down its
// rows in order. W rows of W columns are loaded as columns (and multiplied by the
// matching W elements of vec, the multiply reading straight from memory), then
// transposed in registers, so lane k of each row register follows column k. A Cut
// group's last register holds fewer columns (`lastCols`, 1 .. W; only where the lane
// type can store its first lanes alone): the columns past the end read as zero and
// their lanes are not stored.
template <class V, int K, bool Weighted, bool Cut = false>
void columnGroup(int64_t rows, const double* m, const double* vec, double* out, int64_t lastCols = V::W) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    static_assert(!Cut || HasPartial<V>);
    // Column k of register g exists.
    const auto exists = [&](int g, int64_t k) { return !Cut || g < K - 1 || k < lastCols; };
    R s[K];
#pragma GCC unroll 8
    for (int g = 0; g < K; ++g) s[g] = V::zero();
    int64_t i = 0;
    for (; i + W <= rows; i += W) {
        R v{};
        if constexpr (Weighted) v = V::load(vec + i);
#pragma GCC unroll 8
        for (int g = 0; g < K; ++g) {
            R t[W];
#pragma GCC unroll 8
            for (int64_t k = 0; k < W; ++k) {
                if (!exists(g, k)) {
                    t[k] = V::zero();
                    continue;
                }
                const double* column = m + rows * (W * g + k) + i;
                if constexpr (Weighted)
                    t[k] = V::mul(v, V::load(column));
                else
                    t[k] = V::load(column);
            }
            V::transpose(t);
#pragma GCC unroll 8
            for (int64_t r = 0; r < W; ++r) s[g] = V::add(s[g], t[r]);
        }
    }
    if constexpr (HasPartial<V>) {
        // The last rows (fewer than W) as one block of the first lanes alone: the rows
        // past the end load as zero, and only the first n of the transpose are added.
        const int64_t n = rows - i;
        if (n > 0) {
            R v{};
            if constexpr (Weighted) v = V::loadFirst(vec + i, n);
#pragma GCC unroll 8
            for (int g = 0; g < K; ++g) {
                R t[W];
#pragma GCC unroll 8
                for (int64_t k = 0; k < W; ++k) {
                    const R x = exists(g, k) ? V::loadFirst(m + rows * (W * g + k) + i, n) : V::zero();
                    if constexpr (Weighted)
                        t[k] = V::mul(v, x);
                    else
                        t[k] = x;
                }
                V::transpose(t);
                for (int64_t r = 0; r < n; ++r) s[g] = V::add(s[g], t[r]);
            }
        }
        i = rows;
    }
    for (; i < rows; ++i) {
#pragma GCC unroll 8
        for (int g = 0; g < K; ++g) {
            const R t = V::gather(m + i + rows * (W * g), rows);
            if constexpr (Weighted)
                s[g] = V::add(s[g], V::mul(V::bcast(vec + i), t));
            else
                s[g] = V::add(s[g], t);
        }
    }
#pragma GCC unroll 8
    for (int g = 0; g < K - 1; ++g) V::store(out + W * g, s[g]);
    if constexpr (Cut)
        V::storeFirst(out + W * (K - 1), s[K - 1], lastCols);
    else
        V::store(out + W * (K - 1), s[K - 1]);
}

// Fewer than W columns left: C independent scalar sums in one pass.
template <int C, bool Weighted>
void columnTail(int64_t rows, const double* m, const double* vec, double* out) {
    double s[C];
    for (int c = 0; c < C; ++c) s[c] = 0.0;
    for (int64_t i = 0; i < rows; ++i)
        for (int c = 0; c < C; ++c) {
            if constexpr (Weighted)
                s[c] = s[c] + vec[i] * m[i + rows * c];
            else
                s[c] = s[c] + m[i + rows * c];
        }
    for (int c = 0; c < C; ++c) out[c] = s[c];
}

// Groups of K W columns at once give K independent chains to hide the add latency.
// Eight lanes take two: three were no faster, and the last group, one register more
// than the others, then took four, more than the registers hold (569 x 30 ran 15%
// slower so); and one where two would not fit the sets of the cache.
// Four lanes take three in cache and two from memory, where fewer streams read faster.
//
// With lanes that store their first lanes alone, the last group takes what the others
// leave, one register more than they hold at most, its last register cut: the last
// few columns so ride along with whole ones, whose chains hide their add latency,
// instead of making short chains of their own.
template <class V, bool Weighted, int K>
void columnSumsInGroups(int64_t rows, int64_t cols, const double* mat, const double* vec, double* out) {
    constexpr int64_t W = V::W;
    int64_t j = 0;
    for (; cols - j > (K + 1) * W; j += K * W) columnGroup<V, K, Weighted>(rows, mat + rows * j, vec, out + j);
    const int64_t left = cols - j;
    const int64_t lastCols = left - (left - 1) / W * W;
    const double* m = mat + rows * j;
    if (left > 2 * W) {
        if constexpr (K >= 2) columnGroup<V, 3, Weighted, true>(rows, m, vec, out + j, lastCols);
    } else if (left > W) {
        columnGroup<V, 2, Weighted, true>(rows, m, vec, out + j, lastCols);
    } else if (left > 0) {
        columnGroup<V, 1, Weighted, true>(rows, m, vec, out + j, lastCols);
    }
}

template <class V, bool Weighted>
void columnSums(int64_t rows, int64_t cols, const double* mat, const double* vec, double* out) {
    constexpr int64_t W = V::W;
    if constexpr (HasPartial<V>) {
        if (columnsFitCacheSets(2 * W, rows)) return columnSumsInGroups<V, Weighted, 2>(rows, cols, mat, vec, out);
        return columnSumsInGroups<V, Weighted, 1>(rows, cols, mat, vec, out);
    }
    int64_t j = 0;
    constexpr int64_t kInCache = int64_t{1} << 21;  // doubles: 16 MiB
    if (rows * cols <= kInCache) {
        for (; j + 3 * W <= cols; j += 3 * W) columnGroup<V, 3, Weighted>(rows, mat + rows * j, vec, out + j);
    }
    for (; j + 2 * W <= cols; j += 2 * W) columnGroup<V, 2, Weighted>(rows, mat + rows * j, vec, out + j);
    for (; j + W <= cols; j += W) columnGroup<V, 1, Weighted>(rows, mat + rows * j, vec, out + j);
    const int64_t left = cols - j;
    const double* m = mat + rows * j;
    static_assert(kTailsCovered<V>);
    if constexpr (HasHalf<V>) {
        // The last columns (fewer than W) are a matrix of their own, taken narrower.
        if (left > 0) columnSums<typename V::Half, Weighted>(rows, left, m, vec, out + j);
        return;
    }
    if (left == 1) columnTail<1, Weighted>(rows, m, vec, out + j);
    if constexpr (W > 2) {
        if (left == 2) columnTail<2, Weighted>(rows, m, vec, out + j);
        if (left == 3) columnTail<3, Weighted>(rows, m, vec, out + j);
    }
}

// ---- Matrix product ---------------------------------------------------------------

// out (m x n) = left (m x p) * right (p x n).
//
// The register tile is a panel of up to kPanel registers down one column of out
// (kPanel W rows): that many independent sums, each step one broadcast element of
// right times the panel's piece of a column of left, which the multiply reads
// straight from memory. Without FMA a product and its sum are two instructions, so
// the floating-point ports are the limit and a register load competes for them; a
// panel down one column needs only the broadcast, while a tile spanning several
// columns of out would need its left values loaded into registers.
//
// Blocking, outermost first: columns of out in blocks of NC, the inner index in
// blocks of KC (the KC x NC block of right stays in the second-level cache), rows
// in panels. A panel's rows of left for one inner block are copied into a stack
// buffer of kPanel W x KC doubles (the only scratch memory) that stays in the
// first-level cache while every column of the block passes. A sum stopped at the
// end of an inner block is stored in out and resumed from there by the next.
constexpr int kPanel = 12;

// A lane type may name its own panel height, in registers (kGemmPanel).
template <class V>
constexpr int panelRegisters() {
    if constexpr (requires { V::kGemmPanel; })
        return V::kGemmPanel;
    else
        return kPanel;
}

template <class V>
struct Gemm {
    static constexpr int64_t W = V::W;
    static constexpr int64_t MR = panelRegisters<V>() * W;
    static constexpr int64_t KC = V::kGemmKC;
    static constexpr int64_t NC = V::kGemmNC;
};

// For each of ncols columns (column j of right at b + ldb j, of out at c + ldc j):
// c[0 .. R W) := (First ? +0.0 : c) + a(:, 0) b[0] + ... + a(:, kc-1) b[kc-1], one
// rounded product at a time; a is the packed panel (R W values per inner step).
// While one column is summed, the next column's pieces of right and out are fetched,
// and one column of what the next panel will copy from left (`next`: `nextRows`
// rows, column stride ldl, kc columns).
template <class V, int R, bool First>
__attribute__((noinline)) void gemmPanel(int64_t kc, const double* a, const double* b, int64_t ldb, double* c,
                                         int64_t ldc, int64_t ncols, const double* next, int64_t nextRows,
                                         int64_t ldl) {
    using Reg = typename V::R;
    constexpr int64_t W = V::W;
    for (int64_t j = 0; j < ncols; ++j, b += ldb, c += ldc) {
        if (j + 1 < ncols) {
            for (int64_t k = 0; k < kc; k += 8) __builtin_prefetch(b + ldb + k);
            for (int64_t k = 0; k < R * W; k += 8) __builtin_prefetch(c + ldc + k);
        }
        if (j < kc && nextRows > 0) {
            const double* column = next + ldl * j;
            for (int64_t k = 0; k < nextRows; k += 8) __builtin_prefetch(column + k);
            __builtin_prefetch(column + nextRows - 1);
        }
        Reg s[R];
#pragma GCC unroll 16
        for (int v = 0; v < R; ++v) s[v] = First ? V::zero() : V::load(c + W * v);
        for (int64_t l = 0; l < kc; ++l) {
            const Reg bv = V::bcast(b + l);
            const double* al = a + R * W * l;
#pragma GCC unroll 16
            for (int v = 0; v < R; ++v) s[v] = V::add(s[v], V::mul(V::loadPacked(al + W * v), bv));
        }
#pragma GCC unroll 16
        for (int v = 0; v < R; ++v) V::store(c + W * v, s[v]);
    }
}

// A panel of R registers over `rows` rows; when the last register is cut by the end
// of out, each column's sums go through a local tile, of which only the rows that
// exist are read and written.
template <class V, int R, bool First>
void gemmPanelRows(int64_t rows, int64_t kc, const double* a, const double* b, int64_t ldb, double* c, int64_t ldc,
                   int64_t ncols, const double* next, int64_t nextRows, int64_t ldl) {
    constexpr int64_t W = V::W;
    if (rows == R * W) {
        gemmPanel<V, R, First>(kc, a, b, ldb, c, ldc, ncols, next, nextRows, ldl);
        return;
    }
    for (int64_t j = 0; j < ncols; ++j) {
        double tile[R * W];
        double* cj = c + ldc * j;
        for (int64_t r = 0; r < R * W; ++r) tile[r] = r < rows && !First ? cj[r] : 0.0;
        gemmPanel<V, R, First>(kc, a, b + ldb * j, ldb, tile, 0, 1, next, 0, ldl);
        for (int64_t r = 0; r < rows; ++r) cj[r] = tile[r];
    }
}

// Picks the panel height, in registers, for `vectors` (1 .. kPanel).
template <class V, bool First, int R = panelRegisters<V>()>
void gemmAnyPanel(int64_t vectors, int64_t rows, int64_t kc, const double* a, const double* b, int64_t ldb,
                  double* c, int64_t ldc, int64_t ncols, const double* next, int64_t nextRows, int64_t ldl) {
    if constexpr (R > 1) {
        if (vectors < R) {
            gemmAnyPanel<V, First, R - 1>(vectors, rows, kc, a, b, ldb, c, ldc, ncols, next, nextRows, ldl);
            return;
        }
    }
    gemmPanelRows<V, R, First>(rows, kc, a, b, ldb, c, ldc, ncols, next, nextRows, ldl);
}

// With 32 registers there is another shape: a panel of R registers down C columns
// of out, its pieces of left loaded once per inner step to serve C broadcasts of
// right. A lane type that names kGemmTileCols (C) takes every panel that way
// (matMulTiled below): a panel down one column reads a piece of left from the cache
// for every product, and with eight lanes the loads, not the floating-point ports,
// set the pace. Each sum is still its column's, one rounded product at a time in
// ascending inner order.
template <class V>
concept HasGemmTile = requires {
    V::kGemmTileCols;
};

// For the C columns starting at b (stride ldb) and c (stride ldc): rows [0, R W) of
// the panel's piece at a (ld doubles per inner step). While it runs, the next tile's
// sums (at nextC) and its columns of right (at nextB) are asked of the cache: at the
// start the sums, which the next tile reads first, then a line of each column every
// eight inner steps. A Cut tile ends at the end of out: its last register holds
// `last` (1 .. W) rows, read and written alone, so that nothing past out is touched;
// its other lanes sum the packed zeros and are dropped.
template <class V, int R, int C, bool First, bool Cut = false>
__attribute__((noinline)) void gemmTile(int64_t kc, const double* a, int64_t ld, const double* b, int64_t ldb,
                                        double* c, int64_t ldc, const double* nextB, const double* nextC,
                                        int64_t last = V::W) {
    using Reg = typename V::R;
    constexpr int64_t W = V::W;
    const auto loadSum = [&](const double* q, int v) {
        if constexpr (Cut)
            if (v == R - 1) return V::loadFirst(q, last);
        return V::load(q);
    };
    const auto storeSum = [&](double* q, int v, Reg x) {
        if constexpr (Cut)
            if (v == R - 1) return V::storeFirst(q, x, last);
        V::store(q, x);
    };
    if constexpr (!Cut) {
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) {
#pragma GCC unroll 8
            for (int64_t r = 0; r < R * W; r += 8) __builtin_prefetch(nextC + ldc * j + r);
            __builtin_prefetch(nextC + ldc * j + R * W - 1);
        }
    }
    Reg s[C][R];
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j)
#pragma GCC unroll 8
        for (int v = 0; v < R; ++v) s[j][v] = First ? V::zero() : loadSum(c + ldc * j + W * v, v);
    for (int64_t l = 0; l < kc; ++l) {
        if ((l & 7) == 0)
#pragma GCC unroll 8
            for (int j = 0; j < C; ++j) __builtin_prefetch(nextB + ldb * j + l);
        Reg av[R];
#pragma GCC unroll 8
        for (int v = 0; v < R; ++v) av[v] = V::loadPacked(a + ld * l + W * v);
#pragma GCC unroll 8
        for (int j = 0; j < C; ++j) {
            const Reg bv = V::bcast(b + ldb * j + l);
#pragma GCC unroll 8
            for (int v = 0; v < R; ++v) s[j][v] = V::add(s[j][v], V::mul(av[v], bv));
        }
    }
#pragma GCC unroll 8
    for (int j = 0; j < C; ++j)
#pragma GCC unroll 8
        for (int v = 0; v < R; ++v) storeSum(c + ldc * j + W * v, v, s[j][v]);
}

// Cn (1 .. C) columns of a panel of R registers, whole or cut.
template <class V, int R, int C, bool First>
void gemmTileAny(int Cn, int64_t rows, int64_t kc, const double* a, const double* b, int64_t ldb, double* c,
                 int64_t ldc) {
    if constexpr (C > 1) {
        if (Cn < C) {
            gemmTileAny<V, R, C - 1, First>(Cn, rows, kc, a, b, ldb, c, ldc);
            return;
        }
    }
    constexpr int64_t H = R * V::W;
    if (rows == H)
        gemmTile<V, R, C, First>(kc, a, H, b, ldb, c, ldc, b, c);
    else
        gemmTile<V, R, C, First, true>(kc, a, H, b, ldb, c, ldc, b, c, rows - (H - V::W));
}

constexpr int64_t kNextColumnsPerTile = 4;

// A panel of R registers (`rows` rows, the packed a holding R W values per inner
// step) over ncols columns, in tiles of C columns; the last tile takes what is left.
// Before each tile a few columns of what the next panel will copy from left (`next`:
// nextRows rows, column stride ldl, nextCols columns) are asked of the second-level
// cache.
template <class V, int R, bool First>
void gemmTiles(int64_t rows, int64_t kc, const double* a, const double* b, int64_t ldb, double* c, int64_t ldc,
               int64_t ncols, const double* next, int64_t nextRows, int64_t nextCols, int64_t ldl) {
    constexpr int C = V::kGemmTileCols;
    constexpr int64_t H = R * V::W;
    int64_t asked = 0;
    for (int64_t j = 0; j < ncols; j += C) {
        for (int64_t e = minOf(asked + kNextColumnsPerTile, nextCols); asked < e; ++asked) {
            const double* column = next + ldl * asked;
            // Into the second-level cache only: in the first, these lines would push
            // out the panel being summed.
            for (int64_t k = 0; k < nextRows; k += 8) __builtin_prefetch(column + k, 0, 2);
            __builtin_prefetch(column + nextRows - 1, 0, 2);
        }
        const double* bj = b + ldb * j;
        double* cj = c + ldc * j;
        if (j + C <= ncols && rows == H) {
            // The tile after the last is this panel's first again: nothing is asked
            // past the end of right or out.
            const int64_t after = j + 2 * C <= ncols ? j + C : 0;
            gemmTile<V, R, C, First>(kc, a, H, bj, ldb, cj, ldc, b + ldb * after, c + ldc * after);
        } else {
            gemmTileAny<V, R, C, First>(static_cast<int>(minOf(C, ncols - j)), rows, kc, a, bj, ldb, cj, ldc);
        }
    }
}

// Picks the panel height, in registers, for `vectors` (1 .. R).
template <class V, bool First, int R>
void gemmTilesAny(int64_t vectors, int64_t rows, int64_t kc, const double* a, const double* b, int64_t ldb,
                  double* c, int64_t ldc, int64_t ncols, const double* next, int64_t nextRows, int64_t nextCols,
                  int64_t ldl) {
    if constexpr (R > 1) {
        if (vectors < R) {
            gemmTilesAny<V, First, R - 1>(vectors, rows, kc, a, b, ldb, c, ldc, ncols, next, nextRows, nextCols,
                                          ldl);
            return;
        }
    }
    gemmTiles<V, R, First>(rows, kc, a, b, ldb, c, ldc, ncols, next, nextRows, nextCols, ldl);
}

// Copies kc inner steps of R whole registers each (column stride ld), R picked from
// `vectors` (1 .. R). Each step is R unrolled register moves: written as a loop over
// the height, the compiler makes it a string copy per inner step, whose start-up
// cost is most of the copy.
template <class V, int R>
void packWhole(int64_t vectors, int64_t kc, const double* src, int64_t ld, double* dst) {
    if constexpr (R > 1) {
        if (vectors < R) {
            packWhole<V, R - 1>(vectors, kc, src, ld, dst);
            return;
        }
    }
    constexpr int64_t W = V::W;
    for (int64_t l = 0; l < kc; ++l)
#pragma GCC unroll 16
        for (int v = 0; v < R; ++v) V::store(dst + R * W * l + W * v, V::load(src + ld * l + W * v));
}

// Copies rows [0, rows) x inner [0, kc) of left (column stride ld) as kc runs of
// `vectors` W values; rows past the end are zero and their sums are dropped.
template <class V>
void packPanel(int64_t rows, int64_t vectors, int64_t kc, const double* src, int64_t ld, double* dst) {
    const int64_t height = vectors * V::W;
    if (rows == height) {
        packWhole<V, panelRegisters<V>()>(vectors, kc, src, ld, dst);
        return;
    }
    for (int64_t l = 0; l < kc; ++l) {
        const double* s = src + ld * l;
        double* d = dst + height * l;
        for (int64_t r = 0; r < height; ++r) d[r] = r < rows ? s[r] : 0.0;
    }
}

// The product for lane types with a register tile. Blocking, outermost first: columns
// of out in blocks of NC, rows in blocks of MC (kGemmMC), the inner index in blocks
// of KC, then the block's panels, each copied to the stack buffer and taken across
// the NC columns in tiles. The MC x NC block of out stays in the second-level cache
// while its inner blocks pass, beside the KC x NC block of right that its panels
// share, so a sum resumed at the next inner block is read from there, not from
// memory. Every output still gains its terms in ascending inner order: the inner
// blocks of one block of out follow each other, and nothing else touches it between.
template <class V>
void matMulTiled(int64_t m, int64_t n, int64_t p, const double* left, const double* right, double* out) {
    using G = Gemm<V>;
    constexpr int64_t W = V::W;
    constexpr int64_t MC = V::kGemmMC;
    constexpr int P = panelRegisters<V>();
    static_assert(MC % G::MR == 0);
    alignas(64) double panel[G::MR * G::KC];
    for (int64_t jc = 0; jc < n; jc += G::NC) {
        const int64_t cols = minOf(G::NC, n - jc);
        for (int64_t i0 = 0; i0 < m; i0 += MC) {
            const int64_t iEnd = minOf(i0 + MC, m);
            for (int64_t pc = 0; pc < p; pc += G::KC) {
                const int64_t kc = minOf(G::KC, p - pc);
                for (int64_t ic = i0; ic < iEnd; ic += G::MR) {
                    const int64_t rows = minOf(G::MR, iEnd - ic);
                    const int64_t vectors = (rows + W - 1) / W;
                    packPanel<V>(rows, vectors, kc, left + ic + m * pc, m, panel);
                    const double* b = right + pc + p * jc;
                    double* c = out + ic + m * jc;
                    // What the next panel copies from left, for the prefetch hints: the
                    // block's next panel, else its first of the next inner block.
                    int64_t nextRow = ic + rows, nextPc = pc;
                    if (nextRow >= iEnd) {
                        nextRow = i0;
                        nextPc = pc + G::KC;
                    }
                    const bool any = nextPc < p;
                    const int64_t nextRows = any ? minOf(G::MR, iEnd - nextRow) : 0;
                    const int64_t nextCols = any ? minOf(G::KC, p - nextPc) : 0;
                    const double* next = any ? left + nextRow + m * nextPc : left;
                    if (pc == 0)
                        gemmTilesAny<V, true, P>(vectors, rows, kc, panel, b, p, c, m, cols, next, nextRows,
                                                 nextCols, m);
                    else
                        gemmTilesAny<V, false, P>(vectors, rows, kc, panel, b, p, c, m, cols, next, nextRows,
                                                  nextCols, m);
                }
            }
        }
    }
}

template <class V>
void matMul(int64_t m, int64_t n, int64_t p, const double* left, const double* right, double* out) {
    using G = Gemm<V>;
    constexpr int64_t W = V::W;
    if (p == 0) {
        for (int64_t k = 0; k < m * n; ++k) out[k] = 0.0;
        return;
    }
    if constexpr (HasGemmTile<V>) {
        matMulTiled<V>(m, n, p, left, right, out);
        return;
    }
    alignas(64) double panel[G::MR * G::KC];
    for (int64_t jc = 0; jc < n; jc += G::NC) {
        const int64_t jEnd = minOf(jc + G::NC, n);
        for (int64_t pc = 0; pc < p; pc += G::KC) {
            const int64_t kc = minOf(G::KC, p - pc);
            for (int64_t ic = 0; ic < m; ic += G::MR) {
                const int64_t rows = minOf(G::MR, m - ic);
                const int64_t vectors = (rows + W - 1) / W;
                packPanel<V>(rows, vectors, kc, left + ic + m * pc, m, panel);
                const double* b = right + pc + p * jc;
                double* c = out + ic + m * jc;
                // The next panel's rows of left, for the prefetch hints.
                const int64_t nextRows = minOf(G::MR, m - ic - rows);
                const double* next = left + (ic + rows) % m + m * pc;
                if (pc == 0)
                    gemmAnyPanel<V, true>(vectors, rows, kc, panel, b, p, c, m, jEnd - jc, next, nextRows, m);
                else
                    gemmAnyPanel<V, false>(vectors, rows, kc, panel, b, p, c, m, jEnd - jc, next, nextRows, m);
            }
        }
    }
}

}  // namespace body
}  // namespace
}  // namespace marginfit::kernels
