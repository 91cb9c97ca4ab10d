// The fused passes with four lanes of double: AVX2, and deliberately no FMA (the lane
// type, avx2_lanes.h, refuses to build with it). Built with -mavx2 and reached only
// through the table fused_dispatch.cpp hands out once the CPU is known to run AVX2.
#include <cstdint>

#include "linalg/kernels/avx2_lanes.h"
#include "linalg/kernels/fused.h"

#include "linalg/kernels/fused_body.h"

namespace marginfit::kernels::fused_avx2 {

void matVecs(int64_t rows, int64_t cols, const double* mat, int count,
             const double* const* vecs, double* const* outs, double* squares) {
    fusedbody::matVecsAny<Avx2Lanes>(rows, cols, mat, count, vecs, outs, squares);
}

void scaledColumnDots(int64_t rows, int64_t cols, const double* mat, const double* scale,
                      int count, const double* const* vecs, double* const* outs,
                      double* squares) {
    fusedbody::scaledColumnDotsAny<Avx2Lanes>(rows, cols, mat, scale, count, vecs, outs,
                                                  squares);
}

void matVecRows(int64_t stride, int64_t rows, int64_t cols, const double* mat,
                const double* vec, double* out) {
    fusedbody::matVecRows<Avx2Lanes>(stride, rows, cols, mat, vec, out);
}

void scaledColumnDotsRows(int64_t stride, int64_t rows, int64_t cols, const double* mat,
                          const double* scale, int count, const double* const* vecs,
                          double* const* sums, bool resume, int64_t ahead) {
    fusedbody::scaledColumnDotsRowsAny<Avx2Lanes>(stride, rows, cols, mat, scale, count, vecs,
                                           sums, resume, ahead);
}

}  // namespace marginfit::kernels::fused_avx2
