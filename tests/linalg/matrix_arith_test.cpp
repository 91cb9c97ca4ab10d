// Matrix arithmetic and products: transpose, elementwise, the three products,
// row scaling, column sums and the matrix foreach.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "support/support.h"

namespace marginfit::test {
namespace {

using Messages = std::vector<std::string>;
using Values = std::vector<double>;

// The expected texts are compared whole against the reported messages, so their spelling, spacing
// and punctuation are part of the expectation. Adjacent literals are joined with nothing between
// them, which is why a part that ends between two words carries its own trailing space.
const char* const kTransposeMismatch =
    "lbMatrixTranspose(in, out): the row or col of in and out matrix are not match";
const char* const kAddMismatch = "lbMatrixAddition(matL, matR, out): matL, matR and out do not have the same size";
const char* const kSubMismatch =
    "lbMatrixSubtraction(matL, matR, out): matL, matR and out do not have the same size";
const char* const kBiForeachMismatch =
    "lbMatrixBiForeach(mat1, mat2, out): mat1, mat2 and out do not have the same size";
const char* const kVecMatVec =
    "lbVectorMatrixMultiply(vec, mat, out): the size of vec does not match the number of rows "
    "of the matrix";
const char* const kVecMatOut =
    "lbVectorMatrixMultiply(vec, mat, out): size of out does not match the number of columns "
    "of the matrix";
const char* const kMatVecVec =
    "lbMatrixVectorMultiply(vec, mat, out): the size of vec does not match the number of "
    "columns of the matrix";
const char* const kMatVecOut =
    "lbMatrixVectorMultiply(vec, mat, out): size of out does not match the number of rows of "
    "the matrix";
const char* const kScaleVec =
    "lbVectorMatrixProduct(vec, mat, *out): the size of vec does not match the number of rows "
    "of the matrix";
const char* const kScaleOut = "lbVectorMatrixProduct(vec, mat, *out): mat and out matrix do not have same size";
const char* const kMulInner =
    "lbMatrixMultiply(left, right, out): the number of columns of left does not matchthe "
    "number of rows of right";
const char* const kMulRows =
    "lbMatrixMultiply(left, right, out): the number of rows of out does not match the number "
    "of rows of left";
const char* const kMulCols =
    "lbMatrixMultiply(left, right, out): the number of columns of out does not match the "
    "number of columns of right";
const char* const kColSumMismatch =
    "lbMatrixColSum(mat, out): size of out does not match the number of cols of the matrix";

// Expected sum of 1e308 and 1e308, which is above the largest finite double.
const double kInf = std::numeric_limits<double>::infinity();
// x * x = 1 + 2^-26 + 2^-54: rounding the product drops 2^-54, a fused step keeps it.
const double kX = 1.0 + std::ldexp(1.0, -27);
// kX * kX after rounding. The sum -kXX + kX * kX is therefore exactly 0 when the product is
// rounded first, and 2^-54 when a fused multiply-add keeps the low bit; the ProductsNotFused cases
// rest on this.
const double kXX = 1.0 + std::ldexp(1.0, -26);

// Counter at namespace scope, because the mismatch test has no other way to see the callback run:
// the BiForeach cases pass nullptr as the user pointer. It outlives a test, so the test body
// resets it before each call.
int biForeachCalls = 0;
// Counts before it adds, so a callback made ahead of the dimension check shows up even if its
// result is never stored.
double countAndAdd(double value1, double value2, void*) {
    ++biForeachCalls;
    return value1 + value2;
}

// Inputs hold real values, out holds the sentinel; 16 doubles each is enough for
// every shape below.
struct Operands {
    // Storage of 16 covers the largest shape in the tables, the 3 x 5 output with 15 elements.
    // Inputs of 1.0 and 2.0 give results that a test can tell from the untouched fill of out.
    Values a = Values(16, 1.0);
    Values b = Values(16, 2.0);
    Values out = sentinelFilled(16);
    // The views borrow the vectors' storage and must not outlive the Operands object. The
    // dimensions go through unchecked, so a case can ask for -2 x -3 on purpose and must itself
    // keep positive shapes within 16 elements.
    lbMatrix matA(int32_t r, int32_t c) { return {r, c, a.data()}; }
    lbMatrix matB(int32_t r, int32_t c) { return {r, c, b.data()}; }
    lbMatrix matOut(int32_t r, int32_t c) { return {r, c, out.data()}; }
    // Shares its storage with matB, as vecOut does with matOut, so one call should use either the
    // vector or the matrix view of a buffer, not both.
    lbVector vecB(int32_t n) { return {n, b.data()}; }
    lbVector vecOut(int32_t n) { return {n, out.data()}; }
};

// ---------------------------------------------------------------------------
// Dimension checks: the first failing check alone is reported, nothing is written.

struct MismatchCase {
    const char* name;
    // A plain function pointer, so the lambda made by CALL cannot capture; everything it needs
    // from the test arrives through the Operands argument.
    void (*call)(Operands&);
    // Exact list in order of reporting. An empty list means that the call has to stay silent.
    Messages messages;
};

// One suite serves three tables: mismatched, negative and empty dimensions. Their instantiation
// prefixes differ, which lets a case name such as Transpose appear in more than one table.
class ArithMismatchTest : public ToolkitTest, public ::testing::WithParamInterface<MismatchCase> {};

// Each case gets fresh operands, makes its single call and is then judged on three things: the
// messages, the output buffer and the callback count. A new case needs a table entry and no new
// test body.
TEST_P(ArithMismatchTest, FirstFailingCheckOnlyNothingWritten) {
    const MismatchCase& c = GetParam();
    Operands ops;
    biForeachCalls = 0;
    c.call(ops);
    // Comparing the whole list also catches a second message, so an operation that goes on
    // checking after the first failure does not pass.
    EXPECT_EQ(messages(), c.messages);
    // Looks at all 16 elements rather than the shape of the call, so a write outside the stated
    // output is found too. Cases that pass a null output leave this buffer out of the call, and
    // for them the message check carries the weight.
    EXPECT_TRUE(AllSentinel(ops.out));
    EXPECT_EQ(biForeachCalls, 0);
}

// The case tables keep their layout: a case, its call and its messages together.
// clang-format off
#define CALL(...) [](Operands& o) { (void)o; __VA_ARGS__; }

// The cases named Both break two rules at once and fix the order of checks: VecMatBoth has a
// vector of 3 for 2 rows and an output of 2 for 3 columns, yet only the vector is reported.
// MultiplyInnerWhateverOut does the same with inner dimensions 3 and 2 and a 3 x 5 output. Shapes
// are compared by dimension, not by element count: TransposeSameShape offers a 2 x 3 output, which
// has the right 6 elements but must be 3 x 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ArithMismatchTest,
    ::testing::Values(
        MismatchCase{"TransposeSameShape",
                     CALL(lbMatrix out = o.matOut(2, 3); lbMatrixTranspose(o.matA(2, 3), &out)),
                     {kTransposeMismatch}},
        MismatchCase{"TransposeColumns",
                     CALL(lbMatrix out = o.matOut(3, 3); lbMatrixTranspose(o.matA(2, 3), &out)),
                     {kTransposeMismatch}},
        MismatchCase{"TransposeRows",
                     CALL(lbMatrix out = o.matOut(2, 2); lbMatrixTranspose(o.matA(2, 3), &out)),
                     {kTransposeMismatch}},
        MismatchCase{"AdditionRight", CALL(lbMatrix out = o.matOut(3, 2);
                                           lbMatrixAddition(o.matA(2, 3), o.matB(3, 2), &out)),
                     {kAddMismatch}},
        MismatchCase{"AdditionOut", CALL(lbMatrix out = o.matOut(3, 2);
                                         lbMatrixAddition(o.matA(2, 3), o.matB(2, 3), &out)),
                     {kAddMismatch}},
        MismatchCase{"AdditionOutSmaller",
                     CALL(lbMatrix out = o.matOut(2, 2);
                          lbMatrixAddition(o.matA(2, 3), o.matB(2, 3), &out)),
                     {kAddMismatch}},
        MismatchCase{"SubtractionRight",
                     CALL(lbMatrix out = o.matOut(3, 2);
                          lbMatrixSubtraction(o.matA(2, 3), o.matB(3, 2), &out)),
                     {kSubMismatch}},
        MismatchCase{"SubtractionOut",
                     CALL(lbMatrix out = o.matOut(3, 2);
                          lbMatrixSubtraction(o.matA(2, 3), o.matB(2, 3), &out)),
                     {kSubMismatch}},
        MismatchCase{"BiForeachSecond",
                     CALL(lbMatrix out = o.matOut(3, 2);
                          lbMatrixBiForeach(o.matA(2, 3), o.matB(3, 2), &out, countAndAdd,
                                            nullptr)),
                     {kBiForeachMismatch}},
        MismatchCase{"BiForeachOut",
                     CALL(lbMatrix out = o.matOut(3, 2);
                          lbMatrixBiForeach(o.matA(2, 3), o.matB(2, 3), &out, countAndAdd,
                                            nullptr)),
                     {kBiForeachMismatch}},
        MismatchCase{"VecMatVec", CALL(lbVector out = o.vecOut(3);
                                       lbVectorMatrixMultiply(o.vecB(3), o.matA(2, 3), &out)),
                     {kVecMatVec}},
        MismatchCase{"VecMatOut", CALL(lbVector out = o.vecOut(2);
                                       lbVectorMatrixMultiply(o.vecB(2), o.matA(2, 3), &out)),
                     {kVecMatOut}},
        MismatchCase{"VecMatBoth", CALL(lbVector out = o.vecOut(2);
                                        lbVectorMatrixMultiply(o.vecB(3), o.matA(2, 3), &out)),
                     {kVecMatVec}},
        MismatchCase{"MatVecVec", CALL(lbVector out = o.vecOut(2);
                                       lbMatrixVectorMultiply(o.matA(2, 3), o.vecB(2), &out)),
                     {kMatVecVec}},
        MismatchCase{"MatVecOut", CALL(lbVector out = o.vecOut(3);
                                       lbMatrixVectorMultiply(o.matA(2, 3), o.vecB(3), &out)),
                     {kMatVecOut}},
        MismatchCase{"MatVecBoth", CALL(lbVector out = o.vecOut(3);
                                        lbMatrixVectorMultiply(o.matA(2, 3), o.vecB(2), &out)),
                     {kMatVecVec}},
        MismatchCase{"ScaleVec", CALL(lbMatrix out = o.matOut(2, 3);
                                      lbVectorMatrixProduct(o.vecB(3), o.matA(2, 3), &out)),
                     {kScaleVec}},
        MismatchCase{"ScaleOut", CALL(lbMatrix out = o.matOut(3, 2);
                                      lbVectorMatrixProduct(o.vecB(2), o.matA(2, 3), &out)),
                     {kScaleOut}},
        MismatchCase{"ScaleBoth", CALL(lbMatrix out = o.matOut(3, 2);
                                       lbVectorMatrixProduct(o.vecB(3), o.matA(2, 3), &out)),
                     {kScaleVec}},
        MismatchCase{"MultiplyInner", CALL(lbMatrix out = o.matOut(2, 2);
                                           lbMatrixMultiply(o.matA(2, 3), o.matB(2, 2), &out)),
                     {kMulInner}},
        MismatchCase{"MultiplyInnerWhateverOut",
                     CALL(lbMatrix out = o.matOut(3, 5);
                          lbMatrixMultiply(o.matA(2, 3), o.matB(2, 2), &out)),
                     {kMulInner}},
        MismatchCase{"MultiplyRows", CALL(lbMatrix out = o.matOut(3, 3);
                                          lbMatrixMultiply(o.matA(2, 3), o.matB(3, 2), &out)),
                     {kMulRows}},
        MismatchCase{"MultiplyColumns",
                     CALL(lbMatrix out = o.matOut(2, 3);
                          lbMatrixMultiply(o.matA(2, 3), o.matB(3, 2), &out)),
                     {kMulCols}},
        MismatchCase{"ColSumShort", CALL(lbVector out = o.vecOut(2);
                                         lbMatrixColSum(o.matA(2, 3), &out)),
                     {kColSumMismatch}},
        MismatchCase{"ColSumLong", CALL(lbVector out = o.vecOut(4);
                                        lbMatrixColSum(o.matA(2, 3), &out)),
                     {kColSumMismatch}}),
    CaseName{});

// Dimensions that agree but are negative: nothing is read or written, and a
// product of two negative dimensions is not an element count.
INSTANTIATE_TEST_SUITE_P(
    NegativeDimensions, ArithMismatchTest,
    ::testing::Values(
        MismatchCase{"Transpose", CALL(lbMatrix out = o.matOut(-3, -2);
                                       lbMatrixTranspose(o.matA(-2, -3), &out)),
                     {}},
        MismatchCase{"Addition", CALL(lbMatrix out = o.matOut(-2, -3);
                                      lbMatrixAddition(o.matA(-2, -3), o.matB(-2, -3), &out)),
                     {}},
        MismatchCase{"Subtraction",
                     CALL(lbMatrix out = o.matOut(-2, -3);
                          lbMatrixSubtraction(o.matA(-2, -3), o.matB(-2, -3), &out)),
                     {}},
        MismatchCase{"BiForeach",
                     CALL(lbMatrix out = o.matOut(-2, -3);
                          lbMatrixBiForeach(o.matA(-2, -3), o.matB(-2, -3), &out, countAndAdd,
                                            nullptr)),
                     {}},
        MismatchCase{"VecMat", CALL(lbVector out = o.vecOut(-3);
                                    lbVectorMatrixMultiply(o.vecB(-2), o.matA(-2, -3), &out)),
                     {}},
        MismatchCase{"MatVec", CALL(lbVector out = o.vecOut(-2);
                                    lbMatrixVectorMultiply(o.matA(-2, -3), o.vecB(-3), &out)),
                     {}},
        MismatchCase{"Scale", CALL(lbMatrix out = o.matOut(-2, -3);
                                   lbVectorMatrixProduct(o.vecB(-2), o.matA(-2, -3), &out)),
                     {}},
        MismatchCase{"Multiply", CALL(lbMatrix out = o.matOut(-2, -2);
                                      lbMatrixMultiply(o.matA(-2, -3), o.matB(-3, -2), &out)),
                     {}},
        MismatchCase{"ColSum",
                     CALL(lbVector out = o.vecOut(-3); lbMatrixColSum(o.matA(-2, -3), &out)),
                     {}}),
    CaseName{});

// Every operation on empty operands of matching (zero) dimensions: silent, no write.
INSTANTIATE_TEST_SUITE_P(
    Empty, ArithMismatchTest,
    ::testing::Values(
        MismatchCase{"Transpose",
                     CALL(lbMatrix out{0, 0, nullptr}; lbMatrixTranspose({0, 0, nullptr}, &out)),
                     {}},
        MismatchCase{"Addition", CALL(lbMatrix out{0, 0, nullptr};
                                      lbMatrixAddition({0, 0, nullptr}, {0, 0, nullptr}, &out)),
                     {}},
        MismatchCase{"Subtraction",
                     CALL(lbMatrix out{0, 0, nullptr};
                          lbMatrixSubtraction({0, 0, nullptr}, {0, 0, nullptr}, &out)),
                     {}},
        MismatchCase{"BiForeach",
                     CALL(lbMatrix out{0, 0, nullptr};
                          lbMatrixBiForeach({0, 0, nullptr}, {0, 0, nullptr}, &out, countAndAdd,
                                            nullptr)),
                     {}},
        MismatchCase{"VecMat", CALL(lbVector out{0, nullptr};
                                    lbVectorMatrixMultiply({0, nullptr}, {0, 0, nullptr}, &out)),
                     {}},
        MismatchCase{"MatVec", CALL(lbVector out{0, nullptr};
                                    lbMatrixVectorMultiply({0, 0, nullptr}, {0, nullptr}, &out)),
                     {}},
        MismatchCase{"Scale", CALL(lbMatrix out{0, 0, nullptr};
                                   lbVectorMatrixProduct({0, nullptr}, {0, 0, nullptr}, &out)),
                     {}},
        MismatchCase{"Multiply", CALL(lbMatrix out{0, 0, nullptr};
                                      lbMatrixMultiply({0, 0, nullptr}, {0, 0, nullptr}, &out)),
                     {}},
        MismatchCase{"ColSum",
                     CALL(lbVector out{0, nullptr}; lbMatrixColSum({0, 0, nullptr}, &out)), {}},
        // no rows of output: nothing to do whatever the inner dimension
        MismatchCase{"MultiplyNoRows", CALL(lbMatrix out = o.matOut(0, 2);
                                            lbMatrixMultiply(o.matA(0, 3), o.matB(3, 2), &out)),
                     {}}),
    CaseName{});

#undef CALL
// clang-format on

// ---------------------------------------------------------------------------
// lbMatrixTranspose

TEST_F(ToolkitTest, TransposeMovesBits) {
    // A signaling NaN: the exponent bits are all set, the quiet bit is clear and the payload is 1.
    // Arithmetic would normally set the quiet bit, so finding the same pattern in the output shows
    // that the value was moved and not computed with.
    const double nan = fromBits(0x7FF0'0000'0000'0001ull);
    Values in = {1.0, -0.0, nan, 4.0, 5.0, 6.0};  // 2 x 3: columns (1, -0), (nan, 4), (5, 6)
    Values target = sentinelFilled(6);
    lbMatrix out{3, 2, target.data()};
    lbMatrixTranspose(lbMatrix{2, 3, in.data()}, &out);
    // Element (r, c) moves from index r + 2c to index c + 3r. The NaN at (0, 1) goes from 2 to 1,
    // and 4.0 at (1, 1) goes from 3 to 4. Bits are compared because a NaN is unequal to itself and
    // -0.0 equals 0.0 under ==.
    EXPECT_TRUE(SameBits({1.0, nan, 5.0, -0.0, 4.0, 6.0}, target));

    Values row = {1.0, 2.0, 3.0};
    Values column = sentinelFilled(3);
    lbMatrix columnOut{3, 1, column.data()};
    lbMatrixTranspose(lbMatrix{1, 3, row.data()}, &columnOut);
    // A single row and a single column have the same storage order, so the two buffers must match
    // element by element.
    EXPECT_EQ(column, row);
    EXPECT_TRUE(messages().empty());
}

// ---------------------------------------------------------------------------
// lbMatrixAddition, lbMatrixSubtraction, lbMatrixBiForeach: out separate or in place.

enum class Alias { None, Left, Right };

// One operation with its expected result; the aliasing mode is combined with it later, so the same
// six values must come out whether or not out overlaps an input.
struct ElementwiseCase {
    const char* name;
    // Has the signature of lbMatrixAddition and lbMatrixSubtraction, which are stored directly. An
    // operation with further parameters needs a wrapper without captures.
    void (*call)(lbMatrix, lbMatrix, lbMatrix*);
    Values expected;
};

// 2 x 3 each: left = (5, 7, -0, -0, 1e308, -3), right = (1, 2, -0, +0, 1e308, 0.25)
const Values kLeft = {5.0, 7.0, -0.0, -0.0, 1e308, -3.0};
// Pairs with kLeft by index. The two zero pairs differ only in the sign of the right operand,
// which makes the sign of each zero result meaningful.
const Values kRight = {1.0, 2.0, -0.0, 0.0, 1e308, 0.25};

// Subtraction does not commute, so swapped callback arguments are noticed: the first element must
// be 5 - 1 = 4, not -4.
double difference(double value1, double value2, void*) { return value1 - value2; }

// Joins the operation and the aliasing mode into one test name, for example AdditionOutIsLeft. The
// operation name alone would repeat for each of the three modes, and GoogleTest requires unique
// names within an instantiation.
struct ElementwiseName {
    std::string operator()(const ::testing::TestParamInfo<std::tuple<ElementwiseCase, Alias>>& p) const {
        // Indexed by the numeric value of Alias, so the order here must follow the order of the
        // enumerators.
        static const char* const kAlias[] = {"SeparateOut", "OutIsLeft", "OutIsRight"};
        return std::string(std::get<0>(p.param).name) + kAlias[static_cast<int>(std::get<1>(p.param))];
    }
};

// The parameter is a tuple because Combine crosses the operations with the aliasing modes: three
// of each give nine tests.
class ElementwiseTest : public ToolkitTest,
                        public ::testing::WithParamInterface<std::tuple<ElementwiseCase, Alias>> {};

// Runs one operation with out in its own buffer or laid exactly over one input, then checks the
// result and that the input not used as output kept its bits.
TEST_P(ElementwiseTest, Values) {
    const auto& [c, alias] = GetParam();
    // Working copies, since an in-place run overwrites one of them while kLeft and kRight must
    // stay intact as the reference.
    Values left = kLeft;
    Values right = kRight;
    Values separate = sentinelFilled(6);
    // Binds to the chosen vector itself instead of copying it. That makes out.data the same
    // pointer as the input's data in the in-place modes, and the same name then reads the result
    // back.
    Values& target = alias == Alias::Left ? left : alias == Alias::Right ? right : separate;
    lbMatrix out{2, 3, target.data()};
    c.call(lbMatrix{2, 3, left.data()}, lbMatrix{2, 3, right.data()}, &out);
    EXPECT_TRUE(SameBits(c.expected, target));
    // Skipped for the aliased input, which by then holds the result.
    if (alias != Alias::Left) {
        EXPECT_TRUE(SameBits(kLeft, left)) << "input changed";
    }
    if (alias != Alias::Right) {
        EXPECT_TRUE(SameBits(kRight, right)) << "input changed";
    }
    EXPECT_TRUE(messages().empty());
}

// The zero results follow IEEE signs: -0 + -0 is -0 and -0 + +0 is +0, while -0 - -0 is +0 and -0
// - +0 is -0. The fifth pair overflows to infinity when added and cancels to +0 when subtracted.
// BiForeach with difference has to match the subtraction row bit for bit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElementwiseTest,
    ::testing::Combine(
        ::testing::Values(ElementwiseCase{"Addition", lbMatrixAddition, {6.0, 9.0, -0.0, 0.0, kInf, -2.75}},
                          ElementwiseCase{"Subtraction", lbMatrixSubtraction, {4.0, 5.0, 0.0, -0.0, 0.0, -3.25}},
                          ElementwiseCase{"BiForeach",
                                          [](lbMatrix l, lbMatrix r, lbMatrix* o) {
                                              // Fixes the callback and the null user pointer,
                                              // which ElementwiseCase::call has no room for.
                                              lbMatrixBiForeach(l, r, o, difference, nullptr);
                                          },
                                          {4.0, 5.0, 0.0, -0.0, 0.0, -3.25}}),
        ::testing::Values(Alias::None, Alias::Left, Alias::Right)),
    ElementwiseName{});

// Record of the callback runs: one argument pair and one user pointer per call, in call order.
struct MatrixCalls {
    std::vector<std::pair<double, double>> values;
    std::vector<void*> params;
};

// Finds its log through the user pointer and records that pointer as well, so the test can see
// that it arrived unchanged. Returning the product gives each position a distinct result.
double logPair(double value1, double value2, void* params) {
    auto* log = static_cast<MatrixCalls*>(params);
    log->values.emplace_back(value1, value2);
    log->params.push_back(params);
    return value1 * value2;
}

// Checks the callback protocol rather than the arithmetic: how many calls, in which order, with
// which arguments and which user pointer. Order matters to a stateful callback such as logPair.
TEST_F(ToolkitTest, MatrixBiForeachCallsOncePerElementInStorageOrder) {
    Values mat1 = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    Values mat2 = {10.0, 20.0, 30.0, 40.0, 50.0, 60.0};
    Values target = sentinelFilled(6);
    lbMatrix out{2, 3, target.data()};
    MatrixCalls log;
    lbMatrixBiForeach(lbMatrix{2, 3, mat1.data()}, lbMatrix{2, 3, mat2.data()}, &out, logPair, &log);
    // An assertion that stops the test, because the loop below indexes six entries and would read
    // past the end of a shorter log.
    ASSERT_EQ(log.values.size(), 6u);
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(log.values[k], std::make_pair(mat1[k], mat2[k])) << "call " << k;
    }
    // Six copies of the address of log: each call must have received the very pointer given to
    // lbMatrixBiForeach.
    EXPECT_EQ(log.params, std::vector<void*>(6, &log));
    EXPECT_EQ(target, (Values{10.0, 40.0, 90.0, 160.0, 250.0, 360.0}));
    EXPECT_TRUE(messages().empty());
}

