// Drives every toolkit export from a byte stream and checks each call against a plain
// restatement of its contract:
//   - records of any shape: negative, zero, huge and mismatched sizes, invalid
//     {0, non-null} / {n, NULL} pairs, storage at odd offsets; a record whose size is
//     not positive points at poisoned memory, so touching it is an error;
//   - outputs that are one of the inputs wherever aliasing is allowed;
//   - callbacks that re-enter the toolkit and report from inside a loop;
//   - every arithmetic call runs once per kernel path this CPU has, and each result
//     must be what the ascending reference sums give (NaN matched by NaN-ness);
//   - any message means nothing was written; allocators see the documented byte
//     counts; every block is released exactly once.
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

namespace {

using marginfit::kernels::Path;

// Ends the process on the first mismatch, so no caller needs a failure path. Code after an EXPECT
// can rely on its condition, as runAlloc does when it writes through v.data once the success check
// has passed.
[[noreturn]] void fail(const char* op, const std::string& what) {
    std::fprintf(stderr, "toolkit_fuzz: %s: %s\n", op, what.c_str());
    std::abort();
}
// The do/while wrapper makes the macro one statement, which the many `if (recording) EXPECT(...)`
// lines depend on. `what` is evaluated only when the condition is false, so the strings built with
// std::to_string cost nothing on a passing check.
#define EXPECT(cond, op, what)       \
    do {                             \
        if (!(cond)) fail(op, what); \
    } while (0)

// Copies the bytes with memcpy because reading a double through a uint64_t pointer would break the
// aliasing rules.
uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}
// The sign and payload of a computed NaN can depend on operand order and on the instruction used,
// so one NaN is as good as another here. Everything else is compared by bits, which keeps 0.0 and
// -0.0 apart although == calls them equal.
bool sameValue(double expected, double actual) {  // arithmetic: NaN by NaN-ness
    if (std::isnan(expected)) return std::isnan(actual);
    return bitsOf(expected) == bitsOf(actual);
}
// For operations that only move or store values: a copied NaN must arrive with the same sign and
// payload, so the looser NaN rule of sameValue would hide a change.
bool sameBits(double expected, double actual) { return bitsOf(expected) == bitsOf(actual); }

// ---- Reporter ------------------------------------------------------------------

int messageCount = 0;
// Only the number of messages is checked, never their text. The counter is global and has to be
// zeroed before each call that is measured.
void countingReporter(const char*) { ++messageCount; }

// ---- Poisoned address: what a record without storage points at ------------------

alignas(64) double poisonBlock[8];
// The address may be stored and compared freely; only a read or write through it is reported by
// ASan.
double* poisoned() { return poisonBlock; }

// ---- Allocator: malloc of exactly the requested bytes, with a cap and a ledger ----

constexpr uint64_t kAllocCap = uint64_t{1} << 20;
// Sizes asked for since the last clear. runAlloc clears it before a call so that an empty list
// proves the allocator was not called.
std::vector<uint64_t> requests;
// Blocks handed out and not yet released. Storage of the worlds comes straight from malloc and is
// not in here, so passing it to trackingDeallocator fails.
std::set<void*> live;
// One-shot refusal: the allocator clears it when it turns a request down, so a caller that needs
// to know about it afterwards must copy it first.
bool refuseNext = false;

// Logs the request before deciding on it, so the byte count can be checked even when the answer is
// NULL. With the cap of 2^20 bytes, 131072 doubles (1048576 bytes) are still granted and 131073
// are refused, which lets sizes near 2^31 be tried without using real memory.
void* trackingAllocator(uint64_t bytes) {
    requests.push_back(bytes);
    if (refuseNext || bytes > kAllocCap || bytes == 0) {
        refuseNext = false;
        return nullptr;
    }
    // Allocating exactly what was asked for puts the ASan redzone right behind the last byte, so a
    // request that is too small shows up when the caller fills the block.
    void* block = std::malloc(static_cast<std::size_t>(bytes));
    if (block != nullptr) live.insert(block);
    return block;
}
std::vector<void*> releases;
void trackingDeallocator(void* block) {
    releases.push_back(block);
    // Erasing before the free catches a second release of the same block, and a NULL, as a named
    // failure rather than as a heap error.
    if (live.erase(block) != 1) fail("deallocator", "released a block it never handed out");
    std::free(block);
}

// ---- Values -----------------------------------------------------------------------

double pickValue(FuzzedDataProvider& in) {
    // clang-format off
    static const double specials[] = {
        0.0, -0.0, 1.0, -1.0, 0.5, 3.0, -2.5, 1.0 + 0x1p-27,
        std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
        std::numeric_limits<double>::min(), std::numeric_limits<double>::max(),
        -std::numeric_limits<double>::max(), 1e154, 1e-300};
    // clang-format on
    if (in.ConsumeBool()) return in.PickValueInArray(specials);
    // Raw bits reach every double, including NaNs with odd payloads and subnormals that the list
    // of special values does not hold.
    uint64_t bits = in.ConsumeIntegral<uint64_t>();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// One case in eight gives an extreme or negative size, one gives 0 and the other six give 1 to 20.
// Once the input has run out the provider returns the low end of a range, so the result is then
// odd[0], which is -1.
int32_t pickSize(FuzzedDataProvider& in) {
    static const int32_t odd[] = {-1, -2, -40, std::numeric_limits<int32_t>::min(),
                                  std::numeric_limits<int32_t>::max()};
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
        case 0: return in.PickValueInArray(odd);
        case 1: return 0;
        default: return in.ConsumeIntegralInRange<int32_t>(1, 20);
    }
}

// ---- Pool: records over storage, one copy per kernel path --------------------------

constexpr int kSlots = 6;
constexpr int32_t kMaxElements = 400;

// What a slot looks like; every world has the same shapes and, at the start of a call,
// the same contents.
struct Shape {
    int32_t rows = 0, cols = 1;  // a vector uses rows as its size and cols = 1
    bool nullData = true;        // for a record without storage: NULL rather than poisoned
    int offset = 0;              // storage starts this many doubles into its block
};

// The sign test comes before the product because two negative sizes would multiply to a positive
// count: -2 by -40 would claim 80 elements. The 64-bit product holds any pair of int32_t sizes.
int64_t storageOf(const Shape& s) {
    if (s.rows <= 0 || s.cols <= 0) return 0;
    return static_cast<int64_t>(s.rows) * s.cols;
}
// A positive shape with NULL data: only operations that apply the validity rule may
// see it; the others trust records.
bool trusted(const Shape& s) { return !(storageOf(s) > 0 && s.nullData); }

struct Slot {
    Shape shape;
    // Owned by the slot but without a destructor: reshape frees it, and a World that is dropped
    // without going through reshape leaks it.
    double* block = nullptr;  // malloc'd, exactly offset + storage doubles
    // Builds the pointer half of a record. With elements it is the storage, or NULL for the
    // invalid {n, NULL} pair. Without elements it is NULL or the poisoned address, so size 0 can
    // give both the empty record {0, NULL} and the invalid {0, non-null}.
    double* data() const {
        if (storageOf(shape) > 0) return shape.nullData ? nullptr : block + shape.offset;
        return shape.nullData ? nullptr : poisoned();
    }
};

