// Many solves of the three solvers on threads of their own, while another thread keeps
// replacing the reporter and the workers send messages now and then: every result must
// be the bits of the same solve run alone. Built for ThreadSanitizer, which fails the
// test on any data race; in a plain build it still checks the results.
//
// This executable holds nothing else, and each test runs in a process of its own, so
// the threads are also the first to ask for the kernel table.
#include <atomic>
#include <thread>
#include <vector>

#include "linalg/kernels/dispatch.h"
#include "solvers/problems.h"

namespace marginfit::test {
namespace {

std::atomic<int> firstReporterMessages{0};
std::atomic<int> secondReporterMessages{0};
void firstReporter(const char*) { firstReporterMessages.fetch_add(1, std::memory_order_relaxed); }
void secondReporter(const char*) { secondReporterMessages.fetch_add(1, std::memory_order_relaxed); }

std::vector<Problem> problems() {
    std::vector<Problem> out;
    for (uint32_t seed : {1u, 2u}) {
        out.push_back(randomLinear(Solver::LinearAdmm, 30, 4, seed));
        out.push_back(randomLinear(Solver::LinearIAdmm, 30, 4, seed));
        out.push_back(randomKernel(20, seed));
    }
    // Mode 1 of the linearised solver reads the caller's lambda from inside the
    // toolkit's loop, through the callback's params.
    Problem floor = randomLinear(Solver::LinearIAdmm, 30, 4, 3);
    floor.mode = 1;
    out.push_back(floor);
    return out;
}

// A solve of `problem` with a bounded number of iterations, through the extended entry
// point so that no problem can run forever.
std::vector<double> solve(const Problem& problem) {
    std::vector<double> result = sentinelFilled(problem.resultLength());
    lbSolverControl control = defaultControl();
    control.maxIter = 3000;
    lbSolverReport report = sentinelReport();
    problem.extended(result.data(), &control, &report);
    result.push_back(static_cast<double>(report.status));
    result.push_back(static_cast<double>(report.iterations));
    return result;
}

// A call that sends a message: a negative count reaches lbAllocVectors.
void refusedSolve(const Problem& problem) {
    Problem negative = problem;
    negative.n = -1;
    std::vector<double> result(problem.resultLength());
    EXPECT_EQ(negative.plain(result.data()), 0);
}

TEST(Concurrency, SolvesOnThreadsMatchSequentialWhileTheReporterChanges) {
    const std::vector<Problem> all = problems();
    constexpr int kWorkers = 6;
    constexpr int kRounds = 2;

    // Nothing has asked for a kernel table yet in this process; forget any choice
    // anyway, so the workers race to make it.
    kernels::resetPath();

    std::atomic<bool> done{false};
    std::thread replacer([&] {
        const lbErrorReporter cycle[] = {firstReporter, secondReporter, nullptr};
        for (unsigned i = 0; !done.load(std::memory_order_relaxed); ++i) {
            lbSetLinearMathErrorReporter(cycle[i % 3]);
            std::this_thread::yield();
        }
    });

    std::vector<std::vector<std::vector<double>>> results(kWorkers);
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                // Each worker starts at another problem, so different solvers overlap.
                for (std::size_t k = 0; k < all.size(); ++k) {
                    const Problem& problem = all[(k + t) % all.size()];
                    results[t].push_back(solve(problem));
                    refusedSolve(problem);
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    done.store(true);
    replacer.join();
    lbSetLinearMathErrorReporter(nullptr);

    const int refusals = kWorkers * kRounds * static_cast<int>(all.size());
    EXPECT_LE(firstReporterMessages.load() + secondReporterMessages.load(), refusals)
        << "only the refused calls send messages";

    for (std::size_t k = 0; k < all.size(); ++k) {
        SCOPED_TRACE(all[k].name + " " + solverName(all[k].solver));
        const std::vector<double> alone = solve(all[k]);
        for (int t = 0; t < kWorkers; ++t)
            for (int round = 0; round < kRounds; ++round) {
                const std::size_t at = round * all.size() + (k + all.size() - t % all.size()) % all.size();
                EXPECT_TRUE(SameBits(alone, results[t][at])) << "worker " << t << " round " << round;
            }
    }
}

}  // namespace
}  // namespace marginfit::test
