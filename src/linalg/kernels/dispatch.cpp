// Chooses the kernel table the toolkit and the solvers' fused passes use.
//
// Every table is a constant (sets.h), so loading the library runs nothing. The
// choice is made on the first call that needs a table: the widest set this CPU (and,
// for AVX-512, its OS) runs. It is published through one atomic pointer read with
// relaxed order; that suffices because what it points at never changes. Tests and
// benchmarks may force another path through dispatch.h; hosts cannot.
#include "linalg/kernels/dispatch.h"

#include <atomic>
#include <cstdint>

#if defined(MARGINFIT_KERNELS_AVX512)
#include <cpuid.h>
#endif

#include "linalg/kernels/sets.h"

namespace marginfit::kernels {
namespace {

#if defined(MARGINFIT_KERNELS_AVX2)
bool cpuHasAvx2() noexcept {
    // libgcc sets the feature bits in a constructor; initialising again is cheap
    // and makes the answer independent of constructor order.
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
#endif

#if defined(MARGINFIT_KERNELS_AVX512)
// Asked of the CPU directly rather than through __builtin_cpu_supports, so that
// XCR0 is read here: an OS that does not save the ZMM and opmask registers across
// context switches would corrupt them, and the CPU's feature bits alone cannot tell.
bool askCpuForAvx512() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    const bool osxsave = (c & bit_OSXSAVE) != 0;
    uint64_t xcr0 = 0;
    if (osxsave) {
        // xgetbv with ECX = 0 reads XCR0; written as bytes so that this file needs
        // no -mxsave.
        unsigned lo = 0, hi = 0;
        __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(lo), "=d"(hi) : "c"(0));
        xcr0 = (uint64_t{hi} << 32) | lo;
    }
    if (__get_cpuid_max(0, nullptr) < 7) return false;
    __cpuid_count(7, 0, a, b, c, d);
    // The set's narrower tails are AVX2 code; every AVX-512 CPU has AVX2, this only
    // keeps the two answers consistent.
    return avx512Usable(b, osxsave, xcr0) && cpuHasAvx2();
}

// Asked once: CPUID traps to the hypervisor in a virtual machine, and tableFor may
// be asked on every solve.
bool cpuHasAvx512() noexcept {
    static const bool has = askCpuForAvx512();
    return has;
}
#endif

bool always() noexcept { return true; }

// Every set this build holds, widest first, with what tells whether this CPU runs it.
// The first the CPU runs is the one chosen; portable runs everywhere, so the reference
// loops, last, are only ever forced.
struct Set {
    Path path;
    const Table* table;
    bool (*runs)() noexcept;
};
constexpr Set kSets[] = {
#if defined(MARGINFIT_KERNELS_AVX512)
    {Path::Avx512, &avx512Table, cpuHasAvx512},
#endif
#if defined(MARGINFIT_KERNELS_AVX2)
    {Path::Avx2, &avx2Table, cpuHasAvx2},
#endif
    {Path::Portable, &portableTable, always},
    {Path::Reference, &reference::table, always},
};

// What this CPU runs best, asked once.
const Table* chosen() noexcept {
    static const Table* const best = [] {
        for (const Set& set : kSets)
            if (set.runs()) return set.table;
        return &portableTable;
    }();
    return best;
}

std::atomic<const Table*> current{nullptr};

}  // namespace

bool avx512Usable(uint32_t leaf7Ebx, bool osxsave, uint64_t xcr0) noexcept {
    constexpr uint32_t kInstructions = (1u << 16) | (1u << 17) | (1u << 30) | (1u << 31);
    constexpr uint64_t kSavedState = (1u << 1) | (1u << 2) | (1u << 5) | (1u << 6) | (1u << 7);
    return (leaf7Ebx & kInstructions) == kInstructions && osxsave && (xcr0 & kSavedState) == kSavedState;
}

const Table& referenceTable() noexcept { return reference::table; }

const Table* tableFor(Path path) noexcept {
    for (const Set& set : kSets)
        if (set.path == path) return set.runs() ? set.table : nullptr;
    return nullptr;
}

const Table& active() noexcept {
    const Table* table = current.load(std::memory_order_relaxed);
    if (table == nullptr) [[unlikely]] {
        const Table* expected = nullptr;
        table = chosen();
        // A path forced meanwhile wins over the first choice.
        if (!current.compare_exchange_strong(expected, table, std::memory_order_relaxed)) table = expected;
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
    for (const Set& set : kSets)
        if (set.table == table) return set.path;
    return Path::Portable;
}

const char* pathName(Path path) noexcept {
    switch (path) {
        case Path::Reference: return "reference";
        case Path::Portable: return "portable";
        case Path::Avx2: return "avx2";
        case Path::Avx512: return "avx512";
    }
    return "unknown";
}

}  // namespace marginfit::kernels
