// Data files: LIBSVM sparse text and CSV with a header, read into column-major storage.
#ifndef MARGINFIT_TOOLS_DATA_H
#define MARGINFIT_TOOLS_DATA_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "train/data.h"

namespace marginfit::tool {

enum class Format { Auto, Libsvm, Csv };

Format parseFormat(const std::string& name);  // "auto", "libsvm", "csv"; UsageError else

struct ReadOptions {
    Format format = Format::Auto;
    std::string labelColumn;       // CSV: the label column's name; empty: the first column
    bool labelOptional = false;    // prediction: unlabelled data is accepted
    // CSV prediction: the model's label column. When the header has it, it holds the
    // labels; otherwise every column is a feature. Overrides labelColumn when set.
    std::optional<std::string> modelLabelColumn;
};

// n samples of p features. x is column-major: feature j of sample i is x[i + n * j].
// Labels are kept as written: label[i] indexes labelText (distinct spellings in the order
// first seen); label is empty for unlabelled data.
struct Dataset {
    std::string path;
    Format format = Format::Libsvm;
    int64_t n = 0;
    int64_t p = 0;
    std::vector<double> x;
    std::vector<int32_t> label;
    std::vector<std::string> labelText;
    std::vector<long> lineOf;             // the file line of each sample, for messages
    std::string labelColumn;              // CSV only
    std::vector<std::string> featureNames;  // CSV only

    double at(int64_t i, int64_t j) const { return x[static_cast<size_t>(i + n * j)]; }
    bool labelled() const { return !label.empty(); }
};

// Reads a whole file. Throws InputError naming the file, line and column on any fault:
// unreadable or empty file, malformed number, NaN or infinity, ragged CSV row, a LIBSVM
// index that is zero, repeated or descending, n * p above 2^31 - 1.
Dataset readData(const std::string& path, const ReadOptions& options);

// The training core's view of `data`: its values in place (column-major), its labels
// as spelled in the file (classes of numbers when every label is one), named after
// the file; a CSV file's label column and feature names go into the models.
train::DataView viewOf(const Dataset& data);

}  // namespace marginfit::tool

#endif
