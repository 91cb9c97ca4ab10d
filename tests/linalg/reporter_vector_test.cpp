// Error reporter and vector storage: allocation, validity, element access, fill, copy.
#include <atomic>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"

namespace marginfit::test {
namespace {

using Messages = std::vector<std::string>;

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();
constexpr int32_t kMinInt = std::numeric_limits<int32_t>::min();

// The tests compare these texts whole against the recorded log, so a change to one character of a
// library message must be made here too.
const char* const kAllocInvalidSize = "lbAllocVector(size, allocator): invalid size";
const char* const kAllocFailed = "lbAllocVector(size, allocator): failed to allocate memory";
const char* const kAllocsInvalidSize = "lbAllocVectors(size, count, allocator): invalid size";
const char* const kAllocsInvalidCount = "lbAllocVectors(size, count, allocator): invalid count";
const char* const kAllocsFailed = "lbAllocVectors(size, count, allocator): failed to allocate memory";
// Freeing checks validity through the same rule as lbVectorEmpty, so the free tests expect this
// text as well.
const char* const kEmptyInvalid = "lbVectorEmpty(vec): invalid vector";
// This is reported by lbVectorSize, and also by element access, fill and copy when they examine an
// invalid vector. Those calls may then add a message of their own.
const char* const kSizeInvalid = "lbGetVectorSize(vec): invalid vector";
const char* const kGetOutOfBound = "lbGetVectorElem(vec, index): index out of bound";
const char* const kSetOutOfBound = "lbSetVectorElem(vec, index, value): index out of bound";
const char* const kCopyMismatch = "lbVectorCopy(in, out): in and out do not have the same size";

// Storage that invalid records point at; it must never be touched.
std::vector<double> untouchable = sentinelFilled(8);

// ---------------------------------------------------------------------------
// Reporter

using ReporterTest = ToolkitTest;

// The reporter is a plain function with no context argument, so what it receives has to live at
// namespace scope. The log outlives a test, which is why the test clears it before installing
// secondReporter.
std::vector<std::string> secondLog;
void secondReporter(const char* message) { secondLog.emplace_back(message); }

// The same failing call is made before and after the swap. The fixture's log must still hold one
// entry at the end, which shows that the new reporter replaces the old one instead of being added
// to it.
TEST_F(ReporterTest, EachFailureReachesTheCurrentReporterOnce) {
    lbAllocVector(-1, countingAllocator);
    EXPECT_EQ(messages(), (Messages{kAllocInvalidSize}));

    secondLog.clear();
    lbSetLinearMathErrorReporter(secondReporter);
    lbAllocVector(-1, countingAllocator);
    EXPECT_EQ(messages(), (Messages{kAllocInvalidSize}));
    EXPECT_EQ(secondLog, (Messages{kAllocInvalidSize}));
}

// Passing null must leave failing calls harmless: the getter still returns 0.0 and the buffer
// keeps its sentinels. The three failures take different paths: a read at index 3 of a size-3
// vector, a write at -1, and a copy from an invalid source.
TEST_F(ReporterTest, NullRestoresTheSilentDefault) {
    lbSetLinearMathErrorReporter(nullptr);
    std::vector<double> buffer = sentinelFilled(3);
    lbVector vec = vectorOf(buffer);
    // Failures must neither reach the old reporter nor call through a null slot.
    EXPECT_EQ(lbGetVectorElem(vec, 3), 0.0);
    lbSetVectorElem(&vec, -1, 1.0);
    lbVectorCopy(lbVector{0, untouchable.data()}, &vec);
    EXPECT_TRUE(messages().empty());
    EXPECT_TRUE(AllSentinel(buffer));

    // Installing the recorder again and repeating the failing read shows that the silence came
    // from the null reporter, not from a call that had stopped failing.
    lbSetLinearMathErrorReporter(recordingReporter);
    lbGetVectorElem(vec, 3);
    EXPECT_EQ(messages(), (Messages{kGetOutOfBound}));
}

std::atomic<const char*> firstPointer{nullptr};
// Keeps the pointer itself, not a copy of the text. The exchange succeeds only while firstPointer
// is null, so later reports leave the first one in place.
void pointerReporter(const char* message) {
    const char* expected = nullptr;
    firstPointer.compare_exchange_strong(expected, message);
}

// Three failures with different texts follow one another, and only then is the first pointer read.
// If messages were built in one reused buffer, it would by then show a later text instead of the
// invalid-count one.
TEST_F(ReporterTest, MessageStaysValidAfterLaterCalls) {
    firstPointer = nullptr;
    lbSetLinearMathErrorReporter(pointerReporter);
    lbAllocVectors(5, 0, countingAllocator);
    lbAllocVector(-1, countingAllocator);
    lbVectorSize(lbVector{0, untouchable.data()});
    ASSERT_NE(firstPointer.load(), nullptr);
    EXPECT_STREQ(firstPointer.load(), kAllocsInvalidCount);
}

std::atomic<int> countA{0};
std::atomic<int> countB{0};
// Runs on the worker threads, so the counter is atomic. Filtering on the text keeps any other
// message out of the total.
void countingReporterA(const char* message) {
    if (std::strcmp(message, kGetOutOfBound) == 0) ++countA;
}
void countingReporterB(const char* message) {
    if (std::strcmp(message, kGetOutOfBound) == 0) ++countB;
}

// Meaningful under ThreadSanitizer (a non-atomic slot is a data race); without it,
// it still checks that every report reaches exactly one of the installed reporters.
TEST_F(ReporterTest, ReplacingTheReporterWhileOtherThreadsReport) {
    countA = 0;
    countB = 0;
    lbSetLinearMathErrorReporter(countingReporterA);
    constexpr int kThreads = 4;
    constexpr int kReports = 20000;
    std::atomic<bool> start{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&start] {
            double value = 1.0;
            // Each thread owns its value and its vector, so the reporter is the only library state
            // under contention. Index 1 is one past the end of a size-1 vector, so each read fails
            // and reports once.
            lbVector vec{1, &value};
            // Workers spin here until the flag is set, so that their reports overlap the swaps
            // below instead of finishing while later threads are still being created.
            while (!start) {
            }
            for (int i = 0; i < kReports; ++i) lbGetVectorElem(vec, 1);
        });
    }
    start = true;
    // Even steps install B and odd steps install A, so the last step, 1999, leaves A in place.
    for (int i = 0; i < 2000; ++i) {
        lbSetLinearMathErrorReporter(i % 2 == 0 ? countingReporterB : countingReporterA);
    }
    // Joining comes before the sum is read, because reports may still arrive until the last worker
    // ends. The workers also hold a reference to the local flag. The two counters must then add up
    // to 4 * 20000 = 80000, however the reports were split between them.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(countA + countB, kThreads * kReports);
}

