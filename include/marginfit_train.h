/*
 * marginfit_train: training, models and prediction around the marginfit solvers,
 * behind a plain C interface (libmarginfit_train.so, which links libmarginfit.so).
 *
 * What a host gets here that the bare solvers leave to it: the labels turned into
 * classes, standardised features and a bias column, the mapping of C onto each
 * solver, the largest-eigenvalue estimates behind mu, the automatic rho schedule and
 * the duality-gap target of the linear solvers, kernels, one machine per class
 * against the rest on a pool of threads, a model with its JSON file, decision values
 * and predicted classes. Every host of marginfit (the command-line trainer, the
 * Python package) trains through this interface or the code behind it, so the same
 * data and parameters give the same model, byte for byte, from every host.
 *
 * Conventions that hold everywhere:
 *   - Every call that can fail returns a status (MF_OK or one of the MF_… codes
 *     below); no exception or signal crosses the interface. mfLastMessage() then
 *     gives the calling thread's message: "" after a call that succeeded, else one
 *     line saying what and where ("data.csv: a single class ('1'): training needs
 *     two or more").
 *   - On failure, nothing is written through the output pointers.
 *   - Handles (mfData, mfModel) are opaque. A handle may be read by several threads
 *     at once; no call changes a model after it was made.
 *   - Data arrays passed to mfDataCreate are borrowed, not copied: they must stay
 *     alive and unchanged until the view is freed. Everything else is copied.
 *   - Results are the same bits for every thread count and for both data layouts.
 */
#ifndef MARGINFIT_TRAIN_H
#define MARGINFIT_TRAIN_H

#include <stdint.h>

#include <marginfit.h>

#if defined(MARGINFIT_TRAIN_BUILDING)
#define MARGINFIT_TRAIN_API __attribute__((visibility("default")))
#else
#define MARGINFIT_TRAIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Statuses. */
enum {
    MF_OK = 0,
    MF_INVALID_ARGUMENT = 1, /* a NULL pointer, a value out of range, a record too small */
    MF_BAD_INPUT = 2,        /* data or a model that cannot be used: non-finite values, a
                                single class, sizes beyond the solvers' limits, a
                                warm-start model that does not fit, a malformed model */
    MF_NO_MEMORY = 3,
    MF_IO_ERROR = 4,         /* a file that cannot be read or written */
    MF_CANCELLED = 5,        /* the progress callback asked to stop */
    MF_INTERNAL_ERROR = 6    /* a solver refused a problem this library prepared */
};

/* The message of the calling thread's last call: "" when it succeeded. Valid until
 * the thread's next call into this library; never NULL. */
MARGINFIT_TRAIN_API const char* mfLastMessage(void);

/* The library's version, "MAJOR.MINOR.PATCH" (MARGINFIT_VERSION_… of marginfit.h). */
MARGINFIT_TRAIN_API const char* mfVersion(void);

/* ------------------------------------------------------------------------- */
/* Data views                                                                 */
/* ------------------------------------------------------------------------- */

typedef struct mfData mfData;

enum { MF_COLUMN_MAJOR = 0, MF_ROW_MAJOR = 1 };

/* A view of nSample samples of nFeature features: x holds nSample * nFeature finite
 * doubles, feature j of sample i at x[i + nSample * j] (MF_COLUMN_MAJOR) or
 * x[i * nFeature + j] (MF_ROW_MAJOR). x is borrowed (see above); it may be NULL only
 * when there are no values. A view has no labels until one of the two calls below
 * gives them; prediction needs none.
 * MF_INVALID_ARGUMENT: data NULL, a negative count, another layout, x NULL with
 * values. MF_BAD_INPUT: more than 2^31 - 1 samples, or a NaN or infinite value (the
 * message names the first by sample and feature). */
MARGINFIT_TRAIN_API int32_t mfDataCreate(int64_t nSample, int64_t nFeature, const double* x,
                                         int32_t layout, mfData** data);

/* Releases a view (NULL: nothing). Models trained on it stay valid. */
MARGINFIT_TRAIN_API void mfDataFree(mfData* data);

