// Every solver through every kernel path. The reference path runs the composition of
// toolkit calls, step by step, which defines the results; the portable and AVX2 paths
// run the fused passes, whose linear solvers take their products with Dt down X's
// columns when Dt is X's label-scaled transpose and over Dt otherwise. Both must give
// the same return value, result, final state, report, messages and allocator
// requests, and the monitor must see the same quantities after every single
// iteration: iteration magnifies any difference, so a stray bit shows. Computed
// doubles are compared by bits, a NaN matching any NaN.
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "linalg/kernels/dispatch.h"
#include "solvers/common.h"
#include "solvers/problems.h"

namespace marginfit::test {
namespace {

using detail::DtSource;
using kernels::Path;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct Case {
    std::string name;
    Problem problem;
    int64_t maxIter = 100000;  // a bound, so that a regression fails instead of hanging
    int64_t stopAt = -1;       // the monitor asks to stop from this iteration on
    std::vector<double> center = {};
    double centerWeight = 0.0;
    std::vector<double> warmStart = {};  // empty: a cold start
    // Where the fused linear solve must read its products with Dt from, when stated.
    std::optional<DtSource> reads = std::nullopt;
    std::vector<double> sampleWeight = {};  // empty: unweighted
};

struct Outcome {
    int32_t returned = -1;
    lbSolverReport report = sentinelReport();
    std::vector<double> result, state;
    std::vector<lbProgress> progress;
    std::vector<std::string> messages;
    std::vector<uint64_t> requests;
    DtSource source = DtSource::Dt;  // what a fused linear solve chose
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

// One extended solve on `path`, watched after every iteration; warmStart and maxIter
// override the case's when given.
Outcome solve(const Case& c, Path path, const double* warmStart = nullptr, int64_t maxIter = 0) {
    EXPECT_TRUE(kernels::forcePath(path));
    resetAllocator();
    clearReportedMessages();
    Seen seen;
    seen.stopAt = c.stopAt;
    Outcome out;
    out.result = sentinelFilled(c.problem.resultLength());
    out.state = sentinelFilled(c.problem.stateLength());
    lbSolverControl control = defaultControl();
    control.maxIter = maxIter != 0 ? maxIter : c.maxIter;
    control.monitor = record;
    control.monitorParams = &seen;
    control.monitorEvery = 1;
    control.warmStart = warmStart != nullptr ? warmStart : c.warmStart.empty() ? nullptr : c.warmStart.data();
    control.finalState = out.state.data();
    if (c.centerWeight != 0.0) {
        control.center = c.center.data();
        control.centerWeight = c.centerWeight;
    }
    if (!c.sampleWeight.empty()) control.sampleWeight = c.sampleWeight.data();
    out.returned = c.problem.extended(out.result.data(), &control, &out.report);
    out.progress = seen.progress;
    out.messages = reportedMessages();
    out.requests = allocatorLedger().requests;
    out.source = detail::lastDtSource();
    kernels::resetPath();
    return out;
}

::testing::AssertionResult Same(double expected, double actual) {
    return SameBits(expected, actual, NanMatch::AnyNan);
}

void expectSameRun(const Outcome& expected, const Outcome& actual) {
    EXPECT_EQ(expected.returned, actual.returned);
    EXPECT_EQ(expected.report.status, actual.report.status);
    EXPECT_EQ(expected.report.iterations, actual.report.iterations);
    EXPECT_EQ(expected.report.resultWritten, actual.report.resultWritten);
    EXPECT_TRUE(Same(expected.report.rNorm, actual.report.rNorm));
    EXPECT_TRUE(Same(expected.report.epsPri, actual.report.epsPri));
    EXPECT_TRUE(Same(expected.report.sNorm, actual.report.sNorm));
    EXPECT_TRUE(Same(expected.report.epsDual, actual.report.epsDual));
    EXPECT_TRUE(Same(expected.report.changeRatio, actual.report.changeRatio));
    EXPECT_TRUE(Same(expected.report.tol, actual.report.tol));
    EXPECT_TRUE(SameBits(expected.result, actual.result, NanMatch::AnyNan)) << "result";
    EXPECT_TRUE(SameBits(expected.state, actual.state, NanMatch::AnyNan)) << "final state";
    EXPECT_EQ(expected.messages, actual.messages);
    EXPECT_EQ(expected.requests, actual.requests);
    ASSERT_EQ(expected.progress.size(), actual.progress.size());
    for (std::size_t k = 0; k < expected.progress.size(); ++k) {
        const lbProgress& e = expected.progress[k];
        const lbProgress& a = actual.progress[k];
        const std::string at = "monitor call " + std::to_string(k);
        EXPECT_EQ(e.iteration, a.iteration) << at;
        EXPECT_EQ(e.last, a.last) << at;
        EXPECT_TRUE(Same(e.rNorm, a.rNorm) && Same(e.epsPri, a.epsPri) && Same(e.sNorm, a.sNorm) &&
                    Same(e.epsDual, a.epsDual) && Same(e.changeRatio, a.changeRatio))
            << at;
        if (::testing::Test::HasFailure()) return;
    }
}

// ---- The cases --------------------------------------------------------------------

Problem with(Problem problem, double Problem::*field, double value) {
    problem.*field = value;
    return problem;
}

Problem withMode(Problem problem, int32_t mode) {
    problem.mode = mode;
    return problem;
}

Problem unitIAdmm(int32_t mode, double tol) {
    Problem problem = unitLinear(Solver::LinearIAdmm, mode, tol);
    problem.mu = 2.0;
    problem.lambda = 0.5;
    return problem;
}

// Values that tell a reordered or contracted sum, or a lost sign of zero, from the
// composition's: every fourth feature -0.0 or subnormal, a few huge, some exact
// cancellations between samples.
Problem awkward(Problem problem, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_int_distribution<int> pick(0, 11);
    auto spoil = [&](std::vector<double>& values) {
        for (double& v : values) {
            switch (pick(rng)) {
                case 0: v = -0.0; break;
                case 1: v = 0.0; break;
                case 2: v = std::ldexp(v, -1040); break;  // subnormal
                case 3: v = v * 1e16; break;
                case 4: v = -v * 1e16; break;
                default: break;
            }
        }
    };
    spoil(problem.X);
    spoil(problem.Dt);
    if (problem.solver == Solver::KernelIAdmm) spoil(problem.matrix);
    problem.name += "_awkward";
    return problem;
}

// One non-finite value where it travels furthest: a NaN label, an infinite entry of
// Dt, an infinite and a NaN kernel entry.
Problem nonFinite(Problem problem) {
    if (problem.solver == Solver::KernelIAdmm) {
        problem.matrix[5] = kInf;
        problem.matrix[problem.matrix.size() - 2] = kNaN;
    } else {
        problem.y[3] = kNaN;
        problem.Dt[7] = -kInf;
    }
    problem.name += "_nonFinite";
    return problem;
}

// Dt formed again from X and y as the solvers compare it, Dt(j, i) = X(i, j) * y[i]:
// after X or y were changed, the products can be read from X again.
Problem relabelled(Problem problem) {
    for (int32_t i = 0; i < problem.n; ++i)
        for (int32_t j = 0; j < problem.p; ++j)
            problem.Dt[j + static_cast<std::size_t>(problem.p) * i] =
                problem.X[i + static_cast<std::size_t>(problem.n) * j] * problem.y[i];
    return problem;
}

// Dt(j, i) differs from X(i, j) * y[i] in the last bit of one element only.
Problem withDtBitFlipped(Problem problem, std::size_t k) {
    problem.Dt[k] = fromBits(bitsOf(problem.Dt[k]) ^ 1u);
    problem.name += "_dtBit" + std::to_string(k);
    return problem;
}

// Labels of other sizes than 1 (a weighting of the samples); Dt follows them, or is
// left as formed from the signs.
Problem withLabelsScaled(Problem problem, bool dtFollows) {
    for (int32_t i = 0; i < problem.n; ++i) problem.y[i] *= 0.3 + 0.37 * (i % 5);
    problem.name += dtFollows ? "_labelsScaled" : "_labelsScaledDtFromSigns";
    return dtFollows ? relabelled(problem) : problem;
}

// A warm start from an arbitrary state, so that every elementwise step meets
// generic values (slack and surplus both non-zero, negative ones, signed zeros) and
// a reassociated step shows at once; the saved test asks for another iteration.
Case fromRandomState(std::string name, Problem problem, uint32_t seed) {
    std::mt19937_64 rng(seed);
    // Exponents spread, so that sums round (uniform values on one binade are a
    // fixed grid whose short sums are exact).
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-12, 3);
    Case c{std::move(name), std::move(problem)};
    c.warmStart.resize(c.problem.stateLength());
    for (double& v : c.warmStart) v = std::ldexp(unit(rng), exponent(rng));
    for (std::size_t k = 0; k < c.warmStart.size(); k += 7) c.warmStart[k] = -0.0;
    if (c.problem.solver != Solver::KernelIAdmm) {
        const std::size_t tail = c.warmStart.size() - 4;  // rNorm, sNorm, epsPri, epsDual
        c.warmStart[tail] = 10.0;
        c.warmStart[tail + 1] = 10.0;
        c.warmStart[tail + 2] = 0.0;
        c.warmStart[tail + 3] = 0.0;
    }
    c.maxIter = 5;
    return c;
}

// Sample weights whose thresholds -(c_i / rho) and bounds c_i / lambda round (spread
// exponents, odd mantissas), a few of them exactly 1.
std::vector<double> sampleWeights(int32_t n, uint32_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> unit(0.5, 1.0);
    std::uniform_int_distribution<int> exponent(-4, 4);
    std::vector<double> weights(static_cast<std::size_t>(n));
    for (double& c : weights) c = std::ldexp(unit(rng), exponent(rng));
    for (std::size_t i = 0; i < weights.size(); i += 5) weights[i] = 1.0;
    return weights;
}

Case weighted(Case c, uint32_t seed) {
    c.name += "_weighted";
    c.sampleWeight = sampleWeights(c.problem.n, seed);
    return c;
}

std::vector<Case> cases() {
    const Solver LA = Solver::LinearAdmm;
    const Solver LI = Solver::LinearIAdmm;
    std::vector<Case> out = {
        // Worked examples.
        {"la_unit_mode1", unitLinear(LA, 1, 0.001)},
        {"la_unit_mode0", unitLinear(LA, 0, 0.001)},
        {"li_unit_mode2", unitIAdmm(2, 0.001)},
        {"li_unit_mode1", unitIAdmm(1, 0.001)},
        {"li_unit_mode0", unitIAdmm(0, 0.001)},
        {"ki_unit_bound1", unitKernel(1.0, 2.0, 1.0, 1.0, 0.01)},
        {"ki_unit_bound05", unitKernel(1.0, 2.0, 2.0, 1.0, 0.001)},
        {"ki_unit_lambdaNaN", unitKernel(1.0, 2.0, kNaN, 1.0, 0.001)},
        {"ki_unit_tolInf", unitKernel(1.0, 2.0, 2.0, 1.0, kInf)},
        // tol = 0: the unchanged-iterate and repeated-state stops.
        {"la_unit_tol0", unitLinear(LA, 1, 0.0)},
        {"li_unit_tol0", unitIAdmm(2, 0.0)},
        {"ki_unit_tol0", unitKernel(1.0, 2.0, 1.0, 1.0, 0.0)},
        {"li_random_tol0", with(randomLinear(LI, 30, 4, 7), &Problem::tol, 0.0)},
        {"la_random_tol0", with(randomLinear(LA, 30, 4, 7), &Problem::tol, 0.0)},
        {"ki_random_tol0", with(randomKernel(12, 7), &Problem::tol, 0.0)},
        // Random problems whose sizes reach the tails of the passes; p > n too, and
        // more features than one row block of the pass over Dt.
        {"la_random_40x5", randomLinear(LA, 40, 5, 1)},
        {"la_random_7x9", randomLinear(LA, 7, 9, 2)},
        {"la_random_33x17", randomLinear(LA, 33, 17, 3)},
        {"la_random_mode0", withMode(randomLinear(LA, 40, 5, 1), 0)},
        {"li_random_40x5", randomLinear(LI, 40, 5, 1)},
        {"li_random_7x9", randomLinear(LI, 7, 9, 2)},
        {"li_random_33x17", randomLinear(LI, 33, 17, 3)},
        {"li_random_9x530", randomLinear(LI, 9, 530, 4)},
        // More samples than one row block of the product with X.
        {"la_random_4500x3", randomLinear(LA, 4500, 3, 6)},
        {"li_random_4500x3", randomLinear(LI, 4500, 3, 6)},
        {"li_random_mode1", withMode(randomLinear(LI, 40, 5, 1), 1)},
        {"li_random_mode0", withMode(randomLinear(LI, 40, 5, 1), 0)},
        {"ki_random_30", randomKernel(30, 1)},
        {"ki_random_13", randomKernel(13, 2)},
        // rho = +0.0: negInvRho is -inf.
        {"la_rho0", with(randomLinear(LA, 40, 5, 5), &Problem::rho, 0.0)},
        {"li_rho0", with(randomLinear(LI, 40, 5, 5), &Problem::rho, 0.0)},
        // Awkward and non-finite data.
        {"la_awkward", awkward(randomLinear(LA, 37, 6, 8), 1)},
        {"li_awkward", awkward(randomLinear(LI, 37, 6, 8), 2)},
        {"ki_awkward", awkward(randomKernel(21, 8), 3)},
        {"la_nonFinite", nonFinite(randomLinear(LA, 37, 6, 9))},
        {"li_nonFinite", nonFinite(randomLinear(LI, 37, 6, 9))},
        {"ki_nonFinite", nonFinite(randomKernel(21, 9))},
    };
    // Dt as X's label-scaled transpose, as every generator here makes it, or not
    // quite: the products with Dt down X's columns or over Dt.
    out.push_back({"li_dtOneBitOff", withDtBitFlipped(randomLinear(LI, 40, 5, 1), 199)});
    out.back().reads = DtSource::Dt;
    out.push_back({"la_dtOneBitOff", withDtBitFlipped(randomLinear(LA, 40, 5, 1), 0)});
    out.back().reads = DtSource::Dt;
    for (bool dtFollows : {true, false}) {
        const DtSource reads = dtFollows ? DtSource::XColumns : DtSource::Dt;
        const std::string tag = dtFollows ? "_labelsScaled" : "_labelsScaled_dtFromSigns";
        out.push_back({"li" + tag, withLabelsScaled(randomLinear(LI, 40, 5, 12), dtFollows)});
        out.back().reads = reads;
        out.push_back({"la" + tag, withLabelsScaled(randomLinear(LA, 40, 5, 12), dtFollows)});
        out.back().reads = reads;
    }
    out.push_back({"li_awkwardRelabelled", relabelled(awkward(randomLinear(LI, 37, 6, 8), 2))});
    out.back().reads = DtSource::XColumns;
    out.push_back({"la_awkwardRelabelled", relabelled(awkward(randomLinear(LA, 37, 6, 8), 1))});
    out.back().reads = DtSource::XColumns;
    for (Solver solver : {LI, LA}) {
        // A NaN label and an infinite feature, carried into Dt.
        Problem problem = randomLinear(solver, 37, 6, 9);
        problem.y[3] = kNaN;
        problem.X[7] = -kInf;
        out.push_back({solver == LI ? "li_nonFiniteRelabelled" : "la_nonFiniteRelabelled", relabelled(problem)});
        out.back().reads = DtSource::XColumns;
    }
    // More samples than one row block of the pass down X's columns.
    out.push_back({"li_random_8300x9", randomLinear(LI, 8300, 9, 13), 30});
    out.back().reads = DtSource::XColumns;
    // Several blocks of rows of the linear solvers' pass through X, and a tail.
    for (Solver solver : {LI, LA}) {
        out.push_back(
            {solver == LI ? "li_random_1203x60" : "la_random_1203x60", randomLinear(solver, 1203, 60, 14), 40});
        out.back().reads = DtSource::XColumns;
    }
    // From arbitrary states, long enough for the check.
    for (Solver solver : {LI, LA}) {
        Case c = fromRandomState(solver == LI ? "li_randomState_xColumns" : "la_randomState_xColumns",
                                 randomLinear(solver, 37, 6, 10), 8);
        c.maxIter = detail::kDtCheckWorthIterations;
        c.reads = DtSource::XColumns;
        out.push_back(c);
    }
    out.push_back(fromRandomState("la_randomState", randomLinear(LA, 37, 6, 10), 1));
    out.push_back(fromRandomState("la_randomState_mode0", withMode(randomLinear(LA, 37, 6, 10), 0), 2));
    out.push_back(fromRandomState("li_randomState_mode2", randomLinear(LI, 37, 6, 10), 3));
    out.push_back(fromRandomState("li_randomState_mode1", withMode(randomLinear(LI, 37, 6, 10), 1), 4));
    out.push_back(fromRandomState("ki_randomState", randomKernel(21, 10), 5));
    // X = y = Dt = (1): the products with Dt are the vectors themselves, so the
    // norms of the test show every bit of what they are taken of. A larger rho keeps
    // slack - surplus from being zero.
    for (uint32_t seed = 20; seed < 28; ++seed) {
        const std::string tag = "_unit_" + std::to_string(seed);
        out.push_back(
            fromRandomState("la_randomState" + tag, with(unitLinear(LA, 1, 0.0), &Problem::rho, 4.0), seed));
        out.push_back(fromRandomState("li_randomState" + tag, with(unitIAdmm(2, 0.0), &Problem::rho, 4.0), seed));
        out.push_back(fromRandomState("ki_randomState" + tag, randomKernel(1, seed), seed));
    }
    // rho = +inf: negInvRho is -0.0, so slack is the clamp of -0.0 - (+0.0) = -0.0
    // where shifted is +0.0, which the floor +0.0 keeps: the clamp's edge shows in
    // the state. linearadmm gets there with w = 1; lineariadmm is started there.
    Problem unitRhoInf = with(unitLinear(LA, 1, 0.001), &Problem::rho, kInf);
    unitRhoInf.matrix = {1.0};
    out.push_back({"la_rhoInf", unitRhoInf});
    Case liRhoInf{"li_rhoInf", with(unitIAdmm(0, 0.001), &Problem::rho, kInf)};
    liRhoInf.warmStart = {1.0, 0.0, 0.0, 0.0, 10.0, 10.0, 0.0, 0.0};
    out.push_back(liRhoInf);
    // rho < 0: -1/rho > 0, so slack and surplus can both be positive.
    out.push_back(fromRandomState("la_rhoNegative", with(randomLinear(LA, 37, 6, 11), &Problem::rho, -0.3), 6));
    out.push_back(fromRandomState("li_rhoNegative", with(randomLinear(LI, 37, 6, 11), &Problem::rho, -0.3), 7));
    // The limit and the monitor's stop.
    Case limited{"li_maxIter7", randomLinear(LI, 40, 5, 1)};
    limited.maxIter = 7;
    limited.reads = DtSource::Dt;  // too short to repay the check
    out.push_back(limited);
    Case stopped{"la_monitorStop5", randomLinear(LA, 40, 5, 1)};
    stopped.stopAt = 5;
    out.push_back(stopped);
    Case kernelStopped{"ki_monitorStop3", randomKernel(30, 1)};
    kernelStopped.stopAt = 3;
    out.push_back(kernelStopped);
    // The proximal centre of lineariadmm's mode 2.
    Case centred{"li_center", randomLinear(LI, 40, 5, 3)};
    centred.center = {0.7, -1.3, 2.1, 0.4, -0.9};
    centred.centerWeight = 2.0;
    out.push_back(centred);
    // Weighted samples: every sample its own threshold or bound, through each body
    // of every solver, over X's columns and over Dt, across blocks of rows, from
    // arbitrary states and with the centre.
    const Case weightedCases[] = {
        {"la_random_40x5", randomLinear(LA, 40, 5, 1)},
        {"la_random_mode0", withMode(randomLinear(LA, 40, 5, 1), 0)},
        {"li_random_40x5", randomLinear(LI, 40, 5, 1)},
        {"li_random_mode1", withMode(randomLinear(LI, 40, 5, 1), 1)},
        {"li_random_mode0", withMode(randomLinear(LI, 40, 5, 1), 0)},
        {"li_random_4500x3", randomLinear(LI, 4500, 3, 6), 200},
        {"la_random_1203x60", randomLinear(LA, 1203, 60, 14), 40},
        {"ki_random_30", randomKernel(30, 1)},
        {"ki_random_tol0", with(randomKernel(12, 7), &Problem::tol, 0.0)},
        {"li_dtOneBitOff", withDtBitFlipped(randomLinear(LI, 40, 5, 1), 199)},
        {"la_dtOneBitOff", withDtBitFlipped(randomLinear(LA, 40, 5, 1), 0)},
        {"la_awkward", awkward(randomLinear(LA, 37, 6, 8), 1)},
        {"li_nonFinite", nonFinite(randomLinear(LI, 37, 6, 9))},
        fromRandomState("la_randomState", randomLinear(LA, 37, 6, 10), 1),
        fromRandomState("li_randomState_mode2", randomLinear(LI, 37, 6, 10), 3),
        fromRandomState("li_rhoNegative", with(randomLinear(LI, 37, 6, 11), &Problem::rho, -0.3), 7),
        fromRandomState("ki_randomState", randomKernel(21, 10), 5),
        centred,
    };
    uint32_t seed = 40;
    for (const Case& c : weightedCases) out.push_back(weighted(c, seed++));
    return out;
}

// ---- Tests ------------------------------------------------------------------------

class FusedPasses : public SolverTest, public ::testing::WithParamInterface<Path> {
protected:
    void SetUp() override {
        SolverTest::SetUp();
        if (kernels::tableFor(GetParam()) == nullptr) {
            GTEST_SKIP() << kernels::pathName(GetParam()) << " is not available here";
        }
    }
    void TearDown() override {
        kernels::resetPath();
        SolverTest::TearDown();
    }
};

TEST_P(FusedPasses, GiveTheCompositionsBitsOnEveryCase) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome composed = solve(c, Path::Reference);
        const Outcome fused = solve(c, GetParam());
        expectSameRun(composed, fused);
        if (c.reads) {
            EXPECT_EQ(fused.source, *c.reads);
        }
        if (HasFailure()) return;
    }
}

