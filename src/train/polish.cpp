// Polishing a loose linear SVM solution (see polish.h).
#include "polish.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/QR>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "rows.h"

namespace marginfit::train {

namespace {

// Coordinate descent stops when no projected gradient (in margin units) exceeds this.
constexpr double kGradientTol = 1e-10;
constexpr int64_t kWarmSweeps = 30;
// Beyond kMaxActiveSet free samples: this many more sweeps, after which the samples
// they left at a bound are held there.
constexpr int64_t kShrinkSweeps = 100;
constexpr double kWarmGradientTol = 1e-4;
// The exact solve is a k x k system over the samples left strictly inside the box.
constexpr int64_t kMaxExact = 3000;
// Up to this many free samples the restricted QP is solved by an active-set method on
// its k x k matrix; beyond, by coordinate descent.
constexpr int64_t kMaxActiveSet = 1500;
// The active-set method's ridge, relative to the mean diagonal, keeps every
// subproblem positive definite; the exact solve afterwards removes its bias.
constexpr double kRidge = 1e-10;
// A bound is released when its gradient points inwards by more than this.
constexpr double kReleaseTol = 1e-11;

// w = base + D^T alpha, from base (or 0.0) in ascending sample order.
void weightsOf(const LabelledRows& D, const std::vector<double>& alpha, std::vector<double>& w,
               const double* base) {
    if (base)
        std::copy(base, base + D.P(), w.begin());
    else
        std::fill(w.begin(), w.end(), 0.0);
    for (int64_t i = 0; i < D.n(); ++i)
        if (alpha[static_cast<size_t>(i)] != 0.0) D.addScaled(w.data(), i, alpha[static_cast<size_t>(i)]);
}

struct Problem {
    LabelledRows D;
    double C;
    double target, beat;
    const double* base = nullptr;  // weights of samples outside D (gathered rows), or none
};

class Attempt {
public:
    Attempt(const Problem& pr, double& budget) : pr_(pr), budget_(budget) {}

    // Rounds from the sets `set` and the starting values of the free samples in alpha.
    PolishResult run(std::vector<char> set, std::vector<double> alpha);

    // The restricted QP over every sample of the problem, all free.
    void solveAll(std::vector<double>& alpha, std::vector<double>& w);
    void solveFree(std::vector<int64_t>& F, std::vector<char>* set, std::vector<double>& alpha,
                   std::vector<double>& w);

private:
    void descend(const std::vector<int64_t>& F, std::vector<double>& alpha, std::vector<double>& w,
                 int64_t maxSweeps, double gradientTol);
    bool activeSet(const std::vector<int64_t>& F, std::vector<double>& alpha, const std::vector<double>& w);
    bool solveExactly(const std::vector<int64_t>& F, std::vector<double>& alpha);
    Eigen::MatrixXd gramOf(const std::vector<int64_t>& rows) const;
    // d_i . v - 1 for every sample i of rows.
    Eigen::VectorXd marginGaps(const std::vector<int64_t>& rows, const std::vector<double>& v) const;

