// Sparse data through the training core: the same models as the dense form of the
// same matrix, prediction from sparse rows, and the refusals of malformed rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "train/consensus.h"
#include "train/consensus_polish.h"
#include "train/data.h"
#include "train/error.h"
#include "train/fit.h"
#include "train/model.h"
#include "train/prepare.h"

namespace marginfit::train {
namespace {

// Compares bytes, not values: -0.0 and +0.0 differ here although == calls them equal, and two NaNs
// of the same bits match. The size test comes first, since memcmp reads a.size() doubles from
// both.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// One matrix in both forms: column-major values, and compressed rows holding its
// non-zeros (plus, when asked, every k-th zero stored explicitly).
struct BothForms {
    // The views hold raw pointers into the vectors of the same object. Moving a BothForms keeps
    // those buffers and so the views; a copy's views would still point into the original, which
    // must then outlive it.
    std::vector<double> x;
    std::vector<int64_t> start;
    std::vector<int32_t> column;
    std::vector<double> value;
    std::vector<std::string> labels;
    DataView dense, sparse;
};

// The width comes from row 0, so rows must not be empty and each must be as wide. For the rows
// {0,5,0}, {0,0,0}, {1,0,2} the compressed form is start 0,1,1,3, column 1,0,2 and value 5,1,2: an
// empty row just repeats its start.
BothForms bothForms(const std::vector<std::vector<double>>& rows, const std::vector<std::string>& labels,
                    int storedZeroEvery = 0) {
    BothForms b;
    const int64_t n = static_cast<int64_t>(rows.size()), p = static_cast<int64_t>(rows[0].size());
    b.x.resize(static_cast<size_t>(n * p));
    b.start.push_back(0);
    int64_t zeros = 0;
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = 0; j < p; ++j) {
            const double v = rows[static_cast<size_t>(i)][static_cast<size_t>(j)];
            // Column-major: with n = 2, row 1 of column 2 lands at 1 + 2 * 2 = 5.
            b.x[static_cast<size_t>(i + n * j)] = v;
            // Zeros are counted across the whole matrix, row by row, not afresh per row; with
            // storedZeroEvery 7 the 7th, 14th and 21st are stored. A -0.0 counts as a zero too, so
            // the sparse form may drop a sign the dense form keeps.
            const bool storeZero = v == 0.0 && storedZeroEvery > 0 && ++zeros % storedZeroEvery == 0;
            if (v != 0.0 || storeZero) {
                b.column.push_back(static_cast<int32_t>(j));
                b.value.push_back(v);
            }
        }
        b.start.push_back(static_cast<int64_t>(b.column.size()));
    }
    b.labels = labels;
    for (DataView* v : {&b.dense, &b.sparse}) {
        v->n = n;
        v->p = p;
        setTextLabels(*v, labels, true);
    }
    // The pointers are taken only now, after the last push_back: a vector that grows may move its
    // buffer and leave an earlier pointer dangling.
    b.dense.x = b.x.data();
    b.sparse.rowStart = b.start.data();
    b.sparse.column = b.column.data();
    b.sparse.value = b.value.data();
    return b;
}

// A bundled CSV file with every value below its column's mean set to 0: about half
// the entries, some columns far sparser.
BothForms thresholded(const std::string& name, int64_t maxRows, int storedZeroEvery = 0) {
    std::ifstream in(std::string(MARGINFIT_DATA_DIR) + "/" + name);
    std::string line;
    // The first line is the header and is dropped. In the lines that follow, field 0 is the label
    // and the rest are numbers.
    std::getline(in, line);
    std::vector<std::vector<double>> rows;
    std::vector<std::string> labels;
    while (std::getline(in, line) && static_cast<int64_t>(rows.size()) < maxRows) {
        std::stringstream fields(line);
        std::string field;
        std::getline(fields, field, ',');
        labels.push_back(field);
        rows.emplace_back();
        while (std::getline(fields, field, ',')) rows.back().push_back(std::stod(field));
    }
    const size_t p = rows[0].size();
    for (size_t j = 0; j < p; ++j) {
        double mean = 0.0;
        // The mean is finished before any value of the column is changed, and it is taken over the
        // rows kept by maxRows only. A column 1, 2, 3, 6 has mean 3 and becomes 0, 0, 3, 6: a
        // value equal to the mean stays. A few large values pull the mean up and leave a column
        // mostly zeros.
        for (const auto& r : rows) mean += r[j];
        mean /= static_cast<double>(rows.size());
        for (auto& r : rows)
            if (r[j] < mean) r[j] = 0.0;
    }
    return bothForms(rows, labels, storedZeroEvery);
}

