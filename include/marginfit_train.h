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
    MF_IO_ERROR = 4,      /* a file that cannot be read or written */
    MF_CANCELLED = 5,     /* the progress callback asked to stop */
    MF_INTERNAL_ERROR = 6 /* a solver refused a problem this library prepared */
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
MARGINFIT_TRAIN_API int32_t mfDataCreate(int64_t nSample, int64_t nFeature, const double* x, int32_t layout,
                                         mfData** data);

/* A view of nSample sparse samples of nFeature features, in compressed sparse row
 * form: sample i's stored features are column[k] with value value[k] for k from
 * rowStart[i] up to rowStart[i + 1], columns ascending; every other feature is 0.
 * rowStart holds nSample + 1 offsets. The arrays are borrowed (see above); column and
 * value may be NULL when nothing is stored. Training keeps the data sparse: memory
 * and work follow the stored entries, and standard scaling divides by each feature's
 * standard deviation without subtracting its mean (which would fill in the zeros).
 * Where both forms fit, a sparse view and a dense view of the same matrix give the
 * same model (with the same scaling: MF_SCALE_DEVIATION, MF_SCALE_MAXABS or none).
 * MF_INVALID_ARGUMENT: data or rowStart NULL, a negative count, column or value NULL
 * with entries. MF_BAD_INPUT: more than 2^31 - 1 samples or features, rowStart[0]
 * not 0, a row ending before it starts, a column outside 0 .. nFeature - 1, columns
 * unsorted or repeated within a row, a NaN or infinite value (the message names the
 * sample). */
MARGINFIT_TRAIN_API int32_t mfDataCreateCsr(int64_t nSample, int64_t nFeature, const int64_t* rowStart,
                                            const int32_t* column, const double* value, mfData** data);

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
MARGINFIT_TRAIN_API int32_t mfDataSetTextLabels(mfData* data, const char* const* labels, int32_t numbers);

/* Sample weights, one per sample (copied): sample i's hinge term is multiplied by
 * weights[i], so its dual coefficient is bounded by C weights[i] (times its class's
 * weight, see mfParams.classWeight). Weights change the loss only: scaling, gamma and
 * landmarks are those of the samples as they are. A sample of weight 0 is left out of
 * training altogether, as if it were not in the data. weights NULL removes them; every
 * weight 1 gives the unweighted model, bit for bit.
 * MF_INVALID_ARGUMENT: data NULL. MF_BAD_INPUT: a weight that is negative, NaN or
 * infinite (the message names the first by sample), or every weight 0. */
MARGINFIT_TRAIN_API int32_t mfDataSetSampleWeights(mfData* data, const double* weights);

/* Names stored in the models trained on the view: nFeature feature names (or NULL
 * for none) and the name of the label column (or NULL). Copied.
 * MF_INVALID_ARGUMENT: data NULL, a NULL name among the features. */
MARGINFIT_TRAIN_API int32_t mfDataSetNames(mfData* data, const char* const* featureNames, const char* labelColumn);

/* ------------------------------------------------------------------------- */
/* Parameters                                                                 */
/* ------------------------------------------------------------------------- */

enum { MF_SOLVER_LINEARIZED = 0, MF_SOLVER_LINEAR = 1, MF_SOLVER_KERNEL = 2 };
enum { MF_KERNEL_RBF = 0, MF_KERNEL_LINEAR = 1, MF_KERNEL_POLY = 2 };
enum { MF_GAMMA_SCALE = 0, MF_GAMMA_AUTO = 1, MF_GAMMA_VALUE = 2 };

/* Feature scaling. STANDARD: (x - mean) / standard deviation; on sparse data the
 * mean is not subtracted (DEVIATION). DEVIATION: x / standard deviation. MAXABS:
 * x / largest |x|. A feature that is constant over the training samples becomes 0. */
enum { MF_SCALE_NONE = 0, MF_SCALE_STANDARD = 1, MF_SCALE_DEVIATION = 2, MF_SCALE_MAXABS = 3 };

/* Progress of one machine: its index, its iterations so far and the solver's
 * stopping quantities. Called from the training's threads, possibly several at once.
 * A non-zero return cancels the whole training: mfTrain returns MF_CANCELLED. */
typedef int32_t (*mfProgressFn)(int64_t machine, int64_t iteration, const lbProgress* progress, void* params);

/* Training parameters. Fill with mfParamsInit, then change what you need.
 *
 * The linear solvers minimise 1/2 |w|^2 + C sum_i max(0, 1 - y_i w.z_i) over the
 * prepared rows z_i (standardised features, then a 1 for the bias); the kernel solver
 * the dual of the kernel SVM with every coefficient at most C (no intercept).
 * Two classes give one machine (the second class positive); K > 2 classes give K
 * machines, each class against the rest; a prediction is the class of the largest
 * decision value. */
