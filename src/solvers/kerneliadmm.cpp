/*
 * kerneliadmm: kernel SVM in dual form by linearised ADMM.
 *
 * With K the caller's n x n matrix (kernel values, label signs and scaling folded
 * in) and c = 1 / lambda, it solves
 *
 *     minimise  1/2 x^T K x - sum_i x_i   subject to  x + boundSlack = c 1,
 *                                                     boundSlack >= 0,
 *
 * that is x_i <= c, with no lower bound and no equality constraint. With sample
 * weights s (extended entry point only) each sample has its own bound,
 * c_i = s_i / lambda, and c 1 below is that vector. One pass, with the scaled
 * multiplier u and the penalty rho:
 *
 *     boundSlack <- max(c - x - u, 0)
 *     u          <- u - c + x + boundSlack
 *     x          <- ((mu I - K) x + 1 - rho (boundSlack - c + u)) / (mu + rho)
 *
 * The x-step is the exact minimiser of the augmented term plus the proximal term
 * 1/2 (x - x_k)^T (mu I - K)(x - x_k), which cancels the coupling through K: one
 * matrix-vector product per pass, no solve (mu at least the largest eigenvalue of K
 * keeps that term convex). Before every pass, the first included, the loop goes on
 * while sum |x - xPrev| / sum |x| > tol.
 *
 * Two bodies of the test and of the pass sit side by side: the composition of
 * toolkit calls, step by step, and the fused loops, which give its bits with one
 * loop for the test (its two sums as interleaved chains) and, beside the one
 * product with proxMatrix, one loop for the pass.
 */
#include <cstdint>
#include <type_traits>

#include "marginfit.h"
#include "solvers/controls.h"
#include "solvers/cycle_guard.h"
#include "solvers/elementwise.h"
#include "solvers/loop.h"
#include "solvers/seams.h"
#include "solvers/state.h"
#include "solvers/workspace.h"

