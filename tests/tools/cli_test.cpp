// The trainer as a user runs it: the executable on small files and on the bundled data.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// What one run left behind. The status is the exit code when the shell ended by an ordinary exit
// and -1 otherwise, so comparing it with 0, 1 or 2 also fails for a run that was cut off. The two
// streams are held as whole texts, read back from files after the run has ended.
struct Result {
    int status = -1;
    std::string out, err;
};

// Binary mode keeps the bytes as they are, which the byte-for-byte comparisons of models and
// predictions rest on. A file that cannot be opened gives the empty string and no error, so two
// absent files would compare equal; tests that compare two models therefore check the status, or
// that the text is not empty, as well.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The length comes from the string and not from a terminator, so
// texts with NUL bytes inside, such as the gzip and NUL cases of the bad-input table, arrive
// complete. The stream closes on return, before a trainer is started on the file.
void spill(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

// Makes one shell word of any text by wrapping it in single quotes, inside which the shell expands
// nothing. A single quote in the text has to leave the quotes and come back: a'b becomes 'a'\''b',
// that is, close, an escaped quote, reopen. An empty string becomes '' and so stays an argument of
// its own.
std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Splits at line feeds and drops them. A final line feed adds no empty entry: "a\nb\n" and "a\nb"
// both give two lines, and the empty text gives none, so a size check counts lines but does not
// show whether the last one was ended.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Fixture of the command-line tests: SetUp makes a directory of its own for the test, run() and
// runAfter() start the trainer with files in it and collect status and output there, and TearDown
// deletes it. Tests may reuse plain names such as m.json without meeting another test's files.
class Trainer : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps GoogleTest from running the test body. Without that stop dir_
    // would be empty and at("m.json") would be a path relative to whatever directory the tests
    // were started in.
    void SetUp() override {
        // mkdtemp writes the name it chose over the six X's, so the pattern has to be a writable
        // array and not a pointer to a literal. dir_ is copied from it afterwards, once it holds
        // the real name.
        char pattern[] = "/tmp/marginfit-cli-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    // Removes the tree with everything the test and the trainer left in it, subdirectories and
    // FIFOs included. A symbolic link is removed itself and not followed.
    void TearDown() override { fs::remove_all(dir_); }

    // Gives an absolute path, so it stays right for a trainer started after a cd, and for
    // messages, which name files as they were given on the command line.
    std::string at(const std::string& name) const { return (dir_ / name).string(); }

    // Runs the trainer; an argument "@name" stands for the file `name` in the test's
    // directory, "%name" for a bundled data set. limitKb: under that ulimit -v, which
    // fixes the memory the trainer sees whatever the machine's.
    Result run(const std::vector<std::string>& args, long limitKb = 0) const {
        // The limit goes in front as a shell command joined by &&, so a shell that refuses it does
        // not start the trainer without it. ulimit -v counts units of 1024 bytes: 1000000 is the
        // 1024000000 bytes that the memory messages of the bad-input table quote.
        return runAfter(limitKb > 0 ? "ulimit -v " + std::to_string(limitKb) + " && " : "", args);
    }

    // The same after the shell commands `before` ("ulimit -f 8 && "); the status of a
    // trainer a signal ends is the shell's, 128 + the signal, or -1.
    Result runAfter(const std::string& before, const std::vector<std::string>& args) const {
        // `before` is shell syntax and goes in unquoted, so it has to bring its own trailing " &&
        // "; callers quote any path inside it. The executable and the arguments are quoted one by
        // one and reach the trainer unchanged.
        std::string cmd = before + quote(MARGINFIT_CLI);
        for (const std::string& a : args) {
            // Both prefixes are tested on the original argument `a`, not on the expanded `v`, so a
            // path put in by the first rule cannot be expanded again by the second. "@tiny.json"
            // becomes the file in the test's directory, "@." the directory itself, and
            // "%digits.csv" the bundled file; an argument such as "-C" passes through.
            std::string v = a;
            if (!a.empty() && a[0] == '@') v = at(a.substr(1));
            if (!a.empty() && a[0] == '%') v = std::string(MARGINFIT_DATA_DIR) + "/" + a.substr(1);
            cmd += " " + quote(v);
        }
        // The redirections belong to the trainer, the last command of the line, and not to the
        // commands in `before`. They truncate their files, so a run's output replaces that of the
        // run before it. Standard input is /dev/null, so a read from it ends at once instead of
        // waiting at a terminal.
        cmd += " >" + quote(at(".stdout")) + " 2>" + quote(at(".stderr")) + " </dev/null";
        Result r;
        const int w = std::system(cmd.c_str());
        // std::system returns a wait status, not an exit code, and WEXITSTATUS means something
        // only after WIFEXITED. The -1 covers a shell that was itself ended by a signal, which
        // also happens when the shell replaces itself with its last command, and a shell that
        // could not be started.
        r.status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
        r.out = slurp(at(".stdout"));
        r.err = slurp(at(".stderr"));
        return r;
    }

    fs::path dir_;
};

// Returns the first percentage that follows `key`, or -1 when there is none, which fails the
// minimum checks. The key is pasted into a regular expression, so callers may write
// "mean\\s+accuracy" and must escape characters that are special there. "training accuracy
// 100.00% (8/8)" with the key "training accuracy" gives 100.
double percentAfter(const std::string& out, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(key + R"(\s+([0-9.]+)%)"))) return -1;
    return std::stod(m[1]);
}

// The whole-number counterpart of percentAfter, with the same rules for `key` and the same -1 for
// no match. It stops at the first character that is no digit, so it suits counts such as the
// iterations or the support vectors and not fractions.
long long numberAfter(const std::string& out, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(key + R"(\s+([0-9]+))"))) return -1;
    return std::stoll(m[1]);
}

// ---- worked examples ---------------------------------------------------------------

// Two clusters, numeric labels spelled "+1" and "-1", one sample with a missing feature.
const char* kTinyLibsvm =
    "+1 1:2 2:2\n"
    "+1 1:3 2:1.5\n"
    "# a comment line\n"
    "+1 1:2.5 2:3\n"
    "-1 1:-2 2:-1\n"
    "-1 1:-3\n"
    "-1 1:-1.5 2:-2.5\n"
    "+1 1:1.5 2:2.5\n"
    "-1 2:-2\n";

// Three string classes, the label in the last column, one quoted field.
const char* kTinyCsv =
    "x,y,animal\n"
    "0,5,cat\n"
    "0.5,5.5,cat\n"
    "-0.5,4.5,cat\n"
    "5,0,dog\n"
    "5.5,0.5,dog\n"
    "4.5,-0.5,dog\n"
    "-5,-5,\"emu\"\n"
    "-5.5,-4.5,emu\n"
    "-4.5,-5.5,emu\n";

// The parameter is the value given to --solver. The same small files run through the three
// solvers, so an expectation here may not depend on how a particular solver gets to its result.
class WorkedExample : public Trainer, public ::testing::WithParamInterface<const char*> {};

