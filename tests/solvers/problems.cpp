/*
 * Builds inputs for the three solvers and forwards each one to the matching C entry point. Data
 * starts as a column-major Dataset, random or read from CSV. The dense helpers turn it into the
 * label-scaled transpose, the inverse or kernel matrix, and an eigenvalue-based step constant, and
 * the builders store these in a Problem. A Problem then picks its solver in a switch and passes
 * its own fields by address, so the record must outlive the call. The fixture hooks the workspace
 * allocator around each test.
 */
#include "solvers/problems.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "solvers/common.h"

namespace marginfit::test {

const char* solverName(Solver solver) {
    switch (solver) {
        case Solver::LinearAdmm: return "linearadmm";
        case Solver::LinearIAdmm: return "lineariadmm";
        case Solver::KernelIAdmm: return "kerneliadmm";
    }
    // Reached only for a value outside the enum; having no default case lets compilers that check
    // enum switches flag a new enumerator.
    return "?";
}

// The kernel solver yields one value per sample, the linear ones one weight per feature. Callers
// size the result buffer with this before calling plain or extended.
std::size_t Problem::resultLength() const {
    return static_cast<std::size_t>(solver == Solver::KernelIAdmm ? n : p);
}

std::size_t Problem::stateLength() const {
    return static_cast<std::size_t>(solver == Solver::KernelIAdmm ? MARGINFIT_KERNEL_STATE_LENGTH(n)
                                                                  : MARGINFIT_LINEAR_STATE_LENGTH(n, p));
}

// Each branch passes only the fields its solver takes: matrix goes to linearadmm and kerneliadmm,
// mu to lineariadmm and kerneliadmm, and p and mode to the linear pair. A solver value outside the
// enum gives -1 without any call.
int32_t Problem::plain(double* result) const {
    switch (solver) {
        case Solver::LinearAdmm:
            return linearadmm(&n, &p, X.data(), y.data(), Dt.data(), matrix.data(), &lambda, &rho, &mode, &tol,
                              result);
        case Solver::LinearIAdmm:
            return lineariadmm(&n, &p, X.data(), y.data(), Dt.data(), &mu, &lambda, &rho, &mode, &tol, result);
        case Solver::KernelIAdmm: return kerneliadmm(&n, matrix.data(), &mu, &lambda, &rho, &tol, result);
    }
    return -1;
}

// Keeps the argument order of plain in each branch and appends control and report, so a change to
// one switch belongs in the other as well.
int32_t Problem::extended(double* result, const lbSolverControl* control, lbSolverReport* report) const {
    switch (solver) {
        case Solver::LinearAdmm:
            return linearadmmctl(&n, &p, X.data(), y.data(), Dt.data(), matrix.data(), &lambda, &rho, &mode, &tol,
                                 result, control, report);
        case Solver::LinearIAdmm:
            return lineariadmmctl(&n, &p, X.data(), y.data(), Dt.data(), &mu, &lambda, &rho, &mode, &tol, result,
                                  control, report);
        case Solver::KernelIAdmm:
            return kerneliadmmctl(&n, matrix.data(), &mu, &lambda, &rho, &tol, result, control, report);
    }
    return -1;
}

void SolverTest::SetUp() {
    ToolkitTest::SetUp();
    detail::setWorkspaceAllocator(countingAllocator, countingDeallocator);
}

void SolverTest::TearDown() {
    // Clears the hooks before the base class tears down, mirroring SetUp, where the base is set up
    // first.
    detail::setWorkspaceAllocator(nullptr, nullptr);
    ToolkitTest::TearDown();
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Problem.
void PrintTo(const Problem& problem, std::ostream* out) {
    *out << solverName(problem.solver) << " " << problem.name;
}

// n, p, lambda and rho keep their defaults of 1 and mu stays 0.0. The matrix is filled in for
// either linear solver, though only the LinearAdmm branch passes it on.
Problem unitLinear(Solver solver, int32_t mode, double tol) {
    Problem problem;
    problem.name = "unit";
    problem.solver = solver;
    problem.X = {1.0};
    problem.y = {1.0};
    problem.Dt = {1.0};
    problem.matrix = {0.5};
    problem.mode = mode;
    problem.tol = tol;
    return problem;
}

Problem unitKernel(double k, double mu, double lambda, double rho, double tol) {
    Problem problem;
    problem.name = "unit";
    problem.solver = Solver::KernelIAdmm;
    problem.matrix = {k};
    problem.mu = mu;
    problem.lambda = lambda;
    problem.rho = rho;
    problem.tol = tol;
    return problem;
}

namespace {

// The draw order (X column by column, then the planted weights, then one noise value per sample)
// determines the data for a seed; reordering the draws changes every random problem.
Dataset randomDataset(int32_t n, int32_t p, uint32_t seed) {
    std::mt19937_64 engine(seed);
    std::normal_distribution<double> normal;
    Dataset data;
    data.n = n;
    data.p = p;
    data.X.resize(static_cast<std::size_t>(n) * p);
    for (double& v : data.X) v = normal(engine);
    std::vector<double> planted(static_cast<std::size_t>(p));
    for (double& v : planted) v = normal(engine);
    for (int32_t i = 0; i < n; ++i) {
        // Noise of standard deviation 0.5 is added to the planted score, so samples near the
        // separator can get the opposite label.
        double score = 0.5 * normal(engine);
        for (int32_t j = 0; j < p; ++j) score += data.X[i + static_cast<std::size_t>(n) * j] * planted[j];
        data.y.push_back(score >= 0.0 ? 1.0 : -1.0);
    }
    return data;
}

}  // namespace

Problem randomLinear(Solver solver, int32_t n, int32_t p, uint32_t seed) {
    const Dataset data = randomDataset(n, p, seed);
    Problem problem;
    problem.name = "random" + std::to_string(n) + "x" + std::to_string(p) + "#" + std::to_string(seed);
    problem.solver = solver;
    problem.n = n;
    problem.p = p;
    problem.X = data.X;
    problem.y = data.y;
    problem.Dt = labelScaledTranspose(data);
    problem.lambda = 0.5;
    problem.rho = 0.1;
    problem.tol = 1e-4;
    problem.mode = 2;
    if (solver == Solver::LinearAdmm) {
        // With lambda 0.5 and rho 0.1 the ridge term is 2 * 0.5 / 0.1 = 10.
        problem.matrix = ridgeInverse(problem.Dt, p, n, 2.0 * problem.lambda / problem.rho);
    } else {
        problem.mu = 1.1 * problem.rho * largestEigenvalue(gram(problem.Dt, p, n), p);
    }
    return problem;
}

// X, y, Dt and p are left at their defaults because the kernel branch reads none of them; the
// labels reach the solver only through the matrix.
Problem randomKernel(int32_t n, uint32_t seed) {
    const Dataset data = randomDataset(n, 3, seed);
    Problem problem;
    problem.name = "random" + std::to_string(n) + "#" + std::to_string(seed);
    problem.solver = Solver::KernelIAdmm;
    problem.n = n;
    problem.matrix = rbfKernel(data, 0.5);
    problem.mu = 1.05 * largestEigenvalue(problem.matrix, n);
    problem.lambda = 1.0;
    problem.rho = 1.0;
    problem.tol = 1e-6;
    return problem;
}

lbSolverControl defaultControl() {
    lbSolverControl control{};
    control.size = sizeof control;
    return control;
}

lbSolverReport sentinelReport() {
    lbSolverReport report;
    // Fill first, then set size, since the fill covers the whole record. A field that a solver
    // leaves untouched still shows the repeated byte.
    std::memset(&report, 0x5A, sizeof report);
    report.size = sizeof report;
    return report;
}

Dataset breastCancer() {
    std::ifstream in(MARGINFIT_DATA_DIR "/breast_cancer.csv");
    if (!in) throw std::runtime_error("cannot open breast_cancer.csv");
    std::string line;
    std::getline(in, line);  // header
    std::vector<std::vector<double>> rows;
    Dataset data;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        std::stringstream fields(line);
        std::string field;
        std::getline(fields, field, ',');
        // Any label other than exactly "malignant" counts as -1.
        data.y.push_back(field == "malignant" ? 1.0 : -1.0);
        std::vector<double> row;
        while (std::getline(fields, field, ',')) row.push_back(std::stod(field));
        rows.push_back(row);
    }
    data.n = static_cast<int32_t>(rows.size());
    // The first row fixes the feature count, so the file needs at least one data row and later
    // rows must not be shorter.
    const int32_t features = static_cast<int32_t>(rows.front().size());
    data.p = features + 1;
    // Filling with ones creates the bias column: the loop below overwrites only the first p - 1
    // columns.
    data.X.assign(static_cast<std::size_t>(data.n) * data.p, 1.0);
    for (int32_t j = 0; j < features; ++j) {
        double mean = 0.0;
        for (const auto& row : rows) mean += row[j];
        mean /= data.n;
        double var = 0.0;
        for (const auto& row : rows) var += (row[j] - mean) * (row[j] - mean);
        const double sd = std::sqrt(var / data.n);
        for (int32_t i = 0; i < data.n; ++i) {
            data.X[i + static_cast<std::size_t>(data.n) * j] = (rows[i][j] - mean) / sd;
        }
    }
    return data;
}

// Swaps the layout so that one sample's features lie next to each other. With n = 2 and p = 3,
// feature 0 of sample 1 moves from X[1] to Dt[3].
std::vector<double> labelScaledTranspose(const Dataset& data) {
    std::vector<double> Dt(static_cast<std::size_t>(data.p) * data.n);
    for (int32_t i = 0; i < data.n; ++i) {
        for (int32_t j = 0; j < data.p; ++j) {
            Dt[j + static_cast<std::size_t>(data.p) * i] = data.y[i] *
                                                           data.X[i + static_cast<std::size_t>(data.n) * j];
        }
    }
    return Dt;
}

// Fills both triangles, so callers may read either. Labels of +1 or -1 cancel in the products,
// leaving X^T X.
std::vector<double> gram(const std::vector<double>& Dt, int32_t p, int32_t n) {
    std::vector<double> G(static_cast<std::size_t>(p) * p, 0.0);
    for (int32_t a = 0; a < p; ++a) {
        for (int32_t b = 0; b < p; ++b) {
            double s = 0.0;
            for (int32_t i = 0; i < n; ++i) {
                s += Dt[a + static_cast<std::size_t>(p) * i] * Dt[b + static_cast<std::size_t>(p) * i];
            }
            G[a + static_cast<std::size_t>(p) * b] = s;
        }
    }
    return G;
}

// A positive c keeps every pivot d above zero even when the Gram matrix is singular. For Dt = (1)
// and c = 3, A is 4, its factor 2, z is 0.5 and the inverse 0.25.
std::vector<double> ridgeInverse(const std::vector<double>& Dt, int32_t p, int32_t n, double c) {
    const std::size_t q = static_cast<std::size_t>(p);
    std::vector<double> A = gram(Dt, p, n);
    for (std::size_t k = 0; k < q; ++k) A[k + q * k] += c;
    // Lower Cholesky factor in place: A = L L^T.
    for (std::size_t j = 0; j < q; ++j) {
        double d = A[j + q * j];
        for (std::size_t k = 0; k < j; ++k) d -= A[j + q * k] * A[j + q * k];
        const double ljj = std::sqrt(d);
        A[j + q * j] = ljj;
        for (std::size_t i = j + 1; i < q; ++i) {
            double s = A[i + q * j];
            for (std::size_t k = 0; k < j; ++k) s -= A[i + q * k] * A[j + q * k];
            A[i + q * j] = s / ljj;
        }
    }
    // Solve L L^T X = I column by column.
    std::vector<double> inverse(q * q, 0.0);
    std::vector<double> z(q);
    for (std::size_t col = 0; col < q; ++col) {
        for (std::size_t i = 0; i < q; ++i) {
            double s = i == col ? 1.0 : 0.0;
            for (std::size_t k = 0; k < i; ++k) s -= A[i + q * k] * z[k];
            z[i] = s / A[i + q * i];
        }
        // The test decrements after comparing, so the unsigned index runs from q - 1 down to 0 and
        // stops. L^T is read as A[k + q * i] from the lower triangle, because the upper one still
        // holds Gram entries.
        for (std::size_t i = q; i-- > 0;) {
            double s = z[i];
            for (std::size_t k = i + 1; k < q; ++k) s -= A[k + q * i] * inverse[k + q * col];
            inverse[i + q * col] = s / A[i + q * i];
        }
    }
    return inverse;
}

// Multiplies a unit vector by the matrix repeatedly and takes the Rayleigh quotient as the
// estimate, stopping once its relative change is at most 1e-12 or after 500 rounds.
double largestEigenvalue(const std::vector<double>& sym, int32_t order) {
    const std::size_t q = static_cast<std::size_t>(order);
    std::vector<double> v(q, 1.0), next(q);
    double estimate = 0.0;
    for (int iteration = 0; iteration < 500; ++iteration) {
        double norm = 0.0;
        for (double e : v) norm += e * e;
        norm = std::sqrt(norm);
        for (double& e : v) e /= norm;
        for (std::size_t i = 0; i < q; ++i) {
            double s = 0.0;
            for (std::size_t k = 0; k < q; ++k) s += sym[i + q * k] * v[k];
            next[i] = s;
        }
        double rayleigh = 0.0;
        for (std::size_t i = 0; i < q; ++i) rayleigh += v[i] * next[i];
        v.swap(next);
        // Using <= makes a zero matrix return 0 in the first round, before the next one would
        // divide by a zero norm.
        if (std::fabs(rayleigh - estimate) <= 1e-12 * std::fabs(rayleigh)) return rayleigh;
        estimate = rayleigh;
    }
    return estimate;
}

std::vector<double> rbfKernel(const Dataset& data, double gamma) {
    const std::size_t n = static_cast<std::size_t>(data.n);
    std::vector<double> K(n * n);
    for (std::size_t a = 0; a < n; ++a) {
        for (std::size_t b = 0; b < n; ++b) {
            double d2 = 0.0;
            for (int32_t j = 0; j < data.p; ++j) {
                const double d = data.X[a + n * j] - data.X[b + n * j];
                d2 += d * d;
            }
            // Folding in the labels keeps the matrix symmetric with ones on the diagonal. Opposite
            // labels at squared distance 2 with gamma 0.5 give -exp(-1), about -0.368.
            K[a + n * b] = data.y[a] * data.y[b] * std::exp(-gamma * d2);
        }
    }
    return K;
}

double svmObjective(const std::vector<double>& Dt, int32_t p, int32_t n, const double* w, double lambda) {
    double loss = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        double margin = 0.0;
        for (int32_t j = 0; j < p; ++j) margin += Dt[j + static_cast<std::size_t>(p) * i] * w[j];
        loss += std::max(0.0, 1.0 - margin);
    }
    double norm2 = 0.0;
    for (int32_t j = 0; j < p; ++j) norm2 += w[j] * w[j];
    return loss + lambda * norm2;
}

}  // namespace marginfit::test
