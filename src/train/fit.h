// Training: validation, preparation, one machine per class pair or class (one
// versus the rest) on a pool of threads, and the model.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "data.h"
#include "machine.h"
#include "model.h"
#include "prepare.h"
#include "weights.h"

namespace marginfit::train {

inline constexpr double kDefaultLinearTol = 1e-4;
inline constexpr double kDefaultKernelTol = 1e-3;
// The gap target: kGapDefault asks for the default of the polish setting.
inline constexpr double kDefaultGap = 1e-9;
inline constexpr double kDefaultUnpolishedGap = 5e-4;
inline constexpr double kGapDefault = -1.0;
inline double defaultGap(bool polish) { return polish ? kDefaultGap : kDefaultUnpolishedGap; }
inline constexpr int64_t kDefaultMaxIter = 1000000;

struct Params {
    SolveSettings solve;      // tol 0: the solver's default
    KernelParameters kernel;  // gamma read when gamma is Gamma::Value
    Gamma gamma = Gamma::Scale;
    ScaleMethod scale = ScaleMethod::Standard;  // sparse data: standard is deviation
    bool bias = true;                           // linear solvers
    // Linear solvers: a kernel SVM of `kernel` on the landmark features (landmarks.h)
    // instead of the linear model.
    bool kernelModel = false;
    LandmarkRule landmarks;
    ClassWeight classWeight;  // multiplies C class by class (weights.h)
    // Fit one sigmoid per machine on out-of-fold decision values (probability.h).
    bool probability = false;
    uint64_t probabilitySeed = 0;
    int threads = 0;  // 0: one per core
    // Called from the machines' threads, possibly at once, every progressEvery-th
    // iteration (0: 50 linear, 10 kernel): (machine, its iterations so far, record).
    // Returning true cancels the whole training (Error Cancelled).
    std::function<bool(int64_t, int64_t, const lbProgress&)> progress;
    int64_t progressEvery = 0;
    std::function<void(int64_t)> machineDone;  // after each machine, from its thread
    std::string warmStartName = "warm start";  // how messages name the warm-start model
};

// Error InvalidArgument for a parameter out of range, naming it.
void checkParams(const Params& params);

struct Fit {
    Model model;
    std::vector<MachineResult> results;  // one per machine (coef and state moved into the model)
    double seconds = 0;                  // preparation and solves
    int64_t supportVectors = 0;          // kernel, kernel model
    int64_t features = 0;                // P: features given to the solver (bias included)
};

// Trains on every sample of `data`. Error BadInput for unlabelled data, a single
// class, no features, sizes beyond the library's limits (checked before anything is
// prepared) or a warm-start model that does not fit the data; InvalidArgument for
// parameters out of range; Cancelled when the progress callback asked.
Fit fit(const DataView& data, const Params& params, const Model* warmStart);

}  // namespace marginfit::train
