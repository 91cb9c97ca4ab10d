// Problem preparation: everything between the data and the solver calls.
//
//   scaling      standard: z_ij = (x_ij - m_j) / s_j, m_j the mean, s_j the population
//                standard deviation over the training samples; deviation: z_ij =
//                x_ij / s_j (no centring, which would fill in every zero of sparse
//                data: standard scaling of sparse data is this); maxabs: z_ij =
//                x_ij / max_i |x_ij|. A constant column gives s_j = 0 and z_ij = 0.
//                None: z_ij = x_ij.
//   bias         (linear solvers) a column of ones appended after scaling.
//   C mapping    lineariadmm mode 2: lambda = 1 / (2C)
//                linearadmm: ridge c = 1 / (C rho), updateMatrix = (Z^T Z + c I)^-1
//                kerneliadmm: lambda = 1 / C (coefficients bounded above by C)
//   mu           lineariadmm: 1.01 rho lmax(Z^T Z); kerneliadmm: 1.01 lmax(k)
//   kernels      linear z.z', rbf exp(-gamma |z - z'|^2), poly (gamma z.z' + coef0)^d;
//                gamma "scale" 1 / (p var(Z)), "auto" 1 / p; the solver gets
//                diag(y) k diag(y).
//
// Every sum is a plain loop in ascending index order, so the numbers are the same on
// every run, every layout of the data and every thread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data.h"
#include "rows.h"

namespace marginfit::train {

enum class Solver { Linear, Linearized, Kernel };
enum class KernelType { Linear, Rbf, Poly };
enum class Gamma { Scale, Auto, Value };

// Names as models and hosts spell them: linear | linearized | kernel, linear | rbf |
// poly. The parsers return false for any other name.
std::string solverName(Solver s);
std::string solverEntry(Solver s);                     // linearadmm | lineariadmm | kerneliadmm
bool parseSolver(const std::string& name, Solver& s);  // "linearised" too
std::string kernelName(KernelType k);
bool parseKernel(const std::string& name, KernelType& k);

// The safety factor on every largest-eigenvalue estimate that becomes a mu.
inline constexpr double kMuMargin = 1.01;
// Power iteration: fixed start (all ones, normalised), at most this many steps, ending
// early once the estimate moves by less than 1e-10 of itself.
inline constexpr int kPowerIterations = 100;

enum class ScaleMethod { None, Standard, Deviation, MaxAbs };

// none | standard | deviation | maxabs; the parser returns false for any other name.
std::string scaleName(ScaleMethod m);
bool parseScale(const std::string& name, ScaleMethod& m);

struct Scaling {
    bool enabled = false;  // method is not None
    ScaleMethod method = ScaleMethod::None;
    std::vector<double> mean;   // m_j (0 unless standard)
    std::vector<double> scale;  // s_j; 0 for a constant column

    // z of value v of feature j: v itself unless enabled, else (v - m_j) / s_j, and 0
    // for a constant column.
    double apply(int64_t j, double v) const {
        if (!enabled) return v;
        const double sd = scale[static_cast<size_t>(j)];
        return sd > 0.0 ? (v - mean[static_cast<size_t>(j)]) / sd : 0.0;
    }
};

// The scaling of every feature of `data` by `method` (standard on sparse data:
// deviation). Deviation's sum of squares adds the non-zero values' terms in
// ascending sample order, then (zeros) m_j^2 once: the same figure from both forms.
Scaling fitScaling(const DataView& data, ScaleMethod method);

// The scaled training rows of sparse data, with a last entry 1 in column p for the
// bias: n rows of P = p (+ 1) columns.
Csr scaledRows(const DataView& data, const Scaling& s, bool bias);

// z for sample i of `data` (which may have fewer features than the scaling: those
// count as 0), written to out[0 .. p): scaled with `s`.
void scaledRow(const DataView& data, int64_t i, const Scaling& s, int64_t p, double* out);

// Error BadInput naming `source` when n x P values exceed what the linear solvers
// take in one matrix (2^31 - 1); sparse: when n or P does, or, for the linear
// solver, its P x P update matrix.
void checkLinearSize(const std::string& source, int64_t n, int64_t P);
void checkSparseSize(const std::string& source, int64_t n, int64_t P, bool updateMatrix);

// The scaled training matrix, column-major n x P with P = p (+ 1 for the bias column).
std::vector<double> scaledMatrix(const DataView& data, const Scaling& s, bool bias);

// Dt: the P x n column-major transpose of diag(y) Z, Dt[j + P i] = y_i z_ij.
std::vector<double> labelScaledTranspose(const double* Z, int64_t n, int64_t P, const double* y);

// G = Z^T Z, P x P: G_jk = sum over i ascending of z_ij z_ik.
std::vector<double> gramMatrix(const double* Z, int64_t n, int64_t P);
std::vector<double> gramMatrix(const Csr& Z);

// (G + c I)^-1 by a Cholesky factorisation (LLT) and a solve against I. Error
// BadInput when G + c I is not positive definite (it always is for c > 0 unless the
// data holds values so large that G overflows).
std::vector<double> updateMatrix(const std::vector<double>& G, int64_t P, double c);

// Largest eigenvalue of Z^T Z by power iteration, the product taken as Z^T (Z v).
double largestEigenvalueGram(const double* Z, int64_t n, int64_t P);
double largestEigenvalueGram(const Csr& Z);

// Largest eigenvalue of a symmetric n x n matrix by power iteration (rows of the
// product on `threads` threads; every row is its own ascending sum, so the thread
// count does not change the bits).
double largestEigenvalue(const std::vector<double>& A, int64_t n, int threads);

struct KernelParameters {
    KernelType type = KernelType::Rbf;
    double gamma = 0;  // resolved
    int degree = 3;
    double coef0 = 0;
};

// gamma "scale": 1 / (p var), var the population variance of all n p entries of Z
// (n x p column-major, no bias column); 1 when var is 0. The sums run over the
// non-zero entries, sample by sample, and the zeros add mean^2 once: the same figure
// from sparse rows.
double scaleGamma(const double* Z, int64_t n, int64_t p);
double scaleGamma(const Csr& Z);

// k(a, b) for two rows of p values.
double kernelValue(const KernelParameters& k, const double* a, const double* b, int64_t p);

// k(a, b) for two sparse rows (entries [a, aEnd) and [b, bEnd) of Z): the terms of
// the dense form where either row has an entry, in ascending column order.
double kernelValue(const KernelParameters& k, const Csr& Z, int64_t a, int64_t b);

// The unlabelled kernel matrix of the rows of Z (n x p column-major): n x n symmetric,
// element (i, j) and (j, i) both kernelValue(row i, row j) with i <= j.
std::vector<double> kernelMatrix(const KernelParameters& k, const double* Z, int64_t n, int64_t p, int threads);
std::vector<double> kernelMatrix(const KernelParameters& k, const Csr& Z, int threads);

}  // namespace marginfit::train