// ---------------------------------------------------------------------------
// lbVectorMatrixProduct: row i scaled by vec[i].

TEST_F(ToolkitTest, RowScalingSeparateAndInPlace) {
    // Storage index k belongs to row k % 2, so the elements are multiplied by 10 and -1 in turn.
    // The fourth is 0 * -1 = -0.0, which is why the result is compared by bits.
    Values vec = {10.0, -1.0};
    Values mat = {1.0, 2.0, 3.0, 0.0, 5.0, 6.0};
    Values target = sentinelFilled(6);
    lbMatrix out{2, 3, target.data()};
    lbVectorMatrixProduct(vectorOf(vec), lbMatrix{2, 3, mat.data()}, &out);
    EXPECT_TRUE(SameBits({10.0, -2.0, 30.0, -0.0, 50.0, -6.0}, target));

    Values scale = {10.0, 100.0};
    Values a = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    lbMatrix inPlace{2, 3, a.data()};
    // Input and output describe the same storage. An element scaled twice would show: 2 in row 1
    // must become 200, not 20000.
    lbVectorMatrixProduct(vectorOf(scale), inPlace, &inPlace);
    EXPECT_EQ(a, (Values{10.0, 200.0, 30.0, 400.0, 50.0, 600.0}));
    EXPECT_TRUE(messages().empty());
}

