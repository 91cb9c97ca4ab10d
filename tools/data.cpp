// Data readers. A file is read into memory once; a cheap scan of its lines gives the
// number of samples and features, the column-major array is allocated once, and one
// parsing pass writes every value straight to its place. Nothing is allocated per value.
#include "data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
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

std::string readWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw InputError(where(path, 0, 0, std::string("cannot open: ") + std::strerror(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw InputError(where(path, 0, 0, "cannot read: is a directory"));
    }
    std::string text;
    if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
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
        text.append(buffer, static_cast<size_t>(got));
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

void checkSize(const std::string& path, int64_t n, int64_t p) {
    if (n > 0 && p > 0 && n > kMaxElements / p)
        throw InputError(where(path, 0, 0,
            std::to_string(n) + " samples x " + std::to_string(p) +
            " features exceed the library's limit of 2147483647 values per matrix"));
    if (n > kMaxElements)
        throw InputError(where(path, 0, 0, "more than 2147483647 samples"));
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
    index = v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(v);
    return true;
}

const char* tokenEnd(const char* p, const char* end) {
    while (p < end && !isBlank(*p) && *p != '#') ++p;
    return p;
}

// The index of the last pair on a line: the largest index when indices ascend. A
// malformed line gives 0 here and its error in the parsing pass.
int64_t lastIndex(const Line& line) {
    const char* stop = line.begin;
    while (stop < line.end && *stop != '#') ++stop;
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
    int64_t n = 0, p = 0;
    forEachLine(text, [&](const Line& line) {
        if (blankLine(line, true)) return true;
        ++n;
        int64_t last = lastIndex(line);
        if (last > std::numeric_limits<int32_t>::max())
            throw InputError(where(d.path, line.number, 0,
                "feature index " + std::to_string(last) + " exceeds 2147483647"));
        p = std::max(p, last);
        return true;
    });
    if (n == 0) throw InputError(where(d.path, 0, 0, "no samples (empty file)"));
    checkSize(d.path, n, p);
    d.n = n;
    d.p = p;
    d.x.assign(static_cast<size_t>(n * p), 0.0);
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
            if (missingValue(label)) fail(q, "missing label '" + std::string(label) + "': every sample needs its class");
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
            if (!parseIndex(q, colon, index)) fail(q, "malformed index '" + shown(q, colon) + "'");
            if (index == 0) fail(q, "feature index 0: indices start at 1");
            if (index == previous) fail(q, "feature index " + std::to_string(index) + " repeated");
            if (index < previous)
                fail(q, "feature index " + std::to_string(index) + " after " +
                            std::to_string(previous) + ": indices must ascend");
            double v = 0;
            if (!parseNumber(colon + 1, te, v)) fail(colon + 1, numberError(colon + 1, te));
            if (index <= p)
                d.x[static_cast<size_t>(i + n * (index - 1))] = v;
            else
                beyond = true;  // a later pair of this line is out of order: reported below
            previous = index;
            q = te;
        }
        if (beyond) fail(line.begin, "feature indices must ascend");
        ++i;
        return true;
    });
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
                    throw InputError(where(path, line.number, static_cast<long>(b - line.begin),
                                           "unterminated quoted field"));
                if (q + 1 < line.end && q[1] == '"') { q += 2; continue; }
                break;
            }
            e = q++;
            q = skipBlank(q, line.end);
            if (q < line.end && *q != ',')
                throw InputError(where(path, line.number, static_cast<long>(q - line.begin) + 1,
                                       "text after a quoted field"));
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
    int64_t labelAt = -1;
    if (options.modelLabelColumn) {
        auto it = std::find(header.begin(), header.end(), *options.modelLabelColumn);
        if (it != header.end()) labelAt = it - header.begin();
    } else if (!options.labelColumn.empty()) {
        auto it = std::find(header.begin(), header.end(), options.labelColumn);
        if (it == header.end())
            throw InputError(where(d.path, headerLine, 0, "no column named '" + options.labelColumn + "'"));
        labelAt = it - header.begin();
    } else {
        labelAt = 0;
    }
    if (labelAt < 0 && !options.labelOptional) labelAt = 0;
    const int64_t p = columns - (labelAt >= 0 ? 1 : 0);
    checkSize(d.path, n, p);
    d.n = n;
    d.p = p;
    d.x.assign(static_cast<size_t>(n * p), 0.0);
    d.lineOf.resize(static_cast<size_t>(n));
    if (labelAt >= 0) {
        d.label.resize(static_cast<size_t>(n));
        d.labelColumn = header[static_cast<size_t>(labelAt)];
    }
    for (int64_t c = 0; c < columns; ++c)
        if (c != labelAt) d.featureNames.push_back(header[static_cast<size_t>(c)]);
    LabelTable labels{{}, &d.labelText};
    int64_t i = 0;
    bool pastHeader = false;
    forEachLine(text, [&](const Line& line) {
        if (blankLine(line, false)) return true;
        if (!pastHeader) { pastHeader = true; return true; }
        d.lineOf[static_cast<size_t>(i)] = line.number;
        int64_t c = 0;
        csvFields(d.path, line, [&](const char* b, const char* e, long column) {
            if (c >= columns)
                throw InputError(where(d.path, line.number, column,
                    "ragged row: more than the header's " + std::to_string(columns) + " fields"));
            if (c == labelAt) {
                if (b == e) throw InputError(where(d.path, line.number, column, "empty label"));
                const std::string_view label(b, static_cast<size_t>(e - b));
                if (missingValue(label))
                    throw InputError(where(d.path, line.number, column,
                                           "missing label '" + std::string(label) + "': every sample needs its class"));
                d.label[static_cast<size_t>(i)] = labels.id(label);
            } else {
                double v = 0;
                if (!parseNumber(b, e, v)) throw InputError(where(d.path, line.number, column, numberError(b, e)));
                int64_t j = c - (labelAt >= 0 && c > labelAt ? 1 : 0);
                d.x[static_cast<size_t>(i + n * j)] = v;
            }
            ++c;
        });
        if (c != columns)
            throw InputError(where(d.path, line.number, static_cast<long>(line.end - line.begin) + 1,
                "ragged row: " + std::to_string(c) + " fields, the header has " + std::to_string(columns)));
        ++i;
        return true;
    });
}

