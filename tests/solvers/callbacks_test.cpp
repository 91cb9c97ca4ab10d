// The two elementwise callbacks of the solvers, at their NaN and signed-zero edges.
#include <limits>

#include "solvers/common.h"
#include "support/support.h"

namespace marginfit::test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct ClampCase {
    double floor, value, expected;
};

TEST(Callbacks, ClampBelowKeepsTheValueOnlyWhenTheFloorIsNotAbove) {
    const ClampCase cases[] = {
        {0.0, kNaN, 0.0},   // NaN fails the test: the floor
        {0.0, -0.0, -0.0},  // equal to the floor: the value itself
        {-0.0, 0.0, 0.0},      {0.0, -3.0, 0.0},  {0.0, 2.0, 2.0},   {1.5, 1.5, 1.5},
        {0.0, -kInf, 0.0},     {0.0, kInf, kInf}, {kNaN, 5.0, kNaN},  // a NaN floor wins over everything
        {-kInf, -kInf, -kInf},
    };
    for (const ClampCase& c : cases) {
        double floor = c.floor;
        EXPECT_TRUE(SameBits(c.expected, detail::clampBelow(c.value, &floor)))
            << "floor " << c.floor << ", value " << c.value;
    }
}

TEST(Callbacks, AbsValueFlipsTheSignOnlyBelowZero) {
    const double cases[][2] = {
        {-2.5, 2.5}, {-0.0, -0.0}, {4.0, 4.0}, {0.0, 0.0}, {-kInf, kInf},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(SameBits(c[1], detail::absValue(c[0], nullptr))) << "value " << c[0];
    }
    // The payload survives: the NaN is passed on, not replaced.
    const double payload = sentinel();
    EXPECT_TRUE(SameBits(payload, detail::absValue(payload, nullptr)));
    const double negativeNaN = -payload;
    EXPECT_TRUE(SameBits(negativeNaN, detail::absValue(negativeNaN, nullptr)));
}

}  // namespace
}  // namespace marginfit::test