/* Labels as numbers, one per sample (copied). Classes are the distinct values in
 * ascending order (-0 and 0 are one class), named by the shortest decimal that reads
 * back as the value ("1", "0.5"). MF_INVALID_ARGUMENT: a NULL pointer.
 * MF_BAD_INPUT: a label that is NaN or infinite. */
MARGINFIT_TRAIN_API int32_t mfDataSetLabels(mfData* data, const double* labels);

/* Labels as text, one NUL-terminated string per sample (copied). With numbers
 * non-zero and every label a decimal number ("1", "-1.5", "+2"), labels of equal
 * value are one class, classes are ordered by value and spelled as first seen;
 * otherwise classes are the distinct strings in byte order.
 * MF_INVALID_ARGUMENT: a NULL pointer, a NULL string. */
MARGINFIT_TRAIN_API int32_t mfDataSetTextLabels(mfData* data, const char* const* labels,
                                                int32_t numbers);

/* Names stored in the models trained on the view: nFeature feature names (or NULL
 * for none) and the name of the label column (or NULL). Copied.
 * MF_INVALID_ARGUMENT: data NULL, a NULL name among the features. */
MARGINFIT_TRAIN_API int32_t mfDataSetNames(mfData* data, const char* const* featureNames,
                                           const char* labelColumn);

/* ------------------------------------------------------------------------- */
/* Parameters                                                                 */
/* ------------------------------------------------------------------------- */

enum { MF_SOLVER_LINEARIZED = 0, MF_SOLVER_LINEAR = 1, MF_SOLVER_KERNEL = 2 };
enum { MF_KERNEL_RBF = 0, MF_KERNEL_LINEAR = 1, MF_KERNEL_POLY = 2 };
enum { MF_GAMMA_SCALE = 0, MF_GAMMA_AUTO = 1, MF_GAMMA_VALUE = 2 };

/* Progress of one machine: its index, its iterations so far and the solver's
 * stopping quantities. Called from the training's threads, possibly several at once.
 * A non-zero return cancels the whole training: mfTrain returns MF_CANCELLED. */
typedef int32_t (*mfProgressFn)(int64_t machine, int64_t iteration, const lbProgress* progress,
                                void* params);

/* Training parameters. Fill with mfParamsInit, then change what you need.
 *
 * The linear solvers minimise 1/2 |w|^2 + C sum_i max(0, 1 - y_i w.z_i) over the
 * prepared rows z_i (standardised features, then a 1 for the bias); the kernel solver
 * the dual of the kernel SVM with every coefficient at most C (no intercept).
 * Two classes give one machine (the second class positive); K > 2 classes give K
 * machines, each class against the rest; a prediction is the class of the largest
 * decision value. */
typedef struct mfParams {
    uint32_t size;          /* sizeof(mfParams) as the caller knows it (mfParamsInit) */
    int32_t solver;         /* MF_SOLVER_…; default linearized (lineariadmm, mode 2) */
    double C;               /* > 0; default 1 */
    double tol;             /* > 0, or 0: 1e-4 for the linear solvers, 1e-3 kernel */
    double gap;             /* linear solvers: relative duality gap to reach as well;
                               0: the solver's rule alone; default 5e-4 */
    int64_t maxIter;        /* iterations per machine, >= 1; default 1000000 */
    double rho;             /* 0: automatic (default); > 0: this rho, fixed */
    int32_t kernel;         /* MF_KERNEL_…; default rbf */
    int32_t gammaKind;      /* MF_GAMMA_SCALE 1/(p var(z)) (default), MF_GAMMA_AUTO 1/p,
                               MF_GAMMA_VALUE gamma */
    double gamma;           /* > 0 with MF_GAMMA_VALUE */
    int32_t degree;         /* poly: 1 to 100; default 3 */
    int32_t scale;          /* non-zero: standardise each feature over the training
                               samples (default 1) */
    double coef0;           /* poly: finite; default 0 */
    int32_t bias;           /* linear solvers, non-zero: append a feature of ones whose
                               weight is the intercept (default 1) */
    int32_t threads;        /* threads for kernels and machines; 0: one per core */
    mfProgressFn progress;  /* NULL: none */
    void* progressParams;   /* passed to progress untouched */
    int64_t progressEvery;  /* call progress every k-th iteration; 0: 50 linear, 10 kernel */
} mfParams;

