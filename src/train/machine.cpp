// One binary machine through the extended entry points (see machine.h).
#include "machine.h"

#include <marginfit.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.h"

namespace marginfit::train {

namespace {

struct MonitorContext {
    const ProgressFn* fn;
    int64_t offset;
};

int32_t monitorThunk(const lbProgress* progress, void* params) {
    auto* ctx = static_cast<MonitorContext*>(params);
    return (*ctx->fn)(ctx->offset + progress->iteration, *progress) ? 1 : 0;
}

std::string statusText(int status) {
    switch (status) {
        case LB_STATUS_CONVERGED: return "converged";
        case LB_STATUS_UNCHANGED: return "unchanged iterate";
        case LB_STATUS_MAX_ITER: return "iteration limit";
        case LB_STATUS_STOPPED: return "stopped";
        case LB_STATUS_REFUSED: return "refused";
        case LB_STATUS_NO_WORKSPACE: return "no workspace";
    }
    return "unknown";
}

void copyReport(const lbSolverReport& r, MachineResult& m) {
    m.status = r.status;
    m.rNorm = r.rNorm;
    m.epsPri = r.epsPri;
    m.sNorm = r.sNorm;
    m.epsDual = r.epsDual;
    m.changeRatio = r.changeRatio;
}

}  // namespace

void checkRan(const lbSolverReport& rep, Solver solver) {
    if (rep.status == LB_STATUS_STOPPED) fail(Status::Cancelled, "training cancelled");
    if (!rep.resultWritten) {
        if (rep.status == LB_STATUS_NO_WORKSPACE)
            fail(Status::NoMemory, solverEntry(solver) + " did not run: no workspace");
        fail(Status::Internal, solverEntry(solver) + " did not run: " + statusText(rep.status));
    }
}


double balancedRho(bool exact, const lbSolverReport& rep, double rho) {
    const double a = exact ? rep.rNorm : rep.rNorm / rep.epsPri;
    const double b = exact ? rep.sNorm : rep.sNorm / rep.epsDual;
    if (a > kBalance * b) return rho * kRhoFactor;
    if (b > kBalance * a) return rho / kRhoFactor;
    return rho;
}

bool rebalance(bool exact, const lbSolverReport& rep, double& rho, double* u, int64_t n) {
    const double next = balancedRho(exact, rep, rho);
    if (next == rho) return false;
    const double f = rho / next;
    for (int64_t i = 0; i < n; ++i) u[i] = u[i] * f;
    rho = next;
    return true;
}

void objectiveParts(const double* Dt, int64_t n, int64_t P, const double* w, const double* u,
                    double rho, double C, double& hinge, double& alphaSum, double* v) {
    hinge = 0.0;
    alphaSum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double* d = Dt + P * i;  // row i of D
        double margin = 0.0;
        for (int64_t j = 0; j < P; ++j) margin = margin + d[j] * w[j];
        hinge = hinge + std::max(0.0, 1.0 - margin);
        const double a = dualEstimate(u[i], rho, C);
        alphaSum = alphaSum + a;
        for (int64_t j = 0; j < P; ++j) v[j] = v[j] + d[j] * a;
    }
}

void objectiveAndGap(const double* w, int64_t P, double hinge, double alphaSum, const double* v,
                     double C, double& primal, double& dual, double& gap) {
    double ww = 0.0, vv = 0.0;
    for (int64_t j = 0; j < P; ++j) ww = ww + w[j] * w[j];
    for (int64_t j = 0; j < P; ++j) vv = vv + v[j] * v[j];
    primal = 0.5 * ww + C * hinge;
    dual = alphaSum - 0.5 * vv;
    gap = dual > 0.0 ? (primal - dual) / dual : std::numeric_limits<double>::infinity();
}