// A solve cut after k iterations and continued from its final state on the other
// body gives the uninterrupted solve, whichever body runs which part.
TEST_P(FusedPasses, ContinueTheCompositionAndAreContinuedByIt) {
    const Case problems[] = {{"la", randomLinear(Solver::LinearAdmm, 40, 5, 1)},
                             {"li", randomLinear(Solver::LinearIAdmm, 40, 5, 1)},
                             {"ki", randomKernel(30, 1)}};
    for (const Case& c : problems) {
        const Outcome whole = solve(c, Path::Reference);
        ASSERT_EQ(whole.returned, 1) << c.name;
        const int64_t k = whole.report.iterations / 2;
        for (const auto& [first, rest] :
             {std::pair{Path::Reference, GetParam()}, std::pair{GetParam(), Path::Reference}}) {
            SCOPED_TRACE(c.name + " from " + kernels::pathName(first) + " to " + kernels::pathName(rest));
            const Outcome head = solve(c, first, nullptr, k);
            EXPECT_EQ(head.report.iterations, k);
            const Outcome tail = solve(c, rest, head.state.data());
            EXPECT_EQ(k + tail.report.iterations, whole.report.iterations);
            EXPECT_TRUE(SameBits(whole.result, tail.result));
            EXPECT_TRUE(SameBits(whole.state, tail.state));
        }
    }
}

