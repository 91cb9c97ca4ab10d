/*
 * marginfit: support-vector machines trained by ADMM, behind a plain C interface.
 *
 * Two families of exports:
 *   - a dense linear-algebra toolkit (every name begins with "lb"): vectors and
 *     column-major matrices of doubles, allocation through caller callbacks,
 *     elementwise operations, products and reductions, and one error reporter;
 *   - three solvers (linearadmm, lineariadmm, kerneliadmm) built on that toolkit,
 *     each with an extended form (…ctl) that takes controls and fills a report; the
 *     two linear ones also in a sparse form (…csr), X in compressed sparse rows.
 *
 * Conventions that hold everywhere:
 *   - Toolkit failures never return codes or throw: the current reporter receives one
 *     fixed message ("operation(parameters): problem") and the operation returns
 *     without writing any output, or returns the fallback its comment names.
 *   - Arithmetic is IEEE double, every product rounded before it is added, every sum
 *     started from 0.0 and accumulated in ascending index order. Results are the same
 *     bits on every CPU.
 *   - A record with a negative count is never used to index memory: a negative size
 *     or dimension reads and writes nothing.
 *   - Element offsets are computed in 64 bits; a matrix holds at most 2^31 - 1
 *     elements, a vector block fewer than 2^32 doubles.
 *   - Nothing is allocated except through the caller's allocator, and allocated
 *     storage is never cleared. The library performs no I/O and starts no threads.
 */
#ifndef MARGINFIT_H
#define MARGINFIT_H

#include <stdint.h>

#if defined(MARGINFIT_BUILDING)
#define MARGINFIT_API __attribute__((visibility("default")))
#else
#define MARGINFIT_API
#endif

/* MARGINFIT_VERSION_MAJOR, _MINOR, _PATCH and _STRING, from the build. */
#include "marginfit_version.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------- */
/* Records and callbacks                                                      */
/* ------------------------------------------------------------------------- */

/* A vector of doubles. Valid when size and data are both non-zero, or both zero
 * (the empty vector {0, NULL}). The record does not own its storage. */
typedef struct lbVector {
    int32_t size;
    double* data;
} lbVector;

/* A column-major matrix: element (r, c) is data[r + nRow * c], packed, no stride.
 * Valid when nRow, nCol and data are all non-zero, or all zero (the empty matrix). */
typedef struct lbMatrix {
    int32_t nRow;
    int32_t nCol;
    double* data;
} lbMatrix;

/* Receives one constant, NUL-terminated message owned by the library. */
typedef void (*lbErrorReporter)(const char* message);
/* Returns a block of at least `bytes` bytes aligned for doubles, or NULL. */
typedef void* (*lbAllocator)(uint64_t bytes);
/* Releases a block obtained from the matching allocator. */
typedef void (*lbDeallocator)(void* block);
/* Elementwise callbacks; params is the caller's, passed through untouched. */
typedef double (*lbUOper)(double value, void* params);
typedef double (*lbBiOper)(double value1, double value2, void* params);

/* ------------------------------------------------------------------------- */
/* Error reporter and vector storage                                          */
/* ------------------------------------------------------------------------- */

/* Installs `reporter` for every later report from any thread. NULL restores the
 * silent default. The slot is atomic: replacing it while other threads report is
 * not a data race (each report sees either the old or the new reporter). */
MARGINFIT_API void lbSetLinearMathErrorReporter(lbErrorReporter reporter);

/* Allocates a vector of `size` elements with one allocator call of size * 8 bytes;
 * elements are not cleared. size 0: {0, NULL}, allocator not called.
 * Sends "lbAllocVector(size, allocator): invalid size" for size < 0 and
 * "lbAllocVector(size, allocator): failed to allocate memory" when the allocator
 * returns NULL; both give {0, NULL}. */
MARGINFIT_API lbVector lbAllocVector(int32_t size, lbAllocator allocator);