    const Problem& pr_;
    double& budget_;
};

void Attempt::descend(const std::vector<int64_t>& F, std::vector<double>& alpha, std::vector<double>& w,
                      int64_t maxSweeps, double gradientTol) {
    const LabelledRows& D = pr_.D;
    const int64_t P = D.P();
    const double C = pr_.C;
    std::vector<double> diag(F.size()), zeroed(D.expandsIntoScratch() ? static_cast<size_t>(P) : 0);
    for (size_t k = 0; k < F.size(); ++k) {
        diag[k] = D.dot(F[k], D.expand(F[k], zeroed.data()));
        D.clear(F[k], zeroed.data());
    }
    const double sweepWork = 2.0 * static_cast<double>(F.size()) * static_cast<double>(P);
    for (int64_t sweep = 0; sweep < maxSweeps && budget_ > 0.0; ++sweep) {
        double largest = 0.0;
        for (size_t k = 0; k < F.size(); ++k) {
            const int64_t i = F[k];
            double& a = alpha[static_cast<size_t>(i)];
            const double Ci = D.bound(i, C);
            const double g = D.dot(i, w.data()) - 1.0;
            const double projected = a <= 0.0 ? std::min(g, 0.0) : (a >= Ci ? std::max(g, 0.0) : g);
            largest = std::max(largest, std::fabs(projected));
            if (projected == 0.0 || !(diag[k] > 0.0)) continue;
            const double next = std::clamp(a - g / diag[k], 0.0, Ci);
            const double step = next - a;
            if (step != 0.0) D.addScaled(w.data(), i, step);
            a = next;
        }
        budget_ -= sweepWork;
        if (largest <= gradientTol) break;
    }
}

// A A^T for the rows d_i of the given samples: each element one dot product, half of
// them computed (the same chains for dense and sparse rows).
Eigen::MatrixXd Attempt::gramOf(const std::vector<int64_t>& rows) const {
    const LabelledRows& D = pr_.D;
    const int64_t k = static_cast<int64_t>(rows.size());
    Eigen::MatrixXd G(k, k);
    std::vector<double> zeroed(D.expandsIntoScratch() ? static_cast<size_t>(D.P()) : 0);
    for (int64_t s = 0; s < k; ++s) {
        const double* ds = D.expand(rows[static_cast<size_t>(s)], zeroed.data());
        int64_t t = 0;
        for (double v[4]; t + 4 <= s + 1; t += 4) {
            D.dot4(rows.data() + t, ds, v);
            for (int r = 0; r < 4; ++r) G(s, t + r) = G(t + r, s) = v[r];
        }
        for (; t <= s; ++t) G(s, t) = G(t, s) = D.dot(rows[static_cast<size_t>(t)], ds);
        D.clear(rows[static_cast<size_t>(s)], zeroed.data());
    }
    return G;
}

Eigen::VectorXd Attempt::marginGaps(const std::vector<int64_t>& rows, const std::vector<double>& v) const {
    Eigen::VectorXd c(static_cast<int64_t>(rows.size()));
    for (size_t s = 0; s < rows.size(); ++s) c(static_cast<int64_t>(s)) = pr_.D.dot(rows[s], v.data()) - 1.0;
    return c;
}

// The Cholesky factor R of the free variables' block of Q (Q_SS = R^T R, R upper
// triangular), kept through one addition or removal at a time at O(m^2) each rather
// than refactored at O(m^3) after every step of the active-set method.
class FreeFactor {
public:
    explicit FreeFactor(int64_t capacity) : R_(Eigen::MatrixXd::Zero(capacity, capacity)) {}
    int64_t size() const { return m_; }
    int64_t member(int64_t position) const { return S_[static_cast<size_t>(position)]; }

    // Appends variable s; false (nothing changed) when the block would not stay
    // positive definite.
    bool add(const Eigen::MatrixXd& Q, int64_t s) {
        Eigen::VectorXd x(m_);
        double d = Q(s, s);
        for (int64_t i = 0; i < m_; ++i) {
            double v = Q(S_[static_cast<size_t>(i)], s);
            for (int64_t j = 0; j < i; ++j) v = v - R_(j, i) * x(j);
            x(i) = v / R_(i, i);
            d = d - x(i) * x(i);
        }
        if (!(d > 0.0)) return false;
        for (int64_t i = 0; i < m_; ++i) R_(i, m_) = x(i);
        R_(m_, m_) = std::sqrt(d);
        S_.push_back(s);
        ++m_;
        return true;
    }

    // Removes the variable at `position`: its column goes, and Givens rotations
    // restore the triangle below it.
    void remove(int64_t position) {
        for (int64_t j = position; j + 1 < m_; ++j)
            for (int64_t i = 0; i <= j + 1; ++i) R_(i, j) = R_(i, j + 1);
        for (int64_t j = position; j + 1 < m_; ++j) {
            const double a = R_(j, j), b = R_(j + 1, j);
            const double r = std::hypot(a, b);
            const double cs = a / r, sn = b / r;
            for (int64_t l = j; l + 1 < m_; ++l) {
                const double x = R_(j, l), y = R_(j + 1, l);
                R_(j, l) = cs * x + sn * y;
                R_(j + 1, l) = cs * y - sn * x;
            }
            R_(j + 1, j) = 0.0;
        }
        for (int64_t i = 0; i < m_; ++i) {
            R_(m_ - 1, i) = 0.0;
            R_(i, m_ - 1) = 0.0;
        }
        S_.erase(S_.begin() + static_cast<std::ptrdiff_t>(position));
        --m_;
    }

