// Solver problems for the tests: one record that can call any of the three solvers,
// plain or extended, with every argument by address; builders for small and random
// problems and for the breast-cancer data; the dense helpers that prepare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marginfit.h"
#include "support/support.h"

namespace marginfit::test {

enum class Solver { LinearAdmm, LinearIAdmm, KernelIAdmm };
const char* solverName(Solver solver);

struct Problem {
    std::string name;
    Solver solver = Solver::LinearAdmm;
    int32_t n = 1;
    int32_t p = 1;  // unused by kerneliadmm
    std::vector<double> X, y, Dt;
    std::vector<double> matrix;  // updateMatrix (linearadmm) or kernel (kerneliadmm)
    double mu = 0.0;             // lineariadmm and kerneliadmm
    double lambda = 1.0;
    double rho = 1.0;
    double tol = 1e-3;
    int32_t mode = 1;  // the linear solvers

    std::size_t resultLength() const;
    std::size_t stateLength() const;
    int32_t plain(double* result) const;
    int32_t extended(double* result, const lbSolverControl* control, lbSolverReport* report) const;
};

// Installs the counting allocator of the support library in front of the solvers'
// workspace (and the recording reporter, through ToolkitTest); afterwards every block
// must have been released.
class SolverTest : public ToolkitTest {
protected:
    void SetUp() override;
    void TearDown() override;
};

// Prints the name in parameterised test names and failure messages.
void PrintTo(const Problem& problem, std::ostream* out);

// n = p = 1 with X = y = Dt = (1); the matrix (updateMatrix) is (0.5).
Problem unitLinear(Solver solver, int32_t mode, double tol);
// n = 1 with the kernel (k).
Problem unitKernel(double k, double mu, double lambda, double rho, double tol);
// n samples of p features with a planted separator and some label noise, prepared
// as a caller would: Dt = (diag(y) X)^T, updateMatrix = (D^T D + c I)^-1 with
// c = 2 lambda / rho, mu = 1.1 rho |D^T D|.
Problem randomLinear(Solver solver, int32_t n, int32_t p, uint32_t seed);
// An rbf kernel over n random points with labels folded in, mu = 1.05 |K|.
Problem randomKernel(int32_t n, uint32_t seed);

// A control record at its defaults, and a report whose fields hold the sentinel.
lbSolverControl defaultControl();
lbSolverReport sentinelReport();

// ---- Dense helpers (column-major) ------------------------------------------

struct Dataset {
    int32_t n = 0;
    int32_t p = 0;
    std::vector<double> X;  // n x p
    std::vector<double> y;  // +1 / -1
};
// The breast-cancer data: features standardised, a bias column of ones appended,
// malignant = +1.
Dataset breastCancer();

// Dt = (diag(y) X)^T, p x n.
std::vector<double> labelScaledTranspose(const Dataset& data);
// (Dt Dt^T + c I)^-1 by Cholesky, p x p.
std::vector<double> ridgeInverse(const std::vector<double>& Dt, int32_t p, int32_t n, double c);
// Dt Dt^T, p x p.
std::vector<double> gram(const std::vector<double>& Dt, int32_t p, int32_t n);
// The largest eigenvalue of a symmetric positive semidefinite matrix, by power
// iteration (from below; callers add a margin).
double largestEigenvalue(const std::vector<double>& sym, int32_t order);
// K(i, j) = y_i y_j exp(-gamma |x_i - x_j|^2).
std::vector<double> rbfKernel(const Dataset& data, double gamma);

// Sum of hinge losses of w on the label-scaled data, plus lambda |w|^2.
double svmObjective(const std::vector<double>& Dt, int32_t p, int32_t n, const double* w, double lambda);

}  // namespace marginfit::test
