// The solvers' fused passes against their definition: each product is the toolkit's
// reference matrix-vector loop and each square sum its reference sum of squares, on
// every path (the fused reference loops included), compared as bits with a NaN
// matching any NaN. The products taken from the columns of a row-scaled matrix must
// be those of its scaled transpose, formed here. Shapes reach every lane,
// column-group, row-block and column-chunk tail; values expose a reordered or
// contracted sum, a sum started from its first term and a term rounded in another
// order.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "linalg/kernels/dispatch.h"
#include "linalg/kernels/fused.h"
#include "linalg/kernels/kernels.h"
#include "support/support.h"
#include "support/values.h"

namespace marginfit::kernels {
namespace {

using test::bitsOf;
using test::fromBits;
using test::NanMatch;
using test::SameBits;

using test::Buffer;
using test::fill;
using test::kAllValues;
using test::kEps;
using test::kUnwrittenBits;
using test::nameOf;
using test::Values;

// Which products are stored; the rest are formed only for their square sums.
enum class Stored { All, None, FirstOnly, AllWithoutSquares };

struct Shape {
    int64_t rows, cols;
};

std::vector<Shape> shapes() {
    const int64_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100};
    std::vector<Shape> out;
    for (int64_t r : sizes)
        for (int64_t c : sizes) out.push_back({r, c});
    // Across the row blocks of the pass, and long rows of many column groups; as the
    // transposes the column pass reads, across its column chunks, and its row blocks
    // with and without a tail of rows; six columns past the last whole group, alone
    // and across a row block; the column pass over columns 1024 doubles apart, which
    // it reads fewer at a time.
    for (Shape s : {Shape{513, 3},
                    {20, 1024},
                    {1100, 9},
                    {1025, 1},
                    {3, 1000},
                    {1, 777},
                    {520, 41},
                    {130, 5},
                    {9, 8195},
                    {67, 8196},
                    {569, 30},
                    {8200, 14}})
        out.push_back(s);
    return out;
}

class FusedKernelsAgree : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        passes_ = fusedTableFor(GetParam());
        if (passes_ == nullptr) GTEST_SKIP() << pathName(GetParam()) << " is not available here";
    }

    // One call of `count` products on mat (rows x cols), against the toolkit's
    // reference loops; or, when `columns` is given, of the same products taken from
    // the columns of `columns` (cols x rows) scaled by `scale`, mat being its scaled
    // transpose.
    void check(int64_t rows, int64_t cols, const double* mat, int count,
               const std::vector<std::vector<double>>& vecs, Stored stored, int offset, const std::string& what,
               const double* columns = nullptr, const double* scale = nullptr) {
        if (failures_ >= 5) return;
        const Table& ref = referenceTable();
        std::vector<double> expectedSquares(count);
        std::vector<std::vector<double>> expected(count, std::vector<double>(rows));
        for (int k = 0; k < count; ++k) {
            ref.matVec(rows, cols, mat, vecs[k].data(), expected[k].data());
            expectedSquares[k] = ref.sumSquares(rows, expected[k].data());
        }

        std::vector<Buffer> outs;
        outs.reserve(count);
        for (int k = 0; k < count; ++k) outs.emplace_back(rows, offset);
        const double* vecPtrs[kMaxPassProducts];
        double* outPtrs[kMaxPassProducts];
        for (int k = 0; k < count; ++k) {
            vecPtrs[k] = vecs[k].data();
            const bool keep = stored == Stored::All || stored == Stored::AllWithoutSquares ||
                              (stored == Stored::FirstOnly && k == 0);
            outPtrs[k] = keep ? outs[k].data() : nullptr;
        }
        Buffer squares(count, 0);
        double* squaresOut = stored == Stored::AllWithoutSquares ? nullptr : squares.data();
        if (columns != nullptr)
            passes_->scaledColumnDots(cols, rows, columns, scale, count, vecPtrs, outPtrs, squaresOut);
        else
            passes_->matVecs(rows, cols, mat, count, vecPtrs, outPtrs, squaresOut);

        std::string problem;
        for (int k = 0; k < count && problem.empty(); ++k) {
            if (outPtrs[k] != nullptr) {
                const auto same = SameBits(expected[k], outs[k].values(), NanMatch::AnyNan);
                if (!same) problem = "product " + std::to_string(k) + ": " + same.message();
            }
            if (!outs[k].guardIntact()) problem = "wrote past product " + std::to_string(k);
        }
        if (problem.empty() && stored != Stored::AllWithoutSquares) {
            const auto same = SameBits(expectedSquares, squares.values(), NanMatch::AnyNan);
            if (!same) problem = "square sums: " + std::string(same.message());
            if (!squares.guardIntact()) problem = "wrote past the square sums";
        }
        if (stored == Stored::AllWithoutSquares &&
            !SameBits(std::vector<double>(count, fromBits(kUnwrittenBits)), squares.values()))
            problem = "wrote square sums nobody asked for";
        if (!problem.empty()) {
            ++failures_;
            ADD_FAILURE() << pathName(GetParam()) << " " << what << ": " << problem;
        }
    }

    const FusedTable* passes_ = nullptr;
    int failures_ = 0;
    std::mt19937_64 rng_{20240917};
};

