// Matrix storage and element access: allocation, validity, elements, copy, diagonals.
#include <limits>
#include <string>
#include <vector>

#include "support/support.h"

namespace marginfit::test {
namespace {

using Messages = std::vector<std::string>;
using Values = std::vector<double>;

// The largest dimension that can be passed, and also the largest element count that lbAllocMatrix
// accepts.
constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinInt = std::numeric_limits<int32_t>::min();

const char* const kAllocInvalid = "lbAllocMatrix(nRow, nCol, allocator): nRow and nCol invalid";
// Expected from lbFreeMatrix as well as from lbMatrixEmpty when the matrix is invalid.
const char* const kEmptyInvalid = "lbMatrixEmpty(mat): invalid matrix";
const char* const kRowCountInvalid = "lbMatrixRowCount(mat): invalid matrix";
const char* const kColumnCountInvalid = "lbMatrixColumnCount(mat): invalid matrix";
const char* const kGetOutOfBound = "lbGetMatrixElem(mat, row, col): row or col out of bound";
const char* const kSetOutOfBound = "lbSetMatrixElem(mat, row, col, value): row or col out of bound";
const char* const kCopyMismatch = "lbMatrixCopy(in, out): in and out do not have the same size";
const char* const kSetDiagNotSquare = "lbMatrixSetDiag(mat, value): mat should be a square matrix";
const char* const kSetDiagMismatch =
    "lbMatrixSetDiag(mat, value): the size of value does not match the order of mat";
const char* const kClearDiagNotSquare = "lbMatrixClearDiag(mat, value): mat should be a square matrix";
// Reported in the SetDiag cases whose vector has a size without data or data without a size; the
// mismatch message then follows it.
const char* const kVectorSizeInvalid = "lbGetVectorSize(vec): invalid vector";

// Supplies a non-null data pointer to calls that should judge a matrix by its header alone. The
// parameter tables keep this address, so the vector must not be resized or reassigned to other
// storage.
std::vector<double> untouchable = sentinelFilled(16);

// Zero stands for column-major storage, the layout that the element tests and the expected arrays
// rely on.
TEST(MatrixRowMajor, IsZero) { EXPECT_EQ(lbMatrixRowMajor(), 0); }

// ---------------------------------------------------------------------------
// lbAllocMatrix

struct AllocCase {
    const char* name;
    int32_t nRow, nCol;
    // Makes the first allocator call fail, to separate a failed allocation from refused
    // dimensions.
    bool allocatorFails;
    // Byte counts asked of the allocator, in order. Empty means that the allocator must not be
    // called at all.
    std::vector<uint64_t> requests;
    Messages messages;
};

class AllocMatrixTest : public ToolkitTest, public ::testing::WithParamInterface<AllocCase> {};

// Checks the request made, the message and the returned matrix, which must be either complete or
// entirely empty.
TEST_P(AllocMatrixTest, CallsAndResult) {
    const AllocCase& c = GetParam();
    // Has to be armed before lbAllocMatrix runs, as that call makes the request.
    if (c.allocatorFails) failAllocationOnCall(1);
    lbMatrix mat = lbAllocMatrix(c.nRow, c.nCol, countingAllocator);
    // A copy taken before the matrix is freed, so the checks below see the state right after the
    // allocation.
    AllocatorLedger ledger = allocatorLedger();
    EXPECT_EQ(ledger.requests, c.requests);
    EXPECT_EQ(messages(), c.messages);
    // Branches on the pointer that was really handed out and not on the case, because the requests
    // at the limit are for 17179869176 bytes and may come back null even where allocatorFails is
    // false.
    if (!ledger.returned.empty() && ledger.returned[0] != nullptr) {
        EXPECT_EQ(mat.nRow, c.nRow);
        EXPECT_EQ(mat.nCol, c.nCol);
        EXPECT_EQ(mat.data, ledger.returned[0]);
        // The int32_t product cannot overflow here: a block is handed out only for accepted
        // dimensions, whose count is at most 2^31 - 1.
        EXPECT_TRUE(AllSentinel(mat.data, static_cast<std::size_t>(c.nRow * c.nCol)))
            << "allocated elements must not be cleared";
        lbFreeMatrix(&mat, countingDeallocator);
    } else {
        // Refused dimensions and a failed allocator give the same empty matrix; the message list
        // tells them apart, since an allocator failure is silent.
        EXPECT_EQ(mat.nRow, 0);
        EXPECT_EQ(mat.nCol, 0);
        EXPECT_EQ(mat.data, nullptr);
    }
}

// 0 x 0 is a valid empty matrix and stays silent, but a single zero dimension is refused. 2 x 3
// asks for 6 * 8 = 48 bytes. 46341 squared is 2147488281, just above 2147483647. In 32 bits, 65537
// squared would wrap to 131073 and the square of kMaxInt to 1, both of which look acceptable, so
// the limit has to be tested on a wider product.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocMatrixTest,
    ::testing::Values(AllocCase{"Empty", 0, 0, false, {}, {}},
                      AllocCase{"ZeroRows", 0, 5, false, {}, {kAllocInvalid}},
                      AllocCase{"ZeroColumns", 5, 0, false, {}, {kAllocInvalid}},
                      AllocCase{"NegativeColumns", 3, -1, false, {}, {kAllocInvalid}},
                      AllocCase{"NegativeRows", -1, 3, false, {}, {kAllocInvalid}},
                      AllocCase{"BothNegative", -2, -2, false, {}, {kAllocInvalid}},
                      AllocCase{"MostNegativeAndZero", kMinInt, 0, false, {}, {kAllocInvalid}},
                      AllocCase{"TwoByThree", 2, 3, false, {48}, {}},
                      AllocCase{"AllocatorFails", 2, 3, true, {48}, {}},
                      // at most 2^31 - 1 elements; the count must not wrap in 32 bits
                      AllocCase{"JustAboveLimit", 46341, 46341, false, {}, {kAllocInvalid}},
                      AllocCase{"TwoToThe31", 65536, 32768, false, {}, {kAllocInvalid}},
                      AllocCase{"WrapsToSmall", 65537, 65537, false, {}, {kAllocInvalid}},
                      AllocCase{"Largest", kMaxInt, kMaxInt, false, {}, {kAllocInvalid}},
                      // at the limit the request goes out, its byte count in 64 bits
                      AllocCase{"AtLimitTall", kMaxInt, 1, false, {uint64_t{kMaxInt} * 8}, {}},
                      AllocCase{"AtLimitWide", 1, kMaxInt, false, {uint64_t{kMaxInt} * 8}, {}}),
    CaseName{});

// ---------------------------------------------------------------------------
// lbMatrixEmpty, lbMatrixRowCount and lbMatrixColumnCount share one classification.

struct ValidityCase {
    const char* name;
    lbMatrix mat;
    // Return values of lbMatrixEmpty, lbMatrixRowCount and lbMatrixColumnCount for mat.
    int32_t empty, rows, cols;
    // True when each of the three calls must also report its own message.
    bool invalid;
};

class MatrixValidityTest : public ToolkitTest, public ::testing::WithParamInterface<ValidityCase> {};

// Puts one matrix through the three queries in turn. They have to agree on whether it is valid,
// each naming itself in the message.
TEST_P(MatrixValidityTest, EmptyRowsColumns) {
    const ValidityCase& c = GetParam();
    EXPECT_EQ(lbMatrixEmpty(c.mat), c.empty);
    EXPECT_EQ(messages(), c.invalid ? Messages{kEmptyInvalid} : Messages{});
    // Without clearing, the next comparison would also see the message of the previous call.
    clearReportedMessages();
    EXPECT_EQ(lbMatrixRowCount(c.mat), c.rows);
    EXPECT_EQ(messages(), c.invalid ? Messages{kRowCountInvalid} : Messages{});
    clearReportedMessages();
    EXPECT_EQ(lbMatrixColumnCount(c.mat), c.cols);
    EXPECT_EQ(messages(), c.invalid ? Messages{kColumnCountInvalid} : Messages{});
}

// A matrix is valid here either with positive dimensions and data or with everything zero and
// null. An invalid one counts as empty and reports 0 for both dimensions, even where one is set:
// ZeroColumnsWithData has 3 rows, yet its row count is 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixValidityTest,
    ::testing::Values(ValidityCase{"Empty", {0, 0, nullptr}, 1, 0, 0, false},
                      ValidityCase{"FourByTwo", {4, 2, untouchable.data()}, 0, 4, 2, false},
                      ValidityCase{"ZeroColumnsWithData", {3, 0, untouchable.data()}, 1, 0, 0, true},
                      ValidityCase{"ZeroRowsWithData", {0, 3, untouchable.data()}, 1, 0, 0, true},
                      ValidityCase{"ZeroColumnsNoData", {3, 0, nullptr}, 1, 0, 0, true},
                      ValidityCase{"DataOnly", {0, 0, untouchable.data()}, 1, 0, 0, true},
                      ValidityCase{"NoData", {4, 2, nullptr}, 1, 0, 0, true}),
    CaseName{});

