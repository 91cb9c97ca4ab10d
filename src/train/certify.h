// The duality gap that certifies a linear machine: the primal objective of weights w,
// the dual objective of a feasible alpha, and their relative gap.
//
//   primal  1/2 |w|^2 + C sum_i c_i max(0, 1 - d_i.w)    (d_i = y_i z_i, row i of D)
//   dual    sum_i alpha_i - 1/2 |D^T alpha|^2             (0 <= alpha_i <= C c_i)
// with c_i the rows' sample weights (1 each without).
//   gap     (primal - dual) / dual, infinite when the dual is not positive
//
// Every dual value is a lower bound on the optimum, so a small gap proves w
// near-optimal whatever produced it.
#pragma once

#include <cstdint>
#include <vector>

#include "rows.h"

namespace marginfit::train {

// The dual estimate of one sample of weight c from the solver's scaled dual u at
// penalty rho: alpha = C min(max(-rho u, 0), c), feasible for the SVM dual (the
// weighted solver keeps -rho u in [0, c]).
inline double dualEstimate(double u, double rho, double C, double c = 1.0) {
    const double a = -(rho * u);
    return C * (a < 0.0 ? 0.0 : (c < a ? c : a));
}

// The pieces of the objective and the dual bound over the rows of D: the hinge sum at
// w, the sum of the dual estimates and v = D^T alpha (P values, added to v).
void objectiveParts(const LabelledRows& D, const double* w, const double* u, double rho, double C, double& hinge,
                    double& alphaSum, double* v);

// Primal 1/2 |w|^2 + C hinge (hinge weighted by c_i), dual alphaSum - 1/2 |v|^2 and the relative gap
// (primal - dual) / dual (infinite when the dual is not positive).
void objectiveAndGap(const double* w, int64_t P, double hinge, double alphaSum, const double* v, double C,
                     double& primal, double& dual, double& gap);

// The alpha a sample's margin m implies (C its bound C c_i): C inside the margin, 0 beyond it, the given
// alpha where m is 1 to within 1e-9.
inline double impliedAlpha(double m, double alpha, double C) {
    constexpr double band = 1e-9;
    return m < 1.0 - band ? C : (m > 1.0 + band ? 0.0 : alpha);
}

struct Certificate {
    double primal = 0;
    double dual = 0;
    double gap = 0;
};

// The gap of w with the better of two duals: alpha as given, and the alpha that w's
// own margins m_i imply (C where m_i < 1, 0 where m_i > 1, alpha_i where m_i is 1 to
// within 1e-9). margins: NULL, or n values that receive d_i.w.
Certificate certify(const LabelledRows& D, const double* w, const double* alpha, double C, double* margins);

// The same with alpha the dual estimate of the solver's scaled dual u at rho.
Certificate certifyState(const LabelledRows& D, const double* w, const double* u, double rho, double C);

}  // namespace marginfit::train
