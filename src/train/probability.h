// Probability estimates from decision values: one sigmoid per machine, fitted to
// decision values the machine did not train on.
//
//   folds      each class's samples are dealt to k folds in a seeded random order
//              (splitmix64, the same on every platform), so every fold holds its share
//              of every class; each fold's decision values come from a model trained
//              on the other folds.
//   sigmoid    P(positive | f) = 1 / (1 + exp(A f + B)), A and B maximising the
//              likelihood of the targets t+ = (N+ + 1) / (N+ + 2), t- = 1 / (N- + 2)
//              (regularised labels), by Newton's method with a backtracking line search
//              and every exponential taken where it cannot overflow.
//   classes    two: the machine's probability is the second class's, the first has the
//              rest. More: each class's machine (that class against the rest) gives its
//              probability, and a sample's row is those divided by their sum.
#pragma once

#include <cstdint>
#include <vector>

namespace marginfit::train {

inline constexpr int kProbabilityFolds = 5;

struct Sigmoid {
    double A = 0;
    double B = 0;
};

// The fold (0 .. k-1) of every sample, from its class (classOf[i] in [0, classes)).
std::vector<int32_t> stratifiedFolds(const std::vector<int32_t>& classOf, int32_t classes, int k, uint64_t seed);

// The sigmoid of decision values f against labels positive[i] (true: +1).
Sigmoid fitSigmoid(const std::vector<double>& f, const std::vector<bool>& positive);

// 1 / (1 + exp(A f + B)), without overflow for any finite f.
double sigmoidProbability(const Sigmoid& s, double f);

// A sample's class probabilities (classes values) from its decision values
// (machines values: 1 for two classes, else one per class).
void classProbabilities(const Sigmoid* sigmoids, const double* f, int64_t machines, int64_t classes, double* out);

}  // namespace marginfit::train