// ---------------------------------------------------------------------------
// lbFreeMatrix

using FreeMatrixTest = ToolkitTest;

// Freeing resets the header, and that is what makes a second call harmless: it finds the empty
// matrix and releases nothing.
TEST_F(FreeMatrixTest, ReleasesOnceAndLeavesTheEmptyMatrix) {
    lbMatrix mat = lbAllocMatrix(2, 2, countingAllocator);
    ASSERT_NE(mat.data, nullptr);
    // Saved because lbFreeMatrix clears the field, while the ledger check still needs the address.
    double* data = mat.data;
    lbFreeMatrix(&mat, countingDeallocator);
    EXPECT_EQ(mat.nRow, 0);
    EXPECT_EQ(mat.nCol, 0);
    EXPECT_EQ(mat.data, nullptr);
    lbFreeMatrix(&mat, countingDeallocator);
    // One entry after two calls shows that the block was released exactly once.
    EXPECT_EQ(allocatorLedger().released, (std::vector<void*>{data}));
    EXPECT_TRUE(messages().empty());
}

TEST_F(FreeMatrixTest, EmptyMatrixDoesNothing) {
    lbMatrix mat{0, 0, nullptr};
    lbFreeMatrix(&mat, countingDeallocator);
    EXPECT_TRUE(allocatorLedger().released.empty());
    EXPECT_TRUE(messages().empty());
}

