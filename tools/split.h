// The stratified splits of `train --holdout` and `cv`.
#pragma once

#include <cstdint>
#include <vector>

#include "data.h"
#include "train/data.h"

namespace marginfit::tool {

// The samples of `data` listed in `rows` (ascending), as a data set of their own in
// the same form (dense or sparse) and with the same features; each sample keeps its
// label and its weight.
Dataset subset(const Dataset& data, const std::vector<int64_t>& rows);

// splitmix64: the seeded generator of the splits (its outputs are the same everywhere).
struct SplitMix64 {
    uint64_t state;
    uint64_t next();
};

// Stratified assignment: per class (in class order), the samples in file order are
// shuffled by Fisher-Yates (i from m-1 down to 1, j = next() mod (i+1)) with one
// generator seeded once. holdout: the first round(fraction m) of each class are test.
// folds: position r of class c goes to fold (offset_c + r) mod k, offset_c the number
// of samples of the classes before c.
std::vector<int32_t> foldOf(const train::Classes& classes, int64_t n, int k, uint64_t seed);
std::vector<bool> holdoutOf(const train::Classes& classes, int64_t n, double fraction, uint64_t seed);

}  // namespace marginfit::tool
