/*
 * lineariadmm: linear SVM without intercept by linearised ADMM.
 *
 * With D = diag(y) X (Dt standing for D^T), the split variable z = surplus - slack
 * and the scaled dual u, it works on
 *
 *     minimise  g(w) + sum_i max(0, -z_i)   subject to  D w - 1 - z = 0,
 *
 * g(w) = lambda |w|^2 in mode 2 (the linear SVM with penalty lambda), g = 0 with every
 * weight held at or above lambda / mu in mode 1. One iteration, from
 * (w, slack, surplus, u), updates the split variable and the dual from the previous
 * weights first:
 *
 *     margin   <- y .* (X w)
 *     v        <- margin - 1 + u
 *     slack    <- max(-1/rho - v, 0)        surplus <- max(v, 0)
 *                (-c_i/rho for sample i with weights c, extended entry point only)
 *     residual <- margin - 1 + slack - surplus
 *     u        <- u + residual
 *     grad     <- Dt (residual + u)        (the gradient of 1/2 |D w - 1 - z + u|^2)
 *
 * then takes one proximal gradient step on w:
 *
 *     mode 2:  w <- (mu w - rho grad) / (2 lambda + mu)
 *              with a centre c of weight k (extended entry point only):
 *              w <- (mu w - rho grad + k c) / (2 lambda + mu + k),
 *              the minimiser of the same step plus (k / 2)|w - c|^2
 *     mode 1:  w <- max(mu w - rho grad, lambda) / mu
 *
 * and ends with the residual test of linearadmm (r = |residual|,
 * s = rho |Dt (z - zPrev)|, epsPri, epsDual).
 *
 * Two bodies of the iteration sit side by side: the composition of toolkit calls,
 * step by step, and the fused passes, which give its bits reading X once (for X w)
 * and Dt once (for grad, Dt (z - zPrev) and Dt u together, all known once u is
 * updated), with the elementwise steps and the square sums of the test in one loop.
 * When Dt is X's label-scaled transpose to the bit, checked once per solve, those
 * three products are read down X's columns instead, the same terms in the same
 * order, as several streams: faster than Dt's short columns (DtSource, dt_products.h).
 * Then X serves both X w and them, block of rows by block of rows, read from memory
 * once per iteration.
 */
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "linalg/kernels/fused.h"
#include "marginfit.h"
#include "solvers/controls.h"
#include "solvers/cycle_guard.h"
#include "solvers/dt_products.h"
#include "solvers/elementwise.h"
#include "solvers/loop.h"
#include "solvers/residual_test.h"
#include "solvers/seams.h"
#include "solvers/state.h"
#include "solvers/workspace.h"

