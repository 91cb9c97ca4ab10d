// One binary machine through the extended entry points (see machine.h).
#include "machine.h"

#include <marginfit.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "certify.h"
#include "error.h"
#include "polish.h"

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

KernelFigures kernelFigures(const double* K, int64_t n, const double* x, double C, const double* factors) {
    std::vector<double> a(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const double hi = factors ? C * factors[i] : C;
        const double v = x[i];
        a[static_cast<size_t>(i)] = v < 0.0 ? 0.0 : (hi < v ? hi : v);
    }
    // One pass over K (symmetric: column c is row c) for both points, x and a.
    double quadX = 0.0, sumX = 0.0, hingeX = 0.0, quadA = 0.0, sumA = 0.0, hingeA = 0.0;
    for (int64_t c = 0; c < n; ++c) {
        const double* col = K + n * c;
        double fx = 0.0, fa = 0.0;
        for (int64_t r = 0; r < n; ++r) {
            fx = fx + col[r] * x[r];
            fa = fa + col[r] * a[static_cast<size_t>(r)];
        }
        const double w = factors ? factors[c] : 1.0;
        quadX = quadX + x[c] * fx;
        sumX = sumX + x[c];
        if (1.0 - fx > 0.0) hingeX = hingeX + w * (1.0 - fx);
        quadA = quadA + a[static_cast<size_t>(c)] * fa;
        sumA = sumA + a[static_cast<size_t>(c)];
        if (1.0 - fa > 0.0) hingeA = hingeA + w * (1.0 - fa);
    }
    KernelFigures out;
    out.objective = 0.5 * quadX - sumX;
    Certificate& g = out.certificate;
    // Every w is a primal point: the model's own (x) and the clamped one (a); the
    // smaller value is the tighter bound.
    g.primal = std::min(0.5 * quadX + C * hingeX, 0.5 * quadA + C * hingeA);
    g.dual = sumA - 0.5 * quadA;
    // Clamping the negative entries away adds to a'Ka, often past sum a: the best
    // multiple t a (t = sum a / a'Ka, within (0, 1], so t a stays in the box) is a
    // dual point too, and the better bound is kept.
    if (quadA > 0.0 && sumA < quadA) {
        const double t = sumA / quadA;
        g.dual = std::max(g.dual, t * sumA - 0.5 * (t * t) * quadA);
    }
    g.gap = g.dual > 0.0 ? (g.primal - g.dual) / g.dual : std::numeric_limits<double>::infinity();
    return out;
}

void checkRan(const lbSolverReport& rep, Solver solver) {
    if (rep.status == LB_STATUS_STOPPED) fail(Status::Cancelled, "training cancelled");
    if (!rep.resultWritten) {
        if (rep.status == LB_STATUS_NO_WORKSPACE)
            fail(Status::NoMemory, solverEntry(solver) + " did not run: no workspace");
        fail(Status::Internal, solverEntry(solver) + " did not run: " + statusText(rep.status));
    }
}