// Covers the round trip: labels go into the model as spelled, and come out of predict the same
// way. The status checks are fatal because the later steps read the files the earlier ones wrote.
TEST_P(WorkedExample, LibsvmTrainsPredictsAndKeepsLabelSpelling) {
    spill(at("tiny.txt"), kTinyLibsvm);
    // Two samples without a label: their lines begin directly with a feature. One lies deep on the
    // side of the +1 cluster and one on the side of the -1 cluster, so the sign of each decision
    // value is known beforehand.
    spill(at("fresh.txt"), "1:4 2:4\n1:-4 2:-3\n");
    Result t = run({"train", "--solver", GetParam(), "@tiny.txt", "@tiny.json"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("training accuracy  100.00% (8/8)"), std::string::npos) << t.out;

    Result p = run({"predict", "@tiny.txt", "@tiny.json", "@pred.txt"});
    ASSERT_EQ(p.status, 0) << p.err;
    // Eight lines in the order of the data, for the comment line in the file is no sample. The
    // labels are compared as text: a trainer that kept only the numeric value would print 1 where
    // +1 is wanted.
    EXPECT_EQ(lines(slurp(at("pred.txt"))),
              (std::vector<std::string>{"+1", "+1", "+1", "-1", "-1", "-1", "+1", "-1"}));
    EXPECT_NE(p.out.find("accuracy  100.00% (8/8)"), std::string::npos) << p.out;

    // Unlabelled data to standard output, with the decision value.
    Result u = run({"predict", "--scores", "@fresh.txt", "@tiny.json"});
    ASSERT_EQ(u.status, 0) << u.err;
    // Without an output file the predictions are the whole of standard output, one line a sample,
    // so the size check below also shows that no other text was mixed in.
    std::vector<std::string> got = lines(u.out);
    ASSERT_EQ(got.size(), 2u);
    // rfind with position 0 can match only at the very start, which makes it a prefix test; the
    // space in the prefix makes sure the label ends there. substr(3) then skips the three
    // characters of "+1 " and leaves the decision value, positive for +1 and negative for -1.
    EXPECT_EQ(got[0].rfind("+1 ", 0), 0u) << got[0];
    EXPECT_GT(std::stod(got[0].substr(3)), 0.0);
    EXPECT_EQ(got[1].rfind("-1 ", 0), 0u) << got[1];
    EXPECT_LT(std::stod(got[1].substr(3)), 0.0);
}

TEST_P(WorkedExample, CsvWithThreeStringClasses) {
    spill(at("tiny.csv"), kTinyCsv);
    // The label is the last column of this file, so it has to be named; without --label the first
    // column would be taken, which here holds the numbers of x.
    Result t = run({"train", "--solver", GetParam(), "--label", "animal", "@tiny.csv", "@tiny.json"});
    ASSERT_EQ(t.status, 0) << t.err;
    Result p = run({"predict", "--scores", "@tiny.csv", "@tiny.json", "@pred.txt"});
    ASSERT_EQ(p.status, 0) << p.err;
    std::vector<std::string> got = lines(slurp(at("pred.txt")));
    ASSERT_EQ(got.size(), 9u);
    // The seventh row spells its class with quotes in the file. The wanted label has none, so the
    // CSV quotes have to be gone by the time the class is named, or "emu" and emu would be two
    // classes.
    const char* want[] = {"cat", "cat", "cat", "dog", "dog", "dog", "emu", "emu", "emu"};
    for (size_t i = 0; i < got.size(); ++i) {
        std::istringstream fields(got[i]);
        std::string label;
        double score = 0;
        int scores = 0;
        // The label is read first as a word; what follows on the line is then read as numbers
        // until one fails, at the end of the line or at something that is no number. The loop
        // counts them, and there must be one for each of the three classes.
        fields >> label;
        while (fields >> score) ++scores;
        EXPECT_EQ(label, want[i]) << "line " << i + 1;
        EXPECT_EQ(scores, 3) << "one decision value per class";
    }
    EXPECT_NE(p.out.find("accuracy  100.00% (9/9)"), std::string::npos) << p.out;
}

// Each test of the suite is run once for each of the three names, so the two tests above make six.
// The name goes unchanged to --solver.
INSTANTIATE_TEST_SUITE_P(Solvers, WorkedExample, ::testing::Values("linear", "linearized", "kernel"));

// A model trained on LIBSVM data names no label column: a CSV file of exactly its
// features' count is unlabelled, not a label column and one feature fewer.
TEST_F(Trainer, UnlabelledCsvForAModelOfLibsvmData) {
    // Four samples of two features, symmetric about the origin, so the CSV rows below at (0.5, 1)
    // and (-0.5, -1) fall clearly on either side.
    spill(at("l.txt"), "1 1:0.5 2:1\n-1 1:-0.5 2:-1\n1 1:0.6 2:0.9\n-1 1:-0.4 2:-1.2\n");
    ASSERT_EQ(run({"train", "@l.txt", "@l.json"}).status, 0);
    spill(at("u.csv"), "a,b\n0.5,1\n-0.5,-1\n");
    Result p = run({"predict", "@u.csv", "@l.json", "@u.txt"});
    ASSERT_EQ(p.status, 0) << p.err;
    // Both columns were read as features, and the labels appear as the training file spelled them.
    // Had the first column been taken as the label, one feature would have been left and an
    // accuracy printed.
    EXPECT_EQ(slurp(at("u.txt")), "1\n-1\n");
    EXPECT_EQ(p.out.find("accuracy"), std::string::npos) << "no labels, no accuracy: " << p.out;
    // One column more: the first is the label.
    spill(at("v.csv"), "y,a,b\n1,0.5,1\n-1,-0.5,-1\n");
    // Three columns for a model of two features: now there is one to spare, and the first is read
    // as the label. The accuracy line shows that it was, since it needs labels to compare with.
    Result q = run({"predict", "@v.csv", "@l.json", "@v.txt"});
    ASSERT_EQ(q.status, 0) << q.err;
    EXPECT_NE(q.out.find("accuracy  100.00% (2/2)"), std::string::npos) << q.out;
}

// A model that knows its features' names reads a CSV file's columns by name: another
// order predicts the same, a missing or unknown name is refused.
TEST_F(Trainer, CsvColumnsAreMatchedByName) {
    // The first prediction, from the file the model was trained on, is the reference that the
    // reordered file has to reproduce.
    spill(at("tiny.csv"), kTinyCsv);
    ASSERT_EQ(run({"train", "--label", "animal", "@tiny.csv", "@tiny.json"}).status, 0);
    ASSERT_EQ(run({"predict", "@tiny.csv", "@tiny.json", "@same.txt"}).status, 0);
    // The columns x, y, animal are rotated to y, animal, x. The loop starts at 1 because row 0 is
    // the old header, and finds the two commas of each row: "0,5,cat" has them at 1 and 3, and is
    // rewritten as "5,cat,0".
    std::string swapped = "y,animal,x\n";
    const std::vector<std::string> rows = lines(kTinyCsv);
    for (size_t k = 1; k < rows.size(); ++k) {
        const std::string& line = rows[k];
        const size_t a = line.find(','), b = line.find(',', a + 1);
        swapped += line.substr(a + 1, b - a - 1) + "," + line.substr(b + 1) + "," + line.substr(0, a) + "\n";
    }
    spill(at("swapped.csv"), swapped);
    Result p = run({"predict", "@swapped.csv", "@tiny.json", "@swapped.txt"});
    ASSERT_EQ(p.status, 0) << p.err;
    // The predictions hold labels in row order and nothing about columns, so the two files have to
    // agree byte for byte. Reading the columns by position would put a class name where a number
    // belongs.
    EXPECT_EQ(slurp(at("swapped.txt")), slurp(at("same.txt")));
    EXPECT_NE(p.out.find("accuracy  100.00% (9/9)"), std::string::npos) << p.out;
    struct Case {
        const char* header;
        const char* message;
    } cases[] = {
        {"x,z,animal", "the columns do not match the model's features; missing: 'y'; not in the model: 'z'"},
        {"x,x,animal", "column name 'x' appears more than once"},
    };
    for (const Case& c : cases) {
        std::string text = kTinyCsv;
        // Exchanges only the text before the first line feed. The rows below stay valid, so the
        // refusal can come from nothing but the names in the header.
        text.replace(0, text.find('\n'), c.header);
        spill(at("other.csv"), text);
        Result r = run({"predict", "@other.csv", "@tiny.json", "@other.txt"});
        EXPECT_EQ(r.status, 1) << c.header;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // A refused file must not leave an output file behind, not even an empty one. The name
        // other.txt is written by no other run of this test, so its existence would have to come
        // from this one.
        EXPECT_FALSE(fs::exists(at("other.txt"))) << c.header;
    }
}

// ---- accuracy on the bundled data -------------------------------------------------

struct AccuracyCase {
    // Becomes part of the test's name through the generator of the table, so it has to be unique
    // within it and made of letters, digits and underscores, as GoogleTest requires.
    const char* name;
    // File name of a bundled data set without the leading "%", which the test adds.
    const char* data;
    std::vector<std::string> options;
    // A lower bound, not an expected value, which leaves room for a few samples to fall the other
    // way when a solver changes its rounding.
    double minimum;  // percent, held out
};

class HeldOut : public Trainer, public ::testing::WithParamInterface<AccuracyCase> {};

TEST_P(HeldOut, AccuracyOnFixedSplit) {
    const AccuracyCase& c = GetParam();
    // The fixed fraction and seed make the held-out part the same in each run, so the minimum is a
    // bound on one known split and not on a random one. The options of the case follow, and the
    // two positional arguments come last.
    std::vector<std::string> args = {"train", "--holdout", "0.25", "--seed", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(std::string("%") + c.data);
    args.push_back("@model.json");
    Result r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // A solve that stops at its iteration limit still exits with 0 and says so on standard error.
    // The empty text is therefore the check of convergence, which the status cannot give.
    EXPECT_EQ(r.err, "") << "no warning: the solve converged";
    // The held-out figure has a key of its own, so the training accuracy cannot be taken for it.
    // If the line is absent, percentAfter gives -1 and the check fails.
    EXPECT_GE(percentAfter(r.out, "held-out accuracy"), c.minimum) << r.out;
}

INSTANTIATE_TEST_SUITE_P(
    BundledData, HeldOut,
    ::testing::Values(AccuracyCase{"CancerLinear", "breast_cancer.csv", {"--solver", "linear"}, 94.0},
                      AccuracyCase{"CancerLinearized", "breast_cancer.csv", {"--solver", "linearized"}, 94.0},
                      AccuracyCase{"CancerKernel", "breast_cancer.csv", {"--solver", "kernel"}, 94.0},
                      AccuracyCase{"DigitsRbf", "digits.csv", {"--solver", "kernel", "--kernel", "rbf"}, 93.0}),
    [](const auto& param) { return std::string(param.param.name); });

// Without MODEL, the model is DATA's file name, extension kept, + .model.json in the
// current directory: two files that differ only in their extension keep their models.
TEST_F(Trainer, DefaultModelNameKeepsTheExtension) {
    fs::create_directories(dir_ / "sub");
    // A small CSV text of two classes; what matters in this test is where the model lands, so all
    // rows of the table train on the same text under different names.
    const std::string data = "y,a\n0,1\n1,2\n0,1.5\n1,3\n";
    const struct {
        const char* data;
        const char* model;
    } rows[] = {
        {"sub/bc.tr", "bc.tr.model.json"},
        {"sub/bc.csv", "bc.csv.model.json"},
        {"sub/data.tar.csv", "data.tar.csv.model.json"},
        {"plain", "plain.model.json"},
        {".hidden", ".hidden.model.json"},
    };
    for (const auto& row : rows) {
        spill(at(row.data), data);
        // The cd makes the test's directory the current one, and row.data has no "@", so the
        // trainer sees the relative path a user would type. --format csv is given because names
        // such as "plain" carry no extension that tells the format.
        const Result r = runAfter("cd " + quote(dir_.string()) + " && ", {"train", "--format", "csv", row.data});
        ASSERT_EQ(r.status, 0) << row.data << ": " << r.err;
        EXPECT_TRUE(fs::exists(at(row.model))) << row.data;
    }
    // sub/bc.tr and sub/bc.csv would both have produced this name if the extension were dropped,
    // and the second model would have overwritten the first.
    EXPECT_FALSE(fs::exists(at("bc.model.json"))) << "the old rule, which dropped the extension";
    EXPECT_FALSE(fs::exists(at("sub/bc.tr.model.json")))
        << "written beside the data, not in the current directory";
}

// What each subcommand writes where, by -q, the default and --progress. Standard
// error is a file here, no terminal: the progress line appears only when forced, then
// as whole lines.
struct StreamCase {
    // Used as the test's name, so it has to be unique in the table and a plain identifier.
    const char* name;
    std::vector<std::string> args;
    // The exit status wanted: 0 for runs that succeed, with or without warnings, 1 for the runs
    // refused over a file or a model, and 2 for contradictory or unknown options.
    int status;
    // The patterns are searched for, not matched whole, so they anchor themselves with ^ and $
    // where the ends matter. In this regular expression grammar "." does not cross a line feed,
    // which is why patterns that span lines write [\\s\\S]*.
    std::string out, err;   // searched for (regular expressions); "^$": nothing
    // Asks for a check of every line on standard error, beyond the pattern in `err`, which looks
    // only at the first one.
    bool logLines = false;  // standard error is progress lines for a log: no \r, no escape
};

class Streams : public Trainer, public ::testing::WithParamInterface<StreamCase> {};

TEST_P(Streams, EachOutputGoesToItsStream) {
    const StreamCase& c = GetParam();
    // Each case gets a freshly trained m.json, whether it needs it or not, so the predict cases
    // have a model. The train cases in the table write to n.json instead. This run's own output is
    // discarded: the next run replaces it in the capture files.
    ASSERT_EQ(run({"train", "%breast_cancer.csv", "@m.json"}).status, 0);
    const Result r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The failure message is cut to 400 characters, since standard output may hold a line for each
    // of the 569 samples.
    EXPECT_TRUE(std::regex_search(r.out, std::regex(c.out))) << "stdout: " << r.out.substr(0, 400);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << "stderr: " << r.err.substr(0, 400);
    if (c.logLines) {
        // A carriage return or an escape character would mean the line is being redrawn in place,
        // which suits a terminal and makes a log unreadable. Together with the prefix check below,
        // it says that standard error holds whole progress lines and nothing else.
        EXPECT_EQ(r.err.find_first_of("\r\x1b"), std::string::npos);
        for (const std::string& l : lines(r.err)) EXPECT_EQ(l.rfind("iter ", 0), 0u) << l;
    }
}

// Two bare labels from the very start: no header, no summary and no scores may come before or
// between them. The pattern leaves open which of the two classes is predicted.
const char* kPredictions = "^(benign|malignant)\n(benign|malignant)\n";
// Fixes the layout of a progress line and leaves its numbers free, since those depend on the data
// and the elapsed time on the machine. The parentheses are doubly escaped: once for the C++
// literal, once for the regular expression.
const char* kProgressLine = "^iter [0-9]+  r [0-9.e+-]+ \\(target [0-9.e+-]+\\)  s .* s\n";

// One case a row or two, as the table is read.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, Streams,
    ::testing::Values(
        StreamCase{"TrainDefault", {"train", "%breast_cancer.csv", "@n.json"}, 0, "^data [\\s\\S]*\ntraining accuracy", "^$"},
        StreamCase{"TrainQuiet", {"train", "-q", "--holdout", "0.25", "%breast_cancer.csv", "@n.json"}, 0, "^$", "^$"},
        StreamCase{"TrainQuietKeepsWarnings", {"train", "-q", "--no-polish", "--max-iter", "20", "%breast_cancer.csv", "@n.json"},
                   0, "^$", "^marginfit: warning: iteration limit 20"},
        StreamCase{"TrainQuietKeepsErrors", {"train", "-q", "@absent.csv", "@n.json"}, 1, "^$", "^marginfit: error: "},
        StreamCase{"TrainProgress", {"train", "--progress", "%breast_cancer.csv", "@n.json"}, 0, "^data [\\s\\S]*\ntraining accuracy",
                   kProgressLine, true},
        StreamCase{"TrainQuietAndProgress", {"train", "-q", "--progress", "%breast_cancer.csv", "@n.json"}, 2, "^$",
                   "^marginfit: error: -q and --progress disagree"},
        StreamCase{"CvDefault", {"cv", "-k", "3", "%breast_cancer.csv"}, 0, "^cv .*\nfold 1 .*\nfold 2 .*\nfold 3 .*\nmean ", "^$"},
        StreamCase{"CvQuiet", {"cv", "-q", "-k", "3", "%breast_cancer.csv"}, 0, "^$", "^$"},
        StreamCase{"CvProgress", {"cv", "--progress", "-k", "3", "%breast_cancer.csv"}, 0, "\nmean ", kProgressLine, true},
        StreamCase{"PredictDefault", {"predict", "%breast_cancer.csv", "@m.json"}, 0, kPredictions, "^accuracy  [0-9.]+% \\([0-9]+/569\\)\n$"},
        StreamCase{"PredictDefaultToFile", {"predict", "%breast_cancer.csv", "@m.json", "@p.txt"}, 0, "^accuracy  [^\n]*\n$", "^$"},
        StreamCase{"PredictQuietKeepsErrors", {"predict", "-q", "--probability", "%breast_cancer.csv", "@m.json"}, 1, "^$",
                   "^marginfit: error: .*no probability sigmoids"},
        StreamCase{"PredictQuietKeepsPredictions", {"predict", "-q", "%breast_cancer.csv", "@m.json"}, 0, kPredictions, "^$"},
        StreamCase{"PredictQuietToFile", {"predict", "-q", "%breast_cancer.csv", "@m.json", "@p.txt"}, 0, "^$", "^$"},
        StreamCase{"PredictHasNoProgress", {"predict", "--progress", "%breast_cancer.csv", "@m.json"}, 2, "^$",
                   "^marginfit: error: .*--progress"}),
    [](const auto& param) { return std::string(param.param.name); });
// clang-format on

// ---- bad input --------------------------------------------------------------------

const char* kModel =
    R"({"format":"marginfit-model","version":1,"solver":"linearized","classes":["0","1"],)"
    R"("label_kind":"number","label_column":"y","feature_names":["a"],"n_features":1,"scaling":null,)"
    R"("parameters":{"C":1,"tol":0.0001,"gap":0.0005,"max_iter":1000,"rho":"auto","bias":true},)"
    R"("machines":[{"positive_class":1,"rho":1,"iterations":3,"status":"converged","objective":1,)"
    R"("gap":0.0001,"weights":[1],"intercept":0,"state":[1,0,0,0,0,0,0,0,1,1,1,1]}],"n_train":2})";

// Changes the first occurrence only, in a copy. `from` has to occur in the text: find would
// otherwise return npos and replace would throw std::out_of_range while the table is being built.
// For example, "version":1 turned into "version":2 gives a model that differs from the valid one
// in a single respect.
std::string replaced(std::string s, const std::string& from, const std::string& to) {
    s.replace(s.find(from), from.size(), to);
    return s;
}

// One refused run. The table that fills it groups the cases by what is wrong: the data file, the
// options, the limits of memory and size, the weights, the encoding, and the model file.
struct BadCase {
    const char* name;
    // Name and contents of the files to write before the run. The list may be empty: good.csv is
    // written for every case, so cases about options need no file of their own.
    std::vector<std::pair<std::string, std::string>> files;
    // The full argument list, the subcommand first. trainArgs builds it for the train cases; cases
    // for predict and cv spell it out.
    std::vector<std::string> args;
    // 2 goes with an option value that cannot be used, such as -C 0, and 1 with a file that cannot
    // be read or makes no sense, such as a malformed number in a row.
    int status;
    // Has to follow "marginfit: error: " at once but may stop early, so a case can leave out an
    // ending it does not care about. An "@" at its very start stands for the path in the test's
    // directory, as in the arguments; elsewhere in the text it is an ordinary character.
    std::string message;  // part of the error message (file:line:column where there is one)
    // In units of 1024 bytes; 0 sets no limit. The cases that use it give 1000000, so that the
    // amount of memory quoted in the message is the same on a small machine and on a large one.
    long limitKb = 0;     // run under this ulimit -v
};

class BadInput : public Trainer, public ::testing::WithParamInterface<BadCase> {};

// Checks a refusal from three sides: the exit status, the wording, and the directory afterwards,
// where neither a model nor a half-written one may remain.
TEST_P(BadInput, RefusedWithMessageAndNoModel) {
    const BadCase& c = GetParam();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer reserves terabytes of shadow address space at start-up, which no
    // ulimit -v small enough to test the memory refusals leaves it.
    if (c.limitKb > 0) GTEST_SKIP() << "runs under ulimit -v, which a sanitizer's shadow memory exceeds";
#endif
    // Four samples of one feature, two of each class. It is written before the case's own files,
    // so a case could replace it by using the same name. Some messages depend on its size, such as
    // the one about 5 landmarks for "the 4 training samples".
    spill(at("good.csv"), "y,a\n0,1\n1,2\n0,1.5\n1,3\n");
    for (const auto& [name, text] : c.files) spill(at(name), text);
    Result r = run(c.args, c.limitKb);
    EXPECT_EQ(r.status, c.status) << r.err;
    std::string message = c.message;
    // The trainer prints the path it was given, and that path contains the random directory name,
    // so the wanted text can be completed only now.
    if (message.find('@') == 0) message = at(message.substr(1));
    // Looks for the prefix and the message as one piece, which ties the wanted text to the start
    // of an error. The same words in a warning, or further on in a longer message, would not do.
    EXPECT_NE(r.err.find("marginfit: error: " + message), std::string::npos)
        << "stderr: " << r.err << "\nwanted: " << message;
    // trainArgs names model.json as the output in each train case, so its absence means that the
    // refusal came before a model was put in place. For the predict and cv cases, which write no
    // model, this holds by itself.
    EXPECT_FALSE(fs::exists(at("model.json")));
    // Models are written under a temporary name first. A run that fails between the two steps must
    // clean up, so no name in the directory may contain the temporary's stem.
    for (const auto& entry : fs::directory_iterator(dir_))
        EXPECT_EQ(entry.path().filename().string().find(".model.json.tmp"), std::string::npos);
}

const std::vector<std::string> kTrain = {"train"};

// n samples, labels alternating, each with the one value 1 at feature `index`.
std::string rowsAt(int n, long index) {
    std::string text;
    // Starts with +1 and alternates: rowsAt(2, 5) is "+1 5:1\n-1 5:1\n". The index sets the number
    // of features while each row stores one value. That is how a tiny file asks for a huge dense
    // matrix: 100 rows at index 1000000 are 100 x 1000000 x 8 = 800000000 bytes.
    for (int i = 0; i < n; ++i) text += (i % 2 ? "-1 " : "+1 ") + std::to_string(index) + ":1\n";
    return text;
}

// 24 samples whose first column numbers them (a sample id, no class), then eight
// features and the class.
std::string idFirst() {
    // Built so that the first column has as many distinct values as there are samples, 24 of 24,
    // although they are whole numbers. The ten columns are enough for the message to shorten its
    // list of names, which the case in the table checks with "a1, a2, ..., a8".
    std::string text = "id,a1,a2,a3,a4,a5,a6,a7,a8,target\n";
    for (int i = 0; i < 24; ++i)
        text += std::to_string(i) + ",1,2,3,4,5,6,7," + std::to_string(i) + "," + (i % 2 ? "1\n" : "0\n");
    return text;
}

// Puts the options of a case between the subcommand and the two positional arguments. The fixed
// output name at the end is what the test later looks for, so a train case that bypassed this
// helper would have to use model.json too.
std::vector<std::string> trainArgs(std::vector<std::string> extra, const std::string& data) {
    std::vector<std::string> a = kTrain;
    a.insert(a.end(), extra.begin(), extra.end());
    a.push_back(data);
    a.push_back("@model.json");
    return a;
}

// One case a row or two, as the table is read.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, BadInput,
    ::testing::Values(
        BadCase{"MissingFile", {}, trainArgs({}, "@absent.csv"), 1, "@absent.csv: cannot open"},
        BadCase{"EmptyFile", {{"e.csv", ""}}, trainArgs({}, "@e.csv"), 1, "@e.csv: no samples"},
        BadCase{"BlankFile", {{"b.txt", "\n \n"}}, trainArgs({}, "@b.txt"), 1, "@b.txt: no samples"},
        BadCase{"HeaderOnly", {{"h.csv", "y,a\n"}}, trainArgs({}, "@h.csv"), 1, "@h.csv:1: no samples after the header"},
        BadCase{"MalformedNumber", {{"m.csv", "y,a,b\n1,2,3\n0,2,x3\n"}}, trainArgs({}, "@m.csv"), 1,
                "@m.csv:3:5: malformed number 'x3'"},
        BadCase{"MissingValue", {{"m.csv", "y,a,b\n1,2,3\n0,,3\n"}}, trainArgs({}, "@m.csv"), 1,
                "@m.csv:3:3: missing value"},
        BadCase{"NaN", {{"n.csv", "y,a\n1,nan\n0,1\n"}}, trainArgs({}, "@n.csv"), 1,
                "@n.csv:2:3: NaN or infinite value 'nan'"},
        BadCase{"Infinity", {{"i.txt", "1 1:1\n0 1:inf\n"}}, trainArgs({}, "@i.txt"), 1,
                "@i.txt:2:5: NaN or infinite value 'inf'"},
        BadCase{"Overflow", {{"o.txt", "1 1:1\n0 1:1e999\n"}}, trainArgs({}, "@o.txt"), 1,
                "@o.txt:2:5: NaN or infinite value '1e999'"},
        BadCase{"RaggedShort", {{"r.csv", "y,a,b\n1,2,3\n0,2\n"}}, trainArgs({}, "@r.csv"), 1,
                "@r.csv:3:4: ragged row: 2 fields, the header has 3"},
        BadCase{"RaggedLong", {{"r.csv", "y,a,b\n1,2,3,4\n0,2,1\n"}}, trainArgs({}, "@r.csv"), 1,
                "@r.csv:2:7: ragged row: more than the header's 3 fields"},
        BadCase{"IndexZero", {{"z.txt", "1 0:1\n0 1:1\n"}}, trainArgs({}, "@z.txt"), 1,
                "@z.txt:1:3: feature index 0: indices start at 1"},
        BadCase{"IndexRepeated", {{"r.txt", "1 1:1 2:1 2:3\n0 1:2\n"}}, trainArgs({}, "@r.txt"), 1,
                "@r.txt:1:11: feature index 2 repeated"},
        BadCase{"IndexDescending", {{"d.txt", "1 1:1\n0 3:1 2:1\n"}}, trainArgs({}, "@d.txt"), 1,
                "@d.txt:2:7: feature index 2 after 3: indices must ascend"},
        BadCase{"MissingLabel", {{"l.txt", "1 1:1\n1:2\n"}}, trainArgs({}, "@l.txt"), 1, "@l.txt:2:1: missing label"},
        BadCase{"NoSuchLabelColumn", {}, trainArgs({"--label", "nope"}, "@good.csv"), 1,
                "@good.csv:1: no column named 'nope'"},
        BadCase{"SingleClass", {{"s.csv", "y,a\nx,1\nx,2\n"}}, trainArgs({}, "@s.csv"), 1,
                "@s.csv: a single class ('x')"},
        BadCase{"DenseBeyondMatrixLimit", {{"big.txt", "1 2147483000:1\n0 1:1\n"}}, trainArgs({"--dense"}, "@big.txt"),
                1, "@big.txt: the dense form of 2 samples x 2147483000 features needs 34359728000 bytes (34.4 GB): "
                   "more values than the linear solvers' limit of 2147483647 per matrix"},
        // Sparse, the largest index alone needs vectors of 2^31 values.
        BadCase{"SparseBeyondMemory", {{"big.txt", "1 2147483000:1\n0 1:1\n"}}, trainArgs({}, "@big.txt"), 1,
                "@big.txt: training on 2147483001 features needs vectors of that length, at least 137438912064 "
                "bytes (137.4 GB): more than the 1024000000 bytes (1.0 GB) of memory this process can have", 1000000},
        BadCase{"LargestIndexAndBias", {{"top.txt", "1 2147483647:1\n-1 1:1\n"}}, trainArgs({}, "@top.txt"), 1,
                "@top.txt: 2147483648 features exceed the library's limit of 2147483647"},
        BadCase{"LargestIndexOneSample", {{"top.txt", "1 2147483647:1\n"}}, trainArgs({}, "@top.txt"), 1,
                "@top.txt: a single class ('1')"},
        BadCase{"LargestIndexKernel", {{"top.txt", "1 2147483647:1\n-1 1:1\n"}},
                trainArgs({"--solver", "kernel"}, "@top.txt"), 1,
                "@top.txt: training on 2147483647 features needs vectors of that length", 1000000},
        BadCase{"DenseBeyondMemory", {{"wide.txt", rowsAt(100, 1000000)}},
                trainArgs({"--dense", "--solver", "kernel"}, "@wide.txt"), 1,
                "@wide.txt: the dense form of 100 samples x 1000000 features needs 800000000 bytes (800.0 MB), twice "
                "that to train (the data and its scaled copy): more than the 1024000000 bytes (1.0 GB) of memory "
                "this process can have; the sparse form needs 2008 bytes (2.0 kB): use --sparse", 1000000},
        // 100000 x (2000 + 1 + 64) doubles of landmark features under a 1 GB limit.
        BadCase{"LandmarksBeyondMemory", {{"many.txt", rowsAt(100000, 1)}},
                trainArgs({"--kernel", "rbf"}, "@many.txt"), 1,
                "@many.txt: a kernel model of 100000 samples with up to 2000 landmarks needs 1652000000 bytes "
                "(1.7 GB) for its landmark features: more than the 1024000000 bytes (1.0 GB) of memory this process "
                "can have (--landmarks sets fewer)", 1000000},
        BadCase{"DenseBeyondMatrixLimitSparseFits", {{"wide.txt", rowsAt(2200, 1000000)}},
                trainArgs({"--dense"}, "@wide.txt"), 1,
                "@wide.txt: the dense form of 2200 samples x 1000000 features needs 17600000000 bytes (17.6 GB): more "
                "values than the linear solvers' limit of 2147483647 per matrix; the sparse form needs 44008 bytes "
                "(44.0 kB): use --sparse"},
        BadCase{"SparseIndexRepeated", {{"r.txt", "1 1:1 2:1 2:3\n0 1:2\n"}}, trainArgs({"--sparse"}, "@r.txt"), 1,
                "@r.txt:1:11: feature index 2 repeated"},
        BadCase{"SparseIndexDescending", {{"d.txt", "1 1:1\n0 3:1 2:1\n"}}, trainArgs({"--sparse"}, "@d.txt"), 1,
                "@d.txt:2:7: feature index 2 after 3: indices must ascend"},
        BadCase{"DenseAndSparse", {}, trainArgs({"--dense", "--sparse"}, "@good.csv"), 2, "--dense excludes --sparse"},
        BadCase{"UnknownScale", {}, trainArgs({"--scale", "unit"}, "@good.csv"), 2,
                "--scale: expected standard, deviation, maxabs or none, got 'unit'"},
        BadCase{"ScaleAndNoScale", {}, trainArgs({"--scale", "maxabs", "--no-scale"}, "@good.csv"), 2,
                "--no-scale and --scale maxabs disagree"},
        BadCase{"IndexBeyond32Bits", {{"big.txt", "1 3000000000:1\n0 1:1\n"}}, trainArgs({}, "@big.txt"), 1,
                "@big.txt:1: feature index 3000000000 exceeds 2147483647"},
        BadCase{"UnknownSolver", {}, trainArgs({"--solver", "quadratic"}, "@good.csv"), 2,
                "--solver: expected linear, linearized or kernel, got 'quadratic'"},
        BadCase{"ZeroC", {}, trainArgs({"-C", "0"}, "@good.csv"), 2, "-C: must be a positive number"},
        BadCase{"NegativeRho", {}, trainArgs({"--rho", "-1"}, "@good.csv"), 2,
                "--rho: must be a positive number or auto, got '-1'"},
        BadCase{"ZeroTol", {}, trainArgs({"--tol", "0"}, "@good.csv"), 2, "--tol: must be a positive number"},
        BadCase{"MissingValueLabelCsv", {{"na.csv", "y,a\n1,2\nNA,3\n0,1\n"}}, trainArgs({}, "@na.csv"), 1,
                "@na.csv:3:1: missing label 'NA': every sample needs its class"},
        BadCase{"MissingValueLabelLibsvm", {{"q.txt", "1 1:1\n? 1:2\n0 1:3\n"}}, trainArgs({}, "@q.txt"), 1,
                "@q.txt:2:1: missing label '?'"},
        BadCase{"TwoSigns", {{"s.csv", "y,a\n1,+-1\n0,2\n"}}, trainArgs({}, "@s.csv"), 1,
                "@s.csv:2:3: malformed number '+-1'"},
        BadCase{"DuplicateColumnName", {{"dup.csv", "y,a,y\n0,1,0\n1,2,1\n0,3,0\n1,4,1\n"}}, trainArgs({}, "@dup.csv"),
                1, "@dup.csv:1: column name 'y' appears more than once"},
        BadCase{"HoldoutTrainingPartOfOneClass", {{"tiny.csv", "y,a\n0,1\n0,2\n0,3\n0,4\n1,5\n"}},
                trainArgs({"--holdout", "0.5"}, "@tiny.csv"), 1, "@tiny.csv: a single class ('0')"},
        BadCase{"NaNTol", {}, trainArgs({"--tol", "nan"}, "@good.csv"), 2, "--tol: must be a positive number"},
        BadCase{"NaNGap", {}, trainArgs({"--gap", "nan"}, "@good.csv"), 2, "--gap: must be 0 or a positive number"},
        BadCase{"LabelColumnOnly", {{"one.csv", "y\n1\n0\n1\n"}}, trainArgs({}, "@one.csv"), 1, "@one.csv: no features"},
        BadCase{"SemicolonSeparated", {{"semi.csv", "y;a\n1;2\n0;3\n"}}, trainArgs({}, "@semi.csv"), 1,
                "@semi.csv: no features"},
        BadCase{"TooLargeToStandardise", {{"big.csv", "y,a,b\n1,1e300,1\n0,-1e300,2\n1,2e300,0\n0,3,1\n"}},
                trainArgs({}, "@big.csv"), 1, "@big.csv: feature 'a': values too large to standardise"},
        BadCase{"TrainingOverflows", {{"big.csv", "y,a,b\n1,1e200,1\n0,-1e200,2\n1,2e200,0\n0,3,1\n"}},
                trainArgs({"--no-scale"}, "@big.csv"), 1, "@big.csv: values too large: training overflowed"},
        BadCase{"ZeroMaxIter", {}, trainArgs({"--max-iter", "0"}, "@good.csv"), 2,
                "--max-iter: must be a whole number from 1 to 9223372036854775807, got '0'"},
        BadCase{"MaxIterBeyond64Bits", {}, trainArgs({"--max-iter", "99999999999999999999"}, "@good.csv"), 2,
                "--max-iter: must be a whole number from 1 to 9223372036854775807, got '99999999999999999999'"},
        BadCase{"NegativeSeed", {}, trainArgs({"--holdout", "0.25", "--seed", "-1"}, "@good.csv"), 2,
                "--seed: must be a whole number from 0 to 18446744073709551615, got '-1'"},
        BadCase{"ZeroJobs", {}, trainArgs({"--jobs", "0"}, "@good.csv"), 2, "--jobs: must be at least 1"},
        BadCase{"BadGamma", {}, trainArgs({"--solver", "kernel", "--gamma", "wide"}, "@good.csv"), 2,
                "--gamma: must be a positive number, scale or auto, got 'wide'"},
        BadCase{"GammaWithoutKernel", {}, trainArgs({"--gamma", "0.5"}, "@good.csv"), 2,
                "--gamma: applies to --kernel rbf or poly, and no --kernel is given: the linearized solver trains "
                "a linear model"},
        BadCase{"GammaWithLinearKernel", {}, trainArgs({"--solver", "kernel", "--kernel", "linear", "--gamma", "1"}, "@good.csv"),
                2, "--gamma: applies to --kernel rbf or poly, and the kernel is linear"},
        BadCase{"DegreeWithLinearSolver", {}, trainArgs({"--solver", "linear", "--degree", "2"}, "@good.csv"), 2,
                "--degree: applies to --kernel poly, and no --kernel is given: the linear solver trains a linear model"},
        BadCase{"Coef0WithDefaultRbf", {}, trainArgs({"--solver", "kernel", "--coef0", "1"}, "@good.csv"), 2,
                "--coef0: applies to --kernel poly, and the kernel is rbf (the kernel solver's default)"},
        BadCase{"DegreeInCrossValidation", {}, {"cv", "-k", "2", "--kernel", "rbf", "--degree", "2", "@good.csv"}, 2,
                "--degree: applies to --kernel poly, and the kernel is rbf"},
        BadCase{"ZeroLandmarks", {}, trainArgs({"--kernel", "rbf", "--landmarks", "0"}, "@good.csv"), 2,
                "--landmarks: must be a whole number from 1 to the training samples, all or auto, got '0'"},
        BadCase{"NegativeLandmarks", {}, trainArgs({"--kernel", "rbf", "--landmarks", "-3"}, "@good.csv"), 2,
                "--landmarks: must be a whole number from 1 to the training samples, all or auto, got '-3'"},
        BadCase{"LandmarksNotACount", {}, trainArgs({"--kernel", "rbf", "--landmarks", "most"}, "@good.csv"), 2,
                "--landmarks: must be a whole number from 1 to the training samples, all or auto, got 'most'"},
        BadCase{"MoreLandmarksThanSamples", {}, trainArgs({"--kernel", "rbf", "--landmarks", "5"}, "@good.csv"), 1,
                "@good.csv: landmarks must be between 1 and the 4 training samples, got 5"},
        BadCase{"LandmarksOfTheHoldoutsTrainingPart", {}, trainArgs({"--kernel", "rbf", "--landmarks", "4", "--holdout", "0.5"}, "@good.csv"),
                1, "@good.csv: landmarks must be between 1 and the 2 training samples, got 4"},
        BadCase{"LandmarksForTheKernelSolver", {}, trainArgs({"--solver", "kernel", "--landmarks", "2"}, "@good.csv"), 2,
                "--landmarks: applies to a kernel model of the linear solvers (--kernel rbf or poly with --solver "
                "linear or linearized), and the kernel solver takes every sample"},
        BadCase{"LandmarkChoiceForALinearModel", {}, trainArgs({"--kernel", "linear", "--landmark-choice", "uniform"}, "@good.csv"),
                2, "--landmark-choice: applies to a kernel model of the linear solvers (--kernel rbf or poly with "
                   "--solver linear or linearized), and the kernel is linear"},
        BadCase{"LandmarksWithoutKernel", {}, trainArgs({"--landmarks", "all"}, "@good.csv"), 2,
                "--landmarks: applies to a kernel model of the linear solvers (--kernel rbf or poly with --solver "
                "linear or linearized), and no --kernel is given"},
        BadCase{"LandmarkSeedOfPivoted", {}, trainArgs({"--kernel", "rbf", "--landmark-seed", "3"}, "@good.csv"), 2,
                "--landmark-seed: applies to --landmark-choice uniform, and the choice is pivoted"},
        BadCase{"UnknownLandmarkChoice", {}, trainArgs({"--kernel", "rbf", "--landmark-choice", "random"}, "@good.csv"), 2,
                "--landmark-choice: expected pivoted or uniform, got 'random'"},
        // A kernel model's solver features are its landmarks: the data's n x (p + 1)
        // is no linear-solver matrix, so only the memory refuses it; its bias is no
        // feature of the data either.
        BadCase{"DenseKernelModelBeyondMemory", {{"big.txt", "1 2147483000:1\n0 1:1\n"}},
                trainArgs({"--dense", "--kernel", "rbf"}, "@big.txt"), 1,
                "@big.txt: the dense form of 2 samples x 2147483000 features needs 34359728000 bytes (34.4 GB), "
                "twice that to train (the data and its scaled copy): more than the 1024000000 bytes (1.0 GB) of "
                "memory this process can have", 1000000},
        BadCase{"LargestIndexKernelModel", {{"top.txt", "1 2147483647:1\n-1 1:1\n"}},
                trainArgs({"--kernel", "rbf"}, "@top.txt"), 1,
                "@top.txt: training on 2147483647 features needs vectors of that length", 1000000},
        // Class weights, sample weights and probabilities.
        BadCase{"ClassWeightNotBalanced", {}, trainArgs({"--class-weight", "B=2"}, "@good.csv"), 2,
                "--class-weight: expected balanced (-w LABEL=WEIGHT gives classes their own), got 'B=2'"},
        BadCase{"ClassWeightAndW", {}, trainArgs({"--class-weight", "balanced", "-w", "1=2"}, "@good.csv"), 2,
                "--class-weight and -w: give one of them"},
        BadCase{"WWithoutEquals", {}, trainArgs({"-w", "1"}, "@good.csv"), 2, "-w: expected LABEL=WEIGHT, got '1'"},
        BadCase{"WEmptyLabel", {}, trainArgs({"-w", "=2"}, "@good.csv"), 2, "-w: the label is empty in '=2'"},
        BadCase{"WNotANumber", {}, trainArgs({"-w", "1=heavy"}, "@good.csv"), 2,
                "-w 1=heavy: the weight must be a positive number, got 'heavy'"},
        BadCase{"WZero", {}, trainArgs({"-w", "0=1", "-w", "1=0"}, "@good.csv"), 2,
                "-w 1=0: the weight must be a positive number, got '0'"},
        BadCase{"WInfinite", {}, trainArgs({"-w", "1=inf"}, "@good.csv"), 2,
                "-w 1=inf: the weight must be a positive number, got 'inf'"},
        BadCase{"WLabelTwice", {}, trainArgs({"-w", "1=2", "-w", "1=3"}, "@good.csv"), 2,
                "-w: the label '1' is given twice"},
        // Numbers name classes by value: the core tells "+1" and "1" apart from no class.
        BadCase{"WOneClassTwiceByValue", {}, trainArgs({"-w", "1=2", "-w", "+1=3"}, "@good.csv"), 2,
                "class '1' has two weights"},
        BadCase{"WNoSuchClass", {}, trainArgs({"-w", "7=2"}, "@good.csv"), 2,
                "a class weight names '7', which is not a class of the data"},
        BadCase{"WNoSuchClassInCrossValidation", {}, {"cv", "-k", "2", "-w", "7=2", "@good.csv"}, 2,
                "a class weight names '7', which is not a class of the data"},
        BadCase{"WeightOfLibsvmData", {{"l.txt", "1 1:1\n0 1:2\n"}}, trainArgs({"--weight", "w"}, "@l.txt"), 2,
                "--weight: names a CSV column, and "},
        BadCase{"WeightOfForcedLibsvm", {}, trainArgs({"--format", "libsvm", "--weight", "a"}, "@good.csv"), 2,
                "--weight: names a CSV column, and "},
        BadCase{"NoSuchWeightColumn", {}, trainArgs({"--weight", "w"}, "@good.csv"), 1,
                "@good.csv:1: no column named 'w' (--weight)"},
        BadCase{"WeightIsTheDefaultLabel", {}, trainArgs({"--weight", "y"}, "@good.csv"), 2,
                "--weight: 'y' is the first column, the label column when no --label is given"},
        BadCase{"WeightIsTheLabel", {}, trainArgs({"--label", "a", "--weight", "a"}, "@good.csv"), 2,
                "--weight and --label name the same column 'a'"},
        BadCase{"WeightMalformed", {{"w.csv", "y,w,a\n0,1,1\n1,2x,2\n"}}, trainArgs({"--weight", "w"}, "@w.csv"), 1,
                "@w.csv:3:3: weight column 'w': malformed number '2x'"},
        BadCase{"WeightNegative", {{"w.csv", "y,a,w\n0,1,1\n1,2,-0.5\n"}}, trainArgs({"--weight", "w"}, "@w.csv"), 1,
                "@w.csv:3:5: weight column 'w': negative weight '-0.5': a weight is 0 or more"},
        BadCase{"WeightNaN", {{"w.csv", "y,w,a\n0,NaN,1\n1,1,2\n"}}, trainArgs({"--weight", "w"}, "@w.csv"), 1,
                "@w.csv:2:3: weight column 'w': NaN or infinite value 'NaN'"},
        BadCase{"WeightInfinite", {{"w.csv", "y,w,a\n0,1,1\n1,-inf,2\n"}}, trainArgs({"--weight", "w"}, "@w.csv"), 1,
                "@w.csv:3:3: weight column 'w': NaN or infinite value '-inf'"},
        BadCase{"WeightMissing", {{"w.csv", "y,w,a\n0,,1\n1,1,2\n"}}, trainArgs({"--weight", "w"}, "@w.csv"), 1,
                "@w.csv:2:3: weight column 'w': missing value"},
        BadCase{"EveryWeightZero", {{"w.csv", "y,w,a\n0,0,1\n1,-0,2\n"}}, trainArgs({"--weight", "w"}, "@w.csv"), 1,
                "@w.csv: every sample weight is 0: nothing to train on"},
        BadCase{"ProbabilitySeedAlone", {}, trainArgs({"--probability-seed", "3"}, "@good.csv"), 2,
                "--probability-seed: applies to --probability, which is not given"},
        BadCase{"ProbabilityInCrossValidation", {}, {"cv", "-k", "2", "--probability", "@good.csv"}, 2,
                "--probability: not available in cv"},
        BadCase{"PredictProbabilityWithoutSigmoids", {{"v.json", kModel}}, {"predict", "--probability", "@good.csv", "@v.json"},
                1, "@v.json: the model has no probability sigmoids: train it with --probability"},
        BadCase{"NotANumber", {}, trainArgs({"-C", "much"}, "@good.csv"), 2, "Could not convert: -C = much"},
        // -C whose 1/(2C) is no normal number, or whose C_i overflows with the weights.
        BadCase{"CBeyondRange", {}, trainArgs({"-C", "1e308"}, "@good.csv"), 2,
                "-C: must be between 2.2250738585072014e-308 and 2.2471164185778949e+307 (1/(2C) must be a normal "
                "number), got 1e+308"},
        BadCase{"CSubnormal", {}, trainArgs({"--solver", "kernel", "-C", "1e-310"}, "@good.csv"), 2,
                "-C: must be between 2.2250738585072014e-308 and"},
        BadCase{"CTimesClassWeightOverflows", {}, trainArgs({"-C", "1e300", "-w", "1=1e10"}, "@good.csv"), 2,
                "@good.csv:3: C x class weight x sample weight = 1e+300 x 1e+10 x 1 is not finite: a smaller -C or "
                "smaller weights"},
        BadCase{"CTimesSampleWeightOverflows", {{"w.csv", "y,w,a\n0,1,1\n1,1e300,2\n"}},
                trainArgs({"-C", "1e10", "--weight", "w"}, "@w.csv"), 2,
                "@w.csv:3: C x class weight x sample weight = 1e+10 x 1 x 1e+300 is not finite"},
        // A first column that is no class: an id, a measurement.
        BadCase{"IdFirst", {{"id.csv", idFirst()}}, trainArgs({}, "@id.csv"), 1,
                "@id.csv: the first column 'id' looks continuous (24 distinct values among 24 samples): name the "
                "label column with --label (columns: id, a1, a2, ..., a8, target)"},
        BadCase{"FractionalFirstColumn", {{"f.csv", "y,a\n0.5,1\n1.5,2\n0.5,3\n1.5,4\n"}},
                {"cv", "-k", "2", "@f.csv"}, 1,
                "@f.csv: the first column 'y' looks continuous (2 distinct values among 4 samples, not whole "
                "numbers): name the label column with --label (columns: y, a)"},
        // Labels and names go into the model's JSON, which is UTF-8.
        BadCase{"Latin1Label", {{"l.csv", "y,a\ncaf\xE9,1\nthe,2\ncaf\xE9,3\n"}}, trainArgs({}, "@l.csv"), 1,
                "@l.csv:2: the label 'caf\\xE9' is not valid UTF-8, which the model file needs"},
        BadCase{"OverlongUtf8Label", {{"l.txt", "n\xC3\xA9 1:1\n\xC0\xAF 1:2\n"}}, trainArgs({}, "@l.txt"), 1,
                "@l.txt:2: the label '\\xC0\\xAF' is not valid UTF-8"},
        BadCase{"Latin1ColumnName", {{"n.csv", "y,\xE9t\xE9\n0,1\n1,2\n"}}, trainArgs({}, "@n.csv"), 1,
                "@n.csv:1: the column name '\\xE9t\\xE9' is not valid UTF-8"},
        BadCase{"QueryIds", {{"q.txt", "1 qid:3 1:1\n0 qid:3 1:2\n"}}, trainArgs({}, "@q.txt"), 1,
                "@q.txt:1:3: 'qid:3': query ids (qid:, of ranking data) are not supported"},
        BadCase{"GzipData", {{"d.csv.gz", std::string("\x1F\x8B\x08\0\0\0\0\0y,a", 11)}}, trainArgs({}, "@d.csv.gz"), 1,
                "@d.csv.gz: compressed or binary file (gzip data): decompress it first"},
        // Text as short as a compressor's magic is text.
        BadCase{"ShorterThanBzip2sMagic", {{"b.txt", "BZh"}}, trainArgs({}, "@b.txt"), 1, "@b.txt: a single class ('BZh')"},
        BadCase{"NulByte", {{"nul.csv", std::string("y,a\n0,1\n1,2\0\n", 13)}}, trainArgs({}, "@nul.csv"), 1,
                "@nul.csv:3: compressed or binary file (a NUL byte)"},
        // Devices that never end are refused, not read until the memory runs out (the
        // limit makes a regression fail rather than exhaust the machine).
        BadCase{"DataIsADevice", {}, trainArgs({}, "/dev/zero"), 1,
                "/dev/zero: cannot read: is a character device, not a data file", 1000000},
        BadCase{"ModelIsADevice", {}, {"predict", "@good.csv", "/dev/zero"}, 1,
                "/dev/zero: cannot read: is a character device, not a model file", 1000000},
        BadCase{"WarmStartIsADevice", {}, trainArgs({"--warm-start", "/dev/zero"}, "@good.csv"), 1,
                "/dev/zero: cannot read: is a character device, not a model file", 1000000},
        BadCase{"ModelIsADirectory", {}, {"predict", "@good.csv", "@."}, 1,
                "@.: cannot read: is a directory, not a model file"},
        BadCase{"LabelColumnRenamedAtPredict", {{"v.json", kModel}, {"r.csv", "label,a\n0,1\n1,2\n"}},
                {"predict", "@r.csv", "@v.json"}, 1,
                "@r.csv:1: no column 'y', the model's label column, and 'label' is no feature of the model: name the "
                "label column 'y' (predict reads it only for the accuracy), or leave it out to predict unlabelled data"},
        BadCase{"ModelOfAnotherVersion", {{"v.json", replaced(kModel, "\"version\":1", "\"version\":2")}},
                {"predict", "@good.csv", "@v.json"}, 1,
                "@v.json: model format version 2 is not supported (this marginfit reads version 1)"},
        BadCase{"ModelRepeatedKey", {{"v.json", replaced(kModel, "\"version\":1,", "\"version\":1,\"n_train\":5,")}},
                {"predict", "@good.csv", "@v.json"}, 1, "@v.json: the key 'n_train' appears twice in one object"},
        BadCase{"ModelRepeatedClass", {{"v.json", replaced(kModel, "[\"0\",\"1\"]", "[\"1\",\"1\"]")}},
                {"predict", "@good.csv", "@v.json"}, 1, "@v.json: field 'classes' names '1' twice"},
        BadCase{"ModelClassNotANumber", {{"v.json", replaced(kModel, "[\"0\",\"1\"]", "[\"0\",\"b\"]")}},
                {"predict", "@good.csv", "@v.json"}, 1,
                "@v.json: field 'classes' holds 'b', not a number, under label_kind \"number\""},
        BadCase{"ModelClassesOutOfOrder", {{"v.json", replaced(kModel, "[\"0\",\"1\"]", "[\"1\",\"0\"]")}},
                {"predict", "@good.csv", "@v.json"}, 1,
                "@v.json: field 'classes' must be in ascending order of value"},
        BadCase{"ModelMissingField", {{"v.json", replaced(kModel, "\"machines\"", "\"engines\"")}},
                {"predict", "@good.csv", "@v.json"}, 1, "@v.json: missing field 'machines'"},
        BadCase{"ModelWrongSize", {{"v.json", replaced(kModel, "\"weights\":[1]", "\"weights\":[1,2]")}},
                {"predict", "@good.csv", "@v.json"}, 1,
                "@v.json: field 'machines[0].weights' has 2 values, expected 1"},
        BadCase{"ModelNumberBeyondDouble", {{"v.json", replaced(kModel, "\"C\":1,", "\"C\":1e3090,")}},
                {"predict", "@good.csv", "@v.json"}, 1, "@v.json: malformed model: "},
        BadCase{"ModelNotJson", {{"v.json", "{\n \"format\": \n"}}, {"predict", "@good.csv", "@v.json"}, 1,
                "@v.json:3:1: not a JSON model file"},
        BadCase{"MoreFeaturesThanModel", {{"v.json", kModel}, {"wide.txt", "0 1:1 2:2\n"}},
                {"predict", "@wide.txt", "@v.json"}, 1, "@wide.txt: 2 features, more than the model's 1"},
        BadCase{"ColumnTheModelDoesNotKnow", {{"v.json", kModel}, {"wide.csv", "y,a,b\n0,1,2\n"}},
                {"predict", "@wide.csv", "@v.json"}, 1,
                "@wide.csv: the columns do not match the model's features; not in the model: 'b'"},
        BadCase{"WarmStartOfOtherSolver", {{"v.json", kModel}}, trainArgs({"--solver", "linear", "--warm-start", "@v.json"}, "@good.csv"), 1,
                "--warm-start: the model is of the linearized solver, not linear"}),
    [](const auto& param) { return std::string(param.param.name); });
