// Eight lanes of double for the AVX-512 kernels and fused passes. AVX-512F carries
// fused multiply-adds of its own, which no flag takes away (-mno-fma leaves them under
// GCC and turns AVX-512F off under clang): what keeps them out is that the bodies
// never ask for one and the build never contracts (-ffp-contract=off); the FMA check
// of tests/kernels disassembles this set's objects to make sure. Included only by the file built for AVX-512 (avx512.cpp),
// which is reached only through the table handed out once the CPU and the OS are
// known to run it.
#pragma once

#include <immintrin.h>

#include <cstdint>

#include "linalg/kernels/avx2_lanes.h"

#if !defined(__AVX512F__) || !defined(__AVX512DQ__)
#error "the AVX-512 kernels must be built with -mavx512f -mavx512dq"
#endif

namespace marginfit::kernels {
namespace {

struct Avx512Lanes {
    using R = __m512d;
    static constexpr int64_t W = 8;
    // Column tails of fewer than eight (four to seven) are taken four lanes wide
    // before the last few go one at a time.
    using Half = Avx2Lanes;
    static constexpr int kRegisters = 32;
    // Product panels of 5 registers (40 rows) go in tiles of 4 columns: 20 sums, 5
    // pieces of left and a broadcast in the 32 registers, and one broadcast for every
    // five products, where 4 x 6 needs one for every four. A panel by 96 inner steps
    // is 30 KiB of stack, in a 48 KiB first-level cache beside the columns of right
    // streaming past it; a tile's sums are loaded and stored once per 96 steps. 512
    // columns a block, so that a panel, packed once per block, serves that many, and
    // 120 rows (three panels), so that the block of out stays in the second-level
    // cache beside the block of right. Measured best of the shapes tried (4 x 6,
    // 6 x 4, 5 x 4, 3 x 8; 64 to 128 steps, 256 to 768 columns, 48 to 256 rows) at
    // 500^3 and 1500^3.
    static constexpr int kGemmPanel = 5;
    static constexpr int64_t kGemmKC = 96;
    static constexpr int64_t kGemmNC = 512;
    static constexpr int64_t kGemmMC = 120;
    static constexpr int kGemmTileCols = 4;
    // The column dots of a row-scaled matrix take 16 columns at once: with eight
    // lanes, eight columns would be a single chain of adds per product.
    static constexpr int kDotColumns = 16;

    static R zero() { return _mm512_setzero_pd(); }
    static R load(const double* p) { return _mm512_loadu_pd(p); }
    static R loadPacked(const double* p) { return _mm512_load_pd(p); }
    static void store(double* p, R v) { _mm512_storeu_pd(p, v); }
    static R set1(double x) { return _mm512_set1_pd(x); }
    static R bcast(const double* p) { return _mm512_set1_pd(*p); }
    static R add(R a, R b) { return _mm512_add_pd(a, b); }
    static R sub(R a, R b) { return _mm512_sub_pd(a, b); }
    static R mul(R a, R b) { return _mm512_mul_pd(a, b); }

    // 8 x 8 in three steps: pairs within 128-bit pieces, then pieces between pairs
    // of registers, then between the two halves. Written as vector shuffles (the
    // compiler picks vunpck*pd and vshuff64x2): GCC 12's intrinsics for these start
    // from an undefined register, which -Wmaybe-uninitialized reports.
    static R pairsLow(R a, R b) { return __builtin_shufflevector(a, b, 0, 8, 2, 10, 4, 12, 6, 14); }
    static R pairsHigh(R a, R b) { return __builtin_shufflevector(a, b, 1, 9, 3, 11, 5, 13, 7, 15); }
    static R piecesEven(R a, R b) { return __builtin_shufflevector(a, b, 0, 1, 4, 5, 8, 9, 12, 13); }
    static R piecesOdd(R a, R b) { return __builtin_shufflevector(a, b, 2, 3, 6, 7, 10, 11, 14, 15); }
    // The loops are unrolled by request: at -O2 GCC keeps a and b in memory otherwise,
    // and every column sum then goes through the stack.
    static void transpose(R t[8]) {
        R a[8], b[8];
#pragma GCC unroll 4
        for (int k = 0; k < 8; k += 2) {
            a[k] = pairsLow(t[k], t[k + 1]);       // columns 0 2 4 6 of rows k, k + 1
            a[k + 1] = pairsHigh(t[k], t[k + 1]);  // columns 1 3 5 7
        }
#pragma GCC unroll 2
        for (int k = 0; k < 8; k += 4) {
            b[k] = piecesEven(a[k], a[k + 2]);          // columns 0 4 of rows k .. k + 3
            b[k + 1] = piecesEven(a[k + 1], a[k + 3]);  // 1 5
            b[k + 2] = piecesOdd(a[k], a[k + 2]);       // 2 6
            b[k + 3] = piecesOdd(a[k + 1], a[k + 3]);   // 3 7
        }
#pragma GCC unroll 4
        for (int c = 0; c < 4; ++c) {
            t[c] = piecesEven(b[c], b[c + 4]);
            t[c + 4] = piecesOdd(b[c], b[c + 4]);
        }
    }
    // The first n (0 .. 8) lanes alone: the others read as zero and are not written,
    // and memory past them is never touched.
    static __mmask8 first(int64_t n) { return static_cast<__mmask8>((1u << n) - 1); }
    static R loadFirst(const double* p, int64_t n) { return _mm512_maskz_loadu_pd(first(n), p); }
    static void storeFirst(double* p, R v, int64_t n) { _mm512_mask_storeu_pd(p, first(n), v); }
    // lane k := p[k][i]
    static R gatherAt(const double* const* p, int64_t i) {
        return _mm512_set_pd(p[7][i], p[6][i], p[5][i], p[4][i], p[3][i], p[2][i], p[1][i], p[0][i]);
    }
    static R gather(const double* p, int64_t stride) {
        return _mm512_set_pd(p[7 * stride], p[6 * stride], p[5 * stride], p[4 * stride], p[3 * stride],
                             p[2 * stride], p[stride], p[0]);
    }
};

}  // namespace
}  // namespace marginfit::kernels