// An invalid header is reported and neither reset nor released, even when it carries a data
// pointer.
TEST_F(FreeMatrixTest, InvalidMatrixIsLeftAlone) {
    // The three ways to be inconsistent: data with one zero dimension, dimensions without data,
    // and data without dimensions.
    for (lbMatrix original :
         {lbMatrix{3, 0, untouchable.data()}, lbMatrix{2, 2, nullptr}, lbMatrix{0, 0, untouchable.data()}}) {
        clearReportedMessages();
        lbMatrix mat = original;
        lbFreeMatrix(&mat, countingDeallocator);
        EXPECT_EQ(messages(), (Messages{kEmptyInvalid}));
        EXPECT_EQ(mat.nRow, original.nRow);
        EXPECT_EQ(mat.nCol, original.nCol);
        EXPECT_EQ(mat.data, original.data);
    }
    // The ledger is not cleared inside the loop, so this covers all three matrices.
    EXPECT_TRUE(allocatorLedger().released.empty());
}

// ---------------------------------------------------------------------------
// lbGetMatrixElem and lbSetMatrixElem

struct ElemCase {
    const char* name;
    int32_t nRow, nCol;  // over 6 elements of storage
    int32_t row, col;
    int index;  // storage index of (row, col), or -1 when out of bound
};

class MatrixElemTest : public ToolkitTest, public ::testing::WithParamInterface<ElemCase> {};

// The stored values are index + 0.5, so the value returned identifies the element that was read.
TEST_P(MatrixElemTest, Get) {
    const ElemCase& c = GetParam();
    Values values = {0.5, 1.5, 2.5, 3.5, 4.5, 5.5};
    double got = lbGetMatrixElem(lbMatrix{c.nRow, c.nCol, values.data()}, c.row, c.col);
    if (c.index >= 0) {
        EXPECT_EQ(got, values[static_cast<std::size_t>(c.index)]);
        EXPECT_TRUE(messages().empty());
    } else {
        // Out of bound yields +0.0 exactly; the bit comparison would reject -0.0.
        EXPECT_TRUE(SameBits(0.0, got));
        EXPECT_EQ(messages(), (Messages{kGetOutOfBound}));
    }
}

