// The solvers' worked examples, one table per solver (returned value, result bits,
// iteration count from the report), and the particular behaviours of each solver.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solvers/problems.h"

namespace marginfit::test {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

struct Worked {
    std::string name;
    Problem problem;
    int64_t iterations;
    std::vector<double> result;  // NaN matches any NaN
    double tolerance = 0.0;      // 0: the bits; otherwise the largest absolute error
    int32_t status = LB_STATUS_CONVERGED;
};

void PrintTo(const Worked& worked, std::ostream* out) { *out << worked.name; }

Problem with(Problem problem, double Problem::*field, double value) {
    problem.*field = value;
    return problem;
}

Problem withMode(Problem problem, int32_t mode) {
    problem.mode = mode;
    return problem;
}

// A finite 3 x 3 kernel: in the one-pass examples nothing depends on its values.
Problem anyKernel(double lambda, double tol) {
    Problem problem = unitKernel(0.0, 10.0, lambda, 1.0, tol);
    problem.n = 3;
    problem.matrix = {2.0, -1.0, 0.5, -1.0, 3.0, 1.0, 0.5, 1.0, 4.0};
    return problem;
}

std::vector<Worked> workedExamples() {
    const Solver LA = Solver::LinearAdmm;
    const Solver LI = Solver::LinearIAdmm;
    const Problem la = unitLinear(LA, 1, 0.001);
    Problem li = unitLinear(LI, 2, 0.001);
    li.mu = 2.0;
    li.lambda = 0.5;
    const double third = 1.0 / 3.0;
    return {
        // w = 1 - 2^-k after iteration k; rNorm = 2^-9 < 0.002 ends it.
        {"linearadmm_mode1", la, 9, {0.998046875}},
        {"linearadmm_mode2", withMode(la, 2), 9, {0.998046875}},
        {"linearadmm_mode0", withMode(la, 0), 3, {0.0}},
        {"linearadmm_mode3", withMode(la, 3), 3, {0.0}},
        {"linearadmm_modeMinus1", withMode(la, -1), 3, {0.0}},
        {"linearadmm_tol10", with(la, &Problem::tol, 10.0), 0, {0.0}},
        {"linearadmm_tol25", with(la, &Problem::tol, 25.0), 0, {0.0}},
        {"linearadmm_tolNaN", with(la, &Problem::tol, kNaN), 0, {0.0}},
        // lambda is a guard only.
        {"linearadmm_lambdaNaN", with(la, &Problem::lambda, kNaN), 9, {0.998046875}},
        {"linearadmm_lambdaNegative", with(la, &Problem::lambda, -3.5), 9, {0.998046875}},
        // tol 0 and -0.0 run until the residuals are exactly zero.
        {"linearadmm_tolZero", with(la, &Problem::tol, 0.0), 54, {1.0}},
        {"linearadmm_tolNegativeZero", with(la, &Problem::tol, -0.0), 54, {1.0}},

        {"lineariadmm_mode2", li, 13, {1.0 - third * std::pow(2.0 / 3.0, 12)}, 1e-15},
        {"lineariadmm_mode1", withMode(li, 1), 2, {1.5}},
        {"lineariadmm_mode0", withMode(li, 0), 3, {0.0}},
        {"lineariadmm_mode3", withMode(li, 3), 3, {0.0}},
        {"lineariadmm_tol10", with(li, &Problem::tol, 10.0), 0, {0.0}},
        {"lineariadmm_tolNaN", with(li, &Problem::tol, kNaN), 0, {0.0}},

        {"kerneliadmm_bound1", unitKernel(1.0, 2.0, 1.0, 1.0, 0.01), 10, {0.982658}, 5e-7},
        {"kerneliadmm_bound05", unitKernel(1.0, 2.0, 2.0, 1.0, 0.001), 15, {0.500229}, 5e-7},
        // One pass to 1 / (mu + rho), then a ratio of exactly 1.
        {"kerneliadmm_onePass", anyKernel(2.0, 1.0), 1, {1.0 / 11, 1.0 / 11, 1.0 / 11}},
        {"kerneliadmm_onePassLargeTol", anyKernel(2.0, 7.5), 1, {1.0 / 11, 1.0 / 11, 1.0 / 11}},
        // One pass to exactly zero, then 0 / 0.
        {"kerneliadmm_negativeBound", anyKernel(-2.0, 0.5), 1, {0.0, 0.0, 0.0}},
        {"kerneliadmm_lambdaNaN", anyKernel(kNaN, 0.5), 1, {kNaN, kNaN, kNaN}},
        {"kerneliadmm_tolInf", anyKernel(2.0, kInf), 0, {0.0, 0.0, 0.0}},
        {"kerneliadmm_tolNaN", anyKernel(2.0, kNaN), 0, {0.0, 0.0, 0.0}},
    };
}

class WorkedExample : public SolverTest, public ::testing::WithParamInterface<Worked> {};

TEST_P(WorkedExample, PlainAndExtendedGiveTheResultAndTheCount) {
    const Worked& worked = GetParam();
    const Problem& problem = worked.problem;
    const std::size_t length = problem.resultLength();

    std::vector<double> plain = sentinelFilled(length);
    ASSERT_EQ(problem.plain(plain.data()), 1);

    std::vector<double> extended = sentinelFilled(length);
    lbSolverReport report = sentinelReport();
    const lbSolverControl control = defaultControl();
    ASSERT_EQ(problem.extended(extended.data(), &control, &report), 1);
    EXPECT_EQ(report.status, worked.status);
    EXPECT_EQ(report.iterations, worked.iterations);
    EXPECT_EQ(report.resultWritten, 1);
    EXPECT_TRUE(SameBits(plain, extended, NanMatch::AnyNan));

    if (worked.tolerance == 0.0) {
        EXPECT_TRUE(SameBits(worked.result, plain, NanMatch::AnyNan));
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            EXPECT_NEAR(plain[i], worked.result[i], worked.tolerance) << "element " << i;
        }
    }
    EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, WorkedExample, ::testing::ValuesIn(workedExamples()),
                         [](const auto& tested) { return tested.param.name; });

