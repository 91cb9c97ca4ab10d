// The model: in memory, as JSON text and as a file, and prediction from it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "data.h"
#include "landmarks.h"
#include "prepare.h"
#include "weights.h"

namespace marginfit::train {

inline constexpr int kModelVersion = 1;

// How a machine's solve ended, as the model file spells it.
enum class FitStatus { Converged, Unchanged, GapNotMet, IterationLimit, Unknown };
std::string fitStatusName(FitStatus s);             // "converged", "converged (unchanged iterate)", …
FitStatus parseFitStatus(const std::string& name);  // Unknown for any other text

// One binary machine: class `positive` (+1) against the rest (a binary model has one
// machine whose positive class is classes[1]).
struct Machine {
    int32_t positive = 1;
    double rho = 0;
    int64_t iterations = 0;
    std::string status;  // fitStatusName(…), or what a model file says
    double objective = 0;
    double gap = 0;                    // linear solvers; NaN (written as null) for the kernel
    int rhoChanges = 0;                // in memory only (0 for a model read back)
    bool polished = false;             // linear: the weights came from the polish
    std::vector<double> weights;       // linear: p values (kernel model: m, on the landmark features)
    double intercept = 0;              // linear: the bias weight (0 without bias)
    std::vector<double> coefficients;  // kernel: beta for every support vector (kernel model: landmark)
    std::vector<double> state;         // the solver's final state, for warm starts
    // A probability model's sigmoid, P(positive | f) = 1 / (1 + exp(A f + B)).
    double sigmoidA = 0, sigmoidB = 0;
};

struct Model {
    Solver solver = Solver::Linearized;
    std::vector<std::string> classes;
    bool numericLabels = false;
    std::string labelColumn;                // the training data's label column
    std::string weightColumn;               // and its sample-weight column, if any
    std::vector<std::string> featureNames;  // the training data's, or none
    int64_t nFeatures = 0;
    Scaling scaling;
    double C = 1, tol = 0, gap = 0;
    bool polish = false;  // linear: the fit polished ADMM's solution
    int64_t maxIter = 0;
    bool autoRho = true;
    double rho = 0;  // the fixed or starting rho
    bool bias = true;
    KernelParameters kernel;
    int64_t nTrain = 0;  // training samples
    // The data's samples, those of weight 0 (left out of training) included: the
    // indices below count them. nTrain when none was left out.
    int64_t nData = 0;
    std::vector<std::vector<double>> supportVectors;  // kernel: scaled rows
    std::vector<int64_t> support;                     // kernel: their training-sample indices
    // A kernel model of the linear solvers (landmarks.h): the kernel is `kernel`, the
    // solvers' features the landmark features phi (and the bias); supportVectors stays
    // empty and support holds the samples on or inside some machine's margin.
    bool kernelModel = false;
    LandmarkRule landmarkRule;
    double kernelTrace = 0, residualTrace = 0;
    std::vector<int64_t> landmarks;                    // training-sample indices, in the order taken
    std::vector<std::vector<double>> landmarkVectors;  // their scaled rows
    // How samples were weighted: the class weights as stated and as resolved (one per
    // class; empty when kind is None), and whether the data had sample weights.
    ClassWeight classWeight;
    std::vector<double> classWeights;
    bool sampleWeighted = false;
    // The machines' sigmoids are fitted (probability.h), from folds drawn by the seed.
    bool probability = false;
    uint64_t probabilitySeed = 0;
    std::vector<Machine> machines;

    // The features each machine's weights are on: p, or m for a kernel model.
    int64_t weightCount() const { return kernelModel ? static_cast<int64_t>(landmarks.size()) : nFeatures; }
};

// A sample counts as a kernel model's support vector when its margin y f(x) is at most
// 1 + kSupportMargin in some machine.
inline constexpr double kSupportMargin = 1e-6;

// The model as JSON text (doubles written so that they read back exactly; no times,
// so two trainings of the same problem give the same text).
std::string modelText(const Model& model);

// Writes modelText to a temporary file in the same directory, then renames it over
// `path`. Error Io naming the file on failure; `path` is then unchanged.
void writeModel(const Model& model, const std::string& path);

// What a model text may hold: at most kMaxModelBytes in all (a fixed bound: the sizes
// that would bound it more tightly, n_train and n_features, are written after the
// machines), and no string longer than kMaxModelString (names, labels and words: a
// longer one is damage, refused before it is copied).
inline constexpr uint64_t kMaxModelBytes = uint64_t{64} << 30;
inline constexpr uint64_t kMaxModelString = uint64_t{1} << 20;

// Reads and validates every field of a model text; Error BadInput names `source`
// (and line:column for JSON syntax errors) and the field. A model's "checksum" field
// (16 hex digits of FNV-1a 64 over every number's bits, in the order written; models
// from before it have none and are read as they are) must match its numbers.
Model parseModel(std::string_view text, const std::string& source);

// The same from a text read in pieces: chunks(buffer, capacity) fills up to capacity
// bytes and returns how many (0 at the end); BadInput beyond `limit` bytes.
using ModelChunks = std::function<size_t(char* buffer, size_t capacity)>;
Model parseModel(const ModelChunks& chunks, const std::string& source, uint64_t limit = kMaxModelBytes);

// Reads a model file as it parses it (the text is never held whole): a regular file
// or a pipe. Error Io when it cannot be opened or read or is a directory; BadInput for
// a device, a text beyond kMaxModelBytes, and as parseModel.
Model readModel(const std::string& path);

// Decision values, machine-major per sample: f[i * machines + c]. Error BadInput when
// the data has more features than the model.
std::vector<double> decisionValues(const Model& model, const DataView& data, int threads);

// Class probabilities of every sample, n x classes row-major, from a probability
// model's decision values (probability.h). Error InvalidArgument for a model without
// sigmoids.
std::vector<double> predictProbabilities(const Model& model, const std::vector<double>& f, int64_t n);

// The predicted class of every sample (first maximum; a binary model: classes[1]
// when f > 0).
std::vector<int32_t> predictClasses(const Model& model, const std::vector<double>& f, int64_t n);

}  // namespace marginfit::train
