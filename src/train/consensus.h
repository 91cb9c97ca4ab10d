// Consensus ADMM over shards of rows: the arithmetic of one shard's round and of the
// driver's step between rounds, for hosts that ship shards to other processes or
// machines and only move weight vectors between them.
//
// The problem is the package's linear SVM, 1/2 |w|^2 + C sum hinge, divided by C and
// split over N shards as  sum_i ( sum hinge_i(w_i) + (lambda / N) |w_i|^2 ),  w_i = z,
// lambda = 1 / (2C), in scaled form with the consensus penalty rho:
//   shard i:  lineariadmm mode 2 with lambda / N, centre z - u_i and centre weight rho,
//             warm-started from its last state, at most innerIter iterations, its own
//             rho on the machines' schedule (balancedRho after a round that ended at
//             its limit, u rescaled, at most kMaxRhoChanges changes); mu = kMuMargin
//             rho_i lmax(Z_i^T Z_i).
//   driver:   z = (sum over shards in order of (w_i + u_i)) / N, u_i += w_i - z;
//             r = |(w_i - z)_i|, s = rho sqrt(N) |z - z_prev|,
//             eps_pri = sqrt(N P) tol + tol max(|(w_i)_i|, sqrt(N) |z|),
//             eps_dual = sqrt(N P) tol + tol rho |(u_i)_i|.
//   gap:      when r <= eps_pri and s <= eps_dual, the objective at z and the dual
//             bound of alpha = C min(max(-rho_i u_i, 0), 1) (the shards' solver duals)
//             decide: a relative gap above the target divides tol and the shards' tol
//             by 10 (at most kMaxTighten times) and the rounds go on.
//
// Every sum is an ascending loop, over shards in shard order, so the numbers depend
// on the split into shards only, never on where or when a shard's round ran.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "data.h"
#include "rows.h"

namespace marginfit::train {

// rho "auto": 16 lambda / N. Measured, the best fixed multiple of lambda / N lies
// between about 2 and 32 on the problems tried; 16 is within a factor of two of the
// best rounds on both ends, and balancing the consensus residuals moved rho the
// wrong way on both.
inline constexpr double kConsensusRhoOverLambda = 16.0;

double consensusRho(double C, int64_t N);

// One shard's rows, prepared once: Z (n x P column-major, the features as given and
// a column of ones for the bias), lmax(Z^T Z) and the classes of its labels. The
// labels and Dt of each positive class are made on first use and kept; several
// threads may run rounds of one shard at once.
class Shard {
public:
    Shard(const DataView& data, bool bias);

    int64_t n = 0, p = 0, P = 0;
    bool bias = false;
    double lambdaMax = 1.0;
    std::vector<double> Z;  // n x P column-major; empty for sparse data, whose
    Csr sparseZ;            // rows are kept sparse instead
    Classes classes;
    // The data's sample weights c_i (n, each positive), or empty: sample i's C is C c_i
    // in every round, evaluation and polish.
    std::vector<double> factors;

    bool sparse() const { return sparseZ.n > 0; }

