// The sparse linear entry points against the dense ones. Each matrix of the table is
// solved from its compressed rows and from the dense X (+0.0 where nothing is
// stored) with Dt(j, i) = y[i] * X(i, j): return value, result, final state, report
// and the monitor's quantities after every iteration must agree bit for bit (a NaN
// matching any NaN), on every kernel path, from cold and warm starts, stopped by the
// limit or by the monitor. Then the refusals, each with its message, and the
// workspace: two blocks of vectors, nothing of n x p.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "linalg/kernels/dispatch.h"
#include "solvers/common.h"
#include "solvers/problems.h"

namespace marginfit::test {
namespace {

using kernels::Path;

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Csr {
    int32_t n = 0;
    int32_t p = 0;
    std::vector<int64_t> rowStart;
    std::vector<int32_t> column;
    std::vector<double> value;
};

// Rows as (column, value) pairs in the order stored.
Csr csrOf(int32_t p, const std::vector<std::vector<std::pair<int32_t, double>>>& rows) {
    Csr X;
    X.n = static_cast<int32_t>(rows.size());
    X.p = p;
    X.rowStart.push_back(0);
    for (const auto& row : rows) {
        for (const auto& [j, v] : row) {
            X.column.push_back(j);
            X.value.push_back(v);
        }
        X.rowStart.push_back(static_cast<int64_t>(X.column.size()));
    }
    return X;
}

// Every element an independent coin of probability `density`, values with spread
// exponents (so that sums round); `awkward`: now and then a huge or subnormal one.
Csr randomCsr(int32_t n, int32_t p, double density, uint32_t seed, bool awkward = false) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-8, 4);
    std::uniform_int_distribution<int> rare(0, 40);
    std::bernoulli_distribution coin(density);
    std::vector<std::vector<std::pair<int32_t, double>>> rows(static_cast<std::size_t>(n));
    for (auto& row : rows) {
        for (int32_t j = 0; j < p; ++j) {
            if (!coin(rng)) continue;
            double v = std::ldexp(unit(rng), exponent(rng));
            const int r = awkward ? rare(rng) : -1;
            if (r == 0) v *= 1e15;
            if (r == 1) v = std::ldexp(v, -1030);
            row.push_back({j, v});
        }
    }
    return csrOf(p, rows);
}

std::vector<double> denseOf(const Csr& X) {
    std::vector<double> dense(static_cast<std::size_t>(X.n) * X.p, 0.0);
    for (int32_t i = 0; i < X.n; ++i)
        for (int64_t k = X.rowStart[i]; k < X.rowStart[i + 1]; ++k)
            dense[i + static_cast<std::size_t>(X.n) * X.column[k]] = X.value[k];
    return dense;
}

// Signs, or weighted signs: with labels of other sizes than 1, y[i] * X(i, j) and the
// products it enters round, so a regrouped term shows.
std::vector<double> labels(int32_t n, bool weighted = false) {
    std::vector<double> y(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        y[i] = (i * 7 + 3) % 5 < 2 ? -1.0 : 1.0;
        if (weighted) y[i] *= 0.3 + 0.37 * (i % 5);
    }
    return y;
}

// Dt(j, i) = y[i] * X(i, j), as the sparse forms take it.
void formDt(Problem& problem) {
    const auto n = static_cast<std::size_t>(problem.n), p = static_cast<std::size_t>(problem.p);
    problem.Dt.resize(n * p);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < p; ++j) problem.Dt[j + p * i] = problem.y[i] * problem.X[i + n * j];
}

// The dense problem a caller would prepare from the same matrix and labels.
Problem denseProblem(Solver solver, const Csr& X, const std::vector<double>& y, int32_t mode) {
    Problem problem;
    problem.solver = solver;
    problem.n = X.n;
    problem.p = X.p;
    problem.X = denseOf(X);
    problem.y = y;
    formDt(problem);
    problem.lambda = 0.5;
    problem.rho = 1.0;
    problem.tol = 1e-4;
    problem.mode = mode;
    problem.matrix = ridgeInverse(problem.Dt, X.p, X.n, 2.0 * problem.lambda / problem.rho);
    const double largest = largestEigenvalue(gram(problem.Dt, X.p, X.n), X.p);
    problem.mu = 1.1 * problem.rho * (largest > 1.0 ? largest : 1.0);
    return problem;
}

