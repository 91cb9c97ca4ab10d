// NaN, infinities, subnormals and huge values in every input of every solver: each
// call ends (maxIter bounds the ones whose stopping test can never hold) with a
// defined outcome: refused before anything is allocated, or a loop that ended and
// wrote result, never a message, never a leak. Where the outcome is fixed (tol NaN or
// +inf runs no iteration, a NaN lambda in the kernel solver gives all NaN, ...) the
// exact value is checked. A call that ended by itself is repeated through the plain
// entry point, which must end with the same bits.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "solvers/problems.h"

namespace marginfit::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
constexpr double kHuge = std::numeric_limits<double>::max();
constexpr int64_t kMaxIter = 400;

struct Special {
    const char* name;
    double value;
};
const Special kSpecials[] = {
    {"nan", kNaN},   {"inf", kInf},         {"minusInf", -kInf},       {"subnormal", kTiny},
    {"huge", kHuge}, {"minusHuge", -kHuge}, {"minusSubnormal", -kTiny}};

// Where a special value goes: one element of an array, every element, or a scalar.
struct Place {
    std::string name;
    std::vector<double> Problem::*array = nullptr;
    double Problem::*scalar = nullptr;
    bool everyElement = false;
};

std::vector<Place> places(Solver solver) {
    std::vector<Place> out;
    if (solver != Solver::KernelIAdmm) {
        out.push_back({"X[0]", &Problem::X});
        out.push_back({"y[last]", &Problem::y});
        out.push_back({"Dt[1]", &Problem::Dt});
        out.push_back({"X", &Problem::X, nullptr, true});
    }
    if (solver != Solver::LinearIAdmm) {
        out.push_back({"matrix[0]", &Problem::matrix});
        out.push_back({"matrix", &Problem::matrix, nullptr, true});
    }
    if (solver != Solver::LinearAdmm) out.push_back({"mu", nullptr, &Problem::mu});
    out.push_back({"lambda", nullptr, &Problem::lambda});
    out.push_back({"rho", nullptr, &Problem::rho});
    out.push_back({"tol", nullptr, &Problem::tol});
    return out;
}

Problem with(Problem problem, const Place& place, double value) {
    if (place.scalar != nullptr) {
        problem.*place.scalar = value;
    } else {
        std::vector<double>& array = problem.*place.array;
        if (place.everyElement) {
            for (double& v : array) v = value;
        } else {
            array[place.name == "y[last]" ? array.size() - 1 : place.name == "Dt[1]" ? 1 : 0] = value;
        }
    }
    return problem;
}

// What the library fixes for a value in a place; anything else only has to be a
// defined outcome.
enum class Fixed { Nothing, Refused, NoIterationZeros, AllNaN };

Fixed fixedOutcome(Solver solver, const std::string& place, double value) {
    if (place == "tol" && value < 0.0) return Fixed::Refused;
    if (place == "tol" && (std::isnan(value) || value == kInf)) return Fixed::NoIterationZeros;
    if (solver == Solver::KernelIAdmm && place == "lambda" && std::isnan(value)) return Fixed::AllNaN;
    return Fixed::Nothing;
}

struct Subject {
    Solver solver;
};
void PrintTo(const Subject& subject, std::ostream* out) { *out << solverName(subject.solver); }

class NumericEdges : public SolverTest, public ::testing::WithParamInterface<Subject> {};

TEST_P(NumericEdges, EverySpecialValueInEveryPlaceEndsWithADefinedOutcome) {
    const Solver solver = GetParam().solver;
    const Problem base = solver == Solver::KernelIAdmm ? randomKernel(8, 11) : randomLinear(solver, 10, 3, 11);
    std::string ranOutOfIterations;
    for (const Place& place : places(solver)) {
        for (const Special& special : kSpecials) {
            SCOPED_TRACE(place.name + " = " + special.name);
            const Problem problem = with(base, place, special.value);
            resetAllocator();
            clearReportedMessages();

            std::vector<double> result = sentinelFilled(problem.resultLength());
            lbSolverControl control = defaultControl();
            control.maxIter = kMaxIter;
            lbSolverReport report = sentinelReport();
            const int32_t returned = problem.extended(result.data(), &control, &report);

            EXPECT_TRUE(messages().empty());
            EXPECT_EQ(allocatorLedger().outstanding, 0u);
            EXPECT_EQ(returned, report.status <= LB_STATUS_UNCHANGED ? 1 : 0);
            EXPECT_LE(report.iterations, kMaxIter);
            const Fixed fixed = fixedOutcome(solver, place.name, special.value);
            if (fixed == Fixed::Refused) {
                EXPECT_EQ(report.status, LB_STATUS_REFUSED);
                EXPECT_TRUE(allocatorLedger().requests.empty());
                EXPECT_TRUE(AllSentinel(result));
                continue;
            }
            ASSERT_TRUE(report.status == LB_STATUS_CONVERGED || report.status == LB_STATUS_UNCHANGED ||
                        report.status == LB_STATUS_MAX_ITER)
                << "status " << report.status;
            EXPECT_EQ(report.resultWritten, 1);
            EXPECT_TRUE(NoneSentinel(result)) << "every element of result is written";
            if (fixed == Fixed::NoIterationZeros) {
                EXPECT_EQ(report.iterations, 0);
                EXPECT_TRUE(SameBits(std::vector<double>(result.size(), 0.0), result));
            }
            if (fixed == Fixed::AllNaN) {
                EXPECT_EQ(report.status, LB_STATUS_CONVERGED);
                for (double v : result) EXPECT_TRUE(std::isnan(v));
            }
            if (report.status == LB_STATUS_MAX_ITER) {
                // The plain entry point has no iteration limit and would not return.
                ranOutOfIterations += place.name + "=" + special.name + " ";
                continue;
            }
            std::vector<double> plain = sentinelFilled(problem.resultLength());
            EXPECT_EQ(problem.plain(plain.data()), 1);
            EXPECT_TRUE(SameBits(result, plain));
        }
    }
    RecordProperty("ranOutOfIterations", ranOutOfIterations);
}

INSTANTIATE_TEST_SUITE_P(Each, NumericEdges,
                         ::testing::Values(Subject{Solver::LinearAdmm}, Subject{Solver::LinearIAdmm},
                                           Subject{Solver::KernelIAdmm}),
                         [](const auto& tested) { return std::string(solverName(tested.param.solver)); });

}  // namespace
}  // namespace marginfit::test
