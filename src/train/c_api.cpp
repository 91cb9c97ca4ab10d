// The C interface of the training core (marginfit_train.h): argument checks, handles,
// the thread's last message, and no exception across the boundary.
#include <marginfit_train.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <string>

#include "consensus.h"
#include "consensus_polish.h"
#include "data.h"
#include "error.h"
#include "fit.h"
#include "model.h"
#include "threads.h"

// Exposes the training core to C callers through opaque handles, flat arrays and status codes. The
// calls that return a status run their body inside guarded, which turns an exception into a code
// and a message kept for the calling thread. An mfData view, once labelled, feeds either mfTrain,
// which yields a model to query, save or predict with, or an mfShard, whose rounds, consensus
// steps and polish pass plain arrays between calls. A handle is stored through the caller's
// pointer once its object is complete, and the matching free call releases it.
#define MF_STRINGIFY2(x) #x
// The extra level lets the argument expand before # quotes it: a macro defined as 3 gives "3",
// where MF_STRINGIFY2 alone would give the macro's name.
#define MF_STRINGIFY(x) MF_STRINGIFY2(x)

using namespace marginfit::train;

// The view keeps the caller's pointers to the feature values, dense or sparse, so those arrays
// must outlive the handle. Sample weights are different: they are copied into the view's own
// vector.
struct mfData {
    DataView view;
};

struct mfModel {
    Model model;
};

// The constructor passes its arguments on so that mfPolishCreate can build the handle and the core
// object in one allocation; N is the shard count, P the columns and n the samples.
struct mfPolish {
    mfPolish(int64_t N, int64_t P, int64_t n, double C) : polish(N, P, n, C) {}
    ConsensusPolish polish;
};

// Holds the penalty state that mfConsensusStepAdaptive replaces as a whole after each successful
// step and that mfConsensusPenaltyGet reads.
struct mfConsensusPenalty {
    mfConsensusPenalty(int64_t N, int64_t P, double rho) : penalty(N, P, rho) {}
    ConsensusPenalty penalty;
};

struct mfShard {
    explicit mfShard(const DataView& view, bool bias) : shard(view, bias) {}
    Shard shard;
};

// An older record is a prefix of the current one: its size must be the offset of the first field
// added after it. mfTrain and deliver copy records by byte count, so a field put in the middle
// would shift what earlier callers read. These checks stop the build in that case; new fields
// belong at the end, with a new size constant.
static_assert(offsetof(mfParams, polish) == MF_PARAMS_SIZE_V1, "the first mfParams has 112 bytes");
static_assert(offsetof(mfParams, kernelModel) == MF_PARAMS_SIZE_V2, "the second mfParams has 120 bytes");
static_assert(offsetof(mfParams, classWeight) == MF_PARAMS_SIZE_V3, "the third mfParams has 144 bytes");
static_assert(sizeof(mfParams) == MF_PARAMS_SIZE_V4, "the fourth mfParams has 184 bytes");
static_assert(offsetof(mfModelInfo, polish) == MF_MODEL_INFO_SIZE_V1, "the first mfModelInfo has 128 bytes");
static_assert(offsetof(mfModelInfo, kernelModel) == MF_MODEL_INFO_SIZE_V2, "the second mfModelInfo has 136 bytes");
static_assert(offsetof(mfModelInfo, probability) == MF_MODEL_INFO_SIZE_V3, "the third mfModelInfo has 168 bytes");
static_assert(sizeof(mfModelInfo) == MF_MODEL_INFO_SIZE_V4, "the fourth mfModelInfo has 184 bytes");
// paramsOf hands the landmark count and the gap on without translating their special values, so
// the C markers and the core's constants must be equal numbers.
static_assert(MF_LANDMARKS_AUTO == kLandmarksAuto && MF_LANDMARKS_ALL == kLandmarksAll,
              "the landmark counts' markers are the core's");
static_assert(MF_GAP_DEFAULT == kGapDefault, "the gap default marker is the core's");
static_assert(sizeof(mfMachineInfo) == MF_MACHINE_INFO_SIZE_V1, "the first mfMachineInfo has 56 bytes");
static_assert(sizeof(mfShardInfo) == MF_SHARD_INFO_SIZE_V1, "the first mfShardInfo has 56 bytes");
static_assert(sizeof(mfConsensusReport) == MF_CONSENSUS_REPORT_SIZE_V1,
              "the first mfConsensusReport has 40 bytes");

