// Runs the three solvers, through their extended entry points with a bounded maxIter,
// on small problems drawn from the byte stream: consistent ones (Dt = (diag(y) X)^T,
// a Gram kernel, a large enough mu) and arbitrary ones (NaN, infinities, subnormals,
// huge values, zero and negative counts, any mode and scalars), with a monitor, warm
// starts, final states, a proximal centre, sample weights (valid or not, read or beyond
// a first-version record) and failing workspace allocations mixed in.
//
// Checked on every call:
//   - no access outside result and finalState: both sit between poisoned guard zones,
//     every input array is its own exact-size block, and an array of a count that is
//     not positive is a poisoned address;
//   - inputs unchanged; result and finalState written exactly when the report says so;
//   - a weight that is not positive and finite refused, when the record has the field;
//   - return value, status and iteration count agree; maxIter is honoured; the
//     monitor sees rising iteration numbers and one closing call;
//   - every workspace block released exactly once, whatever allocation failed;
//   - no message while counts are positive and memory suffices;
//   - the same bits on every kernel path, from the plain entry point when the
//     extended one converged, and from a solve split in two by a warm start.
// A broken expectation prints what was seen and aborts, so libFuzzer keeps the input.
#include <fuzzer/FuzzedDataProvider.h>
#include <sanitizer/asan_interface.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "linalg/kernels/dispatch.h"
#include "marginfit.h"
#include "solvers/common.h"

namespace {

using marginfit::kernels::Path;

// What fail() prints besides its message, so a finding can be reproduced by hand.
std::string (*describeCurrent)() = nullptr;

[[noreturn]] void fail(const char* solver, const std::string& what) {
    std::fprintf(stderr, "solvers_fuzz: %s: %s\n", solver, what.c_str());
    if (describeCurrent != nullptr) std::fprintf(stderr, "%s\n", describeCurrent().c_str());
    std::abort();
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- Workspace allocator (through the solvers' test seam) -------------------------

constexpr uint64_t kWorkspaceCap = uint64_t{1} << 22;
int allocations = 0;
int failAt = 0;  // 0: none; k: the k-th request of the call fails
std::set<void*> live;
int foreignReleases = 0;

void* workspaceAlloc(uint64_t bytes) {
    ++allocations;
    if (allocations == failAt || bytes > kWorkspaceCap) return nullptr;
    void* block = std::malloc(static_cast<std::size_t>(bytes));
    if (block != nullptr) live.insert(block);
    return block;
}
void workspaceFree(void* block) {
    if (live.erase(block) != 1) ++foreignReleases;
    std::free(block);
}

int messages = 0;
void countingReporter(const char*) { ++messages; }

// ---- Guarded and poisoned storage ----------------------------------------------------

alignas(64) double poisonBlock[8];

// An array of n doubles between two poisoned guard zones, each filled with a pattern.
class Guarded {
public:
    static constexpr std::size_t kGuard = 8;
    static constexpr uint64_t kPattern = 0x7FF4'0000'6A09'E667ull;  // a signalling NaN

    explicit Guarded(int64_t n) : n_(n > 0 ? std::size_t(n) : 0) {
        block_ = static_cast<double*>(std::malloc(sizeof(double) * (n_ + 2 * kGuard)));
        for (std::size_t i = 0; i < n_ + 2 * kGuard; ++i) std::memcpy(&block_[i], &kPattern, 8);
        ASAN_POISON_MEMORY_REGION(block_, sizeof(double) * kGuard);
        ASAN_POISON_MEMORY_REGION(block_ + kGuard + n_, sizeof(double) * kGuard);
    }
    ~Guarded() {
        ASAN_UNPOISON_MEMORY_REGION(block_, sizeof(double) * (n_ + 2 * kGuard));
        std::free(block_);
    }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    double* data() { return n_ > 0 ? block_ + kGuard : poisonBlock; }
    std::size_t size() const { return n_; }
    // The guards still hold the pattern (read with poisoning lifted).
    bool guardsIntact() {
        ASAN_UNPOISON_MEMORY_REGION(block_, sizeof(double) * (n_ + 2 * kGuard));
        bool ok = true;
        for (std::size_t i = 0; i < kGuard; ++i) {
            ok = ok && std::memcmp(&block_[i], &kPattern, 8) == 0;
            ok = ok && std::memcmp(&block_[kGuard + n_ + i], &kPattern, 8) == 0;
        }
        ASAN_POISON_MEMORY_REGION(block_, sizeof(double) * kGuard);
        ASAN_POISON_MEMORY_REGION(block_ + kGuard + n_, sizeof(double) * kGuard);
        return ok;
    }
    bool untouched() {
        for (std::size_t i = 0; i < n_; ++i)
            if (std::memcmp(&block_[kGuard + i], &kPattern, 8) != 0) return false;
        return true;
    }
    std::vector<double> values() const { return std::vector<double>(block_ + kGuard, block_ + kGuard + n_); }
    void fill(const std::vector<double>& v) {
        if (n_ > 0 && !v.empty()) std::memcpy(data(), v.data(), 8 * std::min(v.size(), n_));
    }

private:
    std::size_t n_;
    double* block_;
};

// An input array: its own exact-size block, or the poisoned address when empty.
struct Input {
    std::vector<double> values;
    double* block = nullptr;
    explicit Input(std::vector<double> v) : values(std::move(v)) {
        if (!values.empty()) {
            block = static_cast<double*>(std::malloc(8 * values.size()));
            std::memcpy(block, values.data(), 8 * values.size());
        }
    }
    ~Input() { std::free(block); }
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    const double* data() const { return block != nullptr ? block : poisonBlock; }
    bool unchanged() const { return values.empty() || std::memcmp(block, values.data(), 8 * values.size()) == 0; }
};

bool sameBits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), 8 * a.size()) == 0);
}

