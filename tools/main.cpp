// marginfit: train, predict and cross-validate SVMs from data files.
#include <marginfit.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "data.h"
#include "error.h"
#include "progress.h"
#include "split.h"
#include "train/error.h"
#include "train/fit.h"
#include "train/landmarks.h"
#include "train/model.h"
#include "train/probability.h"
#include "train/replace_file.h"
#include "train/threads.h"
#include "train/weights.h"

using namespace marginfit::tool;
namespace train = marginfit::train;
using train::Model;

namespace {

// What the run is doing, for the message of an allocation that fails where no reader
// that knows its size catches it ("out of memory while training on data.csv"). Set as
// each step begins and never restored: the step that was running when the exception
// left it is the one to name.
std::string doing = "starting";
int jobsInUse = 1;  // the threads of the step, each of which may hold a machine's workspace

void nowDoing(const std::string& what, int jobs = 1) {
    doing = what;
    jobsInUse = jobs;
}

std::string versionText() {
    return "marginfit " + std::to_string(MARGINFIT_VERSION_MAJOR) + "." + std::to_string(MARGINFIT_VERSION_MINOR) +
           "." + std::to_string(MARGINFIT_VERSION_PATCH);
}

int defaultJobs() {
    unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<int>(h);
}

// The command-line values as given, checked by check() into TrainOptions.
struct TrainArgs {
    std::string solver = "linearized";
    double C = 1.0;
    std::string rho = "auto";
    std::optional<double> tol;  // not given: the solver's default
    std::optional<double> gap;  // not given: the default of the polish setting
    bool noPolish = false;
    int64_t maxIter = 1000000;
    // Kernel and landmark settings: not given, the defaults below; given where nothing
    // reads them, refused by check().
    std::optional<std::string> kernel;          // rbf for the kernel solver; otherwise the linear model
    std::optional<std::string> gamma;           // scale
    std::optional<int> degree;                  // 3
    std::optional<double> coef0;                // 0
    std::optional<std::string> landmarks;       // auto
    std::optional<std::string> landmarkChoice;  // pivoted
    std::optional<uint64_t> landmarkSeed;       // 0
    std::optional<std::string> scale;           // not given: standard, or none with --no-scale
    bool noScale = false;
    bool dense = false, sparse = false;
    bool noBias = false;
    std::string warmStart;
    int jobs = defaultJobs();
    std::string format = "auto";
    std::string label;
    // How much each sample counts: class weights (balanced, or -w LABEL=WEIGHT given
    // one class at a time) and a CSV column of sample weights.
    std::optional<std::string> classWeight;
    std::vector<std::string> weightOf;
    std::string weightColumn;
    bool probability = false;
    std::optional<uint64_t> probabilitySeed;  // 0
    bool quiet = false;
    bool progress = false;  // --progress
};

// Whole numbers from min up, written in digits, that fit their type: checked on the
// text, since a number beyond the type would otherwise saturate or wrap ("-1" as an
// unsigned seed).
template <typename T>
CLI::Validator wholeNumber(T min) {
    return CLI::Validator(
        [min](std::string& text) -> std::string {
            T value{};
            const char* end = text.data() + text.size();
            const auto [stop, error] = std::from_chars(text.data(), end, value);
            if (text.empty() || error != std::errc() || stop != end || value < min)
                return "must be a whole number from " + std::to_string(min) + " to " +
                       std::to_string(std::numeric_limits<T>::max()) + ", got '" + text + "'";
            return "";
        },
        "");
}

std::string fmt(double v, const char* format = "%.6g") {
    char b[64];
    std::snprintf(b, sizeof b, format, v);
    return b;
}

void addFormOptions(CLI::App* app, bool& dense, bool& sparse) {
    CLI::Option* d = app->add_flag("--dense", dense,
                                   "hold the data dense (default: sparse when fewer than half of "
                                   "a LIBSVM file's values are stored; CSV: dense)");
    CLI::Option* s = app->add_flag("--sparse", sparse, "hold the data as sparse rows (CSV: its non-zero values)");
    d->excludes(s);
}

Form formOf(bool dense, bool sparse) { return dense ? Form::Dense : sparse ? Form::Sparse : Form::Auto; }

void addTrainOptions(CLI::App* app, TrainArgs& a) {
    app->add_option("--solver", a.solver, "linear (linearadmm), linearized (lineariadmm) or kernel (kerneliadmm)")
        ->capture_default_str();
    app->add_option("-C", a.C,
                    "regularisation: 1/2 |w|^2 + sum_i C_i hinge_i, C_i = C x class weight x sample weight "
                    "(each 1 unless given)")
        ->capture_default_str();
    app->add_option("--rho", a.rho, "ADMM penalty: a positive number, or auto (balanced residuals)")
        ->capture_default_str();
    app->add_option("--tol", a.tol, "solver tolerance (default 1e-4 linear, 1e-3 kernel)");
    app->add_option("--gap", a.gap,
                    "relative duality gap the model is certified at (default 1e-9, 5e-4 with "
                    "--no-polish; kernel solver: 1e3, its coefficients' SVM gap; 0: the solver's rule alone)");
    app->add_flag("--no-polish", a.noPolish,
                  "linear solvers: ADMM alone to --tol and --gap, without polishing its solution");
    // Ranges checked on the text: a number beyond the type would otherwise saturate or wrap.
    app->add_option("--max-iter", a.maxIter, "iteration limit per binary problem")
        ->capture_default_str()
        ->check(wholeNumber<int64_t>(1));
    app->add_option("--kernel", a.kernel,
                    "linear, rbf or poly. rbf and poly give a kernel model: with --solver kernel the kernel "
                    "solver's, with the linear solvers one on a low-rank factor of the kernel matrix over "
                    "landmark samples (--landmarks). linear, or no --kernel with a linear solver: the linear "
                    "model")
        ->default_str("rbf with --solver kernel, else none");
    app->add_option("--gamma", a.gamma,
                    "rbf and poly: a positive number, scale = 1/(p var) or auto = 1/p (before 0.2, auto "
                    "meant 1/(p var), which is now scale)")
        ->default_str("scale");
    app->add_option("--degree", a.degree, "poly: degree")->default_str("3");
    app->add_option("--coef0", a.coef0, "poly: constant term")->default_str("0");
    app->add_option("--landmarks", a.landmarks,
                    "kernel model of the linear solvers: the number m of landmark samples (1 to the training "
                    "samples), all (the exact kernel SVM), or auto: landmarks are added until the residual's "
                    "trace is at most " +
                        fmt(train::kResidualTraceTarget) +
                        " of the kernel matrix's trace, "
                        "or m reaches " +
                        std::to_string(train::kMaxAutoLandmarks) + ", whichever comes first")
        ->default_str("auto");
    app->add_option("--landmark-choice", a.landmarkChoice,
                    "kernel model of the linear solvers: pivoted (next, the sample of the largest remaining "
                    "residual diagonal) or uniform (the samples in a random order seeded by --landmark-seed)")
        ->default_str("pivoted");
    app->add_option("--landmark-seed", a.landmarkSeed, "--landmark-choice uniform: seed of the order")
        ->default_str("0")
        ->check(wholeNumber<uint64_t>(0));
    app->add_option("--scale", a.scale,
                    "feature scaling: standard (x - mean) / sd, deviation x / sd, maxabs x / max|x|, or "
                    "none; on sparse data standard divides by sd without centring, as deviation does "
                    "(centring would fill in the zeros)")
        ->default_str("standard");
    app->add_flag("--no-scale", a.noScale, "no feature scaling: --scale none");
    addFormOptions(app, a.dense, a.sparse);
    app->add_flag("--no-bias", a.noBias, "linear solvers: no bias feature");
    app->add_option("--warm-start", a.warmStart, "start from this model's solution");
    app->add_option("--jobs", a.jobs, "threads for the one-versus-rest machines")->capture_default_str();
    app->add_option("--format", a.format, "auto, libsvm or csv")->capture_default_str();
    app->add_option("--label", a.label, "CSV: name of the label column (default: the first)");
    app->add_option("--class-weight", a.classWeight,
                    "balanced: class k weighs n / (classes x n_k), n the training samples and n_k those of "
                    "class k (of weight above 0), so that every class counts as much in sum C_i hinge_i");
    // One LABEL=WEIGHT a time: a repeated option must not swallow DATA after it.
    app->add_option("-w", a.weightOf,
                    "LABEL=WEIGHT: class LABEL weighs WEIGHT (a positive number; repeat for more classes; a class "
                    "not named weighs 1; numbers name classes by value); not with --class-weight")
        ->type_name("LABEL=WEIGHT")
        ->allow_extra_args(false);
    app->add_option("--weight", a.weightColumn,
                    "CSV: the column holding each sample's weight (a number, 0 or more; 0 leaves the sample out "
                    "of "
                    "training); it is no feature, and predict skips a column of that name. Accuracies (training, "
                    "--holdout, cv) count every sample once, unweighted")
        ->type_name("COLUMN");
    app->add_flag("--probability", a.probability,
                  "train: fit one sigmoid per machine, P(its class | f) = 1 / (1 + exp(A f + B)), on decision "
                  "values of " +
                      std::to_string(train::kProbabilityFolds) +
                      "-fold cross-fitted models (that many trainings "
                      "more), for predict --probability");
    app->add_option("--probability-seed", a.probabilitySeed, "--probability: seed of its stratified folds")
        ->default_str("0")
        ->check(wholeNumber<uint64_t>(0));
    app->add_flag("-q,--quiet", a.quiet, "print nothing but errors and warnings (the model is still written)");
    app->add_flag("--progress", a.progress,
                  "draw the progress line on standard error even when it is no terminal: then one line per "
                  "update, for logs");
}

constexpr double kSmallestC = std::numeric_limits<double>::min();
constexpr double kLargestC = 0.5 / std::numeric_limits<double>::min();

void positive(const char* name, double v) {
    if (!(v > 0.0) || !std::isfinite(v))
        throw UsageError(std::string(name) + ": must be a positive number, got " + CLI::detail::to_string(v));
}

// The command line checked into the core's parameters.
struct TrainOptions {
    train::Params params;
    ProgressLine::Mode progress = ProgressLine::Mode::Off;  // on standard error
    bool quiet = false;                                     // -q: no summary, only errors and warnings
    const Model* warm = nullptr;                            // --warm-start
    int jobs() const { return params.threads; }
};

int64_t landmarkCount(const std::string& text) {
    if (text == "auto") return train::kLandmarksAuto;
    if (text == "all") return train::kLandmarksAll;
    int64_t m = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, m);
    if (text.empty() || error != std::errc() || stop != end || m < 1)
        throw UsageError("--landmarks: must be a whole number from 1 to the training samples, all or auto, got '" +
                         text + "'");
    return m;
}