// ---------------------------------------------------------------------------
// lbAllocVector

struct AllocVectorCase {
    const char* name;
    int32_t size;
    // Makes the first allocator call fail. The ledger may also refuse a block by itself, so a case
    // can expect the failure message with this set to false.
    bool allocatorFails;
    // Byte counts the allocator must be asked for, in order. An empty list means it must not be
    // called at all.
    std::vector<uint64_t> requests;
    Messages messages;
};

class AllocVectorTest : public ToolkitTest, public ::testing::WithParamInterface<AllocVectorCase> {};

TEST_P(AllocVectorTest, CallsAndResult) {
    const AllocVectorCase& c = GetParam();
    if (c.allocatorFails) failAllocationOnCall(1);
    lbVector vec = lbAllocVector(c.size, countingAllocator);
    AllocatorLedger ledger = allocatorLedger();
    EXPECT_EQ(ledger.requests, c.requests);
    EXPECT_EQ(messages(), c.messages);
    // The branch follows what the allocator really returned, not a field of the case. Size zero,
    // rejected sizes and refused blocks therefore all meet in the else branch, where the result
    // must be the empty vector.
    if (!ledger.returned.empty() && ledger.returned[0] != nullptr) {
        EXPECT_EQ(vec.size, c.size);
        EXPECT_EQ(vec.data, ledger.returned[0]);
        EXPECT_TRUE(AllSentinel(vec.data, static_cast<std::size_t>(vec.size)))
            << "allocated elements must not be cleared";
        lbFreeVector(&vec, countingDeallocator);
    } else {
        EXPECT_EQ(vec.size, 0);
        EXPECT_EQ(vec.data, nullptr);
        // The failure message is already in the log, so it is cleared first. What follows checks
        // that a failed allocation yields a valid empty vector, one that lbVectorEmpty accepts
        // without a report.
        clearReportedMessages();
        EXPECT_EQ(lbVectorEmpty(vec), 1);
        EXPECT_TRUE(messages().empty());
    }
}