// Writes -0.0 and compares bits, so the sign must survive. With index -1 no i matches, and the
// same loop then requires all six elements to be untouched.
TEST_P(MatrixElemTest, Set) {
    const ElemCase& c = GetParam();
    Values values = sentinelFilled(6);
    lbMatrix mat{c.nRow, c.nCol, values.data()};
    lbSetMatrixElem(&mat, c.row, c.col, -0.0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(SameBits(i == c.index ? -0.0 : sentinel(), values[static_cast<std::size_t>(i)]))
            << "element " << i;
    }
    EXPECT_EQ(mat.nRow, c.nRow);
    EXPECT_EQ(mat.nCol, c.nCol);
    EXPECT_EQ(mat.data, values.data());
    EXPECT_EQ(messages(), c.index >= 0 ? Messages{} : Messages{kSetOutOfBound});
}

// Last is 1 + 2 * 2 = 5 and TallLast is 2 + 3 * 1 = 5. RowAtCount would compute offset 2 + 2 * 0 =
// 2, which lies inside the storage but belongs to (0, 1), so row and column must each be checked
// against their own count; a check on the offset would let it pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixElemTest,
    ::testing::Values(
        // column-major: (r, c) is data[r + nRow * c]
        ElemCase{"Origin", 2, 3, 0, 0, 0}, ElemCase{"SecondRow", 2, 3, 1, 0, 1},
        ElemCase{"SecondColumn", 2, 3, 0, 1, 2}, ElemCase{"Last", 2, 3, 1, 2, 5},
        ElemCase{"TallLast", 3, 2, 2, 1, 5}, ElemCase{"RowAtCount", 2, 3, 2, 0, -1},
        ElemCase{"ColumnAtCount", 2, 3, 0, 3, -1}, ElemCase{"NegativeRow", 2, 3, -1, 0, -1},
        ElemCase{"NegativeColumn", 2, 3, 0, -1, -1}, ElemCase{"MostNegativeRow", 2, 3, kMinInt, 0, -1},
        ElemCase{"LargestColumn", 2, 3, 0, kMaxInt, -1}, ElemCase{"EmptyMatrix", 0, 0, 0, 0, -1},
        // a negative dimension has no element in bound
        ElemCase{"NegativeRows", -2, 3, 0, 0, -1}, ElemCase{"NegativeColumns", 2, -3, 1, 1, -1},
        ElemCase{"BothNegative", -2, -3, 0, 0, -1}),
    CaseName{});

// ---------------------------------------------------------------------------
// lbMatrixSquare and lbMatrixSameSize: no message, data never looked at.

TEST_F(ToolkitTest, SquareAndSameSize) {
    // Only a positive order counts as square: 0 x 0 and -2 x -2 give 0, while 1 x 1 with null data
    // gives 1. The diagonal functions refuse empty and negative matrices in the same way.
    struct {
        lbMatrix mat;
        int32_t square;
    } squares[] = {{{0, 0, nullptr}, 0},
                   {{3, 3, untouchable.data()}, 1},
                   {{2, 3, untouchable.data()}, 0},
                   {{1, 1, nullptr}, 1},
                   {{-2, -2, untouchable.data()}, 0}};
    for (const auto& s : squares) {
        EXPECT_EQ(lbMatrixSquare(s.mat), s.square) << s.mat.nRow << " x " << s.mat.nCol;
    }
    lbMatrix a{2, 3, untouchable.data()};
    // Both have 6 elements, so comparing counts instead of dimensions would fail here.
    EXPECT_EQ(lbMatrixSameSize(a, lbMatrix{3, 2, untouchable.data()}), 0);
    EXPECT_EQ(lbMatrixSameSize(a, lbMatrix{2, 4, untouchable.data()}), 0);
    EXPECT_EQ(lbMatrixSameSize(a, lbMatrix{2, 3, nullptr}), 1);
    EXPECT_EQ(lbMatrixSameSize(lbMatrix{0, 0, nullptr}, lbMatrix{0, 0, nullptr}), 1);
    EXPECT_TRUE(messages().empty());
}

