// Shared test support: a recording reporter, a counting (and optionally failing)
// allocator, sentinel-filled buffers and bit-exact comparisons.
//
// The toolkit's callbacks carry no context, so the reporter log and the allocator
// ledger are process-wide; ToolkitTest resets both around every test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "marginfit.h"

namespace marginfit::test {

// ---- Reporter ------------------------------------------------------------

// Appends the message to the log (safe to call from several threads).
void recordingReporter(const char* message);
// The messages received since the last clear, in order.
std::vector<std::string> reportedMessages();
void clearReportedMessages();

// ---- Allocator -----------------------------------------------------------

struct AllocatorLedger {
    std::vector<uint64_t> requests;   // byte count of every allocator call, in order
    std::vector<void*> returned;      // what each call returned (NULL when refused)
    std::vector<void*> released;      // the argument of every deallocator call, in order
    std::size_t outstanding = 0;      // blocks handed out and not yet released
    std::size_t foreignReleases = 0;  // releases of blocks this allocator never handed out
};

// Requests above this are recorded and answered with NULL, so limit tests never
// touch real memory.
inline constexpr uint64_t kLargestBlock = uint64_t{1} << 26;

// malloc-backed; every block is filled with the sentinel pattern, so a test can
// see that the toolkit did not clear it.
void* countingAllocator(uint64_t bytes);
// Frees blocks that countingAllocator handed out; anything else is only recorded.
void countingDeallocator(void* block);
// A snapshot of the ledger.
AllocatorLedger allocatorLedger();
// Frees outstanding blocks, clears the ledger and disarms failAllocationOnCall.
void resetAllocator();
// The k-th allocator call after the last reset (1 = the first) returns NULL and is
// recorded like any other; 0 disarms.
void failAllocationOnCall(int k);

// ---- Sentinel and bits ---------------------------------------------------

// A quiet NaN with a payload no arithmetic produces.
inline constexpr uint64_t kSentinelBits = 0x7FF8'5E47'1E1D'0BADull;
double sentinel();
std::vector<double> sentinelFilled(std::size_t n);
void fillSentinel(double* data, std::size_t n);
// Succeeds when all n doubles still hold the sentinel bits ("nothing written").
::testing::AssertionResult AllSentinel(const double* data, std::size_t n);
::testing::AssertionResult AllSentinel(const std::vector<double>& values);
// Succeeds when no double holds the sentinel bits any more ("every element written").
::testing::AssertionResult NoneSentinel(const std::vector<double>& values);

uint64_t bitsOf(double value);
double fromBits(uint64_t bits);

enum class NanMatch { Bits, AnyNan };
// Equal bits (so -0.0 differs from +0.0); with AnyNan a NaN matches any NaN.
::testing::AssertionResult SameBits(double expected, double actual, NanMatch nan = NanMatch::Bits);
::testing::AssertionResult SameBits(const std::vector<double>& expected, const double* actual,
                                    NanMatch nan = NanMatch::Bits);
::testing::AssertionResult SameBits(const std::vector<double>& expected, const std::vector<double>& actual,
                                    NanMatch nan = NanMatch::Bits);

// ---- Records over test storage -------------------------------------------

// {size, data}, the empty vector for an empty buffer.
lbVector vectorOf(std::vector<double>& values);
// {nRow, nCol, data} over a buffer of nRow * nCol values (column-major).
lbMatrix matrixOf(std::vector<double>& values, int32_t nRow, int32_t nCol);

// ---- Parameterised tables -----------------------------------------------

// Names each instance of a table after its case's `name` field.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& info) const {
        return info.param.name;
    }
};

// ---- Fixture -------------------------------------------------------------

// Installs the recording reporter and a fresh allocator ledger; afterwards restores
// the silent default reporter and fails the test if a block is still outstanding.
class ToolkitTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    static std::vector<std::string> messages() { return reportedMessages(); }
};

}  // namespace marginfit::test
