// Sample weights, class weights and probability estimates, through the core and its
// C interface.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <marginfit_train.h>

#include "bundled.h"
#include "train/data.h"
#include "train/error.h"
#include "train/fit.h"
#include "train/model.h"

namespace marginfit::train {
namespace {

// An empty vector's data() may be null, which memcmp must not be given even for a length of 0;
// hence the test for empty before the call.
bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}


// The columns standardised in place, so that models without scaling are well posed
// and duplicating a sample changes nothing but the loss.
void standardise(Table& t) {
    const int64_t n = t.view.n;
    for (int64_t j = 0; j < t.view.p; ++j) {
        double* c = t.x.data() + n * j;
        double mean = 0, sq = 0;
        for (int64_t i = 0; i < n; ++i) mean += c[i];
        mean /= static_cast<double>(n);
        for (int64_t i = 0; i < n; ++i) sq += (c[i] - mean) * (c[i] - mean);
        const double sd = std::sqrt(sq / static_cast<double>(n));
        for (int64_t i = 0; i < n; ++i) c[i] = sd > 0 ? (c[i] - mean) / sd : 0.0;
    }
}

// A change laid over base(): what set does not touch keeps the value it has there.
struct Variant {
    const char* name;
    std::function<void(Params&)> set;
};

// The landmarks entry sets no solver and so runs with the default one. Tests that loop over this
// table claim their property for all four ways of training.
const Variant kVariants[] = {
    {"linearized", [](Params& p) { p.solve.solver = Solver::Linearized; }},
    {"linear", [](Params& p) { p.solve.solver = Solver::Linear; }},
    {"kernel",
     [](Params& p) {
         p.solve.solver = Solver::Kernel;
         p.solve.tol = 1e-2;
     }},
    {"landmarks",
     [](Params& p) {
         p.kernelModel = true;
         p.landmarks.count = 60;
     }},
};

// Three threads, so the bit-for-bit comparisons below must also hold when work is split.
Params base() {
    Params p;
    p.threads = 3;
    return p;
}

// The fatal check on the sizes guards the indexing and leaves only this function, not the calling
// test. Equal iteration counts show that both runs took the same path, and the intercept is
// compared as bytes so that even the sign of a zero counts.
void expectSameMachines(const Model& a, const Model& b, const std::string& what) {
    ASSERT_EQ(a.machines.size(), b.machines.size()) << what;
    for (size_t c = 0; c < a.machines.size(); ++c) {
        const Machine &x = a.machines[c], &y = b.machines[c];
        EXPECT_TRUE(sameBits(x.weights, y.weights)) << what << " machine " << c;
        EXPECT_TRUE(sameBits(x.coefficients, y.coefficients)) << what << " machine " << c;
        EXPECT_TRUE(sameBits(x.state, y.state)) << what << " machine " << c;
        EXPECT_EQ(std::memcmp(&x.intercept, &y.intercept, sizeof(double)), 0) << what << " machine " << c;
        EXPECT_EQ(x.iterations, y.iterations) << what << " machine " << c;
    }
    EXPECT_EQ(a.support, b.support) << what;
}

TEST(SampleWeights, WeightsOfOneAreNoWeightsBitForBit) {
    const Table cancer = loadCsv("breast_cancer.csv");
    for (const Variant& v : kVariants) {
        Params p = base();
        v.set(p);
        const Model plain = fit(cancer.view, p, nullptr).model;
        // A copy of the view with weights of its own: cancer.view stays unweighted for the other
        // fits.
        DataView ones = cancer.view;
        ones.weight.assign(static_cast<size_t>(ones.n), 1.0);
        expectSameMachines(fit(ones, p, nullptr).model, plain, std::string(v.name) + ", sample weights 1");
        Params table = p;
        table.classWeight.kind = ClassWeight::Kind::Table;
        // Both classes are named, so each weight of 1 comes from the table and not from the
        // default for a class left out.
        table.classWeight.table = {{"benign", 1.0}, {"malignant", 1.0}};
        expectSameMachines(fit(cancer.view, table, nullptr).model, plain,
                           std::string(v.name) + ", class weights 1");
    }
}

// A weight of 2 is the sample twice: the optimum of either problem certifies the
// other's objective.
TEST(SampleWeights, WeightTwoReachesTheOptimumOfTheSampleDuplicated) {
    Table cancer = loadCsv("breast_cancer.csv");
    standardise(cancer);
    const int64_t n = cancer.view.n, p = cancer.view.p;
    // With n samples the second problem has n + 6 rows: all of them once, then these six again at
    // the end. In the loss, weight 2 and two equal terms are the same sum, so both problems have
    // the same optimum.
    const std::vector<int64_t> twice = {0, 5, 19, 100, 250, 400};
    std::vector<int64_t> rows(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) rows[static_cast<size_t>(i)] = i;
    rows.insert(rows.end(), twice.begin(), twice.end());
    const OwnedData duplicated = subsetRows(cancer.view, rows);
    DataView weighted = cancer.view;
    weighted.weight.assign(static_cast<size_t>(n), 1.0);
    for (int64_t i : twice) weighted.weight[static_cast<size_t>(i)] = 2.0;
    for (const char* kind : {"linearized", "linear", "landmarks"}) {
        Params params = base();
        // A scale measured from the rows could shift when six of them are repeated, and the two
        // problems would then no longer be the same.
        params.scale = ScaleMethod::None;
        params.solve.C = 0.5;
        if (std::string(kind) == "linear") params.solve.solver = Solver::Linear;
        if (std::string(kind) == "landmarks") {
            params.kernelModel = true;
            // With every sample a landmark, no choice among the rows can set the two fits apart.
            params.landmarks.count = kLandmarksAll;
            // Gamma is given as a number for the same reason: one derived from the data could come
            // out differently for the longer table.
            params.gamma = Gamma::Value;
            params.kernel.gamma = 1.0 / static_cast<double>(p);
        }
        const Fit a = fit(weighted, params, nullptr), b = fit(duplicated.view, params, nullptr);
        ASSERT_EQ(a.results.size(), 1u);
        EXPECT_LE(a.results[0].gap, 1e-9) << kind;
        // Compared within a tolerance, not by bits: sums over n and over n + 6 rows round
        // differently. The bound is relative to the objective, so its size does not matter.
        EXPECT_NEAR(a.results[0].objective, b.results[0].objective, 1e-7 * std::fabs(b.results[0].objective))
            << kind;
        // Both models predict the original n samples, so entry i is the same sample in both
        // although one model was trained on more rows.
        const std::vector<double> fa = decisionValues(a.model, cancer.view, 2),
                                  fb = decisionValues(b.model, cancer.view, 2);
        for (size_t i = 0; i < fa.size(); ++i) EXPECT_NEAR(fa[i], fb[i], 1e-5) << kind << " sample " << i;
    }
}

TEST(SampleWeights, WeightZeroIsTheSampleLeftOut) {
    const Table cancer = loadCsv("breast_cancer.csv");
    const int64_t n = cancer.view.n;
    std::vector<int64_t> kept;
    DataView weighted = cancer.view;
    weighted.weight.assign(static_cast<size_t>(n), 1.0);
    for (int64_t i = 0; i < n; ++i) {
        // Samples 3, 10, 17 and so on get weight 0. The kept list doubles as the map from a row of
        // the shortened table to its index in the full one.
        if (i % 7 == 3)
            weighted.weight[static_cast<size_t>(i)] = 0.0;
        else
            kept.push_back(i);
    }
    const OwnedData removed = subsetRows(cancer.view, kept);
    for (const Variant& v : kVariants) {
        Params p = base();
        v.set(p);
        const Model a = fit(weighted, p, nullptr).model, b = fit(removed.view, p, nullptr).model;
        ASSERT_EQ(a.machines.size(), b.machines.size());
        for (size_t c = 0; c < a.machines.size(); ++c) {
            // Equal bits ask for more than a loss term of 0: the sample must also stay out of
            // whatever is measured or picked from the data, such as the 60 landmarks.
            EXPECT_TRUE(sameBits(a.machines[c].weights, b.machines[c].weights)) << v.name;
            EXPECT_TRUE(sameBits(a.machines[c].coefficients, b.machines[c].coefficients)) << v.name;
        }
        // The decision values cover all samples, including those that had weight 0 in training.
        EXPECT_TRUE(sameBits(decisionValues(a, cancer.view, 2), decisionValues(b, cancer.view, 2))) << v.name;
        // Indices name the samples of the data as given.
        ASSERT_EQ(a.support.size(), b.support.size()) << v.name;
        // The second model numbers its support by the shortened table. Its row 3 is sample 4 of
        // the full data, since sample 3 was left out, and kept[3] gives that 4.
        for (size_t s = 0; s < a.support.size(); ++s)
            EXPECT_EQ(a.support[s], kept[static_cast<size_t>(b.support[s])]) << v.name;
        // Samples of weight 0 do not count as training samples.
        EXPECT_EQ(a.nTrain, static_cast<int64_t>(kept.size())) << v.name;
        const std::string text = modelText(a);
        EXPECT_EQ(modelText(parseModel(text, "model")), text) << v.name;
    }
}

// The mean over the classes of the share predicted right. With 90 of 100 and 2 of 10 right it is
// (0.9 + 0.2) / 2 = 0.55, where plain accuracy would say 92 / 110 = 0.84. A prediction indexes the
// model's classes and truth.of those of the test data, so both must hold the same classes in the
// same order.
double balancedAccuracy(const Model& m, const DataView& test) {
    const std::vector<int32_t> got = predictClasses(m, decisionValues(m, test, 2), test.n);
    const Classes truth = findClasses(test);
    std::vector<double> right(truth.names.size(), 0), count(truth.names.size(), 0);
    for (int64_t i = 0; i < test.n; ++i) {
        const int32_t c = truth.of[static_cast<size_t>(i)];
        count[static_cast<size_t>(c)] += 1;
        right[static_cast<size_t>(c)] += got[static_cast<size_t>(i)] == c ? 1 : 0;
    }
    double sum = 0;
    for (size_t c = 0; c < count.size(); ++c) sum += right[c] / count[c];
    return sum / static_cast<double>(count.size());
}

// One class kept at 5%: the unweighted machine gives the rare class away; balanced
// weights n / (K n_k) bring it back.
TEST(ClassWeights, BalancedRaisesBalancedAccuracyOnImbalancedData) {
    const Table cancer = loadCsv("breast_cancer.csv");
    std::vector<int64_t> train, test;
    int64_t malignant = 0;
    for (int64_t i = 0; i < cancer.view.n; ++i) {
        const bool rare = cancer.labels[static_cast<size_t>(i)] == "malignant";
        // Odd rows become the test set and keep their natural mix. Of the even rows all benign
        // ones are kept but only every twentieth malignant one. The counter moves only for even
        // malignant rows, because the conditions before it cut the evaluation short; the first
        // such row is kept.
        if (i % 2 == 1)
            test.push_back(i);
        else if (!rare || malignant++ % 20 == 0)
            train.push_back(i);
    }
    const OwnedData trainData = subsetRows(cancer.view, train), testData = subsetRows(cancer.view, test);
    Params p = base();
    p.solve.C = 0.05;
    const Model plain = fit(trainData.view, p, nullptr).model;
    p.classWeight.kind = ClassWeight::Kind::Balanced;
    const Model balanced = fit(trainData.view, p, nullptr).model;
    const Classes classes = findClasses(trainData.view);
    int64_t rare = 0;
    for (int32_t c : classes.of) rare += classes.names[static_cast<size_t>(c)] == "malignant" ? 1 : 0;
    const double n = static_cast<double>(trainData.view.n);
    ASSERT_EQ(balanced.classWeights.size(), 2u);
    // With 180 samples of which 5 are rare, the rare class weighs 180 / (2 * 5) = 18 and the other
    // 180 / (2 * 175) = 0.51, so both classes carry the same total of 90. Index 1 is malignant,
    // which comes after benign.
    EXPECT_EQ(balanced.classWeights[1], n / (2.0 * static_cast<double>(rare)));
    const double before = balancedAccuracy(plain, testData.view),
                 after = balancedAccuracy(balanced, testData.view);
    // A fixed margin of 0.05, so that a gain of a sample or two does not count as an improvement.
    EXPECT_GT(after, before + 0.05) << "unweighted " << before << ", balanced " << after;
}

TEST(ClassWeights, RefusesWhatCannotBeAWeight) {
    Table cancer = loadCsv("breast_cancer.csv");
    // Errors about the samples begin with this name, and the expected messages include it.
    cancer.view.source = "breast_cancer.csv";
    // The status tells the two sources apart: a table that is wrong in itself is InvalidArgument,
    // a sample whose weight cannot be used is BadInput.
    struct Case {
        const char* name;
        std::function<void(DataView&, Params&)> change;
        Status status;
        const char* message;
    };
    const double nan = std::nan("");
    // In the last case each factor is finite and passes alone, but 1e300 * 1e300 is beyond the
    // double range of about 1.8e308 and becomes inf. The other samples have weight 1 and a product
    // of 1e300, so sample 3 is the one named.
    const Case cases[] = {
        {"UnknownClass",
         [](DataView&, Params& p) {
             p.classWeight.table = {{"benign", 2.0}, {"mallignant", 1.0}};
         },
         Status::InvalidArgument, "a class weight names 'mallignant', which is not a class of the data"},
        {"Twice",
         [](DataView&, Params& p) {
             p.classWeight.table = {{"benign", 2.0}, {"benign", 1.0}};
         },
         Status::InvalidArgument, "class 'benign' has two weights"},
        {"Zero",
         [](DataView&, Params& p) {
             p.classWeight.table = {{"benign", 0.0}};
         },
         Status::InvalidArgument, "the weight of class 'benign' must be a positive number, got 0"},
        {"NaN",
         [nan](DataView&, Params& p) {
             p.classWeight.table = {{"benign", nan}};
         },
         Status::InvalidArgument, "the weight of class 'benign' must be a positive number"},
        {"NegativeSample", [](DataView& d, Params&) { d.weight[7] = -1.0; }, Status::BadInput,
         "breast_cancer.csv: sample 7 has weight -1: a weight must be a finite number, 0 or more"},
        {"InfiniteSample", [](DataView& d, Params&) { d.weight[0] = INFINITY; }, Status::BadInput,
         "breast_cancer.csv: sample 0 has weight inf"},
        {"AllZero", [](DataView& d, Params&) { d.weight.assign(d.weight.size(), 0.0); }, Status::BadInput,
         "breast_cancer.csv: every sample weight is 0"},
        {"ProductOverflows",
         [](DataView& d, Params& p) {
             d.weight[3] = 1e300;
             p.classWeight.table = {{"benign", 1e300}, {"malignant", 1e300}};
         },
         Status::BadInput, "breast_cancer.csv: sample 3: its weight times its class's weight is inf"},
    };
    for (const Case& c : cases) {
        DataView d = cancer.view;
        // Each case starts from a fresh copy with all weights 1, so a change cannot leak into the
        // next case and d.weight[7] exists to be set. Cases that change only the samples run with
        // an empty class table.
        d.weight.assign(static_cast<size_t>(d.n), 1.0);
        Params p = base();
        p.classWeight.kind = ClassWeight::Kind::Table;
        c.change(d, p);
        try {
            fit(d, p, nullptr);
            ADD_FAILURE() << c.name << ": trained";
        } catch (const Error& e) {
            EXPECT_EQ(e.status, c.status) << c.name;
            // rfind with position 0 can match only at the start, so this asks whether the text
            // begins with the message; what follows is free.
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.name << ": " << e.what();
        }
    }
}

TEST(ClassWeights, NumberLabelsAreNamedByValue) {
    std::vector<double> x = {0, 1, 2, 3, 4, 5, 6, 7};
    DataView d;
    d.n = 8;
    d.p = 1;
    d.x = x.data();
    setTextLabels(d, {"1", "1", "1", "1", "2", "2", "2", "2"}, true);
    Params p = base();
    p.classWeight.kind = ClassWeight::Kind::Table;
    // The label is "2" and the table says "2.0": the match is by number, not by spelling. Class 1
    // is not in the table and gets weight 1.
    p.classWeight.table = {{"2.0", 3.0}};
    const Model m = fit(d, p, nullptr).model;
    EXPECT_EQ(m.classWeights, (std::vector<double>{1.0, 3.0}));
    // Stored as given, and read back.
    EXPECT_EQ(modelText(parseModel(modelText(m), "model")), modelText(m));
}

// The probabilities lie row by row, K to a sample: with K = 3, class 2 of sample 1 is at 1 * 3 + 2
// = 5. The strict comparison gives a tie to the lower index, so 0.4, 0.4, 0.2 yields class 0.
std::vector<int32_t> argmax(const std::vector<double>& prob, int64_t n, int64_t K) {
    std::vector<int32_t> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        int32_t best = 0;
        for (int64_t k = 1; k < K; ++k)
            if (prob[static_cast<size_t>(i * K + k)] > prob[static_cast<size_t>(i * K + best)])
                best = static_cast<int32_t>(k);
        out[static_cast<size_t>(i)] = best;
    }
    return out;
}

