// The records of the extended entry points, as the solvers read and write them: the
// refusals made before anything is allocated, the frozen sizes of each record's
// versions, the controls read from lbSolverControl (with the sample weights'
// thresholds), the report written to lbSolverReport and the progress a monitor
// receives in lbProgress.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "marginfit.h"

namespace marginfit::detail {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- Refusals ----------------------------------------------------------------

// Any argument pointer NULL: refused before one is read.
template <typename... Pointers>
bool anyNull(const Pointers*... pointers) {
    return ((pointers == nullptr) || ...);
}

// A zero lambda of either sign; NaN passes.
inline bool lambdaRefused(double lambda) { return lambda == 0.0; }
// A tol below zero could never satisfy a stopping test; -0.0 and NaN are not below.
inline bool tolRefused(double tol) { return tol < 0.0; }

// ---- Sizes and versions --------------------------------------------------------

// The size of the first version of each record, as the header fixes it. Frozen: when
// a record grows, these stay, so that callers built against the first version keep
// working. The assertions below are there to fail when a field is added: the one who
// adds it then moves the assertion to the grown size and checks that the new field
// begins at or after the first version's size. A field in the tail padding of
// lbSolverReport (after resultWritten, at 68) would leave the size of the first
// version and of the next the same, and the library could not tell them apart.
inline constexpr uint32_t kControlSizeFirst = LB_SOLVER_CONTROL_SIZE_V1;
inline constexpr uint32_t kReportSizeFirst = LB_SOLVER_REPORT_SIZE_V1;
inline constexpr uint32_t kProgressSizeFirst = LB_PROGRESS_SIZE_V1;
static_assert(sizeof(lbSolverControl) == LB_SOLVER_CONTROL_SIZE_V2,
              "lbSolverControl no longer has its second layout");
static_assert(offsetof(lbSolverControl, sampleWeight) >= kControlSizeFirst,
              "sampleWeight must lie after the first version's fields");
static_assert(sizeof(lbSolverReport) == kReportSizeFirst, "lbSolverReport no longer has its first layout");
static_assert(sizeof(lbProgress) == kProgressSizeFirst, "lbProgress no longer has its first layout");

// ---- Controls ------------------------------------------------------------------

// The controls as the loops use them; the defaults are the plain solver's behaviour.
struct Controls {
    int64_t maxIter = 0;
    lbMonitor monitor = nullptr;
    void* monitorParams = nullptr;
    int64_t monitorEvery = 0;
    const double* warmStart = nullptr;
    bool freshTest = false;
    double* finalState = nullptr;
    const double* center = nullptr;
    double centerWeight = 0.0;  // 0: no centre
    // n weights, each positive and finite; nullptr (or a first-version record): every
    // sample weighs 1, and the solvers keep their scalar thresholds.
    const double* sampleWeight = nullptr;
};

// Why `control` is refused, in the order of the checks: a size below the first
// version, a negative maxIter or monitorEvery, a centerWeight that is negative, NaN,
// or non-zero with a NULL center or where `centerAllowed` is false, then (from the
// second version's size on) one of the nSample sample weights that is not positive
// and finite. NULL is accepted. A record of the first version's size is never read
// beyond it: its caller's storage may end there.
enum class ControlsRefusal { None, Size, NegativeCount, CenterWeight, SampleWeight };
ControlsRefusal refuseControls(const lbSolverControl* control, bool centerAllowed, int32_t nSample);

// Reads `control` into `out`, or returns false when refuseControls refuses it.
bool readControls(const lbSolverControl* control, bool centerAllowed, int32_t nSample, Controls& out);

// The weights' thresholds of the proximal step, -(c_i / rho) for the linear solvers
// and c_i / lambda for the kernel solver: with c_i = 1 the bits of -1.0 / rho (IEEE
// division rounds symmetrically, so -(1 / rho) is -1 / rho) and of 1.0 / lambda.
void fillWeightedThresholds(const double* sampleWeight, double divisor, bool negated, lbVector* out);

// ---- Report and progress -------------------------------------------------------

// The stopping quantities a monitor and the report see; NaN where a solver has none.
struct Quantities {
    double rNorm = kNaN;
    double epsPri = kNaN;
    double sNorm = kNaN;
    double epsDual = kNaN;
    double changeRatio = kNaN;
    double tol = kNaN;
};

// Fills a report, when the caller gave a usable one, and turns a status into the
// entry point's return value.
class Outcome {
public:
    explicit Outcome(lbSolverReport* report) : report_(report) {}
    // A report too small for its first version is never written, and the call is
    // refused.
    bool reportUsable() const { return report_ == nullptr || report_->size >= kReportSizeFirst; }
    // Returns 1 for LB_STATUS_CONVERGED and LB_STATUS_UNCHANGED, 0 otherwise.
    int32_t finish(int32_t status, int64_t iterations = 0, const Quantities& quantities = {},
                   bool resultWritten = false) const;

private:
    lbSolverReport* report_;
};

// Calls the caller's monitor, if any: after every monitorEvery-th iteration while
// the loop runs, and once when it has ended.
class Monitor {
public:
    explicit Monitor(const Controls& controls)
        : monitor_(controls.monitor), params_(controls.monitorParams), every_(controls.monitorEvery) {}
    // After iteration `done`; true when the monitor asks to stop.
    bool periodic(int64_t done, const Quantities& quantities) const {
        if (monitor_ == nullptr || every_ == 0 || done % every_ != 0) return false;
        return call(done, quantities, 0) != 0;
    }
    // The closing call; its answer cannot change anything any more.
    void closing(int64_t done, const Quantities& quantities) const {
        if (monitor_ != nullptr) call(done, quantities, 1);
    }

private:
    int32_t call(int64_t done, const Quantities& quantities, int32_t last) const;
    lbMonitor monitor_;
    void* params_;
    int64_t every_;
};

}  // namespace marginfit::detail