// One full set of operands per kernel path. All worlds go through the same calls, so each path
// starts from the same contents and is held to the same expected result.
struct World {
    Path path;
    Slot vec[kSlots];
    Slot mat[kSlots];
};

std::vector<World> worlds;

// Replaces both the shape and the storage of a slot. `values` must hold storageOf(shape) doubles;
// it may be empty when the shape has none or its data is NULL. Records taken from the slot earlier
// point at freed memory afterwards.
void reshape(Slot& slot, const Shape& shape, const std::vector<double>& values) {
    std::free(slot.block);
    slot.block = nullptr;
    slot.shape = shape;
    const int64_t n = storageOf(shape);
    if (n > 0 && !shape.nullData) {
        // The block ends exactly at the last element, so an access one past the end lands in the
        // redzone. An offset of 1 moves the data by 8 bytes, which takes it off the 16-byte
        // boundary a wide load might count on.
        slot.block = static_cast<double*>(std::malloc(sizeof(double) * (n + shape.offset)));
        for (int k = 0; k < shape.offset; ++k) slot.block[k] = 0.0;
        std::memcpy(slot.block + shape.offset, values.data(), sizeof(double) * n);
    }
}

Shape pickShape(FuzzedDataProvider& in, bool matrix) {
    Shape s;
    s.rows = pickSize(in);
    s.cols = matrix ? pickSize(in) : 1;
    // Shapes above 400 elements become 3 by 3, or size 3 for a vector; 20 by 20 is exactly 400 and
    // stays. A huge size survives only when the other one is not positive, as in 2147483647 by 0,
    // so a vector never has more than 20 elements.
    if (storageOf(s) > kMaxElements) {
        s.rows = 3;
        s.cols = matrix ? 3 : 1;
    }
    // Mostly real storage; sometimes a NULL for a positive size (an invalid record).
    s.nullData = storageOf(s) > 0 ? in.ConsumeIntegralInRange<int>(0, 15) == 0 : in.ConsumeBool();
    // Drawn after the clamp, like nullData, but used only when the slot really gets storage.
    s.offset = in.ConsumeIntegralInRange<int>(0, 1);
    return s;
}

void reshapeEverywhere(FuzzedDataProvider& in, bool matrix, int index) {
    const Shape shape = pickShape(in, matrix);
    // Shape and values are drawn once and copied into each world. Drawing them per world would
    // give the paths different operands, and the expectations built from world 0's shapes would no
    // longer fit.
    std::vector<double> values(static_cast<std::size_t>(storageOf(shape)));
    for (double& v : values) v = pickValue(in);
    for (World& w : worlds) reshape(matrix ? w.mat[index] : w.vec[index], shape, values);
}

lbVector vecRecord(const Slot& s) { return {s.shape.rows, s.data()}; }
lbMatrix matRecord(const Slot& s) { return {s.shape.rows, s.shape.cols, s.data()}; }

// A snapshot of one world's storage, to compute expectations from and to compare with.
struct Snapshot {
    std::vector<double> vec[kSlots];
    std::vector<double> mat[kSlots];
};
// Copies the elements of each slot into vectors of its own. A slot without storage gives an empty
// vector, and a poisoned address is only used as both ends of an empty range, so it is not read.
Snapshot snap(const World& w) {
    Snapshot s;
    for (int i = 0; i < kSlots; ++i) {
        const Slot* slots[2] = {&w.vec[i], &w.mat[i]};
        std::vector<double>* outs[2] = {&s.vec[i], &s.mat[i]};
        for (int k = 0; k < 2; ++k) {
            const int64_t n = slots[k]->data() && slots[k]->block ? storageOf(slots[k]->shape) : 0;
            outs[k]->assign(slots[k]->data() ? slots[k]->data() : nullptr,
                            slots[k]->data() ? slots[k]->data() + n : nullptr);
        }
    }
    return s;
}

// The storage of `w` against `expected`, exactly or by arithmetic value.
void compareStorage(const char* op, const World& w, const Snapshot& expected, bool arithmetic) {
    const Snapshot now = snap(w);
    for (int i = 0; i < kSlots; ++i) {
        for (int k = 0; k < 2; ++k) {
            const auto& a = k == 0 ? expected.vec[i] : expected.mat[i];
            const auto& b = k == 0 ? now.vec[i] : now.mat[i];
            for (std::size_t j = 0; j < a.size(); ++j) {
                if (!(arithmetic ? sameValue(a[j], b[j]) : sameBits(a[j], b[j]))) {
                    fail(op, std::string(k == 0 ? "vector " : "matrix ") + std::to_string(i) + " element " +
                                 std::to_string(j) + " differs from expected on path " +
                                 marginfit::kernels::pathName(w.path));
                }
            }
        }
    }
}

// ---- Callbacks --------------------------------------------------------------------

struct CallLog {
    std::vector<uint64_t> seen;  // bits of value1 (and value2) in call order
    // The pointer each callback must receive. The callbacks only compare it and never look behind
    // it.
    void* params = nullptr;
    bool paramsOk = true;
};
CallLog callLog;
int callbackKind = 0;

// Shared by the callbacks and by the expected results, so both sides use the same formula.
// callbackKind must not change between the call and the computation of its expectation.
double applyKind(double a, double b) {
    switch (callbackKind) {
        case 0: return a * 2.0 + b;
        case 1: return std::numeric_limits<double>::quiet_NaN();
        // A negative index on the empty record {0, NULL} sends exactly one message, which is the 1
        // that messagesPerCall reports for this kind.
        default:
            // Re-enters the toolkit from inside its loop, and reports from there.
            lbGetVectorElem(lbVector{0, nullptr}, -1);
            return a - b;
    }
}
double uCallback(double value, void* params) {
    callLog.seen.push_back(bitsOf(value));
    if (params != callLog.params) callLog.paramsOk = false;
    return applyKind(value, 0.5);
}
// Logs two entries per call, first v1 and then v2; checkCalls relies on this interleaving.
double biCallback(double v1, double v2, void* params) {
    callLog.seen.push_back(bitsOf(v1));
    callLog.seen.push_back(bitsOf(v2));
    if (params != callLog.params) callLog.paramsOk = false;
    return applyKind(v1, v2);
}
// Has to agree with applyKind: a new callback kind that reports a different number of messages
// must be added in both places.
int messagesPerCall() { return callbackKind >= 2 ? 1 : 0; }

// ---- The operations -----------------------------------------------------------------

// Grouped as the toolkit groups them.
// clang-format off
enum Op {
    // runOp gets its operation as a number from the input bytes, so reordering or inserting
    // entries changes what a saved input replays.
    kReshapeVec, kReshapeMat, kSetReporter,
    kAllocVector, kAllocVectors, kAllocMatrix, kFreeAllocated,
    kVectorEmpty, kVectorSize, kGetVectorElem, kSetVectorElem, kVectorClear, kVectorCopy,
    kVectorAdd, kVectorSub, kDot, kNorm, kVectorProduct, kScalarProduct, kSumElem,
    kForeach, kBiForeach,
    kRowMajor, kMatrixEmpty, kRowCount, kColumnCount, kGetMatrixElem, kSetMatrixElem,
    kMatrixSquare, kMatrixSameSize, kMatrixCopy, kSetDiag, kClearDiag,
    kTranspose, kMatrixAdd, kMatrixSub, kVecMatMultiply, kVecMatProduct, kMatVecMultiply,
    kMatrixMultiply, kColSum, kMatrixBiForeach,
    // Must stay last: the main loop draws operations from 0 to kOpCount - 1.
    kOpCount
};
// clang-format on

