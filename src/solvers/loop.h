// The loop every solver runs: the stopping test, the monitor, the limit on
// iterations and the stop of an iterate that no longer changes, in the one order
// that keeps the controls invisible at their defaults.
#pragma once

#include <cstdint>

#include "marginfit.h"
#include "solvers/controls.h"

namespace marginfit::detail {

// Why the loop ended, once it has begun.
struct LoopEnd {
    int32_t status = LB_STATUS_CONVERGED;
    int64_t iterations = 0;
    Quantities quantities;  // as the last stopping test saw them
};

// What a stopping test says before an iteration.
struct Verdict {
    bool another;
    Quantities quantities;
};

// `test()` makes the stopping test and returns its Verdict; `iterate()` runs one
// iteration and returns true when it left the iterate bit for bit as it was (every
// later one would repeat it exactly).
//
// The order of the checks is what makes the controls invisible when they are at
// their defaults: the stopping rule is asked first, so a limit that is reached by a
// converging iteration still reports convergence; the monitor sees every k-th
// iteration before anything decides on it.
template <class Test, class Iterate>
LoopEnd runLoop(const Controls& controls, Test&& test, Iterate&& iterate) {
    const Monitor monitor(controls);
    LoopEnd end;
    bool unchanged = false;
    for (;;) {
        const Verdict verdict = test();
        end.quantities = verdict.quantities;
        if (end.iterations > 0 && monitor.periodic(end.iterations, verdict.quantities)) {
            end.status = LB_STATUS_STOPPED;
            break;
        }
        if (!verdict.another) {
            end.status = LB_STATUS_CONVERGED;
            break;
        }
        if (unchanged) {
            end.status = LB_STATUS_UNCHANGED;
            break;
        }
        if (controls.maxIter != 0 && end.iterations == controls.maxIter) {
            end.status = LB_STATUS_MAX_ITER;
            break;
        }
        unchanged = iterate();
        ++end.iterations;
    }
    monitor.closing(end.iterations, end.quantities);
    return end;
}

}  // namespace marginfit::detail
