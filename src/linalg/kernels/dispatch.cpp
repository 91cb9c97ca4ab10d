// Chooses the kernel table the toolkit uses.
#include "linalg/kernels/kernels.h"

namespace marginfit::kernels {

const Table& active() noexcept { return referenceTable(); }

}  // namespace marginfit::kernels