// ---- What the first iterations leave, read through the report and the final state

struct Stepped {
    lbSolverReport report;
    std::vector<double> result;
    std::vector<double> state;
};

Stepped stepped(const Problem& problem, int64_t iterations) {
    Stepped out{sentinelReport(), sentinelFilled(problem.resultLength()), sentinelFilled(problem.stateLength())};
    lbSolverControl control = defaultControl();
    control.maxIter = iterations;
    control.finalState = out.state.data();
    problem.extended(out.result.data(), &control, &out.report);
    return out;
}

using FirstIterations = SolverTest;

TEST_F(FirstIterations, LinearAdmmOneIteration) {
    const Stepped one = stepped(unitLinear(Solver::LinearAdmm, 1, 0.001), 1);
    // state: w, slack, surplus, u, rNorm, sNorm, epsPri, epsDual
    EXPECT_TRUE(SameBits({0.5, 0.0, 0.0, -0.5, 0.5, 0.0}, one.state.data()));
    EXPECT_DOUBLE_EQ(one.report.epsPri, 0.002);
    EXPECT_DOUBLE_EQ(one.report.epsDual, 0.0015);
}

TEST_F(FirstIterations, LinearAdmmModeZero) {
    const Problem problem = unitLinear(Solver::LinearAdmm, 0, 0.001);
    const Stepped one = stepped(problem, 1);
    const Stepped two = stepped(problem, 2);
    EXPECT_TRUE(SameBits({0.0, 0.0, 0.0, -1.0, 1.0}, one.state.data()));
    // slack = 1, rNorm = 0, sNorm = 1
    EXPECT_TRUE(SameBits({0.0, 1.0, 0.0, -1.0, 0.0, 1.0}, two.state.data()));
}

TEST_F(FirstIterations, LinearIAdmmModes) {
    Problem problem = unitLinear(Solver::LinearIAdmm, 2, 0.001);
    problem.mu = 2.0;
    problem.lambda = 0.5;
    const Stepped one = stepped(problem, 1);
    EXPECT_TRUE(SameBits({2.0 / 3.0, 0.0, 0.0, -1.0, 1.0, 0.0}, one.state.data()));
    EXPECT_DOUBLE_EQ(one.report.epsPri, 0.002);
    EXPECT_DOUBLE_EQ(one.report.epsDual, 0.002);
    for (int k = 1; k <= 12; ++k) {
        EXPECT_NEAR(stepped(problem, k).result[0], 1.0 - std::pow(2.0 / 3.0, k - 1) / 3.0, 1e-15)
            << "iteration " << k;
    }

    problem.mode = 1;
    EXPECT_TRUE(SameBits(1.0, stepped(problem, 1).result[0]));  // max(2, 0.5) / 2
    const Stepped two = stepped(problem, 2);
    EXPECT_TRUE(SameBits(1.5, two.result[0]));
    EXPECT_TRUE(SameBits(0.0, two.report.rNorm));
    EXPECT_TRUE(SameBits(0.0, two.report.sNorm));
}