// The kernel, its parameters and the landmarks into `params`. A kernel parameter or
// landmark setting that nothing would read is refused rather than dropped: the
// command line then never promises a model it does not get.
void checkKernel(const TrainArgs& a, train::Params& params) {
    const bool kernelSolver = params.solve.solver == train::Solver::Kernel;
    train::KernelType type = train::KernelType::Rbf;
    if (a.kernel && !train::parseKernel(*a.kernel, type))
        throw UsageError("--kernel: expected linear, rbf or poly, got '" + *a.kernel + "'");
    const bool usesKernel = kernelSolver || (a.kernel && type != train::KernelType::Linear);
    params.kernel.type = type;
    params.kernelModel = usesKernel && !kernelSolver;

    const std::string gamma = a.gamma.value_or("scale");
    if (gamma == "scale") {
        params.gamma = train::Gamma::Scale;
    } else if (gamma == "auto") {
        params.gamma = train::Gamma::Auto;
    } else {
        char* end = nullptr;
        double g = std::strtod(gamma.c_str(), &end);
        if (gamma.empty() || *end != '\0' || !(g > 0.0) || !std::isfinite(g))
            throw UsageError("--gamma: must be a positive number, scale or auto, got '" + gamma + "'");
        params.gamma = train::Gamma::Value;
        params.kernel.gamma = g;
    }
    const int degree = a.degree.value_or(3);
    if (degree < 1 || degree > 100)
        throw UsageError("--degree: must be between 1 and 100, got " + std::to_string(degree));
    params.kernel.degree = degree;
    const double coef0 = a.coef0.value_or(0.0);
    if (!std::isfinite(coef0)) throw UsageError("--coef0: must be finite");
    params.kernel.coef0 = coef0;
    if (a.landmarks) params.landmarks.count = landmarkCount(*a.landmarks);
    if (a.landmarkChoice && !train::parseLandmarkChoice(*a.landmarkChoice, params.landmarks.choice))
        throw UsageError("--landmark-choice: expected pivoted or uniform, got '" + *a.landmarkChoice + "'");
    params.landmarks.seed = a.landmarkSeed.value_or(0);

    const std::string solver = train::solverName(params.solve.solver);
    const std::string kernelIs = !usesKernel && !a.kernel
                                     ? "no --kernel is given: the " + solver + " solver trains a linear model"
                                     : "the kernel is " + train::kernelName(type) +
                                           (a.kernel ? "" : " (the kernel solver's default)");
    auto refuse = [](bool given, const char* option, const std::string& why) {
        if (given) throw UsageError(std::string(option) + ": applies to " + why);
    };
    const bool rbfOrPoly = usesKernel && type != train::KernelType::Linear;
    const bool poly = usesKernel && type == train::KernelType::Poly;
    refuse(a.gamma && !rbfOrPoly, "--gamma", "--kernel rbf or poly, and " + kernelIs);
    refuse(a.degree && !poly, "--degree", "--kernel poly, and " + kernelIs);
    refuse(a.coef0 && !poly, "--coef0", "--kernel poly, and " + kernelIs);
    const std::string landmarksFor =
        "a kernel model of the linear solvers (--kernel rbf or poly with --solver "
        "linear or linearized), and " +
        (kernelSolver ? std::string("the kernel solver takes every sample") : kernelIs);
    refuse(a.landmarks && !params.kernelModel, "--landmarks", landmarksFor);
    refuse(a.landmarkChoice && !params.kernelModel, "--landmark-choice", landmarksFor);
    refuse(a.landmarkSeed && !params.kernelModel, "--landmark-seed", landmarksFor);
    refuse(a.landmarkSeed && params.landmarks.choice != train::LandmarkChoice::Uniform, "--landmark-seed",
           "--landmark-choice uniform, and the choice is pivoted");
}