typedef struct mfParams {
    uint32_t size;         /* sizeof(mfParams) as the caller knows it (mfParamsInit) */
    int32_t solver;        /* MF_SOLVER_…; default linearized (lineariadmm, mode 2) */
    double C;              /* > 0; default 1 */
    double tol;            /* > 0, or 0: 1e-4 for the linear solvers, 1e-3 kernel */
    double gap;            /* linear solvers: the relative duality gap the model must be
                               certified at; MF_GAP_DEFAULT (the default): 1e-9 with
                               polish, 5e-4 without; 0: the solver's rule alone, no
                               polish. Kernel solver: the gap its coefficients x must
                               reach, or the machine is MF_FIT_GAP_NOT_MET: the primal
                               1/2 v'Kv + C sum_i c_i max(0, 1 - (Kv)_i) at the smaller
                               of v = x and v = x clamped into [0, C c_i], against the
                               dual sum a - 1/2 a'Ka of that clamped a or, better, of
                               its best multiple t a (t <= 1). The solver has no lower
                               bound on x and stops early by design, so good fits keep
                               gaps of 1 to 700; MF_GAP_DEFAULT is 1e3, which a solve
                               that hardly moved (a poly kernel of high degree on
                               standardised data) misses; 0: the gap is reported, not
                               required */
    int64_t maxIter;       /* iterations per machine, >= 1; default 1000000 */
    double rho;            /* 0: automatic (default); > 0: this rho, fixed */
    int32_t kernel;        /* MF_KERNEL_…; default rbf */
    int32_t gammaKind;     /* MF_GAMMA_SCALE 1/(p var(z)) (default), MF_GAMMA_AUTO 1/p,
                               MF_GAMMA_VALUE gamma */
    double gamma;          /* > 0 with MF_GAMMA_VALUE */
    int32_t degree;        /* poly: 1 to 100; default 3 */
    int32_t scale;         /* MF_SCALE_…: how each feature is scaled over the training
                               samples; default MF_SCALE_STANDARD */
    double coef0;          /* poly: finite; default 0 */
    int32_t bias;          /* linear solvers, non-zero: append a feature of ones whose
                               weight is the intercept (default 1) */
    int32_t threads;       /* threads for kernels and machines; 0: one per core */
    mfProgressFn progress; /* NULL: none */
    void* progressParams;  /* passed to progress untouched */
    int64_t progressEvery; /* call progress every k-th iteration; 0: 50 linear, 10 kernel */
    /* From the second version (MF_PARAMS_SIZE_V2) on: */
    int32_t polish;   /* linear solvers, non-zero (the default): ADMM's solution is
                               polished on the samples at the margin and certified by
                               its duality gap at checkpoints (after 50 iterations,
                               then each time the iterations double, and when ADMM
                               stops at tol and gap); the first certified at gap ends
                               the machine. 0: ADMM alone to tol and gap. A
                               first-version record polishes. */
    int32_t reserved; /* unused (the second version's padding): never read */
    /* From the third version (MF_PARAMS_SIZE_V3) on: */
    int32_t kernelModel;    /* linear solvers, non-zero: a kernel SVM of kernel (with gammaKind,
                               gamma, degree, coef0), solved by the linear solver on a
                               low-rank factor of the kernel matrix: landmark samples S,
                               features phi(x) = L^-1 k_S(x) with L L^T the landmarks'
                               kernel matrix, and the bias. Coefficients lie in [0, C]
                               and the model has an intercept; prediction costs one
                               kernel value per landmark. The intercept is the
                               bias feature's weight, regularised with the others as
                               in the linear model. 0 (the default, and for earlier
                               records): the plain linear model. */
    int32_t landmarkChoice; /* MF_LANDMARKS_PIVOTED (default): the sample of the largest
                               remaining diagonal of the kernel's residual, one by one
                               (pivoted incomplete Cholesky); MF_LANDMARKS_UNIFORM: samples
                               in a random order drawn from seed */
    int64_t landmarks;      /* MF_LANDMARKS_AUTO (default): landmarks are added until the
                               residual's trace is at most 1e-3 of the kernel matrix's
                               trace, or there are 2000 (or n, or as many as fit the
                               solvers' limit of 2^31 - 1 values); MF_LANDMARKS_ALL:
                               until the residual vanishes (the exact kernel SVM);
                               1 to n: that many (fewer when the kernel matrix's rank is
                               lower). A sample whose residual is at most 1e-9 of the
                               largest diagonal is never taken. */
    uint64_t seed;          /* MF_LANDMARKS_UNIFORM: the seed of the order (default 0) */
    /* From the fourth version (MF_PARAMS_SIZE_V4) on: */
    int32_t classWeight;                  /* MF_CLASS_WEIGHT_NONE (default): every class weighs 1;
                               MF_CLASS_WEIGHT_BALANCED: class k weighs n / (K n_k), K
                               classes, n_k samples of class k among n; MF_CLASS_WEIGHT_TABLE:
                               the table below, 1 for a class it does not name. A sample's
                               C is C times its class's weight times its sample weight. */
    int32_t probability;                  /* non-zero: the model also holds one sigmoid per machine,
                               P(positive | f) = 1 / (1 + exp(A f + B)), fitted to the
                               decision values of 5 stratified folds (each predicted by a
                               model trained on the other four; folds drawn from
                               probabilitySeed), for mfPredictProbability */
    int64_t nClassWeights;                /* MF_CLASS_WEIGHT_TABLE: the table's entries */
    const char* const* classWeightLabels; /* their classes, as labels spell them (numbers
                               by value: "1" and "1.0" are one class); each must be a
                               class of the data, named once */
    const double* classWeightValues;      /* their weights, positive and finite */
    uint64_t probabilitySeed;             /* the folds' seed (default 0) */
} mfParams;

enum { MF_CLASS_WEIGHT_NONE = 0, MF_CLASS_WEIGHT_BALANCED = 1, MF_CLASS_WEIGHT_TABLE = 2 };

enum { MF_LANDMARKS_PIVOTED = 0, MF_LANDMARKS_UNIFORM = 1 };
#define MF_LANDMARKS_AUTO 0
#define MF_LANDMARKS_ALL (-1)

/* The gap field's default: 1e-9 with polish, 5e-4 without, 1e3 for the kernel solver. */
#define MF_GAP_DEFAULT (-1.0)