// ---------------------------------------------------------------------------
// Products and column sums: each output a sum from 0.0 in ascending order of the
// summed index, every product rounded before it is added.

struct ProductCase {
    // Shared by the vector-matrix, matrix-vector and column sum suites, which read the fields in
    // slightly different ways.
    const char* name;
    // Column-major, so {1, 2, 3, 4, 5, 6} as 2 x 3 has the rows (1, 3, 5) and (2, 4, 6).
    Values mat;
    int32_t nRow, nCol;
    // One weight per row for the vector-matrix product and one per column for the matrix-vector
    // product. The column sum cases leave it empty.
    Values vec;
    // Its length also sets the size of the output: the column count for vector-matrix and column
    // sums, the row count for matrix-vector. A wrong length here would trigger the size check
    // instead of the product.
    Values expected;
};

class VectorMatrixTest : public ToolkitTest, public ::testing::WithParamInterface<ProductCase> {};

// out[j] = sum over i of vec[i] * mat(i, j)
TEST_P(VectorMatrixTest, Values) {
    const ProductCase& c = GetParam();
    // The parameter is const while the views point to writable doubles, so the test works on
    // copies.
    Values mat = c.mat;
    Values vec = c.vec;
    // Starting from the sentinel shows whether an output was written at all, which matters where
    // the expected value is 0.
    Values target = sentinelFilled(c.expected.size());
    lbVector out = vectorOf(target);
    lbVectorMatrixMultiply(vectorOf(vec), matrixOf(mat, c.nRow, c.nCol), &out);
    EXPECT_TRUE(SameBits(c.expected, target));
    EXPECT_TRUE(messages().empty());
}

