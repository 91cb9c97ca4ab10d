/*
 * linearadmm: linear SVM (hinge loss) by scaled-form ADMM.
 *
 * With D = diag(y) X, the split variable z = surplus - slack (slack, surplus >= 0)
 * and the scaled dual u, it solves
 *
 *     minimise  f(w) + sum_i max(0, -z_i)   subject to  D w - 1 - z = 0,
 *
 * i.e. f(w) plus the hinge loss sum_i max(0, 1 - y_i (X w)_i). With Dt = D^T and
 * updateMatrix = (D^T D + c I)^-1 the weight step is exact for f(w) = (c rho / 2)|w|^2.
 * One iteration, from (w, slack, surplus, u):
 *
 *     w        <- updateMatrix Dt (1 - slack + surplus - u)     (mode 1 or 2 only)
 *     margin   <- y .* (X w)
 *     v        <- margin - 1 + u
 *     slack    <- max(-1/rho - v, 0)        surplus <- max(v, 0)
 *                (-c_i/rho for sample i with weights c, extended entry point only)
 *     residual <- margin - 1 + slack - surplus
 *     u        <- u + residual
 *
 * (the exact proximal step of the hinge term at v, then the dual step), followed by
 * the residual test: r = |residual|, s = rho |Dt (z - zPrev)|,
 * epsPri = sqrt(n) tol + max(|margin|, |z|, |1|) tol,
 * epsDual = sqrt(p) tol + tol rho |Dt u|; another iteration while r > epsPri or
 * s > epsDual.
 *
 * Two bodies of the iteration sit side by side: the composition of toolkit calls,
 * step by step, and the fused passes, which give its bits reading weightMap once,
 * X once and Dt once (for Dt (z - zPrev) and Dt u together), with the elementwise
 * steps and the square sums of the test in one loop. When Dt is X's label-scaled
 * transpose to the bit, checked once per solve, those two products are read down
 * X's columns instead, the same terms in the same order, as several streams: faster
 * than Dt's short columns (DtSource, dt_products.h). Then X serves both X w and them,
 * block of rows by block of rows, read from memory once per iteration.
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

int32_t solveLinearAdmm(const int32_t* nSampleArg, const int32_t* nFeatureArg,
                        const double* XArg, const double* yArg, const double* DtArg,
                        const double* updateMatrixArg, const double* lambdaArg,
                        const double* rhoArg, const int32_t* modeArg, const double* tolArg,
                        double* resultArg, const lbSolverControl* control,
                        lbSolverReport* report) noexcept {
    const Outcome outcome(report);
    if (!outcome.reportUsable()) return 0;
    if (anyNull(nSampleArg, nFeatureArg, XArg, yArg, DtArg, updateMatrixArg, lambdaArg, rhoArg, modeArg, tolArg,
                resultArg))
        return outcome.finish(LB_STATUS_REFUSED);
    const int32_t n = *nSampleArg;
    const int32_t p = *nFeatureArg;
    if (lambdaRefused(*lambdaArg)) return outcome.finish(LB_STATUS_REFUSED);
    const double tol = *tolArg;
    Controls controls;
    if (tolRefused(tol) || !readControls(control, false, n, controls)) {
        return outcome.finish(LB_STATUS_REFUSED);
    }

    Workspace ws(n, 15, p, 5, p, n, Workspace::Release::MatrixFirst);
    if (!ws.ready()) return outcome.finish(LB_STATUS_NO_WORKSPACE);

    // The caller's arrays are only read; the views need non-const pointers.
    const lbMatrix X{n, p, const_cast<double*>(XArg)};
    const lbVector y{n, const_cast<double*>(yArg)};
    const lbMatrix Dt{p, n, const_cast<double*>(DtArg)};
    const lbMatrix updateMatrix{p, p, const_cast<double*>(updateMatrixArg)};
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
    lbVector& wSaved = ws.second(2);
    // The products with Dt when the fused passes take them block by block.
    lbVector& changeDots = ws.second(3);
    lbVector& uDots = ws.second(4);
    lbMatrix& weightMap = ws.matrix();
    // The fused passes keep shifted in a register; its vector holds
    // (slack - surplus) - slackPrev + surplusPrev for the pass over Dt instead.
    lbVector& change = shifted;

    const double rho = *rhoArg;
    const int32_t mode = *modeArg;
    const bool weightStep = mode == 1 || mode == 2;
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

    // updateMatrix and Dt do not change during the call, so neither does their
    // product: one p x p by p x n product instead of one per iteration.
    if (weightStep) lbMatrixMultiply(updateMatrix, Dt, &weightMap);

    ResidualOperands ops{residual, slack, surplus, slackPrev, surplusPrev, margin, ones, u,
                         tmpN, tmpF, Dt};

    const auto composedIteration = [&] {
        lbVectorCopy(slack, &slackPrev);
        lbVectorCopy(surplus, &surplusPrev);
        lbVectorCopy(u, &uPrev);

        bool wSame = true;
        if (weightStep) {
            // tmpF is free until the stopping quantities, so it can hold the old w
            // without any storage beyond the workspace.
            lbVectorCopy(w, &tmpF);
            lbVectorSubtraction(ones, slack, &tmpN);
            lbVectorAddition(tmpN, surplus, &tmpN);
            lbVectorSubtraction(tmpN, u, &tmpN);
            lbMatrixVectorMultiply(weightMap, tmpN, &w);
            wSame = sameBits(w, tmpF);
        }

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

        updateResidualTest(ops, rho, tol, n, p, LargestOf::MarginFirst, test);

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
    const int64_t rowBlock = overX ? xRowBlock(p) : 0;
    const auto fusedIteration = [&](auto weightedTag) {
        constexpr bool Weighted = decltype(weightedTag)::value;
        bool wSame = true;
        if (weightStep) {
            for (int32_t i = 0; i < n; ++i) {
                tmpN.data[i] = ((1.0 - slack.data[i]) + surplus.data[i]) - u.data[i];
            }
            lbVectorCopy(w, &tmpF);
            lbMatrixVectorMultiply(weightMap, tmpN, &w);
            wSame = sameBits(w, tmpF);
        }

        // The split and dual updates of samples [begin, end), from tmpN = X w there;
        // change for the products with Dt; the square sums of |residual|, |margin| and
        // |slack - surplus| as three chains, each ascending from 0.0.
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
                change.data[i] = (splitI - slackPrevI) + surplusPrevI;
                residualSquares = residualSquares + residualI * residualI;
                marginSquares = marginSquares + marginI * marginI;
                splitSquares = splitSquares + splitI * splitI;
                splitMoved = splitMoved || differ(slackI, slackPrevI) ||
                             differ(surplusI, surplusPrevI) || differ(uI, uPrevI);
            }
        };

        // The square sums of Dt change and Dt u; the products themselves are not
        // needed. Down X's columns, X is taken block of rows by block of rows, as in
        // lineariadmm: a block's rows of X w, their elementwise steps, then its terms
        // of the column sums, resumed from the block before.
        double squares[2];
        if (overX) {
            const double* vecs[2] = {change.data, u.data};
            double* sums[2] = {changeDots.data, uDots.data};
            passOverXByRows(passes, n, p, X.data, y.data, w.data, tmpN.data, rowBlock, 2, vecs,
                            sums, splitRows, squares);
        } else {
            lbMatrixVectorMultiply(X, w, &tmpN);
            splitRows(0, n);
            const double* vecs[2] = {change.data, u.data};
            double* outs[2] = {nullptr, nullptr};
            passes.matVecs(p, n, Dt.data, 2, vecs, outs, squares);
        }

        const ResidualNorms norms{std::sqrt(residualSquares), std::sqrt(squares[0]),
                                  std::sqrt(marginSquares),   std::sqrt(splitSquares),
                                  onesNorm,                   std::sqrt(squares[1])};
        settleResidualTest(norms, rho, tol, n, p, LargestOf::MarginFirst, test);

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

MARGINFIT_API int32_t linearadmm(const int32_t* nSample, const int32_t* nFeature,
                                 const double* X, const double* y, const double* Dt,
                                 const double* updateMatrix, const double* lambda,
                                 const double* rho, const int32_t* mode, const double* tol,
                                 double* result) {
    return marginfit::detail::solveLinearAdmm(nSample, nFeature, X, y, Dt, updateMatrix,
                                              lambda, rho, mode, tol, result, nullptr,
                                              nullptr);
}

MARGINFIT_API int32_t linearadmmctl(const int32_t* nSample, const int32_t* nFeature,
                                    const double* X, const double* y, const double* Dt,
                                    const double* updateMatrix, const double* lambda,
                                    const double* rho, const int32_t* mode,
                                    const double* tol, double* result,
                                    const lbSolverControl* control, lbSolverReport* report) {
    return marginfit::detail::solveLinearAdmm(nSample, nFeature, X, y, Dt, updateMatrix,
                                              lambda, rho, mode, tol, result, control,
                                              report);
}

}  // extern "C"