bool recording = true;

// Sum from 0.0 in ascending order of f(k) for k < n.
template <class F>
double ascendingSum(int64_t n, F f) {
    // Starting from 0.0 and going upwards is part of the expected value. A single -0.0 sums to
    // +0.0, and {max, max, -max} gives infinity, while adding the last two first would give max. n
    // <= 0 gives 0.0.
    double s = 0.0;
    for (int64_t k = 0; k < n; ++k) s = s + f(k);
    return s;
}

// Runs `body` on every world (with its kernel path forced), checking the message
// count, that a message means nothing changed, and the storage against `expect`,
// which receives the snapshot and rewrites it into the expected state.
template <class Body, class Expect>
void everywhere(const char* op, bool arithmetic, int expectedMessages, Body body, Expect expect) {
    for (World& w : worlds) {
        // The forced path stays in place after the loop, until the next call of everywhere or the
        // reset at the end of the input.
        marginfit::kernels::forcePath(w.path);
        Snapshot before = snap(w);
        // Zeroed after the snapshot and directly before the call, so only messages of this call
        // are counted.
        messageCount = 0;
        body(w);
        // Without a reporter nothing raises the counter, so the count can only be compared while
        // one is installed. The storage checks below run either way.
        if (recording) {
            EXPECT(messageCount == expectedMessages, op,
                   "sent " + std::to_string(messageCount) + " messages, expected " +
                       std::to_string(expectedMessages));
        }
        // Messages normally mean a refused call, which must leave all bits alone. With a reporting
        // callback they also come from calls that succeed, so `expect` decides then; for
        // mismatched sizes its n is 0 and it changes nothing.
        if (expectedMessages > 0 && messagesPerCall() == 0) {
            compareStorage(op, w, before, false);  // a message means nothing written
        } else {
            // Runs after the message check on purpose: an expectation that uses applyKind
            // re-enters the toolkit and raises messageCount again.
            expect(before);
            compareStorage(op, w, before, arithmetic);
        }
    }
}

int32_t idx(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<int32_t>(0, kSlots - 1); }
// An index distinct from `a` (and `b`): for outputs that must not share storage.
int32_t otherThan(FuzzedDataProvider& in, int32_t a, int32_t b = -1) {
    // Steps to the next slot, wrapping around, until it is free. At most two of the six slots are
    // excluded, so this ends: a = 5, b = 0 and k = 5 goes to 0 and then to 1. The default b of -1
    // excludes nothing.
    int32_t k = idx(in);
    while (k == a || k == b) k = (k + 1) % kSlots;
    return k;
}

