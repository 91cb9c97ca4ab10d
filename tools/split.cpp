// The stratified splits (see split.h).
#include "split.h"

#include <algorithm>
#include <cmath>

namespace marginfit::tool {

// The state only steps by an odd constant, with unsigned wraparound; the mixing works on a copy.
// The same starting state therefore replays the same sequence, and any change to a constant or
// shift changes every split made from a given seed.
uint64_t SplitMix64::next() {
    state += 0x9E3779B97F4A7C15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

namespace {

// The shuffled samples of each class, in class order, from one generator.
std::vector<std::vector<int64_t>> shuffledByClass(const train::Classes& classes, int64_t n, uint64_t seed) {
    std::vector<std::vector<int64_t>> byClass(classes.names.size());
    // Going through i in ascending order puts each class in file order before the shuffle, which
    // the result depends on. Every class index must be below names.size().
    for (int64_t i = 0; i < n; ++i) byClass[static_cast<size_t>(classes.of[static_cast<size_t>(i)])].push_back(i);
    SplitMix64 rng{seed};
    for (auto& members : byClass) {
        // The test runs before the decrement: four members give i = 3, 2, 1, while an empty or
        // single-member class draws no number.
        for (size_t i = members.size(); i-- > 1;) {
            const size_t j = static_cast<size_t>(rng.next() % static_cast<uint64_t>(i + 1));
            std::swap(members[i], members[j]);
        }
    }
    return byClass;
}

}  // namespace

// Carrying the offset across classes evens out the fold sizes. With k = 3 and classes of 5 and 4
// samples, the first gets folds 0, 1, 2, 0, 1 and the second starts at 5 mod 3, giving 2, 0, 1, 2,
// so each fold holds three. k must be positive.
std::vector<int32_t> foldOf(const train::Classes& classes, int64_t n, int k, uint64_t seed) {
    std::vector<int32_t> fold(static_cast<size_t>(n), 0);
    int64_t offset = 0;
    for (const auto& members : shuffledByClass(classes, n, seed)) {
        for (size_t r = 0; r < members.size(); ++r)
            fold[static_cast<size_t>(members[r])] = static_cast<int32_t>((offset + static_cast<int64_t>(r)) % k);
        offset += static_cast<int64_t>(members.size());
    }
    return fold;
}

std::vector<bool> holdoutOf(const train::Classes& classes, int64_t n, double fraction, uint64_t seed) {
    std::vector<bool> test(static_cast<size_t>(n), false);
    for (const auto& members : shuffledByClass(classes, n, seed)) {
        // Rounds halves up: a quarter of 10 samples is 2.5 and gives 3. A small class can end up
        // with no test sample, as 0.2 of 2 gives 0. The fraction must not be negative, since the
        // result is cast to an unsigned type.
        const size_t count = static_cast<size_t>(std::floor(fraction * static_cast<double>(members.size()) + 0.5));
        for (size_t r = 0; r < count && r < members.size(); ++r) test[static_cast<size_t>(members[r])] = true;
    }
    return test;
}

Dataset subset(const Dataset& data, const std::vector<int64_t>& rows) {
    Dataset d;
    d.path = data.path;
    d.format = data.format;
    d.n = static_cast<int64_t>(rows.size());
    d.p = data.p;
    d.labelText = data.labelText;
    d.labelColumn = data.labelColumn;
    d.weightColumn = data.weightColumn;
    d.featureNames = data.featureNames;
    d.sparse = data.sparse;
    if (data.sparse) {
        int64_t stored = 0;
        // Counts the stored entries first so that both arrays are reserved once at their final
        // size.
        for (int64_t r : rows)
            stored += data.rowStart[static_cast<size_t>(r + 1)] - data.rowStart[static_cast<size_t>(r)];
        d.rowStart.reserve(rows.size() + 1);
        d.column.reserve(static_cast<size_t>(stored));
        d.value.reserve(static_cast<size_t>(stored));
        // Row r spans rowStart[r] to rowStart[r + 1], hence the leading 0 and one entry more than
        // there are rows. Selected rows with 3 and 1 stored values give 0, 3, 4.
        d.rowStart.push_back(0);
        for (int64_t r : rows) {
            const auto b = static_cast<ptrdiff_t>(data.rowStart[static_cast<size_t>(r)]);
            const auto e = static_cast<ptrdiff_t>(data.rowStart[static_cast<size_t>(r + 1)]);
            d.column.insert(d.column.end(), data.column.begin() + b, data.column.begin() + e);
            d.value.insert(d.value.end(), data.value.begin() + b, data.value.begin() + e);
            d.rowStart.push_back(static_cast<int64_t>(d.column.size()));
        }
    } else {
        // Column-major with the subset's own row count as stride: with 3 rows, row 1 of feature 2
        // lands at 1 + 3 * 2 = 7.
        d.x.resize(static_cast<size_t>(d.n * d.p));
        for (int64_t j = 0; j < d.p; ++j)
            for (int64_t r = 0; r < d.n; ++r)
                d.x[static_cast<size_t>(r + d.n * j)] = data.at(rows[static_cast<size_t>(r)], j);
    }
    for (int64_t r : rows) {
        if (data.labelled()) d.label.push_back(data.label[static_cast<size_t>(r)]);
        // Without weights in the source the vector stays empty, so the same emptiness test works
        // on the subset.
        if (!data.weight.empty()) d.weight.push_back(data.weight[static_cast<size_t>(r)]);
        d.lineOf.push_back(data.lineOf[static_cast<size_t>(r)]);
    }
    return d;
}

}  // namespace marginfit::tool
