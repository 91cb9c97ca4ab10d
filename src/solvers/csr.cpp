// The refusals of the sparse linear entry points.
#include "solvers/csr.h"

namespace marginfit::detail {

#define MARGINFIT_CSR_MESSAGES(name, centerWeightProblem)                                     \
    {                                                                                         \
        name ": report->size is below the first version",                                     \
            name ": an argument pointer is NULL", name ": lambda is zero",                    \
            name ": tol is below zero", name ": control->size is below the first version",    \
            name ": control->maxIter or control->monitorEvery is negative",                   \
            name ": control->centerWeight " centerWeightProblem,                              \
            name ": nSample or nFeature is not positive", name ": rowStart[0] is not 0",     \
            name ": rowStart decreases from one row to the next",                             \
            name ": a column index is outside [0, nFeature)",                                 \
            name ": the column indices of a row are not strictly ascending (unsorted or "     \
                 "duplicated)"                                                                \
    }

const CsrMessages kLinearAdmmCsrMessages =
    MARGINFIT_CSR_MESSAGES("linearadmmcsr", "is not zero (a centre is lineariadmm's, mode 2)");
const CsrMessages kLinearIAdmmCsrMessages = MARGINFIT_CSR_MESSAGES(
    "lineariadmmcsr", "is negative or NaN, or not zero without a center or outside mode 2");

#undef MARGINFIT_CSR_MESSAGES

const char* controlsMessage(const CsrMessages& messages, const lbSolverControl* control,
                            bool centerAllowed) {
    switch (refuseControls(control, centerAllowed)) {
        case ControlsRefusal::None: return nullptr;
        case ControlsRefusal::Size: return messages.controlSize;
        case ControlsRefusal::NegativeCount: return messages.controlNegativeCount;
        case ControlsRefusal::CenterWeight: return messages.centerWeight;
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

}  // namespace marginfit::detail