// The two files cover two classes and ten. One set of decision values feeds both the probabilities
// and the predictions, so a disagreement between them comes from the sigmoids.
TEST(Probability, RowsSumToOneAgreeWithPredictionsAndRoundTrip) {
    for (const char* file : {"breast_cancer.csv", "digits.csv"}) {
        const Table t = loadCsv(file);
        Params p = base();
        p.probability = true;
        p.probabilitySeed = 7;
        const Model m = fit(t.view, p, nullptr).model;
        const int64_t n = t.view.n, K = static_cast<int64_t>(m.classes.size());
        const std::vector<double> f = decisionValues(m, t.view, 2);
        const std::vector<double> prob = predictProbabilities(m, f, n);
        for (int64_t i = 0; i < n; ++i) {
            double sum = 0;
            for (int64_t k = 0; k < K; ++k) {
                const double v = prob[static_cast<size_t>(i * K + k)];
                // Both ends are excluded, so the logarithm of a probability stays finite.
                EXPECT_TRUE(v > 0.0 && v < 1.0) << file << " row " << i;
                sum += v;
            }
            EXPECT_NEAR(sum, 1.0, 1e-12) << file << " row " << i;
        }
        const std::vector<int32_t> predicted = predictClasses(m, f, n), likeliest = argmax(prob, n, K);
        int64_t agree = 0;
        for (int64_t i = 0; i < n; ++i)
            agree += predicted[static_cast<size_t>(i)] == likeliest[static_cast<size_t>(i)];
        // Full agreement cannot be asked for, because a sigmoid need not cross 0.5 at decision
        // value 0. In Platt's form 1 / (1 + exp(A f + B)) with A = -2 and B = 0.5, the value f =
        // 0.1 is predicted positive but has probability 0.43.
        EXPECT_GE(static_cast<double>(agree), 0.99 * static_cast<double>(n)) << file;
        // A larger decision value is the more likely positive.
        for (const Machine& mc : m.machines) EXPECT_LT(mc.sigmoidA, 0.0) << file;
        const std::string text = modelText(m);
        const Model back = parseModel(text, "model");
        EXPECT_EQ(modelText(back), text) << file;
        // The decision values are still those of the first model, so this isolates what was read
        // back for the probabilities: the text must carry it to the last bit.
        EXPECT_TRUE(sameBits(predictProbabilities(back, f, n), prob)) << file;
        // The folds are the seed's: the same seed gives the same model.
        EXPECT_EQ(modelText(fit(t.view, p, nullptr).model), text) << file;
    }
}

