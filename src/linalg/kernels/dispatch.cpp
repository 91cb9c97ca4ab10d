// Chooses the kernel table the toolkit uses.
//
// Every table is a constant, so loading the library runs nothing. The choice is
// made on the first call that needs a table: the widest set this CPU runs. It is
// published through one atomic pointer read with relaxed order; that suffices
// because what it points at never changes. Tests and benchmarks may force another
// path through dispatch.h; hosts cannot.
#include "linalg/kernels/dispatch.h"

#include <atomic>

#include "linalg/kernels/sets.h"

namespace marginfit::kernels {
namespace {

// Each table starts from the reference loops and overrides the slots its set does
// faster. Dot product, sum of squares and element sum are one dependent chain each:
// nothing runs them faster without reordering, so they stay the reference loops.
constexpr Table portableTable{portable::add,       portable::sub,       portable::mul,
                              portable::scale,     reference::dot,      reference::sumSquares,
                              reference::sum,      portable::transpose, portable::matVec,
                              portable::vecMat,    portable::rowScale,  portable::colSum,
                              portable::matMul};

#if defined(MARGINFIT_KERNELS_AVX2)
constexpr Table avx2Table{avx2::add,       avx2::sub,       avx2::mul,
                          avx2::scale,     reference::dot,  reference::sumSquares,
                          reference::sum,  avx2::transpose, avx2::matVec,
                          avx2::vecMat,    avx2::rowScale,  avx2::colSum,
                          avx2::matMul};

bool cpuHasAvx2() noexcept {
    // libgcc sets the feature bits in a constructor; initialising again is cheap
    // and makes the answer independent of constructor order.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

// What this CPU runs best, asked once.
const Table* chosen() noexcept {
    static const Table* const best = [] {
#if defined(MARGINFIT_KERNELS_AVX2)
        if (cpuHasAvx2()) return &avx2Table;
#endif
        return &portableTable;
    }();
    return best;
}

std::atomic<const Table*> current{nullptr};

}  // namespace

const Table* tableFor(Path path) noexcept {
    switch (path) {
        case Path::Reference:
            return &referenceTable();
        case Path::Portable:
            return &portableTable;
        case Path::Avx2:
#if defined(MARGINFIT_KERNELS_AVX2)
            return cpuHasAvx2() ? &avx2Table : nullptr;
#else
            return nullptr;
#endif
    }
    return nullptr;
}

const Table& active() noexcept {
    const Table* table = current.load(std::memory_order_relaxed);
    if (table == nullptr) [[unlikely]] {
        const Table* expected = nullptr;
        table = chosen();
        // A path forced meanwhile wins over the first choice.
        if (!current.compare_exchange_strong(expected, table, std::memory_order_relaxed))
            table = expected;
    }
    return *table;
}

bool forcePath(Path path) noexcept {
    const Table* table = tableFor(path);
    if (table == nullptr) return false;
    current.store(table, std::memory_order_relaxed);
    return true;
}

void resetPath() noexcept { current.store(nullptr, std::memory_order_relaxed); }

Path activePath() noexcept {
    const Table* table = &active();
    if (table == &referenceTable()) return Path::Reference;
#if defined(MARGINFIT_KERNELS_AVX2)
    if (table == &avx2Table) return Path::Avx2;
#endif
    return Path::Portable;
}

const char* pathName(Path path) noexcept {
    switch (path) {
        case Path::Reference:
            return "reference";
        case Path::Portable:
            return "portable";
        case Path::Avx2:
            return "avx2";
    }
    return "unknown";
}

}  // namespace marginfit::kernels