    struct Problem {
        std::vector<double> y;   // +1 for the positive class, else -1
        std::vector<double> Dt;  // P x n (dense data)
    };
    // The rows d_i = y_i z_i of a problem.
    LabelledRows rows(const Problem& problem) const {
        const LabelledRows D = sparse() ? LabelledRows::sparse(sparseZ, problem.y.data())
                                        : LabelledRows::dense(problem.Dt.data(), n, P);
        return D.weighted(factors.empty() ? nullptr : factors.data());
    }
    // positive: a class index of this shard, or -1 when it holds no such class
    // (every sample is then negative).
    const Problem& problem(int32_t positive) const;

private:
    mutable std::mutex mutex_;
    mutable std::map<int32_t, Problem> problems_;  // nodes never move: references stay valid
};

struct RoundSettings {
    double C = 1.0;
    int64_t N = 1;     // shards of the consensus
    double rho = 1.0;  // the consensus penalty, the centre's weight
    int64_t innerIter = 10;
    double innerTol = 1e-6;
};

// The shard's carry from round to round: the solver's state (MARGINFIT_LINEAR_STATE_LENGTH
// doubles), its own rho and the schedule's changes so far. warm false: the first
// round, a cold start at kInitialRho.
struct ShardCarry {
    std::vector<double> state;
    double rho = 0;
    int changes = 0;
    bool warm = false;
};

// One round of one shard from `carry` (updated) with the given centre (P values);
// the shard's w (P) and the iterations it ran.
void shardRound(const Shard& shard, int32_t positive, const RoundSettings& s, const double* center,
                ShardCarry& carry, std::vector<double>& w, int64_t& iterations);

// The shard's parts of the objective and the dual bound at z from its state and rho:
// the hinge sum, the sum of the dual estimates and v = D^T alpha (P values, written).
void shardEvaluate(const Shard& shard, int32_t positive, double C, const double* z, const double* state,
                   double rho, double& hinge, double& alphaSum, double* v);

struct Residuals {
    double rNorm = 0, epsPri = 0, sNorm = 0, epsDual = 0;
    bool met = false;
};

// The driver's step: W and U are N x P row-major (shard i's w_i, u_i in row i), z (P)
// holds z_prev on entry and the new z on return, U is updated; centers (N x P, or
// null) receives z - u_i for the next round.
Residuals consensusStep(int64_t N, int64_t P, const double* W, double* U, double* z, double rho, double tol,
                        double* centers);

// Objective 1/2 |z|^2 + C hinge and the dual bound from the shards' parts (hinge and
// alphaSum N values, v N x P row-major), summed in shard order.
void consensusObjective(int64_t N, int64_t P, const double* hinge, const double* alphaSum, const double* v,
                        const double* z, double C, double& objective, double& dual, double& gap);

// The adaptive consensus penalty: one rho_i per shard, chosen from the shard's own
// curvature estimates (the curvature rule of adaptive consensus ADMM, Xu et al. 2017).
// Every kPenaltyEvery steps, shard i compares its changes since the last look:
//   alpha_i from d(lambda_hat_i) against d(w_i), lambda_hat_i = -rho_i (u_i + w_i - z_prev)
//           (the subgradient of the shard's objective at w_i),
//   beta_i  from d(lambda_i) against -d(z), lambda_i = -rho_i u_i,
// each the hybrid of the steepest-descent and minimum-gradient Barzilai-Borwein
// ratios, trusted when the two differences correlate by more than
// kPenaltyCorrelation; the estimate is sqrt(alpha_i beta_i) (or the one trusted).
// rho_i then moves by one factor of two towards it when it lies a factor sqrt(2) or
// more away, at most kPenaltyMaxChanges times a shard, so the penalties are constant
// after finitely many rounds and the fixed-penalty convergence applies from there. A
// power of two makes the rescaled dual u_i rho_old / rho_new exact. z is the
// rho-weighted mean, the residuals s = sqrt(sum rho_i^2) |z - z_prev| and
// eps_dual = sqrt(N P) tol + tol |(rho_i u_i)_i|.
inline constexpr int kPenaltyEvery = 4;
inline constexpr int kPenaltyMaxChanges = 16;
inline constexpr double kPenaltyCorrelation = 0.2;

class ConsensusPenalty {
public:
    ConsensusPenalty(int64_t N, int64_t P, double rho);

    int64_t N = 0, P = 0;
    std::vector<double> rho;   // per shard, for the next round
    std::vector<int> changes;  // per shard
    int64_t steps = 0;

    // The step of consensusStep with the shards' own penalties, then (every
    // kPenaltyEvery steps) their adaptation, U rescaled; centers (or null) from the
    // adapted U. The residuals are those of the penalties the round ran with.
    Residuals step(const double* W, double* U, double* z, double tol, double* centers);

private:
    bool haveReference_ = false;
    std::vector<double> w0_, lambdaHat0_, lambda0_, z0_;
};

// After a round whose residuals met their tolerances: true when the fit is done (the
// gap target is 0 or met, or tol was already tightened kMaxTighten times); otherwise
// tol and innerTol are divided by 10 and tightenings counts one more.
bool consensusTighten(double gap, double target, int& tightenings, double& tol, double& innerTol);

}  // namespace marginfit::train