/* Allocates `count` vectors of `size` elements in one block: the records first, then
 * the element runs back to back. Returns the address of record 0, or NULL.
 * Sends, in this order of checks: "lbAllocVectors(size, count, allocator): invalid size"
 * (size < 0), "lbAllocVectors(size, count, allocator): invalid count" (count <= 0),
 * "lbAllocVectors(size, count, allocator): failed to allocate memory" (allocator
 * returned NULL, or count * size reaches 2^32 doubles, refused without calling it).
 * size 0 gives `count` empty records. Elements are not cleared. */
MARGINFIT_API lbVector* lbAllocVectors(int32_t size, int32_t count, lbAllocator allocator);

/* 0 for a valid non-empty vector, 1 for the empty vector. An invalid vector sends
 * "lbVectorEmpty(vec): invalid vector" and gives 1. */
MARGINFIT_API int32_t lbVectorEmpty(lbVector vec);

/* Releases a block made by lbAllocVectors with one deallocator call (also for a block
 * of empty records). An invalid record 0 sends "lbVectorEmpty(vec): invalid vector"
 * and releases nothing. A NULL block does nothing and sends nothing. */
MARGINFIT_API void lbFreeVectors(lbVector* vecs, lbDeallocator deallocator);

/* Releases a vector made by lbAllocVector and leaves {0, NULL}; the empty vector does
 * nothing. An invalid vector sends "lbVectorEmpty(vec): invalid vector", nothing
 * released, record unchanged. */
MARGINFIT_API void lbFreeVector(lbVector* vec, lbDeallocator deallocator);

/* The size of a valid vector (0 for the empty one). An invalid vector sends
 * "lbGetVectorSize(vec): invalid vector" and gives 0. */
MARGINFIT_API int32_t lbVectorSize(lbVector vec);

/* Element `index`. A negative index sends "lbGetVectorElem(vec, index): index out of
 * bound" without examining vec; otherwise the size is taken with lbVectorSize (which
 * may send its own message first) and an index not below it sends the same message.
 * Fallback 0.0. */
MARGINFIT_API double lbGetVectorElem(lbVector vec, int32_t index);

/* Element `index` := value, with the checks of lbGetVectorElem and the message
 * "lbSetVectorElem(vec, index, value): index out of bound"; nothing written on failure. */
MARGINFIT_API void lbSetVectorElem(lbVector* vec, int32_t index, double value);

/* Every element := value, in ascending order. Returns the number written: the size
 * from lbVectorSize (an invalid vector sends its message and writes nothing; a
 * negative size writes nothing and returns 0). */
MARGINFIT_API int32_t lbVectorClear(lbVector* vec, double value);

/* Copies the elements of `in` into `out` in one bulk copy. Sizes are taken with
 * lbVectorSize, `in` first (each invalid one sends its message and counts as 0);
 * differing sizes send "lbVectorCopy(in, out): in and out do not have the same size"
 * and write nothing. in and out must not overlap unless they are the same storage. */
MARGINFIT_API void lbVectorCopy(lbVector in, lbVector* out);

/* ------------------------------------------------------------------------- */
/* Vector arithmetic                                                          */
/* Sizes are compared, records are not validated. The elementwise operations   */
/* read element i of every input before writing out[i], so out may be the same */
/* vector as any input (partial overlap at a shift is not allowed).            */
/* ------------------------------------------------------------------------- */

/* out[i] := left[i] + right[i]. Checks right against left, then right against out:
 * "lbVectorAddition(left, right, out): left, right and out do not have the same size". */
MARGINFIT_API void lbVectorAddition(lbVector left, lbVector right, lbVector* out);

/* out[i] := left[i] - right[i]. Checks as lbVectorAddition:
 * "lbVectorSubtraction(left, right, out): left, right and out do not have the same size". */
MARGINFIT_API void lbVectorSubtraction(lbVector left, lbVector right, lbVector* out);

/* The dot product, summed from 0.0 in ascending order. Sizes differ: sends
 * "lbVectorDotProduct(left, right): left and right do not have the same size", 0.0. */
MARGINFIT_API double lbVectorDotProduct(lbVector left, lbVector right);

/* The Euclidean norm: sqrt of the ascending sum of squares, no scaling (a square
 * that overflows gives +inf). No check, no message; the empty vector gives 0.0. */
