// The solvers' workspace and the allocator seam in front of it.
#include "solvers/workspace.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>

namespace marginfit::detail {

namespace {

// Hands solvers their vectors and work matrix through a replaceable allocator pair. The
// constructors stop at the first failure, and the destructor releases what the members show was
// obtained.
void* mallocBlock(uint64_t bytes) { return std::malloc(static_cast<std::size_t>(bytes)); }
void freeBlock(void* block) { std::free(block); }

std::atomic<lbAllocator> allocatorSlot{mallocBlock};
std::atomic<lbDeallocator> deallocatorSlot{freeBlock};

}  // namespace

void setWorkspaceAllocator(lbAllocator allocator, lbDeallocator deallocator) noexcept {
    // Each half falls back on its own, so a null allocator beside a custom deallocator pairs
    // malloc with that deallocator.
    allocatorSlot.store(allocator != nullptr ? allocator : mallocBlock, std::memory_order_relaxed);
    deallocatorSlot.store(deallocator != nullptr ? deallocator : freeBlock, std::memory_order_relaxed);
}

lbAllocator workspaceAllocator() noexcept { return allocatorSlot.load(std::memory_order_relaxed); }

lbDeallocator workspaceDeallocator() noexcept { return deallocatorSlot.load(std::memory_order_relaxed); }

Workspace::Workspace(int32_t firstSize, int32_t firstCount, int32_t secondSize, int32_t secondCount, int32_t rows,
                     int32_t cols, Release order) noexcept
    : order_(order) {
    // Read once, so all blocks of one workspace come from the same allocator.
    const lbAllocator allocator = workspaceAllocator();
    first_ = lbAllocVectors(firstSize, firstCount, allocator);
    // The members start out null, so an early return leaves the destructor a true record of what
    // to release.
    if (first_ == nullptr) return;
    if (secondCount > 0) {
        second_ = lbAllocVectors(secondSize, secondCount, allocator);
        if (second_ == nullptr) return;
    }
    // A refused or failed matrix comes back empty and holds nothing to release.
    matrix_ = lbAllocMatrix(rows, cols, allocator);
    ready_ = lbMatrixEmpty(matrix_) == 0;
}

Workspace::Workspace(int32_t firstSize, int32_t firstCount, int32_t secondSize, int32_t secondCount) noexcept
    : order_(Release::BlocksFirst) {
    const lbAllocator allocator = workspaceAllocator();
    first_ = lbAllocVectors(firstSize, firstCount, allocator);
    if (first_ == nullptr) return;
    second_ = lbAllocVectors(secondSize, secondCount, allocator);
    // The empty matrix left in place releases nothing.
    ready_ = second_ != nullptr;
}

Workspace::~Workspace() {
    // The deallocator is looked up at destruction, so the one installed then must match the
    // allocator used at construction.
    const lbDeallocator deallocator = workspaceDeallocator();
    // ready_ stands for the matrix here, while each block is judged by its own pointer: a failed
    // second block still gets the first one released.
    if (order_ == Release::MatrixFirst && ready_) lbFreeMatrix(&matrix_, deallocator);
    if (first_ != nullptr) lbFreeVectors(first_, deallocator);
    if (second_ != nullptr) lbFreeVectors(second_, deallocator);
    if (order_ == Release::BlocksFirst && ready_) lbFreeMatrix(&matrix_, deallocator);
}

}  // namespace marginfit::detail
