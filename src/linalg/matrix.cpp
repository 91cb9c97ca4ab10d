// Matrix records: allocation, validity, element access, copy, diagonals and release.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "linalg/matrix.h"
#include "linalg/reporter.h"
#include "marginfit.h"

using marginfit::detail::elementCount;
using marginfit::detail::report;

namespace {

// Matrix records carry two dimensions and a pointer to doubles stored column by column, and the
// functions here create, query, change and release them. The emptiness test, the counts and the
// release rest on a three-way sorting of the record, while element access compares indices with
// the dimensions and the diagonal writers require a square shape. When an argument check fails,
// the message goes to the reporter and the call returns a neutral value or leaves its target as it
// was. Storage comes from the caller's allocator and goes back through the caller's deallocator.
enum class Kind { Empty, NonEmpty, Invalid };

// All three fields must agree: 0 x 0 with a null pointer is empty, while 0 x 3, or 0 x 0 with a
// pointer, is invalid. Dimensions are tested against zero only, not for their sign.
Kind classify(const lbMatrix& mat) {
    if (mat.nRow == 0 && mat.nCol == 0 && mat.data == nullptr) return Kind::Empty;
    if (mat.nRow != 0 && mat.nCol != 0 && mat.data != nullptr) return Kind::NonEmpty;
    return Kind::Invalid;
}

// Indices are compared as unsigned numbers, so a negative index is out of bound; a
// negative dimension has no index in bound at all.
bool inBound(const lbMatrix& mat, int32_t row, int32_t col) {
    if (mat.nRow < 0 || mat.nCol < 0) return false;
    return static_cast<uint32_t>(row) < static_cast<uint32_t>(mat.nRow) &&
           static_cast<uint32_t>(col) < static_cast<uint32_t>(mat.nCol);
}

// Column-major position, widened to 64 bits before the multiplication: with 3 rows, row 1 of
// column 2 lies at 1 + 3 * 2 = 7.
int64_t offset(const lbMatrix& mat, int32_t row, int32_t col) {
    return row + static_cast<int64_t>(mat.nRow) * col;
}

bool square(const lbMatrix& mat) { return mat.nRow == mat.nCol && mat.nRow > 0; }

// Needs a square record. Everything is zeroed first, so values must not point into the matrix
// itself. Diagonal entries lie n + 1 apart: 0, 4 and 8 for order 3.
void fillDiagonal(lbMatrix* mat, const double* values, double value) {
    const int64_t n = mat->nRow;
    std::memset(mat->data, 0, static_cast<std::size_t>(n * n) * sizeof(double));
    for (int64_t i = 0; i < n; ++i) mat->data[i * (n + 1)] = values ? values[i] : value;
}

// Keeps each element count within int32_t: 46340 x 46340 passes, 46341 x 46341 does not.
constexpr int64_t matrixElementLimit = INT32_MAX;

}  // namespace

extern "C" {

MARGINFIT_API int32_t lbMatrixRowMajor(void) { return 0; }

MARGINFIT_API lbMatrix lbAllocMatrix(int32_t nRow, int32_t nCol, lbAllocator allocator) {
    if (nRow == 0 && nCol == 0) return {0, 0, nullptr};
    if (nRow <= 0 || nCol <= 0 || static_cast<int64_t>(nRow) * nCol > matrixElementLimit) {
        report("lbAllocMatrix(nRow, nCol, allocator): nRow and nCol invalid");
        return {0, 0, nullptr};
    }
    void* block = allocator(static_cast<uint64_t>(nRow) * static_cast<uint64_t>(nCol) * sizeof(double));
    // A failed allocation yields the empty record without a report, so callers have to test the
    // result.
    if (block == nullptr) return {0, 0, nullptr};
    return {nRow, nCol, static_cast<double*>(block)};
}

MARGINFIT_API int32_t lbMatrixEmpty(lbMatrix mat) {
    switch (classify(mat)) {
        case Kind::NonEmpty: return 0;
        case Kind::Empty: return 1;
        case Kind::Invalid: break;
    }
    report("lbMatrixEmpty(mat): invalid matrix");
    return 1;
}

// An invalid record is reported by the emptiness test, which answers 1 for it, so nothing is
// released. The fields are reset afterwards, which makes a second call on the same record do
// nothing.
MARGINFIT_API void lbFreeMatrix(lbMatrix* mat, lbDeallocator deallocator) {
    if (lbMatrixEmpty(*mat) != 0) return;
    double* data = mat->data;
    mat->nRow = 0;
    mat->nCol = 0;
    deallocator(data);
    mat->data = nullptr;
}

MARGINFIT_API int32_t lbMatrixRowCount(lbMatrix mat) {
    if (classify(mat) == Kind::Invalid) {
        report("lbMatrixRowCount(mat): invalid matrix");
        return 0;
    }
    return mat.nRow;
}

MARGINFIT_API int32_t lbMatrixColumnCount(lbMatrix mat) {
    if (classify(mat) == Kind::Invalid) {
        report("lbMatrixColumnCount(mat): invalid matrix");
        return 0;
    }
    return mat.nCol;
}

MARGINFIT_API double lbGetMatrixElem(lbMatrix mat, int32_t row, int32_t col) {
    if (!inBound(mat, row, col)) {
        report("lbGetMatrixElem(mat, row, col): row or col out of bound");
        return 0.0;
    }
    return mat.data[offset(mat, row, col)];
}

MARGINFIT_API void lbSetMatrixElem(lbMatrix* mat, int32_t row, int32_t col, double value) {
    if (!inBound(*mat, row, col)) {
        report("lbSetMatrixElem(mat, row, col, value): row or col out of bound");
        return;
    }
    mat->data[offset(*mat, row, col)] = value;
}

MARGINFIT_API int32_t lbMatrixSquare(lbMatrix mat) { return square(mat) ? 1 : 0; }

MARGINFIT_API int32_t lbMatrixSameSize(lbMatrix mat1, lbMatrix mat2) {
    return mat1.nRow == mat2.nRow && mat1.nCol == mat2.nCol ? 1 : 0;
}

MARGINFIT_API void lbMatrixCopy(lbMatrix in, lbMatrix* out) {
    if (in.nRow != out->nRow || in.nCol != out->nCol) {
        report("lbMatrixCopy(in, out): in and out do not have the same size");
        return;
    }
    const int64_t n = elementCount(in);
    // An empty matrix may hold a null pointer, and memcpy does not allow overlapping ranges, so
    // both cases stop here.
    if (n == 0 || in.data == out->data) return;
    std::memcpy(out->data, in.data, static_cast<std::size_t>(n) * sizeof(double));
}

MARGINFIT_API void lbMatrixSetDiag(lbMatrix* mat, lbVector values) {
    if (!square(*mat)) {
        report("lbMatrixSetDiag(mat, value): mat should be a square matrix");
        return;
    }
    if (lbVectorSize(values) != mat->nRow) {
        report("lbMatrixSetDiag(mat, value): the size of value does not match the order of mat");
        return;
    }
    fillDiagonal(mat, values.data, 0.0);
}

MARGINFIT_API void lbMatrixClearDiag(lbMatrix* mat, double value) {
    if (!square(*mat)) {
        report("lbMatrixClearDiag(mat, value): mat should be a square matrix");
        return;
    }
    fillDiagonal(mat, nullptr, value);
}

}  // extern "C"
