/* A C99 host of the shared library: it sees only the public header and the exported
 * symbols, installs a recording reporter and its own allocator, and checks results,
 * messages and allocator traffic. Exits non-zero when any check fails. Built with
 * -std=c99 -Wall -Wextra -pedantic -Werror, in the build tree and again against the
 * installed package. */
#include <marginfit.h>

#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Only the stored texts are capped at eight. The EXPECT macros compare at most two of them. */
#define MAX_MESSAGES 8

/* Pointers are kept, not copies, so each text must still be readable when expectMessages compares
   it. */
static const char* messages[MAX_MESSAGES];
static int messageCount;
static int failures;
static int checks;

static void recordMessage(const char* message) {
    if (messageCount < MAX_MESSAGES) {
        messages[messageCount] = message;
    }
    /* Counts past the capacity too, so a flood of messages still shows up as a wrong count. */
    ++messageCount;
}

/* Holds the latest request only, while the two counters below run on across tests until a test
   sets them to zero. */
static uint64_t lastBytes;
static int allocations;
static int releases;

static void* countingAlloc(uint64_t bytes) {
    /* Counted before malloc runs, so a request that malloc refuses is counted as well. */
    ++allocations;
    lastBytes = bytes;
    return malloc((size_t)bytes);
}

static void countingFree(void* block) {
    ++releases;
    free(block);
}

static double scaleBy(double value, void* params) { return value * *(const double*)params; }

/* A failure is recorded and the run goes on, so one run reports every failed check it reaches. The
   caller's line is passed in because __LINE__ used here would name this function. */
static void check(int ok, const char* what, int line) {
    ++checks;
    if (!ok) {
        ++failures;
        fprintf(stderr, "c99_host.c:%d: check failed: %s\n", line, what);
    }
}
#define CHECK(cond) check((cond) != 0, #cond, __LINE__)

/* The messages sent since the last call, compared in order and letter for letter. */
static void expectMessages(int line, int count, const char* first, const char* second) {
    const char* expected[2];
    int i;
    expected[0] = first;
    expected[1] = second;
    /* The whole comparison is one check, yet it can add two failures when both texts differ. */
    ++checks;
    /* A wrong count skips the texts, so entries that were never filled in this round are not read. */
    if (messageCount != count) {
        ++failures;
        fprintf(stderr, "c99_host.c:%d: %d messages, expected %d\n", line, messageCount, count);
    } else {
        for (i = 0; i < count; ++i) {
            if (strcmp(messages[i], expected[i]) != 0) {
                ++failures;
                fprintf(stderr, "c99_host.c:%d: message \"%s\", expected \"%s\"\n", line, messages[i],
                        expected[i]);
            }
        }
    }
    /* Reset even after a mismatch, so that one wrong message does not fail the expectations that
       follow. */
    messageCount = 0;
}
#define EXPECT_NO_MESSAGE() expectMessages(__LINE__, 0, NULL, NULL)
#define EXPECT_MESSAGE(text) expectMessages(__LINE__, 1, (text), NULL)
#define EXPECT_MESSAGES(a, b) expectMessages(__LINE__, 2, (a), (b))

/* Stricter than ==: 0.0 and -0.0 differ here, and a NaN equals itself when the bits match. */
static int sameBits(double a, double b) { return memcmp(&a, &b, sizeof a) == 0; }

static void recordsHaveTheDocumentedLayout(void) {
    CHECK(sizeof(((lbVector*)0)->size) == 4);
    CHECK(offsetof(lbVector, size) == 0);
    /* The 4-byte size is padded up to the pointer's alignment, so with 8-byte pointers data sits
       at offset 8. */
    CHECK(offsetof(lbVector, data) == sizeof(double*));
    CHECK(offsetof(lbMatrix, nRow) == 0);
    CHECK(offsetof(lbMatrix, nCol) == 4);
    /* Two 4-byte counts fill the first 8 bytes, so this offset is the same for 4-byte and 8-byte
       pointers. */
    CHECK(offsetof(lbMatrix, data) == 8);
    CHECK(lbMatrixRowMajor() == 0);
}