MARGINFIT_API double lbVectorNorm(lbVector vec);

/* out[i] := left[i] * right[i] (elementwise). Checks out against right first:
 * "lbVectorProduct(vec, scalar, out): vec and out do not have the same size"; then
 * left against out: "lbVectorProduct(left, right): left and right do not have the same size". */
MARGINFIT_API void lbVectorProduct(lbVector left, lbVector right, lbVector* out);

/* out[i] := vec[i] * scalar. Sizes differ: sends
 * "lbVectorScalarProduct(vec, scalar, out): vec and out do not have the same size". */
MARGINFIT_API void lbVectorScalarProduct(lbVector vec, double scalar, lbVector* out);

/* The ascending sum of the elements from 0.0. No check, no message. */
MARGINFIT_API double lbVectorSumElem(lbVector vec);

/* out[i] := uOper(in[i], params), exactly size calls in ascending order. Sizes differ:
 * "lbVectorForeach(in, out, uOper, params): in and out do not have the same size". */
MARGINFIT_API void lbVectorForeach(lbVector in, lbVector* out, lbUOper uOper, void* params);

/* out[i] := biOper(vec1[i], vec2[i], params), in ascending order. Checks vec2 against
 * vec1, then vec2 against out: "lbVectorBiForeach(vec1, vec2, out, biOper, params):
 * vec1, vec2 and out do not have the same size". */
MARGINFIT_API void lbVectorBiForeach(lbVector vec1, lbVector vec2, lbVector* out, lbBiOper biOper, void* params);

/* ------------------------------------------------------------------------- */
/* Matrix storage and element access                                          */
/* ------------------------------------------------------------------------- */

/* Always 0: storage is column-major. */
MARGINFIT_API int32_t lbMatrixRowMajor(void);

/* Allocates an nRow x nCol matrix with one allocator call of nRow * nCol * 8 bytes;
 * elements are not cleared. 0 x 0 gives the empty matrix silently. Any other zero or
 * negative dimension, or more than 2^31 - 1 elements, sends
 * "lbAllocMatrix(nRow, nCol, allocator): nRow and nCol invalid". An allocator that
 * returns NULL gives the empty matrix with no message. */
MARGINFIT_API lbMatrix lbAllocMatrix(int32_t nRow, int32_t nCol, lbAllocator allocator);

/* 0 for a valid non-empty matrix, 1 for the empty one. An invalid matrix sends
 * "lbMatrixEmpty(mat): invalid matrix" and gives 1. */
MARGINFIT_API int32_t lbMatrixEmpty(lbMatrix mat);

/* Releases a matrix made by lbAllocMatrix and leaves {0, 0, NULL}; the empty matrix
 * does nothing. An invalid matrix sends "lbMatrixEmpty(mat): invalid matrix" and
 * nothing is released. */
MARGINFIT_API void lbFreeMatrix(lbMatrix* mat, lbDeallocator deallocator);

/* nRow of a valid matrix (0 for the empty one). Invalid: sends
 * "lbMatrixRowCount(mat): invalid matrix", 0. */
MARGINFIT_API int32_t lbMatrixRowCount(lbMatrix mat);

/* nCol of a valid matrix (0 for the empty one). Invalid: sends
 * "lbMatrixColumnCount(mat): invalid matrix", 0. */
MARGINFIT_API int32_t lbMatrixColumnCount(lbMatrix mat);

/* Element (row, col). Indices are in bound when 0 <= row < nRow and 0 <= col < nCol
 * (a matrix with a negative dimension has no element in bound). Otherwise sends
 * "lbGetMatrixElem(mat, row, col): row or col out of bound", 0.0. */
MARGINFIT_API double lbGetMatrixElem(lbMatrix mat, int32_t row, int32_t col);

/* Element (row, col) := value, with the bound test of lbGetMatrixElem and the message
 * "lbSetMatrixElem(mat, row, col, value): row or col out of bound"; nothing written. */
MARGINFIT_API void lbSetMatrixElem(lbMatrix* mat, int32_t row, int32_t col, double value);