// -w LABEL=WEIGHT, each into the core's table. The last '=' splits, so a label may
// hold one; a label given twice (as spelled) would leave one of its weights unused.
// Labels that are no class of the data are the core's to refuse, once it has the data.
train::ClassWeight classWeightOf(const TrainArgs& a) {
    train::ClassWeight w;
    if (a.classWeight && !a.weightOf.empty())
        throw UsageError("--class-weight and -w: give one of them (balanced weights, or a weight per class)");
    if (a.classWeight) {
        if (*a.classWeight != "balanced")
            throw UsageError("--class-weight: expected balanced (-w LABEL=WEIGHT gives classes their own), got '" +
                             *a.classWeight + "'");
        w.kind = train::ClassWeight::Kind::Balanced;
        return w;
    }
    std::set<std::string> seen;
    for (const std::string& given : a.weightOf) {
        const size_t eq = given.rfind('=');
        if (eq == std::string::npos) throw UsageError("-w: expected LABEL=WEIGHT, got '" + given + "'");
        const std::string label = given.substr(0, eq), text = given.substr(eq + 1);
        if (label.empty()) throw UsageError("-w: the label is empty in '" + given + "'");
        double v = 0;
        if (!train::parseNumber(text.data(), text.data() + text.size(), v) || !(v > 0.0))
            throw UsageError("-w " + given + ": the weight must be a positive number, got '" + text + "'");
        if (!seen.insert(label).second) throw UsageError("-w: the label '" + label + "' is given twice");
        w.table.emplace_back(label, v);
    }
    if (!w.table.empty()) w.kind = train::ClassWeight::Kind::Table;
    return w;
}

TrainOptions check(const TrainArgs& a) {
    TrainOptions o;
    train::SolveSettings& solve = o.params.solve;
    if (!train::parseSolver(a.solver, solve.solver))
        throw UsageError("--solver: expected linear, linearized or kernel, got '" + a.solver + "'");
    positive("-C", a.C);
    // The solvers take lambda = 1/(2C) (1/C for the kernel solver): both must be normal
    // numbers, neither 0 nor infinite nor losing their precision to underflow.
    if (a.C < kSmallestC || a.C > kLargestC)
        throw UsageError("-C: must be between " + fmt(kSmallestC, "%.17g") + " and " + fmt(kLargestC, "%.17g") +
                         " (1/(2C) must be a normal number), got " + fmt(a.C, "%.17g"));
    solve.C = a.C;
    if (a.rho == "auto") {
        solve.autoRho = true;
    } else {
        char* end = nullptr;
        double r = std::strtod(a.rho.c_str(), &end);
        if (a.rho.empty() || *end != '\0' || !(r > 0.0) || !std::isfinite(r))
            throw UsageError("--rho: must be a positive number or auto, got '" + a.rho + "'");
        solve.autoRho = false;
        solve.rho = r;
    }
    const bool kernel = solve.solver == train::Solver::Kernel;
    solve.tol = a.tol ? *a.tol : (kernel ? train::kDefaultKernelTol : train::kDefaultLinearTol);
    positive("--tol", solve.tol);
    if (a.gap && (!(*a.gap >= 0.0) || !std::isfinite(*a.gap)))
        throw UsageError("--gap: must be 0 or a positive number, got " + CLI::detail::to_string(*a.gap));
    solve.gap = a.gap ? *a.gap : train::kGapDefault;
    solve.polish = !a.noPolish;
    if (a.maxIter < 1) throw UsageError("--max-iter: must be at least 1, got " + std::to_string(a.maxIter));
    solve.maxIter = a.maxIter;
    checkKernel(a, o.params);
    o.params.scale = a.noScale ? train::ScaleMethod::None : train::ScaleMethod::Standard;
    if (a.scale) {
        if (!train::parseScale(*a.scale, o.params.scale))
            throw UsageError("--scale: expected standard, deviation, maxabs or none, got '" + *a.scale + "'");
        if (a.noScale && o.params.scale != train::ScaleMethod::None)
            throw UsageError("--no-scale and --scale " + *a.scale + " disagree: give one of them");
    }
    o.params.bias = !a.noBias;
    if (a.jobs < 1) throw UsageError("--jobs: must be at least 1, got " + std::to_string(a.jobs));
    o.params.threads = a.jobs;
    o.params.warmStartName = "--warm-start";
    o.params.classWeight = classWeightOf(a);
    if (a.probabilitySeed && !a.probability)
        throw UsageError("--probability-seed: applies to --probability, which is not given");
    o.params.probability = a.probability;
    o.params.probabilitySeed = a.probabilitySeed.value_or(0);
    // -q asks for errors and warnings alone, --progress for more than that: one of them.
    if (a.quiet && a.progress) throw UsageError("-q and --progress disagree: give one of them");
    o.quiet = a.quiet;
    const bool terminal = ::isatty(STDERR_FILENO);
    o.progress = a.quiet      ? ProgressLine::Mode::Off
                 : terminal   ? ProgressLine::Mode::Terminal
                 : a.progress ? ProgressLine::Mode::Lines
                              : ProgressLine::Mode::Off;
    return o;
}

ReadOptions readOptions(const TrainArgs& a, const TrainOptions& o) {
    ReadOptions r;
    r.format = parseFormat(a.format);
    r.form = formOf(a.dense, a.sparse);
    r.labelColumn = a.label;
    r.weightColumn = a.weightColumn;
    // A kernel model's solver features are its landmarks, n x (m + 1), which the core
    // bounds itself; the data's own columns only feed the kernel, as for the kernel solver.
    const bool linearFeatures = o.params.solve.solver != train::Solver::Kernel && !o.params.kernelModel;
    r.linearLimit = linearFeatures;
    r.extraColumns = linearFeatures && o.params.bias ? 1 : 0;
    r.training = true;
    return r;
}

// Sparse training holds vectors of P values, however few are stored: refused before
// the core allocates them when they cannot fit (an index near 2^31 asks for tens of
// gigabytes). P beyond the library's limit, and data the core refuses anyway, are left
// to its own messages.
void checkSparseTraining(const Dataset& d, const TrainOptions& o) {
    if (!d.sparse) return;
    // A kernel model's bias goes with its landmark features, not with the data's.
    const bool linearFeatures = o.params.solve.solver != train::Solver::Kernel && !o.params.kernelModel;
    const int64_t P = d.p + (linearFeatures && o.params.bias ? 1 : 0);
    if (P > std::numeric_limits<int32_t>::max() || train::findClasses(viewOf(d)).names.size() < 2) return;
    const int64_t memory = availableMemory();
    if (P > memory / kSparseTrainingBytesPerFeature)
        throw InputError(d.path + ": training on " + std::to_string(P) +
                         " features needs vectors of that length, " + "at least " +
                         bytesText(P * kSparseTrainingBytesPerFeature) + ": more than the " + bytesText(memory) +
                         " of memory this process can have");
}

