// The progress line (see progress.h).
#include "progress.h"

#include <cstdio>

namespace marginfit::tool {

// The clock starts here, so the elapsed seconds shown count from construction and not from the
// first update.
ProgressLine::ProgressLine(Mode mode, int64_t machines, bool kernel)
    : mode_(mode), machines_(machines), kernel_(kernel), start_(Clock::now()) {}

void ProgressLine::update(int64_t machine, int64_t iteration, const lbProgress& p) {
    if (mode_ == Mode::Off) return;
    std::lock_guard<std::mutex> guard(lock_);
    const auto now = Clock::now();
    // The limit is shared by all machines: after one draws, another's call 60 ms later is dropped,
    // not queued.
    if (now - lastDraw_ < std::chrono::milliseconds(100)) return;
    lastDraw_ = now;
    const double t = std::chrono::duration<double>(now - start_).count();
    const bool terminal = mode_ == Mode::Terminal;
    // On a terminal the carriage return goes back to column 0, and the erase sequence at the end
    // removes what a longer previous line left behind.
    const char* begin = terminal ? "\r" : "";
    const char* end = terminal ? "\x1b[K" : "\n";
    char line[256];
    char who[64] = "";
    if (machines_ > 1)
        std::snprintf(who, sizeof who, "[%lld/%lld done] machine %lld: ", static_cast<long long>(done_),
                      static_cast<long long>(machines_), static_cast<long long>(machine + 1));
    if (kernel_)
        std::snprintf(line, sizeof line, "%s%siter %lld  change %.2e (target %.1e)  %.1f s%s", begin, who,
                      static_cast<long long>(iteration), p.changeRatio, p.tol, t, end);
    else
        std::snprintf(line, sizeof line, "%s%siter %lld  r %.2e (target %.2e)  s %.2e (target %.2e)  %.1f s%s",
                      begin, who, static_cast<long long>(iteration), p.rNorm, p.epsPri, p.sNorm, p.epsDual, t,
                      end);
    std::fputs(line, stderr);
    std::fflush(stderr);
    drawn_ = true;
}

void ProgressLine::machineDone() {
    // Takes the lock because update() reads done_ for the prefix, possibly on another thread.
    std::lock_guard<std::mutex> guard(lock_);
    ++done_;
}

void ProgressLine::finish() {
    // drawn_ is read without the lock, so call this only once no update() can still be running. In
    // Lines mode the printed lines stay.
    if (mode_ == Mode::Terminal && drawn_) {
        std::fputs("\r\x1b[K", stderr);
        std::fflush(stderr);
    }
}

}  // namespace marginfit::tool
