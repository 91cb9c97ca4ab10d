// Consensus ADMM over shards (see consensus.h).
#include "consensus.h"
#include "weights.h"

#include <marginfit.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "error.h"
#include "machine.h"
#include "prepare.h"

namespace marginfit::train {

namespace {

double norm(const double* a, int64_t count) {
    double sum = 0.0;
    for (int64_t k = 0; k < count; ++k) sum = sum + a[k] * a[k];
    return std::sqrt(sum);
}

}  // namespace

// With C = 1 and N = 4, lambda is 0.5, lambda / N is 0.125 and the penalty is 2.
double consensusRho(double C, int64_t N) {
    return kConsensusRhoOverLambda * (1.0 / (2.0 * C) / static_cast<double>(N));
}

// Rejects unusable data before the costly work, then prepares what does not depend on the choice
// of positive class, so the labels of each class can be added later by problem().
Shard::Shard(const DataView& data, bool withBias) {
    if (!data.labelled()) fail(Status::BadInput, named(data.source, "no labels: a shard needs labelled data"));
    n = data.n;
    p = data.p;
    bias = withBias;
    P = p + (bias ? 1 : 0);
    if (n == 0) fail(Status::BadInput, named(data.source, "no samples: a shard needs at least one"));
    if (P == 0) fail(Status::BadInput, named(data.source, "no features"));
    classes = findClasses(data);
    if (data.weighted()) {
        // A shard cannot leave a sample out (the driver's indices name them all): a
        // sample of weight 0 stays out of the shard.
        checkSampleWeights(data.source, data.weight.data(), n);
        for (int64_t i = 0; i < n; ++i)
            if (!(data.weight[static_cast<size_t>(i)] > 0.0))
                fail(Status::BadInput,
                     named(data.source, "sample " + std::to_string(i) +
                                            " has weight 0: a shard's samples need positive weights "
                                            "(leave it out of the shard)"));
        // Weights that are all 1 leave factors empty, so such a shard takes the same unweighted
        // path as data without weights.
        if (!allOnes(data.weight)) factors = data.weight;
    }
    if (data.sparse()) {
        checkSparseSize(data.source, n, P, false);
        sparseZ = scaledRows(data, Scaling{}, bias);
        // Labels are +1 or -1, so flipping the sign of a row leaves Z^T Z unchanged: one
        // eigenvalue serves each positive class.
        lambdaMax = largestEigenvalueGram(sparseZ);
    } else {
        checkLinearSize(data.source, n, P);
        Z = scaledMatrix(data, Scaling{}, bias);
        lambdaMax = largestEigenvalueGram(Z.data(), n, P);
    }
}

const Shard::Problem& Shard::problem(int32_t positive) const {
    // Made under the lock: a second thread asking for the same class waits for it
    // rather than building a copy of its own.
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = problems_.find(positive);
    if (found != problems_.end()) return found->second;
    Problem made;
    made.y.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i)
        made.y[static_cast<size_t>(i)] = classes.of[static_cast<size_t>(i)] == positive ? 1.0 : -1.0;
    // Only dense data gets Dt. For sparse data rows() combines sparseZ with the pointer to y, so
    // the cached y has to outlive the rows built from it.
    if (!sparse()) made.Dt = labelScaledTranspose(Z.data(), n, P, made.y.data());
    return problems_.emplace(positive, std::move(made)).first->second;
}

