/* Prints the layout of the public records as the C compiler lays them out, for the
 * Python tests to hold the ctypes declarations against: for each record a line
 * "NAME size BYTES", then for each field, in declaration order, a line
 * "NAME.FIELD OFFSET BYTES". Built as strict C99 against the public header only, so
 * the numbers are those every C caller sees. */
#include <marginfit.h>
#include <marginfit_train.h>

#include <stddef.h>
#include <stdio.h>

/* One output line's worth of data, filled by FIELD from offsetof and sizeof. The size is the
   member's own, so padding after a member shows only as a gap before the next offset. With 8-byte
   pointers, lbVector.size prints as "0 4" and lbVector.data as "8 8", leaving bytes 4 to 7 as
   padding. */
struct field {
    const char* name; /* NULL ends a record's list */
    size_t offset;
    size_t size;
};

/* Ties a record's name and full size to its field list. The full size includes any trailing
   padding, which no field line shows. */
struct record {
    const char* name;
    size_t size;
    /* No length is stored, so the list must end with an entry whose name is NULL. The array is not
       owned by this struct and must outlive it. */
    const struct field* fields;
};

/* clang-format off */
#define FIELD(type, member) {#member, offsetof(type, member), sizeof(((type*)0)->member)}
/* The compound literal builds an unnamed array from the FIELD entries and appends the NULL entry
   itself, so a caller cannot forget it. Used inside main, that array lives until main's block
   ends, which covers the printing loop; in a helper that returned the record, the pointer would
   dangle. The # operator takes the names from the type and member tokens, so the printed text
   cannot drift from what is measured. */
#define RECORD(type, ...) {#type, sizeof(type), (const struct field[]){__VA_ARGS__, {NULL, 0, 0}}}
/* clang-format on */

int main(void) {
    /* One entry per record, listing every field in the header's order. */
    const struct record records[] = {
        RECORD(lbVector, FIELD(lbVector, size), FIELD(lbVector, data)),
        RECORD(lbMatrix, FIELD(lbMatrix, nRow), FIELD(lbMatrix, nCol), FIELD(lbMatrix, data)),
        RECORD(lbProgress, FIELD(lbProgress, iteration), FIELD(lbProgress, rNorm), FIELD(lbProgress, epsPri),
               FIELD(lbProgress, sNorm), FIELD(lbProgress, epsDual), FIELD(lbProgress, changeRatio),
               FIELD(lbProgress, tol), FIELD(lbProgress, last)),
        RECORD(lbSolverControl, FIELD(lbSolverControl, size), FIELD(lbSolverControl, freshTest),
               FIELD(lbSolverControl, maxIter), FIELD(lbSolverControl, monitor),
               FIELD(lbSolverControl, monitorParams), FIELD(lbSolverControl, monitorEvery),
               FIELD(lbSolverControl, warmStart), FIELD(lbSolverControl, finalState),
               FIELD(lbSolverControl, center), FIELD(lbSolverControl, centerWeight),
               FIELD(lbSolverControl, sampleWeight)),
        RECORD(lbSolverReport, FIELD(lbSolverReport, size), FIELD(lbSolverReport, status),
               FIELD(lbSolverReport, iterations), FIELD(lbSolverReport, rNorm), FIELD(lbSolverReport, epsPri),
               FIELD(lbSolverReport, sNorm), FIELD(lbSolverReport, epsDual), FIELD(lbSolverReport, changeRatio),
               FIELD(lbSolverReport, tol), FIELD(lbSolverReport, resultWritten)),
        RECORD(mfParams, FIELD(mfParams, size), FIELD(mfParams, solver), FIELD(mfParams, C), FIELD(mfParams, tol),
               FIELD(mfParams, gap), FIELD(mfParams, maxIter), FIELD(mfParams, rho), FIELD(mfParams, kernel),
               FIELD(mfParams, gammaKind), FIELD(mfParams, gamma), FIELD(mfParams, degree), FIELD(mfParams, scale),
               FIELD(mfParams, coef0), FIELD(mfParams, bias), FIELD(mfParams, threads), FIELD(mfParams, progress),
               FIELD(mfParams, progressParams), FIELD(mfParams, progressEvery), FIELD(mfParams, polish),
               FIELD(mfParams, reserved), FIELD(mfParams, kernelModel), FIELD(mfParams, landmarkChoice),
               FIELD(mfParams, landmarks), FIELD(mfParams, seed), FIELD(mfParams, classWeight),
               FIELD(mfParams, probability), FIELD(mfParams, nClassWeights), FIELD(mfParams, classWeightLabels),
               FIELD(mfParams, classWeightValues), FIELD(mfParams, probabilitySeed)),
        RECORD(mfModelInfo, FIELD(mfModelInfo, size), FIELD(mfModelInfo, solver), FIELD(mfModelInfo, nFeatures),
               FIELD(mfModelInfo, nClasses), FIELD(mfModelInfo, nMachines), FIELD(mfModelInfo, nTrain),
               FIELD(mfModelInfo, nSupport), FIELD(mfModelInfo, numericLabels), FIELD(mfModelInfo, bias),
               FIELD(mfModelInfo, scaled), FIELD(mfModelInfo, kernel), FIELD(mfModelInfo, gamma),
               FIELD(mfModelInfo, coef0), FIELD(mfModelInfo, degree), FIELD(mfModelInfo, autoRho),
               FIELD(mfModelInfo, C), FIELD(mfModelInfo, tol), FIELD(mfModelInfo, gap),
               FIELD(mfModelInfo, maxIter), FIELD(mfModelInfo, rho), FIELD(mfModelInfo, polish),
               FIELD(mfModelInfo, reserved), FIELD(mfModelInfo, kernelModel), FIELD(mfModelInfo, landmarkChoice),
               FIELD(mfModelInfo, nLandmarks), FIELD(mfModelInfo, kernelTrace), FIELD(mfModelInfo, residualTrace),
               FIELD(mfModelInfo, probability), FIELD(mfModelInfo, classWeight),
               FIELD(mfModelInfo, sampleWeighted), FIELD(mfModelInfo, reserved2)),
        RECORD(mfMachineInfo, FIELD(mfMachineInfo, size), FIELD(mfMachineInfo, status),
               FIELD(mfMachineInfo, positiveClass), FIELD(mfMachineInfo, iterations),
               FIELD(mfMachineInfo, objective), FIELD(mfMachineInfo, gap), FIELD(mfMachineInfo, rho),
               FIELD(mfMachineInfo, rhoChanges), FIELD(mfMachineInfo, polished)),
    };
    size_t r;
    /* The bound comes from the array itself, so a record added above is printed without touching
       the loop. */
    for (r = 0; r < sizeof records / sizeof records[0]; ++r) {
        const struct field* f;
        /* sizeof and offsetof yield size_t, which C99 prints with %zu whatever its width. */
        printf("%s size %zu\n", records[r].name, records[r].size);
        /* Stops at the NULL name that RECORD appended; without it the walk would run past the
           array. */
        for (f = records[r].fields; f->name != NULL; ++f) {
            printf("%s.%s %zu %zu\n", records[r].name, f->name, f->offset, f->size);
        }
    }
    /* Output to a pipe or file is usually buffered, so a failed write may appear only at the
       flush. Returning 1 then keeps a cut-off listing from passing for a complete one. */
    return fflush(stdout) == 0 ? 0 : 1;
}