// Across kernel paths a NaN matches any NaN: which payload survives a sum of two NaN
// operands depends on their order, and the paths may order them differently.
bool sameValues(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) ? !std::isnan(b[i]) : std::memcmp(&a[i], &b[i], 8) != 0) return false;
    }
    return true;
}

// ---- Drawing a problem -----------------------------------------------------------------

double pickRawOrSpecial(FuzzedDataProvider& in);
// Never the guard pattern: "untouched" is told by it.
double pickValue(FuzzedDataProvider& in) {
    const double v = pickRawOrSpecial(in);
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return bits == Guarded::kPattern ? 0.0 : v;
}

double pickRawOrSpecial(FuzzedDataProvider& in) {
    // clang-format off
    static const double specials[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 2.0, 10.0, 1e-3, kNaN, kInf, -kInf,
        std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
        std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(), 1e300, 1e-300};
    // clang-format on
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: return in.PickValueInArray(specials);
        case 1: {
            const uint64_t bits = in.ConsumeIntegral<uint64_t>();
            double v;
            std::memcpy(&v, &bits, 8);
            return v;
        }
        default: return in.ConsumeIntegralInRange<int>(-64, 64) / 16.0;
    }
}

int32_t pickCount(FuzzedDataProvider& in, int32_t most) {
    static const int32_t odd[] = {0, -1, std::numeric_limits<int32_t>::min()};
    return in.ConsumeIntegralInRange<int>(0, 15) == 0 ? in.PickValueInArray(odd)
                                                      : in.ConsumeIntegralInRange<int32_t>(1, most);
}

int64_t count(int32_t c) { return c > 0 ? c : 0; }

struct Problem {
    int solver = 0;  // 0 linearadmm, 1 lineariadmm, 2 kerneliadmm
    int32_t n = 1, p = 1;
    std::vector<double> X, y, Dt, update, kernel;
    double mu = 1, lambda = 1, rho = 1, tol = 1e-3;
    int32_t mode = 1;
};

const char* solverName(int s) { return s == 0 ? "linearadmm" : s == 1 ? "lineariadmm" : "kerneliadmm"; }

