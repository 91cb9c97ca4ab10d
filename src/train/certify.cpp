// The duality gap of a linear machine (see certify.h).
#include "certify.h"
#include "rows.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace marginfit::train {

namespace {

// sum alpha and v = D^T alpha, both from 0.0 in ascending sample order.
double dualParts(const double* Dt, int64_t n, int64_t P, const double* alpha, std::vector<double>& v) {
    std::fill(v.begin(), v.end(), 0.0);
    double alphaSum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double a = alpha[i];
        alphaSum = alphaSum + a;
        if (a == 0.0) continue;  // adds +0.0 terms only: v cannot change
        const double* d = Dt + P * i;
        addScaled(v.data(), d, a, P);
    }
    return alphaSum;
}

}  // namespace

void objectiveParts(const double* Dt, int64_t n, int64_t P, const double* w, const double* u,
                    double rho, double C, double& hinge, double& alphaSum, double* v) {
    hinge = 0.0;
    alphaSum = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double* d = Dt + P * i;  // row i of D
        const double margin = dot(d, w, P);
        hinge = hinge + std::max(0.0, 1.0 - margin);
        const double a = dualEstimate(u[i], rho, C);
        alphaSum = alphaSum + a;
        for (int64_t j = 0; j < P; ++j) v[j] = v[j] + d[j] * a;
    }
}

void objectiveAndGap(const double* w, int64_t P, double hinge, double alphaSum, const double* v,
                     double C, double& primal, double& dual, double& gap) {
    double ww = 0.0, vv = 0.0;
    for (int64_t j = 0; j < P; ++j) ww = ww + w[j] * w[j];
    for (int64_t j = 0; j < P; ++j) vv = vv + v[j] * v[j];
    primal = 0.5 * ww + C * hinge;
    dual = alphaSum - 0.5 * vv;
    gap = dual > 0.0 ? (primal - dual) / dual : std::numeric_limits<double>::infinity();
}

Certificate certify(const double* Dt, int64_t n, int64_t P, const double* w, const double* alpha,
                    double C, double* margins) {
    std::vector<double> own;
    if (!margins) {
        own.resize(static_cast<size_t>(n));
        margins = own.data();
    }
    double hinge = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        margins[i] = dot(Dt + P * i, w, P);
        hinge = hinge + std::max(0.0, 1.0 - margins[i]);
    }
    std::vector<double> v(static_cast<size_t>(P));
    Certificate given;
    objectiveAndGap(w, P, hinge, dualParts(Dt, n, P, alpha, v), v.data(), C, given.primal, given.dual,
                    given.gap);

    std::vector<double> implied(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) implied[static_cast<size_t>(i)] = impliedAlpha(margins[i], alpha[i], C);
    Certificate fromMargins;
    objectiveAndGap(w, P, hinge, dualParts(Dt, n, P, implied.data(), v), v.data(), C, fromMargins.primal,
                    fromMargins.dual, fromMargins.gap);
    return fromMargins.dual > given.dual ? fromMargins : given;
}

Certificate certifyState(const double* Dt, int64_t n, int64_t P, const double* w, const double* u,
                         double rho, double C) {
    std::vector<double> alpha(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) alpha[static_cast<size_t>(i)] = dualEstimate(u[i], rho, C);
    return certify(Dt, n, P, w, alpha.data(), C, nullptr);
}

}  // namespace marginfit::train