/* 1 when nRow = nCol > 0, otherwise 0 (the empty matrix is not square). No message. */
MARGINFIT_API int32_t lbMatrixSquare(lbMatrix mat);

/* 1 when nRow and nCol both agree (data is not compared), otherwise 0. No message. */
MARGINFIT_API int32_t lbMatrixSameSize(lbMatrix mat1, lbMatrix mat2);

/* Copies in into out in one bulk copy. Dimensions differ: sends
 * "lbMatrixCopy(in, out): in and out do not have the same size", nothing written. */
MARGINFIT_API void lbMatrixCopy(lbMatrix in, lbMatrix* out);

/* Clears the whole matrix, then element (i, i) := values[i]. Sends
 * "lbMatrixSetDiag(mat, value): mat should be a square matrix" when mat is not square;
 * then takes the size of values with lbVectorSize (an invalid vector sends
 * "lbGetVectorSize(vec): invalid vector" and counts as 0) and, when it differs from
 * the order, sends "lbMatrixSetDiag(mat, value): the size of value does not match
 * the order of mat". Either failure writes nothing. */
MARGINFIT_API void lbMatrixSetDiag(lbMatrix* mat, lbVector values);

/* Clears the whole matrix, then every diagonal element := value (value times the
 * identity). Not square: sends "lbMatrixClearDiag(mat, value): mat should be a square
 * matrix", nothing written. */
MARGINFIT_API void lbMatrixClearDiag(lbMatrix* mat, double value);

/* ------------------------------------------------------------------------- */
/* Matrix arithmetic and products                                             */
/* Dimensions are compared, records are not validated; nothing is allocated.   */
/* A failed check sends its message and writes nothing.                        */
/* ------------------------------------------------------------------------- */

/* out(c, r) := in(r, c), bits copied. Needs out.nCol = in.nRow and out.nRow = in.nCol,
 * else "lbMatrixTranspose(in, out): the row or col of in and out matrix are not match".
 * out must not share storage with in. */
MARGINFIT_API void lbMatrixTranspose(lbMatrix in, lbMatrix* out);

/* out[k] := matL[k] + matR[k]. Checks matL against matR, then out against matL:
 * "lbMatrixAddition(matL, matR, out): matL, matR and out do not have the same size".
 * out may be matL or matR. */
MARGINFIT_API void lbMatrixAddition(lbMatrix matL, lbMatrix matR, lbMatrix* out);

/* out[k] := matL[k] - matR[k]. Checks as lbMatrixAddition:
 * "lbMatrixSubtraction(matL, matR, out): matL, matR and out do not have the same size".
 * out may be matL or matR. */
MARGINFIT_API void lbMatrixSubtraction(lbMatrix matL, lbMatrix matR, lbMatrix* out);

/* out[j] := sum over i of vec[i] * mat(i, j) (mat transposed times vec). Sends
 * "lbVectorMatrixMultiply(vec, mat, out): the size of vec does not match the number of
 * rows of the matrix", then "lbVectorMatrixMultiply(vec, mat, out): size of out does
 * not match the number of columns of the matrix". out must not share storage with
 * an input. */
MARGINFIT_API void lbVectorMatrixMultiply(lbVector vec, lbMatrix mat, lbVector* out);

/* out(i, j) := vec[i] * mat(i, j): row i scaled by vec[i]. Sends
 * "lbVectorMatrixProduct(vec, mat, *out): the size of vec does not match the number of
 * rows of the matrix", then "lbVectorMatrixProduct(vec, mat, *out): mat and out matrix
 * do not have same size". out may be mat. */
MARGINFIT_API void lbVectorMatrixProduct(lbVector vec, lbMatrix mat, lbMatrix* out);

/* out[i] := sum over j of mat(i, j) * vec[j]. Sends "lbMatrixVectorMultiply(vec, mat,
 * out): the size of vec does not match the number of columns of the matrix", then
 * "lbMatrixVectorMultiply(vec, mat, out): size of out does not match the number of rows
 * of the matrix". out must not share storage with an input. */
