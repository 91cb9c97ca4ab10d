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
#include "probability.h"
#include "threads.h"

namespace marginfit::train {

namespace {

using Clock = std::chrono::steady_clock;

// Trains one machine per class against the rest, or a single machine for two classes, and gathers
// them into a model. fit checks the input, drops samples of weight 0 by calling itself on the
// others, and passes the classes to fitMachines. That scales the data, prepares once what all
// machines share, solves the machines in parallel and fills the model. If probabilities are
// wanted, fitSigmoids calls fit again on folds, with probability off, and heldOutValues translates
// each fold model's classes back to those of the whole data. The sample factors from fitMachines
// are returned so the folds train with the same weights.
FitStatus fitStatus(const MachineResult& r) {
    // The order of the tests decides: a polished machine that met its gap is converged even if the
    // iteration limit was reached on the way, and a reached limit takes precedence over an
    // unchanged solution.
    if (r.polished && r.gapReached) return FitStatus::Converged;
    if (r.limitReached) return FitStatus::IterationLimit;
    if (r.status == LB_STATUS_UNCHANGED) return FitStatus::Unchanged;
    if (!r.gapReached) return FitStatus::GapNotMet;
    return FitStatus::Converged;
}

std::string shown(double v) { return formatNumber(v); }

void positive(const char* name, double v) {
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too.
    if (!(v > 0.0) || !std::isfinite(v))
        fail(Status::InvalidArgument, std::string(name) + " must be a positive number, got " + shown(v));
}

}  // namespace

// Refuses the first bad parameter before any work is done. Values that stand for a default pass:
// tol 0, gap kGapDefault and an automatic rho are replaced in fitMachines, so a rho given
// alongside autoRho is not looked at.
void checkParams(const Params& p) {
    positive("C", p.solve.C);
    if (p.solve.tol != 0.0) positive("tol", p.solve.tol);
    // A gap of 0 is a valid request of its own, so the default needs its own marker, unlike tol,
    // where 0 means the default.
    if (!(p.solve.gap >= 0.0 || p.solve.gap == kGapDefault) || !std::isfinite(p.solve.gap))
        fail(Status::InvalidArgument, "gap must be 0 or a positive number, got " + shown(p.solve.gap));
    if (p.solve.maxIter < 1)
        fail(Status::InvalidArgument, "maxIter must be at least 1, got " + std::to_string(p.solve.maxIter));
    if (!p.solve.autoRho) positive("rho", p.solve.rho);
    // Only a gamma given by value is checked here; the two derived ones are computed from the data
    // in fitMachines.
    if (p.gamma == Gamma::Value) positive("gamma", p.kernel.gamma);
    if (p.kernel.degree < 1 || p.kernel.degree > 100)
        fail(Status::InvalidArgument, "degree must be between 1 and 100, got " + std::to_string(p.kernel.degree));
    if (!std::isfinite(p.kernel.coef0))
        fail(Status::InvalidArgument, "coef0 must be finite, got " + shown(p.kernel.coef0));
    if (p.kernelModel && p.landmarks.count < kLandmarksAll)
        fail(Status::InvalidArgument,
             "landmarks must be at least 1 (or automatic, or all), got " + std::to_string(p.landmarks.count));
    if (p.threads < 0)
        fail(Status::InvalidArgument,
             "threads must be 0 (one per core) or more, got " + std::to_string(p.threads));
    if (p.progressEvery < 0)
        fail(Status::InvalidArgument,
             "progressEvery must not be negative, got " + std::to_string(p.progressEvery));
}

namespace {

// Every machine of one training on every sample of `data`, whose classes are
// `classes` with the weights classWeights; factors receives the samples' weights c_i
// (empty for none), once the sizes have been checked.
Fit fitMachines(const DataView& data, const Params& params, const Model* warmModel, const Classes& classes,
                const std::vector<double>& classWeights, std::vector<double>& factors) {
    const int64_t K = static_cast<int64_t>(classes.names.size());
    const Solver solver = params.solve.solver;
    const bool kernel = solver == Solver::Kernel;
    const int threads = resolveThreads(params.threads);
    SolveSettings settings = params.solve;
    // The defaults are resolved in this local copy, and the model later records these values
    // rather than the markers the caller passed.
    if (settings.tol == 0.0) settings.tol = kernel ? kDefaultKernelTol : kDefaultLinearTol;
    if (settings.autoRho) settings.rho = kInitialRho;
    if (settings.gap == kGapDefault) settings.gap = kernel ? kDefaultKernelGap : defaultGap(settings.polish);
    const int64_t n = data.n, p = data.p;
    // The kernel solver has no bias, whatever the parameters ask; the rest of the function must
    // use this flag and not params.bias.
    const bool bias = params.bias && !kernel;
    // A kernel model of the linear solvers: their features are the landmark features.
    const bool factor = params.kernelModel && !kernel;
    // True for both ways of using a kernel: the kernel solver on the full matrix, and a linear
    // solver on landmark features. Gamma and the warm-start rules depend on it.
    const bool usesKernel = kernel || factor;
    // Checked on the data's own columns: the bias column alone is no feature.
    if (p == 0) fail(Status::BadInput, named(data.source, "no features"));
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    const bool sparse = data.sparse();
    const int64_t capacity = factor ? landmarkCapacity(data.source, params.landmarks, n, bias) : 0;
    if (!usesKernel && sparse) checkSparseSize(data.source, n, p + (bias ? 1 : 0), solver == Solver::Linear);
    if (!usesKernel && !sparse) checkLinearSize(data.source, n, p + (bias ? 1 : 0));
    // Dividing avoids overflow in n * n. For n = 46341, limit / n is 46340 and the data are
    // refused; for 46340 it is 46341 and they pass. n is not 0 here, because fit has already found
    // two classes.
    if (kernel && n > limit / n)
        fail(Status::BadInput,
             named(data.source, std::to_string(n) +
                                    " samples: the kernel matrix would exceed the library's limit of "
                                    "2147483647 values (at most 46340 samples)"));

    factors = sampleFactors(data, classes, classWeights);
    // This points into the caller's vector, which must not be resized until the machines are
    // solved; null means no weights.
    const double* const weights = factors.empty() ? nullptr : factors.data();
    // With two classes one machine separates both, class 1 being its positive side. Three classes
    // take three machines, each with its own class positive.
    const int64_t M = K == 2 ? 1 : K;
    std::vector<WarmStart> warm(static_cast<size_t>(M));
    std::vector<double> startRho(static_cast<size_t>(M), settings.rho);
    if (warmModel) {
        const Model& w = *warmModel;
        auto refuse = [&](const std::string& why) { fail(Status::BadInput, params.warmStartName + ": " + why); };
        if (w.solver != solver)
            refuse("the model is of the " + solverName(w.solver) + " solver, not " + solverName(solver));
        if (w.kernelModel != factor)
            refuse(w.kernelModel ? "the model is a kernel model, the training asks for a linear one"
                                 : "the model is a linear model, the training asks for a kernel one");
        // Equal class lists also mean an equal number of machines for models built here, which the
        // indexing by c below relies on.
        if (w.classes != classes.names) refuse("the model's classes differ from the data's");
        if (w.nFeatures != p)
            refuse("the model has " + std::to_string(w.nFeatures) + " features, the data " + std::to_string(p));
        if (!kernel && w.bias != bias)
            refuse("the model was trained " + std::string(w.bias ? "with" : "without") + " a bias");
        // Kernel models are tied to their training samples, so starting from the weights alone, as
        // below for a different sample count, is left to plain linear models.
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
                // The solvers see the bias as the last column, so the intercept goes last in the
                // starting weights.
                if (bias) ws.weights.push_back(mc.intercept);
            }
            // With an automatic rho a linear solve resumes from the rho the model ended with; a
            // rho set by the caller is kept as given.
            if (settings.autoRho && !kernel) startRho[static_cast<size_t>(c)] = mc.rho;
        }
    }

