// Consensus training through the C interface: shard rounds and the driver's step
// against direct computations, and whole consensus fits against mfTrain.
#include <gtest/gtest.h>

#include <marginfit.h>
#include <marginfit_train.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "train/prepare.h"

namespace {

// Trains one linear classifier over shards of the rows and compares each stage with arithmetic
// written out here. In a fit, every shard runs a round around its center, a step averages the
// results into z and makes new centers, and once the residuals are met the gap decides between
// stopping and tighter tolerances. A polish may follow, solving on the free samples and adding
// violators until the gap is certified. Each shard's solver state belongs to the caller and is
// carried from round to round together with its inner rho.
size_t ix(int64_t k) { return static_cast<size_t>(k); }

// Stricter than ==: memcmp tells 0.0 from -0.0, and it accepts a NaN that has the same bits. The
// sizes are compared first so that it never reads past the shorter vector.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// A deterministic two-class problem: n samples of p features, column-major, labels
// 0 / 1 with the classes shifted apart along every feature, so about a tenth overlap.
struct Problem {
    int64_t n, p;
    std::vector<double> x, labels;
    // The default initialiser lets the four-value braces below leave this empty, and an empty
    // vector means the weight setters are not called at all.
    std::vector<double> weights = {};  // sample weights, or none
};

// Each sample draws one number for its label and then three per feature from a single stream, so
// changing the order or number of draws changes every problem built from a seed.
Problem makeProblem(int64_t n, int64_t p, uint64_t seed) {
    Problem pr{n, p, std::vector<double>(ix(n * p)), std::vector<double>(ix(n))};
    uint64_t s = seed;
    auto uniform = [&s] {
        // The unsigned product wraps modulo 2^64. The shift keeps the upper 53 bits, which a
        // double holds exactly, and dividing by 2^53 gives a value in [0, 1).
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    };
    for (int64_t i = 0; i < n; ++i) {
        const double label = uniform() < 0.5 ? 0.0 : 1.0;
        pr.labels[ix(i)] = label;
        // Three uniforms less 1.5 are centred on 0, and doubled they span -3 to 3. The class moves
        // the value by 0.75 / (j + 1) either way: 0.75 for the first feature, 0.375 for the
        // second.
        for (int64_t j = 0; j < p; ++j)
            pr.x[ix(i + n * j)] = (uniform() + uniform() + uniform() - 1.5) * 2.0 +
                                  (label - 0.5) * 1.5 / static_cast<double>(j + 1);
    }
    return pr;
}

// A shard of rows [begin, end) of a problem; owns its view's storage only while it
// is made (the shard copies what it keeps).
mfShard* makeShard(const Problem& pr, int64_t begin, int64_t end, bool bias = true) {
    const int64_t n = end - begin;
    std::vector<double> x(ix(n * pr.p));
    // The column stride changes from pr.n to n, so features need a copy while labels and weights
    // can be passed by offset. For rows 100 to 199 of 300, the first entry of column 1 moves from
    // index 400 to index 100.
    for (int64_t j = 0; j < pr.p; ++j)
        for (int64_t i = 0; i < n; ++i) x[ix(i + n * j)] = pr.x[ix(begin + i + pr.n * j)];
    mfData* data = nullptr;
    EXPECT_EQ(mfDataCreate(n, pr.p, x.data(), MF_COLUMN_MAJOR, &data), MF_OK);
    EXPECT_EQ(mfDataSetLabels(data, pr.labels.data() + begin), MF_OK);
    if (!pr.weights.empty()) {
        EXPECT_EQ(mfDataSetSampleWeights(data, pr.weights.data() + begin), MF_OK);
    }
    mfShard* shard = nullptr;
    // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
    // returns one. After a failure the test goes on with whatever shard holds.
    EXPECT_EQ(mfShardCreate(data, bias ? 1 : 0, &shard), MF_OK) << mfLastMessage();
    mfDataFree(data);
    return shard;
}

// Frees its shard exactly once. Moving clears the source, which lets a vector of these grow
// without two holders freeing the same shard, and copying is deleted for the same reason.
struct ShardPtr {
    mfShard* p;
    explicit ShardPtr(mfShard* s) : p(s) {}
    ShardPtr(ShardPtr&& o) noexcept : p(o.p) { o.p = nullptr; }
    ShardPtr(const ShardPtr&) = delete;
    ShardPtr& operator=(const ShardPtr&) = delete;
    ~ShardPtr() { mfShardFree(p); }
};

TEST(ShardRound, EveryRoundIsTheDirectSolverCallAndTheRhoBalance) {
    const Problem pr = makeProblem(40, 3, 7);
    ShardPtr shard{makeShard(pr, 0, pr.n)};
    mfShardInfo info{};
    // The caller states the struct's size before the call, and a size that does not fit is
    // refused, as the interface test below shows.
    info.size = sizeof info;
    ASSERT_EQ(mfShardGetInfo(shard.p, &info), MF_OK);
    const int64_t n = pr.n, P = pr.p + 1;
    ASSERT_EQ(info.nSample, n);
    ASSERT_EQ(info.nColumns, P);
    ASSERT_EQ(info.nClasses, 2);
    EXPECT_EQ(info.numericLabels, 1);
    EXPECT_EQ(std::string(mfShardClassName(shard.p, 1)), "1");
    std::vector<double> features(pr.x.size());
    ASSERT_EQ(mfShardGetFeatures(shard.p, features.data()), MF_OK);
    EXPECT_TRUE(sameBits(features, pr.x)) << "the features remake the shard";

    // The problem as the solver takes it, built here from the rows.
    std::vector<double> Z(ix(n * P), 1.0), y(ix(n)), Dt(ix(n * P));
    // Z was filled with ones, so copying the n * p feature values leaves the last column as the
    // bias.
    std::copy(pr.x.begin(), pr.x.end(), Z.begin());
    for (int64_t i = 0; i < n; ++i) y[ix(i)] = pr.labels[ix(i)] == 1.0 ? 1.0 : -1.0;
    // Dt stores the rows of Z, each multiplied by its label, as columns of length P, so sample i
    // occupies Dt[P * i] to Dt[P * i + P - 1].
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < P; ++j) Dt[ix(j + P * i)] = y[ix(i)] * Z[ix(i + n * j)];
    EXPECT_EQ(info.lambdaMax, marginfit::train::largestEigenvalueGram(Z.data(), n, P));

