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
 *
 * Everything but the weight step is the sparse core's (solveLinearCsr, csr.h): this
 * file holds the step, its workspace, where it stands in the iteration, and the
 * entry points.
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

// The pass with grad, which takes the proximal gradient step as it hands w back.
struct GradientStep {
    // The vectors of n, then of p, in the order of allocation.
    // clang-format off
    enum class Slot {
        slack, surplus, u,
        // The copy the cycle guard compares against.
        slackSaved, surplusSaved, uSaved,
        // Weighted samples only: their thresholds.
        thresholds,
        // w and the three vectors after it hold the pass's records (csr.h), which
        // may reach into wSaved while the pass runs.
        w = kSecondBlock, wSaved = kSecondBlock + kRecord,
        end
    };
    // clang-format on
    static const CsrMessages& messages() { return kLinearIAdmmCsrMessages; }
    static constexpr bool kCentreInModeTwo = true;
    static constexpr LargestOf kPairing = LargestOf::OnesFirst;
    static int32_t pCount(int32_t /*mode*/, int32_t /*p*/) {
        return static_cast<int32_t>(Slot::end) - kSecondBlock;
    }

    GradientStep(const CsrData& /*data*/, const LinearArgs& args, const Controls& controls, Workspace& /*ws*/)
        : mu(*args.stepArg),
          lambda(*args.lambda),
          rho(*args.rho),
          mode(*args.mode),
          center(controls.center),
          centerWeight(controls.centerWeight) {}

    bool iterate(const RowPass& pass, PassTotals& totals) const {
        bool moved = false;
        if (mode == 2) {
            // With k = 0 the centred step would be the plain one only up to the sign
            // of zeros, hence the branch (as in the dense body).
            const bool centred = centerWeight != 0.0;
            const double f = centred ? 1.0 / (((lambda + lambda) + mu) + centerWeight)
                                     : 1.0 / ((lambda + lambda) + mu);
            totals = pass.run(true, [&](int64_t j, double wJ, double gradJ) {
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
            totals = pass.run(true, [&](int64_t, double wJ, double gradJ) {
                const double scaled = wJ * mu;
                const double step = gradJ * rho;
                const double next = clampAt(scaled - step, lambda) * f;
                moved = moved || differ(next, wJ);
                return next;
            });
        } else {
            totals = pass.run(false, [](int64_t, double wJ, double) { return wJ; });
        }
        return !moved;
    }

    const double mu;
    const double lambda;
    const double rho;
    const int32_t mode;
    const double* center;
    const double centerWeight;
};

}  // namespace

}  // namespace marginfit::detail

extern "C" {

MARGINFIT_API int32_t lineariadmmcsr(const int32_t* nSample, const int32_t* nFeature, const int64_t* rowStart,
                                     const int32_t* column, const double* value, const double* y, const double* mu,
                                     const double* lambda, const double* rho, const int32_t* mode,
                                     const double* tol, double* result, const lbSolverControl* control,
                                     lbSolverReport* report) {
    using namespace marginfit::detail;
    return solveLinearCsr<GradientStep>({rowStart, column, value, y},
                                        {nSample, nFeature, mu, lambda, rho, mode, tol, result}, control, report);
}

}  // extern "C"