// Which pass forms the products: matVecs over the matrix, or scaledColumnDots over
// the columns of a matrix whose scaled transpose it is.
enum class Pass { OverMatrix, OverScaledColumns };

TEST_P(FusedKernelsAgree, MatrixVectorProducts) {
    const Stored storedCases[] = {Stored::All, Stored::None, Stored::FirstOnly, Stored::AllWithoutSquares};
    for (Pass pass : {Pass::OverMatrix, Pass::OverScaledColumns})
        for (Values set : kAllValues)
            for (Shape s : shapes()) {
                // The largest shapes only for what blocking could break: the order of
                // a sum, and a sum resumed as if it were started.
                if (s.rows * s.cols > 100000 && set != Values::Random && set != Values::SignedZeros) continue;
                const int offset = static_cast<int>((s.rows + s.cols) % 2);
                const auto size = static_cast<std::size_t>(s.rows * s.cols);
                Buffer mat(size, offset);
                // The column pass reads `columns` (cols x rows) and `scale`; mat is then
                // their scaled transpose, mat(j, i) = columns(i, j) * scale[i].
                Buffer columns(pass == Pass::OverScaledColumns ? size : 0, offset);
                Buffer scale(pass == Pass::OverScaledColumns ? static_cast<std::size_t>(s.cols) : 0, offset);
                if (pass == Pass::OverMatrix) {
                    fill(mat.data(), size, set, rng_);
                } else {
                    fill(columns.data(), size, set, rng_);
                    fill(scale.data(), static_cast<std::size_t>(s.cols), set, rng_);
                    for (int64_t i = 0; i < s.cols; ++i)
                        for (int64_t j = 0; j < s.rows; ++j)
                            mat.data()[j + s.rows * i] = columns.data()[i + s.cols * j] * scale.data()[i];
                }
                std::vector<std::vector<double>> vecs(kMaxPassProducts, std::vector<double>(s.cols));
                for (auto& v : vecs) fill(v.data(), v.size(), set, rng_);
                for (int count = 1; count <= kMaxPassProducts; ++count)
                    for (Stored stored : storedCases)
                        check(s.rows, s.cols, mat.data(), count, vecs, stored, 1 - offset,
                              std::string(pass == Pass::OverMatrix ? "" : "column pass, ") +
                                  std::to_string(count) + " products of " + std::to_string(s.rows) + "x" +
                                  std::to_string(s.cols) + ", " + nameOf(set) + ", stored case " +
                                  std::to_string(static_cast<int>(stored)),
                              pass == Pass::OverScaledColumns ? columns.data() : nullptr, scale.data());
            }
}

