// Polished linear machines: certified optima on problems whose optimum is known.
#include <gtest/gtest.h>

#include <marginfit_train.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "train/certify.h"
#include "train/fit.h"
#include "train/machine.h"
#include "train/polish.h"
#include "train/prepare.h"

namespace marginfit::train {
namespace {

// A binary problem on prepared rows z_i (no further scaling or bias).
struct Problem {
    std::string name;
    int64_t n = 0, P = 0;
    std::vector<double> Z;  // n x P, column-major
    std::vector<double> y;
    double C = 1.0;
};

Problem fromRows(std::string name, const std::vector<std::vector<double>>& rows, std::vector<double> y, double C) {
    Problem p;
    p.name = std::move(name);
    p.n = static_cast<int64_t>(rows.size());
    p.P = static_cast<int64_t>(rows[0].size());
    p.Z.resize(static_cast<size_t>(p.n * p.P));
    for (int64_t i = 0; i < p.n; ++i)
        for (int64_t j = 0; j < p.P; ++j)
            p.Z[static_cast<size_t>(i + p.n * j)] = rows[static_cast<size_t>(i)][static_cast<size_t>(j)];
    p.y = std::move(y);
    p.C = C;
    return p;
}

// The bundled breast-cancer data, standardised, with a bias column; labels by class.
Problem cancer(double C, int64_t keepPositives = -1) {
    std::ifstream in(std::string(MARGINFIT_DATA_DIR) + "/breast_cancer.csv");
    std::string line;
    std::getline(in, line);
    std::vector<std::vector<double>> rows;
    std::vector<double> y;
    int64_t positives = 0;
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string field;
        std::getline(fields, field, ',');
        const bool positive = field == "malignant";
        if (positive && keepPositives >= 0 && positives >= keepPositives) continue;
        positives += positive ? 1 : 0;
        y.push_back(positive ? 1.0 : -1.0);
        rows.emplace_back();
        while (std::getline(fields, field, ',')) rows.back().push_back(std::stod(field));
    }
    const size_t n = rows.size(), p = rows[0].size();
    for (size_t j = 0; j < p; ++j) {
        double mean = 0, var = 0;
        for (const auto& r : rows) mean += r[j];
        mean /= static_cast<double>(n);
        for (const auto& r : rows) var += (r[j] - mean) * (r[j] - mean);
        const double sd = std::sqrt(var / static_cast<double>(n));
        for (auto& r : rows) r[j] = sd > 0 ? (r[j] - mean) / sd : 0.0;
    }
    for (auto& r : rows) r.push_back(1.0);
    return fromRows(keepPositives >= 0 ? "cancer, few positives" : "cancer C=" + std::to_string(C), rows, y, C);
}

// The optimum by a plain dual coordinate descent, independent of the polish, run until
// no projected gradient exceeds 1e-13: its weights and primal objective.
double referenceObjective(const Problem& p) {
    const int64_t n = p.n, P = p.P;
    std::vector<double> w(static_cast<size_t>(P), 0.0), a(static_cast<size_t>(n), 0.0);
    auto d = [&](int64_t i, int64_t j) {
        return p.y[static_cast<size_t>(i)] * p.Z[static_cast<size_t>(i + n * j)];
    };
    for (int sweep = 0; sweep < 2000000; ++sweep) {
        double worst = 0;
        for (int64_t i = 0; i < n; ++i) {
            double g = -1.0, q = 0.0;
            for (int64_t j = 0; j < P; ++j) {
                g += d(i, j) * w[static_cast<size_t>(j)];
                q += d(i, j) * d(i, j);
            }
            double& ai = a[static_cast<size_t>(i)];
            const double pg = ai <= 0 ? std::min(g, 0.0) : (ai >= p.C ? std::max(g, 0.0) : g);
            worst = std::max(worst, std::fabs(pg));
            if (pg == 0.0 || q == 0.0) continue;
            const double next = std::clamp(ai - g / q, 0.0, p.C);
            for (int64_t j = 0; j < P; ++j) w[static_cast<size_t>(j)] += (next - ai) * d(i, j);
            ai = next;
        }
        if (worst <= 1e-13) break;
    }
    double ww = 0, hinge = 0;
    for (double v : w) ww += v * v;
    for (int64_t i = 0; i < n; ++i) {
        double m = 0;
        for (int64_t j = 0; j < P; ++j) m += d(i, j) * w[static_cast<size_t>(j)];
        hinge += std::max(0.0, 1.0 - m);
    }
    return 0.5 * ww + p.C * hinge;
}

MachineResult solve(const Problem& p, Solver solver, const SolveSettings& base = {}) {
    std::vector<double> gram = gramMatrix(p.Z.data(), p.n, p.P);
    LinearShared shared{p.n, p.P, p.Z.data(), &gram, largestEigenvalueGram(p.Z.data(), p.n, p.P)};
    SolveSettings s = base;
    s.solver = solver;
    s.C = p.C;
    return solveLinear(shared, p.y, s, {}, {}, 0);
}

std::vector<Problem> knownOptima() {
    std::vector<Problem> table;
    // Two mirrored points in one dimension: w* = min(2 C a, 1 / a).
    table.push_back(fromRows("mirrored pair, margin", {{2.0}, {-2.0}}, {1, -1}, 1.0));
    table.push_back(fromRows("mirrored pair, inside", {{0.5}, {-0.5}}, {1, -1}, 0.5));
    // Orthogonal samples, C above the solution's alpha = 1: every sample on the margin.
    table.push_back(fromRows("all on the margin", {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, {1, -1, 1}, 10.0));
    // Separable clouds with C large: a hard margin.
    std::vector<std::vector<double>> rows;
    std::vector<double> y;
    for (int i = 0; i < 40; ++i) {
        const double t = 0.37 * i, s = i % 2 == 0 ? 1.0 : -1.0;
        rows.push_back({s * (1.5 + std::fmod(t, 1.0)), std::sin(t), 1.0});
        y.push_back(s);
    }
    table.push_back(fromRows("separable, C = 1000", rows, y, 1000.0));
    // Each sample twice with opposite labels, plus a few clean ones.
    rows.clear();
    y.clear();
    for (int i = 0; i < 15; ++i) {
        const std::vector<double> r{std::cos(1.3 * i), std::sin(0.7 * i), 1.0};
        rows.push_back(r);
        y.push_back(1.0);
        rows.push_back(r);
        y.push_back(-1.0);
    }
    for (int i = 0; i < 6; ++i) {
        rows.push_back({2.0 + i, 0.5, 1.0});
        y.push_back(i % 3 == 0 ? -1.0 : 1.0);
    }
    table.push_back(fromRows("duplicates with opposite labels", rows, y, 1.0));
    for (double C : {0.1, 1.0, 10.0}) table.push_back(cancer(C));
    table.push_back(cancer(1.0, 3));  // one class tiny: 3 of 360
    return table;
}

TEST(Polish, CertifiesTheKnownOptimumForBothSolvers) {
    for (const Problem& p : knownOptima()) {
        double reference = referenceObjective(p);
        if (p.name == "mirrored pair, margin" || p.name == "mirrored pair, inside") {
            const double a = std::fabs(p.Z[0]), w = std::min(2.0 * p.C * a, 1.0 / a);
            reference = 0.5 * w * w + 2.0 * p.C * std::max(0.0, 1.0 - a * w);
        }
        for (Solver solver : {Solver::Linear, Solver::Linearized}) {
            SCOPED_TRACE(p.name + ", " + solverName(solver));
            const MachineResult r = solve(p, solver);
            EXPECT_LE(r.gap, 1e-9);
            EXPECT_TRUE(r.gapReached);
            EXPECT_FALSE(r.limitReached);
            EXPECT_NEAR(r.objective, reference, 1e-9 * reference);
            // The reported objective is the returned weights' own.
            std::vector<double> Dt = labelScaledTranspose(p.Z.data(), p.n, p.P, p.y.data());
            std::vector<double> zeros(static_cast<size_t>(p.n), 0.0);
            EXPECT_EQ(certify(LabelledRows::dense(Dt.data(), p.n, p.P), r.coef.data(), zeros.data(), p.C, nullptr)
                          .primal,
                      r.objective);
        }
    }
}

TEST(Polish, WithoutPolishAdmmAloneStopsAtItsLooserTarget) {
    const Problem p = cancer(1.0);
    SolveSettings s;
    s.polish = false;
    s.gap = 5e-4;
    const MachineResult plain = solve(p, Solver::Linearized, s);
    const MachineResult polished = solve(p, Solver::Linearized);
    EXPECT_FALSE(plain.polished);
    EXPECT_GT(plain.gap, 1e-9);
    EXPECT_LE(plain.gap, 5e-4);
    EXPECT_TRUE(polished.polished);
    EXPECT_LT(polished.objective, plain.objective);
    EXPECT_LT(polished.iterations, plain.iterations);
}

TEST(Polish, AFailedFirstAttemptRecoversAtALaterCheckpoint) {
    // Noisy labels on many samples and few features: ADMM's first dual estimate puts
    // far more samples between the bounds than the 4 P a round the polish may move,
    // so the first checkpoint falls short; later ones certify the optimum.
    std::vector<std::vector<double>> rows;
    std::vector<double> y;
    uint64_t state = 12345;
    auto uniform = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) / 9007199254740992.0;
    };
    for (int i = 0; i < 4000; ++i) {
        const double a = uniform() * 2 - 1, b = uniform() * 2 - 1;
        rows.push_back({a, b, 1.0});
        y.push_back((a + 0.5 * b > 0) == (uniform() < 0.7) ? 1.0 : -1.0);
    }
    const Problem noisy = fromRows("noisy", rows, y, 1.0);
    WarmStart wrong;
    wrong.weights = {-3.0, 2.0, 0.5};
    std::vector<double> noGram;
    LinearShared shared{noisy.n, noisy.P, noisy.Z.data(), &noGram,
                        largestEigenvalueGram(noisy.Z.data(), noisy.n, noisy.P)};
    SolveSettings settings;
    const MachineResult r = solveLinear(shared, noisy.y, settings, wrong, {}, 0);
    EXPECT_GE(r.polishAttempts, 2);
    EXPECT_LE(r.gap, 1e-9);
    EXPECT_TRUE(r.polished);
    EXPECT_NEAR(r.objective, referenceObjective(noisy), 1e-9 * r.objective);

