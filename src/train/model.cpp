// The model: JSON written atomically, read back with every field checked, and
// prediction (see model.h).
#include "model.h"
#include "probability.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>

#include <marginfit.h>

#include "error.h"
#include "replace_file.h"
#include "threads.h"

namespace marginfit::train {

using nlohmann::json;

namespace {

// Infinity and NaN have no JSON form, so they become null here, and numberOrNaN reads null back as
// NaN. The null has to be in the tree itself, not just in the printed text: the checksum is taken
// over the tree, and a non-finite double left there would be hashed by the writer but missing when
// the file is read.
json numberOrNull(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

// "file:line:column: what" (column 0 leaves the column out; an empty file name too).
std::string where(const std::string& file, long line, long column, const std::string& what) {
    std::string s = file;
    if (line > 0) s += ":" + std::to_string(line);
    if (line > 0 && column > 0) s += ":" + std::to_string(column);
    return s.empty() ? what : s + ": " + what;
}

// The [[noreturn]] matters to callers: Checker::fail ends in this call, and functions such as the
// solver lookup in parseChecked have no return after their last failure.
[[noreturn]] void bad(const std::string& what) { fail(Status::BadInput, what); }

// FNV-1a 64 over the numbers of a tree, each as the 8 bytes (least significant first)
// of its IEEE-754 bits, or of its two's-complement bits for an integer; objects in
// their keys' order (as the text is written), strings, booleans and nulls skipped.
struct NumberHash {
    uint64_t h = 0xcbf29ce484222325ULL;
    void bits(uint64_t v) {
        // Bytes are taken by shifting, not by reading memory, so the hash is the same on hosts of
        // either byte order. The exclusive-or comes before the multiplication, as FNV-1a demands,
        // and the unsigned product wraps modulo 2^64.
        for (int b = 0; b < 8; ++b) {
            h ^= (v >> (8 * b)) & 0xffU;
            h *= 0x100000001b3ULL;
        }
    }
    void add(const json& v) {
        switch (v.type()) {
            case json::value_t::object:
            case json::value_t::array:
                // Iterating a JSON object yields its values in sorted key order, so the hash does
                // not depend on the order in which fields were assigned or stand in a file.
                // Hashing an array equals hashing its elements one after another, which lets
                // modelPieces add the machines one at a time.
                for (const json& e : v) add(e);
                break;
            case json::value_t::number_float: {
                const double d = v.get<double>();
                uint64_t u = 0;
                // The bit pattern is hashed, so even a change in the last bit of a weight shows,
                // and 0.0 and -0.0 differ.
                std::memcpy(&u, &d, sizeof u);
                bits(u);
                break;
            }
            // The writer's tree holds an int64_t 5 as a signed number, while the parser delivers
            // the same 5 as an unsigned one. Both cases feed the same 64 bits to the hash, so
            // writer and reader agree.
            case json::value_t::number_integer: bits(static_cast<uint64_t>(v.get<int64_t>())); break;
            case json::value_t::number_unsigned: bits(v.get<uint64_t>()); break;
            default: break;
        }
    }
    std::string hex() const {
        static const char digits[] = "0123456789abcdef";
        std::string out(16, '0');
        // Digit k counts from the least significant end and lands at position 15 - k, so the text
        // reads from the top digit down with its leading zeros: a hash of 0x1f gives fourteen
        // zeros and then "1f". parseChecked insists on these 16 lowercase digits.
        for (int k = 0; k < 16; ++k) out[static_cast<size_t>(15 - k)] = digits[(h >> (4 * k)) & 0xfU];
        return out;
    }
};

// The model text as the JSON parser reads it, one character at a time: from memory, or
// in blocks from a file. It counts lines for the messages, refuses a text beyond
// kMaxModelBytes or a string beyond kMaxModelString (before the parser has copied
// either), and notes whether anything but blanks came.
class TextReader {
public:
    // Nothing is copied: the text and the source name must outlive the reader. limit_ keeps its
    // default, the largest uint64_t, so a text in memory has no byte limit here; the limit on
    // strings still holds.
    TextReader(std::string_view text, const std::string& source)
        : cur_(text.data()), end_(text.data() + text.size()), source_(&source) {}
    // cur_ and end_ both start out null, so the first atEnd() finds the block used up and fetches
    // one. The chunk function and the source name are kept by pointer and must outlive the reader.
    TextReader(const ModelChunks& more, uint64_t limit, const std::string& source)
        : more_(&more), limit_(limit), source_(&source), buffer_(1 << 16) {}

    // This is also what loads the next block, so it has to be called before each peek(); neither
    // peek() nor advance() checks bounds. After the end it may ask the chunk function again, which
    // must then go on returning 0.
    bool atEnd() { return cur_ == end_ && !refill(); }
    char peek() { return *cur_; }
    void advance() {
        const char c = *cur_++;
        // A text of exactly limit_ bytes passes; the next byte fails. Counting here also covers
        // pipes, whose size cannot be known before they are read.
        if (++consumed_ > limit_)
            bad(where(*source_, 0, 0,
                      "more than " + std::to_string(limit_) + " bytes: larger than a model file may be"));
        if (c == '\n') {
            ++line_;
            starts_[line_ % kStarts] = consumed_;
        }
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') blank_ = false;
        // Where a string runs: its length is held to kMaxModelString.
        if (escaped_) {
            // The character after a backslash is passed over whatever it is, so an escaped quote
            // does not end the string and the second of two backslashes does not escape what
            // follows.
            escaped_ = false;
        } else if (inString_ && c == '\\') {
            escaped_ = true;
        } else if (c == '"') {
            // A quote outside an escape opens or closes a string. The length starts again at 0 in
            // both cases, and the test below counts the bytes as written, the opening quote
            // included and the closing one not.
            inString_ = !inString_;
            stringLength_ = 0;
        }
        if (inString_ && ++stringLength_ > kMaxModelString)
            bad(where(*source_, static_cast<long>(line_), 0,
                      "a string of more than " + std::to_string(kMaxModelString) +
                          " bytes: longer than any of a model's"));
    }
    bool blank() const { return blank_; }
    // Line and column after the first `count` characters (count at most a few short
    // of what was read: the parser reads ahead by one or two), as 1-based numbers;
    // line 0 when that is no longer known.
    void position(uint64_t count, long& line, long& column) const {
        count = std::min(count, consumed_);
        for (int64_t l = line_; l >= 1 && l > line_ - kStarts; --l) {
            const uint64_t start = l == 1 ? 0 : starts_[l % kStarts];
            if (start <= count) {
                line = static_cast<long>(l);
                column = static_cast<long>(count - start + 1);
                return;
            }
        }
        // An offset older than the remembered line starts gives 0 for both, and where() then names
        // the file alone.
        line = column = 0;
    }

private:
    // Line l uses slot l % kStarts, so the search in position() must not go back further than
    // kStarts lines: the slots of earlier lines have been overwritten.
    static constexpr int64_t kStarts = 4;
    bool refill() {
        if (!more_) return false;
        const size_t got = (*more_)(buffer_.data(), buffer_.size());
        // The new block overwrites the old one, so no pointer into the buffer may be kept across a
        // call. When nothing was read, cur_ equals end_ and atEnd() stays true.
        cur_ = buffer_.data();
        end_ = cur_ + got;
        return got > 0;
    }
    const char* cur_ = nullptr;
    const char* end_ = nullptr;
    const ModelChunks* more_ = nullptr;
    uint64_t limit_ = std::numeric_limits<uint64_t>::max();
    const std::string* source_ = nullptr;
    std::vector<char> buffer_;
    uint64_t consumed_ = 0;
    int64_t line_ = 1;
    uint64_t starts_[kStarts] = {0, 0, 0, 0};
    bool blank_ = true, inString_ = false, escaped_ = false;
    uint64_t stringLength_ = 0;
};

// The reader as the parser's input iterator.
struct TextIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = char;
    // Null marks the end iterator. Copies of an iterator share one reader, so advancing one moves
    // them all: the text can be read once, in a single pass, as the input iterator category says.
    TextReader* r = nullptr;
    char operator*() const { return r->peek(); }
    TextIterator& operator++() {
        r->advance();
        return *this;
    }
    bool atEnd() const { return r == nullptr || r->atEnd(); }
    // Two iterators are equal when both are at the end or neither is. That serves the one
    // comparison a parser makes, current against end, and says nothing about positions in between.
    // The comparison may read a block, through atEnd().
    bool operator==(const TextIterator& o) const { return atEnd() == o.atEnd(); }
    bool operator!=(const TextIterator& o) const { return !(*this == o); }
};

// The tree of a model text, built from the parser's events: strings are moved out of
// the parser rather than copied, a key repeated in one object stops the parse (JSON
// leaves it to the reader, which would keep one of the values in silence), and so does
// nesting deeper than any model's.
class TreeBuilder {
public:
    // The limit counts open objects and arrays: open() accepts the 32nd and refuses the 33rd. It
    // bounds stack_, and with it the depth of the recursion that later walks the tree, such as
    // NumberHash::add.
    static constexpr size_t kMaxDepth = 32;
    json root;
    std::string repeated;  // the repeated key
    bool tooDeep = false;
    bool failed = false;  // the parser's error, below
    size_t errorByte = 0;
    // The library's error number, whose hundreds digit gives the family: 1 for syntax errors, 4
    // for values out of range. parseTree uses it to choose the message.
    int errorId = 0;
    std::string errorWhat;