/* The size of the first version of mfParams. A caller built against this header
 * passes sizeof(mfParams); the library accepts any size from this one up. */
#define MF_PARAMS_SIZE_V1 112

/* Fills params with the defaults above and its size. params NULL: nothing. */
MARGINFIT_TRAIN_API void mfParamsInit(mfParams* params);

/* ------------------------------------------------------------------------- */
/* Training and models                                                        */
/* ------------------------------------------------------------------------- */

typedef struct mfModel mfModel;

/* Trains on every sample of data (which needs labels) and gives a new model in
 * *model, to be released with mfModelFree. warmStart: NULL, or a model of the same
 * solver, classes, feature count and bias to start from: trained on as many samples
 * as data has (taken to be the same samples), each machine continues from its final
 * solver state; otherwise the linear solvers start from its weights (a kernel model
 * needs the same samples).
 * MF_INVALID_ARGUMENT: a NULL pointer, params->size below MF_PARAMS_SIZE_V1, a
 * parameter out of range (named). MF_BAD_INPUT: no labels, a single class, no
 * features, sizes beyond the solvers' limits (n p <= 2^31 - 1 values for the linear
 * solvers, n <= 46340 for the kernel), refused before anything is prepared; a
 * warm-start model that does not fit. MF_CANCELLED, MF_NO_MEMORY. */
MARGINFIT_TRAIN_API int32_t mfTrain(const mfData* data, const mfParams* params,
                                    const mfModel* warmStart, mfModel** model);

/* Releases a model (NULL: nothing). */
MARGINFIT_TRAIN_API void mfModelFree(mfModel* model);

/* Writes the model as JSON to a temporary file in path's directory and renames it
 * over path, so path holds either its old content or the whole model.
 * MF_INVALID_ARGUMENT: a NULL pointer. MF_IO_ERROR: the file cannot be written (the
 * message names it and says why). */
MARGINFIT_TRAIN_API int32_t mfModelSave(const mfModel* model, const char* path);

/* Reads a model file, checking every field, its type and size.
 * MF_IO_ERROR: the file cannot be read. MF_BAD_INPUT: not a marginfit model, another
 * format version, or a field that is missing or wrong (named). */
MARGINFIT_TRAIN_API int32_t mfModelLoad(const char* path, mfModel** model);

/* The model file's text, NUL-terminated, in a block the caller releases with
 * mfFree; *length (when not NULL) receives its length without the NUL. */
MARGINFIT_TRAIN_API int32_t mfModelToText(const mfModel* model, char** text, uint64_t* length);

/* A model from length bytes of model-file text, checked as mfModelLoad checks. */
MARGINFIT_TRAIN_API int32_t mfModelFromText(const char* text, uint64_t length, mfModel** model);

/* Releases a block this library gave (NULL: nothing). */
MARGINFIT_TRAIN_API void mfFree(void* block);

/* What a model is, as trained. */
typedef struct mfModelInfo {
    uint32_t size;          /* set by the caller: sizeof(mfModelInfo) */
    int32_t solver;         /* MF_SOLVER_… */
    int64_t nFeatures;      /* p, the data's features (bias not counted) */
    int64_t nClasses;
    int64_t nMachines;      /* 1 for two classes, else nClasses */
    int64_t nTrain;         /* training samples */
    int64_t nSupport;       /* kernel: support vectors; 0 for the linear solvers */
    int32_t numericLabels;  /* 1: classes are numbers (mfModelClassName spells them) */
    int32_t bias;
    int32_t scaled;         /* 1: prediction standardises the features as in training */
    int32_t kernel;         /* kernel solver: MF_KERNEL_… */
    double gamma;           /* kernel solver: the gamma used */
    double coef0;
    int32_t degree;
    int32_t autoRho;        /* 1: rho was automatic */
    double C;
    double tol;
    double gap;
    int64_t maxIter;
    double rho;             /* fixed rho, or the starting rho of the schedule */
} mfModelInfo;