Format detect(const std::string& text) {
    Format f = Format::Libsvm;
    forEachLine(text, [&](const Line& line) {
        if (blankLine(line, true)) return true;
        f = std::memchr(line.begin, ',', static_cast<size_t>(line.end - line.begin)) ? Format::Csv : Format::Libsvm;
        return false;
    });
    return f;
}

}  // namespace


Dataset readData(const std::string& path, const ReadOptions& options) {
    Dataset d;
    d.path = path;
    std::string text = readWholeFile(path);
    // A UTF-8 byte order mark belongs to no label or column name.
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
    bool blank = true;
    forEachLine(text, [&](const Line& line) {
        if (!blankLine(line, false)) { blank = false; return false; }
        return true;
    });
    if (blank) throw InputError(where(path, 0, 0, "no samples (empty file)"));
    d.format = options.format == Format::Auto ? detect(text) : options.format;
    if (d.format == Format::Csv)
        readCsv(text, d, options);
    else
        readLibsvm(text, d, options);
    return d;
}



train::DataView viewOf(const Dataset& data) {
    train::DataView v;
    v.n = data.n;
    v.p = data.p;
    v.x = data.x.data();
    v.layout = train::Layout::ColumnMajor;
    v.label = data.label;
    v.labelText = data.labelText;
    v.numberLabels = true;
    v.source = data.path;
    if (data.format == Format::Csv) {
        v.labelColumn = data.labelColumn;
        v.featureNames = data.featureNames;
    }
    return v;
}

}  // namespace marginfit::tool