// The fused passes really run off the reference path: they leave the composition's
// scratch as the allocator left it (the counting allocator fills every block with the
// sentinel), which the composition overwrites in its first iteration. Looked at from
// the monitor, while the workspace is alive: the first block's records lead to its
// vectors, uPrev among them; lineariadmm's work matrix is its third block.
struct Untouched {
    bool uPrev = false;
    bool gradMatrix = false;
};

Untouched scratchAfterOneIteration(const Problem& problem, Path path, bool composition) {
    EXPECT_TRUE(kernels::forcePath(path));
    detail::forceComposition(composition);
    resetAllocator();
    struct Look {
        const Problem* problem;
        Untouched seen;
    } look{&problem, {}};
    lbSolverControl control = defaultControl();
    control.maxIter = 1;
    control.monitorEvery = 1;
    control.monitorParams = &look;
    control.monitor = [](const lbProgress* progress, void* params) -> int32_t {
        Look& l = *static_cast<Look*>(params);
        if (progress->last != 0) return 0;
        const AllocatorLedger ledger = allocatorLedger();
        const auto* first = static_cast<const lbVector*>(ledger.returned[0]);
        const int uPrev = l.problem->solver == Solver::KernelIAdmm ? 4 : 5;
        l.seen.uPrev = static_cast<bool>(AllSentinel(first[uPrev].data, static_cast<std::size_t>(l.problem->n)));
        if (l.problem->solver == Solver::LinearIAdmm) {
            l.seen.gradMatrix = static_cast<bool>(
                AllSentinel(static_cast<const double*>(ledger.returned[2]),
                            static_cast<std::size_t>(l.problem->n) * l.problem->p));
        }
        return 0;
    };
    std::vector<double> result(problem.resultLength());
    problem.extended(result.data(), &control, nullptr);
    detail::forceComposition(false);
    kernels::resetPath();
    return look.seen;
}