// clang-format on

TEST_F(Trainer, HandWrittenModelOfTheBadInputTablePredicts) {
    // The table's model is valid: the cases above fail for the fault each names.
    spill(at("v.json"), kModel);
    // The hand-written model has the weight 1, the intercept 0 and no scaling, so the decision
    // value is the feature itself: -1 is negative and gives class "0", 2 is positive and gives
    // class "1", the one its positive_class points to.
    spill(at("good.csv"), "y,a\n0,-1\n1,2\n");
    Result r = run({"predict", "@good.csv", "@v.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // An exact comparison of the stream: without an output file the accuracy goes to standard
    // error, and standard output holds the two labels and nothing more.
    EXPECT_EQ(r.out, "0\n1\n");
}

// Labels that look continuous train once --label names their column.
TEST_F(Trainer, ContinuousLookingLabelsTrainWhenTheirColumnIsNamed) {
    // The same text that the table's FractionalFirstColumn case sees refused. The one difference
    // is --label, so the test shows that the check concerns a column taken by default and not the
    // values as such.
    spill(at("f.csv"), "y,a\n0.5,1\n1.5,2\n0.5,3\n1.5,4\n");
    const Result r = run({"train", "--label", "y", "@f.csv", "@f.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // 0.5 and 1.5 are accepted as two class labels; their being fractions does not turn the task
    // into something else.
    EXPECT_NE(r.out.find("2 classes"), std::string::npos) << r.out;
}

// Labels the model has no class for can never be right: said, and counted as errors.
TEST_F(Trainer, PredictWarnsOfLabelsTheModelDoesNotKnow) {
    spill(at("v.json"), kModel);
    // Of the three rows, the first and the last are predicted right by the sign of their feature.
    // The middle one has the label 7, which the model cannot produce, so the count is 2 of 3, or
    // 66.67%.
    spill(at("new.csv"), "y,a\n0,-1\n7,2\n1,2\n");
    const Result r = run({"predict", "@new.csv", "@v.json"});
    // An unknown label is a warning and not a failure: the predictions themselves are valid and
    // are written.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(
                  "marginfit: warning: " + at("new.csv") +
                  ": 1 samples have labels the model does not know ('7'), counted as errors in the accuracy"),
              std::string::npos)
        << r.err;
    // The summary is looked for on standard error because no output file was given and the
    // predictions took standard output.
    EXPECT_NE(r.err.find("accuracy  66.67% (2/3)"), std::string::npos) << r.err;
}

// A file larger than the memory is refused with its size, before it is read.
TEST_F(Trainer, AFileBeyondTheMemoryIsRefusedWithItsSize) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "runs under ulimit -v, which a sanitizer's shadow memory exceeds";
#endif
    { std::ofstream(at("huge.csv")) << "y,a\n"; }
    // resize_file extends the file to its full nominal size without writing data. The trainer has
    // to judge by the size, for the four bytes of content at its start look like an ordinary CSV
    // header.
    fs::resize_file(at("huge.csv"), 2000000000);  // a hole: no disk is used
    // 1000000 units of 1024 bytes are 1024000000 bytes, about half of the file's 2000000000, so
    // the file cannot fit whatever else the process needs.
    const Result r = run({"train", "@huge.csv", "@m.json"}, 1000000);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(at("huge.csv") + ": reading it needs 2000000000 bytes (2.0 GB), its size: more than this "
                                          "process can allocate"),
              std::string::npos)
        << r.err;
}

