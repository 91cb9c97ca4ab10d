// Four lanes of double for the AVX2 kernels and fused passes, and deliberately no FMA:
// products and sums stay separate instructions, so every result is the reference
// loop's, bit for bit. Included only by the files built with -mavx2 or more (avx2.cpp,
// and avx512.cpp for its narrower tails), which are reached only through tables
// handed out once the CPU is known to run their set.
#pragma once

#include <immintrin.h>

#include <cstdint>

// The AVX-512 files include this one too, and AVX-512F implies FMA (clang drops
// AVX-512F altogether under -mno-fma): there the FMA check of tests/kernels, on their
// objects, stands for this one.
#if defined(__FMA__) && !defined(__AVX512F__)
#error "the AVX2 kernels must be built without FMA: a fused product-sum rounds differently"
#endif

namespace marginfit::kernels {
namespace {

struct Avx2Lanes {
    using R = __m256d;
    static constexpr int64_t W = 4;
    // A product panel of 12 x 4 rows by 64 inner steps is 24 KiB of stack and stays
    // in the 32 KiB first-level cache; 256 columns of right by 64 steps, 128 KiB,
    // in the second-level cache.
    static constexpr int64_t kGemmKC = 64;
    static constexpr int64_t kGemmNC = 256;

    static R zero() { return _mm256_setzero_pd(); }
    static R load(const double* p) { return _mm256_loadu_pd(p); }
    static R loadPacked(const double* p) { return _mm256_load_pd(p); }
    static void store(double* p, R v) { _mm256_storeu_pd(p, v); }
    static R set1(double x) { return _mm256_set1_pd(x); }
    static R bcast(const double* p) { return _mm256_broadcast_sd(p); }
    static R add(R a, R b) { return _mm256_add_pd(a, b); }
    static R sub(R a, R b) { return _mm256_sub_pd(a, b); }
    static R mul(R a, R b) { return _mm256_mul_pd(a, b); }

    static void transpose(R t[4]) {
        const R a0 = _mm256_unpacklo_pd(t[0], t[1]);
        const R a1 = _mm256_unpackhi_pd(t[0], t[1]);
        const R a2 = _mm256_unpacklo_pd(t[2], t[3]);
        const R a3 = _mm256_unpackhi_pd(t[2], t[3]);
        t[0] = _mm256_permute2f128_pd(a0, a2, 0x20);
        t[1] = _mm256_permute2f128_pd(a1, a3, 0x20);
        t[2] = _mm256_permute2f128_pd(a0, a2, 0x31);
        t[3] = _mm256_permute2f128_pd(a1, a3, 0x31);
    }
    static R gather(const double* p, int64_t stride) {
        return _mm256_set_pd(p[3 * stride], p[2 * stride], p[stride], p[0]);
    }
};

}  // namespace
}  // namespace marginfit::kernels
