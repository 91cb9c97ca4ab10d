// The training core's preparation and machines, called directly.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bundled.h"
#include "model_text.h"
#include "train/data.h"
#include "train/error.h"
#include "train/fit.h"
#include "train/machine.h"
#include "train/model.h"
#include "train/prepare.h"
#include "train/threads.h"

namespace marginfit::train {
namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }


DataView columns(const std::vector<std::vector<double>>& cols, std::vector<double>& storage) {
    storage.clear();
    for (const auto& c : cols) storage.insert(storage.end(), c.begin(), c.end());
    DataView d;
    d.n = static_cast<int64_t>(cols[0].size());
    d.p = static_cast<int64_t>(cols.size());
    d.x = storage.data();
    return d;
}

TEST(PowerIteration, FindsTheLargestEigenvalue) {
    // The iteration stops once settled: to within 1e-9 relative, far inside the 1%
    // margin that mu adds. Z^T Z = diag(1, 4, 9) from orthogonal columns.
    const std::vector<double> Z = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    EXPECT_NEAR(largestEigenvalueGram(Z.data(), 3, 3), 9.0, 9e-9);
    // [[2, 1, 0], [1, 2, 0], [0, 0, 1]]: eigenvalues 3, 1, 1.
    const std::vector<double> A = {2, 1, 0, 1, 2, 0, 0, 0, 1};
    const double one = largestEigenvalue(A, 3, 1);
    EXPECT_NEAR(one, 3.0, 3e-9);
    EXPECT_TRUE(sameBits(one, largestEigenvalue(A, 3, 3))) << "threads change no bits";
    // A zero matrix has no direction to follow: the estimate falls back to 1.
    EXPECT_EQ(largestEigenvalue(std::vector<double>(4, 0.0), 2, 1), 1.0);
}


TEST(Scaling, StandardisesAndZeroesConstantColumns) {
    // 0.1 three times has a mean that rounds away from 0.1: still a constant column.
    std::vector<double> storage, narrowStorage;
    DataView d = columns({{1, 2, 3, 4}, {0.1, 0.1, 0.1, 0.1}}, storage);
    Scaling s = fitScaling(d, ScaleMethod::Standard);
    EXPECT_EQ(s.mean[0], 2.5);
    EXPECT_EQ(s.scale[0], std::sqrt(1.25));
    EXPECT_EQ(s.scale[1], 0.0);
    std::vector<double> Z = scaledMatrix(d, s, true);
    ASSERT_EQ(Z.size(), 12u);
    EXPECT_EQ(Z[0], -1.5 / std::sqrt(1.25));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Z[static_cast<size_t>(4 + i)], 0.0);
        EXPECT_EQ(Z[static_cast<size_t>(8 + i)], 1.0) << "bias column";
    }
    // Prediction rows with a missing feature count it as 0 before scaling.
    DataView narrow = columns({{2.5}}, narrowStorage);
    double z[2];
    scaledRow(narrow, 0, s, 2, z);
    EXPECT_EQ(z[0], 0.0);
    EXPECT_EQ(z[1], 0.0);
}

TEST(Kernels, ValuesAndDefaultGamma) {
    const double a[] = {1, 2}, b[] = {2, 0};
    KernelParameters k;
    k.type = KernelType::Linear;
    EXPECT_EQ(kernelValue(k, a, b, 2), 2.0);
    k.type = KernelType::Rbf;
    k.gamma = 0.5;
    EXPECT_EQ(kernelValue(k, a, b, 2), std::exp(-2.5));
    k.type = KernelType::Poly;
    k.degree = 3;
    k.coef0 = 1;
    EXPECT_EQ(kernelValue(k, a, b, 2), 8.0);
    // Entries 0, 0, 2, 2 (n = 2, p = 2): mean 1, variance 1, gamma 1 / (2 * 1).
    const double spread[] = {0, 0, 2, 2}, flat[] = {3, 3};
    EXPECT_EQ(scaleGamma(spread, 2, 2), 0.5);
    EXPECT_EQ(scaleGamma(flat, 2, 1), 1.0) << "no variance";
}

struct ClassCase {
    std::vector<std::string> labels;
    std::vector<std::string> classes;
    bool numeric;
};

