// The residual test of the linear solvers: r = |residual| against epsPri and
// s = rho |Dt (z - zPrev)| against epsDual, from the norms of one iteration, and the
// state array that carries it from one solve to the next.
#pragma once

#include <cstdint>

#include "marginfit.h"
#include "solvers/controls.h"

namespace marginfit::detail {

struct ResidualTest {
    double rNorm = 10.0;
    double sNorm = 10.0;
    double epsPri;
    double epsDual;

    explicit ResidualTest(double tol) : epsPri(tol), epsDual(tol) {}
    // Both comparisons strict, so a NaN on either side does not ask for more.
    bool wantsAnother() const { return rNorm > epsPri || sNorm > epsDual; }
    Quantities quantities() const;
};

// The state array of the linear solvers: w, slack, surplus, u, then rNorm, sNorm,
// epsPri and epsDual.
struct LinearState {
    lbVector* w;
    lbVector* slack;
    lbVector* surplus;
    lbVector* u;
};
// freshTest keeps the cold test that `test` holds instead of the saved one.
void importLinearState(const double* state, const LinearState& into, bool freshTest, ResidualTest& test);
void exportLinearState(const LinearState& from, const ResidualTest& test, double* state);

// The operands of the end-of-iteration quantities; every vector is the solver's own.
struct ResidualOperands {
    lbVector residual, slack, surplus, slackPrev, surplusPrev, margin, ones, u;
    lbVector tmpN, tmpF;
    lbMatrix Dt;
};

// The two solvers take the larger of |margin|, |slack - surplus| and |ones| in
// different pairings, which differ where a norm is NaN.
enum class LargestOf {
    MarginFirst,  // larger(larger(|margin|, |slack - surplus|), |ones|)
    OnesFirst     // larger(|ones|, larger(|slack - surplus|, |margin|))
};

// Recomputes rNorm, sNorm, epsPri and epsDual at the end of an iteration, using
// tmpN and tmpF as scratch.
void updateResidualTest(ResidualOperands& ops, double rho, double tol, int32_t nSample, int32_t nFeature,
                        LargestOf pairing, ResidualTest& test);

// The norms the residual test is made of, as lbVectorNorm gives them.
struct ResidualNorms {
    double residual;  // |residual|
    double change;    // |Dt ((slack - surplus) - slackPrev + surplusPrev)|
    double margin;    // |margin|
    double split;     // |slack - surplus|
    double ones;      // |ones|
    double dual;      // |Dt u|
};

// rNorm, sNorm, epsPri and epsDual from the norms: what updateResidualTest does once
// it has them.
void settleResidualTest(const ResidualNorms& norms, double rho, double tol, int32_t nSample, int32_t nFeature,
                        LargestOf pairing, ResidualTest& test);

}  // namespace marginfit::detail
