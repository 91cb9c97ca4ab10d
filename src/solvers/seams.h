// The switches through which tests and benchmarks choose a solver's body and where
// its fused passes read the products with Dt from. Not exported; not meant to
// change while a solve runs.
#pragma once

#include "solvers/dt_products.h"

namespace marginfit::detail {

// Every solver has two bodies of one iteration, side by side: the composition of
// toolkit calls, step by step, which defines every result, and the fused passes,
// which give the same bits while reading each large matrix as few times as the
// mathematics needs. The composition runs when the kernel path is the reference one
// (forced through linalg/kernels/dispatch.h), the fused passes on every other path.
// A solve asks once, before its loop.
bool useFusedPasses() noexcept;
// Tests and benchmarks may run the composition on any path.
void forceComposition(bool on) noexcept;

// Tests and benchmarks may keep the products on Dt whatever it holds.
void forceDtProducts(bool on) noexcept;
bool dtProductsForced() noexcept;
// What chooseDtSource last answered on this thread, for tests; chooseDtSource
// records it.
DtSource lastDtSource() noexcept;
void recordDtSource(DtSource source) noexcept;

}  // namespace marginfit::detail
