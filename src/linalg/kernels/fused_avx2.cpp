// The fused passes with four lanes of double: AVX2, and deliberately no FMA. Built
// with -mavx2 and reached only through the table fused_dispatch.cpp hands out once
// the CPU is known to run AVX2. Products and sums stay separate instructions, so
// every result is the reference loop's, bit for bit.
#include <immintrin.h>

#include <cstdint>

#include "linalg/kernels/fused.h"

#if defined(__FMA__)
#error "fused_avx2.cpp must be built without FMA: a fused product-sum rounds differently"
#endif

namespace marginfit::kernels {
namespace {

struct Avx2PassLanes {
    using R = __m256d;
    static constexpr int64_t W = 4;

    static R zero() { return _mm256_setzero_pd(); }
    static R load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, R v) { _mm256_storeu_pd(p, v); }
    static R set1(double x) { return _mm256_set1_pd(x); }
    static R add(R a, R b) { return _mm256_add_pd(a, b); }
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

#include "linalg/kernels/fused_body.h"

namespace marginfit::kernels::fused_avx2 {

void matVecs(int64_t rows, int64_t cols, const double* mat, int count,
             const double* const* vecs, double* const* outs, double* squares) {
    fusedbody::matVecsAny<Avx2PassLanes>(rows, cols, mat, count, vecs, outs, squares);
}

void scaledColumnDots(int64_t rows, int64_t cols, const double* mat, const double* scale,
                      int count, const double* const* vecs, double* const* outs,
                      double* squares) {
    fusedbody::scaledColumnDotsAny<Avx2PassLanes>(rows, cols, mat, scale, count, vecs, outs,
                                                  squares);
}

void matVecRows(int64_t stride, int64_t rows, int64_t cols, const double* mat,
                const double* vec, double* out) {
    fusedbody::matVecRows<Avx2PassLanes>(stride, rows, cols, mat, vec, out);
}

void scaledColumnDotsRows(int64_t stride, int64_t rows, int64_t cols, const double* mat,
                          const double* scale, int count, const double* const* vecs,
                          double* const* sums, bool resume, int64_t ahead) {
    fusedbody::scaledColumnDotsRowsAny<Avx2PassLanes>(stride, rows, cols, mat, scale, count, vecs,
                                           sums, resume, ahead);
}

}  // namespace marginfit::kernels::fused_avx2
