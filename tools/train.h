// Training: preparation, one machine per class pair or class (one-versus-rest) on a
// pool of threads, and the model. Also the stratified splits of holdout and cv.
#ifndef MARGINFIT_TOOLS_TRAIN_H
#define MARGINFIT_TOOLS_TRAIN_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "auto_rho.h"
#include "data.h"
#include "model.h"
#include "prepare.h"

namespace marginfit::tool {

struct TrainOptions {
    SolveSettings solve;
    KernelSpec kernel;
    bool gammaAuto = true;
    bool scale = true;
    bool bias = true;
    int jobs = 1;
    bool progress = false;        // draw a progress line on standard error
    const Model* warm = nullptr;  // --warm-start
};

struct TrainOutcome {
    Model model;
    std::vector<MachineResult> results;  // one per machine
    double seconds = 0;                  // the solves, preparation included
    int64_t supportVectors = 0;          // kernel
    int64_t features = 0;                // P: features given to the solver (bias included)
};

// Trains on every sample of `data`. Throws InputError for a single class, no features,
// or sizes beyond the library's limits (checked before any preparation).
TrainOutcome train(const Dataset& data, const Classes& classes, const TrainOptions& options);

// The samples of `data` listed in `rows` (ascending), as a data set of their own.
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
std::vector<int32_t> foldOf(const Classes& classes, int64_t n, int k, uint64_t seed);
std::vector<bool> holdoutOf(const Classes& classes, int64_t n, double fraction, uint64_t seed);

}  // namespace marginfit::tool

#endif