namespace {

// One message per thread, so a failure on one thread does not overwrite another's text. The
// pointer mfLastMessage gives out leads into this string and stays good until a later call on the
// same thread sets or clears it.
thread_local std::string lastMessage;

// Success clears the text, so a message left by an earlier failure is not taken for one of this
// call.
int32_t done() {
    lastMessage.clear();
    return MF_OK;
}

int32_t refuse(int32_t status, const std::string& message) {
    lastMessage = message;
    return status;
}

// Runs body, turning every exception into a status and the thread's message.
template <typename F>
int32_t guarded(F&& body) noexcept {
    try {
        // The body's own return value is not used: a body reports failure by throwing, and a plain
        // return inside it, as in mfDataSetSampleWeights, counts as success.
        body();
        return done();
    } catch (const Error& e) {
        // The status is cast as it is, so the numbers of the core's Status must agree with the MF_
        // codes in the C header.
        return refuse(static_cast<int32_t>(e.status), e.what());
    } catch (const std::bad_alloc&) {
        return refuse(MF_NO_MEMORY, "out of memory");
    } catch (const std::exception& e) {
        return refuse(MF_INTERNAL_ERROR, e.what());
    } catch (...) {
        return refuse(MF_INTERNAL_ERROR, "unknown failure");
    }
}

// Because it is marked as not returning, solverOf and kernelOf can end in it without a return
// value. It relies on fail throwing each time.
[[noreturn]] void invalid(const std::string& message) { fail(Status::InvalidArgument, message); }

// Throws rather than returning a flag, so a list of these calls at the top of a body stops at the
// first null pointer and names it in the message. It has to run inside guarded.
void needed(const void* p, const char* call, const char* name) {
    if (p == nullptr) invalid(std::string(call) + ": " + name + " is NULL");
}

// Takes a plain integer because a C caller may pass a number outside the listed codes; such a
// number falls out of the switch and is refused with its value in the message.
Solver solverOf(int32_t s, const char* call) {
    switch (s) {
        case MF_SOLVER_LINEARIZED: return Solver::Linearized;
        case MF_SOLVER_LINEAR: return Solver::Linear;
        case MF_SOLVER_KERNEL: return Solver::Kernel;
    }
    invalid(std::string(call) + ": solver " + std::to_string(s) +
            " is not MF_SOLVER_LINEARIZED, "
            "MF_SOLVER_LINEAR or MF_SOLVER_KERNEL");
}

int32_t solverCode(Solver s) {
    switch (s) {
        case Solver::Linearized: return MF_SOLVER_LINEARIZED;
        case Solver::Linear: return MF_SOLVER_LINEAR;
        case Solver::Kernel: return MF_SOLVER_KERNEL;
    }
    // Reached just for a value outside the enumerators; the conversion then answers with a valid
    // code instead of failing. kernelCode and scaleCode end the same way.
    return MF_SOLVER_LINEARIZED;
}

KernelType kernelOf(int32_t k) {
    switch (k) {
        case MF_KERNEL_RBF: return KernelType::Rbf;
        case MF_KERNEL_LINEAR: return KernelType::Linear;
        case MF_KERNEL_POLY: return KernelType::Poly;
    }
    invalid("mfTrain: kernel " + std::to_string(k) + " is not MF_KERNEL_RBF, MF_KERNEL_LINEAR or MF_KERNEL_POLY");
}

int32_t kernelCode(KernelType k) {
    switch (k) {
        case KernelType::Rbf: return MF_KERNEL_RBF;
        case KernelType::Linear: return MF_KERNEL_LINEAR;
        case KernelType::Poly: return MF_KERNEL_POLY;
    }
    return MF_KERNEL_RBF;
}

int32_t scaleCode(ScaleMethod m) {
    switch (m) {
        case ScaleMethod::None: return MF_SCALE_NONE;
        case ScaleMethod::Standard: return MF_SCALE_STANDARD;
        case ScaleMethod::Deviation: return MF_SCALE_DEVIATION;
        case ScaleMethod::MaxAbs: return MF_SCALE_MAXABS;
    }
    return MF_SCALE_NONE;
}

// What a consensus step's residuals tell the caller.
mfConsensusReport consensusReport(const Residuals& r) {
    // Zeroing also sets the record's size to 0. That does not reach the caller, since deliver puts
    // the caller's own size back after the copy.
    mfConsensusReport out{};
    out.met = r.met ? 1 : 0;
    out.rNorm = r.rNorm;
    out.epsPri = r.epsPri;
    out.sNorm = r.sNorm;
    out.epsDual = r.epsDual;
    return out;
}

// Translates the flat C record into the core's parameters. Codes are checked here one by one,
// because an integer has to be a known one before it can become an enumerator; checkParams then
// judges the finished set. The record must be complete, which mfTrain sees to by filling in
// defaults first.
Params paramsOf(const mfParams& c) {
    Params p;
    p.solve.solver = solverOf(c.solver, "mfTrain");
    p.solve.C = c.C;
    p.solve.tol = c.tol;
    p.solve.gap = c.gap;
    p.solve.polish = c.polish != 0;
    p.solve.maxIter = c.maxIter;
    // Zero asks for an automatic rho. The core's own default then stays in p.solve.rho, since the
    // caller's zero is not copied.
    if (c.rho == 0.0) {
        p.solve.autoRho = true;
    } else {
        p.solve.autoRho = false;
        p.solve.rho = c.rho;
    }
    // A comparison with NaN is false, so NaN needs its own test. Zero passes both tests here and
    // goes on to the core as the request for the default.
    if (c.tol < 0.0 || std::isnan(c.tol))
        invalid("tol must be a positive number (or 0 for the default), got " + formatNumber(c.tol));
    if (c.rho < 0.0 || std::isnan(c.rho))
        invalid("rho must be a positive number (or 0 for automatic), got " + formatNumber(c.rho));
    p.kernel.type = kernelOf(c.kernel);
    switch (c.gammaKind) {
        case MF_GAMMA_SCALE: p.gamma = Gamma::Scale; break;
        case MF_GAMMA_AUTO: p.gamma = Gamma::Auto; break;
        case MF_GAMMA_VALUE: p.gamma = Gamma::Value; break;
        default:
            invalid("gammaKind " + std::to_string(c.gammaKind) +
                    " is not MF_GAMMA_SCALE, MF_GAMMA_AUTO or MF_GAMMA_VALUE");
    }
    // Copied whichever gammaKind was given; p.gamma tells the core whether this number is the
    // caller's choice.
    p.kernel.gamma = c.gamma;
    p.kernel.degree = c.degree;
    p.kernel.coef0 = c.coef0;
    switch (c.scale) {
        case MF_SCALE_NONE: p.scale = ScaleMethod::None; break;
        case MF_SCALE_STANDARD: p.scale = ScaleMethod::Standard; break;
        case MF_SCALE_DEVIATION: p.scale = ScaleMethod::Deviation; break;
        case MF_SCALE_MAXABS: p.scale = ScaleMethod::MaxAbs; break;
        default:
            invalid("scale " + std::to_string(c.scale) +
                    " is not MF_SCALE_NONE, MF_SCALE_STANDARD, MF_SCALE_DEVIATION or MF_SCALE_MAXABS");
    }
    p.bias = c.bias != 0;
    p.kernelModel = c.kernelModel != 0;
    switch (c.landmarkChoice) {
        case MF_LANDMARKS_PIVOTED: p.landmarks.choice = LandmarkChoice::Pivoted; break;
        case MF_LANDMARKS_UNIFORM: p.landmarks.choice = LandmarkChoice::Uniform; break;
        default:
            invalid("landmarkChoice " + std::to_string(c.landmarkChoice) +
                    " is not MF_LANDMARKS_PIVOTED or MF_LANDMARKS_UNIFORM");
    }
    p.landmarks.count = c.landmarks;
    p.landmarks.seed = c.seed;
    // The kind decides which fields are read: the label and value arrays are touched for a table
    // alone, so stale pointers beside the other two kinds do no harm.
    switch (c.classWeight) {
        case MF_CLASS_WEIGHT_NONE: break;
        case MF_CLASS_WEIGHT_BALANCED: p.classWeight.kind = ClassWeight::Kind::Balanced; break;
        case MF_CLASS_WEIGHT_TABLE: {
            p.classWeight.kind = ClassWeight::Kind::Table;
            if (c.nClassWeights < 0) invalid("nClassWeights " + std::to_string(c.nClassWeights) + " is negative");
            // An empty table may come with null arrays. With a count of 2, both arrays are
            // required and both labels are checked as the loop reaches them.
            if (c.nClassWeights > 0 && (c.classWeightLabels == nullptr || c.classWeightValues == nullptr))
                invalid("classWeightLabels and classWeightValues must not be NULL with nClassWeights > 0");
            for (int64_t k = 0; k < c.nClassWeights; ++k) {
                if (c.classWeightLabels[k] == nullptr)
                    invalid("classWeightLabels[" + std::to_string(k) + "] is NULL");
                // Entries go in by the caller's order, label and value from the same position.
                // Repeated labels are not looked for at this point.
                p.classWeight.table.emplace_back(c.classWeightLabels[k], c.classWeightValues[k]);
            }
            break;
        }
        default:
            invalid("classWeight " + std::to_string(c.classWeight) +
                    " is not MF_CLASS_WEIGHT_NONE, MF_CLASS_WEIGHT_BALANCED or MF_CLASS_WEIGHT_TABLE");
    }
    p.probability = c.probability != 0;
    p.probabilitySeed = c.probabilitySeed;
    p.threads = c.threads;
    p.progressEvery = c.progressEvery;
    if (c.progress) {
        // The function and its argument are captured by value, so the callback does not depend on
        // the parameter record, which in mfTrain is a local copy. What user points to must stay
        // alive while training runs. The C function's integer answer becomes a bool: 0 is false,
        // any other number true.
        const mfProgressFn fn = c.progress;
        void* const user = c.progressParams;
        p.progress = [fn, user](int64_t machine, int64_t iteration, const lbProgress& record) {
            return fn(machine, iteration, &record, user) != 0;
        };
    }
    // Comes last because it needs the whole set filled in; errors in the codes above are therefore
    // reported before errors it finds.
    checkParams(p);
    return p;
}

// A caller's record, at least of the first version's size.
template <typename Record>
void checkRecord(const Record* r, uint32_t firstSize, const char* call, const char* name) {
    // The null test must come before r->size is read. The caller has to set size before the call,
    // as it is the one sign of how much memory lies behind the pointer.
    needed(r, call, name);
    if (r->size < firstSize)
        invalid(std::string(call) + ": " + name + "->size " + std::to_string(r->size) +
                " is below the first version's " + std::to_string(firstSize));
}

// Fills as much of a caller's record as its size says: an earlier, shorter version
// receives its own fields only; a later, larger one keeps its size and later fields.
template <typename Record>
void deliver(Record* out, const Record& r) {
    // The size is saved first because the copy overwrites that field with the one in r. For a
    // model record of 184 bytes, a caller's size of 136 receives 136 bytes, and a size of 200
    // receives 184 and still reads 200 afterwards.
    const uint32_t size = out->size;
    std::memcpy(out, &r, std::min<size_t>(size, sizeof r));
    out->size = size;
}

void positiveFinite(double v, const char* call, const char* name) {
    // Written as a negated comparison so that NaN fails it too: NaN > 0.0 is false. Infinity
    // passes that half and is caught by isfinite.
    if (!(v > 0.0) || !std::isfinite(v))
        invalid(std::string(call) + ": " + name + " must be a positive finite number, got " + formatNumber(v));
}

void nonNegativeFinite(double v, const char* call, const char* name) {
    // Differs from positiveFinite in letting 0 through, which the tolerances need; a negative zero
    // passes as well, since it compares equal to 0.
    if (!(v >= 0.0) || !std::isfinite(v))
        invalid(std::string(call) + ": " + name + " must be a non-negative finite number, got " + formatNumber(v));
}

void atLeastOne(int64_t v, const char* call, const char* name) {
    if (v < 1) invalid(std::string(call) + ": " + name + " must be at least 1, got " + std::to_string(v));
}

// The shard's class index of a positive class name; -1 (every sample negative) for a
// class the shard does not hold.
int32_t positiveOf(const Shard& shard, const char* positive) {
    return classIndex(shard.classes.names, shard.classes.numeric, positive);
}

}  // namespace