    const Scaling scaling = fitScaling(data, params.scale);
    // Sparse data stay sparse: their scaled rows, the bias a last entry of each.
    // The bias column joins the features the solvers see: the data's, or the landmarks'.
    const bool biasColumn = bias && !factor;
    const std::vector<double> Z = sparse ? std::vector<double>() : scaledMatrix(data, scaling, biasColumn);
    const Csr sparseZ = sparse ? scaledRows(data, scaling, biasColumn) : Csr();

    // These two hold pointers to the matrices declared around them, so Z, sparseZ, gram, k, the
    // landmark factor and onDemand must all stay alive and unmoved until the parallel loop ends.
    LinearShared lin;
    KernelShared ker;
    std::vector<double> gram, k;
    KernelParameters kernelParams = params.kernel;
    if (usesKernel) {
        // The scaled data are used, as they are what the kernel is evaluated on.
        if (params.gamma == Gamma::Scale)
            kernelParams.gamma = sparse ? scaleGamma(sparseZ) : scaleGamma(Z.data(), n, p);
        // The linear kernel reads no gamma; the others have none to give such data.
        if (!std::isfinite(kernelParams.gamma) && kernelParams.type == KernelType::Linear)
            kernelParams.gamma = 1.0;
        if (!std::isfinite(kernelParams.gamma))
            fail(Status::BadInput, named(data.source,
                                         "values too large: their spread is beyond the largest double, so "
                                         "gamma 'scale' has no value (standardising the features, or a "
                                         "gamma of your own, helps)"));
        // One over the number of features, 0.25 for p = 4; p = 0 was refused above.
        if (params.gamma == Gamma::Auto) kernelParams.gamma = 1.0 / static_cast<double>(p);
    }
    KernelFactor landmarkFactor;
    std::optional<DenseOnDemand> onDemand;
    if (factor) {
        // Exactly one of the two pointers is set, the dense matrix or the sparse rows.
        const KernelRows rows{n, p, sparse ? nullptr : Z.data(), sparse ? &sparseZ : nullptr};
        landmarkFactor = kernelFactor(kernelParams, rows, params.landmarks, capacity, bias, threads);
        // An overflowing kernel value would leave no landmark to take, and an
        // intercept-only model would look like a fit.
        if (!std::isfinite(landmarkFactor.trace))
            fail(Status::BadInput,
                 named(data.source,
                       "values too large: the kernel of a sample with itself overflows "
                       "(the trace of the kernel matrix is " +
                           formatNumber(landmarkFactor.trace) + "; standardising the features helps)"));
        if (warmModel && warmModel->landmarks != landmarkFactor.landmarks)
            fail(Status::BadInput, params.warmStartName +
                                       ": the model's landmarks differ from the ones these data, "
                                       "kernel and landmark settings give");
    }
    // The number of columns the linear solvers see: 10 features with a bias make 11. It can be 0
    // only for a landmark model without a bias, since p is at least 1; with a bias a zero kernel
    // matrix still leaves the intercept to fit.
    const int64_t P = (factor ? landmarkFactor.m : p) + (bias ? 1 : 0);
    if (P == 0)
        fail(Status::BadInput, named(data.source,
                                     "the kernel matrix is zero on these samples: no landmark can be "
                                     "taken, and without a bias the model has nothing to learn"));
    if (kernel) {
        k = sparse ? kernelMatrix(kernelParams, sparseZ, threads)
                   : kernelMatrix(kernelParams, Z.data(), n, p, threads);
        ker.n = n;
        ker.k = &k;
        // The matrix and its largest eigenvalue do not depend on the labels, so they are computed
        // once and shared by every machine.
        ker.lambdaMax = largestEigenvalue(k, n, threads);
        ker.factors = weights;
    } else if (factor) {
        // Landmark features are the kernel's: dual coordinate descent over every sample
        // reaches the optimum far sooner than ADMM does on them (10000 samples x 2000
        // landmarks: 1 s against 10 s certified), and reads the rows as they are; ADMM's
        // column-major copy and mu are made only if a machine gets that far.
        lin.n = n;
        lin.P = P;
        lin.rowsZ = landmarkFactor.features.get();
        // optional delays construction to this branch while the object itself lives in the
        // enclosing scope, where the solves can reach it.
        lin.onDemand = &onDemand.emplace(lin.rowsZ, n, P, solver);
        lin.descentFirst = true;
        lin.factors = weights;
    } else {
        lin.n = n;
        lin.P = P;
        lin.Z = sparse ? nullptr : Z.data();
        lin.sparseZ = sparse ? &sparseZ : nullptr;
        lin.factors = weights;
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
    // Sized before the loop, so that each machine writes to its own element without a lock and no
    // element moves.
    out.results.resize(static_cast<size_t>(M));
    out.features = P;
    const int64_t monitorEvery = params.progressEvery > 0 ? params.progressEvery : (kernel ? 10 : 50);
    // Relaxed access is enough: the flag only asks the machines to stop and no other data are read
    // on the strength of it.
    std::atomic<bool> cancelled{false};
    std::mutex marginLock;
    parallelFor(M, threads, [&](int64_t c) {
        // A machine that has not begun when another is cancelled gives up before doing any work.
        if (cancelled.load(std::memory_order_relaxed)) fail(Status::Cancelled, "training cancelled");
        const int32_t positiveClass = M == 1 ? 1 : static_cast<int32_t>(c);
        std::vector<double> y(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i)
            y[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == positiveClass ? 1.0 : -1.0;
        // Each machine needs a copy of the settings because its starting rho may differ.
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
            // A sample counts when its label times its score is at most 1, give or take
            // kSupportMargin. With y = -1, a score of -0.4 gives 0.4 and is marked, while -3 gives
            // 3 and is not.
            for (int64_t i = 0; i < n; ++i)
                if (y[static_cast<size_t>(i)] * dot(lin.rowsZ + P * i, r.coef.data(), P) <= 1.0 + kSupportMargin)
                    mine.push_back(i);
            const std::lock_guard<std::mutex> hold(marginLock);
            for (int64_t i : mine) onMargin[static_cast<size_t>(i)] = 1;
        }
        // Runs outside the lock and on whichever thread solved the machine, so the host must
        // expect calls from several threads at once, and machines finishing out of order.
        if (params.machineDone) params.machineDone(c);
    });

    // Values so large that the solvers' arithmetic overflowed give no model: a model
    // never holds a non-finite number.
    for (const MachineResult& r : out.results)
        for (const std::vector<double>* values : {&r.coef, &r.state})
            for (double v : *values)
                if (!std::isfinite(v))
                    fail(Status::BadInput,
                         named(data.source, "values too large: training overflowed" +
                                                std::string(params.scale != ScaleMethod::None
                                                                ? ""
                                                                : " (standardising the features helps)")));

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
    m.gap = settings.gap;
    m.polish = !kernel && settings.polish;
    m.maxIter = settings.maxIter;
    m.autoRho = settings.autoRho;
    // The common starting value; the rho each machine ended with is stored in the machine itself.
    m.rho = settings.rho;
    m.bias = bias;
    m.kernel = kernelParams;
    m.nTrain = n;
    // Equal for now: fit raises nData to the full count when it left out samples of weight 0.
    m.nData = n;
    // A training sample's scaled row, dense, as kernel models keep their samples.
    const auto scaledSample = [&](int64_t i) {
        // Used only for kernel models, whose scaled rows have no bias column, so each stored
        // column is below p and fits the row.
        std::vector<double> row(static_cast<size_t>(p), 0.0);
        if (sparse) {
            for (int64_t e = sparseZ.start[static_cast<size_t>(i)]; e < sparseZ.start[static_cast<size_t>(i + 1)];
                 ++e)
                row[static_cast<size_t>(sparseZ.column[static_cast<size_t>(e)])] =
                    sparseZ.value[static_cast<size_t>(e)];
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
            // The support is the union over the machines, so that they can all share one list of
            // vectors.
            for (const auto& r : out.results) any = any || r.coef[static_cast<size_t>(i)] != 0.0;
            if (any) m.support.push_back(i);
        }
        for (int64_t i : m.support) m.supportVectors.push_back(scaledSample(i));
        out.supportVectors = static_cast<int64_t>(m.support.size());
    }
    for (int64_t c = 0; c < M; ++c) {
        MachineResult& r = out.results[static_cast<size_t>(c)];
        // The status and figures are read from r while its state and coefficients are handed over,
        // so the results keep only what is copied here.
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
                // One entry per shared support vector, zero where this machine does not use it.
                // With support 2, 5 and a machine that uses only sample 5, the first coefficient
                // is 0 and the second is the signed alpha of 5.
                mc.coefficients.push_back(y * r.coef[static_cast<size_t>(i)]);
            }
        } else {
            // Splits off the bias, the last column: P = 4 with a bias gives weights from entries 0
            // to 2 and the intercept from entry 3.
            const int64_t features = P - (bias ? 1 : 0);
            mc.weights.assign(r.coef.begin(), r.coef.begin() + features);
            mc.intercept = bias ? r.coef[static_cast<size_t>(features)] : 0.0;
            // Reads the weights just assigned, so it has to follow them; L links the landmark
            // features to the landmarks themselves.
            if (factor)
                mc.coefficients = landmarkCoefficients(landmarkFactor.L, landmarkFactor.m, mc.weights.data());
        }
        // Assigning an empty vector frees the memory, which clear would keep.
        r.coef = std::vector<double>();
        m.machines.push_back(std::move(mc));
    }
    return out;
}