static void vectorsThroughTheCallersAllocator(void) {
    lbVector v = lbAllocVector(3, countingAlloc);
    lbVector shorter;
    lbVector* block;
    double twoAndAHalf = 2.5;
    double out[3] = {-1.0, -1.0, -1.0};
    lbVector outView;

    CHECK(v.size == 3 && v.data != NULL);
    /* Three doubles of 8 bytes make 24. The count of 1 holds only while no earlier test has used
       countingAlloc. */
    CHECK(allocations == 1 && lastBytes == 24);
    EXPECT_NO_MESSAGE();

    CHECK(lbVectorClear(&v, 2.0) == 3);
    lbSetVectorElem(&v, 1, 5.0);
    /* v is now (2, 5, 2), so the dot product is 4 + 25 + 4 = 33 and the sum below is 9. */
    CHECK(sameBits(lbVectorDotProduct(v, v), 33.0));
    CHECK(sameBits(lbVectorSumElem(v), 9.0));
    CHECK(sameBits(lbGetVectorElem(v, 1), 5.0));
    EXPECT_NO_MESSAGE();

    outView.size = 3;
    outView.data = out;
    /* scaleBy reaches the factor 2.5 through the params pointer, turning (2, 5, 2) into (5, 12.5,
       5). */
    lbVectorForeach(v, &outView, scaleBy, &twoAndAHalf);
    CHECK(sameBits(out[0], 5.0) && sameBits(out[1], 12.5) && sameBits(out[2], 5.0));

    /* Failures: one message each, fallback returned, nothing written. */
    CHECK(sameBits(lbGetVectorElem(v, -1), 0.0));
    EXPECT_MESSAGE("lbGetVectorElem(vec, index): index out of bound");
    lbSetVectorElem(&v, 3, 7.0);
    EXPECT_MESSAGE("lbSetVectorElem(vec, index, value): index out of bound");

    /* This view shares out's storage, so a copy made despite the size mismatch would replace 5 and
       12.5 with 2 and 5. */
    shorter.size = 2;
    shorter.data = out;
    lbVectorCopy(v, &shorter);
    EXPECT_MESSAGE("lbVectorCopy(in, out): in and out do not have the same size");
    CHECK(sameBits(out[0], 5.0) && sameBits(out[1], 12.5));

    /* An invalid record is sent on by the size query, then the index is refused. */
    shorter.size = 2;
    shorter.data = NULL;
    CHECK(sameBits(lbGetVectorElem(shorter, 0), 0.0));
    EXPECT_MESSAGES("lbGetVectorSize(vec): invalid vector", "lbGetVectorElem(vec, index): index out of bound");

    lbFreeVector(&v, countingFree);
    CHECK(releases == 1 && v.size == 0 && v.data == NULL);

    /* Only allocations restarts here. releases keeps its 1 from lbFreeVector, which is why 2 is
       expected after lbFreeVectors. */
    allocations = 0;
    block = lbAllocVectors(4, 2, countingAlloc);
    CHECK(block != NULL && allocations == 1);
    if (block != NULL) {
        /* One request covers both records and all eight doubles, 2 * 16 + 64 = 96 bytes with
           8-byte pointers. The second vector's data starts right after the first one's four
           elements. */
        CHECK(lastBytes == 2 * sizeof(lbVector) + 2 * 4 * sizeof(double));
        CHECK(block[0].size == 4 && block[1].data == block[0].data + 4);
        lbFreeVectors(block, countingFree);
        CHECK(releases == 2);
    }

    CHECK(lbAllocVectors(4, 0, countingAlloc) == NULL);
    EXPECT_MESSAGE("lbAllocVectors(size, count, allocator): invalid count");
    /* Still 1 from the block above: a count of 0 is refused without calling the allocator. */
    CHECK(allocations == 1);
}

