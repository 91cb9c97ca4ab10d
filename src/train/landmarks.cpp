// The low-rank kernel factor (see landmarks.h).
#include "landmarks.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "error.h"
#include "threads.h"

namespace marginfit::train {

std::string landmarkChoiceName(LandmarkChoice c) { return c == LandmarkChoice::Uniform ? "uniform" : "pivoted"; }

bool parseLandmarkChoice(const std::string& name, LandmarkChoice& c) {
    if (name == "pivoted")
        c = LandmarkChoice::Pivoted;
    else if (name == "uniform")
        c = LandmarkChoice::Uniform;
    else
        return false;
    return true;
}

int64_t landmarkCapacity(const std::string& source, const LandmarkRule& rule, int64_t n, bool bias) {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    const int64_t extra = bias ? 1 : 0;
    const int64_t fit = limit / std::max<int64_t>(n, 1) - extra;
    auto beyond = [&](int64_t m) {
        fail(Status::BadInput,
             named(source, std::to_string(n) + " samples x " + std::to_string(m + extra) +
                               " landmark features exceed the library's limit of 2147483647 values "
                               "per matrix (at most " +
                               std::to_string(std::max<int64_t>(fit, 0)) + " landmarks on these samples)"));
    };
    if (rule.count == kLandmarksAuto) {
        const int64_t m = std::min({kMaxAutoLandmarks, n, fit});
        if (m < 1) beyond(1);
        return m;
    }
    if (rule.count == kLandmarksAll) {
        if (n > fit) beyond(n);
        return n;
    }
    if (rule.count < 1 || rule.count > n)
        fail(Status::BadInput, named(source, "landmarks must be between 1 and the " + std::to_string(n) +
                                                 " training samples, got " + std::to_string(rule.count)));
    if (rule.count > fit) beyond(rule.count);
    return rule.count;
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
constexpr int64_t kBlock = 256;

// Kernel values between the training rows and one of them, in either form.
class KernelColumns {
public:
    KernelColumns(const KernelParameters& k, const KernelRows& rows) : k_(k), rows_(rows) {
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
    const KernelParameters& k_;
    const KernelRows& rows_;
    std::vector<double> rowMajor_;
};

// out[r] -= sum over s < steps of row_r[s step] pivot[s] for the four rows starting at a,
// b, c and d: four chains side by side, each subtracting its terms one by one in
// ascending s.
void subtract4(const double* a, const double* b, const double* c, const double* d, int64_t step,
               const double* pivot, int64_t steps, double* out) {
    double sa = out[0], sb = out[1], sc = out[2], sd = out[3];
    for (int64_t s = 0; s < steps; ++s) {
        const double g = pivot[s];
        const int64_t at = s * step;
        sa = sa - a[at] * g;
        sb = sb - b[at] * g;
        sc = sc - c[at] * g;
        sd = sd - d[at] * g;
    }
    out[0] = sa;
    out[1] = sb;
    out[2] = sc;
    out[3] = sd;
}

// Candidate columns begun at once (see kernelFactor).
constexpr int64_t kCandidates = 32;

// Rows and landmarks per tile of the candidates' work: a tile's slice of the
// candidates' rows and its rows' sums stay in the first-level cache.
constexpr int64_t kTileRows = 64;
constexpr int64_t kTileSteps = 64;

// value_r[c] -= sum over s < steps of row_r[s step] pivots[s kCandidates + c] for two rows
// and every candidate c, each one's terms in ascending s. Candidates side by side in
// four vectors of `width` doubles each: every pivot value loaded serves both rows, and
// the sixteen registers hold all eight sums in flight.
typedef double Lanes2 __attribute__((vector_size(2 * sizeof(double))));
typedef double Lanes4 __attribute__((vector_size(4 * sizeof(double))));

template <typename Lanes, int width>
inline __attribute__((always_inline)) void candidatePairBody(const double* row0, const double* row1, int64_t step,
                                                             int64_t steps, const double* pivots, double* value0,
                                                             double* value1) {
    constexpr int64_t group = 4 * width;
    static_assert(kCandidates % group == 0, "candidates fill whole groups");
    for (int64_t c = 0; c < kCandidates; c += group) {
        Lanes a0[4], a1[4];
        std::memcpy(a0, value0 + c, sizeof a0);
        std::memcpy(a1, value1 + c, sizeof a1);
        for (int64_t s = 0; s < steps; ++s) {
            Lanes x0, x1;
            for (int l = 0; l < width; ++l) {
                x0[l] = row0[s * step];
                x1[l] = row1[s * step];
            }
            const double* p = pivots + s * kCandidates + c;
            for (int q = 0; q < 4; ++q) {
                Lanes pq;
                std::memcpy(&pq, p + q * width, sizeof pq);
                a0[q] = a0[q] - pq * x0;
                a1[q] = a1[q] - pq * x1;
            }
        }
        std::memcpy(value1 + c, a1, sizeof a1);
        std::memcpy(value0 + c, a0, sizeof a0);
    }
}

void candidatePairPortable(const double* row0, const double* row1, int64_t step, int64_t steps,
                           const double* pivots, double* value0, double* value1) {
    candidatePairBody<Lanes2, 2>(row0, row1, step, steps, pivots, value0, value1);
}

using CandidatePair = void (*)(const double*, const double*, int64_t, int64_t, const double*, double*, double*);

#if defined(__x86_64__) || defined(__i386__)
// The same operations on four lanes (no fused multiply-add: the bits stay the same).
__attribute__((target("avx2"))) void candidatePairAvx2(const double* row0, const double* row1, int64_t step,
                                                       int64_t steps, const double* pivots, double* value0,
                                                       double* value1) {
    candidatePairBody<Lanes4, 4>(row0, row1, step, steps, pivots, value0, value1);
}

CandidatePair candidatePair() {
    static const CandidatePair best = __builtin_cpu_supports("avx2") ? candidatePairAvx2 : candidatePairPortable;
    return best;
}
#else
CandidatePair candidatePair() { return candidatePairPortable; }
#endif

// Columns finished lately, before they join the rows of G: kept column by column, so
// that a step writes one contiguous column rather than one value into every row.
constexpr int64_t kRecent = 32;

struct BlockSummary {
    double residual = 0;  // sum of the block's residual diagonal, ascending
    double largest = -1;  // its largest residual among samples not taken (-1: none)
    int64_t at = -1;      // the first sample holding it
};

}  // namespace

KernelFactor kernelFactor(const KernelParameters& kernel, const KernelRows& rows, const LandmarkRule& rule,
                          int64_t capacity, bool bias, int threads) {
    const int64_t n = rows.n;
    const int64_t blocks = (n + kBlock - 1) / kBlock;
    KernelFactor f;
    f.n = n;
    // Rows of capacity (+ 1) values while the factor grows, packed to m (+ 1) at the end.
    // Uninitialised on purpose: the automatic rule usually stops well before capacity,
    // and the pages it never reaches cost no memory.
    const int64_t grown = capacity + (bias ? 1 : 0);
    f.features.reset(static_cast<double*>(std::malloc(static_cast<size_t>(n * grown) * sizeof(double))));
    if (!f.features) throw std::bad_alloc();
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
        for (int64_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i)
            d[static_cast<size_t>(i)] = k(i, i);
        summarise(b);
    });
    combine();
    f.trace = residual;
    double top = 0.0;
    for (double v : d) top = std::max(top, v);
    const double negligible = kRankTolerance * top;