// A kernel model's landmark features are n x (m + 1) doubles, with m up to what the
// landmark rule may take (2000 by default): at a million samples that is 16 GB, which
// is refused with its size, before anything is computed, rather than met by the
// system's out-of-memory killer halfway through the factor.
void checkLandmarkMemory(const Dataset& d, const TrainOptions& o) {
    if (!o.params.kernelModel || o.params.solve.solver == train::Solver::Kernel) return;
    int64_t capacity = 0;
    try {
        capacity = train::landmarkCapacity(d.path, o.params.landmarks, d.n, o.params.bias);
    } catch (const train::Error&) {
        return;  // the core refuses these counts itself, with the same message
    }
    constexpr int64_t kWorkingColumns = 64;  // candidates begun and recent columns, n each
    const int64_t columns = capacity + (o.params.bias ? 1 : 0) + kWorkingColumns;
    const int64_t memory = availableMemory();
    if (d.n > memory / static_cast<int64_t>(sizeof(double)) / columns)
        throw InputError(d.path + ": a kernel model of " + std::to_string(d.n) + " samples with up to " +
                         std::to_string(capacity) + " landmarks needs " +
                         bytesText(d.n * columns * static_cast<int64_t>(sizeof(double))) +
                         " for its landmark features: more than the " + bytesText(memory) +
                         " of memory this process can have (--landmarks sets fewer)");
}

// " (sparse, 123 stored values)" for sparse data; dense data, the usual case, keep the
// summary lines they always had.
std::string sparseNote(const Dataset& d) {
    return d.sparse ? " (sparse, " + std::to_string(d.stored()) + " stored values)" : "";
}

struct Accuracy {
    int64_t right = 0, total = 0;
    double percent() const {
        return total ? 100.0 * static_cast<double>(right) / static_cast<double>(total) : 0.0;
    }
    std::string text() const {
        char b[96];
        std::snprintf(b, sizeof b, "%.2f%% (%lld/%lld)", percent(), static_cast<long long>(right),
                      static_cast<long long>(total));
        return b;
    }
};

Accuracy accuracyOn(const Model& m, const Dataset& d, int jobs) {
    Accuracy a;
    if (!d.labelled()) return a;
    nowDoing("predicting " + d.path + " for the accuracy", jobs);
    const std::vector<double> f = train::decisionValues(m, viewOf(d), jobs);
    const std::vector<int32_t> pred = train::predictClasses(m, f, d.n);
    std::vector<int32_t> truth(d.labelText.size());
    for (size_t t = 0; t < truth.size(); ++t)
        truth[t] = train::classIndex(m.classes, m.numericLabels, d.labelText[t]);
    for (int64_t i = 0; i < d.n; ++i) {
        ++a.total;
        if (truth[static_cast<size_t>(d.label[static_cast<size_t>(i)])] == pred[static_cast<size_t>(i)]) ++a.right;
    }
    return a;
}

// The whole file name, extension kept, so that bc.tr and bc.csv do not write the same
// model; in the current directory, as before.
std::string defaultModelPath(const std::string& data) {
    const size_t slash = data.find_last_of('/');
    return data.substr(slash == std::string::npos ? 0 : slash + 1) + ".model.json";
}

void warnings(const train::Fit& out) {
    for (size_t c = 0; c < out.results.size(); ++c) {
        const train::MachineResult& r = out.results[c];
        const std::string who = out.results.size() == 1
                                    ? std::string("")
                                    : "machine " + std::to_string(c + 1) + " (class '" +
                                          out.model.classes[static_cast<size_t>(out.model.machines[c].positive)] +
                                          "'): ";
        if (r.limitReached && out.model.polish && out.model.gap > 0)
            std::fprintf(stderr,
                         "marginfit: warning: %siteration limit %lld reached before the gap target; the model "
                         "is written with a certified relative duality gap of %.3g, above the target %.3g "
                         "(raise --max-iter%s)\n",
                         who.c_str(), static_cast<long long>(out.model.maxIter), r.gap, out.model.gap,
                         out.model.scaling.enabled
                             ? ""
                             : "; scaling the features, as --scale standard does, usually helps");
        else if (r.limitReached)
            std::fprintf(stderr,
                         "marginfit: warning: %siteration limit %lld reached before convergence; the model "
                         "is written but may be inaccurate (raise --max-iter)\n",
                         who.c_str(), static_cast<long long>(out.model.maxIter));
        else if (!r.gapReached)
            std::fprintf(stderr,
                         "marginfit: warning: %sthe relative duality gap %.3g is above the target %.3g%s\n",
                         who.c_str(), r.gap, out.model.gap,
                         out.model.scaling.enabled
                             ? ""
                             : " (scaling the features, as --scale standard does, usually helps)");
    }
}

