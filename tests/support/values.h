// Value sets and guarded buffers for the tests that hold a fast kernel against its
// reference loop: the values expose a reordered or fused sum, and the guard cells
// behind each buffer show a write past its end.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "support/support.h"

namespace marginfit::test {

enum class Values { Random, Cancelling, SignedZeros, Infinities, NaNs, Subnormals, FmaSensitive };

inline constexpr Values kAllValues[] = {Values::Random,      Values::Cancelling, Values::SignedZeros,
                                        Values::Infinities,  Values::NaNs,       Values::Subnormals,
                                        Values::FmaSensitive};

inline const char* nameOf(Values v) {
    switch (v) {
        case Values::Random: return "random";
        case Values::Cancelling: return "cancelling";
        case Values::SignedZeros: return "signed zeros";
        case Values::Infinities: return "infinities";
        case Values::NaNs: return "NaNs";
        case Values::Subnormals: return "subnormals";
        case Values::FmaSensitive: return "fma-sensitive";
    }
    return "?";
}

// Scale of the FMA-sensitive set: ±(1 + u 2^-26) has products that need twice a
// double's bits, and sums of near ±1 that cancel, so a fused product-sum rounds
// differently in most sums.
inline constexpr double kEps = 0x1p-26;

inline void fill(double* p, std::size_t n, Values set, std::mt19937_64& rng) {
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::uniform_int_distribution<int> pick(0, 7);
    const double inf = std::numeric_limits<double>::infinity();
    for (std::size_t k = 0; k < n; ++k) {
        const int c = pick(rng);
        double x = unit(rng);
        switch (set) {
            case Values::Random: x = std::ldexp(x, pick(rng) * 3 - 10); break;
            case Values::Cancelling: {
                const double choices[] = {1e16, 1.0, -1e16, -1.0, 3.0, -1e16, 1e16, 0.5};
                x = choices[c];
                break;
            }
            case Values::SignedZeros:  // mostly -0.0: a sum started at a product stays -0.0
                x = c < 5 ? -0.0 : (c == 5 ? 0.0 : std::fabs(x));
                break;
            case Values::Infinities: x = c == 0 ? inf : (c == 1 ? -inf : x); break;
            case Values::NaNs: x = c == 0 ? fromBits(0x7FF8'0000'0000'1234ull + k) : x; break;
            case Values::Subnormals: x = c < 4 ? std::ldexp(x, -1030) : (c < 6 ? std::ldexp(x, -520) : x); break;
            case Values::FmaSensitive: x = (c & 1 ? 1.0 : -1.0) * (1.0 + x * kEps); break;
        }
        p[k] = x;
    }
}

// A finite pattern no kernel computes from these inputs: unwritten outputs show.
inline constexpr uint64_t kUnwrittenBits = 0xC2DE'ADBE'EF00'0001ull;

// n doubles starting `offset` elements past a 64-byte boundary, followed by guard
// cells that no kernel may touch.
class Buffer {
public:
    static constexpr int kGuard = 8;

    Buffer(std::size_t n, int offset) : n_(n), store_(n + static_cast<std::size_t>(offset) + kGuard + 8) {
        auto base = reinterpret_cast<uintptr_t>(store_.data());
        base = (base + 63) & ~uintptr_t{63};
        data_ = reinterpret_cast<double*>(base) + offset;
        for (std::size_t k = 0; k < n + kGuard; ++k) data_[k] = fromBits(kUnwrittenBits);
    }
    double* data() { return data_; }
    std::vector<double> values() const { return {data_, data_ + n_}; }
    ::testing::AssertionResult guardIntact() const {
        for (std::size_t k = n_; k < n_ + kGuard; ++k)
            if (bitsOf(data_[k]) != kUnwrittenBits)
                return ::testing::AssertionFailure() << "wrote past the end, at " << k;
        return ::testing::AssertionSuccess();
    }

private:
    std::size_t n_;
    std::vector<double> store_;
    double* data_ = nullptr;
};

}  // namespace marginfit::test