// Three doubles give one request of 3 * 8 = 24 bytes. For the largest size the request is
// 2147483647 * 8 = 17179869176 bytes, and a 32-bit computation would have asked for a different
// number.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocVectorTest,
    ::testing::Values(AllocVectorCase{"Zero", 0, false, {}, {}},
                      AllocVectorCase{"MinusOne", -1, false, {}, {kAllocInvalidSize}},
                      AllocVectorCase{"MostNegative", kMinInt, false, {}, {kAllocInvalidSize}},
                      AllocVectorCase{"Three", 3, false, {24}, {}},
                      AllocVectorCase{"AllocatorFails", 3, true, {24}, {kAllocFailed}},
                      // The byte count is computed in 64 bits (the ledger refuses the block).
                      AllocVectorCase{"Largest", kMaxInt, false, {uint64_t{kMaxInt} * 8}, {kAllocFailed}}),
    CaseName{});

// ---------------------------------------------------------------------------
// lbAllocVectors

struct AllocVectorsCase {
    const char* name;
    int32_t size;
    int32_t count;
    bool allocatorFails;
    std::vector<uint64_t> requests;
    Messages messages;
};

class AllocVectorsTest : public ToolkitTest, public ::testing::WithParamInterface<AllocVectorsCase> {};

// Expects one request for records and elements together. The returned pointer must be the
// allocated address itself, so the records sit at the start of the block and the same pointer can
// be handed back for release.
TEST_P(AllocVectorsTest, CallsAndResult) {
    const AllocVectorsCase& c = GetParam();
    if (c.allocatorFails) failAllocationOnCall(1);
    lbVector* block = lbAllocVectors(c.size, c.count, countingAllocator);
    AllocatorLedger ledger = allocatorLedger();
    EXPECT_EQ(ledger.requests, c.requests);
    EXPECT_EQ(messages(), c.messages);
    if (ledger.returned.empty() || ledger.returned[0] == nullptr) {
        EXPECT_EQ(block, nullptr);
    } else {
        // An assertion that stops the test, so that a pointer the allocator did not hand out is
        // never passed on to be freed.
        ASSERT_EQ(static_cast<void*>(block), ledger.returned[0]);
        lbFreeVectors(block, countingDeallocator);
    }
}

// Taken from sizeof so that the expected byte counts include whatever padding the platform gives
// the record.
constexpr uint64_t kRecord = sizeof(lbVector);

