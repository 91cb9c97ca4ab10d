// The fused passes with two lanes of double in the compiler's generic vectors: SSE2
// on x86-64, the base vector unit elsewhere. Built with the library's ordinary flags.
#include <cstdint>
#include <cstring>

#include "linalg/kernels/fused.h"

namespace marginfit::kernels {
namespace {

struct PortablePassLanes {
    typedef double R __attribute__((vector_size(16)));
    static constexpr int64_t W = 2;

    static R zero() { return R{0.0, 0.0}; }
    static R load(const double* p) {
        R r;
        std::memcpy(&r, p, sizeof r);
        return r;
    }
    static void store(double* p, R v) { std::memcpy(p, &v, sizeof v); }
    static R set1(double x) { return R{x, x}; }
    static R add(R a, R b) { return a + b; }
    static R mul(R a, R b) { return a * b; }

    static void transpose(R t[2]) {
        const R c0 = t[0];
        t[0] = __builtin_shufflevector(c0, t[1], 0, 2);
        t[1] = __builtin_shufflevector(c0, t[1], 1, 3);
    }
    static R gather(const double* p, int64_t stride) { return R{p[0], p[stride]}; }
};

}  // namespace
}  // namespace marginfit::kernels

#include "linalg/kernels/fused_body.h"

namespace marginfit::kernels::fused_portable {

void matVecs(int64_t rows, int64_t cols, const double* mat, int count,
             const double* const* vecs, double* const* outs, double* squares) {
    fusedbody::matVecsAny<PortablePassLanes>(rows, cols, mat, count, vecs, outs, squares);
}

void scaledColumnDots(int64_t rows, int64_t cols, const double* mat, const double* scale,
                      int count, const double* const* vecs, double* const* outs,
                      double* squares) {
    fusedbody::scaledColumnDotsAny<PortablePassLanes>(rows, cols, mat, scale, count, vecs,
                                                      outs, squares);
}

void matVecRows(int64_t stride, int64_t rows, int64_t cols, const double* mat,
                const double* vec, double* out) {
    fusedbody::matVecRows<PortablePassLanes>(stride, rows, cols, mat, vec, out);
}

void scaledColumnDotsRows(int64_t stride, int64_t rows, int64_t cols, const double* mat,
                          const double* scale, int count, const double* const* vecs,
                          double* const* sums, bool resume, int64_t ahead) {
    fusedbody::scaledColumnDotsRowsAny<PortablePassLanes>(stride, rows, cols, mat, scale, count, vecs,
                                           sums, resume, ahead);
}

}  // namespace marginfit::kernels::fused_portable
