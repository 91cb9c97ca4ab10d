// A solver's state as the caller's arrays hold it (warm start and final state: its
// vectors back to back), and the bitwise comparison of two states.
#pragma once

#include <initializer_list>

#include "marginfit.h"

namespace marginfit::detail {

// Copies consecutive runs of a caller's state array into the vectors, in order, and
// returns the position after them; writeRuns is the way back.
const double* readRuns(const double* from, std::initializer_list<lbVector*> to);
double* writeRuns(std::initializer_list<const lbVector*> from, double* to);

// true when a and b (of equal size) hold the same bits.
bool sameBits(const lbVector& a, const lbVector& b);

}  // namespace marginfit::detail
