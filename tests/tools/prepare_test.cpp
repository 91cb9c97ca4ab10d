// The trainer's preparation, readers and solve driver, called directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "auto_rho.h"
#include "data.h"
#include "prepare.h"
#include "train.h"

namespace marginfit::tool {
namespace {

// Calls the trainer's building blocks directly on inputs small enough to work out by hand, then on
// the breast cancer data. The solver tests follow the order training needs: read the data, find
// the classes, scale into a column-major matrix, derive a Gram or kernel matrix and its largest
// eigenvalue, and only then solve. The shared problem structs hold pointers to those matrices, so
// the vectors must outlive the solves. Exact comparisons mark results that must not depend on
// rounding or threads, and tolerances mark iterative ones.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(PowerIteration, FindsTheLargestEigenvalue) {
    // Z^T Z = diag(1, 4, 9) from orthogonal columns.
    const std::vector<double> Z = {1, 0, 0, 0, 2, 0, 0, 0, 3};
    // Z is diagonal, so it reads the same by rows or by columns and the test does not depend on
    // the storage order.
    EXPECT_NEAR(largestEigenvalueGram(Z, 3, 3), 9.0, 1e-12);
    // [[2, 1, 0], [1, 2, 0], [0, 0, 1]]: eigenvalues 3, 1, 1.
    const std::vector<double> A = {2, 1, 0, 1, 2, 0, 0, 0, 1};
    const double one = largestEigenvalue(A, 3, 1);
    EXPECT_NEAR(one, 3.0, 1e-12);
    // The two results are compared by bits and not within a tolerance, so a sum whose order
    // changed with the number of threads would fail here.
    EXPECT_TRUE(sameBits(one, largestEigenvalue(A, 3, 3))) << "threads change no bits";
    // A zero matrix has no direction to follow: the estimate falls back to 1.
    EXPECT_EQ(largestEigenvalue(std::vector<double>(4, 0.0), 2, 1), 1.0);
}

// Lays the columns end to end, so entry (i, j) sits at x[i + n * j]. The sample count comes from
// the first column: there must be at least one, and the others must have the same length. Labels
// stay empty.
Dataset fromColumns(const std::vector<std::vector<double>>& columns) {
    Dataset d;
    d.n = static_cast<int64_t>(columns[0].size());
    d.p = static_cast<int64_t>(columns.size());
    for (const auto& c : columns) d.x.insert(d.x.end(), c.begin(), c.end());
    return d;
}

TEST(Scaling, StandardisesAndZeroesConstantColumns) {
    // 0.1 three times has a mean that rounds away from 0.1: still a constant column.
    Dataset d = fromColumns({{1, 2, 3, 4}, {0.1, 0.1, 0.1, 0.1}});
    Scaling s = fitScaling(d, true);
    EXPECT_EQ(s.mean[0], 2.5);
    // The squared deviations 2.25, 0.25, 0.25 and 2.25 sum to 5, and 5 / 4 = 1.25: the variance
    // divides by n, not by n - 1.
    EXPECT_EQ(s.scale[0], std::sqrt(1.25));
    EXPECT_EQ(s.scale[1], 0.0);
    int64_t P = 0;
    std::vector<double> Z = scaledMatrix(d, s, true, P);
    // scaledMatrix reports its column count through P: two features and the bias make 3. With n =
    // 4 the constant column fills Z[4..7] and the bias Z[8..11].
    ASSERT_EQ(P, 3);
    EXPECT_EQ(Z[0], -1.5 / std::sqrt(1.25));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(Z[static_cast<size_t>(4 + i)], 0.0);
        EXPECT_EQ(Z[static_cast<size_t>(8 + i)], 1.0) << "bias column";
    }
    // Prediction rows with a missing feature count it as 0 before scaling.
    Dataset narrow = fromColumns({{2.5}});
    double z[2];
    // The one feature present equals its mean 2.5 and scales to 0. The second is missing from the
    // row, and its scale of 0 must give 0 rather than a division by zero.
    scaledRow(narrow, 0, s, 2, z);
    EXPECT_EQ(z[0], 0.0);
    EXPECT_EQ(z[1], 0.0);
}