MARGINFIT_API void lbMatrixVectorMultiply(lbMatrix mat, lbVector vec, lbVector* out);

/* out(i, j) := sum over l of left(i, l) * right(l, j); an inner dimension of 0 gives
 * zeros. Sends, in this order: "lbMatrixMultiply(left, right, out): the number of
 * columns of left does not matchthe number of rows of right", "lbMatrixMultiply(left,
 * right, out): the number of rows of out does not match the number of rows of left",
 * "lbMatrixMultiply(left, right, out): the number of columns of out does not match
 * the number of columns of right". out must not share storage with an input. */
MARGINFIT_API void lbMatrixMultiply(lbMatrix left, lbMatrix right, lbMatrix* out);

/* out[j] := sum over i of mat(i, j). Sends "lbMatrixColSum(mat, out): size of out does
 * not match the number of cols of the matrix". out must not share storage with mat. */
MARGINFIT_API void lbMatrixColSum(lbMatrix mat, lbVector* out);

/* out[k] := biOper(mat1[k], mat2[k], params), once per element in storage order.
 * Checks mat1 against mat2, then out against mat1: "lbMatrixBiForeach(mat1, mat2,
 * out): mat1, mat2 and out do not have the same size". out may be an input. */
MARGINFIT_API void lbMatrixBiForeach(lbMatrix mat1, lbMatrix mat2, lbMatrix* out, lbBiOper biOper, void* params);

/* ------------------------------------------------------------------------- */
/* Solvers                                                                    */
/*                                                                            */
/* Every argument is passed by address. A solver returns 1 when its loop ended */
/* and the final iterate was copied into `result`, and 0 when it stopped before */
/* its loop; `result` is written only when it returns 1. A dense solver never  */
/* calls the reporter itself: the only messages are the toolkit's (for example */
/* a negative count reaches lbAllocVectors); the sparse forms name each of     */
/* their refusals. Workspace comes from malloc and is released on every exit   */
/* path.                                                                       */
/*                                                                            */
/* Refused before anything is allocated, returning 0 with no message and       */
/* `result` untouched: a NULL pointer for any argument, `result` included (only */
/* the extended forms' `control` and `report` may be NULL); lambda equal to 0.0 */
/* (either sign); and a tol below zero (-0.0 and NaN are not below zero),      */
/* which could never satisfy a stopping test.                                 */
/*                                                                            */
/* Failing at the workspace, returning 0: a negative count; a count of 0 (the   */
/* work matrix would have a zero dimension); a work matrix above 2^31 - 1      */
/* elements (n * p, or n * n for the kernel solver); malloc returning NULL.    */
/* ------------------------------------------------------------------------- */

/* Linear SVM (hinge loss) by scaled-form ADMM.
 *   nSample n, nFeature p; X: n x p column-major data; y: n labels;
 *   Dt: p x n, the transpose of diag(y) X; updateMatrix: p x p, for example
 *   (Dt^T Dt + c I)^-1, which makes the weight step exact for the ridge term
 *   (c rho / 2) |w|^2; lambda: guard only; rho: ADMM penalty; mode: 1 or 2 runs the
 *   weight step (identically), any other value keeps w at zero; tol: absolute and
 *   relative tolerance of the primal and dual residual test; result: p weights.
 * weightMap = updateMatrix * Dt is formed once, before the loop.
 * Besides the residual test, an iteration that leaves w, slack, surplus and u bit for
 * bit unchanged ends the loop (every later iteration would repeat it), returning 1;
 * so does a state that repeats an earlier one (rounding can settle a tol = 0 solve
 * into such a cycle, in which the test could never change its answer). */
MARGINFIT_API int32_t linearadmm(const int32_t* nSample, const int32_t* nFeature, const double* X, const double* y,
                                 const double* Dt, const double* updateMatrix, const double* lambda,
                                 const double* rho, const int32_t* mode, const double* tol, double* result);