TEST(Classes, OrderAndSpelling) {
    const ClassCase cases[] = {
        {{"+1", "-1", "1"}, {"-1", "+1"}, true},          // +1 and 1 are one class, spelled as first seen
        {{"10", "9", "2", "9"}, {"2", "9", "10"}, true},  // by value, not by text
        {{"b", "a", "B"}, {"B", "a", "b"}, false},        // byte order
        {{"1", "x", "1.0"}, {"1", "1.0", "x"}, false},    // one non-number: all are strings
    };
    for (const ClassCase& c : cases) {
        DataView d;
        setTextLabels(d, c.labels, true);
        Classes got = findClasses(d);
        EXPECT_EQ(got.names, c.classes);
        EXPECT_EQ(got.numeric, c.numeric);
        for (size_t i = 0; i < c.labels.size(); ++i)
            EXPECT_EQ(classIndex(got.names, got.numeric, c.labels[i]), got.of[i]) << c.labels[i];
    }
}

// Both linear solvers, each with its own C mapping, minimise the same objective.
TEST(LinearSolvers, SameObjectiveThroughTheirCMappings) {
    const Table table = loadCsv("breast_cancer.csv");
    const DataView& data = table.view;
    Classes classes = findClasses(data);
    Scaling s = fitScaling(data, ScaleMethod::Standard);
    const int64_t P = data.p + 1;
    std::vector<double> Z = scaledMatrix(data, s, true);
    std::vector<double> G = gramMatrix(Z.data(), data.n, P);
    LinearShared shared{data.n, P, Z.data(), &G, largestEigenvalueGram(Z.data(), data.n, P)};
    std::vector<double> y(static_cast<size_t>(data.n));
    for (int64_t i = 0; i < data.n; ++i)
        y[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == 1 ? 1.0 : -1.0;
    for (double C : {0.1, 10.0}) {
        SolveSettings settings;
        settings.C = C;
        settings.gap = 1e-4;
        settings.polish = false;  // the schedule and the gap rule of ADMM alone
        settings.solver = Solver::Linear;
        MachineResult exact = solveLinear(shared, y, settings, {}, {}, 0);
        settings.solver = Solver::Linearized;
        MachineResult linearized = solveLinear(shared, y, settings, {}, {}, 0);
        for (const MachineResult* r : {&exact, &linearized}) {
            EXPECT_FALSE(r->limitReached);
            EXPECT_LE(r->gap, 1e-4);
            EXPECT_LE(r->dual, r->objective);
        }
        EXPECT_NEAR(exact.objective, linearized.objective, 2e-4 * exact.objective) << "C = " << C;
        EXPECT_GT(linearized.rhoChanges, 0) << "the schedule moved rho from its start";
        // Each change doubles or halves rho: k changes leave 2^e with |e| <= k, e and k
        // of the same parity.
        for (const MachineResult* r : {&exact, &linearized}) {
            int e = 0;
            EXPECT_EQ(std::frexp(r->rho / kInitialRho, &e), 0.5) << "C = " << C << ": rho " << r->rho;
            EXPECT_LE(std::abs(e - 1), r->rhoChanges) << "C = " << C;
            EXPECT_EQ((e - 1 - r->rhoChanges) % 2, 0) << "C = " << C;
        }
    }
}

// The schedule's rule after a segment that ended at its limit: a > 10 b doubles rho, b
// > 10 a halves it, anything between keeps it. lineariadmm takes a = rNorm / epsPri and
// b = sNorm / epsDual, linearadmm the residuals themselves; the cases where the two rules
// disagree tell them apart.
TEST(RhoSchedule, BalancesThePrimalResidualAgainstTheDual) {
    const double aboveTen = std::nextafter(10.0, 11.0);
    struct Case {
        const char* name;
        double rNorm, epsPri, sNorm, epsDual;
        double exactFactor, linearizedFactor;
    };
    const Case cases[] = {
        {"primal far above", 100, 1, 1, 1, 2.0, 2.0},
        {"dual far above", 1, 1, 100, 1, 0.5, 0.5},
        {"balanced", 3, 1, 1, 1, 1.0, 1.0},
        {"primal exactly 10 times", 10, 1, 1, 1, 1.0, 1.0},
        {"dual exactly 10 times", 1, 1, 10, 1, 1.0, 1.0},
        {"primal just above 10 times", aboveTen, 1, 1, 1, 2.0, 2.0},
        {"dual just above 10 times", 1, 1, aboveTen, 1, 0.5, 0.5},
        // Residuals 100 apart, each at its own tolerance.
        {"primal far above, each at its tolerance", 100, 100, 1, 1, 2.0, 1.0},
        {"dual far above, each at its tolerance", 1, 1, 100, 100, 0.5, 1.0},
        // Equal residuals, one tolerance 1000 times the other.
        {"equal, the primal tolerance tighter", 1, 1e-3, 1, 1, 1.0, 2.0},
        {"equal, the dual tolerance tighter", 1, 1, 1, 1e-3, 1.0, 0.5},
    };
    for (const Case& c : cases) {
        lbSolverReport rep{};
        rep.rNorm = c.rNorm;
        rep.epsPri = c.epsPri;
        rep.sNorm = c.sNorm;
        rep.epsDual = c.epsDual;
        for (double rho : {1.0, 0x1p-20, 48.0}) {
            EXPECT_EQ(balancedRho(true, rep, rho), rho * c.exactFactor) << c.name << ", linearadmm, rho " << rho;
            EXPECT_EQ(balancedRho(false, rep, rho), rho * c.linearizedFactor)
                << c.name << ", lineariadmm, rho " << rho;
        }
    }
}

// A change rescales the scaled dual by rho_old / rho_new, so that rho u, the unscaled
// multiplier, keeps its bits; no change leaves u alone.
TEST(RhoSchedule, RebalanceKeepsTheUnscaledDual) {
    const std::vector<double> u0 = {-0.75, 3.0, -0.0, 0x1p-1060, -1e300};
    const struct {
        const char* name;
        double rNorm, sNorm, rho;
    } cases[] = {{"raised", 100, 1, 4.0}, {"lowered", 1, 100, 1.0}, {"kept", 1, 1, 2.0}};
    for (const auto& c : cases) {
        lbSolverReport rep{};
        rep.rNorm = c.rNorm;
        rep.sNorm = c.sNorm;
        rep.epsPri = rep.epsDual = 1.0;
        std::vector<double> u = u0;
        double rho = 2.0;
        EXPECT_EQ(rebalance(false, rep, rho, u.data(), static_cast<int64_t>(u.size())), c.rho != 2.0) << c.name;
        EXPECT_EQ(rho, c.rho) << c.name;
        for (size_t i = 0; i < u.size(); ++i)
            EXPECT_TRUE(sameBits(u[i], u0[i] * (2.0 / c.rho))) << c.name << ", u[" << i << "] = " << u[i];
    }
}

// From a rho 2^40 too small or too large, every segment ends at its limit with the
// residuals far apart: each change moves rho the same way by a factor of 2, and after
// kMaxRhoChanges of them rho stays for the remaining segments (2000 iterations are 40
// segments).
TEST(RhoSchedule, MovesAFarStartOneWayUntilItsLimit) {
    const Table table = loadCsv("breast_cancer.csv");
    const DataView& data = table.view;
    Classes classes = findClasses(data);
    const int64_t P = data.p + 1;
    std::vector<double> Z = scaledMatrix(data, fitScaling(data, ScaleMethod::Standard), true);
    std::vector<double> G = gramMatrix(Z.data(), data.n, P);
    LinearShared shared{data.n, P, Z.data(), &G, largestEigenvalueGram(Z.data(), data.n, P)};
    std::vector<double> y(static_cast<size_t>(data.n));
    for (int64_t i = 0; i < data.n; ++i)
        y[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == 1 ? 1.0 : -1.0;
    ASSERT_GT(2000, (kMaxRhoChanges + 1) * kSegment) << "segments must be left after the limit";
    for (Solver solver : {Solver::Linear, Solver::Linearized})
        for (int direction : {1, -1}) {
            SolveSettings settings;
            settings.solver = solver;
            settings.polish = false;
            settings.gap = 1e-4;
            settings.maxIter = 2000;
            settings.rho = std::ldexp(1.0, -40 * direction);
            const MachineResult r = solveLinear(shared, y, settings, {}, {}, 0);
            const std::string what = std::string(solver == Solver::Linear ? "linearadmm" : "lineariadmm") +
                                     (direction > 0 ? " from 2^-40" : " from 2^40");
            EXPECT_EQ(r.iterations, 2000) << what;
            EXPECT_EQ(r.rhoChanges, kMaxRhoChanges) << what;
            EXPECT_EQ(r.rho, std::ldexp(settings.rho, direction * kMaxRhoChanges)) << what;
        }
}

TEST(KernelSolver, CoefficientsBoundedByC) {
    const Table table = loadCsv("breast_cancer.csv");
    const DataView& data = table.view;
    Classes classes = findClasses(data);
    const int64_t P = data.p;
    std::vector<double> Z = scaledMatrix(data, fitScaling(data, ScaleMethod::Standard), false);
    KernelParameters params;
    params.gamma = scaleGamma(Z.data(), data.n, P);
    std::vector<double> k = kernelMatrix(params, Z.data(), data.n, P, 4);
    KernelShared shared{data.n, &k, largestEigenvalue(k, data.n, 4)};
    std::vector<double> y(static_cast<size_t>(data.n));
    for (int64_t i = 0; i < data.n; ++i)
        y[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == 1 ? 1.0 : -1.0;
    SolveSettings settings;
    settings.solver = Solver::Kernel;
    settings.C = 0.05;
    settings.tol = 1e-3;
    MachineResult r = solveKernel(shared, y, settings, {}, {}, 0);
    double largest = -1;
    for (double x : r.coef) largest = std::max(largest, x);
    EXPECT_LE(largest, 0.05 * 1.05) << "up to the primal residual";
    EXPECT_GE(largest, 0.05 * 0.95) << "some coefficient reaches the bound C";
}

TEST(KernelSolver, CertificateClampsWeighsAndScalesTheDual) {
    // K = diag(y) k diag(y), column-major; every figure below by hand.
    struct Case {
        const char* name;
        std::vector<double> K, x, factors;  // factors empty: none
        double primal, dual;
    };
    const Case cases[] = {
        // a = (0, 1): P(a) = 1/2 + (1 - 0) = 1.5 below P(x) = 2.125 + 1.5; D(a) = 1 - 1/2.
        {"Clamped", {1, 0, 0, 1}, {-0.5, 2}, {}, 1.5, 0.5},
        // Box [0, 2] x [0, 1]: a is the same, the hinge of sample 0 counts twice.
        {"Weighted", {1, 0, 0, 1}, {-0.5, 2}, {2, 1}, 2.5, 0.5},
        // D(a) = 1 - 2 < 0; t = 1/4: D(a/4) = 1/4 - 1/8. P(a): f = 4, no hinge.
        {"Scaled", {4}, {1}, {}, 2.0, 0.125},
    };
    for (const Case& c : cases) {
        const int64_t n = static_cast<int64_t>(c.x.size());
        const KernelFigures f = kernelFigures(c.K.data(), n, c.x.data(), 1.0,
                                              c.factors.empty() ? nullptr : c.factors.data());
        EXPECT_DOUBLE_EQ(f.certificate.primal, c.primal) << c.name;
        EXPECT_DOUBLE_EQ(f.certificate.dual, c.dual) << c.name;
        EXPECT_DOUBLE_EQ(f.certificate.gap, (c.primal - c.dual) / c.dual) << c.name;
    }
}

TEST(KernelSolver, StoppedFarFromTheOptimumIsNotConverged) {
    // The relative-change stop fires near x = 0 for a poly kernel of degree 10 on
    // standardised data (below the majority rate on the training data): the gap tells.
    const Table cancer = loadCsv("breast_cancer.csv");
    Params p;
    p.solve.solver = Solver::Kernel;
    p.solve.gap = kGapDefault;
    p.threads = 4;
    p.kernel.type = KernelType::Rbf;
    const Fit good = fit(cancer.view, p, nullptr);
    p.kernel.type = KernelType::Poly;
    p.kernel.degree = 10;
    const Fit stuck = fit(cancer.view, p, nullptr);
    EXPECT_EQ(good.model.gap, kDefaultKernelGap) << "the model records the target";
    EXPECT_EQ(good.model.machines[0].status, fitStatusName(FitStatus::Converged));
    EXPECT_LE(good.results[0].gap, kDefaultKernelGap);
    EXPECT_GT(good.results[0].dual, 0.0);
    EXPECT_EQ(stuck.model.machines[0].status, fitStatusName(FitStatus::GapNotMet));
    EXPECT_GT(stuck.model.machines[0].gap, 1e6);
    EXPECT_FALSE(stuck.results[0].gapReached);
    // The gap reads back from the model file, no longer null.
    EXPECT_EQ(parseModel(modelText(stuck.model), "m").machines[0].gap, stuck.model.machines[0].gap);
}

TEST(Classes, NumberLabelsAreSpelledShortestAndMergedByValue) {
    const double labels[] = {0.5, -0.0, 2, 0.0, 0.5};
    DataView d;
    d.n = 5;
    setNumberLabels(d, labels);
    const Classes got = findClasses(d);
    EXPECT_EQ(got.names, (std::vector<std::string>{"-0", "0.5", "2"}));
    EXPECT_TRUE(got.numeric);
    EXPECT_EQ(got.of, (std::vector<int32_t>{1, 0, 2, 0, 1}));
    const double bad[] = {1, NAN};
    d.n = 2;
    EXPECT_THROW(setNumberLabels(d, bad), Error);
}

// Everything a training run writes, as the model file holds it.
std::string trained(const DataView& data, const Params& params) {
    return modelText(fit(data, params, nullptr).model);
}

Params quick(Solver solver) {
    Params p;
    p.solve.solver = solver;
    p.solve.tol = solver == Solver::Kernel ? 1e-2 : 1e-3;
    p.solve.gap = 0;
    p.threads = 4;
    return p;
}

// The model does not depend on where the values sit or how many threads run, and a
// thread that cannot be started only takes its share of the work back to the others.
TEST(Fit, SameBitsForEveryLayoutThreadCountAndThreadFailure) {
    const Table digits = loadCsv("digits.csv");
    DataView subset = digits.view;
    subset.n = 300;
    std::vector<double> column(static_cast<size_t>(subset.n * subset.p)), row(column.size());
    for (int64_t i = 0; i < subset.n; ++i)
        for (int64_t j = 0; j < subset.p; ++j) {
            column[static_cast<size_t>(i + subset.n * j)] = digits.view.at(i, j);
            row[static_cast<size_t>(i * subset.p + j)] = digits.view.at(i, j);
        }
    subset.x = column.data();
    subset.label.resize(static_cast<size_t>(subset.n));
    DataView byRow = subset;
    byRow.x = row.data();
    byRow.layout = Layout::RowMajor;
    for (Solver solver : {Solver::Linearized, Solver::Kernel}) {
        const std::string reference = trained(subset, quick(solver));
        EXPECT_EQ(trained(byRow, quick(solver)), reference) << "row-major";
        Params one = quick(solver);
        one.threads = 1;
        EXPECT_EQ(trained(subset, one), reference) << "one thread";
        for (int64_t k : {0, 1, 2}) {
            detail::failThreadStartsFrom(k);
            const std::string got = trained(subset, quick(solver));
            detail::failThreadStartsFrom(-1);
            EXPECT_EQ(got, reference) << "thread starts fail from the " << k << "-th on";
        }
    }
}

TEST(Fit, ProgressCanCancelEveryMachine) {
    const Table digits = loadCsv("digits.csv");
    Params p = quick(Solver::Linearized);
    p.solve.tol = 1e-9;
    std::atomic<int> calls{0};
    p.progress = [&](int64_t, int64_t, const lbProgress&) { return ++calls >= 3; };
    try {
        fit(digits.view, p, nullptr);
        FAIL() << "the training was not cancelled";
    } catch (const Error& e) {
        EXPECT_EQ(e.status, Status::Cancelled);
    }
}

struct Refusal {
    const char* name;
    std::function<void(DataView&, Params&)> change;
    Status status;
    const char* message;
};

TEST(Fit, RefusesBeforePreparing) {
    std::vector<double> storage;
    const Refusal cases[] = {
        {"OneClass",
         [](DataView& d, Params&) {
             setTextLabels(d, {"a", "a", "a"}, true);
         },
         Status::BadInput, "data: a single class ('a'): training needs two or more"},
        {"NoLabels",
         [](DataView& d, Params&) {
             d.label.clear();
             d.labelText.clear();
         },
         Status::BadInput, "data: no labels: training needs labelled data"},
        {"KernelTooLarge",
         [](DataView& d, Params& p) {
             d.n = 46341;
             p.solve.solver = Solver::Kernel;
         },
         Status::BadInput, "data: 46341 samples: the kernel matrix would exceed the library's limit"},
        {"NegativeC", [](DataView&, Params& p) { p.solve.C = -1; }, Status::InvalidArgument,
         "C must be a positive number, got -1"},
        {"Degree", [](DataView&, Params& p) { p.kernel.degree = 0; }, Status::InvalidArgument,
         "degree must be between 1 and 100, got 0"},
    };
    for (const Refusal& c : cases) {
        DataView d = columns({{1, 2, 3}}, storage);
        d.source = "data";
        setTextLabels(d, {"a", "b", "a"}, true);
        Params p;
        c.change(d, p);
        try {
            fit(d, p, nullptr);
            ADD_FAILURE() << c.name << ": trained";
        } catch (const Error& e) {
            EXPECT_EQ(e.status, c.status) << c.name;
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

TEST(Model, TextRoundTripsAndWarmStartsAreChecked) {
    const Table cancer = loadCsv("breast_cancer.csv");
    for (Solver solver : {Solver::Linear, Solver::Kernel}) {
        const Model m = fit(cancer.view, quick(solver), nullptr).model;
        const std::string text = modelText(m);
        EXPECT_EQ(modelText(parseModel(text, "m")), text);
        if (solver == Solver::Kernel) {
            // A model from before the support indices were kept writes a text that reads.
            std::string older = withoutChecksum(text);
            const size_t from = older.find("\n \"support\": [");
            ASSERT_NE(from, std::string::npos);
            older.erase(from, older.find("\n ],", from) + 4 - from);
            const std::string again = modelText(parseModel(older, "m"));
            EXPECT_EQ(modelText(parseModel(again, "m")), again);
            // A kernel needs a positive gamma: a model file with another is refused.
            const std::string key = "\"gamma\": ";
            const size_t at = text.find(key);
            ASSERT_NE(at, std::string::npos);
            const std::string negative = withoutChecksum(text.substr(0, at + key.size()) + "-" +
                                                         text.substr(at + key.size()));
            try {
                parseModel(negative, "m");
                ADD_FAILURE() << "a negative gamma was read";
            } catch (const Error& e) {
                EXPECT_NE(std::string(e.what()).find("'parameters.gamma' must be positive"), std::string::npos)
                    << e.what();
            }
        }
        Params other = quick(solver == Solver::Linear ? Solver::Linearized : Solver::Linear);
        other.warmStartName = "--warm-start";
        try {
            fit(cancer.view, other, &m);
            ADD_FAILURE() << "a model of another solver warm-started";
        } catch (const Error& e) {
            EXPECT_EQ(e.status, Status::BadInput);
            EXPECT_EQ(std::string(e.what()).rfind("--warm-start: the model is of the ", 0), 0u) << e.what();
        }
    }
}

// The checksum covers every number, in the order written: a digit changed anywhere is
// damage; a model without the field (older, or written by hand) is read as it is.
TEST(Model, ChecksumCatchesAChangedNumber) {
    const Table cancer = loadCsv("breast_cancer.csv");
    const Model m = fit(cancer.view, quick(Solver::Linearized), nullptr).model;
    const std::string text = modelText(m);
    const std::string sealed = ",\n \"checksum\": \"";
    ASSERT_NE(text.find(sealed), std::string::npos);
    // One digit of the first weight, and of the last number of the scaling, changed.
    const auto changed = [&](const std::string& after) {
        std::string t = text;
        size_t at = t.find_first_of("0123456789", t.find(after) + after.size());
        t[at] = t[at] == '7' ? '8' : '7';
        return t;
    };
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // empty: read
    };
    const Case cases[] = {
        {"Weight", changed("\"weights\": ["),
         "m: the numbers do not match the model's checksum: the file was changed or damaged"},
        {"Scale", changed("\"scale\": ["), "m: the numbers do not match the model's checksum"},
        {"ChecksumItself", changed(sealed), "m: the numbers do not match the model's checksum"},
        {"NotHex",
         text.substr(0, text.find(sealed) + sealed.size()) + "XYZ" +
             text.substr(text.find(sealed) + sealed.size() + 3),
         "m: field 'checksum' must be a string of 16 hexadecimal digits"},
        {"WithoutTheField", withoutChecksum(text), ""},
        {"ChangedWithoutTheField", withoutChecksum(changed("\"weights\": [")), ""},
    };
    for (const Case& c : cases) {
        try {
            parseModel(c.text, "m");
            EXPECT_EQ(c.message, "") << c.name << ": read";
        } catch (const Error& e) {
            EXPECT_EQ(e.status, Status::BadInput) << c.name;
            EXPECT_NE(c.message, "") << c.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
    EXPECT_EQ(modelText(parseModel(withoutChecksum(text), "m")), text) << "written again, with its checksum";
}

// The text read from a file in blocks, or through pieces of any size, is the text read
// from memory: same model, same messages (line and column across a block's end).
TEST(Model, ReadInPiecesAsFromMemory) {
    const Table cancer = loadCsv("breast_cancer.csv");
    const std::string text = modelText(fit(cancer.view, quick(Solver::Kernel), nullptr).model);
    const auto pieces = [](const std::string& t, size_t size) {
        return [&t, size, at = size_t{0}](char* buffer, size_t capacity) mutable {
            const size_t n = std::min({size, capacity, t.size() - at});
            std::memcpy(buffer, t.data() + at, n);
            at += n;
            return n;
        };
    };
    EXPECT_EQ(modelText(parseModel(pieces(text, 1), "m")), text);
    EXPECT_EQ(modelText(parseModel(pieces(text, 4093), "m")), text);
    const std::string broken[] = {"{\n \"format\": \n", "\n\n  [1,\n2,]",       "{\"a\":\n\n\n12x}", "  \n\t ",
                                  "[1e3090]",           "{\"a\": 1, \"a\": 2}", std::string(40, '[')};
    for (const std::string& b : broken) {
        std::string fromMemory, inPieces;
        try {
            parseModel(b, "m");
        } catch (const Error& e) {
            fromMemory = e.what();
        }
        for (size_t size : {size_t{1}, size_t{2}, size_t{3}}) {
            try {
                parseModel(pieces(b, size), "m");
            } catch (const Error& e) {
                inPieces = e.what();
            }
            EXPECT_EQ(inPieces, fromMemory) << b;
        }
        EXPECT_NE(fromMemory, "") << b;
    }
}

TEST(Model, ReadingRefusesWhatIsNoModelFile) {
    const std::string dir = ::testing::TempDir() + "model_reading";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string fifo = dir + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const Table cancer = loadCsv("breast_cancer.csv");
    const std::string text = modelText(fit(cancer.view, quick(Solver::Linear), nullptr).model);
    std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << text; });
    EXPECT_EQ(modelText(readModel(fifo)), text) << "a pipe is read as it comes";
    writer.join();
    std::string big = "{\"format\": \"marginfit-model\", \"classes\": [\"" + std::string(kMaxModelString, 'a');
    const auto whole = [](const std::string& t) {
        return [&t, done = false](char* buffer, size_t capacity) mutable {
            const size_t n = done ? 0 : std::min(capacity, t.size());
            std::memcpy(buffer, t.data(), n);
            done = true;
            return n;
        };
    };
    struct Case {
        const char* name;
        std::function<Model()> read;
        Status status;
        std::string message;
    };
    const Case cases[] = {
        {"Directory", [&] { return readModel(dir); }, Status::Io,
         dir + ": cannot read: it is a directory, not a model file"},
        {"Device", [] { return readModel("/dev/zero"); }, Status::BadInput,
         "/dev/zero: not a model file: it is a character device, and a model is read from a regular file or a "
         "pipe"},
        {"Missing", [&] { return readModel(dir + "/none.json"); }, Status::Io, dir + "/none.json: cannot open: "},
        {"BeyondTheLimit", [&] { return parseModel(whole(text), "m", 1000); }, Status::BadInput,
         "m: more than 1000 bytes: larger than a model file may be"},
        {"LongString", [&] { return parseModel(big, "m"); }, Status::BadInput,
         "m:1: a string of more than 1048576 bytes: longer than any of a model's"},
        {"Nested", [] { return parseModel(std::string(33, '[') + std::string(33, ']'), "m"); }, Status::BadInput,
         "m: values nested more than 32 deep: not a marginfit model"},
    };
    for (const Case& c : cases) {
        try {
            c.read();
            ADD_FAILURE() << c.name << ": read";
        } catch (const Error& e) {
            EXPECT_EQ(e.status, c.status) << c.name;
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace marginfit::train