    const double C = 0.5, rho = 0.25;
    const int64_t N = 3, inner = 4;
    const double innerTol = 1e-6;
    const size_t length = ix(MARGINFIT_LINEAR_STATE_LENGTH(n, P));
    std::vector<double> state(length), expectState(length, 0.0), w(ix(P)), expectW(ix(P));
    // The starting values differ from the expected 1.0 and 0 on purpose: a cold round has to set
    // both itself, and a warm one continues from what the last round left.
    double innerRho = 0, expectRho = 1.0;
    int32_t changes = -1, expectChanges = 0;
    int changed = 0;
    for (int round = 0; round < 12; ++round) {
        std::vector<double> center(ix(P));
        // The center moves every round, so a warm start never meets the problem it has just worked
        // on. Round 0 uses -0.1, 0, 0.1, 0.2.
        for (int64_t j = 0; j < P; ++j) center[ix(j)] = 0.1 * static_cast<double>((round + 1) * (j - 1));
        int64_t iterations = -1;
        ASSERT_EQ(mfShardRound(shard.p, "1", C, N, rho, center.data(), inner, innerTol, round > 0, state.data(),
                               &innerRho, &changes, w.data(), &iterations),
                  MF_OK)
            << mfLastMessage();

        const int32_t n32 = static_cast<int32_t>(n), P32 = static_cast<int32_t>(P), mode = 2;
        // Dividing by N gives each shard an equal share of the one regulariser. Here 1 / (2 * 0.5)
        // / 3 is a third.
        const double lambda = 1.0 / (2.0 * C) / static_cast<double>(N);
        // mu follows the current rho, so it has to be computed again after every rho change. It
        // stays one percent above rho times the largest eigenvalue.
        const double mu = 1.01 * expectRho * info.lambdaMax;
        lbSolverControl ctl{};
        ctl.size = sizeof ctl;
        ctl.freshTest = 1;
        ctl.maxIter = inner;
        // One buffer serves as start and result, so the state advances in place. Null in round 0
        // means a cold start.
        ctl.warmStart = round > 0 ? expectState.data() : nullptr;
        ctl.finalState = expectState.data();
        ctl.center = center.data();
        ctl.centerWeight = rho;
        lbSolverReport rep{};
        rep.size = sizeof rep;
        lineariadmmctl(&n32, &P32, Z.data(), y.data(), Dt.data(), &mu, &lambda, &expectRho, &mode, &innerTol,
                       expectW.data(), &ctl, &rep);
        ASSERT_EQ(rep.resultWritten, 1);
        EXPECT_EQ(iterations, rep.iterations);
        EXPECT_TRUE(sameBits(w, expectW)) << "round " << round;
        // Rho is balanced only after a solve that used up its iterations; a converged one keeps
        // it.
        if (rep.status == LB_STATUS_MAX_ITER) {
            const double a = rep.rNorm / rep.epsPri, b = rep.sNorm / rep.epsDual;
            // Each residual is measured against its own tolerance. Ratios of 30 and 2 double rho
            // because 30 > 10 * 2, while 30 and 4 leave it alone.
            const double next = a > 10 * b ? 2 * expectRho : b > 10 * a ? expectRho / 2 : expectRho;
            if (next != expectRho) {
                // The last n entries of the state, from P + 2n on, are duals scaled by rho.
                // Multiplying them by old over new keeps rho times the dual unchanged: when rho
                // goes from 1 to 2 they are halved. Without this the next warm start would begin
                // from a different dual point.
                for (int64_t i = 0; i < n; ++i) expectState[ix(P + 2 * n + i)] *= expectRho / next;
                expectRho = next;
                ++expectChanges;
            }
        }
        // The comparison comes after the rebalancing, so the state mfShardRound returns must
        // already be scaled for the rho it reports.
        EXPECT_TRUE(sameBits(state, expectState)) << "round " << round;
        EXPECT_EQ(innerRho, expectRho);
        EXPECT_EQ(changes, expectChanges);
        changed = expectChanges;
    }
    EXPECT_GT(changed, 0) << "the problem should exercise the rho balance";
}

// Several threads running rounds of one shard for different classes, whose labels
// and Dt the shard makes on first use: the bits of one thread alone.
TEST(ShardRound, ThreadsSharingAShardGetTheBitsOfOneThread) {
    Problem pr = makeProblem(60, 2, 11);
    // Samples 0, 3, 6 and so on become a third class, so every positive class leaves a different
    // set of negatives.
    for (int64_t i = 0; i < pr.n; i += 3) pr.labels[ix(i)] = 2.0;
    const int64_t P = 3;
    const size_t length = ix(MARGINFIT_LINEAR_STATE_LENGTH(pr.n, P));
    const std::vector<double> center = {0.5, -0.5, 0.1};
    // State, rho and w are local to each run and the center is only read, which leaves the shard
    // as the one object the threads share.
    auto run = [&](mfShard* shard, const char* positive) {
        std::vector<double> state(length), w(ix(P));
        double rho = 0;
        int32_t changes = 0;
        int64_t iterations = 0;
        for (int round = 0; round < 5; ++round)
            EXPECT_EQ(mfShardRound(shard, positive, 1.0, 2, 0.5, center.data(), 10, 1e-8, round > 0, state.data(),
                                   &rho, &changes, w.data(), &iterations),
                      MF_OK);
        return state;
    };
    const char* positives[] = {"0", "1", "2", "1.0"};
    std::vector<std::vector<double>> alone;
    {
        ShardPtr shard{makeShard(pr, 0, pr.n)};
        for (const char* positive : positives) alone.push_back(run(shard.p, positive));
    }
    EXPECT_TRUE(sameBits(alone[1], alone[3])) << "classes by value";
    // A new shard is needed here: the first one already holds what the runs above made it prepare,
    // and the threads would no longer compete for first use.
    ShardPtr shard{makeShard(pr, 0, pr.n)};
    std::vector<std::vector<double>> together(4);
    std::vector<std::thread> threads;
    // The result vector has its four elements before the threads start, and each thread writes
    // only its own. The index is captured by value because the loop changes it while threads run.
    for (size_t t = 0; t < 4; ++t) threads.emplace_back([&, t] { together[t] = run(shard.p, positives[t]); });
    for (auto& t : threads) t.join();
    for (size_t t = 0; t < 4; ++t) EXPECT_TRUE(sameBits(together[t], alone[t])) << positives[t];
}