TEST_F(FirstIterations, KernelIAdmmTowardsTheBound) {
    const Problem problem = unitKernel(1.0, 2.0, 2.0, 1.0, 0.001);
    // x after passes 1, 2, 3; u stays 0, then 1/18. state: x, xPrev, u
    const double x[] = {1.0 / 3.0, 5.0 / 9.0, 2.0 / 3.0};
    const double u[] = {0.0, 0.0, 1.0 / 18.0};
    for (int k = 1; k <= 3; ++k) {
        const Stepped s = stepped(problem, k);
        EXPECT_NEAR(s.state[0], x[k - 1], 1e-15) << "pass " << k;
        EXPECT_NEAR(s.state[2], u[k - 1], 1e-15) << "pass " << k;
    }
    // The ratio of pass 1 is |1/3 - 0| / |1/3|.
    EXPECT_TRUE(SameBits(1.0, stepped(problem, 1).report.changeRatio));
}

// The two solvers pair the norms of epsPri differently, which shows when |margin| is
// NaN: linearadmm's larger(larger(NaN, 0), 1) is 1, lineariadmm's
// larger(1, larger(0, NaN)) is NaN.
TEST_F(FirstIterations, TheLargestNormPairingDecidesANaNMargin) {
    Problem la = unitLinear(Solver::LinearAdmm, 1, 0.001);
    Problem li = unitLinear(Solver::LinearIAdmm, 2, 0.001);
    li.mu = 2.0;
    la.X = {kNaN};
    li.X = {kNaN};
    EXPECT_TRUE(SameBits(0.001 + 0.001, stepped(la, 1).report.epsPri));
    EXPECT_TRUE(std::isnan(stepped(li, 1).report.epsPri));
}

// ---- Particular behaviours -------------------------------------------------------

using LinearBehaviour = SolverTest;

TEST_F(LinearBehaviour, ModesOneAndTwoOfLinearAdmmAgreeToTheBit) {
    Problem problem = randomLinear(Solver::LinearAdmm, 40, 5, 7);
    std::vector<double> mode1(5), mode2(5);
    problem.mode = 1;
    ASSERT_EQ(problem.plain(mode1.data()), 1);
    problem.mode = 2;
    ASSERT_EQ(problem.plain(mode2.data()), 1);
    EXPECT_TRUE(SameBits(mode1, mode2));
    EXPECT_GT(std::fabs(mode1[0]), 0.0);
}

TEST_F(LinearBehaviour, AnyOtherModeLeavesTheWeightsAtZero) {
    for (Solver solver : {Solver::LinearAdmm, Solver::LinearIAdmm}) {
        Problem problem = randomLinear(solver, 40, 5, 7);
        for (int32_t mode : {0, 3, -1, 1 << 30}) {
            problem.mode = mode;
            std::vector<double> result = sentinelFilled(5);
            ASSERT_EQ(problem.plain(result.data()), 1) << solverName(solver) << " mode " << mode;
            EXPECT_TRUE(SameBits(std::vector<double>(5, 0.0), result));
        }
    }
}

TEST_F(LinearBehaviour, RhoPlusZeroKeepsSlackAtZero) {
    for (Solver solver : {Solver::LinearAdmm, Solver::LinearIAdmm}) {
        Problem problem = randomLinear(solver, 40, 5, 7);
        problem.rho = 0.0;
        const std::size_t n = 40, p = 5;
        for (int k = 1; k <= 4; ++k) {
            const Stepped s = stepped(problem, k);
            // -1 / +0.0 is -inf: the floor wins over -inf and over NaN.
            EXPECT_TRUE(SameBits(std::vector<double>(n, 0.0), s.state.data() + p))
                << solverName(solver) << " iteration " << k;
            EXPECT_TRUE(SameBits(0.0, s.report.sNorm));
        }
    }
}