// Weights gives 1 * 10 + 2 * 100 = 210 for the first column. At 1e16 neighbouring doubles are 2
// apart, so 1 + 1e16 rounds to 1e16 and the second column of AscendingOrder sums to 0; in
// descending order the large terms cancel first and leave 1. NegativeZeros must give +0, because
// the sum starts at 0.0 and not at the first term. NoRows has empty sums, yet its three outputs
// must be written as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorMatrixTest,
    ::testing::Values(ProductCase{"Ones", {1, 2, 3, 4, 5, 6}, 2, 3, {1, 1}, {3, 7, 11}},
                      ProductCase{"Weights", {1, 2, 3, 4, 5, 6}, 2, 3, {10, 100}, {210, 430, 650}},
                      ProductCase{"AscendingOrder", {1e16, 1, -1e16, 1, 1e16, -1e16}, 3, 2, {1, 1, 1}, {0, 0}},
                      ProductCase{"ProductsNotFused", {-kXX, kX}, 2, 1, {1, kX}, {0}},
                      ProductCase{"NegativeZeros", {-0.0, -0.0}, 2, 1, {1, 1}, {0}},
                      ProductCase{"NoRows", {}, 0, 3, {}, {0, 0, 0}}),
    CaseName{});

// Mirror of VectorMatrixTest: the sum now runs along a row, so terms of one output lie nRow
// elements apart in storage.
class MatrixVectorTest : public ToolkitTest, public ::testing::WithParamInterface<ProductCase> {};

