// Allocation failure at every point. Each call is run once to count its allocator
// requests, then once for every k with the k-th request failing: the call must fail
// the documented way, write nothing, and release every block it obtained. The count
// is taken, not assumed, so a new allocation is swept as soon as it exists.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "solvers/problems.h"

namespace marginfit::test {
namespace {

using Messages = std::vector<std::string>;

const char* const kVectorFailed = "lbAllocVector(size, allocator): failed to allocate memory";
const char* const kBlockFailed = "lbAllocVectors(size, count, allocator): failed to allocate memory";

// The deallocator received exactly the blocks the allocator handed out, each once.
::testing::AssertionResult releasedExactlyWhatWasObtained() {
    const AllocatorLedger ledger = allocatorLedger();
    std::vector<void*> obtained;
    for (void* block : ledger.returned)
        if (block != nullptr) obtained.push_back(block);
    std::vector<void*> released = ledger.released;
    std::sort(obtained.begin(), obtained.end());
    std::sort(released.begin(), released.end());
    if (ledger.outstanding != 0 || ledger.foreignReleases != 0 || released != obtained) {
        return ::testing::AssertionFailure()
               << ledger.outstanding << " blocks outstanding, " << ledger.foreignReleases << " foreign releases, "
               << released.size() << " released of " << obtained.size();
    }
    return ::testing::AssertionSuccess();
}

// ---- Toolkit ---------------------------------------------------------------------------

struct ToolkitCall {
    const char* name;
    // Allocates, checks the result against `failed`, and releases what it got.
    std::function<void(bool failed)> run;
    Messages onFailure;
};

std::vector<ToolkitCall> toolkitCalls() {
    return {
        {"lbAllocVector",
         [](bool failed) {
             lbVector v = lbAllocVector(7, countingAllocator);
             if (failed) {
                 EXPECT_EQ(v.size, 0);
                 EXPECT_EQ(v.data, nullptr);
             } else {
                 EXPECT_EQ(v.size, 7);
             }
             lbFreeVector(&v, countingDeallocator);
         },
         {kVectorFailed}},
        {"lbAllocVectors",
         [](bool failed) {
             lbVector* block = lbAllocVectors(5, 3, countingAllocator);
             EXPECT_EQ(block == nullptr, failed);
             lbFreeVectors(block, countingDeallocator);
         },
         {kBlockFailed}},
        {"lbAllocVectors_emptyVectors",
         [](bool failed) {
             lbVector* block = lbAllocVectors(0, 4, countingAllocator);
             EXPECT_EQ(block == nullptr, failed);
             lbFreeVectors(block, countingDeallocator);
         },
         {kBlockFailed}},
        {"lbAllocMatrix",  // fails silently with the empty matrix
         [](bool failed) {
             lbMatrix m = lbAllocMatrix(3, 4, countingAllocator);
             EXPECT_EQ(lbMatrixEmpty(m), failed ? 1 : 0);
             lbFreeMatrix(&m, countingDeallocator);
         },
         {}},
    };
}

void PrintTo(const ToolkitCall& call, std::ostream* out) { *out << call.name; }

class ToolkitAllocationFailure : public ToolkitTest, public ::testing::WithParamInterface<ToolkitCall> {};

TEST_P(ToolkitAllocationFailure, EveryRequestFailingInTurn) {
    const ToolkitCall& call = GetParam();
    call.run(false);
    const std::size_t requests = allocatorLedger().requests.size();
    ASSERT_GE(requests, 1u);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(releasedExactlyWhatWasObtained());

    for (std::size_t k = 1; k <= requests; ++k) {
        SCOPED_TRACE("request " + std::to_string(k) + " of " + std::to_string(requests) + " fails");
        resetAllocator();
        clearReportedMessages();
        failAllocationOnCall(static_cast<int>(k));
        call.run(true);
        EXPECT_EQ(messages(), call.onFailure);
        EXPECT_TRUE(releasedExactlyWhatWasObtained());
    }
}

INSTANTIATE_TEST_SUITE_P(Each, ToolkitAllocationFailure, ::testing::ValuesIn(toolkitCalls()),
                         [](const auto& tested) { return std::string(tested.param.name); });

// ---- Solvers -----------------------------------------------------------------------------

// How a solver is called: plain, or extended with every control that has storage of
// its own (a warm start, a final state and a monitor).
enum class Entry { Plain, Extended };

struct SolverCase {
    std::string name;
    Problem problem;
    Entry entry;
};

void PrintTo(const SolverCase& c, std::ostream* out) { *out << c.name; }

std::vector<SolverCase> solverCases() {
    std::vector<SolverCase> out;
    const Problem problems[] = {randomLinear(Solver::LinearAdmm, 12, 4, 7),
                                randomLinear(Solver::LinearIAdmm, 12, 4, 7), randomKernel(9, 7)};
    for (const Problem& problem : problems) {
        out.push_back({std::string(solverName(problem.solver)) + "_plain", problem, Entry::Plain});
        out.push_back({std::string(solverName(problem.solver)) + "_extended", problem, Entry::Extended});
    }
    return out;
}

int monitorCalls = 0;
int32_t countingMonitor(const lbProgress*, void*) {
    ++monitorCalls;
    return 0;
}

class SolverAllocationFailure : public SolverTest, public ::testing::WithParamInterface<SolverCase> {
protected:
    struct Run {
        int32_t returned = -1;
        lbSolverReport report = sentinelReport();
        std::vector<double> result;
        std::vector<double> finalState;
    };