// The plain range goes up to 20, one past the last element of the longest vector, so the exact
// upper boundary is hit as well as the extremes.
int32_t pickIndex(FuzzedDataProvider& in) {
    static const int32_t odd[] = {-1, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    return in.ConsumeIntegralInRange<int>(0, 5) == 0 ? in.PickValueInArray(odd)
                                                     : in.ConsumeIntegralInRange<int32_t>(0, 20);
}

// Only zero against non-zero counts, not the sign: {-1, non-null} is class 1, so lbVectorEmpty
// must answer 0 for it and lbVectorSize must return -1. Code that loops up to the size has to
// handle negative sizes itself.
int classify(const lbVector& v) {  // 0 empty, 1 non-empty, 2 invalid
    if (v.size == 0 && v.data == nullptr) return 0;
    if (v.size != 0 && v.data != nullptr) return 1;
    return 2;
}
// One zero dimension is enough to make a record invalid: 0 by 5 is class 2 whatever its data, and
// only 0 by 0 with NULL counts as empty.
int classify(const lbMatrix& m) {
    if (m.nRow == 0 && m.nCol == 0 && m.data == nullptr) return 0;
    if (m.nRow != 0 && m.nCol != 0 && m.data != nullptr) return 1;
    return 2;
}

// Blocks the fuzzer allocated through the toolkit, released at the end of the input.
std::vector<lbVector> ownVectors;
// Each entry is the start of a single block holding all records and their elements, so it is
// released once as a whole and not per record.
std::vector<lbVector*> ownBlocks;
std::vector<lbMatrix> ownMatrices;

void runAlloc(FuzzedDataProvider& in, int op) {
    refuseNext = in.ConsumeIntegralInRange<int>(0, 7) == 0;
    requests.clear();
    messageCount = 0;
    if (op == kAllocVector) {
        const int32_t size = in.ConsumeBool() ? pickSize(in) : in.ConsumeIntegral<int32_t>();
        // Copied because the allocator clears refuseNext when it refuses, and the check below
        // still has to know that a refusal was due.
        const bool refuse = refuseNext;
        const lbVector v = lbAllocVector(size, trackingAllocator);
        if (size <= 0) {
            EXPECT(requests.empty(), "lbAllocVector", "called the allocator for size <= 0");
            EXPECT(v.size == 0 && v.data == nullptr, "lbAllocVector", "not {0, NULL}");
            // A negative size is reported, while size 0 is a normal request for the empty vector
            // and stays silent.
            if (recording) EXPECT(messageCount == (size < 0), "lbAllocVector", "message count");
            // The allocator was not called, so the planned refusal is still pending and is dropped
            // here.
            refuseNext = false;
            return;
        }
        EXPECT(requests.size() == 1 && requests[0] == uint64_t(size) * 8, "lbAllocVector",
               "one request of size * 8 bytes");
        if (refuse || requests[0] > kAllocCap) {
            EXPECT(v.size == 0 && v.data == nullptr, "lbAllocVector", "failure is not {0, NULL}");
            if (recording) EXPECT(messageCount == 1, "lbAllocVector", "failure message count");
            return;
        }
        EXPECT(v.size == size && v.data != nullptr && messageCount == 0, "lbAllocVector", "success");
        for (int32_t i = 0; i < size; ++i) v.data[i] = 1.0;  // the block really holds size doubles
        ownVectors.push_back(v);
    } else if (op == kAllocVectors) {
        // Raw 32-bit values next to the small ones are what reach the 2^32 limit and the
        // allocation cap.
        const int32_t size = in.ConsumeBool() ? pickSize(in) : in.ConsumeIntegral<int32_t>();
        const int32_t count = in.ConsumeBool() ? pickSize(in) : in.ConsumeIntegral<int32_t>();
        const bool refuse = refuseNext;
        lbVector* block = lbAllocVectors(size, count, trackingAllocator);
        // Unlike the count, a size of 0 is accepted: the block then holds only records, each of
        // them {0, NULL}.
        if (size < 0 || count <= 0) {
            EXPECT(block == nullptr && requests.empty(), "lbAllocVectors", "bad size or count");
            if (recording) EXPECT(messageCount == 1, "lbAllocVectors", "message count");
            refuseNext = false;
            return;
        }
        // Both factors are below 2^31, so the product stays below 2^62 and the byte count computed
        // from it cannot wrap. 65536 vectors of 65536 elements are exactly 2^32 and must be
        // refused without calling the allocator.
        const uint64_t elements = uint64_t(size) * uint64_t(count);
        if (elements >= (uint64_t{1} << 32)) {
            EXPECT(block == nullptr && requests.empty(), "lbAllocVectors", "2^32 limit");
            if (recording) EXPECT(messageCount == 1, "lbAllocVectors", "limit message count");
            refuseNext = false;
            return;
        }
        EXPECT(requests.size() == 1 && requests[0] == uint64_t(count) * sizeof(lbVector) + elements * 8,
               "lbAllocVectors", "one request for records and runs");
        if (refuse || requests[0] > kAllocCap) {
            EXPECT(block == nullptr, "lbAllocVectors", "failure is not NULL");
            if (recording) EXPECT(messageCount == 1, "lbAllocVectors", "failure message count");
            return;
        }
        EXPECT(block != nullptr && messageCount == 0, "lbAllocVectors", "success");
        // The elements follow directly after the last record. With size 3, the data of record 2
        // must start at runs + 6.
        double* runs = reinterpret_cast<double*>(block + count);
        for (int32_t k = 0; k < count; ++k) {
            EXPECT(block[k].size == size, "lbAllocVectors", "record size");
            EXPECT(block[k].data == (size == 0 ? nullptr : runs + int64_t(k) * size), "lbAllocVectors",
                   "record data");
            // Writing each run to its end makes ASan confirm that the one block covers the records
            // and all the elements.
            for (int32_t i = 0; i < size; ++i) block[k].data[i] = 2.0;
        }
        ownBlocks.push_back(block);
    } else {
        const int32_t rows = in.ConsumeBool() ? pickSize(in) : in.ConsumeIntegral<int32_t>();
        const int32_t cols = in.ConsumeBool() ? pickSize(in) : in.ConsumeIntegral<int32_t>();
        const bool refuse = refuseNext;
        const lbMatrix m = lbAllocMatrix(rows, cols, trackingAllocator);
        const bool empty = rows == 0 && cols == 0;
        // The element count must fit in an int32_t: 46340 by 46340 is 2147395600 and passes, 46341
        // by 46341 is 2147488281 and is refused. A single zero dimension, such as 0 by 3, is an
        // error as well, whereas 0 by 0 is the silent empty case.
        const bool bad = !empty && (rows <= 0 || cols <= 0 || int64_t(rows) * cols > INT32_MAX);
        if (empty || bad) {
            EXPECT(requests.empty() && classify(m) == 0, "lbAllocMatrix", "refusal");
            if (recording) EXPECT(messageCount == (bad ? 1 : 0), "lbAllocMatrix", "message count");
            refuseNext = false;
            return;
        }
        EXPECT(requests.size() == 1 && requests[0] == uint64_t(rows) * uint64_t(cols) * 8, "lbAllocMatrix",
               "one request of rows * cols * 8");
        // This differs from the vector allocators, which send one message when the allocator
        // returns NULL.
        EXPECT(messageCount == 0, "lbAllocMatrix", "an allocation failure is silent");
        if (refuse || requests[0] > kAllocCap) {
            EXPECT(classify(m) == 0, "lbAllocMatrix", "failure is not the empty matrix");
            return;
        }
        EXPECT(m.nRow == rows && m.nCol == cols && m.data, "lbAllocMatrix", "success");
        for (int64_t k = 0; k < int64_t(rows) * cols; ++k) m.data[k] = 3.0;
        ownMatrices.push_back(m);
    }
}

void freeAllocated(FuzzedDataProvider& in) {
    releases.clear();
    messageCount = 0;
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
        case 0:
            if (!ownVectors.empty()) {
                lbVector v = ownVectors.back();
                // The release empties the record, so the address to compare with must be kept
                // beforehand.
                const double* data = v.data;
                // Taken off the list before the release, otherwise releaseEverything would release
                // the same block again at the end of the input.
                ownVectors.pop_back();
                lbFreeVector(&v, trackingDeallocator);
                EXPECT(releases.size() == 1 && releases[0] == data && v.size == 0 && !v.data, "lbFreeVector",
                       "one release, record emptied");
                lbFreeVector(&v, trackingDeallocator);  // a second release does nothing
                EXPECT(releases.size() == 1 && messageCount == 0, "lbFreeVector", "second release");
            }
            break;
        case 1:
            if (!ownBlocks.empty()) {
                lbVector* block = ownBlocks.back();
                ownBlocks.pop_back();
                lbFreeVectors(block, trackingDeallocator);
                EXPECT(releases.size() == 1 && releases[0] == block && messageCount == 0, "lbFreeVectors",
                       "one release of the block");
            }
            break;
        case 2:
            if (!ownMatrices.empty()) {
                lbMatrix m = ownMatrices.back();
                const double* data = m.data;
                ownMatrices.pop_back();
                lbFreeMatrix(&m, trackingDeallocator);
                EXPECT(releases.size() == 1 && releases[0] == data && classify(m) == 0, "lbFreeMatrix",
                       "one release, record emptied");
            }
            break;
        case 3: {  // records that are empty or invalid release nothing
            const lbVector v = vecRecord(worlds[0].vec[idx(in)]);
            // Class 1 records are skipped because their data is world storage or the poisoned
            // address, neither of which trackingDeallocator accepts.
            if (classify(v) != 1) {
                lbVector copy = v;
                lbFreeVector(&copy, trackingDeallocator);
                EXPECT(releases.empty() && copy.size == v.size && copy.data == v.data, "lbFreeVector",
                       "released or changed an empty or invalid record");
                // An empty record is released silently, an invalid one with a single message.
                if (recording) EXPECT(messageCount == (classify(v) == 2), "lbFreeVector", "messages");
            }
            break;
        }
        case 4: {
            lbVector v = vecRecord(worlds[0].vec[idx(in)]);
            // The local record stands in for a block of one. Only an invalid one may be passed:
            // {0, NULL} is what record 0 of a size-0 block looks like, so it would be released,
            // and that would hand a stack address to the deallocator.
            if (classify(v) == 2) {
                lbFreeVectors(&v, trackingDeallocator);
                EXPECT(releases.empty(), "lbFreeVectors", "released a block with an invalid record 0");
                if (recording) EXPECT(messageCount == 1, "lbFreeVectors", "messages");
            }
            lbFreeVectors(nullptr, trackingDeallocator);
            EXPECT(releases.empty(), "lbFreeVectors", "NULL block");
            break;
        }
        default: {
            const lbMatrix m = matRecord(worlds[0].mat[idx(in)]);
            if (classify(m) != 1) {
                lbMatrix copy = m;
                lbFreeMatrix(&copy, trackingDeallocator);
                EXPECT(releases.empty() && copy.nRow == m.nRow && copy.nCol == m.nCol && copy.data == m.data,
                       "lbFreeMatrix", "released or changed an empty or invalid record");
                if (recording) EXPECT(messageCount == (classify(m) == 2), "lbFreeMatrix", "messages");
            }
            break;
        }
    }
}

