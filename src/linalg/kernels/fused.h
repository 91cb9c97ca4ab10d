// The solvers' names for the fused passes, which are slots of the one kernel table
// (kernels.h): the path forced or chosen through dispatch.h decides them with the
// toolkit's loops.
#pragma once

#include "linalg/kernels/dispatch.h"
#include "linalg/kernels/kernels.h"

namespace marginfit::kernels {

using FusedTable = Table;

inline const Table& fusedReferenceTable() noexcept { return referenceTable(); }

// The table of `path`, or nullptr when this build or this CPU cannot run it.
inline const Table* fusedTableFor(Path path) noexcept { return tableFor(path); }

inline const Table& fusedActive() noexcept { return active(); }

}  // namespace marginfit::kernels
