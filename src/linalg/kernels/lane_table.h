// One instruction set's table, written once over its lane type: the reference table
// with every slot the set runs faster replaced, by name, by the body compiled for its
// lanes. Each set file (portable.cpp, avx2.cpp, avx512.cpp) includes its lane type,
// then this, and defines its table from laneTable; it stays a file of its own because
// it is built with its set's flags.
//
// Dot product, sum of squares and element sum are one dependent chain each: nothing
// runs them faster without reordering, so they keep the reference loops.
#pragma once

#include <cstdint>

#include "linalg/kernels/fused_body.h"
#include "linalg/kernels/sets.h"
#include "linalg/kernels/simd_body.h"
#include "linalg/kernels/split_body.h"

namespace marginfit::kernels {
namespace {

// Constant, so that a set's table is filled when the library is linked and loading
// it runs nothing.
template <class V>
constexpr Table laneTable() {
    Table t = reference::table;
    t.add = body::elementwise<V, body::AddOp>;
    t.sub = body::elementwise<V, body::SubOp>;
    t.mul = body::elementwise<V, body::MulOp>;
    t.scale = body::scale<V>;
    t.transpose = body::transpose<V>;
    t.matVec = body::matVec<V, 8>;
    t.vecMat = body::columnSums<V, true>;
    t.rowScale = body::rowScale<V>;
    t.colSum = [](int64_t rows, int64_t cols, const double* mat, double* out) {
        body::columnSums<V, false>(rows, cols, mat, nullptr, out);
    };
    t.matMul = body::matMul<V>;
    t.matVecs = fusedbody::matVecsAny<V>;
    t.scaledColumnDots = fusedbody::scaledColumnDotsAny<V>;
    t.matVecRows = fusedbody::matVecRows<V>;
    t.scaledColumnDotsRows = fusedbody::scaledColumnDotsRowsAny<V>;
    t.splitStep = splitbody::splitStep<V>;
    return t;
}

}  // namespace
}  // namespace marginfit::kernels