// Runs the solver from the carry, writes the new state back into it, and may then move the shard's
// own rho for the next round. A carry belongs to one shard and one positive class, since its state
// is laid out for that n and P and holds that problem's duals.
void shardRound(const Shard& shard, int32_t positive, const RoundSettings& s, const double* center,
                ShardCarry& carry, std::vector<double>& w, int64_t& iterations) {
    const Shard::Problem& problem = shard.problem(positive);
    const int64_t n = shard.n, P = shard.P;
    const size_t length = static_cast<size_t>(MARGINFIT_LINEAR_STATE_LENGTH(n, P));
    // The state is sized even for a cold start because the solver writes its final state there. A
    // warm carry keeps its buffer, its rho and its count of changes.
    if (!carry.warm) {
        carry.state.assign(length, 0.0);
        carry.rho = kInitialRho;
        carry.changes = 0;
    }
    const int32_t n32 = static_cast<int32_t>(n), P32 = static_cast<int32_t>(P);
    const int32_t mode = 2;
    // Each shard takes 1/N of the regularizer, so the N shards together add up to the whole. With
    // C = 0.5 and N = 4, lambda is 1 and each shard gets 0.25.
    const double lambda = 1.0 / (2.0 * s.C) / static_cast<double>(s.N);
    double rho = carry.rho;
    // The step bound scales with the shard's rho, which can change between rounds, so mu is worked
    // out afresh each time.
    const double mu = kMuMargin * rho * shard.lambdaMax;
    const double tol = s.innerTol;

    lbSolverControl ctl{};
    ctl.size = sizeof ctl;
    // The centre moves every round, so the last round's stopping test says nothing
    // about this one.
    ctl.freshTest = 1;
    ctl.maxIter = s.innerIter;
    // On a warm round the start and final states are the same buffer, so two rounds must not share
    // one carry at the same time.
    ctl.warmStart = carry.warm ? carry.state.data() : nullptr;
    ctl.finalState = carry.state.data();
    ctl.center = center;
    ctl.centerWeight = s.rho;
    ctl.sampleWeight = shard.factors.empty() ? nullptr : shard.factors.data();
    lbSolverReport rep{};
    rep.size = sizeof rep;
    w.assign(static_cast<size_t>(P), 0.0);
    if (shard.sparse()) {
        const Csr& Z = shard.sparseZ;
        lineariadmmcsr(&n32, &P32, Z.start.data(), Z.column.data(), Z.value.data(), problem.y.data(), &mu, &lambda,
                       &rho, &mode, &tol, w.data(), &ctl, &rep);
    } else {
        lineariadmmctl(&n32, &P32, shard.Z.data(), problem.y.data(), problem.Dt.data(), &mu, &lambda, &rho, &mode,
                       &tol, w.data(), &ctl, &rep);
    }
    // The carry turns warm only after checkRan returns. If it throws in a first round, the next
    // call still starts cold from a zeroed state.
    checkRan(rep, Solver::Linearized);
    carry.warm = true;
    iterations = rep.iterations;
    // Only a round that ended without meeting its stopping rule may move rho. The scaled dual u
    // starts at offset P + 2n of the state and is handed over with rho, because the pair must stay
    // consistent: the dual estimate uses their product.
    const bool ruleHeld = rep.status == LB_STATUS_CONVERGED || rep.status == LB_STATUS_UNCHANGED;
    if (!ruleHeld && carry.changes < kMaxRhoChanges &&
        rebalance(false, rep, carry.rho, carry.state.data() + P + 2 * n, n))
        ++carry.changes;
}

// The rho passed in has to be the one that state's u is scaled by, which after shardRound is
// carry.rho and not the consensus penalty; otherwise the estimates -rho u are off by the ratio of
// the two.
void shardEvaluate(const Shard& shard, int32_t positive, double C, const double* z, const double* state,
                   double rho, double& hinge, double& alphaSum, double* v) {
    const Shard::Problem& problem = shard.problem(positive);
    const int64_t n = shard.n, P = shard.P;
    // objectiveParts adds into v, so it is cleared first.
    std::fill(v, v + P, 0.0);
    objectiveParts(shard.rows(problem), z, state + P + 2 * n, rho, C, hinge, alphaSum, v);
}

// For N = 2, P = 1, W = (1, 3) and U = (0, 0), the new z is 2, the distances are (-1, 1), U
// becomes (-1, 1) and the next centres z - u_i are (3, 1). N must be at least 1, as the sum starts
// from shard 0.
Residuals consensusStep(int64_t N, int64_t P, const double* W, double* U, double* z, double rho, double tol,
                        double* centers) {
    const size_t NP = static_cast<size_t>(N * P);
    std::vector<double> next(static_cast<size_t>(P));
    for (int64_t j = 0; j < P; ++j) {
        double total = W[j] + U[j];
        for (int64_t i = 1; i < N; ++i) total = total + (W[i * P + j] + U[i * P + j]);
        next[static_cast<size_t>(j)] = total / static_cast<double>(N);
    }
    std::vector<double> change(static_cast<size_t>(P)), apart(NP);
    // Taken while z still holds the previous value; the copy into z below would make the change
    // zero.
    for (int64_t j = 0; j < P; ++j) change[static_cast<size_t>(j)] = next[static_cast<size_t>(j)] - z[j];
    for (int64_t i = 0; i < N; ++i)
        for (int64_t j = 0; j < P; ++j) {
            const size_t k = static_cast<size_t>(i * P + j);
            apart[k] = W[k] - next[static_cast<size_t>(j)];
            U[k] = U[k] + apart[k];
        }
    std::copy(next.begin(), next.end(), z);
    if (centers)
        for (int64_t i = 0; i < N; ++i)
            for (int64_t j = 0; j < P; ++j) centers[i * P + j] = z[j] - U[i * P + j];

    const double rootN = std::sqrt(static_cast<double>(N));
    const double root = std::sqrt(static_cast<double>(N * P)) * tol;
    Residuals r;
    // The tolerances use the new z and the updated U, so this has to follow both updates.
    r.rNorm = norm(apart.data(), N * P);
    r.sNorm = rho * rootN * norm(change.data(), P);
    r.epsPri = root + tol * std::max(norm(W, N * P), rootN * norm(z, P));
    r.epsDual = root + (tol * rho) * norm(U, N * P);
    r.met = r.rNorm <= r.epsPri && r.sNorm <= r.epsDual;
    return r;
}

