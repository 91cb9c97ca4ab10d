/* Trains on a CSV file (a header; the label first, then numbers) through the training
 * core, as a C host would, and saves the model: the suite compares it, byte for byte,
 * with the model the trainer writes for the same file and options.
 *
 *   train_csv DATA MODEL SOLVER KERNEL    (SOLVER, KERNEL: the MF_SOLVER_, MF_KERNEL_ codes) */
#include <marginfit_train.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

enum { kMaxLine = 1 << 16, kMaxSamples = 4096, kMaxFeatures = 256 };

static char* copy(const char* s) {
    char* c = malloc(strlen(s) + 1);
    if (c) strcpy(c, s);
    return c;
}

static int failed(int32_t status, const char* what) {
    if (status != MF_OK) fprintf(stderr, "%s: %s\n", what, mfLastMessage());
    return status != MF_OK;
}

int main(int argc, char** argv) {
    static char line[kMaxLine];
    static double x[kMaxFeatures * kMaxSamples], rows[kMaxSamples][kMaxFeatures];
    static char* labels[kMaxSamples];
    char* names[kMaxFeatures];
    char* labelColumn;
    char* field;
    FILE* in;
    int n = 0, p = 0, i, j;
    mfData* data = NULL;
    mfModel* model = NULL;
    mfParams params;
    if (argc != 5 || (in = fopen(argv[1], "r")) == NULL || !fgets(line, sizeof line, in)) return 2;
    line[strcspn(line, "\r\n")] = '\0';
    labelColumn = copy(strtok(line, ","));
    while ((field = strtok(NULL, ",")) != NULL && p < kMaxFeatures) names[p++] = copy(field);
    while (n < kMaxSamples && fgets(line, sizeof line, in)) {
        line[strcspn(line, "\r\n")] = '\0';
        labels[n] = copy(strtok(line, ","));
        for (j = 0; j < p; ++j) rows[n][j] = strtod(strtok(NULL, ","), NULL);
        ++n;
    }
    fclose(in);
    for (i = 0; i < n; ++i)
        for (j = 0; j < p; ++j) x[i + n * j] = rows[i][j];
    mfParamsInit(&params);
    params.solver = atoi(argv[3]);
    params.kernel = atoi(argv[4]);
    if (failed(mfDataCreate(n, p, x, MF_COLUMN_MAJOR, &data), "data") ||
        failed(mfDataSetTextLabels(data, (const char* const*)labels, 1), "labels") ||
        failed(mfDataSetNames(data, (const char* const*)names, labelColumn), "names") ||
        failed(mfTrain(data, &params, NULL, &model), "train") || failed(mfModelSave(model, argv[2]), "save"))
        return 1;
    mfModelFree(model);
    mfDataFree(data);
    for (i = 0; i < n; ++i) free(labels[i]);
    for (j = 0; j < p; ++j) free(names[j]);
    free(labelColumn);
    return 0;
}