static void columnMajorMatrices(void) {
    /* m = [1 3 5; 2 4 6], stored by columns. */
    double x[3] = {1.0, 0.0, -1.0};
    double y[2] = {42.0, 42.0};
    lbVector xv;
    lbVector yv;
    lbMatrix m = lbAllocMatrix(2, 3, countingAlloc);
    double product[4] = {-1.0, -1.0, -1.0, -1.0};
    lbMatrix productView;
    lbMatrix square;
    int k;

    CHECK(m.nRow == 2 && m.nCol == 3 && m.data != NULL && lastBytes == 48);
    /* The check above has already recorded the failure; going on would write through a null
       pointer. */
    if (m.data == NULL) {
        return;
    }
    for (k = 0; k < 6; ++k) {
        m.data[k] = (double)(k + 1);
    }
    /* Element (row, col) lies at data[row + 2 * col]: (0, 1) is data[2] = 3 and (1, 2) is data[5]
       = 6. */
    CHECK(sameBits(lbGetMatrixElem(m, 0, 1), 3.0));
    CHECK(sameBits(lbGetMatrixElem(m, 1, 2), 6.0));

    xv.size = 3;
    xv.data = x;
    yv.size = 2;
    yv.data = y;
    /* Row 0 gives 1 - 5 = -4 and row 1 gives 2 - 6 = -4. The 42s in y show that old contents are
       replaced, not added to. */
    lbMatrixVectorMultiply(m, xv, &yv);
    CHECK(sameBits(y[0], -4.0) && sameBits(y[1], -4.0));
    EXPECT_NO_MESSAGE();

    /* m * m: the inner dimensions differ, so out keeps its contents. */
    productView.nRow = 2;
    productView.nCol = 2;
    productView.data = product;
    lbMatrixMultiply(m, m, &productView);
    EXPECT_MESSAGE(
        "lbMatrixMultiply(left, right, out): the number of columns of left "
        "does not matchthe number of rows of right");
    CHECK(sameBits(product[0], -1.0) && sameBits(product[3], -1.0));

    lbMatrixClearDiag(&m, 1.0);
    EXPECT_MESSAGE("lbMatrixClearDiag(mat, value): mat should be a square matrix");
    CHECK(sameBits(m.data[0], 1.0) && sameBits(m.data[1], 2.0));

    CHECK(sameBits(lbGetMatrixElem(m, 2, 0), 0.0));
    EXPECT_MESSAGE("lbGetMatrixElem(mat, row, col): row or col out of bound");

    square = lbAllocMatrix(0, 3, countingAlloc);
    EXPECT_MESSAGE("lbAllocMatrix(nRow, nCol, allocator): nRow and nCol invalid");
    /* The refused matrix comes back wholly empty: nCol is 0 although 3 was asked for. */
    CHECK(square.nRow == 0 && square.nCol == 0 && square.data == NULL);

    /* The vector test leaves its releases in the counter, so it restarts before the single release
       expected here. */
    releases = 0;
    lbFreeMatrix(&m, countingFree);
    CHECK(releases == 1 && m.nRow == 0 && m.nCol == 0 && m.data == NULL);
}

static void aNullReporterSilencesTheLibrary(void) {
    double value = 1.0;
    lbVector v;
    v.size = 1;
    v.data = &value;
    lbSetLinearMathErrorReporter(NULL);
    /* The fallback value is still returned without a reporter; only the message disappears. */
    CHECK(sameBits(lbGetVectorElem(v, 5), 0.0));
    EXPECT_NO_MESSAGE();
    /* Repeating the same call with the recorder back proves that the silence came from the null
       reporter. The next test also relies on the recorder being installed. */
    lbSetLinearMathErrorReporter(recordMessage);
    CHECK(sameBits(lbGetVectorElem(v, 5), 0.0));
    EXPECT_MESSAGE("lbGetVectorElem(vec, index): index out of bound");
}

static void solverEntryPointsAreCallable(void) {
    /* lambda 0 is refused before any work: returns 0, result untouched, no message. */
    const int32_t n = 2;
    const double kernel[4] = {1.0, 0.0, 0.0, 1.0};
    const double mu = 2.0, lambda = 0.0, rho = 1.0, tol = 1e-6;
    double result[2] = {-7.0, -7.0};
    /* Scalars go in by address. The -7 in both result elements would reveal any write, since a
       plain zero could pass for an answer. */
    CHECK(kerneliadmm(&n, kernel, &mu, &lambda, &rho, &tol, result) == 0);
    CHECK(sameBits(result[0], -7.0) && sameBits(result[1], -7.0));
    EXPECT_NO_MESSAGE();
}

int main(void) {
    /* The recorder must be in place before the first test that expects a message. The vector test
       must also stay ahead of the matrix test, because its allocation and release counts start
       from zero. */
    lbSetLinearMathErrorReporter(recordMessage);
    recordsHaveTheDocumentedLayout();
    vectorsThroughTheCallersAllocator();
    columnMajorMatrices();
    aNullReporterSilencesTheLibrary();
    solverEntryPointsAreCallable();
    lbSetLinearMathErrorReporter(NULL);
    printf("c99 host: %d checks, %d failed\n", checks, failures);
    return failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