// Each machine's decision values on the held-out samples of a fold, from the model
// trained on the rest (foldModel; NULL when the rest held a single class, `only`):
// a class the rest lacks never scores positive.
void heldOutValues(const Model* foldModel, const std::vector<double>& dv, int32_t only, const Classes& classes,
                   int64_t M, int64_t count, const std::vector<int64_t>& rows, std::vector<double>& f) {
    for (int64_t c = 0; c < M; ++c) {
        const std::string& positive = classes.names[static_cast<size_t>(M == 1 ? 1 : c)];
        int64_t machine = -1;
        double sign = 1.0;
        double constant = -1.0;
        if (!foldModel) {
            // For a single class that class scores 1 and the others -1. An only of -1, passed when
            // there was nothing to train on, matches no class and gives -1 throughout.
            constant = only == (M == 1 ? 1 : c) ? 1.0 : -1.0;
        } else {
            // Classes are matched by name because a fold that lacks one numbers the others
            // differently.
            const int32_t at = classIndex(foldModel->classes, foldModel->numericLabels, positive);
            const int64_t foldMachines = static_cast<int64_t>(foldModel->machines.size());
            if (at >= 0 && foldMachines == 1) {
                machine = 0;
                // A single machine scores its class 1 as positive, so class 0 takes the negated
                // value. If the whole data have a, b, c and the fold model only b, c, then b is at
                // 0 with sign -1, c at 1 with sign 1, and a is absent and gets the constant -1.
                sign = at == 1 ? 1.0 : -1.0;
            } else if (at >= 0) {
                machine = at;
            }
        }
        const int64_t stride = foldModel ? static_cast<int64_t>(foldModel->machines.size()) : 1;
        for (int64_t s = 0; s < count; ++s) {
            // dv holds one value per fold machine for each sample in turn, so its stride is the
            // fold model's machine count, which may be less than M.
            const double v = machine >= 0 ? sign * dv[static_cast<size_t>(s * stride + machine)] : constant;
            // f is indexed by the sample's row in the whole data: with M = 3, row 7 and machine 2
            // write entry 23.
            f[static_cast<size_t>(rows[static_cast<size_t>(s)] * M + c)] = v;
        }
    }
}