    Run call() {
        const SolverCase& c = GetParam();
        Run run;
        run.result = sentinelFilled(c.problem.resultLength());
        run.finalState = sentinelFilled(c.problem.stateLength());
        monitorCalls = 0;
        if (c.entry == Entry::Plain) {
            run.returned = c.problem.plain(run.result.data());
            return run;
        }
        // A warm start from an all-zero state is the cold start, so success looks the same.
        const std::vector<double> warm(c.problem.stateLength(), 0.0);
        lbSolverControl control = defaultControl();
        control.warmStart = warm.data();
        control.freshTest = 1;
        control.finalState = run.finalState.data();
        control.monitor = countingMonitor;
        control.monitorEvery = 1;
        control.maxIter = 100000;
        run.returned = c.problem.extended(run.result.data(), &control, &run.report);
        return run;
    }
};

TEST_P(SolverAllocationFailure, EveryRequestFailingInTurn) {
    const SolverCase& c = GetParam();
    const Run success = call();
    ASSERT_EQ(success.returned, 1);
    ASSERT_TRUE(NoneSentinel(success.result));
    const std::size_t requests = allocatorLedger().requests.size();
    // Two vector blocks and a work matrix for the linear solvers, one block and a
    // matrix for the kernel solver, and nothing inside the loop.
    EXPECT_EQ(requests, c.problem.solver == Solver::KernelIAdmm ? 2u : 3u);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(releasedExactlyWhatWasObtained());

    for (std::size_t k = 1; k <= requests; ++k) {
        SCOPED_TRACE("request " + std::to_string(k) + " of " + std::to_string(requests) + " fails");
        resetAllocator();
        clearReportedMessages();
        failAllocationOnCall(static_cast<int>(k));
        const Run failed = call();

        EXPECT_EQ(failed.returned, 0);
        EXPECT_TRUE(AllSentinel(failed.result));
        EXPECT_TRUE(AllSentinel(failed.finalState));
        EXPECT_EQ(monitorCalls, 0) << "no loop, so no monitor call";
        // The work matrix is obtained last and fails silently; a vector block reports.
        const Messages expected = k == requests ? Messages{} : Messages{kBlockFailed};
        EXPECT_EQ(messages(), expected);
        EXPECT_EQ(allocatorLedger().requests.size(), k) << "stops at the first failure";
        EXPECT_TRUE(releasedExactlyWhatWasObtained());
        if (c.entry == Entry::Extended) {
            EXPECT_EQ(failed.report.status, LB_STATUS_NO_WORKSPACE);
            EXPECT_EQ(failed.report.iterations, 0);
            EXPECT_EQ(failed.report.resultWritten, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Each, SolverAllocationFailure, ::testing::ValuesIn(solverCases()),
                         [](const auto& tested) { return tested.param.name; });

}  // namespace
}  // namespace marginfit::test