// out[i] = sum over j of mat(i, j) * vec[j]
TEST_P(MatrixVectorTest, Values) {
    const ProductCase& c = GetParam();
    Values mat = c.mat;
    Values vec = c.vec;
    Values target = sentinelFilled(c.expected.size());
    lbVector out = vectorOf(target);
    lbMatrixVectorMultiply(matrixOf(mat, c.nRow, c.nCol), vectorOf(vec), &out);
    EXPECT_TRUE(SameBits(c.expected, target));
    EXPECT_TRUE(messages().empty());
}

// Weights gives 1 * 1 + 3 * 10 + 5 * 100 = 531 for row 0. In AscendingOrder, row 1 guards against
// another regrouping: adding 1e16 and -1e16 before the middle 1 would leave 1 instead of 0.
// NoColumns has nothing to sum, but both outputs must still become 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixVectorTest,
    ::testing::Values(ProductCase{"Ones", {1, 2, 3, 4, 5, 6}, 2, 3, {1, 1, 1}, {9, 12}},
                      ProductCase{"Weights", {1, 2, 3, 4, 5, 6}, 2, 3, {1, 10, 100}, {531, 642}},
                      // rows (1, 1e16, -1e16) and (1e16, 1, -1e16): descending would give 1 for row 0
                      ProductCase{"AscendingOrder", {1, 1e16, 1e16, 1, -1e16, -1e16}, 2, 3, {1, 1, 1}, {0, 0}},
                      ProductCase{"ProductsNotFused", {1, kX}, 1, 2, {-kXX, kX}, {0}},
                      ProductCase{"NegativeZeros", {-0.0, -0.0}, 1, 2, {1, 1}, {0}},
                      ProductCase{"NoColumns", {}, 2, 0, {}, {0, 0}}),
    CaseName{});