extern "C" {

const char* mfLastMessage(void) { return lastMessage.c_str(); }

const char* mfVersion(void) {
    // Adjacent string literals are joined at compile time, so 1, 2 and 3 would give "1.2.3". The
    // array is static, and the pointer stays good for the life of the program.
    static const char version[] = MF_STRINGIFY(MARGINFIT_VERSION_MAJOR) "." MF_STRINGIFY(
        MARGINFIT_VERSION_MINOR) "." MF_STRINGIFY(MARGINFIT_VERSION_PATCH);
    done();
    return version;
}

// Wraps the caller's dense array without copying it: x must stay in place, with its values
// unchanged, for as long as the handle is used. The checks run from cheap to costly, ending with a
// pass over the values, and the handle is given out after the last of them.
int32_t mfDataCreate(int64_t nSample, int64_t nFeature, const double* x, int32_t layout, mfData** data) {
    return guarded([&] {
        needed(data, "mfDataCreate", "data");
        if (nSample < 0 || nFeature < 0)
            invalid("mfDataCreate: negative count (" + std::to_string(nSample) + " samples, " +
                    std::to_string(nFeature) + " features)");
        if (layout != MF_COLUMN_MAJOR && layout != MF_ROW_MAJOR)
            invalid("mfDataCreate: layout " + std::to_string(layout) + " is not MF_COLUMN_MAJOR or MF_ROW_MAJOR");
        // Sample counts are held to the range of a 32-bit signed integer, although the interface
        // takes 64 bits.
        if (nSample > std::numeric_limits<int32_t>::max())
            fail(Status::BadInput, std::to_string(nSample) + " samples: at most 2147483647");
        // Divides instead of multiplying, so the test itself cannot overflow. It bounds the number
        // of values by 2^60 - 1, which keeps their size in bytes within 64 bits and makes the
        // products nSample * nFeature below exact. The nFeature > 0 test comes first to keep zero
        // out of the division.
        if (nFeature > 0 && nSample > std::numeric_limits<int64_t>::max() / 8 / nFeature)
            fail(Status::BadInput, "the data's size overflows");
        // A data set with no samples or no features holds no values, and x may then be null.
        if (x == nullptr && nSample * nFeature > 0) invalid("mfDataCreate: x is NULL");
        auto view = std::make_unique<mfData>();
        DataView& v = view->view;
        v.n = nSample;
        v.p = nFeature;
        v.x = x;
        v.layout = layout == MF_ROW_MAJOR ? Layout::RowMajor : Layout::ColumnMajor;
        const int64_t count = nSample * nFeature;
        for (int64_t k = 0; k < count; ++k)
            if (!std::isfinite(x[k])) {
                // Turns the position back into sample and feature for the message. In row-major
                // order with 3 features, k = 7 is sample 2, feature 1; in column-major order with
                // 4 samples, k = 7 is sample 3, feature 1. Neither divisor can be zero here,
                // because the loop runs only when both counts are positive.
                const int64_t i = layout == MF_ROW_MAJOR ? k / nFeature : k % nSample;
                const int64_t j = layout == MF_ROW_MAJOR ? k % nFeature : k / nSample;
                fail(Status::BadInput, "sample " + std::to_string(i) + ", feature " + std::to_string(j) + ": " +
                                           (std::isnan(x[k]) ? "NaN" : "an infinite value"));
            }
        *data = view.release();
    });
}

// The sparse counterpart of mfDataCreate, and the three arrays are likewise borrowed, not copied.
// rowStart needs nSample + 1 entries, even with no samples, because its last one is read as the
// number of stored values.
int32_t mfDataCreateCsr(int64_t nSample, int64_t nFeature, const int64_t* rowStart, const int32_t* column,
                        const double* value, mfData** data) {
    return guarded([&] {
        needed(data, "mfDataCreateCsr", "data");
        needed(rowStart, "mfDataCreateCsr", "rowStart");
        if (nSample < 0 || nFeature < 0)
            invalid("mfDataCreateCsr: negative count (" + std::to_string(nSample) + " samples, " +
                    std::to_string(nFeature) + " features)");
        if (nSample > std::numeric_limits<int32_t>::max())
            fail(Status::BadInput, std::to_string(nSample) + " samples: at most 2147483647");
        // Column indices are 32-bit here, so more features could not be addressed.
        if (nFeature > std::numeric_limits<int32_t>::max())
            fail(Status::BadInput, std::to_string(nFeature) + " features: at most 2147483647");
        // When nothing is stored, column and value may be null; a total above zero makes both
        // necessary.
        if (rowStart[nSample] > 0) {
            needed(column, "mfDataCreateCsr", "column");
            needed(value, "mfDataCreateCsr", "value");
        }
        auto view = std::make_unique<mfData>();
        DataView& v = view->view;
        v.n = nSample;
        v.p = nFeature;
        v.rowStart = rowStart;
        v.column = column;
        v.value = value;
        // Runs on the filled view before the handle is given out. If it throws, the unique_ptr
        // drops the view and the caller's pointer is left as it was.
        checkSparseRows(v);
        *data = view.release();
    });
}

// Releases the view and what it owns; the feature arrays belong to the caller and are left alone.
// Null is accepted, as delete ignores it.
void mfDataFree(mfData* data) { delete data; }

int32_t mfDataSetLabels(mfData* data, const double* labels) {
    return guarded([&] {
        needed(data, "mfDataSetLabels", "data");
        if (data->view.n > 0) needed(labels, "mfDataSetLabels", "labels");
        // The labels are set on a copy that replaces the view after success, so refused labels
        // leave the earlier ones in place. The copy shares the feature pointers and does not
        // duplicate the feature values.
        DataView scratch = data->view;
        setNumberLabels(scratch, labels);
        data->view = std::move(scratch);
    });
}

int32_t mfDataSetSampleWeights(mfData* data, const double* weights) {
    return guarded([&] {
        needed(data, "mfDataSetSampleWeights", "data");
        // Null removes the weights set earlier, and the call succeeds.
        if (weights == nullptr) {
            data->view.weight.clear();
            return;
        }
        const int64_t n = data->view.n;
        // Checked before the assignment, so a refused array leaves the previous weights as they
        // were. The first argument names the origin in the message: the data's source if it has
        // one, otherwise this call.
        checkSampleWeights(data->view.source.empty() ? "mfDataSetSampleWeights" : data->view.source, weights, n);
        data->view.weight.assign(weights, weights + n);
    });
}

int32_t mfDataSetTextLabels(mfData* data, const char* const* labels, int32_t numbers) {
    return guarded([&] {
        needed(data, "mfDataSetTextLabels", "data");
        const int64_t n = data->view.n;
        if (n > 0) needed(labels, "mfDataSetTextLabels", "labels");
        // The strings are gathered first, so a null label halfway through the array is refused
        // before the view is touched. numbers is passed on as a yes or no.
        std::vector<std::string> text;
        text.reserve(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            if (labels[i] == nullptr) invalid("mfDataSetTextLabels: label " + std::to_string(i) + " is NULL");
            text.emplace_back(labels[i]);
        }
        setTextLabels(data->view, text, numbers != 0);
    });
}

int32_t mfDataSetNames(mfData* data, const char* const* featureNames, const char* labelColumn) {
    return guarded([&] {
        needed(data, "mfDataSetNames", "data");
        // A null featureNames leaves this list empty, and the move below then drops any names set
        // before. Otherwise the array needs one string per feature, and a null among them is
        // refused before anything changes.
        std::vector<std::string> names;
        if (featureNames)
            for (int64_t j = 0; j < data->view.p; ++j) {
                if (featureNames[j] == nullptr)
                    invalid("mfDataSetNames: feature name " + std::to_string(j) + " is NULL");
                names.emplace_back(featureNames[j]);
            }
        data->view.featureNames = std::move(names);
        data->view.labelColumn = labelColumn ? labelColumn : "";
    });
}

// Writes defaults into a record of the size the caller was built with. There is no status to
// return: a null pointer or a size below the first version's leaves everything untouched, the
// thread's message included.
void mfParamsInitSize(mfParams* params, uint32_t size) {
    if (params == nullptr || size < MF_PARAMS_SIZE_V1) return;
    // The full record is filled in locally and then cut to the caller's size, so a field added
    // later needs a default here and no extra case for shorter records.
    mfParams r{};
    r.solver = MF_SOLVER_LINEARIZED;
    r.C = 1.0;
    r.tol = 0.0;
    r.gap = MF_GAP_DEFAULT;
    r.maxIter = kDefaultMaxIter;
    r.rho = 0.0;
    r.kernel = MF_KERNEL_RBF;
    r.gammaKind = MF_GAMMA_SCALE;
    r.gamma = 0.0;
    r.degree = 3;
    r.scale = MF_SCALE_STANDARD;
    r.coef0 = 0.0;
    r.bias = 1;
    r.threads = 0;
    r.polish = 1;
    r.kernelModel = 0;
    r.landmarkChoice = MF_LANDMARKS_PIVOTED;
    r.landmarks = MF_LANDMARKS_AUTO;
    r.seed = 0;
    r.classWeight = MF_CLASS_WEIGHT_NONE;
    r.probability = 0;
    r.nClassWeights = 0;
    r.classWeightLabels = nullptr;
    r.classWeightValues = nullptr;
    r.probabilitySeed = 0;
    std::memcpy(params, &r, std::min<size_t>(size, sizeof r));
    // Records what was really written. A caller with 120 bytes gets size 120; one with 200 bytes
    // gets size 184, and the bytes past that are not initialised.
    params->size = size < sizeof r ? size : static_cast<uint32_t>(sizeof r);
    done();
}

// The first version's entry: its callers' records end before polish.
void(mfParamsInit)(mfParams* params) { mfParamsInitSize(params, MF_PARAMS_SIZE_V1); }

// Checks the record, completes it with defaults, translates it by paramsOf and hands it to fit. A
// null warmStart means a start without an earlier model. The caller's model pointer is written at
// the end, so a failed fit leaves it unchanged.
int32_t mfTrain(const mfData* data, const mfParams* params, const mfModel* warmStart, mfModel** model) {
    return guarded([&] {
        needed(data, "mfTrain", "data");
        needed(params, "mfTrain", "params");
        needed(model, "mfTrain", "model");
        if (params->size < MF_PARAMS_SIZE_V1)
            invalid("mfTrain: params->size " + std::to_string(params->size) + " is below the first version's " +
                    std::to_string(MF_PARAMS_SIZE_V1) + " (call mfParamsInit)");
        // A shorter, earlier record: the fields it lacks keep their defaults.
        mfParams given;
        // The defaults must go in before the caller's bytes. A first-version record of 112 bytes
        // then overlays the fields up to polish, and polish keeps its default of 1. A record
        // longer than this one is read up to the size known here.
        mfParamsInitSize(&given, sizeof given);
        std::memcpy(&given, params, std::min<size_t>(params->size, sizeof given));
        const Params p = paramsOf(given);
        // Allocated before the fit, so once training has succeeded nothing is left to do but move
        // the result in and hand over the pointer.
        auto out = std::make_unique<mfModel>();
        out->model = fit(data->view, p, warmStart ? &warmStart->model : nullptr).model;
        *model = out.release();
    });
}

void mfModelFree(mfModel* model) { delete model; }

int32_t mfModelSave(const mfModel* model, const char* path) {
    return guarded([&] {
        needed(model, "mfModelSave", "model");
        needed(path, "mfModelSave", "path");
        writeModel(model->model, path);
    });
}

int32_t mfModelLoad(const char* path, mfModel** model) {
    return guarded([&] {
        needed(path, "mfModelLoad", "path");
        needed(model, "mfModelLoad", "model");
        auto out = std::make_unique<mfModel>();
        // If reading throws, the unique_ptr frees the half-made handle and the caller's pointer is
        // not written.
        out->model = readModel(path);
        *model = out.release();
    });
}

int32_t mfModelToText(const mfModel* model, char** text, uint64_t* length) {
    return guarded([&] {
        needed(model, "mfModelToText", "model");
        needed(text, "mfModelToText", "text");
        const std::string s = modelText(model->model);
        // Taken from malloc because the caller gives the block back through mfFree, which calls
        // free. The extra byte holds the terminator, which the reported length leaves out: a text
        // of 10 characters takes 11 bytes and reports 10. A null from malloc is thrown as
        // bad_alloc so that guarded returns MF_NO_MEMORY.
        char* block = static_cast<char*>(std::malloc(s.size() + 1));
        if (block == nullptr) throw std::bad_alloc();
        std::memcpy(block, s.data(), s.size());
        block[s.size()] = '\0';
        *text = block;
        // length is optional, since the block is terminated as well.
        if (length) *length = s.size();
    });
}

// The length decides where the text ends, so no terminator is needed. A null text is accepted with
// length 0 and is then left to parseModel to judge.
int32_t mfModelFromText(const char* text, uint64_t length, mfModel** model) {
    return guarded([&] {
        needed(model, "mfModelFromText", "model");
        if (length > 0) needed(text, "mfModelFromText", "text");
        auto out = std::make_unique<mfModel>();
        // Read where it lies: the text is not copied.
        out->model = parseModel(std::string_view(text ? text : "", static_cast<size_t>(length)), "model text");
        *model = out.release();
    });
}

// Meant for the block from mfModelToText. Handles are made with new and need their own free calls,
// which also run their destructors.
void mfFree(void* block) { std::free(block); }

int32_t mfModelGetInfo(const mfModel* model, mfModelInfo* info) {
    return guarded([&] {
        needed(model, "mfModelGetInfo", "model");
        checkRecord(info, MF_MODEL_INFO_SIZE_V1, "mfModelGetInfo", "info");
        const Model& m = model->model;
        // Collected in a full local record first; deliver then trims it to the caller's size, so
        // the assignments below need no test of which fields the caller has.
        mfModelInfo r{};
        r.solver = solverCode(m.solver);
        r.nFeatures = m.nFeatures;
        r.nClasses = static_cast<int64_t>(m.classes.size());
        r.nMachines = static_cast<int64_t>(m.machines.size());
        r.nTrain = m.nTrain;
        // A kernel model of the linear solvers keeps sample indices in support and no support
        // vectors to count, so the number comes from a different list there.
        // mfModelGetSupportIndices chooses its count by the same rule, and the two must agree for
        // a caller who sizes an array from nSupport.
        r.nSupport = static_cast<int64_t>(m.kernelModel ? m.support.size() : m.supportVectors.size());
        r.numericLabels = m.numericLabels ? 1 : 0;
        r.bias = m.bias ? 1 : 0;
        r.scaled = scaleCode(m.scaling.method);
        r.kernel = kernelCode(m.kernel.type);
        r.gamma = m.kernel.gamma;
        r.coef0 = m.kernel.coef0;
        r.degree = m.kernel.degree;
        r.autoRho = m.autoRho ? 1 : 0;
        r.C = m.C;
        r.tol = m.tol;
        r.gap = m.gap;
        r.maxIter = m.maxIter;
        r.rho = m.rho;
        r.polish = m.polish ? 1 : 0;
        r.kernelModel = m.kernelModel ? 1 : 0;
        r.landmarkChoice = m.landmarkRule.choice == LandmarkChoice::Uniform ? MF_LANDMARKS_UNIFORM
                                                                            : MF_LANDMARKS_PIVOTED;
        // This is the number of landmarks the model holds, not the count asked for in the
        // parameters, which may have been one of the special markers.
        r.nLandmarks = static_cast<int64_t>(m.landmarks.size());
        r.kernelTrace = m.kernelTrace;
        r.residualTrace = m.residualTrace;
        r.probability = m.probability ? 1 : 0;
        r.classWeight = m.classWeight.kind == ClassWeight::Kind::Balanced ? MF_CLASS_WEIGHT_BALANCED
                        : m.classWeight.kind == ClassWeight::Kind::Table  ? MF_CLASS_WEIGHT_TABLE
                                                                          : MF_CLASS_WEIGHT_NONE;
        r.sampleWeighted = m.sampleWeighted ? 1 : 0;
        deliver(info, r);
    });
}

// Returns a pointer into the model's own string, good while the model exists and is not to be
// freed by the caller. A null model or an index outside the classes gives null, with the reason in
// the thread's message, since there is no status to return.
const char* mfModelClassName(const mfModel* model, int64_t index) {
    if (model == nullptr || index < 0 || index >= static_cast<int64_t>(model->model.classes.size())) {
        refuse(MF_INVALID_ARGUMENT, "mfModelClassName: no such class");
        return nullptr;
    }
    done();
    return model->model.classes[static_cast<size_t>(index)].c_str();
}

// weights needs room for nClasses values, in the order of the class indices. A model that stores
// no weights reports 1.0 for each class, so the caller need not tell the two cases apart.
int32_t mfModelGetClassWeights(const mfModel* model, double* weights) {
    return guarded([&] {
        needed(model, "mfModelGetClassWeights", "model");
        needed(weights, "mfModelGetClassWeights", "weights");
        const Model& m = model->model;
        for (size_t k = 0; k < m.classes.size(); ++k)
            weights[k] = m.classWeights.empty() ? 1.0 : m.classWeights[k];
    });
}

int32_t mfModelGetSigmoids(const mfModel* model, double* A, double* B) {
    return guarded([&] {
        needed(model, "mfModelGetSigmoids", "model");
        const Model& m = model->model;
        // Refused rather than answered with unset numbers, as the machines' sigmoid values mean
        // something only in a model trained with probability.
        if (!m.probability) invalid("mfModelGetSigmoids: the model has no probability sigmoids");
        for (size_t c = 0; c < m.machines.size(); ++c) {
            // Either array may be null to skip it; one that is given needs a value per machine, in
            // machine order.
            if (A) A[c] = m.machines[c].sigmoidA;
            if (B) B[c] = m.machines[c].sigmoidB;
        }
    });
}

int32_t mfModelGetMachine(const mfModel* model, int64_t machine, mfMachineInfo* info) {
    return guarded([&] {
        needed(model, "mfModelGetMachine", "model");
        needed(info, "mfModelGetMachine", "info");
        const auto& ms = model->model.machines;
        // The index is compared as a signed number before it is cast to size_t; a negative one
        // would otherwise turn into a huge index. With 3 machines, 0 to 2 are accepted.
        if (machine < 0 || machine >= static_cast<int64_t>(ms.size()))
            invalid("mfModelGetMachine: machine " + std::to_string(machine) + " of " + std::to_string(ms.size()));
        checkRecord(info, MF_MACHINE_INFO_SIZE_V1, "mfModelGetMachine", "info");
        const Machine& mc = ms[static_cast<size_t>(machine)];
        mfMachineInfo r{};
        // The machine's status is put through parseFitStatus first, and the enumerator it yields
        // is cast as it is, so its numbers are part of the C interface.
        r.status = static_cast<int32_t>(parseFitStatus(mc.status));
        r.positiveClass = mc.positive;
        r.iterations = mc.iterations;
        r.objective = mc.objective;
        r.gap = mc.gap;
        r.rho = mc.rho;
        r.rhoChanges = mc.rhoChanges;
        r.polished = mc.polished ? 1 : 0;
        deliver(info, r);
    });
}

// Fills weights machine by machine, nFeatures values each: with 4 features, machine 2 starts at
// weights[8]. Either output may be null, so a caller can fetch the intercepts alone. A model with
// kernel coefficients is refused, because there is no weight per feature to give.
int32_t mfModelGetWeights(const mfModel* model, double* weights, double* intercepts) {
    return guarded([&] {
        needed(model, "mfModelGetWeights", "model");
        const Model& m = model->model;
        if (m.solver == Solver::Kernel || m.kernelModel)
            invalid("mfModelGetWeights: a kernel model has no weights on the features (mfModelGetLandmarks)");
        const size_t p = static_cast<size_t>(m.nFeatures);
        for (size_t c = 0; c < m.machines.size(); ++c) {
            if (weights) std::copy(m.machines[c].weights.begin(), m.machines[c].weights.end(), weights + c * p);
            if (intercepts) intercepts[c] = m.machines[c].intercept;
        }
    });
}

// Any of the three outputs may be null. vectors receives one row of nFeatures values per support
// vector, and coefficients one row per machine, as long as the number of support vectors. This
// serves the kernel solver alone; the other solvers are refused with a message that points a
// kernel model to its landmarks.
int32_t mfModelGetSupport(const mfModel* model, double* vectors, double* coefficients, int64_t* indices) {
    return guarded([&] {
        needed(model, "mfModelGetSupport", "model");
        const Model& m = model->model;
        if (m.solver != Solver::Kernel)
            invalid(m.kernelModel ? "mfModelGetSupport: a kernel model of the linear solvers keeps landmarks, not "
                                    "support vectors (mfModelGetLandmarks, mfModelGetSupportIndices)"
                                  : "mfModelGetSupport: a linear model has no support vectors");
        const size_t p = static_cast<size_t>(m.nFeatures), nsv = m.supportVectors.size();
        for (size_t r = 0; r < nsv; ++r) {
            if (vectors) std::copy(m.supportVectors[r].begin(), m.supportVectors[r].end(), vectors + r * p);
            // The training indices are given when the model has one for each support vector. If
            // the two lists differ in length they cannot be matched up, and -1 stands in each
            // place.
            if (indices) indices[r] = m.support.size() == nsv ? m.support[r] : -1;
        }
        // With 5 support vectors, machine 1 fills coefficients[5] to coefficients[9].
        if (coefficients)
            for (size_t c = 0; c < m.machines.size(); ++c)
                std::copy(m.machines[c].coefficients.begin(), m.machines[c].coefficients.end(),
                          coefficients + c * nsv);
    });
}

// The counterpart of mfModelGetSupport for kernel models of the linear solvers, with the same
// layout: rows of nFeatures values, then one row of coefficients per machine. With 20 landmarks,
// machine 3 starts at coefficients[60]. All four outputs are optional, and nLandmarks from
// mfModelGetInfo gives the length to reserve.
int32_t mfModelGetLandmarks(const mfModel* model, double* vectors, double* coefficients, double* intercepts,
                            int64_t* indices) {
    return guarded([&] {
        needed(model, "mfModelGetLandmarks", "model");
        const Model& m = model->model;
        if (!m.kernelModel)
            invalid("mfModelGetLandmarks: only a kernel model of the linear solvers has landmarks");
        const size_t p = static_cast<size_t>(m.nFeatures), count = m.landmarks.size();
        for (size_t r = 0; r < count; ++r) {
            if (vectors) std::copy(m.landmarkVectors[r].begin(), m.landmarkVectors[r].end(), vectors + r * p);
            if (indices) indices[r] = m.landmarks[r];
        }
        for (size_t c = 0; c < m.machines.size(); ++c) {
            if (coefficients)
                std::copy(m.machines[c].coefficients.begin(), m.machines[c].coefficients.end(),
                          coefficients + c * count);
            if (intercepts) intercepts[c] = m.machines[c].intercept;
        }
    });
}

int32_t mfModelGetSupportIndices(const mfModel* model, int64_t* indices) {
    return guarded([&] {
        needed(model, "mfModelGetSupportIndices", "model");
        const Model& m = model->model;
        if (m.solver != Solver::Kernel && !m.kernelModel)
            invalid("mfModelGetSupportIndices: a linear model has no support vectors");
        // For a kernel model the count is the length of support itself, so the loop below gives
        // real indices. For the kernel solver it is the number of support vectors, and -1 is
        // written where the model has no index list of that length.
        const size_t count = m.kernelModel ? m.support.size() : m.supportVectors.size();
        if (count > 0) needed(indices, "mfModelGetSupportIndices", "indices");
        for (size_t r = 0; r < count; ++r) indices[r] = m.support.size() == count ? m.support[r] : -1;
    });
}

// Evaluates the whole data set into a local vector and copies it out at the end, so a failure
// writes nothing to values. The caller's array must have room for all the values decisionValues
// returns for this data and model.
int32_t mfDecisionValues(const mfModel* model, const mfData* data, int32_t threads, double* values) {
    return guarded([&] {
        needed(model, "mfDecisionValues", "model");
        needed(data, "mfDecisionValues", "data");
        if (threads < 0) invalid("mfDecisionValues: threads " + std::to_string(threads) + " is negative");
        // Empty data needs no output array, so null is accepted there.
        if (data->view.n > 0) needed(values, "mfDecisionValues", "values");
        const std::vector<double> f = decisionValues(model->model, data->view, resolveThreads(threads));
        std::copy(f.begin(), f.end(), values);
    });
}

int32_t mfPredictProbability(const mfModel* model, const mfData* data, int32_t threads, double* probabilities) {
    return guarded([&] {
        needed(model, "mfPredictProbability", "model");
        needed(data, "mfPredictProbability", "data");
        if (threads < 0) invalid("mfPredictProbability: threads " + std::to_string(threads) + " is negative");
        // Tested before the decision values are computed, so a model without sigmoids is refused
        // without the cost of evaluating the data.
        if (!model->model.probability)
            invalid("mfPredictProbability: the model has no probability sigmoids (train with probability set)");
        if (data->view.n > 0) needed(probabilities, "mfPredictProbability", "probabilities");
        // Two stages: the machines' decision values come first, and the sigmoids then turn them
        // into probabilities. The second stage takes the sample count because the vector f alone
        // does not say how it splits into samples.
        const std::vector<double> f = decisionValues(model->model, data->view, resolveThreads(threads));
        const std::vector<double> p = predictProbabilities(model->model, f, data->view.n);
        std::copy(p.begin(), p.end(), probabilities);
    });
}

int32_t mfPredict(const mfModel* model, const mfData* data, int32_t threads, int64_t* classes) {
    return guarded([&] {
        needed(model, "mfPredict", "model");
        needed(data, "mfPredict", "data");
        if (threads < 0) invalid("mfPredict: threads " + std::to_string(threads) + " is negative");
        if (data->view.n > 0) needed(classes, "mfPredict", "classes");
        // Predicts from the same decision values that mfDecisionValues returns, so the two calls
        // rest on one computation.
        const std::vector<double> f = decisionValues(model->model, data->view, resolveThreads(threads));
        const std::vector<int32_t> pred = predictClasses(model->model, f, data->view.n);
        // The core's 32-bit class numbers are widened to the 64-bit ones of the interface, one
        // element at a time.
        for (size_t i = 0; i < pred.size(); ++i) classes[i] = pred[i];
    });
}

int32_t mfShardCreate(const mfData* data, int32_t bias, mfShard** shard) {
    return guarded([&] {
        needed(data, "mfShardCreate", "data");
        needed(shard, "mfShardCreate", "shard");
        // The shard is built in full from the view, under the unique_ptr. If that throws, the
        // caller's pointer keeps its old value. bias is read as a yes or no.
        auto out = std::make_unique<mfShard>(data->view, bias != 0);
        *shard = out.release();
    });
}

void mfShardFree(mfShard* shard) { delete shard; }

int32_t mfShardGetInfo(const mfShard* shard, mfShardInfo* info) {
    return guarded([&] {
        needed(shard, "mfShardGetInfo", "shard");
        checkRecord(info, MF_SHARD_INFO_SIZE_V1, "mfShardGetInfo", "info");
        const Shard& s = shard->shard;
        mfShardInfo r{};
        r.bias = s.bias ? 1 : 0;
        r.nSample = s.n;
        r.nFeatures = s.p;
        // nColumns is the length of a shard's weight vector, the P of the consensus calls, whereas
        // nFeatures counts the data's own columns. Arrays passed to mfShardRound and
        // mfShardEvaluate are sized by nColumns.
        r.nColumns = s.P;
        r.nClasses = static_cast<int64_t>(s.classes.names.size());
        r.numericLabels = s.classes.numeric ? 1 : 0;
        r.lambdaMax = s.lambdaMax;
        deliver(info, r);
    });
}

// The returned pointer leads into the shard and is good while the shard exists. Failure gives null
// and a message, as in mfModelClassName.
const char* mfShardClassName(const mfShard* shard, int64_t index) {
    if (shard == nullptr || index < 0 || index >= static_cast<int64_t>(shard->shard.classes.names.size())) {
        refuse(MF_INVALID_ARGUMENT, "mfShardClassName: no such class");
        return nullptr;
    }
    done();
    return shard->shard.classes.names[static_cast<size_t>(index)].c_str();
}

// Writes the shard's features as a dense column-major array of nSample x nFeatures values,
// whichever way the shard stores them. With 4 samples, sample 1 of feature 2 lands in x[1 + 4 * 2]
// = x[9].
int32_t mfShardGetFeatures(const mfShard* shard, double* x) {
    return guarded([&] {
        needed(shard, "mfShardGetFeatures", "shard");
        const Shard& s = shard->shard;
        if (s.n * s.p > 0) needed(x, "mfShardGetFeatures", "x");
        if (!s.sparse()) {
            // The copy stops after the first p columns, so whatever Z holds beyond them is not
            // handed out.
            std::copy(s.Z.begin(), s.Z.begin() + s.n * s.p, x);
            return;
        }
        // A sparse row names just its stored entries, so the others have to be zeroed beforehand.
        std::fill(x, x + s.n * s.p, 0.0);
        const Csr& Z = s.sparseZ;
        for (int64_t i = 0; i < s.n; ++i)
            for (int64_t k = Z.start[static_cast<size_t>(i)]; k < Z.start[static_cast<size_t>(i + 1)]; ++k)
                if (const int64_t j = Z.column[static_cast<size_t>(k)]; j < s.p)
                    x[i + s.n * j] = Z.value[static_cast<size_t>(k)];
    });
}

// Runs one local solve of a shard and carries its state from round to round through the caller's
// arrays. state, innerRho and rhoChanges are read in a warm round alone but written after each
// successful one, so a first call with warm = 0 may pass them uninitialised and the next can pass
// them back unchanged.
int32_t mfShardRound(const mfShard* shard, const char* positive, double C, int64_t nShards, double rho,
                     const double* center, int64_t innerIter, double innerTol, int32_t warm, double* state,
                     double* innerRho, int32_t* rhoChanges, double* w, int64_t* iterations) {
    return guarded([&] {
        const char* call = "mfShardRound";
        needed(shard, call, "shard");
        needed(positive, call, "positive");
        needed(center, call, "center");
        needed(state, call, "state");
        needed(innerRho, call, "innerRho");
        needed(rhoChanges, call, "rhoChanges");
        needed(w, call, "w");
        needed(iterations, call, "iterations");
        positiveFinite(C, call, "C");
        atLeastOne(nShards, call, "nShards");
        positiveFinite(rho, call, "rho");
        atLeastOne(innerIter, call, "innerIter");
        nonNegativeFinite(innerTol, call, "innerTol");
        const Shard& s = shard->shard;
        ShardCarry carry;
        carry.warm = warm != 0;
        // What the caller carries over is checked just when it is used; in a cold round these
        // numbers may be anything.
        if (carry.warm) {
            positiveFinite(*innerRho, call, "innerRho");
            if (*rhoChanges < 0) invalid(std::string(call) + ": rhoChanges is negative");
            // The length depends on the shard's samples and columns, so a state can go back only
            // to a shard of the same shape. The solve works on this copy.
            carry.state.assign(state, state + MARGINFIT_LINEAR_STATE_LENGTH(s.n, s.P));
            carry.rho = *innerRho;
            carry.changes = *rhoChanges;
        }
        RoundSettings settings;
        settings.C = C;
        settings.N = nShards;
        settings.rho = rho;
        settings.innerIter = innerIter;
        settings.innerTol = innerTol;
        std::vector<double> weights;
        int64_t count = 0;
        shardRound(s, positiveOf(s, positive), settings, center, carry, weights, count);
        // Nothing of the caller's is written before shardRound has returned, so after a failure
        // the same round can be repeated from the old state. w receives the weights and must have
        // room for nColumns values.
        std::copy(carry.state.begin(), carry.state.end(), state);
        *innerRho = carry.rho;
        *rhoChanges = carry.changes;
        std::copy(weights.begin(), weights.end(), w);
        *iterations = count;
    });
}

// Gives one shard's share of the objective and the dual for the weights z and the state of a
// round: hinge, alphaSum and a vector v of nColumns values. mfConsensusObjective takes these from
// the shards together. innerRho should be the one mfShardRound returned with that state.
int32_t mfShardEvaluate(const mfShard* shard, const char* positive, double C, const double* z, const double* state,
                        double innerRho, double* hinge, double* alphaSum, double* v) {
    return guarded([&] {
        const char* call = "mfShardEvaluate";
        needed(shard, call, "shard");
        needed(positive, call, "positive");
        needed(z, call, "z");
        needed(state, call, "state");
        needed(hinge, call, "hinge");
        needed(alphaSum, call, "alphaSum");
        needed(v, call, "v");
        positiveFinite(C, call, "C");
        positiveFinite(innerRho, call, "innerRho");
        const Shard& s = shard->shard;
        // Results go to locals first, so the caller's three outputs change together or not at all.
        double h = 0, a = 0;
        std::vector<double> parts(static_cast<size_t>(s.P));
        shardEvaluate(s, positiveOf(s, positive), C, z, state, innerRho, h, a, parts.data());
        *hinge = h;
        *alphaSum = a;
        std::copy(parts.begin(), parts.end(), v);
    });
}

// A starting value for rho from C and the number of shards, which can then be passed to
// mfShardRound and mfConsensusStep.
int32_t mfConsensusRho(double C, int64_t nShards, double* rho) {
    return guarded([&] {
        needed(rho, "mfConsensusRho", "rho");
        positiveFinite(C, "mfConsensusRho", "C");
        atLeastOne(nShards, "mfConsensusRho", "nShards");
        *rho = consensusRho(C, nShards);
    });
}

// One consensus update with a fixed rho. W, U and centers hold nShards rows of P values, z a
// single row. U and z are read and replaced, W is read alone, and centers may be null if the
// caller does not want them. report must have its size set before the call.
int32_t mfConsensusStep(int64_t nShards, int64_t P, const double* W, double* U, double* z, double rho, double tol,
                        double* centers, mfConsensusReport* report) {
    return guarded([&] {
        const char* call = "mfConsensusStep";
        needed(W, call, "W");
        needed(U, call, "U");
        needed(z, call, "z");
        needed(report, call, "report");
        atLeastOne(nShards, call, "nShards");
        atLeastOne(P, call, "P");
        positiveFinite(rho, call, "rho");
        nonNegativeFinite(tol, call, "tol");
        checkRecord(report, MF_CONSENSUS_REPORT_SIZE_V1, call, "report");
        // P is at least 1 here, so the division is defined. The bound keeps nShards * P, and its
        // size in bytes as doubles, within 64 bits before the product is formed.
        if (nShards > std::numeric_limits<int64_t>::max() / 8 / P)
            invalid(std::string(call) + ": nShards x P values overflow");
        // Into copies first, so that a failure writes nothing.
        const size_t NP = static_cast<size_t>(nShards * P);
        // c stays empty when no centers are wanted, and the core then gets a null pointer instead
        // of an array.
        std::vector<double> u(U, U + NP), next(z, z + P), c(centers ? NP : 0);
        const Residuals r = consensusStep(nShards, P, W, u.data(), next.data(), rho, tol,
                                          centers ? c.data() : nullptr);
        std::copy(u.begin(), u.end(), U);
        std::copy(next.begin(), next.end(), z);
        if (centers) std::copy(c.begin(), c.end(), centers);
        deliver(report, consensusReport(r));
    });
}

// Combines the shards' results from mfShardEvaluate: hinge and alphaSum have one value per shard,
// in the same shard order as v. The three answers are computed into locals and handed over
// together.
int32_t mfConsensusObjective(int64_t nShards, int64_t P, const double* hinge, const double* alphaSum,
                             const double* v, const double* z, double C, double* objective, double* dual,
                             double* gap) {
    return guarded([&] {
        const char* call = "mfConsensusObjective";
        needed(hinge, call, "hinge");
        needed(alphaSum, call, "alphaSum");
        needed(v, call, "v");
        needed(z, call, "z");
        needed(objective, call, "objective");
        needed(dual, call, "dual");
        needed(gap, call, "gap");
        atLeastOne(nShards, call, "nShards");
        atLeastOne(P, call, "P");
        positiveFinite(C, call, "C");
        double o = 0, d = 0, g = 0;
        consensusObjective(nShards, P, hinge, alphaSum, v, z, C, o, d, g);
        *objective = o;
        *dual = d;
        *gap = g;
    });
}

// Decides after a gap has been measured whether the run is done or has to go on with tighter
// tolerances. tightenings, tol and innerTol are read, passed to the core as copies and written
// back, so the caller keeps them between calls.
int32_t mfConsensusTighten(double gap, double gapTarget, int32_t* tightenings, double* tol, double* innerTol,
                           int32_t* done) {
    return guarded([&] {
        const char* call = "mfConsensusTighten";
        needed(tightenings, call, "tightenings");
        needed(tol, call, "tol");
        needed(innerTol, call, "innerTol");
        // Inside this function the name done is the caller's pointer and hides the helper that
        // clears the message; guarded is defined outside and still calls the helper.
        needed(done, call, "done");
        // The negated comparison refuses NaN along with negative numbers, while a target of 0 is
        // allowed. gap itself is passed on without a check.
        if (!(gapTarget >= 0.0))
            invalid(std::string(call) + ": gapTarget must not be negative or NaN, got " + formatNumber(gapTarget));
        if (*tightenings < 0) invalid(std::string(call) + ": tightenings is negative");
        int count = *tightenings;
        double t = *tol, inner = *innerTol;
        const bool finished = consensusTighten(gap, gapTarget, count, t, inner);
        *tightenings = count;
        *tol = t;
        *innerTol = inner;
        *done = finished ? 1 : 0;
    });
}

// Starts a penalty that lives across steps, for mfConsensusStepAdaptive. Its shard count and
// columns are fixed here, and the later calls take the array lengths from it instead of from
// arguments.
int32_t mfConsensusPenaltyCreate(int64_t nShards, int64_t P, double rho, mfConsensusPenalty** penalty) {
    return guarded([&] {
        const char* call = "mfConsensusPenaltyCreate";
        needed(penalty, call, "penalty");
        atLeastOne(nShards, call, "nShards");
        atLeastOne(P, call, "P");
        positiveFinite(rho, call, "rho");
        if (nShards > std::numeric_limits<int64_t>::max() / 8 / P)
            invalid(std::string(call) + ": nShards x P values overflow");
        *penalty = std::make_unique<mfConsensusPenalty>(nShards, P, rho).release();
    });
}

void mfConsensusPenaltyFree(mfConsensusPenalty* penalty) { delete penalty; }

int32_t mfConsensusPenaltyGet(const mfConsensusPenalty* penalty, double* rho, int32_t* changes) {
    return guarded([&] {
        const char* call = "mfConsensusPenaltyGet";
        needed(penalty, call, "penalty");
        needed(rho, call, "rho");
        const ConsensusPenalty& p = penalty->penalty;
        // The core's list sets the length, so rho must have room for all of it; changes is
        // optional and is filled from a list of its own.
        std::copy(p.rho.begin(), p.rho.end(), rho);
        if (changes) std::copy(p.changes.begin(), p.changes.end(), changes);
    });
}

// Like mfConsensusStep, but the rho values come from the penalty handle, which the step may also
// change. The caller's W, U and centers must have the shape the handle was created with, as there
// is no argument to compare it against.
int32_t mfConsensusStepAdaptive(mfConsensusPenalty* penalty, const double* W, double* U, double* z, double tol,
                                double* centers, mfConsensusReport* report) {
    return guarded([&] {
        const char* call = "mfConsensusStepAdaptive";
        needed(penalty, call, "penalty");
        needed(W, call, "W");
        needed(U, call, "U");
        needed(z, call, "z");
        needed(report, call, "report");
        nonNegativeFinite(tol, call, "tol");
        checkRecord(report, MF_CONSENSUS_REPORT_SIZE_V1, call, "report");
        // On copies, penalty included, so that a failure changes nothing.
        ConsensusPenalty p = penalty->penalty;
        const size_t NP = static_cast<size_t>(p.N * p.P);
        std::vector<double> u(U, U + NP), next(z, z + p.P), c(centers ? NP : 0);
        const Residuals r = p.step(W, u.data(), next.data(), tol, centers ? c.data() : nullptr);
        // Committed after the step has succeeded. Had the step worked on the handle directly, a
        // failure could leave new penalties beside the caller's old U and z, and the two belong
        // together.
        penalty->penalty = std::move(p);
        std::copy(u.begin(), u.end(), U);
        std::copy(next.begin(), next.end(), z);
        if (centers) std::copy(c.begin(), c.end(), centers);
        deliver(report, consensusReport(r));
    });
}

}  // extern "C"

