// Data readers. A file is read into memory once; a cheap scan of its lines gives the
// number of samples, features and stored values, which decide the form (dense or
// sparse) and let it be allocated once, after its size is checked; one parsing pass
// then writes every value straight to its place. Nothing is allocated per value.
#include "data.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <new>
#include <numeric>
#include <string_view>

#include "error.h"

namespace marginfit::tool {

using train::parseNumber;

std::string where(const std::string& file, long line, long column, const std::string& what) {
    std::string s = file;
    if (line > 0) s += ":" + std::to_string(line);
    if (line > 0 && column > 0) s += ":" + std::to_string(column);
    return s + ": " + what;
}

Format parseFormat(const std::string& name) {
    if (name == "auto") return Format::Auto;
    if (name == "libsvm") return Format::Libsvm;
    if (name == "csv") return Format::Csv;
    throw UsageError("--format: expected auto, libsvm or csv, got '" + name + "'");
}

namespace {

constexpr int64_t kMaxElements = std::numeric_limits<int32_t>::max();

// "character device" or "block device" for a path that names one that never ends
// (/dev/zero, a disk), read until the memory runs out; empty otherwise. A terminal ends
// with its end-of-file key and a FIFO with its writer, so both are read.
std::string endlessDevice(int fd, const struct stat& st) {
    if (S_ISBLK(st.st_mode)) return "block device";
    if (S_ISCHR(st.st_mode) && !::isatty(fd)) return "character device";
    return "";
}

std::string readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw InputError(where(path, 0, 0, std::string("cannot open: ") + std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw InputError(where(path, 0, 0, "cannot read: is a directory"));
    }
    const std::string device = endlessDevice(fd, st);
    if (!device.empty()) {
        ::close(fd);
        throw InputError(where(path, 0, 0, "cannot read: is a " + device + ", not a data file"));
    }
    std::string text;
    // The size is known for a file, not for a FIFO or a terminal: their text grows.
    try {
        if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        ::close(fd);
        throw InputError(where(path, 0, 0,
                               "reading it needs " + bytesText(st.st_size) +
                                   ", its size: more than "
                                   "this process can allocate (it can have " +
                                   bytesText(availableMemory()) + ")"));
    }
    char buffer[1 << 16];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            throw InputError(where(path, 0, 0, std::string("cannot read: ") + std::strerror(e)));
        }
        if (got == 0) break;
        try {
            text.append(buffer, static_cast<size_t>(got));
        } catch (const std::bad_alloc&) {
            ::close(fd);
            throw InputError(where(path, 0, 0,
                                   "out of memory reading it, after " +
                                       bytesText(static_cast<int64_t>(text.size())) + " (this process can have " +
                                       bytesText(availableMemory()) + ")"));
        }
    }
    ::close(fd);
    return text;
}

// One line of the file, without its line break (and without a trailing '\r').
struct Line {
    const char* begin;
    const char* end;
    long number;
};

template <typename F>
void forEachLine(const std::string& text, F&& f) {
    const char* p = text.data();
    const char* end = p + text.size();
    long number = 0;
    while (p < end) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        const char* stop = nl ? nl : end;
        const char* e = stop;
        if (e > p && e[-1] == '\r') --e;
        ++number;
        if (!f(Line{p, e, number})) return;
        p = nl ? nl + 1 : end;
    }
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

const char* skipBlank(const char* p, const char* end) {
    while (p < end && isBlank(*p)) ++p;
    return p;
}

bool blankLine(const Line& line, bool hashComments) {
    const char* p = skipBlank(line.begin, line.end);
    return p == line.end || (hashComments && *p == '#');
}

std::string shown(const char* b, const char* e) {
    std::string s(b, static_cast<size_t>(std::min<ptrdiff_t>(e - b, 40)));
    if (e - b > 40) s += "...";
    return s;
}

// Why a field is not a number we take.
std::string numberError(const char* b, const char* e) {
    if (b == e) return "missing value";
    std::string word(b, e);
    char* stop = nullptr;
    double v = std::strtod(word.c_str(), &stop);
    if (stop == word.c_str() + word.size() && !std::isfinite(v))
        return "NaN or infinite value '" + shown(b, e) + "'";
    return "malformed number '" + shown(b, e) + "'";
}

