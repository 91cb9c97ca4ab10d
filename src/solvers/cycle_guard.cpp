// Brent's search for a repeated state, then the walk to the cycle's least state.
#include "solvers/cycle_guard.h"

#include <cstddef>
#include <cstring>

namespace marginfit::detail {

CycleGuard::CycleGuard(std::initializer_list<lbVector*> live, std::initializer_list<lbVector*> saved) {
    for (lbVector* vec : live) live_[count_++] = vec;
    int k = 0;
    for (lbVector* vec : saved) saved_[k++] = vec;
}

void CycleGuard::save() {
    for (int k = 0; k < count_; ++k) lbVectorCopy(*live_[k], saved_[k]);
}

void CycleGuard::start() {
    save();
    phase_ = Phase::Searching;
    window_ = 1;
    sinceSave_ = 0;
}

int CycleGuard::compareWithSaved() const {
    for (int k = 0; k < count_; ++k) {
        const int order = std::memcmp(live_[k]->data, saved_[k]->data,
                                      static_cast<std::size_t>(live_[k]->size) * sizeof(double));
        if (order != 0) return order;
    }
    return 0;
}

bool CycleGuard::repeats() {
    switch (phase_) {
        case Phase::Searching:
            if (compareWithSaved() != 0) {
                if (++sinceSave_ == window_) {
                    save();
                    window_ *= 2;
                    sinceSave_ = 0;
                }
                return false;
            }
            // The first match after a save gives the least period, so the states of
            // one turn are all different and their least is unique.
            period_ = sinceSave_ + 1;
            if (period_ == 1) return true;
            phase_ = Phase::Walking;
            offset_ = 0;
            least_ = 0;
            return false;
        case Phase::Walking:
            if (++offset_ < period_) {
                if (compareWithSaved() < 0) {
                    save();
                    least_ = offset_;
                }
                return false;
            }
            if (least_ == 0) return true;
            phase_ = Phase::Approaching;
            remaining_ = least_;
            return false;
        case Phase::Approaching: return --remaining_ == 0;
    }
    return false;
}

}  // namespace marginfit::detail