// The request is count * kRecord + count * size * 8. With 16-byte records, ThreeByTwo asks for 2 *
// 16 + 48 = 80 bytes. 65536 * 65536 elements are refused without a request, while 65536 * 65535 =
// 4294901760 still reach the allocator. With size zero no elements are counted, so even the
// largest count goes out as records alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, AllocVectorsTest,
    ::testing::Values(
        // size is tested before count
        AllocVectorsCase{"NegativeSizeZeroCount", -1, 0, false, {}, {kAllocsInvalidSize}},
        AllocVectorsCase{"NegativeSize", -1, 5, false, {}, {kAllocsInvalidSize}},
        AllocVectorsCase{"ZeroCount", 5, 0, false, {}, {kAllocsInvalidCount}},
        AllocVectorsCase{"NegativeCount", 5, -3, false, {}, {kAllocsInvalidCount}},
        AllocVectorsCase{"ZeroSizeZeroCount", 0, 0, false, {}, {kAllocsInvalidCount}},
        AllocVectorsCase{"ThreeByTwo", 3, 2, false, {2 * kRecord + 2 * 3 * 8}, {}},
        AllocVectorsCase{"EmptyRecords", 0, 4, false, {4 * kRecord}, {}},
        AllocVectorsCase{"AllocatorFails", 3, 2, true, {2 * kRecord + 48}, {kAllocsFailed}},
        AllocVectorsCase{"EmptyRecordsAllocatorFails", 0, 4, true, {4 * kRecord}, {kAllocsFailed}},
        // count * size = 2^32 doubles: refused before the allocator is asked
        AllocVectorsCase{"ElementLimit", 65536, 65536, false, {}, {kAllocsFailed}},
        AllocVectorsCase{
            "ElementLimitSwapped", 1, kMaxInt, false, {uint64_t{kMaxInt} * (kRecord + 8)}, {kAllocsFailed}},
        AllocVectorsCase{"FarBeyondLimit", kMaxInt, kMaxInt, false, {}, {kAllocsFailed}},
        // just below the limit the request goes out, its byte count in 64 bits
        AllocVectorsCase{"BelowElementLimit",
                         65536,
                         65535,
                         false,
                         {65535 * kRecord + uint64_t{65536} * 65535 * 8},
                         {kAllocsFailed}},
        AllocVectorsCase{"ManyEmptyRecords", 0, kMaxInt, false, {uint64_t{kMaxInt} * kRecord}, {kAllocsFailed}}),
    CaseName{});

using VectorBlockTest = ToolkitTest;

// Pins the layout of the block: count records, then the element runs with no gap between them.
// With size 5 and count 4, record 3 must point at run0 + 15. Code that walks the runs as one array
// of size * count elements relies on this.
TEST_F(VectorBlockTest, RecordsThenRunsBackToBack) {
    for (auto [size, count] : {std::pair{3, 2}, std::pair{1, 1}, std::pair{5, 4}}) {
        lbVector* block = lbAllocVectors(size, count, countingAllocator);
        ASSERT_NE(block, nullptr);
        double* run0 = reinterpret_cast<double*>(block + count);
        for (int k = 0; k < count; ++k) {
            EXPECT_EQ(block[k].size, size) << "record " << k;
            EXPECT_EQ(block[k].data, run0 + k * size) << "record " << k;
        }
        EXPECT_TRUE(AllSentinel(run0, static_cast<std::size_t>(size * count)))
            << "element runs must not be cleared";
        lbFreeVectors(block, countingDeallocator);
    }
    EXPECT_TRUE(messages().empty());
}

// Record zero is a valid empty vector here, yet the block behind it still has to be released. A
// free routine that stopped at an empty record zero, as lbFreeVector does for an empty vector,
// would leak the records.
TEST_F(VectorBlockTest, ZeroSizeGivesEmptyRecordsAndOneRelease) {
    lbVector* block = lbAllocVectors(0, 4, countingAllocator);
    ASSERT_NE(block, nullptr);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(block[k].size, 0);
        EXPECT_EQ(block[k].data, nullptr);
    }
    lbFreeVectors(block, countingDeallocator);
    EXPECT_EQ(allocatorLedger().released, (std::vector<void*>{block}));
    EXPECT_TRUE(messages().empty());
}

// The element runs lie inside the block, so the ledger must show the block's address alone.
// Releasing a record's data pointer as well would add a second entry.
TEST_F(VectorBlockTest, FreeReleasesTheBlockOnce) {
    lbVector* block = lbAllocVectors(3, 2, countingAllocator);
    ASSERT_NE(block, nullptr);
    lbFreeVectors(block, countingDeallocator);
    EXPECT_EQ(allocatorLedger().released, (std::vector<void*>{block}));
    EXPECT_TRUE(messages().empty());
}

TEST_F(VectorBlockTest, NullBlockDoesNothing) {
    lbFreeVectors(nullptr, countingDeallocator);
    EXPECT_TRUE(allocatorLedger().released.empty());
    EXPECT_TRUE(messages().empty());
}

