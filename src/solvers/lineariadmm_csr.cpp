/*
 * lineariadmmcsr: lineariadmm (lineariadmm.cpp) on X in compressed sparse rows.
 *
 * The iteration is the dense one, with the dense bits: one pass over the rows, each
 * row giving (X w)[i] from the previous w, the split and dual updates of sample i,
 * then its terms of the three products with Dt (grad = Dt (residual + u),
 * Dt (z - zPrev) and Dt u), scattered into p column sums (passOverRows, csr.h).
 * Samples come in ascending order, so every column sum takes its terms in the order
 * of the dense one; each term is the dense term, the vector's element times
 * y[i] * X(i, j) rounded, and the absent elements add signed zeros only. After the
 * pass, the weight step, which takes w back from the pass's records, and the
 * residual test as in the dense body.
 *
 * Work per iteration: one read of the rows, O(nnz + n + p); storage: vectors of n
 * and of p, never anything of n x p.
 */
#include <cmath>
#include <cstdint>

#include "marginfit.h"
#include "solvers/controls.h"
#include "solvers/csr.h"
#include "solvers/elementwise.h"
#include "solvers/linear_core.h"
#include "solvers/residual_test.h"
#include "solvers/workspace.h"

namespace marginfit::detail {

namespace {

// The vectors of n, then of p, in the order of allocation.
enum class Slot {
    slack, surplus, u,
    // The copy the cycle guard compares against.
    slackSaved, surplusSaved, uSaved,
    // Weighted samples only: their thresholds.
    thresholds,
    // w and the three vectors after it hold the pass's records (csr.h), which may
    // reach into wSaved while the pass runs.
    w = kSecondBlock, wSaved = kSecondBlock + kRecord,
    end
};

int32_t solveLinearIAdmmCsr(const int32_t* nSampleArg, const int32_t* nFeatureArg,
                            const int64_t* rowStartArg, const int32_t* columnArg,
                            const double* valueArg, const double* yArg, const double* muArg,
                            const double* lambdaArg, const double* rhoArg,
                            const int32_t* modeArg, const double* tolArg, double* resultArg,
                            const lbSolverControl* control, lbSolverReport* reportArg) noexcept {
    const CsrMessages& messages = kLinearIAdmmCsrMessages;
    const Outcome outcome(reportArg);
    if (!outcome.reportUsable()) {
        report(messages.reportSize);
        return 0;
    }
    if (anyNull(nSampleArg, nFeatureArg, rowStartArg, columnArg, valueArg, yArg, muArg,
                lambdaArg, rhoArg, modeArg, tolArg, resultArg)) {
        return refuse(outcome, messages.nullArgument);
    }
    const CsrRows X{*nSampleArg, *nFeatureArg, rowStartArg, columnArg, valueArg};
    const int32_t n = X.n;
    const int32_t p = X.p;
    const double tol = *tolArg;
    // The centre belongs to the mode 2 step.
    const int32_t mode = *modeArg;
    if (const char* why = argumentsMessage(messages, *lambdaArg, tol, control, mode == 2, X)) {
        return refuse(outcome, why);
    }
    Controls controls;
    readControls(control, mode == 2, n, controls);

    const bool weighted = controls.sampleWeight != nullptr;
    Workspace ws(n, static_cast<int32_t>(Slot::thresholds) + (weighted ? 1 : 0), p,
                 static_cast<int32_t>(Slot::end) - kSecondBlock);
    if (!ws.ready()) return outcome.finish(LB_STATUS_NO_WORKSPACE);

    lbVector& slack = ws.vec(Slot::slack);
    lbVector& surplus = ws.vec(Slot::surplus);
    lbVector& u = ws.vec(Slot::u);
    lbVector& w = ws.vec(Slot::w);
    lbVector result{p, resultArg};

    const double* y = yArg;
    const double* center = controls.center;
    const double mu = *muArg;
    const double lambda = *lambdaArg;
    const double rho = *rhoArg;
    const double centerWeight = controls.centerWeight;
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
        bool moved = false;
        PassTotals totals;
        if (mode == 2) {
            // With k = 0 the centred step would be the plain one only up to the sign
            // of zeros, hence the branch (as in the dense body).
            const bool centred = centerWeight != 0.0;
            const double f = centred ? 1.0 / (((lambda + lambda) + mu) + centerWeight)
                                     : 1.0 / ((lambda + lambda) + mu);
            totals = passOverRows(X, y, negInvRhoValue, thresholds, true, w.data, slack.data,
                                  surplus.data, u.data, [&](int64_t j, double wJ, double gradJ) {
                                      const double scaled = wJ * mu;
                                      const double step = gradJ * rho;
                                      double next = scaled - step;
                                      if (centred) next = next + center[j] * centerWeight;
                                      next = next * f;
                                      moved = moved || differ(next, wJ);
                                      return next;
                                  });
        } else if (mode == 1) {
            const double f = 1.0 / mu;
            totals = passOverRows(X, y, negInvRhoValue, thresholds, true, w.data, slack.data,
                                  surplus.data, u.data, [&](int64_t, double wJ, double gradJ) {
                                      const double scaled = wJ * mu;
                                      const double step = gradJ * rho;
                                      const double next = clampAt(scaled - step, lambda) * f;
                                      moved = moved || differ(next, wJ);
                                      return next;
                                  });
        } else {
            totals = passOverRows(X, y, negInvRhoValue, thresholds, false, w.data, slack.data,
                                  surplus.data, u.data,
                                  [](int64_t, double wJ, double) { return wJ; });
        }
        settleResidualTest(totals.norms(onesNormValue), rho, tol, n, p, LargestOf::OnesFirst,
                           loop.test);
        return loop.ends(!moved && !totals.splitMoved);
    };

    return loop.run(outcome, iterate, result);
}

}  // namespace

}  // namespace marginfit::detail

extern "C" {

MARGINFIT_API int32_t lineariadmmcsr(const int32_t* nSample, const int32_t* nFeature,
                                     const int64_t* rowStart, const int32_t* column,
                                     const double* value, const double* y, const double* mu,
                                     const double* lambda, const double* rho,
                                     const int32_t* mode, const double* tol, double* result,
                                     const lbSolverControl* control, lbSolverReport* report) {
    return marginfit::detail::solveLinearIAdmmCsr(nSample, nFeature, rowStart, column, value,
                                                  y, mu, lambda, rho, mode, tol, result,
                                                  control, report);
}

}  // extern "C"
