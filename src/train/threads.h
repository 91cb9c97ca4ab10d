// The core's pool of threads: one call runs a body over an index range.
#pragma once

#include <cstdint>
#include <functional>

namespace marginfit::train {

// The number of threads `requested` stands for: 0 is one per core.
int resolveThreads(int requested);

// Runs body(i) for i in [0, count) on up to `threads` threads (the caller's among
// them), handing out indices in ascending order from a shared counter. A thread that
// cannot be started is not an error: the work goes on on the threads that did start,
// or on the caller's alone. An exception from a body stops the handing out and is
// rethrown on the caller's thread once every started thread has finished.
void parallelFor(int64_t count, int threads, const std::function<void(int64_t)>& body);

namespace detail {
// Test seam: from the k-th thread start on (counted from 0 across all calls after
// this one), starting a thread fails as it does under a process or address-space
// limit. A negative k lets every start succeed again.
void failThreadStartsFrom(int64_t k);
}  // namespace detail

}  // namespace marginfit::train
