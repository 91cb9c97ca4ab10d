// Sample and class weights (see weights.h).
#include "weights.h"

#include <cmath>

#include "error.h"

namespace marginfit::train {

// Turns class weights and sample weights into one positive factor per sample, stopping with an
// error on values outside the allowed range. resolveClassWeights gives one weight per class in the
// order of classes.names, and sampleFactors multiplies each sample's own weight by its class's
// entry. checkSampleWeights accepts single zeros but sampleFactors does not, so samples of weight
// 0 must be dropped before factors are formed.
std::string classWeightName(ClassWeight::Kind kind) {
    switch (kind) {
        case ClassWeight::Kind::None: return "none";
        case ClassWeight::Kind::Balanced: return "balanced";
        case ClassWeight::Kind::Table: return "table";
    }
    return "none";
}

std::vector<double> resolveClassWeights(const ClassWeight& weight, const Classes& classes) {
    const size_t K = classes.names.size();
    // The 1.0 stays for kind None and for classes that a table does not name.
    std::vector<double> out(K, 1.0);
    if (weight.kind == ClassWeight::Kind::Balanced) {
        std::vector<int64_t> count(K, 0);
        for (int32_t c : classes.of) ++count[static_cast<size_t>(c)];
        const double n = static_cast<double>(classes.of.size());
        // Gives each class the same total, n / K: with 10 samples in classes of 8 and 2, the
        // weights are 0.625 and 2.5, and both classes total 5.
        for (size_t c = 0; c < K; ++c) out[c] = n / (static_cast<double>(K) * static_cast<double>(count[c]));
    } else if (weight.kind == ClassWeight::Kind::Table) {
        std::vector<char> named(K, 0);
        for (const auto& [label, value] : weight.table) {
            // Written as a negated comparison so that NaN, which compares false with everything,
            // is refused too.
            if (!(value > 0.0) || !std::isfinite(value))
                fail(Status::InvalidArgument,
                     "the weight of class '" + label + "' must be a positive number, got " + formatNumber(value));
            const int32_t c = classIndex(classes.names, classes.numeric, label);
            if (c < 0)
                fail(Status::InvalidArgument,
                     "a class weight names '" + label + "', which is not a class of the data");
            // Tracked by class index, not label text, so two labels that classIndex resolves to
            // one class count as a duplicate.
            if (named[static_cast<size_t>(c)])
                fail(Status::InvalidArgument,
                     "class '" + classes.names[static_cast<size_t>(c)] + "' has two weights");
            named[static_cast<size_t>(c)] = 1;
            out[static_cast<size_t>(c)] = value;
        }
    }
    return out;
}

void checkSampleWeights(const std::string& source, const double* weights, int64_t n) {
    bool any = false;
    for (int64_t i = 0; i < n; ++i) {
        const double w = weights[i];
        if (!(w >= 0.0) || !std::isfinite(w))
            fail(Status::BadInput, named(source, "sample " + std::to_string(i) + " has weight " + formatNumber(w) +
                                                     ": a weight must be a finite number, 0 or more"));
        any = any || w > 0.0;
    }
    // An empty set of weights passes: the all-zero error needs at least one sample.
    if (!any && n > 0) fail(Status::BadInput, named(source, "every sample weight is 0: nothing to train on"));
}

bool allOnes(const std::vector<double>& weights) {
    for (double w : weights)
        if (w != 1.0) return false;
    return true;
}

std::vector<double> sampleFactors(const DataView& data, const Classes& classes,
                                  const std::vector<double>& classWeights) {
    const int64_t n = data.n;
    std::vector<double> c(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        const double sw = data.weighted() ? data.weight[static_cast<size_t>(i)] : 1.0;
        const double v = sw * classWeights[static_cast<size_t>(classes.of[static_cast<size_t>(i)])];
        // Two valid weights can still multiply out of range: 1e-200 times 1e-200 underflows to 0,
        // and 1e200 times 1e200 overflows to infinity.
        if (!(v > 0.0) || !std::isfinite(v))
            fail(Status::BadInput, named(data.source, "sample " + std::to_string(i) +
                                                          ": its weight times its "
                                                          "class's weight is " +
                                                          formatNumber(v) + ", out of range"));
        c[static_cast<size_t>(i)] = v;
    }
    // An empty result means every factor is 1, so callers must test for it before indexing by
    // sample. The test is on products: weight 0.5 in a class of weight 2 counts as 1.
    if (allOnes(c)) c.clear();
    return c;
}

}  // namespace marginfit::train