void printSummary(const train::Fit& out, const Dataset& d, const Accuracy& training,
                  const std::optional<Accuracy>& heldOut, const std::string& modelPath) {
    const Model& m = out.model;
    const bool kernel = m.solver == train::Solver::Kernel;
    const size_t M = out.results.size();
    std::printf("data         %s: %lld samples, %lld features%s, %zu classes\n", d.path.c_str(),
                static_cast<long long>(d.n), static_cast<long long>(d.p), sparseNote(d).c_str(), m.classes.size());
    std::string solver = train::solverName(m.solver) + " (" + train::solverEntry(m.solver) + "), C = " + fmt(m.C);
    if (!m.polish) solver += ", tol = " + fmt(m.tol);
    if (m.gap > 0) solver += ", gap target = " + fmt(m.gap) + (!kernel && m.polish ? ", polished" : "");
    if (kernel || m.kernelModel) {
        solver += ", kernel " + train::kernelName(m.kernel.type) + ", gamma = " + fmt(m.kernel.gamma);
        if (m.kernel.type == train::KernelType::Poly)
            solver += ", degree " + std::to_string(m.kernel.degree) + ", coef0 = " + fmt(m.kernel.coef0);
    }
    std::printf("solver       %s\n", solver.c_str());
    if (m.kernelModel) {
        const train::LandmarkRule& rule = m.landmarkRule;
        std::string shown = train::landmarkChoiceName(rule.choice);
        if (rule.choice == train::LandmarkChoice::Uniform) shown += " seed " + std::to_string(rule.seed);
        if (rule.count == train::kLandmarksAuto) shown += ", auto";
        if (rule.count == train::kLandmarksAll) shown += ", all";
        // Fewer than asked for when the landmarks already span every sample.
        if (rule.count > 0 && static_cast<int64_t>(m.landmarks.size()) != rule.count)
            shown += ", " + std::to_string(rule.count) + " asked for";
        const double relative = m.kernelTrace > 0 ? m.residualTrace / m.kernelTrace : 0.0;
        std::printf("landmarks    %zu of %lld samples (%s), residual trace %s of the kernel matrix's\n",
                    m.landmarks.size(), static_cast<long long>(m.nTrain), shown.c_str(),
                    fmt(relative, "%.2e").c_str());
    }
    if (m.classWeight.kind != train::ClassWeight::Kind::None) {
        std::string weights;
        for (size_t k = 0; k < m.classes.size() && k < m.classWeights.size(); ++k)
            weights += (k ? ", " : "") + m.classes[k] + " " + fmt(m.classWeights[k]);
        std::printf("class weights %s (%s)\n", train::classWeightName(m.classWeight.kind).c_str(),
                    weights.c_str());
    }
    if (m.sampleWeighted) {
        const int64_t zero = std::count(d.weight.begin(), d.weight.end(), 0.0);
        std::printf("sample weights column %s%s\n", m.weightColumn.c_str(),
                    zero ? (", " + std::to_string(zero) + " of weight 0 left out of training").c_str() : "");
    }
    if (m.probability)
        std::printf("probability  a sigmoid per machine, on %d-fold cross-fitted decision values (seed %llu)\n",
                    train::kProbabilityFolds, static_cast<unsigned long long>(m.probabilitySeed));
    int64_t iterations = 0, limits = 0;
    double objective = 0, worstGap = 0;
    size_t polished = 0;
    for (const auto& r : out.results) {
        polished += r.polished ? 1 : 0;
        iterations += r.iterations;
        limits += r.limitReached ? 1 : 0;
        objective += r.objective;
        worstGap = std::max(worstGap, r.gap);
    }
    int64_t shortOfGap = 0;
    for (const auto& r : out.results) shortOfGap += !r.limitReached && !r.gapReached ? 1 : 0;
    std::string status = limits > 0 ? "iteration limit reached (" + std::to_string(limits) + " of " +
                                          std::to_string(M) + ")"
                         : shortOfGap > 0 ? "converged, gap target not met (" + std::to_string(shortOfGap) +
                                                " of " + std::to_string(M) + ")"
                                          : "converged";
    if (limits == 0 && out.results.size() == 1) status = m.machines[0].status;
    std::printf("status       %s\n", status.c_str());
    // Dual coordinate descent can certify the optimum before ADMM runs at all (kernel
    // models, rows wider than they are many): zero iterations is then no failure to say.
    const bool descentAlone = iterations == 0 && !kernel && polished == out.results.size();
    std::printf("iterations   %lld%s%s\n", static_cast<long long>(iterations), M > 1 ? " (all machines)" : "",
                descentAlone ? ", the optimum certified by dual coordinate descent alone" : "");
    std::printf("time         %.3f s\n", out.seconds);
    if (M == 1 && !descentAlone) {
        std::string rho = (m.autoRho ? "auto, final " : "") + fmt(out.results[0].rho);
        if (m.autoRho && !kernel) rho += " (" + std::to_string(out.results[0].rhoChanges) + " changes)";
        std::printf("rho          %s\n", rho.c_str());
    }
    if (!kernel)
        std::printf("objective    %s, relative duality gap %s%s%s\n", fmt(objective, "%.10g").c_str(),
                    fmt(worstGap, "%.2e").c_str(), M > 1 ? " (sum over machines, largest gap)" : "",
                    !m.polish ? ""
                    : M == 1
                        ? (polished ? ", polished" : ", reached by ADMM alone")
                        : (", " + std::to_string(polished) + " of " + std::to_string(M) + " polished").c_str());
    if (kernel && m.gap > 0)
        std::printf("gap          %s, the largest relative duality gap of a machine's coefficients\n",
                    fmt(worstGap, "%.2e").c_str());
    if (kernel || m.kernelModel)
        std::printf("support vectors %lld of %lld\n", static_cast<long long>(out.supportVectors),
                    static_cast<long long>(m.nTrain));
    if (M > 1) {
        std::printf("machine  class        status       iterations  rho          objective\n");
        for (size_t c = 0; c < M; ++c) {
            const train::MachineResult& r = out.results[c];
            std::printf("%-8zu %-12s %-12s %10lld  %-12s %s\n", c + 1,
                        m.classes[static_cast<size_t>(m.machines[c].positive)].c_str(),
                        r.limitReached ? "limit" : "converged", static_cast<long long>(r.iterations),
                        fmt(r.rho).c_str(), fmt(r.objective, "%.8g").c_str());
        }
    }
    std::printf("training accuracy  %s\n", training.text().c_str());
    if (heldOut) std::printf("held-out accuracy  %s\n", heldOut->text().c_str());
    if (!modelPath.empty()) std::printf("model        %s\n", modelPath.c_str());
}

// The classes of the samples that train: those of weight above 0.
train::Classes trainingClasses(const Dataset& d) {
    train::DataView v;
    v.labelText = d.labelText;
    for (int64_t i = 0; i < d.n && d.labelled(); ++i)
        if (d.weight.empty() || d.weight[static_cast<size_t>(i)] > 0.0)
            v.label.push_back(d.label[static_cast<size_t>(i)]);
    return train::findClasses(v);
}

// -w names classes of the whole data, refused by the core's message before any split
// or training (a single class is left to the core's own message).
void checkClassWeights(const Dataset& data, const TrainOptions& o) {
    if (o.params.classWeight.kind != train::ClassWeight::Kind::Table) return;
    const train::Classes classes = trainingClasses(data);
    if (classes.names.size() >= 2) (void)train::resolveClassWeights(o.params.classWeight, classes);
}

// Sample i's C_i = C x its class's weight x its own weight must be finite, or the
// solvers' bounds and the objective are infinite: refused naming the largest product's
// factors. (-C alone is bounded by check().)
void checkWeightedC(const Dataset& data, const TrainOptions& o) {
    if (o.params.classWeight.kind == train::ClassWeight::Kind::None && data.weight.empty()) return;
    const train::Classes classes = trainingClasses(data);
    if (classes.names.size() < 2) return;  // the core's message
    const std::vector<double> classWeight = train::resolveClassWeights(o.params.classWeight, classes);
    std::vector<double> ofLabel(data.labelText.size());
    for (size_t t = 0; t < ofLabel.size(); ++t) {
        const int32_t c = train::classIndex(classes.names, classes.numeric, data.labelText[t]);
        ofLabel[t] = c >= 0 ? classWeight[static_cast<size_t>(c)] : 0.0;
    }
    for (int64_t i = 0; i < data.n; ++i) {
        const double own = data.weight.empty() ? 1.0 : data.weight[static_cast<size_t>(i)];
        const double cls = ofLabel[static_cast<size_t>(data.label[static_cast<size_t>(i)])];
        if (own > 0.0 && !std::isfinite(o.params.solve.C * cls * own))
            throw UsageError(data.path + ":" + std::to_string(data.lineOf[static_cast<size_t>(i)]) +
                             ": C x class weight x sample weight = " + fmt(o.params.solve.C) + " x " + fmt(cls) +
                             " x " + fmt(own) + " is not finite: a smaller -C or smaller weights");
    }
}

