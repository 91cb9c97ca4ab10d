// The kernels with four lanes of double: AVX2, and deliberately no FMA. This is the
// only file built with -mavx2; it is reached only through the table dispatch.cpp
// installs after asking the CPU. Products and sums stay separate instructions, so
// every result is the reference loop's, bit for bit.
#include <immintrin.h>

#include <cstdint>

#include "linalg/kernels/sets.h"

#if defined(__FMA__)
#error "avx2.cpp must be built without FMA: a fused product-sum rounds differently"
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

#include "linalg/kernels/simd_body.h"

namespace marginfit::kernels::avx2 {

using V = Avx2Lanes;

void add(int64_t n, const double* a, const double* b, double* out) {
    body::elementwise<V, body::AddOp>(n, a, b, out);
}
void sub(int64_t n, const double* a, const double* b, double* out) {
    body::elementwise<V, body::SubOp>(n, a, b, out);
}
void mul(int64_t n, const double* a, const double* b, double* out) {
    body::elementwise<V, body::MulOp>(n, a, b, out);
}
void scale(int64_t n, const double* a, double s, double* out) { body::scale<V>(n, a, s, out); }
void transpose(int64_t rows, int64_t cols, const double* in, double* out) {
    body::transpose<V>(rows, cols, in, out);
}
void matVec(int64_t rows, int64_t cols, const double* mat, const double* vec, double* out) {
    body::matVec<V, 8>(rows, cols, mat, vec, out);
}
void vecMat(int64_t rows, int64_t cols, const double* mat, const double* vec, double* out) {
    body::columnSums<V, true>(rows, cols, mat, vec, out);
}
void rowScale(int64_t rows, int64_t cols, const double* vec, const double* mat, double* out) {
    body::rowScale<V>(rows, cols, vec, mat, out);
}
void colSum(int64_t rows, int64_t cols, const double* mat, double* out) {
    body::columnSums<V, false>(rows, cols, mat, nullptr, out);
}
void matMul(int64_t m, int64_t n, int64_t p, const double* left, const double* right,
            double* out) {
    body::matMul<V>(m, n, p, left, right, out);
}

}  // namespace marginfit::kernels::avx2
