// Whether columns of a matrix fall into the same few sets of the first-level cache.
#pragma once

#include <cstdint>

namespace marginfit::kernels {
// Internal linkage, as it is compiled with each set's instruction flags.
namespace {

// Lines 4 KiB apart share a set of the first-level cache (64 sets of 64 bytes), which
// holds 8 to 12 of them. Columns whose stride in bytes is within three doubles of a
// multiple of 4 KiB (rows a multiple of 512, or nearly) put the same rows of sixteen
// columns into one or two sets, and a kernel reading that many at once evicts its own
// lines before it has used them: such matrices are read eight columns at a time.
inline bool columnsShareCacheSets(int64_t rows) {
    const int64_t offset = rows % 512;
    return offset <= 3 || offset >= 509;
}

}  // namespace
}  // namespace marginfit::kernels