// Record zero decides whether the block is released. The records live on the stack and record 1 is
// valid, so the single message can only come from record zero. Neither the array nor its fields
// may be touched after the refusal.
TEST_F(VectorBlockTest, InvalidRecordZeroReleasesNothing) {
    for (lbVector record0 : {lbVector{0, untouchable.data()}, lbVector{5, nullptr}}) {
        clearReportedMessages();
        lbVector records[2] = {record0, lbVector{1, untouchable.data()}};
        lbFreeVectors(records, countingDeallocator);
        EXPECT_EQ(messages(), (Messages{kEmptyInvalid}));
        EXPECT_EQ(records[0].size, record0.size);
        EXPECT_EQ(records[0].data, record0.data);
    }
    EXPECT_TRUE(allocatorLedger().released.empty());
}

// ---------------------------------------------------------------------------
// lbFreeVector

using FreeVectorTest = ToolkitTest;

TEST_F(FreeVectorTest, ReleasesOnceAndLeavesTheEmptyVector) {
    lbVector vec = lbAllocVector(3, countingAllocator);
    ASSERT_NE(vec.data, nullptr);
    // Saved first, because the release resets vec.data to null and the ledger check below needs
    // the old address.
    double* data = vec.data;
    // Resetting the vector to size 0 and null data is what makes a repeated release harmless: the
    // second call sees an ordinary empty vector.
    lbFreeVector(&vec, countingDeallocator);
    EXPECT_EQ(vec.size, 0);
    EXPECT_EQ(vec.data, nullptr);
    lbFreeVector(&vec, countingDeallocator);  // the second release does nothing
    EXPECT_EQ(allocatorLedger().released, (std::vector<void*>{data}));
    EXPECT_TRUE(messages().empty());
}

TEST_F(FreeVectorTest, EmptyVectorDoesNothing) {
    lbVector vec{0, nullptr};
    lbFreeVector(&vec, countingDeallocator);
    EXPECT_TRUE(allocatorLedger().released.empty());
    EXPECT_TRUE(messages().empty());
}

// Both kinds of mismatch, data without a size and a size without data, are reported once and not
// released. The fields stay as they were, so the caller still has the pointer.
TEST_F(FreeVectorTest, InvalidVectorIsLeftAlone) {
    for (lbVector original : {lbVector{0, untouchable.data()}, lbVector{2, nullptr}}) {
        clearReportedMessages();
        lbVector vec = original;
        lbFreeVector(&vec, countingDeallocator);
        EXPECT_EQ(messages(), (Messages{kEmptyInvalid}));
        EXPECT_EQ(vec.size, original.size);
        EXPECT_EQ(vec.data, original.data);
    }
    EXPECT_TRUE(allocatorLedger().released.empty());
}

// ---------------------------------------------------------------------------
// lbVectorEmpty and lbVectorSize share the validity rule, each with its own message.

struct ValidityCase {
    const char* name;
    lbVector vec;
    int32_t empty;
    int32_t size;
    // When set, both calls must report, each with its own text. When clear, neither may report
    // anything.
    bool invalid;
};

class ValidityTest : public ToolkitTest, public ::testing::WithParamInterface<ValidityCase> {};

// The log is cleared between the two calls so that each message is tied to the function that
// produced it.
TEST_P(ValidityTest, EmptyAndSize) {
    const ValidityCase& c = GetParam();
    EXPECT_EQ(lbVectorEmpty(c.vec), c.empty);
    EXPECT_EQ(messages(), c.invalid ? Messages{kEmptyInvalid} : Messages{});
    clearReportedMessages();
    EXPECT_EQ(lbVectorSize(c.vec), c.size);
    EXPECT_EQ(messages(), c.invalid ? Messages{kSizeInvalid} : Messages{});
}

// A vector is valid when it is size 0 with null data, or a positive size with data. The invalid
// ones here all read as empty with size 0, so a caller looping up to the size does nothing.
INSTANTIATE_TEST_SUITE_P(Cases, ValidityTest,
                         ::testing::Values(ValidityCase{"Empty", {0, nullptr}, 1, 0, false},
                                           ValidityCase{"NonEmpty", {3, untouchable.data()}, 0, 3, false},
                                           ValidityCase{"ZeroSizeWithData", {0, untouchable.data()}, 1, 0, true},
                                           ValidityCase{"SizeWithoutData", {5, nullptr}, 1, 0, true},
                                           ValidityCase{"NegativeSizeWithoutData", {-1, nullptr}, 1, 0, true}),
                         CaseName{});

