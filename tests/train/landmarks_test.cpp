// Kernel models of the linear solvers: the landmark factor, its exactness at full
// rank, its determinism and its model file.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <marginfit_train.h>

#include <cstring>

#include "model_text.h"
#include "train/data.h"
#include "train/error.h"
#include "train/fit.h"
#include "train/landmarks.h"
#include "train/model.h"

namespace marginfit::train {
namespace {

// Two noisy rings in the plane, column-major, with labels 0 (inner) and 1 (outer):
// no line separates them.
struct Rings {
    // Column-major, so feature j of sample i sits at x[i + n * j]. The view below points into this
    // buffer instead of owning it.
    std::vector<double> x;
    std::vector<double> labels;
    // Its x pointer stays good when the struct is returned or moved, since a moved vector keeps
    // its buffer. A copied Rings would still point at the source's buffer, so the source has to
    // outlive it.
    DataView view;
};

// The generator is seeded per call, so equal arguments give equal data and a test set only needs
// another seed. Features past the second are noise in [-0.5, 0.5) that carries no class
// information.
Rings rings(int64_t n, int64_t p, uint64_t seed) {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Rings r;
    r.x.resize(static_cast<size_t>(n * p));
    for (int64_t i = 0; i < n; ++i) {
        // Classes alternate by row, so an even n gives equal halves: 80 samples hold 40 inner and
        // 40 outer.
        const bool outer = i % 2 == 1;
        // The radii run from 0.825 to 1.175 for the inner ring and from 1.825 to 2.175 for the
        // outer, so the rings never touch. The angle is drawn before the radius; swapping the two
        // draws would change every data set.
        const double angle = 6.283185307179586 * u(g), radius = (outer ? 2.0 : 1.0) + 0.35 * (u(g) - 0.5);
        for (int64_t j = 0; j < p; ++j) {
            const double v = j == 0 ? radius * std::cos(angle) : j == 1 ? radius * std::sin(angle) : u(g) - 0.5;
            r.x[static_cast<size_t>(i + n * j)] = v;
        }
        r.labels.push_back(outer ? 1.0 : 0.0);
    }
    r.view.n = n;
    r.view.p = p;
    // Taken after x has its final size, because a later resize could move the buffer and leave the
    // view dangling.
    r.view.x = r.x.data();
    setNumberLabels(r.view, r.labels.data());
    return r;
}

// Passes the landmark count on unchecked, so a test can hand over the automatic and full settings
// as well as counts that fit must refuse. One thread is the baseline; whatever is not set here
// keeps its default.
Params kernelParams(KernelType type, int64_t landmarks) {
    Params p;
    p.kernelModel = true;
    p.kernel.type = type;
    p.landmarks.count = landmarks;
    p.threads = 1;
    return p;
}

// Class 1 is predicted only for a strictly positive decision value; a value of exactly 0 counts as
// class 0.
double accuracy(const Model& m, const Rings& r) {
    const std::vector<double> f = decisionValues(m, r.view, 1);
    int64_t right = 0;
    for (int64_t i = 0; i < r.view.n; ++i)
        right += (f[static_cast<size_t>(i)] > 0.0) == (r.labels[static_cast<size_t>(i)] > 0.5);
    return static_cast<double>(right) / static_cast<double>(r.view.n);
}

TEST(KernelModel, AtFullRankIsTheKernelSvmOfTheExplicitFeatureMap) {
    // (gamma z.z' + coef0)^2 in two dimensions is the dot product of the six features
    // phi(z) = (coef0, sqrt(2 gamma coef0) z_j, gamma z_j^2, sqrt(2) gamma z_1 z_2): the
    // linear SVM on them, with the same bias, is the exact kernel SVM to compare with.
    const Rings r = rings(80, 2, 7);
    // All 80 samples are allowed as landmarks, so only the kernel's rank can end the factor early.
    Params p = kernelParams(KernelType::Poly, kLandmarksAll);
    // Without scaling the kernel sees the same raw coordinates that the explicit map is computed
    // from.
    p.scale = ScaleMethod::None;
    p.kernel.degree = 2;
    p.kernel.coef0 = 1.0;
    p.gamma = Gamma::Value;
    p.kernel.gamma = 0.5;
    p.solve.C = 10.0;
    const Fit kernel = fit(r.view, p, nullptr);
    EXPECT_LE(kernel.model.landmarks.size(), 6u) << "the factor stops at the kernel's rank";
    // Relative to the trace, because rounding leaves a small remainder even when the factor has
    // reached full rank.
    EXPECT_LE(kernel.model.residualTrace, 1e-9 * kernel.model.kernelTrace);

    const double g = 0.5, c0 = 1.0;
    // With g = 0.5 and c0 = 1 the columns are 1, u, v, 0.5 u^2, 0.5 v^2 and 0.7071 u v. For z = z'
    // = (1, 1) their dot product is 1 + 1 + 1 + 0.25 + 0.25 + 0.5 = 4, which equals (0.5 * 2 +
    // 1)^2.
    auto explicitMap = [&](const Rings& from) {
        Rings e;
        const int64_t n = from.view.n;
        e.labels = from.labels;
        for (const double* z : {from.x.data()}) {
            const double *a = z, *b = z + n;
            // Appends one whole feature at a time, which is what makes e.x column-major. The order
            // of the calls below sets the feature order, and both the training and the test map go
            // through it.
            auto column = [&](auto&& f) {
                for (int64_t i = 0; i < n; ++i) e.x.push_back(f(a[i], b[i]));
            };
            column([&](double, double) { return c0; });
            column([&](double u, double) { return std::sqrt(2 * g * c0) * u; });
            column([&](double, double v) { return std::sqrt(2 * g * c0) * v; });
            column([&](double u, double) { return g * u * u; });
            column([&](double, double v) { return g * v * v; });
            column([&](double u, double v) { return std::sqrt(2.0) * g * u * v; });
        }
        // The view is filled only after the last push_back, since growing e.x can move its buffer.
        e.view.n = n;
        e.view.p = 6;
        e.view.x = e.x.data();
        setNumberLabels(e.view, e.labels.data());
        return e;
    };
    const Rings e = explicitMap(r);
    Params lp;
    // Scaling the six columns separately would change their dot products, and they would no longer
    // reproduce the kernel.
    lp.scale = ScaleMethod::None;
    lp.solve.C = 10.0;
    lp.threads = 1;
    const Fit linear = fit(e.view, lp, nullptr);
    // Both solvers must have reached the optimum; two runs stopped early could differ for reasons
    // unrelated to the factor.
    ASSERT_EQ(linear.model.machines[0].status, "converged");
    ASSERT_EQ(kernel.model.machines[0].status, "converged");

    const Rings test = rings(50, 2, 8);
    const std::vector<double> fk = decisionValues(kernel.model, test.view, 1);
    // The temporary returned by explicitMap lives until the end of this statement, so its view is
    // valid throughout the call.
    const std::vector<double> fl = decisionValues(linear.model, explicitMap(test).view, 1);
    for (size_t i = 0; i < fk.size(); ++i)
        EXPECT_NEAR(fk[i], fl[i], 1e-6 * (1.0 + std::fabs(fl[i]))) << "sample " << i;
    // Both fits solve one problem in equivalent feature spaces, so the optimal objectives agree as
    // well as the predictions.
    EXPECT_NEAR(kernel.results[0].objective, linear.results[0].objective, 1e-8 * linear.results[0].objective);
}

TEST(KernelModel, SeparatesWhatNoLineDoes) {
    // The third feature is pure noise, and the test set comes from its own seed, so the accuracies
    // below are on unseen samples.
    const Rings train = rings(400, 3, 1), test = rings(400, 3, 2);
    Params linear;
    linear.threads = 1;
    const Fit plain = fit(train.view, linear, nullptr);
    const Fit kernel = fit(train.view, kernelParams(KernelType::Rbf, kLandmarksAuto), nullptr);
    // The classes are balanced, so guessing scores about 0.5; the bound leaves a line some luck
    // but no real separation.
    EXPECT_LT(accuracy(plain.model, test), 0.75);
    EXPECT_GT(accuracy(kernel.model, test), 0.97);
    // Support samples: on or inside the margin, far fewer than all.
    EXPECT_GT(kernel.supportVectors, 0);
    EXPECT_LT(kernel.supportVectors, train.view.n / 2);
}

TEST(KernelModel, SameBitsForEveryThreadCountAndBothForms) {
    // More rows than one block of the factor's parallel work.
    const Rings r = rings(2600, 4, 3);
    for (LandmarkChoice choice : {LandmarkChoice::Pivoted, LandmarkChoice::Uniform}) {
        Params p = kernelParams(KernelType::Rbf, 40);
        p.landmarks.choice = choice;
        // Matters for the uniform choice, whose landmarks follow from the seed; every fit in the
        // loop has to draw the same ones.
        p.landmarks.seed = 11;
        p.scale = ScaleMethod::Deviation;
        // The dense one-thread model written as text is the reference for both comparisons below.
        const std::string one = modelText(fit(r.view, p, nullptr).model);
        // Stays at 7 for the sparse fit too, so that run differs from the reference in both
        // storage and thread count.
        p.threads = 7;
        EXPECT_EQ(modelText(fit(r.view, p, nullptr).model), one) << landmarkChoiceName(choice);
        // The same matrix as sparse rows.
        std::vector<int64_t> start{0};
        std::vector<int32_t> column;
        std::vector<double> value;
        for (int64_t i = 0; i < r.view.n; ++i) {
            // Every entry is stored, zeros included. With four features start becomes 0, 4, 8 and
            // so on up to 10400, and row i occupies the entries from start[i] up to but not
            // including start[i + 1].
            for (int64_t j = 0; j < r.view.p; ++j) {
                column.push_back(static_cast<int32_t>(j));
                value.push_back(r.view.at(i, j));
            }
            start.push_back(static_cast<int64_t>(column.size()));
        }
        // The copy keeps the size and labels; clearing x leaves the row arrays as the only
        // description of the matrix.
        DataView sparse = r.view;
        sparse.x = nullptr;
        sparse.rowStart = start.data();
        sparse.column = column.data();
        sparse.value = value.data();
        EXPECT_EQ(modelText(fit(sparse, p, nullptr).model), one) << landmarkChoiceName(choice) << ", sparse";
    }
}

TEST(KernelModel, LandmarkChoices) {
    const Rings r = rings(300, 2, 4);
    // Pivoted: the first landmark is the first sample of the largest diagonal (rbf:
    // all are 1, so sample 0), and no landmark is taken twice.
    const Fit pivoted = fit(r.view, kernelParams(KernelType::Rbf, 25), nullptr);
    ASSERT_EQ(pivoted.model.landmarks.size(), 25u);
    // All diagonal entries tie at 1, so this also pins the tie-break to the lowest index.
    EXPECT_EQ(pivoted.model.landmarks[0], 0);
    // Uniform: the seeded order's samples, a different set for another seed.
    Params u = kernelParams(KernelType::Rbf, 25);
    u.landmarks.choice = LandmarkChoice::Uniform;
    u.landmarks.seed = 5;
    const std::vector<int64_t> order = seededOrder(300, 5);
    const Fit a = fit(r.view, u, nullptr);
    // Compared in order, not as sets: the model keeps the landmarks in the sequence they were
    // drawn, unsorted.
    EXPECT_EQ(a.model.landmarks, std::vector<int64_t>(order.begin(), order.begin() + 25));
    u.landmarks.seed = 6;
    EXPECT_NE(fit(r.view, u, nullptr).model.landmarks, a.model.landmarks);
    // The automatic rule stops at a residual of 1e-3 of the trace.
    const Fit automatic = fit(r.view, kernelParams(KernelType::Rbf, kLandmarksAuto), nullptr);
    // For rbf the trace is the number of samples, here 300, so the residual may be at most 0.3.
    EXPECT_LE(automatic.model.residualTrace, kResidualTraceTarget * automatic.model.kernelTrace);
    EXPECT_LT(automatic.model.landmarks.size(), 300u);
}

TEST(KernelModel, ModelFileRoundTripAndWarmStart) {
    const Rings r = rings(200, 3, 5);
    Params p = kernelParams(KernelType::Poly, 12);  // below the kernel's rank of 20
    p.kernel.degree = 3;
    p.kernel.coef0 = 1.0;
    // A cubic kernel with an offset on three features spans 1 + 3 + 6 + 10 = 20 monomials, so 12
    // landmarks truncate the factor and the file has to carry a real approximation.
    const Fit first = fit(r.view, p, nullptr);
    const std::string text = modelText(first.model);
    const Model back = parseModel(text, "model");
    EXPECT_EQ(modelText(back), text);
    // Exact equality, so the text must preserve every double that prediction uses to the last bit.
    EXPECT_EQ(decisionValues(back, r.view, 1), decisionValues(first.model, r.view, 1));
    EXPECT_EQ(back.support, first.model.support);
    // Warm-started from its own model on the same samples: already at the optimum.
    const Fit again = fit(r.view, p, &back);
    // Zero iterations requires the second fit to pick the same landmarks, so that the stored
    // solution applies unchanged.
    EXPECT_EQ(again.model.machines[0].iterations, 0);
    EXPECT_EQ(again.model.machines[0].status, "converged");
    // Other landmarks, or a linear model, do not fit.
    Params other = p;
    // 13 is still below the rank of 20 and would train from a cold start; it is the mismatch with
    // the 12 stored landmarks that is refused.
    other.landmarks.count = 13;
    EXPECT_THROW(fit(r.view, other, &back), Error);
    Params linear;
    EXPECT_THROW(fit(r.view, linear, &back), Error);
}

TEST(KernelModel, AZeroKernelMatrixLeavesTheIntercept) {
    // A constant feature standardises to 0, and (gamma 0 + 0)^3 = 0: no sample has any
    // residual, no landmark is taken, and the model predicts by its intercept alone.
    std::vector<double> x(20, 4.0), labels;
    // Fourteen samples of class 1 against six of class 0, which is why the intercept must come out
    // positive.
    for (int i = 0; i < 20; ++i) labels.push_back(i < 14 ? 1.0 : 0.0);
    DataView d;
    d.n = 20;
    d.p = 1;
    d.x = x.data();
    setNumberLabels(d, labels.data());
    Params p = kernelParams(KernelType::Poly, kLandmarksAuto);
    const Fit f = fit(d, p, nullptr);
    EXPECT_TRUE(f.model.landmarks.empty());
    EXPECT_EQ(f.model.kernelTrace, 0.0);
    // Predicting from the parsed model checks that an empty landmark list survives being written
    // and read.
    const Model back = parseModel(modelText(f.model), "model");
    const std::vector<double> values = decisionValues(back, d, 1);
    for (double v : values) EXPECT_EQ(v, f.model.machines[0].intercept);
    EXPECT_GT(f.model.machines[0].intercept, 0.0) << "the larger class";
    // Without a bias there is nothing to learn: refused.
    p.bias = false;
    // A try block instead of EXPECT_THROW, because the status and message are checked too. The
    // failure line is reached only if fit returns.
    try {
        fit(d, p, nullptr);
        ADD_FAILURE() << "a model of no features was trained";
    } catch (const Error& e) {
        EXPECT_EQ(e.status, Status::BadInput);
        EXPECT_NE(std::string(e.what()).find("the kernel matrix is zero on these samples"), std::string::npos);
    }
}

TEST(KernelModel, Refusals) {
    const Rings r = rings(50, 2, 6);
    // The statuses differ on purpose: 51 is wrong only against these 50 samples and so counts as
    // bad input, while -2 is wrong for any data and so is an invalid argument.
    struct Case {
        int64_t landmarks;
        Status status;
        const char* message;
    } cases[] = {
        {51, Status::BadInput, "landmarks must be between 1 and the 50 training samples, got 51"},
        {-2, Status::InvalidArgument, "landmarks must be at least 1 (or automatic, or all), got -2"},
    };
    for (const Case& c : cases) {
        try {
            fit(r.view, kernelParams(KernelType::Rbf, c.landmarks), nullptr);
            ADD_FAILURE() << c.landmarks << " landmarks were taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.status, c.status);
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // Values whose kernel overflows give no model, not an intercept-only one.
    Rings huge = rings(50, 2, 6);
    // Squares reach about 1e400, past the double limit of roughly 1.8e308, although the values
    // themselves are still finite.
    for (double& v : huge.x) v = v * 1e200;
    huge.view.x = huge.x.data();
    // The source name becomes the prefix of the error messages expected below.
    huge.view.source = "huge";
    // Two separate places can overflow. The scale rule needs the variance and fails there, before
    // any kernel value; a given gamma skips that step, so the polynomial case fails on the
    // kernel's diagonal.
    struct Overflow {
        KernelType type;
        Gamma gamma;
        const char* message;
    } overflows[] = {
        {KernelType::Rbf, Gamma::Scale,
         "huge: values too large: their spread is beyond the largest double, so "
         "gamma 'scale' has no value"},
        {KernelType::Poly, Gamma::Value, "huge: values too large: the kernel of a sample with itself overflows"},
    };
    for (const Overflow& o : overflows) {
        Params p = kernelParams(o.type, kLandmarksAuto);
        p.scale = ScaleMethod::None;
        p.gamma = o.gamma;
        p.kernel.gamma = 1.0;
        try {
            fit(huge.view, p, nullptr);
            ADD_FAILURE() << o.message << ": trained";
        } catch (const Error& e) {
            EXPECT_EQ(e.status, Status::BadInput);
            // rfind with position 0 can match only at the start, so this tests that the message
            // begins with the expected text.
            EXPECT_EQ(std::string(e.what()).rfind(o.message, 0), 0u) << e.what();
        }
    }
    // Model files whose landmarks do not hold together.
    const std::string good = withoutChecksum(
        modelText(fit(r.view, kernelParams(KernelType::Rbf, 10), nullptr).model));
    // Each case edits one spot of a valid model text. Renaming a key makes that field missing,
    // while an unknown value has to be reported under its parameter's name. The checksum was
    // stripped so that these field checks are what answers.
    struct Broken {
        std::string from, to, message;
    } broken[] = {
        {"\"residual_trace\"", "\"residual\"", "missing field 'landmarks.residual_trace'"},
        {"\"landmark_choice\": \"pivoted\"", "\"landmark_choice\": \"random\"", "parameters.landmark_choice"},
        {"\"vectors\"", "\"rows\"", "missing field 'landmarks.vectors'"},
    };
    for (const Broken& b : broken) {
        std::string text = good;
        const size_t at = text.find(b.from);
        // Without this a pattern that no longer occurs in the format would make replace throw an
        // unrelated exception.
        ASSERT_NE(at, std::string::npos) << b.from;
        text.replace(at, b.from.size(), b.to);
        try {
            parseModel(text, "model");
            ADD_FAILURE() << b.message << ": read";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
        }
    }
}

TEST(KernelModel, FactorHoldsTheKernelOnTheLandmarks) {
    // G G^T equals K wherever a landmark is involved, L is G's landmark rows, and the
    // coefficients beta = L^-T w give w.phi(x) = beta.k_S(x).
    const Rings r = rings(120, 2, 9);
    KernelParameters k;
    k.type = KernelType::Rbf;
    k.gamma = 0.7;
    const KernelRows rows{120, 2, r.x.data(), nullptr};
    LandmarkRule rule;
    rule.count = 15;
    const KernelFactor f = kernelFactor(k, rows, rule, landmarkCapacity("data", rule, 120, true), true, 3);
    // Fatal, because the row stride of 16 and the loop bounds below are written out for exactly 15
    // landmarks.
    ASSERT_EQ(f.m, 15);
    const double* G = f.features.get();  // rows of 15 features and the bias
    // Gathers the two coordinates of a sample, which lie 120 entries apart in x, into adjacent
    // values for kernelValue.
    auto rowOf = [&](int64_t i) {
        return std::vector<double>{r.x[static_cast<size_t>(i)], r.x[static_cast<size_t>(i + 120)]};
    };
    std::vector<double> w(15);
    // Arbitrary fixed weights from -0.6 to 0.8, so both signs take part in the sums.
    for (int64_t s = 0; s < 15; ++s) w[static_cast<size_t>(s)] = 0.1 * static_cast<double>(s) - 0.6;
    // With k_S(x) = L phi(x), beta.k_S(x) = w^T L^-1 L phi(x) = w.phi(x). Prediction can therefore
    // use kernel values against the landmarks without forming phi.
    const std::vector<double> beta = landmarkCoefficients(f.L, f.m, w.data());
    for (int64_t i = 0; i < 120; ++i) {
        double viaPhi = 0.0, viaBeta = 0.0;
        for (int64_t s = 0; s < 15; ++s) {
            // Maps landmark s to its row among the training samples; the factor's features are
            // indexed by sample, not by landmark.
            const int64_t j = f.landmarks[static_cast<size_t>(s)];
            const std::vector<double> a = rowOf(i), b = rowOf(j);
            double gg = 0.0;
            // Stops before entry 15, the bias, which is not part of the kernel.
            for (int64_t t = 0; t < 15; ++t) gg += G[16 * i + t] * G[16 * j + t];
            const double kij = kernelValue(k, a.data(), b.data(), 2);
            // Every sample is paired with every landmark. Pairs without a landmark are left out,
            // since a truncated factor only approximates those.
            EXPECT_NEAR(gg, kij, 1e-12);
            viaPhi += w[static_cast<size_t>(s)] * G[16 * i + s];
            viaBeta += beta[static_cast<size_t>(s)] * kij;
        }
        EXPECT_NEAR(viaPhi, viaBeta, 1e-9);
        EXPECT_EQ(G[16 * i + 15], 1.0) << "the bias entry";
    }
}

TEST(KernelModel, ThroughTheCInterface) {
    const Rings r = rings(200, 2, 10);
    mfData* data = nullptr;
    ASSERT_EQ(mfDataCreate(200, 2, r.x.data(), MF_COLUMN_MAJOR, &data), MF_OK);
    ASSERT_EQ(mfDataSetLabels(data, r.labels.data()), MF_OK);
    // A second-version record knows nothing of kernel models: whatever follows it in
    // memory, it trains the linear model.
    unsigned char block[sizeof(mfParams)];
    // If training looked past the second-version size for kernel fields it would read 0xAB bytes,
    // which are nonzero, and the linear checks below would fail.
    std::memset(block, 0xAB, sizeof block);
    auto* second = reinterpret_cast<mfParams*>(block);
    mfParamsInitSize(second, MF_PARAMS_SIZE_V2);
    mfModel* linear = nullptr;
    ASSERT_EQ(mfTrain(data, second, nullptr, &linear), MF_OK) << mfLastMessage();
    mfModelInfo info{};
    // The caller states the record's size before the call; the same record is reused for the
    // kernel model further down.
    info.size = sizeof info;
    ASSERT_EQ(mfModelGetInfo(linear, &info), MF_OK);
    EXPECT_EQ(info.kernelModel, 0);
    // Refused because of the kind of model, even though no output is requested.
    EXPECT_EQ(mfModelGetLandmarks(linear, nullptr, nullptr, nullptr, nullptr), MF_INVALID_ARGUMENT);

    mfParams params;
    mfParamsInit(&params);
    EXPECT_EQ(params.size, static_cast<uint32_t>(MF_PARAMS_SIZE_V4));
    EXPECT_EQ(params.kernelModel, 0);
    EXPECT_EQ(params.landmarks, MF_LANDMARKS_AUTO);
    params.kernelModel = 1;
    params.landmarks = 20;
    params.landmarkChoice = MF_LANDMARKS_UNIFORM;
    params.seed = 3;
    mfModel* model = nullptr;
    ASSERT_EQ(mfTrain(data, &params, nullptr, &model), MF_OK) << mfLastMessage();
    ASSERT_EQ(mfModelGetInfo(model, &info), MF_OK);
    EXPECT_EQ(info.kernelModel, 1);
    EXPECT_EQ(info.solver, MF_SOLVER_LINEARIZED);
    EXPECT_EQ(info.kernel, MF_KERNEL_RBF);
    EXPECT_EQ(info.landmarkChoice, MF_LANDMARKS_UNIFORM);
    EXPECT_EQ(info.nLandmarks, 20);
    // An rbf kernel of a sample with itself is 1, so 200 samples give exactly 200.
    EXPECT_EQ(info.kernelTrace, 200.0);
    EXPECT_GT(info.residualTrace, 0.0);
    EXPECT_LT(info.residualTrace, info.kernelTrace);
    // 20 landmarks of 2 features need 40 values; two classes make one machine, hence one
    // intercept.
    std::vector<double> vectors(40), coefficients(20), intercept(1);
    std::vector<int64_t> indices(20);
    ASSERT_EQ(mfModelGetLandmarks(model, vectors.data(), coefficients.data(), intercept.data(), indices.data()),
              MF_OK);
    const std::vector<int64_t> order = seededOrder(200, 3);
    EXPECT_EQ(indices, std::vector<int64_t>(order.begin(), order.begin() + 20));
    ASSERT_GT(info.nSupport, 0);
    std::vector<int64_t> support(static_cast<size_t>(info.nSupport));
    ASSERT_EQ(mfModelGetSupportIndices(model, support.data()), MF_OK);
    // Strictly ascending also means free of duplicates, and the walk through the samples below
    // depends on it.
    for (size_t k = 1; k < support.size(); ++k) EXPECT_LT(support[k - 1], support[k]);
    // Two features of variance 1 give 1 / (2 * 1) = 0.5.
    EXPECT_NEAR(info.gamma, 0.5, 1e-12) << "gamma scale: 1 / (p var) of standardised features";
    // Every sample off the support is beyond the margin.
    std::vector<double> f(200);
    ASSERT_EQ(mfDecisionValues(model, data, 1, f.data()), MF_OK);
    // Walks samples and support indices together: next moves on only when its index is met, so one
    // pass tells which samples are off the support.
    size_t next = 0;
    for (int64_t i = 0; i < 200; ++i) {
        // Label 1 counts as +1 and label 0 as -1, so a positive margin means the sample is on its
        // correct side.
        const double margin = (r.labels[static_cast<size_t>(i)] > 0.5 ? 1.0 : -1.0) * f[static_cast<size_t>(i)];
        const bool listed = next < support.size() && support[next] == i;
        if (listed) ++next;
        if (!listed) {
            // The slack of 1e-6 allows for the solver stopping at a tolerance instead of the exact
            // optimum.
            EXPECT_GT(margin, 1.0 - 1e-6) << "sample " << i;
        }
    }
    // The weights belong to no feature of the data: refused, and so are support vectors.
    EXPECT_EQ(mfModelGetWeights(model, nullptr, nullptr), MF_INVALID_ARGUMENT);
    EXPECT_EQ(mfModelGetSupport(model, nullptr, nullptr, nullptr), MF_INVALID_ARGUMENT);
    // Reads the message of the call just above, so no other interface call may come between; the
    // refusal names the function to use instead.
    EXPECT_NE(std::string(mfLastMessage()).find("mfModelGetLandmarks"), std::string::npos);
    params.landmarks = -5;
    mfModel* none = nullptr;
    EXPECT_EQ(mfTrain(data, &params, nullptr, &none), MF_INVALID_ARGUMENT);
    // A refused training must leave the output handle null, so there is nothing to free for it.
    EXPECT_EQ(none, nullptr);
    mfModelFree(model);
    mfModelFree(linear);
    mfDataFree(data);
}

}  // namespace
}  // namespace marginfit::train