// Threads that cannot start leave their work to the others (the pool's promise): the
// same model bytes and predictions as one job. Stacks of 500 MB in an address space of
// 800 MB let at most one thread more start at a time, whatever --jobs asks for.
TEST_F(Trainer, ThreadsThatCannotStartGiveTheSameModels) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "runs under ulimit -v, which a sanitizer's shadow memory exceeds";
#endif
    // On Linux a new thread's default stack size is taken from ulimit -s. Both limits count units
    // of 1024 bytes: two stacks would take 1000000 of the 800000 allowed, so a second extra thread
    // cannot be created while the first one lives.
    const std::string limits = "ulimit -s 500000 && ulimit -v 800000 && ";
    // The empty list is the default model; the others take the kernel solver, the landmark factor
    // and the cross-fitted sigmoids, each of which divides its work among the threads in its own
    // way.
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{
             {}, {"--solver", "kernel"}, {"--kernel", "rbf", "--landmarks", "100"}, {"--probability"}}) {
        std::vector<std::string> one = {"train", "--jobs", "1"}, many = {"train", "--jobs", "10000"};
        // Goes through pointers so that both lists themselves are extended. After this they differ
        // in --jobs and, below, in the output file, so a difference between the models can come
        // only from the threads.
        for (auto* args : {&one, &many}) args->insert(args->end(), options.begin(), options.end());
        one.insert(one.end(), {"%digits.csv", "@one.json"});
        many.insert(many.end(), {"%digits.csv", "@many.json"});
        // The reference runs without the limits and on one thread. Only the run with many jobs is
        // put under them.
        ASSERT_EQ(run(one).status, 0);
        const Result r = runAfter(limits, many);
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares the files as bytes. A sum split differently among fewer threads would show in
        // the last digits of a weight, so the result may not depend on how many threads took part.
        EXPECT_EQ(slurp(at("one.json")), slurp(at("many.json"))) << (options.empty() ? "linear" : options[0]);
    }
    // one.json is by now the model of the last round, the one with --probability. Prediction gets
    // the same test as training: one thread without limits against many under them.
    ASSERT_EQ(run({"predict", "--jobs", "1", "%digits.csv", "@one.json", "@one.txt"}).status, 0);
    const Result p = runAfter(limits, {"predict", "--jobs", "10000", "%digits.csv", "@one.json", "@many.txt"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(slurp(at("one.txt")), slurp(at("many.txt")));
}

// The temporary files of model writes. A signal in the middle of one removes it: the
// file size limit's SIGXFSZ arrives at the very write that passes it, where SIGTERM or
// Ctrl-C would come at any time, and takes the same handler. One that a kill no
// handler sees left behind, an hour old, goes with the next write of that model;
// nothing else near it does.
TEST_F(Trainer, NoTemporaryOutlivesItsWrite) {
    // ulimit -f counts blocks, so the limit is a few kilobytes, less than the digits model needs.
    // The write that crosses it raises the signal in the middle of the temporary file.
    const Result killed = runAfter("ulimit -f 8 && ", {"train", "%digits.csv", "@model.json"});
    EXPECT_NE(killed.status, 0);
    size_t left = 0;
    for (const auto& entry : fs::directory_iterator(dir_))
        left += entry.path().filename().string().rfind(".model.json", 0) == 0 ? 1 : 0;
    EXPECT_EQ(left, 0u) << "a temporary file outlived the write";
    // The final name appears only once a model is complete, so an interrupted write leaves no
    // truncated model under it.
    EXPECT_FALSE(fs::exists(at("model.json")));

    // Two hours back, well past the hour after which a leftover counts as stale, so small
    // differences between clocks cannot matter.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    // Puts a file in the directory under the given name, and ages it on request. The age has to be
    // set after the write, which would otherwise renew the modification time.
    auto make = [&](const std::string& name, bool aged) {
        spill(at(name), "{");
        if (aged) fs::last_write_time(at(name), old);
    };
    make(".model.json.tmpAb12Cd", true);   // stale: removed
    make(".model.json.tmpAb12Ce", false);  // a write of now, perhaps in progress
    make(".model.json.tmpAb12Cde", true);  // not mkstemp's six characters
    make(".model.json.tmpAb-2Cd", true);   // nor a letter or digit
    make(".other.json.tmpAb12Cd", true);   // another file's
    // Old, and with six fitting characters at its end: everything about the name and the age calls
    // for removal, and only its being a directory speaks against it.
    fs::create_directory(at(".model.json.tmpDir123"));
    fs::last_write_time(at(".model.json.tmpDir123"), old);
    // good.csv does not exist yet, so this run fails before it writes a model. The check after it
    // shows that the clean-up belongs to a write and is not done at every start.
    ASSERT_EQ(run({"train", "@good.csv", "@model.json"}).status, 1) << "no such data";
    EXPECT_TRUE(fs::exists(at(".model.json.tmpAb12Cd"))) << "a run that writes nothing removes nothing";
    spill(at("good.csv"), "y,a\n0,1\n1,2\n0,1.5\n1,3\n");
    ASSERT_EQ(run({"train", "@good.csv", "@model.json"}).status, 0);
    EXPECT_FALSE(fs::exists(at(".model.json.tmpAb12Cd")));
    // Each of the five differs from the removable file in one respect: its age, the length of its
    // ending, a character in it, the model's name, or its type. A looser rule would delete at
    // least one of them.
    for (const char* kept : {".model.json.tmpAb12Ce", ".model.json.tmpAb12Cde", ".model.json.tmpAb-2Cd",
                             ".other.json.tmpAb12Cd", ".model.json.tmpDir123"})
        EXPECT_TRUE(fs::exists(at(kept))) << kept;
}

// ---- reproducibility --------------------------------------------------------------

TEST_F(Trainer, SameModelForEveryJobCountAndEveryRun) {
    // The first 360 digits: ten classes, small enough to train on one thread quickly.
    std::vector<std::string> digits = lines(slurp(std::string(MARGINFIT_DATA_DIR) + "/digits.csv"));
    std::string part;
    for (size_t i = 0; i < 361; ++i) part += digits[i] + "\n";
    spill(at("digits.csv"), part);
    // The last: a kernel model of the linear solvers, its landmark factor built in blocks.
    for (const std::vector<std::string>& model : std::vector<std::vector<std::string>>{
             {"--solver", "linearized"}, {"--solver", "linear"}, {"--solver", "kernel"}, {"--kernel", "rbf"}}) {
        SCOPED_TRACE(model[0] + " " + model[1]);
        std::vector<std::string> models;
        // Three runs make two comparisons: the first against the second shows the effect of the
        // job count, the second against the third that of simply running again.
        for (const char* jobs : {"1", "4", "4"}) {
            std::vector<std::string> args = {"train", "-q", "--jobs", jobs, "@digits.csv", "@m.json"};
            // Inserts the model's options after "train" and "-q", ahead of the positional
            // arguments at the end.
            args.insert(args.begin() + 2, model.begin(), model.end());
            Result r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
            // The next run overwrites m.json, so its bytes are kept in memory and compared after
            // the loop.
            models.push_back(slurp(at("m.json")));
        }
        // slurp gives the empty string for an absent file, and three empty strings would be equal.
        // One check is enough, as the comparisons below tie the other two to this one.
        EXPECT_FALSE(models[0].empty());
        // Compares inside EXPECT_TRUE instead of using EXPECT_EQ, which would print both model
        // files in full on a failure.
        EXPECT_TRUE(models[0] == models[1]) << "--jobs 1 and --jobs 4 differ";
        EXPECT_TRUE(models[1] == models[2]) << "two runs differ";
    }
}

TEST_F(Trainer, IterationLimitWarnsAndStillWritesTheModel) {
    // With the refinement switched off and 20 iterations allowed, the solver cannot converge on
    // this data, which makes the warning certain to appear.
    Result r = run({"train", "--no-polish", "--max-iter", "20", "%breast_cancer.csv", "@m.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("marginfit: warning: iteration limit 20 reached before convergence"), std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("status       iteration limit"), std::string::npos) << r.out;
    // The limit is exact: the summary reports 20, neither one more nor the last multiple of some
    // checking interval below it.
    EXPECT_EQ(numberAfter(r.out, "iterations"), 20);
    EXPECT_TRUE(fs::exists(at("m.json")));

    // Polished, the warning names the certified gap the model holds.
    r = run({"train", "--gap", "1e-300", "--max-iter", "120", "%breast_cancer.csv", "@m.json"});
    // A relative gap of 1e-300 is far below what double arithmetic can resolve, so this run too
    // ends at its limit. It still has a proven gap to report, which is why the wording differs
    // from that of the unpolished run.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("iteration limit 120 reached before the gap target; the model is written with a "
                         "certified relative duality gap of"),
              std::string::npos)
        << r.err;
}

TEST_F(Trainer, WarmStartFromItsOwnModelEndsQuickly) {
    Result first = run({"train", "%breast_cancer.csv", "@a.json"});
    ASSERT_EQ(first.status, 0) << first.err;
    // Writes to b.json, so the model it starts from stays as the first run left it.
    Result again = run({"train", "--warm-start", "@a.json", "%breast_cancer.csv", "@b.json"});
    ASSERT_EQ(again.status, 0) << again.err;
    const long long cold = numberAfter(first.out, "iterations"), warm = numberAfter(again.out, "iterations");
    EXPECT_GT(cold, 0);
    // The start is the solution itself, so little work should remain. The bound is half the cold
    // count in integer division: from 101 cold iterations the warm run may take at most 49. The
    // check above makes sure that the cold count was found.
    EXPECT_LT(warm, cold / 2) << again.out;
}

TEST_F(Trainer, CrossValidationIsStratifiedAndSeeded) {
    Result a = run({"cv", "-k", "4", "--seed", "7", "--solver", "linear", "%breast_cancer.csv"});
    ASSERT_EQ(a.status, 0) << a.err;
    Result b = run({"cv", "-k", "4", "--seed", "7", "--solver", "linear", "%breast_cancer.csv"});
    // Captures the number right and the fold's size. The same expression serves to count the folds
    // here and to pick out the comparable part of each line below.
    std::regex folds(R"(fold \d+\s+accuracy [0-9.]+% \((\d+)/(\d+)\))");
    int count = 0;
    for (auto it = std::sregex_iterator(a.out.begin(), a.out.end(), folds); it != std::sregex_iterator(); ++it) {
        ++count;
        const int size = std::stoi((*it)[2]);
        // 569 is 4 x 142 + 1, so folds as even as possible hold 142 samples, and one of them 143.
        EXPECT_TRUE(size == 142 || size == 143) << "569 samples in 4 folds";
    }
    // Without this count an output the expression does not fit would pass: the loop above would
    // check nothing, and the comparison at the end would set two empty strings against each other.
    EXPECT_EQ(count, 4) << a.out;
    EXPECT_GE(percentAfter(a.out, "mean\\s+accuracy"), 94.0) << a.out;
    // Times differ between runs; the fold lines' accuracies do not.
    auto accuracies = [&](const std::string& out) {
        // Joins the matched parts only. The expression ends at the closing parenthesis of the
        // counts, so a time printed after it on the same line is left out.
        std::string s;
        for (auto it = std::sregex_iterator(out.begin(), out.end(), folds); it != std::sregex_iterator(); ++it)
            s += (*it)[0];
        return s;
    };
    EXPECT_EQ(accuracies(a.out), accuracies(b.out));
}

TEST_F(Trainer, HelpAndVersion) {
    Result v = run({"--version"});
    EXPECT_EQ(v.status, 0);
    // The version macro expands to a string literal, which the compiler joins with its neighbours
    // into one text. The line feed in it makes the check cover the whole first line, so a longer
    // version number that merely starts the same is not accepted.
    EXPECT_EQ(v.out.rfind("marginfit " MARGINFIT_EXPECTED_VERSION "\n", 0), 0u) << v.out;
    for (const char* cmd : {"train", "predict", "cv"}) {
        // --help has to work without the positional arguments the subcommand otherwise requires,
        // and to end with 0 and not as a usage error.
        Result h = run({cmd, "--help"});
        EXPECT_EQ(h.status, 0) << cmd;
        EXPECT_NE(h.out.find("DATA"), std::string::npos) << cmd;
    }
}

}  // namespace