// ---------------------------------------------------------------------------
// lbGetVectorElem and lbSetVectorElem

enum class Record { Three, Empty, ZeroSizeWithData, SizeWithoutData, NegativeSize };

// The backing store has four elements while the valid record covers three, so element 3 acts as a
// guard that shows a write one past the end. Records from make point into values, so they must be
// used while the Storage lives and values is not resized.
struct Storage {
    std::vector<double> values = sentinelFilled(4);
    lbVector make(Record kind) {
        switch (kind) {
            case Record::Three: return {3, values.data()};
            case Record::Empty: return {0, nullptr};
            case Record::ZeroSizeWithData: return {0, values.data()};
            case Record::SizeWithoutData: return {4, nullptr};
            case Record::NegativeSize: return {-2, values.data()};
        }
        // Reached only for a value outside the listed kinds. It gives the function a return on
        // that path too.
        return {};
    }
};

struct ElemCase {
    const char* name;
    Record record;
    int32_t index;
    bool succeeds;
    bool sizeMessage;  // the vector is examined and found invalid first
};

class ElemTest : public ToolkitTest, public ::testing::WithParamInterface<ElemCase> {};

// The three values differ, so reading a wrong index shows up: index 2 must give 30.0. A refused
// read must return positive zero bit for bit, which a plain comparison could not tell from -0.0.
TEST_P(ElemTest, Get) {
    const ElemCase& c = GetParam();
    Storage storage;
    storage.values = {10.0, 20.0, 30.0, sentinel()};
    double got = lbGetVectorElem(storage.make(c.record), c.index);
    if (c.succeeds) {
        EXPECT_EQ(got, storage.values[static_cast<std::size_t>(c.index)]);
        EXPECT_TRUE(messages().empty());
    } else {
        EXPECT_TRUE(SameBits(0.0, got));
        // Order matters here: the complaint about the vector comes first, then the one about the
        // index. An invalid vector counts as size 0, so even index 0 is out of bound for it.
        Messages expected;
        if (c.sizeMessage) expected.push_back(kSizeInvalid);
        expected.push_back(kGetOutOfBound);
        EXPECT_EQ(messages(), expected);
    }
}

// Writes -0.0 and compares bits, so a store that lost the sign would fail. The loop covers the
// whole store including the guard, so a write to a wrong element is caught in successful and
// refused cases alike.
TEST_P(ElemTest, Set) {
    const ElemCase& c = GetParam();
    Storage storage;
    lbVector vec = storage.make(c.record);
    const lbVector before = vec;
    lbSetVectorElem(&vec, c.index, -0.0);
    EXPECT_EQ(vec.size, before.size);
    EXPECT_EQ(vec.data, before.data);
    for (std::size_t i = 0; i < storage.values.size(); ++i) {
        // For refused cases the flag is false, so each element must still be the sentinel and the
        // converted index, possibly negative, plays no part.
        const bool target = c.succeeds && i == static_cast<std::size_t>(c.index);
        EXPECT_TRUE(SameBits(target ? -0.0 : sentinel(), storage.values[i])) << "element " << i;
    }
    if (c.succeeds) {
        EXPECT_TRUE(messages().empty());
    } else {
        Messages expected;
        if (c.sizeMessage) expected.push_back(kSizeInvalid);
        expected.push_back(kSetOutOfBound);
        EXPECT_EQ(messages(), expected);
    }
}

