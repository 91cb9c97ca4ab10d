// Labels and classes (see data.h).
#include "data.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <unordered_map>

#include "error.h"

namespace marginfit::train {

// Turns labels into classes, checks and reads sparse rows, and copies chosen rows into storage of
// their own. setTextLabels and setNumberLabels reduce labels to a table of distinct spellings and
// one index per sample. findClasses groups the spellings in use into classes, by value if they all
// parse as numbers and by bytes otherwise, and classIndex looks a label up by the same two rules.
// checkSparseRows establishes the ascending columns that the binary search in sparseAt depends on.
// subsetRows keeps the whole spelling table, so a subset can carry spellings that none of its
// samples use.
double DataView::sparseAt(int64_t i, int64_t j) const {
    const int32_t* first = column + rowStart[i];
    const int32_t* last = column + rowStart[i + 1];
    const int32_t* hit = std::lower_bound(first, last, static_cast<int32_t>(j));
    // The end test comes first because last is one past the row and must not be read; an empty row
    // has first equal to last and gives 0.
    return hit != last && *hit == j ? value[hit - column] : 0.0;
}

void checkSparseRows(const DataView& v) {
    const auto sample = [&](int64_t i) { return named(v.source, "sample " + std::to_string(i) + ": "); };
    // The checks go from offsets to entries: a row's columns are read only once its start and end
    // are known to be in order.
    if (v.rowStart[0] != 0)
        fail(Status::BadInput,
             named(v.source, "the first row start is " + std::to_string(v.rowStart[0]) + ", not 0"));
    for (int64_t i = 0; i < v.n; ++i) {
        const int64_t begin = v.rowStart[i], end = v.rowStart[i + 1];
        if (end < begin)
            fail(Status::BadInput, sample(i) + "its row ends (" + std::to_string(end) + ") before it starts (" +
                                       std::to_string(begin) + ")");
        for (int64_t k = begin; k < end; ++k) {
            const int32_t j = v.column[k];
            if (j < 0 || j >= v.p)
                fail(Status::BadInput,
                     sample(i) + "column " + std::to_string(j) + " is outside 0.." + std::to_string(v.p - 1));
            // The first entry of a row has no predecessor to compare with, so a row may start at a
            // lower column than the previous one ended on. Columns 0, 3, 3 are reported as a
            // repeat, and 0, 5, 3 as column 3 following column 5.
            if (k > begin && j <= v.column[k - 1])
                fail(Status::BadInput,
                     sample(i) + "column " + std::to_string(j) +
                         (j == v.column[k - 1] ? " is repeated"
                                               : " follows column " + std::to_string(v.column[k - 1]) +
                                                     ": columns must be ascending"));
            if (!std::isfinite(v.value[k]))
                fail(Status::BadInput, sample(i) + "column " + std::to_string(j) + ": " +
                                           (std::isnan(v.value[k]) ? "NaN" : "an infinite value"));
        }
    }
}

void setTextLabels(DataView& view, const std::vector<std::string>& labels, bool numberLabels) {
    view.label.clear();
    view.labelText.clear();
    view.label.reserve(labels.size());
    std::unordered_map<std::string, int32_t> index;
    for (const std::string& s : labels) {
        // emplace leaves an existing entry alone, so a repeated spelling keeps its first index:
        // "b", "a", "b" gives the table b, a and the labels 0, 1, 0.
        auto [it, added] = index.emplace(s, static_cast<int32_t>(view.labelText.size()));
        if (added) view.labelText.push_back(s);
        view.label.push_back(it->second);
    }
    view.numberLabels = numberLabels;
}

std::string formatNumber(double v) {
    char text[64];
    // The shortest form of a double takes at most 24 characters, as in "-1.7976931348623157e+308",
    // so the buffer has room to spare. to_chars writes no terminator, hence the length from r.ptr.
    auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

void setNumberLabels(DataView& view, const double* labels) {
    view.label.clear();
    view.labelText.clear();
    view.label.reserve(static_cast<size_t>(view.n));
    // Keyed by bits, not value: -0 and 0 keep their own spellings and become one class
    // in findClasses, as equal numbers written differently in a file do.
    std::unordered_map<uint64_t, int32_t> index;
    for (int64_t i = 0; i < view.n; ++i) {
        const double v = labels[i];
        // NaN and infinities are refused here because parseNumber rejects their spellings, which
        // would make findClasses fall back to sorting all labels as text.
        if (!std::isfinite(v))
            fail(Status::BadInput, named(view.source, "label of sample " + std::to_string(i) + " is not finite"));
        uint64_t bits;
        static_assert(sizeof bits == sizeof v);
        std::memcpy(&bits, &v, sizeof v);
        auto [it, added] = index.emplace(bits, static_cast<int32_t>(view.labelText.size()));
        if (added) view.labelText.push_back(formatNumber(v));
        view.label.push_back(it->second);
    }
    view.numberLabels = true;
}

bool parseNumber(const char* begin, const char* end, double& value) {
    const char* b = begin;
    // from_chars accepts no leading '+', so it is skipped by hand.
    if (b < end && *b == '+') ++b;
    if (b == end || (b != begin && *b == '-')) return false;  // one sign at most: "+-1" is no number
    // Only decimal numbers: a digit or a point must follow the sign ("inf", "nan" and
    // hex are refused here; from_chars would take the first two).
    const char* d = b;
    if (*d == '-') ++d;
    if (d == end || !((*d >= '0' && *d <= '9') || *d == '.')) return false;
    auto r = std::from_chars(b, end, value, std::chars_format::general);
    // The whole text must be consumed: "12x" stops at the x and is no number.
    if (r.ptr != end) return false;
    if (r.ec == std::errc::result_out_of_range) {
        // Overflow is refused below as infinite; underflow becomes 0 or a subnormal.
        std::string copy(b, end);
        // from_chars leaves value unset when out of range, so strtod supplies it, from a copy
        // because it needs a terminated string. "1e400" becomes infinite and is refused, while
        // "1e-400" becomes 0 and is accepted.
        value = std::strtod(copy.c_str(), nullptr);
    } else if (r.ec != std::errc()) {
        return false;
    }
    return std::isfinite(value);
}

Classes findClasses(const DataView& data) {
    Classes result;
    const size_t k = data.labelText.size();
    // Only the spellings some sample carries make classes: a view of part of a file
    // (a holdout's training part, a fold) may share the whole file's label table.
    std::vector<char> used(k, 0);
    for (int32_t l : data.label) used[static_cast<size_t>(l)] = 1;
    std::vector<double> value(k);
    bool numeric = k > 0 && data.numberLabels;
    for (size_t t = 0; t < k && numeric; ++t) {
        const std::string& s = data.labelText[t];
        // One used spelling that is no number ends the loop and makes the whole set textual. An
        // unused spelling is skipped and its value stays 0, which is harmless because order leaves
        // it out.
        numeric = !used[t] || parseNumber(s.data(), s.data() + s.size(), value[t]);
    }
    std::vector<size_t> order;
    for (size_t t = 0; t < k; ++t)
        if (used[t]) order.push_back(t);
    // Stable sorts keep first-seen order among equal values, so the first spelling wins.
    if (numeric)
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return value[a] < value[b]; });
    else
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return data.labelText[a] < data.labelText[b]; });
    std::vector<int32_t> classOfText(k, -1);
    for (size_t r = 0; r < order.size(); ++r) {
        size_t t = order[r];
        // Equal values are neighbours after the sort, so comparing with the previous one is
        // enough. The spellings "2", "1.0", "-1", "1" sort to -1, 1.0, 1, 2 and give three
        // classes, with "1.0" and "1" both in class 1, named "1.0".
        if (numeric && r > 0 && value[t] == value[order[r - 1]]) {
            classOfText[t] = classOfText[order[r - 1]];
            continue;
        }
        classOfText[t] = static_cast<int32_t>(result.names.size());
        result.names.push_back(data.labelText[t]);
    }
    if (numeric) {
        // Spell each class as first seen: the smallest label-text index of its run.
        std::vector<size_t> first(result.names.size(), k);
        for (size_t t = 0; t < k; ++t) {
            if (classOfText[t] < 0) continue;
            size_t c = static_cast<size_t>(classOfText[t]);
            first[c] = std::min(first[c], t);
        }
        for (size_t c = 0; c < first.size(); ++c) result.names[c] = data.labelText[first[c]];
    }
    result.numeric = numeric;
    result.of.resize(data.label.size());
    for (size_t i = 0; i < data.label.size(); ++i) result.of[i] = classOfText[static_cast<size_t>(data.label[i])];
    return result;
}