// Begins the polish on a shard: from the state of its last round it derives the free samples,
// their rows and alphas, and the base vector. The number of free samples is not known in advance,
// so the caller offers a capacity and learns the true count from nFree.
int32_t mfShardPolishStart(const mfShard* shard, const char* positive, double C, const double* state,
                           double innerRho, int64_t capacity, int64_t* nFree, int64_t* indices, double* rows,
                           double* alpha, double* base) {
    return guarded([&] {
        const char* call = "mfShardPolishStart";
        needed(shard, call, "shard");
        needed(positive, call, "positive");
        needed(state, call, "state");
        needed(nFree, call, "nFree");
        needed(base, call, "base");
        positiveFinite(C, call, "C");
        positiveFinite(innerRho, call, "innerRho");
        if (capacity < 0) invalid(std::string(call) + ": capacity must not be negative");
        if (capacity > 0) {
            needed(indices, call, "indices");
            needed(rows, call, "rows");
            needed(alpha, call, "alpha");
        }
        const Shard& s = shard->shard;
        const PolishStart start = shardPolishStart(s, positiveOf(s, positive), C, state, innerRho);
        const int64_t k = static_cast<int64_t>(start.free.size());
        // All or nothing: with capacity 10 and 14 free samples, the three arrays stay untouched
        // and nFree says 14, so the caller can come back with more room. base is written in both
        // cases, since its length does not depend on the count.
        if (k <= capacity) {
            std::copy(start.free.begin(), start.free.end(), indices);
            std::copy(start.rows.begin(), start.rows.end(), rows);
            std::copy(start.alpha.begin(), start.alpha.end(), alpha);
        }
        *nFree = k;
        std::copy(start.base.begin(), start.base.end(), base);
    });
}