// Both fits of a comparison take the same Params, so the storage form is the only thing that
// differs between them.
Params paramsFor(Solver solver, ScaleMethod scale) {
    Params p;
    p.solve.solver = solver;
    p.scale = scale;
    p.threads = 2;
    p.solve.gap = kGapDefault;
    return p;
}

// The name ends up in the test's name, where googletest takes only letters, digits and underscores
// and wants each one unique. The kernel is copied into the parameters for all solvers, so cases
// that leave it out run with Rbf set.
struct Case {
    const char* name;
    Solver solver;
    ScaleMethod scale;
    KernelType kernel = KernelType::Rbf;
};

class SameModel : public ::testing::TestWithParam<Case> {};

// Equality is asked for at three depths: the text of the model, the bits of each machine's final
// state, and the number of polish attempts. The last catches two runs that end at the same model
// by different paths.
TEST_P(SameModel, FromSparseAndDenseForms) {
    const Case& c = GetParam();
    // Breast cancer for two classes; stored zeros mixed in, which must count as zeros.
    const BothForms b = thresholded("breast_cancer.csv", 1000, 7);
    Params params = paramsFor(c.solver, c.scale);
    params.kernel.type = c.kernel;
    const Fit dense = fit(b.dense, params, nullptr);
    const Fit sparse = fit(b.sparse, params, nullptr);
    EXPECT_EQ(modelText(dense.model), modelText(sparse.model));
    // Fatal, because the loop indexes the sparse results, and both models' machines, by the dense
    // count.
    ASSERT_EQ(dense.results.size(), sparse.results.size());
    for (size_t m = 0; m < dense.results.size(); ++m) {
        EXPECT_TRUE(sameBits(dense.model.machines[m].state, sparse.model.machines[m].state)) << "machine " << m;
        EXPECT_EQ(dense.results[m].polishAttempts, sparse.results[m].polishAttempts);
    }
    // Either form predicts either model's data with the same bits.
    EXPECT_TRUE(sameBits(decisionValues(dense.model, b.dense, 1), decisionValues(dense.model, b.sparse, 2)));
    EXPECT_TRUE(sameBits(decisionValues(sparse.model, b.dense, 1), decisionValues(sparse.model, b.sparse, 1)));
}