namespace {

// The hybrid Barzilai-Borwein curvature of d(lambda) against d(x) and their
// correlation; correlation 0 when the pair says nothing (no movement, or a negative
// curvature that a convex function cannot have).
struct Curvature {
    double value = 0, correlation = 0;
};

// With dX = (1, 0) and dLambda = (1, 2), steepest is 5 and minimum is 1; twice 1 does not exceed
// 5, so the value is 5 - 0.5 = 4.5 and the correlation about 0.45. With dLambda = (2, 0) both
// ratios are 2, which gives 2 with correlation 1.
Curvature curvature(const std::vector<double>& dLambda, const std::vector<double>& dX) {
    const int64_t P = static_cast<int64_t>(dX.size());
    const double xl = dot(dX.data(), dLambda.data(), P), ll = dot(dLambda.data(), dLambda.data(), P),
                 xx = dot(dX.data(), dX.data(), P);
    Curvature c;
    // Written as negated comparisons so that NaN is turned away too, and placed before the
    // divisions so that no divisor is zero.
    if (!(xl > 0.0) || !(ll > 0.0) || !(xx > 0.0)) return c;
    const double steepest = ll / xl, minimum = xl / xx;
    c.value = 2.0 * minimum > steepest ? minimum : steepest - minimum / 2.0;
    // Separate roots avoid forming ll * xx, which could overflow or underflow where the quotient
    // is ordinary.
    c.correlation = xl / (std::sqrt(ll) * std::sqrt(xx));
    return c;
}

}  // namespace

ConsensusPenalty::ConsensusPenalty(int64_t shards, int64_t columns, double initial)
    : N(shards), P(columns), rho(static_cast<size_t>(shards), initial), changes(static_cast<size_t>(shards), 0) {}