namespace marginfit::detail {

namespace {

// The vectors of n, in the order of allocation; then the work matrix proxMatrix.
// clang-format off
enum class Slot {
    x, boundSlack, u, xPrev, uPrev, absDiff, absX, invLambda, ones, penaltyTerm,
    // The copy the cycle guard compares against.
    xSaved, uSaved,
    count
};
// clang-format on

int32_t solveKernelIAdmm(const int32_t* nSampleArg, const double* kernelArg, const double* muArg,
                         const double* lambdaArg, const double* rhoArg, const double* tolArg, double* resultArg,
                         const lbSolverControl* control, lbSolverReport* report) noexcept {
    const Outcome outcome(report);
    if (!outcome.reportUsable()) return 0;
    if (anyNull(nSampleArg, kernelArg, muArg, lambdaArg, rhoArg, tolArg, resultArg))
        return outcome.finish(LB_STATUS_REFUSED);
    const int32_t n = *nSampleArg;
    const double lambda = *lambdaArg;
    if (lambdaRefused(lambda)) return outcome.finish(LB_STATUS_REFUSED);
    const double tol = *tolArg;
    Controls controls;
    if (tolRefused(tol) || !readControls(control, false, n, controls)) {
        return outcome.finish(LB_STATUS_REFUSED);
    }

    Workspace ws(n, static_cast<int32_t>(Slot::count), 0, 0, n, n, Workspace::Release::BlocksFirst);
    if (!ws.ready()) return outcome.finish(LB_STATUS_NO_WORKSPACE);

    // The caller's matrix is only read; the view needs a non-const pointer.
    const lbMatrix kernel{n, n, const_cast<double*>(kernelArg)};
    lbVector result{n, resultArg};

    lbVector& x = ws.vec(Slot::x);
    lbVector& boundSlack = ws.vec(Slot::boundSlack);
    lbVector& u = ws.vec(Slot::u);
    lbVector& xPrev = ws.vec(Slot::xPrev);
    lbVector& uPrev = ws.vec(Slot::uPrev);
    lbVector& absDiff = ws.vec(Slot::absDiff);
    lbVector& absX = ws.vec(Slot::absX);
    lbVector& invLambda = ws.vec(Slot::invLambda);
    lbVector& ones = ws.vec(Slot::ones);
    lbVector& penaltyTerm = ws.vec(Slot::penaltyTerm);
    lbMatrix& proxMatrix = ws.matrix();
    // The fused pass forms boundSlack and penaltyTerm in registers; penaltyTerm's
    // vector receives proxMatrix x instead, read from x before x is overwritten.
    lbVector& proxTimesX = penaltyTerm;
    double floor = 0.0;

    lbVectorClear(&x, 0.0);
    lbVectorClear(&boundSlack, 0.0);
    lbVectorClear(&u, 0.0);
    // x = 0 against xPrev = 1 makes the first ratio n / 0 = +inf: the first pass runs
    // for every finite tol.
    lbVectorClear(&xPrev, 1.0);
    // Weighted samples each have their own bound c_i / lambda; the fused pass then
    // reads invLambda, and keeps the scalar in a register otherwise.
    const double invLambdaValue = 1.0 / lambda;
    const bool weighted = controls.sampleWeight != nullptr;
    if (weighted) {
        fillWeightedThresholds(controls.sampleWeight, lambda, false, &invLambda);
    } else {
        lbVectorClear(&invLambda, invLambdaValue);
    }
    lbVectorClear(&ones, 1.0);

    const double mu = *muArg;
    lbMatrixClearDiag(&proxMatrix, mu);
    lbMatrixSubtraction(proxMatrix, kernel, &proxMatrix);

    if (controls.warmStart != nullptr) {
        // boundSlack is written before it is read, so x, xPrev and u are the state.
        const double* rest = readRuns(controls.warmStart, {&x});
        if (controls.freshTest) {
            rest += n;
        } else {
            rest = readRuns(rest, {&xPrev});
        }
        readRuns(rest, {&u});
    }

    const double rho = *rhoArg;
    CycleGuard guard({&x, &u}, {&ws.vec(Slot::xSaved), &ws.vec(Slot::uSaved)});
    guard.start();

    const auto composedTest = [&] {
        lbVectorSubtraction(x, xPrev, &absDiff);
        lbVectorForeach(absDiff, &absDiff, absValue, nullptr);
        lbVectorForeach(x, &absX, absValue, nullptr);
        Quantities q;
        q.changeRatio = lbVectorSumElem(absDiff) / lbVectorSumElem(absX);
        q.tol = tol;
        return Verdict{q.changeRatio > tol, q};
    };
    const auto composedPass = [&] {
        lbVectorCopy(x, &xPrev);
        lbVectorCopy(u, &uPrev);
        lbVectorSubtraction(invLambda, x, &boundSlack);
        lbVectorSubtraction(boundSlack, u, &boundSlack);
        lbVectorForeach(boundSlack, &boundSlack, clampBelow, &floor);
        lbVectorSubtraction(uPrev, invLambda, &u);
        lbVectorAddition(u, x, &u);
        lbVectorAddition(u, boundSlack, &u);
        // The product reads the copy xPrev: its output may not be its input.
        lbMatrixVectorMultiply(proxMatrix, xPrev, &x);
        lbVectorAddition(x, ones, &x);
        lbVectorSubtraction(boundSlack, invLambda, &penaltyTerm);
        lbVectorAddition(penaltyTerm, u, &penaltyTerm);
        lbVectorScalarProduct(penaltyTerm, rho, &penaltyTerm);
        lbVectorSubtraction(x, penaltyTerm, &x);
        const double f = 1.0 / (mu + rho);
        lbVectorScalarProduct(x, f, &x);
        // With tol >= 0 an unchanged x ends the loop at the next test by itself;
        // a cycle of x and u through several values needs the guard.
        return guard.repeats();
    };

    // The same steps with the same operations in the same order, element by element.
    // ones is 1.0 throughout; invLambda is invLambdaValue throughout unless the
    // samples are weighted (Weighted, a compile-time choice that keeps the unweighted
    // loop as it was).
    const auto fusedTest = [&] {
        double diffSum = 0.0;
        double xSum = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            diffSum = diffSum + absOf(x.data[i] - xPrev.data[i]);
            xSum = xSum + absOf(x.data[i]);
        }
        Quantities q;
        q.changeRatio = diffSum / xSum;
        q.tol = tol;
        return Verdict{q.changeRatio > tol, q};
    };
    const auto fusedPass = [&](auto weightedTag) {
        constexpr bool Weighted = decltype(weightedTag)::value;
        lbMatrixVectorMultiply(proxMatrix, x, &proxTimesX);
        const double f = 1.0 / (mu + rho);
        for (int32_t i = 0; i < n; ++i) {
            const double xPrevI = x.data[i];
            const double uPrevI = u.data[i];
            const double boundI = Weighted ? invLambda.data[i] : invLambdaValue;
            const double boundSlackI = clampAt((boundI - xPrevI) - uPrevI, floor);
            const double uI = ((uPrevI - boundI) + xPrevI) + boundSlackI;
            const double penaltyI = ((boundSlackI - boundI) + uI) * rho;
            xPrev.data[i] = xPrevI;
            u.data[i] = uI;
            x.data[i] = ((proxTimesX.data[i] + 1.0) - penaltyI) * f;
        }
        return guard.repeats();
    };

    const bool fused = useFusedPasses();
    const LoopEnd end = runLoop(
        controls, [&] { return fused ? fusedTest() : composedTest(); },
        [&] {
            if (!fused) return composedPass();
            return weighted ? fusedPass(std::true_type{}) : fusedPass(std::false_type{});
        });

    lbVectorCopy(x, &result);
    if (controls.finalState != nullptr) writeRuns({&x, &xPrev, &u}, controls.finalState);
    return outcome.finish(end.status, end.iterations, end.quantities, true);
}

}  // namespace

}  // namespace marginfit::detail

extern "C" {

MARGINFIT_API int32_t kerneliadmm(const int32_t* nSample, const double* kernel, const double* mu,
                                  const double* lambda, const double* rho, const double* tol, double* result) {
    return marginfit::detail::solveKernelIAdmm(nSample, kernel, mu, lambda, rho, tol, result, nullptr, nullptr);
}

MARGINFIT_API int32_t kerneliadmmctl(const int32_t* nSample, const double* kernel, const double* mu,
                                     const double* lambda, const double* rho, const double* tol, double* result,
                                     const lbSolverControl* control, lbSolverReport* report) {
    return marginfit::detail::solveKernelIAdmm(nSample, kernel, mu, lambda, rho, tol, result, control, report);
}

}  // extern "C"