// Must run at the end of each input, since the lists and the ledger are globals that outlive it.
// What is left in `live` afterwards is a block the toolkit did not give back.
void releaseEverything() {
    for (lbVector& v : ownVectors) lbFreeVector(&v, trackingDeallocator);
    for (lbVector* b : ownBlocks) lbFreeVectors(b, trackingDeallocator);
    for (lbMatrix& m : ownMatrices) lbFreeMatrix(&m, trackingDeallocator);
    ownVectors.clear();
    ownBlocks.clear();
    ownMatrices.clear();
    EXPECT(live.empty(), "release", "a block handed out by the allocator was never released");
}

// Checks the callback log of a foreach against the inputs it should have seen.
void checkCalls(const char* op, const std::vector<std::vector<double>*>& inputs, int64_t n) {
    EXPECT(callLog.paramsOk, op, "params not passed through unchanged");
    EXPECT(int64_t(callLog.seen.size()) == n * int64_t(inputs.size()), op, "number of calls");
    for (int64_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < inputs.size(); ++k)
            EXPECT(callLog.seen[i * inputs.size() + k] == bitsOf((*inputs[k])[i]), op, "call order or arguments");
}

void runOp(FuzzedDataProvider& in, int op) {
    World& w0 = worlds[0];
    switch (op) {
        case kReshapeVec: reshapeEverywhere(in, false, idx(in)); return;
        case kReshapeMat: reshapeEverywhere(in, true, idx(in)); return;
        case kSetReporter:
            // The setting lasts for the following operations, so they also run with no reporter
            // installed. Storage and results are still checked then, but not message counts.
            recording = in.ConsumeBool();
            lbSetLinearMathErrorReporter(recording ? countingReporter : nullptr);
            return;
        case kAllocVector:
        case kAllocVectors:
        case kAllocMatrix: runAlloc(in, op); return;
        case kFreeAllocated: freeAllocated(in); return;
        default: break;
    }

    const int32_t a = idx(in), b = idx(in), c = idx(in);
    // These records give the shapes, which are the same in all worlds, but their data pointers
    // belong to world 0. Code inside everywhere must fetch its own record with V or M, or it would
    // work on the wrong world.
    const lbVector va = vecRecord(w0.vec[a]), vb = vecRecord(w0.vec[b]), vc = vecRecord(w0.vec[c]);
    const lbMatrix ma = matRecord(w0.mat[a]), mb = matRecord(w0.mat[b]), mc = matRecord(w0.mat[c]);
    const bool ta = trusted(w0.vec[a].shape), tb = trusted(w0.vec[b].shape), tc = trusted(w0.vec[c].shape);
    const bool tma = trusted(w0.mat[a].shape), tmb = trusted(w0.mat[b].shape), tmc = trusted(w0.mat[c].shape);
    const double value = pickValue(in);
    const int32_t i1 = pickIndex(in), i2 = pickIndex(in);

    auto V = [](World& w, int32_t k) { return vecRecord(w.vec[k]); };
    auto M = [](World& w, int32_t k) { return matRecord(w.mat[k]); };
    // Output records are passed by pointer, so the callee could change the size or the pointer
    // itself. This compares the passed record with a fresh one from the slot.
    auto keepRecord = [](const char* opName, const lbVector& before, const lbVector& after) {
        EXPECT(before.size == after.size && before.data == after.data, opName, "record changed");
    };
    auto keepMatrix = [](const char* opName, const lbMatrix& before, const lbMatrix& after) {
        EXPECT(before.nRow == after.nRow && before.nCol == after.nCol && before.data == after.data, opName,
               "record changed");
    };
    auto none = [](Snapshot&) {};
    // Kept as 0 or 1 because they are added into message counts: each invalid operand is reported
    // once.
    const int invalidA = classify(va) == 2, invalidB = classify(vb) == 2;

    switch (op) {
        case kVectorEmpty:
            everywhere(
                "lbVectorEmpty", false, invalidA,
                [&](World& w) {
                    EXPECT(lbVectorEmpty(V(w, a)) == (classify(va) == 1 ? 0 : 1), "lbVectorEmpty", "result");
                },
                none);
            return;
        case kVectorSize:
            everywhere(
                "lbVectorSize", false, invalidA,
                [&](World& w) {
                    EXPECT(lbVectorSize(V(w, a)) == (invalidA ? 0 : va.size), "lbVectorSize", "result");
                },
                none);
            return;
        case kGetVectorElem:
        case kSetVectorElem: {
            const bool get = op == kGetVectorElem;
            const int32_t n = invalidA ? 0 : va.size;
            const bool hit = i1 >= 0 && i1 < n;
            // A negative index is reported alone, before the record is looked at. Otherwise an
            // invalid record counts as size 0, so any index misses as well: {4, NULL} with index 2
            // gives two messages, a valid size 4 with index 4 gives one.
            const int msgs = i1 < 0 ? 1 : invalidA + (hit ? 0 : 1);
            everywhere(
                get ? "lbGetVectorElem" : "lbSetVectorElem", false, msgs,
                [&](World& w) {
                    lbVector v = V(w, a);
                    if (get) {
                        const double got = lbGetVectorElem(v, i1);
                        EXPECT(sameBits(hit ? v.data[i1] : 0.0, got), "lbGetVectorElem", "value");
                    } else {
                        lbSetVectorElem(&v, i1, value);
                        keepRecord("lbSetVectorElem", V(w, a), v);
                    }
                },
                [&](Snapshot& s) {
                    if (!get && hit) s.vec[a][i1] = value;
                });
            return;
        }
        case kVectorClear: {
            const int32_t n = invalidA ? 0 : va.size;
            everywhere(
                "lbVectorClear", false, invalidA,
                [&](World& w) {
                    lbVector v = V(w, a);
                    // The result is the number of elements written, so a negative size gives 0 and
                    // not the size itself.
                    EXPECT(lbVectorClear(&v, value) == (n > 0 ? n : 0), "lbVectorClear", "result");
                    keepRecord("lbVectorClear", V(w, a), v);
                },
                [&](Snapshot& s) {
                    for (int32_t i = 0; i < n; ++i) s.vec[a][i] = value;
                });
            return;
        }
        case kVectorCopy: {
            // in and out are the same storage or disjoint; both may be invalid.
            if (!trusted(w0.vec[a].shape) && classify(va) != 2) return;
            if (!trusted(w0.vec[b].shape) && classify(vb) != 2) return;
            const int32_t nIn = invalidA ? 0 : va.size, nOut = invalidB ? 0 : vb.size;
            // An invalid record is reported and then treated as size 0, which can cause a mismatch
            // on top. Copying {0, non-null} into a vector of 3 gives 1 + 0 + 1 = 2 messages; into
            // the empty vector it gives only 1.
            const int msgs = invalidA + invalidB + (nIn != nOut);
            everywhere(
                "lbVectorCopy", false, msgs,
                [&](World& w) {
                    lbVector out = V(w, b);
                    lbVectorCopy(V(w, a), &out);
                    keepRecord("lbVectorCopy", V(w, b), out);
                },
                [&](Snapshot& s) {
                    if (nIn == nOut)
                        for (int32_t i = 0; i < nIn; ++i) s.vec[b][i] = s.vec[a][i];
                });
            return;
        }
        default: break;
    }

    // From here on the operations trust their records.
    switch (op) {
        case kVectorAdd:
        case kVectorSub:
        case kVectorProduct: {
            if (!ta || !tb || !tc) return;
            const char* name = op == kVectorAdd   ? "lbVectorAddition"
                               : op == kVectorSub ? "lbVectorSubtraction"
                                                  : "lbVectorProduct";
            const bool ok = op == kVectorProduct ? (vc.size == vb.size && va.size == vc.size)
                                                 : (vb.size == va.size && vb.size == vc.size);
            everywhere(
                name, true, ok ? 0 : 1,
                [&](World& w) {
                    lbVector out = V(w, c);
                    if (op == kVectorAdd)
                        lbVectorAddition(V(w, a), V(w, b), &out);
                    else if (op == kVectorSub)
                        lbVectorSubtraction(V(w, a), V(w, b), &out);
                    else
                        lbVectorProduct(V(w, a), V(w, b), &out);
                    keepRecord(name, V(w, c), out);
                },
                [&](Snapshot& s) {
                    const auto l = s.vec[a], r = s.vec[b];
                    // Equal negative sizes pass the size check, so such a call sends no message.
                    // The loop does not run and the storage must be unchanged.
                    for (int32_t i = 0; i < va.size; ++i)
                        s.vec[c][i] = op == kVectorAdd   ? l[i] + r[i]
                                      : op == kVectorSub ? l[i] - r[i]
                                                         : l[i] * r[i];
                });
            return;
        }
        case kDot:
        case kNorm:
        case kSumElem: {
            if (!ta || !tb) return;
            const bool ok = op != kDot || va.size == vb.size;
            const char* name = op == kDot    ? "lbVectorDotProduct"
                               : op == kNorm ? "lbVectorNorm"
                                             : "lbVectorSumElem";
            everywhere(
                name, true, ok ? 0 : 1,
                [&](World& w) {
                    const lbVector l = V(w, a), r = V(w, b);
                    // Only the loop length is clamped. The size comparison uses the raw sizes, so
                    // two vectors of size -1 match and their dot product is 0.0.
                    const int64_t n = l.size > 0 ? l.size : 0;
                    double expected, got;
                    if (op == kDot) {
                        expected = ok ? ascendingSum(n, [&](int64_t i) { return l.data[i] * r.data[i]; }) : 0.0;
                        got = lbVectorDotProduct(l, r);
                    } else if (op == kNorm) {
                        // The squares are summed without scaling. {1e154, 1e154} adds up to 2e308,
                        // which overflows, so the expected norm is infinity and not about 1.4e154;
                        // {1e-300} gives 0.0 because its square underflows.
                        expected = n > 0 ? std::sqrt(
                                               ascendingSum(n, [&](int64_t i) { return l.data[i] * l.data[i]; }))
                                         : 0.0;
                        got = lbVectorNorm(l);
                    } else {
                        expected = ascendingSum(n, [&](int64_t i) { return l.data[i]; });
                        got = lbVectorSumElem(l);
                    }
                    EXPECT(sameValue(expected, got), name, "value differs from the ascending sum");
                },
                none);
            return;
        }
        case kScalarProduct: {
            if (!ta || !tc) return;
            const bool ok = vc.size == va.size;
            everywhere(
                "lbVectorScalarProduct", true, ok ? 0 : 1,
                [&](World& w) {
                    lbVector out = V(w, c);
                    lbVectorScalarProduct(V(w, a), value, &out);
                },
                [&](Snapshot& s) {
                    const auto l = s.vec[a];
                    for (int32_t i = 0; i < va.size; ++i) s.vec[c][i] = l[i] * value;
                });
            return;
        }
        case kForeach:
        case kBiForeach: {
            if (!ta || !tb || !tc) return;
            // Chosen once for all worlds, before the message count is computed, because that count
            // depends on the kind.
            callbackKind = in.ConsumeIntegralInRange<int>(0, 2);
            const bool bi = op == kBiForeach;
            const bool ok = bi ? (vb.size == va.size && vb.size == vc.size) : vc.size == va.size;
            const int64_t n = ok && va.size > 0 ? va.size : 0;
            const char* name = bi ? "lbVectorBiForeach" : "lbVectorForeach";
            // On matching sizes the messages come only from the callback, one per element for the
            // re-entering kind. On a mismatch the toolkit sends one itself and the callback stays
            // unused.
            everywhere(
                name, true, ok ? int(n) * messagesPerCall() : 1,
                [&](World& w) {
                    // The output may be one of the inputs, so by the time the log is checked the
                    // original arguments may be overwritten. This copy preserves them.
                    const Snapshot before = snap(w);
                    // Reset for each world, otherwise the calls of the previous path would still
                    // be in the log.
                    callLog = CallLog{};
                    callLog.params = &callLog;
                    lbVector out = V(w, c);
                    if (bi)
                        lbVectorBiForeach(V(w, a), V(w, b), &out, biCallback, &callLog);
                    else
                        lbVectorForeach(V(w, a), &out, uCallback, &callLog);
                    std::vector<double> l = before.vec[a], r = before.vec[b];
                    if (bi)
                        checkCalls(name, {&l, &r}, n);
                    else
                        checkCalls(name, {&l}, n);
                },
                [&](Snapshot& s) {
                    const auto l = s.vec[a], r = s.vec[b];
                    for (int64_t i = 0; i < n; ++i) s.vec[c][i] = applyKind(l[i], bi ? r[i] : 0.5);
                });
            // Back to a silent kind: everywhere reads callbackKind for each operation, and a
            // leftover 2 would make it treat refused calls as if they had written results.
            callbackKind = 0;
            return;
        }
        case kRowMajor: EXPECT(lbMatrixRowMajor() == 0, "lbMatrixRowMajor", "not 0"); return;
        case kMatrixEmpty:
        case kRowCount:
        case kColumnCount: {
            const int invalid = classify(ma) == 2;
            everywhere(
                "lbMatrixEmpty", false, invalid,
                [&](World& w) {
                    const lbMatrix m = M(w, a);
                    if (op == kMatrixEmpty)
                        EXPECT(lbMatrixEmpty(m) == (classify(ma) == 1 ? 0 : 1), "lbMatrixEmpty", "result");
                    else if (op == kRowCount)
                        EXPECT(lbMatrixRowCount(m) == (invalid ? 0 : m.nRow), "lbMatrixRowCount", "result");
                    else
                        EXPECT(lbMatrixColumnCount(m) == (invalid ? 0 : m.nCol), "lbMatrixColumnCount", "result");
                },
                none);
            return;
        }
        case kMatrixSquare:
        case kMatrixSameSize:
            // Both answers depend on the dimensions alone, so records with NULL or poisoned data
            // can be passed and one call without a forced path is enough. 0 by 0 does not count as
            // square.
            EXPECT(lbMatrixSquare(ma) == (ma.nRow == ma.nCol && ma.nRow > 0), "lbMatrixSquare", "result");
            EXPECT(lbMatrixSameSize(ma, mb) == (ma.nRow == mb.nRow && ma.nCol == mb.nCol), "lbMatrixSameSize",
                   "result");
            return;
        default: break;
    }

    // Matrix operations: every matrix operand must be trusted.
    if (!tma || !tmb || !tmc) return;
    switch (op) {
        case kGetMatrixElem:
        case kSetMatrixElem: {
            // The cast turns a negative index into a value of at least 2^31, which is larger than
            // any row or column count, so one comparison covers both ends.
            const bool hit = ma.nRow >= 0 && ma.nCol >= 0 && uint32_t(i1) < uint32_t(ma.nRow) &&
                             uint32_t(i2) < uint32_t(ma.nCol);
            const bool get = op == kGetMatrixElem;
            // Column-major: element (1, 2) of a matrix with 3 rows is at 1 + 3 * 2 = 7. The
            // arithmetic is 64-bit because it is also done for extreme indices that miss; the
            // result is used only on a hit.
            const int64_t at = i1 + int64_t(ma.nRow) * i2;
            everywhere(
                get ? "lbGetMatrixElem" : "lbSetMatrixElem", false, hit ? 0 : 1,
                [&](World& w) {
                    lbMatrix m = M(w, a);
                    if (get)
                        EXPECT(sameBits(hit ? m.data[at] : 0.0, lbGetMatrixElem(m, i1, i2)), "lbGetMatrixElem",
                               "value");
                    else
                        lbSetMatrixElem(&m, i1, i2, value);
                },
                [&](Snapshot& s) {
                    if (!get && hit) s.mat[a][at] = value;
                });
            return;
        }
        case kMatrixCopy: {
            const bool ok = ma.nRow == mb.nRow && ma.nCol == mb.nCol;
            everywhere(
                "lbMatrixCopy", false, ok ? 0 : 1,
                [&](World& w) {
                    lbMatrix out = M(w, b);
                    lbMatrixCopy(M(w, a), &out);
                    keepMatrix("lbMatrixCopy", M(w, b), out);
                },
                [&](Snapshot& s) {
                    if (ok) s.mat[b] = s.mat[a];
                });
            return;
        }
        case kSetDiag:
        case kClearDiag: {
            const bool square = ma.nRow == ma.nCol && ma.nRow > 0;
            const bool set = op == kSetDiag;
            if (set && !trusted(w0.vec[b].shape) && classify(vb) != 2) return;
            const int32_t n = invalidB ? 0 : vb.size;
            // A matrix that is not square is reported alone. Otherwise an invalid vector counts as
            // size 0, which cannot match the order, so it costs two messages: one for the record
            // and one for the length.
            const int msgs = !square ? 1 : set ? invalidB + (n != ma.nRow) : 0;
            everywhere(
                set ? "lbMatrixSetDiag" : "lbMatrixClearDiag", false, msgs,
                [&](World& w) {
                    lbMatrix m = M(w, a);
                    if (set)
                        lbMatrixSetDiag(&m, V(w, b));
                    else
                        lbMatrixClearDiag(&m, value);
                    keepMatrix("lbMatrixSetDiag", M(w, a), m);
                },
                [&](Snapshot& s) {
                    const int64_t order = ma.nRow;
                    for (double& x : s.mat[a]) x = 0.0;
                    // Stepping by order + 1 walks the diagonal: for order 3 these are elements 0,
                    // 4 and 8. Everything else was set to 0.0 above, so the old off-diagonal
                    // values must be gone.
                    for (int64_t i = 0; i < order; ++i) s.mat[a][i * (order + 1)] = set ? s.vec[b][i] : value;
                });
            return;
        }
        case kTranspose: {
            // The output must be a different slot, since an element written early could otherwise
            // still be needed as a source.
            const int32_t out = otherThan(in, a);
            const lbMatrix mo = matRecord(w0.mat[out]);
            if (!trusted(w0.mat[out].shape)) return;
            const bool ok = mo.nCol == ma.nRow && ma.nCol == mo.nRow;
            everywhere(
                "lbMatrixTranspose", false, ok ? 0 : 1,
                [&](World& w) {
                    lbMatrix o = M(w, out);
                    lbMatrixTranspose(M(w, a), &o);
                },
                [&](Snapshot& s) {
                    // Leaves early for shapes without elements, because 2147483647 rows by 0
                    // columns would still run the outer loop 2^31 - 1 times.
                    if (storageOf(w0.mat[a].shape) == 0) return;
                    for (int64_t r = 0; r < ma.nRow; ++r)
                        for (int64_t col = 0; col < ma.nCol; ++col)
                            s.mat[out][col + int64_t(ma.nCol) * r] = s.mat[a][r + int64_t(ma.nRow) * col];
                });
            return;
        }
        case kMatrixAdd:
        case kMatrixSub:
        case kMatrixBiForeach: {
            const bool ok = ma.nRow == mb.nRow && ma.nCol == mb.nCol && mc.nRow == ma.nRow && mc.nCol == ma.nCol;
            const char* name = op == kMatrixAdd   ? "lbMatrixAddition"
                               : op == kMatrixSub ? "lbMatrixSubtraction"
                                                  : "lbMatrixBiForeach";
            const int64_t n = ok ? storageOf(w0.mat[a].shape) : 0;
            if (op == kMatrixBiForeach) callbackKind = in.ConsumeIntegralInRange<int>(0, 2);
            // The element count is at most 400, so narrowing it to int loses nothing.
            const int msgs = ok ? (op == kMatrixBiForeach ? int(n) * messagesPerCall() : 0) : 1;
            everywhere(
                name, true, msgs,
                [&](World& w) {
                    const Snapshot before = snap(w);
                    lbMatrix out = M(w, c);
                    if (op == kMatrixAdd)
                        lbMatrixAddition(M(w, a), M(w, b), &out);
                    else if (op == kMatrixSub)
                        lbMatrixSubtraction(M(w, a), M(w, b), &out);
                    else {
                        callLog = CallLog{};
                        callLog.params = &callLog;
                        lbMatrixBiForeach(M(w, a), M(w, b), &out, biCallback, &callLog);
                        std::vector<double> l = before.mat[a], r = before.mat[b];
                        checkCalls(name, {&l, &r}, n);
                    }
                },
                [&](Snapshot& s) {
                    const auto l = s.mat[a], r = s.mat[b];
                    for (int64_t k = 0; k < n; ++k)
                        s.mat[c][k] = op == kMatrixAdd   ? l[k] + r[k]
                                      : op == kMatrixSub ? l[k] - r[k]
                                                         : applyKind(l[k], r[k]);
                });
            callbackKind = 0;
            return;
        }
        case kVecMatMultiply:
        case kMatVecMultiply:
        case kColSum: {
            // The products read the input vector while they write the output, so the two must not
            // share storage.
            const int32_t out = otherThan(in, b);  // vector b is the input, vector `out` the output
            if (!tb || !trusted(w0.vec[out].shape)) return;
            const lbVector vo = vecRecord(w0.vec[out]);
            bool ok;
            const char* name;
            if (op == kVecMatMultiply) {
                ok = vb.size == ma.nRow && vo.size == ma.nCol;
                name = "lbVectorMatrixMultiply";
            } else if (op == kMatVecMultiply) {
                ok = vb.size == ma.nCol && vo.size == ma.nRow;
                name = "lbMatrixVectorMultiply";
            } else {
                ok = vo.size == ma.nCol;
                name = "lbMatrixColSum";
            }
            const int msgs = ok ? 0 : 1;
            const bool negative = ma.nRow < 0 || ma.nCol < 0;
            everywhere(
                name, true, msgs,
                [&](World& w) {
                    lbVector o = V(w, out);
                    if (op == kVecMatMultiply)
                        lbVectorMatrixMultiply(V(w, b), M(w, a), &o);
                    else if (op == kMatVecMultiply)
                        lbMatrixVectorMultiply(M(w, a), V(w, b), &o);
                    else
                        lbMatrixColSum(M(w, a), &o);
                    keepRecord(name, V(w, out), o);
                },
                [&](Snapshot& s) {
                    // A negative dimension must leave the output alone, which is different from a
                    // zero one. With 0 rows and 4 columns the four results are empty sums and 0.0
                    // is written to each; with -1 rows nothing is written.
                    if (negative) return;
                    const auto& m = s.mat[a];
                    const auto& v = s.vec[b];
                    // Reached only when the sizes matched, so the dimension that sets the number
                    // of results equals a vector size and is at most 20.
                    const int64_t rows = ma.nRow, cols = ma.nCol;
                    if (op == kVecMatMultiply)
                        for (int64_t j = 0; j < cols; ++j)
                            s.vec[out][j] = ascendingSum(rows, [&](int64_t i) { return v[i] * m[i + rows * j]; });
                    else if (op == kMatVecMultiply)
                        for (int64_t i = 0; i < rows; ++i)
                            s.vec[out][i] = ascendingSum(cols, [&](int64_t j) { return m[i + rows * j] * v[j]; });
                    else
                        for (int64_t j = 0; j < cols; ++j)
                            s.vec[out][j] = ascendingSum(rows, [&](int64_t i) { return m[i + rows * j]; });
                });
            return;
        }
        case kVecMatProduct: {
            if (!tb) return;
            // Both choices are slots already known to be trusted, and choosing a makes the call
            // run in place.
            const int32_t out = in.ConsumeBool() ? a : c;  // out may be mat
            const lbMatrix mo = matRecord(w0.mat[out]);
            const bool ok = vb.size == ma.nRow && ma.nRow == mo.nRow && ma.nCol == mo.nCol;
            everywhere(
                "lbVectorMatrixProduct", true, ok ? 0 : 1,
                [&](World& w) {
                    lbMatrix o = M(w, out);
                    lbVectorMatrixProduct(V(w, b), M(w, a), &o);
                },
                [&](Snapshot& s) {
                    const auto m = s.mat[a];
                    if (!ok || storageOf(w0.mat[a].shape) == 0) return;
                    for (int64_t col = 0; col < ma.nCol; ++col)
                        for (int64_t r = 0; r < ma.nRow; ++r)
                            s.mat[out][r + int64_t(ma.nRow) * col] = s.vec[b][r] * m[r + int64_t(ma.nRow) * col];
                });
            return;
        }
        case kMatrixMultiply: {
            const int32_t out = otherThan(in, a, b);
            const lbMatrix mo = matRecord(w0.mat[out]);
            if (!trusted(w0.mat[out].shape)) return;
            int msgs = 0;
            // However many dimensions disagree, the call stops with a single message.
            if (ma.nCol != mb.nRow || mo.nRow != ma.nRow || mo.nCol != mb.nCol) msgs = 1;
            const bool negative = ma.nRow < 0 || ma.nCol < 0 || mb.nCol < 0;
            everywhere(
                "lbMatrixMultiply", true, msgs,
                [&](World& w) {
                    lbMatrix o = M(w, out);
                    lbMatrixMultiply(M(w, a), M(w, b), &o);
                },
                [&](Snapshot& s) {
                    // An empty out may still have 2^31 - 1 columns (or rows): nothing is
                    // written, and looping over them would take minutes.
                    if (negative || storageOf(w0.mat[out].shape) == 0) return;
                    // The inner dimension p may be 0 while the output has elements: 2 by 0 times 0
                    // by 3 must store six zeros, each from an empty sum.
                    const int64_t m = ma.nRow, n = mb.nCol, p = ma.nCol;
                    for (int64_t j = 0; j < n; ++j)
                        for (int64_t i = 0; i < m; ++i)
                            s.mat[out][i + m * j] = ascendingSum(p, [&](int64_t l) {
                                return s.mat[a][i + m * l] * s.mat[b][l + p * j];
                            });
                });
            return;
        }
        default: return;
    }
}

