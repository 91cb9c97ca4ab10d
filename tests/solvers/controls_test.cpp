// The extended entry points: defaults that change nothing, the iteration limit, the
// monitor, warm starts that continue a solve bit for bit, refused controls, and the
// proximal centre of lineariadmm (with the consensus training it is made for).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "solvers/problems.h"

namespace marginfit::test {
namespace {

// Serves as a weight to be refused and as a poison value in a centre that must not be read.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Both linear solvers get the same argument sets. The position in this list becomes part of the
// test name, so a problem inserted in the middle renames those after it.
std::vector<Problem> randomProblems() {
    return {
        randomLinear(Solver::LinearAdmm, 40, 5, 1),
        randomLinear(Solver::LinearAdmm, 25, 3, 2),
        randomLinear(Solver::LinearIAdmm, 40, 5, 1),
        randomLinear(Solver::LinearIAdmm, 25, 3, 2),
        randomKernel(30, 1),
        randomKernel(12, 2),
    };
}

struct Segment {
    // Starts at -1, which is neither of the return values 0 and 1 that the tests expect.
    int32_t returned = -1;
    // Passed to the solver as it is, so it must already carry a size that the solver accepts.
    lbSolverReport report = sentinelReport();
    std::vector<double> result;
    // Final state of the solve; it can be handed to a later run of the same problem as its warm
    // start.
    std::vector<double> state;
};

// The control is taken by value because its warmStart and finalState are replaced here: whatever a
// caller put in them is ignored, and the caller's own block stays unchanged. Result and state
// start as sentinels, so a solve that leaves them unwritten cannot match a real result.
Segment run(const Problem& problem, lbSolverControl control, const double* warmStart = nullptr) {
    Segment out;
    out.result = sentinelFilled(problem.resultLength());
    out.state = sentinelFilled(problem.stateLength());
    control.warmStart = warmStart;
    control.finalState = out.state.data();
    out.returned = problem.extended(out.result.data(), &control, &out.report);
    return out;
}

lbSolverControl limitedTo(int64_t maxIter) {
    lbSolverControl control = defaultControl();
    control.maxIter = maxIter;
    return control;
}

// ---- Defaults ----------------------------------------------------------------------

class OnRandomProblems : public SolverTest, public ::testing::WithParamInterface<Problem> {};

TEST_P(OnRandomProblems, PlainAndExtendedAgreeToTheBit) {
    const Problem& problem = GetParam();
    const std::size_t length = problem.resultLength();

    std::vector<double> plain = sentinelFilled(length);
    // The result of this plain solve is the reference for the two extended ones below.
    ASSERT_EQ(problem.plain(plain.data()), 1);
    // Copied now, because the ledger is reset before the run it is compared with.
    const std::vector<uint64_t> plainRequests = allocatorLedger().requests;

    std::vector<double> bare = sentinelFilled(length);
    // Null control and null report are accepted and give the plain solve.
    EXPECT_EQ(problem.extended(bare.data(), nullptr, nullptr), 1);
    EXPECT_TRUE(SameBits(plain, bare));

    // Every control in use with a limit that is not reached: same bits, and still
    // nothing allocated beyond the plain workspace.
    resetAllocator();
    int calls = 0;
    lbSolverControl control = limitedTo(1000000);
    control.monitorEvery = 7;
    control.monitorParams = &calls;
    // A lambda without captures converts to the function pointer that the control holds, so the
    // counter has to travel through monitorParams. Returning 0 lets the solve go on.
    control.monitor = [](const lbProgress*, void* params) -> int32_t {
        ++*static_cast<int*>(params);
        return 0;
    };
    const Segment full = run(problem, control);
    EXPECT_EQ(full.returned, 1);
    EXPECT_TRUE(SameBits(plain, full.result));
    EXPECT_EQ(full.report.status, LB_STATUS_CONVERGED);
    EXPECT_EQ(full.report.resultWritten, 1);
    // More than ten iterations make sure that the monitor ran at least once before its closing
    // call.
    EXPECT_GT(full.report.iterations, 10);
    // One call for each seventh iteration plus the closing call: 23 iterations give 3 + 1 = 4.
    // With 21 the last iteration is reported twice, again 3 + 1.
    EXPECT_EQ(calls, full.report.iterations / 7 + 1);
    EXPECT_EQ(allocatorLedger().requests, plainRequests);
    EXPECT_TRUE(messages().empty());
}

// k iterations, then a solve warm-started from their final state, give the
// uninterrupted solve: result, final state and the iteration count. Segment ends
// include the last iteration, where the continuation runs none at all.
TEST_P(OnRandomProblems, AWarmStartedContinuationIsTheUninterruptedSolve) {
    const Problem& problem = GetParam();
    const Segment whole = run(problem, defaultControl());
    ASSERT_EQ(whole.returned, 1);
    const int64_t total = whole.report.iterations;
    // At least four iterations keep total / 3 at 1 or more, so each k below is a real limit.
    ASSERT_GT(total, 3);

    for (int64_t k : {int64_t{1}, total / 3, total - 1, total}) {
        const Segment first = run(problem, limitedTo(k));
        EXPECT_EQ(first.report.iterations, k);
        // At k == total the solve converges in the very iteration that reaches the limit, and
        // convergence wins.
        EXPECT_EQ(first.report.status, k < total ? LB_STATUS_MAX_ITER : LB_STATUS_CONVERGED);

        // The final state may go back into the array it started from.
        Segment rest;
        rest.result = sentinelFilled(problem.resultLength());
        // A copy, since the continuation overwrites it; run() always gives finalState a fresh
        // array, so the in-place use is written out here.
        rest.state = first.state;
        lbSolverControl control = defaultControl();
        control.warmStart = rest.state.data();
        control.finalState = rest.state.data();
        rest.returned = problem.extended(rest.result.data(), &control, &rest.report);

        EXPECT_EQ(rest.returned, 1) << "k = " << k;
        // The continuation counts from zero: with a total of 30 and k = 10 it must report 20, and
        // with k = 30 it must report 0.
        EXPECT_EQ(k + rest.report.iterations, total) << "k = " << k;
        EXPECT_TRUE(SameBits(whole.result, rest.result)) << "k = " << k;
        EXPECT_TRUE(SameBits(whole.state, rest.state)) << "k = " << k;
    }
}

TEST_P(OnRandomProblems, AWarmStartFromAConvergedStateEndsAtOnce) {
    const Problem& problem = GetParam();
    const Segment cold = run(problem, defaultControl());

    const Segment same = run(problem, defaultControl(), cold.state.data());
    EXPECT_EQ(same.returned, 1);
    EXPECT_EQ(same.report.iterations, 0);
    // run() filled the result with sentinels, so equality also shows that a solve of zero
    // iterations still writes its result.
    EXPECT_TRUE(SameBits(cold.result, same.result));

    // With the cold test a few iterations confirm the point.
    lbSolverControl fresh = defaultControl();
    // With freshTest set the warm start no longer ends the solve by itself: at least one iteration
    // has to run before the point counts as converged.
    fresh.freshTest = 1;
    const Segment confirmed = run(problem, fresh, cold.state.data());
    EXPECT_EQ(confirmed.returned, 1);
    EXPECT_GE(confirmed.report.iterations, 1);
    EXPECT_LE(confirmed.report.iterations, 5);
}

// The solver name repeats within the list, so the index is what makes each test name unique.
INSTANTIATE_TEST_SUITE_P(Random, OnRandomProblems, ::testing::ValuesIn(randomProblems()), [](const auto& tested) {
    return std::string(solverName(tested.param.solver)) + "_" + std::to_string(tested.index);
});

// ---- Limit and monitor --------------------------------------------------------------

using Limits = SolverTest;

TEST_F(Limits, ALimitOfKStopsAfterKIterationsWithTheKthIterate) {
    // linearadmm's worked example: w = 1 - 2^-k after iteration k, 9 to converge.
    const Problem problem = unitLinear(Solver::LinearAdmm, 1, 0.001);
    // The loop stops at 8 because the ninth iteration converges and would no longer report the
    // limit.
    for (int64_t k = 1; k <= 8; ++k) {
        const Segment limited = run(problem, limitedTo(k));
        EXPECT_EQ(limited.returned, 0) << "k = " << k;
        EXPECT_EQ(limited.report.status, LB_STATUS_MAX_ITER);
        EXPECT_EQ(limited.report.iterations, k);
        EXPECT_EQ(limited.report.resultWritten, 1);
        // 1 - 2^-k is exact in double for these k, 0.875 at k = 3, so the iterate can be compared
        // bit by bit.
        EXPECT_TRUE(SameBits(1.0 - std::ldexp(1.0, static_cast<int>(-k)), limited.result[0]));
    }
    // A limit the solve reaches by converging is no limit.
    for (int64_t k : {9, 10, 1000}) {
        // A limit of 9 equals the iteration count and still yields convergence, so the limit
        // applies only to a solve that has not converged by then.
        const Segment enough = run(problem, limitedTo(k));
        EXPECT_EQ(enough.returned, 1);
        EXPECT_EQ(enough.report.status, LB_STATUS_CONVERGED);
        EXPECT_EQ(enough.report.iterations, 9);
    }
}

struct Seen {
    int64_t iteration;
    // 1 in the closing call, 0 in the periodic ones.
    int32_t last;
    // Lets EXPECT_EQ compare whole call sequences.
    bool operator==(const Seen&) const = default;
};

struct Watch {
    std::vector<Seen> seen;
    // Copies of the records, so the tests can read them after the solve has returned.
    std::vector<lbProgress> progress;
    int64_t stopAt = -1;  // answer non-zero from this iteration on
};

// The call is recorded before the answer is formed, so the call that stops a solve appears in the
// log too. A negative stopAt never stops; 0 answers non-zero in every call.
int32_t watch(const lbProgress* progress, void* params) {
    Watch& w = *static_cast<Watch*>(params);
    w.seen.push_back({progress->iteration, progress->last});
    w.progress.push_back(*progress);
    return w.stopAt >= 0 && progress->iteration >= w.stopAt ? 1 : 0;
}

// The solver sees w only as a pointer, so the log fills while the solve runs. Use a fresh Watch
// for each solve, because entries are appended.
Segment watched(const Problem& problem, Watch& w, int64_t every) {
    lbSolverControl control = defaultControl();
    control.monitor = watch;
    control.monitorParams = &w;
    control.monitorEvery = every;
    return run(problem, control);
}

TEST_F(Limits, TheMonitorSeesEveryKthIterationAndTheEnd) {
    const Problem problem = unitLinear(Solver::LinearAdmm, 1, 0.001);  // 9 iterations
    struct Case {
        int64_t every;
        std::vector<Seen> seen;
    };
    // When 9 is a multiple of the interval it appears twice, first as a periodic call and then as
    // the closing one. With an interval of 0, or one the solve never reaches, only the closing
    // call remains.
    const Case cases[] = {
        {2, {{2, 0}, {4, 0}, {6, 0}, {8, 0}, {9, 1}}},
        {3, {{3, 0}, {6, 0}, {9, 0}, {9, 1}}},
        {0, {{9, 1}}},
        {100, {{9, 1}}},
    };
    for (const Case& c : cases) {
        Watch w;
        const Segment r = watched(problem, w, c.every);
        EXPECT_EQ(r.returned, 1);
        EXPECT_EQ(w.seen, c.seen) << "every " << c.every;
    }

    // The closing call carries what the report says; the kernel fields are NaN.
    Watch w;
    const Segment r = watched(problem, w, 1);
    // Relies on the closing call being the last one recorded.
    const lbProgress& closing = w.progress.back();
    EXPECT_TRUE(SameBits(r.report.rNorm, closing.rNorm));
    EXPECT_TRUE(SameBits(r.report.epsPri, closing.epsPri));
    EXPECT_TRUE(SameBits(r.report.sNorm, closing.sNorm));
    EXPECT_TRUE(SameBits(r.report.epsDual, closing.epsDual));
    EXPECT_TRUE(std::isnan(closing.changeRatio) && std::isnan(closing.tol));
    // After nine iterations w is 1 - 2^-9, and the residual is that same gap to 1.
    EXPECT_TRUE(SameBits(std::ldexp(1.0, -9), closing.rNorm));

    // A loop that runs no iteration still has its closing call.
    Watch none;
    // With 10.0 as its last argument this problem ends without an iteration, so the closing call
    // carries iteration 0.
    watched(unitLinear(Solver::LinearAdmm, 1, 10.0), none, 1);
    EXPECT_EQ(none.seen, (std::vector<Seen>{{0, 1}}));
}

TEST_F(Limits, TheKernelMonitorSeesTheChangeRatio) {
    const Problem problem = unitKernel(1.0, 2.0, 1.0, 1.0, 0.01);  // 10 passes
    Watch w;
    const Segment r = watched(problem, w, 5);
    // Pass 10 is both a multiple of 5 and the last one, hence two entries for it.
    EXPECT_EQ(w.seen, (std::vector<Seen>{{5, 0}, {10, 0}, {10, 1}}));
    const lbProgress& closing = w.progress.back();
    EXPECT_TRUE(SameBits(r.report.changeRatio, closing.changeRatio));
    EXPECT_TRUE(SameBits(0.01, closing.tol));
    EXPECT_TRUE(SameBits(0.01, r.report.tol));
    // The kernel solve converges once the change ratio is no greater than tol.
    EXPECT_LE(closing.changeRatio, 0.01);
    // The mirror image of the linear solvers: here the residual fields do not apply and are NaN in
    // both the record and the report.
    EXPECT_TRUE(std::isnan(closing.rNorm) && std::isnan(r.report.rNorm));
}

TEST_F(Limits, StoppingFromTheMonitorEndsTheSolveAtOnce) {
    const Problem linear = unitLinear(Solver::LinearAdmm, 1, 0.001);
    Watch w;
    w.stopAt = 4;
    // The interval is 1, so iteration 4 is reported and the stop takes effect right there.
    const Segment stopped = watched(linear, w, 1);
    EXPECT_EQ(stopped.returned, 0);
    EXPECT_EQ(stopped.report.status, LB_STATUS_STOPPED);
    EXPECT_EQ(stopped.report.iterations, 4);
    EXPECT_EQ(stopped.report.resultWritten, 1);
    // The iterate of the stopping iteration is kept: 1 - 2^-4 = 0.9375.
    EXPECT_TRUE(SameBits(1.0 - 1.0 / 16, stopped.result[0]));
    // A stopped solve has its closing call as well: iteration 4 comes once with last 0, where the
    // stop is requested, and once with last 1.
    EXPECT_EQ(w.seen, (std::vector<Seen>{{1, 0}, {2, 0}, {3, 0}, {4, 0}, {4, 1}}));

    Watch k;
    k.stopAt = 2;
    // With an interval of 2 the first monitor call comes at pass 2, and that call already stops
    // the solve.
    const Segment kernel = watched(unitKernel(1.0, 2.0, 2.0, 1.0, 0.001), k, 2);
    EXPECT_EQ(kernel.report.status, LB_STATUS_STOPPED);
    EXPECT_EQ(kernel.report.iterations, 2);
    // 5/9 has no exact double, so this iterate is compared with a tolerance.
    EXPECT_NEAR(kernel.result[0], 5.0 / 9.0, 1e-15);

    // The closing call cannot stop anything: the solve has ended.
    Watch closing;
    // Every call now answers non-zero, but the interval of 0 leaves only the closing call to do
    // so.
    closing.stopAt = 0;
    const Segment converged = watched(linear, closing, 0);
    EXPECT_EQ(converged.returned, 1);
    EXPECT_EQ(converged.report.status, LB_STATUS_CONVERGED);
}

// ---- Refused controls ---------------------------------------------------------------

struct Refusal {
    // Used as the test name, so it must be unique and made of letters, digits or underscores.
    std::string name;
    // Makes one change to an otherwise valid control, so a refusal can be traced to it.
    std::function<void(lbSolverControl&)> spoil;
    bool lineariadmmMode2Only = false;  // refused elsewhere, accepted there
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct.
void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

std::vector<Refusal> refusals() {
    // Static, so the lambdas can use it without a capture and the pointer stays valid after this
    // function returns. The accepted case reads it, so it must be at least as long as that
    // problem's centre.
    static double center[8] = {};
    return {
        {"sizeZero", [](lbSolverControl& c) { c.size = 0; }},
        {"sizeShort", [](lbSolverControl& c) { c.size = LB_SOLVER_CONTROL_SIZE_V1 - 1; }},
        {"maxIterNegative", [](lbSolverControl& c) { c.maxIter = -1; }},
        {"monitorEveryNegative", [](lbSolverControl& c) { c.monitorEvery = -5; }},
        {"centerWeightNegative",
         [](lbSolverControl& c) {
             // A real array is supplied, so that the weight is the only reason to refuse.
             c.center = center;
             c.centerWeight = -1.0;
         }},
        {"centerWeightNaN",
         [](lbSolverControl& c) {
             // NaN makes every ordered comparison false, so a test for weight < 0 alone would let
             // it through.
             c.center = center;
             c.centerWeight = kNaN;
         }},
        {"centerWithoutArray", [](lbSolverControl& c) { c.centerWeight = 1.0; }},
        {"centerElsewhere",
         [](lbSolverControl& c) {
             // A complete and valid pair; it is refused only where the solver or mode has no use
             // for a centre.
             c.center = center;
             c.centerWeight = 1.0;
         },
         true},
    };
}

class RefusedControls : public SolverTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedControls, NothingIsAllocatedOrWritten) {
    const Refusal& refusal = GetParam();
    Problem li = unitLinear(Solver::LinearIAdmm, 2, 0.001);
    li.mu = 2.0;
    std::vector<Problem> problems = {unitLinear(Solver::LinearAdmm, 1, 0.001), li,
                                     unitKernel(1.0, 2.0, 1.0, 1.0, 0.01)};
    // A copy of li that differs only in its mode, which separates a refusal by mode from one by
    // solver.
    problems.push_back(li);
    problems.back().mode = 1;  // the centre belongs to mode 2