// AtSize uses index 3, which is outside the record but inside the store, so a stray write would
// land on the guard. InvalidZeroSize expects two messages, while the negative-index cases on the
// same invalid vectors expect one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ElemTest,
    ::testing::Values(ElemCase{"First", Record::Three, 0, true, false},
                      ElemCase{"Last", Record::Three, 2, true, false},
                      ElemCase{"AtSize", Record::Three, 3, false, false},
                      ElemCase{"MinusOne", Record::Three, -1, false, false},
                      ElemCase{"MostNegative", Record::Three, kMinInt, false, false},
                      ElemCase{"Largest", Record::Three, kMaxInt, false, false},
                      ElemCase{"EmptyVector", Record::Empty, 0, false, false},
                      ElemCase{"InvalidZeroSize", Record::ZeroSizeWithData, 0, false, true},
                      ElemCase{"InvalidNoData", Record::SizeWithoutData, 0, false, true},
                      // a negative index is refused before the vector is examined
                      ElemCase{"InvalidNegativeIndex", Record::ZeroSizeWithData, -1, false, false},
                      ElemCase{"InvalidNoDataNegativeIndex", Record::SizeWithoutData, -1, false, false}),
    CaseName{});

// A negative size indexes nothing; which messages precede the refusal is not pinned.
TEST_F(ToolkitTest, ElemOfNegativeSizeReadsAndWritesNothing) {
    Storage storage;
    lbVector vec = storage.make(Record::NegativeSize);
    // Both indexes lie inside the real store, so a write that got past the bound check would
    // change a sentinel.
    for (int32_t index : {0, 1}) {
        clearReportedMessages();
        EXPECT_TRUE(SameBits(0.0, lbGetVectorElem(vec, index)));
        // Stops the test on an empty log, because calling back() on an empty vector is undefined.
        ASSERT_FALSE(messages().empty());
        EXPECT_EQ(messages().back(), kGetOutOfBound);
        clearReportedMessages();
        lbSetVectorElem(&vec, index, 1.0);
        ASSERT_FALSE(messages().empty());
        EXPECT_EQ(messages().back(), kSetOutOfBound);
    }
    EXPECT_TRUE(AllSentinel(storage.values));
}

// ---------------------------------------------------------------------------
// lbVectorClear

struct ClearCase {
    const char* name;
    Record record;
    // Serves both as the expected return value and as the number of leading elements that must
    // hold the new value.
    int32_t written;
    Messages messages;
};

class ClearTest : public ToolkitTest, public ::testing::WithParamInterface<ClearCase> {};

// Bits are compared because 0.0 == -0.0: a fill that took a shortcut of zero bytes for any value
// equal to zero would lose the sign of -0.0. Each value gets fresh storage, so nothing written in
// one round can hide a missed write in the next.
TEST_P(ClearTest, WritesEverythingOrNothing) {
    const ClearCase& c = GetParam();
    for (double value : {2.5, -0.0, 0.0}) {
        clearReportedMessages();
        Storage storage;
        lbVector vec = storage.make(c.record);
        EXPECT_EQ(lbVectorClear(&vec, value), c.written);
        EXPECT_EQ(messages(), c.messages);
        for (std::size_t i = 0; i < storage.values.size(); ++i) {
            const bool written = i < static_cast<std::size_t>(c.written);
            EXPECT_TRUE(SameBits(written ? value : sentinel(), storage.values[i]))
                << "value " << value << ", element " << i;
        }
    }
}

// Three must return 3 and leave element 3 as the sentinel. The invalid records return 0 with the
// size message, because their size counts as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClearTest,
    ::testing::Values(ClearCase{"Three", Record::Three, 3, {}}, ClearCase{"Empty", Record::Empty, 0, {}},
                      ClearCase{"InvalidZeroSize", Record::ZeroSizeWithData, 0, {kSizeInvalid}},
                      ClearCase{"InvalidNoData", Record::SizeWithoutData, 0, {kSizeInvalid}}),
    CaseName{});

// Checks the return value and the untouched store but not the log, so whether a message is sent is
// left open here.
TEST_F(ToolkitTest, ClearOfNegativeSizeWritesNothingAndReturnsZero) {
    Storage storage;
    lbVector vec = storage.make(Record::NegativeSize);
    EXPECT_EQ(lbVectorClear(&vec, 1.0), 0);
    EXPECT_TRUE(AllSentinel(storage.values));
}

// ---------------------------------------------------------------------------
// lbVectorCopy

struct CopyCase {
    const char* name;
    // Functions rather than ready-made vectors, because the buffers are local to the test body and
    // do not exist yet when the case table is built.
    lbVector (*in)(std::vector<double>&);
    lbVector (*out)(std::vector<double>&);
    Messages messages;
    // False also covers success with nothing to do: two empty vectors match, report nothing and
    // move no elements.
    bool copies;
};

