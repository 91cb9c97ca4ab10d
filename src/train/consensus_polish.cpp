// Polishing a consensus fit (see consensus_polish.h).
#include "consensus_polish.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "error.h"
#include "polish.h"
#include "rows.h"
#include "weights.h"

namespace marginfit::train {

namespace {

// Row d_i appended to rows as P values.
void appendRow(const LabelledRows& D, int64_t i, std::vector<double>& rows) {
    const size_t at = rows.size();
    // The slot pointer is taken after this resize, which may move the buffer.
    rows.resize(at + static_cast<size_t>(D.P()), 0.0);
    double* slot = rows.data() + at;
    const double* d = D.expand(i, slot);
    // expand may return a pointer to a row stored elsewhere instead of filling the slot; only then
    // is a copy needed.
    if (d != slot) std::copy(d, d + D.P(), slot);
}

}  // namespace

// Splits the shard's samples by their dual estimates. Those at the upper bound are folded into
// base, free ones are kept as rows with a starting alpha, and the rest add nothing. The vectors
// free, rows and alpha stay parallel: entry k of each belongs to the same sample.
PolishStart shardPolishStart(const Shard& shard, int32_t positive, double C, const double* state, double rho) {
    const LabelledRows D = shard.rows(shard.problem(positive));
    const int64_t n = shard.n, P = shard.P;
    const double* u = state + P + 2 * n;
    PolishStart start;
    start.base.assign(static_cast<size_t>(P), 0.0);
    for (int64_t i = 0; i < n; ++i) {
        const double a = dualEstimate(u[i], rho, C, D.factor(i));
        const SampleSet s = setOfEstimate(a, D.bound(i, C));
        if (s == Upper) {
            // Uses the bound itself and not the estimate a, so the sample counts as held exactly
            // there.
            D.addScaled(start.base.data(), i, D.bound(i, C));
        } else if (s == Free) {
            start.free.push_back(i);
            appendRow(D, i, start.rows);
            start.alpha.push_back(a);
        }
    }
    return start;
}

// Measures w on this shard's samples with the free alphas given by the caller and the others at 0
// or at their bound. It returns sums to be added across shards, plus the worst samples whose
// margin contradicts the side they are held on.
PolishParts shardPolishEvaluate(const Shard& shard, int32_t positive, double C, const double* state, double rho,
                                const double* w, const std::vector<int64_t>& free,
                                const std::vector<double>& freeAlpha, int64_t maxViolators) {
    const LabelledRows D = shard.rows(shard.problem(positive));
    const int64_t n = shard.n, P = shard.P;
    const double* u = state + P + 2 * n;
    std::vector<double> alpha(static_cast<size_t>(n));
    std::vector<char> given(static_cast<size_t>(n), 0);
    // Samples in the list take their alpha from the caller, whatever the state says. This is how a
    // violator that has joined the free set stops being treated as held.
    for (size_t k = 0; k < free.size(); ++k) {
        alpha[static_cast<size_t>(free[k])] = freeAlpha[k];
        given[static_cast<size_t>(free[k])] = 1;
    }
    PolishParts parts;
    parts.v.assign(static_cast<size_t>(P), 0.0);
    parts.impliedV.assign(static_cast<size_t>(P), 0.0);
    std::vector<std::tuple<double, int64_t, double>> violators;  // (violation, sample, bound)
    for (int64_t i = 0; i < n; ++i) {
        double& a = alpha[static_cast<size_t>(i)];
        // Stays Free for samples in the list, so they are not reported as violators whatever their
        // margin.
        SampleSet s = Free;
        if (!given[static_cast<size_t>(i)]) {
            // A sample outside the list counts as held: at its bound if the estimate says Upper,
            // otherwise at 0.
            s = setOfEstimate(dualEstimate(u[i], rho, C, D.factor(i)), D.bound(i, C)) == Upper ? Upper : Lower;
            a = s == Upper ? D.bound(i, C) : 0.0;
        }
        const double m = D.dot(i, w);
        parts.hinge = parts.hinge + D.hingeTerm(i, std::max(0.0, 1.0 - m));
        parts.alphaSum = parts.alphaSum + a;
        if (a != 0.0) D.addScaled(parts.v.data(), i, a);
        // A second dual from the margins is summed alongside the first, so that certify can pick
        // the better one after adding up the shards.
        const double implied = impliedAlpha(m, a, D.bound(i, C));
        parts.impliedSum = parts.impliedSum + implied;
        if (implied != 0.0) D.addScaled(parts.impliedV.data(), i, implied);
        // A sample held at 0 with margin 0.7 violates by 0.3; one held at its bound with margin
        // 1.4 violates by 0.4. The third value is the alpha it is held at, which addViolators
        // needs later.
        if (s == Lower && m < 1.0) violators.emplace_back(1.0 - m, i, 0.0);
        if (s == Upper && m > 1.0) violators.emplace_back(m - 1.0, i, D.bound(i, C));
    }
    // Counted before the cut below, so the total can exceed the number of rows returned.
    parts.violatorsTotal = static_cast<int64_t>(violators.size());
    const size_t take = static_cast<size_t>(
        std::min<int64_t>(std::max<int64_t>(maxViolators, 0), static_cast<int64_t>(violators.size())));
    // Largest violation first, ties by the lower sample index, so the chosen set and its order are
    // fully determined.
    std::partial_sort(violators.begin(), violators.begin() + static_cast<std::ptrdiff_t>(take), violators.end(),
                      [](const auto& a, const auto& b) {
                          return std::get<0>(a) > std::get<0>(b) ||
                                 (std::get<0>(a) == std::get<0>(b) && std::get<1>(a) < std::get<1>(b));
                      });
    for (size_t k = 0; k < take; ++k) {
        const auto& [violation, i, bound] = violators[k];
        parts.violators.push_back(i);
        parts.violation.push_back(violation);
        parts.bound.push_back(bound);
        appendRow(D, i, parts.rows);
    }
    return parts;
}

ConsensusPolish::ConsensusPolish(int64_t N, int64_t P, int64_t nSamples, double C)
    : P_(P), nSamples_(nSamples), C_(C), shards_(static_cast<size_t>(N)), weights_(static_cast<size_t>(N)) {}

// Weights that are all 1 are stored as none, so solve takes the unweighted path unless some
// shard's weights really differ.
void ConsensusPolish::setWeights(int64_t shard, std::vector<double> weights) {
    if (allOnes(weights)) weights.clear();
    weights_[static_cast<size_t>(shard)] = std::move(weights);
}

// Replaces the shard's whole entry, including samples that addViolators has put there.
void ConsensusPolish::addShard(int64_t shard, const PolishStart& start) {
    Gathered& g = shards_[static_cast<size_t>(shard)];
    g.free = start.free;
    g.rows = start.rows;
    g.alpha = start.alpha;
    g.base = start.base;
}

int64_t ConsensusPolish::freeCount() const {
    int64_t k = 0;
    for (const Gathered& g : shards_) k += static_cast<int64_t>(g.free.size());
    return k;
}

// Joins the shards' free samples into one restricted problem, solves it for w, and hands the
// alphas back. Rows, alphas and weights are all laid out in shard order and then in each shard's
// free order; the copy back relies on that same order.
void ConsensusPolish::solve(double* w) {
    // The budget grows with the size of the full training set, not with the number of free
    // samples.
    const double budget = 2.0 * static_cast<double>(kDriverPasses) * static_cast<double>(nSamples_) *
                          static_cast<double>(P_);
    const int64_t k = freeCount();
    std::vector<double> rows, alpha, base(static_cast<size_t>(P_), 0.0);
    rows.reserve(static_cast<size_t>(k * P_));
    alpha.reserve(static_cast<size_t>(k));
    for (const Gathered& g : shards_) {
        rows.insert(rows.end(), g.rows.begin(), g.rows.end());
        alpha.insert(alpha.end(), g.alpha.begin(), g.alpha.end());
        // A shard that was not added has an empty base and contributes nothing.
        if (!g.base.empty())
            for (int64_t j = 0; j < P_; ++j)
                base[static_cast<size_t>(j)] = base[static_cast<size_t>(j)] + g.base[static_cast<size_t>(j)];
    }
    // The gathered samples' weights, when some shard has them.
    std::vector<double> factors;
    // One weighted shard is enough to need a factor for each gathered sample; shards without
    // weights then supply 1.0.
    bool weighted = false;
    for (const std::vector<double>& f : weights_) weighted = weighted || !f.empty();
    if (weighted)
        for (size_t s = 0; s < shards_.size(); ++s)
            for (int64_t i : shards_[s].free) {
                // Checked before indexing, because the sample numbers and the weights arrive
                // through separate calls.
                if (!weights_[s].empty() && static_cast<size_t>(i) >= weights_[s].size())
                    fail(Status::InvalidArgument,
                         "shard " + std::to_string(s) + " has a free sample " + std::to_string(i) +
                             " beyond the " + std::to_string(weights_[s].size()) + " weights it was given");
                factors.push_back(weights_[s].empty() ? 1.0 : weights_[s][static_cast<size_t>(i)]);
            }
    solveRestricted(rows.data(), k, P_, base.data(), C_, alpha.data(), w, budget,
                    weighted ? factors.data() : nullptr);
    // Stores the solved alphas per shard, so a later solve starts from them.
    size_t at = 0;
    for (Gathered& g : shards_)
        for (double& a : g.alpha) a = alpha[at++];
}

// The parts must all come from the same w and cover each shard once. The v vectors are summed
// before the norm is taken, and since both duals share one primal, the larger dual gives the
// smaller gap.
Certificate ConsensusPolish::certify(const std::vector<PolishParts>& parts, const double* w) const {
    double hinge = 0.0, alphaSum = 0.0, impliedSum = 0.0;
    std::vector<double> v(static_cast<size_t>(P_), 0.0), impliedV(static_cast<size_t>(P_), 0.0);
    for (const PolishParts& p : parts) {
        hinge = hinge + p.hinge;
        alphaSum = alphaSum + p.alphaSum;
        impliedSum = impliedSum + p.impliedSum;
        for (int64_t j = 0; j < P_; ++j) {
            v[static_cast<size_t>(j)] = v[static_cast<size_t>(j)] + p.v[static_cast<size_t>(j)];
            impliedV[static_cast<size_t>(j)] = impliedV[static_cast<size_t>(j)] +
                                               p.impliedV[static_cast<size_t>(j)];
        }
    }
    Certificate given, implied;
    objectiveAndGap(w, P_, hinge, alphaSum, v.data(), C_, given.primal, given.dual, given.gap);
    objectiveAndGap(w, P_, hinge, impliedSum, impliedV.data(), C_, implied.primal, implied.dual, implied.gap);
    return implied.dual > given.dual ? implied : given;
}

// Moves the worst violators into their shards' free sets and returns how many joined: 0 when there
// are none or the rounds are used up. Entry s of parts has to belong to shard s.
int64_t ConsensusPolish::addViolators(const std::vector<PolishParts>& parts) {
    // However many violators the first round has, they join: the single machine gives
    // up on such sets and descends over every sample, which the shards cannot do; the
    // rounds' own sets are good enough for the restricted solves once these join.
    std::vector<std::tuple<double, int64_t, size_t>> all;  // (violation, shard, position)
    for (size_t s = 0; s < parts.size(); ++s) {
        for (size_t k = 0; k < parts[s].violators.size(); ++k)
            all.emplace_back(parts[s].violation[k], static_cast<int64_t>(s), k);
    }
    // The round is counted even when nothing joins. At the last allowed round no samples are
    // added.
    const int round = rounds_++;
    if (all.empty() || round + 1 >= kPolishRounds) return 0;
    // The limit covers all shards together and grows with the number of features.
    const size_t take = static_cast<size_t>(
        std::min<int64_t>(kViolatorsPerFeature * P_, static_cast<int64_t>(all.size())));
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(take), all.end(),
                      [&](const auto& a, const auto& b) {
                          // Violation, then shard, then sample index: the order does not depend on
                          // how the candidates were sorted before.
                          if (std::get<0>(a) != std::get<0>(b)) return std::get<0>(a) > std::get<0>(b);
                          if (std::get<1>(a) != std::get<1>(b)) return std::get<1>(a) < std::get<1>(b);
                          return parts[static_cast<size_t>(std::get<1>(a))].violators[std::get<2>(a)] <
                                 parts[static_cast<size_t>(std::get<1>(b))].violators[std::get<2>(b)];
                      });
    for (size_t t = 0; t < take; ++t) {
        const auto& [violation, s, k] = all[t];
        const PolishParts& p = parts[static_cast<size_t>(s)];
        Gathered& g = shards_[static_cast<size_t>(s)];
        g.free.push_back(p.violators[k]);
        // The sample starts at the alpha it was held at. Together with the removal from base
        // below, this leaves base plus the alpha-weighted rows the same up to rounding.
        g.alpha.push_back(p.bound[k]);
        // A sample held at its bound was in the shard's base: it leaves it as it joins
        // the free samples, or the solve would count its row twice.
        if (p.bound[k] != 0.0)
            for (int64_t j = 0; j < P_; ++j)
                g.base[static_cast<size_t>(j)] = g.base[static_cast<size_t>(j)] -
                                                 p.rows[k * static_cast<size_t>(P_) + static_cast<size_t>(j)] *
                                                     p.bound[k];
        // Copies row k, the P values from k * P onward, so that the rows stay parallel to free and
        // alpha.
        g.rows.insert(g.rows.end(), p.rows.begin() + static_cast<std::ptrdiff_t>(k * static_cast<size_t>(P_)),
                      p.rows.begin() + static_cast<std::ptrdiff_t>((k + 1) * static_cast<size_t>(P_)));
    }
    return static_cast<int64_t>(take);
}

}  // namespace marginfit::train