int32_t sparseSolve(const Problem& pr, const Csr& X, double* result, const lbSolverControl* control,
                    lbSolverReport* report) {
    if (pr.solver == Solver::LinearAdmm) {
        return linearadmmcsr(&X.n, &X.p, X.rowStart.data(), X.column.data(), X.value.data(), pr.y.data(),
                             pr.matrix.data(), &pr.lambda, &pr.rho, &pr.mode, &pr.tol, result, control, report);
    }
    return lineariadmmcsr(&X.n, &X.p, X.rowStart.data(), X.column.data(), X.value.data(), pr.y.data(), &pr.mu,
                          &pr.lambda, &pr.rho, &pr.mode, &pr.tol, result, control, report);
}

// ---- One solve, watched ------------------------------------------------------------

enum class Start { Cold, Warm, WarmNonFinite };

struct Scenario {
    const char* name;
    int64_t maxIter;
    int64_t stopAt;  // the monitor asks to stop from this iteration on; -1: never
    Start start;
};

const Scenario kScenarios[] = {
    {"cold", 3000, -1, Start::Cold},
    {"warm", 12, -1, Start::Warm},
    {"warmNonFinite", 12, -1, Start::WarmNonFinite},
    {"maxIter3", 3, -1, Start::Cold},
    {"monitorStop2", 3000, 2, Start::Cold},
};

struct Solve {
    int32_t returned = -1;
    lbSolverReport report = sentinelReport();
    std::vector<double> result, state;
    std::vector<lbProgress> progress;
    std::vector<std::string> messages;
};

struct Seen {
    std::vector<lbProgress> progress;
    int64_t stopAt = -1;
};

int32_t record(const lbProgress* progress, void* params) {
    Seen& seen = *static_cast<Seen*>(params);
    seen.progress.push_back(*progress);
    return seen.stopAt >= 0 && progress->iteration >= seen.stopAt ? 1 : 0;
}

// An arbitrary state whose saved test asks for another iteration: every elementwise
// step meets generic values and signed zeros.
std::vector<double> randomState(std::size_t length, uint32_t seed);

// The same with non-finite values in a few samples, whose rows the products with Dt
// and the weight step must then take at every column. An empty row, when there is
// one, alone: any other row's infinite t poisons every weight of linearadmm, and
// would hide what the empty row does.
std::vector<double> nonFiniteState(const Problem& problem, const Csr& X, uint32_t seed) {
    std::vector<double> state = randomState(problem.stateLength(), seed);
    const std::size_t slack = static_cast<std::size_t>(problem.p);
    const std::size_t u = slack + 2 * static_cast<std::size_t>(problem.n);
    for (int32_t i = 0; i < X.n; ++i) {
        if (X.rowStart[i] == X.rowStart[i + 1]) {
            state[u + i] = kInf;
            return state;
        }
    }
    state[u + X.n - 1] = kInf;
    state[slack] = -kInf;
    if (X.n > 2) state[u + 1] = kNaN;
    return state;
}

std::vector<double> randomState(std::size_t length, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 3);
    std::vector<double> state(length);
    for (double& v : state) v = std::ldexp(unit(rng), exponent(rng));
    for (std::size_t k = 0; k < length; k += 7) state[k] = -0.0;
    const std::size_t tail = length - 4;
    state[tail] = state[tail + 1] = 10.0;
    state[tail + 2] = state[tail + 3] = 0.0;
    return state;
}

struct Watch {
    const Problem* problem;
    const Scenario* scenario;
    const std::vector<double>* center;  // empty: none
    const std::vector<double>* warm;
    const std::vector<double>* warmNonFinite;
    const std::vector<double>* sampleWeight = nullptr;  // nullptr or empty: unweighted
};

template <class Call>
Solve watched(const Watch& s, Path path, Call&& call) {
    EXPECT_TRUE(kernels::forcePath(path));
    clearReportedMessages();
    Seen seen;
    seen.stopAt = s.scenario->stopAt;
    Solve run;
    run.result = sentinelFilled(s.problem->resultLength());
    run.state = sentinelFilled(s.problem->stateLength());
    lbSolverControl control = defaultControl();
    control.maxIter = s.scenario->maxIter;
    control.monitor = record;
    control.monitorParams = &seen;
    control.monitorEvery = 1;
    control.warmStart = s.scenario->start == Start::Warm            ? s.warm->data()
                        : s.scenario->start == Start::WarmNonFinite ? s.warmNonFinite->data()
                                                                    : nullptr;
    control.finalState = run.state.data();
    if (!s.center->empty()) {
        control.center = s.center->data();
        control.centerWeight = 1.5;
    }
    if (s.sampleWeight != nullptr && !s.sampleWeight->empty()) {
        control.sampleWeight = s.sampleWeight->data();
    }
    run.returned = call(run.result.data(), &control, &run.report);
    run.progress = seen.progress;
    run.messages = reportedMessages();
    kernels::resetPath();
    return run;
}

