// What the linear solvers share beyond the weight step: the start of a solve (cold,
// or warm from the caller's state), its loop and its ending, for the dense and the
// sparse forms (whose own core, solveLinearCsr, is in csr.h); and, for the dense
// forms, the whole iteration (refusals, workspace, the split and dual step, the
// passes over X or Dt, the residual test) written once around a weight step that
// each solver file supplies.
//
// A weight step is a class with
//   kGradient  false: the exact step, taken before the split from the previous
//              split and dual (linearadmm); true: one proximal gradient step from
//              grad = Dt (residual + u), taken after them (lineariadmm), so the
//              passes over X or Dt form grad beside the two products of the test;
//   kPairing   how its residual test pairs the norms behind epsPri (LargestOf);
//   a constructor from (its own argument, lambda, mode, controls, p), centerAllowed(mode)
//   for the controls' check, matrixRows/matrixCols (the work matrix, n x p or p x n);
//   prepare(it) before the loop; composed(it) and fused(it) the step itself in each
//   body, returning true when it left w bit for bit as it was. it.weightStep is false
//   in the modes that keep w at zero.
#pragma once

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

// ---- Start and end of every linear solve --------------------------------------

// The state (w, slack, surplus, u) at +0.0 or, warm, the caller's, with its residual
// test unless freshTest; the cycle guard has saved it. run() takes the loop to its
// end and writes the result, the final state and the report.
class LinearLoop {
public:
    LinearLoop(const Controls& controls, double tol, lbVector& w, lbVector& slack, lbVector& surplus, lbVector& u,
               lbVector& wSaved, lbVector& slackSaved, lbVector& surplusSaved, lbVector& uSaved)
        : test(tol),
          controls_(controls),
          state_{&w, &slack, &surplus, &u},
          guard_({&w, &slack, &surplus, &u}, {&wSaved, &slackSaved, &surplusSaved, &uSaved}) {
        lbVectorClear(&slack, 0.0);
        lbVectorClear(&surplus, 0.0);
        lbVectorClear(&u, 0.0);
        lbVectorClear(&w, 0.0);
        if (controls.warmStart != nullptr) {
            importLinearState(controls.warmStart, state_, controls.freshTest, test);
        }
        guard_.start();
    }

    // After an iteration whose own test of an unchanged iterate said `unchanged`.
    bool ends(bool unchanged) { return unchanged || guard_.repeats(); }

    template <class Iterate>
    int32_t run(const Outcome& outcome, Iterate&& iterate, lbVector& result) {
        const LoopEnd end = runLoop(
            controls_,
            [&] {
                return Verdict{test.wantsAnother(), test.quantities()};
            },
            iterate);
        lbVectorCopy(*state_.w, &result);
        if (controls_.finalState != nullptr) exportLinearState(state_, test, controls_.finalState);
        return outcome.finish(end.status, end.iterations, end.quantities, true);
    }

    // The stopping test the iterations settle and the loop asks.
    ResidualTest test;

private:
    const Controls& controls_;
    LinearState state_;
    CycleGuard guard_;
};

// A LinearLoop on the vectors a workspace names w, slack, surplus and u, with their
// saved copies.
template <class Slot>
LinearLoop startLinearLoop(const Controls& controls, double tol, Workspace& ws) {
    return LinearLoop(controls, tol, ws.vec(Slot::w), ws.vec(Slot::slack), ws.vec(Slot::surplus), ws.vec(Slot::u),
                      ws.vec(Slot::wSaved), ws.vec(Slot::slackSaved), ws.vec(Slot::surplusSaved),
                      ws.vec(Slot::uSaved));
}

// ---- The dense iteration ---------------------------------------------------------

// The dense solvers' vectors in the order of allocation: n each, then p each. grad is
// the gradient step's only; without it the slots after it lie one lower.
// clang-format off
enum class LinearSlot {
    slack, surplus, u, slackPrev, surplusPrev, uPrev, margin, residual, shifted, ones,
    negInvRho, tmpN,
    // The copy the cycle guard compares against.
    slackSaved, surplusSaved, uSaved,
    nCount,
    w = kSecondBlock, tmpF, grad, wSaved,
    // The products with Dt when the fused passes take them block by block.
    changeDots, uDots,
    end
};
// clang-format on

// What a weight step works on, by name.
struct LinearIterate {
    const lbMatrix& X;
    const lbMatrix& Dt;
    lbMatrix& matrix;
    lbVector& w;
    lbVector& tmpF;
    lbVector& tmpN;
    lbVector& grad;  // the gradient step's only
    lbVector& slack;
    lbVector& surplus;
    lbVector& u;
    lbVector& residual;
    lbVector& ones;
    int32_t n;
    int32_t p;
    double rho;
    bool weightStep;
    // Set once a fused iteration has left in residual the exact step's argument
    // ((1.0 - slack) + surplus) - u of the current state.
    bool exactArgReady = false;
};

