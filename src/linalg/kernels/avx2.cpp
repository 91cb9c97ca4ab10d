// The AVX2 set: four lanes of double, and deliberately no FMA (the lane type,
// avx2_lanes.h, refuses to build with it). The only file built with -mavx2, reached
// only through the table dispatch.cpp hands out once the CPU is known to run AVX2.
#include "linalg/kernels/avx2_lanes.h"

#include "linalg/kernels/lane_table.h"

namespace marginfit::kernels {

constinit const Table avx2Table = laneTable<Avx2Lanes>();

}  // namespace marginfit::kernels