/* The sizes of the versions of mfParams. A caller built against this header passes
 * sizeof(mfParams); the library accepts any size from the first one up and gives
 * the fields a shorter record lacks their defaults. */
#define MF_PARAMS_SIZE_V1 112
#define MF_PARAMS_SIZE_V2 120
#define MF_PARAMS_SIZE_V3 144
#define MF_PARAMS_SIZE_V4 184

/* Fills the first size bytes of params with the defaults above and sets params->size
 * to size (at most sizeof(mfParams) bytes are written). params NULL or size below
 * MF_PARAMS_SIZE_V1: nothing. */
MARGINFIT_TRAIN_API void mfParamsInitSize(mfParams* params, uint32_t size);

/* mfParamsInitSize for the record this header defines. (Programs built against the
 * first version call a function of this name that fills MF_PARAMS_SIZE_V1 bytes.) */
MARGINFIT_TRAIN_API void mfParamsInit(mfParams* params);
#define mfParamsInit(params) mfParamsInitSize((params), (uint32_t)sizeof(mfParams))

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
 * solvers, n (m + 1) for a kernel model of them, n <= 46340 for the kernel solver),
 * landmarks more than the samples, refused before anything is prepared; a warm-start
 * model that does not fit (a kernel model: other samples or other landmarks).
 * MF_CANCELLED, MF_NO_MEMORY. */
MARGINFIT_TRAIN_API int32_t mfTrain(const mfData* data, const mfParams* params, const mfModel* warmStart,
                                    mfModel** model);

/* Releases a model (NULL: nothing). */
MARGINFIT_TRAIN_API void mfModelFree(mfModel* model);

/* Writes the model as JSON to a temporary file in path's directory and renames it
 * over path, so path holds either its old content or the whole model; an existing
 * file keeps its permission bits, a symbolic link is followed (the file it names is
 * replaced, the link stays), and a path that is not a regular file (a device, a
 * FIFO) is written through, never replaced.
 * MF_INVALID_ARGUMENT: a NULL pointer. MF_IO_ERROR: the file cannot be written (the
 * message names it and says why). */
MARGINFIT_TRAIN_API int32_t mfModelSave(const mfModel* model, const char* path);

/* Reads a model file, checking every field, its type and size, and its numbers against
 * its checksum (files written before the checksum have none and are read as they are).
 * The text is parsed as it is read, never held whole: a regular file or a pipe of at
 * most 64 GiB.
 * MF_IO_ERROR: the file cannot be opened or read, or is a directory. MF_BAD_INPUT: a
 * device, a text beyond 64 GiB (or with a string beyond 1 MiB), not a marginfit model,
 * another format version, a field that is missing or wrong (named), or numbers that do
 * not match the checksum (the file was changed or damaged). */
MARGINFIT_TRAIN_API int32_t mfModelLoad(const char* path, mfModel** model);

/* The model file's text, NUL-terminated, in a block the caller releases with
 * mfFree; *length (when not NULL) receives its length without the NUL. */
MARGINFIT_TRAIN_API int32_t mfModelToText(const mfModel* model, char** text, uint64_t* length);

/* A model from length bytes of model-file text (read in place, not copied), checked
 * as mfModelLoad checks. */
MARGINFIT_TRAIN_API int32_t mfModelFromText(const char* text, uint64_t length, mfModel** model);

/* Releases a block this library gave (NULL: nothing). */
MARGINFIT_TRAIN_API void mfFree(void* block);

/* What a model is, as trained. */
typedef struct mfModelInfo {
    uint32_t size;     /* set by the caller: sizeof(mfModelInfo) */
    int32_t solver;    /* MF_SOLVER_… */
    int64_t nFeatures; /* p, the data's features (bias not counted) */
    int64_t nClasses;
    int64_t nMachines;     /* 1 for two classes, else nClasses */
    int64_t nTrain;        /* training samples */
    int64_t nSupport;      /* kernel: support vectors; 0 for the linear solvers */
    int32_t numericLabels; /* 1: classes are numbers (mfModelClassName spells them) */
    int32_t bias;
    int32_t scaled; /* MF_SCALE_… the model scales the features with (0: none) */
    int32_t kernel; /* kernel solver: MF_KERNEL_… */
    double gamma;   /* kernel solver: the gamma used */
    double coef0;
    int32_t degree;
    int32_t autoRho; /* 1: rho was automatic */
    double C;
    double tol;
    double gap;
    int64_t maxIter;
    double rho; /* fixed rho, or the starting rho of the schedule */
    /* From the second version (MF_MODEL_INFO_SIZE_V2) on: */
    int32_t polish;   /* linear: the polish parameter of the fit */
    int32_t reserved; /* unused (the second version's padding): 0 */
    /* From the third version (MF_MODEL_INFO_SIZE_V3) on: */
    int32_t kernelModel;    /* 1: a kernel model of the linear solvers (mfParams.kernelModel);
                               kernel, gamma, coef0 and degree are then its kernel's, and
                               nSupport counts the training samples with a positive dual
                               coefficient in some machine: those on or inside its
                               margin, y f(x) <= 1 + 1e-6 */
    int32_t landmarkChoice; /* kernelModel: MF_LANDMARKS_… */
    int64_t nLandmarks;     /* kernelModel: m, the landmarks taken */
    double kernelTrace;     /* kernelModel: the trace of the training kernel matrix */
    double residualTrace;   /* kernelModel: the trace of its residual after the landmarks */
    /* From the fourth version (MF_MODEL_INFO_SIZE_V4) on: */
    int32_t probability;    /* 1: the model has sigmoids (mfPredictProbability) */
    int32_t classWeight;    /* MF_CLASS_WEIGHT_… of the fit (mfModelGetClassWeights) */
    int32_t sampleWeighted; /* 1: the training data had sample weights */
    int32_t reserved2;      /* unused: 0 */
} mfModelInfo;

