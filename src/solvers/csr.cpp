// The refusals of the sparse linear entry points, and their pass over the rows.
#include "solvers/csr.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace marginfit::detail {

#define MARGINFIT_CSR_MESSAGES(name, centerWeightProblem)                                       \
    {                                                                                           \
        name ": report->size is below the first version", name ": an argument pointer is NULL", \
            name ": lambda is zero", name ": tol is below zero",                                \
            name ": control->size is below the first version",                                  \
            name ": control->maxIter or control->monitorEvery is negative",                     \
            name ": control->centerWeight " centerWeightProblem,                                \
            name ": control->sampleWeight holds a weight that is not positive and finite",      \
            name ": nSample or nFeature is not positive", name ": rowStart[0] is not 0",        \
            name ": rowStart decreases from one row to the next",                               \
            name ": a column index is outside [0, nFeature)",                                   \
            name                                                                                \
            ": the column indices of a row are not strictly ascending (unsorted or "            \
            "duplicated)"                                                                       \
    }

const CsrMessages kLinearAdmmCsrMessages =
    MARGINFIT_CSR_MESSAGES("linearadmmcsr", "is not zero (a centre is lineariadmm's, mode 2)");
const CsrMessages kLinearIAdmmCsrMessages =
    MARGINFIT_CSR_MESSAGES("lineariadmmcsr", "is negative or NaN, or not zero without a center or outside mode 2");

#undef MARGINFIT_CSR_MESSAGES

const char* controlsMessage(const CsrMessages& messages, const lbSolverControl* control, bool centerAllowed,
                            int32_t n) {
    switch (refuseControls(control, centerAllowed, n)) {
        case ControlsRefusal::None: return nullptr;
        case ControlsRefusal::Size: return messages.controlSize;
        case ControlsRefusal::NegativeCount: return messages.controlNegativeCount;
        case ControlsRefusal::CenterWeight: return messages.centerWeight;
        case ControlsRefusal::SampleWeight: return messages.sampleWeight;
    }
    return messages.controlSize;
}

const char* csrMessage(const CsrMessages& messages, const CsrRows& X) {
    if (X.n <= 0 || X.p <= 0) return messages.counts;
    if (X.rowStart[0] != 0) return messages.firstRowStart;
    // Every row start first, so that no column index is read from a range that a
    // later start would have shown to be broken.
    for (int32_t i = 0; i < X.n; ++i) {
        if (X.rowStart[i + 1] < X.rowStart[i]) return messages.rowStartDecreases;
    }
    for (int32_t i = 0; i < X.n; ++i) {
        const int64_t end = X.rowStart[i + 1];
        int32_t before = -1;
        for (int64_t k = X.rowStart[i]; k < end; ++k) {
            const int32_t j = X.column[k];
            if (j < 0 || j >= X.p) return messages.columnOutside;
            if (j <= before) return messages.columnsNotAscending;
            before = j;
        }
    }
    return nullptr;
}

bool acceptCall(const CsrMessages& messages, const Outcome& outcome, const CsrData& data, const LinearArgs& args,
                const lbSolverControl* control, bool centreInModeTwo, CsrCall& call, int32_t& returned) {
    const char* why = nullptr;
    if (!outcome.reportUsable()) {
        report(messages.reportSize);
        returned = 0;
        return false;
    }
    const bool centerAllowed = centreInModeTwo && args.mode != nullptr && *args.mode == 2;
    if (anyNull(args.nSample, args.nFeature, data.rowStart, data.column, data.value, data.y, args.stepArg,
                args.lambda, args.rho, args.mode, args.tol, args.result)) {
        why = messages.nullArgument;
    } else {
        call.X = CsrRows{*args.nSample, *args.nFeature, data.rowStart, data.column, data.value};
        if (lambdaRefused(*args.lambda)) {
            why = messages.lambdaZero;
        } else if (tolRefused(*args.tol)) {
            why = messages.tolNegative;
        } else if ((why = controlsMessage(messages, control, centerAllowed, call.X.n)) == nullptr) {
            why = csrMessage(messages, call.X);
        }
    }
    if (why != nullptr) {
        returned = refuse(outcome, why);
        return false;
    }
    readControls(control, centerAllowed, call.X.n, call.controls);
    return true;
}

int32_t recordLead(const double* w, int32_t p) {
    const auto misplaced = static_cast<int32_t>(reinterpret_cast<uintptr_t>(w) / sizeof(double) % kRecord);
    const int32_t lead = misplaced == 0 ? 0 : static_cast<int32_t>(kRecord) - misplaced;
    return lead <= p ? lead : 0;
}

bool spreadWeights(int32_t p, double* w, double* records) {
    bool finite = true;
    for (int64_t j = p - 1; j >= 0; --j) {
        const double wJ = w[j];
        finite = finite && std::isfinite(wJ);
        double* record = records + kRecord * j;
        record[0] = wJ;
        record[kRecordGrad] = 0.0;
        record[kRecordChange] = 0.0;
        record[kRecordU] = 0.0;
    }
    return finite;
}