// The caller's arguments of a linear entry point beside its data; stepArg is the
// weight step's own (updateMatrix, mu).
struct LinearArgs {
    const int32_t* nSample;
    const int32_t* nFeature;
    const double* stepArg;
    const double* lambda;
    const double* rho;
    const int32_t* mode;
    const double* tol;
    double* result;
};

// The data of a dense entry point.
struct DenseData {
    const double* X;
    const double* y;
    const double* Dt;
};

template <class Step>
int32_t solveLinear(const DenseData& data, const LinearArgs& args, const lbSolverControl* control,
                    lbSolverReport* report) noexcept {
    const Outcome outcome(report);
    if (!outcome.reportUsable()) return 0;
    if (anyNull(args.nSample, args.nFeature, data.X, data.y, data.Dt, args.stepArg, args.lambda, args.rho,
                args.mode, args.tol, args.result))
        return outcome.finish(LB_STATUS_REFUSED);
    const int32_t n = *args.nSample;
    const int32_t p = *args.nFeature;
    if (lambdaRefused(*args.lambda)) return outcome.finish(LB_STATUS_REFUSED);
    const double tol = *args.tol;
    const int32_t mode = *args.mode;
    Controls controls;
    if (tolRefused(tol) || !readControls(control, Step::centerAllowed(mode), n, controls)) {
        return outcome.finish(LB_STATUS_REFUSED);
    }

    constexpr bool kGradient = Step::kGradient;
    constexpr int kPCount = static_cast<int>(LinearSlot::end) - kSecondBlock - (kGradient ? 0 : 1);
    Workspace ws(n, static_cast<int>(LinearSlot::nCount), p, kPCount, Step::matrixRows(n, p),
                 Step::matrixCols(n, p), Workspace::Release::MatrixFirst);
    if (!ws.ready()) return outcome.finish(LB_STATUS_NO_WORKSPACE);
    const auto vec = [&](LinearSlot slot) -> lbVector& {
        const int index = static_cast<int>(slot);
        const bool lower = !kGradient && index > static_cast<int>(LinearSlot::grad);
        return ws.vec(lower ? index - 1 : index);
    };

    // The caller's arrays are only read; the views need non-const pointers.
    const lbMatrix X{n, p, const_cast<double*>(data.X)};
    const lbVector y{n, const_cast<double*>(data.y)};
    const lbMatrix Dt{p, n, const_cast<double*>(data.Dt)};
    lbVector result{p, args.result};

    lbVector& slack = vec(LinearSlot::slack);
    lbVector& surplus = vec(LinearSlot::surplus);
    lbVector& u = vec(LinearSlot::u);
    lbVector& slackPrev = vec(LinearSlot::slackPrev);
    lbVector& surplusPrev = vec(LinearSlot::surplusPrev);
    lbVector& uPrev = vec(LinearSlot::uPrev);
    lbVector& margin = vec(LinearSlot::margin);
    lbVector& residual = vec(LinearSlot::residual);
    lbVector& shifted = vec(LinearSlot::shifted);
    lbVector& ones = vec(LinearSlot::ones);
    lbVector& negInvRho = vec(LinearSlot::negInvRho);
    lbVector& tmpN = vec(LinearSlot::tmpN);
    lbVector& w = vec(LinearSlot::w);
    lbVector& tmpF = vec(LinearSlot::tmpF);
    // Never read without the gradient step; w stands in for the reference.
    lbVector& grad = kGradient ? vec(LinearSlot::grad) : w;
    lbVector& changeDots = vec(LinearSlot::changeDots);
    lbVector& uDots = vec(LinearSlot::uDots);
    lbMatrix& matrix = ws.matrix();
    // The fused passes keep shifted in a register; its vector holds
    // (slack - surplus) - slackPrev + surplusPrev for the pass over Dt instead.
    lbVector& change = shifted;

    const double rho = *args.rho;
    const bool weightStep = mode == 1 || mode == 2;
    double floor = 0.0;
    const double negInvRhoValue = -1.0 / rho;

    lbVectorClear(&ones, 1.0);
    // Weighted samples each have their own threshold; the fused passes then read
    // negInvRho, and keep the scalar in a register otherwise.
    const bool weighted = controls.sampleWeight != nullptr;
    if (weighted) {
        fillWeightedThresholds(controls.sampleWeight, rho, true, &negInvRho);
    } else {
        lbVectorClear(&negInvRho, negInvRhoValue);
    }

    LinearLoop loop(controls, tol, w, slack, surplus, u, vec(LinearSlot::wSaved), vec(LinearSlot::slackSaved),
                    vec(LinearSlot::surplusSaved), vec(LinearSlot::uSaved));
    ResidualTest& test = loop.test;

    LinearIterate it{X, Dt, matrix, w, tmpF, tmpN, grad, slack, surplus, u, residual, ones, n, p, rho, weightStep};
    Step step(args.stepArg, *args.lambda, mode, controls, p);
    step.prepare(it);

    ResidualOperands ops{residual, slack, surplus, slackPrev, surplusPrev, margin, ones, u, tmpN, tmpF, Dt};

    const auto composedIteration = [&] {
        lbVectorCopy(slack, &slackPrev);
        lbVectorCopy(surplus, &surplusPrev);
        lbVectorCopy(u, &uPrev);

        bool wSame = true;
        if constexpr (!kGradient) wSame = step.composed(it);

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

        if constexpr (kGradient) wSame = step.composed(it);

        updateResidualTest(ops, rho, tol, n, p, Step::kPairing, test);

        const bool unchanged = wSame && sameBits(slack, slackPrev) && sameBits(surplus, surplusPrev) &&
                               sameBits(u, uPrev);
        return loop.ends(unchanged);
    };

    // The same steps with the same operations in the same order, element by element.
    // ones is 1.0 throughout, |ones| never changes; negInvRho is negInvRhoValue
    // throughout unless the samples are weighted (Weighted, a compile-time choice
    // that keeps the unweighted loop as it was).
    const bool fused = useFusedPasses();
    const bool overX = fused && chooseDtSource(controls, n, p, data.X, data.y, data.Dt) == DtSource::XColumns;
    const kernels::FusedTable& passes = kernels::fusedActive();
    const double onesNorm = lbVectorNorm(ones);
    // Down X's columns the iteration works through X in blocks of rows that stay in
    // the caches: a block's rows of X w, their elementwise steps, then the block's
    // terms of the column sums, resumed from the block before, which ask for the next
    // block as they go; so X is read from memory once. Every chain keeps its order:
    // the square sums of the elementwise steps run on from block to block, ascending,
    // and the column sums take their terms in ascending order of samples.
    const int64_t rowBlock = overX ? xRowBlock(p) : 0;
    // The products with Dt: grad = Dt (residual + u) first for the gradient step,
    // then Dt change and Dt u, of which only the square sums are needed.
    constexpr int kProducts = kGradient ? 3 : 2;
    const double* const vecs[3] = {kGradient ? tmpN.data : change.data, kGradient ? change.data : u.data, u.data};
    double* const sums[3] = {kGradient ? grad.data : changeDots.data, kGradient ? changeDots.data : uDots.data,
                             uDots.data};
    double* const outs[3] = {kGradient ? grad.data : nullptr, nullptr, nullptr};
    const auto fusedIteration = [&](auto weightedTag) {
        constexpr bool Weighted = decltype(weightedTag)::value;
        bool wSame = true;
        if constexpr (!kGradient) wSame = step.fused(it);

        // The split and dual updates of samples [begin, end), from tmpN = X w there;
        // change (and for the gradient step tmpN <- residual + u) for the products
        // with Dt; the square sums of |residual|, |margin| and |slack - surplus| as
        // three chains, each ascending from 0.0.
        kernels::SplitRun run{.product = tmpN.data,
                              .y = y.data,
                              .threshold = Weighted ? negInvRho.data : nullptr,
                              .thresholdValue = negInvRhoValue,
                              .floor = floor,
                              .slack = slack.data,
                              .surplus = surplus.data,
                              .u = u.data,
                              .change = change.data,
                              .gradArg = kGradient ? tmpN.data : nullptr,
                              .exactArg = !kGradient && weightStep ? residual.data : nullptr,
                              .residualSquares = 0.0,
                              .marginSquares = 0.0,
                              .splitSquares = 0.0,
                              .moved = false};
        const auto splitRows = [&](int64_t begin, int64_t end) {
            kernels::SplitRun block = run.from(begin);
            passes.splitStep(end - begin, block);
            run.takeResults(block);
        };

        double squares[kProducts];
        if (overX) {
            passOverXByRows(passes, n, p, X.data, y.data, w.data, tmpN.data, rowBlock, kProducts, vecs, sums,
                            splitRows, squares);
        } else {
            lbMatrixVectorMultiply(X, w, &tmpN);
            splitRows(0, n);
            passes.matVecs(p, n, Dt.data, kProducts, vecs, outs, squares);
        }

        if constexpr (!kGradient) it.exactArgReady = weightStep;
        if constexpr (kGradient) wSame = step.fused(it);

        const ResidualNorms norms{std::sqrt(run.residualSquares),
                                  std::sqrt(squares[kProducts - 2]),
                                  std::sqrt(run.marginSquares),
                                  std::sqrt(run.splitSquares),
                                  onesNorm,
                                  std::sqrt(squares[kProducts - 1])};
        settleResidualTest(norms, rho, tol, n, p, Step::kPairing, test);

        const bool unchanged = wSame && !run.moved;
        return loop.ends(unchanged);
    };

    return loop.run(
        outcome,
        [&] {
            if (!fused) return composedIteration();
            return weighted ? fusedIteration(std::true_type{}) : fusedIteration(std::false_type{});
        },
        result);
}

}  // namespace marginfit::detail