// Judges the polished weights w on one shard, given the alphas of its free samples. It returns the
// sums and vectors that mfPolishCertify needs, and up to maxViolators samples that
// mfPolishAddViolators can take in. Passing maxViolators 0 asks for the figures alone, and the
// four violator arrays may then be null.
int32_t mfShardPolishEvaluate(const mfShard* shard, const char* positive, double C, const double* state,
                              double innerRho, const double* w, int64_t nFree, const int64_t* freeIndices,
                              const double* freeAlpha, int64_t maxViolators, double* sums, double* v,
                              double* impliedV, int64_t* totalViolators, int64_t* violators, double* violation,
                              double* bound, double* rows) {
    return guarded([&] {
        const char* call = "mfShardPolishEvaluate";
        needed(shard, call, "shard");
        needed(positive, call, "positive");
        needed(state, call, "state");
        needed(w, call, "w");
        needed(sums, call, "sums");
        needed(v, call, "v");
        needed(impliedV, call, "impliedV");
        needed(totalViolators, call, "totalViolators");
        positiveFinite(C, call, "C");
        positiveFinite(innerRho, call, "innerRho");
        if (nFree < 0 || maxViolators < 0)
            invalid(std::string(call) + ": nFree and maxViolators must not be negative");
        if (nFree > 0) {
            needed(freeIndices, call, "freeIndices");
            needed(freeAlpha, call, "freeAlpha");
        }
        if (maxViolators > 0) {
            needed(violators, call, "violators");
            needed(violation, call, "violation");
            needed(bound, call, "bound");
            needed(rows, call, "rows");
        }
        const Shard& s = shard->shard;
        // One mark per sample, to find an index given twice; a repeated sample would bring two
        // alphas for the same row.
        std::vector<char> seen(static_cast<size_t>(s.n), 0);
        for (int64_t k = 0; k < nFree; ++k) {
            const int64_t i = freeIndices[k];
            // The range test stands before the lookup in seen, and || stops at the first true
            // part, so seen is not read out of bounds.
            if (i < 0 || i >= s.n || seen[static_cast<size_t>(i)])
                invalid(std::string(call) + ": free index " + std::to_string(i) + " is out of range or repeated");
            seen[static_cast<size_t>(i)] = 1;
            // The upper limit follows the sample's weight: with C = 2 and a factor of 0.5, alpha
            // may go up to 1. A shard without factors uses C itself.
            const double box = s.factors.empty() ? C : C * s.factors[static_cast<size_t>(i)];
            // Negating the whole range test makes a NaN alpha fail it. Both ends are allowed, so 0
            // and the limit itself pass.
            if (!(freeAlpha[k] >= 0.0 && freeAlpha[k] <= box))
                invalid(std::string(call) + ": free alpha " + formatNumber(freeAlpha[k]) + " is outside [0, C]" +
                        (s.factors.empty() ? "" : " (C times the sample's weight)"));
        }
        const PolishParts p = shardPolishEvaluate(s, positiveOf(s, positive), C, state, innerRho, w,
                                                  std::vector<int64_t>(freeIndices, freeIndices + nFree),
                                                  std::vector<double>(freeAlpha, freeAlpha + nFree), maxViolators);
        // This order, hinge, alphaSum, impliedSum, is the one partsOf reads back, three numbers
        // per shard; the two must change together.
        sums[0] = p.hinge;
        sums[1] = p.alphaSum;
        sums[2] = p.impliedSum;
        std::copy(p.v.begin(), p.v.end(), v);
        std::copy(p.impliedV.begin(), p.impliedV.end(), impliedV);
        *totalViolators = p.violatorsTotal;
        // The lengths come from what the core returned under maxViolators, whereas totalViolators
        // tells how many there were in all and can be larger.
        std::copy(p.violators.begin(), p.violators.end(), violators);
        std::copy(p.violation.begin(), p.violation.end(), violation);
        std::copy(p.bound.begin(), p.bound.end(), bound);
        std::copy(p.rows.begin(), p.rows.end(), rows);
    });
}