    const Problem p = cancer(10.0);
    // Started from nothing (alpha 0 everywhere, w 0) the sets are all wrong: the
    // violator rounds must find the margin themselves, or the polish says it failed.
    std::vector<double> Dt = labelScaledTranspose(p.Z.data(), p.n, p.P, p.y.data());
    std::vector<double> u(static_cast<size_t>(p.n), 0.0), w(static_cast<size_t>(p.P), 0.0);
    const PolishResult cold = polishLinear(LabelledRows::dense(Dt.data(), p.n, p.P), w.data(), u.data(), 1.0, p.C,
                                           1e-9, 1.0, 1e12);
    EXPECT_EQ(cold.certified, cold.certificate.gap <= 1e-9);
    const PolishResult none = polishLinear(LabelledRows::dense(Dt.data(), p.n, p.P), w.data(), u.data(), 1.0, p.C,
                                           1e-9, 1.0, 0.0);
    EXPECT_FALSE(none.certified);
    EXPECT_TRUE(none.w.empty());
}

TEST(Polish, AnUnreachableTargetKeepsTheBestCertifiedWeights) {
    // A target below rounding cannot be certified: the machine says so and keeps
    // weights whose gap is still tiny.
    const Problem p = cancer(1.0);
    SolveSettings s;
    s.gap = 1e-300;
    s.maxIter = 400;
    const MachineResult r = solve(p, Solver::Linear, s);
    EXPECT_FALSE(r.gapReached);
    EXPECT_LE(r.gap, 1e-9);
    EXPECT_GE(r.polishAttempts, 2);
}