    std::vector<int64_t> order;
    size_t nextInOrder = 0;
    if (rule.choice == LandmarkChoice::Uniform) order = seededOrder(n, rule.seed);
    const int64_t wanted = rule.count > 0 ? rule.count : capacity;

    // Column t subtracts t products from every row: one pass over all of G per landmark
    // would make the factor a crawl through memory. So the columns of the samples most
    // likely to be taken next are begun together, one pass over G for kCandidates of
    // them, and each is finished, from where it was begun, when its sample is taken.
    // A sample taken that was no candidate begins a new set. Every column still
    // subtracts its products one by one in ascending s, as the plain loop does.
    //
    // Entry (i, s) of G: the columns before `flushed` in the rows, the later ones in
    // `recent`, column by column.
    int64_t flushed = 0;
    std::vector<double> recent(static_cast<size_t>(n * kRecent));
    const auto entry = [&](int64_t i, int64_t s) {
        return s < flushed ? G[grown * i + s] : recent[static_cast<size_t>((s - flushed) * n + i)];
    };
    const CandidatePair pair = candidatePair();
    std::vector<int64_t> slotSample(kCandidates, -1), slotFrom(kCandidates, 0);
    std::vector<double> slotColumn(static_cast<size_t>(n * kCandidates));
    std::vector<double> slotPivots;  // t x kCandidates: the candidates' rows of G, interleaved
    auto beginCandidates = [&](int64_t t, int64_t first) {
        // The sample that must be among them, then the best of the rest.
        std::vector<int64_t> chosen{first};
        if (rule.choice == LandmarkChoice::Pivoted) {
            std::vector<int64_t> open;
            for (int64_t i = 0; i < n; ++i)
                if (!taken[static_cast<size_t>(i)] && i != first && d[static_cast<size_t>(i)] > negligible)
                    open.push_back(i);
            const auto better = [&](int64_t a, int64_t b) {
                const double da = d[static_cast<size_t>(a)], db = d[static_cast<size_t>(b)];
                return da > db || (da == db && a < b);
            };
            const size_t keep = std::min(open.size(), static_cast<size_t>(kCandidates - 1));
            std::partial_sort(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(keep), open.end(), better);
            chosen.insert(chosen.end(), open.begin(), open.begin() + static_cast<std::ptrdiff_t>(keep));
        } else {
            for (size_t q = nextInOrder; q < order.size() && static_cast<int64_t>(chosen.size()) < kCandidates;
                 ++q)
                if (!taken[static_cast<size_t>(order[q])]) chosen.push_back(order[q]);
        }
        const int64_t slots = static_cast<int64_t>(chosen.size());
        std::fill(slotSample.begin(), slotSample.end(), -1);
        slotPivots.assign(static_cast<size_t>(t * kCandidates), 0.0);
        for (int64_t c = 0; c < slots; ++c) {
            const int64_t j = chosen[static_cast<size_t>(c)];
            slotSample[static_cast<size_t>(c)] = j;
            slotFrom[static_cast<size_t>(c)] = t;
            for (int64_t s = 0; s < t; ++s) slotPivots[static_cast<size_t>(s * kCandidates + c)] = entry(j, s);
        }
        parallelFor(blocks, threads, [&](int64_t b) {
            std::vector<double> values(static_cast<size_t>(kTileRows * kCandidates));
            for (int64_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; i += kTileRows) {
                const int64_t count = std::min(kTileRows, end - i);
                std::fill(values.begin(), values.end(), 0.0);
                for (int64_t r = 0; r < count; ++r)
                    for (int64_t c = 0; c < slots; ++c)
                        values[static_cast<size_t>(r * kCandidates + c)] = k(i + r,
                                                                             slotSample[static_cast<size_t>(c)]);
                // The rows' columns, then the recent ones: every sum in ascending s.
                for (int64_t from = 0; from < t; from += kTileSteps) {
                    const int64_t to = std::min({t, from + kTileSteps, from < flushed ? flushed : t});
                    for (int64_t r = 0; r < count; r += 2) {
                        // An odd last row is paired with itself; its twin's sums are not kept.
                        const int64_t r1 = std::min(r + 1, count - 1);
                        const double* pivots = slotPivots.data() + from * kCandidates;
                        double* v0 = values.data() + r * kCandidates;
                        double* v1 = values.data() + r1 * kCandidates;
                        if (from < flushed)
                            pair(G + grown * (i + r) + from, G + grown * (i + r1) + from, 1, to - from, pivots, v0,
                                 v1);
                        else
                            pair(recent.data() + (from - flushed) * n + i + r,
                                 recent.data() + (from - flushed) * n + i + r1, n, to - from, pivots, v0, v1);
                    }
                    if (to != std::min(t, from + kTileSteps)) from = to - kTileSteps;  // the recent part next
                }
                for (int64_t r = 0; r < count; ++r)
                    for (int64_t c = 0; c < slots; ++c)
                        slotColumn[static_cast<size_t>(c * n + i + r)] =
                            values[static_cast<size_t>(r * kCandidates + c)];
            }
        });
    };

