/*
 * lineariadmmcsr: lineariadmm (lineariadmm.cpp) on X in compressed sparse rows.
 *
 * The iteration is the dense one, with the dense bits: one pass over the rows, each
 * row giving (X w)[i] from the previous w, the split and dual updates of sample i,
 * then its terms of the three products with Dt (grad = Dt (residual + u),
 * Dt (z - zPrev) and Dt u), scattered into p column sums. Samples come in
 * ascending order, so every column sum takes its terms in the order of the dense
 * one; each term is the dense term, the vector's element times y[i] * X(i, j)
 * rounded, and the absent elements add signed zeros only (csr.h). After the pass,
 * the weight step and the residual test as in the dense body.
 *
 * Work per iteration: one read of the rows, O(nnz + n + p); storage: vectors of n
 * and of p, never anything of n x p.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "marginfit.h"
#include "solvers/common.h"
#include "solvers/csr.h"

namespace marginfit::detail {

namespace {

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
    if (lambdaRefused(*lambdaArg)) return refuse(outcome, messages.lambdaZero);
    const double tol = *tolArg;
    if (tolRefused(tol)) return refuse(outcome, messages.tolNegative);
    const int32_t mode = *modeArg;
    if (const char* why = controlsMessage(messages, control, mode == 2)) {
        return refuse(outcome, why);
    }
    if (const char* why = csrMessage(messages, X)) return refuse(outcome, why);
    Controls controls;
    readControls(control, mode == 2, controls);

    Workspace ws(n, 6, p, 5);
    if (!ws.ready()) return outcome.finish(LB_STATUS_NO_WORKSPACE);

    lbVector& slack = ws.first(0);
    lbVector& surplus = ws.first(1);
    lbVector& u = ws.first(2);
    // The copy the cycle guard compares against.
    lbVector& slackSaved = ws.first(3);
    lbVector& surplusSaved = ws.first(4);
    lbVector& uSaved = ws.first(5);
    lbVector& w = ws.second(0);
    lbVector& grad = ws.second(1);
    lbVector& changeDots = ws.second(2);
    lbVector& uDots = ws.second(3);
    lbVector& wSaved = ws.second(4);
    lbVector result{p, resultArg};

    const double* y = yArg;
    const double* center = controls.center;
    const double mu = *muArg;
    const double lambda = *lambdaArg;
    const double rho = *rhoArg;
    const double centerWeight = controls.centerWeight;
    const bool weightStep = mode == 2 || mode == 1;
    const double floor = 0.0;
    const double negInvRhoValue = -1.0 / rho;
    // |ones|: n ones summed one by one are exactly n, so the norm is sqrt(n).
    const double onesNorm = std::sqrt(static_cast<double>(static_cast<uint32_t>(n)));

    lbVectorClear(&slack, 0.0);
    lbVectorClear(&surplus, 0.0);
    lbVectorClear(&u, 0.0);
    lbVectorClear(&w, 0.0);

    ResidualTest test(tol);
    const LinearState state{&w, &slack, &surplus, &u};
    if (controls.warmStart != nullptr) {
        importLinearState(controls.warmStart, state, controls.freshTest, test);
    }
    CycleGuard guard({&w, &slack, &surplus, &u},
                     {&wSaved, &slackSaved, &surplusSaved, &uSaved});
    guard.start();

    const auto iterate = [&] {
        // A w that is not finite makes 0.0 * w[j] a NaN that the dense product has.
        const bool wFinite = allFinite(p, w.data);
        std::fill(grad.data, grad.data + p, 0.0);
        std::fill(changeDots.data, changeDots.data + p, 0.0);
        std::fill(uDots.data, uDots.data + p, 0.0);

        // The square sums of |residual|, |margin| and |slack - surplus|, each a chain
        // ascending from 0.0, as lbVectorNorm takes them.
        double residualSquares = 0.0;
        double marginSquares = 0.0;
        double splitSquares = 0.0;
        bool splitMoved = false;
        for (int32_t i = 0; i < n; ++i) {
            const int64_t begin = X.rowStart[i];
            const int64_t end = X.rowStart[i + 1];
            const double xw = wFinite ? rowTimesFinite(X, begin, end, w.data)
                                      : rowTimesEvery(X, begin, end, w.data);

            const double slackPrevI = slack.data[i];
            const double surplusPrevI = surplus.data[i];
            const double uPrevI = u.data[i];
            const double yI = y[i];
            const double marginI = xw * yI;
            const double shiftedI = (marginI - 1.0) + uPrevI;
            const double slackI = clampAt(negInvRhoValue - shiftedI, floor);
            const double surplusI = clampAt(shiftedI, floor);
            const double residualI = ((marginI - 1.0) + slackI) - surplusI;
            const double uI = uPrevI + residualI;
            const double splitI = slackI - surplusI;
            slack.data[i] = slackI;
            surplus.data[i] = surplusI;
            u.data[i] = uI;
            residualSquares = residualSquares + residualI * residualI;
            marginSquares = marginSquares + marginI * marginI;
            splitSquares = splitSquares + splitI * splitI;
            splitMoved = splitMoved || differ(slackI, slackPrevI) ||
                         differ(surplusI, surplusPrevI) || differ(uI, uPrevI);

            // The terms of sample i. The composition takes grad's as
            // (residual + u)[i] * Dt(j, i) and the other two as Dt(j, i) * v[i].
            const double gradI = residualI + uI;
            const double changeI = (splitI - slackPrevI) + surplusPrevI;
            const bool stored = std::isfinite(yI) && std::isfinite(changeI) &&
                                std::isfinite(uI) && (!weightStep || std::isfinite(gradI));
            if (weightStep) {
                visitRow(X, begin, end, stored, [&](int32_t j, double x) {
                    const double dt = yI * x;
                    grad.data[j] = grad.data[j] + gradI * dt;
                    changeDots.data[j] = changeDots.data[j] + dt * changeI;
                    uDots.data[j] = uDots.data[j] + dt * uI;
                });
            } else {
                visitRow(X, begin, end, stored, [&](int32_t j, double x) {
                    const double dt = yI * x;
                    changeDots.data[j] = changeDots.data[j] + dt * changeI;
                    uDots.data[j] = uDots.data[j] + dt * uI;
                });
            }
        }

        bool wSame = true;
        if (weightStep) {
            bool moved = false;
            if (mode == 2) {
                // With k = 0 the centred step would be the plain one only up to the
                // sign of zeros, hence the branch (as in the dense body).
                const bool centred = centerWeight != 0.0;
                const double f = centred ? 1.0 / (((lambda + lambda) + mu) + centerWeight)
                                         : 1.0 / ((lambda + lambda) + mu);
                for (int32_t j = 0; j < p; ++j) {
                    const double scaled = w.data[j] * mu;
                    const double step = grad.data[j] * rho;
                    double wJ = scaled - step;
                    if (centred) wJ = wJ + center[j] * centerWeight;
                    wJ = wJ * f;
                    moved = moved || differ(wJ, w.data[j]);
                    w.data[j] = wJ;
                }
            } else {
                const double f = 1.0 / mu;
                for (int32_t j = 0; j < p; ++j) {
                    const double scaled = w.data[j] * mu;
                    const double step = grad.data[j] * rho;
                    const double wJ = clampAt(scaled - step, lambda) * f;
                    moved = moved || differ(wJ, w.data[j]);
                    w.data[j] = wJ;
                }
            }
            wSame = !moved;
        }

        const ResidualNorms norms{std::sqrt(residualSquares),
                                  std::sqrt(sumOfSquares(p, changeDots.data)),
                                  std::sqrt(marginSquares),
                                  std::sqrt(splitSquares),
                                  onesNorm,
                                  std::sqrt(sumOfSquares(p, uDots.data))};
        settleResidualTest(norms, rho, tol, n, p, LargestOf::OnesFirst, test);

        const bool unchanged = wSame && !splitMoved;
        return unchanged || guard.repeats();
    };

    const LoopEnd end = runLoop(
        controls, [&] { return Verdict{test.wantsAnother(), test.quantities()}; }, iterate);

    lbVectorCopy(w, &result);
    if (controls.finalState != nullptr) exportLinearState(state, test, controls.finalState);
    return outcome.finish(end.status, end.iterations, end.quantities, true);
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
