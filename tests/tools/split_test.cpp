// The trainer's stratified splits, on the bundled data read by its reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "data.h"
#include "split.h"

namespace marginfit::tool {
namespace {

// Splits the samples into folds and a holdout set and checks that each class is spread evenly and
// that the seed alone decides the result. The class numbers come from findClasses on a view of the
// data and index the counts, so the names are asserted first.
TEST(Splits, StratifiedAndSeeded) {
    Dataset data = readData(std::string(MARGINFIT_DATA_DIR) + "/breast_cancer.csv", {});
    const train::Classes classes = train::findClasses(viewOf(data));
    ASSERT_EQ(classes.names, (std::vector<std::string>{"benign", "malignant"}));
    std::vector<int32_t> fold = foldOf(classes, data.n, 5, 3);
    EXPECT_EQ(fold, foldOf(classes, data.n, 5, 3));
    EXPECT_NE(fold, foldOf(classes, data.n, 5, 4));
    std::map<std::pair<int32_t, int32_t>, int> count;  // (class, fold)
    for (int64_t i = 0; i < data.n; ++i)
        ++count[{classes.of[static_cast<size_t>(i)], fold[static_cast<size_t>(i)]}];
    // The map yields 0 for a pair it has not seen, so a fold without samples of a class is counted
    // too.
    for (int32_t c = 0; c < 2; ++c)
        for (int32_t f = 1; f < 5; ++f) EXPECT_LE(std::abs(count[{c, f}] - count[{c, 0}]), 1);
    std::vector<bool> test = holdoutOf(classes, data.n, 0.25, 1);
    int held[2] = {0, 0};
    for (int64_t i = 0; i < data.n; ++i) held[classes.of[static_cast<size_t>(i)]] += test[static_cast<size_t>(i)];
    EXPECT_EQ(held[0], 89);  // round(0.25 * 357)
    EXPECT_EQ(held[1], 53);  // round(0.25 * 212)
}

}  // namespace
}  // namespace marginfit::tool