// With tol = 0 the residual test asks for exact zeros, which rounding may never give.
TEST_F(LinearBehaviour, AFrozenIterateEndsACallWhoseRuleCannotHold) {
    Dataset data;
    data.n = 4;
    data.p = 2;
    data.X = {-1.0, 0.0, 3.0, -1.0, 1.0, 2.0, -1.0, 0.0};
    data.y = {1.0, -1.0, 1.0, -1.0};
    for (Solver solver : {Solver::LinearAdmm, Solver::LinearIAdmm}) {
        Problem problem;
        problem.solver = solver;
        problem.n = data.n;
        problem.p = data.p;
        problem.X = data.X;
        problem.y = data.y;
        problem.Dt = labelScaledTranspose(data);
        problem.lambda = 0.5;
        problem.rho = 0.5;
        problem.mode = 2;
        problem.tol = 0.0;
        problem.matrix = ridgeInverse(problem.Dt, 2, 4, 2.0);
        problem.mu = 8.0;

        // Bounded first, so that a regression fails instead of hanging.
        std::vector<double> extended(2), plain(2);
        lbSolverControl control = defaultControl();
        control.maxIter = 100000;
        lbSolverReport report = sentinelReport();
        ASSERT_EQ(problem.extended(extended.data(), &control, &report), 1) << solverName(solver);
        EXPECT_EQ(report.status, LB_STATUS_UNCHANGED);
        // The residual test still asks for more: without the stop this would spin.
        EXPECT_GT(report.rNorm, report.epsPri);
        ASSERT_EQ(problem.plain(plain.data()), 1);
        EXPECT_TRUE(SameBits(plain, extended));
    }
}

// With tol = 0 rounding can settle a solve into a cycle through a few states instead
// of a fixed point; the residuals then stay just above zero for ever. Every such call
// must still end, and the plain export must give the bounded extended call's bits.
TEST_F(LinearBehaviour, ACycleOfIteratesEndsACallWhoseRuleCannotHold) {
    Problem unitIAdmm = unitLinear(Solver::LinearIAdmm, 2, 0.0);
    unitIAdmm.mu = 2.0;
    unitIAdmm.lambda = 0.5;
    const Problem cases[] = {
        unitIAdmm,
        unitLinear(Solver::LinearAdmm, 1, 0.0),
        unitKernel(1.0, 2.0, 1.0, 1.0, 0.0),
        unitKernel(1.0, 2.0, 2.0, 1.0, 0.0),
        with(randomLinear(Solver::LinearIAdmm, 30, 4, 7), &Problem::tol, 0.0),
        with(randomLinear(Solver::LinearAdmm, 30, 4, 7), &Problem::tol, 0.0),
        with(randomKernel(12, 7), &Problem::tol, 0.0),
    };
    for (const Problem& problem : cases) {
        const size_t length = problem.solver == Solver::KernelIAdmm ? problem.n : problem.p;
        std::vector<double> extended(length), plain(length);
        lbSolverControl control = defaultControl();
        control.maxIter = 1000000;
        lbSolverReport report = sentinelReport();
        ASSERT_EQ(problem.extended(extended.data(), &control, &report), 1) << solverName(problem.solver);
        EXPECT_NE(report.status, LB_STATUS_MAX_ITER);
        ASSERT_EQ(problem.plain(plain.data()), 1);
        EXPECT_TRUE(SameBits(plain, extended)) << solverName(problem.solver);

        // Split anywhere and warm-started, the solve ends at the same state: the
        // cycle's least one, whichever turn it is found on.
        std::vector<double> whole(problem.stateLength());
        control.finalState = whole.data();
        ASSERT_EQ(problem.extended(extended.data(), &control, &report), 1);
        const int64_t total = report.iterations;
        const int32_t status = report.status;
        for (int64_t k : {int64_t{1}, total / 3, total / 2, total - 1}) {
            if (k < 1) continue;
            std::vector<double> state(problem.stateLength()), split(length);
            lbSolverControl head = defaultControl();
            head.maxIter = k;
            head.finalState = state.data();
            problem.extended(split.data(), &head, &report);
            lbSolverControl tail = defaultControl();
            tail.maxIter = 1000000;
            tail.warmStart = state.data();
            tail.finalState = state.data();
            ASSERT_EQ(problem.extended(split.data(), &tail, &report), 1);
            EXPECT_EQ(report.status, status);
            EXPECT_TRUE(SameBits(split, extended)) << solverName(problem.solver) << " at " << k;
            EXPECT_TRUE(SameBits(state, whole)) << solverName(problem.solver) << " at " << k;
        }
    }
}

}  // namespace
}  // namespace marginfit::test