TEST(Kernels, ValuesAndDefaultGamma) {
    const double a[] = {1, 2}, b[] = {2, 0};
    KernelSpec k;
    k.type = KernelType::Linear;
    EXPECT_EQ(kernelValue(k, a, b, 2), 2.0);
    k.type = KernelType::Rbf;
    k.gamma = 0.5;
    // The squared distance is (1 - 2)^2 + (2 - 0)^2 = 5, and gamma 0.5 makes the exponent -2.5.
    EXPECT_EQ(kernelValue(k, a, b, 2), std::exp(-2.5));
    k.type = KernelType::Poly;
    k.degree = 3;
    k.coef0 = 1;
    // Gamma is still 0.5 from the Rbf case: (0.5 * 2 + 1)^3 = 8.
    EXPECT_EQ(kernelValue(k, a, b, 2), 8.0);
    // Entries 0, 0, 2, 2 (n = 2, p = 2): mean 1, variance 1, gamma 1 / (2 * 1).
    EXPECT_EQ(defaultGamma({0, 0, 2, 2}, 2, 2), 0.5);
    EXPECT_EQ(defaultGamma({3, 3}, 2, 1), 1.0) << "no variance";
}

struct ClassCase {
    std::vector<std::string> labels;
    std::vector<std::string> classes;
    bool numeric;
};

TEST(Classes, OrderAndSpelling) {
    const ClassCase cases[] = {
        {{"+1", "-1", "1"}, {"-1", "+1"}, true},     // +1 and 1 are one class, spelled as first seen
        {{"10", "9", "2", "9"}, {"2", "9", "10"}, true},  // by value, not by text
        {{"b", "a", "B"}, {"B", "a", "b"}, false},   // byte order
        {{"1", "x", "1.0"}, {"1", "1.0", "x"}, false},  // one non-number: all are strings
    };
    for (const ClassCase& c : cases) {
        Dataset d;
        // Numbers the distinct spellings in order of first appearance, as a Dataset stores labels:
        // "10", "9", "2", "9" become 0, 1, 2, 1. "+1" and "1" therefore get separate ids here, and
        // merging them is left to findClasses.
        for (const std::string& l : c.labels) {
            int32_t id = -1;
            for (size_t t = 0; t < d.labelText.size(); ++t)
                if (d.labelText[t] == l) id = static_cast<int32_t>(t);
            if (id < 0) {
                id = static_cast<int32_t>(d.labelText.size());
                d.labelText.push_back(l);
            }
            d.label.push_back(id);
        }
        Classes got = findClasses(d);
        EXPECT_EQ(got.names, c.classes);
        EXPECT_EQ(got.numeric, c.numeric);
        // Looking a label up by its text must lead to the class its sample was given, also for a
        // spelling that is not the class name, such as "1" in class "+1".
        for (size_t i = 0; i < c.labels.size(); ++i)
            EXPECT_EQ(classIndex(got.names, got.numeric, c.labels[i]), got.of[i]) << c.labels[i];
    }
}

TEST(Splits, StratifiedAndSeeded) {
    Dataset data = readData(std::string(MARGINFIT_DATA_DIR) + "/breast_cancer.csv", {});
    Classes classes = findClasses(data);
    ASSERT_EQ(classes.names, (std::vector<std::string>{"benign", "malignant"}));
    std::vector<int32_t> fold = foldOf(classes, data.n, 5, 3);
    EXPECT_EQ(fold, foldOf(classes, data.n, 5, 3));
    EXPECT_NE(fold, foldOf(classes, data.n, 5, 4));
    std::map<std::pair<int32_t, int32_t>, int> count;  // (class, fold)
    for (int64_t i = 0; i < data.n; ++i) ++count[{classes.of[static_cast<size_t>(i)], fold[static_cast<size_t>(i)]}];
    // Fold sizes are compared within each class, so folds that are even in total but uneven in one
    // class would fail.
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t f = 1; f < 5; ++f) EXPECT_LE(std::abs(count[{c, f}] - count[{c, 0}]), 1);
    std::vector<bool> test = holdoutOf(classes, data.n, 0.25, 1);
    int held[2] = {0, 0};
    for (int64_t i = 0; i < data.n; ++i) held[classes.of[static_cast<size_t>(i)]] += test[static_cast<size_t>(i)];
    EXPECT_EQ(held[0], 89);  // round(0.25 * 357)
    EXPECT_EQ(held[1], 53);  // round(0.25 * 212)
}