lbVector three(std::vector<double>& v) { return {3, v.data()}; }
lbVector four(std::vector<double>& v) { return {4, v.data()}; }
lbVector empty(std::vector<double>&) { return {0, nullptr}; }
lbVector zeroSizeWithData(std::vector<double>& v) { return {0, v.data()}; }
lbVector sizeWithoutData(std::vector<double>&) { return {3, nullptr}; }
lbVector minusTwo(std::vector<double>& v) { return {-2, v.data()}; }

class CopyTest : public ToolkitTest, public ::testing::WithParamInterface<CopyCase> {};

// Comparing bits is required because a NaN is unequal even to itself. The source has a fourth
// element, 4.0, so a copy that ran one too far would replace the sentinel in target[3]. The out
// record itself must come back unchanged in all cases.
TEST_P(CopyTest, CopiesBitsOrNothing) {
    const CopyCase& c = GetParam();
    // -0.0 and a NaN payload survive a bulk copy.
    std::vector<double> source = {1.5, -0.0, fromBits(0x7FF0'0000'0000'0001ull), 4.0};
    std::vector<double> target = sentinelFilled(4);
    lbVector out = c.out(target);
    const lbVector before = out;
    lbVectorCopy(c.in(source), &out);
    EXPECT_EQ(messages(), c.messages);
    EXPECT_EQ(out.size, before.size);
    EXPECT_EQ(out.data, before.data);
    if (c.copies) {
        EXPECT_TRUE(SameBits({source[0], source[1], source[2]}, target.data()));
        EXPECT_TRUE(AllSentinel(&target[3], 1));
    } else {
        EXPECT_TRUE(AllSentinel(target));
    }
}

// Sizes are read first and an invalid vector counts as 0, then the sizes are compared. InvalidIn
// compares 0 with 3 and so reports both the invalid vector and the mismatch. BothInvalid compares
// 0 with 0, which gives two size messages and no mismatch.
INSTANTIATE_TEST_SUITE_P(
    Cases, CopyTest,
    ::testing::Values(
        CopyCase{"Same", three, three, {}, true}, CopyCase{"IntoLonger", three, four, {kCopyMismatch}, false},
        CopyCase{"IntoShorter", four, three, {kCopyMismatch}, false},
        CopyCase{"BothEmpty", empty, empty, {}, false},
        CopyCase{"InvalidInCountsAsEmpty", zeroSizeWithData, empty, {kSizeInvalid}, false},
        CopyCase{"InvalidIn", sizeWithoutData, three, {kSizeInvalid, kCopyMismatch}, false},
        CopyCase{"InvalidOut", three, zeroSizeWithData, {kSizeInvalid, kCopyMismatch}, false},
        CopyCase{"BothInvalid", zeroSizeWithData, sizeWithoutData, {kSizeInvalid, kSizeInvalid}, false}),
    CaseName{});

// Source and destination overlap completely and their sizes match, so the copy is not refused. It
// must leave the values, including the sign of -0.0, as they were.
TEST_F(ToolkitTest, CopyOntoItselfKeepsTheValues) {
    std::vector<double> values = {1.0, -0.0, 3.0};
    lbVector vec = vectorOf(values);
    lbVectorCopy(vec, &vec);
    EXPECT_TRUE(SameBits({1.0, -0.0, 3.0}, values));
    EXPECT_TRUE(messages().empty());
}

// Both sizes are -2, so comparing them finds no mismatch and cannot stop the copy. The negative
// size must not turn into a huge unsigned length. Messages are not checked here.
TEST_F(ToolkitTest, CopyOfNegativeSizesWritesNothing) {
    std::vector<double> source = {1.0, 2.0, 3.0, 4.0};
    std::vector<double> target = sentinelFilled(4);
    lbVector out = minusTwo(target);
    lbVectorCopy(minusTwo(source), &out);
    EXPECT_TRUE(AllSentinel(target));
}

}  // namespace
}  // namespace marginfit::test
