// The low-rank kernel factor (see landmarks.h).
#include "landmarks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "error.h"
#include "threads.h"

namespace marginfit::train {

std::string landmarkChoiceName(LandmarkChoice c) { return c == LandmarkChoice::Uniform ? "uniform" : "pivoted"; }

bool parseLandmarkChoice(const std::string& name, LandmarkChoice& c) {
    if (name == "pivoted") c = LandmarkChoice::Pivoted;
    else if (name == "uniform") c = LandmarkChoice::Uniform;
    else return false;
    return true;
}

int64_t landmarkCapacity(const std::string& source, const LandmarkSpec& spec, int64_t n, bool bias) {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    const int64_t extra = bias ? 1 : 0;
    const int64_t fit = limit / std::max<int64_t>(n, 1) - extra;
    auto beyond = [&](int64_t m) {
        fail(Status::BadInput, named(source, std::to_string(n) + " samples x " + std::to_string(m + extra) +
                                                 " landmark features exceed the library's limit of 2147483647 values "
                                                 "per matrix (at most " + std::to_string(std::max<int64_t>(fit, 0)) +
                                                 " landmarks on these samples)"));
    };
    if (spec.count == kLandmarksAuto) {
        const int64_t m = std::min({kMaxAutoLandmarks, n, fit});
        if (m < 1) beyond(1);
        return m;
    }
    if (spec.count == kLandmarksAll) {
        if (n > fit) beyond(n);
        return n;
    }
    if (spec.count < 1 || spec.count > n)
        fail(Status::BadInput, named(source, "landmarks must be between 1 and the " + std::to_string(n) +
                                                 " training samples, got " + std::to_string(spec.count)));
    if (spec.count > fit) beyond(spec.count);
    return spec.count;
}

std::vector<int64_t> seededOrder(int64_t n, uint64_t seed) {
    uint64_t state = seed;
    auto next = [&] {
        uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    };
    std::vector<int64_t> order(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    for (int64_t i = n - 1; i > 0; --i) {
        // Uniform on [0, i] by rejection: no modulo bias.
        const uint64_t range = static_cast<uint64_t>(i) + 1;
        const uint64_t cut = std::numeric_limits<uint64_t>::max() - std::numeric_limits<uint64_t>::max() % range;
        uint64_t r;
        do r = next();
        while (r >= cut);
        std::swap(order[static_cast<size_t>(i)], order[static_cast<size_t>(r % range)]);
    }
    return order;
}

namespace {

// Rows per block: the unit of the parallel work and of every reduction, fixed so that
// the bits do not depend on the thread count.
constexpr int64_t kBlock = 1024;

// Kernel values between the training rows and one of them, in either form.
class KernelColumns {
public:
    KernelColumns(const KernelSpec& k, const KernelRows& rows) : k_(k), rows_(rows) {
        if (rows.sparse) return;
        // Rows contiguous for the inner loops.
        const int64_t n = rows.n, p = rows.p;
        rowMajor_.resize(static_cast<size_t>(n * p));
        for (int64_t j = 0; j < p; ++j)
            for (int64_t i = 0; i < n; ++i) rowMajor_[static_cast<size_t>(p * i + j)] = rows.Z[i + n * j];
    }
    double operator()(int64_t a, int64_t b) const {
        if (rows_.sparse) return kernelValue(k_, *rows_.sparse, a, b);
        return kernelValue(k_, rowMajor_.data() + rows_.p * a, rowMajor_.data() + rows_.p * b, rows_.p);
    }

private:
    const KernelSpec& k_;
    const KernelRows& rows_;
    std::vector<double> rowMajor_;
};

// column[i] -= sum over s < t of G[i + n s] pivot[s] for i in [begin, end), each
// element's terms subtracted one by one in ascending s. Four rows go side by side in
// one vector and four s in one pass over the column: the order of every element's
// operations is that of the plain loop, so the bits are too.
void subtractProducts(double* column, const double* G, int64_t n, const double* pivot, int64_t t, int64_t begin,
                      int64_t end) {
    typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
    int64_t s = 0;
    for (; s + 4 <= t; s += 4) {
        const double *g0 = G + n * s, *g1 = g0 + n, *g2 = g1 + n, *g3 = g2 + n;
        const double a0 = pivot[s], a1 = pivot[s + 1], a2 = pivot[s + 2], a3 = pivot[s + 3];
        int64_t i = begin;
        for (; i + 4 <= end; i += 4) {
            Lanes c, x0, x1, x2, x3;
            std::memcpy(&c, column + i, sizeof c);
            std::memcpy(&x0, g0 + i, sizeof c);
            std::memcpy(&x1, g1 + i, sizeof c);
            std::memcpy(&x2, g2 + i, sizeof c);
            std::memcpy(&x3, g3 + i, sizeof c);
            c = c - x0 * a0;
            c = c - x1 * a1;
            c = c - x2 * a2;
            c = c - x3 * a3;
            std::memcpy(column + i, &c, sizeof c);
        }
        for (; i < end; ++i) {
            double c = column[i];
            c = c - g0[i] * a0;
            c = c - g1[i] * a1;
            c = c - g2[i] * a2;
            c = c - g3[i] * a3;
            column[i] = c;
        }
    }
    for (; s < t; ++s) {
        const double* g = G + n * s;
        const double a = pivot[s];
        for (int64_t i = begin; i < end; ++i) column[i] = column[i] - g[i] * a;
    }
}

struct BlockSummary {
    double residual = 0;  // sum of the block's residual diagonal, ascending
    double largest = -1;  // its largest residual among samples not taken (-1: none)
    int64_t at = -1;      // the first sample holding it
};

}  // namespace

KernelFactor kernelFactor(const KernelSpec& kernel, const KernelRows& rows, const LandmarkSpec& spec,
                          int64_t capacity, bool bias, int threads) {
    const int64_t n = rows.n;
    const int64_t blocks = (n + kBlock - 1) / kBlock;
    KernelFactor f;
    f.n = n;
    // Uninitialised on purpose: the automatic rule usually stops well before capacity,
    // and the columns it never reaches cost no memory.
    f.features.reset(new double[static_cast<size_t>(n * (capacity + (bias ? 1 : 0)))]);
    double* G = f.features.get();
    const KernelColumns k(kernel, rows);
    std::vector<double> d(static_cast<size_t>(n));
    std::vector<char> taken(static_cast<size_t>(n), 0);
    std::vector<BlockSummary> summary(static_cast<size_t>(blocks));

    auto summarise = [&](int64_t b) {
        BlockSummary s;
        for (int64_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i) {
            const double di = d[static_cast<size_t>(i)];
            s.residual = s.residual + di;
            if (!taken[static_cast<size_t>(i)] && di > s.largest) {
                s.largest = di;
                s.at = i;
            }
        }
        summary[static_cast<size_t>(b)] = s;
    };
    // The residual's trace and its largest entry among the samples not taken.
    double residual = 0.0, largest = -1.0;
    int64_t largestAt = -1;
    auto combine = [&] {
        residual = 0.0;
        largest = -1.0;
        largestAt = -1;
        for (const BlockSummary& s : summary) {
            residual = residual + s.residual;
            if (s.largest > largest) {
                largest = s.largest;
                largestAt = s.at;
            }
        }
    };

    parallelFor(blocks, threads, [&](int64_t b) {
        for (int64_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i) d[static_cast<size_t>(i)] = k(i, i);
        summarise(b);
    });
    combine();
    f.trace = residual;
    double top = 0.0;
    for (double v : d) top = std::max(top, v);
    const double negligible = kRankTolerance * top;

    std::vector<int64_t> order;
    size_t nextInOrder = 0;
    if (spec.choice == LandmarkChoice::Uniform) order = seededOrder(n, spec.seed);
    const int64_t wanted = spec.count > 0 ? spec.count : capacity;
    std::vector<double> pivotRow;
    int64_t t = 0;
    for (; t < std::min(wanted, capacity); ++t) {
        if (spec.count == kLandmarksAuto && residual <= kResidualTraceTarget * f.trace) break;
        int64_t j = -1;
        if (spec.choice == LandmarkChoice::Pivoted) {
            if (largest > negligible) j = largestAt;
        } else {
            while (nextInOrder < order.size()) {
                const int64_t c = order[nextInOrder++];
                if (d[static_cast<size_t>(c)] > negligible) {
                    j = c;
                    break;
                }
            }
        }
        if (j < 0) break;  // the landmarks span every sample: the factor is exact
        const double root = std::sqrt(d[static_cast<size_t>(j)]);
        pivotRow.resize(static_cast<size_t>(t));
        for (int64_t s = 0; s < t; ++s) pivotRow[static_cast<size_t>(s)] = G[j + n * s];
        taken[static_cast<size_t>(j)] = 1;
        f.landmarks.push_back(j);
        double* column = G + n * t;
        parallelFor(blocks, threads, [&](int64_t b) {
            const int64_t begin = b * kBlock, end = std::min(n, begin + kBlock);
            for (int64_t i = begin; i < end; ++i) column[i] = k(i, j);
            subtractProducts(column, G, n, pivotRow.data(), t, begin, end);
            for (int64_t i = begin; i < end; ++i) {
                double& di = d[static_cast<size_t>(i)];
                if (i == j) {
                    column[i] = root;
                    di = 0.0;
                } else if (taken[static_cast<size_t>(i)]) {
                    // A landmark's row of G ends at its own step: L is lower triangular.
                    column[i] = 0.0;
                } else {
                    const double g = column[i] / root;
                    column[i] = g;
                    di = di - g * g;
                }
            }
            summarise(b);
        });
        combine();
    }
    f.m = t;
    f.residualTrace = residual;
    if (bias)
        for (int64_t i = 0; i < n; ++i) G[i + n * t] = 1.0;
    const int64_t m = f.m;
    f.L.assign(static_cast<size_t>(m * m), 0.0);
    for (int64_t s = 0; s < m; ++s)
        for (int64_t r = s; r < m; ++r) f.L[static_cast<size_t>(r + m * s)] = G[f.landmarks[static_cast<size_t>(r)] + n * s];
    return f;
}

std::vector<double> landmarkCoefficients(const std::vector<double>& L, int64_t m, const double* w) {
    std::vector<double> beta(static_cast<size_t>(m));
    for (int64_t s = m - 1; s >= 0; --s) {
        double sum = 0.0;
        for (int64_t r = s + 1; r < m; ++r) sum = sum + L[static_cast<size_t>(r + m * s)] * beta[static_cast<size_t>(r)];
        beta[static_cast<size_t>(s)] = (w[s] - sum) / L[static_cast<size_t>(s + m * s)];
    }
    return beta;
}

}  // namespace marginfit::train
