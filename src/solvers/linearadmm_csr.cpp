/*
 * linearadmmcsr: linearadmm (linearadmm.cpp) on X in compressed sparse rows.
 *
 * The dense body forms weightMap = updateMatrix Dt once and takes the weight step as
 * w[r] = sum_i weightMap(r, i) t[i], with t = 1 - slack + surplus - u. Its bits
 * depend on every element of weightMap rounded on its own, so the step cannot be
 * regrouped as updateMatrix (Dt t); and weightMap is p x n, which is not kept. Each
 * iteration forms it again, column by column, and consumes each column at once:
 * weightMap(r, i) = sum over row i's stored columns l of updateMatrix(r, l) Dt(l, i),
 * ascending in l (the absent l add signed zeros, csr.h), then
 * w[r] += weightMap(r, i) t[i] in ascending i. That is O(p nnz) work per iteration
 * instead of the dense O(p n) read of weightMap. w is taken in blocks of 16 weights,
 * whose rows of updateMatrix are first copied together (a slab of 16 x p) so that
 * they stay in the caches while every row of X goes past.
 *
 * Then one pass over the rows: (X w)[i] from the new w, the split and dual updates
 * of sample i, and its terms of Dt (z - zPrev) and Dt u, scattered into p column
 * sums in ascending order of samples, lineariadmmcsr's pass without grad
 * (passOverRows, csr.h). Storage: vectors of n and of p, never anything of n x p.
 */
#include <cmath>
#include <cstdint>

#include "marginfit.h"
#include "solvers/controls.h"
#include "solvers/csr.h"
#include "solvers/linear_core.h"
#include "solvers/residual_test.h"
#include "solvers/state.h"
#include "solvers/workspace.h"