/* Linear SVM without intercept by linearised ADMM: the weight step is one proximal
 * gradient step with proximal weight mu instead of a caller matrix.
 *   mode 2: minimises sum hinge + lambda |w|^2 (mu at least rho times the largest
 *   eigenvalue of Dt Dt^T for convergence); mode 1: no penalty, every weight held at or
 *   above lambda / mu; any other mode keeps w at zero. Other arguments as linearadmm.
 * The unchanged-iterate and repeated-state stops of linearadmm apply here too. */
MARGINFIT_API int32_t lineariadmm(const int32_t* nSample, const int32_t* nFeature, const double* X,
                                  const double* y, const double* Dt, const double* mu, const double* lambda,
                                  const double* rho, const int32_t* mode, const double* tol, double* result);

/* Kernel SVM in dual form by linearised ADMM: minimises 1/2 x^T K x - sum x subject to
 * x[i] <= 1 / lambda, where kernel is the n x n matrix K (labels and scaling folded in
 * by the caller). mu should be at least the largest eigenvalue of K. Stops when
 * sum |x - xPrev| / sum |x| is not above tol (a NaN ratio also stops); with tol >= 0
 * an unchanged x always stops it, and a state (x, u) that repeats an earlier one ends
 * the loop as in linearadmm. result: n coefficients, which may be negative. */
MARGINFIT_API int32_t kerneliadmm(const int32_t* nSample, const double* kernel, const double* mu,
                                  const double* lambda, const double* rho, const double* tol, double* result);

/* ------------------------------------------------------------------------- */
/* Solver controls                                                            */
/* ------------------------------------------------------------------------- */

/* What a monitor sees. The linear solvers fill rNorm, epsPri, sNorm and epsDual and
 * leave changeRatio and tol NaN; the kernel solver does the reverse. */
typedef struct lbProgress {
    int64_t iteration; /* iterations run so far in this call */
    double rNorm;
    double epsPri;
    double sNorm;
    double epsDual;
    double changeRatio;
    double tol;
    int32_t last; /* 1 on the closing call, made once when the loop has ended */
} lbProgress;

/* First version's size; lbProgress has no size field, so later fields go after `last`. */
#define LB_PROGRESS_SIZE_V1 64u

/* Called on the caller's thread; a non-zero return stops the solve (ignored on the
 * closing call). */
typedef int32_t (*lbMonitor)(const lbProgress* progress, void* params);

/* Lengths, in doubles, of a solver's state array (see lbSolverControl). */
#define MARGINFIT_LINEAR_STATE_LENGTH(nSample, nFeature) ((int64_t)(nFeature) + 3 * (int64_t)(nSample) + 4)
#define MARGINFIT_KERNEL_STATE_LENGTH(nSample) (3 * (int64_t)(nSample))

/* Controls of the extended entry points. Zero-initialise, then set size to
 * sizeof(lbSolverControl); every zero field means the plain solver's behaviour.
 *
 * State arrays. The linear solvers' state is, in this order: w (p), slack (n),
 * surplus (n), u (n), then rNorm, sNorm, epsPri, epsDual as the next stopping test
 * would read them. The kernel solver's state is x (n), xPrev (n), u (n). A solve that
 * starts from the final state of another with the same arguments continues it bit for
 * bit: k iterations, then a warm-started solve, give the uninterrupted solve's result
 * (a solve that ends in a repeating cycle of states ends at the cycle's least state
 * either way, but the split one may count whole turns of the cycle more or fewer).
 * With freshTest non-zero the stopping test starts as in a cold solve (rNorm = sNorm
 * = 10, epsPri = epsDual = tol; xPrev = 1.0), which is what a solve of a changed
 * problem (another lambda or C on a path) wants. */
