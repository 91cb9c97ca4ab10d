// How much each sample counts: sample weights and class weights, which multiply C
// sample by sample. A machine's problem is 1/2 |w|^2 + C sum_i c_i hinge_i with
// c_i = (sample weight of i) x (weight of i's class), so its dual coefficients lie in
// [0, C c_i]. Every c_i of 1 is the unweighted problem, bit for bit.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "data.h"

namespace marginfit::train {

// Class weights as a host states them.
struct ClassWeight {
    enum class Kind { None, Balanced, Table };
    Kind kind = Kind::None;
    // Table: (label, weight) pairs, labels spelled as the data spells classes (numbers
    // by value). A class the table does not name weighs 1.
    std::vector<std::pair<std::string, double>> table;
};

// "none" | "balanced" | "table".
std::string classWeightName(ClassWeight::Kind kind);

// The weight of each class of `classes`: 1 each (None); n / (K n_k) (Balanced, from
// the class counts, not the sample weights); the table's (Table). Error
// InvalidArgument for a table weight that is not positive and finite, a label that is
// not one of the classes or a class named twice.
std::vector<double> resolveClassWeights(const ClassWeight& weight, const Classes& classes);

// Error BadInput naming `source` and the sample, unless every weight is finite and
// at least 0, and some weight is above 0.
void checkSampleWeights(const std::string& source, const double* weights, int64_t n);

// true when every weight is 1: the unweighted path then serves, bit for bit.
bool allOnes(const std::vector<double>& weights);

// c_i for every sample: its sample weight (1 without) times its class's weight.
// Empty when every c_i is 1, so that the unweighted path runs unchanged.
std::vector<double> sampleFactors(const DataView& data, const Classes& classes,
                                  const std::vector<double>& classWeights);

}  // namespace marginfit::train
