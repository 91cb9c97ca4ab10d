#include <marginfit.h>
#include <stdio.h>

/* Called after every k-th iteration and once more when the loop has ended. */
static int32_t monitor(const lbProgress* p, void* params) {
    const char* who = (const char*)params;
    if (!p->last)
        printf("%s: iteration %lld, r %.1e (target %.1e), s %.1e (target %.1e)\n", who, (long long)p->iteration,
               p->rNorm, p->epsPri, p->sNorm, p->epsDual);
    return 0; /* non-zero would stop the solve, with LB_STATUS_STOPPED */
}

int main(void) {
    enum { n = 6, p = 3 };
    /* X: n x p, column-major; the last column is a bias feature of ones. */
    const double X[n * p] = {0.0, 0.3, 0.1, 2.0, 2.4, 1.8,  /* first feature */
                             0.2, 0.1, 0.4, 2.2, 1.9, 2.5,  /* second feature */
                             1.0, 1.0, 1.0, 1.0, 1.0, 1.0}; /* bias */
    const double y[n] = {-1, -1, -1, 1, 1, 1};
    double Dt[p * n], w[p], mu = 0.0;
    const double lambda = 0.05, rho = 1.0, tol = 1e-4; /* sum hinge + lambda |w|^2 */
    const int32_t nSample = n, nFeature = p, mode = 2;
    lbSolverControl control = {0};
    lbSolverReport report = {0};
    int i, j, errors = 0;
    for (i = 0; i < n; ++i) /* Dt = (diag(y) X)^T, p x n, column-major */
        for (j = 0; j < p; ++j) Dt[j + p * i] = y[i] * X[i + n * j];
    for (i = 0; i < n * p; ++i) mu += Dt[i] * Dt[i]; /* |Dt|_F^2 >= largest eigenvalue of Dt Dt^T */
    mu *= rho;
    control.size = sizeof control;
    control.maxIter = 10000;
    control.monitor = monitor;
    control.monitorParams = (void*)"lineariadmm";
    control.monitorEvery = 100;
    report.size = sizeof report;
    lineariadmmctl(&nSample, &nFeature, X, y, Dt, &mu, &lambda, &rho, &mode, &tol, w, &control, &report);
    if (!report.resultWritten) {
        fprintf(stderr, "no result: status %d\n", (int)report.status);
        return 1;
    }
    for (i = 0; i < n; ++i) {
        double f = 0.0;
        for (j = 0; j < p; ++j) f += X[i + n * j] * w[j];
        errors += (f > 0) != (y[i] > 0);
    }
    printf("status %s after %lld iterations, r %.1e (target %.1e), s %.1e (target %.1e)\n",
           report.status == LB_STATUS_CONVERGED ? "converged" : "not converged", (long long)report.iterations,
           report.rNorm, report.epsPri, report.sNorm, report.epsDual);
    printf("w = (%.3f, %.3f, %.3f), %d of %d training samples misclassified\n", w[0], w[1], w[2], errors, n);
    return report.status == LB_STATUS_CONVERGED ? 0 : 1;
}