// Takes the weighted consensus step, measures residuals with the penalties just used, and only
// then adapts them. The shards' next round must use the rho left here, since U and the centres are
// already scaled to it.
Residuals ConsensusPenalty::step(const double* W, double* U, double* z, double tol, double* centers) {
    const size_t NP = static_cast<size_t>(N * P);
    std::vector<double> zPrev(z, z + P), next(static_cast<size_t>(P));
    double rhoSum = 0.0, rhoSquares = 0.0;
    for (int64_t i = 0; i < N; ++i) {
        rhoSum = rhoSum + rho[static_cast<size_t>(i)];
        rhoSquares = rhoSquares + rho[static_cast<size_t>(i)] * rho[static_cast<size_t>(i)];
    }
    for (int64_t j = 0; j < P; ++j) {
        // With penalties (1, 3) and w + u = (2, 6), the mean is (2 + 18) / 4 = 5.
        double total = rho[0] * (W[j] + U[j]);
        for (int64_t i = 1; i < N; ++i)
            total = total + rho[static_cast<size_t>(i)] * (W[i * P + j] + U[i * P + j]);
        next[static_cast<size_t>(j)] = total / rhoSum;
    }
    std::vector<double> change(static_cast<size_t>(P)), apart(NP), lambdaHat(NP), lambda(NP);
    for (int64_t j = 0; j < P; ++j)
        change[static_cast<size_t>(j)] = next[static_cast<size_t>(j)] - zPrev[static_cast<size_t>(j)];
    for (int64_t i = 0; i < N; ++i) {
        const double r = rho[static_cast<size_t>(i)];
        for (int64_t j = 0; j < P; ++j) {
            const size_t k = static_cast<size_t>(i * P + j);
            // Needs the dual from before this step and the previous z, so it comes ahead of the
            // update of U[k] and reads the saved copy.
            lambdaHat[k] = -r * (U[k] + (W[k] - zPrev[static_cast<size_t>(j)]));
            apart[k] = W[k] - next[static_cast<size_t>(j)];
            U[k] = U[k] + apart[k];
            lambda[k] = -r * U[k];
        }
    }
    std::copy(next.begin(), next.end(), z);

    const double rootN = std::sqrt(static_cast<double>(N));
    const double root = std::sqrt(static_cast<double>(N * P)) * tol;
    Residuals res;
    res.rNorm = norm(apart.data(), N * P);
    res.sNorm = std::sqrt(rhoSquares) * norm(change.data(), P);
    res.epsPri = root + tol * std::max(norm(W, N * P), rootN * norm(z, P));
    res.epsDual = root + tol * norm(lambda.data(), N * P);
    res.met = res.rNorm <= res.epsPri && res.sNorm <= res.epsDual;

    ++steps;
    // The first step only records a reference. Comparisons then happen at steps that are multiples
    // of kPenaltyEvery: with 4, at steps 4, 8 and so on, so the first one spans three steps and
    // later ones four.
    if (!haveReference_ || steps % kPenaltyEvery == 0) {
        if (haveReference_) {
            std::vector<double> dLambdaHat(static_cast<size_t>(P)), dW(dLambdaHat.size()),
                dLambda(dLambdaHat.size()), dZ(dLambdaHat.size());
            // Old minus new on purpose: the rule compares d(lambda) with -d(z).
            for (int64_t j = 0; j < P; ++j) dZ[static_cast<size_t>(j)] = z0_[static_cast<size_t>(j)] - z[j];
            for (int64_t i = 0; i < N; ++i) {
                const size_t s = static_cast<size_t>(i);
                // A shard that has used up its changes keeps its penalty for good, while the
                // others may still adapt.
                if (changes[s] >= kPenaltyMaxChanges) continue;
                for (int64_t j = 0; j < P; ++j) {
                    const size_t k = static_cast<size_t>(i * P + j), jj = static_cast<size_t>(j);
                    dLambdaHat[jj] = lambdaHat[k] - lambdaHat0_[k];
                    dW[jj] = W[k] - w0_[k];
                    dLambda[jj] = lambda[k] - lambda0_[k];
                }
                const Curvature a = curvature(dLambdaHat, dW), b = curvature(dLambda, dZ);
                const bool aHolds = a.correlation > kPenaltyCorrelation,
                           bHolds = b.correlation > kPenaltyCorrelation;
                // Without a trusted correlation on either side the estimate means little, so the
                // penalty stays.
                if (!aHolds && !bHolds) continue;
                const double estimate = aHolds && bHolds ? std::sqrt(a.value) * std::sqrt(b.value)
                                                         : (aHolds ? a.value : b.value);
                if (!std::isfinite(estimate)) continue;
                const double ratio = estimate / rho[s];
                // Only one factor of two per look, however far away the estimate is. From rho = 1,
                // an estimate of 10 gives 2, one of 0.6 gives 0.5, and one of 1.3 changes nothing.
                const double factor = ratio >= std::sqrt(2.0) ? 2.0 : (ratio <= std::sqrt(0.5) ? 0.5 : 1.0);
                if (factor == 1.0) continue;
                const double moved = rho[s] * factor;
                // Keeps rho positive and finite: doubling could overflow and halving could
                // underflow to zero, which would break the weighted mean.
                if (!std::isfinite(moved) || !(moved > 0.0)) continue;
                // Exact: a power of two; lambda_i = -rho_i u_i is unchanged.
                const double scale = 1.0 / factor;
                for (int64_t j = 0; j < P; ++j) U[i * P + j] = U[i * P + j] * scale;
                rho[s] = moved;
                ++changes[s];
            }
        }
        // The reference is renewed for all shards, including those whose penalty did not move. The
        // stored lambda values are products of rho and u, so a rescaling does not disturb the next
        // comparison.
        w0_.assign(W, W + NP);
        lambdaHat0_ = lambdaHat;
        lambda0_ = lambda;
        z0_.assign(z, z + P);
        haveReference_ = true;
    }
    // Comes after the adaptation, so that the centres use the rescaled U.
    if (centers)
        for (int64_t i = 0; i < N; ++i)
            for (int64_t j = 0; j < P; ++j) centers[i * P + j] = z[j] - U[i * P + j];
    return res;
}

// The shards' v are added first and squared once in objectiveAndGap. The squared norm of a sum is
// not the sum of squared norms, so per-shard dual values could not simply be added.
void consensusObjective(int64_t N, int64_t P, const double* hinge, const double* alphaSum, const double* v,
                        const double* z, double C, double& objective, double& dual, double& gap) {
    double h = 0.0, a = 0.0;
    std::vector<double> vs(static_cast<size_t>(P), 0.0);
    for (int64_t i = 0; i < N; ++i) {
        h = h + hinge[i];
        a = a + alphaSum[i];
        for (int64_t j = 0; j < P; ++j) vs[static_cast<size_t>(j)] = vs[static_cast<size_t>(j)] + v[i * P + j];
    }
    objectiveAndGap(z, P, h, a, vs.data(), C, objective, dual, gap);
}

// An infinite gap counts as above a finite target, so it also tightens until the limit. With tol
// 1e-4 and innerTol 1e-6, one call that returns false leaves 1e-5 and 1e-7.
bool consensusTighten(double gap, double target, int& tightenings, double& tol, double& innerTol) {
    if (target == 0.0 || gap <= target || tightenings >= kMaxTighten) return true;
    tol = tol / 10.0;
    innerTol = innerTol / 10.0;
    ++tightenings;
    return false;
}

}  // namespace marginfit::train
