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
 *
 * Everything but the weight step is the linear core's (solveLinear, linear_core.h):
 * this file holds the step, where it stands in the iteration, and the entry points.
 */
#include <cstdint>

#include "marginfit.h"
#include "solvers/elementwise.h"
#include "solvers/linear_core.h"
#include "solvers/state.h"

namespace marginfit::detail {

namespace {

// One proximal gradient step from grad = Dt (residual + u), after the split and dual.
struct GradientStep {
    static constexpr bool kGradient = true;
    static constexpr LargestOf kPairing = LargestOf::OnesFirst;
    // The centre belongs to the mode 2 step.
    static bool centerAllowed(int32_t mode) { return mode == 2; }
    // The work matrix is gradMatrix, n x p.
    static int32_t matrixRows(int32_t n, int32_t /*p*/) { return n; }
    static int32_t matrixCols(int32_t /*n*/, int32_t p) { return p; }

    const double mu;
    // The mode 1 clamp of the composition reads its floor through a pointer.
    double lambda;
    const int32_t mode;
    const double centerWeight;
    const lbVector center;

    // The caller's centre is only read; the view needs a non-const pointer.
    GradientStep(const double* muArg, double lambdaValue, int32_t modeValue, const Controls& controls, int32_t p)
        : mu(*muArg),
          lambda(lambdaValue),
          mode(modeValue),
          centerWeight(controls.centerWeight),
          center{p, const_cast<double*>(controls.center)} {}

    void prepare(LinearIterate& /*it*/) const {}

    bool composed(LinearIterate& it) {
        // grad[j] = sum_i (residual + u)[i] Dt(j, i), formed through gradMatrix
        // even when the mode skips the weight step.
        lbMatrix& gradMatrix = it.matrix;
        lbMatrixTranspose(it.Dt, &gradMatrix);
        lbVectorAddition(it.residual, it.u, &it.tmpN);
        lbVectorMatrixProduct(it.tmpN, gradMatrix, &gradMatrix);
        lbMatrixColSum(gradMatrix, &it.grad);
        if (!it.weightStep) return true;

        // gradMatrix is dead from the column sums to the next transpose, and holds at
        // least p elements: room for the old w without storage beyond the workspace.
        lbVector wBefore{it.p, gradMatrix.data};
        lbVector& w = it.w;
        lbVector& tmpF = it.tmpF;
        lbVectorCopy(w, &wBefore);
        lbVectorScalarProduct(w, mu, &w);
        lbVectorScalarProduct(it.grad, it.rho, &tmpF);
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
        return sameBits(w, wBefore);
    }

    bool fused(LinearIterate& it) const {
        if (!it.weightStep) return true;
        const double rho = it.rho;
        double* const w = it.w.data;
        const double* const grad = it.grad.data;
        bool moved = false;
        if (mode == 2) {
            const bool centred = centerWeight != 0.0;
            const double f = centred ? 1.0 / (((lambda + lambda) + mu) + centerWeight)
                                     : 1.0 / ((lambda + lambda) + mu);
            for (int32_t j = 0; j < it.p; ++j) {
                const double scaled = w[j] * mu;
                const double step = grad[j] * rho;
                double wJ = scaled - step;
                if (centred) wJ = wJ + center.data[j] * centerWeight;
                wJ = wJ * f;
                moved = moved || differ(wJ, w[j]);
                w[j] = wJ;
            }
        } else {
            const double f = 1.0 / mu;
            for (int32_t j = 0; j < it.p; ++j) {
                const double scaled = w[j] * mu;
                const double step = grad[j] * rho;
                const double wJ = clampAt(scaled - step, lambda) * f;
                moved = moved || differ(wJ, w[j]);
                w[j] = wJ;
            }
        }
        return !moved;
    }
};

}  // namespace

}  // namespace marginfit::detail

extern "C" {

MARGINFIT_API int32_t lineariadmm(const int32_t* nSample, const int32_t* nFeature, const double* X,
                                  const double* y, const double* Dt, const double* mu, const double* lambda,
                                  const double* rho, const int32_t* mode, const double* tol, double* result) {
    using namespace marginfit::detail;
    return solveLinear<GradientStep>({X, y, Dt}, {nSample, nFeature, mu, lambda, rho, mode, tol, result}, nullptr,
                                     nullptr);
}

MARGINFIT_API int32_t lineariadmmctl(const int32_t* nSample, const int32_t* nFeature, const double* X,
                                     const double* y, const double* Dt, const double* mu, const double* lambda,
                                     const double* rho, const int32_t* mode, const double* tol, double* result,
                                     const lbSolverControl* control, lbSolverReport* report) {
    using namespace marginfit::detail;
    return solveLinear<GradientStep>({X, y, Dt}, {nSample, nFeature, mu, lambda, rho, mode, tol, result}, control,
                                     report);
}

}  // extern "C"
