// Training: preparation, the machines on a thread pool, the model (see train.h).
#include "train.h"

#include <marginfit.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

#include "error.h"

namespace marginfit::tool {

namespace {

using Clock = std::chrono::steady_clock;

// The progress line on standard error: refreshed from the solvers' monitor calls at
// most ten times a second. It only displays; nothing it does reaches a solve.
class ProgressLine {
public:
    // train() constructs this after scaling and the matrix work, so the time displayed covers the
    // solves alone.
    ProgressLine(bool enabled, int64_t machines, bool kernel)
        : enabled_(enabled), machines_(machines), kernel_(kernel), start_(Clock::now()) {}

    void update(int64_t machine, int64_t iteration, const lbProgress& p) {
        if (!enabled_) return;
        // Solves on several threads report here; the lock keeps their lines whole and guards
        // lastDraw_, done_ and drawn_.
        std::lock_guard<std::mutex> guard(lock_);
        const auto now = Clock::now();
        if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
        lastDraw_ = now;
        const double t = std::chrono::duration<double>(now - start_).count();
        char line[256];
        char who[64] = "";
        // The prefix appears only with several machines and counts them from 1: "[3/10 done]
        // machine 5: " is machine index 4.
        if (machines_ > 1)
            std::snprintf(who, sizeof who, "[%lld/%lld done] machine %lld: ", static_cast<long long>(done_),
                          static_cast<long long>(machines_), static_cast<long long>(machine + 1));
        if (kernel_)
            std::snprintf(line, sizeof line, "\r%siter %lld  change %.2e (target %.1e)  %.1f s\x1b[K", who,
                          static_cast<long long>(iteration), p.changeRatio, p.tol, t);
        else
            std::snprintf(line, sizeof line,
                          "\r%siter %lld  r %.2e (target %.2e)  s %.2e (target %.2e)  %.1f s\x1b[K", who,
                          static_cast<long long>(iteration), p.rNorm, p.epsPri, p.sNorm, p.epsDual, t);
        std::fputs(line, stderr);
        std::fflush(stderr);
        drawn_ = true;
    }
    void machineDone() {
        std::lock_guard<std::mutex> guard(lock_);
        ++done_;
    }
    // Reads drawn_ without the lock, so it has to come after the parallel solves have ended.
    void finish() {
        if (enabled_ && drawn_) {
            std::fputs("\r\x1b[K", stderr);
            std::fflush(stderr);
        }
    }

private:
    bool enabled_;
    int64_t machines_;
    bool kernel_;
    Clock::time_point start_;
    Clock::time_point lastDraw_{};
    std::mutex lock_;
    int64_t done_ = 0;
    bool drawn_ = false;
};

// The order of the tests is the priority: a run that hit the iteration limit is reported as such
// even if it also missed the gap, and an unchanged iterate hides a missed gap.
std::string statusName(const MachineResult& r) {
    if (r.limitReached) return "iteration limit";
    if (r.status == LB_STATUS_UNCHANGED) return "converged (unchanged iterate)";
    if (!r.gapReached) return "converged (gap target not met)";
    return "converged";
}

}  // namespace

uint64_t SplitMix64::next() {
    // Only this addition changes the stored state; the steps below scramble a copy into the
    // output.
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

namespace {

// The shuffled samples of each class, in class order, from one generator.
std::vector<std::vector<int64_t>> shuffledByClass(const Classes& classes, int64_t n, uint64_t seed) {
    std::vector<std::vector<int64_t>> byClass(classes.names.size());
    for (int64_t i = 0; i < n; ++i) byClass[static_cast<size_t>(classes.of[static_cast<size_t>(i)])].push_back(i);
    // One generator serves all classes in turn, so a change in the size of an early class also
    // changes the shuffles of the later ones.
    SplitMix64 rng{seed};
    for (auto& members : byClass) {
        for (size_t i = members.size(); i-- > 1;) {
            // The range includes i itself, so a member may stay where it is; leaving i out would
            // rule out some orders.
            const size_t j = static_cast<size_t>(rng.next() % static_cast<uint64_t>(i + 1));
            std::swap(members[i], members[j]);
        }
    }
    return byClass;
}

}  // namespace

std::vector<int32_t> foldOf(const Classes& classes, int64_t n, int k, uint64_t seed) {
    std::vector<int32_t> fold(static_cast<size_t>(n), 0);
    int64_t offset = 0;
    for (const auto& members : shuffledByClass(classes, n, seed)) {
        for (size_t r = 0; r < members.size(); ++r)
            fold[static_cast<size_t>(members[r])] = static_cast<int32_t>((offset + static_cast<int64_t>(r)) % k);
        // The next class continues where this one stopped; restarting at 0 would pile the
        // remainders of all classes onto the low folds.
        offset += static_cast<int64_t>(members.size());
    }
    return fold;
}

std::vector<bool> holdoutOf(const Classes& classes, int64_t n, double fraction, uint64_t seed) {
    std::vector<bool> test(static_cast<size_t>(n), false);
    for (const auto& members : shuffledByClass(classes, n, seed)) {
        const size_t count = static_cast<size_t>(std::floor(fraction * static_cast<double>(members.size()) + 0.5));
        // The second bound matters when the fraction is above 1: the whole class becomes test and
        // the index stays in range.
        for (size_t r = 0; r < count && r < members.size(); ++r) test[static_cast<size_t>(members[r])] = true;
    }
    return test;
}

Dataset subset(const Dataset& data, const std::vector<int64_t>& rows) {
    Dataset d;
    d.path = data.path;
    d.format = data.format;
    d.n = static_cast<int64_t>(rows.size());
    d.p = data.p;
    d.labelText = data.labelText;
    d.labelColumn = data.labelColumn;
    d.featureNames = data.featureNames;
    // Features are stored one after another, each with d.n values, so the stride is the subset's
    // row count and not the source's.
    d.x.resize(static_cast<size_t>(d.n * d.p));
    for (int64_t j = 0; j < d.p; ++j)
        for (int64_t r = 0; r < d.n; ++r) d.x[static_cast<size_t>(r + d.n * j)] = data.at(rows[static_cast<size_t>(r)], j);
    for (int64_t r : rows) {
        if (data.labelled()) d.label.push_back(data.label[static_cast<size_t>(r)]);
        // Rows keep their line entries from the source data instead of being renumbered.
        d.lineOf.push_back(data.lineOf[static_cast<size_t>(r)]);
    }
    return d;
}

// Runs in a fixed order: check the sizes, take over a warm start, scale, build the matrices that
// do not depend on the labels, solve one machine per task against those shared matrices, then
// gather the results into the model. Bad input and an unsuitable warm start throw InputError
// before any of the costly work begins.
TrainOutcome train(const Dataset& data, const Classes& classes, const TrainOptions& o) {
    const auto start = Clock::now();
    const int64_t K = static_cast<int64_t>(classes.names.size());
    if (K < 2)
        throw InputError(where(data.path, 0, 0,
            K == 1 ? "a single class ('" + classes.names[0] + "'): training needs two or more"
                   : "no labels: training needs labelled data"));
    const Solver solver = o.solve.solver;
    const bool kernel = solver == Solver::Kernel;
    const int64_t n = data.n, p = data.p;
    // The kernel solver gets no bias column whatever the option says, and the model records this
    // effective value. For the linear solvers P counts the extra column.
    const bool bias = o.bias && !kernel;
    const int64_t P = p + (bias ? 1 : 0);
    if (P == 0) throw InputError(where(data.path, 0, 0, "no features"));
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    // Dividing avoids computing n * P, and the check on P above keeps the divisor nonzero. With P
    // = 1000 the quotient is 2147483, so 3000000 samples are refused.
    if (!kernel && n > limit / P)
        throw InputError(where(data.path, 0, 0,
            std::to_string(n) + " samples x " + std::to_string(P) +
            " features exceed the library's limit of 2147483647 values per matrix"));
    // At n = 46340 the quotient is 46341 and the data pass; at 46341 it is 46340 and they are
    // refused.
    if (kernel && n > limit / n)
        throw InputError(where(data.path, 0, 0,
            std::to_string(n) + " samples: the kernel matrix would exceed the library's limit of "
            "2147483647 values (at most 46340 samples)"));

    // Two classes need one machine, as one decision value separates both; three classes get three
    // machines, each against the rest.
    const int64_t M = K == 2 ? 1 : K;
    // Entries stay default-constructed without a warm start and are still passed to the solvers.
    std::vector<WarmStart> warm(static_cast<size_t>(M));
    std::vector<double> startRho(static_cast<size_t>(M), o.solve.rho);
    if (o.warm) {
        const Model& w = *o.warm;
        auto refuse = [&](const std::string& why) { throw InputError("--warm-start: " + why); };
        if (w.solver != solver) refuse("the model is of the " + solverName(w.solver) + " solver, not " + solverName(solver));
        // Compares the order as well as the names, because machines are matched by index below:
        // machine c must mean the same class in both.
        if (w.classes != classes.names) refuse("the model's classes differ from the data's");
        if (w.nFeatures != p) refuse("the model has " + std::to_string(w.nFeatures) + " features, the data " + std::to_string(p));
        if (!kernel && w.bias != bias) refuse("the model was trained " + std::string(w.bias ? "with" : "without") + " a bias");
        // Kernel coefficients belong to individual training samples, so a different count leaves
        // nothing to carry over. This check also means that a kernel model always takes the first
        // branch in the loop below.
        if (kernel && w.nTrain != n)
            refuse("a kernel model warm-starts only the same training samples (the model has " +
                   std::to_string(w.nTrain) + ", the data " + std::to_string(n) + ")");
        for (int64_t c = 0; c < M; ++c) {
            const Machine& mc = w.machines[static_cast<size_t>(c)];
            WarmStart& ws = warm[static_cast<size_t>(c)];
            if (w.nTrain == n) {
                // The same number of samples: taken to be the same samples, and the
                // solve continues from the model's final state.
                ws.state = mc.state;
                // Kept apart from startRho because the two can differ: with a fixed rho, or for
                // the kernel solver, the solve starts from the option's rho while the state came
                // from the model's.
                ws.stateRho = mc.rho;
            } else {
                // With another sample count only the weights carry over. The intercept goes last,
                // matching the place of the bias among the coefficients when the model is filled
                // in below.
                ws.weights = mc.weights;
                if (bias) ws.weights.push_back(mc.intercept);
            }
            // An adaptive run resumes at the rho the earlier one ended with; a fixed rho given by
            // the user is left alone.
            if (o.solve.autoRho && !kernel) startRho[static_cast<size_t>(c)] = mc.rho;
        }
    }

    const Scaling scaling = fitScaling(data, o.scale);
    int64_t Pz = 0;
    const std::vector<double> Z = scaledMatrix(data, scaling, bias, Pz);

    LinearShared lin;
    KernelShared ker;
    // Declared outside the branches because ker and lin hold pointers to these vectors, which have
    // to outlive the parallel solves.
    std::vector<double> gram, k;
    KernelSpec kernelParams = o.kernel;
    if (kernel) {
        // Has to precede kernelMatrix, which uses gamma. The resolved value also goes into the
        // model through kernelParams, so prediction does not have to derive it again.
        if (o.gammaAuto) kernelParams.gamma = defaultGamma(Z, n, p);
        k = kernelMatrix(kernelParams, Z, n, p, o.jobs);
        ker.n = n;
        ker.k = &k;
        ker.lambdaMax = largestEigenvalue(k, n, o.jobs);
    } else {
        lin.n = n;
        lin.P = P;
        lin.Z = &Z;
        // Depends on Z alone and not on the labels, so one computation serves every machine.
        lin.lambdaMax = largestEigenvalueGram(Z, n, P);
        // The Gram matrix is built only for Solver::Linear; the linearized solver runs without it.
        if (solver == Solver::Linear) {
            gram = gramMatrix(Z, n, P);
            lin.gram = &gram;
        }
    }

    TrainOutcome out;
    out.results.resize(static_cast<size_t>(M));
    out.features = P;
    ProgressLine line(o.progress, M, kernel);
    // The interval is 0 when progress is off, together with an empty callback.
    const int64_t monitorEvery = o.progress ? (kernel ? 10 : 50) : 0;
    // Tasks share the matrices and write only to their own element of results, which was sized
    // beforehand, so the results need no lock.
    parallelFor(M, o.jobs, [&](int64_t c) {
        // The single machine of a two-class problem has index 0 but takes class 1 as positive;
        // otherwise the machine index is the class.
        const int32_t positive = M == 1 ? 1 : static_cast<int32_t>(c);
        std::vector<double> y(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) y[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == positive ? 1.0 : -1.0;
        // A copy per task, since each machine may start from its own rho.
        SolveSettings s = o.solve;
        s.rho = startRho[static_cast<size_t>(c)];
        ProgressFn fn;
        if (o.progress) fn = [&line, c](int64_t it, const lbProgress& pr) { line.update(c, it, pr); };
        out.results[static_cast<size_t>(c)] =
            kernel ? solveKernel(ker, y, s, warm[static_cast<size_t>(c)], fn, monitorEvery)
                   : solveLinear(lin, y, s, warm[static_cast<size_t>(c)], fn, monitorEvery);
        line.machineDone();
    });
    line.finish();

    Model& m = out.model;
    m.solver = solver;
    m.classes = classes.names;
    m.numericLabels = classes.numeric;
    m.labelColumn = data.format == Format::Csv ? data.labelColumn : std::string();
    if (data.format == Format::Csv) m.featureNames = data.featureNames;
    m.nFeatures = p;
    m.scaling = scaling;
    m.C = o.solve.C;
    m.tol = o.solve.tol;
    m.gap = kernel ? 0.0 : o.solve.gap;
    m.maxIter = o.solve.maxIter;
    m.autoRho = o.solve.autoRho;
    // This is the rho asked for; the one each machine ended with is stored in its Machine.
    m.rho = o.solve.rho;
    m.bias = bias;
    m.kernel = kernelParams;
    std::vector<int64_t> support;
    m.nTrain = n;
    if (kernel) {
        for (int64_t i = 0; i < n; ++i) {
            bool any = false;
            // A sample is kept if any machine uses it, so all machines share one list of support
            // vectors. With coefficients (0, 0.5, 0) and (0, 0, 0.2) the list is samples 1 and 2.
            // The comparison is with exact zero, so tiny coefficients count.
            for (const auto& r : out.results) any = any || r.coef[static_cast<size_t>(i)] != 0.0;
            if (any) support.push_back(i);
        }
        for (int64_t i : support) {
            std::vector<double> row(static_cast<size_t>(p));
            // Copied from the scaled matrix, so new samples must go through the model's scaling
            // before they are compared with these rows.
            for (int64_t j = 0; j < p; ++j) row[static_cast<size_t>(j)] = Z[static_cast<size_t>(i + n * j)];
            m.supportVectors.push_back(std::move(row));
        }
        out.supportVectors = static_cast<int64_t>(support.size());
    }
    for (int64_t c = 0; c < M; ++c) {
        const MachineResult& r = out.results[static_cast<size_t>(c)];
        Machine mc;
        mc.positive = M == 1 ? 1 : static_cast<int32_t>(c);
        mc.rho = r.rho;
        mc.iterations = r.iterations;
        mc.status = statusName(r);
        mc.objective = r.objective;
        mc.gap = r.gap;
        // The state is stored whole, not cut down to the support vectors, because a warm start
        // resumes from it.
        mc.state = r.state;
        if (kernel) {
            // Follows the order of supportVectors and writes a zero where this machine does not
            // use a vector, so that position i means the same row for every machine.
            for (int64_t i : support) {
                const double y = classes.of[static_cast<size_t>(i)] == mc.positive ? 1.0 : -1.0;
                // Folds the label into the coefficient: 0.5 on a sample outside the positive class
                // is stored as -0.5, and prediction needs no training labels.
                mc.coefficients.push_back(y * r.coef[static_cast<size_t>(i)]);
            }
        } else {
            // The first p coefficients are the feature weights; with a bias, the one after them is
            // the intercept.
            mc.weights.assign(r.coef.begin(), r.coef.begin() + p);
            mc.intercept = bias ? r.coef[static_cast<size_t>(p)] : 0.0;
        }
        m.machines.push_back(std::move(mc));
    }
    // Measured from entry to train(), so it includes scaling and matrix work, unlike the time on
    // the progress line.
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

}  // namespace marginfit::tool