// Probability is not asked for in base(), so the model text has no sigmoid entry, and asking for
// probabilities must raise an error instead of returning made-up ones.
TEST(Probability, AModelWithoutSigmoidsRefuses) {
    const Table cancer = loadCsv("breast_cancer.csv");
    const Model m = fit(cancer.view, base(), nullptr).model;
    EXPECT_EQ(modelText(m).find("sigmoid"), std::string::npos);
    try {
        predictProbabilities(m, decisionValues(m, cancer.view, 1), cancer.view.n);
        ADD_FAILURE() << "gave probabilities";
    } catch (const Error& e) {
        EXPECT_EQ(e.status, Status::InvalidArgument);
    }
}

// The C interface: weights and table through the fourth record, probabilities out,
// and a third-version record that knows nothing of either.
TEST(CInterface, WeightsAndProbabilities) {
    const Table cancer = loadCsv("breast_cancer.csv");
    const int64_t n = cancer.view.n, p = cancer.view.p;
    mfData* data = nullptr;
    ASSERT_EQ(mfDataCreate(n, p, cancer.x.data(), MF_COLUMN_MAJOR, &data), MF_OK);
    std::vector<const char*> labels;
    // Only pointers are collected; the characters belong to cancer.labels, which must stay
    // unchanged until the labels have been handed over.
    for (const std::string& s : cancer.labels) labels.push_back(s.c_str());
    ASSERT_EQ(mfDataSetTextLabels(data, labels.data(), 1), MF_OK);
    std::vector<double> w(static_cast<size_t>(n), 1.0);
    // One negative weight refuses the whole array. The same handle then accepts a corrected one,
    // so a refusal does not spoil the data object.
    w[4] = -2.0;
    EXPECT_EQ(mfDataSetSampleWeights(data, w.data()), MF_BAD_INPUT);
    EXPECT_NE(std::string(mfLastMessage()).find("sample 4 has weight -2"), std::string::npos) << mfLastMessage();
    w[4] = 3.0;
    ASSERT_EQ(mfDataSetSampleWeights(data, w.data()), MF_OK);

    mfParams params;
    // Fills the whole record with defaults first, so only the fields that matter here need
    // setting.
    mfParamsInit(&params);
    const char* names[] = {"malignant"};
    const double values[] = {2.5};
    params.classWeight = MF_CLASS_WEIGHT_TABLE;
    params.nClassWeights = 1;
    // The record holds pointers to these arrays, not their contents, so names and values must live
    // until mfTrain has returned.
    params.classWeightLabels = names;
    params.classWeightValues = values;
    params.probability = 1;
    mfModel* model = nullptr;
    ASSERT_EQ(mfTrain(data, &params, nullptr, &model), MF_OK) << mfLastMessage();
    mfModelInfo info;
    // The caller states the size of its record before the call, as the library cannot otherwise
    // know how much of it there is to fill.
    info.size = sizeof info;
    ASSERT_EQ(mfModelGetInfo(model, &info), MF_OK);
    EXPECT_EQ(info.probability, 1);
    EXPECT_EQ(info.classWeight, MF_CLASS_WEIGHT_TABLE);
    EXPECT_EQ(info.sampleWeighted, 1);
    // One entry per class in class order: benign was not in the table and has 1, malignant the
    // given 2.5.
    double classWeights[2];
    ASSERT_EQ(mfModelGetClassWeights(model, classWeights), MF_OK);
    EXPECT_EQ(classWeights[0], 1.0);
    EXPECT_EQ(classWeights[1], 2.5);
    // Two values per sample, side by side: sample i has entries 2i and 2i + 1.
    std::vector<double> prob(static_cast<size_t>(2 * n));
    ASSERT_EQ(mfPredictProbability(model, data, 0, prob.data()), MF_OK);
    for (int64_t i = 0; i < n; ++i)
        EXPECT_NEAR(prob[static_cast<size_t>(2 * i)] + prob[static_cast<size_t>(2 * i + 1)], 1.0, 1e-12);
    // Two classes need one machine and so one pair of values; with more machines these would have
    // to be arrays.
    double A = 0, B = 0;
    ASSERT_EQ(mfModelGetSigmoids(model, &A, &B), MF_OK);
    EXPECT_LT(A, 0.0);

    // A third-version record: no class weights, no probability; the sample weights
    // are the data's and still count.
    mfParams third;
    mfParamsInitSize(&third, MF_PARAMS_SIZE_V3);
    // Everything past the third version's size is filled with 0xff. Were those bytes read, the
    // class weight kind and the probability switch would hold nonsense instead of being off, and
    // the checks below would fail.
    std::memset(reinterpret_cast<char*>(&third) + MF_PARAMS_SIZE_V3, 0xff, sizeof third - MF_PARAMS_SIZE_V3);
    mfModel* older = nullptr;
    ASSERT_EQ(mfTrain(data, &third, nullptr, &older), MF_OK) << mfLastMessage();
    ASSERT_EQ(mfModelGetInfo(older, &info), MF_OK);
    EXPECT_EQ(info.probability, 0);
    EXPECT_EQ(info.classWeight, MF_CLASS_WEIGHT_NONE);
    EXPECT_EQ(info.sampleWeighted, 1);
    // Both calls need sigmoids, which this model was trained without, so each must refuse.
    EXPECT_EQ(mfPredictProbability(older, data, 0, prob.data()), MF_INVALID_ARGUMENT);
    EXPECT_EQ(mfModelGetSigmoids(older, &A, &B), MF_INVALID_ARGUMENT);

    // The record trained a model above, so the unknown kind 7 is the only reason it can be refused
    // now.
    params.classWeight = 7;
    mfModel* none = nullptr;
    EXPECT_EQ(mfTrain(data, &params, nullptr, &none), MF_INVALID_ARGUMENT);
    // Only the two trainings that succeeded left a model to free.
    mfModelFree(older);
    mfModelFree(model);
    mfDataFree(data);
}

}  // namespace
}  // namespace marginfit::train
