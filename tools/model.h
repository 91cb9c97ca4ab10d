// The model file (JSON) and prediction from it.
#ifndef MARGINFIT_TOOLS_MODEL_H
#define MARGINFIT_TOOLS_MODEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "data.h"
#include "prepare.h"

namespace marginfit::tool {

inline constexpr int kModelVersion = 1;

// One binary machine: class `positive` (+1) against the rest (a binary model has one
// machine whose positive class is classes[1]).
struct Machine {
    int32_t positive = 1;
    double rho = 0;
    int64_t iterations = 0;
    std::string status;       // "converged", "iteration limit", …
    double objective = 0;
    double gap = 0;           // linear solvers; NaN (written as null) for the kernel
    std::vector<double> weights;       // linear: p values
    double intercept = 0;              // linear: the bias weight (0 without bias)
    std::vector<double> coefficients;  // kernel: beta for every support vector
    std::vector<double> state;         // the solver's final state, for --warm-start
};

struct Model {
    Solver solver = Solver::Linearized;
    std::vector<std::string> classes;
    bool numericLabels = false;
    std::string labelColumn;                // CSV training data: its label column
    std::vector<std::string> featureNames;  // CSV training data
    int64_t nFeatures = 0;
    Scaling scaling;
    double C = 1, tol = 0, gap = 0;
    int64_t maxIter = 0;
    bool autoRho = true;
    double rho = 0;                         // the fixed or starting rho
    bool bias = true;
    KernelSpec kernel;
    int64_t nTrain = 0;                     // training samples
    std::vector<std::vector<double>> supportVectors;  // kernel: scaled rows
    std::vector<Machine> machines;
};

// Writes to a temporary file in the same directory, then renames it over `path`.
void writeModel(const Model& model, const std::string& path);

// Reads and validates every field; InputError names the file (and line:column for
// JSON syntax errors) and the field.
Model readModel(const std::string& path);

// Decision values, machine-major per sample: f[i * machines + c].
std::vector<double> decisionValues(const Model& model, const Dataset& data, int jobs);

// The predicted class of every sample (first maximum; a binary model: classes[1]
// when f > 0).
std::vector<int32_t> predictClasses(const Model& model, const std::vector<double>& f, int64_t n);

}  // namespace marginfit::tool

#endif