// A default Shape has no storage, so reshape frees the block and puts nothing in its place.
// Clearing the list alone would leak, because World holds plain pointers.
void releaseWorlds() {
    for (World& w : worlds)
        for (int i = 0; i < kSlots; ++i) {
            reshape(w.vec[i], Shape{}, {});
            reshape(w.mat[i], Shape{}, {});
        }
    worlds.clear();
}

// A path without a kernel table cannot run on this CPU and gets no world. runOp takes its shapes
// from worlds[0], so at least one path must have a table. The slots start without storage, which
// the caller then fills.
void setUpWorlds() {
    releaseWorlds();
    for (Path p : {Path::Reference, Path::Portable, Path::Avx2, Path::Avx512})
        if (marginfit::kernels::tableFor(p) != nullptr) worlds.push_back(World{p, {}, {}});
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Runs once per process. ASan tracks memory in 8-byte units, and the aligned 64-byte block
    // fills whole units, so every byte of it is covered.
    ASAN_POISON_MEMORY_REGION(poisonBlock, sizeof poisonBlock);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    setUpWorlds();
    // The reporter and this flag survive from the previous input, which may have switched them
    // off. Setting both again makes a run depend on its own bytes only.
    recording = true;
    lbSetLinearMathErrorReporter(countingReporter);
    // Each slot gets a shape before the first operation, so even a short input works on defined
    // records. The values drawn after the bytes run out are the provider's defaults.
    for (int i = 0; i < kSlots; ++i) {
        reshapeEverywhere(in, false, i);
        reshapeEverywhere(in, true, i);
    }
    // Stops when the bytes are used up, since further steps would only repeat operation 0 with
    // default arguments. The limit of 64 bounds the time spent on a long input.
    for (int steps = 0; steps < 64 && in.remaining_bytes() > 0; ++steps)
        runOp(in, in.ConsumeIntegralInRange<int>(0, kOpCount - 1));
    releaseEverything();
    releaseWorlds();
    // Drops the path forced by the last call of everywhere, so that the setting does not carry
    // over into the next input.
    marginfit::kernels::resetPath();
    return 0;
}