TEST(ShardEvaluate, PartsAreTheDirectSums) {
    const Problem pr = makeProblem(25, 2, 3);
    ShardPtr shard{makeShard(pr, 0, pr.n)};
    const int64_t n = pr.n, P = 3;
    std::vector<double> state(ix(MARGINFIT_LINEAR_STATE_LENGTH(n, P))), w(3);
    const std::vector<double> center = {0.0, 0.0, 0.0}, z = {0.3, -0.2, 0.05};
    double rho = 0;
    int32_t changes = 0;
    int64_t iterations = 0;
    // One cold round gives a state with duals worth summing. It is used for both labels below,
    // since only the arithmetic of the evaluation matters here.
    ASSERT_EQ(mfShardRound(shard.p, "1", 2.0, 1, 1.0, center.data(), 20, 1e-8, 0, state.data(), &rho, &changes,
                           w.data(), &iterations),
              MF_OK);
    // "5" names no class of the shard: every sample is negative.
    for (const char* positive : {"1", "5"}) {
        const bool none = std::string(positive) == "5";
        double hinge = 0, alphaSum = 0;
        // The 7.0 shows whether the evaluation overwrites v or adds to what is there.
        std::vector<double> v(3, 7.0);
        ASSERT_EQ(mfShardEvaluate(shard.p, positive, 2.0, z.data(), state.data(), rho, &hinge, &alphaSum,
                                  v.data()),
                  MF_OK);
        double h = 0, a = 0;
        std::vector<double> vv(3, 0.0);
        for (int64_t i = 0; i < n; ++i) {
            const double yi = !none && pr.labels[ix(i)] == 1.0 ? 1.0 : -1.0;
            const double zi[3] = {pr.x[ix(i)], pr.x[ix(i + n)], 1.0};
            const double margin = yi * (zi[0] * z[0] + zi[1] * z[1] + zi[2] * z[2]);
            h += std::max(0.0, 1.0 - margin);
            // The stored dual is scaled and has the opposite sign, so alpha is C times -rho * u,
            // clamped to [0, 1]. With C = 2 and rho * u = -0.3, alpha is 0.6.
            const double alpha = 2.0 * std::clamp(-rho * state[ix(P + 2 * n + i)], 0.0, 1.0);
            a += alpha;
            for (int j = 0; j < 3; ++j) vv[ix(j)] += alpha * yi * zi[j];
        }
        EXPECT_NEAR(hinge, h, 1e-12 * h) << positive;
        // The added 1 keeps the tolerance from vanishing when the sum is near 0.
        EXPECT_NEAR(alphaSum, a, 1e-12 * (a + 1)) << positive;
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(v[ix(j)], vv[ix(j)], 1e-12) << positive;
    }
}

