// The seam through which tests and benchmarks choose a kernel table. Not exported:
// hosts always get the table chosen from the CPU on first use.
#pragma once

#include "linalg/kernels/kernels.h"

namespace marginfit::kernels {

enum class Path { Reference, Portable, Avx2 };

// The table of `path`, or nullptr when this build or this CPU cannot run it.
const Table* tableFor(Path path) noexcept;

// Makes active() return the table of `path` from now on, for every thread; false
// (and nothing changed) when tableFor(path) is nullptr.
bool forcePath(Path path) noexcept;

// Forgets any forced path: the next active() uses the table chosen from the CPU.
void resetPath() noexcept;

// The path active() currently returns (choosing it first if nothing has yet).
Path activePath() noexcept;

const char* pathName(Path path) noexcept;

}  // namespace marginfit::kernels
