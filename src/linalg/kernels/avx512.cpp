// The AVX-512 set: eight lanes of double (F, DQ, BW, VL), and deliberately no FMA
// (see avx512_lanes.h). The only file built with those flags, reached only through
// the table dispatch.cpp hands out once the CPU and the OS are known to run it.
#include "linalg/kernels/avx512_lanes.h"

#include "linalg/kernels/lane_table.h"

namespace marginfit::kernels {

constinit const Table avx512Table = laneTable<Avx512Lanes>();

}  // namespace marginfit::kernels