TEST_P(FusedPasses, AreTheBodyThatRunsOffTheReferencePath) {
    for (const Problem& problem : {randomLinear(Solver::LinearAdmm, 12, 3, 1),
                                   randomLinear(Solver::LinearIAdmm, 12, 3, 1), randomKernel(12, 1)}) {
        SCOPED_TRACE(solverName(problem.solver));
        const Untouched fused = scratchAfterOneIteration(problem, GetParam(), false);
        EXPECT_TRUE(fused.uPrev);
        EXPECT_EQ(fused.gradMatrix, problem.solver == Solver::LinearIAdmm);
        // The reference path, or the composition forced on this one, writes it.
        for (const auto& [path, composition] : {std::pair{Path::Reference, false}, std::pair{GetParam(), true}}) {
            const Untouched composed = scratchAfterOneIteration(problem, path, composition);
            EXPECT_FALSE(composed.uPrev);
            EXPECT_FALSE(composed.gradMatrix);
        }
    }
}

// The choice itself: X's columns exactly when every element of Dt has the bits of
// X(i, j) * y[i], whichever block of samples holds the difference, and only when the
// solve may run long enough to repay the check.
TEST(DtSource, IsXColumnsExactlyWhenDtIsTheLabelScaledTranspose) {
    const int32_t n = 1100, p = 5;  // samples in three blocks of the check
    const std::size_t un = n, up = p;
    std::mt19937_64 rng(31);
    std::normal_distribution<double> normal;
    std::vector<double> X(un * up), y(un);
    for (double& v : X) v = normal(rng);
    for (double& v : y) v = normal(rng);  // labels of any size
    X[3 + un * 2] = 0.0;
    X[5 + un * 4] = fromBits(0x7FF8'0000'0000'0042ull);
    auto transpose = [&](const std::vector<double>& labels) {
        std::vector<double> Dt(up * un);
        for (std::size_t i = 0; i < un; ++i)
            for (std::size_t j = 0; j < up; ++j) Dt[j + up * i] = X[i + un * j] * labels[i];
        return Dt;
    };
    const std::vector<double> exact = transpose(y);
    std::vector<double> signs(un);
    for (std::size_t i = 0; i < un; ++i) signs[i] = y[i] < 0.0 ? -1.0 : 1.0;
    auto flipped = [&](std::size_t k, uint64_t bit) {
        std::vector<double> Dt = exact;
        Dt[k] = fromBits(bitsOf(Dt[k]) ^ bit);
        return Dt;
    };
    auto replaced = [&](std::size_t k, double value) {
        std::vector<double> Dt = exact;
        Dt[k] = value;
        return Dt;
    };
    const double zeroProduct = X[3 + un * 2] * y[3];
    const struct {
        const char* name;
        std::vector<double> Dt;
        int64_t maxIter;
        DtSource expected;
    } cases[] = {
        {"as formed, no limit", exact, 0, DtSource::XColumns},
        {"as formed, maxIter at the threshold", exact, detail::kDtCheckWorthIterations, DtSource::XColumns},
        {"as formed, maxIter just below", exact, detail::kDtCheckWorthIterations - 1, DtSource::Dt},
        {"as formed, maxIter 1", exact, 1, DtSource::Dt},
        {"first element's last bit", flipped(0, 1), 0, DtSource::Dt},
        {"last element's last bit", flipped(up * un - 1, 1), 0, DtSource::Dt},
        {"a sign bit in the middle block", flipped(2 + up * 700, uint64_t{1} << 63), 0, DtSource::Dt},
        {"the zero product's other sign", replaced(2 + up * 3, -zeroProduct), 0, DtSource::Dt},
        {"a NaN with another payload", replaced(4 + up * 5, fromBits(0x7FF8'0000'0000'0043ull)), 0, DtSource::Dt},
        {"formed from the signs of the labels", transpose(signs), 0, DtSource::Dt},
    };
    for (const auto& c : cases) {
        detail::Controls controls;
        controls.maxIter = c.maxIter;
        EXPECT_EQ(detail::chooseDtSource(controls, n, p, X.data(), y.data(), c.Dt.data()), c.expected) << c.name;
        EXPECT_EQ(detail::lastDtSource(), c.expected) << c.name;
    }
    // Forced onto Dt for tests and benchmarks.
    detail::forceDtProducts(true);
    EXPECT_EQ(detail::chooseDtSource(detail::Controls{}, n, p, X.data(), y.data(), exact.data()), DtSource::Dt);
    detail::forceDtProducts(false);
}

INSTANTIATE_TEST_SUITE_P(Paths, FusedPasses, ::testing::Values(Path::Portable, Path::Avx2, Path::Avx512),
                         [](const ::testing::TestParamInfo<Path>& p) {
                             return std::string(kernels::pathName(p.param));
                         });

}  // namespace
}  // namespace marginfit::test
