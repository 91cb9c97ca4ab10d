// The duality gap of a linear machine (see certify.h).
#include "certify.h"
#include "rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace marginfit::train {

namespace {

// sum alpha and v = D^T alpha, both from 0.0 in ascending sample order.
double dualParts(const LabelledRows& D, const double* alpha, std::vector<double>& v) {
    // Clearing v here lets certify pass the same vector for both duals without the first leaking
    // into the second.
    std::fill(v.begin(), v.end(), 0.0);
    double alphaSum = 0.0;
    for (int64_t i = 0; i < D.n(); ++i) {
        const double a = alpha[i];
        alphaSum = alphaSum + a;
        if (a == 0.0) continue;  // adds +0.0 terms only: v cannot change
        D.addScaled(v.data(), i, a);
    }
    return alphaSum;
}

}  // namespace

// Overwrites hinge and alphaSum but only adds into v, so a caller that wants these rows alone
// zeroes v first, as shardEvaluate does.
void objectiveParts(const LabelledRows& D, const double* w, const double* u, double rho, double C, double& hinge,
                    double& alphaSum, double* v) {
    hinge = 0.0;
    alphaSum = 0.0;
    for (int64_t i = 0; i < D.n(); ++i) {
        const double margin = D.dot(i, w);
        hinge = hinge + D.hingeTerm(i, std::max(0.0, 1.0 - margin));
        const double a = dualEstimate(u[i], rho, C, D.factor(i));
        alphaSum = alphaSum + a;
        D.addScaled(v, i, a);
    }
}

// Worked numbers: C = 1, |w|^2 = 2, hinge 0.5, alphaSum 1.8 and |v|^2 = 2 give primal 1.5, dual
// 0.8 and gap 0.7 / 0.8 = 0.875.
void objectiveAndGap(const double* w, int64_t P, double hinge, double alphaSum, const double* v, double C,
                     double& primal, double& dual, double& gap) {
    double ww = 0.0, vv = 0.0;
    for (int64_t j = 0; j < P; ++j) ww = ww + w[j] * w[j];
    for (int64_t j = 0; j < P; ++j) vv = vv + v[j] * v[j];
    primal = 0.5 * ww + C * hinge;
    dual = alphaSum - 0.5 * vv;
    // A dual of zero or NaN also fails this test, so the gap becomes infinite instead of dividing
    // by it.
    gap = dual > 0.0 ? (primal - dual) / dual : std::numeric_limits<double>::infinity();
}

Certificate certify(const LabelledRows& D, const double* w, const double* alpha, double C, double* margins) {
    const int64_t n = D.n(), P = D.P();
    std::vector<double> own;
    // The margins are needed again for the implied alpha, so they are stored even when the caller
    // does not want them.
    if (!margins) {
        own.resize(static_cast<size_t>(n));
        margins = own.data();
    }
    double hinge = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        margins[i] = D.dot(i, w);
        hinge = hinge + D.hingeTerm(i, std::max(0.0, 1.0 - margins[i]));
    }
    std::vector<double> v(static_cast<size_t>(P));
    Certificate given;
    objectiveAndGap(w, P, hinge, dualParts(D, alpha, v), v.data(), C, given.primal, given.dual, given.gap);

    std::vector<double> implied(static_cast<size_t>(n));
    // Each implied value is 0, the sample's bound or the given alpha, so it stays feasible if
    // alpha was: margin 0.9 gives the bound, 1.2 gives 0, exactly 1 keeps alpha.
    for (int64_t i = 0; i < n; ++i)
        implied[static_cast<size_t>(i)] = impliedAlpha(margins[i], alpha[i], D.bound(i, C));
    Certificate fromMargins;
    objectiveAndGap(w, P, hinge, dualParts(D, implied.data(), v), v.data(), C, fromMargins.primal,
                    fromMargins.dual, fromMargins.gap);
    // Both certificates share w and the hinge, hence the primal, so the larger dual is the tighter
    // one; a tie keeps the given alpha.
    return fromMargins.dual > given.dual ? fromMargins : given;
}

Certificate certifyState(const LabelledRows& D, const double* w, const double* u, double rho, double C) {
    const int64_t n = D.n();
    std::vector<double> alpha(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) alpha[static_cast<size_t>(i)] = dualEstimate(u[i], rho, C, D.factor(i));
    return certify(D, w, alpha.data(), C, nullptr);
}

}  // namespace marginfit::train