typedef struct lbSolverControl {
    uint32_t size;           /* sizeof(lbSolverControl) as the caller knows it */
    int32_t freshTest;       /* see above; only read when warmStart is set */
    int64_t maxIter;         /* 0: no limit; otherwise stop after this many iterations */
    lbMonitor monitor;       /* NULL: none */
    void* monitorParams;     /* passed to monitor untouched */
    int64_t monitorEvery;    /* call monitor after every k-th iteration; 0: closing call only */
    const double* warmStart; /* NULL: cold start; else the initial state */
    double* finalState;      /* NULL: none; else receives the final state whenever result
                              is written (may be the same array as warmStart) */
    const double* center;    /* lineariadmm only: p doubles, the proximal centre */
    double centerWeight;     /* >= 0; adds (centerWeight / 2) |w - center|^2 to the mode 2
                              objective: w <- (mu w - rho grad + centerWeight center) /
                              ((lambda + lambda) + mu + centerWeight). 0: no centre */
    /* From the second version (LB_SOLVER_CONTROL_SIZE_V2) on: */
    const double* sampleWeight; /* NULL: every sample weighs 1; else n weights c_i, each
                                   positive and finite (any other is refused), and the
                                   hinge term is sum_i c_i max(0, 1 - margin_i): the
                                   linear solvers' proximal threshold -1 / rho becomes
                                   -(c_i / rho) for sample i, the kernel solver's bound
                                   1 / lambda becomes c_i / lambda (x[i] <= c_i /
                                   lambda). Weights of 1 give the unweighted solve's
                                   bits. Only read, never kept after the call */
} lbSolverControl;

/* The sizes of the versions: callers pass size = sizeof; the library accepts the
 * first version's size and up, and a first-version record has no sampleWeight. */
#define LB_SOLVER_CONTROL_SIZE_V1 72u
#define LB_SOLVER_CONTROL_SIZE_V2 80u

/* Why a solve ended. */
enum {
    LB_STATUS_CONVERGED = 0,   /* the stopping rule held; returns 1 */
    LB_STATUS_UNCHANGED = 1,   /* an iteration changed nothing, or the state repeated an
                                   earlier one: no later test could end the loop; returns 1 */
    LB_STATUS_MAX_ITER = 2,    /* maxIter reached; result holds the last iterate; returns 0 */
    LB_STATUS_STOPPED = 3,     /* the monitor asked to stop; result holds the last iterate;
                                   returns 0 */
    LB_STATUS_REFUSED = 4,     /* arguments or controls refused; nothing allocated; returns 0 */
    LB_STATUS_NO_WORKSPACE = 5 /* a count or the memory ruled the workspace out; returns 0 */
};

/* Filled by the extended entry points. Set size to sizeof(lbSolverReport). */
typedef struct lbSolverReport {
    uint32_t size;
    int32_t status;     /* LB_STATUS_… */
    int64_t iterations; /* iterations run in this call */
    double rNorm;       /* final stopping quantities (NaN where a solver has none) */
    double epsPri;
    double sNorm;
    double epsDual;
    double changeRatio;
    double tol;
    int32_t resultWritten; /* 1 when result (and finalState) were written */
} lbSolverReport;

/* First version's size: callers pass size = sizeof; the library accepts this and up. */
#define LB_SOLVER_REPORT_SIZE_V1 72u

/* Extended entry points: the solver's own arguments, then optional controls and an
 * optional report (NULL: defaults, no report). With default controls, or a limit that
 * is not reached, result, return value and messages are those of the plain solver.
 * Return 1 for LB_STATUS_CONVERGED and LB_STATUS_UNCHANGED, otherwise 0; result is
 * also written (and report->resultWritten set) for LB_STATUS_MAX_ITER and
 * LB_STATUS_STOPPED. Refused (LB_STATUS_REFUSED, before anything is allocated): the
 * plain solver's refusals; a control size below the first version; a negative maxIter
 * or monitorEvery; a centerWeight that is negative, NaN, or non-zero with a NULL
 * center or with a solver other than lineariadmm in mode 2; a sampleWeight (read from
 * the second version's size on) holding a weight that is not positive and finite
 * (zero of either sign, negative, NaN or infinite). A report whose size is below the
 * first version is not written, and the call is refused. */
MARGINFIT_API int32_t linearadmmctl(const int32_t* nSample, const int32_t* nFeature, const double* X,
                                    const double* y, const double* Dt, const double* updateMatrix,
                                    const double* lambda, const double* rho, const int32_t* mode,
                                    const double* tol, double* result, const lbSolverControl* control,
                                    lbSolverReport* report);