#define MF_MODEL_INFO_SIZE_V1 128

/* MF_INVALID_ARGUMENT: a NULL pointer, info->size below MF_MODEL_INFO_SIZE_V1. */
MARGINFIT_TRAIN_API int32_t mfModelGetInfo(const mfModel* model, mfModelInfo* info);

/* The name of class index (0 <= index < nClasses) as the training labels spelled it;
 * NULL for a NULL model or an index out of range. Valid while the model lives. */
MARGINFIT_TRAIN_API const char* mfModelClassName(const mfModel* model, int64_t index);

/* How a machine's solve ended. */
enum {
    MF_FIT_CONVERGED = 0,        /* the solver's rule and the gap target held */
    MF_FIT_UNCHANGED = 1,        /* the iterate stopped changing */
    MF_FIT_GAP_NOT_MET = 2,      /* the rule held, the gap stayed above its target */
    MF_FIT_ITERATION_LIMIT = 3,  /* maxIter was met: the model may be inaccurate */
    MF_FIT_UNKNOWN = 4           /* a model file with a status this library does not know */
};

/* What one machine's solve reported. */
typedef struct mfMachineInfo {
    uint32_t size;          /* set by the caller: sizeof(mfMachineInfo) */
    int32_t status;         /* MF_FIT_… */
    int64_t positiveClass;  /* the class this machine scores positive */
    int64_t iterations;
    double objective;       /* linear: 1/2 |w|^2 + C sum hinge; kernel: 1/2 x'Kx - sum x */
    double gap;             /* linear: relative duality gap; kernel: NaN */
    double rho;             /* the final rho */
    int32_t rhoChanges;     /* changes by the schedule (0 for a model read from a file) */
} mfMachineInfo;

#define MF_MACHINE_INFO_SIZE_V1 56

/* MF_INVALID_ARGUMENT: a NULL pointer, machine out of range, info->size below
 * MF_MACHINE_INFO_SIZE_V1. */
MARGINFIT_TRAIN_API int32_t mfModelGetMachine(const mfModel* model, int64_t machine,
                                              mfMachineInfo* info);

/* Linear models: weights (nMachines x nFeatures, row-major, on the prepared
 * features) and intercepts (nMachines); either may be NULL.
 * MF_INVALID_ARGUMENT: a NULL model, a kernel model. */
MARGINFIT_TRAIN_API int32_t mfModelGetWeights(const mfModel* model, double* weights,
                                              double* intercepts);

/* Kernel models: the support vectors (nSupport x nFeatures, row-major, prepared as in
 * training), their coefficients y_i x_i per machine (nMachines x nSupport, row-major)
 * and their indices among the training samples (nSupport; -1 each for a model file
 * that does not record them); any may be NULL.
 * MF_INVALID_ARGUMENT: a NULL model, a linear model. */
MARGINFIT_TRAIN_API int32_t mfModelGetSupport(const mfModel* model, double* vectors,
                                              double* coefficients, int64_t* indices);

/* ------------------------------------------------------------------------- */
/* Prediction                                                                 */
/* ------------------------------------------------------------------------- */

/* Decision values of every sample of data for every machine: values[i * nMachines +
 * m]. data may have fewer features than the model (the missing ones count as 0 before
 * scaling), not more. threads: 0 one per core.
 * MF_INVALID_ARGUMENT: a NULL pointer, threads < 0. MF_BAD_INPUT: more features
 * than the model. */
MARGINFIT_TRAIN_API int32_t mfDecisionValues(const mfModel* model, const mfData* data,
                                             int32_t threads, double* values);

/* The predicted class index of every sample (see mfModelClassName): two classes,
 * the second where the decision value is positive; more, the class of the largest
 * value (the first on a tie). Errors as mfDecisionValues. */
MARGINFIT_TRAIN_API int32_t mfPredict(const mfModel* model, const mfData* data, int32_t threads,
                                      int64_t* classes);

#ifdef __cplusplus
}
#endif

#endif /* MARGINFIT_TRAIN_H */
