// The tables of the instruction sets, for dispatch.cpp and the set files. Only the
// reference loops are functions of their own; each other set is a table built in its
// file from the bodies compiled for its lanes (lane_table.h).
#pragma once

#include <type_traits>

#include "linalg/kernels/kernels.h"

namespace marginfit::kernels {

namespace reference {
// One loop per slot, each of its slot's type (reference.cpp).
#define MARGINFIT_REFERENCE_LOOP(name) std::remove_pointer_t<decltype(Table::name)> name;
MARGINFIT_KERNEL_SLOTS(MARGINFIT_REFERENCE_LOOP)
#undef MARGINFIT_REFERENCE_LOOP

#define MARGINFIT_REFERENCE_SLOT(name) .name = name,
inline constexpr Table table{MARGINFIT_KERNEL_SLOTS(MARGINFIT_REFERENCE_SLOT)};
#undef MARGINFIT_REFERENCE_SLOT
}  // namespace reference

// Two lanes of double in the compiler's generic vectors: SSE2 on x86-64, the base
// vector unit elsewhere.
extern const Table portableTable;

#if defined(MARGINFIT_KERNELS_AVX2)
// Four lanes, AVX2 without FMA. Only called once the CPU is known to have AVX2.
extern const Table avx2Table;
#endif

#if defined(MARGINFIT_KERNELS_AVX512)
// Eight lanes, AVX-512 without FMA. Only called once the CPU and the OS are known to
// run AVX-512 (F, DQ, BW, VL, and the OS saving the opmask and ZMM registers).
extern const Table avx512Table;
#endif

}  // namespace marginfit::kernels