int32_t classIndex(const std::vector<std::string>& classes, bool numeric, const std::string& label) {
    if (numeric) {
        double v = 0;
        // Among numeric classes a label that does not parse matches nothing; "1.0" finds a class
        // spelled "1".
        if (!parseNumber(label.data(), label.data() + label.size(), v)) return -1;
        for (size_t c = 0; c < classes.size(); ++c) {
            double w = 0;
            if (parseNumber(classes[c].data(), classes[c].data() + classes[c].size(), w) && w == v)
                return static_cast<int32_t>(c);
        }
        return -1;
    }
    for (size_t c = 0; c < classes.size(); ++c)
        if (classes[c] == label) return static_cast<int32_t>(c);
    return -1;
}

OwnedData subsetRows(const DataView& data, const std::vector<int64_t>& rows) {
    const int64_t m = static_cast<int64_t>(rows.size()), p = data.p;
    // Every row is checked before anything is copied, since the loops below index the source
    // without further tests.
    for (int64_t r : rows)
        if (r < 0 || r >= data.n)
            fail(Status::InvalidArgument,
                 named(data.source, "row " + std::to_string(r) + " is outside 0.." + std::to_string(data.n - 1)));
    OwnedData out;
    DataView& v = out.view;
    v.n = m;
    v.p = p;
    if (data.sparse()) {
        out.rowStart.reserve(static_cast<size_t>(m + 1));
        // The leading 0 keeps rowStart non-empty even for no rows, so the copy of sparse data
        // still counts as sparse.
        out.rowStart.push_back(0);
        for (int64_t r : rows) {
            for (int64_t k = data.rowStart[r]; k < data.rowStart[r + 1]; ++k) {
                out.column.push_back(data.column[k]);
                out.value.push_back(data.value[k]);
            }
            out.rowStart.push_back(static_cast<int64_t>(out.column.size()));
        }
        // The pointers are taken only after the last push_back, because a growing vector may move
        // its buffer and leave them dangling.
        v.rowStart = out.rowStart.data();
        v.column = out.column.data();
        v.value = out.value.data();
    } else {
        out.x.resize(static_cast<size_t>(m * p));
        for (int64_t i = 0; i < m; ++i)
            for (int64_t j = 0; j < p; ++j)
                out.x[static_cast<size_t>(i * p + j)] = data.at(rows[static_cast<size_t>(i)], j);
        v.x = out.x.data();
        v.layout = Layout::RowMajor;
    }
    if (data.labelled()) {
        v.label.reserve(rows.size());
        for (int64_t r : rows) v.label.push_back(data.label[static_cast<size_t>(r)]);
    }
    v.labelText = data.labelText;
    v.numberLabels = data.numberLabels;
    if (data.weighted()) {
        v.weight.reserve(rows.size());
        for (int64_t r : rows) v.weight.push_back(data.weight[static_cast<size_t>(r)]);
    }
    v.source = data.source;
    v.labelColumn = data.labelColumn;
    v.featureNames = data.featureNames;
    v.weightColumn = data.weightColumn;
    return out;
}

}  // namespace marginfit::train