    // A step finishes one column: little work per row, so threads (started afresh for
    // every parallel call) pay off only on many rows.
    const int stepThreads = static_cast<int>(std::clamp<int64_t>(n / 32768, 1, threads));
    // The recent columns up to `upTo` into the rows of G.
    const auto flush = [&](int64_t upTo) {
        if (upTo == flushed) return;
        parallelFor(blocks, threads, [&](int64_t b) {
            for (int64_t i = b * kBlock, end = std::min(n, i + kBlock); i < end; ++i)
                for (int64_t s = flushed; s < upTo; ++s)
                    G[grown * i + s] = recent[static_cast<size_t>((s - flushed) * n + i)];
        });
        flushed = upTo;
    };
    std::vector<double> pivotRow;
    int64_t t = 0;
    for (; t < std::min(wanted, capacity); ++t) {
        if (rule.count == kLandmarksAuto && residual <= kResidualTraceTarget * f.trace) break;
        int64_t j = -1;
        if (rule.choice == LandmarkChoice::Pivoted) {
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
        int64_t slot = std::find(slotSample.begin(), slotSample.end(), j) - slotSample.begin();
        if (slot == kCandidates) {
            beginCandidates(t, j);
            slot = 0;
        }
        const double* started = slotColumn.data() + slot * n;
        const int64_t from = slotFrom[static_cast<size_t>(slot)];
        slotSample[static_cast<size_t>(slot)] = -1;
        const double root = std::sqrt(d[static_cast<size_t>(j)]);
        pivotRow.resize(static_cast<size_t>(t));
        for (int64_t s = 0; s < t; ++s) pivotRow[static_cast<size_t>(s)] = entry(j, s);
        taken[static_cast<size_t>(j)] = 1;
        f.landmarks.push_back(j);
        parallelFor(blocks, stepThreads, [&](int64_t b) {
            const int64_t begin = b * kBlock, end = std::min(n, begin + kBlock);
            double value[4];
            for (int64_t i = begin; i < end; i += 4) {
                const int64_t count = std::min<int64_t>(4, end - i);
                int64_t rowOf[4];
                for (int64_t r = 0; r < 4; ++r) {
                    rowOf[r] = i + std::min(r, count - 1);
                    value[r] = started[rowOf[r]];
                }
                // From where the column was begun: the rows' columns, then the recent ones.
                if (const int64_t upTo = std::min(t, flushed); from < upTo) {
                    subtract4(G + grown * rowOf[0] + from, G + grown * rowOf[1] + from,
                              G + grown * rowOf[2] + from, G + grown * rowOf[3] + from, 1, pivotRow.data() + from,
                              upTo - from, value);
                }
                if (const int64_t since = std::max(from, flushed); since < t) {
                    const double* col = recent.data() + (since - flushed) * n;
                    subtract4(col + rowOf[0], col + rowOf[1], col + rowOf[2], col + rowOf[3], n,
                              pivotRow.data() + since, t - since, value);
                }
                for (int64_t r = 0; r < count; ++r) {
                    const int64_t row = i + r;
                    double& di = d[static_cast<size_t>(row)];
                    double& g = recent[static_cast<size_t>((t - flushed) * n + row)];
                    if (row == j) {
                        g = root;
                        di = 0.0;
                    } else if (taken[static_cast<size_t>(row)]) {
                        // A landmark's row of G ends at its own step: L is lower triangular.
                        g = 0.0;
                    } else {
                        g = value[r] / root;
                        di = di - g * g;
                    }
                }
            }
            summarise(b);
        });
        combine();
        if (t + 1 - flushed == kRecent) flush(t + 1);
    }
    flush(t);
    f.m = t;
    f.residualTrace = residual;
    const int64_t m = f.m;
    f.L.assign(static_cast<size_t>(m * m), 0.0);
    for (int64_t s = 0; s < m; ++s)
        for (int64_t r = s; r < m; ++r)
            f.L[static_cast<size_t>(r + m * s)] = G[grown * f.landmarks[static_cast<size_t>(r)] + s];
    // Packed in ascending rows: row i moves down to i (m + 1), never over a row not yet moved.
    const int64_t stride = m + (bias ? 1 : 0);
    for (int64_t i = 0; i < n; ++i) {
        std::memmove(G + stride * i, G + grown * i, static_cast<size_t>(m) * sizeof(double));
        if (bias) G[stride * i + m] = 1.0;
    }
    // (realloc to no bytes would free the block: a factor of nothing keeps it.)
    if (stride < grown && stride > 0 && n > 0) {
        // Giving back what the packing freed; a failed shrink keeps the larger block.
        if (void* packed = std::realloc(G, static_cast<size_t>(n * stride) * sizeof(double))) {
            f.features.release();
            f.features.reset(static_cast<double*>(packed));
        }
    }
    return f;
}

std::vector<double> landmarkCoefficients(const std::vector<double>& L, int64_t m, const double* w) {
    std::vector<double> beta(static_cast<size_t>(m));
    for (int64_t s = m - 1; s >= 0; --s) {
        double sum = 0.0;
        for (int64_t r = s + 1; r < m; ++r)
            sum = sum + L[static_cast<size_t>(r + m * s)] * beta[static_cast<size_t>(r)];
        beta[static_cast<size_t>(s)] = (w[s] - sum) / L[static_cast<size_t>(s + m * s)];
    }
    return beta;
}

}  // namespace marginfit::train