// A first-version caller's records: the library writes no byte past them.
TEST(Polish, FirstVersionRecordsAreFilledAndReadWithinTheirSize) {
    unsigned char block[sizeof(mfParams) + 16];
    std::memset(block, 0xAB, sizeof block);
    auto* params = reinterpret_cast<mfParams*>(block);
    (mfParamsInit)(params);  // the first version's entry, as old binaries call it
    EXPECT_EQ(params->size, static_cast<uint32_t>(MF_PARAMS_SIZE_V1));
    for (size_t k = MF_PARAMS_SIZE_V1; k < sizeof block; ++k) ASSERT_EQ(block[k], 0xAB) << k;
    EXPECT_EQ(params->gap, MF_GAP_DEFAULT);

    mfParams current;
    mfParamsInit(&current);
    EXPECT_EQ(current.size, sizeof(mfParams));
    EXPECT_EQ(current.polish, 1);

    // Training from the first version's record polishes (the default of the field it
    // lacks), and a first-version info record receives its own bytes only.
    const double x[8] = {0.0, 1.0, 2.0, 3.0, 1.0, 0.0, 1.0, 0.0};  // 4 x 2, column-major
    const double labels[4] = {0, 0, 1, 1};
    mfData* data = nullptr;
    ASSERT_EQ(mfDataCreate(4, 2, x, MF_COLUMN_MAJOR, &data), MF_OK);
    ASSERT_EQ(mfDataSetLabels(data, labels), MF_OK);
    mfModel* model = nullptr;
    ASSERT_EQ(mfTrain(data, params, nullptr, &model), MF_OK) << mfLastMessage();
    unsigned char info[sizeof(mfModelInfo) + 8];
    std::memset(info, 0xCD, sizeof info);
    auto* first = reinterpret_cast<mfModelInfo*>(info);
    first->size = MF_MODEL_INFO_SIZE_V1;
    ASSERT_EQ(mfModelGetInfo(model, first), MF_OK);
    EXPECT_EQ(first->gap, 1e-9);
    for (size_t k = MF_MODEL_INFO_SIZE_V1; k < sizeof info; ++k) ASSERT_EQ(info[k], 0xCD) << k;
    mfMachineInfo machine{};
    machine.size = sizeof machine;
    ASSERT_EQ(mfModelGetMachine(model, 0, &machine), MF_OK);
    EXPECT_EQ(machine.polished, 1);
    EXPECT_LE(machine.gap, 1e-9);
    mfModelFree(model);
    mfDataFree(data);
}

}  // namespace
}  // namespace marginfit::train
