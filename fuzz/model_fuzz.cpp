// The trainer's model reader on arbitrary file contents. It may only refuse with
// InputError; a model it accepts must be usable as prediction uses it: decision values
// and classes for a few samples of the model's feature count, without reading outside
// any of the model's arrays.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "data.h"
#include "error.h"
#include "model.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "model_fuzz: %s\n", what.c_str());
    std::abort();
}

std::string scratchPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/marginfit-model-fuzz-" +
           std::to_string(getpid()) + ".json";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace marginfit::tool;
    static const std::string path = scratchPath();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    } else {
        fail("cannot write " + path);
    }
    Model model;
    try {
        model = readModel(path);
    } catch (const InputError&) {
        return 0;
    } catch (const UsageError&) {
        return 0;
    } catch (const std::exception& e) {
        fail(std::string("readModel let an exception other than InputError escape: ") + e.what());
    }
    // Prediction of a small data set of the model's width; a model too wide for that is
    // only read.
    if (model.nFeatures < 0) fail("negative feature count accepted");
    if (model.nFeatures > 4096 || model.supportVectors.size() > 4096) return 0;
    Dataset d;
    d.n = 3;
    d.p = model.nFeatures;
    d.x.resize(static_cast<size_t>(d.n * d.p));
    for (size_t k = 0; k < d.x.size(); ++k) d.x[k] = static_cast<double>(k % 7) - 3.0;
    const std::vector<double> f = decisionValues(model, d, 1);
    if (f.size() != static_cast<size_t>(d.n) * model.machines.size()) fail("decision values miscounted");
    if (!model.machines.empty()) {
        const std::vector<int32_t> classes = predictClasses(model, f, d.n);
        for (int32_t c : classes)
            if (c < 0 || static_cast<size_t>(c) >= model.classes.size()) fail("predicted class out of range");
    }
    return 0;
}