/* A first-version record (MF_MODEL_INFO_SIZE_V1 bytes) receives the fields before
 * polish. */
#define MF_MODEL_INFO_SIZE_V1 128
#define MF_MODEL_INFO_SIZE_V2 136
#define MF_MODEL_INFO_SIZE_V3 168
#define MF_MODEL_INFO_SIZE_V4 184

/* MF_INVALID_ARGUMENT: a NULL pointer, info->size below MF_MODEL_INFO_SIZE_V1. */
MARGINFIT_TRAIN_API int32_t mfModelGetInfo(const mfModel* model, mfModelInfo* info);

/* The name of class index (0 <= index < nClasses) as the training labels spelled it;
 * NULL for a NULL model or an index out of range. Valid while the model lives. */
MARGINFIT_TRAIN_API const char* mfModelClassName(const mfModel* model, int64_t index);

/* The weight of each class (nClasses values, in class order) that multiplied C in
 * training: 1 each for a model without class weights.
 * MF_INVALID_ARGUMENT: a NULL pointer. */
MARGINFIT_TRAIN_API int32_t mfModelGetClassWeights(const mfModel* model, double* weights);

/* Each machine's sigmoid, P(positive | f) = 1 / (1 + exp(A f + B)) (nMachines values
 * each; either may be NULL).
 * MF_INVALID_ARGUMENT: a NULL model, a model trained without probability. */
MARGINFIT_TRAIN_API int32_t mfModelGetSigmoids(const mfModel* model, double* A, double* B);

/* How a machine's solve ended. */
enum {
    MF_FIT_CONVERGED = 0,       /* the solver's rule and the gap target held */
    MF_FIT_UNCHANGED = 1,       /* the iterate stopped changing */
    MF_FIT_GAP_NOT_MET = 2,     /* the rule held, the gap stayed above its target */
    MF_FIT_ITERATION_LIMIT = 3, /* maxIter was met: the model may be inaccurate */
    MF_FIT_UNKNOWN = 4          /* a model file with a status this library does not know */
};

/* What one machine's solve reported. */
typedef struct mfMachineInfo {
    uint32_t size;         /* set by the caller: sizeof(mfMachineInfo) */
    int32_t status;        /* MF_FIT_… */
    int64_t positiveClass; /* the class this machine scores positive */
    int64_t iterations;
    double objective;   /* linear: 1/2 |w|^2 + C sum hinge; kernel: 1/2 x'Kx - sum x */
    double gap;         /* linear: the relative duality gap certified for the weights
                               the model holds; kernel solver: the gap of its coefficients
                               as mfParams.gap describes it (NaN for a model file written
                               before the kernel solver reported one) */
    double rho;         /* the final rho */
    int32_t rhoChanges; /* changes by the schedule (0 for a model read from a file) */
    int32_t polished;   /* linear: 1 when the weights came from the polish (padding in
                               earlier releases of the library: not to be read from them) */
} mfMachineInfo;

#define MF_MACHINE_INFO_SIZE_V1 56

/* MF_INVALID_ARGUMENT: a NULL pointer, machine out of range, info->size below
 * MF_MACHINE_INFO_SIZE_V1. */
MARGINFIT_TRAIN_API int32_t mfModelGetMachine(const mfModel* model, int64_t machine, mfMachineInfo* info);

/* Linear models: weights (nMachines x nFeatures, row-major, on the prepared
 * features) and intercepts (nMachines); either may be NULL.
 * MF_INVALID_ARGUMENT: a NULL model, a kernel model. */
MARGINFIT_TRAIN_API int32_t mfModelGetWeights(const mfModel* model, double* weights, double* intercepts);

/* Kernel models: the support vectors (nSupport x nFeatures, row-major, prepared as in
 * training), their coefficients y_i x_i per machine (nMachines x nSupport, row-major)
 * and their indices among the training samples (nSupport; -1 each for a model file
 * that does not record them); any may be NULL.
 * MF_INVALID_ARGUMENT: a NULL model, a linear model. */
MARGINFIT_TRAIN_API int32_t mfModelGetSupport(const mfModel* model, double* vectors, double* coefficients,
                                              int64_t* indices);

/* Kernel models of the linear solvers (mfModelInfo.kernelModel): the landmarks
 * (nLandmarks x nFeatures, row-major, prepared as in training), their coefficients
 * per machine (nMachines x nLandmarks, row-major: a decision value is the sum of
 * coefficient times kernel value over the landmarks, plus the machine's intercept),
 * the intercepts (nMachines) and the landmarks' indices among the training samples
 * (nLandmarks); any may be NULL.
 * MF_INVALID_ARGUMENT: a NULL model, a model that is not such a kernel model. */
MARGINFIT_TRAIN_API int32_t mfModelGetLandmarks(const mfModel* model, double* vectors, double* coefficients,
                                                double* intercepts, int64_t* indices);

/* The indices among the data's samples (those of weight 0, left out of training,
 * counted too) of a kernel model's support vectors
 * (mfModelInfo.nSupport of them, ascending): for the kernel solver its support
 * vectors (-1 each for a model file that does not record them), for a kernel model of
 * the linear solvers the samples on or inside some machine's margin (y f(x) <= 1 +
 * 1e-6), which at the optimum are those with a positive dual coefficient.
 * MF_INVALID_ARGUMENT: a NULL pointer (indices may be NULL when nSupport is 0), a
 * linear model. */