namespace {

// Outputs never destroy an input or a special file, and a lost write is an error.
TEST_F(Trainer, OutputsNeverDestroyInputsOrSpecialFilesAndLostWritesFail) {
    // Works on a copy, because the commands below deliberately name the data file as their output;
    // a failure must not cost the bundled file.
    fs::copy_file(std::string(MARGINFIT_DATA_DIR) + "/breast_cancer.csv", at("d.csv"));
    const std::string data = slurp(at("d.csv"));
    struct Refusal {
        std::vector<std::string> args;
        const char* message;
    };
    ASSERT_EQ(run({"train", "@d.csv", "@m.json"}).status, 0);
    const std::string model = slurp(at("m.json"));
    for (const Refusal& c : std::vector<Refusal>{{{"train", "@d.csv", "@d.csv"}, "is the training data"},
                                                 {{"predict", "@d.csv", "@m.json", "@m.json"}, "is the model"},
                                                 {{"predict", "@d.csv", "@m.json", "@d.csv"}, "is the data"}}) {
        // All three name an input as their output. Both files are read again after each command
        // and compared whole: a refusal that came after the output had been opened would already
        // have emptied one of them.
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0];
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(slurp(at("d.csv")), data);
        EXPECT_EQ(slurp(at("m.json")), model);
    }

