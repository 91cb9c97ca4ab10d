// What the two sparse linear entry points share: the caller's compressed sparse rows
// of X, the checks made before anything is allocated (each refusal names itself
// through the reporter) and the row products that give the dense products' bits.
//
// Dt is never formed: Dt(j, i) is y[i] * X(i, j), rounded, as the dense callers build
// it. Every sum of the dense bodies starts from +0.0 and takes its terms in ascending
// order; an absent element of X adds the term 0.0 * v (or v * (y[i] * 0.0)), which
// is a signed zero when v is finite. A sum that starts from +0.0 is never -0.0
// (x + y rounds to -0.0 only when both are -0.0), so adding a signed zero never
// changes it, and a product over a row may skip the absent elements. Where v is not
// finite the term is NaN and must be there: those rows take every column.
#pragma once

#include <cmath>
#include <cstdint>

#include "linalg/reporter.h"
#include "solvers/common.h"

namespace marginfit::detail {

// X, n x p: row i holds the pairs (column[k], value[k]) for k in
// [rowStart[i], rowStart[i + 1]), columns strictly ascending.
struct CsrRows {
    int32_t n;
    int32_t p;
    const int64_t* rowStart;
    const int32_t* column;
    const double* value;
};

// The fixed messages of one entry point, "<name>: <problem>".
struct CsrMessages {
    const char* reportSize;
    const char* nullArgument;
    const char* lambdaZero;
    const char* tolNegative;
    const char* controlSize;
    const char* controlNegativeCount;
    const char* centerWeight;
    const char* counts;
    const char* firstRowStart;
    const char* rowStartDecreases;
    const char* columnOutside;
    const char* columnsNotAscending;
};

extern const CsrMessages kLinearAdmmCsrMessages;
extern const CsrMessages kLinearIAdmmCsrMessages;

// The message for a refused control record, or nullptr when it is accepted.
const char* controlsMessage(const CsrMessages& messages, const lbSolverControl* control,
                            bool centerAllowed);

// The message for refused counts or rows, or nullptr when they are accepted: n or p
// not positive, rowStart[0] != 0, a row start below the one before, then, row by
// row, a column outside [0, p) or not above the one before it. Reads rowStart and
// the column indices once, nothing else.
const char* csrMessage(const CsrMessages& messages, const CsrRows& X);

// Sends the message and refuses the call.
inline int32_t refuse(const Outcome& outcome, const char* message) {
    report(message);
    return outcome.finish(LB_STATUS_REFUSED);
}

inline bool allFinite(int64_t count, const double* values) {
    for (int64_t k = 0; k < count; ++k) {
        if (!std::isfinite(values[k])) return false;
    }
    return true;
}

// (X w)[i] as the dense product takes it, sum_j X(i, j) * w[j] from +0.0, over the
// stored elements only: exact while every w[j] is finite.
inline double rowTimesFinite(const CsrRows& X, int64_t begin, int64_t end, const double* w) {
    double sum = 0.0;
    for (int64_t k = begin; k < end; ++k) sum = sum + X.value[k] * w[X.column[k]];
    return sum;
}

// The same over every column, 0.0 where none is stored: for a w that is not finite.
inline double rowTimesEvery(const CsrRows& X, int64_t begin, int64_t end, const double* w) {
    double sum = 0.0;
    int64_t k = begin;
    for (int32_t j = 0; j < X.p; ++j) {
        const double x = k < end && X.column[k] == j ? X.value[k++] : 0.0;
        sum = sum + x * w[j];
    }
    return sum;
}

// Visits row i's elements of X for the column sums of the products with Dt:
// visit(j, x) in ascending j, over the stored elements when `stored`, otherwise
// over every column with 0.0 where none is stored.
template <class Visit>
void visitRow(const CsrRows& X, int64_t begin, int64_t end, bool stored, Visit&& visit) {
    if (stored) {
        for (int64_t k = begin; k < end; ++k) visit(X.column[k], X.value[k]);
        return;
    }
    int64_t k = begin;
    for (int32_t j = 0; j < X.p; ++j) visit(j, k < end && X.column[k] == j ? X.value[k++] : 0.0);
}

// sum_j v[j]^2, ascending from 0.0, as lbVectorNorm takes it before its root.
inline double sumOfSquares(int32_t count, const double* v) {
    double sum = 0.0;
    for (int32_t j = 0; j < count; ++j) sum = sum + v[j] * v[j];
    return sum;
}

}  // namespace marginfit::detail