// Creates the coordinator's side of the polish. The usual course is to add each shard's start,
// solve for w, have the shards evaluate it, certify the result and, if the gap is still too large,
// add violators and solve again.
int32_t mfPolishCreate(int64_t nShards, int64_t P, int64_t nSamples, double C, mfPolish** polish) {
    return guarded([&] {
        const char* call = "mfPolishCreate";
        needed(polish, call, "polish");
        if (nShards < 1 || P < 1 || nSamples < 1)
            invalid(std::string(call) + ": nShards, P and nSamples must be at least 1");
        positiveFinite(C, call, "C");
        *polish = new mfPolish(nShards, P, nSamples, C);
    });
}

void mfPolishFree(mfPolish* polish) { delete polish; }

// Gives the coordinator the sample weights of one shard. They must be strictly positive and
// finite, so a zero weight is refused, and the message names the first offending position.
int32_t mfPolishSetShardWeights(mfPolish* polish, int64_t shard, int64_t nSample, const double* weights) {
    return guarded([&] {
        const char* call = "mfPolishSetShardWeights";
        needed(polish, call, "polish");
        ConsensusPolish& d = polish->polish;
        if (shard < 0 || shard >= d.shards())
            invalid(std::string(call) + ": shard " + std::to_string(shard) + " is out of range");
        if (nSample < 0) invalid(std::string(call) + ": nSample must not be negative");
        if (nSample > 0) needed(weights, call, "weights");
        for (int64_t i = 0; i < nSample; ++i)
            if (!(weights[i] > 0.0) || !std::isfinite(weights[i]))
                invalid(std::string(call) + ": weight " + std::to_string(i) + " is " + formatNumber(weights[i]) +
                        ", not a positive number");
        // The weights are copied into a vector of their own, so the caller's array can go after
        // the call.
        d.setWeights(shard, std::vector<double>(weights, weights + nSample));
    });
}