// A pass through a matrix block of rows by block of rows: each block's rows of its
// product (matVecRows), and each block's terms of the column dots resumed from the
// block before (scaledColumnDotsRows), must leave the whole products' bits, whatever
// the blocks; the sums start as unwritten doubles, so a first block that resumes
// shows, and signed zeros show a later block that starts again from +0.0. Each shape
// is taken as p x n, n rows of X split into blocks.
TEST_P(FusedKernelsAgree, BlocksOfRowsGiveTheWholeProducts) {
    const Table& ref = referenceTable();
    for (Values set : kAllValues)
        for (Shape s : shapes()) {
            if (s.rows * s.cols > 100000 && set != Values::Random && set != Values::SignedZeros) continue;
            const int64_t p = s.rows;
            const int64_t n = s.cols;
            const int offset = static_cast<int>((n + p) % 2);
            const auto size = static_cast<std::size_t>(n * p);
            std::vector<double> X(size), scale(n), w(p), Dt(size);
            fill(X.data(), size, set, rng_);
            fill(scale.data(), scale.size(), set, rng_);
            fill(w.data(), w.size(), set, rng_);
            for (int64_t i = 0; i < n; ++i)
                for (int64_t j = 0; j < p; ++j) Dt[j + p * i] = X[i + n * j] * scale[i];
            std::vector<std::vector<double>> vecs(kMaxPassProducts, std::vector<double>(n));
            for (auto& v : vecs) fill(v.data(), v.size(), set, rng_);
            std::vector<double> margins(n);
            ref.matVec(n, p, X.data(), w.data(), margins.data());
            std::vector<std::vector<double>> dots(kMaxPassProducts, std::vector<double>(p));
            for (int k = 0; k < kMaxPassProducts; ++k) ref.matVec(p, n, Dt.data(), vecs[k].data(), dots[k].data());

            for (int64_t block : {int64_t{1}, int64_t{3}, int64_t{8}, int64_t{37}, n}) {
                if (block == 0 || failures_ >= 5) continue;
                const std::string what = std::to_string(p) + "x" + std::to_string(n) + " in blocks of " +
                                         std::to_string(block) + ", " + nameOf(set);
                Buffer out(static_cast<std::size_t>(n), offset);
                for (int64_t i0 = 0; i0 < n; i0 += block)
                    passes_->matVecRows(n, std::min(block, n - i0), p, X.data() + i0, w.data(), out.data() + i0);
                if (!SameBits(margins, out.values(), NanMatch::AnyNan) || !out.guardIntact()) {
                    ++failures_;
                    ADD_FAILURE() << pathName(GetParam()) << " rows of the product, " << what << ": "
                                  << SameBits(margins, out.values(), NanMatch::AnyNan).message();
                }
                for (int count = 1; count <= kMaxPassProducts; ++count) {
                    std::vector<Buffer> sums;
                    sums.reserve(count);
                    double* sumPtrs[kMaxPassProducts];
                    for (int k = 0; k < count; ++k) {
                        sums.emplace_back(static_cast<std::size_t>(p), 1 - offset);
                        sumPtrs[k] = sums[k].data();
                    }
                    const double* vecPtrs[kMaxPassProducts];
                    for (int64_t i0 = 0; i0 == 0 || i0 < n; i0 += block) {
                        for (int k = 0; k < count; ++k) vecPtrs[k] = vecs[k].data() + i0;
                        passes_->scaledColumnDotsRows(n, std::min(block, n - i0), p, X.data() + i0,
                                                      scale.data() + i0, count, vecPtrs, sumPtrs, i0 > 0,
                                                      std::max<int64_t>(0, std::min(block, n - i0 - block)));
                    }
                    for (int k = 0; k < count; ++k) {
                        const auto same = SameBits(dots[k], sums[k].values(), NanMatch::AnyNan);
                        if (!same || !sums[k].guardIntact()) {
                            ++failures_;
                            ADD_FAILURE() << pathName(GetParam()) << " column dots " << k << " of " << count
                                          << ", " << what << ": " << same.message();
                            break;
                        }
                    }
                }
            }
        }
}

// Where the split step writes residual + u for a gradient step; without it, the
// exact step's argument goes to an array of its own.
enum class GradArg { None, OverProduct, OwnArray };

// What one split step left: the six arrays it writes (change, slack, surplus, u,
// gradArg, exactArg), the three chains and the flag.
struct SplitOutcome {
    std::vector<std::vector<double>> arrays;
    std::vector<double> sums;
    bool moved;
    bool guardsIntact;
};

// The step over n samples of the given inputs (product, y, threshold, slack, surplus,
// u), each in storage of its own at `offset`, the chains resumed from `start` and the
// flag from movedBefore.
SplitOutcome runSplit(const Table& table, int64_t n, int offset, const std::vector<std::vector<double>>& inputs,
                      bool thresholds, GradArg grad, const std::vector<double>& start, bool movedBefore) {
    const auto size = static_cast<std::size_t>(n);
    std::vector<Buffer> in;
    for (const auto& v : inputs) {
        in.emplace_back(size, offset);
        std::copy(v.begin(), v.end(), in.back().data());
    }
    Buffer change(size, 1 - offset), own(size, offset), exact(size, 1 - offset);
    double* exactArg = grad == GradArg::None ? exact.data() : nullptr;
    double* gradArg = grad == GradArg::None ? nullptr : grad == GradArg::OverProduct ? in[0].data() : own.data();
    SplitRun run{.product = in[0].data(),
                 .y = in[1].data(),
                 .threshold = thresholds ? in[2].data() : nullptr,
                 .thresholdValue = -0.25,
                 .floor = 0.0,
                 .slack = in[3].data(),
                 .surplus = in[4].data(),
                 .u = in[5].data(),
                 .change = change.data(),
                 .gradArg = gradArg,
                 .exactArg = exactArg,
                 .residualSquares = start[0],
                 .marginSquares = start[1],
                 .splitSquares = start[2],
                 .moved = movedBefore};
    table.splitStep(n, run);
    SplitOutcome out{{change.values(), in[3].values(), in[4].values(), in[5].values(),
                      gradArg == nullptr ? std::vector<double>{} : std::vector<double>(gradArg, gradArg + n),
                      exactArg == nullptr ? std::vector<double>{} : exact.values()},
                     {run.residualSquares, run.marginSquares, run.splitSquares},
                     run.moved,
                     true};
    for (const Buffer* b : {&change, &own, &exact, &in[0], &in[1], &in[2], &in[3], &in[4], &in[5]})
        out.guardsIntact = out.guardsIntact && b->guardIntact();
    return out;
}