// Reuses ProductCase without its vector; a column sum has to agree with a vector-matrix product
// whose weights are all 1, as the TwoByThree and Ones cases show with 3, 7, 11.
class ColSumTest : public ToolkitTest, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(ColSumTest, Values) {
    const ProductCase& c = GetParam();
    Values mat = c.mat;
    Values target = sentinelFilled(c.expected.size());
    lbVector out = vectorOf(target);
    lbMatrixColSum(matrixOf(mat, c.nRow, c.nCol), &out);
    EXPECT_TRUE(SameBits(c.expected, target));
    EXPECT_TRUE(messages().empty());
}

// The first column of AscendingOrder is (1, 1e16, -1e16): ascending addition loses the 1 and gives
// 0, descending would give 1. Two negative zeros sum to +0 because the start value is 0.0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ColSumTest,
    ::testing::Values(ProductCase{"TwoByThree", {1, 2, 3, 4, 5, 6}, 2, 3, {}, {3, 7, 11}},
                      ProductCase{"AscendingOrder", {1, 1e16, -1e16, 1e16, 1, -1e16}, 3, 2, {}, {0, 0}},
                      ProductCase{"NegativeZeros", {-0.0, -0.0}, 2, 1, {}, {0}},
                      ProductCase{"NoRows", {}, 0, 3, {}, {0, 0, 0}}),
    CaseName{});

