// A low-rank factor of the kernel matrix, for kernel SVMs solved by the linear solvers.
//
// Landmark samples S are taken one at a time by an incomplete Cholesky factorisation
// of the kernel matrix K of the training rows: K ~ G G^T with G n x m. After t steps
// the residual diagonal is d_i = K_ii - sum_{s<t} G_is^2; step t takes as landmark the
// sample of the largest d (pivoted; the first on a tie) or the next sample of a
// seeded random order (uniform), and adds the column
//   G_it = (K(x_i, x_j) - sum_{s<t} G_is G_js) / sqrt(d_j).
// The landmarks' rows of G form L, lower triangular with L L^T = K_SS, and every row
// of G is phi(x_i) = L^-1 k_S(x_i): the features on which the linear solvers solve
// the hinge SVM. When m reaches the rank of K, G G^T = K and the model is the exact
// kernel SVM with an intercept that, as the linear model's bias feature, is part of
// the regularised weights (the SVM of the kernel K + 1 without one).
//
// The columns of the samples likeliest to be taken next are begun together (one pass
// over G for many columns) and finished when their sample is taken: the same
// operations in the same order per element as one column at a time, far fewer
// passes over memory.
//
// Work is done in fixed blocks of rows, each sum in ascending order and every
// reduction over the blocks in block order: the same bits for any thread count.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "prepare.h"
#include "rows.h"

namespace marginfit::train {

enum class LandmarkChoice { Pivoted, Uniform };

// pivoted | uniform; the parser returns false for any other name.
std::string landmarkChoiceName(LandmarkChoice c);
bool parseLandmarkChoice(const std::string& name, LandmarkChoice& c);

// LandmarkRule::count: grow until the rule below holds; every sample (the exact factor).
inline constexpr int64_t kLandmarksAuto = 0;
inline constexpr int64_t kLandmarksAll = -1;
// The automatic rule: landmarks are added until the residual's trace is at most this
// fraction of K's trace, or there are kMaxAutoLandmarks of them.
inline constexpr double kResidualTraceTarget = 1e-3;
inline constexpr int64_t kMaxAutoLandmarks = 2000;
// A sample whose residual diagonal is at most this fraction of K's largest diagonal is
// already in the landmarks' span (to rounding): never taken, since dividing by its
// root would turn rounding into features.
inline constexpr double kRankTolerance = 1e-9;

struct LandmarkRule {
    LandmarkChoice choice = LandmarkChoice::Pivoted;
    int64_t count = kLandmarksAuto;  // kLandmarksAuto, kLandmarksAll or 1 .. n
    uint64_t seed = 0;               // uniform: the seed of the order
};

// The training rows the kernel is taken of: dense (Z, n x p column-major) or sparse.
struct KernelRows {
    int64_t n = 0, p = 0;
    const double* Z = nullptr;
    const Csr* sparse = nullptr;
};

struct FreeBlock {
    void operator()(double* p) const { std::free(p); }
};

struct KernelFactor {
    int64_t n = 0, m = 0;
    std::vector<int64_t> landmarks;  // sample indices, in the order taken
    // n rows of m (+ 1) values, row-major: the features phi, then a 1 with a bias.
    std::unique_ptr<double, FreeBlock> features;
    std::vector<double> L;  // m x m column-major, lower triangular: the landmarks' rows of G
    double trace = 0;       // of K
    double residualTrace = 0;
};

// The most landmarks `rule` may take on n samples, with a bias column after them, so
// that n x (m + bias) stays within the linear solvers' 2^31 - 1 values. Error BadInput
// naming `source` when an explicit count is below 1 or above n, or when even that
// count (or, for kLandmarksAll, n) exceeds the limit.
int64_t landmarkCapacity(const std::string& source, const LandmarkRule& rule, int64_t n, bool bias);

// The factor of K over `rows` under `rule`, with a bias column when `bias` is set.
KernelFactor kernelFactor(const KernelParameters& kernel, const KernelRows& rows, const LandmarkRule& rule,
                          int64_t capacity, bool bias, int threads);

// The coefficients over the landmarks of the weights w (m values on phi): beta =
// L^-T w, so that w.phi(x) = beta.k_S(x).
std::vector<double> landmarkCoefficients(const std::vector<double>& L, int64_t m, const double* w);

// The order in which uniform choice offers the n samples: a Fisher-Yates shuffle
// driven by splitmix64 from seed, the same on every platform.
std::vector<int64_t> seededOrder(int64_t n, uint64_t seed);

}  // namespace marginfit::train
