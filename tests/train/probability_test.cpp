// Probability estimates: the stratified folds, the sigmoid fit and the class rows it
// gives, and the row subsets the folds are trained on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "train/data.h"
#include "train/error.h"
#include "train/probability.h"

namespace marginfit::train {
namespace {

// ---- folds ----

// Class c of sample i for classes of the given sizes, interleaved unevenly (not in
// runs, not round-robin) so that the deal cannot lean on the order of the data.
std::vector<int32_t> interleaved(const std::vector<int>& sizes) {
    std::vector<int32_t> classOf;
    std::vector<int> left = sizes;
    for (int step = 0; std::any_of(left.begin(), left.end(), [](int v) { return v > 0; }); ++step) {
        const size_t c = static_cast<size_t>((step * 7 + step / 3) % static_cast<int>(sizes.size()));
        if (left[c] == 0) continue;
        --left[c];
        classOf.push_back(static_cast<int32_t>(c));
    }
    return classOf;
}

struct FoldCase {
    std::vector<int> sizes;
    int k;
};

TEST(StratifiedFolds, EveryFoldHoldsItsShareOfEveryClassAndOfAll) {
    const std::vector<FoldCase> cases = {
        {{50, 50}, 5},     {{17, 5, 9}, 5},  // sizes not multiples of k: the counter carries across classes
        {{2, 3, 1, 4}, 5},                   // classes smaller than k
        {{13, 8}, 1},      {{7, 7, 7}, 3},
    };
    for (const FoldCase& fc : cases) {
        const std::vector<int32_t> classOf = interleaved(fc.sizes);
        const int32_t classes = static_cast<int32_t>(fc.sizes.size());
        const std::vector<int32_t> fold = stratifiedFolds(classOf, classes, fc.k, 42);
        ASSERT_EQ(fold.size(), classOf.size());
        std::vector<std::vector<int>> count(static_cast<size_t>(classes),
                                            std::vector<int>(static_cast<size_t>(fc.k)));
        std::vector<int> total(static_cast<size_t>(fc.k));
        for (size_t i = 0; i < fold.size(); ++i) {
            ASSERT_GE(fold[i], 0);
            ASSERT_LT(fold[i], fc.k);
            ++count[static_cast<size_t>(classOf[i])][static_cast<size_t>(fold[i])];
            ++total[static_cast<size_t>(fold[i])];
        }
        for (int32_t c = 0; c < classes; ++c) {
            const auto [lo, hi] = std::minmax_element(count[static_cast<size_t>(c)].begin(),
                                                      count[static_cast<size_t>(c)].end());
            EXPECT_LE(*hi - *lo, 1) << "class " << c << " of case with k = " << fc.k;
        }
        const auto [lo, hi] = std::minmax_element(total.begin(), total.end());
        EXPECT_LE(*hi - *lo, 1) << "fold sizes, k = " << fc.k;
    }
}

TEST(StratifiedFolds, FixedBySeedAloneAndChangedByIt) {
    const std::vector<int32_t> classOf = interleaved({40, 25, 11});
    const std::vector<int32_t> a = stratifiedFolds(classOf, 3, kProbabilityFolds, 7);
    EXPECT_EQ(stratifiedFolds(classOf, 3, kProbabilityFolds, 7), a);
    EXPECT_NE(stratifiedFolds(classOf, 3, kProbabilityFolds, 8), a);

    // The same on every platform: splitmix64 and rejection sampling, nothing from the
    // standard library's distributions, whose results differ between implementations.
    // (Checked against a separate implementation of the same generator and deal.)
    const std::vector<int32_t> small = stratifiedFolds({0, 1, 0, 0, 1, 1, 0, 1, 0, 0}, 2, 3, 1);
    EXPECT_EQ(small, (std::vector<int32_t>{0, 1, 1, 0, 0, 0, 2, 2, 1, 2}));
}

// ---- the sigmoid ----

// The objective the fit minimises, written independently: the cross-entropy of the
// regularised targets against 1 / (1 + exp(A f + B)).
double negativeLogLikelihood(const std::vector<double>& f, const std::vector<bool>& positive, double A, double B) {
    double n1 = 0, n0 = 0;
    for (bool b : positive) (b ? n1 : n0) += 1;
    double sum = 0;
    for (size_t i = 0; i < f.size(); ++i) {
        const double t = positive[i] ? (n1 + 1) / (n1 + 2) : 1 / (n0 + 2);
        const double z = A * f[i] + B;
        // -t log p - (1 - t) log(1 - p), with log p = -log(1 + e^z), log(1 - p) = z - log(1 + e^z)
        const double softplus = z > 0 ? z + std::log1p(std::exp(-z)) : std::log1p(std::exp(z));
        sum += softplus - (1 - t) * z;
    }
    return sum;
}

// Overlapping classes: positives tend to larger f, with mistakes on both sides.
struct Overlap {
    std::vector<double> f;
    std::vector<bool> positive;
};

Overlap overlap() {
    Overlap o;
    for (int i = 0; i < 40; ++i) {
        const double v = -2.0 + 0.1 * i;
        o.f.push_back(v);
        // Positive above 0 except every fifth, plus every seventh below.
        o.positive.push_back((v > 0) != (i % 5 == 0) || i % 7 == 3);
    }
    return o;
}

TEST(FitSigmoid, IsTheMaximumLikelihoodFit) {
    const Overlap o = overlap();
    const Sigmoid s = fitSigmoid(o.f, o.positive);
    ASSERT_TRUE(std::isfinite(s.A) && std::isfinite(s.B));
    const double best = negativeLogLikelihood(o.f, o.positive, s.A, s.B);
    // No point of a grid around it, from near to far, does better.
    for (double scale : {1e-4, 1e-2, 1e-1, 1.0})
        for (int a = -2; a <= 2; ++a)
            for (int b = -2; b <= 2; ++b) {
                const double A = s.A + a * scale, B = s.B + b * scale;
                EXPECT_GE(negativeLogLikelihood(o.f, o.positive, A, B), best - 1e-12 * best)
                    << "A = " << A << ", B = " << B;
            }
    // And the gradient vanishes there: sum (t - p) f and sum (t - p).
    double n1 = 0, n0 = 0;
    for (bool b : o.positive) (b ? n1 : n0) += 1;
    double gA = 0, gB = 0;
    for (size_t i = 0; i < o.f.size(); ++i) {
        const double t = o.positive[i] ? (n1 + 1) / (n1 + 2) : 1 / (n0 + 2);
        const double d = t - sigmoidProbability(s, o.f[i]);
        gA += d * o.f[i];
        gB += d;
    }
    EXPECT_LT(std::fabs(gA), 1e-5);
    EXPECT_LT(std::fabs(gB), 1e-5);
}

TEST(FitSigmoid, SlopesTowardsThePositives) {
    Overlap o = overlap();
    EXPECT_LT(fitSigmoid(o.f, o.positive).A, 0) << "larger f, likelier positive";
    for (double& v : o.f) v = -v;
    EXPECT_GT(fitSigmoid(o.f, o.positive).A, 0) << "smaller f, likelier positive";
}

// Separated by sign, |f| from 1 to 5, times `scale`.
Overlap separated(double scale) {
    Overlap o;
    for (int i = 1; i <= 5; ++i) {
        o.f.push_back(scale * i);
        o.positive.push_back(true);
        o.f.push_back(-scale * i);
        o.positive.push_back(false);
    }
    return o;
}

TEST(FitSigmoid, SeparatedAndHugeValuesGiveFiniteOrderedProbabilities) {
    // The regularised targets keep the optimum finite even for separated data.
    const Overlap ordinary = separated(1.0);
    const Sigmoid s = fitSigmoid(ordinary.f, ordinary.positive);
    ASSERT_TRUE(std::isfinite(s.A) && std::isfinite(s.B));
    EXPECT_LT(s.A, 0);
    for (double scale : {1e150, 1e300}) {
        // Squares of such values overflow: the fit must not, and must find the same
        // sigmoid in the larger units.
        const Overlap huge = separated(scale);
        const Sigmoid h = fitSigmoid(huge.f, huge.positive);
        ASSERT_TRUE(std::isfinite(h.A) && std::isfinite(h.B)) << scale;
        EXPECT_LT(h.A, 0) << scale;
        for (size_t i = 0; i < huge.f.size(); ++i) {
            const double p = sigmoidProbability(h, huge.f[i]);
            ASSERT_TRUE(p > 0 && p < 1) << scale << ", f = " << huge.f[i];
            EXPECT_EQ(p > 0.5, huge.positive[i]);
            EXPECT_NEAR(p, sigmoidProbability(s, ordinary.f[i]), 1e-4) << scale << ", f = " << huge.f[i];
        }
    }
}

TEST(FitSigmoid, WithoutBothLabelsGivesThePrior) {
    // One label: every target is (n + 1) / (n + 2) or 1 / (n + 2), and A = 0 fits them all.
    const std::vector<double> f = {-3, -1, 0.5, 2, 4};
    const Sigmoid pos = fitSigmoid(f, std::vector<bool>(5, true));
    const Sigmoid neg = fitSigmoid(f, std::vector<bool>(5, false));
    for (double v : {-10.0, 0.0, 10.0}) {
        EXPECT_NEAR(sigmoidProbability(pos, v), 6.0 / 7.0, 1e-6) << v;
        EXPECT_NEAR(sigmoidProbability(neg, v), 1.0 / 7.0, 1e-6) << v;
    }
    // No samples: no evidence either way.
    const Sigmoid none = fitSigmoid({}, {});
    EXPECT_EQ(none.A, 0);
    EXPECT_EQ(none.B, 0);
    EXPECT_EQ(sigmoidProbability(none, 3.0), 0.5);
}

TEST(FitSigmoid, EndsOnValuesCallersNeverPass) {
    // Not a use, but it must return (ctest's timeout catches a loop) with a finite sigmoid.
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double bad : {nan, inf, -inf}) {
        const Sigmoid s = fitSigmoid({-1, bad, 1, 2}, {false, true, true, false});
        EXPECT_TRUE(std::isfinite(s.A) && std::isfinite(s.B)) << bad;
    }
}

TEST(SigmoidProbability, NeverOverflowsAndIsSymmetric) {
    const double big = std::numeric_limits<double>::max();
    struct Case {
        Sigmoid s;
        double f, p;
    } cases[] = {
        {{1, 0}, big, 0.0},         // A f + B = +max: exp(-max) = 0
        {{1, 0}, -big, 1.0},        // A f + B = -max: no exp(+max)
        {{-1e300, 0}, 1e300, 1.0},  // A f overflows to -inf
        {{1e300, 0}, 1e300, 0.0},   // and to +inf
        {{0, 0}, 5.0, 0.5},
    };
    for (const Case& c : cases) EXPECT_EQ(sigmoidProbability(c.s, c.f), c.p) << c.s.A << " " << c.f;
    const Sigmoid s{-1.3, 0};
    for (double f : {0.1, 1.0, 20.0, 700.0})
        EXPECT_NEAR(sigmoidProbability(s, f) + sigmoidProbability(s, -f), 1.0, 1e-16) << f;
}

// ---- class rows ----

TEST(ClassProbabilities, TwoClassesTakeTheMachineForTheSecond) {
    const Sigmoid s{-2.0, 0.3};
    for (double f : {-4.0, 0.0, 1.5}) {
        double out[2];
        classProbabilities(&s, &f, 1, 2, out);
        EXPECT_EQ(out[1], sigmoidProbability(s, f));
        EXPECT_EQ(out[0], 1 - out[1]);
    }
}

TEST(ClassProbabilities, RowsSumToOneKeepOrderAndGiveNoClassZero) {
    const std::vector<Sigmoid> sig = {{-1.0, 0.2}, {-2.5, -0.4}, {-0.7, 1.1}, {-4.0, 0.0}, {-1.5, 0.5}};
    const std::vector<std::vector<double>> rows = {
        {0.3, -1.0, 2.0},
        {1.0, 1.0, 1.0},
        {-0.2, 0.4, 0.1, 3.0},
        {5.0, -3.0, 0.0, 0.2, -1.0},
        // One machine certain of its class, the others certain against theirs: p
        // rounds to 1 and to 0, and no class may be left with exactly 0.
        {-1e6, 1e6, -1e6, -1e6},
        {1e6, 1e6, 1e6}};
    for (const std::vector<double>& f : rows) {
        const int64_t k = static_cast<int64_t>(f.size());
        std::vector<double> out(f.size());
        classProbabilities(sig.data(), f.data(), k, k, out.data());
        double sum = 0;
        for (double v : out) {
            EXPECT_GT(v, 0);
            EXPECT_TRUE(std::isfinite(std::log(v)));
            sum += v;
        }
        EXPECT_NEAR(sum, 1.0, 1e-15);
        for (int64_t a = 0; a < k; ++a)
            for (int64_t b = 0; b < k; ++b)
                if (sigmoidProbability(sig[static_cast<size_t>(a)], f[static_cast<size_t>(a)]) >
                    sigmoidProbability(sig[static_cast<size_t>(b)], f[static_cast<size_t>(b)])) {
                    EXPECT_GE(out[static_cast<size_t>(a)], out[static_cast<size_t>(b)]);
                }
    }
}

TEST(ClassProbabilities, RefusesAMachineCountThatFitsNoLayout) {
    const Sigmoid sig[3] = {};
    const double f[3] = {};
    double out[3];
    EXPECT_THROW(classProbabilities(sig, f, 2, 3, out), Error);
    EXPECT_THROW(classProbabilities(sig, f, 1, 3, out), Error);
}

// ---- row subsets ----

// 5 samples of 3 features, with zeros, in the three forms the core reads, labelled
// by text and weighted.
struct Forms {
    std::vector<double> colMajor, rowMajor;
    std::vector<int64_t> rowStart;
    std::vector<int32_t> column;
    std::vector<double> value;
    DataView dense, rows, sparse;
};

Forms forms() {
    const double m[5][3] = {{1, 0, 2}, {0, 0, 0}, {3, -4, 0}, {0, 5, 6}, {7, 0, -8}};
    Forms s;
    s.colMajor.resize(15);
    s.rowStart.push_back(0);
    for (int64_t i = 0; i < 5; ++i) {
        for (int64_t j = 0; j < 3; ++j) {
            s.colMajor[static_cast<size_t>(i + 5 * j)] = m[i][j];
            s.rowMajor.push_back(m[i][j]);
            if (m[i][j] != 0) {
                s.column.push_back(static_cast<int32_t>(j));
                s.value.push_back(m[i][j]);
            }
        }
        s.rowStart.push_back(static_cast<int64_t>(s.column.size()));
    }
    const auto describe = [](DataView& v) {
        v.n = 5;
        v.p = 3;
        setTextLabels(v, {"b", "a", "c", "a", "b"}, false);
        v.weight = {0.5, 1, 2, 0, 3};
        v.source = "five.csv";
        v.labelColumn = "class";
        v.featureNames = {"x", "y", "z"};
        v.weightColumn = "w";
    };
    describe(s.dense);
    s.dense.x = s.colMajor.data();
    describe(s.rows);
    s.rows.x = s.rowMajor.data();
    s.rows.layout = Layout::RowMajor;
    describe(s.sparse);
    s.sparse.rowStart = s.rowStart.data();
    s.sparse.column = s.column.data();
    s.sparse.value = s.value.data();
    return s;
}

static_assert(!std::is_copy_constructible_v<OwnedData>, "a copy's view would read the original's storage");

TEST(SubsetRows, KeepsValuesLabelsWeightsAndNamesInEveryForm) {
    const Forms s = forms();
    // Out of order, repeated, the all-zero row included.
    const std::vector<int64_t> pick = {4, 1, 1, 3};
    for (const DataView* from : {&s.dense, &s.rows, &s.sparse}) {
        OwnedData made = subsetRows(*from, pick);
        // Moved, as a caller keeping folds in a vector does: the view must follow.
        std::vector<OwnedData> kept;
        kept.push_back(std::move(made));
        kept.emplace_back();
        const DataView& v = kept.front().view;
        ASSERT_EQ(v.n, 4);
        ASSERT_EQ(v.p, 3);
        EXPECT_EQ(v.sparse(), from->sparse());
        if (v.sparse()) {
            EXPECT_NO_THROW(checkSparseRows(v));
        }
        for (int64_t i = 0; i < 4; ++i) {
            const int64_t r = pick[static_cast<size_t>(i)];
            for (int64_t j = 0; j < 3; ++j) EXPECT_EQ(v.at(i, j), from->at(r, j)) << i << ", " << j;
            EXPECT_EQ(v.labelText[static_cast<size_t>(v.label[static_cast<size_t>(i)])],
                      from->labelText[static_cast<size_t>(from->label[static_cast<size_t>(r)])]);
            EXPECT_EQ(v.weight[static_cast<size_t>(i)], from->weight[static_cast<size_t>(r)]);
        }
        // Class "c" is not among the rows: its spelling stays, findClasses skips it.
        EXPECT_EQ(v.labelText, from->labelText);
        EXPECT_EQ(findClasses(v).names, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(v.numberLabels, false);
        EXPECT_EQ(v.source, "five.csv");
        EXPECT_EQ(v.labelColumn, "class");
        EXPECT_EQ(v.featureNames, from->featureNames);
        EXPECT_EQ(v.weightColumn, "w");
    }
}

TEST(SubsetRows, UnlabelledUnweightedAndEmptyStayThatWayAndBadRowsAreRefused) {
    Forms s = forms();
    s.sparse.label.clear();
    s.sparse.weight.clear();
    const OwnedData plain = subsetRows(s.sparse, {2});
    EXPECT_FALSE(plain.view.labelled());
    EXPECT_FALSE(plain.view.weighted());
    EXPECT_EQ(plain.view.at(0, 1), -4);
    for (const DataView* from : {&s.dense, &s.sparse}) {
        const OwnedData none = subsetRows(*from, {});
        EXPECT_EQ(none.view.n, 0);
        EXPECT_EQ(none.view.stored(), 0);
        for (int64_t bad : {int64_t{-1}, int64_t{5}}) {
            try {
                subsetRows(*from, {0, bad});
                ADD_FAILURE() << "row " << bad << " accepted";
            } catch (const Error& e) {
                EXPECT_EQ(e.status, Status::InvalidArgument);
            }
        }
    }
}

}  // namespace
}  // namespace marginfit::train
