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
        ReadOptions o;
        o.form = form;
        o.labelColumn = label;
        return read(name, text, o);
    }
    Dataset read(const std::string& name, const std::string& text, const ReadOptions& o) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << text;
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
             {"1 1:1\n-1 2:1\n", false, 2},                        // half stored: dense
             {"1 1:1\n-1 3:1\n", true, 2},                         // a third
             {"1 1:1.5 3:2 # a: comment\n\n-1 2:-1\n", false, 3},  // colons after '#' are no pairs
             {"1 4:0 # 1:2\n-1 1:7\n", true, 2},                   // a stored zero counts as stored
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

// The weight column is no feature in either form, its values reach the core's view,
// and a subset keeps each sample's weight; prediction by a model trained with it skips
// the column, which a file may also lack.
TEST_F(Reader, AWeightColumnIsNoFeatureAndFollowsItsSamples) {
    const char* text = "a,w,y,b\n1,0.5,x,2\n0,0,z,3\n-1,2,x,0\n4,1e0,z,-0\n";
    for (const Form form : {Form::Dense, Form::Sparse}) {
        ReadOptions o;
        o.form = form;
        o.labelColumn = "y";
        o.weightColumn = "w";
        const Dataset d = read("w.csv", text, o);
        EXPECT_EQ(d.featureNames, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(entries(d), (std::vector<std::vector<double>>{{1, 2}, {0, 3}, {-1, 0}, {4, 0}}));
        EXPECT_EQ(d.weight, (std::vector<double>{0.5, 0, 2, 1}));
        const train::DataView v = viewOf(d);
        EXPECT_EQ(v.weight, d.weight);
        EXPECT_EQ(v.weightColumn, "w");
        const Dataset part = subset(d, {1, 2});
        EXPECT_EQ(part.weight, (std::vector<double>{0, 2}));
        EXPECT_EQ(viewOf(part).weightColumn, "w");
    }
    for (const char* file : {text, "a,y,b\n1,x,2\n0,z,3\n-1,x,0\n4,z,0\n"}) {
        ReadOptions o;
        o.labelOptional = true;
        o.modelLabelColumn = "y";
        o.modelWeightColumn = "w";
        const Dataset d = read("p.csv", file, o);
        EXPECT_EQ(d.featureNames, (std::vector<std::string>{"a", "b"})) << file;
        EXPECT_EQ(entries(d), (std::vector<std::vector<double>>{{1, 2}, {0, 3}, {-1, 0}, {4, 0}})) << file;
        EXPECT_TRUE(d.weight.empty());
        EXPECT_TRUE(viewOf(d).weight.empty()) << "prediction is never weighted";
    }
}

}  // namespace
}  // namespace marginfit::tool