// Trains on every sample of `data`, drawing the progress line when asked for.
train::Fit fitWithProgress(const Dataset& data, const TrainOptions& o) {
    checkSparseTraining(data, o);
    checkLandmarkMemory(data, o);
    train::Params params = o.params;
    const train::Classes classes = train::findClasses(viewOf(data));
    // The part of a split may lack a class the table names (all its samples held out):
    // a class that does not train has nothing to weigh. The table was checked against
    // the whole data's classes (checkClassWeights).
    if (params.classWeight.kind == train::ClassWeight::Kind::Table) {
        const train::Classes present = trainingClasses(data);
        auto& table = params.classWeight.table;
        table.erase(std::remove_if(table.begin(), table.end(),
                                   [&](const auto& entry) {
                                       return train::classIndex(present.names, present.numeric, entry.first) < 0;
                                   }),
                    table.end());
    }
    const int64_t machines = classes.names.size() > 2 ? static_cast<int64_t>(classes.names.size()) : 1;
    nowDoing("training on " + data.path, static_cast<int>(std::min<int64_t>(o.jobs(), machines)));
    ProgressLine line(o.progress, machines, params.solve.solver == train::Solver::Kernel);
    if (o.progress != ProgressLine::Mode::Off) {
        params.progress = [&line](int64_t machine, int64_t iteration, const lbProgress& p) {
            line.update(machine, iteration, p);
            return false;
        };
        params.machineDone = [&line](int64_t) { line.machineDone(); };
    }
    train::Fit out = train::fit(viewOf(data), params, o.warm);
    line.finish();
    return out;
}

Dataset loadData(const std::string& path, const ReadOptions& options) {
    nowDoing("reading the data " + path);
    return readData(path, options);
}

// A directory reads as nothing and a device such as /dev/zero never ends: refused
// before the model reader sees either.
Model loadModel(const std::string& path) {
    nowDoing("reading the model " + path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        const char* kind = S_ISDIR(st.st_mode)   ? "a directory"
                           : S_ISBLK(st.st_mode) ? "a block device"
                           : S_ISCHR(st.st_mode) ? "a character device"
                                                 : nullptr;
        if (kind) throw InputError(path + ": cannot read: is " + kind + ", not a model file");
    }
    return train::readModel(path);
}

