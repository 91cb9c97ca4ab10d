// Vector arithmetic: the elementwise family, the reductions and the two foreach.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/support.h"

namespace marginfit::test {
namespace {

using Messages = std::vector<std::string>;
using Values = std::vector<double>;

// The expected texts are matched whole, so a changed word, parameter name or name order in the
// library fails a case. Addition, subtraction and the two foreach have one text whichever operand
// differs. The product has two, one for each comparison it makes.
const char* const kAddMismatch =
    "lbVectorAddition(left, right, out): left, right and out do not have the same size";
const char* const kSubMismatch =
    "lbVectorSubtraction(left, right, out): left, right and out do not have the same size";
const char* const kProductOutMismatch = "lbVectorProduct(vec, scalar, out): vec and out do not have the same size";
const char* const kProductLeftMismatch = "lbVectorProduct(left, right): left and right do not have the same size";
const char* const kScalarMismatch =
    "lbVectorScalarProduct(vec, scalar, out): vec and out do not have the same size";
const char* const kDotMismatch = "lbVectorDotProduct(left, right): left and right do not have the same size";
const char* const kForeachMismatch =
    "lbVectorForeach(in, out, uOper, params): in and out do not have the same size";
const char* const kBiForeachMismatch =
    "lbVectorBiForeach(vec1, vec2, out, biOper, params): vec1, vec2 and out do not have the "
    "same size";

const double kInf = std::numeric_limits<double>::infinity();

// Callbacks that log their calls; params points at the log.
struct CallLog {
    // First argument of each call, in call order; both callbacks fill it, so an empty vector means
    // that no callback ran.
    std::vector<double> first;
    // Filled by logDifference alone; it stays empty after logNegate.
    std::vector<double> second;
    // One entry per call, so comparing it with n copies of the log's address checks both the
    // number of calls and the pointer handed through.
    std::vector<void*> params;
};

// Negation flips the sign of a zero as well: 0.0 gives -0.0, where 0.0 - value would give +0.0.
double logNegate(double value, void* params) {
    auto* log = static_cast<CallLog*>(params);
    log->first.push_back(value);
    log->params.push_back(params);
    return -value;
}

// The difference is not symmetric, so swapped arguments show in the result: 10 and 1 give 9,
// swapped they give -9.
double logDifference(double value1, double value2, void* params) {
    auto* log = static_cast<CallLog*>(params);
    log->first.push_back(value1);
    log->second.push_back(value2);
    log->params.push_back(params);
    return value1 - value2;
}

// Runs one elementwise operation on (left, right, out); right is unused by the
// one-input members.
using Elementwise = std::function<void(lbVector, lbVector, lbVector*, CallLog*)>;

// The members are namespace-scope constants, so the case tables can hold plain pointers to them
// that stay valid while the tests run.
struct Member {
    const char* name;
    Elementwise run;
};

const Member kAddition{"Addition",
                       [](lbVector l, lbVector r, lbVector* o, CallLog*) { lbVectorAddition(l, r, o); }};
const Member kSubtraction{"Subtraction",
                          [](lbVector l, lbVector r, lbVector* o, CallLog*) { lbVectorSubtraction(l, r, o); }};
const Member kProduct{"Product", [](lbVector l, lbVector r, lbVector* o, CallLog*) { lbVectorProduct(l, r, o); }};
// Multiplying by -0.5 is exact for the values used here, so the expected results need no
// tolerance; the minus sign turns -0.0 into +0.0.
const Member kScalar{"ScalarProduct",
                     [](lbVector l, lbVector, lbVector* o, CallLog*) { lbVectorScalarProduct(l, -0.5, o); }};
// The log itself goes in as params, which is how the callback finds it and why params later holds
// the log's own address.
const Member kForeach{"Foreach", [](lbVector l, lbVector, lbVector* o, CallLog* log) {
                          lbVectorForeach(l, o, logNegate, log);
                      }};
const Member kBiForeach{"BiForeach", [](lbVector l, lbVector r, lbVector* o, CallLog* log) {
                            lbVectorBiForeach(l, r, o, logDifference, log);
                        }};

// ---------------------------------------------------------------------------
// Size checks: one message, nothing written, no callback made.

struct MismatchCase {
    const char* name;
    const Member* member;
    // Element counts of the three operands; for the one-input members right is 0 and takes no part
    // in the check.
    int32_t left, right, out;
    const char* message;
};

class MismatchTest : public ToolkitTest, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(MismatchTest, OneMessageNothingWritten) {
    const MismatchCase& c = GetParam();
    Values left(static_cast<std::size_t>(c.left), 1.0);
    Values right(static_cast<std::size_t>(c.right), 2.0);
    // Every element starts as the sentinel, so a single stray write is enough to fail AllSentinel.
    Values target = sentinelFilled(static_cast<std::size_t>(c.out));
    lbVector out = vectorOf(target);
    CallLog log;
    c.member->run(vectorOf(left), vectorOf(right), &out, &log);
    // Comparing the whole list fails on a second message as well as on a wrong text.
    EXPECT_EQ(messages(), (Messages{c.message}));
    EXPECT_TRUE(AllSentinel(target));
    // This has force for the two foreach members; the others never touch the log.
    EXPECT_TRUE(log.first.empty()) << "callback called";
}

// Each operand in turn is the odd one out, so a check that compares only one pair misses a case.
// The product cases fix the order of its checks: with sizes 2, 3, 2 left agrees with out, and the
// out message must appear although left and right differ too; with 2, 3, 3 the first check passes
// and the left message follows.
INSTANTIATE_TEST_SUITE_P(
    Cases, MismatchTest,
    ::testing::Values(MismatchCase{"AdditionOut", &kAddition, 3, 3, 4, kAddMismatch},
                      MismatchCase{"AdditionLeft", &kAddition, 2, 3, 3, kAddMismatch},
                      MismatchCase{"AdditionRight", &kAddition, 3, 2, 3, kAddMismatch},
                      MismatchCase{"AdditionAllDiffer", &kAddition, 1, 2, 3, kAddMismatch},
                      MismatchCase{"SubtractionOut", &kSubtraction, 3, 3, 2, kSubMismatch},
                      MismatchCase{"SubtractionLeft", &kSubtraction, 2, 3, 3, kSubMismatch},
                      MismatchCase{"SubtractionRight", &kSubtraction, 3, 2, 3, kSubMismatch},
                      // out is checked against right first, then left against out
                      MismatchCase{"ProductOutVsRight", &kProduct, 2, 3, 2, kProductOutMismatch},
                      MismatchCase{"ProductOutVsRightLeftAgrees", &kProduct, 3, 3, 2, kProductOutMismatch},
                      MismatchCase{"ProductLeft", &kProduct, 2, 3, 3, kProductLeftMismatch},
                      MismatchCase{"ScalarProduct", &kScalar, 3, 0, 2, kScalarMismatch},
                      MismatchCase{"ScalarProductEmptyOut", &kScalar, 3, 0, 0, kScalarMismatch},
                      MismatchCase{"Foreach", &kForeach, 3, 0, 4, kForeachMismatch},
                      MismatchCase{"BiForeachOut", &kBiForeach, 3, 3, 4, kBiForeachMismatch},
                      MismatchCase{"BiForeachFirst", &kBiForeach, 2, 3, 3, kBiForeachMismatch},
                      MismatchCase{"BiForeachSecond", &kBiForeach, 3, 2, 3, kBiForeachMismatch}),
    CaseName{});

// ---------------------------------------------------------------------------
// Main paths, signed zeros and overflow included; out separate and out in place.

struct ResultCase {
    const char* name;
    const Member* member;
    Values left;
    Values right;
    // Its length also sets the size of the separate out vector, so it must match the length of
    // left.
    Values expected;
};

// left = (5, 7, -0, -0, 1e308, -3), right = (1, 2, -0, +0, 1e308, 0.25)
const Values kLeft = {5.0, 7.0, -0.0, -0.0, 1e308, -3.0};
// The third and fourth pairs fix the sign of zero: -0 and -0 give sum -0, difference +0, product
// +0, while -0 and +0 give sum +0, difference -0, product -0. The fifth overflows to infinity in
// the sum and the product but cancels to 0 in the difference. The other pairs are exact in binary.
const Values kRight = {1.0, 2.0, -0.0, 0.0, 1e308, 0.25};

class ResultTest : public ToolkitTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(ResultTest, SeparateOut) {
    const ResultCase& c = GetParam();
    // The case is const and shared between tests, so each test works on its own copies; the
    // originals then serve to show that the inputs were not changed.
    Values left = c.left;
    Values right = c.right;
    Values target = sentinelFilled(c.expected.size());
    lbVector out = vectorOf(target);
    CallLog log;
    c.member->run(vectorOf(left), vectorOf(right), &out, &log);
    // A bit comparison is needed because == takes -0.0 and +0.0 as equal.
    EXPECT_TRUE(SameBits(c.expected, target));
    EXPECT_TRUE(SameBits(c.left, left)) << "input changed";
    EXPECT_TRUE(SameBits(c.right, right)) << "input changed";
    EXPECT_TRUE(messages().empty());
}

TEST_P(ResultTest, OutIsLeft) {
    const ResultCase& c = GetParam();
    Values left = c.left;
    Values right = c.right;
    // out and the left operand are separate vector records over the same storage, so an element
    // must be read before its result is written.
    lbVector out = vectorOf(left);
    CallLog log;
    c.member->run(vectorOf(left), vectorOf(right), &out, &log);
    EXPECT_TRUE(SameBits(c.expected, left));
    EXPECT_TRUE(messages().empty());
}

// Only the members with a second input.
class TwoInputResultTest : public ResultTest {};

// TwoInputResultTest is a suite of its own: the tests of ResultTest are not run again for it. Here
// 5 - 1 = 4 lands where the 1 stood, so right must be read before the store.
TEST_P(TwoInputResultTest, OutIsRight) {
    const ResultCase& c = GetParam();
    Values left = c.left;
    Values right = c.right;
    lbVector out = vectorOf(right);
    CallLog log;
    c.member->run(vectorOf(left), vectorOf(right), &out, &log);
    EXPECT_TRUE(SameBits(c.expected, right));
    EXPECT_TRUE(messages().empty());
}

// These four cases are named because both instantiations below use them.
const ResultCase kAdditionCase{"Addition", &kAddition, kLeft, kRight, {6.0, 9.0, -0.0, 0.0, kInf, -2.75}};
const ResultCase kSubtractionCase{"Subtraction", &kSubtraction, kLeft, kRight, {4.0, 5.0, 0.0, -0.0, 0.0, -3.25}};
const ResultCase kProductCase{"Product", &kProduct, kLeft, kRight, {5.0, 14.0, 0.0, -0.0, kInf, -0.75}};
// Same expected values as kSubtractionCase, since logDifference computes value1 - value2.
const ResultCase kBiForeachCase{"BiForeach", &kBiForeach, kLeft, kRight, {4.0, 5.0, 0.0, -0.0, 0.0, -3.25}};

// The one-input cases still receive kRight, and SeparateOut checks that it is left alone. Scaling
// by -0.5 takes 5 to -2.5, both negative zeros to +0.0 and -3 to 1.5.
INSTANTIATE_TEST_SUITE_P(
    Cases, ResultTest,
    ::testing::Values(kAdditionCase, kSubtractionCase, kProductCase, kBiForeachCase,
                      ResultCase{"ScalarProduct", &kScalar, kLeft, kRight, {-2.5, -3.5, 0.0, 0.0, -5e307, 1.5}},
                      ResultCase{"Foreach", &kForeach, kLeft, kRight, {-5.0, -7.0, 0.0, 0.0, -1e308, 3.0}}),
    CaseName{});

INSTANTIATE_TEST_SUITE_P(Cases, TwoInputResultTest,
                         ::testing::Values(kAdditionCase, kSubtractionCase, kProductCase, kBiForeachCase),
                         CaseName{});

TEST_F(ToolkitTest, EmptyOperandsDoNothing) {
    for (const Member* member : {&kAddition, &kSubtraction, &kProduct, &kScalar, &kForeach, &kBiForeach}) {
        // With a null data pointer, any access to an element would crash rather than pass
        // unnoticed.
        lbVector out{0, nullptr};
        CallLog log;
        member->run(lbVector{0, nullptr}, lbVector{0, nullptr}, &out, &log);
        EXPECT_TRUE(log.first.empty()) << member->name;
        EXPECT_EQ(out.size, 0);
        EXPECT_EQ(out.data, nullptr);
    }
    EXPECT_TRUE(messages().empty());
}

// This test asserts nothing about messages; it only requires that no element is written and no
// callback runs.
TEST_F(ToolkitTest, NegativeSizesWriteNothing) {
    Values source(4, 1.0);
    for (const Member* member : {&kAddition, &kSubtraction, &kProduct, &kScalar, &kForeach, &kBiForeach}) {
        Values target = sentinelFilled(4);
        // The arrays really hold four elements while the size says -2, so a stray write at the
        // front lands in the sentinels and is seen. A loop that took the size as unsigned would
        // run far past the end instead.
        lbVector out{-2, target.data()};
        CallLog log;
        member->run(lbVector{-2, source.data()}, lbVector{-2, source.data()}, &out, &log);
        EXPECT_TRUE(AllSentinel(target)) << member->name;
        EXPECT_TRUE(log.first.empty()) << member->name;
    }
}

// ---------------------------------------------------------------------------
// Foreach: one call per element, ascending, params passed through, each result stored
// before the next call.

struct ProgressLog {
    // Start of the vector being overwritten; it must stay valid for the whole foreach and hold at
    // least five elements.
    const double* out;
    std::vector<std::vector<double>> seen;  // contents of out at each call
};

double snapshotAndSquare(double value, void* params) {
    auto* log = static_cast<ProgressLog*>(params);
    // The snapshot is taken before this call returns, so it cannot contain the call's own result.
    // The length of 5 is fixed here and must match the vector under test.
    log->seen.emplace_back(log->out, log->out + 5);
    return value * value;
}

TEST_F(ToolkitTest, ForeachCallsInIndexOrderAndStoresAsItGoes) {
    // The values equal their indices, so the log equals the input only if each element was visited
    // once, in ascending order.
    Values in = {0.0, 1.0, 2.0, 3.0, 4.0};
    Values target = sentinelFilled(5);
    lbVector out = vectorOf(target);
    CallLog log;
    lbVectorForeach(vectorOf(in), &out, logNegate, &log);
    EXPECT_EQ(log.first, in);
    EXPECT_EQ(log.params, std::vector<void*>(5, &log));
    EXPECT_TRUE(SameBits({-0.0, -1.0, -2.0, -3.0, -4.0}, target));

    // In place: call i sees results before i and inputs from i on.
    Values values = {1.0, 2.0, 3.0, 4.0, 5.0};
    lbVector vec = vectorOf(values);
    ProgressLog progress{values.data(), {}};
    lbVectorForeach(vec, &vec, snapshotAndSquare, &progress);
    // Must hold before the loops below index seen.
    ASSERT_EQ(progress.seen.size(), 5u);
    const Values squares = {1.0, 4.0, 9.0, 16.0, 25.0};
    const Values inputs = {1.0, 2.0, 3.0, 4.0, 5.0};
    for (std::size_t call = 0; call < 5; ++call) {
        for (std::size_t i = 0; i < 5; ++i) {
            // At call 2 the snapshot is 1, 4, 3, 4, 5: two squares already stored, three inputs
            // still untouched. Collecting results and storing them at the end would show 1, 2, 3,
            // 4, 5 there.
            EXPECT_EQ(progress.seen[call][i], i < call ? squares[i] : inputs[i])
                << "call " << call << ", element " << i;
        }
    }
    EXPECT_EQ(values, squares);
    EXPECT_TRUE(messages().empty());
}

TEST_F(ToolkitTest, BiForeachPassesVec1First) {
    Values vec1 = {10.0, 20.0, 30.0};
    Values vec2 = {1.0, 2.0, 3.0};
    Values target = sentinelFilled(3);
    lbVector out = vectorOf(target);
    CallLog log;
    lbVectorBiForeach(vectorOf(vec1), vectorOf(vec2), &out, logDifference, &log);
    EXPECT_EQ(log.first, vec1);
    EXPECT_EQ(log.second, vec2);
    EXPECT_EQ(log.params, std::vector<void*>(3, &log));
    EXPECT_EQ(target, (Values{9.0, 18.0, 27.0}));
    EXPECT_TRUE(messages().empty());
}

// The result reports what arrived as params, so no log is needed.
double returnParamsNull(double, void* params) { return params == nullptr ? 1.0 : 0.0; }

TEST_F(ToolkitTest, ForeachPassesNullParamsUnchanged) {
    Values in = {5.0, 6.0};
    lbVector vec = vectorOf(in);
    lbVectorForeach(vec, &vec, returnParamsNull, nullptr);
    // An untouched vector would still read 5, 6, and a replaced pointer would give 0, 0.
    EXPECT_EQ(in, (Values{1.0, 1.0}));
}

// ---------------------------------------------------------------------------
// Reductions: a sum from 0.0, ascending, one rounding per product and per sum.

// x * x = 1 + 2^-26 + 2^-54: rounding the product drops 2^-54, a fused step keeps it.
const double kX = 1.0 + std::ldexp(1.0, -27);
// kX * kX rounded to double: the spacing just above 1 is 2^-52, so the 2^-54 term is a quarter of
// a step and is dropped.
const double kXX = 1.0 + std::ldexp(1.0, -26);

struct ReductionCase {
    const char* name;
    Values left;
    Values right;
    double dot;  // left . right
    double sum;  // sum of left
};

class ReductionTest : public ToolkitTest, public ::testing::WithParamInterface<ReductionCase> {};

TEST_P(ReductionTest, DotProductAndSum) {
    const ReductionCase& c = GetParam();
    Values left = c.left;
    Values right = c.right;
    // There is no tolerance, so another summation order or another sign of zero fails.
    EXPECT_TRUE(SameBits(c.dot, lbVectorDotProduct(vectorOf(left), vectorOf(right))));
    EXPECT_TRUE(SameBits(c.sum, lbVectorSumElem(vectorOf(left))));
    EXPECT_TRUE(messages().empty());
}

// At 1e16 neighbouring doubles are 2 apart, so 1e16 + 1 is a tie that rounds back to 1e16 and the
// 1 is lost; adding -1e16 then leaves 0 where the exact sum is 1. In OneChain all three ones
// vanish this way, while two lanes would keep two of them in the odd lane. In ProductsNotFused
// -kXX meets the rounded kX * kX, which is kXX, and gives 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReductionTest,
    ::testing::Values(ReductionCase{"Plain", {1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, 32.0, 6.0},
                      ReductionCase{"Empty", {}, {}, 0.0, 0.0},
                      // strict left to right: no compensation, no extra precision
                      ReductionCase{"Cancelling", {1e16, 1.0, -1e16}, {1.0, 1.0, 1.0}, 0.0, 0.0},
                      // ascending, not descending (descending gives 1)
                      ReductionCase{"AscendingOrder", {1.0, 1e16, -1e16}, {1.0, 1.0, 1.0}, 0.0, 0.0},
                      // one chain, not lanes: two or four partial sums give 2 or 3
                      ReductionCase{"OneChain",
                                    {1e16, 1.0, 1.0, 1.0, -1e16, 0.0, 0.0, 0.0},
                                    {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
                                    0.0,
                                    0.0},
                      // products rounded before they are added (a fused step gives 2^-54)
                      ReductionCase{"ProductsNotFused", {-kXX, kX}, {1.0, kX}, 0.0, -kXX + kX},
                      // started from +0.0: -0.0 terms give +0.0
                      ReductionCase{"NegativeZeros", {-0.0, -0.0}, {1.0, 1.0}, 0.0, 0.0},
                      ReductionCase{"Overflow", {1e308, 1e308}, {10.0, 1.0}, kInf, kInf}),
    CaseName{});

TEST_F(ToolkitTest, DotProductMismatchGivesZero) {
    Values two = {1.0, 2.0};
    Values three = {1.0, 2.0, 3.0};
    // The result is the same +0.0 as for empty vectors, so only the message tells a mismatch from
    // a real zero.
    EXPECT_TRUE(SameBits(0.0, lbVectorDotProduct(vectorOf(two), vectorOf(three))));
    EXPECT_TRUE(SameBits(0.0, lbVectorDotProduct(vectorOf(three), vectorOf(two))));
    EXPECT_EQ(messages(), (Messages{kDotMismatch, kDotMismatch}));
}

struct NormCase {
    const char* name;
    Values vec;
    double norm;
};

class NormTest : public ToolkitTest, public ::testing::WithParamInterface<NormCase> {};

TEST_P(NormTest, SqrtOfAscendingSumOfSquares) {
    const NormCase& c = GetParam();
    Values vec = c.vec;
    EXPECT_TRUE(SameBits(c.norm, lbVectorNorm(vectorOf(vec))));
    EXPECT_TRUE(messages().empty());
}

// 1e200 squared is beyond the double range and 1e-200 squared is below it, although the true norms
// would fit. In AscendingOrder the running sum is 1e16 and each added 1 rounds away, so the root
// is exactly 1e8; adding the ones first makes 3 + 1e16 round to 1e16 + 4, whose root is the next
// double up.
INSTANTIATE_TEST_SUITE_P(Cases, NormTest,
                         ::testing::Values(NormCase{"ThreeFour", {3.0, 4.0}, 5.0}, NormCase{"Empty", {}, 0.0},
                                           NormCase{"NegativeZero", {-0.0}, 0.0},
                                           // no scaling: the square overflows, or underflows to zero
                                           NormCase{"Overflow", {1e200}, kInf},
                                           NormCase{"OverflowPair", {1e200, 1e200}, kInf},
                                           NormCase{"Underflow", {1e-200, 1e-200}, 0.0},
                                           // ascending: the small squares are lost; descending rounds up
                                           NormCase{"AscendingOrder", {1e8, 1.0, 1.0, 1.0}, 1e8}),
                         CaseName{});

TEST_F(ToolkitTest, ReductionsDoNotValidate) {
    // {0, data} is invalid for the storage operations; the reductions just see size 0.
    Values values = {1.0};
    // The array does hold a 1.0, so reading it would give 1 instead of 0.
    lbVector zeroSize{0, values.data()};
    EXPECT_TRUE(SameBits(0.0, lbVectorSumElem(zeroSize)));
    EXPECT_TRUE(SameBits(0.0, lbVectorNorm(zeroSize)));
    EXPECT_TRUE(SameBits(0.0, lbVectorDotProduct(zeroSize, zeroSize)));
    // The size is negative over a single element: a loop that ends only on equality with the size
    // would run off the array.
    lbVector negative{-3, values.data()};
    EXPECT_TRUE(SameBits(0.0, lbVectorSumElem(negative)));
    EXPECT_TRUE(SameBits(0.0, lbVectorNorm(negative)));
    EXPECT_TRUE(SameBits(0.0, lbVectorDotProduct(negative, negative)));
    EXPECT_TRUE(messages().empty());
}

}  // namespace
}  // namespace marginfit::test