// The machines' sigmoids, fitted to decision values from models that did not see
// the samples: each of kProbabilityFolds stratified folds is predicted by a model
// trained on the others, with the same parameters and the same sample weights.
void fitSigmoids(const DataView& data, const Params& params, const Classes& classes,
                 const std::vector<double>& factors, Model& model) {
    const int64_t n = data.n, K = static_cast<int64_t>(classes.names.size());
    const int64_t M = static_cast<int64_t>(model.machines.size());
    const std::vector<int32_t> folds = stratifiedFolds(classes.of, static_cast<int32_t>(K), kProbabilityFolds,
                                                       params.probabilitySeed);
    Params inner = params;
    // Without this, each fold's fit would fit sigmoids of its own and the recursion would not end.
    inner.probability = false;
    // Leaving them in place would apply them twice.
    inner.classWeight = ClassWeight{};  // the class weights are in the samples' weights
    // The host hears only of the model's own machines finishing. The progress callback stays, so
    // it is also called during the fold fits and can still cancel them.
    inner.machineDone = nullptr;
    std::vector<double> f(static_cast<size_t>(n * M), 0.0);
    for (int fold = 0; fold < kProbabilityFolds; ++fold) {
        std::vector<int64_t> rest, held;
        for (int64_t i = 0; i < n; ++i) (folds[static_cast<size_t>(i)] == fold ? held : rest).push_back(i);
        // Possible when there are few samples; there is nothing to predict for such a fold.
        if (held.empty()) continue;
        if (rest.empty()) {
            heldOutValues(nullptr, {}, -1, classes, M, static_cast<int64_t>(held.size()), held, f);
            continue;
        }
        OwnedData train = subsetRows(data, rest);
        if (!factors.empty()) {
            // The factors replace the copied sample weights. They are indexed by rows of the whole
            // data, hence the step through rest.
            train.view.weight.resize(rest.size());
            for (size_t s = 0; s < rest.size(); ++s) train.view.weight[s] = factors[static_cast<size_t>(rest[s])];
        }
        const Classes restClasses = findClasses(train.view);
        // rest is not empty here, so there is at least one class and names[0] exists.
        if (restClasses.names.size() < 2) {
            const int32_t only = classIndex(classes.names, classes.numeric, restClasses.names[0]);
            heldOutValues(nullptr, {}, only, classes, M, static_cast<int64_t>(held.size()), held, f);
            continue;
        }
        const OwnedData test = subsetRows(data, held);
        // Starts cold: the model at hand was trained on the held-out samples too.
        const Fit foldFit = fit(train.view, inner, nullptr);
        const std::vector<double> dv = decisionValues(foldFit.model, test.view, params.threads);
        heldOutValues(&foldFit.model, dv, -1, classes, M, static_cast<int64_t>(held.size()), held, f);
    }
    for (int64_t c = 0; c < M; ++c) {
        const int32_t positive = M == 1 ? 1 : static_cast<int32_t>(c);
        std::vector<double> values(static_cast<size_t>(n));
        std::vector<bool> isPositive(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            // Picks machine c's column out of f, whose rows are samples and columns machines.
            values[static_cast<size_t>(i)] = f[static_cast<size_t>(i * M + c)];
            isPositive[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == positive;
        }
        const Sigmoid sig = fitSigmoid(values, isPositive);
        model.machines[static_cast<size_t>(c)].sigmoidA = sig.A;
        model.machines[static_cast<size_t>(c)].sigmoidB = sig.B;
    }
    // Set once every machine has its sigmoid, so an error on the way leaves the model without the
    // mark.
    model.probability = true;
    model.probabilitySeed = params.probabilitySeed;
}

}  // namespace