// The usual spellings of a missing value: a sample without a class, not a class.
bool missingValue(std::string_view s) {
    for (std::string_view m : {"NA", "N/A", "NaN", "nan", "?", "null", "NULL"})
        if (s == m) return true;
    return false;
}

// Interns label spellings without allocating for ones already seen.
struct LabelTable {
    std::map<std::string, int32_t, std::less<>> ids;
    std::vector<std::string>* texts;
    int32_t id(std::string_view s) {
        auto it = ids.find(s);
        if (it != ids.end()) return it->second;
        int32_t k = static_cast<int32_t>(texts->size());
        texts->emplace_back(s);
        ids.emplace(std::string(s), k);
        return k;
    }
};

// a b, or the largest int64 when that overflows: sizes are compared, never wrapped.
int64_t product(int64_t a, int64_t b) {
    int64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

int64_t sum(int64_t a, int64_t b) {
    int64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<int64_t>::max() : r;
}

void checkSamples(const std::string& path, int64_t n) {
    if (n > kMaxElements) throw InputError(where(path, 0, 0, "more than 2147483647 samples"));
}

// The offset of the first byte of s that is not valid UTF-8 (overlong forms, surrogates
// and code points beyond U+10FFFF included), or npos. Labels and column names go into
// the model, a JSON text, which must be UTF-8.
size_t invalidUtf8(std::string_view s) {
    size_t k = 0;
    while (k < s.size()) {
        const auto c = static_cast<unsigned char>(s[k]);
        size_t more = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (c < 0x80) {
            ++k;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return k;
        }
        if (k + more >= s.size()) return k;
        for (size_t m = 1; m <= more; ++m) {
            const auto b = static_cast<unsigned char>(s[k + m]);
            if (m == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return k;
        }
        k += more + 1;
    }
    return std::string_view::npos;
}

// s with its bytes beyond ASCII's printable ones written \xHH, to be shown on a terminal.
std::string escaped(std::string_view s) {
    std::string out;
    for (const char ch : s.substr(0, 40)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out += ch;
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02X", c);
            out += b;
        }
    }
    if (s.size() > 40) out += "...";
    return out;
}

void refuseInvalidUtf8(const std::string& path, long line, const std::string& what, std::string_view s) {
    if (invalidUtf8(s) == std::string_view::npos) return;
    throw InputError(where(path, line, 0,
                           what + " '" + escaped(s) +
                               "' is not valid UTF-8, which the model file "
                               "needs: convert the file (iconv -f latin1 -t utf-8, if it is Latin-1)"));
}

// Training's labels, each checked where it first appears.
void checkLabelsUtf8(const Dataset& d) {
    std::vector<bool> seen(d.labelText.size());
    for (size_t i = 0; i < d.label.size(); ++i) {
        const auto k = static_cast<size_t>(d.label[i]);
        if (seen[k]) continue;
        seen[k] = true;
        refuseInvalidUtf8(d.path, d.lineOf[i], "the label", d.labelText[k]);
    }
}

// Runs f, which allocates `bytes` for `what`: a failure names both, and the memory.
template <typename F>
void allocating(const std::string& path, const std::string& what, int64_t bytes, F&& f) {
    try {
        f();
    } catch (const std::bad_alloc&) {
        throw InputError(where(path, 0, 0,
                               what + " needs " + bytesText(bytes) +
                                   ": more than this process can "
                                   "allocate (it can have " +
                                   bytesText(availableMemory()) + ")"));
    }
}

std::string denseName(int64_t n, int64_t p) {
    return "the dense form of " + std::to_string(n) + " samples x " + std::to_string(p) + " features";
}

// The sparse arrays of n rows holding `stored` values.
int64_t sparseBytes(int64_t n, int64_t stored) {
    return sum(product(stored, static_cast<int64_t>(sizeof(int32_t) + sizeof(double))),
               product(n + 1, static_cast<int64_t>(sizeof(int64_t))));
}

// Refuses, before it is allocated, a dense form of n x p values that the run could not
// hold: beyond the linear solvers' limit, or beyond the memory. `sparseNeeds` gives
// the bytes of the sparse form (at most that much when `sparseExact` is false), named
// as the way out when it would fit.
template <typename F>
void checkDense(const std::string& path, int64_t n, int64_t p, const ReadOptions& o, F&& sparseNeeds,
                bool sparseExact) {
    const int copies = o.training ? 2 : 1;
    const int64_t bytes = product(product(n, p), static_cast<int64_t>(sizeof(double)));
    const int64_t needed = product(bytes, copies);
    const int64_t memory = availableMemory();
    std::string why;
    if (o.linearLimit && product(n, sum(p, o.extraColumns)) > kMaxElements)
        why = ": more values than the linear solvers' limit of 2147483647 per matrix";
    else if (needed > memory)
        why = std::string(o.training ? ", twice that to train (the data and its scaled copy)" : "") +
              ": more than the " + bytesText(memory) + " of memory this process can have";
    if (why.empty()) return;
    std::string message = denseName(n, p) + " needs " + bytesText(bytes) + why;
    const int64_t sparse = sparseNeeds();
    const int64_t sparseRun = sum(product(sparse, copies),
                                  o.training ? product(p, kSparseTrainingBytesPerFeature) : 0);
    if (sparseRun <= memory)
        message += std::string("; the sparse form needs ") + (sparseExact ? "" : "at most ") + bytesText(sparse) +
                   ": use --sparse";
    throw InputError(where(path, 0, 0, message));
}

// ---- LIBSVM -----------------------------------------------------------------------

bool parseIndex(const char* b, const char* e, int64_t& index) {
    if (b == e) return false;
    for (const char* q = b; q < e; ++q)
        if (*q < '0' || *q > '9') return false;
    uint64_t v = 0;
    auto r = std::from_chars(b, e, v);
    if (r.ec != std::errc() || r.ptr != e) {
        index = std::numeric_limits<int64_t>::max();  // too large: refused by the caller
        return true;
    }
    index = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(v);
    return true;
}

const char* tokenEnd(const char* p, const char* end) {
    while (p < end && !isBlank(*p) && *p != '#') ++p;
    return p;
}

// The index of the last pair on a line (up to `stop`, its comment): the largest index
// when indices ascend. A malformed line gives 0 here and its error in the parsing pass.
int64_t lastIndex(const Line& line, const char* stop) {
    const char* e = stop;
    while (e > line.begin && isBlank(e[-1])) --e;
    const char* b = e;
    while (b > line.begin && !isBlank(b[-1])) --b;
    const char* colon = static_cast<const char*>(std::memchr(b, ':', static_cast<size_t>(e - b)));
    int64_t index = 0;
    if (!colon || !parseIndex(b, colon, index)) return 0;
    return index;
}

void readLibsvm(const std::string& text, Dataset& d, const ReadOptions& options) {
    int64_t n = 0, p = 0, stored = 0;
    forEachLine(text, [&](const Line& line) {
        if (blankLine(line, true)) return true;
        ++n;
        const char* hash = static_cast<const char*>(
            std::memchr(line.begin, '#', static_cast<size_t>(line.end - line.begin)));
        const char* stop = hash ? hash : line.end;
        // One colon per pair on every line the parsing pass accepts.
        stored += std::count(line.begin, stop, ':');
        int64_t last = lastIndex(line, stop);
        if (last > std::numeric_limits<int32_t>::max())
            throw InputError(
                where(d.path, line.number, 0, "feature index " + std::to_string(last) + " exceeds 2147483647"));
        p = std::max(p, last);
        return true;
    });
    if (n == 0) throw InputError(where(d.path, 0, 0, "no samples (empty file)"));
    checkSamples(d.path, n);
    const bool sparse = options.form == Form::Sparse ||
                        (options.form == Form::Auto && product(2, stored) < product(n, p));
    d.n = n;
    d.p = p;
    d.sparse = sparse;
    if (sparse) {
        allocating(d.path,
                   "the sparse form of " + std::to_string(n) + " samples with " + std::to_string(stored) +
                       " stored values",
                   sparseBytes(n, stored), [&] {
                       d.rowStart.assign(static_cast<size_t>(n + 1), 0);
                       d.column.reserve(static_cast<size_t>(stored));
                       d.value.reserve(static_cast<size_t>(stored));
                   });
    } else {
        checkDense(
            d.path, n, p, options, [&] { return sparseBytes(n, stored); }, true);
        allocating(d.path, denseName(n, p), product(product(n, p), 8),
                   [&] { d.x.assign(static_cast<size_t>(n * p), 0.0); });
    }
    d.lineOf.resize(static_cast<size_t>(n));
    LabelTable labels{{}, &d.labelText};
    int64_t i = 0;
    int unlabelled = -1;  // decided by the first sample
    forEachLine(text, [&](const Line& line) {
        if (blankLine(line, true)) return true;
        auto fail = [&](const char* at, const std::string& what) {
            throw InputError(where(d.path, line.number, static_cast<long>(at - line.begin) + 1, what));
        };
        d.lineOf[static_cast<size_t>(i)] = line.number;
        const char* q = skipBlank(line.begin, line.end);
        const char* te = tokenEnd(q, line.end);
        bool hasLabel = std::memchr(q, ':', static_cast<size_t>(te - q)) == nullptr;
        if (unlabelled < 0) {
            unlabelled = hasLabel ? 0 : 1;
            if (unlabelled && !options.labelOptional) fail(q, "missing label");
            if (!unlabelled) d.label.resize(static_cast<size_t>(n));
        } else if (hasLabel != (unlabelled == 0)) {
            fail(q, hasLabel ? "label on an unlabelled data set" : "missing label");
        }
        if (hasLabel) {
            const std::string_view label(q, static_cast<size_t>(te - q));
            if (missingValue(label))
                fail(q, "missing label '" + std::string(label) + "': every sample needs its class");
            d.label[static_cast<size_t>(i)] = labels.id(label);
            q = te;
        }
        int64_t previous = 0;
        bool beyond = false;
        for (;;) {
            q = skipBlank(q, line.end);
            if (q == line.end || *q == '#') break;
            te = tokenEnd(q, line.end);
            const char* colon = static_cast<const char*>(std::memchr(q, ':', static_cast<size_t>(te - q)));
            if (!colon) fail(q, "expected index:value, got '" + shown(q, te) + "'");
            int64_t index = 0;
            if (colon - q == 3 && std::memcmp(q, "qid", 3) == 0)
                fail(q, "'" + shown(q, te) + "': query ids (qid:, of ranking data) are not supported");
            if (!parseIndex(q, colon, index)) fail(q, "malformed index '" + shown(q, colon) + "'");
            if (index == 0) fail(q, "feature index 0: indices start at 1");
            if (index == previous) fail(q, "feature index " + std::to_string(index) + " repeated");
            if (index < previous)
                fail(q, "feature index " + std::to_string(index) + " after " + std::to_string(previous) +
                            ": indices must ascend");
            double v = 0;
            if (!parseNumber(colon + 1, te, v)) fail(colon + 1, numberError(colon + 1, te));
            if (index > p) {
                beyond = true;  // a later pair of this line is out of order: reported below
            } else if (sparse) {
                // Within the counted capacity: no reallocation.
                d.column.push_back(static_cast<int32_t>(index - 1));
                d.value.push_back(v);
            } else {
                d.x[static_cast<size_t>(i + n * (index - 1))] = v;
            }
            previous = index;
            q = te;
        }
        if (beyond) fail(line.begin, "feature indices must ascend");
        ++i;
        if (sparse) d.rowStart[static_cast<size_t>(i)] = static_cast<int64_t>(d.column.size());
        return true;
    });
    if (options.training) checkLabelsUtf8(d);
}

// ---- CSV --------------------------------------------------------------------------

// Splits one CSV line into fields, calling f(begin, end, column) for each; quotes are
// removed ("" inside quotes is a quote and is kept doubled: labels with quotes are rare
// and are compared as written).
template <typename F>
void csvFields(const std::string& path, const Line& line, F&& f) {
    const char* q = line.begin;
    for (;;) {
        const char* start = q;
        q = skipBlank(q, line.end);
        const char* b;
        const char* e;
        if (q < line.end && *q == '"') {
            b = ++q;
            for (;;) {
                while (q < line.end && *q != '"') ++q;
                if (q == line.end)
                    throw InputError(
                        where(path, line.number, static_cast<long>(b - line.begin), "unterminated quoted field"));
                if (q + 1 < line.end && q[1] == '"') {
                    q += 2;
                    continue;
                }
                break;
            }
            e = q++;
            q = skipBlank(q, line.end);
            if (q < line.end && *q != ',')
                throw InputError(
                    where(path, line.number, static_cast<long>(q - line.begin) + 1, "text after a quoted field"));
        } else {
            b = q;
            while (q < line.end && *q != ',') ++q;
            e = q;
            while (e > b && isBlank(e[-1])) --e;
        }
        f(b, e, static_cast<long>((b == e ? start : b) - line.begin) + 1);
        if (q == line.end) return;
        ++q;  // the comma
    }
}

// At least the number of non-zero values in a CSV text, for the sparse arrays'
// capacity: every non-zero number has a digit 1-9 before any exponent, so the pieces
// between commas (quotes ignored, which can only add pieces) that have one bound them.
int64_t maybeNonZero(const std::string& text) {
    int64_t count = 0;
    bool counted = false, exponent = false;
    for (const char c : text) {
        if (c == ',' || c == '\n') {
            counted = exponent = false;
        } else if (!counted && !exponent) {
            if (c >= '1' && c <= '9') {
                ++count;
                counted = true;
            } else if (c == 'e' || c == 'E') {
                exponent = true;
            }
        }
    }
    return count;
}

// The default label column, the first, of a file whose labels are really a measurement
// (a header without the class first, read without --label) would train a class per
// value. Refused when its labels look continuous: more distinct values than half of 20
// or more samples, or numbers that are not all whole. --label, naming the column, says
// the labels are meant.
void refuseContinuousLabels(const Dataset& d, const std::vector<std::string>& header) {
    bool numbers = true, whole = true;
    std::vector<double> values;
    for (const std::string& t : d.labelText) {
        double v = 0;
        if (!parseNumber(t.data(), t.data() + t.size(), v)) {
            numbers = false;
            break;
        }
        values.push_back(v);
        if (v != std::floor(v)) whole = false;
    }
    size_t distinct = d.labelText.size();
    if (numbers) {
        std::sort(values.begin(), values.end());
        distinct = static_cast<size_t>(std::unique(values.begin(), values.end()) - values.begin());
    }
    const bool many = d.n >= 20 && static_cast<int64_t>(distinct) * 2 > d.n;
    if (!many && (!numbers || whole)) return;
    std::string columns;
    for (size_t c = 0; c < header.size(); ++c) {
        if (header.size() > 8 && c == 3) {
            columns += ", ...";
            c = header.size() - 3;
            continue;
        }
        columns += (c ? ", " : "") + header[c];
    }
    throw InputError(where(d.path, 0, 0,
                           "the first column '" + d.labelColumn + "' looks continuous (" +
                               std::to_string(distinct) + " distinct values among " + std::to_string(d.n) +
                               " samples" + (numbers && !whole ? ", not whole numbers" : "") +
                               "): name the label column with --label (columns: " + columns + ")"));
}

// Prediction by a model of named columns, with a file that lacks the model's label
// column: unlabelled data when the others are the model's features. A column the model
// does not know is then most likely the label column under another name, whose labels
// would be read as values: refused, naming both.
void refuseRenamedLabel(const std::string& path, long headerLine, const std::vector<std::string>& header,
                        const ReadOptions& options) {
    if (options.modelFeatureNames.empty()) return;
    std::vector<std::string> unknown;
    for (const std::string& name : header)
        if (std::find(options.modelFeatureNames.begin(), options.modelFeatureNames.end(), name) ==
                options.modelFeatureNames.end() &&
            name != options.modelWeightColumn.value_or(""))
            unknown.push_back(name);
    if (unknown.empty()) return;
    std::string names;
    for (size_t k = 0; k < unknown.size() && k < 5; ++k) names += (k ? ", '" : "'") + unknown[k] + "'";
    if (unknown.size() > 5) names += " and " + std::to_string(unknown.size() - 5) + " more";
    throw InputError(
        where(path, headerLine, 0,
              "no column '" + *options.modelLabelColumn + "', the model's label column, and " + names +
                  (unknown.size() == 1 ? " is no feature" : " are no features") +
                  " of the model: name the label column '" + *options.modelLabelColumn +
                  "' (predict reads it only for the accuracy), or leave it out to predict unlabelled data"));
}

void readCsv(const std::string& text, Dataset& d, const ReadOptions& options) {
    std::vector<std::string> header;
    long headerLine = 0;
    int64_t n = 0;
    forEachLine(text, [&](const Line& line) {
        if (blankLine(line, false)) return true;
        if (headerLine == 0) {
            headerLine = line.number;
            csvFields(d.path, line, [&](const char* b, const char* e, long) { header.emplace_back(b, e); });
            return true;
        }
        ++n;
        return true;
    });
    if (headerLine == 0) throw InputError(where(d.path, 0, 0, "no samples (empty file)"));
    if (n == 0) throw InputError(where(d.path, headerLine, 0, "no samples after the header"));
    const int64_t columns = static_cast<int64_t>(header.size());
    // A name given twice makes the label column ambiguous (its copy would be a feature
    // that predicts the label perfectly).
    {
        std::vector<std::string> sorted = header;
        std::sort(sorted.begin(), sorted.end());
        const auto twice = std::adjacent_find(sorted.begin(), sorted.end());
        if (twice != sorted.end())
            throw InputError(where(d.path, headerLine, 0, "column name '" + *twice + "' appears more than once"));
    }
    if (options.training)
        for (const std::string& name : header) refuseInvalidUtf8(d.path, headerLine, "the column name", name);
    int64_t labelAt = -1;
    if (options.modelLabelColumn) {
        auto it = std::find(header.begin(), header.end(), *options.modelLabelColumn);
        if (it != header.end())
            labelAt = it - header.begin();
        else
            refuseRenamedLabel(d.path, headerLine, header, options);
    } else if (!options.labelColumn.empty()) {
        auto it = std::find(header.begin(), header.end(), options.labelColumn);
        if (it == header.end())
            throw InputError(where(d.path, headerLine, 0, "no column named '" + options.labelColumn + "'"));
        labelAt = it - header.begin();
    } else {
        labelAt = options.labelOptional && options.modelFeatures && columns == *options.modelFeatures ? -1 : 0;
    }
    if (labelAt < 0 && !options.labelOptional) labelAt = 0;
    // The weight column is no feature: training reads it as the samples' weights,
    // prediction by a model trained with it skips it, as it would the label column.
    int64_t weightAt = -1;
    const bool readWeights = !options.weightColumn.empty();
    if (readWeights) {
        auto it = std::find(header.begin(), header.end(), options.weightColumn);
        if (it == header.end())
            throw InputError(
                where(d.path, headerLine, 0, "no column named '" + options.weightColumn + "' (--weight)"));
        weightAt = it - header.begin();
        if (weightAt == labelAt)
            throw UsageError(options.labelColumn.empty()
                                 ? "--weight: '" + options.weightColumn +
                                       "' is the first column, the label column when no --label "
                                       "is given: name the label column with --label"
                                 : "--weight and --label name the same column '" + options.weightColumn + "'");
    } else if (options.modelWeightColumn) {
        auto it = std::find(header.begin(), header.end(), *options.modelWeightColumn);
        if (it != header.end() && it - header.begin() != labelAt) weightAt = it - header.begin();
    }
    const int64_t p = columns - (labelAt >= 0 ? 1 : 0) - (weightAt >= 0 ? 1 : 0);
    checkSamples(d.path, n);
    const bool sparse = options.form == Form::Sparse;
    d.n = n;
    d.p = p;
    d.sparse = sparse;
    if (sparse) {
        const int64_t bound = std::min(maybeNonZero(text), product(n, p));
        allocating(d.path,
                   "the sparse form of " + std::to_string(n) + " samples with up to " + std::to_string(bound) +
                       " non-zero values",
                   sparseBytes(n, bound), [&] {
                       d.rowStart.assign(static_cast<size_t>(n + 1), 0);
                       d.column.reserve(static_cast<size_t>(bound));
                       d.value.reserve(static_cast<size_t>(bound));
                   });
    } else {
        checkDense(
            d.path, n, p, options, [&] { return sparseBytes(n, std::min(maybeNonZero(text), product(n, p))); },
            false);
        allocating(d.path, denseName(n, p), product(product(n, p), 8),
                   [&] { d.x.assign(static_cast<size_t>(n * p), 0.0); });
    }
    d.lineOf.resize(static_cast<size_t>(n));
    if (labelAt >= 0) {
        d.label.resize(static_cast<size_t>(n));
        d.labelColumn = header[static_cast<size_t>(labelAt)];
    }
    if (readWeights) {
        d.weight.resize(static_cast<size_t>(n));
        d.weightColumn = options.weightColumn;
    }
    // The feature each column holds, -1 for the label and weight columns.
    std::vector<int64_t> featureOf(static_cast<size_t>(columns), -1);
    for (int64_t c = 0; c < columns; ++c)
        if (c != labelAt && c != weightAt) {
            featureOf[static_cast<size_t>(c)] = static_cast<int64_t>(d.featureNames.size());
            d.featureNames.push_back(header[static_cast<size_t>(c)]);
        }
    LabelTable labels{{}, &d.labelText};
    int64_t i = 0;
    bool pastHeader = false;
    forEachLine(text, [&](const Line& line) {
        if (blankLine(line, false)) return true;
        if (!pastHeader) {
            pastHeader = true;
            return true;
        }
        d.lineOf[static_cast<size_t>(i)] = line.number;
        int64_t c = 0;
        csvFields(d.path, line, [&](const char* b, const char* e, long column) {
            if (c >= columns)
                throw InputError(
                    where(d.path, line.number, column,
                          "ragged row: more than the header's " + std::to_string(columns) + " fields"));
            if (c == labelAt) {
                if (b == e) throw InputError(where(d.path, line.number, column, "empty label"));
                const std::string_view label(b, static_cast<size_t>(e - b));
                if (missingValue(label))
                    throw InputError(
                        where(d.path, line.number, column,
                              "missing label '" + std::string(label) + "': every sample needs its class"));
                d.label[static_cast<size_t>(i)] = labels.id(label);
            } else if (c == weightAt) {
                if (readWeights) {
                    const std::string what = "weight column '" + options.weightColumn + "': ";
                    double v = 0;
                    if (!parseNumber(b, e, v))
                        throw InputError(where(d.path, line.number, column, what + numberError(b, e)));
                    // -0 reads as 0, a weight like any other zero.
                    if (v < 0.0)
                        throw InputError(
                            where(d.path, line.number, column,
                                  what + "negative weight '" + shown(b, e) + "': a weight is 0 or more"));
                    d.weight[static_cast<size_t>(i)] = v + 0.0;
                }
            } else {
                double v = 0;
                if (!parseNumber(b, e, v)) throw InputError(where(d.path, line.number, column, numberError(b, e)));
                const int64_t j = featureOf[static_cast<size_t>(c)];
                if (!sparse) {
                    d.x[static_cast<size_t>(i + n * j)] = v;
                } else if (v != 0.0) {
                    d.column.push_back(static_cast<int32_t>(j));
                    d.value.push_back(v);
                }
            }
            ++c;
        });
        if (c != columns)
            throw InputError(
                where(d.path, line.number, static_cast<long>(line.end - line.begin) + 1,
                      "ragged row: " + std::to_string(c) + " fields, the header has " + std::to_string(columns)));
        ++i;
        if (sparse) d.rowStart[static_cast<size_t>(i)] = static_cast<int64_t>(d.column.size());
        return true;
    });
    if (options.training) checkLabelsUtf8(d);
    if (labelAt == 0 && options.labelColumn.empty() && !options.modelLabelColumn && !options.labelOptional)
        refuseContinuousLabels(d, header);
}

Format detect(const std::string& text) {
    Format f = Format::Libsvm;
    forEachLine(text, [&](const Line& line) {
        if (blankLine(line, true)) return true;
        f = std::memchr(line.begin, ',', static_cast<size_t>(line.end - line.begin)) ? Format::Csv
                                                                                     : Format::Libsvm;
        return false;
    });
    return f;
}

// A compressed or binary file read as text fails on some byte deep inside it, or
// worse, reads as a label: named for what it is, from a compressor's magic bytes or a
// NUL byte, which no text has.
void refuseBinary(const std::string& path, const std::string& text) {
    static const std::pair<std::string_view, const char*> magic[] = {
        {std::string_view("\x1F\x8B", 2), "gzip"},
        {std::string_view("\xFD"
                          "7zXZ\0",
                          6),
         "xz"},
        {std::string_view("\x28\xB5\x2F\xFD", 4), "zstd"},
        {std::string_view("PK\x03\x04", 4), "zip"},
        {std::string_view("\x31\x41\x59\x26\x53\x59", 6), "bzip2"},  // after "BZh" and the block size
    };
    const auto at = [&](size_t offset, std::string_view bytes) {
        return text.size() >= offset + bytes.size() &&
               std::string_view(text).substr(offset, bytes.size()) == bytes;
    };
    for (const auto& [bytes, kind] : magic) {
        const bool bzip2 = std::string_view(kind) == "bzip2";
        if (bzip2 ? at(0, "BZh") && at(4, bytes) : at(0, bytes))
            throw InputError(
                where(path, 0, 0,
                      std::string("compressed or binary file (") + kind + " data): decompress it first"));
    }
    const size_t nul = text.find('\0');
    if (nul == std::string::npos) return;
    const long line = 1 + static_cast<long>(
                              std::count(text.begin(), text.begin() + static_cast<ptrdiff_t>(nul), '\n'));
    throw InputError(where(path, line, 0, "compressed or binary file (a NUL byte): LIBSVM or CSV text expected"));
}

UsageError libsvmWeights(const std::string& path) {
    return UsageError("--weight: names a CSV column, and " + path +
                      " is LIBSVM data, whose lines have no named columns");
}

}  // namespace