MachineResult solveLinear(const LinearShared& shared, const std::vector<double>& y,
                          const SolveSettings& s, const WarmStart& warm,
                          const ProgressFn& progress, int64_t monitorEvery) {
    const int64_t n = shared.n, P = shared.P;
    const double* Z = shared.Z;
    const std::vector<double> Dt = labelScaledTranspose(Z, n, P, y.data());
    const int32_t n32 = static_cast<int32_t>(n), P32 = static_cast<int32_t>(P);
    const bool exact = s.solver == Solver::Linear;
    const int32_t mode = exact ? 1 : 2;
    const double lambda = 1.0 / (2.0 * s.C);

    // State: w (P), slack (n), surplus (n), u (n), rNorm, sNorm, epsPri, epsDual.
    std::vector<double> state(static_cast<size_t>(MARGINFIT_LINEAR_STATE_LENGTH(n, P)), 0.0);
    double* w0 = state.data();
    double* slack = w0 + P;
    double* surplus = slack + n;
    double* u = surplus + n;
    bool haveState = false, fresh = false;
    if (warm.state.size() == state.size()) {
        // A previous solve's state; its scaled dual rescaled to this solve's rho. The
        // stopping test starts afresh: tol, C or rho may differ.
        state = warm.state;
        w0 = state.data();
        slack = w0 + P;
        surplus = slack + n;
        u = surplus + n;
        const double f = warm.stateRho / s.rho;
        if (f != 1.0)
            for (int64_t i = 0; i < n; ++i) u[i] = u[i] * f;
        haveState = true;
        fresh = true;
    } else if (!warm.weights.empty()) {
        // From weights alone: the split variable that makes the primal residual zero,
        // z = D w - 1, split into its parts; u = 0.
        std::copy(warm.weights.begin(), warm.weights.end(), w0);
        for (int64_t i = 0; i < n; ++i) {
            const double* d = Dt.data() + P * i;
            double margin = 0.0;
            for (int64_t j = 0; j < P; ++j) margin = margin + d[j] * w0[j];
            const double z = margin - 1.0;
            slack[i] = std::max(-z, 0.0);
            surplus[i] = std::max(z, 0.0);
        }
        double* scalars = u + n;
        scalars[0] = scalars[1] = 10.0;
        scalars[2] = scalars[3] = s.tol;
        haveState = true;
        fresh = true;
    }

    MachineResult m;
    m.coef.assign(static_cast<size_t>(P), 0.0);
    double rho = s.rho;
    double tol = s.tol;
    int tightenings = 0;
    std::vector<double> M;
    double mu = 0.0;
    bool dirty = true;
    MonitorContext ctx{&progress, 0};
    for (;;) {
        if (dirty) {
            if (exact)
                M = updateMatrix(*shared.gram, P, 1.0 / (s.C * rho));
            else
                mu = kMuMargin * rho * shared.lambdaMax;
            dirty = false;
        }
        const int64_t remaining = s.maxIter - m.iterations;
        const bool adapting = s.autoRho && m.rhoChanges < kMaxRhoChanges;
        lbSolverControl ctl{};
        ctl.size = sizeof ctl;
        ctl.freshTest = fresh ? 1 : 0;
        ctl.maxIter = adapting ? std::min(kSegment, remaining) : remaining;
        if (progress) {
            ctx.offset = m.iterations;
            ctl.monitor = monitorThunk;
            ctl.monitorParams = &ctx;
            ctl.monitorEvery = monitorEvery;
        }
        ctl.warmStart = haveState ? state.data() : nullptr;
        ctl.finalState = state.data();
        lbSolverReport rep{};
        rep.size = sizeof rep;
        if (exact)
            linearadmmctl(&n32, &P32, Z, y.data(), Dt.data(), M.data(), &lambda, &rho, &mode, &tol,
                          m.coef.data(), &ctl, &rep);
        else
            lineariadmmctl(&n32, &P32, Z, y.data(), Dt.data(), &mu, &lambda, &rho, &mode, &tol,
                           m.coef.data(), &ctl, &rep);
        checkRan(rep, s.solver);
        m.iterations += rep.iterations;
        copyReport(rep, m);
        haveState = true;
        fresh = false;
        const bool ruleHeld = rep.status == LB_STATUS_CONVERGED || rep.status == LB_STATUS_UNCHANGED;
        if (ruleHeld || m.iterations >= s.maxIter) {
            double hinge = 0, alphaSum = 0;
            std::vector<double> v(static_cast<size_t>(P), 0.0);
            objectiveParts(Dt.data(), n, P, m.coef.data(), u, rho, s.C, hinge, alphaSum, v.data());
            objectiveAndGap(m.coef.data(), P, hinge, alphaSum, v.data(), s.C, m.objective, m.dual, m.gap);
            m.gapReached = s.gap == 0.0 || m.gap <= s.gap;
            if (!ruleHeld) {
                m.limitReached = true;
                break;
            }
            if (m.gapReached || rep.status == LB_STATUS_UNCHANGED || tightenings >= kMaxTighten) break;
            if (m.iterations >= s.maxIter) {
                m.limitReached = true;
                break;
            }
            tol = tol / 10.0;
            ++tightenings;
            fresh = true;
            continue;
        }
        if (!adapting) continue;  // cannot happen: a non-adapting call runs to the end
        if (rebalance(exact, rep, rho, u, n)) {
            ++m.rhoChanges;
            dirty = true;
            fresh = true;
        }
    }
    m.rho = rho;
    m.tolUsed = tol;
    m.state = std::move(state);
    return m;
}

