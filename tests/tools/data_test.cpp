// The trainer's readers: the form they choose, and the same values in both forms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "data.h"
#include "split.h"

namespace marginfit::tool {
namespace {

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/marginfit-data-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    Dataset read(const std::string& name, const std::string& text, Form form, const std::string& label = "") {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
        ReadOptions o;
        o.form = form;
        o.labelColumn = label;
        return readData(path, o);
    }

    std::string dir_;
};

// Every entry of `d`, row by row, as the dense matrix reads.
std::vector<std::vector<double>> entries(const Dataset& d) {
    std::vector<std::vector<double>> m(static_cast<size_t>(d.n));
    for (int64_t i = 0; i < d.n; ++i)
        for (int64_t j = 0; j < d.p; ++j) m[static_cast<size_t>(i)].push_back(d.at(i, j));
    return m;
}

TEST_F(Reader, LibsvmIsSparseBelowHalfStoredAndBothFormsHoldTheSameValues) {
    struct Case {
        const char* text;
        bool sparse;  // the automatic choice
        int64_t stored;
    };
    for (const Case& c : std::vector<Case>{
             {"1 1:1\n-1 2:1\n", false, 2},                       // half stored: dense
             {"1 1:1\n-1 3:1\n", true, 2},                        // a third
             {"1 1:1.5 3:2 # a: comment\n\n-1 2:-1\n", false, 3},  // colons after '#' are no pairs
             {"1 4:0 # 1:2\n-1 1:7\n", true, 2},                  // a stored zero counts as stored
         }) {
        SCOPED_TRACE(c.text);
        const Dataset automatic = read("a.txt", c.text, Form::Auto);
        EXPECT_EQ(automatic.sparse, c.sparse);
        const Dataset dense = read("a.txt", c.text, Form::Dense);
        const Dataset sparse = read("a.txt", c.text, Form::Sparse);
        ASSERT_FALSE(dense.sparse);
        ASSERT_TRUE(sparse.sparse);
        EXPECT_EQ(sparse.stored(), c.stored);
        // The first count reserved exactly what the rows hold: no growth on the way.
        EXPECT_EQ(sparse.column.capacity(), static_cast<size_t>(c.stored));
        EXPECT_EQ(sparse.p, dense.p);
        EXPECT_EQ(entries(sparse), entries(dense));
        EXPECT_EQ(sparse.label, dense.label);
        EXPECT_EQ(sparse.lineOf, dense.lineOf);
    }
}

TEST_F(Reader, CsvIsDenseUnlessAskedAndKeepsItsNonZerosWhenSparse) {
    // The label column in the middle: the features after it shift down by one.
    const char* text = "a,y,b,c\n0,1,2.5,0\n-0,0,0,3\n4,1,0e5,-1\n";
    const Dataset automatic = read("a.csv", text, Form::Auto, "y");
    EXPECT_FALSE(automatic.sparse);
    const Dataset sparse = read("a.csv", text, Form::Sparse, "y");
    ASSERT_TRUE(sparse.sparse);
    EXPECT_EQ(sparse.rowStart, (std::vector<int64_t>{0, 1, 2, 4}));
    EXPECT_EQ(sparse.column, (std::vector<int32_t>{1, 2, 0, 2}));
    EXPECT_EQ(sparse.value, (std::vector<double>{2.5, 3, 4, -1}));
    EXPECT_EQ(entries(sparse), entries(automatic));
    EXPECT_EQ(sparse.featureNames, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(Reader, SubsetsOfSparseRowsAreTheDenseSubsets) {
    const char* text = "1 2:1\n2 5:2\n1 1:3 5:-1\n2 4:4\n1 3:5\n";
    const Dataset dense = read("a.txt", text, Form::Dense);
    const Dataset sparse = read("a.txt", text, Form::Sparse);
    for (const std::vector<int64_t>& rows : {std::vector<int64_t>{0, 2, 4}, {1, 3}, {3}}) {
        const Dataset d = subset(dense, rows), s = subset(sparse, rows);
        ASSERT_TRUE(s.sparse);
        EXPECT_EQ(s.p, 5);
        EXPECT_EQ(entries(s), entries(d));
        EXPECT_EQ(s.label, d.label);
        EXPECT_EQ(s.lineOf, d.lineOf);
    }
}

}  // namespace
}  // namespace marginfit::tool