// Takes what mfShardPolishStart produced for a shard. rows holds nFree rows of P values and base
// has P values, with P fixed when the polish was created. With nFree 0 the three sample arrays may
// be null, but base is still needed.
int32_t mfPolishAddShard(mfPolish* polish, int64_t shard, int64_t nFree, const int64_t* indices,
                         const double* rows, const double* alpha, const double* base) {
    return guarded([&] {
        const char* call = "mfPolishAddShard";
        needed(polish, call, "polish");
        needed(base, call, "base");
        ConsensusPolish& d = polish->polish;
        if (shard < 0 || shard >= d.shards())
            invalid(std::string(call) + ": shard " + std::to_string(shard) + " is out of range");
        if (nFree < 0) invalid(std::string(call) + ": nFree must not be negative");
        if (nFree > 0) {
            needed(indices, call, "indices");
            needed(rows, call, "rows");
            needed(alpha, call, "alpha");
        }
        const int64_t P = d.columns();
        PolishStart start;
        start.free.assign(indices, indices + nFree);
        // Rows lie one after another: with P = 3 and two free samples, six values are copied, the
        // second sample's from rows[3] on.
        start.rows.assign(rows, rows + nFree * P);
        start.alpha.assign(alpha, alpha + nFree);
        start.base.assign(base, base + P);
        d.addShard(shard, start);
    });
}