namespace {

// sum + X(i, j) * w[j] for the stored element k of row i.
inline double plusTerm(double sum, const CsrRows& X, int64_t k, const double* records) {
    return sum + X.value[k] * records[kRecord * X.column[k]];
}

// (X w)[i] as the dense product takes it, sum_j X(i, j) * w[j] from +0.0, over the
// stored elements only when every w[j] is finite, otherwise over every column with
// 0.0 where none is stored (0.0 * w[j] is then a NaN that the dense product has).
double rowTimes(const CsrRows& X, int32_t i, bool wFinite, const double* records) {
    const int64_t begin = X.rowStart[i];
    const int64_t end = X.rowStart[i + 1];
    double sum = 0.0;
    if (wFinite) {
        for (int64_t k = begin; k < end; ++k) sum = plusTerm(sum, X, k, records);
        return sum;
    }
    int64_t k = begin;
    for (int64_t j = 0; j < X.p; ++j) {
        const double x = k < end && X.column[k] == j ? X.value[k++] : 0.0;
        sum = sum + x * records[kRecord * j];
    }
    return sum;
}

// Sample i's terms of the products with Dt. The composition takes grad's as
// (residual + u)[i] * Dt(j, i) and the other two as Dt(j, i) * v[i].
template <bool WithGrad>
struct SampleTerms {
    double y;
    double grad;
    double change;
    double u;

    void add(double* records, int64_t j, double x) const {
        const double dt = y * x;
        double* record = records + kRecord * j;
        if constexpr (WithGrad) record[kRecordGrad] = record[kRecordGrad] + grad * dt;
        record[kRecordChange] = record[kRecordChange] + dt * change;
        record[kRecordU] = record[kRecordU] + dt * u;
    }
};

// Weighted: each sample's threshold from thresholds, otherwise negInvRho for all of
// them, kept in a register as before weights existed.
template <bool WithGrad, bool Weighted>
PassTotals pass(const CsrRows& X, const double* y, double negInvRho, const double* thresholds, bool wFinite,
                double* records, double* slack, double* surplus, double* u) {
    const double floor = 0.0;
    PassTotals totals;
    double xwNext = rowTimes(X, 0, wFinite, records);
    for (int32_t i = 0; i < X.n; ++i) {
        const double slackPrevI = slack[i];
        const double surplusPrevI = surplus[i];
        const double uPrevI = u[i];
        const double yI = y[i];
        const double marginI = xwNext * yI;
        const double shiftedI = (marginI - 1.0) + uPrevI;
        const double thresholdI = Weighted ? thresholds[i] : negInvRho;
        const double slackI = clampAt(thresholdI - shiftedI, floor);
        const double surplusI = clampAt(shiftedI, floor);
        const double residualI = ((marginI - 1.0) + slackI) - surplusI;
        const double uI = uPrevI + residualI;
        const double splitI = slackI - surplusI;
        slack[i] = slackI;
        surplus[i] = surplusI;
        u[i] = uI;
        totals.residualSquares = totals.residualSquares + residualI * residualI;
        totals.marginSquares = totals.marginSquares + marginI * marginI;
        totals.splitSquares = totals.splitSquares + splitI * splitI;
        totals.splitMoved = totals.splitMoved || differ(slackI, slackPrevI) || differ(surplusI, surplusPrevI) ||
                            differ(uI, uPrevI);

        const SampleTerms<WithGrad> terms{yI, residualI + uI, (splitI - slackPrevI) + surplusPrevI, uI};
        const bool stored = std::isfinite(yI) && std::isfinite(terms.change) && std::isfinite(uI) &&
                            (!WithGrad || std::isfinite(terms.grad));
        const int64_t begin = X.rowStart[i];
        const int64_t end = X.rowStart[i + 1];
        const bool last = i + 1 == X.n;
        if (!stored || !wFinite || last) {
            visitRow(X, begin, end, stored, [&](int64_t j, double x) { terms.add(records, j, x); });
            if (!last) xwNext = rowTimes(X, i + 1, wFinite, records);
            continue;
        }
        // Row i's terms go in while row i + 1's product with w is taken. That product
        // is one chain of additions, each waiting on the one before: taken alone it
        // keeps the core waiting, beside the independent updates of the records its
        // waits are filled. It reads only the records' w and the terms write only
        // their sums, so no sum takes its terms in another order.
        const int64_t nextEnd = X.rowStart[i + 2];
        const int64_t common = std::min(end - begin, nextEnd - end);
        double sum = 0.0;
        for (int64_t t = 0; t < common; ++t) {
            sum = plusTerm(sum, X, end + t, records);
            terms.add(records, X.column[begin + t], X.value[begin + t]);
        }
        for (int64_t k = end + common; k < nextEnd; ++k) sum = plusTerm(sum, X, k, records);
        for (int64_t k = begin + common; k < end; ++k) {
            terms.add(records, X.column[k], X.value[k]);
        }
        xwNext = sum;
    }
    return totals;
}

}  // namespace

PassTotals rowPass(const CsrRows& X, const double* y, double negInvRho, const double* thresholds, bool withGrad,
                   bool wFinite, double* records, double* slack, double* surplus, double* u) {
    const double* t = thresholds;
    double* r = records;
    if (t != nullptr) {
        return withGrad ? pass<true, true>(X, y, negInvRho, t, wFinite, r, slack, surplus, u)
                        : pass<false, true>(X, y, negInvRho, t, wFinite, r, slack, surplus, u);
    }
    return withGrad ? pass<true, false>(X, y, negInvRho, t, wFinite, r, slack, surplus, u)
                    : pass<false, false>(X, y, negInvRho, t, wFinite, r, slack, surplus, u);
}

}  // namespace marginfit::detail
