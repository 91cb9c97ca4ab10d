// Calls that end with 0 before the loop: refused arguments, counts that rule the
// workspace out, allocations that fail. result is never written, the messages are
// the toolkit's own, and every block obtained is released.
#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "solvers/problems.h"

namespace marginfit::test {
namespace {

using Messages = std::vector<std::string>;

const char* const kInvalidSize = "lbAllocVectors(size, count, allocator): invalid size";
const char* const kBlockFailed = "lbAllocVectors(size, count, allocator): failed to allocate memory";
const char* const kMatrixInvalid = "lbAllocMatrix(nRow, nCol, allocator): nRow and nCol invalid";

struct Failure {
    std::string name;
    Problem problem;
    int32_t status;
    Messages messages;
    int failOnCall = 0;        // the allocator call that returns NULL, 0: none
    std::size_t requests = 0;  // allocator calls expected
};

void PrintTo(const Failure& failure, std::ostream* out) { *out << failure.name; }

Problem counts(Problem problem, int32_t n, int32_t p) {
    problem.n = n;
    problem.p = p;
    return problem;
}

Problem scalar(Problem problem, double Problem::*field, double value) {
    problem.*field = value;
    return problem;
}

std::vector<Failure> failures() {
    const Problem la = unitLinear(Solver::LinearAdmm, 1, 0.001);
    Problem li = unitLinear(Solver::LinearIAdmm, 2, 0.001);
    li.mu = 2.0;
    const Problem ki = unitKernel(1.0, 2.0, 1.0, 1.0, 0.01);
    const double minusTiny = -std::numeric_limits<double>::denorm_min();
    const double minusInf = -std::numeric_limits<double>::infinity();
    const int32_t R = LB_STATUS_REFUSED;
    const int32_t W = LB_STATUS_NO_WORKSPACE;

    std::vector<Failure> out;
    const std::pair<const char*, Problem> each[] = {{"linearadmm", la}, {"lineariadmm", li}, {"kerneliadmm", ki}};
    for (const auto& [name, problem] : each) {
        const std::string s = name;
        const bool linear = problem.solver != Solver::KernelIAdmm;
        // Refused before anything is allocated, whatever the counts.
        out.push_back({s + "_lambdaZero", scalar(problem, &Problem::lambda, 0.0), R, {}});
        out.push_back({s + "_lambdaNegativeZero", counts(scalar(problem, &Problem::lambda, -0.0), -1, -1), R, {}});
        out.push_back({s + "_tolBelowZero", scalar(problem, &Problem::tol, minusTiny), R, {}});
        out.push_back({s + "_tolMinusInf", counts(scalar(problem, &Problem::tol, minusInf), 0, 0), R, {}});
        // Counts.
        out.push_back({s + "_negativeSamples", counts(problem, -1, 1), W, {kInvalidSize}});
        if (linear) {
            out.push_back({s + "_negativeFeatures", counts(problem, 1, -1), W, {kInvalidSize}, 0, 1});
            out.push_back({s + "_noSamples", counts(problem, 0, 3), W, {kMatrixInvalid}, 0, 2});
            out.push_back({s + "_noFeatures", counts(problem, 3, 0), W, {kMatrixInvalid}, 0, 2});
            out.push_back({s + "_nothing", counts(problem, 0, 0), W, {}, 0, 2});
            // n * p above 2^31 - 1 elements: the toolkit refuses the work matrix.
            out.push_back({s + "_matrixTooLarge", counts(problem, 50000, 50000), W, {kMatrixInvalid}, 0, 2});
        } else {
            out.push_back({s + "_noSamples", counts(problem, 0, 1), W, {}, 0, 1});
            out.push_back({s + "_matrixTooLarge", counts(problem, 46341, 1), W, {kMatrixInvalid}, 0, 1});
        }
        // Each allocation failing in turn.
        out.push_back({s + "_firstBlockFails", problem, W, {kBlockFailed}, 1, 1});
        if (linear) {
            out.push_back({s + "_secondBlockFails", problem, W, {kBlockFailed}, 2, 2});
            out.push_back({s + "_matrixFails", problem, W, {}, 3, 3});
        } else {
            out.push_back({s + "_matrixFails", problem, W, {}, 2, 2});
        }
    }
    return out;
}

class FailsBeforeTheLoop : public SolverTest, public ::testing::WithParamInterface<Failure> {
protected:
    // Both entry points, each from a fresh ledger, must fail the same way.
    void expectFailure(bool extended) {
        const Failure& failure = GetParam();
        resetAllocator();
        clearReportedMessages();
        failAllocationOnCall(failure.failOnCall);

        std::vector<double> result = sentinelFilled(8);
        lbSolverReport report = sentinelReport();
        const int32_t returned = extended ? failure.problem.extended(result.data(), nullptr, &report)
                                          : failure.problem.plain(result.data());
        const std::string which = extended ? "extended" : "plain";
        EXPECT_EQ(returned, 0) << which;
        EXPECT_TRUE(AllSentinel(result)) << which;
        EXPECT_EQ(messages(), failure.messages) << which;

        const AllocatorLedger ledger = allocatorLedger();
        EXPECT_EQ(ledger.requests.size(), failure.requests) << which;
        EXPECT_EQ(ledger.outstanding, 0u) << which;
        EXPECT_EQ(ledger.foreignReleases, 0u) << which;
        // The deallocator receives exactly the blocks obtained, each once.
        std::vector<void*> obtained;
        for (void* block : ledger.returned) {
            if (block != nullptr) obtained.push_back(block);
        }
        std::vector<void*> released = ledger.released;
        std::sort(obtained.begin(), obtained.end());
        std::sort(released.begin(), released.end());
        EXPECT_EQ(released, obtained) << which;

        if (extended) {
            EXPECT_EQ(report.status, failure.status);
            EXPECT_EQ(report.iterations, 0);
            EXPECT_EQ(report.resultWritten, 0);
        }
    }
};

TEST_P(FailsBeforeTheLoop, ReturnsZeroAndLeavesNothingBehind) {
    expectFailure(false);
    expectFailure(true);
}

INSTANTIATE_TEST_SUITE_P(Table, FailsBeforeTheLoop, ::testing::ValuesIn(failures()),
                         [](const auto& tested) { return tested.param.name; });

// Each pointer argument NULL in turn, in both forms: refused before any is read,
// nothing allocated, written or reported.
struct NullArgument {
    std::string name;
    Solver solver;
    int position;  // in the plain form's argument list
};

void PrintTo(const NullArgument& a, std::ostream* out) { *out << a.name; }

std::vector<NullArgument> nullArguments() {
    const std::vector<std::string> linear = {"nSample", "nFeature", "X",    "y",   "Dt",    "matrix",
                                             "lambda",  "rho",      "mode", "tol", "result"};
    const std::vector<std::string> kernel = {"nSample", "kernel", "mu", "lambda", "rho", "tol", "result"};
    std::vector<NullArgument> out;
    for (int k = 0; k < static_cast<int>(linear.size()); ++k) {
        out.push_back({"linearadmm_" + (k == 5 ? std::string("updateMatrix") : linear[k]), Solver::LinearAdmm, k});
        out.push_back({"lineariadmm_" + (k == 5 ? std::string("mu") : linear[k]), Solver::LinearIAdmm, k});
    }
    for (int k = 0; k < static_cast<int>(kernel.size()); ++k)
        out.push_back({"kerneliadmm_" + kernel[k], Solver::KernelIAdmm, k});
    return out;
}

class NullArguments : public SolverTest, public ::testing::WithParamInterface<NullArgument> {};

template <typename T>
T* unless(int position, int k, T* pointer) {
    return position == k ? nullptr : pointer;
}

TEST_P(NullArguments, AreRefusedBeforeAnyIsRead) {
    const NullArgument& a = GetParam();
    Problem pr = a.solver == Solver::KernelIAdmm ? unitKernel(1.0, 2.0, 1.0, 1.0, 0.01)
                                                 : unitLinear(a.solver, 1, 0.001);
    pr.mu = a.solver == Solver::LinearIAdmm ? 2.0 : pr.mu;
    const int k = a.position;
    for (bool extended : {false, true}) {
        resetAllocator();
        clearReportedMessages();
        std::vector<double> result = sentinelFilled(8);
        lbSolverReport report = sentinelReport();
        lbSolverReport* r = extended ? &report : nullptr;
        int32_t returned = -1;
        const double* matrixOrMu = a.solver == Solver::LinearAdmm ? pr.matrix.data() : &pr.mu;
        if (a.solver == Solver::KernelIAdmm) {
            returned = extended
                           ? kerneliadmmctl(unless(k, 0, &pr.n), unless(k, 1, pr.matrix.data()),
                                            unless(k, 2, &pr.mu), unless(k, 3, &pr.lambda), unless(k, 4, &pr.rho),
                                            unless(k, 5, &pr.tol), unless(k, 6, result.data()), nullptr, r)
                           : kerneliadmm(unless(k, 0, &pr.n), unless(k, 1, pr.matrix.data()), unless(k, 2, &pr.mu),
                                         unless(k, 3, &pr.lambda), unless(k, 4, &pr.rho), unless(k, 5, &pr.tol),
                                         unless(k, 6, result.data()));
        } else {
            auto call = a.solver == Solver::LinearAdmm ? linearadmmctl : lineariadmmctl;
            returned = call(unless(k, 0, &pr.n), unless(k, 1, &pr.p), unless(k, 2, pr.X.data()),
                            unless(k, 3, pr.y.data()), unless(k, 4, pr.Dt.data()), unless(k, 5, matrixOrMu),
                            unless(k, 6, &pr.lambda), unless(k, 7, &pr.rho), unless(k, 8, &pr.mode),
                            unless(k, 9, &pr.tol), unless(k, 10, result.data()), nullptr, r);
            if (!extended) {
                auto plain = a.solver == Solver::LinearAdmm ? linearadmm : lineariadmm;
                returned = plain(unless(k, 0, &pr.n), unless(k, 1, &pr.p), unless(k, 2, pr.X.data()),
                                 unless(k, 3, pr.y.data()), unless(k, 4, pr.Dt.data()), unless(k, 5, matrixOrMu),
                                 unless(k, 6, &pr.lambda), unless(k, 7, &pr.rho), unless(k, 8, &pr.mode),
                                 unless(k, 9, &pr.tol), unless(k, 10, result.data()));
            }
        }
        const char* which = extended ? "extended" : "plain";
        EXPECT_EQ(returned, 0) << which;
        EXPECT_TRUE(AllSentinel(result)) << which;
        EXPECT_TRUE(messages().empty()) << which;
        EXPECT_TRUE(allocatorLedger().requests.empty()) << which;
        if (extended) {
            EXPECT_EQ(report.status, LB_STATUS_REFUSED);
            EXPECT_EQ(report.resultWritten, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, NullArguments, ::testing::ValuesIn(nullArguments()),
                         [](const auto& tested) { return tested.param.name; });

}  // namespace
}  // namespace marginfit::test
