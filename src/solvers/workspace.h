// The solvers' working storage, obtained through a seam that tests may put their own
// allocator in, and named by each solver's enumeration of its vectors.
#pragma once

#include <cstdint>

#include "marginfit.h"

namespace marginfit::detail {

// ---- Workspace allocator -----------------------------------------------------

// Tests put their own allocator in front of malloc/free here, to fail a chosen
// allocation and to see every block released. NULL restores malloc/free. Not
// exported; not meant to be changed while a solve runs.
void setWorkspaceAllocator(lbAllocator allocator, lbDeallocator deallocator) noexcept;
lbAllocator workspaceAllocator() noexcept;
lbDeallocator workspaceDeallocator() noexcept;

// ---- Workspace -----------------------------------------------------------------

// One block of vectors of `firstSize`, an optional second block of `secondSize`
// (secondCount 0: none) and one work matrix, obtained in that order. Whatever was
// obtained is released when the object goes, on every exit path, in the order the
// solver names.
//
// Each solver names its vectors by an enumeration in the order of allocation: the
// first block's vectors from 0, then the second's from kSecondBlock. vec(slot) is
// the vector of that name, in whichever block it lies.
inline constexpr int kSecondBlock = 256;

class Workspace {
public:
    enum class Release { MatrixFirst, BlocksFirst };

    Workspace(int32_t firstSize, int32_t firstCount, int32_t secondSize, int32_t secondCount, int32_t rows,
              int32_t cols, Release order) noexcept;
    // The two blocks only (secondCount > 0), for a solver that needs no work matrix;
    // matrix() stays the empty matrix.
    Workspace(int32_t firstSize, int32_t firstCount, int32_t secondSize, int32_t secondCount) noexcept;
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // false when a block or the matrix was not obtained (the toolkit has said why).
    bool ready() const { return ready_; }
    template <class Slot>
    lbVector& vec(Slot slot) {
        const int index = static_cast<int>(slot);
        return index < kSecondBlock ? first_[index] : second_[index - kSecondBlock];
    }
    lbMatrix& matrix() { return matrix_; }

private:
    lbVector* first_ = nullptr;
    lbVector* second_ = nullptr;
    lbMatrix matrix_{0, 0, nullptr};
    Release order_;
    bool ready_ = false;
};

}  // namespace marginfit::detail
