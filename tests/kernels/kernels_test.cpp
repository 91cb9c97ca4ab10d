// Every kernel path against the reference loops, compared as bits (a NaN matches any
// NaN, except for the transpose, which moves bits and must keep payloads), over
// shapes that reach every tail and block edge, misaligned storage, and values whose
// sums change with the order of the terms or with a fused multiply-add.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "linalg/kernels/dispatch.h"
#include "linalg/kernels/kernels.h"
#include "marginfit.h"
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

struct Input {
    Input(size_t n, int offset, Values set, std::mt19937_64& rng) : buffer(n, offset) {
        fill(buffer.data(), n, set, rng);
    }
    const double* data() { return buffer.data(); }
    Buffer buffer;
};

// ---- The differential harness -------------------------------------------------------

constexpr int64_t kSizes[] = {1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100};
constexpr int kOffsets[] = {0, 1};

class KernelsAgree : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        table_ = tableFor(GetParam());
        if (table_ == nullptr) GTEST_SKIP() << pathName(GetParam()) << " is not available here";
    }

    // Runs `call` with the reference table and the path's table into fresh outputs of
    // outSize doubles and compares them; stops reporting after a few failures.
    void expectAgree(size_t outSize, int offset, const std::string& what,
                     const std::function<void(const Table&, double*)>& call, NanMatch nan = NanMatch::AnyNan) {
        if (failures_ >= 5) return;
        Buffer expected(outSize, offset), actual(outSize, offset);
        call(referenceTable(), expected.data());
        call(*table_, actual.data());
        const auto same = SameBits(expected.values(), actual.values(), nan);
        const auto guard = actual.guardIntact();
        if (!same || !guard) {
            ++failures_;
            ADD_FAILURE() << pathName(GetParam()) << " " << what << ": "
                          << (!same ? same.message() : guard.message());
        }
    }

    static std::string shape(const char* kernel, Values set, int offset, std::initializer_list<int64_t> dims) {
        std::string s = std::string(kernel) + " ";
        const char* sep = "";
        for (int64_t d : dims) {
            s += sep + std::to_string(d);
            sep = "x";
        }
        return s + ", " + nameOf(set) + ", offset " + std::to_string(offset);
    }

    const Table* table_ = nullptr;
    int failures_ = 0;
    std::mt19937_64 rng_{20240611};
};

// Shapes of the row-by-column kernels: every pair of tail sizes, empty sides where a
// caller can pass them, and tall and wide matrices that cross the row blocks.
std::vector<std::pair<int64_t, int64_t>> matrixShapes(bool emptyRows, bool emptyCols) {
    std::vector<std::pair<int64_t, int64_t>> shapes;
    for (int64_t r : kSizes)
        for (int64_t c : kSizes) shapes.emplace_back(r, c);
    for (auto s : {std::pair<int64_t, int64_t>{2049, 3},
                   {4100, 9},
                   {1000, 1},
                   {3, 1000},
                   {1, 777},
                   {5, 700},
                   {2050, 17},
                   {130, 70},
                   {257, 131}})
        shapes.push_back(s);
    if (emptyRows) shapes.insert(shapes.end(), {{0, 1}, {0, 5}, {0, 100}});
    if (emptyCols) shapes.insert(shapes.end(), {{1, 0}, {7, 0}, {100, 0}});
    return shapes;
}