namespace marginfit::detail {

namespace {

int32_t solveLinearIAdmm(const int32_t* nSampleArg, const int32_t* nFeatureArg,
                         const double* XArg, const double* yArg, const double* DtArg,
                         const double* muArg, const double* lambdaArg, const double* rhoArg,
                         const int32_t* modeArg, const double* tolArg, double* resultArg,
                         const lbSolverControl* control, lbSolverReport* report) noexcept {
    const Outcome outcome(report);
    if (!outcome.reportUsable()) return 0;
    if (anyNull(nSampleArg, nFeatureArg, XArg, yArg, DtArg, muArg, lambdaArg, rhoArg, modeArg, tolArg, resultArg))
        return outcome.finish(LB_STATUS_REFUSED);
    const int32_t n = *nSampleArg;
    const int32_t p = *nFeatureArg;
    if (lambdaRefused(*lambdaArg)) return outcome.finish(LB_STATUS_REFUSED);
    const double tol = *tolArg;
    // The centre belongs to the mode 2 step, so the mode is read with the controls.
    const int32_t mode = *modeArg;
    Controls controls;
    if (tolRefused(tol) || !readControls(control, mode == 2, n, controls)) {
        return outcome.finish(LB_STATUS_REFUSED);
    }

    Workspace ws(n, 15, p, 6, n, p, Workspace::Release::MatrixFirst);
    if (!ws.ready()) return outcome.finish(LB_STATUS_NO_WORKSPACE);

    // The caller's arrays are only read; the views need non-const pointers.
    const lbMatrix X{n, p, const_cast<double*>(XArg)};
    const lbVector y{n, const_cast<double*>(yArg)};
    const lbMatrix Dt{p, n, const_cast<double*>(DtArg)};
    const lbVector center{p, const_cast<double*>(controls.center)};
    lbVector result{p, resultArg};

    lbVector& slack = ws.first(0);
    lbVector& surplus = ws.first(1);
    lbVector& u = ws.first(2);
    lbVector& slackPrev = ws.first(3);
    lbVector& surplusPrev = ws.first(4);
    lbVector& uPrev = ws.first(5);
    lbVector& margin = ws.first(6);
    lbVector& residual = ws.first(7);
    lbVector& shifted = ws.first(8);
    lbVector& ones = ws.first(9);
    lbVector& negInvRho = ws.first(10);
    lbVector& tmpN = ws.first(11);
    // The copy the cycle guard compares against.
    lbVector& slackSaved = ws.first(12);
    lbVector& surplusSaved = ws.first(13);
    lbVector& uSaved = ws.first(14);
    lbVector& w = ws.second(0);
    lbVector& tmpF = ws.second(1);
    lbVector& grad = ws.second(2);
    lbVector& wSaved = ws.second(3);
    lbMatrix& gradMatrix = ws.matrix();
    // gradMatrix is dead from the column sums to the next transpose, and holds at
    // least p elements: room for the old w without storage beyond the workspace.
    lbVector wBefore{p, gradMatrix.data};
    // The fused passes keep shifted in a register; its vector holds
    // (slack - surplus) - slackPrev + surplusPrev for the pass over Dt instead.
    lbVector& change = shifted;

    const double mu = *muArg;
    // The mode 1 clamp reads its floor through a pointer, element by element.
    double lambda = *lambdaArg;
    const double rho = *rhoArg;
    const double centerWeight = controls.centerWeight;
    double floor = 0.0;
    const double negInvRhoValue = -1.0 / rho;

    lbVectorClear(&slack, 0.0);
    lbVectorClear(&surplus, 0.0);
    lbVectorClear(&u, 0.0);
    lbVectorClear(&ones, 1.0);
    // Weighted samples each have their own threshold; the fused passes then read
    // negInvRho, and keep the scalar in a register otherwise.
    const bool weighted = controls.sampleWeight != nullptr;
    if (weighted) {
        fillWeightedThresholds(controls.sampleWeight, rho, true, &negInvRho);
    } else {
        lbVectorClear(&negInvRho, negInvRhoValue);
    }
    lbVectorClear(&w, 0.0);

    ResidualTest test(tol);
    const LinearState state{&w, &slack, &surplus, &u};
    if (controls.warmStart != nullptr) {
        importLinearState(controls.warmStart, state, controls.freshTest, test);
    }
    CycleGuard guard({&w, &slack, &surplus, &u},
                     {&wSaved, &slackSaved, &surplusSaved, &uSaved});
    guard.start();

    ResidualOperands ops{residual, slack, surplus, slackPrev, surplusPrev, margin, ones, u,
                         tmpN, tmpF, Dt};

    const auto composedIteration = [&] {
        lbVectorCopy(slack, &slackPrev);
        lbVectorCopy(surplus, &surplusPrev);
        lbVectorCopy(u, &uPrev);

        lbMatrixVectorMultiply(X, w, &tmpN);
        lbVectorProduct(tmpN, y, &margin);
        lbVectorSubtraction(margin, ones, &shifted);
        lbVectorAddition(shifted, u, &shifted);
        lbVectorSubtraction(negInvRho, shifted, &slack);
        lbVectorForeach(slack, &slack, clampBelow, &floor);
        lbVectorForeach(shifted, &surplus, clampBelow, &floor);
        lbVectorSubtraction(margin, ones, &residual);
        lbVectorAddition(residual, slack, &residual);
        lbVectorSubtraction(residual, surplus, &residual);
        lbVectorAddition(uPrev, residual, &u);

        // grad[j] = sum_i (residual + u)[i] Dt(j, i), formed through gradMatrix
        // even when the mode skips the weight step.
        lbMatrixTranspose(Dt, &gradMatrix);
        lbVectorAddition(residual, u, &tmpN);
        lbVectorMatrixProduct(tmpN, gradMatrix, &gradMatrix);
        lbMatrixColSum(gradMatrix, &grad);

        bool wSame = true;
        if (mode == 2 || mode == 1) {
            lbVectorCopy(w, &wBefore);
            lbVectorScalarProduct(w, mu, &w);
            lbVectorScalarProduct(grad, rho, &tmpF);
            lbVectorSubtraction(w, tmpF, &w);
            if (mode == 2) {
                double f;
                if (centerWeight != 0.0) {
                    // (mu w - rho grad) + k c, then one factor
                    // 1 / (((lambda + lambda) + mu) + k): with k = 0 this would be
                    // the plain step only up to the sign of zeros, hence the branch.
                    lbVectorScalarProduct(center, centerWeight, &tmpF);
                    lbVectorAddition(w, tmpF, &w);
                    f = 1.0 / (((lambda + lambda) + mu) + centerWeight);
                } else {
                    f = 1.0 / ((lambda + lambda) + mu);
                }
                lbVectorScalarProduct(w, f, &w);
            } else {
                lbVectorForeach(w, &w, clampBelow, &lambda);
                lbVectorScalarProduct(w, 1.0 / mu, &w);
            }
            wSame = sameBits(w, wBefore);
        }

        updateResidualTest(ops, rho, tol, n, p, LargestOf::OnesFirst, test);

        const bool unchanged = wSame && sameBits(slack, slackPrev) &&
                               sameBits(surplus, surplusPrev) && sameBits(u, uPrev);
        return unchanged || guard.repeats();
    };

    // The same steps with the same operations in the same order, element by element.
    // ones is 1.0 throughout, |ones| never changes; negInvRho is negInvRhoValue
    // throughout unless the samples are weighted (Weighted, a compile-time choice
    // that keeps the unweighted loop as it was).
    const bool fused = useFusedPasses();
    const bool overX =
        fused && chooseDtSource(controls, n, p, XArg, yArg, DtArg) == DtSource::XColumns;
    const kernels::FusedTable& passes = kernels::fusedActive();
    const double onesNorm = lbVectorNorm(ones);
    // Down X's columns the iteration works through X in blocks of rows that stay in
    // the caches: a block's rows of X w, their elementwise steps, then the block's
    // terms of the three column sums, resumed from the block before, which ask for
    // the next block as they go; so X is read from memory once. Every chain keeps its
    // order: the square sums of the elementwise steps run on from block to block,
    // ascending, and the column sums take their terms in ascending order of samples.
    const int64_t rowBlock = overX ? xRowBlock(p) : 0;
    lbVector& changeDots = ws.second(4);
    lbVector& uDots = ws.second(5);
    const auto fusedIteration = [&](auto weightedTag) {
        constexpr bool Weighted = decltype(weightedTag)::value;
        // The split and dual updates of samples [begin, end), from tmpN = X w there;
        // tmpN <- residual + u and change for the products with Dt; the square sums of
        // |residual|, |margin| and |slack - surplus| as three chains, each ascending
        // from 0.0.
        double residualSquares = 0.0;
        double marginSquares = 0.0;
        double splitSquares = 0.0;
        bool splitMoved = false;
        const auto splitRows = [&](int64_t begin, int64_t end) {
            for (int64_t i = begin; i < end; ++i) {
                const double slackPrevI = slack.data[i];
                const double surplusPrevI = surplus.data[i];
                const double uPrevI = u.data[i];
                const double marginI = tmpN.data[i] * y.data[i];
                const double shiftedI = (marginI - 1.0) + uPrevI;
                const double thresholdI = Weighted ? negInvRho.data[i] : negInvRhoValue;
                const double slackI = clampAt(thresholdI - shiftedI, floor);
                const double surplusI = clampAt(shiftedI, floor);
                const double residualI = ((marginI - 1.0) + slackI) - surplusI;
                const double uI = uPrevI + residualI;
                const double splitI = slackI - surplusI;
                slack.data[i] = slackI;
                surplus.data[i] = surplusI;
                u.data[i] = uI;
                tmpN.data[i] = residualI + uI;
                change.data[i] = (splitI - slackPrevI) + surplusPrevI;
                residualSquares = residualSquares + residualI * residualI;
                marginSquares = marginSquares + marginI * marginI;
                splitSquares = splitSquares + splitI * splitI;
                splitMoved = splitMoved || differ(slackI, slackPrevI) ||
                             differ(surplusI, surplusPrevI) || differ(uI, uPrevI);
            }
        };

        // grad = Dt (residual + u), and the square sums of Dt change and Dt u.
        double squares[3];
        if (overX) {
            const double* vecs[3] = {tmpN.data, change.data, u.data};
            double* sums[3] = {grad.data, changeDots.data, uDots.data};
            passOverXByRows(passes, n, p, X.data, y.data, w.data, tmpN.data, rowBlock, 3, vecs,
                            sums, splitRows, squares);
        } else {
            lbMatrixVectorMultiply(X, w, &tmpN);
            splitRows(0, n);
            const double* vecs[3] = {tmpN.data, change.data, u.data};
            double* outs[3] = {grad.data, nullptr, nullptr};
            passes.matVecs(p, n, Dt.data, 3, vecs, outs, squares);
        }

        bool wSame = true;
        if (mode == 2 || mode == 1) {
            bool moved = false;
            if (mode == 2) {
                const bool centred = centerWeight != 0.0;
                const double f = centred ? 1.0 / (((lambda + lambda) + mu) + centerWeight)
                                         : 1.0 / ((lambda + lambda) + mu);
                for (int32_t j = 0; j < p; ++j) {
                    const double scaled = w.data[j] * mu;
                    const double step = grad.data[j] * rho;
                    double wJ = scaled - step;
                    if (centred) wJ = wJ + center.data[j] * centerWeight;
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

        const ResidualNorms norms{std::sqrt(residualSquares), std::sqrt(squares[1]),
                                  std::sqrt(marginSquares),   std::sqrt(splitSquares),
                                  onesNorm,                   std::sqrt(squares[2])};
        settleResidualTest(norms, rho, tol, n, p, LargestOf::OnesFirst, test);

        const bool unchanged = wSame && !splitMoved;
        return unchanged || guard.repeats();
    };

    const LoopEnd end = runLoop(
        controls, [&] { return Verdict{test.wantsAnother(), test.quantities()}; },
        [&] {
            if (!fused) return composedIteration();
            return weighted ? fusedIteration(std::true_type{}) : fusedIteration(std::false_type{});
        });

    lbVectorCopy(w, &result);
    if (controls.finalState != nullptr) exportLinearState(state, test, controls.finalState);
    return outcome.finish(end.status, end.iterations, end.quantities, true);
}

}  // namespace

}  // namespace marginfit::detail

extern "C" {

MARGINFIT_API int32_t lineariadmm(const int32_t* nSample, const int32_t* nFeature,
                                  const double* X, const double* y, const double* Dt,
                                  const double* mu, const double* lambda, const double* rho,
                                  const int32_t* mode, const double* tol, double* result) {
    return marginfit::detail::solveLinearIAdmm(nSample, nFeature, X, y, Dt, mu, lambda, rho,
                                               mode, tol, result, nullptr, nullptr);
}

MARGINFIT_API int32_t lineariadmmctl(const int32_t* nSample, const int32_t* nFeature,
                                     const double* X, const double* y, const double* Dt,
                                     const double* mu, const double* lambda,
                                     const double* rho, const int32_t* mode,
                                     const double* tol, double* result,
                                     const lbSolverControl* control, lbSolverReport* report) {
    return marginfit::detail::solveLinearIAdmm(nSample, nFeature, X, y, Dt, mu, lambda, rho,
                                               mode, tol, result, control, report);
}

}  // extern "C"
