// Data files: LIBSVM sparse text and CSV with a header, read into column-major storage
// (dense) or compressed sparse rows (sparse).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "train/data.h"

namespace marginfit::tool {

enum class Format { Auto, Libsvm, Csv };

Format parseFormat(const std::string& name);  // "auto", "libsvm", "csv"; UsageError else

// Auto: LIBSVM data are sparse when fewer than half of the n x p entries are stored,
// CSV data are dense.
enum class Form { Auto, Dense, Sparse };

struct ReadOptions {
    Format format = Format::Auto;
    Form form = Form::Auto;
    std::string labelColumn;  // CSV: the label column's name; empty: the first column
    // CSV training: the column of the samples' weights (not a feature); empty: none.
    // LIBSVM data have no columns to name, so a weight column there is refused.
    std::string weightColumn;
    bool labelOptional = false;  // prediction: unlabelled data is accepted
    // CSV prediction: the model's label column. When the header has it, it holds the
    // labels; otherwise every column is a feature. Overrides labelColumn when set.
    std::optional<std::string> modelLabelColumn;
    // CSV prediction: the model's sample-weight column, skipped when the header has it,
    // so that the file a model was trained on predicts as it is.
    std::optional<std::string> modelWeightColumn;
    // CSV prediction by a model of named features: their names. A file without the
    // model's label column whose header has a name beyond these (and the weight column)
    // is refused, naming it: the label column under another name, most likely.
    std::vector<std::string> modelFeatureNames;
    // CSV prediction by a model that names no label column (trained on LIBSVM data): a
    // file of exactly this many columns is taken as features alone, not as a label and
    // one feature fewer.
    std::optional<int64_t> modelFeatures;
    // Training with a linear solver: its dense matrix of n x (p + extraColumns) values
    // (the bias column) must fit the library's 2^31 - 1.
    bool linearLimit = false;
    int64_t extraColumns = 0;
    // Training: the core copies the data once, scaled, and sparse training holds
    // vectors of p values besides (kSparseTrainingBytesPerFeature); counted against
    // the memory before anything is allocated. Labels and column names, which go into
    // the model's JSON, must then be valid UTF-8.
    bool training = false;
};

// Bytes per feature that sparse training holds at the least, however few values are
// stored: the scaling fit's sums and the model's scaling (about seven values per
// feature) and a machine's weights.
inline constexpr int64_t kSparseTrainingBytesPerFeature = 8 * static_cast<int64_t>(sizeof(double));

// n samples of p features. Dense: x is column-major, feature j of sample i is
// x[i + n * j]. Sparse: sample i's stored features are column[k] (from 0, ascending)
// with value[k] for k in [rowStart[i], rowStart[i + 1]); x is empty.
// Labels are kept as written: label[i] indexes labelText (distinct spellings in the order
// first seen); label is empty for unlabelled data.
struct Dataset {
    std::string path;
    Format format = Format::Libsvm;
    int64_t n = 0;
    int64_t p = 0;
    bool sparse = false;
    std::vector<double> x;
    std::vector<int64_t> rowStart;
    std::vector<int32_t> column;
    std::vector<double> value;
    std::vector<int32_t> label;
    std::vector<std::string> labelText;
    std::vector<long> lineOf;               // the file line of each sample, for messages
    std::string labelColumn;                // CSV only
    std::string weightColumn;               // CSV only, when ReadOptions named one
    std::vector<double> weight;             // n values with a weight column, else empty
    std::vector<std::string> featureNames;  // CSV only

    double at(int64_t i, int64_t j) const;
    int64_t stored() const { return sparse ? rowStart[static_cast<size_t>(n)] : n * p; }
    bool labelled() const { return !label.empty(); }
};

// Reads a whole file. Throws InputError naming the file, line and column on any fault:
// unreadable or empty file, a directory or a device that never ends (/dev/zero; a FIFO
// or a terminal is read), compressed or binary data, malformed number, NaN or infinity,
// ragged CSV row, a LIBSVM index that is zero, repeated or descending, qid: pairs, a
// weight that is negative or no finite number; training: labels or column names that
// are not UTF-8, a default (first) label column that looks continuous; and, before the
// values are allocated, a dense form beyond the memory or (options.linearLimit) the
// library's 2^31 - 1 values. UsageError for a weight column
// with LIBSVM data or one that is also the label column.
Dataset readData(const std::string& path, const ReadOptions& options);

// The memory this process can have: the physical memory, or less under a ulimit.
int64_t availableMemory();

// "17179869176 bytes (17.2 GB)".
std::string bytesText(int64_t bytes);

// The training core's view of `data`: its values in place (column-major or sparse
// rows), its labels as spelled in the file (classes of numbers when every label is
// one), named after the file; a CSV file's label column, feature names and weight
// column go into the models, and its sample weights into training.
train::DataView viewOf(const Dataset& data);

}  // namespace marginfit::tool
