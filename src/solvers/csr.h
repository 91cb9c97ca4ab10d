// What the two sparse linear entry points share: the caller's compressed sparse rows
// of X, the checks made before anything is allocated (each refusal names itself
// through the reporter), the pass over the rows, whose products give the dense
// products' bits, and the solve around each file's weight step (solveLinearCsr).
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
#include "solvers/controls.h"
#include "solvers/elementwise.h"
#include "solvers/linear_core.h"
#include "solvers/residual_test.h"
#include "solvers/workspace.h"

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
    const char* sampleWeight;
    const char* counts;
    const char* firstRowStart;
    const char* rowStartDecreases;
    const char* columnOutside;
    const char* columnsNotAscending;
};

extern const CsrMessages kLinearAdmmCsrMessages;
extern const CsrMessages kLinearIAdmmCsrMessages;

// The message for a refused control record, or nullptr when it is accepted; the
// sample weights are n's (none read when n is not positive, which the counts refuse
// next).
const char* controlsMessage(const CsrMessages& messages, const lbSolverControl* control, bool centerAllowed,
                            int32_t n);

// The message for refused counts or rows, or nullptr when they are accepted: n or p
// not positive, rowStart[0] != 0, a row start below the one before, then, row by
// row, a column outside [0, p) or not above the one before it. Reads rowStart and
// the column indices once, nothing else.
const char* csrMessage(const CsrMessages& messages, const CsrRows& X);

// The data of a sparse entry point: X in compressed sparse rows and the labels.
struct CsrData {
    const int64_t* rowStart;
    const int32_t* column;
    const double* value;
    const double* y;
};

// A sparse call that every check has accepted.
struct CsrCall {
    CsrRows X;
    Controls controls;
};

// The checks of a sparse entry point in their order, each refusal sending its
// message: the report's size (the call then returns 0 and writes no report), a NULL
// pointer, a zero lambda, a negative tol, the control record (a centre allowed in
// mode 2 when centreInModeTwo), then the counts and rows (csrMessage). False when
// the call is refused, with `returned` the entry point's return value.
bool acceptCall(const CsrMessages& messages, const Outcome& outcome, const CsrData& data, const LinearArgs& args,
                const lbSolverControl* control, bool centreInModeTwo, CsrCall& call, int32_t& returned);

// The thresholds of the weighted samples, -(c_i / rho), in the workspace's
// Slot::thresholds, which it holds only then; nullptr when every sample takes
// -1 / rho.
template <class Slot>
const double* weightedThresholds(const Controls& controls, double rho, Workspace& ws) {
    if (controls.sampleWeight == nullptr) return nullptr;
    lbVector& thresholds = ws.vec(Slot::thresholds);
    fillWeightedThresholds(controls.sampleWeight, rho, true, &thresholds);
    return thresholds.data;
}

// |ones|: n ones summed one by one are exactly n, so the norm is sqrt(n).
inline double onesNorm(int32_t n) { return std::sqrt(static_cast<double>(static_cast<uint32_t>(n))); }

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

// ---- The pass over the rows -----------------------------------------------------

// Every stored element X(i, j) of a pass reads w[j] and adds to three column sums of
// column j (grad, Dt (z - zPrev) and Dt u). As four arrays of p, beyond the
// second-level cache once p is large, that is four cache lines for each element. The
// pass keeps them instead as one record of four doubles per column, w[j] and then the
// three sums, each record within one line. The records take the storage of the four
// vectors of p that lie back to back from w; outside the pass w is an ordinary vector
// there again, for the state, the cycle guard and the result.
inline constexpr int64_t kRecord = 4;
inline constexpr int64_t kRecordGrad = 1;
inline constexpr int64_t kRecordChange = 2;
inline constexpr int64_t kRecordU = 3;

// Doubles from w to the first 32-byte boundary at or after it. The records begin
// there, so that none straddles two cache lines, and reach as far into the vector
// after the four; 0 when p is smaller than that.
int32_t recordLead(const double* w, int32_t p);

// w spread in place into the records, from the last column down, every sum +0.0:
// record j lies on weights j and later only, each already spread (w[j] is read
// before it is overwritten). True when every weight is finite.
bool spreadWeights(int32_t p, double* w, double* records);

// The square sums behind the norms of residual, margin, slack - surplus,
// Dt (z - zPrev) and Dt u, each a chain ascending from 0.0 as lbVectorNorm takes it;
// and whether any of slack, surplus or u changed in any bit.
struct PassTotals {
    double residualSquares = 0.0;
    double marginSquares = 0.0;
    double splitSquares = 0.0;
    double changeSquares = 0.0;
    double uSquares = 0.0;
    bool splitMoved = false;

    // The norms of the residual test, with |ones| given.
    ResidualNorms norms(double onesNormValue) const {
        return {std::sqrt(residualSquares),
                std::sqrt(changeSquares),
                std::sqrt(marginSquares),
                std::sqrt(splitSquares),
                onesNormValue,
                std::sqrt(uSquares)};
    }
};