    // This and the other event functions are called by the parser in text order. Returning false
    // stops the parse, and sax_parse then returns false as well; put() never does so, only a
    // repeated key, too much depth or a parser error.
    bool null() { return put(json(nullptr)); }
    bool boolean(bool v) { return put(json(v)); }
    bool number_integer(json::number_integer_t v) { return put(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return put(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return put(json(v)); }
    bool string(json::string_t& v) { return put(json(std::move(v))); }
    bool binary(json::binary_t& v) { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(json::string_t& k) {
        auto& object = stack_.back()->get_ref<json::object_t&>();
        // The key goes in at once with a null value, which place() overwrites when the value
        // arrives. A failed try_emplace does not move from its key, which is why k can still be
        // reported.
        auto [it, inserted] = object.try_emplace(std::move(k));
        if (!inserted) {  // k is then left as it was
            repeated = k;
            return false;
        }
        // The object is a node-based map, so this pointer stays good while other keys are added.
        // It is used for the very next value and is replaced at the next key, so a nested object
        // may change it freely.
        slot_ = &it->second;
        return true;
    }
    // Recording the error in place of throwing leaves the choice of message to parseTree, which
    // knows the file's name and can turn the byte count into a line and column.
    bool parse_error(std::size_t byte, const std::string&, const nlohmann::detail::exception& e) {
        failed = true;
        errorByte = byte;
        errorId = e.id;
        errorWhat = e.what();
        return false;
    }

private:
    // Where the next value goes: the root, an array's end, or the key just read.
    json* place(json&& v) {
        // An empty stack means this is the outermost value, since a JSON text holds exactly one.
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& top = *stack_.back();
        if (top.is_array()) {
            // Appending may move the array's elements in memory. No pointer on stack_ is hurt by
            // that: they point to open containers, and while this array is on top none of its
            // elements is open.
            top.get_ref<json::array_t&>().push_back(std::move(v));
            return &top.get_ref<json::array_t&>().back();
        }
        *slot_ = std::move(v);
        // The address is returned so that open() can push the container where it now lives in the
        // tree; later values are then written straight into it.
        return slot_;
    }
    bool put(json&& v) {
        place(std::move(v));
        return true;
    }
    bool open(json&& v) {
        // Checked before the value is placed, so a refused container leaves the tree and the stack
        // as they were.
        if (stack_.size() >= kMaxDepth) {
            tooDeep = true;
            return false;
        }
        stack_.push_back(place(std::move(v)));
        return true;
    }
    bool close() {
        // The parser reports an end just for a container it has started, so the stack cannot be
        // empty here.
        stack_.pop_back();
        return true;
    }
    std::vector<json*> stack_;
    json* slot_ = nullptr;
};

// The tree of a model text; BadInput for anything but one JSON value (naming line and
// column where the text says), a repeated key or nesting deeper than a model's.
json parseTree(TextReader& reader, const std::string& path) {
    TreeBuilder tree;
    // A default TextIterator has no reader and serves as the end of the text.
    TextIterator first{&reader}, last{};
    // The root is a member of a local object, so without the move the return would copy the whole
    // tree, weights and states included.
    if (json::sax_parse(first, last, &tree)) return std::move(tree.root);
    // The two stops made by TreeBuilder come first: they are no parser errors, so errorId is still
    // 0 and the tests below would give a misleading message.
    if (!tree.repeated.empty())
        bad(where(path, 0, 0, "the key '" + tree.repeated + "' appears twice in one object"));
    if (tree.tooDeep)
        bad(where(path, 0, 0,
                  "values nested more than " + std::to_string(TreeBuilder::kMaxDepth) +
                      " deep: not a marginfit model"));
    // A value that parses but fits no double (1e3090, say) is no syntax error.
    if (tree.errorId / 100 != 1) bad(where(path, 0, 0, "malformed model: " + tree.errorWhat));
    // An empty or blank text is a syntax error to the parser as well; this gives it a plainer
    // message before a position is worked out.
    if (reader.blank()) bad(where(path, 0, 0, "empty model file"));
    // The error is at the parser's byte count, which counts the end of the text too:
    // the position after the characters before it.
    long line = 0, column = 0;
    // The parser's count includes the character at fault, so one less is the number of characters
    // before it, and position() adds 1 again for the column. An error at byte 12 of the first line
    // becomes count 11 and column 12.
    reader.position(tree.errorByte > 0 ? tree.errorByte - 1 : 0, line, column);
    bad(where(path, line, column, "not a JSON model file"));
}

// Builds all fields but the machines' contents and the checksum, which modelPieces adds to the
// text. The order of the assignments has no effect on the output, because the library keeps an
// object's keys sorted. A field changed here needs the same change in parseChecked.
json toJson(const Model& m) {
    json j;
    j["format"] = "marginfit-model";
    j["version"] = kModelVersion;
    j["solver"] = solverName(m.solver);
    j["classes"] = m.classes;
    j["label_kind"] = m.numericLabels ? "number" : "string";
    j["label_column"] = m.labelColumn.empty() ? json(nullptr) : json(m.labelColumn);
    j["feature_names"] = m.featureNames.empty() ? json(nullptr) : json(m.featureNames);
    j["n_features"] = m.nFeatures;
    // Standard scaling keeps the first form of the field (mean and scale); the
    // uncentred methods name themselves and have no mean.
    if (m.scaling.enabled && m.scaling.method == ScaleMethod::Standard)
        j["scaling"] = {{"mean", m.scaling.mean}, {"scale", m.scaling.scale}};
    else if (m.scaling.enabled)
        j["scaling"] = {{"method", scaleName(m.scaling.method)}, {"scale", m.scaling.scale}};
    else
        j["scaling"] = nullptr;
    json par;
    par["C"] = m.C;
    par["tol"] = m.tol;
    par["gap"] = m.gap;
    par["max_iter"] = m.maxIter;
    // Under the automatic schedule the starting value m.rho is not kept; the rho each machine
    // ended with is stored in its own entry.
    par["rho"] = m.autoRho ? json("auto") : json(m.rho);
    par["bias"] = m.bias;
    if (m.solver != Solver::Kernel) par["polish"] = m.polish;
    if (m.solver == Solver::Kernel || m.kernelModel) {
        par["kernel"] = kernelName(m.kernel.type);
        par["gamma"] = m.kernel.gamma;
        par["degree"] = m.kernel.degree;
        par["coef0"] = m.kernel.coef0;
    }
    if (m.kernelModel) {
        // The two special counts are written as words, so the file does not depend on the values
        // of the constants; parseLandmarks maps the words back.
        const int64_t count = m.landmarkRule.count;
        par["landmarks"] = count == kLandmarksAuto  ? json("auto")
                           : count == kLandmarksAll ? json("all")
                                                    : json(count);
        par["landmark_choice"] = landmarkChoiceName(m.landmarkRule.choice);
        // The seed is written for the uniform choice alone, and parseLandmarks demands it in just
        // that case.
        if (m.landmarkRule.choice == LandmarkChoice::Uniform) par["seed"] = m.landmarkRule.seed;
    }
    // Fields of weights and probabilities appear only when used, so that every other
    // model keeps its text.
    if (m.classWeight.kind == ClassWeight::Kind::Balanced) par["class_weight"] = "balanced";
    if (m.classWeight.kind == ClassWeight::Kind::Table) {
        // An array of pairs keeps the table in its given order, where an object would sort it by
        // label. Its weights enter the checksum in that same order.
        json table = json::array();
        for (const auto& [label, weight] : m.classWeight.table) table.push_back(json::array({label, weight}));
        par["class_weight"] = table;
    }
    if (m.probability) {
        par["probability"] = true;
        par["probability_seed"] = m.probabilitySeed;
    }
    j["parameters"] = par;
    if (!m.classWeights.empty()) j["class_weights"] = m.classWeights;
    if (m.sampleWeighted) j["sample_weights"] = true;
    if (!m.weightColumn.empty()) j["weight_column"] = m.weightColumn;
    // This has to stay an empty array at the top level: modelPieces looks for its printed form to
    // find where the machines go.
    j["machines"] = json::array();
    j["n_train"] = m.nTrain;
    // Left out when equal to n_train. The reader then takes n_train for it and, when the field is
    // present, accepts only a larger value.
    if (m.nData > m.nTrain) j["n_data"] = m.nData;
    if (m.solver == Solver::Kernel) {
        j["support_vectors"] = m.supportVectors;
        // A model read from a file before the indices were kept has none to write.
        if (m.support.size() == m.supportVectors.size()) j["support"] = m.support;
    }
    if (m.kernelModel) {
        // The presence of this field is what marks a kernel model of the linear solvers on
        // reading, since the solver field names just the linear solver. It must not be written for
        // other models.
        j["landmarks"] = {{"trace", m.kernelTrace},
                          {"residual_trace", m.residualTrace},
                          {"indices", m.landmarks},
                          {"vectors", m.landmarkVectors}};
        j["support"] = m.support;
    }
    return j;
}

// One machine's entry as its own tree, so that modelPieces holds the JSON of a single machine at a
// time. The fields depend on the model's solver, kernel use and probability setting, and
// parseChecked demands the same set.
json machineJson(const Model& m, const Machine& mc) {
    json e;
    e["positive_class"] = mc.positive;
    e["rho"] = mc.rho;
    e["iterations"] = mc.iterations;
    e["status"] = mc.status;
    e["objective"] = numberOrNull(mc.objective);
    e["gap"] = numberOrNull(mc.gap);
    if (m.solver == Solver::Kernel) {
        e["coefficients"] = mc.coefficients;
    } else {
        e["weights"] = mc.weights;
        e["intercept"] = mc.intercept;
        e["polished"] = mc.polished;
        // A kernel model of the linear solvers stores both: decisionValues sums the coefficients
        // over the landmark rows, while the weights belong to the linear problem that was solved.
        if (m.kernelModel) e["coefficients"] = mc.coefficients;
    }
    // The solver's full state, kept so that a later training can start from it. Its length depends
    // on n_train, and the reader checks that.
    e["state"] = mc.state;
    if (m.probability) e["sigmoid"] = {{"A", mc.sigmoidA}, {"B", mc.sigmoidB}};
    return e;
}

// Field access with messages that name the file and the field.
struct Checker {
    // A reference, so the path must outlive the checker; parseChecked uses it within a single
    // call.
    const std::string& path;

    // Inside this struct the name hides the namespace's own fail, hence the call to bad().
    [[noreturn]] void fail(const std::string& field, const std::string& what) const {
        bad(where(path, 0, 0, "field '" + field + "' " + what));
    }
    // The name is the key looked up in obj; the field is the full dotted path, used for the
    // message alone, as in "C" and "parameters.C".
    const json& get(const json& obj, const std::string& name, const std::string& field) const {
        auto it = obj.find(name);
        if (it == obj.end()) bad(where(path, 0, 0, "missing field '" + field + "'"));
        return *it;
    }
    // Integers are accepted as well as decimals, so a hand-edited 1 in place of 1.0 passes this
    // check. It would still alter the checksum, which hashes the two differently.
    double number(const json& v, const std::string& field) const {
        if (!v.is_number()) fail(field, "must be a number");
        double d = v.get<double>();
        if (!std::isfinite(d)) fail(field, "must be finite");
        return d;
    }
    double numberOrNaN(const json& v, const std::string& field) const {
        if (v.is_null()) return std::numeric_limits<double>::quiet_NaN();
        return number(v, field);
    }
    int64_t integer(const json& v, const std::string& field, int64_t lo, int64_t hi) const {
        if (!v.is_number_integer()) fail(field, "must be an integer");
        // A number such as 3.0 has been refused above, being a float to the parser. A whole number
        // above the int64_t range turns negative here, 2^64 - 1 into -1 for instance, and is then
        // caught by lo, which callers in this file keep at 0 or more.
        int64_t k = v.get<int64_t>();
        if (k < lo || k > hi) fail(field, "is out of range (" + std::to_string(k) + ")");
        return k;
    }
    std::string string(const json& v, const std::string& field) const {
        if (!v.is_string()) fail(field, "must be a string");
        return v.get<std::string>();
    }
    bool boolean(const json& v, const std::string& field) const {
        if (!v.is_boolean()) fail(field, "must be true or false");
        return v.get<bool>();
    }
    std::vector<double> numbers(const json& v, const std::string& field, int64_t size) const {
        if (!v.is_array()) fail(field, "must be an array of numbers");
        // A negative size accepts an array of any length. The length is compared before the
        // elements are read, so a wrong count is reported as such and not as some later element's
        // fault.
        if (size >= 0 && static_cast<int64_t>(v.size()) != size)
            fail(field, "has " + std::to_string(v.size()) + " values, expected " + std::to_string(size));
        std::vector<double> out;
        out.reserve(v.size());
        for (size_t k = 0; k < v.size(); ++k) out.push_back(number(v[k], field + "[" + std::to_string(k) + "]"));
        return out;
    }
    std::vector<std::string> strings(const json& v, const std::string& field) const {
        if (!v.is_array()) fail(field, "must be an array of strings");
        std::vector<std::string> out;
        for (size_t k = 0; k < v.size(); ++k) out.push_back(string(v[k], field + "[" + std::to_string(k) + "]"));
        return out;
    }
};

// The landmarks of a kernel model of the linear solvers, and its support samples.
void parseLandmarks(const Checker& c, const json& j, const json& par, Model& m) {
    // m.nTrain, m.nData and m.nFeatures must be set before this runs: they bound the count, the
    // indices and the row lengths below.
    const json& count = c.get(par, "landmarks", "parameters.landmarks");
    if (count.is_string() && count.get<std::string>() == "auto")
        m.landmarkRule.count = kLandmarksAuto;
    else if (count.is_string() && count.get<std::string>() == "all")
        m.landmarkRule.count = kLandmarksAll;
    else if (count.is_number_integer())
        m.landmarkRule.count = c.integer(count, "parameters.landmarks", 1, m.nTrain);
    else
        c.fail("parameters.landmarks", "must be \"auto\", \"all\" or a count");
    if (!parseLandmarkChoice(c.string(c.get(par, "landmark_choice", "parameters.landmark_choice"),
                                      "parameters.landmark_choice"),
                             m.landmarkRule.choice))
        c.fail("parameters.landmark_choice", "must be \"pivoted\" or \"uniform\"");
    if (m.landmarkRule.choice == LandmarkChoice::Uniform) {
        const json& seed = c.get(par, "seed", "parameters.seed");
        // The parser delivers a whole number without a minus sign as unsigned, so this refuses
        // negatives and fractions while keeping the full uint64_t range, which Checker::integer
        // would cut to int64_t.
        if (!seed.is_number_unsigned()) c.fail("parameters.seed", "must be a whole number");
        m.landmarkRule.seed = seed.get<uint64_t>();
    }
    const json& l = c.get(j, "landmarks", "landmarks");
    if (!l.is_object()) c.fail("landmarks", "must be an object");
    m.kernelTrace = c.number(c.get(l, "trace", "landmarks.trace"), "landmarks.trace");
    m.residualTrace = c.number(c.get(l, "residual_trace", "landmarks.residual_trace"), "landmarks.residual_trace");
    const json& idx = c.get(l, "indices", "landmarks.indices");
    // No landmark at all is a zero kernel matrix (all rows alike under a kernel without
    // an offset): the model is its intercept alone.
    if (!idx.is_array()) c.fail("landmarks.indices", "must be an array of sample indices");
    if (static_cast<int64_t>(idx.size()) > m.nTrain) c.fail("landmarks.indices", "has more entries than n_train");
    // Landmarks may come in any order, so repeats are found with a set. The support indices below
    // must ascend, and a lower bound is enough for them.
    std::set<int64_t> seen;
    for (size_t r = 0; r < idx.size(); ++r) {
        const std::string at = "landmarks.indices[" + std::to_string(r) + "]";
        // Indices count rows of the whole data, hence the bound by n_data, while the number of
        // landmarks is bounded by n_train.
        m.landmarks.push_back(c.integer(idx[r], at, 0, m.nData - 1));
        if (!seen.insert(m.landmarks.back()).second) c.fail(at, "repeats a landmark");
    }
    const json& vectors = c.get(l, "vectors", "landmarks.vectors");
    if (!vectors.is_array() || vectors.size() != idx.size())
        c.fail("landmarks.vectors", "must be an array of one row per landmark");
    for (size_t r = 0; r < vectors.size(); ++r)
        m.landmarkVectors.push_back(
            c.numbers(vectors[r], "landmarks.vectors[" + std::to_string(r) + "]", m.nFeatures));
    const json& si = c.get(j, "support", "support");
    if (!si.is_array()) c.fail("support", "must be an array of sample indices");
    for (size_t r = 0; r < si.size(); ++r) {
        // Each index must exceed the one before it: after 7 the least allowed is 8, so a repeated
        // or smaller index is reported as out of range.
        const int64_t lo = r == 0 ? 0 : m.support.back() + 1;
        m.support.push_back(c.integer(si[r], "support[" + std::to_string(r) + "]", lo, m.nData - 1));
    }
}

}  // namespace

// parseFitStatus recognises a status by comparing with these texts, so changing one means that the
// older text is read as Unknown.
std::string fitStatusName(FitStatus s) {
    switch (s) {
        case FitStatus::Converged: return "converged";
        case FitStatus::Unchanged: return "converged (unchanged iterate)";
        case FitStatus::GapNotMet: return "converged (gap target not met)";
        case FitStatus::IterationLimit: return "iteration limit";
        case FitStatus::Unknown: break;
    }
    return "unknown";
}

FitStatus parseFitStatus(const std::string& name) {
    // A new status has to be added to this list as well as to fitStatusName, or its name would
    // come back as Unknown. Unknown itself is not listed because it is the answer for anything
    // unmatched.
    for (FitStatus s :
         {FitStatus::Converged, FitStatus::Unchanged, FitStatus::GapNotMet, FitStatus::IterationLimit})
        if (fitStatusName(s) == name) return s;
    return FitStatus::Unknown;
}

// The text of a model in pieces. The machines are the bulk of a model (weights and
// states of P + 3 n values each): each is turned into a tree and text on its own, and
// the texts go into the place of the empty list, indented as the whole tree's text
// would have them. The checksum of the numbers follows them in the order written, so
// it comes last, after the other fields.
void modelPieces(const Model& model, const TextSink& out) {
    const json tree = toJson(model);
    const std::string head = tree.dump(1);
    // This can match in one place only. The dump writes a newline inside a string as an escape, so
    // a real newline is always layout, and a single space after it is the indentation of top-level
    // keys; nested keys have more.
    const std::string empty = "\n \"machines\": []";
    const size_t at = head.find(empty);
    NumberHash hash;
    // The reader hashes the whole tree in key order, so the writer has to follow it in three
    // steps: the keys sorted before "machines", then the machines, then the keys after it. Hashing
    // all of the tree at once would put the machines' numbers in the wrong place.
    for (const auto& [key, value] : tree.items())
        if (key < "machines") hash.add(value);
    out(std::string_view(head).substr(0, at));
    out("\n \"machines\": [");
    // Declared outside the loop so that its memory is used again for the next machine.
    std::string indented;
    for (size_t c = 0; c < model.machines.size(); ++c) {
        const json machine = machineJson(model, model.machines[c]);
        hash.add(machine);
        const std::string one = machine.dump(1);
        // Elements of a top-level array sit at an indentation of two spaces, and the comma belongs
        // before each machine but the first.
        indented.assign(c == 0 ? "\n  " : ",\n  ");
        // Copies the machine's text line by line, adding two spaces after each newline: a field
        // dumped with one space ends up with three. At the last line find() returns npos, which
        // min() turns into the text's size, so from passes the end and the loop stops.
        for (size_t from = 0; from < one.size();) {
            const size_t line = std::min(one.find('\n', from), one.size());
            indented.append(one, from, line - from);
            if (line < one.size()) indented.append("\n  ");
            from = line + 1;
        }
        out(indented);
    }
    // With no machines the result is "[]" on one line, as the library prints an empty array.
    out(model.machines.empty() ? "]" : "\n ]");
    for (const auto& [key, value] : tree.items())
        if (key > "machines") hash.add(value);
    // The head ends in "\n}": the checksum goes before the brace.
    const std::string_view tail = std::string_view(head).substr(at + empty.size());
    // Cuts the closing newline and brace off, so that the checksum can follow the last field after
    // a comma; the next piece writes them again.
    out(tail.substr(0, tail.size() - 2));
    out(",\n \"checksum\": \"" + hash.hex() + "\"\n}\n");
}

std::string modelText(const Model& model) {
    std::string text;
    // The pieces are joined in memory here, while writeModel passes them on one by one, so that a
    // large model's text need not exist as a whole.
    modelPieces(model, [&](std::string_view piece) { text.append(piece); });
    return text;
}

void writeModel(const Model& model, const std::string& path) {
    replaceFile(path, [&](const TextSink& out) { modelPieces(model, out); });
}

namespace {

// The order of the checks matters. Format and version come first, so that a foreign file is called
// that and not one with a missing field; the checksum comes before the values are used. Later
// fields lean on earlier ones: scaling on n_features, landmarks on n_train and n_data, and the
// machines on nearly all of them.
Model parseChecked(json& j, const std::string& path) {
    Checker c{path};
    if (!j.is_object()) bad(where(path, 0, 0, "not a marginfit model (not a JSON object)"));
    if (c.string(c.get(j, "format", "format"), "format") != "marginfit-model")
        bad(where(path, 0, 0, "not a marginfit model (format is not \"marginfit-model\")"));
    const json& version = c.get(j, "version", "version");
    if (!version.is_number_integer() || version.get<int64_t>() != kModelVersion)
        bad(where(path, 0, 0,
                  "model format version " + version.dump() + " is not supported (this marginfit reads version " +
                      std::to_string(kModelVersion) + ")"));
    // Models written before the checksum lack it, and are read as they are.
    if (auto it = j.find("checksum"); it != j.end()) {
        // Capital letters are refused because the value is compared as text with the lowercase
        // digits of NumberHash::hex.
        const bool hex = it->is_string() && it->get_ref<const std::string&>().size() == 16 &&
                         it->get_ref<const std::string&>().find_first_not_of("0123456789abcdef") ==
                             std::string::npos;
        if (!hex) c.fail("checksum", "must be a string of 16 hexadecimal digits (0-9, a-f)");
        NumberHash h;
        // The whole tree is hashed, the checksum field included: it is a string, and strings add
        // nothing. It stands last in the file, but the parsed object is sorted, so the numbers
        // come in the writer's order.
        h.add(j);
        if (h.hex() != it->get_ref<const std::string&>())
            bad(where(path, 0, 0,
                      "the numbers do not match the model's checksum: the file was changed or damaged"));
    }
    Model m;
    m.solver = [&] {
        std::string s = c.string(c.get(j, "solver", "solver"), "solver");
        if (s == "linear") return Solver::Linear;
        if (s == "linearized") return Solver::Linearized;
        if (s == "kernel") return Solver::Kernel;
        c.fail("solver", "must be linear, linearized or kernel");
    }();
    m.classes = c.strings(c.get(j, "classes", "classes"), "classes");
    if (m.classes.size() < 2) c.fail("classes", "must name at least two classes");
    const std::string kind = c.string(c.get(j, "label_kind", "label_kind"), "label_kind");
    if (kind != "number" && kind != "string") c.fail("label_kind", "must be \"number\" or \"string\"");
    m.numericLabels = kind == "number";
    {
        // Classes as training names them: distinct, and for numbers ascending in value.
        std::set<std::string> seen;
        double previous = 0.0;
        for (size_t k = 0; k < m.classes.size(); ++k) {
            const std::string& name = m.classes[k];
            if (!seen.insert(name).second) c.fail("classes", "names '" + name + "' twice");
            if (!m.numericLabels) continue;
            double v = 0.0;
            if (!parseNumber(name.data(), name.data() + name.size(), v))
                c.fail("classes", "holds '" + name + "', not a number, under label_kind \"number\"");
            // Written as a negated comparison so that equal values fail too: "1" and "1.0" are
            // different strings, which the set above lets through, but the same number.
            if (k > 0 && !(previous < v))
                c.fail("classes", "must be in ascending order of value under label_kind \"number\"");
            previous = v;
        }
    }
    const json& lc = c.get(j, "label_column", "label_column");
    if (!lc.is_null()) m.labelColumn = c.string(lc, "label_column");
    if (auto it = j.find("weight_column"); it != j.end()) m.weightColumn = c.string(*it, "weight_column");
    if (auto it = j.find("sample_weights"); it != j.end()) m.sampleWeighted = c.boolean(*it, "sample_weights");
    const json& fn = c.get(j, "feature_names", "feature_names");
    if (!fn.is_null()) m.featureNames = c.strings(fn, "feature_names");
    // The upper bound matches the int32_t column indices of sparse data, which decisionValues uses
    // to index the weights.
    m.nFeatures = c.integer(c.get(j, "n_features", "n_features"), "n_features", 0,
                            std::numeric_limits<int32_t>::max());
    if (!m.featureNames.empty() && static_cast<int64_t>(m.featureNames.size()) != m.nFeatures)
        c.fail("feature_names", "does not have n_features names");
    const json& sc = c.get(j, "scaling", "scaling");
    if (!sc.is_null()) {
        if (!sc.is_object()) c.fail("scaling", "must be an object or null");
        m.scaling.enabled = true;
        m.scaling.method = ScaleMethod::Standard;
        // A scaling without a method is the standard one, which is why naming "standard" here is
        // refused: each method has one written form.
        if (sc.contains("method")) {
            const std::string method = c.string(sc["method"], "scaling.method");
            if (!parseScale(method, m.scaling.method) || m.scaling.method == ScaleMethod::None ||
                m.scaling.method == ScaleMethod::Standard)
                c.fail("scaling.method",
                       "must be \"deviation\" or \"maxabs\" (standard scaling has a mean instead)");
            if (sc.contains("mean"))
                c.fail("scaling.mean", "must be absent: " + method + " scaling does not centre");
            // The uncentred methods get a mean of zeros, so mean has n_features entries whenever
            // scaling is enabled.
            m.scaling.mean.assign(static_cast<size_t>(m.nFeatures), 0.0);
        } else {
            m.scaling.mean = c.numbers(c.get(sc, "mean", "scaling.mean"), "scaling.mean", m.nFeatures);
        }
        m.scaling.scale = c.numbers(c.get(sc, "scale", "scaling.scale"), "scaling.scale", m.nFeatures);
        // Zero is allowed; only a negative scale is refused.
        for (double s : m.scaling.scale)
            if (s < 0) c.fail("scaling.scale", "must not be negative");
    }
    const json& par = c.get(j, "parameters", "parameters");
    if (!par.is_object()) c.fail("parameters", "must be an object");
    m.C = c.number(c.get(par, "C", "parameters.C"), "parameters.C");
    m.tol = c.number(c.get(par, "tol", "parameters.tol"), "parameters.tol");
    m.gap = c.number(c.get(par, "gap", "parameters.gap"), "parameters.gap");
    m.maxIter = c.integer(c.get(par, "max_iter", "parameters.max_iter"), "parameters.max_iter", 1,
                          std::numeric_limits<int64_t>::max());
    const json& rho = c.get(par, "rho", "parameters.rho");
    // Any other string goes on to the number check below and is refused there, so a misspelt
    // "auto" does not pass unnoticed.
    m.autoRho = rho.is_string() && rho.get<std::string>() == "auto";
    if (!m.autoRho) m.rho = c.number(rho, "parameters.rho");
    m.bias = c.boolean(c.get(par, "bias", "parameters.bias"), "parameters.bias");
    if (!(m.C > 0)) c.fail("parameters.C", "must be positive");
    // Linear models before polishing was added lack polish and polished: not polished.
    if (auto it = par.find("polish"); m.solver != Solver::Kernel && it != par.end())
        m.polish = c.boolean(*it, "parameters.polish");
    if (auto it = par.find("class_weight"); it != par.end()) {
        if (it->is_string() && it->get<std::string>() == "balanced") {
            m.classWeight.kind = ClassWeight::Kind::Balanced;
        } else if (it->is_array()) {
            m.classWeight.kind = ClassWeight::Kind::Table;
            for (size_t r = 0; r < it->size(); ++r) {
                const std::string at = "parameters.class_weight[" + std::to_string(r) + "]";
                const json& e = (*it)[r];
                if (!e.is_array() || e.size() != 2) c.fail(at, "must be a pair [label, weight]");
                const double w = c.number(e[1], at);
                if (!(w > 0.0)) c.fail(at, "must have a positive weight");
                m.classWeight.table.emplace_back(c.string(e[0], at), w);
            }
        } else {
            c.fail("parameters.class_weight", "must be \"balanced\" or an array of [label, weight] pairs");
        }
        // The rule in the parameters and the weight it gave each class are stored separately, and
        // each requires the other. There must be one weight per class, in the order of classes.
        m.classWeights = c.numbers(c.get(j, "class_weights", "class_weights"), "class_weights",
                                   static_cast<int64_t>(m.classes.size()));
        for (double w : m.classWeights)
            if (!(w > 0.0)) c.fail("class_weights", "must hold positive weights");
    } else if (j.contains("class_weights")) {
        c.fail("class_weights", "must be absent without parameters.class_weight");
    }
    if (auto it = par.find("probability"); it != par.end()) {
        m.probability = c.boolean(*it, "parameters.probability");
        if (auto seed = par.find("probability_seed"); seed != par.end()) {
            if (!seed->is_number_unsigned()) c.fail("parameters.probability_seed", "must be a whole number");
            m.probabilitySeed = seed->get<uint64_t>();
        }
    }
    // Two classes are separated by a single machine, while more classes need one machine each: 2
    // classes give 1 machine, 3 give 3.
    const size_t expectedMachines = m.classes.size() == 2 ? 1 : m.classes.size();
    m.nTrain = c.integer(c.get(j, "n_train", "n_train"), "n_train", 1, std::numeric_limits<int32_t>::max());
    // Set before the optional field is looked at, so that the index bounds below hold for models
    // without n_data.
    m.nData = m.nTrain;
    if (auto it = j.find("n_data"); it != j.end())
        m.nData = c.integer(*it, "n_data", m.nTrain + 1, std::numeric_limits<int64_t>::max());
    m.kernelModel = m.solver != Solver::Kernel && j.contains("landmarks");
    if (m.solver == Solver::Kernel || m.kernelModel) {
        std::string k = c.string(c.get(par, "kernel", "parameters.kernel"), "parameters.kernel");
        if (k == "linear")
            m.kernel.type = KernelType::Linear;
        else if (k == "rbf")
            m.kernel.type = KernelType::Rbf;
        else if (k == "poly")
            m.kernel.type = KernelType::Poly;
        else
            c.fail("parameters.kernel", "must be linear, rbf or poly");
        m.kernel.gamma = c.number(c.get(par, "gamma", "parameters.gamma"), "parameters.gamma");
        if (!(m.kernel.gamma > 0.0)) c.fail("parameters.gamma", "must be positive");
        m.kernel.degree = static_cast<int>(
            c.integer(c.get(par, "degree", "parameters.degree"), "parameters.degree", 1, 100));
        m.kernel.coef0 = c.number(c.get(par, "coef0", "parameters.coef0"), "parameters.coef0");
    }
    // Has to come after n_train, n_data, n_features and the kernel parameters, and before the
    // machines, so that the landmarks are in place when the machines' lengths are checked.
    if (m.kernelModel) parseLandmarks(c, j, par, m);
    if (m.solver == Solver::Kernel) {
        const json& sv = c.get(j, "support_vectors", "support_vectors");
        if (!sv.is_array()) c.fail("support_vectors", "must be an array of rows");
        if (static_cast<int64_t>(sv.size()) > m.nTrain) c.fail("support_vectors", "has more rows than n_train");
        for (size_t r = 0; r < sv.size(); ++r)
            m.supportVectors.push_back(
                c.numbers(sv[r], "support_vectors[" + std::to_string(r) + "]", m.nFeatures));
        // The training-sample index of each support vector; older models lack it.
        auto si = j.find("support");
        if (si != j.end()) {
            if (!si->is_array() || si->size() != sv.size())
                c.fail("support", "must be an array of one index per support vector");
            for (size_t r = 0; r < si->size(); ++r) {
                // The same ascending rule as for landmark models: the lower bound is one more than
                // the previous index, which also rules out repeats.
                const int64_t lo = r == 0 ? 0 : m.support.back() + 1;
                m.support.push_back(c.integer((*si)[r], "support[" + std::to_string(r) + "]", lo, m.nData - 1));
            }
        }
    }
    const json& ms = c.get(j, "machines", "machines");
    if (!ms.is_array()) c.fail("machines", "must be an array");
    if (ms.size() != expectedMachines)
        c.fail("machines", "has " + std::to_string(ms.size()) + " entries, the classes need " +
                               std::to_string(expectedMachines));
    for (size_t k = 0; k < ms.size(); ++k) {
        const std::string at = "machines[" + std::to_string(k) + "]";
        const json& e = ms[k];
        if (!e.is_object()) c.fail(at, "must be an object");
        Machine mc;
        mc.positive = static_cast<int32_t>(c.integer(c.get(e, "positive_class", at + ".positive_class"),
                                                     at + ".positive_class", 0,
                                                     static_cast<int64_t>(m.classes.size()) - 1));
        mc.rho = c.number(c.get(e, "rho", at + ".rho"), at + ".rho");
        mc.iterations = c.integer(c.get(e, "iterations", at + ".iterations"), at + ".iterations", 0,
                                  std::numeric_limits<int64_t>::max());
        // Any string is accepted, so a status text that parseFitStatus does not know is no reason
        // to refuse the model.
        mc.status = c.string(c.get(e, "status", at + ".status"), at + ".status");
        mc.objective = c.numberOrNaN(c.get(e, "objective", at + ".objective"), at + ".objective");
        mc.gap = c.numberOrNaN(c.get(e, "gap", at + ".gap"), at + ".gap");
        if (m.solver == Solver::Kernel) {
            mc.coefficients = c.numbers(c.get(e, "coefficients", at + ".coefficients"), at + ".coefficients",
                                        static_cast<int64_t>(m.supportVectors.size()));
        } else {
            mc.weights = c.numbers(c.get(e, "weights", at + ".weights"), at + ".weights", m.weightCount());
            if (m.kernelModel)
                mc.coefficients = c.numbers(c.get(e, "coefficients", at + ".coefficients"), at + ".coefficients",
                                            m.weightCount());
            mc.intercept = c.number(c.get(e, "intercept", at + ".intercept"), at + ".intercept");
            if (auto it = e.find("polished"); it != e.end()) mc.polished = c.boolean(*it, at + ".polished");
        }
        // The state must fit the problem that was solved. With a bias the linear solvers have one
        // more variable than the model has weights, the intercept being stored apart, so the
        // length is worked out for weightCount() + 1.
        const int64_t stateLength = m.solver == Solver::Kernel
                                        ? MARGINFIT_KERNEL_STATE_LENGTH(m.nTrain)
                                        : MARGINFIT_LINEAR_STATE_LENGTH(m.nTrain,
                                                                        m.weightCount() + (m.bias ? 1 : 0));
        mc.state = c.numbers(c.get(e, "state", at + ".state"), at + ".state", stateLength);
        if (m.probability) {
            const json& sg = c.get(e, "sigmoid", at + ".sigmoid");
            if (!sg.is_object()) c.fail(at + ".sigmoid", "must be an object {\"A\", \"B\"}");
            mc.sigmoidA = c.number(c.get(sg, "A", at + ".sigmoid.A"), at + ".sigmoid.A");
            mc.sigmoidB = c.number(c.get(sg, "B", at + ".sigmoid.B"), at + ".sigmoid.B");
        } else if (e.contains("sigmoid")) {
            // Refused rather than ignored, so that a model cannot carry sigmoids that
            // predictProbabilities would decline to use.
            c.fail(at + ".sigmoid", "must be absent without parameters.probability");
        }
        m.machines.push_back(std::move(mc));
    }
    return m;
}

}  // namespace

namespace {

Model parseFrom(TextReader& reader, const std::string& source) {
    // A value that parses but fits no double surfaces from the JSON library as an
    // exception of its own when read: bad input like any other, named by source.
    try {
        json tree = parseTree(reader, source);
        return parseChecked(tree, source);
    } catch (const json::exception& e) {
        bad(where(source, 0, 0, std::string("malformed model: ") + e.what()));
    }
}

}  // namespace

Model parseModel(std::string_view text, const std::string& source) {
    TextReader reader(text, source);
    return parseFrom(reader, source);
}

Model parseModel(const ModelChunks& chunks, const std::string& source, uint64_t limit) {
    // The limit counts bytes as they are taken from the chunks, so a source of unknown length is
    // stopped as soon as it goes past it.
    TextReader reader(chunks, limit, source);
    return parseFrom(reader, source);
}

Model readModel(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(Status::Io, where(path, 0, 0, std::string("cannot open: ") + std::strerror(errno)));
    // Closes the descriptor on each way out of the function, an exception from the checks or from
    // the parser included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks about the open descriptor and not the path, so the file examined is the one that will
    // be read even if the path is replaced in between.
    if (::fstat(fd, &st) != 0)
        fail(Status::Io, where(path, 0, 0, std::string("cannot read: ") + std::strerror(errno)));
    // A device would be read until it ends, which /dev/zero never does.
    if (S_ISDIR(st.st_mode))
        fail(Status::Io, where(path, 0, 0, "cannot read: it is a directory, not a model file"));
    // A pipe is let through so that a model can come from another program. Its size says nothing,
    // which is why the size test below looks at regular files alone and leaves pipes to the
    // reader's own count.
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
        bad(where(path, 0, 0,
                  std::string("not a model file: it is a ") +
                      (S_ISCHR(st.st_mode)   ? "character device"
                       : S_ISBLK(st.st_mode) ? "block device"
                                             : "socket") +
                      ", and a model is read from a regular file or a pipe"));
    // Refuses an oversized file before any of it is read. The same limit is passed to the reader,
    // which also covers a file that grows meanwhile.
    if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > kMaxModelBytes)
        bad(where(path, 0, 0,
                  std::to_string(st.st_size) + " bytes: larger than the " + std::to_string(kMaxModelBytes) +
                      " a model file may be"));
    const ModelChunks chunks = [&](char* buffer, size_t capacity) -> size_t {
        // A read broken off by a signal is tried again. A short read is returned as it is, since
        // refill() accepts any positive count, and 0 means the end of the file.
        for (;;) {
            const ssize_t got = ::read(fd, buffer, capacity);
            if (got >= 0) return static_cast<size_t>(got);
            if (errno != EINTR)
                fail(Status::Io, where(path, 0, 0, std::string("cannot read: ") + std::strerror(errno)));
        }
    };
    return parseModel(chunks, path, kMaxModelBytes);
}

std::vector<double> decisionValues(const Model& m, const DataView& data, int threads) {
    // Column indices of the data are used directly as indices into the weights, so a wider row
    // would read past their end. Data with fewer features than the model is accepted.
    if (data.p > m.nFeatures)
        bad(named(data.source,
                  std::to_string(data.p) + " features, more than the model's " + std::to_string(m.nFeatures)));
    const int64_t n = data.n, p = m.nFeatures;
    const int64_t M = static_cast<int64_t>(m.machines.size());
    // One row per sample and one column per machine: with 3 machines, sample 2 and machine 1 are
    // at 2 * 3 + 1 = 7. Each parallel step writes only its own sample's row, so no locking is
    // needed. The two prediction functions below expect this layout.
    std::vector<double> f(static_cast<size_t>(n * M));
    // A kernel model of the linear solvers sums over its landmarks, plus the intercept.
    const std::vector<std::vector<double>>& vectors = m.kernelModel ? m.landmarkVectors : m.supportVectors;
    const size_t nsv = vectors.size();
    // Sparse rows under a scaling without centring keep their zeros: the linear
    // machines' sums run over the stored entries alone, with the same bits.
    const bool sparseSums = data.sparse() && m.solver != Solver::Kernel && !m.kernelModel &&
                            (!m.scaling.enabled || m.scaling.method != ScaleMethod::Standard);
    parallelFor(n, threads, [&](int64_t i) {
        if (sparseSums) {
            for (int64_t c = 0; c < M; ++c) {
                const Machine& mc = m.machines[static_cast<size_t>(c)];
                double s = 0.0;
                for (int64_t k = data.rowStart[i]; k < data.rowStart[i + 1]; ++k) {
                    const int32_t j = data.column[k];
                    s = s + mc.weights[static_cast<size_t>(j)] * m.scaling.apply(j, data.value[k]);
                }
                f[static_cast<size_t>(i * M + c)] = s + mc.intercept;
            }
            return;
        }
        // Allocated inside the step, so samples handled at the same time do not share a buffer.
        std::vector<double> z(static_cast<size_t>(p));
        scaledRow(data, i, m.scaling, p, z.data());
        std::vector<double> kv(nsv);  // the kernel row, shared by the machines
        // Evaluating the kernel once per vector and sample, outside the loop over machines, spares
        // repeating it for each machine: with 10 machines it is a tenth of the kernel work. A
        // model without vectors skips this loop.
        for (size_t v = 0; v < nsv; ++v) kv[v] = kernelValue(m.kernel, vectors[v].data(), z.data(), p);
        for (int64_t c = 0; c < M; ++c) {
            const Machine& mc = m.machines[static_cast<size_t>(c)];
            double s = 0.0;
            if (m.solver == Solver::Kernel) {
                // The coefficients are used without a label factor, so their signs must already be
                // in them, and this solver's sum has no intercept.
                for (size_t v = 0; v < nsv; ++v) s = s + mc.coefficients[v] * kv[v];
            } else if (m.kernelModel) {
                // With no landmarks the sum is empty and the decision value is the intercept
                // alone, the zero-kernel case that parseLandmarks allows.
                for (size_t v = 0; v < nsv; ++v) s = s + mc.coefficients[v] * kv[v];
                s = s + mc.intercept;
            } else {
                for (int64_t j = 0; j < p; ++j)
                    s = s + mc.weights[static_cast<size_t>(j)] * z[static_cast<size_t>(j)];
                s = s + mc.intercept;
            }
            f[static_cast<size_t>(i * M + c)] = s;
        }
    });
    return f;
}

// Expects f as decisionValues returns it for the same model and n rows, and gives n rows of one
// probability per class. For two classes M is 1 and K is 2, so input and output rows differ in
// length.
std::vector<double> predictProbabilities(const Model& model, const std::vector<double>& f, int64_t n) {
    if (!model.probability)
        fail(Status::InvalidArgument, "the model has no probability sigmoids: it was trained without probability");
    const int64_t M = static_cast<int64_t>(model.machines.size()), K = static_cast<int64_t>(model.classes.size());
    std::vector<Sigmoid> sigmoids;
    // Collected in the machines' order, which is the order of the decision values within a row of
    // f.
    for (const Machine& mc : model.machines) sigmoids.push_back(Sigmoid{mc.sigmoidA, mc.sigmoidB});
    std::vector<double> out(static_cast<size_t>(n * K));
    for (int64_t i = 0; i < n; ++i)
        classProbabilities(sigmoids.data(), f.data() + i * M, M, K, out.data() + i * K);
    return out;
}

std::vector<int32_t> predictClasses(const Model& m, const std::vector<double>& f, int64_t n) {
    const int64_t M = static_cast<int64_t>(m.machines.size());
    std::vector<int32_t> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        if (M == 1) {
            // Only a value strictly above 0 gives class 1; exactly 0 goes to class 0.
            out[static_cast<size_t>(i)] = f[static_cast<size_t>(i)] > 0.0 ? 1 : 0;
            continue;
        }
        int64_t best = 0;
        // The comparison is strict, so the earliest machine wins a tie: values 0.2, 0.9, 0.9
        // select machine 1.
        for (int64_t c = 1; c < M; ++c)
            if (f[static_cast<size_t>(i * M + c)] > f[static_cast<size_t>(i * M + best)]) best = c;
        // The answer is the class the winning machine stands for, not the machine's index, so the
        // machines need not be in class order.
        out[static_cast<size_t>(i)] = m.machines[static_cast<size_t>(best)].positive;
    }
    return out;
}

}  // namespace marginfit::train