INSTANTIATE_TEST_SUITE_P(
    Train, SameModel,
    ::testing::Values(Case{"linearized_none", Solver::Linearized, ScaleMethod::None},
                      Case{"linearized_deviation", Solver::Linearized, ScaleMethod::Deviation},
                      Case{"linearized_maxabs", Solver::Linearized, ScaleMethod::MaxAbs},
                      Case{"linear_deviation", Solver::Linear, ScaleMethod::Deviation},
                      Case{"kernel_rbf", Solver::Kernel, ScaleMethod::Deviation, KernelType::Rbf},
                      Case{"kernel_linear", Solver::Kernel, ScaleMethod::MaxAbs, KernelType::Linear},
                      Case{"kernel_poly", Solver::Kernel, ScaleMethod::Deviation, KernelType::Poly}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// storedZeroEvery stays 0 here, so the rows hold non-zeros only: the plain compressed form, where
// SameModel mixes in explicit zeros.
TEST(SparseFit, OneVersusRestGivesTheDenseModel) {
    // Digits: ten classes, and zeros of their own before any threshold.
    const BothForms b = thresholded("digits.csv", 400);
    const Params params = paramsFor(Solver::Linearized, ScaleMethod::Deviation);
    EXPECT_EQ(modelText(fit(b.dense, params, nullptr).model), modelText(fit(b.sparse, params, nullptr).model));
}

TEST(SparseFit, StandardScalingDoesNotCentre) {
    const BothForms b = thresholded("breast_cancer.csv", 1000);
    const Params standard = paramsFor(Solver::Linearized, ScaleMethod::Standard);
    const Fit sparse = fit(b.sparse, standard, nullptr);
    // Centring would turn a zero into -mean / deviation, with mean 2 and deviation 4 into -0.5,
    // and so fill the matrix. For sparse rows the request for Standard therefore becomes
    // Deviation, and the model records the method used, not the one asked for.
    EXPECT_EQ(sparse.model.scaling.method, ScaleMethod::Deviation);
    EXPECT_EQ(modelText(sparse.model),
              modelText(fit(b.dense, paramsFor(Solver::Linearized, ScaleMethod::Deviation), nullptr).model));
    // A centred model, trained dense, still predicts sparse rows: their zeros are
    // centred too.
    const Fit centred = fit(b.dense, standard, nullptr);
    EXPECT_EQ(centred.model.scaling.method, ScaleMethod::Standard);
    // Holds only if an entry absent from a row is scaled like a stored 0: skipping it would lose
    // its weight times -mean / deviation from the sum.
    EXPECT_TRUE(sameBits(decisionValues(centred.model, b.dense, 1), decisionValues(centred.model, b.sparse, 1)));
    // The uncentred methods survive the model file.
    const Model back = parseModel(modelText(sparse.model), "model");
    EXPECT_EQ(back.scaling.method, ScaleMethod::Deviation);
    EXPECT_EQ(modelText(back), modelText(sparse.model));
}

TEST(SparseFit, TrainsMillionsOfFeaturesInRowsOfAFew) {
    // Six samples, three stored values each, among a million columns: no n x p array.
    const int64_t p = 1000000;
    std::vector<int64_t> start = {0};
    std::vector<int32_t> column;
    std::vector<double> value;
    std::vector<std::string> labels;
    for (int i = 0; i < 6; ++i) {
        const bool positive = i % 2 == 0;
        // Sample 0 gets columns 7, 500000 and 999999, sample 1 gets 11, 500001 and 999998. Only 7
        // and 11 are shared within a class; the other two columns occur in one sample each.
        for (int32_t j : {positive ? 7 : 11, 500000 + i, static_cast<int32_t>(p - 1 - i)}) {
            column.push_back(j);
            value.push_back(1.0);
        }
        // Columns must rise strictly within a row; sorting the last three entries keeps that
        // whatever order the list above is written in.
        std::sort(column.end() - 3, column.end());
        start.push_back(static_cast<int64_t>(column.size()));
        labels.push_back(positive ? "1" : "-1");
    }
    DataView d;
    d.n = 6;
    d.p = p;
    d.rowStart = start.data();
    d.column = column.data();
    d.value = value.data();
    setTextLabels(d, labels, true);
    const Fit f = fit(d, paramsFor(Solver::Linearized, ScaleMethod::None), nullptr);
    EXPECT_EQ(f.features, p + 1);
    const Machine& m = f.model.machines[0];
    EXPECT_GT(m.weights[7], 0.0) << "the positive class's feature";
    EXPECT_LT(m.weights[11], 0.0);
    // Exactly 0, not merely small: no row stores column 12, so nothing in the data may move its
    // weight.
    EXPECT_EQ(m.weights[12], 0.0) << "an unused feature keeps no weight";
    // Predictions are indices into the model's classes, so they are turned back into names before
    // they meet the labels.
    const std::vector<int32_t> predicted = predictClasses(f.model, decisionValues(f.model, d, 1), d.n);
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(f.model.classes[static_cast<size_t>(predicted[static_cast<size_t>(i)])],
                  labels[static_cast<size_t>(i)]);
    // The linear solver's p x p matrix would not fit: refused by name, before any work.
    try {
        // A matrix of 1000000 x 1000000 doubles would take 8 TB, so the refusal has to come before
        // the allocation.
        fit(d, paramsFor(Solver::Linear, ScaleMethod::None), nullptr);
        FAIL() << "the linear solver was not refused";
    } catch (const Error& e) {
        // The text is checked as well, since an Error raised for another reason would otherwise
        // pass for this refusal.
        EXPECT_NE(std::string(e.what()).find("update matrix"), std::string::npos) << e.what();
    }
}

TEST(SparseFit, WideNoisyProblemsAreCertifiedWithinTheFirstCheckpoints) {
    // Random rows of a wide sparse matrix with random labels: most samples end up
    // inside the margin, far more than the active-set method takes, and ADMM alone
    // would take tens of thousands of iterations. Descent over every sample certifies
    // the optimum within the first few checkpoints.
    const int64_t n = 3000, p = 20000;
    // A linear congruential generator with a fixed seed, wrapping modulo 2^64, gives the same
    // problem on every platform, which the standard distributions do not promise. The low bits of
    // such a generator repeat after short periods, so the shift keeps the upper 31. Reordering the
    // draws below changes the data.
    uint64_t state = 99;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return state >> 33;
    };
    std::vector<int64_t> start = {0};
    std::vector<int32_t> column;
    std::vector<double> value;
    std::vector<std::string> labels;
    for (int64_t i = 0; i < n; ++i) {
        std::vector<int32_t> row;
        for (int k = 0; k < 12; ++k) row.push_back(static_cast<int32_t>(next() % p));
        std::sort(row.begin(), row.end());
        // Twelve draws may hit a column twice, and a repeated column is refused; after sorting,
        // unique removes the repeats. A row thus has 12 entries or fewer.
        row.erase(std::unique(row.begin(), row.end()), row.end());
        for (int32_t j : row) {
            column.push_back(j);
            value.push_back(1.0 + static_cast<double>(next() % 3));
        }
        start.push_back(static_cast<int64_t>(column.size()));
        labels.push_back(next() % 2 ? "a" : "b");
    }
    DataView d;
    d.n = n;
    d.p = p;
    d.rowStart = start.data();
    d.column = column.data();
    d.value = value.data();
    setTextLabels(d, labels, false);
    Params params = paramsFor(Solver::Linearized, ScaleMethod::None);
    params.solve.C = 1.0;
    const Fit f = fit(d, params, nullptr);
    const MachineResult& r = f.results[0];
    EXPECT_TRUE(r.polished);
    EXPECT_LE(r.gap, 1e-9);
    // This bound is what tells the quick path from plain iteration: a run that reached the same
    // gap only after many more segments would still fail here.
    EXPECT_LE(r.iterations, 4 * kSegment);
}

TEST(SparseShard, RoundsEvaluationsAndPolishPartsAreTheDenseShards) {
    const BothForms b = thresholded("digits.csv", 300, 5);
    const Shard dense(b.dense, true), sparse(b.sparse, true);
    // Without this the test could pass by comparing two dense shards.
    ASSERT_TRUE(sparse.sparse());
    EXPECT_EQ(dense.lambdaMax, sparse.lambdaMax);
    RoundSettings s;
    s.C = 1.0;
    // The shard plays one of three although no others exist: N enters the round through the
    // settings and through rho.
    s.N = 3;
    s.rho = consensusRho(s.C, s.N);
    // The centre outlives the loop over classes: class 0 starts from 0.01 throughout, class 4 from
    // the last weights of class 0. The carries are new for each class.
    std::vector<double> center(static_cast<size_t>(dense.P), 0.01);
    for (const int32_t positive : {0, 4}) {
        ShardCarry cd, cs;
        std::vector<double> wd, ws;
        int64_t itd = 0, its = 0;
        for (int round = 0; round < 3; ++round) {
            shardRound(dense, positive, s, center.data(), cd, wd, itd);
            shardRound(sparse, positive, s, center.data(), cs, ws, its);
            // Fatal, since the next round starts from these weights and this carry: one differing
            // bit would spread and hide where it arose.
            ASSERT_TRUE(sameBits(wd, ws)) << "round " << round;
            ASSERT_TRUE(sameBits(cd.state, cs.state));
            // With no other shards to combine with, the shard's own weights serve as the next
            // centre. Both forms take the dense ones, which the check above has shown to be the
            // same bits.
            center = wd;
        }
        std::vector<double> vd(static_cast<size_t>(dense.P)), vs(vd.size());
        double hd, ad, hs, as;
        shardEvaluate(dense, positive, s.C, wd.data(), cd.state.data(), cd.rho, hd, ad, vd.data());
        shardEvaluate(sparse, positive, s.C, ws.data(), cs.state.data(), cs.rho, hs, as, vs.data());
        EXPECT_EQ(hd, hs);
        EXPECT_EQ(ad, as);
        EXPECT_TRUE(sameBits(vd, vs));
        const PolishStart pd = shardPolishStart(dense, positive, s.C, cd.state.data(), cd.rho);
        const PolishStart ps = shardPolishStart(sparse, positive, s.C, cs.state.data(), cs.rho);
        // Each form goes on with its own free set and alpha, so a difference here would also show
        // in the evaluation below.
        EXPECT_EQ(pd.free, ps.free);
        EXPECT_TRUE(sameBits(pd.base, ps.base));
        EXPECT_TRUE(sameBits(pd.alpha, ps.alpha));
        const PolishParts qd = shardPolishEvaluate(dense, positive, s.C, cd.state.data(), cd.rho, wd.data(),
                                                   pd.free, pd.alpha, 50);
        const PolishParts qs = shardPolishEvaluate(sparse, positive, s.C, cs.state.data(), cs.rho, ws.data(),
                                                   ps.free, ps.alpha, 50);
        EXPECT_EQ(qd.violators, qs.violators);
        EXPECT_TRUE(sameBits(qd.v, qs.v));
        EXPECT_TRUE(sameBits(qd.impliedV, qs.impliedV));
        // Rows travel as P values; a dense row's -0.0 may be a sparse row's +0.0,
        // which no sum can tell apart.
        ASSERT_EQ(qd.rows.size(), qs.rows.size());
        // Compared with ==, which takes -0.0 for +0.0, where sameBits would not.
        for (size_t k = 0; k < qd.rows.size(); ++k) ASSERT_EQ(qd.rows[k], qs.rows[k]) << k;
    }
}

TEST(SparseRows, MalformedRowsAreRefusedWithTheSample) {
    // Each entry breaks one rule for two samples and three columns. The text in says is a part of
    // the message, not the whole of it.
    struct Bad {
        std::vector<int64_t> start;
        std::vector<int32_t> column;
        std::vector<double> value;
        const char* says;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Sample i occupies start[i] up to, not including, start[i + 1]. In the second entry sample 1
    // would run from 2 back to 1; in the third, sample 0 holds columns 1 and then 0.
    const std::vector<Bad> table = {
        {{1, 2, 3}, {0, 1, 2}, {1, 1, 1}, "first row start is 1"},
        {{0, 2, 1}, {0, 1}, {1, 1}, "sample 1: its row ends"},
        {{0, 2, 3}, {1, 0, 0}, {1, 1, 1}, "sample 0: column 0 follows column 1"},
        {{0, 2, 3}, {1, 1, 0}, {1, 1, 1}, "sample 0: column 1 is repeated"},
        {{0, 1, 2}, {0, 3}, {1, 1}, "sample 1: column 3 is outside 0..2"},
        {{0, 1, 2}, {0, -1}, {1, 1}, "sample 1: column -1 is outside"},
        {{0, 1, 2}, {0, 2}, {1, nan}, "sample 1: column 2: NaN"},
    };
    for (const Bad& b : table) {
        DataView v;
        v.n = 2;
        v.p = 3;
        v.rowStart = b.start.data();
        v.column = b.column.data();
        v.value = b.value.data();
        try {
            checkSparseRows(v);
            // Does not leave the test, so the remaining entries are still tried.
            ADD_FAILURE() << "accepted: " << b.says;
        } catch (const Error& e) {
            EXPECT_EQ(e.status, Status::BadInput);
            EXPECT_NE(std::string(e.what()).find(b.says), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace marginfit::train