    // A retrained model keeps its permissions; a link stays a link to the new model.
    fs::permissions(at("m.json"), fs::perms::owner_read | fs::perms::owner_write);
    // The target is a relative name, which is resolved from the directory of the link, so it
    // points to the m.json beside it.
    fs::create_symlink("m.json", at("link.json"));
    // A different -C gives a different model. That is what lets the last check of this group tell
    // a model written through the link from the old one left untouched.
    ASSERT_EQ(run({"train", "-C", "2", "@d.csv", "@link.json"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(at("link.json")));
    // The model was set to be readable and writable by its owner alone. A file newly created under
    // the usual umask would be readable by others, so the permissions have to be carried over on
    // purpose.
    EXPECT_EQ(fs::status(at("m.json")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_NE(slurp(at("m.json")), model);

    // A FIFO (as a device would be) is written through, never replaced.
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0600), 0);
    // Opening a FIFO for writing waits until someone reads it, so cat is started first, in the
    // background. The wait after the trainer lets cat finish read.json before the test looks at
    // it.
    const std::string through = "cat '" + at("fifo") + "' >'" + at("read.json") + "' & " + MARGINFIT_CLI +
                                " train -q '" + at("d.csv") + "' '" + at("fifo") +
                                "' >/dev/null; s=$?; wait; exit $s";
    const int t = std::system(("sh -c \"" + through + "\"").c_str());
    EXPECT_EQ(WIFEXITED(t) ? WEXITSTATUS(t) : -1, 0);
    // The usual way of writing, a temporary file renamed over the target, would have put a regular
    // file in place of the FIFO.
    EXPECT_TRUE(fs::is_fifo(at("fifo")));
    EXPECT_NE(slurp(at("read.json")).find("marginfit-model"), std::string::npos);

    // Predictions that cannot be written are an error, with the reason.
    const std::string full = std::string(MARGINFIT_CLI) + " predict '" + at("d.csv") + "' '" + at("m.json") +
                             "' >/dev/full 2>'" + at("err.txt") + "'";
    const int w = std::system(full.c_str());
    // /dev/full accepts being opened and fails each write for lack of space. Short output may stay
    // in a buffer until the end, so the error can surface as late as the final flush, and has to
    // reach the exit status even then.
    EXPECT_EQ(WIFEXITED(w) ? WEXITSTATUS(w) : -1, 1);
    EXPECT_NE(slurp(at("err.txt")).find("standard output: cannot write: No space left on device"),
              std::string::npos);
    // The version text is a few bytes, so this is the case where nothing is written before the
    // program is about to end.
    const int v = std::system((std::string(MARGINFIT_CLI) + " --version >/dev/full 2>/dev/null").c_str());
    EXPECT_EQ(WIFEXITED(v) ? WEXITSTATUS(v) : -1, 1) << "a version that did not arrive";
}

}  // namespace

namespace {

TEST_F(Trainer, AByteOrderMarkIsNoPartOfTheFirstName) {
    // The three bytes are the UTF-8 byte order mark, directly before the header's first name. A
    // reader that kept them would have a column whose name is the mark plus y, and --label y would
    // find no such column.
    spill(at("bom.csv"), "\xEF\xBB\xBFy,a\n0,1\n1,2\n0,1.5\n1,3\n");
    const Result r = run({"train", "--label", "y", "@bom.csv", "@m.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The name is checked in the model as well, since a later predict looks for the label column
    // by what is stored there.
    EXPECT_NE(slurp(at("m.json")).find("\"label_column\": \"y\""), std::string::npos);
    EXPECT_NE(r.out.find("2 classes"), std::string::npos) << r.out;
}

}  // namespace

namespace {

TEST_F(Trainer, OptionsForAnotherSolverAreSaidToBeIgnored) {
    // Kernel parameters that nothing reads are errors (the bad-input table); what is
    // left are the linear solvers' options given to the kernel solver.
    struct Case {
        // Options placed between "train" and the positional arguments; each case is one complete
        // training run.
        std::vector<std::string> args;
        std::string warning;  // empty: none
    };
    for (const Case& c : std::vector<Case>{
             {{"--solver", "kernel", "--no-polish"}, "--no-polish is ignored: it applies to the linear solvers"},
             {{"--solver", "kernel", "--no-bias"}, "--no-bias is ignored: it applies to the linear solvers"},
             {{"--solver", "kernel", "--kernel", "poly", "--degree", "2"}, ""},
             // The kernel solver's coefficients are certified by their gap too.
             {{"--solver", "kernel", "--gap", "1e4"}, ""},
             // A kernel model of the linear solvers: the kernel, its bias and the gap are theirs.
             {{"--kernel", "poly", "--degree", "2", "--coef0", "1", "--gamma", "0.1", "--no-bias", "--gap",
               "1e-6"},
              ""}}) {
        std::vector<std::string> args = {"train"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"%breast_cancer.csv", "@m.json"});
        const Result r = run(args);
        // The ignored option is worth a warning, not a refusal: both kinds of case end with 0 and
        // differ only in standard error.
        EXPECT_EQ(r.status, 0) << r.err;
        // For the cases without a warning the search is for the general phrase, so a complaint
        // about an option other than the one expected is caught too.
        if (c.warning.empty())
            EXPECT_EQ(r.err.find("is ignored"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find("marginfit: warning: " + c.warning), std::string::npos) << r.err;
    }
}

}  // namespace

namespace {

// ---- sparse data -------------------------------------------------------------------

// The numbers of the first array named `name` in a model, as written.
std::vector<double> arrayOf(const std::string& model, const std::string& name) {
    // The key includes the quotes, the colon, one space and the bracket, as the trainer writes its
    // files. A compact text such as the hand-written kModel, which has no space there, would not
    // be found.
    const std::string key = "\"" + name + "\": [";
    std::vector<double> w;
    size_t at = model.find(key);
    // An array that is not in the model gives an empty vector, which the size checks of the
    // callers then report.
    if (at == std::string::npos) return w;
    const char* q = model.c_str() + at + key.size();
    // Skips separators, then stops at the closing bracket or at the end of the text, or else reads
    // one number and moves behind it: [1, 2.5] gives 1 and 2.5.
    for (;;) {
        while (*q == ' ' || *q == '\n' || *q == ',') ++q;
        if (*q == ']' || *q == '\0') return w;
        char* end = nullptr;
        w.push_back(std::strtod(q, &end));
        // strtod that consumed nothing has met something that is no number, such as a nested
        // array. Leaving here keeps the loop from standing still on it.
        if (end == q) return w;
        q = end;
    }
}

// The weights of a linear model's first machine.
std::vector<double> weightsOf(const std::string& model) { return arrayOf(model, "weights"); }

// Three classes, each on its own band of 40 features, three stored values a sample:
// sparse by the automatic choice, separable.
std::string threeBands(int n) {
    std::string text;
    unsigned state = 12345;
    // A small linear congruential generator. The comma operator advances the state first and then
    // yields 15 of its upper bits. Unsigned arithmetic wraps by definition, and no library
    // distribution is involved, so the data are the same on each platform.
    auto next = [&state] { return state = state * 1103515245u + 12345u, (state >> 16) & 0x7fff; };
    for (int i = 0; i < n; ++i) {
        const int c = i % 3;
        int columns[3] = {0, 0, 0};
        // Each column lies at least one past the one before, as the format demands ascending
        // indices, and the offsets of at most 12, 13 and 13 keep a row inside its class's band.
        // For class 1 the first is 41 to 53 and the last at most 79, while class 2 starts at 81.
        columns[0] = 1 + c * 40 + static_cast<int>(next() % 13);
        columns[1] = columns[0] + 1 + static_cast<int>(next() % 13);
        columns[2] = columns[1] + 1 + static_cast<int>(next() % 13);
        text += std::to_string(c);
        // Values run from 1.5 to 9.5 in steps of one. None is zero, so the number of stored values
        // is exactly three times the number of samples, which later tests count on.
        for (int col : columns) text += " " + std::to_string(col) + ":" + std::to_string(1 + next() % 9) + ".5";
        text += "\n";
    }
    return text;
}

TEST_F(Trainer, AMillionFeaturesTrainSparseAndPredictTheirTrainingData) {
    // Only the features the samples use get weights; the last two carry the classes.
    spill(at("wide.txt"),
          "+1 1:1 500000:2 1000000:1\n"
          "-1 2:1 500001:-2 999999:1\n"
          "+1 1:2 3:1 1000000:2\n"
          "-1 2:2 4:1 999999:1\n");
    // One job keeps the memory and time of a million features to a single thread.
    const Result t = run({"train", "--jobs", "1", "@wide.txt", "@m.json"});
    ASSERT_EQ(t.status, 0) << t.err;
    // Four samples with three values each are the 12 stored values. The feature count comes from
    // the largest index in the file and not from the number of different indices.
    EXPECT_NE(t.out.find("data         " + at("wide.txt") +
                         ": 4 samples, 1000000 features (sparse, 12 stored values), 2 classes\n"),
              std::string::npos)
        << t.out;
    EXPECT_NE(t.out.find("training accuracy  100.00% (4/4)"), std::string::npos) << t.out;
    const std::string model = slurp(at("m.json"));
    EXPECT_NE(model.find("\"method\": \"deviation\""), std::string::npos)
        << "standard is deviation on sparse data";
    const std::vector<double> w = weightsOf(model);
    ASSERT_EQ(w.size(), 1000000u);
    // Positions in the weight vector, counted from 0, of the eight features that occur in the
    // file, whose indices count from 1: feature 500001 is position 500000.
    const std::vector<size_t> used = {0, 1, 2, 3, 499999, 500000, 999998, 999999};
    for (size_t j = 0; j < w.size(); ++j) {
        if (std::find(used.begin(), used.end(), j) == used.end()) {
            // Fatal, so that a model with weights all over stops at the first wrong one instead of
            // reporting up to a million. The comparison with zero is exact: a feature no sample
            // has must not be touched at all.
            ASSERT_EQ(w[j], 0.0) << "feature " << j + 1;
        }
    }
    // Feature 1000000 occurs in the two +1 samples and feature 999999 in the two -1 samples, so
    // their weights must have opposite signs.
    EXPECT_GT(w[999999], 0.0);
    EXPECT_LT(w[999998], 0.0);

    // The dense form is feasible here, with 4 x 1000000 doubles or 32 MB, so the same model can be
    // tried on both ways of holding the data.
    for (const char* form : {"--sparse", "--dense"}) {
        const Result p = run({"predict", form, "@wide.txt", "@m.json", "@pred.txt"});
        ASSERT_EQ(p.status, 0) << form << ": " << p.err;
        EXPECT_EQ(lines(slurp(at("pred.txt"))), (std::vector<std::string>{"+1", "-1", "+1", "-1"})) << form;
    }
}

TEST_F(Trainer, DenseAndSparseFormsGiveTheSameModelBytes) {
    spill(at("bands.txt"), threeBands(30));
    // The same matrix as CSV, zeros written out, the label column in the middle.
    std::string csv = "a,b,y,c,d\n";
    // Six rows with zeros, negative values and a row with a single nonzero feature; both classes
    // are spelled with a sign.
    for (const char* row :
         {"0,1.5,+1,0,2", "0,0,+1,0,3", "2,0,-1,1,0", "-1.5,0,-1,0,0", "0,2,+1,0,0", "3,0,-1,0,-1"})
        csv += std::string(row) + "\n";
    spill(at("small.csv"), csv);
    for (const char* data : {"@bands.txt", "@small.csv"})
        for (const std::vector<std::string>& model : std::vector<std::vector<std::string>>{
                 {"--solver", "linearized"}, {"--solver", "linear"}, {"--solver", "kernel"}, {"--kernel", "rbf"}})
            for (const char* scale : {"deviation", "none", "maxabs"}) {
                // Two files, four kinds of model and three scalings make 24 combinations, each
                // trained in both forms. Standard scaling is not among them, because it centres
                // dense data and not sparse data, and the two models then rightly differ.
                SCOPED_TRACE(std::string(data) + " " + model[0] + " " + model[1] + " " + scale);
                std::vector<std::string> models;
                for (const char* form : {"--dense", "--sparse"}) {
                    // --label y names the column in the middle of the CSV file. It is passed for
                    // the LIBSVM file as well, which has no named columns, and the run has to
                    // succeed there too.
                    const Result r = run(
                        {"train", form, "--label", "y", model[0], model[1], "--scale", scale, data, "@m.json"});
                    ASSERT_EQ(r.status, 0) << form << ": " << r.err;
                    models.push_back(slurp(at("m.json")));
                }
                EXPECT_FALSE(models[0].empty());
                // Equal bytes ask more than equal predictions: both forms must add the same
                // numbers in the same order, so that even the last digit of each weight agrees.
                EXPECT_TRUE(models[0] == models[1]) << "dense and sparse models differ";
            }
}

TEST_F(Trainer, StandardScalingOfSparseDataIsDeviation) {
    spill(at("bands.txt"), threeBands(30));
    // Trains on the bands with the given options and returns the model's text. It uses EXPECT and
    // not ASSERT, which GoogleTest allows only in functions that return nothing.
    auto model = [&](std::vector<std::string> options) {
        std::vector<std::string> args = {"train"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"@bands.txt", "@m.json"});
        const Result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return slurp(at("m.json"));
    };
    const std::string sparse = model({"--scale", "standard"});
    EXPECT_TRUE(sparse == model({"--scale", "deviation"}));
    const std::string dense = model({"--dense", "--scale", "standard"});
    // A stored mean is the mark of centring. Sparse data are not centred, since subtracting a mean
    // would turn the zeros into values that have to be stored.
    EXPECT_NE(dense.find("\"mean\""), std::string::npos);
    EXPECT_FALSE(dense == sparse) << "dense data are centred";
}

TEST_F(Trainer, AModelPredictsTheSameScoresFromEitherForm) {
    // Centred (dense, standard) and uncentred (sparse) models alike.
    spill(at("bands.txt"), threeBands(30));
    for (const char* trainForm : {"--dense", "--sparse"}) {
        SCOPED_TRACE(trainForm);
        ASSERT_EQ(run({"train", trainForm, "@bands.txt", "@m.json"}).status, 0);
        // Both outputs go to standard output, which leaves the predictions in one stream and the
        // accuracy in the other, so the scores can be compared as one text.
        const Result d = run({"predict", "--scores", "--dense", "@bands.txt", "@m.json"});
        const Result s = run({"predict", "--scores", "--sparse", "@bands.txt", "@m.json"});
        ASSERT_EQ(d.status, 0) << d.err;
        ASSERT_EQ(s.status, 0) << s.err;
        // The scores are compared as printed, not within a tolerance. For the centred model this
        // means that a sparse row has to lead to the very same sum as the dense row with its zeros
        // written out.
        EXPECT_EQ(d.out, s.out);
        EXPECT_EQ(lines(d.out).size(), 30u);
        EXPECT_NE(s.err.find("accuracy  100.00% (30/30)"), std::string::npos) << s.err;
    }
}

TEST_F(Trainer, HoldoutAndCrossValidationOnSparseData) {
    spill(at("bands.txt"), threeBands(60));
    // Without centring both forms train the same models on the same splits: every
    // accuracy line agrees.
    auto accuracyLines = [](const std::string& out) {
        // Keeps the lines that mention an accuracy and cuts a trailing time such as ", 0.12 s",
        // which differs between runs. What is left has to be the same for both forms.
        std::string s;
        for (const std::string& l : lines(out))
            if (l.find("accuracy") != std::string::npos)
                s += std::regex_replace(l, std::regex(R"(, [0-9.]+ s$)"), "") + "\n";
        return s;
    };
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"train", "--holdout", "0.25", "--scale", "maxabs", "@bands.txt", "@m.json"},
          std::vector<std::string>{"cv", "-k", "4", "--scale", "maxabs", "@bands.txt"}}) {
        SCOPED_TRACE(command[0]);
        const Result sparse = run(command);
        ASSERT_EQ(sparse.status, 0) << sparse.err;
        EXPECT_NE(sparse.out.find("(sparse, "), std::string::npos) << sparse.out;
        std::vector<std::string> dense = command;
        // Directly after the subcommand, which works for train and for cv alike, whatever follows.
        dense.insert(dense.begin() + 1, "--dense");
        const Result d = run(dense);
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_EQ(d.out.find("sparse"), std::string::npos) << d.out;
        EXPECT_EQ(accuracyLines(sparse.out), accuracyLines(d.out));
        // Guards the comparison above it, which would also hold if neither output had an accuracy
        // line.
        EXPECT_NE(accuracyLines(sparse.out), "");
    }
    // A quarter of 60 samples is 15, so 45 are trained on, with 45 x 3 = 135 stored values. The
    // summary counts the training part and not the file; how many features it has depends on the
    // random columns, so the pattern leaves that open.
    const Result h = run({"train", "--holdout", "0.25", "@bands.txt", "@m.json"});
    EXPECT_TRUE(std::regex_search(h.out, std::regex(": 45 samples, [0-9]+ features \\(sparse, 135 stored "
                                                    "values\\), 3 classes\n")))
        << h.out;
    EXPECT_EQ(percentAfter(h.out, "held-out accuracy"), 100.0) << h.out;
    // Cross-validation reports the whole file instead: 60 samples and 60 x 3 = 180 stored values.
    const Result cv = run({"cv", "-k", "3", "@bands.txt"});
    EXPECT_NE(cv.out.find("cv           " + at("bands.txt") + ": 60 samples (sparse, 180 stored values), 3 folds"),
              std::string::npos)
        << cv.out;
    EXPECT_EQ(percentAfter(cv.out, "mean\\s+accuracy"), 100.0) << cv.out;
}

}  // namespace