// The rows in ascending order of samples: (X w)[i] from the records' w, the split and
// dual updates of sample i (slack, surplus and u updated in place), then its terms of
// Dt (z - zPrev), Dt u and, when withGrad, grad = Dt (residual + u), added to the
// records' sums, so that each sum takes its terms in the order of the dense one.
// The threshold of sample i's proximal step is thresholds[i] (weighted samples,
// -(c_i / rho)), or negInvRho for every sample when thresholds is nullptr.
PassTotals rowPass(const CsrRows& X, const double* y, double negInvRho, const double* thresholds, bool withGrad,
                   bool wFinite, double* records, double* slack, double* surplus, double* u);

// One pass over the rows (rowPass) on the records of w. w begins four vectors of p
// that lie back to back and are followed by one more, which keeps its contents: the
// records may reach into its first doubles, put aside meanwhile. Then w is taken back
// from the records, from the first column up, w[j] = next(j, w[j], grad[j]) with the
// square sums of the two other products ascending in j; w[j] lands in record
// (j - lead) / 4 or before the records, never in one still to be read.
template <class Next>
PassTotals passOverRows(const CsrRows& X, const double* y, double negInvRho, const double* thresholds,
                        bool withGrad, double* w, double* slack, double* surplus, double* u, Next&& next) {
    const int64_t p = X.p;
    const int32_t lead = recordLead(w, X.p);
    double* const records = w + lead;
    double* const beyond = w + kRecord * p;
    double aside[kRecord - 1];
    for (int32_t k = 0; k < lead; ++k) aside[k] = beyond[k];

    const bool wFinite = spreadWeights(X.p, w, records);
    PassTotals totals = rowPass(X, y, negInvRho, thresholds, withGrad, wFinite, records, slack, surplus, u);
    double change = 0.0;
    double dual = 0.0;
    for (int64_t j = 0; j < p; ++j) {
        const double* record = records + kRecord * j;
        const double wJ = record[0];
        const double gradJ = record[kRecordGrad];
        change = change + record[kRecordChange] * record[kRecordChange];
        dual = dual + record[kRecordU] * record[kRecordU];
        w[j] = next(j, wJ, gradJ);
    }
    totals.changeSquares = change;
    totals.uSquares = dual;

    for (int32_t k = 0; k < lead; ++k) beyond[k] = aside[k];
    return totals;
}

// ---- The sparse solve -------------------------------------------------------------

// One pass over the rows (passOverRows) on a solve's vectors.
struct RowPass {
    const CsrRows& X;
    const double* y;
    double negInvRho;
    const double* thresholds;
    double* w;
    double* slack;
    double* surplus;
    double* u;

    template <class Next>
    PassTotals run(bool withGrad, Next&& next) const {
        return passOverRows(X, y, negInvRho, thresholds, withGrad, w, slack, surplus, u, next);
    }
};

// A sparse solve around its weight step, a class with
//   Slot       the workspace's names, in the order of allocation: slack, surplus, u,
//              their saved copies and, last of the vectors of n, thresholds (held
//              for weighted samples only); w from kSecondBlock, the records' four
//              vectors (csr.h), then wSaved;
//   messages(), kCentreInModeTwo, kPairing as the entry point has them;
//   pCount(mode, p)  how many vectors of p it takes;
//   a constructor from (data, args, controls, ws), and iterate(pass, totals), which takes
//   the pass over the rows and the weight step in its order and returns true when
//   w is bit for bit as it was.
template <class Step>
int32_t solveLinearCsr(const CsrData& data, const LinearArgs& args, const lbSolverControl* control,
                       lbSolverReport* report) noexcept {
    using Slot = typename Step::Slot;
    const Outcome outcome(report);
    CsrCall call{{0, 0, nullptr, nullptr, nullptr}, {}};
    int32_t returned = 0;
    if (!acceptCall(Step::messages(), outcome, data, args, control, Step::kCentreInModeTwo, call, returned)) {
        return returned;
    }
    const CsrRows& X = call.X;
    const Controls& controls = call.controls;
    const int32_t n = X.n;
    const int32_t p = X.p;
    const double tol = *args.tol;
    const double rho = *args.rho;

    const bool weighted = controls.sampleWeight != nullptr;
    Workspace ws(n, static_cast<int32_t>(Slot::thresholds) + (weighted ? 1 : 0), p, Step::pCount(*args.mode, p));
    if (!ws.ready()) return outcome.finish(LB_STATUS_NO_WORKSPACE);

    Step step(data, args, controls, ws);
    const double* thresholds = weightedThresholds<Slot>(controls, rho, ws);
    const double onesNormValue = onesNorm(n);
    LinearLoop loop = startLinearLoop<Slot>(controls, tol, ws);
    const RowPass pass{X,
                       data.y,
                       -1.0 / rho,
                       thresholds,
                       ws.vec(Slot::w).data,
                       ws.vec(Slot::slack).data,
                       ws.vec(Slot::surplus).data,
                       ws.vec(Slot::u).data};

    const auto iterate = [&] {
        PassTotals totals;
        const bool wSame = step.iterate(pass, totals);
        settleResidualTest(totals.norms(onesNormValue), rho, tol, n, p, Step::kPairing, loop.test);
        return loop.ends(wSame && !totals.splitMoved);
    };
    lbVector result{p, args.result};
    return loop.run(outcome, iterate, result);
}

}  // namespace marginfit::detail