Problem drawProblem(FuzzedDataProvider& in) {
    Problem pr;
    pr.solver = in.ConsumeIntegralInRange<int>(0, 2);
    pr.n = pickCount(in, 8);
    pr.p = pr.solver == 2 ? 1 : pickCount(in, 6);
    const int64_t n = count(pr.n), p = count(pr.p);
    const bool consistent = in.ConsumeBool();
    pr.y.resize(n);
    pr.X.resize(n * p);
    for (double& v : pr.y) v = consistent ? (in.ConsumeBool() ? 1.0 : -1.0) : pickValue(in);
    for (double& v : pr.X) v = pickValue(in);
    double frobenius = 0.0;
    pr.Dt.resize(p * n);
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < p; ++j) {
            const double d = pr.y[i] * pr.X[i + n * j];
            pr.Dt[j + p * i] = consistent ? d : pickValue(in);
            frobenius += d * d;
        }
    pr.update.resize(p * p);
    for (int64_t k = 0; k < p * p; ++k)
        pr.update[k] = consistent ? (k % (p + 1) == 0 ? 1.0 / (1.0 + frobenius) : 0.0) : pickValue(in);
    if (pr.solver == 2) {
        pr.kernel.resize(n * n);
        for (int64_t r = 0; r < n; ++r)
            for (int64_t c = 0; c < n; ++c) {
                double s = 0.0;
                for (int64_t j = 0; j < p; ++j) s += pr.Dt[j + p * r] * pr.Dt[j + p * c];
                pr.kernel[r + n * c] = consistent ? s : pickValue(in);
            }
    }
    if (consistent) {
        static const double lambdas[] = {1.0, 0.5, 0.01, 2.0};
        static const double tols[] = {1e-3, 1e-2, 1e-6, 0.0};
        pr.lambda = in.PickValueInArray(lambdas);
        pr.rho = in.ConsumeBool() ? 1.0 : 0.5;
        pr.tol = in.PickValueInArray(tols);
        pr.mu = pr.rho * (frobenius + 1.0);
        if (pr.solver == 2) pr.mu = frobenius + 1.0;
        pr.mode = in.ConsumeBool() ? 1 : 2;
    } else {
        pr.lambda = pickValue(in);
        pr.rho = pickValue(in);
        pr.tol = pickValue(in);
        pr.mu = pickValue(in);
        static const int32_t modes[] = {1, 2, 0, 3, -1};
        pr.mode = in.ConsumeBool() ? in.PickValueInArray(modes) : in.ConsumeIntegral<int32_t>();
    }
    return pr;
}

int64_t resultLength(const Problem& pr) { return pr.solver == 2 ? count(pr.n) : count(pr.p); }
int64_t stateLength(const Problem& pr) {
    return pr.solver == 2 ? 3 * count(pr.n) : count(pr.p) + 3 * count(pr.n) + 4;
}

// ---- Monitor -----------------------------------------------------------------------------

struct MonitorLog {
    int64_t stopAt = -1;  // ask to stop on the periodic call after this iteration
    int64_t last = 0;
    int closing = 0;
    int periodic = 0;
    int solver = 0;
    bool badOrder = false;
    bool badQuantities = false;
};

int32_t monitor(const lbProgress* progress, void* params) {
    auto* log = static_cast<MonitorLog*>(params);
    if (log->closing > 0 || progress->iteration < log->last) log->badOrder = true;
    log->last = progress->iteration;
    // Each solver leaves the quantities it does not have NaN.
    const bool linear = log->solver != 2;
    const bool othersNaN = linear ? std::isnan(progress->changeRatio) && std::isnan(progress->tol)
                                  : std::isnan(progress->rNorm) && std::isnan(progress->epsPri) &&
                                        std::isnan(progress->sNorm) && std::isnan(progress->epsDual);
    if (!othersNaN) log->badQuantities = true;
    if (progress->last != 0) {
        ++log->closing;
        return 1;  // ignored on the closing call
    }
    ++log->periodic;
    return progress->iteration == log->stopAt ? 1 : 0;
}

// ---- One call ------------------------------------------------------------------------------

struct Call {
    lbSolverControl control{};
    lbSolverReport report{};
    bool useReport = true;
    bool useFinal = false;
    bool finalIsWarm = false;  // finalState is the warm-start array itself
    std::vector<double> warm;  // empty: cold start
    std::vector<double> center;
    std::vector<double> weights;  // empty: none
};

// The weights are read: given, in a record that has the field, for samples there are.
bool weightsRead(const Call& call) {
    return !call.weights.empty() && call.control.size >= LB_SOLVER_CONTROL_SIZE_V2;
}
bool weightsValid(const Call& call) {
    for (double c : call.weights)
        if (!(c > 0.0 && c <= std::numeric_limits<double>::max())) return false;
    return true;
}
// Weights that leave the solve the unweighted one: none read, or all 1.
bool weightsOfOne(const Call& call) {
    if (!weightsRead(call)) return true;
    for (double c : call.weights)
        if (c != 1.0) return false;
    return true;
}