const DenseOnDemand::Parts& DenseOnDemand::get() {
    std::call_once(once_, [&] {
        Parts p;
        p.Z.resize(static_cast<size_t>(n_ * P_));
        for (int64_t i = 0; i < n_; ++i)
            for (int64_t j = 0; j < P_; ++j) p.Z[static_cast<size_t>(i + n_ * j)] = rows_[P_ * i + j];
        if (solver_ == Solver::Linear)
            p.gram = gramMatrix(p.Z.data(), n_, P_);
        else
            p.lambdaMax = largestEigenvalueGram(p.Z.data(), n_, P_);
        parts_ = std::move(p);
    });
    return parts_;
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

namespace {

// The ADMM part of a linear machine: the solver's state, rho and its schedule, and
// what the polish reads of them (Dt, the scaled dual, rho) between segments.
class LinearAdmm {
public:
    LinearAdmm(const LinearShared& shared, const std::vector<double>& y, const SolveSettings& s,
               const WarmStart& warm, const ProgressFn& progress, int64_t monitorEvery);

    // Runs until the solver's rule holds at tol and the gap is at most gapTarget (0: the
    // rule alone), tightening tol by 10 up to kMaxTighten times, or until maxIter.
    // atSegment: called after every segment of at most kSegment iterations; returning
    // true ends the run there.
    void run(double tol, double gapTarget, const std::function<bool()>& atSegment = {});

    const LabelledRows& rows() const { return rows_; }
    // The state of weights w alone: the split variable that makes the primal residual
    // zero, z = D w - 1, split into its parts; the scaled dual u = -alpha / (C rho) of
    // alpha, or, without one, of the alpha the weights' margins imply (C inside the
    // margin, 0 beyond it).
    void startFrom(const double* w, const double* alpha);
    const double* u() const { return state_.data() + shared_.P + 2 * shared_.n; }
    const double* stateWeights() const { return state_.data(); }
    bool warm() const { return haveState_; }
    MachineResult& result() { return m_; }
    double rho() const { return rho_; }
    void finish() {
        m_.rho = rho_;
        m_.state = state_;
    }

private:
    const LinearShared& shared_;
    const std::vector<double>& y_;
    const SolveSettings& s_;
    const ProgressFn& progress_;
    const int64_t monitorEvery_;
    std::vector<double> Dt_;  // dense data only (rows: made when ADMM first runs)
    // The column-major rows, the Gram matrix and lambdaMax ADMM works with.
    const double* Z_ = nullptr;
    const std::vector<double>* gram_ = nullptr;
    double lambdaMax_ = 1.0;
    const LabelledRows rows_;
    const bool exact_;
    std::vector<double> state_;  // w (P), slack (n), surplus (n), u (n), 4 scalars
    bool haveState_ = false, fresh_ = false, dirty_ = true;
    double rho_;
    std::vector<double> M_;
    double mu_ = 0.0;
    MachineResult m_;
};

LinearAdmm::LinearAdmm(const LinearShared& shared, const std::vector<double>& y, const SolveSettings& s,
                       const WarmStart& warm, const ProgressFn& progress, int64_t monitorEvery)
    : shared_(shared),
      y_(y),
      s_(s),
      progress_(progress),
      monitorEvery_(monitorEvery),
      Dt_(shared.sparseZ || shared.rowsZ ? std::vector<double>()
                                         : labelScaledTranspose(shared.Z, shared.n, shared.P, y.data())),
      Z_(shared.Z),
      gram_(shared.gram),
      lambdaMax_(shared.lambdaMax),
      rows_((shared.sparseZ ? LabelledRows::sparse(*shared.sparseZ, y.data())
             : shared.rowsZ ? LabelledRows::rows(shared.rowsZ, y.data(), shared.n, shared.P)
                            : LabelledRows::dense(Dt_.data(), shared.n, shared.P))
                .weighted(shared.factors)),
      exact_(s.solver == Solver::Linear),
      state_(static_cast<size_t>(MARGINFIT_LINEAR_STATE_LENGTH(shared.n, shared.P)), 0.0),
      rho_(s.rho) {
    const int64_t n = shared.n, P = shared.P;
    if (warm.state.size() == state_.size()) {
        // A previous solve's state; its scaled dual rescaled to this solve's rho. The
        // stopping test starts afresh: tol, C or rho may differ.
        state_ = warm.state;
        double* u = state_.data() + P + 2 * n;
        const double f = warm.stateRho / s.rho;
        if (f != 1.0)
            for (int64_t i = 0; i < n; ++i) u[i] = u[i] * f;
        haveState_ = true;
        fresh_ = true;
    } else if (!warm.weights.empty()) {
        startFrom(warm.weights.data(), nullptr);
    }
    m_.coef.assign(static_cast<size_t>(P), 0.0);
}

void LinearAdmm::startFrom(const double* w, const double* alpha) {
    const int64_t n = shared_.n, P = shared_.P;
    double* w0 = state_.data();
    double* slack = w0 + P;
    double* surplus = slack + n;
    double* u = surplus + n;
    std::copy(w, w + P, w0);
    for (int64_t i = 0; i < n; ++i) {
        const double z = rows_.dot(i, w0) - 1.0;
        slack[i] = std::max(-z, 0.0);
        surplus[i] = std::max(z, 0.0);
        const double inside = shared_.factors ? -(shared_.factors[i] / rho_) : -1.0 / rho_;
        u[i] = alpha ? -(alpha[i] / s_.C) / rho_ : (z < 0.0 ? inside : 0.0);
    }
    double* scalars = u + n;
    scalars[0] = scalars[1] = 10.0;
    scalars[2] = scalars[3] = s_.tol;
    haveState_ = true;
    fresh_ = true;
}

void LinearAdmm::run(double tol, double gapTarget, const std::function<bool()>& atSegment) {
    const int64_t n = shared_.n, P = shared_.P;
    const int32_t n32 = static_cast<int32_t>(n), P32 = static_cast<int32_t>(P);
    const int32_t mode = exact_ ? 1 : 2;
    const double lambda = 1.0 / (2.0 * s_.C);
    double* u = state_.data() + P + 2 * n;
    MachineResult& m = m_;
    int tightenings = 0;
    MonitorContext ctx{&progress_, 0};
    if (shared_.rowsZ && Dt_.empty()) {
        const DenseOnDemand::Parts& parts = shared_.onDemand->get();
        Z_ = parts.Z.data();
        gram_ = &parts.gram;
        lambdaMax_ = parts.lambdaMax;
        Dt_ = labelScaledTranspose(Z_, n, P, y_.data());
    }
    for (;;) {
        if (dirty_) {
            if (exact_)
                M_ = updateMatrix(*gram_, P, 1.0 / (s_.C * rho_));
            else
                mu_ = kMuMargin * rho_ * lambdaMax_;
            dirty_ = false;
        }
        const int64_t remaining = s_.maxIter - m.iterations;
        if (remaining <= 0) {
            m.limitReached = true;
            break;
        }
        const bool adapting = s_.autoRho && m.rhoChanges < kMaxRhoChanges;
        lbSolverControl ctl{};
        ctl.size = sizeof ctl;
        ctl.freshTest = fresh_ ? 1 : 0;
        ctl.maxIter = adapting || atSegment ? std::min(kSegment, remaining) : remaining;
        if (progress_) {
            ctx.offset = m.iterations;
            ctl.monitor = monitorThunk;
            ctl.monitorParams = &ctx;
            ctl.monitorEvery = monitorEvery_;
        }
        ctl.warmStart = haveState_ ? state_.data() : nullptr;
        ctl.finalState = state_.data();
        ctl.sampleWeight = shared_.factors;
        lbSolverReport rep{};
        rep.size = sizeof rep;
        if (const Csr* Z = shared_.sparseZ) {
            if (exact_)
                linearadmmcsr(&n32, &P32, Z->start.data(), Z->column.data(), Z->value.data(), y_.data(), M_.data(),
                              &lambda, &rho_, &mode, &tol, m.coef.data(), &ctl, &rep);
            else
                lineariadmmcsr(&n32, &P32, Z->start.data(), Z->column.data(), Z->value.data(), y_.data(), &mu_,
                               &lambda, &rho_, &mode, &tol, m.coef.data(), &ctl, &rep);
        } else if (exact_) {
            linearadmmctl(&n32, &P32, Z_, y_.data(), Dt_.data(), M_.data(), &lambda, &rho_, &mode, &tol,
                          m.coef.data(), &ctl, &rep);
        } else {
            lineariadmmctl(&n32, &P32, Z_, y_.data(), Dt_.data(), &mu_, &lambda, &rho_, &mode, &tol, m.coef.data(),
                           &ctl, &rep);
        }
        checkRan(rep, s_.solver);
        m.iterations += rep.iterations;
        copyReport(rep, m);
        haveState_ = true;
        fresh_ = false;
        const bool ruleHeld = rep.status == LB_STATUS_CONVERGED || rep.status == LB_STATUS_UNCHANGED;
        if (ruleHeld || m.iterations >= s_.maxIter) {
            const Certificate c = certifyState(rows_, m.coef.data(), u, rho_, s_.C);
            m.objective = c.primal;
            m.dual = c.dual;
            m.gap = c.gap;
            m.gapReached = gapTarget == 0.0 || m.gap <= gapTarget;
            if (!ruleHeld) {
                m.limitReached = true;
                break;
            }
            if (m.gapReached || rep.status == LB_STATUS_UNCHANGED || tightenings >= kMaxTighten) break;
            if (m.iterations >= s_.maxIter) {
                m.limitReached = true;
                break;
            }
            tol = tol / 10.0;
            ++tightenings;
            fresh_ = true;
            continue;
        }
        if (atSegment && atSegment()) break;
        if (!adapting) continue;
        if (rebalance(exact_, rep, rho_, u, n)) {
            ++m.rhoChanges;
            dirty_ = true;
            fresh_ = true;
        }
    }
    m.tolUsed = tol;
}

}  // namespace

MachineResult solveLinear(const LinearShared& shared, const std::vector<double>& y, const SolveSettings& s,
                          const WarmStart& warm, const ProgressFn& progress, int64_t monitorEvery) {
    LinearAdmm admm(shared, y, s, warm, progress, monitorEvery);
    MachineResult& m = admm.result();
    if (!s.polish || s.gap == 0.0) {
        admm.run(s.tol, s.gap);
        admm.finish();
        return std::move(m);
    }
    // ADMM towards the target, polished at checkpoints: after the first segment, then
    // whenever ADMM has run as many iterations again as before the last attempt (so
    // failed attempts cost at most about what ADMM itself did), and once more at the
    // end. A polish whose gap reaches the target ends the machine. The weights with
    // the smallest certified gap are kept.
    const int64_t n = shared.n, P = shared.P;
    const double target = s.gap;
    std::vector<double> bestW, carried;  // the best polish's weights; where descent stopped
    Certificate best;
    best.gap = std::numeric_limits<double>::infinity();
    bool polished = false;
    int64_t lastAttempt = 0, nextAttempt = kSegment;
    auto attempt = [&](const double* w) {
        const double work = 2.0 * static_cast<double>(n) * static_cast<double>(P) *
                            static_cast<double>(
                                std::max<int64_t>(m.iterations - lastAttempt, kPolishMinIterations));
        lastAttempt = m.iterations;
        nextAttempt = std::max(2 * m.iterations, kSegment);
        PolishResult p = polishLinear(admm.rows(), w, admm.u(), admm.rho(), s.C, target,
                                      std::numeric_limits<double>::infinity(), work, &carried);
        ++m.polishAttempts;
        if (!p.w.empty() && p.certificate.gap < best.gap) {
            bestW = std::move(p.w);
            best = p.certificate;
            polished = true;
        }
        if (!p.resume.empty()) carried = std::move(p.resume);
        return best.gap <= target;
    };
    // A warm start may already be the optimum's neighbourhood: polish before any ADMM.
    bool done = admm.warm() && attempt(admm.stateWeights());
    // Rows at least as wide as they are many, and kernel features: dual coordinate
    // descent from alpha = 0 usually certifies the optimum before ADMM has run a segment. Its result becomes
    // the machine's state, so that a warm start from the model begins where it ended.
    if (!done && !admm.warm() && (P >= n || shared.descentFirst)) {
        const double work = 2.0 * static_cast<double>(n) * static_cast<double>(P) *
                            static_cast<double>(kWideDescentIterations);
        PolishResult p = polishByDescent(admm.rows(), std::vector<double>(static_cast<size_t>(n), 0.0), s.C,
                                         target, std::numeric_limits<double>::infinity(), work);
        ++m.polishAttempts;
        if (!p.w.empty()) {
            bestW = p.w;
            best = p.certificate;
            polished = true;
            admm.startFrom(p.w.data(), p.alpha.data());
        }
        carried = std::move(p.resume);
        done = best.gap <= target;
    }
    if (!done) admm.run(s.tol, target, [&] { return m.iterations >= nextAttempt && attempt(m.coef.data()); });
    // Unless a polish ended the run, ADMM's own weights are certified too.
    if (best.gap > target && (m.gap < best.gap || bestW.empty())) {
        bestW = m.coef;
        best = Certificate{m.objective, m.dual, m.gap};
        polished = false;
    }
    if (best.gap > target && lastAttempt != m.iterations) attempt(m.coef.data());
    const bool admmLimit = m.limitReached;
    m.coef = std::move(bestW);
    m.objective = best.primal;
    m.dual = best.dual;
    m.gap = best.gap;
    m.polished = polished;
    m.gapReached = best.gap <= target;
    m.limitReached = admmLimit && !m.gapReached;
    admm.finish();
    return std::move(m);
}

MachineResult solveKernel(const KernelShared& shared, const std::vector<double>& y, const SolveSettings& s,
                          const WarmStart& warm, const ProgressFn& progress, int64_t monitorEvery) {
    const int64_t n = shared.n;
    const std::vector<double>& k = *shared.k;
    std::vector<double> K(static_cast<size_t>(n * n));
    for (int64_t c = 0; c < n; ++c)
        for (int64_t r = 0; r < n; ++r)
            K[static_cast<size_t>(r + n * c)] = y[static_cast<size_t>(r)] * y[static_cast<size_t>(c)] *
                                                k[static_cast<size_t>(r + n * c)];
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
            for (int64_t i = 2 * n; i < 3 * n; ++i)
                state[static_cast<size_t>(i)] = state[static_cast<size_t>(i)] * f;
        ctl.warmStart = state.data();
        ctl.freshTest = 1;
    }
    ctl.finalState = state.data();
    ctl.sampleWeight = shared.factors;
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
    // The solver's own stop is a relative change, which can fire far from the optimum
    // (a poly kernel of high degree on standardised data stops near x = 0): the SVM's
    // duality gap says how far.
    const KernelFigures figures = kernelFigures(K.data(), n, m.coef.data(), s.C, shared.factors);
    m.objective = figures.objective;
    m.dual = figures.certificate.dual;
    m.gap = figures.certificate.gap;
    m.gapReached = s.gap == 0.0 || m.gap <= s.gap;
    return m;
}

}  // namespace marginfit::train
