#include <marginfit_train.h>
#include <stdio.h>

/* On failure, prints what failed and the library's message. */
static int ok(int32_t status, const char* what) {
    if (status != MF_OK) fprintf(stderr, "%s: %s\n", what, mfLastMessage());
    return status == MF_OK;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "example.model.json";
    const double x[] = {0.0, 0.2, 0.3, 0.1, 0.1, 0.4, /* six samples, a row each */
                        2.0, 2.2, 2.4, 1.9, 1.8, 2.5};
    const char* labels[] = {"small", "small", "small", "large", "large", "large"};
    mfData* data = NULL;
    mfModel *model = NULL, *loaded = NULL;
    mfParams params;
    int64_t predicted[6];
    int i;
    if (!ok(mfDataCreate(6, 2, x, MF_ROW_MAJOR, &data), "data") ||
        !ok(mfDataSetTextLabels(data, labels, 0), "labels"))
        return 1;
    mfParamsInit(&params); /* the defaults: linearized solver, C = 1, automatic rho */
    params.C = 10.0;
    if (!ok(mfTrain(data, &params, NULL, &model), "train") || !ok(mfModelSave(model, path), "save") ||
        !ok(mfModelLoad(path, &loaded), "load") || !ok(mfPredict(loaded, data, 1, predicted), "predict"))
        return 1;
    for (i = 0; i < 6; ++i) printf("%s%s", mfModelClassName(loaded, predicted[i]), i < 5 ? " " : "\n");
    params.C = -1.0; /* refused, with a message; nothing is written to model */
    ok(mfTrain(data, &params, NULL, &model), "train");
    mfModelFree(loaded);
    mfModelFree(model);
    mfDataFree(data);
    return 0;
}