::testing::AssertionResult Same(double expected, double actual) {
    return SameBits(expected, actual, NanMatch::AnyNan);
}

void expectSameRun(const Solve& dense, const Solve& sparse) {
    EXPECT_EQ(dense.returned, sparse.returned);
    EXPECT_EQ(dense.report.status, sparse.report.status);
    EXPECT_EQ(dense.report.iterations, sparse.report.iterations);
    EXPECT_EQ(dense.report.resultWritten, sparse.report.resultWritten);
    EXPECT_TRUE(Same(dense.report.rNorm, sparse.report.rNorm));
    EXPECT_TRUE(Same(dense.report.epsPri, sparse.report.epsPri));
    EXPECT_TRUE(Same(dense.report.sNorm, sparse.report.sNorm));
    EXPECT_TRUE(Same(dense.report.epsDual, sparse.report.epsDual));
    EXPECT_TRUE(Same(dense.report.changeRatio, sparse.report.changeRatio));
    EXPECT_TRUE(Same(dense.report.tol, sparse.report.tol));
    EXPECT_TRUE(SameBits(dense.result, sparse.result, NanMatch::AnyNan)) << "result";
    EXPECT_TRUE(SameBits(dense.state, sparse.state, NanMatch::AnyNan)) << "final state";
    EXPECT_EQ(dense.messages, sparse.messages);
    ASSERT_EQ(dense.progress.size(), sparse.progress.size());
    for (std::size_t k = 0; k < dense.progress.size(); ++k) {
        const lbProgress& e = dense.progress[k];
        const lbProgress& a = sparse.progress[k];
        EXPECT_EQ(e.iteration, a.iteration) << "monitor call " << k;
        EXPECT_EQ(e.last, a.last) << "monitor call " << k;
        EXPECT_TRUE(Same(e.rNorm, a.rNorm) && Same(e.epsPri, a.epsPri) && Same(e.sNorm, a.sNorm) &&
                    Same(e.epsDual, a.epsDual))
            << "monitor call " << k;
        if (::testing::Test::HasFailure()) return;
    }
}

// ---- The table -----------------------------------------------------------------------

struct Matrix {
    std::string name;
    Csr X;
    bool weightedLabels = true;
    // Applied to the prepared dense problem (labels, updateMatrix, mu), whose
    // arguments the sparse solve shares; Dt is formed again after it.
    std::function<void(Problem&)> twist = nullptr;
};