// An output that names one of the inputs (the same file by device and inode) would
// destroy it: refused before anything is read.
void refuseOverwriting(const std::string& output,
                       std::initializer_list<std::pair<const char*, std::string>> inputs) {
    struct stat out {};
    if (output.empty() || output == "-" || ::stat(output.c_str(), &out) != 0 || !S_ISREG(out.st_mode)) return;
    for (const auto& [what, path] : inputs) {
        struct stat in {};
        if (!path.empty() && ::stat(path.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            throw UsageError(output + ": is the " + what + " (" + path + "); give the output another name");
    }
}

int runTrain(const TrainArgs& a, const std::string& dataPath, std::string modelPath, double holdout, uint64_t seed,
             bool holdoutSet) {
    TrainOptions o = check(a);
    if (holdoutSet && !(holdout > 0.0 && holdout < 1.0))
        throw UsageError("--holdout: must be between 0 and 1, got " + CLI::detail::to_string(holdout));
    if (modelPath.empty()) modelPath = defaultModelPath(dataPath);
    refuseOverwriting(modelPath, {{"training data", dataPath}});
    std::optional<Model> warm;
    if (!a.warmStart.empty()) {
        warm = loadModel(a.warmStart);
        o.warm = &*warm;
    }
    Dataset data = loadData(dataPath, readOptions(a, o));
    checkClassWeights(data, o);
    checkWeightedC(data, o);
    Dataset trainData, testData;
    bool haveTest = false;
    if (holdoutSet) {
        const train::Classes all = train::findClasses(viewOf(data));
        if (all.names.size() < 2) {
            // Training gives the message.
            trainData = std::move(data);
        } else {
            std::vector<bool> test = holdoutOf(all, data.n, holdout, seed);
            std::vector<int64_t> tr, te;
            for (int64_t i = 0; i < data.n; ++i) (test[static_cast<size_t>(i)] ? te : tr).push_back(i);
            if (tr.empty()) throw UsageError("--holdout: leaves no training samples");
            trainData = subset(data, tr);
            testData = subset(data, te);
            haveTest = !te.empty();
        }
    } else {
        trainData = std::move(data);
    }
    const train::Fit out = fitWithProgress(trainData, o);
    Accuracy training = accuracyOn(out.model, trainData, o.jobs());
    std::optional<Accuracy> heldOut;
    if (haveTest) heldOut = accuracyOn(out.model, testData, o.jobs());
    nowDoing("writing the model " + modelPath);
    train::writeModel(out.model, modelPath);
    warnings(out);
    if (o.quiet) return 0;
    if (holdoutSet)
        std::printf("holdout      %lld of %lld samples held out (fraction %g, seed %llu)\n",
                    static_cast<long long>(testData.n), static_cast<long long>(trainData.n + testData.n), holdout,
                    static_cast<unsigned long long>(seed));
    printSummary(out, trainData, training, heldOut, modelPath);
    return 0;
}

// A CSV file with a header predicted by a model that knows its features' names: the
// columns are matched by name, whatever their order, so that a file written with its
// columns in another order predicts what the model was trained for. A name missing from
// the file, or one the model does not know, is refused.
void matchColumnsByName(Dataset& d, const Model& m) {
    if (d.format != Format::Csv || d.featureNames.empty() || m.featureNames.empty() ||
        d.featureNames == m.featureNames)
        return;
    std::map<std::string, int64_t> at;
    for (size_t j = 0; j < d.featureNames.size(); ++j)
        if (!at.emplace(d.featureNames[j], static_cast<int64_t>(j)).second)
            throw InputError(d.path + ": the column '" + d.featureNames[j] + "' appears twice in the header");
    auto listed = [](const std::vector<std::string>& names) {
        std::string text;
        for (size_t k = 0; k < names.size() && k < 5; ++k) text += (k ? ", '" : "'") + names[k] + "'";
        if (names.size() > 5) text += " and " + std::to_string(names.size() - 5) + " more";
        return text;
    };
    std::vector<std::string> missing, unknown;
    std::vector<int64_t> from;  // the file's column of each model feature
    for (const std::string& name : m.featureNames) {
        const auto it = at.find(name);
        if (it == at.end())
            missing.push_back(name);
        else
            from.push_back(it->second);
    }
    const std::set<std::string> known(m.featureNames.begin(), m.featureNames.end());
    for (const std::string& name : d.featureNames)
        if (known.count(name) == 0) unknown.push_back(name);
    if (!missing.empty() || !unknown.empty())
        throw InputError(d.path + ": the columns do not match the model's features" +
                         (missing.empty() ? "" : "; missing: " + listed(missing)) +
                         (unknown.empty() ? "" : "; not in the model: " + listed(unknown)));
    const int64_t n = d.n, p = static_cast<int64_t>(from.size());
    if (d.sparse) {
        std::vector<int32_t> to(static_cast<size_t>(d.p));
        for (int64_t j = 0; j < p; ++j)
            to[static_cast<size_t>(from[static_cast<size_t>(j)])] = static_cast<int32_t>(j);
        std::vector<std::pair<int32_t, double>> row;
        for (int64_t i = 0; i < n; ++i) {
            const int64_t b = d.rowStart[static_cast<size_t>(i)], e = d.rowStart[static_cast<size_t>(i + 1)];
            row.clear();
            for (int64_t k = b; k < e; ++k)
                row.emplace_back(to[static_cast<size_t>(d.column[static_cast<size_t>(k)])],
                                 d.value[static_cast<size_t>(k)]);
            std::sort(row.begin(), row.end());
            for (int64_t k = b; k < e; ++k) {
                d.column[static_cast<size_t>(k)] = row[static_cast<size_t>(k - b)].first;
                d.value[static_cast<size_t>(k)] = row[static_cast<size_t>(k - b)].second;
            }
        }
    } else {
        std::vector<double> x(static_cast<size_t>(n * p));
        for (int64_t j = 0; j < p; ++j)
            std::copy_n(d.x.begin() + n * from[static_cast<size_t>(j)], n, x.begin() + n * j);
        d.x = std::move(x);
    }
    d.p = p;
    d.featureNames = m.featureNames;
}

// Labels of the data that are no class of the model can never be predicted: said, as
// the accuracy counts them as errors.
void warnUnknownLabels(const Model& m, const Dataset& d) {
    std::vector<int64_t> count(d.labelText.size());
    for (const int32_t l : d.label) ++count[static_cast<size_t>(l)];
    std::string names;
    int64_t samples = 0, shown = 0;
    for (size_t t = 0; t < d.labelText.size(); ++t) {
        if (train::classIndex(m.classes, m.numericLabels, d.labelText[t]) >= 0) continue;
        samples += count[t];
        if (shown++ < 5) names += (shown > 1 ? ", '" : "'") + d.labelText[t] + "'";
    }
    if (samples == 0) return;
    if (shown > 5) names += " and " + std::to_string(shown - 5) + " more";
    std::fprintf(stderr,
                 "marginfit: warning: %s: %lld samples have labels the model does not know (%s), counted as "
                 "errors in the accuracy\n",
                 d.path.c_str(), static_cast<long long>(samples), names.c_str());
}

int runPredict(const std::string& dataPath, const std::string& modelPath, const std::string& outputPath,
               bool scores, bool probability, const std::string& format, Form form, int jobs, bool quiet) {
    if (jobs < 1) throw UsageError("--jobs: must be at least 1, got " + std::to_string(jobs));
    refuseOverwriting(outputPath, {{"data", dataPath}, {"model", modelPath}});
    const Model m = loadModel(modelPath);
    if (probability && !m.probability)
        throw InputError(modelPath + ": the model has no probability sigmoids: train it with --probability");
    ReadOptions r;
    r.format = parseFormat(format);
    r.form = form;
    r.labelOptional = true;
    if (!m.labelColumn.empty())
        r.modelLabelColumn = m.labelColumn;
    else
        r.modelFeatures = m.nFeatures;
    if (!m.weightColumn.empty()) r.modelWeightColumn = m.weightColumn;
    if (!m.labelColumn.empty()) r.modelFeatureNames = m.featureNames;
    Dataset d = loadData(dataPath, r);
    matchColumnsByName(d, m);
    nowDoing("predicting " + d.path, jobs);
    const std::vector<double> f = train::decisionValues(m, viewOf(d), jobs);
    const std::vector<int32_t> pred = train::predictClasses(m, f, d.n);
    const size_t M = m.machines.size(), K = m.classes.size();
    const std::vector<double> prob = probability ? train::predictProbabilities(m, f, d.n) : std::vector<double>();
    std::string text;
    for (int64_t i = 0; i < d.n; ++i) {
        text += m.classes[static_cast<size_t>(pred[static_cast<size_t>(i)])];
        if (scores)
            for (size_t c = 0; c < M; ++c) (text += ' ') += fmt(f[static_cast<size_t>(i) * M + c], "%.17g");
        if (probability)
            for (size_t k = 0; k < K; ++k) (text += ' ') += fmt(prob[static_cast<size_t>(i) * K + k], "%.17g");
        text += '\n';
    }
    FILE* accuracyTo = stdout;
    if (outputPath.empty() || outputPath == "-") {
        // Standard output may be a full disk or a closed pipe: every write is checked.
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
            throw InputError(std::string("standard output: cannot write: ") + std::strerror(errno));
        accuracyTo = stderr;
    } else {
        nowDoing("writing the predictions " + outputPath);
        train::replaceFile(outputPath, text);
    }
    // The lines have no header: which class each probability is, is said beside them.
    if (probability && !quiet) {
        std::string names;
        for (size_t k = 0; k < K; ++k) names += (k ? " " : "") + m.classes[k];
        std::fprintf(accuracyTo, "probabilities of  %s\n", names.c_str());
    }
    if (d.labelled()) {
        warnUnknownLabels(m, d);
        if (!quiet) std::fprintf(accuracyTo, "accuracy  %s\n", accuracyOn(m, d, jobs).text().c_str());
    }
    return 0;
}

int runCv(const TrainArgs& a, const std::string& dataPath, int k, uint64_t seed) {
    TrainOptions o = check(a);
    if (k < 2) throw UsageError("-k: must be at least 2, got " + std::to_string(k));
    if (!a.warmStart.empty()) throw UsageError("--warm-start: not available in cv");
    // cv's accuracies come from the decision values alone: the sigmoids' five more
    // trainings per fold would change nothing it prints.
    if (o.params.probability) throw UsageError("--probability: not available in cv");
    const Dataset data = loadData(dataPath, readOptions(a, o));
    checkClassWeights(data, o);
    checkWeightedC(data, o);
    const train::Classes all = train::findClasses(viewOf(data));
    if (all.names.size() < 2) {
        (void)train::fit(viewOf(data), o.params, nullptr);  // gives the message
    }
    if (k > data.n) throw UsageError("-k: more folds than samples");
    const std::vector<int32_t> fold = foldOf(all, data.n, k, seed);
    std::string kernelModel = o.params.kernelModel
                                  ? ", kernel " + train::kernelName(o.params.kernel.type) + " on landmarks"
                                  : "";
    if (o.params.classWeight.kind != train::ClassWeight::Kind::None)
        kernelModel += ", class weights " + train::classWeightName(o.params.classWeight.kind);
    if (!data.weightColumn.empty()) kernelModel += ", sample weights column " + data.weightColumn;
    if (!o.quiet)
        std::printf("cv           %s: %lld samples%s, %d folds (stratified, seed %llu), solver %s%s\n",
                    dataPath.c_str(), static_cast<long long>(data.n), sparseNote(data).c_str(), k,
                    static_cast<unsigned long long>(seed), train::solverName(o.params.solve.solver).c_str(),
                    kernelModel.c_str());
    double sum = 0;
    Accuracy overall;
    for (int f = 0; f < k; ++f) {
        std::vector<int64_t> tr, te;
        for (int64_t i = 0; i < data.n; ++i) (fold[static_cast<size_t>(i)] == f ? te : tr).push_back(i);
        const Dataset trainData = subset(data, tr), testData = subset(data, te);
        const train::Fit out = fitWithProgress(trainData, o);
        warnings(out);
        const Accuracy acc = accuracyOn(out.model, testData, o.jobs());
        int64_t iterations = 0;
        for (const auto& r : out.results) iterations += r.iterations;
        if (!o.quiet)
            std::printf("fold %-3d     accuracy %s, %lld iterations, %.3f s\n", f + 1, acc.text().c_str(),
                        static_cast<long long>(iterations), out.seconds);
        sum += acc.percent();
        overall.right += acc.right;
        overall.total += acc.total;
    }
    if (!o.quiet) std::printf("mean         accuracy %.2f%% (pooled %s)\n", sum / k, overall.text().c_str());
    return 0;
}

}  // namespace

// Options of the linear solvers given to the kernel solver change nothing: said on
// standard error rather than ignored in silence. (Kernel and landmark settings that
// nothing reads are errors: check() refuses them.)
void warnInapplicable(const CLI::App& app, const TrainArgs& a) {
    if (a.solver != "kernel") return;
    for (const char* option : {"--no-polish", "--no-bias"})
        if (app.count(option) > 0)
            std::fprintf(stderr,
                         "marginfit: warning: %s is ignored: it applies to the linear solvers, and the "
                         "solver is kernel\n",
                         option);
}

// Ctrl-C, a kill, a hangup or the file size limit (ulimit -f) during a model or
// prediction write: the temporary file goes, then the signal takes its default course.
// Only async-signal-safe calls: unlink, signal, raise.
extern "C" void onTerminatingSignal(int signal) {
    train::removePendingTemporary();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// A signal the parent ignores (nohup's SIGHUP, SIGINT of a background job) stays ignored.
void removeTemporaryOnTerminatingSignals() {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGXFSZ}) {
        struct sigaction now {};
        if (::sigaction(signal, nullptr, &now) != 0 || now.sa_handler == SIG_IGN) continue;
        struct sigaction handler {};
        handler.sa_handler = onTerminatingSignal;
        sigemptyset(&handler.sa_mask);
        handler.sa_flags = SA_RESTART;
        ::sigaction(signal, &handler, nullptr);
    }
}