// Both linear solvers, each with its own C mapping, minimise the same objective.
TEST(LinearSolvers, SameObjectiveThroughTheirCMappings) {
    Dataset data = readData(std::string(MARGINFIT_DATA_DIR) + "/breast_cancer.csv", {});
    Classes classes = findClasses(data);
    Scaling s = fitScaling(data, true);
    int64_t P = 0;
    std::vector<double> Z = scaledMatrix(data, s, true, P);
    std::vector<double> G = gramMatrix(Z, data.n, P);
    LinearShared shared{data.n, P, &Z, &G, largestEigenvalueGram(Z, data.n, P)};
    std::vector<double> y(static_cast<size_t>(data.n));
    // Class 1 is "malignant", the second name in order, and becomes the positive side.
    for (int64_t i = 0; i < data.n; ++i) y[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == 1 ? 1.0 : -1.0;
    for (double C : {0.1, 10.0}) {
        SolveSettings settings;
        settings.C = C;
        settings.gap = 1e-4;
        settings.solver = Solver::Linear;
        MachineResult exact = solveLinear(shared, y, settings, {}, {}, 0);
        settings.solver = Solver::Linearized;
        MachineResult linearized = solveLinear(shared, y, settings, {}, {}, 0);
        for (const MachineResult* r : {&exact, &linearized}) {
            EXPECT_FALSE(r->limitReached);
            EXPECT_LE(r->gap, 1e-4);
            // A dual value bounds the optimum from below and an objective from above, so their
            // order must hold wherever the solver stops.
            EXPECT_LE(r->dual, r->objective);
        }
        // The tolerance is twice the gap of 1e-4 to which each solve is held.
        EXPECT_NEAR(exact.objective, linearized.objective, 2e-4 * exact.objective) << "C = " << C;
        EXPECT_GT(linearized.rhoChanges, 0) << "the schedule moved rho from its start";
    }
}

TEST(KernelSolver, CoefficientsBoundedByC) {
    Dataset data = readData(std::string(MARGINFIT_DATA_DIR) + "/breast_cancer.csv", {});
    Classes classes = findClasses(data);
    int64_t P = 0;
    std::vector<double> Z = scaledMatrix(data, fitScaling(data, true), false, P);
    KernelSpec params;
    params.gamma = defaultGamma(Z, data.n, P);
    std::vector<double> k = kernelMatrix(params, Z, data.n, P, 4);
    KernelShared shared{data.n, &k, largestEigenvalue(k, data.n, 4)};
    std::vector<double> y(static_cast<size_t>(data.n));
    for (int64_t i = 0; i < data.n; ++i) y[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == 1 ? 1.0 : -1.0;
    SolveSettings settings;
    settings.solver = Solver::Kernel;
    settings.C = 0.05;
    settings.tol = 1e-3;
    MachineResult r = solveKernel(shared, y, settings, {}, {}, 0);
    // Starting at -1 makes an empty coefficient vector fail the lower bound below.
    double largest = -1;
    for (double x : r.coef) largest = std::max(largest, x);
    // With C = 0.05 the largest coefficient must lie between 0.0475 and 0.0525.
    EXPECT_LE(largest, 0.05 * 1.05) << "up to the primal residual";
    EXPECT_GE(largest, 0.05 * 0.95) << "some coefficient reaches the bound C";
}

}  // namespace
}  // namespace marginfit::tool