// Operands and result of one matrix product, with the shapes reduced to three numbers.
struct MultiplyCase {
    const char* name;
    Values left;
    // inner is both the column count of left and the row count of right, so a case here cannot
    // have mismatched operands; those are covered by ArithMismatchTest.
    int32_t leftRows, inner;
    Values right;
    int32_t rightCols;
    Values expected;  // leftRows x rightCols, column-major
};

class MatrixMultiplyTest : public ToolkitTest, public ::testing::WithParamInterface<MultiplyCase> {};

// Derives all three shapes from the case, so expected must hold leftRows * rightCols values for
// the output view to fit its buffer.
TEST_P(MatrixMultiplyTest, Values) {
    const MultiplyCase& c = GetParam();
    Values left = c.left;
    Values right = c.right;
    Values target = sentinelFilled(c.expected.size());
    lbMatrix out = matrixOf(target, c.leftRows, c.rightCols);
    lbMatrixMultiply(matrixOf(left, c.leftRows, c.inner), matrixOf(right, c.inner, c.rightCols), &out);
    EXPECT_TRUE(SameBits(c.expected, target));
    EXPECT_TRUE(messages().empty());
}

// Gram has a symmetric result (1 + 9 + 25 = 35, 2 + 12 + 30 = 44, 4 + 16 + 36 = 56), so it would
// not notice a transposed output; NotSymmetric would, with 14 at (1, 0) and 8 at (0, 1).
// NoInnerDimension multiplies 2 x 0 by 0 x 2 and must still write four zeros. The last three cases
// hold each element to the same order, rounding and start value as the vector products.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixMultiplyTest,
    ::testing::Values(
        // A times its transpose
        MultiplyCase{"Gram", {1, 2, 3, 4, 5, 6}, 2, 3, {1, 3, 5, 2, 4, 6}, 2, {35, 44, 44, 56}},
        MultiplyCase{"NotSymmetric", {1, 2, 3, 4, 5, 6}, 2, 3, {1, 0, 2, 0, 1, 1}, 2, {11, 14, 8, 10}},
        MultiplyCase{"ColumnTimesRow", {1, 2, 3}, 3, 1, {10, 20}, 2, {10, 20, 30, 20, 40, 60}},
        MultiplyCase{"NoInnerDimension", {}, 2, 0, {}, 2, {0, 0, 0, 0}},
        MultiplyCase{"AscendingOrder", {1, 1e16, -1e16}, 1, 3, {1, 1, 1}, 1, {0}},
        MultiplyCase{"ProductsNotFused", {-kXX, kX}, 1, 2, {1, kX}, 1, {0}},
        MultiplyCase{"NegativeZeros", {-0.0, -0.0}, 1, 2, {1, 1}, 1, {0}}),
    CaseName{});

}  // namespace
}  // namespace marginfit::test