std::vector<Matrix> matrices() {
    // Columns 0 and 3 hold nothing.
    const Csr emptyColumns = csrOf(
        5,
        {{{1, 0.9}, {4, -1.1}}, {{2, 1.7}}, {{1, -0.4}, {2, 0.25}, {4, 1.3}}, {{4, 0.8}}, {{1, 2.5}, {2, -0.6}}});
    std::vector<Matrix> out = {
        {"emptyRows",
         csrOf(4, {{{0, 1.5}, {2, -0.75}}, {}, {{1, 2.0}, {3, 0.3}}, {{0, -1.25}}, {}, {{2, 0.6}, {3, -2.2}}}),
         false},
        {"emptyColumns", emptyColumns},
        {"singleNonZero", csrOf(3, {{}, {}, {{1, -1.75}}, {}}), false},
        // A stored -0.0 gives the dense X its -0.0, and Dt its signed zeros.
        {"storedZeros", csrOf(4, {{{0, 0.0}, {1, 1.2}},
                                  {{1, -0.0}, {3, -0.9}},
                                  {{0, 1.4}, {2, 0.0}, {3, -0.0}},
                                  {{2, -1.6}},
                                  {{0, -0.0}, {1, 0.7}, {3, 0.45}}})},
        {"denseRow", csrOf(7, {{{3, 0.8}},
                               {{0, 1.1}, {1, -0.3}, {2, 0.55}, {3, -1.9}, {4, 0.05}, {5, 2.4}, {6, -0.7}},
                               {{6, 1.2}},
                               {},
                               {{1, -1.3}, {5, 0.35}},
                               {{0, 0.9}}})},
        {"oneSample", csrOf(4, {{{0, 0.7}, {2, -1.4}, {3, 0.2}}})},
        {"oneFeature", csrOf(1, {{{0, 1.3}}, {}, {{0, -0.6}}, {{0, 2.1}}, {{0, -0.0}}})},
        {"random", randomCsr(40, 12, 0.25, 1)},
        {"randomAwkward", randomCsr(40, 12, 0.25, 7, true)},
        {"randomWide", randomCsr(9, 45, 0.2, 2)},
        // Non-finite values where the dense products meet them at absent elements
        // too: an infinite label (Dt(j, i) = inf * 0.0 is NaN), weights that
        // overflow (lambda / mu is infinite in mode 1), a rho with -1 / rho = 1e308,
        // which lets (residual + u)[i] overflow while u[i] does not, an infinite
        // element of updateMatrix in a column of X that holds nothing, a NaN in X.
        {"infiniteLabel", randomCsr(20, 6, 0.3, 3), true, [](Problem& pr) { pr.y[4] = kInf; }},
        {"overflowingWeights", randomCsr(20, 6, 0.3, 4), true, [](Problem& pr) { pr.mu = 1e-310; }},
        {"tinyNegativeRho", randomCsr(20, 6, 0.3, 8), true, [](Problem& pr) { pr.rho = -1e-308; }},
        {"infiniteUpdateMatrix", emptyColumns, true, [](Problem& pr) { pr.matrix[2 + 5 * 3] = -kInf; }},
        {"nanValue", randomCsr(20, 6, 0.3, 6)},
    };
    out.back().X.value[3] = kNaN;
    return out;
}

struct Config {
    const char* name;
    Solver solver;
    int32_t mode;
    bool centred;
    bool weighted = false;  // sample weights with thresholds that round
};

const Config kConfigs[] = {
    {"li_mode2", Solver::LinearIAdmm, 2, false},
    {"li_mode2_centre", Solver::LinearIAdmm, 2, true},
    {"li_mode1", Solver::LinearIAdmm, 1, false},
    {"li_mode0", Solver::LinearIAdmm, 0, false},
    {"la_mode1", Solver::LinearAdmm, 1, false},
    {"la_mode0", Solver::LinearAdmm, 0, false},
    {"li_mode2_centre_weighted", Solver::LinearIAdmm, 2, true, true},
    {"li_mode0_weighted", Solver::LinearIAdmm, 0, false, true},
    {"la_mode1_weighted", Solver::LinearAdmm, 1, false, true},
};

// Weights of spread sizes, so that -(c_i / rho) rounds; every third exactly 1.
std::vector<double> sampleWeights(int32_t n) {
    std::vector<double> weights(static_cast<std::size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        weights[i] = i % 3 == 0 ? 1.0 : std::ldexp(0.6 + 0.03 * (i % 11), (i * 5) % 7 - 3);
    }
    return weights;
}

class CsrSolvers : public SolverTest {
protected:
    void TearDown() override {
        kernels::resetPath();
        SolverTest::TearDown();
    }
};