MARGINFIT_TRAIN_API int32_t mfModelGetSupportIndices(const mfModel* model, int64_t* indices);

/* ------------------------------------------------------------------------- */
/* Prediction                                                                 */
/* ------------------------------------------------------------------------- */

/* Decision values of every sample of data for every machine: values[i * nMachines +
 * m]. data may have fewer features than the model (the missing ones count as 0 before
 * scaling), not more. threads: 0 one per core.
 * MF_INVALID_ARGUMENT: a NULL pointer, threads < 0. MF_BAD_INPUT: more features
 * than the model. */
MARGINFIT_TRAIN_API int32_t mfDecisionValues(const mfModel* model, const mfData* data, int32_t threads,
                                             double* values);

/* The predicted class index of every sample (see mfModelClassName): two classes,
 * the second where the decision value is positive; more, the class of the largest
 * value (the first on a tie). Errors as mfDecisionValues. */
MARGINFIT_TRAIN_API int32_t mfPredict(const mfModel* model, const mfData* data, int32_t threads, int64_t* classes);

/* Class probabilities of every sample: probabilities[i * nClasses + k], each row
 * summing to 1. Two classes: the machine's sigmoid gives the second class's
 * probability, the first has the rest. More: each class's machine gives the
 * probability of that class against the rest, and the row is those probabilities
 * divided by their sum. Each machine's probability is first held within [1e-7,
 * 1 - 1e-7], so that no class is ever certain and log probabilities stay finite. Errors as mfDecisionValues; MF_INVALID_ARGUMENT also for a
 * model trained without probability. */
MARGINFIT_TRAIN_API int32_t mfPredictProbability(const mfModel* model, const mfData* data, int32_t threads,
                                                 double* probabilities);

/* ------------------------------------------------------------------------- */
/* Consensus training over shards                                             */
/* ------------------------------------------------------------------------- */

/* The arithmetic of a linear SVM trained by consensus ADMM over shards of rows, for a
 * host that keeps each shard in its own process or machine and moves only weight
 * vectors: the model of mfTrain's linearized solver without scaling (features as
 * given, bias a column of ones), 1/2 |w|^2 + C sum hinge, divided by C and written as
 * sum over N shards of (sum hinge_i(w_i) + (lambda / N) |w_i|^2), lambda = 1 / (2C),
 * with the constraint w_i = z and the consensus penalty rho. One round:
 *   1. every shard runs mfShardRound with the centre z - u_i (lineariadmm mode 2,
 *      centre weight rho, warm-started, its own rho on the machines' schedule);
 *   2. the driver runs mfConsensusStep on the shards' w_i, in shard order;
 *   3. when the step's residuals meet their tolerances, mfShardEvaluate on every
 *      shard and mfConsensusObjective give the objective at z and its relative
 *      duality gap, and mfConsensusTighten says whether the fit is done.
 * Every sum is an ascending loop and every sum over shards runs in shard order, so
 * the numbers depend on the split into shards only, not on where, when or on how
 * many threads the shards' rounds ran. Arrays of N x P values are row-major, shard i
 * in row i; P is the shard's column count, the features plus 1 with a bias. */

typedef struct mfShard mfShard;

/* A shard from every sample of data, which needs labels; bias non-zero appends the
 * column of ones. Prepares the design matrix and the largest eigenvalue of its Gram
 * matrix behind mu; copies all it keeps, so data may be freed afterwards. The same
 * data gives a shard of the same bits, wherever it is made. A shard may hold a
 * single class. A shard may be used by several threads at once. Sparse data
 * (mfDataCreateCsr) make a sparse shard: its rounds and evaluations work on the
 * stored values, and give the bits of the dense shard of the same matrix; the rows
 * the polish calls exchange are P values each all the same. Sample weights of the
 * data (mfDataSetSampleWeights; class weights are the driver's to fold in) weigh each
 * sample's hinge term: its C is C c_i in every round, evaluation and polish call
 * below, its dual estimate C min(max(-innerRho u_i, 0), c_i), its bound C c_i.
 * MF_INVALID_ARGUMENT: a NULL pointer. MF_BAD_INPUT: no labels, no samples, no
 * columns, more than 2^31 - 1 values (sparse: samples or columns), a sample weight of
 * 0 (a shard keeps every sample it is given: leave such samples out). */
MARGINFIT_TRAIN_API int32_t mfShardCreate(const mfData* data, int32_t bias, mfShard** shard);

/* Releases a shard (NULL: nothing). */
MARGINFIT_TRAIN_API void mfShardFree(mfShard* shard);

/* What a shard holds. */
typedef struct mfShardInfo {
    uint32_t size; /* set by the caller: sizeof(mfShardInfo) */
    int32_t bias;
    int64_t nSample;
    int64_t nFeatures;     /* p, the data's features */
    int64_t nColumns;      /* P = p + bias: the length of w, z and a centre */
    int64_t nClasses;      /* classes among the shard's labels */
    int32_t numericLabels; /* 1: the classes are numbers */
    double lambdaMax;      /* largest eigenvalue of Z^T Z */
} mfShardInfo;

#define MF_SHARD_INFO_SIZE_V1 56

/* MF_INVALID_ARGUMENT: a NULL pointer, info->size below MF_SHARD_INFO_SIZE_V1. */
MARGINFIT_TRAIN_API int32_t mfShardGetInfo(const mfShard* shard, mfShardInfo* info);

/* The name of the shard's class index (0 <= index < nClasses), spelled as its labels
 * first spelled it; NULL for a NULL shard or an index out of range. Valid while the
 * shard lives. */