// The split step of the linear solvers is the reference step element by element and
// in its three chains, resumed from where a block before left them, with lane tails,
// weighted and unweighted thresholds, clamps at their floor and residual + u written
// over the product.
TEST_P(FusedKernelsAgree, SplitStepIsTheReferenceStep) {
    const int64_t sizes[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 100, 569};
    const std::vector<double> starts[] = {{0.0, 0.0, 0.0}, {1.5, 0x1p-30, 3.0}};
    for (Values set : kAllValues)
        for (int64_t n : sizes)
            for (int variant = 0; variant < 6 && failures_ < 5; ++variant) {
                const bool thresholds = variant % 2 == 1;
                const auto grad = static_cast<GradArg>(variant / 2);
                const int offset = static_cast<int>(n % 2);
                std::vector<std::vector<double>> inputs(6, std::vector<double>(static_cast<std::size_t>(n)));
                for (auto& v : inputs) fill(v.data(), v.size(), set, rng_);
                // Every third margin exactly 1.0, so that shifted is u and the clamps
                // meet their floor, or a threshold, with signed zeros and NaNs.
                for (int64_t i = 0; i < n; i += 3) inputs[0][i] = inputs[1][i] = 1.0;
                const std::vector<double>& start = starts[variant % 2];
                const bool movedBefore = variant == 5;
                const SplitOutcome want = runSplit(referenceTable(), n, offset, inputs, thresholds, grad, start,
                                                   movedBefore);
                const SplitOutcome got = runSplit(*passes_, n, offset, inputs, thresholds, grad, start,
                                                  movedBefore);
                const std::string what = std::to_string(n) + " samples, " + nameOf(set) + ", variant " +
                                         std::to_string(variant);
                std::string problem;
                const char* names[] = {"change", "slack", "surplus", "u", "residual + u", "exact argument"};
                for (size_t k = 0; k < want.arrays.size() && problem.empty(); ++k) {
                    const auto same = SameBits(want.arrays[k], got.arrays[k], NanMatch::AnyNan);
                    if (!same) problem = std::string(names[k]) + ": " + same.message();
                }
                const auto sums = SameBits(want.sums, got.sums, NanMatch::AnyNan);
                if (problem.empty() && !sums) problem = std::string("square sums: ") + sums.message();
                if (problem.empty() && want.moved != got.moved) problem = "moved differs";
                if (problem.empty() && !got.guardsIntact) problem = "wrote past an array";
                if (!problem.empty()) {
                    ++failures_;
                    ADD_FAILURE() << pathName(GetParam()) << " split step, " << what << ": " << problem;
                }
            }
}

// At a fixed point (margin 1.0, every state +0.0, a negative threshold) the step moves
// nothing, unless one u is -0.0, which it turns into +0.0: equal as doubles, still a
// move, in any lane or in the tail.
TEST_P(FusedKernelsAgree, SplitStepSeesAMoveOfAnyBitInAnyLane) {
    for (int64_t n : {int64_t{1}, int64_t{7}, int64_t{8}, int64_t{16}, int64_t{19}})
        for (int64_t at = -1; at < n; ++at) {
            std::vector<std::vector<double>> inputs = {std::vector<double>(n, 0.5),  std::vector<double>(n, 2.0),
                                                       std::vector<double>(n, -1.0), std::vector<double>(n, 0.0),
                                                       std::vector<double>(n, 0.0),  std::vector<double>(n, 0.0)};
            if (at >= 0) inputs[5][at] = -0.0;
            for (bool thresholds : {false, true}) {
                const SplitOutcome got = runSplit(*passes_, n, 0, inputs, thresholds, GradArg::None,
                                                  {0.0, 0.0, 0.0}, false);
                EXPECT_EQ(got.moved, at >= 0) << pathName(GetParam()) << ", " << n << " samples, -0.0 at " << at;
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Paths, FusedKernelsAgree,
                         ::testing::Values(Path::Reference, Path::Portable, Path::Avx2, Path::Avx512),
                         [](const ::testing::TestParamInfo<Path>& p) { return std::string(pathName(p.param)); });

// The passes follow the toolkit's path: forcing one forces both.
TEST(FusedDispatch, FollowsTheToolkitsPath) {
    for (Path path : {Path::Reference, Path::Portable, Path::Avx2, Path::Avx512}) {
        if (!forcePath(path)) {
            EXPECT_EQ(fusedTableFor(path), nullptr) << pathName(path);
            continue;
        }
        EXPECT_EQ(&fusedActive(), fusedTableFor(path)) << pathName(path);
    }
    resetPath();
    EXPECT_EQ(&fusedActive(), fusedTableFor(activePath()));
    EXPECT_EQ(fusedTableFor(Path::Reference), &fusedReferenceTable());
}

}  // namespace
}  // namespace marginfit::kernels