namespace marginfit::detail {

namespace {

// Weights per block of the weight step: a block's sums of one column of weightMap
// stay in registers while a row of X goes past, and its rows of updateMatrix in the
// second-level cache while every row does (16 was as fast as any, measured at
// p = 5000, where the slab takes 640 KiB).
constexpr int32_t kWeightBlock = 16;

// w[r0 .. r0 + len) of the weight step. `every`: updateMatrix holds a value that is
// not finite, so U(r, l) * (y[i] * 0.0) is a NaN for the absent l as well. `slab`
// (len x p) receives rows r0 .. r0 + len of U, each column's len elements
// together: the rows of X then meet them in one run of memory instead of p runs a
// column of U apart.
template <int32_t Len>
void weightBlock(const CsrRows& X, const double* y, const double* U, bool every,
                 const double* t, int32_t r0, int32_t len, double* slab, double* w) {
    const int32_t count = Len > 0 ? Len : len;
    const int64_t p = X.p;
    for (int64_t l = 0; l < p; ++l) {
        for (int32_t b = 0; b < count; ++b) slab[count * l + b] = U[r0 + b + p * l];
    }
    for (int32_t b = 0; b < count; ++b) w[r0 + b] = 0.0;
    for (int32_t i = 0; i < X.n; ++i) {
        const int64_t begin = X.rowStart[i];
        const int64_t end = X.rowStart[i + 1];
        const double yI = y[i];
        const double tI = t[i];
        const bool stored = !every && std::isfinite(yI);
        // An empty row's column of weightMap is +0.0 throughout; times a finite t[i]
        // it adds signed zeros only.
        if (stored && begin == end && std::isfinite(tI)) continue;
        // weightMap(r0 + b, i), each a sum ascending in l from +0.0.
        double column[kWeightBlock];
        for (int32_t b = 0; b < count; ++b) column[b] = 0.0;
        visitRow(X, begin, end, stored, [&](int32_t l, double x) {
            const double dt = yI * x;
            const double* u = slab + count * static_cast<int64_t>(l);
#pragma GCC unroll 16
            for (int32_t b = 0; b < count; ++b) column[b] = column[b] + u[b] * dt;
        });
        for (int32_t b = 0; b < count; ++b) w[r0 + b] = w[r0 + b] + column[b] * tI;
    }
}

void takeWeightStep(const CsrRows& X, const double* y, const double* U, bool every,
                    const double* t, double* slab, double* w) {
    for (int32_t r0 = 0; r0 < X.p; r0 += kWeightBlock) {
        const int32_t len = X.p - r0 < kWeightBlock ? X.p - r0 : kWeightBlock;
        if (len == kWeightBlock) {
            weightBlock<kWeightBlock>(X, y, U, every, t, r0, len, slab, w);
        } else {
            weightBlock<0>(X, y, U, every, t, r0, len, slab, w);
        }
    }
}

// The vectors of n, then of p, in the order of allocation.
enum class Slot {
    slack, surplus, u,
    // The copy the cycle guard compares against.
    slackSaved, surplusSaved, uSaved,
    // The weight step's right-hand side; then, for weighted samples only, their
    // thresholds.
    t, thresholds,
    // w before the weight step, for the test of a repeated iterate. w and the three
    // vectors after it hold the pass's records (csr.h), which take wBefore's storage
    // once it has been compared and may reach into wSaved.
    w = kSecondBlock, wBefore, wSaved = kSecondBlock + kRecord,
    // The weight step's slab: as many vectors of p as rows of updateMatrix in one
    // block of the step, back to back.
    slab
};

int32_t solveLinearAdmmCsr(const int32_t* nSampleArg, const int32_t* nFeatureArg,
                           const int64_t* rowStartArg, const int32_t* columnArg,
                           const double* valueArg, const double* yArg,
                           const double* updateMatrixArg, const double* lambdaArg,
                           const double* rhoArg, const int32_t* modeArg, const double* tolArg,
                           double* resultArg, const lbSolverControl* control,
                           lbSolverReport* reportArg) noexcept {
    const CsrMessages& messages = kLinearAdmmCsrMessages;
    const Outcome outcome(reportArg);
    if (!outcome.reportUsable()) {
        report(messages.reportSize);
        return 0;
    }
    if (anyNull(nSampleArg, nFeatureArg, rowStartArg, columnArg, valueArg, yArg,
                updateMatrixArg, lambdaArg, rhoArg, modeArg, tolArg, resultArg)) {
        return refuse(outcome, messages.nullArgument);
    }
    const CsrRows X{*nSampleArg, *nFeatureArg, rowStartArg, columnArg, valueArg};
    const int32_t n = X.n;
    const int32_t p = X.p;
    const double tol = *tolArg;
    if (const char* why = argumentsMessage(messages, *lambdaArg, tol, control, false, X)) {
        return refuse(outcome, why);
    }
    Controls controls;
    readControls(control, false, n, controls);

    const int32_t mode = *modeArg;
    const bool weightStep = mode == 1 || mode == 2;
    const int32_t slabRows = weightStep ? (p < kWeightBlock ? p : kWeightBlock) : 0;
    const bool weighted = controls.sampleWeight != nullptr;
    Workspace ws(n, static_cast<int32_t>(Slot::thresholds) + (weighted ? 1 : 0), p,
                 static_cast<int32_t>(Slot::slab) - kSecondBlock + slabRows);
    if (!ws.ready()) return outcome.finish(LB_STATUS_NO_WORKSPACE);

    lbVector& slack = ws.vec(Slot::slack);
    lbVector& surplus = ws.vec(Slot::surplus);
    lbVector& u = ws.vec(Slot::u);
    lbVector& t = ws.vec(Slot::t);
    lbVector& wBefore = ws.vec(Slot::wBefore);
    lbVector& w = ws.vec(Slot::w);
    lbVector result{p, resultArg};

    const double* y = yArg;
    double* slab = slabRows > 0 ? ws.vec(Slot::slab).data : nullptr;
    const double rho = *rhoArg;
    // The dense body reads updateMatrix only for the weight step.
    const bool everyColumn =
        weightStep && !allFinite(static_cast<int64_t>(p) * p, updateMatrixArg);
    const double negInvRhoValue = -1.0 / rho;
    const double* thresholds = nullptr;
    if (weighted) {
        fillWeightedThresholds(controls.sampleWeight, rho, true, &ws.vec(Slot::thresholds));
        thresholds = ws.vec(Slot::thresholds).data;
    }
    const double onesNormValue = onesNorm(n);

    LinearLoop loop(controls, tol, w, slack, surplus, u, ws.vec(Slot::wSaved),
                    ws.vec(Slot::slackSaved), ws.vec(Slot::surplusSaved), ws.vec(Slot::uSaved));

    const auto iterate = [&] {
        bool wSame = true;
        if (weightStep) {
            for (int32_t i = 0; i < n; ++i) {
                t.data[i] = ((1.0 - slack.data[i]) + surplus.data[i]) - u.data[i];
            }
            lbVectorCopy(w, &wBefore);
            takeWeightStep(X, y, updateMatrixArg, everyColumn, t.data, slab, w.data);
            wSame = sameBits(w, wBefore);
        }

        const PassTotals totals =
            passOverRows(X, y, negInvRhoValue, thresholds, false, w.data, slack.data,
                         surplus.data, u.data, [](int64_t, double wJ, double) { return wJ; });
        settleResidualTest(totals.norms(onesNormValue), rho, tol, n, p, LargestOf::MarginFirst,
                           loop.test);
        return loop.ends(wSame && !totals.splitMoved);
    };

    return loop.run(outcome, iterate, result);
}

}  // namespace

}  // namespace marginfit::detail

extern "C" {

MARGINFIT_API int32_t linearadmmcsr(const int32_t* nSample, const int32_t* nFeature,
                                    const int64_t* rowStart, const int32_t* column,
                                    const double* value, const double* y,
                                    const double* updateMatrix, const double* lambda,
                                    const double* rho, const int32_t* mode, const double* tol,
                                    double* result, const lbSolverControl* control,
                                    lbSolverReport* report) {
    return marginfit::detail::solveLinearAdmmCsr(nSample, nFeature, rowStart, column, value, y,
                                                 updateMatrix, lambda, rho, mode, tol, result,
                                                 control, report);
}

}  // extern "C"