TEST_P(KernelsAgree, Elementwise) {
    using Binary = void (*)(int64_t, const double*, const double*, double*);
    const struct {
        const char* name;
        Binary Table::*slot;
    } ops[] = {{"add", &Table::add}, {"sub", &Table::sub}, {"mul", &Table::mul}};
    std::vector<int64_t> sizes(std::begin(kSizes), std::end(kSizes));
    sizes.insert(sizes.end(), {63, 65, 1000, 1027});
    for (Values set : kAllValues)
        for (int offset : kOffsets)
            for (int64_t n : sizes) {
                Input a(n, offset, set, rng_), b(n, 1 - offset, set, rng_);
                for (const auto& op : ops) {
                    expectAgree(n, offset, shape(op.name, set, offset, {n}),
                                [&](const Table& t, double* out) { (t.*op.slot)(n, a.data(), b.data(), out); });
                    // out may be either input.
                    expectAgree(n, offset, shape(op.name, set, offset, {n}) + ", out = a",
                                [&](const Table& t, double* out) {
                                    std::memcpy(out, a.data(), n * sizeof(double));
                                    (t.*op.slot)(n, out, b.data(), out);
                                });
                    expectAgree(n, offset, shape(op.name, set, offset, {n}) + ", out = b",
                                [&](const Table& t, double* out) {
                                    std::memcpy(out, b.data(), n * sizeof(double));
                                    (t.*op.slot)(n, a.data(), out, out);
                                });
                }
                for (double s : {-0.0, 3.0, 1.0 - kEps, std::numeric_limits<double>::infinity()}) {
                    expectAgree(n, offset, shape("scale", set, offset, {n}),
                                [&](const Table& t, double* out) { t.scale(n, a.data(), s, out); });
                    expectAgree(n, offset, shape("scale", set, offset, {n}) + ", out = a",
                                [&](const Table& t, double* out) {
                                    std::memcpy(out, a.data(), n * sizeof(double));
                                    t.scale(n, out, s, out);
                                });
                }
            }
}

TEST_P(KernelsAgree, Transpose) {
    for (Values set : {Values::Random, Values::NaNs, Values::SignedZeros, Values::Subnormals})
        for (int offset : kOffsets)
            for (const auto& rc : matrixShapes(false, false)) {
                const int64_t rows = rc.first, cols = rc.second;
                Input in(rows * cols, offset, set, rng_);
                // Moved, not computed: NaN payloads must survive.
                expectAgree(
                    rows * cols, 1 - offset, shape("transpose", set, offset, {rows, cols}),
                    [&](const Table& t, double* out) { t.transpose(rows, cols, in.data(), out); }, NanMatch::Bits);
            }
}

TEST_P(KernelsAgree, MatrixVectorProducts) {
    for (Values set : kAllValues)
        for (int offset : kOffsets) {
            for (const auto& rc : matrixShapes(false, true)) {
                const int64_t rows = rc.first, cols = rc.second;
                Input mat(rows * cols, offset, set, rng_), vec(cols, 1 - offset, set, rng_);
                expectAgree(rows, offset, shape("matVec", set, offset, {rows, cols}),
                            [&](const Table& t, double* out) {
                                t.matVec(rows, cols, mat.data(), vec.data(), out);
                            });
            }
            auto shapes = matrixShapes(true, false);
            // Past 16 MiB, and down columns a multiple of 512 doubles apart (or nearly),
            // the column sums take fewer columns at a time.
            if (set == Values::FmaSensitive || set == Values::SignedZeros) shapes.emplace_back(1030, 2049);
            shapes.insert(shapes.end(), {{512, 27}, {1023, 9}});
            for (const auto& rc : shapes) {
                const int64_t rows = rc.first, cols = rc.second;
                Input mat(rows * cols, offset, set, rng_), vec(rows, 1 - offset, set, rng_);
                expectAgree(cols, offset, shape("vecMat", set, offset, {rows, cols}),
                            [&](const Table& t, double* out) {
                                t.vecMat(rows, cols, mat.data(), vec.data(), out);
                            });
                expectAgree(cols, 1 - offset, shape("colSum", set, offset, {rows, cols}),
                            [&](const Table& t, double* out) { t.colSum(rows, cols, mat.data(), out); });
            }
        }
}

