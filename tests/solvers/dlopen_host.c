/* A host that loads the library at run time, as a foreign-language host would: no
 * link against it, every solver looked up by name and called with every argument by
 * address. The header is read for its types only. Argument: the library's path. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "marginfit.h"

typedef int32_t (*LinearSolver)(const int32_t*, const int32_t*, const double*, const double*, const double*,
                                const double*, const double*, const double*, const int32_t*, const double*,
                                double*);
typedef int32_t (*LinearSolverCtl)(const int32_t*, const int32_t*, const double*, const double*, const double*,
                                   const double*, const double*, const double*, const int32_t*, const double*,
                                   double*, const lbSolverControl*, lbSolverReport*);
typedef int32_t (*LinearSolverCsr)(const int32_t*, const int32_t*, const int64_t*, const int32_t*, const double*,
                                   const double*, const double*, const double*, const double*, const int32_t*,
                                   const double*, double*, const lbSolverControl*, lbSolverReport*);
typedef int32_t (*KernelSolver)(const int32_t*, const double*, const double*, const double*, const double*,
                                const double*, double*);
typedef int32_t (*KernelSolverCtl)(const int32_t*, const double*, const double*, const double*, const double*,
                                   const double*, double*, const lbSolverControl*, lbSolverReport*);

static int failures = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

/* dlsym returns an object pointer; copying its bits is the portable way to a
 * function pointer. */
static void lookUp(void* library, const char* name, void* fn, size_t size) {
    void* symbol = dlsym(library, name);
    if (symbol == NULL) {
        fprintf(stderr, "missing symbol %s: %s\n", name, dlerror());
        ++failures;
    }
    memcpy(fn, &symbol, size);
}

static int sameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

int main(int argc, char** argv) {
    void* library;
    LinearSolver linearadmm = NULL, lineariadmm = NULL;
    LinearSolverCtl linearadmmctl = NULL, lineariadmmctl = NULL;
    LinearSolverCsr linearadmmcsr = NULL, lineariadmmcsr = NULL;
    KernelSolver kerneliadmm = NULL;
    KernelSolverCtl kerneliadmmctl = NULL;

    /* n = p = 1, X = y = Dt = (1): the solvers' smallest worked examples. */
    const int32_t n = 1, p = 1, mode1 = 1, mode2 = 2;
    const double one = 1.0, half = 0.5, two = 2.0, tolLinear = 0.001, tolKernel = 0.01;
    const int64_t rowStart[2] = {0, 1};
    const int32_t column = 0;
    double result = -7.0;
    lbSolverControl control;
    lbSolverReport report;

    if (argc != 2) {
        fprintf(stderr, "usage: %s path/to/libmarginfit.so\n", argv[0]);
        return 2;
    }
    library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        fprintf(stderr, "dlopen: %s\n", dlerror());
        return 1;
    }
    lookUp(library, "linearadmm", &linearadmm, sizeof linearadmm);
    lookUp(library, "lineariadmm", &lineariadmm, sizeof lineariadmm);
    lookUp(library, "kerneliadmm", &kerneliadmm, sizeof kerneliadmm);
    lookUp(library, "linearadmmctl", &linearadmmctl, sizeof linearadmmctl);
    lookUp(library, "lineariadmmctl", &lineariadmmctl, sizeof lineariadmmctl);
    lookUp(library, "kerneliadmmctl", &kerneliadmmctl, sizeof kerneliadmmctl);
    lookUp(library, "linearadmmcsr", &linearadmmcsr, sizeof linearadmmcsr);
    lookUp(library, "lineariadmmcsr", &lineariadmmcsr, sizeof lineariadmmcsr);
    if (failures != 0) return 1;

    CHECK(linearadmm(&n, &p, &one, &one, &one, &half, &one, &one, &mode1, &tolLinear, &result) == 1);
    CHECK(sameBits(result, 0.998046875));

    result = -7.0;
    CHECK(lineariadmm(&n, &p, &one, &one, &one, &two, &half, &one, &mode1, &tolLinear, &result) == 1);
    CHECK(sameBits(result, 1.5));

    result = -7.0;
    CHECK(kerneliadmm(&n, &one, &two, &one, &one, &tolKernel, &result) == 1);
    CHECK(result > 0.98265 && result < 0.98267);

    memset(&control, 0, sizeof control);
    control.size = sizeof control;
    control.maxIter = 4;
    memset(&report, 0, sizeof report);
    report.size = sizeof report;

    CHECK(linearadmmctl(&n, &p, &one, &one, &one, &half, &one, &one, &mode2, &tolLinear, &result, &control,
                        &report) == 0);
    CHECK(report.status == LB_STATUS_MAX_ITER && report.iterations == 4);
    CHECK(sameBits(result, 0.9375));

    CHECK(lineariadmmctl(&n, &p, &one, &one, &one, &two, &half, &one, &mode1, &tolLinear, &result, NULL,
                         &report) == 1);
    CHECK(report.status == LB_STATUS_CONVERGED && report.iterations == 2);

    CHECK(kerneliadmmctl(&n, &one, &two, &one, &one, &tolKernel, &result, NULL, &report) == 1);
    CHECK(report.status == LB_STATUS_CONVERGED && report.iterations == 10);

    /* The same matrix in compressed sparse rows: the dense forms' results. */
    result = -7.0;
    CHECK(linearadmmcsr(&n, &p, rowStart, &column, &one, &one, &half, &one, &one, &mode1, &tolLinear, &result,
                        NULL, NULL) == 1);
    CHECK(sameBits(result, 0.998046875));
    result = -7.0;
    CHECK(lineariadmmcsr(&n, &p, rowStart, &column, &one, &one, &two, &half, &one, &mode1, &tolLinear, &result,
                         NULL, &report) == 1);
    CHECK(sameBits(result, 1.5) && report.iterations == 2);

    dlclose(library);
    printf("dlopen host: %d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
