// Whether columns of a matrix fall into the same few sets of the first-level cache.
#pragma once

#include <cstdint>

namespace marginfit::kernels {
// Internal linkage, as it is compiled with each set's instruction flags.
namespace {

// Lines 4 KiB apart share a set of the first-level cache (64 sets of 64 bytes), which
// holds 8 to 12 of them. Columns whose stride in bytes is within three doubles of a
// multiple of 4 KiB (rows a multiple of 512, or nearly) put the same rows of all the
// columns read at once into one or two sets: up to eight fit, sixteen evict each
// other's lines before they are used. Whether `columns` columns of `rows` rows can be
// read at once.
inline bool columnsFitCacheSets(int64_t columns, int64_t rows) {
    const int64_t offset = rows % 512;
    return columns <= 8 || (offset > 3 && offset < 509);
}

}  // namespace
}  // namespace marginfit::kernels
