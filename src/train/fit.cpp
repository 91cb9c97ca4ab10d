// Training (see fit.h).
#include "fit.h"

#include <marginfit.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>

#include "error.h"
#include "threads.h"

namespace marginfit::train {

namespace {

using Clock = std::chrono::steady_clock;

FitStatus fitStatus(const MachineResult& r) {
    if (r.polished && r.gapReached) return FitStatus::Converged;
    if (r.limitReached) return FitStatus::IterationLimit;
    if (r.status == LB_STATUS_UNCHANGED) return FitStatus::Unchanged;
    if (!r.gapReached) return FitStatus::GapNotMet;
    return FitStatus::Converged;
}

std::string shown(double v) { return formatNumber(v); }

void positive(const char* name, double v) {
    if (!(v > 0.0) || !std::isfinite(v))
        fail(Status::InvalidArgument, std::string(name) + " must be a positive number, got " + shown(v));
}

}  // namespace

void checkParams(const Params& p) {
    positive("C", p.solve.C);
    if (p.solve.tol != 0.0) positive("tol", p.solve.tol);
    if (!(p.solve.gap >= 0.0 || p.solve.gap == kGapDefault) || !std::isfinite(p.solve.gap))
        fail(Status::InvalidArgument, "gap must be 0 or a positive number, got " + shown(p.solve.gap));
    if (p.solve.maxIter < 1)
        fail(Status::InvalidArgument, "maxIter must be at least 1, got " + std::to_string(p.solve.maxIter));
    if (!p.solve.autoRho) positive("rho", p.solve.rho);
    if (p.gamma == Gamma::Value) positive("gamma", p.kernel.gamma);
    if (p.kernel.degree < 1 || p.kernel.degree > 100)
        fail(Status::InvalidArgument, "degree must be between 1 and 100, got " + std::to_string(p.kernel.degree));
    if (!std::isfinite(p.kernel.coef0))
        fail(Status::InvalidArgument, "coef0 must be finite, got " + shown(p.kernel.coef0));
    if (p.kernelModel && p.landmarks.count < kLandmarksAll)
        fail(Status::InvalidArgument, "landmarks must be at least 1 (or automatic, or all), got " +
                                          std::to_string(p.landmarks.count));
    if (p.threads < 0)
        fail(Status::InvalidArgument, "threads must be 0 (one per core) or more, got " + std::to_string(p.threads));
    if (p.progressEvery < 0)
        fail(Status::InvalidArgument, "progressEvery must not be negative, got " + std::to_string(p.progressEvery));
}

Fit fit(const DataView& data, const Params& params, const Model* warmModel) {
    const auto start = Clock::now();
    checkParams(params);
    const Classes classes = findClasses(data);
    const int64_t K = static_cast<int64_t>(classes.names.size());
    if (K < 2)
        fail(Status::BadInput, named(data.source,
            K == 1 ? "a single class ('" + classes.names[0] + "'): training needs two or more"
                   : "no labels: training needs labelled data"));
    const Solver solver = params.solve.solver;
    const bool kernel = solver == Solver::Kernel;
    const int threads = resolveThreads(params.threads);
    SolveSettings settings = params.solve;
    if (settings.tol == 0.0) settings.tol = kernel ? kDefaultKernelTol : kDefaultLinearTol;
    if (settings.autoRho) settings.rho = kInitialRho;
    if (settings.gap == kGapDefault) settings.gap = defaultGap(settings.polish);
    const int64_t n = data.n, p = data.p;
    const bool bias = params.bias && !kernel;
    // A kernel model of the linear solvers: their features are the landmark features.
    const bool factor = params.kernelModel && !kernel;
    const bool usesKernel = kernel || factor;
    // Checked on the data's own columns: the bias column alone is no feature.
    if (p == 0) fail(Status::BadInput, named(data.source, "no features"));
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    const bool sparse = data.sparse();
    const int64_t capacity = factor ? landmarkCapacity(data.source, params.landmarks, n, bias) : 0;
    if (!usesKernel && sparse) checkSparseSize(data.source, n, p + (bias ? 1 : 0), solver == Solver::Linear);
    if (!usesKernel && !sparse) checkLinearSize(data.source, n, p + (bias ? 1 : 0));
    if (kernel && n > limit / n)
        fail(Status::BadInput, named(data.source,
            std::to_string(n) + " samples: the kernel matrix would exceed the library's limit of "
            "2147483647 values (at most 46340 samples)"));

    const int64_t M = K == 2 ? 1 : K;
    std::vector<WarmStart> warm(static_cast<size_t>(M));
    std::vector<double> startRho(static_cast<size_t>(M), settings.rho);
    if (warmModel) {
        const Model& w = *warmModel;
        auto refuse = [&](const std::string& why) { fail(Status::BadInput, params.warmStartName + ": " + why); };
        if (w.solver != solver) refuse("the model is of the " + solverName(w.solver) + " solver, not " + solverName(solver));
        if (w.kernelModel != factor)
            refuse(w.kernelModel ? "the model is a kernel model, the training asks for a linear one"
                                 : "the model is a linear model, the training asks for a kernel one");
        if (w.classes != classes.names) refuse("the model's classes differ from the data's");
        if (w.nFeatures != p) refuse("the model has " + std::to_string(w.nFeatures) + " features, the data " + std::to_string(p));
        if (!kernel && w.bias != bias) refuse("the model was trained " + std::string(w.bias ? "with" : "without") + " a bias");
        if (usesKernel && w.nTrain != n)
            refuse("a kernel model warm-starts only the same training samples (the model has " +
                   std::to_string(w.nTrain) + ", the data " + std::to_string(n) + ")");
        for (int64_t c = 0; c < M; ++c) {
            const Machine& mc = w.machines[static_cast<size_t>(c)];
            WarmStart& ws = warm[static_cast<size_t>(c)];
            if (w.nTrain == n) {
                // The same number of samples: taken to be the same samples, and the
                // solve continues from the model's final state.
                ws.state = mc.state;
                ws.stateRho = mc.rho;
            } else {
                ws.weights = mc.weights;
                if (bias) ws.weights.push_back(mc.intercept);
            }
            if (settings.autoRho && !kernel) startRho[static_cast<size_t>(c)] = mc.rho;
        }
    }

    const Scaling scaling = fitScaling(data, params.scale);
    // Sparse data stay sparse: their scaled rows, the bias a last entry of each.
    // The bias column joins the features the solvers see: the data's, or the landmarks'.
    const bool biasColumn = bias && !factor;
    const std::vector<double> Z = sparse ? std::vector<double>() : scaledMatrix(data, scaling, biasColumn);
    const Csr sparseZ = sparse ? scaledRows(data, scaling, biasColumn) : Csr();

    LinearShared lin;
    KernelShared ker;
    std::vector<double> gram, k;
    KernelParameters kernelParams = params.kernel;
    if (usesKernel) {
        if (params.gamma == Gamma::Scale) kernelParams.gamma = sparse ? scaleGamma(sparseZ) : scaleGamma(Z.data(), n, p);
        if (params.gamma == Gamma::Auto) kernelParams.gamma = 1.0 / static_cast<double>(p);
    }
    KernelFactor landmarkFactor;
    std::optional<DenseOnDemand> onDemand;
    if (factor) {
        const KernelRows rows{n, p, sparse ? nullptr : Z.data(), sparse ? &sparseZ : nullptr};
        landmarkFactor = kernelFactor(kernelParams, rows, params.landmarks, capacity, bias, threads);
        if (warmModel && warmModel->landmarks != landmarkFactor.landmarks)
            fail(Status::BadInput, params.warmStartName + ": the model's landmarks differ from the ones these data, "
                                                          "kernel and landmark settings give");
    }
    const int64_t P = (factor ? landmarkFactor.m : p) + (bias ? 1 : 0);
    if (P == 0)
        fail(Status::BadInput, named(data.source, "the kernel matrix is zero on these samples: no landmark can be "
                                                  "taken, and without a bias the model has nothing to learn"));
    if (kernel) {
        k = sparse ? kernelMatrix(kernelParams, sparseZ, threads) : kernelMatrix(kernelParams, Z.data(), n, p, threads);
        ker.n = n;
        ker.k = &k;
        ker.lambdaMax = largestEigenvalue(k, n, threads);
    } else if (factor) {
        // Landmark features are the kernel's: dual coordinate descent over every sample
        // reaches the optimum far sooner than ADMM does on them (10000 samples x 2000
        // landmarks: 1 s against 10 s certified), and reads the rows as they are; ADMM's
        // column-major copy and mu are made only if a machine gets that far.
        lin.n = n;
        lin.P = P;
        lin.rowsZ = landmarkFactor.features.get();
        lin.onDemand = &onDemand.emplace(lin.rowsZ, n, P, solver);
        lin.descentFirst = true;
    } else {
        lin.n = n;
        lin.P = P;
        lin.Z = sparse ? nullptr : Z.data();
        lin.sparseZ = sparse ? &sparseZ : nullptr;
        // mu of the linearized solver; linearadmm has its update matrix instead.
        if (solver == Solver::Linearized)
            lin.lambdaMax = sparse ? largestEigenvalueGram(sparseZ) : largestEigenvalueGram(Z.data(), n, P);
        if (solver == Solver::Linear) {
            gram = sparse ? gramMatrix(sparseZ) : gramMatrix(Z.data(), n, P);
            lin.gram = &gram;
        }
    }
    // A kernel model's support vectors: the samples on or inside some machine's margin.
    std::vector<char> onMargin(factor ? static_cast<size_t>(n) : 0, 0);

    Fit out;
    out.results.resize(static_cast<size_t>(M));
    out.features = P;
    const int64_t monitorEvery = params.progressEvery > 0 ? params.progressEvery : (kernel ? 10 : 50);
    std::atomic<bool> cancelled{false};
    std::mutex marginLock;
    parallelFor(M, threads, [&](int64_t c) {
        if (cancelled.load(std::memory_order_relaxed)) fail(Status::Cancelled, "training cancelled");
        const int32_t positiveClass = M == 1 ? 1 : static_cast<int32_t>(c);
        std::vector<double> y(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            y[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == positiveClass ? 1.0 : -1.0;
        SolveSettings s = settings;
        s.rho = startRho[static_cast<size_t>(c)];
        ProgressFn fn;
        if (params.progress)
            fn = [&, c](int64_t it, const lbProgress& pr) {
                // Once one machine is cancelled, every other stops at its next call.
                if (cancelled.load(std::memory_order_relaxed)) return true;
                if (params.progress(c, it, pr)) cancelled.store(true, std::memory_order_relaxed);
                return cancelled.load(std::memory_order_relaxed);
            };
        MachineResult& r = out.results[static_cast<size_t>(c)];
        r = kernel ? solveKernel(ker, y, s, warm[static_cast<size_t>(c)], fn, monitorEvery)
                   : solveLinear(lin, y, s, warm[static_cast<size_t>(c)], fn, monitorEvery);
        if (factor) {
            // Machines run at once: each collects its own samples, then marks them under
            // the lock.
            std::vector<int64_t> mine;
            for (int64_t i = 0; i < n; ++i)
                if (y[static_cast<size_t>(i)] * dot(lin.rowsZ + P * i, r.coef.data(), P) <= 1.0 + kSupportMargin)
                    mine.push_back(i);
            const std::lock_guard<std::mutex> hold(marginLock);
            for (int64_t i : mine) onMargin[static_cast<size_t>(i)] = 1;
        }
        if (params.machineDone) params.machineDone(c);
    });

    // Values so large that the solvers' arithmetic overflowed give no model: a model
    // never holds a non-finite number.
    for (const MachineResult& r : out.results)
        for (const std::vector<double>* values : {&r.coef, &r.state})
            for (double v : *values)
                if (!std::isfinite(v))
                    fail(Status::BadInput, named(data.source, "values too large: training overflowed"
                                                              + std::string(params.scale != ScaleMethod::None ? "" : " (standardising the features helps)")));

    Model& m = out.model;
    m.solver = solver;
    m.classes = classes.names;
    m.numericLabels = classes.numeric;
    m.labelColumn = data.labelColumn;
    m.featureNames = data.featureNames;
    m.nFeatures = p;
    m.scaling = scaling;
    m.C = settings.C;
    m.tol = settings.tol;
    m.gap = kernel ? 0.0 : settings.gap;
    m.polish = !kernel && settings.polish;
    m.maxIter = settings.maxIter;
    m.autoRho = settings.autoRho;
    m.rho = settings.rho;
    m.bias = bias;
    m.kernel = kernelParams;
    m.nTrain = n;
    // A training sample's scaled row, dense, as kernel models keep their samples.
    const auto scaledSample = [&](int64_t i) {
        std::vector<double> row(static_cast<size_t>(p), 0.0);
        if (sparse) {
            for (int64_t e = sparseZ.start[static_cast<size_t>(i)]; e < sparseZ.start[static_cast<size_t>(i + 1)]; ++e)
                row[static_cast<size_t>(sparseZ.column[static_cast<size_t>(e)])] = sparseZ.value[static_cast<size_t>(e)];
        } else {
            for (int64_t j = 0; j < p; ++j) row[static_cast<size_t>(j)] = Z[static_cast<size_t>(i + n * j)];
        }
        return row;
    };
    if (factor) {
        m.kernelModel = true;
        m.landmarkRule = params.landmarks;
        m.kernelTrace = landmarkFactor.trace;
        m.residualTrace = landmarkFactor.residualTrace;
        m.landmarks = landmarkFactor.landmarks;
        for (int64_t i : m.landmarks) m.landmarkVectors.push_back(scaledSample(i));
        for (int64_t i = 0; i < n; ++i)
            if (onMargin[static_cast<size_t>(i)]) m.support.push_back(i);
        out.supportVectors = static_cast<int64_t>(m.support.size());
    }
    if (kernel) {
        for (int64_t i = 0; i < n; ++i) {
            bool any = false;
            for (const auto& r : out.results) any = any || r.coef[static_cast<size_t>(i)] != 0.0;
            if (any) m.support.push_back(i);
        }
        for (int64_t i : m.support) m.supportVectors.push_back(scaledSample(i));
        out.supportVectors = static_cast<int64_t>(m.support.size());
    }
    for (int64_t c = 0; c < M; ++c) {
        MachineResult& r = out.results[static_cast<size_t>(c)];
        Machine mc;
        mc.positive = M == 1 ? 1 : static_cast<int32_t>(c);
        mc.rho = r.rho;
        mc.iterations = r.iterations;
        mc.status = fitStatusName(fitStatus(r));
        mc.objective = r.objective;
        mc.gap = r.gap;
        mc.rhoChanges = r.rhoChanges;
        mc.polished = r.polished;
        // The model keeps the state and the weights; the results keep the figures.
        mc.state = std::move(r.state);
        if (kernel) {
            for (int64_t i : m.support) {
                const double y = classes.of[static_cast<size_t>(i)] == mc.positive ? 1.0 : -1.0;
                mc.coefficients.push_back(y * r.coef[static_cast<size_t>(i)]);
            }
        } else {
            const int64_t features = P - (bias ? 1 : 0);
            mc.weights.assign(r.coef.begin(), r.coef.begin() + features);
            mc.intercept = bias ? r.coef[static_cast<size_t>(features)] : 0.0;
            if (factor) mc.coefficients = landmarkCoefficients(landmarkFactor.L, landmarkFactor.m, mc.weights.data());
        }
        r.coef = std::vector<double>();
        m.machines.push_back(std::move(mc));
    }
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

}  // namespace marginfit::train