TEST_P(KernelsAgree, RowScale) {
    for (Values set : kAllValues)
        for (int offset : kOffsets)
            for (const auto& rc : matrixShapes(false, false)) {
                const int64_t rows = rc.first, cols = rc.second;
                Input mat(rows * cols, offset, set, rng_), vec(rows, 1 - offset, set, rng_);
                expectAgree(rows * cols, offset, shape("rowScale", set, offset, {rows, cols}),
                            [&](const Table& t, double* out) {
                                t.rowScale(rows, cols, vec.data(), mat.data(), out);
                            });
                // out may be mat.
                expectAgree(rows * cols, offset, shape("rowScale", set, offset, {rows, cols}) + ", out = mat",
                            [&](const Table& t, double* out) {
                                std::memcpy(out, mat.data(), rows * cols * sizeof(double));
                                t.rowScale(rows, cols, vec.data(), out, out);
                            });
            }
}

TEST_P(KernelsAgree, MatrixProduct) {
    struct Dims {
        int64_t m, n, p;
    };
    std::vector<Dims> dims;
    // Every panel height, cut or whole, on every path (up to 12 registers of 8 rows).
    std::vector<int64_t> rows(std::begin(kSizes), std::end(kSizes));
    rows.insert(rows.end(), {21, 23, 27, 38, 43, 47, 48, 49, 71, 80, 87, 95, 96});
    for (int64_t m : rows)
        for (int64_t n : {1, 2, 3, 5, 7, 13})
            for (int64_t p : {0, 1, 2, 7, 33}) dims.push_back({m, n, p});
    // Across the blocks of the inner index, of the rows and of the columns, so
    // partial sums are stored and resumed, cut panels too.
    for (Dims d : {Dims{65, 7, 257},
                   {130, 13, 300},
                   {9, 100, 513},
                   {200, 20, 130},
                   {64, 6, 256},
                   {1, 1, 600},
                   {50, 300, 130},
                   {97, 520, 65},
                   {300, 40, 200}})
        dims.push_back(d);
    for (Values set : kAllValues)
        for (int offset : kOffsets)
            for (const Dims& d : dims) {
                const int64_t m = d.m, n = d.n, p = d.p;
                Input left(m * p, offset, set, rng_), right(p * n, 1 - offset, set, rng_);
                expectAgree(m * n, offset, shape("matMul", set, offset, {m, n, p}),
                            [&](const Table& t, double* out) {
                                t.matMul(m, n, p, left.data(), right.data(), out);
                            });
            }
}

// The chains against their definition, written out here: every set takes the
// reference loops for them, so holding a set against the reference table would hold
// those loops against themselves. The reference table is checked beside the set.
TEST_P(KernelsAgree, Chains) {
    std::vector<int64_t> sizes(std::begin(kSizes), std::end(kSizes));
    sizes.insert(sizes.end(), {0, 63, 65, 1000, 1027});
    for (Values set : kAllValues)
        for (int offset : kOffsets)
            for (int64_t n : sizes) {
                Input a(n, offset, set, rng_), b(n, 1 - offset, set, rng_);
                const double* x = a.data();
                const double* z = b.data();
                // From +0.0, one rounded product at a time, in ascending order.
                std::vector<double> defined(3, 0.0);
                for (int64_t i = 0; i < n; ++i) {
                    defined[0] = defined[0] + x[i] * z[i];
                    defined[1] = defined[1] + x[i] * x[i];
                    defined[2] = defined[2] + x[i];
                }
                for (const Table* t : {table_, &referenceTable()}) {
                    if (failures_ >= 5) return;
                    const std::vector<double> got = {t->dot(n, x, z), t->sumSquares(n, x), t->sum(n, x)};
                    const auto same = SameBits(defined, got, NanMatch::AnyNan);
                    if (!same) {
                        ++failures_;
                        ADD_FAILURE() << (t == table_ ? pathName(GetParam()) : "reference") << " "
                                      << shape("dot, sumSquares, sum", set, offset, {n}) << ": " << same.message();
                    }
                }
            }
}

INSTANTIATE_TEST_SUITE_P(Paths, KernelsAgree, ::testing::Values(Path::Portable, Path::Avx2, Path::Avx512),
                         [](const ::testing::TestParamInfo<Path>& p) { return std::string(pathName(p.param)); });

