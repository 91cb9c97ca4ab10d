// The progress line on standard error, drawn from the machines' progress calls.
#pragma once

#include <marginfit.h>

#include <chrono>
#include <cstdint>
#include <mutex>

namespace marginfit::tool {

// Refreshed at most ten times a second. It only displays; nothing it does reaches a
// solve. On a terminal one line is redrawn in place; elsewhere (--progress into a log)
// each update is a line of its own, since a log keeps every carriage return.
class ProgressLine {
public:
    enum class Mode { Off, Terminal, Lines };
    ProgressLine(Mode mode, int64_t machines, bool kernel);
    void update(int64_t machine, int64_t iteration, const lbProgress& p);
    void machineDone();
    void finish();  // clears the line when one was drawn

private:
    using Clock = std::chrono::steady_clock;
    Mode mode_;
    int64_t machines_;
    bool kernel_;
    Clock::time_point start_;
    Clock::time_point lastDraw_{};
    std::mutex lock_;
    int64_t done_ = 0;
    bool drawn_ = false;
};

}  // namespace marginfit::tool