namespace {

// ---- kernel models of the linear solvers -------------------------------------------

// Two classes no line separates: +1 in the unit disc, -1 on the ring of radii 2 to 3.
std::string ring(int n, unsigned seed) {
    unsigned state = seed;
    // Takes 16 bits of the state and divides by 2 to the 16th, which gives a number from 0 up to,
    // but not including, 1. The same seed gives the same file on each platform.
    auto uniform = [&state] {
        state = state * 1103515245u + 12345u;
        return static_cast<double>((state >> 8) & 0xffff) / 65536.0;
    };
    std::string text;
    for (int i = 0; i < n; ++i) {
        const bool inside = i % 2 == 0;
        // The radius is drawn before the angle: the two are separate initialisers of one
        // declaration and are evaluated in order, so the sequence of random numbers is fixed.
        // Inside, the radius is below 1; outside, it is from 2 up to 3, so an empty ring one unit
        // wide lies between the classes.
        const double r = inside ? uniform() : 2.0 + uniform(), angle = 6.283185307179586 * uniform();
        char row[96];
        std::snprintf(row, sizeof row, "%s 1:%.6f 2:%.6f\n", inside ? "+1" : "-1", r * std::cos(angle),
                      r * std::sin(angle));
        text += row;
    }
    return text;
}

// The summary's landmark line: the count, the rule in parentheses, the residual's
// relative trace.
struct LandmarkLine {
    // The defaults lie outside what a real line can hold, so if the line is absent the checks for
    // at least one landmark and a residual of at least 0 fail.
    long long m = -1;
    std::string rule;
    double residual = -1;
};

// Reads the three captures of one summary line: the count, the text in the parentheses and the
// number after "residual trace". The pattern starts and ends with a line feed and contains the
// fixed words between, so a change of the wording shows up as an absent line.
LandmarkLine landmarkLine(const std::string& out) {
    LandmarkLine l;
    std::smatch s;
    if (std::regex_search(out, s,
                          std::regex(R"(\nlandmarks    (\d+) of \d+ samples \(([^)]*)\), residual trace )"
                                     R"(([0-9.e+-]+) of the kernel matrix's\n)"))) {
        l.m = std::stoll(s[1]);
        l.rule = s[2];
        l.residual = std::stod(s[3]);
    }
    return l;
}

TEST_F(Trainer, KernelOfTheLinearSolversLearnsARingTheLinearModelCannot) {
    spill(at("ring.txt"), ring(200, 1));
    // The other seed gives new points from the same two regions, so the accuracy on them measures
    // what was learned and not what was memorised.
    spill(at("fresh.txt"), ring(200, 2));
    ASSERT_EQ(run({"train", "@ring.txt", "@linear.json"}).status, 0);
    const Result linear = run({"predict", "@fresh.txt", "@linear.json", "@pred.txt"});
    ASSERT_EQ(linear.status, 0) << linear.err;
    // A control: if a straight line could separate the file, the good accuracy of the kernel
    // models below would prove nothing.
    EXPECT_LT(percentAfter(linear.out, "accuracy"), 80.0) << "the ring is no linear problem";

    for (const char* solver : {"linearized", "linear"}) {
        SCOPED_TRACE(solver);
        const Result t = run({"train", "--solver", solver, "--kernel", "rbf", "@ring.txt", "@m.json"});
        ASSERT_EQ(t.status, 0) << t.err;
        // Also says that the solve converged, since reaching the iteration limit would be a
        // warning here.
        EXPECT_EQ(t.err, "");
        EXPECT_NE(t.out.find("solver       " + std::string(solver)), std::string::npos) << t.out;
        EXPECT_NE(t.out.find(", kernel rbf, gamma = "), std::string::npos) << t.out;
        // The automatic rule on 200 samples: the residual's target, well before 2000.
        const LandmarkLine l = landmarkLine(t.out);
        EXPECT_EQ(l.rule, "pivoted, auto") << t.out;
        EXPECT_GE(l.m, 1);
        // Fewer landmarks than samples: the automatic rule must have stopped on its own once the
        // residual was small enough, which the bound of 1e-3 below confirms.
        EXPECT_LT(l.m, 200);
        EXPECT_GE(l.residual, 0.0);
        EXPECT_LE(l.residual, 1e-3);
        const long long support = numberAfter(t.out, "support vectors");
        EXPECT_GT(support, 0) << t.out;
        EXPECT_LT(support, 200);

        // The model holds what the summary says: m landmarks, m weights a machine.
        const std::string model = slurp(at("m.json"));
        EXPECT_NE(model.find("\"landmark_choice\": \"pivoted\""), std::string::npos);
        // The summary and the file are produced separately, so the count printed is held against
        // the lengths of the stored arrays. The weights belong to the landmarks here and not to
        // the two features of the data.
        EXPECT_EQ(static_cast<long long>(arrayOf(model, "indices").size()), l.m);
        EXPECT_EQ(static_cast<long long>(weightsOf(model).size()), l.m);

        // Read back, it predicts fresh samples and its own training ones as trained.
        const Result fresh = run({"predict", "@fresh.txt", "@m.json", "@pred.txt"});
        ASSERT_EQ(fresh.status, 0) << fresh.err;
        EXPECT_GE(percentAfter(fresh.out, "accuracy"), 95.0) << fresh.out;
        EXPECT_EQ(lines(slurp(at("pred.txt"))).size(), 200u);
        const Result own = run({"predict", "@ring.txt", "@m.json", "@pred.txt"});
        // The accuracy the trainer printed comes from the model in memory, this one from the model
        // read back. They agree only if nothing that matters was lost in writing it.
        EXPECT_EQ(percentAfter(own.out, "accuracy"), percentAfter(t.out, "training accuracy")) << own.out << t.out;
    }

    const Result cv = run({"cv", "-k", "4", "--kernel", "rbf", "@ring.txt"});
    ASSERT_EQ(cv.status, 0) << cv.err;
    EXPECT_NE(cv.out.find("solver linearized, kernel rbf on landmarks\n"), std::string::npos) << cv.out;
    EXPECT_GE(percentAfter(cv.out, "mean\\s+accuracy"), 95.0) << cv.out;
}

TEST_F(Trainer, KernelLinearWithALinearSolverIsThePlainLinearModel) {
    spill(at("ring.txt"), ring(60, 1));
    for (const char* solver : {"linearized", "linear"}) {
        SCOPED_TRACE(solver);
        const Result plain = run({"train", "--solver", solver, "@ring.txt", "@plain.json"});
        const Result t = run({"train", "--solver", solver, "--kernel", "linear", "@ring.txt", "@m.json"});
        ASSERT_EQ(plain.status, 0) << plain.err;
        ASSERT_EQ(t.status, 0) << t.err;
        // Read after both runs; the two models went to different files, so neither replaced the
        // other.
        const std::string model = slurp(at("m.json"));
        EXPECT_TRUE(model == slurp(at("plain.json"))) << "--kernel linear changed the model";
        EXPECT_EQ(model.find("landmark"), std::string::npos);
        // Two weights for the two coordinates. A model on landmarks would have one for each
        // landmark instead.
        EXPECT_EQ(weightsOf(model).size(), 2u) << "weights over the data's features";
        EXPECT_EQ(t.out.find("landmarks"), std::string::npos) << t.out;
        EXPECT_EQ(t.out.find("support vectors"), std::string::npos) << t.out;
        EXPECT_EQ(t.out.find("kernel"), std::string::npos) << t.out;
    }
}

TEST_F(Trainer, LandmarkCountChoiceAndSeedReachTheModel) {
    spill(at("ring.txt"), ring(200, 1));
    struct Case {
        // Needs at least two entries: the trace message and the check for "all" below read the
        // first two.
        std::vector<std::string> options;
        std::string rule;  // as the summary gives it
        long long m;       // -1: any
        // A piece of the model file that shows the option was stored, so the model itself says how
        // its landmarks were chosen.
        std::string inModel;
    };
    for (const Case& c : std::vector<Case>{
             {{"--landmarks", "12"}, "pivoted", 12, "\"landmarks\": 12"},
             {{"--landmarks", "12", "--landmark-choice", "uniform", "--landmark-seed", "7"},
              "uniform seed 7",
              12,
              "\"seed\": 7"},
             {{"--landmark-choice", "uniform"}, "uniform seed 0, auto", -1, "\"landmark_choice\": \"uniform\""},
             // Every sample, or as many as span them all: the factor is exact.
             {{"--landmarks", "all"}, "pivoted, all", -1, "\"landmarks\": \"all\""}}) {
        std::vector<std::string> args = {"train", "--kernel", "rbf"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.insert(args.end(), {"@ring.txt", "@m.json"});
        SCOPED_TRACE(c.options[0] + " " + c.options[1]);
        const Result t = run(args);
        ASSERT_EQ(t.status, 0) << t.err;
        const LandmarkLine l = landmarkLine(t.out);
        const std::string model = slurp(at("m.json"));
        EXPECT_NE(model.find(c.inModel), std::string::npos);
        // Holds for the fixed and for the automatic counts alike: whatever number the summary
        // gives, that many indices are stored.
        EXPECT_EQ(static_cast<long long>(arrayOf(model, "indices").size()), l.m);
        EXPECT_EQ(l.rule, c.rule) << t.out;
        if (c.m > 0) {
            EXPECT_EQ(l.m, c.m) << t.out;
        }
        // With every sample allowed as a landmark the factor reproduces the kernel matrix up to
        // rounding, so the residual has to be tiny. The count may still stay under 200, when fewer
        // landmarks already span the rest.
        if (c.options[1] == "all") {
            EXPECT_LE(l.m, 200);
            EXPECT_LE(l.residual, 1e-6) << t.out;
        }
    }

    // The seed picks the landmarks; the same seed, the same model.
    auto uniform = [&](const char* seed) {
        // Changes nothing but the seed between calls. Each call overwrites m.json, so the text is
        // returned and kept by the caller.
        const Result t = run({"train", "--kernel", "rbf", "--landmarks", "12", "--landmark-choice", "uniform",
                              "--landmark-seed", seed, "@ring.txt", "@m.json"});
        EXPECT_EQ(t.status, 0) << t.err;
        return slurp(at("m.json"));
    };
    const std::string seven = uniform("7");
    EXPECT_TRUE(seven == uniform("7"));
    // Compares the chosen indices and not the whole files, which differ anyway because the seed is
    // stored in them.
    EXPECT_NE(arrayOf(seven, "indices"), arrayOf(uniform("8"), "indices"));
}

}  // namespace

namespace {

// ---- class weights, sample weights and probabilities ------------------------------

// A CSV text's lines with one more column: `name` in the header, then value(row) for
// each data row (counted from 0).
template <typename F>
std::string withColumn(const std::string& csv, const std::string& name, F&& value) {
    std::string out;
    const std::vector<std::string> rows = lines(csv);
    // Row 0 is the header and gets the name; row k is data row k - 1. For "y,a\n0,1\n" with the
    // name w and a value of 1 the result is "y,a,w\n0,1,1\n". `value` has to return a std::string,
    // since both branches of the conditional need a common type.
    for (size_t k = 0; k < rows.size(); ++k) out += rows[k] + "," + (k == 0 ? name : value(k - 1)) + "\n";
    return out;
}

std::string bundled(const std::string& name) { return slurp(std::string(MARGINFIT_DATA_DIR) + "/" + name); }

// Two outputs the same, byte for byte; otherwise their first line that differs.
::testing::AssertionResult sameText(const std::string& a, const std::string& b) {
    // Returns an AssertionResult, so EXPECT_TRUE prints one pair of lines on a failure where
    // EXPECT_EQ would print hundreds.
    if (a == b) return ::testing::AssertionSuccess();
    const std::vector<std::string> x = lines(a), y = lines(b);
    // After the loop i is the first line that differs, or the length of the shorter text when one
    // is the beginning of the other; the text that has ended is then shown as ''.
    size_t i = 0;
    while (i < x.size() && i < y.size() && x[i] == y[i]) ++i;
    return ::testing::AssertionFailure()
           << "line " << i + 1 << " of " << x.size() << " and " << y.size() << " lines: '"
           << (i < x.size() ? x[i] : "") << "' against '" << (i < y.size() ? y[i] : "") << "'";
}

// The model kinds the weights reach: each linear solver, the kernel solver and a
// kernel model of the linear solvers.
const std::vector<std::vector<std::string>> kModelKinds = {{"--solver", "linearized"},
                                                           {"--solver", "linear"},
                                                           {"--solver", "kernel"},
                                                           {"--kernel", "rbf"}};

// Adds a train-then-predict step to the fixture. The model stays in model.json and the summary in
// `last` until the next call of scores(), so a test looks at them before it calls again.
class Weighting : public Trainer {
protected:
    // Trains DATA into model.json with `options`, then returns `predict --scores` of
    // `predicted` (its labels and every decision value, as written).
    std::string scores(std::vector<std::string> options, const std::string& data, const std::string& predicted) {
        std::vector<std::string> args = {"train"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {data, "@model.json"});
        const Result t = run(args);
        // Non-fatal, because ASSERT cannot be used in a function that returns a value. If the
        // training fails, the empty-output check further down still keeps two failed runs from
        // passing as equal.
        EXPECT_EQ(t.status, 0) << t.err;
        last = t.out;
        const Result p = run({"predict", "--scores", predicted, "@model.json"});
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_FALSE(p.out.empty());
        return p.out;
    }
    std::string last;  // the latest training's summary
};

// Weights of 1, from -w or from a column, are the unweighted problem: the same decision
// values, bit for bit. The column is no feature, and predict skips it.
TEST_F(Weighting, WeightsOfOneGiveTheUnweightedDecisionValues) {
    spill(at("ones.csv"), withColumn(bundled("breast_cancer.csv"), "w", [](size_t) { return std::string("1"); }));
    for (const std::vector<std::string>& kind : kModelKinds) {
        SCOPED_TRACE(kind[0] + " " + kind[1]);
        // The reference for this kind of model, trained without weights. The three comparisons
        // below are all made against it.
        const std::string plain = scores(kind, "%breast_cancer.csv", "%breast_cancer.csv");
        std::vector<std::string> table = kind;
        // Names both classes. A weight of 1 has to drop out of the arithmetic entirely, for the
        // decision values are compared to the last printed digit.
        table.insert(table.end(), {"-w", "benign=1", "-w", "malignant=1"});
        EXPECT_TRUE(sameText(scores(table, "%breast_cancer.csv", "%breast_cancer.csv"), plain));
        EXPECT_NE(last.find("class weights table (benign 1, malignant 1)\n"), std::string::npos) << last;
        std::vector<std::string> column = kind;
        column.insert(column.end(), {"--weight", "w"});
        EXPECT_TRUE(sameText(scores(column, "@ones.csv", "@ones.csv"), plain))
            << "predicted from the file with the column";
        EXPECT_NE(last.find("sample weights column w\n"), std::string::npos) << last;
        // The file has one column more than the bundled one, and the feature count still has to be
        // 30.
        EXPECT_NE(last.find(": 569 samples, 30 features, 2 classes"), std::string::npos)
            << "w is no feature: " << last;
        // model.json is still the one trained with the weight column. The file without that column
        // must do for predicting, since the weights mattered only in training.
        const Result without = run({"predict", "--scores", "%breast_cancer.csv", "@model.json"});
        EXPECT_TRUE(sameText(without.out, plain)) << "predicted from the file without it";
    }
}

// A sample of weight 0 is not trained on: the model predicts as one trained on the file
// without it, with the other samples' weights (not all 1, so the weighted problem runs)
// and with balanced class weights counted over the samples that remain.
TEST_F(Weighting, AWeightOfZeroIsTheSampleLeftOut) {
    const std::string data = bundled("breast_cancer.csv");
    // The factors are uneven on purpose. With equal weights on the remaining samples the test
    // would not show that each one kept its own weight when its neighbours were left out.
    const char* cycle[] = {"1", "0.5", "2", "0", "1.25", "1", "3"};  // every 7th sample from the 4th weighs 0
    auto weight = [&](size_t i) { return std::string(cycle[i % 7]); };
    spill(at("all.csv"), withColumn(data, "w", weight));
    std::string kept;
    const std::vector<std::string> rows = lines(withColumn(data, "w", weight));
    int left = 0;
    for (size_t k = 0; k < rows.size(); ++k) {
        // Row k holds sample k - 1, and the fourth entry of the cycle, at index 3, is the zero.
        // Among 569 samples these are the indices 3, 10, ..., 563, so 81 are left out and 488
        // kept. The header, row 0, is exempt.
        if (k > 0 && (k - 1) % 7 == 3) {
            ++left;
            continue;
        }
        kept += rows[k] + "\n";
    }
    spill(at("kept.csv"), kept);
    for (const std::vector<std::string>& kind : kModelKinds)
        for (const bool balanced : {false, true}) {
            SCOPED_TRACE(kind[0] + " " + kind[1] + (balanced ? " balanced" : ""));
            std::vector<std::string> options = kind;
            options.insert(options.end(), {"--weight", "w"});
            if (balanced) options.insert(options.end(), {"--class-weight", "balanced"});
            const std::string zero = scores(options, "@all.csv", "@all.csv");
            // The count is taken from the loop above, so the summary has to agree with what was
            // actually removed from the second file.
            EXPECT_NE(last.find("sample weights column w, " + std::to_string(left) +
                                " of weight 0 left out of training\n"),
                      std::string::npos)
                << last;
            // Both models predict the complete file, so the samples of weight 0 are compared too,
            // although neither model was trained on them.
            EXPECT_TRUE(sameText(scores(options, "@kept.csv", "@all.csv"), zero));
        }

    // Holdout and cv split the weights with their samples, and count accuracy unweighted.
    const Result h = run({"train", "--weight", "w", "--holdout", "0.25", "@all.csv", "@model.json"});
    ASSERT_EQ(h.status, 0) << h.err;
    EXPECT_GE(percentAfter(h.out, "held-out accuracy"), 94.0) << h.out;
    // 142 is a quarter of the 569 samples in the file, rounded down; a quarter of the 488 with a
    // positive weight would be 122. So the split is made over the whole file, and samples of
    // weight 0 still count in the accuracy.
    EXPECT_TRUE(std::regex_search(h.out, std::regex(R"(held-out accuracy  [0-9.]+% \([0-9]+/142\))"))) << h.out;
    const Result cv = run({"cv", "-k", "3", "--weight", "w", "--class-weight", "balanced", "@all.csv"});
    ASSERT_EQ(cv.status, 0) << cv.err;
    EXPECT_NE(cv.out.find(", class weights balanced, sample weights column w\n"), std::string::npos) << cv.out;
    EXPECT_NE(cv.out.find("(pooled"), std::string::npos) << cv.out;
    // The folds together cover the file once, and each sample counts as one, whatever its weight.
    EXPECT_TRUE(std::regex_search(cv.out, std::regex(R"(pooled [0-9.]+% \([0-9]+/569\))"))) << cv.out;
}

// Two overlapping Gaussian classes in the plane: `common` samples of class common at
// the origin, `rare` of class rare at (1.5, 1.5).
std::string imbalanced(int common, int rare, unsigned seed) {
    unsigned state = seed;
    auto uniform = [&state] {
        state = state * 1103515245u + 12345u;
        // The added half keeps the result strictly between 0 and 1: the smallest is 0.5 / 65536. A
        // zero would reach the logarithm below and make the radius infinite.
        return (static_cast<double>((state >> 8) & 0xffff) + 0.5) / 65536.0;
    };
    std::string text = "y,a,b\n";
    for (int i = 0; i < common + rare; ++i) {
        const bool isRare = i >= common;
        // The Box-Muller transform: a radius from one uniform number and an angle from another
        // give two independent standard normal coordinates. The rare class is the same cloud moved
        // by 1.5 in both directions, so the classes overlap and no model gets everything right.
        const double r = std::sqrt(-2.0 * std::log(uniform())), angle = 6.283185307179586 * uniform();
        const double shift = isRare ? 1.5 : 0.0;
        char row[96];
        std::snprintf(row, sizeof row, "%s,%.6f,%.6f\n", isRare ? "rare" : "common", r * std::cos(angle) + shift,
                      r * std::sin(angle) + shift);
        text += row;
    }
    return text;
}

// On 300 common and 30 rare samples, the unweighted SVM gives up most of the rare
// class; class weights buy it back. Balanced: 330 / (2 x 300) and 330 / (2 x 30).
TEST_F(Weighting, ClassWeightsRaiseTheBalancedAccuracyOfAnImbalancedProblem) {
    spill(at("train.csv"), imbalanced(300, 30, 1));
    // Balanced, unlike the training file, so both per-class rates rest on 500 samples; the other
    // seed makes the points new ones.
    spill(at("test.csv"), imbalanced(500, 500, 2));
    std::vector<std::string> truth;
    // Takes the text before the first comma of each line. The first entry is the header's "y" and
    // is removed afterwards, which lines the rest up with the predictions.
    for (const std::string& row : lines(slurp(at("test.csv")))) truth.push_back(row.substr(0, row.find(',')));
    truth.erase(truth.begin());
    auto balancedAccuracy = [&](const std::vector<std::string>& options) {
        std::vector<std::string> args = {"train"};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"@train.csv", "@model.json"});
        const Result t = run(args);
        EXPECT_EQ(t.status, 0) << t.err;
        last = t.out;
        const Result p = run({"predict", "@test.csv", "@model.json"});
        const std::vector<std::string> got = lines(p.out);
        EXPECT_EQ(got.size(), truth.size()) << p.err;
        double right[2] = {0, 0}, total[2] = {0, 0};
        for (size_t i = 0; i < got.size() && i < truth.size(); ++i) {
            const int c = truth[i] == "rare" ? 1 : 0;
            total[c] += 1;
            right[c] += got[i] == truth[i] ? 1 : 0;
        }
        // The mean of the two per-class rates, in percent: with 490 of 500 common and 200 of 500
        // rare samples right it is 50 x (0.98 + 0.4) = 69. A model that answers "common"
        // throughout gets 50, however many common samples there are.
        return 50.0 * (right[0] / total[0] + right[1] / total[1]);
    };
    struct Case {
        std::vector<std::string> options;
        std::string summary;
    };
    for (const std::string solver : {"linearized", "kernel"}) {
        // Measured by the same function on the same files, so the improvement below can come only
        // from the weights.
        const double plain = balancedAccuracy({"--solver", solver});
        for (const Case& c : std::vector<Case>{{{"--class-weight", "balanced"},
                                                "class weights balanced (common 0.55, rare 5.5)\n"},
                                               {{"-w", "rare=10"}, "class weights table (common 1, rare 10)\n"}}) {
            SCOPED_TRACE(solver + " " + c.options[0] + " " + c.options[1]);
            std::vector<std::string> options = {"--solver", solver};
            options.insert(options.end(), c.options.begin(), c.options.end());
            const double weighted = balancedAccuracy(options);
            // The margin is in percentage points and far above what rounding could cause, so the
            // weights must really have moved the boundary.
            EXPECT_GE(weighted, plain + 8.0) << "unweighted " << plain;
            EXPECT_NE(last.find(c.summary), std::string::npos) << last;
        }
    }
}