MARGINFIT_TRAIN_API const char* mfShardClassName(const mfShard* shard, int64_t index);

/* The shard's features as its data gave them (nSample x nFeatures doubles, written
 * column-major, zeros included for a sparse shard), without the bias column: with the same labels and bias they make
 * the same shard again, so a host can move a shard without keeping its data.
 * MF_INVALID_ARGUMENT: a NULL pointer (x may be NULL when there are no values). */
MARGINFIT_TRAIN_API int32_t mfShardGetFeatures(const mfShard* shard, double* x);

/* One round of one shard of a consensus of nShards shards: lineariadmm in mode 2 with
 * lambda = 1 / (2C) / nShards, the centre center (P values) with weight rho, at most
 * innerIter iterations at tolerance innerTol with a fresh stopping test, and
 * mu = 1.01 rho_i lmax. Machines are the positive class against the rest: positive
 * names a class as mfShardClassName spells it (numbers by value: "1" and "1.0" are
 * one class); a name the shard does not hold makes every sample negative, since a
 * shard may lack a class that others have.
 * The carry between rounds: state (MARGINFIT_LINEAR_STATE_LENGTH(nSample, P) doubles),
 * the shard's own rho *innerRho and its changes *rhoChanges. warm zero: the first round,
 * a cold start; state, *innerRho and *rhoChanges are only written. warm non-zero:
 * they are the previous round's. After a round that ended at its limit with its
 * residuals out of balance by a factor of 10, *innerRho is doubled or halved (at
 * most 32 changes in all) and the scaled dual in state rescaled to it.
 * w receives the shard's weights (P), *iterations the solver's iterations.
 * center, state and w must not overlap.
 * MF_INVALID_ARGUMENT: a NULL pointer, C, rho or (warm) *innerRho not positive and
 * finite, nShards or innerIter below 1, innerTol negative or not finite, (warm)
 * *rhoChanges negative. MF_NO_MEMORY; MF_INTERNAL_ERROR when the solver refused. */
MARGINFIT_TRAIN_API int32_t mfShardRound(const mfShard* shard, const char* positive, double C, int64_t nShards,
                                         double rho, const double* center, int64_t innerIter, double innerTol,
                                         int32_t warm, double* state, double* innerRho, int32_t* rhoChanges,
                                         double* w, int64_t* iterations);

/* The shard's parts of the objective and of the dual bound at z (P values), for the
 * machine of positive (as mfShardRound) after a round that left state and innerRho:
 * *hinge = sum of max(0, 1 - y_i z.z_i), *alphaSum = sum of the dual estimates
 * alpha_i = C min(max(-innerRho u_i, 0), 1) from the scaled dual u in state, and
 * v = sum of alpha_i y_i z_i (P values, written).
 * MF_INVALID_ARGUMENT: a NULL pointer, C or innerRho not positive and finite. */
MARGINFIT_TRAIN_API int32_t mfShardEvaluate(const mfShard* shard, const char* positive, double C, const double* z,
                                            const double* state, double innerRho, double* hinge, double* alphaSum,
                                            double* v);

/* The consensus penalty rho "auto": 16 lambda / N = 8 / (C nShards).
 * MF_INVALID_ARGUMENT: rho NULL, C not positive and finite, nShards below 1. */
MARGINFIT_TRAIN_API int32_t mfConsensusRho(double C, int64_t nShards, double* rho);

/* The consensus residuals of one step and their tolerances. */
typedef struct mfConsensusReport {
    uint32_t size;  /* set by the caller: sizeof(mfConsensusReport) */
    int32_t met;    /* 1: rNorm <= epsPri and sNorm <= epsDual */
    double rNorm;   /* |(w_i - z)_i| */
    double epsPri;  /* sqrt(N P) tol + tol max(|(w_i)_i|, sqrt(N) |z|) */
    double sNorm;   /* rho sqrt(N) |z - z_prev| */
    double epsDual; /* sqrt(N P) tol + tol rho |(u_i)_i| */
} mfConsensusReport;

#define MF_CONSENSUS_REPORT_SIZE_V1 40

/* The driver's step after a round: z = mean over shards of (w_i + u_i), then
 * u_i <- u_i + w_i - z, for W (the shards' w_i) and U (nShards x P). z holds z_prev
 * on entry and the new z on return; U is updated; centers (nShards x P, or NULL)
 * receives z - u_i, the next round's centres; report the residuals of the step.
 * W, U, z and centers must not overlap.
 * MF_INVALID_ARGUMENT: a NULL pointer, nShards or P below 1 or too many values to
 * address, rho not positive and finite, tol negative or not finite, report->size
 * below MF_CONSENSUS_REPORT_SIZE_V1. MF_NO_MEMORY. */
MARGINFIT_TRAIN_API int32_t mfConsensusStep(int64_t nShards, int64_t P, const double* W, double* U, double* z,
                                            double rho, double tol, double* centers, mfConsensusReport* report);

/* The objective 1/2 |z|^2 + C sum hinge at z, the dual bound sum alpha - 1/2 |v|^2
 * and the relative gap (objective - dual) / dual (infinite when the bound is not
 * positive), from every shard's mfShardEvaluate parts: hinge and alphaSum (nShards
 * values), v (nShards x P), summed in shard order.
 * MF_INVALID_ARGUMENT: a NULL pointer, nShards or P below 1, C not positive and
 * finite. */
MARGINFIT_TRAIN_API int32_t mfConsensusObjective(int64_t nShards, int64_t P, const double* hinge,
                                                 const double* alphaSum, const double* v, const double* z,
                                                 double C, double* objective, double* dual, double* gap);