Dataset readData(const std::string& path, const ReadOptions& options) {
    // Refused before a forced LIBSVM file is read, and after the detection otherwise.
    if (options.format == Format::Libsvm && !options.weightColumn.empty()) throw libsvmWeights(path);
    Dataset d;
    d.path = path;
    std::string text = readWholeFile(path);
    // A UTF-8 byte order mark belongs to no label or column name.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    bool blank = true;
    forEachLine(text, [&](const Line& line) {
        if (!blankLine(line, false)) {
            blank = false;
            return false;
        }
        return true;
    });
    if (blank) throw InputError(where(path, 0, 0, "no samples (empty file)"));
    refuseBinary(path, text);
    d.format = options.format == Format::Auto ? detect(text) : options.format;
    if (d.format == Format::Libsvm && !options.weightColumn.empty()) throw libsvmWeights(path);
    if (d.format == Format::Csv)
        readCsv(text, d, options);
    else
        readLibsvm(text, d, options);
    return d;
}


double Dataset::at(int64_t i, int64_t j) const {
    if (!sparse) return x[static_cast<size_t>(i + n * j)];
    const auto first = column.begin() + rowStart[static_cast<size_t>(i)];
    const auto last = column.begin() + rowStart[static_cast<size_t>(i + 1)];
    const auto hit = std::lower_bound(first, last, static_cast<int32_t>(j));
    return hit != last && *hit == j ? value[static_cast<size_t>(hit - column.begin())] : 0.0;
}