struct Outcome {
    int32_t ret = -1;
    lbSolverReport report{};
    std::vector<double> result;
    std::vector<double> finalState;
    bool resultWritten = false;
    bool finalWritten = false;
    MonitorLog log;
};

int32_t callPlain(const Problem& pr, const Input& X, const Input& y, const Input& Dt, const Input& sixth,
                  const double* mu, double* result) {
    switch (pr.solver) {
        case 0:
            return linearadmm(&pr.n, &pr.p, X.data(), y.data(), Dt.data(), sixth.data(), &pr.lambda, &pr.rho,
                              &pr.mode, &pr.tol, result);
        case 1:
            return lineariadmm(&pr.n, &pr.p, X.data(), y.data(), Dt.data(), mu, &pr.lambda, &pr.rho, &pr.mode,
                               &pr.tol, result);
        default: return kerneliadmm(&pr.n, sixth.data(), mu, &pr.lambda, &pr.rho, &pr.tol, result);
    }
}

Outcome run(const Problem& pr, Call call, MonitorLog log) {
    const char* name = solverName(pr.solver);
    Input X(pr.X), y(pr.y), Dt(pr.Dt), sixth(pr.solver == 2 ? pr.kernel : pr.update);
    Guarded result(resultLength(pr));
    Guarded finalState(stateLength(pr));
    Guarded warm(stateLength(pr));
    Guarded center(count(pr.p));
    Input weights(call.weights);
    const double mu = pr.mu;

    if (!call.warm.empty()) {
        warm.fill(call.warm);
        call.control.warmStart = warm.data();
    }
    if (call.useFinal)
        call.control.finalState = call.finalIsWarm && !call.warm.empty() ? warm.data() : finalState.data();
    if (!call.center.empty()) {
        center.fill(call.center);
        call.control.center = center.data();
    }
    if (!call.weights.empty()) call.control.sampleWeight = weights.data();
    const std::vector<double> warmBefore = warm.values();
    if (call.control.monitor != nullptr) call.control.monitorParams = &log;
    lbSolverReport* report = call.useReport ? &call.report : nullptr;

    allocations = 0;
    messages = 0;
    foreignReleases = 0;
    Outcome out;
    switch (pr.solver) {
        case 0:
            out.ret = linearadmmctl(&pr.n, &pr.p, X.data(), y.data(), Dt.data(), sixth.data(), &pr.lambda, &pr.rho,
                                    &pr.mode, &pr.tol, result.data(), &call.control, report);
            break;
        case 1:
            out.ret = lineariadmmctl(&pr.n, &pr.p, X.data(), y.data(), Dt.data(), &mu, &pr.lambda, &pr.rho,
                                     &pr.mode, &pr.tol, result.data(), &call.control, report);
            break;
        default:
            out.ret = kerneliadmmctl(&pr.n, sixth.data(), &mu, &pr.lambda, &pr.rho, &pr.tol, result.data(),
                                     &call.control, report);
            break;
    }

    if (!result.guardsIntact()) fail(name, "wrote next to result");
    if (!finalState.guardsIntact() || !warm.guardsIntact() || !center.guardsIntact())
        fail(name, "wrote next to a control array");
    if (!X.unchanged() || !y.unchanged() || !Dt.unchanged() || !sixth.unchanged() || !weights.unchanged())
        fail(name, "wrote to an input array");
    if (!live.empty() || foreignReleases != 0) fail(name, "workspace not released exactly once");
    if (out.ret != 0 && out.ret != 1) fail(name, "returned neither 0 nor 1");
    if (call.control.finalState != warm.data() && !sameBits(warm.values(), warmBefore))
        fail(name, "wrote to the warm-start array");
    out.result = result.values();
    out.resultWritten = !result.untouched();
    out.finalWritten = call.control.finalState == finalState.data() && !finalState.untouched();
    if (call.control.finalState == warm.data())
        out.finalState = warm.values();
    else
        out.finalState = finalState.values();
    out.report = call.report;
    out.log = log;
    return out;
}

std::string hex(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    char text[64];
    std::snprintf(text, sizeof text, "%a (0x%016llx)", v, static_cast<unsigned long long>(bits));
    return text;
}

