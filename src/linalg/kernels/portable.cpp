// The portable set: two lanes of double in the compiler's generic vectors
// (portable_lanes.h). Built with the library's ordinary flags, so it runs on any CPU
// of the target and is the table of last resort.
#include "linalg/kernels/portable_lanes.h"

#include "linalg/kernels/lane_table.h"

namespace marginfit::kernels {

constinit const Table portableTable = laneTable<PortableLanes>();

}  // namespace marginfit::kernels
