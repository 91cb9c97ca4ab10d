// Probability estimates (see probability.h).
//
// The sigmoid is fitted by the Newton method of Lin, Lin and Weng (2007), "A note on
// Platt's probabilistic outputs for support vector machines": Newton directions on
// a Hessian shifted by sigma, a backtracking line search with a sufficient-decrease
// test, and every log(1 + exp(.)) and every probability written so that the
// exponential's argument is never positive.
#include "probability.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>

#include "error.h"
#include "landmarks.h"

namespace marginfit::train {

std::vector<int32_t> stratifiedFolds(const std::vector<int32_t>& classOf, int32_t classes, int k, uint64_t seed) {
    std::vector<std::vector<int64_t>> members(static_cast<size_t>(std::max(classes, 0)));
    for (size_t i = 0; i < classOf.size(); ++i)
        members[static_cast<size_t>(classOf[i])].push_back(static_cast<int64_t>(i));
    std::vector<int32_t> fold(classOf.size(), 0);
    // The deal goes on across classes where the last one stopped: fold sizes then
    // differ by at most one overall, not by up to one per class.
    int32_t next = 0;
    for (const std::vector<int64_t>& m : members) {
        // Each class is shuffled by the same seeded order landmarks use, applied to
        // its samples in ascending index order, so folds do not depend on how the
        // classes are interleaved in the data.
        const std::vector<int64_t> order = seededOrder(static_cast<int64_t>(m.size()), seed);
        for (int64_t q : order) {
            fold[static_cast<size_t>(m[static_cast<size_t>(q)])] = next;
            next = next + 1 == k ? 0 : next + 1;
        }
    }
    return fold;
}

namespace {

// Iteration limits and tolerances of the published method.
constexpr int kMaxIterations = 100;
constexpr double kMinStep = 1e-10;
constexpr double kHessianShift = 1e-12;
constexpr double kGradientTolerance = 1e-5;

// Decision values above this in magnitude are fitted in units of a power of two:
// squares of values up to 2^128, summed over any number of samples, stay far below
// the largest double, where the Hessian would otherwise overflow to inf - inf = NaN.
// Below it the values are used as they are, so ordinary fits are the published
// method step for step.
constexpr double kLargestUnscaled = 0x1p128;

// The negative log-likelihood term of target t at A f + B = fApB: with the
// exponent kept non-positive, log1p never sees an overflowed exponential.
double loss(double t, double fApB) {
    return fApB >= 0 ? t * fApB + std::log1p(std::exp(-fApB)) : (t - 1) * fApB + std::log1p(std::exp(fApB));
}

}  // namespace

Sigmoid fitSigmoid(const std::vector<double>& fIn, const std::vector<bool>& positive) {
    const size_t n = fIn.size();
    double prior1 = 0, prior0 = 0;
    for (size_t i = 0; i < n; ++i) (positive[i] ? prior1 : prior0) += 1;

    double largest = 0;
    for (double v : fIn)
        if (std::isfinite(v)) largest = std::max(largest, std::fabs(v));
    // A power of two: dividing by it, and dividing A by it at the end, is exact.
    double scale = 1;
    if (largest > kLargestUnscaled) {
        int e = 0;
        std::frexp(largest, &e);
        scale = std::ldexp(1.0, e);
    }
    std::vector<double> f(fIn);
    if (scale != 1)
        for (double& v : f) v /= scale;

    const double hiTarget = (prior1 + 1) / (prior1 + 2);
    const double loTarget = 1 / (prior0 + 2);
    std::vector<double> t(n);
    for (size_t i = 0; i < n; ++i) t[i] = positive[i] ? hiTarget : loTarget;

    // The start is the prior alone: with no samples (prior0 = prior1 = 0) it is
    // A = B = 0, probability 1/2, and the zero gradient ends the loop at once; with one
    // label only, every target is equal and the start, A = 0 and the sigmoid at that
    // target, is already the optimum.
    double A = 0;
    double B = std::log((prior0 + 1) / (prior1 + 1));
    const auto objective = [&](double a, double b) {
        double value = 0;
        for (size_t i = 0; i < n; ++i) value += loss(t[i], f[i] * a + b);
        return value;
    };
    double fval = objective(A, B);

    // Every loop is bounded: at most kMaxIterations Newton steps, each halving its
    // step at most about 34 times. A non-finite value (callers pass none) makes the
    // objective NaN, no step passes the decrease test and the start is returned.
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
        double h11 = kHessianShift, h22 = kHessianShift, h21 = 0, g1 = 0, g2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double fApB = f[i] * A + B;
            double p, q;  // P(positive) and its complement at the current A, B
            if (fApB >= 0) {
                const double e = std::exp(-fApB);
                p = e / (1 + e);
                q = 1 / (1 + e);
            } else {
                const double e = std::exp(fApB);
                p = 1 / (1 + e);
                q = e / (1 + e);
            }
            const double d2 = p * q;
            h11 += f[i] * f[i] * d2;
            h22 += d2;
            h21 += f[i] * d2;
            const double d1 = t[i] - p;
            g1 += f[i] * d1;
            g2 += d1;
        }
        if (std::fabs(g1) < kGradientTolerance && std::fabs(g2) < kGradientTolerance) break;

        const double det = h11 * h22 - h21 * h21;
        const double dA = -(h22 * g1 - h21 * g2) / det;
        const double dB = -(-h21 * g1 + h11 * g2) / det;
        const double gd = g1 * dA + g2 * dB;

        double step = 1;
        while (step >= kMinStep) {
            const double newA = A + step * dA, newB = B + step * dB;
            const double newf = objective(newA, newB);
            if (newf < fval + 0.0001 * step * gd) {
                A = newA;
                B = newB;
                fval = newf;
                break;
            }
            step /= 2;
        }
        // No step decreases the objective: as close as rounding allows.
        if (step < kMinStep) break;
    }
    return Sigmoid{A / scale, B};
}

double sigmoidProbability(const Sigmoid& s, double f) {
    const double fApB = f * s.A + s.B;
    if (fApB >= 0) {
        const double e = std::exp(-fApB);
        return e / (1 + e);
    }
    return 1 / (1 + std::exp(fApB));
}

namespace {

// One-against-rest probabilities are kept inside [kFloor, 1 - kFloor] before they
// are normalised: a machine that is certain (p rounded to 0 or 1) cannot give a
// class exactly 0 and so a log-probability of -inf, nor leave a row of zeros to
// divide by.
constexpr double kFloor = 1e-7;

}  // namespace

void classProbabilities(const Sigmoid* sigmoids, const double* f, int64_t machines, int64_t classes, double* out) {
    if (machines == 1 && classes == 2) {
        // Clamped as with more classes, so that no class is ever certain.
        const double p = std::clamp(sigmoidProbability(sigmoids[0], f[0]), kFloor, 1 - kFloor);
        out[1] = p;
        out[0] = 1 - p;
        return;
    }
    if (machines != classes)
        fail(Status::InvalidArgument, std::to_string(machines) + " machines for " + std::to_string(classes) +
                                          " classes: probabilities need one per class, or one for two");
    double sum = 0;
    for (int64_t k = 0; k < classes; ++k) {
        out[k] = std::clamp(sigmoidProbability(sigmoids[k], f[k]), kFloor, 1 - kFloor);
        sum += out[k];
    }
    for (int64_t k = 0; k < classes; ++k) out[k] /= sum;
}

}  // namespace marginfit::train