TEST(ConsensusStep, IsTheMeanTheDualUpdateAndTheResiduals) {
    const int64_t N = 3, P = 2;
    const std::vector<double> W = {1.0, -2.0, 0.5, 0.25, 3.0, -1.0};
    std::vector<double> U = {0.1, 0.2, -0.3, 0.0, 0.05, -0.1}, z = {0.4, -0.6}, centers(6);
    // The step overwrites U and z, so the expected values need the copies taken here.
    const std::vector<double> U0 = U, zPrev = z;
    const double rho = 0.7, tol = 1e-3;
    mfConsensusReport report{};
    report.size = sizeof report;
    ASSERT_EQ(mfConsensusStep(N, P, W.data(), U.data(), z.data(), rho, tol, centers.data(), &report), MF_OK);
    double rr = 0, ww = 0, uu = 0, zz = 0, dz = 0;
    for (int64_t j = 0; j < P; ++j) {
        double mean = 0;
        for (int64_t i = 0; i < N; ++i) mean += W[ix(i * P + j)] + U0[ix(i * P + j)];
        // For column 0 the W entries 1, 0.5, 3 and the U entries 0.1, -0.3, 0.05 sum to 4.35, and
        // the mean is 1.45. Shard 0 then gets u = 0.1 + 1 - 1.45 = -0.35 and the center 1.45 +
        // 0.35 = 1.8.
        mean /= N;
        EXPECT_NEAR(z[ix(j)], mean, 1e-15);
        zz += mean * mean;
        dz += (mean - zPrev[ix(j)]) * (mean - zPrev[ix(j)]);
        for (int64_t i = 0; i < N; ++i) {
            const size_t k = ix(i * P + j);
            const double u = U0[k] + W[k] - mean;
            EXPECT_NEAR(U[k], u, 1e-15);
            EXPECT_NEAR(centers[k], mean - u, 1e-15);
            rr += (W[k] - mean) * (W[k] - mean);
            ww += W[k] * W[k];
            uu += u * u;
        }
    }
    // The absolute part of both tolerances grows with the square root of the N * P = 6 entries
    // compared.
    const double root = std::sqrt(6.0) * tol;
    EXPECT_NEAR(report.rNorm, std::sqrt(rr), 1e-14);
    // Every shard sees the same movement of z, so its square counts N = 3 times.
    EXPECT_NEAR(report.sNorm, rho * std::sqrt(3.0 * dz), 1e-14);
    EXPECT_NEAR(report.epsPri, root + tol * std::max(std::sqrt(ww), std::sqrt(3.0 * zz)), 1e-16);
    EXPECT_NEAR(report.epsDual, root + tol * rho * std::sqrt(uu), 1e-16);
    EXPECT_EQ(report.met, 0);
    // Agreement and no movement: both residuals are zero and within any tolerance.
    std::vector<double> same = {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, zeroU(6, 0.0), half = {0.5, 0.5};
    // W already agrees with z and U is 0, so z stays at 0.5. With tol 0 both thresholds are 0 as
    // well, so met has to accept equality. The null shows that the centers are optional.
    ASSERT_EQ(mfConsensusStep(N, P, same.data(), zeroU.data(), half.data(), rho, 0.0, nullptr, &report), MF_OK);
    EXPECT_EQ(report.rNorm, 0.0);
    EXPECT_EQ(report.sNorm, 0.0);
    EXPECT_EQ(report.met, 1);
}

TEST(ConsensusTighten, DividesTolUntilTheGapOrTheLimit) {
    int32_t tightenings = 0, done = -1;
    double tol = 1e-2, inner = 1e-4;
    // The gap 1e-3 is above the target 1e-4, so both tolerances are divided by ten and the count
    // goes up by one.
    ASSERT_EQ(mfConsensusTighten(1e-3, 1e-4, &tightenings, &tol, &inner, &done), MF_OK);
    EXPECT_EQ(done, 0);
    EXPECT_EQ(tightenings, 1);
    EXPECT_EQ(tol, 1e-2 / 10.0);
    EXPECT_EQ(inner, 1e-4 / 10.0);
    for (double gap : {1e-4, 1e9}) {  // met; not met, but a target of 0
        // A gap equal to its target counts as met. A target of 0 ends the fit at once however
        // large the gap, so 0 does not ask for an exact solution. Neither case uses up a
        // tightening.
        ASSERT_EQ(mfConsensusTighten(gap, gap == 1e9 ? 0.0 : 1e-4, &tightenings, &tol, &inner, &done), MF_OK);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(tightenings, 1);
    }
    tightenings = 6;
    ASSERT_EQ(mfConsensusTighten(1.0, 1e-4, &tightenings, &tol, &inner, &done), MF_OK);
    EXPECT_EQ(done, 1) << "at most 6 tightenings";
}

struct FitOutcome {
    double objective, gap;
    int rounds;
    std::vector<double> z;
    int polishRounds = 0;    // with a polish target: the rounds of the polish
    double maxRhoRatio = 1;  // adaptive: the largest change of a shard's penalty
};

// A whole consensus fit over shards of contiguous rows, as a host's driver runs it.
// polishTarget > 0: the rounds' state is then polished through the polish functions.
// adaptive: the core's per-shard penalties (mfConsensusStepAdaptive), each step
// checked against its documented arithmetic.
// maxRounds: the polish then starts from wherever the rounds got to.
FitOutcome consensusFit(const Problem& pr, int64_t N, double C, double tol, double gapTarget,
                        double polishTarget = 0, bool adaptive = false, int maxRounds = 20000) {
    std::vector<ShardPtr> shards;
    std::vector<int64_t> sizes;
    for (int64_t i = 0; i < N; ++i) {
        // Integer division makes each shard end where the next begins, so no row is lost or
        // repeated even when N does not divide n: 10 rows in 3 shards give 0-3, 3-6 and 6-10.
        const int64_t begin = pr.n * i / N, end = pr.n * (i + 1) / N;
        shards.push_back(ShardPtr{makeShard(pr, begin, end)});
        sizes.push_back(end - begin);
    }
    const int64_t P = pr.p + 1;
    double rho = 0;
    EXPECT_EQ(mfConsensusRho(C, N, &rho), MF_OK);
    mfConsensusPenalty* penalty = nullptr;
    if (adaptive) {
        EXPECT_EQ(mfConsensusPenaltyCreate(N, P, rho, &penalty), MF_OK);
    }
    std::vector<double> shardRho(ix(N), rho);
    // The shard solves are held a hundred times tighter than the consensus. mfConsensusTighten
    // divides both by ten, so the ratio survives.
    double innerTol = tol / 100;
    std::vector<std::vector<double>> states(ix(N));
    std::vector<double> innerRho(ix(N)), W(ix(N * P)), U(W.size()), centers(W.size(), 0.0), z(ix(P), 0.0);
    std::vector<int32_t> changes(ix(N));
    int32_t tightenings = 0;
    // The gap starts at infinity so that the first finite gap the polish certifies replaces it,
    // even if the rounds ended before any evaluation.
    FitOutcome out{0, std::numeric_limits<double>::infinity(), 0, {}};
    // Collects each shard's hinge sum, alpha sum and v at the current z and combines them into the
    // objective and gap of the whole problem. It uses the states as the last rounds left them, so
    // every state must exist by then.
    auto evaluate = [&] {
        std::vector<double> hinge(ix(N)), alphaSum(ix(N)), v(W.size());
        for (int64_t i = 0; i < N; ++i)
            EXPECT_EQ(mfShardEvaluate(shards[ix(i)].p, "1", C, z.data(), states[ix(i)].data(), innerRho[ix(i)],
                                      &hinge[ix(i)], &alphaSum[ix(i)], v.data() + i * P),
                      MF_OK);
        double dual = 0;
        EXPECT_EQ(mfConsensusObjective(N, P, hinge.data(), alphaSum.data(), v.data(), z.data(), C, &out.objective,
                                       &dual, &out.gap),
                  MF_OK);
    };
    // If the rounds run out, out.rounds ends at maxRounds + 1, and the gap is that of the last
    // evaluation, or infinity if the residuals were never met.
    for (out.rounds = 1; out.rounds <= maxRounds; ++out.rounds) {
        for (int64_t i = 0; i < N; ++i) {
            const size_t k = ix(i);
            // The state's length depends on the shard's sample count, and shards may differ by a
            // row. It is sized once, since later rounds start from its contents.
            if (states[k].empty()) states[k].resize(ix(MARGINFIT_LINEAR_STATE_LENGTH(sizes[k], P)));
            int64_t iterations = 0;
            // All shards use the centers of the previous step, so their order does not matter, but
            // the step below must wait until every W is in place.
            EXPECT_EQ(mfShardRound(shards[k].p, "1", C, N, shardRho[k], centers.data() + i * P, 10, innerTol,
                                   out.rounds > 1, states[k].data(), &innerRho[k], &changes[k], W.data() + i * P,
                                   &iterations),
                      MF_OK)
                << mfLastMessage();
        }
        mfConsensusReport report{};
        report.size = sizeof report;
        if (adaptive) {
            // The step replaces U and the penalties, and its arithmetic can be checked only
            // against the values that went in.
            const std::vector<double> U0 = U, z0 = z, rho0 = shardRho;
            EXPECT_EQ(mfConsensusStepAdaptive(penalty, W.data(), U.data(), z.data(), tol, centers.data(), &report),
                      MF_OK);
            std::vector<int32_t> changed(ix(N));
            EXPECT_EQ(mfConsensusPenaltyGet(penalty, shardRho.data(), changed.data()), MF_OK);
            double rhoSum = 0;
            for (double r : rho0) rhoSum += r;
            for (int64_t j = 0; j < P; ++j) {
                double mean = 0;
                // With unequal penalties z is the average of w + u weighted by each shard's rho;
                // when the penalties are equal this is the plain mean of mfConsensusStep.
                for (int64_t i = 0; i < N; ++i) mean += rho0[ix(i)] * (W[ix(i * P + j)] + U0[ix(i * P + j)]);
                EXPECT_NEAR(z[ix(j)], mean / rhoSum, 1e-12 * (1 + std::abs(z[ix(j)])));
            }
            for (int64_t i = 0; i < N; ++i) {
                const size_t s = ix(i);
                // A power of two of the start, at most one factor 2 a step, 16 changes.
                const double octaves = std::log2(shardRho[s] / rho);
                EXPECT_EQ(octaves, std::round(octaves));
                EXPECT_LE(std::abs(shardRho[s] / rho0[s] - 1.0), 1.0);
                EXPECT_LE(changed[s], 16);
                // Changes up and down cancel in the net ratio but not in the count: up, up, down
                // is one octave after three changes.
                EXPECT_LE(std::abs(octaves), changed[s]);
                // The unscaled dual -rho_i u_i is the same bits whatever rho_i became.
                for (int64_t j = 0; j < P; ++j) {
                    const size_t k = ix(i * P + j);
                    // The grouping matters because the result is compared exactly. Multiplying by
                    // a power of two does not round, so once u itself agrees, rescaling it for a
                    // new penalty cannot change rho times u.
                    const double u = U0[k] + (W[k] - z[ix(j)]);
                    EXPECT_EQ(shardRho[s] * U[k], rho0[s] * u) << "shard " << i << " round " << out.rounds;
                    EXPECT_EQ(centers[k], z[ix(j)] - U[k]);
                }
            }
        } else {
            EXPECT_EQ(mfConsensusStep(N, P, W.data(), U.data(), z.data(), rho, tol, centers.data(), &report),
                      MF_OK);
        }
        // The objective needs another pass over every shard, so it is computed only once the
        // residuals meet tol. If the gap is still too wide, the rounds go on from the same states
        // with the smaller tolerances.
        if (!report.met) continue;
        evaluate();
        int32_t done = 0;
        EXPECT_EQ(mfConsensusTighten(out.gap, gapTarget, &tightenings, &tol, &innerTol, &done), MF_OK);
        if (done) break;
    }
    out.z = z;
    if (penalty) {
        EXPECT_EQ(mfConsensusPenaltyGet(penalty, shardRho.data(), nullptr), MF_OK);
        // Taking the larger of r / rho and its inverse counts a halved penalty as a change by 2,
        // just like a doubled one.
        for (double r : shardRho) out.maxRhoRatio = std::max(out.maxRhoRatio, std::max(r / rho, rho / r));
        mfConsensusPenaltyFree(penalty);
    }
    if (polishTarget <= 0) return out;
    mfPolish* polish = nullptr;
    EXPECT_EQ(mfPolishCreate(N, P, pr.n, C, &polish), MF_OK);
    // The weights are set before any shard is added, and the offset pr.n * i / N is the row where
    // the shard was cut, so weights and samples stay aligned.
    for (int64_t i = 0; i < N && !pr.weights.empty(); ++i)
        EXPECT_EQ(mfPolishSetShardWeights(polish, i, sizes[ix(i)], pr.weights.data() + pr.n * i / N), MF_OK);
    for (int64_t i = 0; i < N; ++i) {
        int64_t k = 0;
        std::vector<double> base(ix(P));
        const mfShard* sh = shards[ix(i)].p;
        // The first call has room for 0 samples and only reports in k how many are free. The
        // arrays are then sized for k and the second call fills them.
        EXPECT_EQ(mfShardPolishStart(sh, "1", C, states[ix(i)].data(), innerRho[ix(i)], 0, &k, nullptr, nullptr,
                                     nullptr, base.data()),
                  MF_OK);
        std::vector<int64_t> free(ix(k));
        std::vector<double> rows(ix(k * P)), alpha(ix(k));
        EXPECT_EQ(mfShardPolishStart(sh, "1", C, states[ix(i)].data(), innerRho[ix(i)], k, &k, free.data(),
                                     rows.data(), alpha.data(), base.data()),
                  MF_OK);
        EXPECT_EQ(mfPolishAddShard(polish, i, k, free.data(), rows.data(), alpha.data(), base.data()), MF_OK);
    }
    // Caps the violators each shard may hand over in one polish round. A shard can find more, and
    // then its total says so.
    const int64_t most = 4 * P;
    // Solves on the free samples, lets every shard evaluate the resulting w, certifies the gap
    // from the sums and adds the violators found. The order is fixed, since each step consumes
    // what the one before it produced.
    for (;;) {
        ++out.polishRounds;
        std::vector<double> w(ix(P));
        EXPECT_EQ(mfPolishSolve(polish, w.data()), MF_OK);
        std::vector<double> sums(ix(3 * N)), v(ix(N * P)), implied(ix(N * P)), violation, bound, rows;
        std::vector<int64_t> counts(ix(N)), totals(ix(N)), violators;
        for (int64_t i = 0; i < N; ++i) {
            int64_t k = 0;
            // The free samples are asked for again in every round, because the violators added at
            // the end of the last one have joined them and the solve has given them new alphas.
            EXPECT_EQ(mfPolishShardFree(polish, i, 0, &k, nullptr, nullptr), MF_OK);
            std::vector<int64_t> free(ix(k));
            std::vector<double> alpha(ix(k));
            EXPECT_EQ(mfPolishShardFree(polish, i, k, &k, free.data(), alpha.data()), MF_OK);
            std::vector<int64_t> vi(ix(most));
            std::vector<double> va(ix(most)), vb(ix(most)), vr(ix(most * P));
            EXPECT_EQ(mfShardPolishEvaluate(shards[ix(i)].p, "1", C, states[ix(i)].data(), innerRho[ix(i)],
                                            w.data(), k, free.data(), alpha.data(), most, sums.data() + 3 * i,
                                            v.data() + i * P, implied.data() + i * P, &totals[ix(i)], vi.data(),
                                            va.data(), vb.data(), vr.data()),
                      MF_OK)
                << mfLastMessage();
            // The total may exceed the room given, and only the first `most` entries were written,
            // so the smaller number limits what is copied. The lists are joined shard by shard,
            // and counts tell where each shard's part ends.
            counts[ix(i)] = std::min(totals[ix(i)], most);
            violators.insert(violators.end(), vi.begin(), vi.begin() + counts[ix(i)]);
            violation.insert(violation.end(), va.begin(), va.begin() + counts[ix(i)]);
            bound.insert(bound.end(), vb.begin(), vb.begin() + counts[ix(i)]);
            rows.insert(rows.end(), vr.begin(), vr.begin() + counts[ix(i)] * P);
        }
        // The solve's w is D^T alpha over every sample, the free ones at the solve's
        // alphas and the rest at their sets' bounds, as the shards' parts add it up:
        // a sample that joined the free ones from its bound counts once.
        for (int64_t j = 0; j < P; ++j) {
            double total = 0, size = 0;
            for (int64_t i = 0; i < N; ++i) {
                total += v[ix(i * P + j)];
                // The tolerance follows the sum of absolute values: large parts of opposite sign
                // may cancel to a small total and still carry their rounding error.
                size += std::abs(v[ix(i * P + j)]);
            }
            EXPECT_NEAR(w[ix(j)], total, 1e-9 * (1 + size))
                << "column " << j << ", polish round " << out.polishRounds;
        }
        double objective = 0, dual = 0, gap = 0;
        EXPECT_EQ(mfPolishCertify(polish, sums.data(), v.data(), implied.data(), w.data(), &objective, &dual,
                                  &gap),
                  MF_OK);
        // Keeps the best certified point, so a polish round that ends with a wider gap than an
        // earlier one does not replace it.
        if (gap < out.gap) {
            out.gap = gap;
            out.objective = objective;
            out.z = w;
        }
        int64_t added = 0;
        if (gap <= polishTarget) break;
        EXPECT_EQ(mfPolishAddViolators(polish, counts.data(), totals.data(), violators.data(), violation.data(),
                                       bound.data(), rows.data(), &added),
                  MF_OK);
        // With nothing added the loop ends even if the target was missed. The returned gap then
        // shows it, which is why callers compare the gap as well.
        if (added == 0) break;
    }
    mfPolishFree(polish);
    return out;
}

// The single-machine fit of the same problem through mfTrain (no scaling, bias).
mfMachineInfo singleMachine(const Problem& pr, double C, double gap, double tol) {
    mfData* data = nullptr;
    EXPECT_EQ(mfDataCreate(pr.n, pr.p, pr.x.data(), MF_COLUMN_MAJOR, &data), MF_OK);
    EXPECT_EQ(mfDataSetLabels(data, pr.labels.data()), MF_OK);
    if (!pr.weights.empty()) {
        EXPECT_EQ(mfDataSetSampleWeights(data, pr.weights.data()), MF_OK);
    }
    mfParams params;
    // The defaults have to come first, since the lines below replace only some of them.
    mfParamsInit(&params);
    params.C = C;
    // The shards get the features as they are. Scaling here would change the regularised problem,
    // and the two objectives could no longer be compared.
    params.scale = 0;
    params.gap = gap;
    params.tol = tol;
    params.threads = 1;
    mfModel* model = nullptr;
    EXPECT_EQ(mfTrain(data, &params, nullptr, &model), MF_OK) << mfLastMessage();
    mfMachineInfo machine{};
    machine.size = sizeof machine;
    EXPECT_EQ(mfModelGetMachine(model, 0, &machine), MF_OK);
    mfModelFree(model);
    mfDataFree(data);
    return machine;
}

TEST(Consensus, FitsReachTheSingleMachineObjectiveWithinTheGap) {
    const Problem pr = makeProblem(300, 4, 5);
    const double C = 0.05, gap = 1e-6;
    // The reference is held to the same gap as the consensus, so the two objectives can be
    // compared at that gap below.
    const mfMachineInfo machine = singleMachine(pr, C, gap, 1e-6);
    ASSERT_LE(machine.gap, gap);

    for (int64_t N : {1, 3}) {
        const FitOutcome fit = consensusFit(pr, N, C, 1e-4, gap);
        EXPECT_LE(fit.gap, gap) << N << " shards, " << fit.rounds << " rounds";
        // Both objectives are certified within their gap of the optimum.
        EXPECT_NEAR(fit.objective, machine.objective, gap * machine.objective) << N << " shards";
        // The objective is the whole problem's at z.
        double hinge = 0;
        for (int64_t i = 0; i < pr.n; ++i) {
            const double yi = pr.labels[ix(i)] == 1.0 ? 1.0 : -1.0;
            // The bias is the last entry of z, after the p feature weights.
            double f = fit.z[ix(pr.p)];
            for (int64_t j = 0; j < pr.p; ++j) f += fit.z[ix(j)] * pr.x[ix(i + pr.n * j)];
            hinge += std::max(0.0, 1.0 - yi * f);
        }
        double zz = 0;
        for (double v : fit.z) zz += v * v;
        // The sum of squares runs over all of z, so the bias is regularised like any other weight.
        EXPECT_NEAR(fit.objective, 0.5 * zz + C * hinge, 1e-12 * fit.objective) << N << " shards";
    }
}

TEST(Consensus, APolishedFitIsTheCertifiedSingleMachineOptimum) {
    const Problem pr = makeProblem(300, 4, 5);
    const double C = 0.05;
    const mfMachineInfo machine = singleMachine(pr, C, MF_GAP_DEFAULT, 0.0);  // polished to 1e-9
    ASSERT_LE(machine.gap, 1e-9);
    ASSERT_EQ(machine.polished, 1);
    for (int64_t N : {1, 3}) {
        // The rounds stop at a loose gap; the polish certifies the optimum.
        const FitOutcome fit = consensusFit(pr, N, C, 1e-4, 5e-4, 1e-9);
        EXPECT_LE(fit.gap, 1e-9) << N << " shards, " << fit.polishRounds << " polish rounds";
        // The tolerance is twice the 1e-9 gap to which each of the two results is certified.
        EXPECT_NEAR(fit.objective, machine.objective, 2e-9 * machine.objective) << N << " shards";
    }
}

// Heavy-tailed word-frequency-like features, standardised: the fixed penalty's
// rounds take 863 (2 shards) and 2384 (4) to their gap (the polish then certifies in
// 2 rounds), and the adaptive one must reach the gap and the single machine's
// certified optimum.
Problem heavyTailed(int64_t n, int64_t p, uint64_t seed) {
    Problem pr{n, p, std::vector<double>(ix(n * p)), std::vector<double>(ix(n))};
    uint64_t s = seed;
    auto uniform = [&s] {
        s = s * 6364136223846793005ULL + 1442695040888963407ULL;
        // The added half keeps the value above 0, which the negative power below needs to stay
        // finite.
        return (static_cast<double>(s >> 11) + 0.5) / 9007199254740992.0;
    };
    for (int64_t i = 0; i < n; ++i) {
        const bool positive = uniform() < 0.4;
        pr.labels[ix(i)] = positive ? 1.0 : 0.0;
        for (int64_t j = 0; j < p; ++j) {
            const bool present = uniform() < (positive ? 0.35 : 0.25);
            // A draw of 1/8 gives 8^(2/3) - 1 = 3, and smaller draws give much larger values. The
            // number is drawn even when the feature is absent, so each feature uses two draws
            // either way.
            const double pareto = std::pow(uniform(), -1.0 / 1.5) - 1.0;
            pr.x[ix(i + n * j)] = present ? pareto * (positive && j % 3 == 0 ? 1.5 : 1.0) : 0.0;
        }
    }
    for (int64_t j = 0; j < p; ++j) {
        double mean = 0, squares = 0;
        for (int64_t i = 0; i < n; ++i) mean += pr.x[ix(i + n * j)];
        mean /= static_cast<double>(n);
        for (int64_t i = 0; i < n; ++i) squares += (pr.x[ix(i + n * j)] - mean) * (pr.x[ix(i + n * j)] - mean);
        const double sd = std::sqrt(squares / static_cast<double>(n));
        // Dividing by sd needs a column that takes at least two different values, since a constant
        // one has sd 0.
        for (int64_t i = 0; i < n; ++i) pr.x[ix(i + n * j)] = (pr.x[ix(i + n * j)] - mean) / sd;
    }
    return pr;
}

TEST(Consensus, AdaptivePenaltiesCertifyTheOptimumOfHeavyTailedData) {
    const Problem pr = heavyTailed(1200, 12, 3);
    const double C = 1.0;
    const mfMachineInfo machine = singleMachine(pr, C, MF_GAP_DEFAULT, 0.0);
    ASSERT_LE(machine.gap, 1e-9);
    for (int64_t N : {2, 4}) {
        const FitOutcome fit = consensusFit(pr, N, C, 1e-4, 5e-4, 1e-9, true);
        EXPECT_LE(fit.gap, 1e-9) << N << " shards, " << fit.rounds << " rounds";
        EXPECT_NEAR(fit.objective, machine.objective, 1e-6 * machine.objective) << N << " shards";
        // A fit could reach the gap with penalties that stayed at their start, so this makes sure
        // that the adaptive path took part.
        EXPECT_GT(fit.maxRhoRatio, 1.0) << "the penalties never moved";
    }
}

// Features whose scales spread over 10^4 (column j times 10^(4 j / (p - 1) - 2)),
// unscaled: the shards' solver barely moves in 25 rounds, and the polish must still
// certify the single machine's optimum from there, its violators joining the free
// samples however many the first round finds.
TEST(Consensus, ThePolishCertifiesSpreadScalesFromAnEarlyCheckpoint) {
    Problem pr = makeProblem(600, 6, 11);
    for (int64_t j = 0; j < pr.p; ++j) {
        // With p = 6 the exponents run -2, -1.2, -0.4, 0.4, 1.2, 2, so the factors go from 0.01 to
        // 100.
        const double scale = std::pow(10.0, 4.0 * static_cast<double>(j) / static_cast<double>(pr.p - 1) - 2.0);
        for (int64_t i = 0; i < pr.n; ++i) pr.x[ix(i + pr.n * j)] *= scale;
    }
    const double C = 1.0;
    const mfMachineInfo machine = singleMachine(pr, C, MF_GAP_DEFAULT, 0.0);
    ASSERT_LE(machine.gap, 1e-9);
    for (int64_t N : {2, 4}) {
        const FitOutcome fit = consensusFit(pr, N, C, 1e-4, 5e-4, 1e-9, false, 25);
        EXPECT_LE(fit.gap, 1e-9) << N << " shards, " << fit.polishRounds << " polish rounds";
        EXPECT_NEAR(fit.objective, machine.objective, 1e-6 * machine.objective) << N << " shards";
    }
}

// Weighted shards: every round, evaluation and polish weighs each sample's hinge, so
// the polished consensus is the weighted single machine's optimum.
TEST(Consensus, WeightedShardsReachTheWeightedOptimum) {
    Problem pr = makeProblem(300, 4, 5);
    pr.weights.resize(ix(pr.n));
    // The weights repeat 0.25, 0.75, 1.25, 1.75, 2.25. None is 0, because a shard would refuse it.
    for (int64_t i = 0; i < pr.n; ++i) pr.weights[ix(i)] = 0.25 + static_cast<double>(i % 5) * 0.5;
    const double C = 0.05;
    const mfMachineInfo machine = singleMachine(pr, C, MF_GAP_DEFAULT, 0.0);
    ASSERT_LE(machine.gap, 1e-9);
    Problem plain = pr;
    plain.weights.clear();
    // Shows that the weights move the optimum by more than a thousandth. Otherwise a consensus
    // that ignored them could pass the comparison below.
    const double unweighted = singleMachine(plain, C, MF_GAP_DEFAULT, 0.0).objective;
    ASSERT_GT(std::fabs(unweighted - machine.objective), 1e-3 * machine.objective);
    for (int64_t N : {1, 3}) {
        const FitOutcome fit = consensusFit(pr, N, C, 1e-4, 5e-4, 1e-9);
        EXPECT_LE(fit.gap, 1e-9) << N << " shards, " << fit.polishRounds << " polish rounds";
        EXPECT_NEAR(fit.objective, machine.objective, 2e-9 * machine.objective) << N << " shards";
    }
    // A shard keeps all its samples: a weight of 0 is refused.
    std::vector<double> x = {1, 2}, labels = {0, 1}, w = {1, 0};
    mfData* data = nullptr;
    ASSERT_EQ(mfDataCreate(2, 1, x.data(), MF_COLUMN_MAJOR, &data), MF_OK);
    ASSERT_EQ(mfDataSetLabels(data, labels.data()), MF_OK);
    ASSERT_EQ(mfDataSetSampleWeights(data, w.data()), MF_OK);
    mfShard* shard = nullptr;
    EXPECT_EQ(mfShardCreate(data, 1, &shard), MF_BAD_INPUT);
    // The message counts samples from 0, so the second one is sample 1.
    EXPECT_NE(std::string(mfLastMessage()).find("sample 1 has weight 0"), std::string::npos) << mfLastMessage();
    mfDataFree(data);
}

TEST(ConsensusPolishInterface, RefusesBadIndicesAndNulls) {
    const Problem pr = makeProblem(10, 2, 1);
    ShardPtr shard{makeShard(pr, 0, pr.n)};
    std::vector<double> state(ix(MARGINFIT_LINEAR_STATE_LENGTH(10, 3)), 0.0), w(3, 0.0), sums(3), v(3), implied(3);
    // The -7 is a mark no successful call would leave, and it shows that a refused call does not
    // write its count.
    int64_t total = -7, k = -7;
    const int64_t repeated[2] = {4, 4};
    const double alpha[2] = {0.01, 0.01};
    // Sample 4 is listed as free twice. Taken as given, its alpha would enter the sums twice, so
    // the call is refused before any output is written.
    EXPECT_EQ(mfShardPolishEvaluate(shard.p, "1", 1.0, state.data(), 1.0, w.data(), 2, repeated, alpha, 0,
                                    sums.data(), v.data(), implied.data(), &total, nullptr, nullptr, nullptr,
                                    nullptr),
              MF_INVALID_ARGUMENT);
    EXPECT_NE(std::string(mfLastMessage()).find("repeated"), std::string::npos);
    EXPECT_EQ(total, -7);
    std::vector<double> base(3);
    // Room for 2 samples is announced but the arrays are null. Null arrays go only with a capacity
    // of 0, the counting call consensusFit makes first.
    EXPECT_EQ(mfShardPolishStart(shard.p, "1", 1.0, state.data(), 1.0, 2, &k, nullptr, nullptr, nullptr,
                                 base.data()),
              MF_INVALID_ARGUMENT);
    EXPECT_EQ(k, -7);
    mfPolish* polish = nullptr;
    EXPECT_EQ(mfPolishCreate(0, 3, 10, 1.0, &polish), MF_INVALID_ARGUMENT);
    ASSERT_EQ(mfPolishCreate(2, 3, 10, 1.0, &polish), MF_OK);
    // With two shards the valid indices are 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(mfPolishAddShard(polish, 2, 0, nullptr, nullptr, nullptr, base.data()), MF_INVALID_ARGUMENT);
    EXPECT_EQ(mfPolishShardFree(polish, -1, 0, &k, nullptr, nullptr), MF_INVALID_ARGUMENT);
    EXPECT_EQ(mfPolishSolve(polish, nullptr), MF_INVALID_ARGUMENT);
    mfPolishFree(polish);
}

TEST(ConsensusInterface, RefusesNullsAndValuesOutOfRangeWritingNothing) {
    const Problem pr = makeProblem(10, 2, 1);
    ShardPtr shard{makeShard(pr, 0, pr.n)};
    std::vector<double> state(ix(MARGINFIT_LINEAR_STATE_LENGTH(10, 3)), 0.0), w(3, 9.0), c(3, 0.0), W(6, 1.0),
        U(6, 0.0), z(3, 0.0);
    // The outputs start at 9 so that any write by a refused call shows in the checks after the
    // loop.
    double rho = 1.0, hinge = 9.0, alphaSum = 9.0, value = 9.0, tol = 9.0, inner = 9.0;
    int32_t changes = 0, tightenings = 0, done = 9;
    int64_t iterations = 99;
    mfConsensusReport report{};
    report.size = sizeof report;
    mfShardInfo info{};
    info.size = sizeof info;
    const double nan = std::nan("");
    // Holds the arguments that stay valid, so each case below changes one thing and the refusal
    // can be traced to it.
    auto round = [&](const mfShard* s, const char* positive, double C, int64_t N, double r, int64_t innerIter,
                     double innerTol, int32_t warm, double* st) {
        return mfShardRound(s, positive, C, N, r, c.data(), innerIter, innerTol, warm, st, &rho, &changes,
                            w.data(), &iterations);
    };
    // Each name must appear in the message of its refused call. The calls share the variables
    // above by reference and run in order, and some leave a bad value behind, so a case that
    // spoils report.size has to follow those that need it valid.
    const std::vector<std::pair<const char*, std::function<int32_t()>>> cases = {
        {"shard", [&] { return round(nullptr, "1", 1, 1, 1, 10, 0, 0, state.data()); }},
        {"positive", [&] { return round(shard.p, nullptr, 1, 1, 1, 10, 0, 0, state.data()); }},
        {"state", [&] { return round(shard.p, "1", 1, 1, 1, 10, 0, 0, nullptr); }},
        {"C", [&] { return round(shard.p, "1", 0, 1, 1, 10, 0, 0, state.data()); }},
        {"nShards", [&] { return round(shard.p, "1", 1, 0, 1, 10, 0, 0, state.data()); }},
        {"rho", [&] { return round(shard.p, "1", 1, 1, nan, 10, 0, 0, state.data()); }},
        {"innerIter", [&] { return round(shard.p, "1", 1, 1, 1, 0, 0, 0, state.data()); }},
        {"innerTol", [&] { return round(shard.p, "1", 1, 1, 1, 10, -1, 0, state.data()); }},
        {"innerRho",
         [&] {
             // The inner rho is an input only for a warm round, so warm is 1 here. A cold round
             // accepts 0, as the first round of the shard test does.
             rho = 0;
             return round(shard.p, "1", 1, 1, 1, 10, 0, 1, state.data());
         }},
        {"v",
         [&] { return mfShardEvaluate(shard.p, "1", 1, z.data(), state.data(), 1, &hinge, &alphaSum, nullptr); }},
        {"C",
         [&] {
             return mfShardEvaluate(shard.p, "1", -1, z.data(), state.data(), 1, &hinge, &alphaSum, w.data());
         }},
        {"data", [&] { return mfShardCreate(nullptr, 1, nullptr); }},
        {"info->size",
         [&] {
             info.size = 8;
             return mfShardGetInfo(shard.p, &info);
         }},
        {"nShards", [&] { return mfConsensusRho(1, 0, &value); }},
        {"C", [&] { return mfConsensusRho(std::numeric_limits<double>::infinity(), 1, &value); }},
        {"U", [&] { return mfConsensusStep(2, 3, W.data(), nullptr, z.data(), 1, 0, nullptr, &report); }},
        {"tol", [&] { return mfConsensusStep(2, 3, W.data(), U.data(), z.data(), 1, nan, nullptr, &report); }},
        {"P", [&] { return mfConsensusStep(2, 0, W.data(), U.data(), z.data(), 1, 0, nullptr, &report); }},
        {"report->size",
         [&] {
             report.size = 4;
             return mfConsensusStep(2, 3, W.data(), U.data(), z.data(), 1, 0, nullptr, &report);
         }},
        {"alphaSum",
         [&] {
             return mfConsensusObjective(1, 3, &hinge, nullptr, w.data(), z.data(), 1, &value, &value, &value);
         }},
        {"gapTarget", [&] { return mfConsensusTighten(1, nan, &tightenings, &tol, &inner, &done); }},
        {"tightenings",
         [&] {
             tightenings = -1;
             return mfConsensusTighten(1, 0, &tightenings, &tol, &inner, &done);
         }},
    };
    for (const auto& [name, call] : cases) {
        // The call comes first because mfLastMessage is read right after it, before another call
        // can replace the text.
        EXPECT_EQ(call(), MF_INVALID_ARGUMENT) << name;
        EXPECT_NE(std::string(mfLastMessage()).find(name), std::string::npos) << mfLastMessage();
    }
    EXPECT_EQ(iterations, 99);
    EXPECT_EQ(w, std::vector<double>(3, 9.0));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(U, std::vector<double>(6, 0.0));
    EXPECT_EQ(z, std::vector<double>(3, 0.0));
    // Neither rho nor tightenings is among these checks, because cases above assign them on
    // purpose.
    EXPECT_EQ((std::vector<double>{hinge, alphaSum, value, tol, inner}), (std::vector<double>(5, 9.0)));
    EXPECT_EQ(done, 9);

    // Data the shard cannot be made from.
    mfData* data = nullptr;
    ASSERT_EQ(mfDataCreate(10, 2, pr.x.data(), MF_COLUMN_MAJOR, &data), MF_OK);
    mfShard* out = nullptr;
    EXPECT_EQ(mfShardCreate(data, 1, &out), MF_BAD_INPUT) << "no labels";
    mfDataFree(data);
    // Data without columns can be created, and whether a shard can be made of it depends on the
    // bias: without one there is nothing to fit, and with one a single column remains.
    ASSERT_EQ(mfDataCreate(3, 0, nullptr, MF_COLUMN_MAJOR, &data), MF_OK);
    ASSERT_EQ(mfDataSetLabels(data, pr.labels.data()), MF_OK);
    EXPECT_EQ(mfShardCreate(data, 0, &out), MF_BAD_INPUT) << "no columns";
    EXPECT_EQ(mfShardCreate(data, 1, &out), MF_OK) << "the bias column alone";
    mfShardFree(out);
    mfDataFree(data);
    // The labels are 0 or 1, so a shard has at most classes 0 and 1, and an index past them gives
    // null instead of a name.
    EXPECT_EQ(mfShardClassName(shard.p, 2), nullptr);
}

}  // namespace