/* After a step whose report was met, with the gap of mfConsensusObjective and the
 * target gapTarget (0: the residuals alone decide): *done = 1 when the gap target is
 * 0 or met, or the tolerances were already divided 6 times (*tightenings); otherwise
 * *done = 0, *tol and *innerTol are divided by 10 and *tightenings counts one more.
 * MF_INVALID_ARGUMENT: a NULL pointer, gapTarget negative or NaN, *tightenings
 * negative. */
MARGINFIT_TRAIN_API int32_t mfConsensusTighten(double gap, double gapTarget, int32_t* tightenings, double* tol,
                                               double* innerTol, int32_t* done);

/* The adaptive consensus penalty: one rho_i per shard, each chosen from its shard's
 * own curvature estimates (the curvature rule of adaptive consensus ADMM, Xu et al.,
 * ICML 2017), with bounded changes so that the fixed-penalty convergence holds once
 * they stop. A host that uses it replaces mfConsensusStep by mfConsensusStepAdaptive
 * and runs shard i's next round with rho_i of mfConsensusPenaltyGet:
 *   z = sum rho_i (w_i + u_i) / sum rho_i, u_i <- u_i + w_i - z, in shard order;
 *   report: rNorm and epsPri as mfConsensusStep's, sNorm = sqrt(sum rho_i^2)|z - z_prev|,
 *   epsDual = sqrt(N P) tol + tol |(rho_i u_i)_i|, for the penalties of the round;
 *   every 4th step (the first one keeps a reference): for each shard, the hybrid
 *   Barzilai-Borwein curvature alpha_i of d(lambda_hat_i) against d(w_i),
 *   lambda_hat_i = -rho_i (u_i + w_i - z_prev), and beta_i of d(lambda_i) against
 *   -d(z), lambda_i = -rho_i u_i, each trusted when the two differences correlate by
 *   more than 0.2; when sqrt(alpha_i beta_i) (or the one trusted) is a factor sqrt(2)
 *   or more from rho_i, rho_i is doubled or halved and u_i divided by the same
 *   factor (exact), at most 16 changes a shard; centers (or NULL) receive z - u_i of
 *   the new u. Every decision comes from sums in shard order, so the penalties, like
 *   the rest, depend on the shard split only. */
typedef struct mfConsensusPenalty mfConsensusPenalty;

/* The penalties of nShards shards of P columns, each starting at rho (for example
 * mfConsensusRho's). MF_INVALID_ARGUMENT: penalty NULL, nShards or P below 1 or too
 * many values to address, rho not positive and finite. MF_NO_MEMORY. */
MARGINFIT_TRAIN_API int32_t mfConsensusPenaltyCreate(int64_t nShards, int64_t P, double rho,
                                                     mfConsensusPenalty** penalty);

/* Releases the penalties (NULL: nothing). */
MARGINFIT_TRAIN_API void mfConsensusPenaltyFree(mfConsensusPenalty* penalty);

/* Each shard's rho_i for its next round (nShards values) and, when changes is not
 * NULL, how often each has changed (nShards values). MF_INVALID_ARGUMENT: penalty or
 * rho NULL. */
MARGINFIT_TRAIN_API int32_t mfConsensusPenaltyGet(const mfConsensusPenalty* penalty, double* rho,
                                                  int32_t* changes);

/* mfConsensusStep with the penalties of penalty, which it then adapts (above); W, U,
 * z and centers are nShards x P and P values as for mfConsensusStep, and must not
 * overlap. A failure changes nothing. MF_INVALID_ARGUMENT: a NULL pointer (centers
 * may be NULL), tol negative or not finite, report->size below
 * MF_CONSENSUS_REPORT_SIZE_V1. MF_NO_MEMORY. */
MARGINFIT_TRAIN_API int32_t mfConsensusStepAdaptive(mfConsensusPenalty* penalty, const double* W, double* U,
                                                    double* z, double tol, double* centers,
                                                    mfConsensusReport* report);

/* ------------------------------------------------------------------------- */
/* Polishing a consensus fit                                                  */
/* ------------------------------------------------------------------------- */

/* The single-machine polish (see mfParams.polish) for a fit whose shards live
 * elsewhere; only the shards' free samples, their violators and vectors of P values
 * travel. After the consensus rounds:
 *   1. every shard: mfShardPolishStart from its last state; the driver hands each
 *      result to mfPolishAddShard;
 *   2. the driver: mfPolishSolve gives the weights w;
 *   3. every shard: mfShardPolishEvaluate at w with the alphas of its free samples
 *      (mfPolishShardFree); the driver: mfPolishCertify gives w's relative duality
 *      gap; at or below the target, w is the model;
 *   4. otherwise mfPolishAddViolators with every shard's violators; when it adds
 *      none the polish is over (the best w so far is the answer), else on to 2.
 * A sample's row is d_i = y_i z_i (P values, the bias column included); arrays of
 * rows are row-major, one row per sample. */

/* The shard's start for the machine of positive (as mfShardRound) from the state and
 * innerRho of its last round: its free samples (dual estimate strictly between 0.001 C
 * and 0.999 C) and base = C times the sum of the rows of its samples at C (P values).
 * *nFree receives the count of free samples; indices (ascending), rows (nFree x P) and
 * alpha (their dual estimates) are written when capacity is at least that count, else
 * left alone (call again with room).
 * MF_INVALID_ARGUMENT: a NULL pointer (indices, rows and alpha may be NULL with
 * capacity 0), C or innerRho not positive and finite, capacity negative. */
