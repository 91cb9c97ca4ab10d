// The guard that ends a loop whose iterates have begun to repeat.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "marginfit.h"

namespace marginfit::detail {

// An iteration is a fixed map of the solver's state, and every stopping test reads
// only what that map derives from the state, so meeting a state again means every
// later test repeats one that already answered "go on": the loop could never end
// (with tol = 0 rounding can settle a solve into such a cycle instead of a fixed
// point). Each state is compared with one saved at power-of-two distances (Brent),
// which finds a cycle of any length within about twice its start plus its length,
// with one saved copy.
//
// Where the cycle is found depends on where the solve started, so the loop does not
// stop there: it goes once round the cycle, keeping the least state in bit order in
// the saved copy, and stops on reaching that state again. A solve split in segments
// and warm-started therefore ends at the very state an uninterrupted one ends at
// (perhaps whole turns of the cycle later or earlier).
class CycleGuard {
public:
    // `live` are the state vectors, `saved` equally sized ones for the copy.
    CycleGuard(std::initializer_list<lbVector*> live, std::initializer_list<lbVector*> saved);
    // Saves the state the loop starts from.
    void start();
    // After each iteration: true when the loop is to end at this state.
    bool repeats();

private:
    enum class Phase { Searching, Walking, Approaching };
    void save();
    // memcmp over the vectors in order: 0 for the same bits, otherwise a total order.
    int compareWithSaved() const;
    static constexpr int kMaxVectors = 4;
    lbVector* live_[kMaxVectors] = {};
    lbVector* saved_[kMaxVectors] = {};
    int count_ = 0;
    Phase phase_ = Phase::Searching;
    int64_t window_ = 1;
    int64_t sinceSave_ = 0;
    int64_t period_ = 0;     // length of the cycle, once found
    int64_t offset_ = 0;     // iterations since it was found
    int64_t least_ = 0;      // offset of the least state of the cycle
    int64_t remaining_ = 0;  // iterations still to go to reach it
};

}  // namespace marginfit::detail
