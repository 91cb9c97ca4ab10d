// The model reader on arbitrary text. It may only refuse with the core's Error; a
// model it accepts must be usable as prediction uses it: decision values
// and classes for a few samples of the model's feature count, without reading outside
// any of the model's arrays.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "train/data.h"
#include "train/error.h"
#include "train/model.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "model_fuzz: %s\n", what.c_str());
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marginfit::train;
    Model model;
    try {
        model = parseModel(std::string(reinterpret_cast<const char*>(data), size), "fuzz");
    } catch (const Error& e) {
        if (e.status != Status::BadInput) fail(std::string("a refusal that is not BadInput: ") + e.what());
        return 0;
    } catch (const std::exception& e) {
        fail(std::string("parseModel let an exception other than Error escape: ") + e.what());
    }
    // Prediction of a small data set of the model's width; a model too wide for that is
    // only read.
    if (model.nFeatures < 0) fail("negative feature count accepted");
    if (model.nFeatures > 4096 || model.supportVectors.size() > 4096) return 0;
    std::vector<double> x(static_cast<size_t>(3 * model.nFeatures));
    for (size_t k = 0; k < x.size(); ++k) x[k] = static_cast<double>(k % 7) - 3.0;
    DataView d;
    d.n = 3;
    d.p = model.nFeatures;
    d.x = x.data();
    const std::vector<double> f = decisionValues(model, d, 1);
    if (f.size() != static_cast<size_t>(d.n) * model.machines.size()) fail("decision values miscounted");
    if (!model.machines.empty()) {
        const std::vector<int32_t> classes = predictClasses(model, f, d.n);
        for (int32_t c : classes)
            if (c < 0 || static_cast<size_t>(c) >= model.classes.size()) fail("predicted class out of range");
    }
    return 0;
}