MARGINFIT_TRAIN_API int32_t mfShardPolishStart(const mfShard* shard, const char* positive, double C,
                                               const double* state, double innerRho, int64_t capacity,
                                               int64_t* nFree, int64_t* indices, double* rows, double* alpha,
                                               double* base);

/* The shard's parts at weights w (P), its free samples' alphas given (nFree distinct
 * sample indices of this shard, with freeAlpha), every other sample at its set's bound
 * (C when its dual estimate is at least 0.999 C, else 0): sums[0] the hinge sum,
 * sums[1] the sum of the alphas, sums[2] the sum of the alphas w's margins imply (C
 * inside the margin, 0 beyond, the given alpha on it); v and impliedV the rows summed
 * with either alpha (P each). Its samples whose margins contradict their bound (at 0
 * with a margin below 1, at C above 1), most violated first: *totalViolators of them,
 * of which the first min(total, maxViolators) go to violators (indices), violation
 * (the margin's distance from 1), bound (0 or C) and rows (x P).
 * MF_INVALID_ARGUMENT: a NULL pointer (the violator arrays may be NULL when
 * maxViolators is 0, freeIndices and freeAlpha when nFree is 0), C or innerRho not
 * positive and finite, nFree or maxViolators negative, a free index out of range or
 * repeated, a free alpha outside [0, C] ([0, C c_i] for a weighted sample). */
MARGINFIT_TRAIN_API int32_t mfShardPolishEvaluate(const mfShard* shard, const char* positive, double C,
                                                  const double* state, double innerRho, const double* w,
                                                  int64_t nFree, const int64_t* freeIndices,
                                                  const double* freeAlpha, int64_t maxViolators, double* sums,
                                                  double* v, double* impliedV, int64_t* totalViolators,
                                                  int64_t* violators, double* violation, double* bound,
                                                  double* rows);

typedef struct mfPolish mfPolish;

/* The driver's polish of one machine of nShards shards of P columns and nSamples
 * samples in all (which sizes its work budget).
 * MF_INVALID_ARGUMENT: polish NULL, nShards, P or nSamples below 1, C not positive and
 * finite. */
MARGINFIT_TRAIN_API int32_t mfPolishCreate(int64_t nShards, int64_t P, int64_t nSamples, double C,
                                           mfPolish** polish);

/* Releases a polish (NULL: nothing). */
MARGINFIT_TRAIN_API void mfPolishFree(mfPolish* polish);

/* The sample weights of shard shard's nSample samples, as its data had them
 * (mfDataSetSampleWeights): the driver's bound of its sample i is C weights[i]. A
 * driver of weighted shards calls it once per shard before mfPolishSolve; without it a
 * shard's bounds are C.
 * MF_INVALID_ARGUMENT: a NULL pointer (weights may be NULL when nSample is 0), shard
 * out of range, nSample negative, a weight that is not positive and finite. */
MARGINFIT_TRAIN_API int32_t mfPolishSetShardWeights(mfPolish* polish, int64_t shard, int64_t nSample,
                                                    const double* weights);

/* Shard shard's mfShardPolishStart result (nFree samples: indices, rows, alpha; base).
 * MF_INVALID_ARGUMENT: a NULL pointer (indices, rows and alpha may be NULL when nFree
 * is 0), shard out of range, nFree negative. */
MARGINFIT_TRAIN_API int32_t mfPolishAddShard(mfPolish* polish, int64_t shard, int64_t nFree,
                                             const int64_t* indices, const double* rows, const double* alpha,
                                             const double* base);

/* The restricted problem over every shard's free samples: w (P) receives the weights.
 * MF_INVALID_ARGUMENT: a NULL pointer. MF_NO_MEMORY. */
MARGINFIT_TRAIN_API int32_t mfPolishSolve(mfPolish* polish, double* w);

/* Shard shard's free samples and their alphas from the last solve: *nFree their count;
 * indices and alpha written when capacity is at least that count.
 * MF_INVALID_ARGUMENT: a NULL pointer (indices and alpha may be NULL with capacity 0),
 * shard out of range, capacity negative. */
MARGINFIT_TRAIN_API int32_t mfPolishShardFree(const mfPolish* polish, int64_t shard, int64_t capacity,
                                              int64_t* nFree, int64_t* indices, double* alpha);

/* w's objective 1/2 |w|^2 + C sum hinge, the better dual of the two the shards' parts
 * give, and the relative gap, from every shard's mfShardPolishEvaluate parts: sums
 * (nShards x 3), v and impliedV (nShards x P), summed in shard order.
 * MF_INVALID_ARGUMENT: a NULL pointer. */
MARGINFIT_TRAIN_API int32_t mfPolishCertify(const mfPolish* polish, const double* sums, const double* v,
                                            const double* impliedV, const double* w, double* objective,
                                            double* dual, double* gap);

/* The violators of every shard, as mfShardPolishEvaluate gave them (nViolators[i] of
 * shard i, their arrays one after the other in shard order; totalViolators[i] before
 * the cut, kept for the record): the most violated over all shards, at most 4P, join
 * the free samples (at their bound; one held at its bound leaves its shard's base).
 * *added receives how many: 0 when none is left or after 10 rounds: the polish is
 * then over.
 * MF_INVALID_ARGUMENT: a NULL pointer (the arrays may be NULL when every count is 0),
 * a negative count. */
MARGINFIT_TRAIN_API int32_t mfPolishAddViolators(mfPolish* polish, const int64_t* nViolators,
                                                 const int64_t* totalViolators, const int64_t* violators,
                                                 const double* violation, const double* bound, const double* rows,
                                                 int64_t* added);

#ifdef __cplusplus
}
#endif

#endif /* MARGINFIT_TRAIN_H */