int32_t mfPolishSolve(mfPolish* polish, double* w) {
    return guarded([&] {
        needed(polish, "mfPolishSolve", "polish");
        needed(w, "mfPolishSolve", "w");
        // w is passed to the core as it is, without a local copy in between, and the shards are
        // given this w for their evaluation.
        polish->polish.solve(w);
    });
}

// Hands back a shard's free samples and their alphas, in matching order, for
// mfShardPolishEvaluate. The capacity works as in mfShardPolishStart: too small a one leaves both
// arrays untouched, and nFree still gives the count needed.
int32_t mfPolishShardFree(const mfPolish* polish, int64_t shard, int64_t capacity, int64_t* nFree,
                          int64_t* indices, double* alpha) {
    return guarded([&] {
        const char* call = "mfPolishShardFree";
        needed(polish, call, "polish");
        needed(nFree, call, "nFree");
        const ConsensusPolish& d = polish->polish;
        if (shard < 0 || shard >= d.shards())
            invalid(std::string(call) + ": shard " + std::to_string(shard) + " is out of range");
        if (capacity < 0) invalid(std::string(call) + ": capacity must not be negative");
        if (capacity > 0) {
            needed(indices, call, "indices");
            needed(alpha, call, "alpha");
        }
        const auto& free = d.freeOf(shard);
        const auto& a = d.alphaOf(shard);
        const int64_t k = static_cast<int64_t>(free.size());
        if (k <= capacity) {
            std::copy(free.begin(), free.end(), indices);
            std::copy(a.begin(), a.end(), alpha);
        }
        *nFree = k;
    });
}

namespace {

// Splits the flat arrays gathered from the shards into one record per shard. Shard 2 takes sums[6]
// to sums[8], and its vectors start at 2 * P. A null array leaves its fields at their defaults,
// and the violator fields are not filled here at all.
std::vector<PolishParts> partsOf(const ConsensusPolish& d, const double* sums, const double* v,
                                 const double* impliedV) {
    const int64_t N = d.shards(), P = d.columns();
    std::vector<PolishParts> parts(static_cast<size_t>(N));
    for (int64_t i = 0; i < N; ++i) {
        PolishParts& p = parts[static_cast<size_t>(i)];
        if (sums) {
            p.hinge = sums[3 * i];
            p.alphaSum = sums[3 * i + 1];
            p.impliedSum = sums[3 * i + 2];
        }
        if (v) p.v.assign(v + i * P, v + (i + 1) * P);
        if (impliedV) p.impliedV.assign(impliedV + i * P, impliedV + (i + 1) * P);
    }
    return parts;
}

}  // namespace

// Computes the objective, the dual and their gap for w from what mfShardPolishEvaluate returned
// for the shards. The arrays must be put together in shard order and cover all shards of the
// handle. The handle is const, so certifying does not alter the polish.
int32_t mfPolishCertify(const mfPolish* polish, const double* sums, const double* v, const double* impliedV,
                        const double* w, double* objective, double* dual, double* gap) {
    return guarded([&] {
        const char* call = "mfPolishCertify";
        needed(polish, call, "polish");
        needed(sums, call, "sums");
        needed(v, call, "v");
        needed(impliedV, call, "impliedV");
        needed(w, call, "w");
        needed(objective, call, "objective");
        needed(dual, call, "dual");
        needed(gap, call, "gap");
        const ConsensusPolish& d = polish->polish;
        const Certificate c = d.certify(partsOf(d, sums, v, impliedV), w);
        *objective = c.primal;
        *dual = c.dual;
        *gap = c.gap;
    });
}

// Adds the samples the shards reported as violators to the polish and tells through added what
// addViolators returned. The violators of all shards are packed without gaps, in shard order, so
// the counts in nViolators are what separates them.
int32_t mfPolishAddViolators(mfPolish* polish, const int64_t* nViolators, const int64_t* totalViolators,
                             const int64_t* violators, const double* violation, const double* bound,
                             const double* rows, int64_t* added) {
    return guarded([&] {
        const char* call = "mfPolishAddViolators";
        needed(polish, call, "polish");
        needed(nViolators, call, "nViolators");
        needed(totalViolators, call, "totalViolators");
        needed(added, call, "added");
        ConsensusPolish& d = polish->polish;
        const int64_t N = d.shards(), P = d.columns();
        std::vector<PolishParts> parts(static_cast<size_t>(N));
        int64_t at = 0;
        for (int64_t i = 0; i < N; ++i) {
            if (nViolators[i] < 0 || totalViolators[i] < 0) invalid(std::string(call) + ": a negative count");
            const int64_t m = nViolators[i];
            // Asked for shard by shard, so the four arrays may be null when no shard has a
            // violator to give.
            if (m > 0) {
                needed(violators, call, "violators");
                needed(violation, call, "violation");
                needed(bound, call, "bound");
                needed(rows, call, "rows");
            }
            PolishParts& p = parts[static_cast<size_t>(i)];
            // The total is kept beside the delivered list, because a shard may have found more
            // violators than it was allowed to send.
            p.violatorsTotal = totalViolators[i];
            p.violators.assign(violators + at, violators + at + m);
            p.violation.assign(violation + at, violation + at + m);
            p.bound.assign(bound + at, bound + at + m);
            p.rows.assign(rows + at * P, rows + (at + m) * P);
            // With counts 2, 0 and 3, the shards start at 0, 2 and 2, and the third one's rows
            // start at 2 * P. A wrong count would shift the data of the shards after it.
            at += m;
        }
        *added = d.addViolators(parts);
    });
}
