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
};

}  // namespace
}  // namespace marginfit::kernels

#include "linalg/kernels/fused_body.h"

namespace marginfit::kernels::fused_avx2 {

void matVecs(int64_t rows, int64_t cols, const double* mat, int count,
             const double* const* vecs, double* const* outs, double* squares) {
    fusedbody::matVecsAny<Avx2PassLanes>(rows, cols, mat, count, vecs, outs, squares);
}

}  // namespace marginfit::kernels::fused_avx2