// An allocation failed where nothing that knew its size caught it (the readers and
// the checks before training say how much they need): the step is named instead, with
// the core's own words when it has some, and the --jobs that multiply a machine's
// workspace.
void outOfMemory(const std::string& detail) {
    std::string text = "out of memory while " + doing + " (" + (detail.empty() ? "" : detail + "; ") +
                       "this process can have " + bytesText(availableMemory()) + ")";
    if (jobsInUse > 1)
        text += "; each of the " + std::to_string(jobsInUse) +
                " --jobs holds a workspace of its own: fewer need less";
    std::fprintf(stderr, "marginfit: error: %s\n", text.c_str());
}

// The help and the version go to standard output, which may be full or closed: a text
// that did not arrive is an error, as for every other output.
int printed(int status) {
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
    std::fprintf(stderr, "marginfit: error: standard output: cannot write: %s\n", std::strerror(errno));
    return 1;
}

int main(int argc, char** argv) {
    removeTemporaryOnTerminatingSignals();
    CLI::App app{"marginfit: train, predict and cross-validate support-vector machines by ADMM"};
    app.set_version_flag("--version", versionText());
    app.require_subcommand(1);

    TrainArgs trainArgs;
    std::string trainData, trainModel;
    double holdout = 0;
    uint64_t seed = 1;
    CLI::App* trainCmd = app.add_subcommand("train", "train a model from DATA and write it to MODEL");
    addTrainOptions(trainCmd, trainArgs);
    CLI::Option* holdoutOpt = trainCmd->add_option("--holdout", holdout,
                                                   "hold out this stratified fraction and report its accuracy");
    trainCmd->add_option("--seed", seed, "seed of the holdout split")
        ->capture_default_str()
        ->check(wholeNumber<uint64_t>(0));
    trainCmd->add_option("DATA", trainData, "training data (LIBSVM or CSV)")->required();
    trainCmd->add_option("MODEL", trainModel,
                         "model file (default: DATA's file name + .model.json, in the current directory)");

    std::string predictData, predictModel, predictOutput, predictFormat = "auto";
    bool scores = false, predictProbability = false, predictDense = false, predictSparse = false,
         predictQuiet = false;
    int predictJobs = defaultJobs();
    CLI::App* predictCmd = app.add_subcommand("predict", "predict the labels of DATA with MODEL");
    predictCmd->add_flag("--scores", scores, "also write the decision values");
    predictCmd->add_flag("--probability", predictProbability,
                         "also write each class's probability, in the model's class order (after the decision "
                         "values with --scores), from the sigmoids of a model trained with --probability");
    predictCmd->add_option("--format", predictFormat, "auto, libsvm or csv")->capture_default_str();
    predictCmd->add_option("--jobs", predictJobs, "threads")->capture_default_str();
    addFormOptions(predictCmd, predictDense, predictSparse);
    predictCmd->add_flag("-q,--quiet", predictQuiet,
                         "write the predictions and nothing else but errors and warnings (no accuracy line)");
    predictCmd->add_option("DATA", predictData, "data (labels optional)")->required();
    predictCmd->add_option("MODEL", predictModel, "model file")->required();
    predictCmd->add_option("OUTPUT", predictOutput, "predictions, one per line (default: standard output)");

    TrainArgs cvArgs;
    std::string cvData;
    int folds = 0;
    uint64_t cvSeed = 1;
    CLI::App* cvCmd = app.add_subcommand("cv", "stratified K-fold cross-validation on DATA");
    cvCmd->add_option("-k", folds, "number of folds")->required();
    cvCmd->add_option("--seed", cvSeed, "seed of the fold assignment")
        ->capture_default_str()
        ->check(wholeNumber<uint64_t>(0));
    addTrainOptions(cvCmd, cvArgs);
    cvCmd->add_option("DATA", cvData, "data (LIBSVM or CSV)")->required();

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return printed(app.exit(e));
    } catch (const CLI::CallForAllHelp& e) {
        return printed(app.exit(e));
    } catch (const CLI::CallForVersion& e) {
        return printed(app.exit(e));
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "marginfit: error: %s\n", e.what());
        std::fprintf(stderr, "Run with --help for more information.\n");
        return 2;
    }
    if (trainCmd->parsed()) warnInapplicable(*trainCmd, trainArgs);
    if (cvCmd->parsed()) warnInapplicable(*cvCmd, cvArgs);
    try {
        int status = 0;
        if (trainCmd->parsed())
            status = runTrain(trainArgs, trainData, trainModel, holdout, seed, holdoutOpt->count() > 0);
        else if (predictCmd->parsed())
            status = runPredict(predictData, predictModel, predictOutput, scores, predictProbability,
                                predictFormat, formOf(predictDense, predictSparse), predictJobs, predictQuiet);
        else if (cvCmd->parsed())
            status = runCv(cvArgs, cvData, folds, cvSeed);
        // What went to standard output is only known to have arrived once it is flushed.
        if (std::fflush(stdout) != 0 || std::ferror(stdout))
            throw InputError(std::string("standard output: cannot write: ") + std::strerror(errno));
        return status;
    } catch (const UsageError& e) {
        std::fprintf(stderr, "marginfit: error: %s\n", e.what());
        return 2;
    } catch (const InputError& e) {
        std::fprintf(stderr, "marginfit: error: %s\n", e.what());
        return 1;
    } catch (const train::Error& e) {
        if (e.status == train::Status::NoMemory) {
            outOfMemory(e.what());
            return 1;
        }
        std::fprintf(stderr, "marginfit: error: %s\n", e.what());
        return e.status == train::Status::InvalidArgument ? 2 : 1;
    } catch (const std::bad_alloc&) {
        outOfMemory("");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "marginfit: error: %s\n", e.what());
        return 1;
    }
    return 0;
}
