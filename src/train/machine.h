// One binary machine, solved through the extended entry points: the automatic rho
// schedule of the linear solvers, the duality-gap check, the kernel solver's call.
//
// Linear solvers:
//   segments of kSegment iterations (maxIter), each warm-started from the last one's
//   final state. After a segment that ended at its limit, a and b are compared:
//     lineariadmm  a = rNorm / epsPri, b = sNorm / epsDual
//     linearadmm   a = rNorm,          b = sNorm
//   a > 10 b: rho *= 2; b > 10 a: rho /= 2 (at most kMaxRhoChanges times). A change
//   rescales the scaled dual, u *= rho_old / rho_new, recomputes mu or updateMatrix,
//   and starts the next segment with freshTest. Otherwise the next segment continues
//   the state exactly. A fixed rho runs the same loop without changes.
//   The solve ends when the solver's rule holds and the relative duality gap is at most
//   the target; a rule that holds with a larger gap divides tol by 10 (at most
//   kMaxTighten times) and continues with freshTest.
//   With polish (the default), the solution is polished (polish.h) and certified at
//   checkpoints: after the first segment, then each time ADMM has doubled its
//   iterations, and at the end; the first polish certified at the gap target ends the
//   machine. The machine returns the weights with the smallest certified gap.
// Kernel solver: rho = 0.1 mu under auto; one call limited to maxIter passes, its
//   coefficients then certified by kernelFigures' gap (not converged above the target).
#pragma once

#include <marginfit.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "certify.h"
#include "prepare.h"