int64_t availableMemory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
    int64_t memory = pages > 0 && pageSize > 0 ? product(pages, pageSize) : std::numeric_limits<int64_t>::max();
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            memory = std::min<int64_t>(memory, static_cast<int64_t>(std::min<rlim_t>(
                                                   limit.rlim_cur,
                                                   static_cast<rlim_t>(std::numeric_limits<int64_t>::max()))));
    }
    return memory;
}

std::string bytesText(int64_t bytes) {
    std::string s = std::to_string(bytes) + " bytes";
    static const char* const units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double v = static_cast<double>(bytes);
    int u = -1;
    while (v >= 1000.0 && u < 5) {
        v /= 1000.0;
        ++u;
    }
    if (u >= 0) {
        char b[32];
        std::snprintf(b, sizeof b, " (%.1f %s)", v, units[u]);
        s += b;
    }
    return s;
}

train::DataView viewOf(const Dataset& data) {
    train::DataView v;
    v.n = data.n;
    v.p = data.p;
    if (data.sparse) {
        v.rowStart = data.rowStart.data();
        v.column = data.column.data();
        v.value = data.value.data();
    } else {
        v.x = data.x.data();
        v.layout = train::Layout::ColumnMajor;
    }
    v.label = data.label;
    v.labelText = data.labelText;
    v.numberLabels = true;
    v.source = data.path;
    if (data.format == Format::Csv) {
        v.labelColumn = data.labelColumn;
        v.featureNames = data.featureNames;
        v.weight = data.weight;
        v.weightColumn = data.weightColumn;
    }
    return v;
}

}  // namespace marginfit::tool