std::string firstDifference(const Outcome& a, const Outcome& b) {
    std::string s = "returns " + std::to_string(a.ret) + "/" + std::to_string(b.ret) + ", iterations " +
                    std::to_string(a.report.iterations) + "/" + std::to_string(b.report.iterations);
    for (std::size_t i = 0; i < a.result.size() && i < b.result.size(); ++i)
        if (std::memcmp(&a.result[i], &b.result[i], 8) != 0)
            return s + ", result[" + std::to_string(i) + "] " + hex(a.result[i]) + " vs " + hex(b.result[i]);
    for (std::size_t i = 0; i < a.finalState.size() && i < b.finalState.size(); ++i)
        if (std::memcmp(&a.finalState[i], &b.finalState[i], 8) != 0)
            return s + ", finalState[" + std::to_string(i) + "] " + hex(a.finalState[i]) + " vs " +
                   hex(b.finalState[i]);
    return s;
}

// The contract between return value, report, result and monitor, for one outcome.
void checkOutcome(const Problem& pr, const Call& call, const Outcome& o) {
    const char* name = solverName(pr.solver);
    const bool reportOk = call.useReport && call.report.size >= LB_SOLVER_REPORT_SIZE_V1;
    if (call.useReport && !reportOk) {
        if (o.ret != 0 || o.resultWritten) fail(name, "a short report must refuse the call");
        if (o.report.status != call.report.status || o.report.iterations != call.report.iterations)
            fail(name, "wrote a report shorter than its first version");
        return;
    }
    if (!reportOk) {  // without a report only a success can be told apart
        if (o.ret == 1 && resultLength(pr) > 0 && !o.resultWritten) fail(name, "returned 1 without a result");
        return;
    }
    const lbSolverReport& r = o.report;
    if (r.status < LB_STATUS_CONVERGED || r.status > LB_STATUS_NO_WORKSPACE) fail(name, "unknown status");
    if (o.ret != (r.status <= LB_STATUS_UNCHANGED ? 1 : 0)) fail(name, "return value and status disagree");
    const bool written = r.status <= LB_STATUS_STOPPED;
    if (r.resultWritten != (written ? 1 : 0)) fail(name, "resultWritten and status disagree");
    // A result of all pattern bits cannot come out of arithmetic, so untouched means unwritten.
    if (!written && o.resultWritten) fail(name, "wrote result without saying so");
    if (written && resultLength(pr) > 0 && !o.resultWritten) fail(name, "said it wrote result but did not");
    if (call.useFinal && !(call.finalIsWarm && !call.warm.empty()) && o.finalWritten != written)
        fail(name, "finalState written when result was not, or not when it was");
    if (r.iterations < 0) fail(name, "negative iteration count");
    const int64_t maxIter = call.control.maxIter;
    if (maxIter > 0 && r.iterations > maxIter) fail(name, "ran past maxIter");
    if (r.status == LB_STATUS_MAX_ITER && r.iterations != maxIter) fail(name, "MAX_ITER before maxIter");
    if (weightsRead(call) && !weightsValid(call) && r.status != LB_STATUS_REFUSED)
        fail(name, "a weight that is not positive and finite was not refused");
    if (r.status >= LB_STATUS_REFUSED) {
        if (r.iterations != 0) fail(name, "iterations counted without a loop");
        if (r.status == LB_STATUS_REFUSED && allocations != 0) fail(name, "allocated before refusing");
    }
    if (r.status == LB_STATUS_STOPPED && (call.control.monitor == nullptr || r.iterations != o.log.stopAt))
        fail(name, "stopped without the monitor asking");
    if (call.control.monitor != nullptr) {
        if (o.log.badOrder) fail(name, "monitor calls out of order, or after the closing call");
        if (o.log.badQuantities) fail(name, "monitor saw the other solver family's quantities");
        const bool looped = r.status <= LB_STATUS_STOPPED;
        if (o.log.closing != (looped ? 1 : 0)) fail(name, "not exactly one closing monitor call");
        if (looped && o.log.last != r.iterations) fail(name, "closing call at another iteration");
        const int64_t every = call.control.monitorEvery;
        if (looped && every > 0) {
            if (o.log.periodic != r.iterations / every) fail(name, "periodic monitor calls miscounted");
        }
        if (every == 0 && o.log.periodic != 0) fail(name, "periodic calls with monitorEvery 0");
    }
    // Messages come only from the toolkit meeting counts it cannot serve.
    if (pr.n > 0 && pr.p > 0 && failAt == 0 && allocations > 0 && messages != 0 &&
        int64_t(pr.n) * (pr.solver == 2 ? pr.n : pr.p) <= INT32_MAX)
        fail(name, "a message with positive counts and enough memory");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ASAN_POISON_MEMORY_REGION(poisonBlock, sizeof poisonBlock);
    marginfit::detail::setWorkspaceAllocator(workspaceAlloc, workspaceFree);
    lbSetLinearMathErrorReporter(countingReporter);
    return 0;
}