namespace marginfit::train {

inline constexpr int64_t kSegment = 50;
inline constexpr double kRhoFactor = 2.0;
inline constexpr double kBalance = 10.0;
inline constexpr int kMaxRhoChanges = 32;
inline constexpr int kMaxTighten = 6;
inline constexpr double kInitialRho = 1.0;
inline constexpr double kKernelRhoOverMu = 0.1;
// The kernel solver's gap target by default. Its problem has no lower bound on x and
// its tol stops early on purpose, so the SVM gap of its coefficients stays large on
// good fits (the bundled data at C from 0.1 to 100: 1.1 to 360 with rbf, 8 to 100
// with poly of degree 3, up to 650 with the linear kernel), while a solve that hardly
// left x = 0 (poly of degree 6 or more on standardised breast cancer, 42% held out)
// is at 6e3 and beyond.
inline constexpr double kDefaultKernelGap = 1e3;
// A polish may spend the multiply-adds of this many ADMM iterations at least, and of
// as many as ADMM has run so far otherwise.
inline constexpr int64_t kPolishMinIterations = 200;
// Rows at least as wide as they are many start with dual coordinate descent over every
// sample, which may spend the multiply-adds of this many ADMM iterations: on such
// problems it is the faster way to the optimum by far (a 39830 x 262144 text problem
// at C = 1: 26 s certified, against 63 s when ADMM took over after 200).
inline constexpr int64_t kWideDescentIterations = 4000;

struct SolveSettings {
    Solver solver = Solver::Linearized;
    double C = 1.0;
    double tol = 1e-4;
    double gap = 1e-9;   // the relative duality gap target; 0: the solver's rule alone (no polish)
    bool polish = true;  // linear solvers: polish at checkpoints (see above)
    int64_t maxIter = 1000000;
    bool autoRho = true;
    double rho = kInitialRho;  // fixed rho, or the starting rho of the schedule
};

// Rows held row-major (kernel features) serve the polish and descent as they are. ADMM
// needs them column-major too, with mu's eigenvalue or the linear solver's Gram matrix:
// those are made when a machine first runs ADMM, once for every machine.
class DenseOnDemand {
public:
    DenseOnDemand(const double* rows, int64_t n, int64_t P, Solver solver)
        : rows_(rows), n_(n), P_(P), solver_(solver) {}
    struct Parts {
        std::vector<double> Z;     // n x P column-major
        double lambdaMax = 1.0;    // linearized solver
        std::vector<double> gram;  // linear solver
    };
    // Safe from several machines at once; the first caller builds.
    const Parts& get();

private:
    const double* rows_;
    int64_t n_, P_;
    Solver solver_;
    std::once_flag once_;
    Parts parts_;
};

// What a linear machine needs; shared, read-only, by every machine of one training.
struct LinearShared {
    int64_t n = 0, P = 0;
    const double* Z = nullptr;                  // n x P column-major (NULL when sparseZ is set)
    const std::vector<double>* gram = nullptr;  // Z^T Z, linearadmm only
    double lambdaMax = 1.0;                     // largest eigenvalue of Z^T Z
    const Csr* sparseZ = nullptr;               // Z's rows, sparse
    // Z's rows, row-major (Z, gram and lambdaMax are then left to onDemand).
    const double* rowsZ = nullptr;
    DenseOnDemand* onDemand = nullptr;
    bool descentFirst = false;  // start with dual coordinate descent, as for wide rows
    // Sample weights c_i (n values, weights.h), or NULL: sample i's C is C c_i.
    const double* factors = nullptr;
};

struct KernelShared {
    int64_t n = 0;
    const std::vector<double>* k = nullptr;  // unlabelled kernel matrix, n x n
    double lambdaMax = 1.0;
    const double* factors = nullptr;  // as LinearShared's: x_i <= C c_i
};

// Progress of one machine: (iterations so far in this machine, progress record);
// returning true stops the solve, which then ends in Error Cancelled.
using ProgressFn = std::function<bool(int64_t, const lbProgress&)>;

struct MachineResult {
    std::vector<double> coef;   // w (P) or x (n)
    std::vector<double> state;  // the final state (for a later warm start)
    double rho = 0;
    int64_t iterations = 0;
    int rhoChanges = 0;
    int status = 0;  // LB_STATUS_…, of the last call
    bool limitReached = false;
    bool gapReached = true;  // the gap target was met
    double tolUsed = 0;      // the solver tol at the end (after any tightening)
    double rNorm = 0, epsPri = 0, sNorm = 0, epsDual = 0, changeRatio = 0;
    double objective = 0;    // linear: primal 1/2 |w|^2 + C sum hinge; kernel: 1/2 x'Kx - sum x
    double dual = 0;         // the dual bound
    double gap = 0;          // linear: (objective - dual) / dual, certified; kernel: kernelFigures' gap
    bool polished = false;   // linear: coef came from the polish, not from ADMM
    int polishAttempts = 0;  // linear: polishes tried
};

// Where a warm-started solve begins: a previous solve's final state (same samples),
// or, for the linear solvers, its weights alone. Empty: a cold start.
struct WarmStart {
    std::vector<double> state;    // the solver's state array
    double stateRho = 0;          // the rho that state's scaled dual belongs to
    std::vector<double> weights;  // linear: w (P), used when state is empty
};

// y: +1 / -1 labels of this machine.
MachineResult solveLinear(const LinearShared& shared, const std::vector<double>& y, const SolveSettings& settings,
                          const WarmStart& warm, const ProgressFn& progress, int64_t monitorEvery);

MachineResult solveKernel(const KernelShared& shared, const std::vector<double>& y, const SolveSettings& settings,
                          const WarmStart& warm, const ProgressFn& progress, int64_t monitorEvery);

// The schedule's rho after a segment that ended at its limit with `report`.
double balancedRho(bool exact, const lbSolverReport& report, double rho);

// One step of the schedule on a solver state: when balancedRho moves rho, the scaled
// dual u (n values) is rescaled by rho_old / rho_new, so the unscaled dual rho u stays
// (exactly: the factor is a power of 2), and rho takes the new value. Returns whether
// rho changed.
bool rebalance(bool exact, const lbSolverReport& report, double& rho, double* u, int64_t n);

// The kernel solver's figures for its coefficients x, with K = diag(y) k diag(y) (n x n,
// column-major) and c_i = factors[i] (1 each when NULL):
//   objective  1/2 x'Kx - sum x, the solver's own
//   primal     P(v) = 1/2 v'Kv + C sum_i c_i max(0, 1 - (Kv)_i) (the hinge of the
//              decision values, no intercept), the smaller of P(x) and P(a), with a
//              the x clamped into the SVM dual's box [0, C c_i]
//   dual       D(v) = sum v - 1/2 v'Kv, the larger of D(a) and D(t a), t = sum a / a'Ka
//              when that is below 1 (the best multiple of a, still in the box)
//   gap        (primal - dual) / dual, infinite when the dual is not positive.
// The solver has no lower bound on x, so even a good fit keeps a gap far above the
// linear solvers' (see kDefaultKernelGap).
struct KernelFigures {
    double objective = 0;
    Certificate certificate;
};
KernelFigures kernelFigures(const double* K, int64_t n, const double* x, double C, const double* factors);

// Error Cancelled for a solve the progress callback stopped; NoMemory or Internal for
// one that wrote no result.
void checkRan(const lbSolverReport& report, Solver solver);

}  // namespace marginfit::train
