// Convergence on real data: the breast-cancer set (standardised, a bias column,
// labels +1 / -1), each solver prepared as a caller would, its result checked against
// the optimality conditions of its problem and against the training labels.
#include <algorithm>
#include <cmath>
#include <vector>

#include "solvers/problems.h"

namespace marginfit::test {
namespace {

class BreastCancer : public SolverTest {
protected:
    static void SetUpTestSuite() { data = new Dataset(breastCancer()); }
    static void TearDownTestSuite() {
        delete data;
        data = nullptr;
    }

    static Problem linearProblem(Solver solver, double rho, double tol) {
        Problem problem;
        problem.name = "breast_cancer";
        problem.solver = solver;
        problem.n = data->n;
        problem.p = data->p;
        problem.X = data->X;
        problem.y = data->y;
        problem.Dt = labelScaledTranspose(*data);
        problem.lambda = 1.0;
        problem.rho = rho;
        problem.tol = tol;
        problem.mode = 2;
        return problem;
    }

    // The linear SVM: primal sum hinge + lambda |w|^2 against the dual
    // sum a - |D^T a|^2 / (4 lambda), 0 <= a <= 1, with a = -rho u taken from the
    // final state. Returns the gap relative to the primal.
    static double relativeDualityGap(const Problem& problem, const std::vector<double>& state, const double* w,
                                     double lambda) {
        const int32_t n = problem.n, p = problem.p;
        const double primal = svmObjective(problem.Dt, p, n, w, lambda);
        const double* u = state.data() + p + 2 * static_cast<std::size_t>(n);
        std::vector<double> Dta(static_cast<std::size_t>(p), 0.0);
        double sumA = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            const double a = std::clamp(-problem.rho * u[i], 0.0, 1.0);
            sumA += a;
            for (int32_t j = 0; j < p; ++j) Dta[j] += problem.Dt[j + static_cast<std::size_t>(p) * i] * a;
        }
        double norm2 = 0.0;
        for (double v : Dta) norm2 += v * v;
        const double dual = sumA - norm2 / (4.0 * lambda);
        return (primal - dual) / primal;
    }

    // Fraction of samples on the right side of the linear decision function.
    static double linearAccuracy(const double* w) {
        int correct = 0;
        for (int32_t i = 0; i < data->n; ++i) {
            double score = 0.0;
            for (int32_t j = 0; j < data->p; ++j)
                score += data->X[i + static_cast<std::size_t>(data->n) * j] * w[j];
            correct += (score > 0.0) == (data->y[i] > 0.0);
        }
        return static_cast<double>(correct) / data->n;
    }

    static Dataset* data;
};

Dataset* BreastCancer::data = nullptr;

struct Solved {
    std::vector<double> result, state;
    lbSolverReport report = sentinelReport();
};

Solved solve(const Problem& problem) {
    Solved out;
    out.result.assign(problem.resultLength(), 0.0);
    out.state.assign(problem.stateLength(), 0.0);
    lbSolverControl control = defaultControl();
    control.finalState = out.state.data();
    control.maxIter = 100000;  // a bound for a broken build, far above what is needed
    EXPECT_EQ(problem.extended(out.result.data(), &control, &out.report), 1);
    return out;
}

TEST_F(BreastCancer, LinearAdmmSolvesTheLinearSvm) {
    Problem problem = linearProblem(Solver::LinearAdmm, 0.1, 1e-5);
    // The weight step is exact for (c rho / 2)|w|^2: c = 2 lambda / rho gives lambda |w|^2.
    problem.matrix = ridgeInverse(problem.Dt, problem.p, problem.n, 2.0 * problem.lambda / problem.rho);
    const Solved s = solve(problem);
    EXPECT_EQ(s.report.status, LB_STATUS_CONVERGED);
    EXPECT_LT(relativeDualityGap(problem, s.state, s.result.data(), problem.lambda), 1e-4);
    EXPECT_GT(linearAccuracy(s.result.data()), 0.97);
}

TEST_F(BreastCancer, LinearIAdmmSolvesTheLinearSvm) {
    Problem problem = linearProblem(Solver::LinearIAdmm, 0.03, 1e-6);
    problem.mu = 1.1 * problem.rho * largestEigenvalue(gram(problem.Dt, problem.p, problem.n), problem.p);
    const Solved s = solve(problem);
    EXPECT_EQ(s.report.status, LB_STATUS_CONVERGED);
    EXPECT_LT(relativeDualityGap(problem, s.state, s.result.data(), problem.lambda), 1e-4);
    EXPECT_GT(linearAccuracy(s.result.data()), 0.97);
}

TEST_F(BreastCancer, KernelIAdmmSolvesTheBoundedDual) {
    Problem problem;
    problem.name = "breast_cancer";
    problem.solver = Solver::KernelIAdmm;
    problem.n = data->n;
    problem.matrix = rbfKernel(*data, 0.3);
    problem.mu = 1.02 * largestEigenvalue(problem.matrix, problem.n);
    problem.lambda = 1.0;
    problem.rho = 1.0;
    problem.tol = 1e-8;
    const Solved s = solve(problem);
    EXPECT_EQ(s.report.status, LB_STATUS_CONVERGED);

    // KKT of min 1/2 x^T K x - sum x subject to x <= c, at x projected onto the
    // bound: the gradient K x - 1 vanishes below the bound and is not positive on it.
    const std::size_t n = static_cast<std::size_t>(problem.n);
    const double bound = 1.0 / problem.lambda;
    std::vector<double> x(s.result);
    for (double& v : x) v = std::min(v, bound);
    double worst = 0.0;
    int correct = 0;
    for (std::size_t i = 0; i < n; ++i) {
        double gradient = -1.0, score = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            gradient += problem.matrix[i + n * k] * x[k];
            score += problem.matrix[i + n * k] * x[k];  // y_i times the decision value
        }
        const double violation = x[i] < bound * (1.0 - 1e-6) ? std::fabs(gradient) : std::max(gradient, 0.0);
        worst = std::max(worst, violation);
        correct += score > 0.0;
    }
    EXPECT_LT(worst, 1e-4);
    EXPECT_GT(static_cast<double>(correct) / problem.n, 0.97);
}

}  // namespace
}  // namespace marginfit::test