namespace {

const Problem* currentProblem = nullptr;
const Call* currentCall = nullptr;

std::string describe() {
    const Problem& pr = *currentProblem;
    std::string s = "problem: n " + std::to_string(pr.n) + ", p " + std::to_string(pr.p) + ", mode " +
                    std::to_string(pr.mode) + ", lambda " + hex(pr.lambda) + ", rho " + hex(pr.rho) + ", mu " +
                    hex(pr.mu) + ", tol " + hex(pr.tol);
    auto list = [&](const char* name, const std::vector<double>& v) {
        s += std::string("\n  ") + name + ":";
        for (double x : v) s += " " + hex(x);
    };
    list("X", pr.X);
    list("y", pr.y);
    list("Dt", pr.Dt);
    list(pr.solver == 2 ? "kernel" : "updateMatrix", pr.solver == 2 ? pr.kernel : pr.update);
    if (currentCall != nullptr) {
        s += "\ncontrols: maxIter " + std::to_string(currentCall->control.maxIter) + ", monitor " +
             (currentCall->control.monitor ? "yes" : "no") + ", warm start " +
             (currentCall->warm.empty() ? "no" : "yes") + ", freshTest " +
             std::to_string(currentCall->control.freshTest) + ", finalState " +
             (currentCall->useFinal ? "yes" : "no") + ", centerWeight " + hex(currentCall->control.centerWeight) +
             ", control size " + std::to_string(currentCall->control.size);
        if (!currentCall->weights.empty()) {
            s += "\n  sampleWeight:";
            for (double c : currentCall->weights) s += " " + hex(c);
        }
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const Problem pr = drawProblem(in);
    currentProblem = &pr;
    describeCurrent = describe;
    const char* name = solverName(pr.solver);

    Call call;
    currentCall = &call;
    call.control.size = sizeof(lbSolverControl);
    call.report.size = sizeof(lbSolverReport);
    call.control.maxIter = in.ConsumeIntegralInRange<int64_t>(1, 300);
    MonitorLog log;
    log.solver = pr.solver;
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        call.control.monitor = monitor;
        call.control.monitorEvery = in.ConsumeIntegralInRange<int64_t>(0, 5);
        log.stopAt = in.ConsumeBool() ? in.ConsumeIntegralInRange<int64_t>(1, 50) : -1;
    }
    call.useFinal = in.ConsumeBool();
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        call.warm.resize(stateLength(pr));
        for (double& v : call.warm) v = pickValue(in);
        call.control.freshTest = in.ConsumeBool();
        call.finalIsWarm = call.useFinal && in.ConsumeBool();
    }
    if (pr.solver == 1 && in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        call.center.resize(count(pr.p));
        for (double& v : call.center) v = pickValue(in);
        call.control.centerWeight = in.ConsumeBool() ? 0.5 : pickValue(in);
    }
    // Sample weights: all 1, positive ones of any size, or any values at all.
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        static const double positive[] = {1.0,
                                          0.5,
                                          2.0,
                                          3.0,
                                          1e-3,
                                          1e3,
                                          0x1.5555555555555p-2,
                                          std::numeric_limits<double>::denorm_min(),
                                          std::numeric_limits<double>::max()};
        const int kind = in.ConsumeIntegralInRange<int>(0, 2);
        call.weights.resize(count(pr.n));
        for (double& c : call.weights)
            c = kind == 0 ? 1.0 : kind == 1 ? in.PickValueInArray(positive) : pickValue(in);
    }
    // Now and then a control or report that must be refused.
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0: call.control.size = in.ConsumeIntegralInRange<uint32_t>(0, LB_SOLVER_CONTROL_SIZE_V1 - 1); break;
        case 1:
            call.report.size = in.ConsumeIntegralInRange<uint32_t>(0, LB_SOLVER_REPORT_SIZE_V1 - 1);
            call.report.status = 77;
            call.report.iterations = 77;
            break;
        case 2: call.control.monitorEvery = -1; break;
        case 3: call.control.centerWeight = pickValue(in); break;  // with or without a centre
        case 4: call.useReport = false; break;
        case 5: call.control.size = LB_SOLVER_CONTROL_SIZE_V1; break;  // weights not read
        default: break;
    }
    failAt = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegralInRange<int>(1, 3) : 0;

    const Outcome first = run(pr, call, log);
    checkOutcome(pr, call, first);
    const bool reportOk = call.useReport && call.report.size >= LB_SOLVER_REPORT_SIZE_V1;
    if (!reportOk || failAt != 0) return 0;

    // The same bits on every kernel path.
    for (Path path : {Path::Reference, Path::Portable, Path::Avx2, Path::Avx512}) {
        if (!marginfit::kernels::forcePath(path)) continue;
        const Outcome again = run(pr, call, log);
        if (again.ret != first.ret || !sameValues(again.result, first.result) ||
            again.report.iterations != first.report.iterations || !sameValues(again.finalState, first.finalState))
            fail(name, std::string("kernel path ") + marginfit::kernels::pathName(path) +
                           " gives other bits: " + firstDifference(again, first));
    }
    marginfit::kernels::resetPath();

    const lbSolverReport& r = first.report;
    const bool cold = call.warm.empty() && call.center.empty() && call.control.monitor == nullptr &&
                      call.control.size >= LB_SOLVER_CONTROL_SIZE_V1;
    // A converged extended solve is the plain solve: same return, same bits (weights of
    // 1 included).
    if (cold && weightsOfOne(call) && r.status <= LB_STATUS_UNCHANGED) {
        Input X(pr.X), y(pr.y), Dt(pr.Dt), sixth(pr.solver == 2 ? pr.kernel : pr.update);
        Guarded result(resultLength(pr));
        const double mu = pr.mu;
        allocations = 0;
        const int32_t ret = callPlain(pr, X, y, Dt, sixth, &mu, result.data());
        if (ret != 1 || !sameBits(result.values(), first.result) || !result.guardsIntact() || !live.empty())
            fail(name, "the plain entry point disagrees with a converged extended solve");
    }
    // k iterations, then a warm start from their final state, give the uninterrupted solve.
    if (cold && (r.status == LB_STATUS_MAX_ITER || r.status <= LB_STATUS_UNCHANGED) && r.iterations >= 2) {
        Call part = call;
        part.useFinal = true;
        part.finalIsWarm = false;
        part.control.maxIter = r.iterations / 2;
        const Outcome head = run(pr, part, log);
        if (head.report.status != LB_STATUS_MAX_ITER) fail(name, "stopped early on the first half");
        Call rest = call;
        rest.warm = head.finalState;
        rest.control.freshTest = 0;
        rest.control.maxIter = call.control.maxIter - part.control.maxIter;
        const Outcome tail = run(pr, rest, log);
        const int32_t ts = tail.report.status;
        // A solve that ends in a cycle of states ends at the cycle's least state, but
        // the turn it is found on depends on where a segment started: the split run
        // may need whole turns more or fewer, and so meet or miss the shared limit.
        const bool cycleTurns = (r.status == LB_STATUS_UNCHANGED && ts == LB_STATUS_MAX_ITER) ||
                                (r.status == LB_STATUS_MAX_ITER && ts == LB_STATUS_UNCHANGED);
        const bool sameCount = head.report.iterations + tail.report.iterations == r.iterations;
        if (!cycleTurns && (ts != r.status || !sameBits(tail.result, first.result) ||
                            (r.status != LB_STATUS_UNCHANGED && !sameCount)))
            fail(name, "a warm-started continuation differs from the uninterrupted solve: " +
                           std::to_string(head.report.iterations) + " iterations, then status " +
                           std::to_string(tail.report.status) + " against " + std::to_string(r.status) + "; " +
                           firstDifference(tail, first));
    }
    return 0;
}
