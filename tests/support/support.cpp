/*
 * Gives the tests a message recorder, an allocator with a ledger and a switchable failure, and
 * comparisons of doubles by their bits. The recorder and the allocator keep process-wide state,
 * each behind its own mutex; the fixture clears both before a test, and afterwards requires that
 * no block is outstanding. New blocks and prepared buffers carry one sentinel bit pattern, so an
 * element that still holds it counts as not written.
 */
#include "support/support.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <mutex>
#include <set>
#include <sstream>

namespace marginfit::test {

namespace {

std::mutex reporterMutex;
std::vector<std::string> reporterLog;

// Guards the ledger, the live blocks and the failure setting together.
std::mutex allocatorMutex;
AllocatorLedger ledger;
std::set<void*> liveBlocks;
// Counted from 1; 0 refuses nothing, because a request is logged before the comparison.
int failOnCall = 0;

std::string hexBits(double value) {
    std::ostringstream out;
    out << std::hexfloat << value << " (0x" << std::hex << std::setw(16) << std::setfill('0') << bitsOf(value)
        << ")";
    return out.str();
}

// Comparing bits tells 0.0 from -0.0. A NaN must match in sign and payload too, unless AnyNan is
// given and the expected value is a NaN.
bool matches(double expected, double actual, NanMatch nan) {
    if (nan == NanMatch::AnyNan && std::isnan(expected)) return std::isnan(actual);
    return bitsOf(expected) == bitsOf(actual);
}

}  // namespace

void recordingReporter(const char* message) {
    std::lock_guard lock(reporterMutex);
    reporterLog.emplace_back(message != nullptr ? message : "<null message>");
}

std::vector<std::string> reportedMessages() {
    std::lock_guard lock(reporterMutex);
    return reporterLog;
}

void clearReportedMessages() {
    std::lock_guard lock(reporterMutex);
    reporterLog.clear();
}

void* countingAllocator(uint64_t bytes) {
    std::lock_guard lock(allocatorMutex);
    // Logged before the decision, so refused requests count and the new size is this call's
    // number.
    ledger.requests.push_back(bytes);
    void* block = nullptr;
    const bool refused = static_cast<int>(ledger.requests.size()) == failOnCall;
    if (!refused && bytes <= kLargestBlock) {
        // malloc(0) may return null, which would look like a refusal.
        block = std::malloc(bytes == 0 ? 1 : static_cast<std::size_t>(bytes));
        if (block != nullptr) {
            fillSentinel(static_cast<double*>(block), static_cast<std::size_t>(bytes / 8));
            // The tail that holds no whole double: for 20 bytes, two sentinels and then 4 bytes
            // from offset 16.
            std::memset(static_cast<char*>(block) + bytes / 8 * 8, 0xA5, bytes % 8);
            liveBlocks.insert(block);
            ++ledger.outstanding;
        }
    }
    // Refusals are logged as null, which keeps requests and returned aligned by index.
    ledger.returned.push_back(block);
    return block;
}

void countingDeallocator(void* block) {
    std::lock_guard lock(allocatorMutex);
    ledger.released.push_back(block);
    // Only a block still live is freed; null, a repeated release or an unknown pointer is just
    // counted as foreign.
    if (liveBlocks.erase(block) == 1) {
        std::free(block);
        --ledger.outstanding;
    } else {
        ++ledger.foreignReleases;
    }
}

AllocatorLedger allocatorLedger() {
    std::lock_guard lock(allocatorMutex);
    return ledger;
}

void resetAllocator() {
    std::lock_guard lock(allocatorMutex);
    for (void* block : liveBlocks) std::free(block);
    liveBlocks.clear();
    ledger = AllocatorLedger{};
    // A planned failure is dropped as well, so it has to be set after the reset.
    failOnCall = 0;
}

// k counts from the last reset, not from this call: after three requests, 4 refuses the next one
// and 2 refuses none.
void failAllocationOnCall(int k) {
    std::lock_guard lock(allocatorMutex);
    failOnCall = k;
}

double sentinel() { return fromBits(kSentinelBits); }

std::vector<double> sentinelFilled(std::size_t n) {
    std::vector<double> values(n);
    fillSentinel(values.data(), n);
    return values;
}

void fillSentinel(double* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) std::memcpy(&data[i], &kSentinelBits, sizeof(double));
}

::testing::AssertionResult AllSentinel(const double* data, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (bitsOf(data[i]) != kSentinelBits) {
            return ::testing::AssertionFailure() << "element " << i << " was written: " << hexBits(data[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult AllSentinel(const std::vector<double>& values) {
    return AllSentinel(values.data(), values.size());
}

::testing::AssertionResult NoneSentinel(const std::vector<double>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (bitsOf(values[i]) == kSentinelBits)
            return ::testing::AssertionFailure()
                   << "element " << i << " of " << values.size() << " was not written";
    }
    return ::testing::AssertionSuccess();
}

uint64_t bitsOf(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double fromBits(uint64_t bits) {
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

::testing::AssertionResult SameBits(double expected, double actual, NanMatch nan) {
    if (matches(expected, actual, nan)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "expected " << hexBits(expected) << ", got " << hexBits(actual);
}

::testing::AssertionResult SameBits(const std::vector<double>& expected, const double* actual, NanMatch nan) {
    // The length comes from expected alone, so a shorter list checks just the leading elements of
    // actual.
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (!matches(expected[i], actual[i], nan)) {
            return ::testing::AssertionFailure()
                   << "element " << i << ": expected " << hexBits(expected[i]) << ", got " << hexBits(actual[i]);
        }
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult SameBits(const std::vector<double>& expected, const std::vector<double>& actual,
                                    NanMatch nan) {
    if (expected.size() != actual.size()) {
        return ::testing::AssertionFailure() << "expected " << expected.size() << " values, got " << actual.size();
    }
    return SameBits(expected, actual.data(), nan);
}

lbVector vectorOf(std::vector<double>& values) {
    // The view points into values, which must outlive it and not be reallocated meanwhile.
    return lbVector{static_cast<int32_t>(values.size()), values.empty() ? nullptr : values.data()};
}

lbMatrix matrixOf(std::vector<double>& values, int32_t nRow, int32_t nCol) {
    return lbMatrix{nRow, nCol, values.empty() ? nullptr : values.data()};
}

void ToolkitTest::SetUp() {
    clearReportedMessages();
    resetAllocator();
    lbSetLinearMathErrorReporter(recordingReporter);
}

void ToolkitTest::TearDown() {
    lbSetLinearMathErrorReporter(nullptr);
    // Read before the reset, which frees leftovers and zeroes the count.
    EXPECT_EQ(allocatorLedger().outstanding, 0u) << "blocks were never released";
    resetAllocator();
}

}  // namespace marginfit::test