    for (const Problem& problem : problems) {
        // Holds for li in mode 2 alone; its mode 1 copy and the other two solvers must refuse the
        // same control.
        const bool accepted = refusal.lineariadmmMode2Only && problem.solver == Solver::LinearIAdmm &&
                              problem.mode == 2;
        // Cleared for each problem, since the accepted solve allocates and would otherwise spoil
        // the check of the next one.
        resetAllocator();
        Watch w;
        lbSolverControl control = defaultControl();
        control.monitor = watch;
        control.monitorParams = &w;
        // Applied after the monitor is set, so a monitor that runs would be seen, and before
        // finalState, so the spoiled control still names a state array.
        refusal.spoil(control);
        std::vector<double> state = sentinelFilled(problem.stateLength());
        control.finalState = state.data();
        std::vector<double> result = sentinelFilled(problem.resultLength());
        lbSolverReport report = sentinelReport();

        const int32_t returned = problem.extended(result.data(), &control, &report);
        const std::string which = std::string(solverName(problem.solver)) + " mode " +
                                  std::to_string(problem.mode);
        if (accepted) {
            EXPECT_EQ(report.status, LB_STATUS_CONVERGED) << which;
            // An accepted solve writes its outputs, so none of the checks below apply to it.
            continue;
        }
        EXPECT_EQ(returned, 0) << which;
        EXPECT_EQ(report.status, LB_STATUS_REFUSED) << which;
        EXPECT_EQ(report.iterations, 0) << which;
        EXPECT_EQ(report.resultWritten, 0) << which;
        EXPECT_TRUE(AllSentinel(result)) << which;
        EXPECT_TRUE(AllSentinel(state)) << which;
        EXPECT_TRUE(allocatorLedger().requests.empty()) << which;
        // Not even the closing call is made, unlike a solve that starts and runs zero iterations.
        EXPECT_TRUE(w.seen.empty()) << which;
    }
    EXPECT_TRUE(messages().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RefusedControls, ::testing::ValuesIn(refusals()),
                         [](const auto& tested) { return tested.param.name; });

TEST_F(Limits, AReportTooSmallIsNotWrittenAndTheCallIsRefused) {
    const Problem problem = unitLinear(Solver::LinearAdmm, 1, 0.001);
    lbSolverReport report = sentinelReport();
    // One byte less than the smallest accepted record.
    report.size = LB_SOLVER_REPORT_SIZE_V1 - 1;
    const lbSolverReport before = report;
    std::vector<double> result = sentinelFilled(1);
    EXPECT_EQ(problem.extended(result.data(), nullptr, &report), 0);
    // Comparing bytes also works for NaN fields, which under == would differ from themselves.
    EXPECT_EQ(std::memcmp(&before, &report, sizeof report), 0);
    EXPECT_TRUE(AllSentinel(result));
    EXPECT_TRUE(allocatorLedger().requests.empty());

    // A larger record, from a later version, is fine.
    struct Later {
        lbSolverReport first;
        double more;
    } later{sentinelReport(), 7.0};
    // The size announces the whole larger record, while the solver fills in only the fields it
    // knows; more keeps its 7.0.
    later.first.size = sizeof later;
    EXPECT_EQ(problem.extended(result.data(), nullptr, &later.first), 1);
    EXPECT_EQ(later.first.iterations, 9);
    EXPECT_TRUE(SameBits(7.0, later.more));
}

// A caller built against the first header: its control block ends after the first
// version's fields (so an over-read runs off a heap block), and its report's bytes
// after them belong to someone else.
TEST_F(Limits, RecordsOfTheFirstVersionsSizeAreAcceptedAndKeptWithin) {
    const std::vector<Problem> problems = {unitLinear(Solver::LinearAdmm, 1, 0.001),
                                           randomLinear(Solver::LinearIAdmm, 25, 3, 2), randomKernel(12, 2)};
    const std::size_t tail = 16;
    for (const Problem& problem : problems) {
        const char* which = solverName(problem.solver);
        lbSolverControl full = defaultControl();
        full.size = LB_SOLVER_CONTROL_SIZE_V1;
        full.maxIter = 2;  // read, or the solve would not stop at 2
        std::vector<unsigned char> control(LB_SOLVER_CONTROL_SIZE_V1);
        // Only the leading bytes are copied, into a heap block of exactly that length.
        std::memcpy(control.data(), &full, control.size());

        // The buffer is large enough for today's full record plus a tail, so a solver that ignored
        // the size would change pattern bytes inside the buffer, where the loop at the end finds
        // them, instead of corrupting the heap.
        std::vector<unsigned char> report(std::max<std::size_t>(sizeof(lbSolverReport), LB_SOLVER_REPORT_SIZE_V1) +
                                              tail,
                                          0x5A);
        const uint32_t reportSize = LB_SOLVER_REPORT_SIZE_V1;
        // Depends on size being the first field of the report, 32 bits wide.
        std::memcpy(report.data(), &reportSize, sizeof reportSize);

        std::vector<double> result = sentinelFilled(problem.resultLength());
        const int32_t returned = problem.extended(result.data(),
                                                  reinterpret_cast<const lbSolverControl*>(control.data()),
                                                  reinterpret_cast<lbSolverReport*>(report.data()));
        lbSolverReport seen{};
        // The fields are read through a real record, filled with only as many bytes as the solver
        // was allowed to write.
        std::memcpy(&seen, report.data(), LB_SOLVER_REPORT_SIZE_V1);
        EXPECT_EQ(returned, 0) << which;
        EXPECT_EQ(seen.status, LB_STATUS_MAX_ITER) << which;
        EXPECT_EQ(seen.iterations, 2) << which;
        EXPECT_EQ(seen.resultWritten, 1) << which;
        EXPECT_TRUE(NoneSentinel(result)) << which;
        for (std::size_t at = LB_SOLVER_REPORT_SIZE_V1; at < report.size(); ++at)
            EXPECT_EQ(report[at], 0x5A) << which << ": report byte " << at << " written";
    }
    EXPECT_TRUE(messages().empty());
}

// ---- Proximal centre ----------------------------------------------------------------

using Centre = SolverTest;

TEST_F(Centre, WeightZeroIsThePlainSolve) {
    const Problem problem = randomLinear(Solver::LinearIAdmm, 40, 5, 3);
    std::vector<double> plain(5);
    ASSERT_EQ(problem.plain(plain.data()), 1);
    // The fourth element is NaN, so using the centre at all, even multiplied by a weight of 0,
    // would carry NaN into the result.
    const double center[5] = {1.0, -2.0, 3.0, kNaN, 5.0};  // never read
    lbSolverControl control = defaultControl();
    control.center = center;
    control.centerWeight = 0.0;
    const Segment r = run(problem, control);
    EXPECT_EQ(r.returned, 1);
    EXPECT_TRUE(SameBits(plain, r.result));
}

TEST_F(Centre, ALargeWeightPullsTheResultOntoTheCentre) {
    const Problem problem = randomLinear(Solver::LinearIAdmm, 40, 5, 3);
    const std::vector<double> center = {0.7, -1.3, 2.1, 0.4, -0.9};
    lbSolverControl control = defaultControl();
    control.center = center.data();
    // Infinity lets the first weight pass; after that each distance must be strictly smaller than
    // the one before.
    double previous = std::numeric_limits<double>::infinity();
    for (double weight : {1.0, 100.0, 1e6}) {
        control.centerWeight = weight;
        const Segment r = run(problem, control);
        ASSERT_EQ(r.returned, 1) << "weight " << weight;
        double distance = 0.0;
        for (int j = 0; j < 5; ++j) distance += (r.result[j] - center[j]) * (r.result[j] - center[j]);
        distance = std::sqrt(distance);
        EXPECT_LT(distance, previous) << "weight " << weight;
        previous = distance;
    }
    // previous now holds the distance for the largest weight, 1e6.
    EXPECT_LT(previous, 1e-4);
}

// Consensus training over two halves of the data: each half is solved with lambda / 2,
// pulled toward z - u_i, warm-started from its own last state; then
// z <- mean(w_i + u_i), u_i <- u_i + w_i - z. z reaches the whole-data optimum.
TEST_F(Centre, ConsensusOverTwoHalvesReachesTheWholeDataObjective) {
    const int32_t n = 60, p = 4;
    Problem whole = randomLinear(Solver::LinearIAdmm, n, p, 3);
    // Solved far more tightly than the final comparison of 1e-6, so the reference adds no visible
    // error.
    whole.tol = 1e-12;
    std::vector<double> best(p);
    ASSERT_EQ(whole.plain(best.data()), 1);
    const double optimum = svmObjective(whole.Dt, p, n, best.data(), whole.lambda);

    struct Half {
        Problem problem;
        // state and u carry over from round to round; w and center are rewritten in each one.
        std::vector<double> state, u, w, center;
        bool started = false;
    };
    std::vector<Half> halves(2);
    for (int h = 0; h < 2; ++h) {
        Problem& part = halves[h].problem;
        // Starts as a full copy; everything that depends on the rows is then replaced. The order
        // matters, since mu needs the new Dt and n, and the state length is taken last.
        part = whole;
        part.n = n / 2;
        part.X.clear();
        // h * n / 2 is evaluated from the left, giving rows 0 to 29 and 30 to 59 for n = 60; n
        // must be even for the halves to be equal.
        part.y.assign(whole.y.begin() + h * n / 2, whole.y.begin() + (h + 1) * n / 2);
        for (int32_t j = 0; j < p; ++j) {
            // X is stored column by column with the whole problem's n as stride: row 30 of column
            // 2 is at 30 + 60 * 2 = 150. A half is therefore not one contiguous range and is
            // collected column by column.
            for (int32_t i = h * n / 2; i < (h + 1) * n / 2; ++i) part.X.push_back(whole.X[i + n * j]);
        }
        // Dt holds p values per row, one row after another, so each half is a contiguous block:
        // elements 120 to 239 for the second.
        part.Dt.assign(whole.Dt.begin() + h * p * n / 2, whole.Dt.begin() + (h + 1) * p * n / 2);
        // Each half carries half of the penalty, so the two objectives add up to the whole one.
        part.lambda = whole.lambda / 2;
        part.tol = 1e-9;
        // Computed from this half's own matrix, as the value copied from the whole problem belongs
        // to other data. The factor 1.1 keeps mu above rho times the largest eigenvalue.
        part.mu = 1.1 * part.rho * largestEigenvalue(gram(part.Dt, p, part.n), p);
        halves[h].state.assign(part.stateLength(), 0.0);
        halves[h].u.assign(p, 0.0);
        halves[h].w.assign(p, 0.0);
        halves[h].center.assign(p, 0.0);
    }

    std::vector<double> z(p, 0.0);
    // A fixed number of rounds without a stopping test; the objective is judged only at the end.
    for (int outer = 0; outer < 200; ++outer) {
        for (Half& half : halves) {
            for (int32_t j = 0; j < p; ++j) half.center[j] = z[j] - half.u[j];
            lbSolverControl control = defaultControl();
            control.center = half.center.data();
            control.centerWeight = 2.0;
            // Null in the first round, when state holds only zeros and no solve has written it.
            // Later the same array serves as warm start and as final state.
            control.warmStart = half.started ? half.state.data() : nullptr;
            control.freshTest = 1;  // the centre moved: a changed problem
            control.finalState = half.state.data();
            ASSERT_EQ(half.problem.extended(half.w.data(), &control, nullptr), 1);
            half.started = true;
        }
        for (int32_t j = 0; j < p; ++j) {
            // Needs w from both halves, so it runs only after both solves of the round.
            z[j] = ((halves[0].w[j] + halves[0].u[j]) + (halves[1].w[j] + halves[1].u[j])) / 2;
        }
        for (Half& half : halves) {
            // Uses the new z. With w = 1 and 3 and u = 0, z becomes 2 and u becomes -1 and 1, so
            // the next centres are 3 and 1. After this step the two u always sum to zero, up to
            // rounding.
            for (int32_t j = 0; j < p; ++j) half.u[j] += half.w[j] - z[j];
        }
    }
    const double reached = svmObjective(whole.Dt, p, n, z.data(), whole.lambda);
    // The objectives are compared, not the coefficients; the bound is relative and so needs a
    // positive optimum.
    EXPECT_LE(std::fabs(reached - optimum), 1e-6 * optimum)
        << "consensus " << reached << ", whole data " << optimum;
}

}  // namespace
}  // namespace marginfit::test
