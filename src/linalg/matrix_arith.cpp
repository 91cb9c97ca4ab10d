// Matrix arithmetic and products: dimensions are compared, records are trusted, and
// the loops live in the kernel table. A negative dimension that passes the
// comparisons leaves every output untouched.
#include <cstdint>

#include "linalg/kernels/kernels.h"
#include "linalg/matrix.h"
#include "linalg/reporter.h"
#include "marginfit.h"

using marginfit::detail::elementCount;
using marginfit::detail::report;
using marginfit::kernels::active;

namespace {

// Each operation compares the dimensions of its operands and output, reports the first mismatch
// and returns before anything is written. Once the shapes agree, the work goes to a kernel fetched
// through active(), which receives bare counts and pointers; only the callback operation loops
// here itself. The guard just before each kernel call stops negative dimensions, since two equal
// negative sizes pass the comparisons. Outputs are never allocated or resized, so the caller must
// supply them in the right shape.
bool sameSize(const lbMatrix& a, const lbMatrix& b) { return a.nRow == b.nRow && a.nCol == b.nCol; }

// The default of 0 for c is never negative, so a call with two arguments tests just those two.
bool anyNegative(int32_t a, int32_t b, int32_t c = 0) { return a < 0 || b < 0 || c < 0; }

}  // namespace

extern "C" {

// The shapes must mirror each other: a 2 x 3 input needs a 3 x 2 output.
MARGINFIT_API void lbMatrixTranspose(lbMatrix in, lbMatrix* out) {
    if (out->nCol != in.nRow || in.nCol != out->nRow) {
        report("lbMatrixTranspose(in, out): the row or col of in and out matrix are not match");
        return;
    }
    const int64_t n = elementCount(in);
    if (n > 0) active().transpose(in.nRow, in.nCol, in.data, out->data);
}

MARGINFIT_API void lbMatrixAddition(lbMatrix matL, lbMatrix matR, lbMatrix* out) {
    if (!sameSize(matL, matR) || !sameSize(*out, matL)) {
        report("lbMatrixAddition(matL, matR, out): matL, matR and out do not have the same size");
        return;
    }
    const int64_t n = elementCount(matL);
    // Elementwise work does not depend on the shape, so the kernel gets only the total count, 6
    // for a 2 x 3 matrix.
    if (n > 0) active().add(n, matL.data, matR.data, out->data);
}

MARGINFIT_API void lbMatrixSubtraction(lbMatrix matL, lbMatrix matR, lbMatrix* out) {
    if (!sameSize(matL, matR) || !sameSize(*out, matL)) {
        report("lbMatrixSubtraction(matL, matR, out): matL, matR and out do not have the same size");
        return;
    }
    const int64_t n = elementCount(matL);
    if (n > 0) active().sub(n, matL.data, matR.data, out->data);
}

// Calls biOper once per element in storage order, down each column in turn, and hands params
// through untouched. Both inputs are read before the element is written, so out may share its
// buffer with either input.
MARGINFIT_API void lbMatrixBiForeach(lbMatrix mat1, lbMatrix mat2, lbMatrix* out, lbBiOper biOper, void* params) {
    if (!sameSize(mat1, mat2) || !sameSize(*out, mat1)) {
        report("lbMatrixBiForeach(mat1, mat2, out): mat1, mat2 and out do not have the same size");
        return;
    }
    const int64_t n = elementCount(mat1);
    for (int64_t k = 0; k < n; ++k) out->data[k] = biOper(mat1.data[k], mat2.data[k], params);
}

MARGINFIT_API void lbVectorMatrixMultiply(lbVector vec, lbMatrix mat, lbVector* out) {
    if (vec.size != mat.nRow) {
        report(
            "lbVectorMatrixMultiply(vec, mat, out): the size of vec does not match the number of rows of the "
            "matrix");
        return;
    }
    if (out->size != mat.nCol) {
        report(
            "lbVectorMatrixMultiply(vec, mat, out): size of out does not match the number of columns of the "
            "matrix");
        return;
    }
    // Without output elements there is nothing to do. Zero rows still reach the kernel, because
    // out then has entries although no products feed them.
    if (out->size <= 0 || mat.nRow < 0) return;
    active().vecMat(mat.nRow, mat.nCol, mat.data, vec.data, out->data);
}

MARGINFIT_API void lbMatrixVectorMultiply(lbMatrix mat, lbVector vec, lbVector* out) {
    if (vec.size != mat.nCol) {
        report(
            "lbMatrixVectorMultiply(vec, mat, out): the size of vec does not match the number of columns of the "
            "matrix");
        return;
    }
    if (out->size != mat.nRow) {
        report(
            "lbMatrixVectorMultiply(vec, mat, out): size of out does not match the number of rows of the matrix");
        return;
    }
    // The same rule with the roles swapped: zero columns go through to the kernel, a negative
    // count does not.
    if (out->size <= 0 || mat.nCol < 0) return;
    active().matVec(mat.nRow, mat.nCol, mat.data, vec.data, out->data);
}

// The result keeps the shape of mat, and vec supplies one entry per row, unlike the vector-matrix
// multiplication above, which yields a vector.
MARGINFIT_API void lbVectorMatrixProduct(lbVector vec, lbMatrix mat, lbMatrix* out) {
    if (vec.size != mat.nRow) {
        report(
            "lbVectorMatrixProduct(vec, mat, *out): the size of vec does not match the number of rows of the "
            "matrix");
        return;
    }
    if (!sameSize(mat, *out)) {
        report("lbVectorMatrixProduct(vec, mat, *out): mat and out matrix do not have same size");
        return;
    }
    if (elementCount(mat) > 0) active().rowScale(mat.nRow, mat.nCol, vec.data, mat.data, out->data);
}

MARGINFIT_API void lbMatrixMultiply(lbMatrix left, lbMatrix right, lbMatrix* out) {
    if (left.nCol != right.nRow) {
        report(
            "lbMatrixMultiply(left, right, out): the number of columns of left does not matchthe number of rows "
            "of right");
        return;
    }
    if (out->nRow != left.nRow) {
        report(
            "lbMatrixMultiply(left, right, out): the number of rows of out does not match the number of rows of "
            "left");
        return;
    }
    if (out->nCol != right.nCol) {
        report(
            "lbMatrixMultiply(left, right, out): the number of columns of out does not match the number of "
            "columns of right");
        return;
    }
    // The earlier comparisons tie the operands' dimensions to these three numbers, so testing them
    // covers both inputs as well. An inner dimension of 0 is let through.
    if (out->nRow <= 0 || anyNegative(out->nCol, left.nCol)) return;
    // The order is output rows, output columns, inner dimension: a 2 x 3 matrix times a 3 x 4
    // matrix passes 2, 4, 3.
    active().matMul(out->nRow, out->nCol, left.nCol, left.data, right.data, out->data);
}

MARGINFIT_API void lbMatrixColSum(lbMatrix mat, lbVector* out) {
    if (out->size != mat.nCol) {
        report("lbMatrixColSum(mat, out): size of out does not match the number of cols of the matrix");
        return;
    }
    // A matrix with columns but no rows still goes to the kernel, since out has one entry per
    // column to settle.
    if (out->size <= 0 || mat.nRow < 0) return;
    active().colSum(mat.nRow, mat.nCol, mat.data, out->data);
}

}  // extern "C"