    // p = -Q_SS^-1 g_S, by the two triangular solves.
    void newton(const Eigen::VectorXd& g, Eigen::VectorXd& p) const {
        // A fresh vector swapped in rather than a resize: a resize whose allocation
        // fails has already released the old block and keeps pointing at it, so the
        // vector's destructor would release it again.
        if (p.size() != m_) {
            Eigen::VectorXd fresh(m_);
            p.swap(fresh);
        }
        for (int64_t i = 0; i < m_; ++i) {
            double v = -g(S_[static_cast<size_t>(i)]);
            for (int64_t j = 0; j < i; ++j) v = v - R_(j, i) * p(j);
            p(i) = v / R_(i, i);
        }
        for (int64_t i = m_ - 1; i >= 0; --i) {
            double v = p(i);
            for (int64_t j = i + 1; j < m_; ++j) v = v - R_(i, j) * p(j);
            p(i) = v / R_(i, i);
        }
    }

private:
    Eigen::MatrixXd R_;
    int64_t m_ = 0;
    std::vector<int64_t> S_;  // the free variables, in the order of R's columns
};

// The restricted QP min 1/2 a'Qa + c'a over 0 <= a <= C, Q = A A^T + ridge, c = A b - 1
// (b the weights of the fixed samples), by a primal active-set method: Newton steps on
// the free variables, stopped at the first bound met (which then holds); at a
// subproblem optimum, the bound whose gradient points inwards the most is released.
// false when the budget ran out first (alpha is then feasible but not optimal).
bool Attempt::activeSet(const std::vector<int64_t>& F, std::vector<double>& alpha, const std::vector<double>& w) {
    const int64_t k = static_cast<int64_t>(F.size()), P = pr_.D.P();
    const double C = pr_.C;
    if (k == 0) return true;
    budget_ -= static_cast<double>(k) * static_cast<double>(k) * static_cast<double>(P) / 2.0;
    std::vector<double> b = w;  // w without the free samples' terms
    for (int64_t s = 0; s < k; ++s) {
        const double as = alpha[static_cast<size_t>(F[static_cast<size_t>(s)])];
        if (as != 0.0) pr_.D.addScaled(b.data(), F[static_cast<size_t>(s)], -as);
    }
    Eigen::MatrixXd Q = gramOf(F);
    const Eigen::VectorXd c = marginGaps(F, b);
    Eigen::VectorXd a(k), upper(k);
    for (int64_t s = 0; s < k; ++s) {
        a(s) = alpha[static_cast<size_t>(F[static_cast<size_t>(s)])];
        upper(s) = pr_.D.bound(F[static_cast<size_t>(s)], C);
    }
    const double ridge = kRidge * Q.trace() / static_cast<double>(k);
    for (int64_t s = 0; s < k; ++s) Q(s, s) = Q(s, s) + ridge;

    enum : char { AtLower, AtUpper, Inside };
    std::vector<char> state(static_cast<size_t>(k));
    FreeFactor factor(k);
    Eigen::VectorXd g = Q * a + c;  // kept up to date step by step
    auto setTo = [&](int64_t s, double value) {
        const double change = value - a(s);
        if (change != 0.0) g += change * Q.col(s);
        a(s) = value;
    };
    for (int64_t s = 0; s < k; ++s) {
        if (a(s) > 0.0 && a(s) < upper(s) && factor.add(Q, s)) {
            state[static_cast<size_t>(s)] = Inside;
        } else {
            const bool lower = a(s) < 0.5 * upper(s);
            state[static_cast<size_t>(s)] = lower ? AtLower : AtUpper;
            setTo(s, lower ? 0.0 : upper(s));
        }
    }
    budget_ -= static_cast<double>(factor.size()) * static_cast<double>(factor.size()) *
               static_cast<double>(factor.size()) / 3.0;
    const int64_t maxSteps = 20 * k + 100;
    bool optimal = false;
    Eigen::VectorXd p;
    for (int64_t step = 0; step < maxSteps && budget_ > 0.0; ++step) {
        const int64_t m = factor.size();
        if (m > 0) {
            factor.newton(g, p);
            double t = 1.0;
            int64_t blocking = -1;
            for (int64_t i = 0; i < m; ++i) {
                const double ai = a(factor.member(i)), pi = p(i);
                const double limit = pi < 0.0 ? -ai / pi : (pi > 0.0 ? (upper(factor.member(i)) - ai) / pi : 2.0);
                if (limit < t) {
                    t = limit;
                    blocking = i;
                }
            }
            for (int64_t i = 0; i < m; ++i) {
                const int64_t s = factor.member(i);
                setTo(s, std::clamp(a(s) + t * p(i), 0.0, upper(s)));
            }
            budget_ -= static_cast<double>(m) * static_cast<double>(m + k);
            if (blocking >= 0) {
                const int64_t s = factor.member(blocking);
                const bool lower = p(blocking) < 0.0;
                setTo(s, lower ? 0.0 : upper(s));
                state[static_cast<size_t>(s)] = lower ? AtLower : AtUpper;
                factor.remove(blocking);
                budget_ -= static_cast<double>(m) * static_cast<double>(m);
                continue;
            }
        }
        int64_t release = -1;
        double worst = kReleaseTol;
        for (int64_t s = 0; s < k; ++s) {
            const char st = state[static_cast<size_t>(s)];
            const double v = st == AtLower ? -g(s) : (st == AtUpper ? g(s) : 0.0);
            if (v > worst) {
                worst = v;
                release = s;
            }
        }
        if (release < 0) {
            optimal = true;
            break;
        }
        if (!factor.add(Q, release)) break;
        state[static_cast<size_t>(release)] = Inside;
        budget_ -= static_cast<double>(m) * static_cast<double>(m);
    }
    for (int64_t s = 0; s < k; ++s) alpha[static_cast<size_t>(F[static_cast<size_t>(s)])] = a(s);
    return optimal;
}

// The free samples strictly inside the box put on the margin exactly: with b the
// weights of every other sample, solve (A A^T) a = 1 - A b (least squares, least
// norm). Kept only when every a_i stays in [0, C].
bool Attempt::solveExactly(const std::vector<int64_t>& F, std::vector<double>& alpha) {
    const int64_t P = pr_.D.P();
    std::vector<int64_t> inside;
    for (int64_t i : F) {
        const double a = alpha[static_cast<size_t>(i)];
        if (a > 0.0 && a < pr_.D.bound(i, pr_.C)) inside.push_back(i);
    }
    const int64_t k = static_cast<int64_t>(inside.size());
    if (k == 0 || k > kMaxExact) return false;
    const double work = static_cast<double>(k) * static_cast<double>(k) * static_cast<double>(P) +
                        static_cast<double>(k) * static_cast<double>(k) * static_cast<double>(k);
    if (work > budget_) return false;
    budget_ -= work;

    std::vector<double> rest = alpha, b(static_cast<size_t>(P));
    for (int64_t i : inside) rest[static_cast<size_t>(i)] = 0.0;
    weightsOf(pr_.D, rest, b, pr_.base);
    const Eigen::MatrixXd G = gramOf(inside);
    const Eigen::VectorXd r = -marginGaps(inside, b);
    const Eigen::VectorXd a = Eigen::CompleteOrthogonalDecomposition<Eigen::MatrixXd>(G).solve(r);
    for (int64_t s = 0; s < k; ++s)
        if (!(a(s) >= 0.0 && a(s) <= pr_.D.bound(inside[static_cast<size_t>(s)], pr_.C))) return false;
    for (int64_t s = 0; s < k; ++s) alpha[static_cast<size_t>(inside[static_cast<size_t>(s)])] = a(s);
    return true;
}

void Attempt::solveAll(std::vector<double>& alpha, std::vector<double>& w) {
    std::vector<int64_t> F(static_cast<size_t>(pr_.D.n()));
    std::iota(F.begin(), F.end(), int64_t{0});
    for (int64_t i = 0; i < pr_.D.n(); ++i)
        alpha[static_cast<size_t>(i)] = std::clamp(alpha[static_cast<size_t>(i)], 0.0, pr_.D.bound(i, pr_.C));
    weightsOf(pr_.D, alpha, w, pr_.base);
    solveFree(F, nullptr, alpha, w);
    solveExactly(F, alpha);
    weightsOf(pr_.D, alpha, w, pr_.base);
}

// A few sweeps of coordinate descent move most samples to their bounds at O(|F| P)
// each; the active-set method then has few free variables left. Too many for its
// matrix: more sweeps, and the samples at a bound leave F (in set, when given, at
// that bound; the violator rounds bring back any that should not be there).
void Attempt::solveFree(std::vector<int64_t>& F, std::vector<char>* set, std::vector<double>& alpha,
                        std::vector<double>& w) {
    descend(F, alpha, w, kWarmSweeps, kWarmGradientTol);
    if (static_cast<int64_t>(F.size()) > kMaxActiveSet) {
        descend(F, alpha, w, kShrinkSweeps, kWarmGradientTol);
        std::vector<int64_t> inside;
        for (int64_t i : F) {
            const double a = alpha[static_cast<size_t>(i)];
            if (a > 0.0 && a < pr_.D.bound(i, pr_.C)) {
                inside.push_back(i);
            } else if (set) {
                (*set)[static_cast<size_t>(i)] = a <= 0.0 ? Lower : Upper;
            }
        }
        F = std::move(inside);
    }
    if (static_cast<int64_t>(F.size()) > kMaxActiveSet || !activeSet(F, alpha, w)) {
        weightsOf(pr_.D, alpha, w, pr_.base);
        descend(F, alpha, w, std::numeric_limits<int64_t>::max(), kGradientTol);
    }
}

PolishResult Attempt::run(std::vector<char> set, std::vector<double> alpha) {
    const LabelledRows& D = pr_.D;
    const int64_t n = D.n(), P = D.P();
    const double C = pr_.C;
    PolishResult best;
    best.certificate.gap = std::numeric_limits<double>::infinity();
    std::vector<double> w(static_cast<size_t>(P)), margins(static_cast<size_t>(n));
    for (int round = 0; round < kPolishRounds && budget_ > 0.0; ++round) {
        std::vector<int64_t> F;
        for (int64_t i = 0; i < n; ++i) {
            double& a = alpha[static_cast<size_t>(i)];
            if (set[static_cast<size_t>(i)] == Free) {
                F.push_back(i);
                a = std::clamp(a, 0.0, D.bound(i, C));
            } else {
                a = set[static_cast<size_t>(i)] == Upper ? D.bound(i, C) : 0.0;
            }
        }
        weightsOf(D, alpha, w, pr_.base);
        const int64_t gathered = static_cast<int64_t>(F.size());
        solveFree(F, &set, alpha, w);
        // Certified as it stands, or after the exact solve removed the ridge's and the
        // iterations' last errors.
        bool exact = false;
        for (;;) {
            weightsOf(D, alpha, w, pr_.base);
            const Certificate c = certify(D, w.data(), alpha.data(), C, margins.data());
            budget_ -= 4.0 * static_cast<double>(n) * static_cast<double>(P);
            if (c.gap < best.certificate.gap) {
                best.w = w;
                best.certificate = c;
                best.rounds = round + 1;
                best.freeSamples = gathered;
            }
            if (c.gap <= pr_.target && c.gap < pr_.beat) {
                best.certified = true;
                return best;
            }
            if (exact || !solveExactly(F, alpha)) break;
            exact = true;
        }
        // Samples whose margins contradict their set, most violated first.
        std::vector<std::pair<double, int64_t>> violators;
        for (int64_t i = 0; i < n; ++i) {
            const double m = margins[static_cast<size_t>(i)];
            const char s = set[static_cast<size_t>(i)];
            if (s == Lower && m < 1.0) violators.emplace_back(1.0 - m, i);
            if (s == Upper && m > 1.0) violators.emplace_back(m - 1.0, i);
        }
        if (violators.empty()) break;
        // Far more contradictions than a round may move: the sets are not ripe yet, and
        // ADMM's next checkpoint is the cheaper way on.
        if (round == 0 && static_cast<int64_t>(violators.size()) > kUnripePerFeature * P) break;
        const size_t take = static_cast<size_t>(
            std::min<int64_t>(kViolatorsPerFeature * P, static_cast<int64_t>(violators.size())));
        std::partial_sort(violators.begin(), violators.begin() + static_cast<std::ptrdiff_t>(take),
                          violators.end(), [](const auto& a, const auto& b) {
                              return a.first > b.first || (a.first == b.first && a.second < b.second);
                          });
        for (size_t k = 0; k < take; ++k) set[static_cast<size_t>(violators[k].second)] = Free;
    }
    return best;
}

// splitmix64: the fixed sequence behind the orders of the sweeps.
uint64_t nextRandom(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Dual coordinate descent over every sample, from alpha clamped into the box. Each
// sweep visits the active samples in a fresh order (a fixed sequence: the same bits
// on every run); a sample at a bound whose gradient points out of the box by more
// than the last sweep's largest violation leaves the active set. When the active
// samples' projected gradients span at most eps, every sample is visited again;
// if none has moved the result is certified, and while the gap is above the target
// eps shrinks by 10. It works where the sets are not ripe: most samples held at a
// bound with a margin far from 1, as in wide sparse problems, where each step costs
// the row's stored values alone.
PolishResult descendAll(const LabelledRows& D, std::vector<double> alpha, double C, double target, double beat,
                        double& budget) {
    const int64_t n = D.n(), P = D.P();
    PolishResult best;
    best.certificate.gap = std::numeric_limits<double>::infinity();
    std::vector<double> w(static_cast<size_t>(P)), diag(static_cast<size_t>(n)),
        zeroed(D.expandsIntoScratch() ? static_cast<size_t>(P) : 0);
    for (int64_t i = 0; i < n; ++i)
        alpha[static_cast<size_t>(i)] = std::clamp(alpha[static_cast<size_t>(i)], 0.0, D.bound(i, C));
    weightsOf(D, alpha, w, nullptr);
    for (int64_t i = 0; i < n; ++i) {
        diag[static_cast<size_t>(i)] = D.dot(i, D.expand(i, zeroed.data()));
        D.clear(i, zeroed.data());
    }
    budget -= 2.0 * D.passWork();
    std::vector<int64_t> active(static_cast<size_t>(n));
    std::iota(active.begin(), active.end(), int64_t{0});
    const double inf = std::numeric_limits<double>::infinity();
    double highOld = inf, lowOld = -inf;
    double eps = 1e-3;
    constexpr double kFinestEps = 1e-13;
    constexpr int kSetTries = 2;
    int setTries = 0;
    uint64_t random = 0;
    const double stepWork = 2.0 * static_cast<double>(P);
    while (budget > 0.0) {
        for (size_t k = active.size(); k > 1; --k)
            std::swap(active[k - 1], active[static_cast<size_t>(nextRandom(random) % k)]);
        double high = -inf, low = inf;
        size_t kept = 0;
        for (size_t k = 0; k < active.size(); ++k) {
            const int64_t i = active[k];
            double& a = alpha[static_cast<size_t>(i)];
            const double Ci = D.bound(i, C);
            const double g = D.dot(i, w.data()) - 1.0;
            double projected = g;
            if (a <= 0.0) {
                if (g > highOld) continue;  // held at 0: shrunk
                projected = std::min(g, 0.0);
            } else if (a >= Ci) {
                if (g < lowOld) continue;  // held at C: shrunk
                projected = std::max(g, 0.0);
            }
            active[kept++] = i;
            high = std::max(high, projected);
            low = std::min(low, projected);
            const double q = diag[static_cast<size_t>(i)];
            if (projected == 0.0 || !(q > 0.0)) continue;
            const double next = std::clamp(a - g / q, 0.0, Ci);
            if (next != a) D.addScaled(w.data(), i, next - a);
            a = next;
        }
        budget -= stepWork * static_cast<double>(active.size());
        active.resize(kept);
        if (high - low > eps) {
            highOld = high > 0.0 ? high : inf;
            lowOld = low < 0.0 ? low : -inf;
            continue;
        }
        if (active.size() < static_cast<size_t>(n)) {
            // Settled on the active samples: every sample gets its say again.
            active.resize(static_cast<size_t>(n));
            std::iota(active.begin(), active.end(), int64_t{0});
            highOld = inf;
            lowOld = -inf;
            continue;
        }
        weightsOf(D, alpha, w, nullptr);
        const Certificate c = certify(D, w.data(), alpha.data(), C, nullptr);
        budget -= 4.0 * D.passWork();
        if (c.gap < best.certificate.gap) {
            best.w = w;
            best.alpha = alpha;
            best.certificate = c;
            best.freeSamples = n;
        }
        if (c.gap <= target && c.gap < beat) {
            best.certified = true;
            break;
        }
        // Few samples left strictly inside the box: the sets are ripe, and the
        // active-set method with the exact solve ends what descent would approach
        // only slowly.
        std::vector<char> set(static_cast<size_t>(n));
        int64_t free = 0;
        for (int64_t i = 0; i < n; ++i) {
            const double a = alpha[static_cast<size_t>(i)];
            set[static_cast<size_t>(i)] = a <= 0.0 ? Lower : (a >= D.bound(i, C) ? Upper : Free);
            free += set[static_cast<size_t>(i)] == Free ? 1 : 0;
        }
        if (free <= kMaxActiveSet && setTries < kSetTries) {
            ++setTries;
            const Problem pr{D, C, target, beat};
            PolishResult sets = Attempt(pr, budget).run(set, alpha);
            if (sets.certified || sets.certificate.gap < best.certificate.gap) {
                sets.alpha = alpha;
                best = std::move(sets);
            }
            if (best.certified) break;
        }
        if (eps <= kFinestEps) break;
        eps = eps / 10.0;
        highOld = inf;
        lowOld = -inf;
    }
    // Where descent stopped, for a later call to go on from.
    best.resume = std::move(alpha);
    return best;
}

}  // namespace

PolishResult polishLinear(const LabelledRows& D, const double* w, const double* u, double rho, double C,
                          double target, double beat, double budget, const std::vector<double>* carried) {
    const int64_t n = D.n();
    const Problem pr{D, C, target, beat};
    const double start = budget;
    std::vector<double> alpha(static_cast<size_t>(n));
    std::vector<char> set(static_cast<size_t>(n));
    int64_t crowd = 0;
    for (int64_t i = 0; i < n; ++i) {
        const double a = dualEstimate(u[i], rho, C, D.factor(i));
        alpha[static_cast<size_t>(i)] = a;
        set[static_cast<size_t>(i)] = setOfEstimate(a, D.bound(i, C));
        crowd += set[static_cast<size_t>(i)] == Free ? 1 : 0;
    }
    // More free samples than the active-set method takes: the sets' attempts would
    // spend their budget on descent over F alone.
    PolishResult best;
    best.certificate.gap = std::numeric_limits<double>::infinity();
    if (crowd <= kMaxActiveSet) {
        best = Attempt(pr, budget).run(set, alpha);
        crowd = std::max(crowd, best.freeSamples);
    }
    if (!best.certified && budget > 0.0 && crowd <= kMaxActiveSet) {
        // The margin band of the solver's own weights.
        for (int64_t i = 0; i < n; ++i) {
            const double m = D.dot(i, w);
            set[static_cast<size_t>(i)] = m < 1.0 - kBandWidth ? Upper : (m > 1.0 + kBandWidth ? Lower : Free);
        }
        PolishResult band = Attempt(pr, budget).run(set, alpha);
        crowd = std::max(crowd, band.freeSamples);
        if (band.certified || band.certificate.gap < best.certificate.gap) best = std::move(band);
    }
    // Sets with more free samples than the active-set method takes (most of them in
    // fact at a bound, as in wide sparse problems) leave the optimum to descent over
    // every sample, which goes on from an earlier descent's alpha when there is one.
    double descentBudget = 0.0;
    const bool descend = crowd > kMaxActiveSet || (carried && !carried->empty());
    if (!best.certified && descend) {
        // What the sets left, and half the budget again.
        descentBudget = std::max(budget, 0.0) + start / 2.0;
        budget = std::min(budget, 0.0);
        const bool carry = carried && carried->size() == static_cast<size_t>(n);
        PolishResult all = descendAll(D, carry ? *carried : alpha, C, target, beat, descentBudget);
        if (all.certified || all.certificate.gap < best.certificate.gap) best = std::move(all);
    }
    best.work = start - budget - descentBudget;
    return best;
}

PolishResult polishByDescent(const LabelledRows& D, std::vector<double> alpha, double C, double target,
                             double beat, double budget) {
    const double start = budget;
    PolishResult r = descendAll(D, std::move(alpha), C, target, beat, budget);
    r.work = start - budget;
    return r;
}

void solveRestricted(const double* rows, int64_t k, int64_t P, const double* base, double C, double* alpha,
                     double* w, double budget, const double* factors) {
    const Problem pr{LabelledRows::dense(rows, k, P).weighted(factors), C, 0.0, 0.0, base};
    std::vector<double> a(alpha, alpha + k), weights(static_cast<size_t>(P));
    Attempt(pr, budget).solveAll(a, weights);
    std::copy(a.begin(), a.end(), alpha);
    std::copy(weights.begin(), weights.end(), w);
}

}  // namespace marginfit::train