MachineResult solveKernel(const KernelShared& shared, const std::vector<double>& y,
                          const SolveSettings& s, const WarmStart& warm,
                          const ProgressFn& progress, int64_t monitorEvery) {
    const int64_t n = shared.n;
    const std::vector<double>& k = *shared.k;
    std::vector<double> K(static_cast<size_t>(n * n));
    for (int64_t c = 0; c < n; ++c)
        for (int64_t r = 0; r < n; ++r)
            K[static_cast<size_t>(r + n * c)] =
                y[static_cast<size_t>(r)] * y[static_cast<size_t>(c)] * k[static_cast<size_t>(r + n * c)];
    const int32_t n32 = static_cast<int32_t>(n);
    const double mu = kMuMargin * shared.lambdaMax;
    const double rho = s.autoRho ? kKernelRhoOverMu * mu : s.rho;
    const double lambda = 1.0 / s.C;
    const double tol = s.tol;

    std::vector<double> state(static_cast<size_t>(MARGINFIT_KERNEL_STATE_LENGTH(n)), 0.0);
    lbSolverControl ctl{};
    ctl.size = sizeof ctl;
    ctl.maxIter = s.maxIter;
    if (warm.state.size() == state.size()) {
        // x, xPrev, u of a previous solve; u rescaled to this rho, the test afresh.
        state = warm.state;
        const double f = warm.stateRho / rho;
        if (f != 1.0)
            for (int64_t i = 2 * n; i < 3 * n; ++i) state[static_cast<size_t>(i)] = state[static_cast<size_t>(i)] * f;
        ctl.warmStart = state.data();
        ctl.freshTest = 1;
    }
    ctl.finalState = state.data();
    MonitorContext ctx{&progress, 0};
    if (progress) {
        ctl.monitor = monitorThunk;
        ctl.monitorParams = &ctx;
        ctl.monitorEvery = monitorEvery;
    }
    MachineResult m;
    m.coef.assign(static_cast<size_t>(n), 0.0);
    lbSolverReport rep{};
    rep.size = sizeof rep;
    kerneliadmmctl(&n32, K.data(), &mu, &lambda, &rho, &tol, m.coef.data(), &ctl, &rep);
    checkRan(rep, Solver::Kernel);
    m.iterations = rep.iterations;
    copyReport(rep, m);
    m.limitReached = rep.status == LB_STATUS_MAX_ITER;
    m.rho = rho;
    m.tolUsed = tol;
    m.state = state;
    // The solver's objective 1/2 x'Kx - sum x.
    double quad = 0.0, lin = 0.0;
    for (int64_t c = 0; c < n; ++c) {
        const double* col = K.data() + n * c;
        double kx = 0.0;
        for (int64_t r = 0; r < n; ++r) kx = kx + col[r] * m.coef[static_cast<size_t>(r)];
        quad = quad + m.coef[static_cast<size_t>(c)] * kx;
        lin = lin + m.coef[static_cast<size_t>(c)];
    }
    m.objective = 0.5 * quad - lin;
    m.dual = std::numeric_limits<double>::quiet_NaN();
    m.gap = std::numeric_limits<double>::quiet_NaN();
    return m;
}

}  // namespace marginfit::train