// ---- The values can tell ----------------------------------------------------------

// The value sets must catch the faults the harness is for: a fused multiply-add, a
// sum started from its first term instead of +0.0, and a sum taken in another order.
// Each wrong matVec below has to differ from the reference on some shape.
TEST(KernelValues, ExposeFusionStartAndOrder) {
    using MatVec = std::function<void(int64_t, int64_t, const double*, const double*, double*)>;
    const MatVec fused = [](int64_t rows, int64_t cols, const double* m, const double* v, double* out) {
        for (int64_t i = 0; i < rows; ++i) {
            double s = 0.0;
            for (int64_t j = 0; j < cols; ++j) s = std::fma(m[i + rows * j], v[j], s);
            out[i] = s;
        }
    };
    const MatVec fromFirst = [](int64_t rows, int64_t cols, const double* m, const double* v, double* out) {
        for (int64_t i = 0; i < rows; ++i) {
            double s = m[i] * v[0];
            for (int64_t j = 1; j < cols; ++j) s = s + m[i + rows * j] * v[j];
            out[i] = s;
        }
    };
    const MatVec reversed = [](int64_t rows, int64_t cols, const double* m, const double* v, double* out) {
        for (int64_t i = 0; i < rows; ++i) {
            double s = 0.0;
            for (int64_t j = cols; j-- > 0;) s = s + m[i + rows * j] * v[j];
            out[i] = s;
        }
    };
    const struct {
        const char* name;
        MatVec wrong;
        Values set;
    } faults[] = {{"fused", fused, Values::FmaSensitive},
                  {"started at the first term", fromFirst, Values::SignedZeros},
                  {"reversed", reversed, Values::Cancelling}};
    std::mt19937_64 rng(7);
    for (const auto& fault : faults) {
        bool told = false;
        for (int64_t cols : {1, 2, 9}) {
            const int64_t rows = 16;
            std::vector<double> mat(rows * cols), vec(cols), expected(rows), actual(rows);
            fill(mat.data(), mat.size(), fault.set, rng);
            fill(vec.data(), vec.size(), fault.set, rng);
            referenceTable().matVec(rows, cols, mat.data(), vec.data(), expected.data());
            fault.wrong(rows, cols, mat.data(), vec.data(), actual.data());
            told = told || !SameBits(expected, actual);
        }
        EXPECT_TRUE(told) << "the " << nameOf(fault.set) << " values do not expose a sum " << fault.name;
    }
}

// ---- Dispatch -----------------------------------------------------------------------

class Dispatch : public ::testing::Test {
protected:
    void TearDown() override { resetPath(); }
};

TEST_F(Dispatch, ChoosesTheWidestSetTheCpuRuns) {
    resetPath();
    // AVX-512 before AVX2 where both run.
    const Path best = tableFor(Path::Avx512) != nullptr ? Path::Avx512
                      : tableFor(Path::Avx2) != nullptr ? Path::Avx2
                                                        : Path::Portable;
    EXPECT_EQ(activePath(), best);
    EXPECT_EQ(&active(), tableFor(best));
}

TEST_F(Dispatch, ForcedPathHoldsUntilReset) {
    ASSERT_TRUE(forcePath(Path::Reference));
    EXPECT_EQ(&active(), &referenceTable());
    ASSERT_TRUE(forcePath(Path::Portable));
    EXPECT_EQ(activePath(), Path::Portable);
    for (Path wide : {Path::Avx2, Path::Avx512}) {
        if (tableFor(wide) != nullptr) continue;
        EXPECT_FALSE(forcePath(wide)) << pathName(wide);
        EXPECT_EQ(activePath(), Path::Portable) << "a refused path must change nothing";
    }
    if (tableFor(Path::Avx512) != nullptr) {
        ASSERT_TRUE(forcePath(Path::Avx2)) << "a CPU with AVX-512 runs AVX2";
        EXPECT_EQ(activePath(), Path::Avx2);
        ASSERT_TRUE(forcePath(Path::Avx512));
        EXPECT_EQ(activePath(), Path::Avx512);
    }
    resetPath();
    EXPECT_NE(activePath(), Path::Reference);
}

