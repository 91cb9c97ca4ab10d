// Polishing a consensus fit (consensus.h), for hosts that keep the shards elsewhere:
// only the shards' free samples, their violators and vectors of P values travel.
//
//   start     each shard splits its samples by its own solver's dual estimate, as the
//             single-machine polish does (polish.h: B held at C, L at 0, F free), and
//             sends the rows d_i and estimates of F and base_i = C sum_{i in B} d_i.
//   solve     the driver solves the restricted QP on every shard's free rows (shard
//             order, then the order they joined) with b = sum of the bases in shard
//             order (solveRestricted), giving w and the alphas of the free samples.
//   evaluate  each shard, given w and its free samples' alphas (every other sample at
//             its set's bound), returns its hinge sum, sum alpha and D_i^T alpha, the
//             same for the alpha w's margins imply, and its most violated samples
//             (L with m < 1, B with m > 1; at most 4P, with their rows).
//   certify   the driver sums the parts in shard order into w's certificate.
//   violators the most violated over all shards (at most 4P a round) join F, a
//             sample of B leaving the base as it joins; at most 10 rounds.
//
// Every sum runs over shards in shard order and within a shard in ascending sample
// order: the result depends on the split into shards only.
#pragma once

#include <cstdint>
#include <vector>

#include "certify.h"
#include "consensus.h"

namespace marginfit::train {

struct PolishStart {
    std::vector<int64_t> free;  // the shard's free samples, ascending
    std::vector<double> rows;   // P x |free|: their rows d_i
    std::vector<double> alpha;  // their dual estimates
    std::vector<double> base;   // P: C times the sum of the bound samples' rows
};

// From the shard's solver state and rho (a round's carry).
PolishStart shardPolishStart(const Shard& shard, int32_t positive, double C, const double* state, double rho);

struct PolishParts {
    double hinge = 0, alphaSum = 0, impliedSum = 0;
    std::vector<double> v, impliedV;  // P each: D_i^T alpha, D_i^T implied alpha
    int64_t violatorsTotal = 0;       // violators before the cut to maxViolators
    std::vector<int64_t> violators;   // most violated first (ties: lower index)
    std::vector<double> violation;    // how far each margin is on the wrong side of 1
    std::vector<double> rows;         // P x |violators|
    std::vector<double> bound;        // the alpha of each violator's set: C or 0
};

// At weights w (P) with the driver's alphas of the shard's free samples (free: sample
// indices, any order, no repeats); at most maxViolators violators.
PolishParts shardPolishEvaluate(const Shard& shard, int32_t positive, double C, const double* state, double rho,
                                const double* w, const std::vector<int64_t>& free,
                                const std::vector<double>& freeAlpha, int64_t maxViolators);

// The driver's side: the gathered free samples of N shards, the solve, the
// certificate and the choice of violators.
inline constexpr int64_t kDriverPasses = 400;

class ConsensusPolish {
public:
    // nSamples: over every shard; it sizes the solve's budget.
    ConsensusPolish(int64_t N, int64_t P, int64_t nSamples, double C);
    // The sample weights of shard `shard` (all its samples), as its data had them: the
    // bound of its sample i is C weights[i]. Without: C.
    void setWeights(int64_t shard, std::vector<double> weights);

    void addShard(int64_t shard, const PolishStart& start);
    // The restricted QP over the free samples: w (P), spending at most the multiply-adds
    // of kDriverPasses passes over every sample.
    void solve(double* w);
    int64_t shards() const { return static_cast<int64_t>(shards_.size()); }
    int64_t columns() const { return P_; }
    const std::vector<int64_t>& freeOf(int64_t shard) const { return shards_[static_cast<size_t>(shard)].free; }
    const std::vector<double>& alphaOf(int64_t shard) const { return shards_[static_cast<size_t>(shard)].alpha; }
    int64_t freeCount() const;
    // w's certificate from every shard's parts (in shard order).
    Certificate certify(const std::vector<PolishParts>& parts, const double* w) const;
    // Adds the most violated samples over every shard's parts to the free samples;
    // the number added (0: the polish is over, no violator is left or the rounds are
    // spent).
    int64_t addViolators(const std::vector<PolishParts>& parts);

private:
    struct Gathered {
        std::vector<int64_t> free;
        std::vector<double> rows, alpha;
        std::vector<double> base;
    };
    int64_t P_, nSamples_;
    double C_;
    int rounds_ = 0;
    std::vector<Gathered> shards_;
    std::vector<std::vector<double>> weights_;  // each shard's sample weights, or empty
};

}  // namespace marginfit::train