// ---------------------------------------------------------------------------
// lbMatrixCopy

TEST_F(ToolkitTest, MatrixCopyCopiesBits) {
    // Holds a negative zero and a signaling NaN, values whose bits could change or go unnoticed if
    // they were compared with == or passed through arithmetic.
    Values source = {1.0, -0.0, fromBits(0x7FF0'0000'0000'0001ull), 4.0, 5.0, 6.0};
    Values target = sentinelFilled(6);
    lbMatrix out{2, 3, target.data()};
    lbMatrixCopy(lbMatrix{2, 3, source.data()}, &out);
    EXPECT_TRUE(SameBits(source, target));
    EXPECT_TRUE(messages().empty());
}

TEST_F(ToolkitTest, MatrixCopyMismatchWritesNothing) {
    Values source = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    // 3 x 2 has the same element count as the source, 2 x 2 is too small and 2 x 4 too large; the
    // last two differ in columns alone.
    for (auto [nRow, nCol] : {std::pair{3, 2}, std::pair{2, 2}, std::pair{2, 4}}) {
        clearReportedMessages();
        // Eight elements cover the largest output shape, 2 x 4.
        Values target = sentinelFilled(8);
        lbMatrix out{nRow, nCol, target.data()};
        lbMatrixCopy(lbMatrix{2, 3, source.data()}, &out);
        EXPECT_EQ(messages(), (Messages{kCopyMismatch})) << nRow << " x " << nCol;
        EXPECT_TRUE(AllSentinel(target)) << nRow << " x " << nCol;
    }
}

TEST_F(ToolkitTest, MatrixCopyOfEmptyOrNegativeWritesNothing) {
    lbMatrix empty{0, 0, nullptr};
    lbMatrixCopy(lbMatrix{0, 0, nullptr}, &empty);
    EXPECT_TRUE(messages().empty());
    // -2 x -3 matches itself, yet its element count is not 6.
    Values source = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    Values target = sentinelFilled(6);
    // The buffers hold six elements, so a copy that multiplied -2 by -3 would stay in range and be
    // seen as overwritten sentinels.
    lbMatrix out{-2, -3, target.data()};
    lbMatrixCopy(lbMatrix{-2, -3, source.data()}, &out);
    EXPECT_TRUE(AllSentinel(target));
}

// ---------------------------------------------------------------------------
// lbMatrixSetDiag and lbMatrixClearDiag

TEST_F(ToolkitTest, SetDiagClearsThenSetsTheDiagonal) {
    // Filled with a non-zero value so that elements off the diagonal have to be cleared to pass.
    Values data(9, 7.0);
    lbMatrix mat{3, 3, data.data()};
    Values diag = {1.0, -0.0, 3.0};
    lbMatrixSetDiag(&mat, vectorOf(diag));
    // Diagonal element i sits at index i * (3 + 1), so at 0, 4 and 8. The -0.0 keeps its sign
    // there, while the cleared elements are +0.0.
    EXPECT_TRUE(SameBits({1.0, 0.0, 0.0, 0.0, -0.0, 0.0, 0.0, 0.0, 3.0}, data));
    EXPECT_TRUE(messages().empty());

    // The smallest square matrix has nothing off the diagonal, so its one element must be
    // replaced.
    Values one = {sentinel()};
    Values five = {5.0};
    lbMatrix single{1, 1, one.data()};
    lbMatrixSetDiag(&single, vectorOf(five));
    EXPECT_EQ(one[0], 5.0);
}

TEST_F(ToolkitTest, ClearDiagGivesValueTimesIdentity) {
    for (double value : {2.5, -0.0}) {
        Values data = sentinelFilled(9);
        lbMatrix mat{3, 3, data.data()};
        lbMatrixClearDiag(&mat, value);
        // For -0.0 the other elements must still be +0.0. Multiplying the value by a 0 of the
        // identity would give -0.0, so they have to be set and not computed.
        EXPECT_TRUE(SameBits({value, 0.0, 0.0, 0.0, value, 0.0, 0.0, 0.0, value}, data));
    }
    EXPECT_TRUE(messages().empty());
}

struct DiagFailureCase {
    const char* name;
    int32_t nRow, nCol;
    // Builds the vector over storage local to the test; the static table could not hold a pointer
    // to it.
    lbVector (*values)(std::vector<double>&);
    Messages setDiag;     // messages of lbMatrixSetDiag
    // Differs from a SetDiag failure, since bad values do not concern lbMatrixClearDiag, which
    // takes a single number.
    bool clearDiagFails;  // lbMatrixClearDiag refuses this matrix too
};

lbVector twoValues(std::vector<double>& v) { return {2, v.data()}; }
lbVector threeValues(std::vector<double>& v) { return {3, v.data()}; }
// Size and data contradict each other here, as they do in sizeWithoutData, so asking for the size
// of either is itself reported.
lbVector zeroSizeWithData(std::vector<double>& v) { return {0, v.data()}; }
lbVector sizeWithoutData(std::vector<double>&) { return {3, nullptr}; }

class DiagFailureTest : public ToolkitTest, public ::testing::WithParamInterface<DiagFailureCase> {};

// Tries lbMatrixSetDiag first and lbMatrixClearDiag second on the same matrix. The order matters:
// where only the values are bad, ClearDiag succeeds and overwrites the sentinels that the SetDiag
// check needs.
TEST_P(DiagFailureTest, NothingWritten) {
    const DiagFailureCase& c = GetParam();
    Values diag = {1.0, 2.0, 3.0};
    Values data = sentinelFilled(16);
    // A 0 x 0 matrix gets null data so that it is the valid empty matrix, and its refusal is due
    // to its order alone.
    lbMatrix mat{c.nRow, c.nCol, c.nRow == 0 && c.nCol == 0 ? nullptr : data.data()};
    const lbMatrix before = mat;
    lbMatrixSetDiag(&mat, c.values(diag));
    EXPECT_EQ(messages(), c.setDiag);
    EXPECT_TRUE(AllSentinel(data));

    clearReportedMessages();
    lbMatrixClearDiag(&mat, 1.0);
    EXPECT_EQ(messages(), c.clearDiagFails ? Messages{kClearDiagNotSquare} : Messages{});
    // A successful lbMatrixClearDiag writes to data, so the sentinel check applies only to refused
    // matrices.
    if (c.clearDiagFails) {
        EXPECT_TRUE(AllSentinel(data));
    }
    // The header must survive both calls, whether they failed or not.
    EXPECT_EQ(mat.nRow, before.nRow);
    EXPECT_EQ(mat.nCol, before.nCol);
    EXPECT_EQ(mat.data, before.data);
}

// With invalid values two messages come in order: the size query reports the vector, then the size
// it yields does not match the order 3. NotSquareInvalidValues passes the same kind of vector but
// expects one message, which proves that the values were not queried.
INSTANTIATE_TEST_SUITE_P(
    Cases, DiagFailureTest,
    ::testing::Values(
        DiagFailureCase{"ShortValues", 3, 3, twoValues, {kSetDiagMismatch}, false},
        DiagFailureCase{"LongValues", 2, 2, threeValues, {kSetDiagMismatch}, false},
        DiagFailureCase{"InvalidValues", 3, 3, zeroSizeWithData, {kVectorSizeInvalid, kSetDiagMismatch}, false},
        DiagFailureCase{"ValuesWithoutData", 3, 3, sizeWithoutData, {kVectorSizeInvalid, kSetDiagMismatch}, false},
        // squareness is checked first; the values are then not examined
        DiagFailureCase{"NotSquare", 2, 3, threeValues, {kSetDiagNotSquare}, true},
        DiagFailureCase{"NotSquareInvalidValues", 2, 3, zeroSizeWithData, {kSetDiagNotSquare}, true},
        DiagFailureCase{"Empty", 0, 0, zeroSizeWithData, {kSetDiagNotSquare}, true},
        DiagFailureCase{"NegativeOrder", -3, -3, threeValues, {kSetDiagNotSquare}, true}),
    CaseName{});

}  // namespace
}  // namespace marginfit::test