// predict --probability: a row of class probabilities after each label, in the
// model's class order (named beside the predictions), summing to 1 and with its
// largest where the label is; the labels and decision values are the model's without
// the sigmoids.
TEST_F(Weighting, ProbabilitiesSumToOneAndAgreeWithThePredictions) {
    std::string digits;
    const std::vector<std::string> rows = lines(bundled("digits.csv"));
    // The header and the first 600 samples, which keeps the five-fold fitting of ten machines
    // short.
    for (size_t k = 0; k < 601; ++k) digits += rows[k] + "\n";
    spill(at("digits.csv"), digits);
    struct Case {
        std::string data;
        std::vector<std::string> options;
        // The order matters: column j of the probabilities is compared with classes[j], and the
        // line that names them is expected in this order.
        std::vector<std::string> classes;
    };
    const std::vector<std::string> ten = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    for (const Case& c :
         std::vector<Case>{{"%breast_cancer.csv", {"--solver", "linearized"}, {"benign", "malignant"}},
                           {"%breast_cancer.csv", {"--solver", "kernel"}, {"benign", "malignant"}},
                           {"@digits.csv", {"--solver", "linear"}, ten},
                           {"@digits.csv", {"--kernel", "rbf"}, ten}}) {
        SCOPED_TRACE(c.data + " " + c.options[1]);
        const std::string plain = scores(c.options, c.data, c.data);
        std::vector<std::string> options = c.options;
        options.push_back("--probability");
        // Trains a second model with the sigmoids and compares labels and decision values with the
        // plain one. It also leaves the model with sigmoids in model.json for the run below.
        EXPECT_TRUE(sameText(scores(options, c.data, c.data), plain)) << "the sigmoids change no decision value";
        EXPECT_NE(last.find(
                      "probability  a sigmoid per machine, on 5-fold cross-fitted decision values (seed 0)\n"),
                  std::string::npos)
            << last;

        const Result p = run({"predict", "--probability", c.data, "@model.json"});
        ASSERT_EQ(p.status, 0) << p.err;
        std::string names;
        for (const std::string& k : c.classes) names += (names.empty() ? "" : " ") + k;
        // The names go to standard error, so standard output stays one row a sample and can be
        // read by a program.
        EXPECT_NE(p.err.find("probabilities of  " + names + "\n"), std::string::npos) << p.err;
        const std::vector<std::string> got = lines(p.out), labels = lines(plain);
        ASSERT_EQ(got.size(), labels.size());
        size_t agree = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            std::istringstream fields(got[i]);
            std::string label;
            fields >> label;
            // The label is the text before the first space of the plain model's line. Asking for
            // probabilities must not change it, even where the largest probability belongs to
            // another class.
            ASSERT_EQ(label, labels[i].substr(0, labels[i].find(' '))) << "row " << i;
            std::vector<double> prob;
            for (double v = 0; fields >> v;) prob.push_back(v);
            ASSERT_EQ(prob.size(), c.classes.size()) << got[i];
            double sum = 0;
            for (double v : prob) {
                EXPECT_GE(v, 0.0);
                EXPECT_LE(v, 1.0);
                sum += v;
            }
            // So small a tolerance also tests the printing: the probabilities have to be written
            // with enough digits for the sum of the values read back to be 1.
            EXPECT_NEAR(sum, 1.0, 1e-12) << got[i];
            // max_element returns the first of equal values, so a tie counts for the class that
            // comes earlier in the model's order.
            const size_t best = static_cast<size_t>(std::max_element(prob.begin(), prob.end()) - prob.begin());
            agree += c.classes[best] == label ? 1 : 0;
        }
        // Not required of all rows: each machine has a sigmoid of its own, so near a boundary the
        // largest probability can belong to a class other than the one with the largest decision
        // value. Of 600 rows at least 594 must agree, of 569 at least 564.
        EXPECT_GE(static_cast<double>(agree), 0.99 * static_cast<double>(got.size()))
            << agree << " of " << got.size();
    }

    // With --scores, the decision values come first; the seed reaches the model.
    const Result t = run(
        {"train", "--probability", "--probability-seed", "7", "%breast_cancer.csv", "@model.json"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("(seed 7)\n"), std::string::npos) << t.out;
    EXPECT_NE(slurp(at("model.json")).find("\"probability_seed\": 7"), std::string::npos);
    const Result both = run({"predict", "--scores", "--probability", "%breast_cancer.csv", "@model.json"});
    const Result alone = run({"predict", "--scores", "%breast_cancer.csv", "@model.json"});
    ASSERT_EQ(both.status, 0) << both.err;
    const std::vector<std::string> b = lines(both.out), a = lines(alone.out);
    ASSERT_EQ(b.size(), a.size());
    // Each line with both options has to begin with the complete line of --scores alone. The added
    // space makes sure that the last decision value ends there and that something, the
    // probabilities, follows.
    for (size_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i].rfind(a[i] + " ", 0), 0u) << b[i];
}

}  // namespace
