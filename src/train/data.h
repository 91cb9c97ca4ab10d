// What the core trains on and predicts for: a view of dense or sparse data owned by
// the host, with its labels, and the classes those labels form.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace marginfit::train {

enum class Layout { ColumnMajor, RowMajor };

// n samples of p features in the host's storage, which must outlive the view and stay
// unchanged while the core reads it. Feature j of sample i is x[i + n j] column-major,
// x[i p + j] row-major. The layout changes where values are read, never the order in
// which they are combined, so both layouts give the same bits.
//
// Sparse data (compressed sparse rows) leave x unset: sample i's stored features are
// column[k] with value[k] for k in [rowStart[i], rowStart[i + 1]), columns strictly
// ascending, every other feature 0. A stored zero counts as a zero: the core's sums
// skip what is not stored, which leaves them unchanged on finite data, so sparse
// and dense forms of one matrix give the same bits.
//
// Labels, when present, are kept as distinct spellings (labelText, in the order first
// seen) and an index into them per sample (label); `numberLabels` says how classes are
// formed from them (see findClasses).
struct DataView {
    int64_t n = 0;
    int64_t p = 0;
    const double* x = nullptr;
    Layout layout = Layout::ColumnMajor;
    const int64_t* rowStart = nullptr;  // n + 1 offsets, sparse data only
    const int32_t* column = nullptr;
    const double* value = nullptr;
    std::vector<int32_t> label;
    std::vector<std::string> labelText;
    bool numberLabels = true;
    std::string source;                     // names the data in messages ("" for none)
    std::string labelColumn;                // stored in the model when set
    std::vector<std::string> featureNames;  // p names, or none
    // Sample weights (weights.h), n finite values >= 0, not all 0, or none. A sample
    // of weight 0 is left out of training altogether, as if it were not there.
    std::vector<double> weight;
    std::string weightColumn;  // stored in the model when set

    bool sparse() const { return rowStart != nullptr; }
    int64_t stored() const { return sparse() ? rowStart[n] : n * p; }
    // Feature j of sample i (sparse data: by binary search in the row).
    double at(int64_t i, int64_t j) const {
        if (sparse()) return sparseAt(i, j);
        return layout == Layout::ColumnMajor ? x[i + n * j] : x[i * p + j];
    }
    double sparseAt(int64_t i, int64_t j) const;
    bool labelled() const { return !label.empty(); }
    bool weighted() const { return !weight.empty(); }
};

// Error BadInput, naming the sample (counted from 0) and the fault, unless the sparse
// rows of `view` are well formed: rowStart[0] = 0, starts not decreasing, columns in
// [0, p) and strictly ascending within a row (unsorted and repeated columns are told
// apart), values finite.
void checkSparseRows(const DataView& view);

// Sets the labels of `view` from one spelling per sample.
void setTextLabels(DataView& view, const std::vector<std::string>& labels, bool numberLabels);

// Sets the labels of `view` from one finite number per sample, each spelled as the
// shortest decimal that reads back as the same double ("1", "0.5", "-3").
void setNumberLabels(DataView& view, const double* labels);

// The shortest decimal text that reads back as v.
std::string formatNumber(double v);

// Parses a decimal number (optional sign, '+' included; strtod syntax without hex).
// Returns false for anything else, and for NaN or infinity.
bool parseNumber(const char* begin, const char* end, double& value);

// The classes of labelled data: when numberLabels is set and every label is a
// number, labels with equal values are one class (spelled as first seen) and classes
// are ordered by value; otherwise the distinct strings in byte order.
struct Classes {
    std::vector<std::string> names;
    bool numeric = false;
    std::vector<int32_t> of;  // class index of each sample
};

Classes findClasses(const DataView& data);

// The class index of `label` among `classes` (numeric: by value), or -1.
int32_t classIndex(const std::vector<std::string>& classes, bool numeric, const std::string& label);

// A copy of some rows of a view, with its own storage: dense data row-major, sparse
// data in compressed rows; labels, label spellings, sample weights, names and the
// number-label setting carried over. `view` points into the vectors beside it, so a
// copy would read the original's storage: copying is refused. Moving is safe: a moved
// vector hands over its buffer, and the pointers in the moved view stay valid.
struct OwnedData {
    DataView view;
    std::vector<double> x;
    std::vector<int64_t> rowStart;
    std::vector<int32_t> column;
    std::vector<double> value;

    OwnedData() = default;
    OwnedData(const OwnedData&) = delete;
    OwnedData& operator=(const OwnedData&) = delete;
    OwnedData(OwnedData&&) noexcept = default;
    OwnedData& operator=(OwnedData&&) noexcept = default;
};

// Rows rows[0], rows[1], ... of `data`, in that order (a row may be repeated; the
// label table is shared whole, so classes keep their spellings). Error
// InvalidArgument for a row outside [0, n).
OwnedData subsetRows(const DataView& data, const std::vector<int64_t>& rows);

}  // namespace marginfit::train
