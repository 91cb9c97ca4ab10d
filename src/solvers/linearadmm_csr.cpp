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
void weightBlock(const CsrRows& X, const double* y, const double* U, bool every, const double* t, int32_t r0,
                 int32_t len, double* slab, double* w) {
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

void takeWeightStep(const CsrRows& X, const double* y, const double* U, bool every, const double* t, double* slab,
                    double* w) {
    for (int32_t r0 = 0; r0 < X.p; r0 += kWeightBlock) {
        const int32_t len = X.p - r0 < kWeightBlock ? X.p - r0 : kWeightBlock;
        if (len == kWeightBlock) {
            weightBlock<kWeightBlock>(X, y, U, every, t, r0, len, slab, w);
        } else {
            weightBlock<0>(X, y, U, every, t, r0, len, slab, w);
        }
    }
}

// The exact weight step on X in rows, then the pass without grad.
struct ExactStep {
    // The vectors of n, then of p, in the order of allocation.
    // clang-format off
    enum class Slot {
        slack, surplus, u,
        // The copy the cycle guard compares against.
        slackSaved, surplusSaved, uSaved,
        // The weight step's right-hand side; then, for weighted samples only, their
        // thresholds.
        t, thresholds,
        // w before the weight step, for the test of a repeated iterate. w and the
        // three vectors after it hold the pass's records (csr.h), which take
        // wBefore's storage once it has been compared and may reach into wSaved.
        w = kSecondBlock, wBefore, wSaved = kSecondBlock + kRecord,
        // The weight step's slab: as many vectors of p as rows of updateMatrix in
        // one block of the step, back to back.
        slab
    };
    // clang-format on
    static const CsrMessages& messages() { return kLinearAdmmCsrMessages; }
    static constexpr bool kCentreInModeTwo = false;
    static constexpr LargestOf kPairing = LargestOf::MarginFirst;
    static bool weightStepIn(int32_t mode) { return mode == 1 || mode == 2; }
    static int32_t slabRows(int32_t mode, int32_t p) {
        return weightStepIn(mode) ? (p < kWeightBlock ? p : kWeightBlock) : 0;
    }
    static int32_t pCount(int32_t mode, int32_t p) {
        return static_cast<int32_t>(Slot::slab) - kSecondBlock + slabRows(mode, p);
    }

    ExactStep(const CsrData& data, const LinearArgs& args, const Controls& /*controls*/, Workspace& ws)
        : updateMatrix(args.stepArg),
          weightStep(weightStepIn(*args.mode)),
          // The dense body reads updateMatrix only for the weight step.
          everyColumn(weightStep &&
                      !allFinite(static_cast<int64_t>(*args.nFeature) * *args.nFeature, updateMatrix)),
          y(data.y),
          t(ws.vec(Slot::t)),
          w(ws.vec(Slot::w)),
          wBefore(ws.vec(Slot::wBefore)),
          slab(slabRows(*args.mode, *args.nFeature) > 0 ? ws.vec(Slot::slab).data : nullptr) {}

    bool iterate(const RowPass& pass, PassTotals& totals) const {
        bool wSame = true;
        if (weightStep) {
            for (int32_t i = 0; i < pass.X.n; ++i) {
                t.data[i] = ((1.0 - pass.slack[i]) + pass.surplus[i]) - pass.u[i];
            }
            lbVectorCopy(w, &wBefore);
            takeWeightStep(pass.X, y, updateMatrix, everyColumn, t.data, slab, w.data);
            wSame = sameBits(w, wBefore);
        }
        totals = pass.run(false, [](int64_t, double wJ, double) { return wJ; });
        return wSame;
    }

    const double* updateMatrix;
    bool weightStep;
    bool everyColumn;
    const double* y;
    lbVector& t;
    lbVector& w;
    lbVector& wBefore;
    double* slab;
};

}  // namespace

}  // namespace marginfit::detail

extern "C" {

MARGINFIT_API int32_t linearadmmcsr(const int32_t* nSample, const int32_t* nFeature, const int64_t* rowStart,
                                    const int32_t* column, const double* value, const double* y,
                                    const double* updateMatrix, const double* lambda, const double* rho,
                                    const int32_t* mode, const double* tol, double* result,
                                    const lbSolverControl* control, lbSolverReport* report) {
    using namespace marginfit::detail;
    return solveLinearCsr<ExactStep>({rowStart, column, value, y},
                                     {nSample, nFeature, updateMatrix, lambda, rho, mode, tol, result}, control,
                                     report);
}

}  // extern "C"
