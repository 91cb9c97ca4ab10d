// Reading the control record, writing the report and the monitor's progress.
#include "solvers/controls.h"

#include <limits>

namespace marginfit::detail {

ControlsRefusal refuseControls(const lbSolverControl* control, bool centerAllowed, int32_t nSample) {
    if (control == nullptr) return ControlsRefusal::None;
    if (control->size < kControlSizeFirst) return ControlsRefusal::Size;
    if (control->maxIter < 0 || control->monitorEvery < 0) return ControlsRefusal::NegativeCount;
    const double weight = control->centerWeight;
    // Written so that NaN fails too.
    if (!(weight >= 0.0)) return ControlsRefusal::CenterWeight;
    if (weight != 0.0 && (control->center == nullptr || !centerAllowed)) {
        return ControlsRefusal::CenterWeight;
    }
    if (control->size >= LB_SOLVER_CONTROL_SIZE_V2 && control->sampleWeight != nullptr) {
        const double* c = control->sampleWeight;
        for (int32_t i = 0; i < nSample; ++i) {
            // Written so that NaN fails too; -0.0 is not above zero.
            if (!(c[i] > 0.0 && c[i] <= std::numeric_limits<double>::max())) {
                return ControlsRefusal::SampleWeight;
            }
        }
    }
    return ControlsRefusal::None;
}

bool readControls(const lbSolverControl* control, bool centerAllowed, int32_t nSample, Controls& out) {
    if (refuseControls(control, centerAllowed, nSample) != ControlsRefusal::None) return false;
    if (control == nullptr) return true;
    const double weight = control->centerWeight;

    out.maxIter = control->maxIter;
    out.monitor = control->monitor;
    out.monitorParams = control->monitorParams;
    out.monitorEvery = control->monitorEvery;
    out.warmStart = control->warmStart;
    out.freshTest = control->freshTest != 0;
    out.finalState = control->finalState;
    if (weight != 0.0) {
        out.center = control->center;
        out.centerWeight = weight;
    }
    if (control->size >= LB_SOLVER_CONTROL_SIZE_V2) out.sampleWeight = control->sampleWeight;
    return true;
}

void fillWeightedThresholds(const double* sampleWeight, double divisor, bool negated, lbVector* out) {
    for (int32_t i = 0; i < out->size; ++i) {
        const double share = sampleWeight[i] / divisor;
        out->data[i] = negated ? -share : share;
    }
}

int32_t Outcome::finish(int32_t status, int64_t iterations, const Quantities& quantities,
                        bool resultWritten) const {
    if (report_ != nullptr) {
        report_->status = status;
        report_->iterations = iterations;
        report_->rNorm = quantities.rNorm;
        report_->epsPri = quantities.epsPri;
        report_->sNorm = quantities.sNorm;
        report_->epsDual = quantities.epsDual;
        report_->changeRatio = quantities.changeRatio;
        report_->tol = quantities.tol;
        report_->resultWritten = resultWritten ? 1 : 0;
    }
    return status == LB_STATUS_CONVERGED || status == LB_STATUS_UNCHANGED ? 1 : 0;
}

int32_t Monitor::call(int64_t done, const Quantities& quantities, int32_t last) const {
    lbProgress progress{};
    progress.iteration = done;
    progress.rNorm = quantities.rNorm;
    progress.epsPri = quantities.epsPri;
    progress.sNorm = quantities.sNorm;
    progress.epsDual = quantities.epsDual;
    progress.changeRatio = quantities.changeRatio;
    progress.tol = quantities.tol;
    progress.last = last;
    return monitor_(&progress, params_);
}

}  // namespace marginfit::detail