TEST_F(CsrSolvers, GiveTheDenseSolvesBitsOnEveryPath) {
    std::vector<Path> paths;
    for (Path path : {Path::Reference, Path::Portable, Path::Avx2, Path::Avx512})
        if (kernels::tableFor(path) != nullptr) paths.push_back(path);

    for (const Matrix& m : matrices()) {
        for (const Config& config : kConfigs) {
            Problem problem = denseProblem(config.solver, m.X, labels(m.X.n, m.weightedLabels), config.mode);
            if (m.twist) {
                m.twist(problem);
                formDt(problem);
            }
            std::vector<double> center;
            if (config.centred)
                for (int32_t j = 0; j < m.X.p; ++j) center.push_back(0.3 * j - 0.8);
            const std::vector<double> warm = randomState(problem.stateLength(), 17);
            const std::vector<double> warmNonFinite = nonFiniteState(problem, m.X, 18);
            const std::vector<double> weights = config.weighted ? sampleWeights(m.X.n) : std::vector<double>{};
            for (const Scenario& scenario : kScenarios) {
                const Watch setup{&problem, &scenario, &center, &warm, &warmNonFinite, &weights};
                for (Path path : paths) {
                    SCOPED_TRACE(m.name + " " + config.name + " " + scenario.name + " on " +
                                 kernels::pathName(path));
                    const Solve dense = watched(setup, path, [&](double* r, auto* c, auto* rep) {
                        return problem.extended(r, c, rep);
                    });
                    const Solve sparse = watched(setup, path, [&](double* r, auto* c, auto* rep) {
                        return sparseSolve(problem, m.X, r, c, rep);
                    });
                    expectSameRun(dense, sparse);
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// A solve cut after k iterations and continued from its final state gives the
// uninterrupted solve, as the dense forms promise; and with no control and no report
// the result is the plain dense solver's.
TEST_F(CsrSolvers, ContinueFromTheirFinalStateAndDefaultToThePlainSolver) {
    const Csr X = randomCsr(30, 8, 0.3, 9);
    for (const Solver solver : {Solver::LinearIAdmm, Solver::LinearAdmm}) {
        SCOPED_TRACE(solverName(solver));
        const Problem problem = denseProblem(solver, X, labels(X.n), solver == Solver::LinearAdmm ? 1 : 2);
        std::vector<double> plain(problem.resultLength()), whole(problem.resultLength());
        ASSERT_EQ(problem.plain(plain.data()), 1);
        ASSERT_EQ(sparseSolve(problem, X, whole.data(), nullptr, nullptr), 1);
        EXPECT_TRUE(SameBits(plain, whole));

        lbSolverReport report = sentinelReport();
        std::vector<double> state(problem.stateLength()), tail(problem.resultLength());
        lbSolverControl control = defaultControl();
        sparseSolve(problem, X, tail.data(), &control, &report);
        const int64_t total = report.iterations;
        ASSERT_GT(total, 2);
        control.maxIter = total / 2;
        control.finalState = state.data();
        sparseSolve(problem, X, tail.data(), &control, &report);
        ASSERT_EQ(report.status, LB_STATUS_MAX_ITER);
        control.maxIter = 0;
        control.warmStart = state.data();  // finalState may be the same array
        EXPECT_EQ(sparseSolve(problem, X, tail.data(), &control, &report), 1);
        EXPECT_EQ(total / 2 + report.iterations, total);
        EXPECT_TRUE(SameBits(whole, tail));
    }
}

// ---- Refusals --------------------------------------------------------------------------

// Every argument of one call, each a pointer the case may replace.
struct Arguments {
    Problem problem;
    Csr X;
    lbSolverControl control = defaultControl();
    std::vector<double> center = {1.0, 2.0, 3.0};
    std::vector<double> weights = {1.0, 0.5, 2.0};  // one per sample of the fixture
    const void* pointers[12] = {};
};

struct Refusal {
    std::string name;
    Solver solver;
    std::function<void(Arguments&)> spoil;
    std::string problem;  // the message after "<solver>: "
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

const char* csrName(Solver solver) { return solver == Solver::LinearAdmm ? "linearadmmcsr" : "lineariadmmcsr"; }

std::vector<Refusal> refusals() {
    using A = Arguments;
    const struct {
        const char* name;
        std::function<void(A&)> spoil;
        const char* problem;
    } common[] = {
        {"lambdaZero", [](A& a) { a.problem.lambda = -0.0; }, "lambda is zero"},
        {"tolBelowZero", [](A& a) { a.problem.tol = -1e-300; }, "tol is below zero"},
        {"controlSize", [](A& a) { a.control.size = LB_SOLVER_CONTROL_SIZE_V1 - 8; },
         "control->size is below the first version"},
        {"maxIterNegative", [](A& a) { a.control.maxIter = -1; },
         "control->maxIter or control->monitorEvery is negative"},
        {"monitorEveryNegative", [](A& a) { a.control.monitorEvery = -2; },
         "control->maxIter or control->monitorEvery is negative"},
        {"noSamples", [](A& a) { a.X.n = 0; }, "nSample or nFeature is not positive"},
        {"negativeSamples", [](A& a) { a.X.n = -1; }, "nSample or nFeature is not positive"},
        {"noFeatures", [](A& a) { a.X.p = 0; }, "nSample or nFeature is not positive"},
        {"firstRowStart", [](A& a) { a.X.rowStart[0] = 1; }, "rowStart[0] is not 0"},
        {"rowStartDecreases", [](A& a) { a.X.rowStart[2] = 0; }, "rowStart decreases from one row to the next"},
        {"columnAtP", [](A& a) { a.X.column.back() = a.X.p; }, "a column index is outside [0, nFeature)"},
        {"columnNegative", [](A& a) { a.X.column[1] = -1; }, "a column index is outside [0, nFeature)"},
        {"columnsUnsorted", [](A& a) { std::swap(a.X.column[2], a.X.column[3]); },
         "the column indices of a row are not strictly ascending (unsorted or duplicated)"},
        {"columnDuplicated", [](A& a) { a.X.column[3] = a.X.column[2]; },
         "the column indices of a row are not strictly ascending (unsorted or duplicated)"},
    };
    std::vector<Refusal> out;
    for (const Solver solver : {Solver::LinearAdmm, Solver::LinearIAdmm}) {
        const std::string s = solver == Solver::LinearAdmm ? "la_" : "li_";
        for (const auto& c : common) out.push_back({s + c.name, solver, c.spoil, c.problem});
        // A weight that is not positive and finite, in the last sample; checked
        // before the rows, whose own refusal would come next.
        const struct {
            const char* name;
            double weight;
        } weights[] = {{"Zero", 0.0}, {"NegativeZero", -0.0}, {"Negative", -1.0},
                       {"NaN", kNaN}, {"Infinite", kInf},     {"NegativeInfinite", -kInf}};
        for (const auto& w : weights) {
            const bool rowsBroken = std::isnan(w.weight);
            out.push_back({s + "sampleWeight" + w.name + (rowsBroken ? "_rowsBroken" : ""), solver,
                           [w, rowsBroken](A& a) {
                               a.weights[2] = w.weight;
                               a.control.sampleWeight = a.weights.data();
                               if (rowsBroken) a.X.rowStart[0] = 1;
                           },
                           "control->sampleWeight holds a weight that is not positive and "
                           "finite"});
        }
        for (int k = 0; k < 12; ++k) {
            out.push_back({s + "null" + std::to_string(k), solver, [k](A& a) { a.pointers[k] = nullptr; },
                           "an argument pointer is NULL"});
        }
    }
    out.push_back({"la_centerWeight", Solver::LinearAdmm,
                   [](A& a) {
                       a.control.center = a.center.data();
                       a.control.centerWeight = 1.0;
                   },
                   "control->centerWeight is not zero (a centre is lineariadmm's, mode 2)"});
    const char* liCenter =
        "control->centerWeight is negative or NaN, or not zero without a center or outside mode 2";
    out.push_back({"li_centerWeightMode1", Solver::LinearIAdmm,
                   [](A& a) {
                       a.problem.mode = 1;
                       a.control.center = a.center.data();
                       a.control.centerWeight = 1.0;
                   },
                   liCenter});
    out.push_back({"li_centerWeightNaN", Solver::LinearIAdmm,
                   [](A& a) {
                       a.control.center = a.center.data();
                       a.control.centerWeight = kNaN;
                   },
                   liCenter});
    out.push_back(
        {"li_centerWeightNoCenter", Solver::LinearIAdmm, [](A& a) { a.control.centerWeight = 1.0; }, liCenter});
    return out;
}

class CsrRefusals : public SolverTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(CsrRefusals, NameThemselvesAndTouchNothing) {
    const Refusal& r = GetParam();
    Arguments a;
    // Three rows of a 3 x 4 matrix; the second row holds columns 0, 2 and 3.
    a.X = csrOf(4, {{{1, 0.5}}, {{0, 1.0}, {2, -1.0}, {3, 2.0}}, {{3, 0.25}}});
    a.problem = denseProblem(r.solver, a.X, labels(3), 2);
    std::vector<double> result = sentinelFilled(8);
    std::vector<double> state = sentinelFilled(32);
    a.control.finalState = state.data();
    const void* own[12] = {&a.X.n,
                           &a.X.p,
                           a.X.rowStart.data(),
                           a.X.column.data(),
                           a.X.value.data(),
                           a.problem.y.data(),
                           r.solver == Solver::LinearAdmm ? static_cast<const void*>(a.problem.matrix.data())
                                                          : &a.problem.mu,
                           &a.problem.lambda,
                           &a.problem.rho,
                           &a.problem.mode,
                           &a.problem.tol,
                           result.data()};
    std::copy(std::begin(own), std::end(own), std::begin(a.pointers));
    r.spoil(a);

    const auto* pt = a.pointers;
    auto* n = static_cast<const int32_t*>(pt[0]);
    auto* p = static_cast<const int32_t*>(pt[1]);
    auto* rowStart = static_cast<const int64_t*>(pt[2]);
    auto* column = static_cast<const int32_t*>(pt[3]);
    auto* value = static_cast<const double*>(pt[4]);
    auto* y = static_cast<const double*>(pt[5]);
    auto* matrixOrMu = static_cast<const double*>(pt[6]);
    auto* lambda = static_cast<const double*>(pt[7]);
    auto* rho = static_cast<const double*>(pt[8]);
    auto* mode = static_cast<const int32_t*>(pt[9]);
    auto* tol = static_cast<const double*>(pt[10]);
    auto* out = const_cast<double*>(static_cast<const double*>(pt[11]));
    lbSolverReport report = sentinelReport();
    const auto solve = r.solver == Solver::LinearAdmm ? linearadmmcsr : lineariadmmcsr;
    const int32_t returned = solve(n, p, rowStart, column, value, y, matrixOrMu, lambda, rho, mode, tol, out,
                                   &a.control, &report);

    EXPECT_EQ(returned, 0);
    EXPECT_EQ(report.status, LB_STATUS_REFUSED);
    EXPECT_EQ(report.iterations, 0);
    EXPECT_EQ(report.resultWritten, 0);
    EXPECT_TRUE(AllSentinel(result));
    EXPECT_TRUE(AllSentinel(state));
    EXPECT_EQ(messages(), std::vector<std::string>{std::string(csrName(r.solver)) + ": " + r.problem});
    EXPECT_TRUE(allocatorLedger().requests.empty());
}

INSTANTIATE_TEST_SUITE_P(Table, CsrRefusals, ::testing::ValuesIn(refusals()), CaseName());

// A report too small for its first version is not written, and the call is refused.
TEST_F(CsrSolvers, RefuseASmallReportWithoutWritingIt) {
    const Csr X = csrOf(2, {{{0, 1.0}}, {{1, -1.0}}});
    for (const Solver solver : {Solver::LinearAdmm, Solver::LinearIAdmm}) {
        clearReportedMessages();
        const Problem problem = denseProblem(solver, X, labels(2), 1);
        std::vector<double> result = sentinelFilled(2);
        lbSolverReport report = sentinelReport();
        report.size = LB_SOLVER_REPORT_SIZE_V1 - 8;
        lbSolverReport before = report;
        EXPECT_EQ(sparseSolve(problem, X, result.data(), nullptr, &report), 0);
        EXPECT_EQ(std::memcmp(&before, &report, sizeof report), 0);
        EXPECT_TRUE(AllSentinel(result));
        EXPECT_EQ(messages(), std::vector<std::string>{std::string(csrName(solver)) +
                                                       ": report->size is below the first version"});
    }
}

// ---- Workspace ------------------------------------------------------------------------

// Two blocks of vectors, of n and of p, and nothing else: far more samples times
// features than any dense work matrix may hold solve in a few megabytes. Each block
// failing in turn gives LB_STATUS_NO_WORKSPACE with the toolkit's message, nothing
// written and everything released.
TEST_F(CsrSolvers, AllocateTwoBlocksOfVectorsOnly) {
    const auto block = [](int32_t size, int32_t count) {
        return static_cast<uint64_t>(count) * (sizeof(lbVector) + sizeof(double) * size);
    };
    {
        const int32_t n = 60000, p = 50000;  // n * p above 2^31
        std::vector<std::vector<std::pair<int32_t, double>>> rows(n);
        for (int32_t i = 0; i < n; ++i) rows[i] = {{i % p, 1.0 + (i % 3)}, {(i * 7 + 1) % p, -0.5}};
        for (auto& row : rows)
            if (row[0].first > row[1].first) std::swap(row[0], row[1]);
        const Csr X = csrOf(p, rows);
        const std::vector<double> y = labels(n);
        const double mu = 40.0, lambda = 0.5, rho = 1.0, tol = 1e-6;
        const int32_t mode = 2;
        std::vector<double> result(p);
        lbSolverControl control = defaultControl();
        control.maxIter = 3;
        lbSolverReport report = sentinelReport();
        lineariadmmcsr(&X.n, &X.p, X.rowStart.data(), X.column.data(), X.value.data(), y.data(), &mu, &lambda,
                       &rho, &mode, &tol, result.data(), &control, &report);
        EXPECT_EQ(report.status, LB_STATUS_MAX_ITER);
        EXPECT_EQ(report.iterations, 3);
        EXPECT_EQ(allocatorLedger().requests, (std::vector<uint64_t>{block(n, 6), block(p, 5)}));
    }
    const Csr X = randomCsr(12, 5, 0.4, 11);
    for (const Solver solver : {Solver::LinearAdmm, Solver::LinearIAdmm}) {
        SCOPED_TRACE(solverName(solver));
        const Problem problem = denseProblem(solver, X, labels(X.n), 1);
        for (int failing = 1; failing <= 2; ++failing) {
            resetAllocator();
            clearReportedMessages();
            failAllocationOnCall(failing);
            std::vector<double> result = sentinelFilled(X.p);
            std::vector<double> state = sentinelFilled(problem.stateLength());
            lbSolverControl control = defaultControl();
            control.finalState = state.data();
            lbSolverReport report = sentinelReport();
            EXPECT_EQ(sparseSolve(problem, X, result.data(), &control, &report), 0);
            EXPECT_EQ(report.status, LB_STATUS_NO_WORKSPACE);
            EXPECT_TRUE(AllSentinel(result));
            EXPECT_TRUE(AllSentinel(state));
            EXPECT_EQ(messages(), std::vector<std::string>{
                                      "lbAllocVectors(size, count, allocator): failed to allocate memory"});
            const AllocatorLedger ledger = allocatorLedger();
            // linearadmmcsr's second block ends with a slab of rows of updateMatrix,
            // up to 16 of them.
            const bool la = solver == Solver::LinearAdmm;
            EXPECT_EQ(ledger.requests[0], block(X.n, la ? 7 : 6));
            if (failing == 2) {
                EXPECT_EQ(ledger.requests[1], block(X.p, la ? 5 + std::min(X.p, 16) : 5));
            }
            EXPECT_EQ(ledger.requests.size(), static_cast<std::size_t>(failing));
            EXPECT_EQ(ledger.outstanding, 0u);
            EXPECT_EQ(ledger.released.size(), static_cast<std::size_t>(failing - 1));
        }
    }
}

// ---- Where the workspace lies ---------------------------------------------------------

// The sparse pass aligns its records to 32 bytes and, to do so, may borrow up to three
// doubles of the vector after them; malloc seldom gives the offsets that make it
// borrow. Blocks placed at each 8-byte offset past a 32-byte boundary: the solves
// must keep the dense bits, the cycle guard's saved copy included.
int64_t blockOffset = 0;

void* offsetAllocator(uint64_t bytes) {
    char* raw = static_cast<char*>(std::malloc(static_cast<std::size_t>(bytes) + 64));
    if (raw == nullptr) return nullptr;
    const auto boundary = (reinterpret_cast<uintptr_t>(raw) + sizeof raw + 31) / 32 * 32;
    char* block = reinterpret_cast<char*>(boundary) + blockOffset;
    std::memcpy(block - sizeof raw, &raw, sizeof raw);
    return block;
}

void offsetDeallocator(void* block) {
    char* raw;
    std::memcpy(&raw, static_cast<char*>(block) - sizeof raw, sizeof raw);
    std::free(raw);
}

TEST_F(CsrSolvers, GiveTheDenseSolvesBitsWhereverTheirWorkspaceLies) {
    // Overflowing weights end in a cycle, so the guard's saved copy decides the end.
    const Matrix m = matrices()[11];
    ASSERT_EQ(m.name, "overflowingWeights");
    const std::vector<double> none;
    for (const Config& config : {kConfigs[0], kConfigs[4]}) {
        Problem problem = denseProblem(config.solver, m.X, labels(m.X.n, true), config.mode);
        m.twist(problem);
        formDt(problem);
        const Watch setup{&problem, &kScenarios[0], &none, nullptr, nullptr};
        const Solve dense = watched(setup, Path::Reference,
                                    [&](double* r, auto* c, auto* rep) { return problem.extended(r, c, rep); });
        for (blockOffset = 0; blockOffset < 32; blockOffset += 8) {
            SCOPED_TRACE(std::string(config.name) + " at offset " + std::to_string(blockOffset));
            const Solve sparse = watched(setup, Path::Reference, [&](double* r, auto* c, auto* rep) {
                detail::setWorkspaceAllocator(offsetAllocator, offsetDeallocator);
                const int32_t status = sparseSolve(problem, m.X, r, c, rep);
                detail::setWorkspaceAllocator(countingAllocator, countingDeallocator);
                return status;
            });
            expectSameRun(dense, sparse);
        }
    }
}

}  // namespace
}  // namespace marginfit::test