MARGINFIT_API int32_t lineariadmmctl(const int32_t* nSample, const int32_t* nFeature, const double* X,
                                     const double* y, const double* Dt, const double* mu, const double* lambda,
                                     const double* rho, const int32_t* mode, const double* tol, double* result,
                                     const lbSolverControl* control, lbSolverReport* report);

MARGINFIT_API int32_t kerneliadmmctl(const int32_t* nSample, const double* kernel, const double* mu,
                                     const double* lambda, const double* rho, const double* tol, double* result,
                                     const lbSolverControl* control, lbSolverReport* report);

/* The extended forms with X (n x p) in compressed sparse rows in place of X and Dt.
 *   rowStart: n + 1 offsets, rowStart[0] = 0, never decreasing; row i's elements are
 *   (column[k], value[k]) for rowStart[i] <= k < rowStart[i + 1], columns strictly
 *   ascending in [0, p); nnz = rowStart[n] may exceed 2^31; stored zeros are allowed.
 *   Dt(j, i) is taken as y[i] * X(i, j), rounded, as a dense caller forms it.
 * Every other argument, the controls and the report mean what they mean for
 * linearadmmctl and lineariadmmctl, and the results are theirs: result, return value,
 * final state, report and every monitor call have the bits of the dense solve of X
 * with +0.0 wherever no element is stored, on every kernel path. Nothing of n x p is
 * allocated, so n * p may exceed 2^31 - 1. lineariadmmcsr works O(nnz + n + p) per
 * iteration. linearadmmcsr forms the columns of updateMatrix * Dt again in every
 * iteration, O(p nnz) (the dense weight step rounds each element of that product, so
 * it cannot be taken as updateMatrix (Dt t) without changing bits).
 * Unlike the dense forms, each refusal (LB_STATUS_REFUSED, nothing allocated or
 * written) sends one message, "lineariadmmcsr: " or "linearadmmcsr: " followed by,
 * in this order of checks:
 *   "report->size is below the first version" (the report is not written);
 *   "an argument pointer is NULL" (control and report may be NULL);
 *   "lambda is zero"; "tol is below zero";
 *   "control->size is below the first version";
 *   "control->maxIter or control->monitorEvery is negative";
 *   lineariadmmcsr: "control->centerWeight is negative or NaN, or not zero without a
 *   center or outside mode 2", linearadmmcsr: "control->centerWeight is not zero (a
 *   centre is lineariadmm's, mode 2)";
 *   "control->sampleWeight holds a weight that is not positive and finite" (read
 *   from the second version's size on; nothing read when nSample is not positive);
 *   "nSample or nFeature is not positive" (where the dense forms fail at their work
 *   matrix, LB_STATUS_NO_WORKSPACE); "rowStart[0] is not 0";
 *   "rowStart decreases from one row to the next";
 *   then, row by row, "a column index is outside [0, nFeature)" or "the column
 *   indices of a row are not strictly ascending (unsorted or duplicated)".
 * A workspace that cannot be had gives LB_STATUS_NO_WORKSPACE with the toolkit's
 * message. The inputs are only read, and result and finalState are written after the
 * loop: either may share storage with an input (finalState with warmStart, say), not
 * with the other. */
MARGINFIT_API int32_t linearadmmcsr(const int32_t* nSample, const int32_t* nFeature, const int64_t* rowStart,
                                    const int32_t* column, const double* value, const double* y,
                                    const double* updateMatrix, const double* lambda, const double* rho,
                                    const int32_t* mode, const double* tol, double* result,
                                    const lbSolverControl* control, lbSolverReport* report);

MARGINFIT_API int32_t lineariadmmcsr(const int32_t* nSample, const int32_t* nFeature, const int64_t* rowStart,
                                     const int32_t* column, const double* value, const double* y, const double* mu,
                                     const double* lambda, const double* rho, const int32_t* mode,
                                     const double* tol, double* result, const lbSolverControl* control,
                                     lbSolverReport* report);

#ifdef __cplusplus
}
#endif

#endif /* MARGINFIT_H */
