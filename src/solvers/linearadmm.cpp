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
 *
 * Everything but the weight step is the linear core's (solveLinear, linear_core.h):
 * this file holds the step, where it stands in the iteration, and the entry points.
 */
#include <cstdint>

#include "marginfit.h"
#include "solvers/linear_core.h"
#include "solvers/state.h"

namespace marginfit::detail {

namespace {

// The exact weight step, from the split and dual the previous iteration left.
struct ExactStep {
    static constexpr bool kGradient = false;
    static constexpr LargestOf kPairing = LargestOf::MarginFirst;
    static bool centerAllowed(int32_t /*mode*/) { return false; }
    // The work matrix is weightMap, p x n.
    static int32_t matrixRows(int32_t /*n*/, int32_t p) { return p; }
    static int32_t matrixCols(int32_t n, int32_t /*p*/) { return n; }

    const lbMatrix updateMatrix;

    // The caller's matrix is only read; the view needs a non-const pointer.
    ExactStep(const double* updateMatrixArg, double /*lambda*/, int32_t /*mode*/, const Controls& /*controls*/,
              int32_t p)
        : updateMatrix{p, p, const_cast<double*>(updateMatrixArg)} {}

    // updateMatrix and Dt do not change during the call, so neither does their
    // product: one p x p by p x n product instead of one per iteration.
    void prepare(LinearIterate& it) const {
        if (it.weightStep) lbMatrixMultiply(updateMatrix, it.Dt, &it.matrix);
    }

    bool composed(LinearIterate& it) const {
        if (!it.weightStep) return true;
        // tmpF is free until the stopping quantities, so it can hold the old w
        // without any storage beyond the workspace.
        lbVectorCopy(it.w, &it.tmpF);
        lbVectorSubtraction(it.ones, it.slack, &it.tmpN);
        lbVectorAddition(it.tmpN, it.surplus, &it.tmpN);
        lbVectorSubtraction(it.tmpN, it.u, &it.tmpN);
        lbMatrixVectorMultiply(it.matrix, it.tmpN, &it.w);
        return sameBits(it.w, it.tmpF);
    }

    bool fused(LinearIterate& it) const {
        if (!it.weightStep) return true;
        // After the first iteration the split step has formed the argument beside
        // the state it came from.
        const lbVector* arg = &it.residual;
        if (!it.exactArgReady) {
            for (int32_t i = 0; i < it.n; ++i) {
                it.tmpN.data[i] = ((1.0 - it.slack.data[i]) + it.surplus.data[i]) - it.u.data[i];
            }
            arg = &it.tmpN;
        }
        lbVectorCopy(it.w, &it.tmpF);
        lbMatrixVectorMultiply(it.matrix, *arg, &it.w);
        return sameBits(it.w, it.tmpF);
    }
};

}  // namespace

}  // namespace marginfit::detail

extern "C" {

MARGINFIT_API int32_t linearadmm(const int32_t* nSample, const int32_t* nFeature, const double* X, const double* y,
                                 const double* Dt, const double* updateMatrix, const double* lambda,
                                 const double* rho, const int32_t* mode, const double* tol, double* result) {
    using namespace marginfit::detail;
    return solveLinear<ExactStep>({X, y, Dt}, {nSample, nFeature, updateMatrix, lambda, rho, mode, tol, result},
                                  nullptr, nullptr);
}

MARGINFIT_API int32_t linearadmmctl(const int32_t* nSample, const int32_t* nFeature, const double* X,
                                    const double* y, const double* Dt, const double* updateMatrix,
                                    const double* lambda, const double* rho, const int32_t* mode,
                                    const double* tol, double* result, const lbSolverControl* control,
                                    lbSolverReport* report) {
    using namespace marginfit::detail;
    return solveLinear<ExactStep>({X, y, Dt}, {nSample, nFeature, updateMatrix, lambda, rho, mode, tol, result},
                                  control, report);
}

}  // extern "C"
