// Sample weights (lbSolverControl's second version): weights of 1 are no weights at
// all, to the bit, on every entry point and kernel path; a weight of 2 is the sample
// taken twice; a weight that is not positive and finite is refused before anything
// is allocated; and a record of the first version's size is never read beyond it.
// (The fused passes against the composition with weights are among the cases of
// paths_test.cpp, the sparse forms against the dense ones in csr_test.cpp.)
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "linalg/kernels/dispatch.h"
#include "solvers/problems.h"

namespace marginfit::test {
namespace {

using kernels::Path;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// An entry point on its problem: the dense extended forms through Problem, the sparse
// ones on X's non-zero elements in compressed rows (Dt is X's label-scaled
// transpose, as the sparse forms take it).
struct EntryPoint {
    std::string name;
    Problem problem;
    bool sparse = false;
    std::vector<int64_t> rowStart = {};
    std::vector<int32_t> column = {};
    std::vector<double> value = {};

    int32_t call(double* result, const lbSolverControl* control, lbSolverReport* report) const {
        const Problem& pr = problem;
        if (!sparse) return pr.extended(result, control, report);
        if (pr.solver == Solver::LinearAdmm) {
            return linearadmmcsr(&pr.n, &pr.p, rowStart.data(), column.data(), value.data(), pr.y.data(),
                                 pr.matrix.data(), &pr.lambda, &pr.rho, &pr.mode, &pr.tol, result, control,
                                 report);
        }
        return lineariadmmcsr(&pr.n, &pr.p, rowStart.data(), column.data(), value.data(), pr.y.data(), &pr.mu,
                              &pr.lambda, &pr.rho, &pr.mode, &pr.tol, result, control, report);
    }
};

EntryPoint dense(std::string name, Problem problem) { return {std::move(name), std::move(problem)}; }

EntryPoint sparse(std::string name, Problem problem) {
    EntryPoint e{std::move(name), std::move(problem), true};
    const Problem& pr = e.problem;
    e.rowStart.push_back(0);
    for (int32_t i = 0; i < pr.n; ++i) {
        for (int32_t j = 0; j < pr.p; ++j) {
            const double x = pr.X[i + static_cast<std::size_t>(pr.n) * j];
            if (x == 0.0) continue;
            e.column.push_back(j);
            e.value.push_back(x);
        }
        e.rowStart.push_back(static_cast<int64_t>(e.column.size()));
    }
    return e;
}

Problem withMode(Problem problem, int32_t mode) {
    problem.mode = mode;
    return problem;
}

std::vector<EntryPoint> entryPoints() {
    const Solver LA = Solver::LinearAdmm;
    const Solver LI = Solver::LinearIAdmm;
    return {
        dense("linearadmmctl_mode1", withMode(randomLinear(LA, 40, 5, 1), 1)),
        dense("linearadmmctl_mode0", withMode(randomLinear(LA, 40, 5, 1), 0)),
        dense("lineariadmmctl_mode2", randomLinear(LI, 40, 5, 1)),
        dense("lineariadmmctl_mode1", withMode(randomLinear(LI, 40, 5, 1), 1)),
        dense("kerneliadmmctl", randomKernel(30, 1)),
        sparse("linearadmmcsr_mode1", withMode(randomLinear(LA, 40, 5, 1), 1)),
        sparse("lineariadmmcsr_mode2", randomLinear(LI, 40, 5, 1)),
    };
}

struct Solve {
    int32_t returned = -1;
    lbSolverReport report = sentinelReport();
    std::vector<double> result, state;
    std::vector<lbProgress> progress;
};

int32_t record(const lbProgress* progress, void* params) {
    static_cast<std::vector<lbProgress>*>(params)->push_back(*progress);
    return 0;
}

// A cold solve watched after every iteration, with `weights` (nullptr: none) and the
// control record at `size`.
Solve solve(const EntryPoint& e, const double* weights, uint32_t size = sizeof(lbSolverControl)) {
    Solve run;
    run.result = sentinelFilled(e.problem.resultLength());
    run.state = sentinelFilled(e.problem.stateLength());
    lbSolverControl control = defaultControl();
    control.size = size;
    control.maxIter = 100000;
    control.monitor = record;
    control.monitorParams = &run.progress;
    control.monitorEvery = 1;
    control.finalState = run.state.data();
    control.sampleWeight = weights;
    run.returned = e.call(run.result.data(), &control, &run.report);
    return run;
}

::testing::AssertionResult Same(double expected, double actual) {
    return SameBits(expected, actual, NanMatch::AnyNan);
}

void expectSameRun(const Solve& expected, const Solve& actual) {
    EXPECT_EQ(expected.returned, actual.returned);
    EXPECT_EQ(expected.report.status, actual.report.status);
    EXPECT_EQ(expected.report.iterations, actual.report.iterations);
    EXPECT_EQ(expected.report.resultWritten, actual.report.resultWritten);
    EXPECT_TRUE(Same(expected.report.rNorm, actual.report.rNorm));
    EXPECT_TRUE(Same(expected.report.epsPri, actual.report.epsPri));
    EXPECT_TRUE(Same(expected.report.sNorm, actual.report.sNorm));
    EXPECT_TRUE(Same(expected.report.epsDual, actual.report.epsDual));
    EXPECT_TRUE(Same(expected.report.changeRatio, actual.report.changeRatio));
    EXPECT_TRUE(SameBits(expected.result, actual.result)) << "result";
    EXPECT_TRUE(SameBits(expected.state, actual.state)) << "final state";
    ASSERT_EQ(expected.progress.size(), actual.progress.size());
    for (std::size_t k = 0; k < expected.progress.size(); ++k) {
        const lbProgress& a = expected.progress[k];
        const lbProgress& b = actual.progress[k];
        EXPECT_TRUE(Same(a.rNorm, b.rNorm) && Same(a.epsPri, b.epsPri) && Same(a.sNorm, b.sNorm) &&
                    Same(a.epsDual, b.epsDual) && Same(a.changeRatio, b.changeRatio))
            << "monitor call " << k;
        if (::testing::Test::HasFailure()) return;
    }
}

class SampleWeights : public SolverTest {
protected:
    void TearDown() override {
        kernels::resetPath();
        SolverTest::TearDown();
    }
};

// ---- Weights of 1 ------------------------------------------------------------------

// The weighted bodies (per-sample thresholds read from a vector) against the
// unweighted ones (one scalar): every weight 1 must give the same bits, on the
// reference path (the composition) and on each fused path.
TEST_F(SampleWeights, OfOneGiveTheUnweightedBitsOnEveryEntryPointAndPath) {
    for (const EntryPoint& e : entryPoints()) {
        const std::vector<double> ones(static_cast<std::size_t>(e.problem.n), 1.0);
        for (Path path : {Path::Reference, Path::Portable, Path::Avx2, Path::Avx512}) {
            if (kernels::tableFor(path) == nullptr) continue;
            SCOPED_TRACE(e.name + " on " + kernels::pathName(path));
            ASSERT_TRUE(kernels::forcePath(path));
            const Solve plain = solve(e, nullptr);
            const Solve weighted = solve(e, ones.data());
            EXPECT_EQ(plain.returned, 1);
            EXPECT_GT(plain.report.iterations, 5);
            expectSameRun(plain, weighted);
            kernels::resetPath();
            if (HasFailure()) return;
        }
    }
}

// ---- A weight of 2 is the sample taken twice ------------------------------------------

// lambda |w|^2 + sum_i c_i max(0, 1 - (Dt^T w)_i).
double weightedObjective(const Problem& pr, const std::vector<double>& c, const double* w) {
    double loss = 0.0;
    for (int32_t i = 0; i < pr.n; ++i) {
        double margin = 0.0;
        const double* column = pr.Dt.data() + static_cast<std::size_t>(pr.p) * i;
        for (int32_t j = 0; j < pr.p; ++j) margin += column[j] * w[j];
        loss += c[i] * std::max(0.0, 1.0 - margin);
    }
    double norm2 = 0.0;
    for (int32_t j = 0; j < pr.p; ++j) norm2 += w[j] * w[j];
    return loss + pr.lambda * norm2;
}

TEST_F(SampleWeights, OfTwoSolveTheProblemWithTheSampleTakenTwiceLinear) {
    Problem problem = randomLinear(Solver::LinearIAdmm, 40, 5, 3);
    problem.tol = 1e-10;
    const std::vector<double> ones(static_cast<std::size_t>(problem.n), 1.0);

    // The sample the unweighted optimum loses most on, so that its weight matters.
    std::vector<double> w0(problem.p);
    ASSERT_EQ(problem.plain(w0.data()), 1);
    int32_t k = 0;
    double worst = -1.0;
    for (int32_t i = 0; i < problem.n; ++i) {
        const double* column = problem.Dt.data() + static_cast<std::size_t>(problem.p) * i;
        double margin = 0.0;
        for (int32_t j = 0; j < problem.p; ++j) margin += column[j] * w0[j];
        if (1.0 - margin > worst) {
            worst = 1.0 - margin;
            k = i;
        }
    }
    ASSERT_GT(worst, 0.5);

    Problem twice = problem;
    twice.n = problem.n + 1;
    twice.X.clear();
    for (int32_t j = 0; j < problem.p; ++j) {
        const auto column = problem.X.begin() + static_cast<std::ptrdiff_t>(problem.n) * j;
        twice.X.insert(twice.X.end(), column, column + problem.n);
        twice.X.push_back(column[k]);
    }
    twice.y.push_back(problem.y[k]);
    const auto dtK = problem.Dt.begin() + static_cast<std::ptrdiff_t>(problem.p) * k;
    twice.Dt.insert(twice.Dt.end(), dtK, dtK + problem.p);
    // One step size for both, the larger problem's.
    twice.mu = 1.1 * twice.rho * largestEigenvalue(gram(twice.Dt, twice.p, twice.n), twice.p);
    problem.mu = twice.mu;

    std::vector<double> weights = ones;
    weights[k] = 2.0;
    std::vector<double> wWeighted(problem.p), wTwice(problem.p);
    lbSolverControl control = defaultControl();
    control.sampleWeight = weights.data();
    lbSolverReport report = sentinelReport();
    ASSERT_EQ(problem.extended(wWeighted.data(), &control, &report), 1);
    ASSERT_EQ(twice.plain(wTwice.data()), 1);

    const double reached = weightedObjective(problem, weights, wWeighted.data());
    const double optimum = weightedObjective(problem, weights, wTwice.data());
    EXPECT_LE(std::fabs(reached - optimum), 1e-7 * optimum) << reached << " against " << optimum;
    for (int32_t j = 0; j < problem.p; ++j) EXPECT_NEAR(wWeighted[j], wTwice[j], 1e-5) << j;
    // The unweighted optimum is measurably worse for the weighted objective.
    EXPECT_GT(weightedObjective(problem, weights, w0.data()) - optimum, 1e-3 * optimum);
}

TEST_F(SampleWeights, OfTwoSolveTheProblemWithTheSampleTakenTwiceKernel) {
    Problem problem = randomKernel(20, 4);
    problem.tol = 1e-12;
    problem.lambda = 4.0;  // a bound of 1/4 that many coefficients reach
    const int32_t n = problem.n;
    const std::size_t un = static_cast<std::size_t>(n);

    std::vector<double> x0(un);
    ASSERT_EQ(problem.plain(x0.data()), 1);
    // A sample at its bound, so that its weight moves the solution.
    int32_t k = -1;
    for (int32_t i = 0; i < n && k < 0; ++i)
        if (std::fabs(x0[i] - 1.0 / problem.lambda) < 1e-9) k = i;
    ASSERT_GE(k, 0);

    Problem twice = problem;
    twice.n = n + 1;
    const std::size_t m = un + 1;
    twice.matrix.assign(m * m, 0.0);
    const auto from = [&](std::size_t i) { return i == un ? static_cast<std::size_t>(k) : i; };
    for (std::size_t j = 0; j < m; ++j)
        for (std::size_t i = 0; i < m; ++i) twice.matrix[i + m * j] = problem.matrix[from(i) + un * from(j)];
    twice.mu = 1.05 * largestEigenvalue(twice.matrix, twice.n);
    problem.mu = twice.mu;

    std::vector<double> weights(un, 1.0);
    weights[k] = 2.0;
    std::vector<double> xWeighted(un), xTwice(m);
    lbSolverControl control = defaultControl();
    control.sampleWeight = weights.data();
    ASSERT_EQ(problem.extended(xWeighted.data(), &control, nullptr), 1);
    ASSERT_EQ(twice.plain(xTwice.data()), 1);

    // The copies share the weighted coefficient, up to the bound 2 / lambda.
    EXPECT_NEAR(xWeighted[k], xTwice[k] + xTwice[un], 1e-6);
    EXPECT_LE(xWeighted[k], 2.0 / problem.lambda + 1e-9);
    EXPECT_GT(xWeighted[k], 1.0 / problem.lambda + 1e-3);
    for (int32_t i = 0; i < n; ++i) {
        if (i == k) continue;
        EXPECT_NEAR(xWeighted[i], xTwice[i], 1e-6) << i;
    }
}

// ---- Refusals ------------------------------------------------------------------------

// The dense forms refuse controls silently, as they refuse every other control.
TEST_F(SampleWeights, NotPositiveAndFiniteAreRefusedBeforeAnythingIsAllocated) {
    const double bad[] = {0.0, -0.0, -1.0, kNaN, kInf, -kInf, -std::numeric_limits<double>::min()};
    for (const EntryPoint& e : entryPoints()) {
        if (e.sparse) continue;  // csr_test.cpp, with their messages
        const int32_t n = e.problem.n;
        for (const double weight : bad) {
            for (const int32_t at : {0, n - 1}) {
                SCOPED_TRACE(e.name + " weight " + std::to_string(weight) + " at " + std::to_string(at));
                std::vector<double> weights(static_cast<std::size_t>(n), 1.0);
                weights[at] = weight;
                resetAllocator();
                clearReportedMessages();
                const Solve run = solve(e, weights.data());
                EXPECT_EQ(run.returned, 0);
                EXPECT_EQ(run.report.status, LB_STATUS_REFUSED);
                EXPECT_EQ(run.report.iterations, 0);
                EXPECT_EQ(run.report.resultWritten, 0);
                EXPECT_TRUE(AllSentinel(run.result));
                EXPECT_TRUE(AllSentinel(run.state));
                EXPECT_TRUE(run.progress.empty());
                EXPECT_TRUE(allocatorLedger().requests.empty());
                EXPECT_TRUE(messages().empty());
                if (HasFailure()) return;
            }
        }
    }
}

// ---- A first-version record ------------------------------------------------------------

// A caller built against the first header hands a record of 72 bytes: what lies after
// it is not a sampleWeight. Once as a heap block of exactly that size (a sanitizer
// sees an over-read), once followed by a pointer to weights that would be refused:
// both solve as the unweighted second-version record does.
TEST_F(SampleWeights, AreNotReadFromARecordOfTheFirstVersionsSize) {
    static_assert(offsetof(lbSolverControl, sampleWeight) == LB_SOLVER_CONTROL_SIZE_V1);
    for (const EntryPoint& e : entryPoints()) {
        SCOPED_TRACE(e.name);
        const Solve expected = solve(e, nullptr);
        const std::vector<double> refused(static_cast<std::size_t>(e.problem.n), kNaN);
        for (const bool exact : {true, false}) {
            Solve run;
            run.result = sentinelFilled(e.problem.resultLength());
            run.state = sentinelFilled(e.problem.stateLength());
            lbSolverControl full = defaultControl();
            full.size = LB_SOLVER_CONTROL_SIZE_V1;
            full.maxIter = 100000;
            full.monitor = record;
            full.monitorParams = &run.progress;
            full.monitorEvery = 1;
            full.finalState = run.state.data();
            full.sampleWeight = refused.data();
            const std::size_t bytes = exact ? LB_SOLVER_CONTROL_SIZE_V1 : sizeof full;
            void* block = std::malloc(bytes);
            ASSERT_NE(block, nullptr);
            std::memcpy(block, &full, bytes);
            run.returned = e.call(run.result.data(), static_cast<const lbSolverControl*>(block), &run.report);
            std::free(block);
            SCOPED_TRACE(exact ? "exactly 72 bytes" : "refused weights beyond");
            expectSameRun(expected, run);
        }
    }
    EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace marginfit::test
