// Everything the solvers share, for the tests, benchmarks and fuzzers that reach
// into several pieces at once; the solvers themselves include the pieces they use.
#pragma once

#include "solvers/controls.h"
#include "solvers/cycle_guard.h"
#include "solvers/dt_products.h"
#include "solvers/elementwise.h"
#include "solvers/loop.h"
#include "solvers/residual_test.h"
#include "solvers/seams.h"
#include "solvers/state.h"
#include "solvers/workspace.h"
