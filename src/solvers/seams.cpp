// The test and benchmark switches of the solvers.
#include "solvers/seams.h"

#include <atomic>

#include "linalg/kernels/dispatch.h"

namespace marginfit::detail {

namespace {

// Two process-wide switches and one record per thread steer and report how solvers run. The
// switches use relaxed atomics: each carries its own value and orders no other memory.
std::atomic<bool> compositionForced{false};
std::atomic<bool> dtProductsForcedSlot{false};
thread_local DtSource lastSource = DtSource::Dt;

}  // namespace

bool useFusedPasses() noexcept {
    // Clearing the forced composition does not bring the fused passes to the reference path, since
    // both conditions must hold.
    return !compositionForced.load(std::memory_order_relaxed) && kernels::activePath() != kernels::Path::Reference;
}

void forceComposition(bool on) noexcept { compositionForced.store(on, std::memory_order_relaxed); }

void forceDtProducts(bool on) noexcept { dtProductsForcedSlot.store(on, std::memory_order_relaxed); }

bool dtProductsForced() noexcept { return dtProductsForcedSlot.load(std::memory_order_relaxed); }

DtSource lastDtSource() noexcept { return lastSource; }

void recordDtSource(DtSource source) noexcept { lastSource = source; }

}  // namespace marginfit::detail
