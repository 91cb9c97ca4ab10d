// The trainer's data readers (LIBSVM and CSV) on arbitrary file contents. The first
// byte picks the format, the form, training or prediction and the label and weight
// columns; the rest is the file. A reader may
// only refuse with InputError (or UsageError for an option); what it accepts must be
// a consistent data set: n * p values or well-formed sparse rows, finite, a label per
// row indexing the label texts, a line per row, and (CSV) a name per feature. Classes
// are then derived from the labels, as training does.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data.h"
#include "error.h"

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "data_fuzz: %s\n", what.c_str());
    std::abort();
}

std::string scratchPath() {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir != nullptr ? dir : "/tmp") + "/marginfit-data-fuzz-" + std::to_string(getpid());
}

void check(const marginfit::tool::Dataset& d) {
    if (d.n < 0 || d.p < 0) fail("negative dimensions");
    if (d.sparse) {
        // Rows that the core takes as they are: starts from 0, never decreasing,
        // columns ascending within a row and inside 0 .. p - 1, values finite.
        if (static_cast<int64_t>(d.rowStart.size()) != d.n + 1 || d.rowStart[0] != 0)
            fail("row starts are not n + 1 offsets from 0");
        if (d.column.size() != d.value.size() || static_cast<int64_t>(d.column.size()) != d.rowStart.back())
            fail("columns and values do not match the row starts");
        for (int64_t i = 0; i < d.n; ++i) {
            const int64_t begin = d.rowStart[static_cast<size_t>(i)], end = d.rowStart[static_cast<size_t>(i + 1)];
            if (end < begin) fail("a row ends before it starts");
            for (int64_t k = begin; k < end; ++k) {
                const int32_t j = d.column[static_cast<size_t>(k)];
                if (j < 0 || j >= d.p) fail("a column outside the features");
                if (k > begin && j <= d.column[static_cast<size_t>(k - 1)]) fail("columns not ascending");
                if (!std::isfinite(d.value[static_cast<size_t>(k)])) fail("a non-finite value was accepted");
            }
        }
    } else if (static_cast<int64_t>(d.x.size()) != d.n * d.p) {
        fail("x does not hold n * p values");
    }
    for (double v : d.x)
        if (!std::isfinite(v)) fail("a non-finite value was accepted");
    if (d.labelled()) {
        if (static_cast<int64_t>(d.label.size()) != d.n) fail("not one label per row");
        for (int32_t l : d.label)
            if (l < 0 || static_cast<size_t>(l) >= d.labelText.size()) fail("label index out of range");
    }
    if (static_cast<int64_t>(d.lineOf.size()) != d.n) fail("not one line number per row");
    if (d.format == marginfit::tool::Format::Csv && static_cast<int64_t>(d.featureNames.size()) != d.p)
        fail("not one name per CSV feature");
    if (!d.weight.empty()) {
        if (static_cast<int64_t>(d.weight.size()) != d.n) fail("not one weight per row");
        for (double w : d.weight)
            if (!(w >= 0.0) || !std::isfinite(w)) fail("a weight that is negative or not finite was accepted");
    }
}

}  // namespace

// A LIBSVM file of a few bytes that names feature 10^8 is read as sparse rows, but one
// whose entries are mostly stored is dense and asks for gigabytes; that is how the
// reader is meant to work, so such inputs are left out.
bool namesAHugeFeature(const uint8_t* data, size_t size) {
    uint64_t index = 0;
    bool digits = false;
    for (size_t k = 0; k < size; ++k) {
        const uint8_t c = data[k];
        if (c >= '0' && c <= '9') {
            index = index * 10 + (c - '0');
            if (index > 100000) index = 100001;
            digits = true;
        } else {
            if (c == ':' && digits && index > 100000) return true;
            index = 0;
            digits = false;
        }
    }
    return false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || namesAHugeFeature(data, size)) return 0;
    using namespace marginfit::tool;
    const uint8_t mode = data[0];
    static const std::string path = scratchPath();
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    } else {
        fail("cannot write " + path);
    }
    ReadOptions options;
    options.format = static_cast<Format>(mode % 3);
    options.form = (mode & 0x04) != 0 ? Form::Sparse : Form::Auto;
    // Training (labels and names checked for UTF-8, a default label column for looking
    // continuous, a weight column read) or prediction by a model (its label column,
    // feature names and weight column, or its feature count).
    options.training = (mode & 0x80) != 0;
    options.labelOptional = !options.training && (mode & 0x08) != 0;
    if (mode & 0x10) options.labelColumn = "label";
    if (options.training) {
        if (mode & 0x40) options.weightColumn = "w";
    } else if (mode & 0x20) {
        options.modelLabelColumn = std::string("y");
        options.modelFeatureNames = {"a", "b"};
        if (mode & 0x40) options.modelWeightColumn = std::string("w");
    } else if (mode & 0x40) {
        options.modelFeatures = 2;
    }
    try {
        const Dataset d = readData(path, options);
        check(d);
        if (d.labelled()) {
            const marginfit::train::Classes classes = marginfit::train::findClasses(viewOf(d));
            if (static_cast<int64_t>(classes.of.size()) != d.n) fail("not one class per row");
            for (int32_t c : classes.of)
                if (c < 0 || static_cast<size_t>(c) >= classes.names.size()) fail("class out of range");
        }
    } catch (const InputError&) {
    } catch (const UsageError&) {
    }
    return 0;
}
