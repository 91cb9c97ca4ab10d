// The residual test of the linear solvers, and their state with it.
#include "solvers/residual_test.h"

#include <cmath>
#include <cstdint>

#include "solvers/state.h"

namespace marginfit::detail {

namespace {

// The larger of a and b is a when a > b, b otherwise: a NaN operand gives b.
double larger(double a, double b) { return a > b ? a : b; }

}  // namespace

// The numbers are copied by value, so the caller keeps a snapshot that a later iteration does not
// change.
Quantities ResidualTest::quantities() const {
    Quantities q;
    q.rNorm = rNorm;
    q.epsPri = epsPri;
    q.sNorm = sNorm;
    q.epsDual = epsDual;
    return q;
}

void importLinearState(const double* state, const LinearState& into, bool freshTest, ResidualTest& test) {
    // readRuns moves past each vector by its own size, so the four vectors must already have their
    // sizes, and tail points at the first value after u. With sizes 3, 5, 5 and 5 it is state +
    // 18.
    const double* tail = readRuns(state, {into.w, into.slack, into.surplus, into.u});
    // The vectors are loaded either way; a fresh test leaves just the four saved numbers unread.
    if (freshTest) return;
    test.rNorm = tail[0];
    test.sNorm = tail[1];
    test.epsPri = tail[2];
    test.epsDual = tail[3];
}

void exportLinearState(const LinearState& from, const ResidualTest& test, double* state) {
    double* tail = writeRuns({from.w, from.slack, from.surplus, from.u}, state);
    // The order here must stay the one importLinearState reads, or a warm start would take one
    // number for another.
    tail[0] = test.rNorm;
    tail[1] = test.sNorm;
    tail[2] = test.epsPri;
    tail[3] = test.epsDual;
}

void updateResidualTest(ResidualOperands& ops, double rho, double tol, int32_t nSample, int32_t nFeature,
                        LargestOf pairing, ResidualTest& test) {
    ResidualNorms norms;
    norms.residual = lbVectorNorm(ops.residual);

    // tmpN goes in place through (slack - surplus) - slackPrev + surplusPrev, which is z - zPrev
    // with z = slack - surplus. Another grouping could round differently.
    lbVectorSubtraction(ops.slack, ops.surplus, &ops.tmpN);
    lbVectorSubtraction(ops.tmpN, ops.slackPrev, &ops.tmpN);
    lbVectorAddition(ops.tmpN, ops.surplusPrev, &ops.tmpN);
    lbMatrixVectorMultiply(ops.Dt, ops.tmpN, &ops.tmpF);
    norms.change = lbVectorNorm(ops.tmpF);

    norms.margin = lbVectorNorm(ops.margin);
    // tmpN holds the change by now, so slack - surplus is formed again.
    lbVectorSubtraction(ops.slack, ops.surplus, &ops.tmpN);
    norms.split = lbVectorNorm(ops.tmpN);
    norms.ones = lbVectorNorm(ops.ones);

    // tmpF is free again because the norm of the change has been taken.
    lbMatrixVectorMultiply(ops.Dt, ops.u, &ops.tmpF);
    norms.dual = lbVectorNorm(ops.tmpF);

    settleResidualTest(norms, rho, tol, nSample, nFeature, pairing, test);
}

void settleResidualTest(const ResidualNorms& norms, double rho, double tol, int32_t nSample, int32_t nFeature,
                        LargestOf pairing, ResidualTest& test) {
    test.rNorm = norms.residual;
    test.sNorm = rho * norms.change;

    // With margin NaN, split 2 and ones 1, MarginFirst gives larger(2, 1) = 2, while OnesFirst
    // gives larger(1, NaN) = NaN.
    const double m = pairing == LargestOf::MarginFirst ? larger(larger(norms.margin, norms.split), norms.ones)
                                                       : larger(norms.ones, larger(norms.split, norms.margin));

    // The counts are at least 1 here, so their unsigned reading is the signed one.
    const double sqrtN = std::sqrt(static_cast<double>(static_cast<uint32_t>(nSample)));
    const double sqrtP = std::sqrt(static_cast<double>(static_cast<uint32_t>(nFeature)));
    // With 100 samples, tol 0.001 and m = 5 this is 0.01, the relative part is 0.005 and epsPri is
    // 0.015.
    const double absPri = sqrtN * tol;
    const double relPri = m * tol;
    test.epsPri = absPri + relPri;

    const double absDual = sqrtP * tol;
    const double tolRho = tol * rho;
    const double relDual = tolRho * norms.dual;
    test.epsDual = absDual + relDual;
}

}  // namespace marginfit::detail
