/*
 * Allocates two vectors with malloc, prints a dot product, then provokes a size mismatch whose
 * message the reporter, installed first, writes to stderr. Both vectors are released with free.
 */
#include <marginfit.h>
#include <stdio.h>
#include <stdlib.h>

static void report(const char* message) { fprintf(stderr, "marginfit: %s\n", message); }
static void* allocate(uint64_t bytes) { return malloc((size_t)bytes); }

int main(void) {
    lbSetLinearMathErrorReporter(report);
    lbVector x = lbAllocVector(3, allocate), y = lbAllocVector(2, allocate);
    lbVectorClear(&x, 1.5);
    printf("x.x = %g\n", lbVectorDotProduct(x, x)); /* 6.75 */
    lbVectorCopy(x, &y); /* sizes differ: the reporter gets the message, y is untouched */
    lbFreeVector(&x, free);
    lbFreeVector(&y, free);
    return 0;
}
