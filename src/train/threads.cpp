// The pool of threads (see threads.h).
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace marginfit::train {

namespace {

// Spreads an index range over the caller's thread and the threads it manages to start, all running
// the same loop against one shared counter. That counter, the first exception and its mutex live
// on the caller's stack, so started threads are joined before the call returns. The two atomics
// here are process-wide and only make thread starts fail on demand.
std::atomic<int64_t> failFrom{-1};
std::atomic<int64_t> started{0};

std::thread startThread(const std::function<void()>& work) {
    const int64_t limit = failFrom.load(std::memory_order_relaxed);
    // With failFrom = 2, starts 0 and 1 go through and start 2 throws. While the limit is
    // negative, nothing is counted.
    if (limit >= 0 && started.fetch_add(1, std::memory_order_relaxed) >= limit)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(work);
}

}  // namespace

namespace detail {
void failThreadStartsFrom(int64_t k) {
    started.store(0, std::memory_order_relaxed);
    failFrom.store(k, std::memory_order_relaxed);
}
}  // namespace detail

int resolveThreads(int requested) {
    if (requested > 0) return requested;
    const unsigned h = std::thread::hardware_concurrency();
    return h == 0 ? 1 : static_cast<int>(h);
}

void parallelFor(int64_t count, int threads, const std::function<void(int64_t)>& body) {
    // No more threads than indices: 8 threads for 3 indices gives 3, the caller and two started.
    const int64_t wanted = std::min<int64_t>(std::max(threads, 1), count);
    if (wanted <= 1) {
        for (int64_t i = 0; i < count; ++i) body(i);
        return;
    }
    std::atomic<int64_t> next{0};
    std::exception_ptr failure;
    std::mutex failureLock;
    const std::function<void()> work = [&] {
        for (;;) {
            const int64_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            try {
                body(i);
            } catch (...) {
                std::lock_guard<std::mutex> guard(failureLock);
                if (!failure) failure = std::current_exception();
                // Later fetches then return count or more, so the other threads stop after the
                // body they are in.
                next.store(count, std::memory_order_relaxed);
                return;
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        // Reserved up front so that push_back cannot fail to allocate while holding a running
        // thread, whose destruction unjoined would terminate the process.
        pool.reserve(static_cast<size_t>(wanted - 1));
        for (int64_t t = 1; t < wanted; ++t) pool.push_back(startThread(work));
    } catch (const std::system_error&) {
        // Under a thread or memory limit: the threads already started, and the
        // caller's, share the indices that remain.
    } catch (const std::bad_alloc&) {
    }
    work();
    // Joining also makes failure safe to read without the lock.
    for (auto& th : pool) th.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace marginfit::train