// AVX-512 needs all four instruction groups and an OS that saves the opmask and ZMM
// registers; a missing XCR0 bit (an OS that saves only the AVX state, or none) means
// the AVX2 set.
TEST(Avx512Check, NeedsTheInstructionsAndTheSavedState) {
    const uint32_t f = 1u << 16, dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;
    const uint32_t all = f | dq | bw | vl | (1u << 5);  // with AVX2's bit beside them
    const uint64_t saved = 0xe7;                        // x87, SSE, AVX, opmask, ZMM
    EXPECT_TRUE(avx512Usable(all, true, saved));
    EXPECT_TRUE(avx512Usable(all, true, saved | (uint64_t{1} << 9) | (uint64_t{1} << 40)));
    for (uint32_t missing : {f, dq, bw, vl})
        EXPECT_FALSE(avx512Usable(all & ~missing, true, saved)) << std::hex << missing;
    for (int bit : {1, 2, 5, 6, 7})
        EXPECT_FALSE(avx512Usable(all, true, saved & ~(uint64_t{1} << bit))) << "XCR0 bit " << bit;
    EXPECT_FALSE(avx512Usable(all, true, 0x07)) << "an OS that saves only the AVX state";
    EXPECT_FALSE(avx512Usable(all, false, saved)) << "XCR0 cannot be read without OSXSAVE";
}

TEST_F(Dispatch, FirstCallsThatRaceAgree) {
    resetPath();
    std::atomic<bool> go{false};
    std::vector<const Table*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (auto& slot : seen)
        threads.emplace_back([&go, &slot] {
            while (!go.load()) {
            }
            slot = &active();
        });
    go = true;
    for (auto& t : threads) t.join();
    for (const Table* t : seen) EXPECT_EQ(t, seen[0]);
}

// ---- The tables ---------------------------------------------------------------------

// Each slot of a table by name, as an address, so that slots of different types compare.
std::vector<std::pair<std::string, uintptr_t>> slotsOf(const Table& table) {
#define MARGINFIT_SLOT_ENTRY(name) {#name, reinterpret_cast<uintptr_t>(table.name)},
    return {MARGINFIT_KERNEL_SLOTS(MARGINFIT_SLOT_ENTRY)};
#undef MARGINFIT_SLOT_ENTRY
}

// What the agreement tests cannot see, since every table gives the reference bits: a
// slot a set means to replace left at the reference loop (or null), or a path handed
// another set's table. Each set replaces every slot but those it names, with entries
// of its own.
TEST(Tables, EachSetReplacesItsSlotsWithItsOwn) {
    const std::set<std::string> chains = {"dot", "sumSquares", "sum"};
    const struct {
        Path path;
        std::set<std::string> keptFromReference;
    } sets[] = {{Path::Portable, chains}, {Path::Avx2, chains}, {Path::Avx512, chains}};

    const auto reference = slotsOf(referenceTable());
    for (const auto& [name, address] : reference) EXPECT_NE(address, 0u) << "reference." << name;
    std::vector<std::pair<Path, std::vector<std::pair<std::string, uintptr_t>>>> seen;
    for (const auto& set : sets) {
        const Table* table = tableFor(set.path);
        if (table == nullptr) continue;
        const auto slots = slotsOf(*table);
        for (size_t i = 0; i < slots.size(); ++i) {
            const auto& [name, address] = slots[i];
            SCOPED_TRACE(std::string(pathName(set.path)) + "." + name);
            if (set.keptFromReference.count(name) != 0) {
                EXPECT_EQ(address, reference[i].second);
                continue;
            }
            EXPECT_NE(address, 0u);
            EXPECT_NE(address, reference[i].second) << "still the reference loop";
            for (const auto& [other, otherSlots] : seen)
                EXPECT_NE(address, otherSlots[i].second) << "the same entry as " << pathName(other);
        }
        seen.emplace_back(set.path, slots);
    }
}