// Validates, trains and, if asked, fits the sigmoids; any failure leaves by an exception, so a
// returned Fit is complete. The time reported covers all of it, fold fits included.
Fit fit(const DataView& data, const Params& params, const Model* warmModel) {
    const auto start = Clock::now();
    checkParams(params);
    if (data.weighted()) {
        // The length is checked first because the next call receives a bare pointer and a count.
        if (static_cast<int64_t>(data.weight.size()) != data.n)
            fail(Status::InvalidArgument, named(data.source, "the sample weights are not one per sample"));
        checkSampleWeights(data.source, data.weight.data(), data.n);
        // A sample of weight 0 is not there: not in the scaling, the kernel's gamma, the
        // landmarks or the folds. Indices the model keeps name the data's own samples.
        std::vector<int64_t> kept;
        for (int64_t i = 0; i < data.n; ++i)
            if (data.weight[static_cast<size_t>(i)] > 0.0) kept.push_back(i);
        // The recursion is one level deep: the subset has positive weights only, so there its kept
        // list is as long as its data.
        if (static_cast<int64_t>(kept.size()) < data.n) {
            const OwnedData present = subsetRows(data, kept);
            Fit out = fit(present.view, params, warmModel);
            // Maps positions in the subset back to the caller's samples: with samples 0, 2, 3
            // kept, index 1 becomes 2. nTrain keeps the subset's count.
            for (int64_t& i : out.model.support) i = kept[static_cast<size_t>(i)];
            for (int64_t& i : out.model.landmarks) i = kept[static_cast<size_t>(i)];
            out.model.nData = data.n;
            // Replaces the inner call's time, which did not include checking the weights and
            // copying the rows.
            out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            return out;
        }
    }
    // Formed after samples of weight 0 are gone, so a class that had no others does not count
    // towards the two needed.
    const Classes classes = findClasses(data);
    const int64_t K = static_cast<int64_t>(classes.names.size());
    if (K < 2)
        fail(Status::BadInput,
             named(data.source, K == 1 ? "a single class ('" + classes.names[0] + "'): training needs two or more"
                                       : "no labels: training needs labelled data"));
    const std::vector<double> classWeights = resolveClassWeights(params.classWeight, classes);
    std::vector<double> factors;
    Fit out = fitMachines(data, params, warmModel, classes, classWeights, factors);
    Model& m = out.model;
    m.weightColumn = data.weightColumn;
    m.classWeight = params.classWeight;
    if (params.classWeight.kind != ClassWeight::Kind::None) m.classWeights = classWeights;
    m.sampleWeighted = data.weighted();
    // Comes after the machines are in the model, because it takes their number from there and
    // writes a sigmoid into each.
    if (params.probability) fitSigmoids(data, params, classes, factors, m);
    out.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return out;
}

}  // namespace marginfit::train
