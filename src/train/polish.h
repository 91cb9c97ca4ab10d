// Polishing a loose linear SVM solution into the optimum.
//
// ADMM finds which samples sit on the margin long before it converges. From a loose
// solution's dual estimate alpha the samples are split into three sets:
//   B  alpha >= (1 - 1e-3) C     held at C     (inside the margin or misclassified)
//   F  in between                free
//   L  alpha <= 1e-3 C           held at 0     (beyond the margin)
// (C stands for each sample's bound C c_i when the rows carry sample weights.)
// The dual restricted to F, with the box 0 <= alpha <= C kept,
//   min 1/2 |b + A^T a|^2 - 1^T a,   A = rows d_i (i in F),  b = C sum_{i in B} d_i,
// is solved by a few sweeps of coordinate descent (O(|F| P) each), then an active-set
// method on its |F| x |F| matrix with a tiny ridge (one Cholesky factor updated per
// bound change), then exactly on the samples left strictly inside the box (their
// margins set to 1 by one small linear solve, kept when it stays in the box). The
// weights w' = D^T alpha are certified by their duality gap; while the gap is above
// the target, the samples whose margins contradict their set (L with m < 1, B with
// m > 1) join F, most violated first, at most 4P a round, at most 10 rounds (none
// when the first round finds more than 3P: the sets are not ripe). A second
// start takes F from the margins of the solver's weights (|m - 1| <= 0.1). Where
// both fail, dual coordinate descent over every sample takes over.
//
// Everything runs in a fixed order: the result is the same bits on every run. Work is
// bounded by a budget counted in multiply-adds, not time.
#pragma once

#include <cstdint>
#include <vector>

#include "certify.h"

namespace marginfit::train {

inline constexpr double kSetMargin = 1e-3;  // of C: the B and L thresholds
inline constexpr double kBandWidth = 0.1;   // the margin-band start
inline constexpr int kPolishRounds = 10;
inline constexpr int64_t kViolatorsPerFeature = 4;
inline constexpr int64_t kUnripePerFeature = 3;  // first-round violators beyond 3P: give up

// Where a sample starts, from its dual estimate: held at 0, free, or held at C.
enum SampleSet : char { Lower = 0, Free = 1, Upper = 2 };

inline SampleSet setOfEstimate(double alpha, double C) {
    return alpha >= (1.0 - kSetMargin) * C ? Upper : (alpha <= kSetMargin * C ? Lower : Free);
}

struct PolishResult {
    bool certified = false;      // the gap is at most the target
    std::vector<double> w;       // P weights; empty when no attempt produced any
    std::vector<double> alpha;   // n: the dual w came from, when descent over every sample
                                 // produced it (empty otherwise)
    std::vector<double> resume;  // n: where descent over every sample stopped (empty when
                                 // it did not run)
    Certificate certificate;     // of w
    int rounds = 0;              // rounds of the attempt that produced w
    int64_t freeSamples = 0;     // |F| in that round
    double work = 0;             // multiply-adds spent
};

// Polishes the solver's weights w (P) with its scaled dual u (n) at penalty rho, for
// the rows d_i of D. The attempts from sets may spend half the budget; what is left
// goes to dual coordinate descent over every sample (shrinking the samples held at a
// bound), from `carried` (n values: an earlier result's alpha, so that descent goes
// on where it stopped) or from the solver's dual estimate. Stops at the first attempt whose gap is at most `target` and
// below `beat` (the solver's own gap); otherwise returns the attempt with the smallest
// gap. `budget`: multiply-adds allowed in all.
PolishResult polishLinear(const LabelledRows& D, const double* w, const double* u, double rho, double C,
                          double target, double beat, double budget, const std::vector<double>* carried = nullptr);

// Dual coordinate descent over every sample alone, from alpha (n values, clamped into
// the box): the polish's last strategy, and the first one for wide rows.
PolishResult polishByDescent(const LabelledRows& D, std::vector<double> alpha, double C, double target,
                             double beat, double budget);

// The restricted QP alone, on gathered rows: min 1/2 |b + sum_i a_i d_i|^2 - sum_i a_i
// over 0 <= a <= C, rows the k rows d_i (P x k, each contiguous), base b (P). alpha (k)
// holds the start and receives the solution; w (P) receives b + sum_i a_i d_i. The
// driver of a consensus fit polishes with it (consensus_polish.h).
// factors: the rows' sample weights (k values), or NULL; row i's box is [0, C c_i].
void solveRestricted(const double* rows, int64_t k, int64_t P, const double* base, double C, double* alpha,
                     double* w, double budget, const double* factors = nullptr);

}  // namespace marginfit::train