// ---- The exported toolkit under every path ----------------------------------------

// The shims call active(): forcing a path must change no result bit of an export.
class ExportsUnderEveryPath : public ::testing::TestWithParam<Path> {
protected:
    void SetUp() override {
        if (tableFor(GetParam()) == nullptr) GTEST_SKIP() << pathName(GetParam()) << " is not available here";
    }
    void TearDown() override { resetPath(); }

    // Runs `call` once under the reference path and once under the parameter's path.
    template <class Call>
    void expectSameUnderBoth(const char* what, Call call) {
        ASSERT_TRUE(forcePath(Path::Reference));
        const std::vector<double> expected = call();
        ASSERT_TRUE(forcePath(GetParam()));
        const std::vector<double> actual = call();
        EXPECT_TRUE(SameBits(expected, actual, NanMatch::AnyNan)) << what;
    }
};

TEST_P(ExportsUnderEveryPath, GiveTheReferenceBits) {
    std::mt19937_64 rng(99);
    const int32_t rows = 37, cols = 23, inner = 300;
    std::vector<double> a(rows * inner), b(inner * cols), v(cols), w(rows);
    fill(a.data(), a.size(), Values::FmaSensitive, rng);
    fill(b.data(), b.size(), Values::FmaSensitive, rng);
    fill(v.data(), v.size(), Values::Cancelling, rng);
    fill(w.data(), w.size(), Values::SignedZeros, rng);
    std::vector<double> m(a.begin(), a.begin() + rows * cols);
    const lbMatrix A{rows, inner, a.data()}, B{inner, cols, b.data()}, M{rows, cols, m.data()};
    const lbVector V{cols, v.data()}, Wv{rows, w.data()};

    expectSameUnderBoth("lbMatrixMultiply", [&] {
        std::vector<double> out(rows * cols);
        lbMatrix O{rows, cols, out.data()};
        lbMatrixMultiply(A, B, &O);
        return out;
    });
    expectSameUnderBoth("lbMatrixVectorMultiply", [&] {
        std::vector<double> out(rows);
        lbVector O{rows, out.data()};
        lbMatrixVectorMultiply(M, V, &O);
        return out;
    });
    expectSameUnderBoth("lbVectorMatrixMultiply and lbMatrixColSum", [&] {
        std::vector<double> out(2 * cols);
        lbVector O1{cols, out.data()}, O2{cols, out.data() + cols};
        lbVectorMatrixMultiply(Wv, M, &O1);
        lbMatrixColSum(M, &O2);
        return out;
    });
    expectSameUnderBoth("lbMatrixTranspose, then lbVectorMatrixProduct in place", [&] {
        std::vector<double> out(rows * cols);
        lbMatrix O{cols, rows, out.data()};
        lbMatrixTranspose(M, &O);
        std::vector<double> scaled(m);
        lbMatrix S{rows, cols, scaled.data()};
        lbVectorMatrixProduct(Wv, S, &S);
        out.insert(out.end(), scaled.begin(), scaled.end());
        return out;
    });
    expectSameUnderBoth("lbVectorAddition, lbVectorProduct, lbVectorScalarProduct", [&] {
        std::vector<double> out(w);
        lbVector O{rows, out.data()};
        lbVectorAddition(Wv, O, &O);
        lbVectorProduct(Wv, O, &O);
        lbVectorScalarProduct(O, 1.0 - kEps, &O);
        return out;
    });
}

INSTANTIATE_TEST_SUITE_P(Paths, ExportsUnderEveryPath, ::testing::Values(Path::Portable, Path::Avx2, Path::Avx512),
                         [](const ::testing::TestParamInfo<Path>& p) { return std::string(pathName(p.param)); });

}  // namespace
}  // namespace marginfit::kernels
