#include "linalg/reporter.h"

#include <atomic>

#include "marginfit.h"

namespace marginfit::detail {
namespace {

void silentReporter(const char*) {}

// Relaxed is enough: a report needs some reporter that was installed, not an
// ordering with other memory. The atomic makes a host that replaces the reporter
// while other threads report free of data races.
std::atomic<lbErrorReporter> reporterSlot{&silentReporter};

}  // namespace

void report(const char* message) noexcept { reporterSlot.load(std::memory_order_relaxed)(message); }

}  // namespace marginfit::detail

extern "C" MARGINFIT_API void lbSetLinearMathErrorReporter(lbErrorReporter reporter) {
    using namespace marginfit::detail;
    reporterSlot.store(reporter != nullptr ? reporter : &silentReporter, std::memory_order_relaxed);
}
