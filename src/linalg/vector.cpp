// Vector records: allocation, validity, element access, fill, copy and release.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "linalg/reporter.h"
#include "marginfit.h"

using marginfit::detail::report;

namespace {

enum class Kind { Empty, NonEmpty, Invalid };

// The validity rule looks at zero and non-zero only: {0, NULL} is empty, non-zero
// size with non-null data is a vector, every mixture is invalid.
Kind classify(const lbVector& vec) {
    if (vec.size == 0 && vec.data == nullptr) return Kind::Empty;
    if (vec.size != 0 && vec.data != nullptr) return Kind::NonEmpty;
    return Kind::Invalid;
}

// A block may hold fewer than 2^32 doubles: element offsets inside it are 32-bit
// unsigned counts.
constexpr uint64_t blockElementLimit = uint64_t{1} << 32;

}  // namespace

extern "C" {

MARGINFIT_API lbVector lbAllocVector(int32_t size, lbAllocator allocator) {
    if (size < 0) {
        report("lbAllocVector(size, allocator): invalid size");
        return {0, nullptr};
    }
    if (size == 0) return {0, nullptr};
    void* block = allocator(static_cast<uint64_t>(size) * sizeof(double));
    if (block == nullptr) {
        report("lbAllocVector(size, allocator): failed to allocate memory");
        return {0, nullptr};
    }
    return {size, static_cast<double*>(block)};
}

MARGINFIT_API lbVector* lbAllocVectors(int32_t size, int32_t count, lbAllocator allocator) {
    if (size < 0) {
        report("lbAllocVectors(size, count, allocator): invalid size");
        return nullptr;
    }
    if (count <= 0) {
        report("lbAllocVectors(size, count, allocator): invalid count");
        return nullptr;
    }
    const uint64_t elements = static_cast<uint64_t>(count) * static_cast<uint64_t>(size);
    if (elements >= blockElementLimit) {
        report("lbAllocVectors(size, count, allocator): failed to allocate memory");
        return nullptr;
    }
    // Both terms are below 2^36 here, so the byte count cannot wrap.
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(lbVector) + elements * sizeof(double);
    void* block = allocator(bytes);
    if (block == nullptr) {
        report("lbAllocVectors(size, count, allocator): failed to allocate memory");
        return nullptr;
    }
    auto* records = static_cast<lbVector*>(block);
    // sizeof(lbVector) is a multiple of 8, so the runs behind the records stay
    // aligned for doubles.
    static_assert(sizeof(lbVector) % alignof(double) == 0);
    double* runs = size == 0 ? nullptr : reinterpret_cast<double*>(records + count);
    for (int32_t k = 0; k < count; ++k) {
        records[k].size = size;
        records[k].data = size == 0 ? nullptr : runs + static_cast<std::ptrdiff_t>(k) * size;
    }
    return records;
}

MARGINFIT_API int32_t lbVectorEmpty(lbVector vec) {
    switch (classify(vec)) {
        case Kind::NonEmpty: return 0;
        case Kind::Empty: return 1;
        case Kind::Invalid: break;
    }
    report("lbVectorEmpty(vec): invalid vector");
    return 1;
}

MARGINFIT_API void lbFreeVectors(lbVector* vecs, lbDeallocator deallocator) {
    // A failed lbAllocVectors gives NULL; releasing that is a no-op, not an error.
    if (vecs == nullptr) return;
    if (classify(vecs[0]) == Kind::Invalid) {
        lbVectorEmpty(vecs[0]);
        return;
    }
    deallocator(vecs);
}

MARGINFIT_API void lbFreeVector(lbVector* vec, lbDeallocator deallocator) {
    if (lbVectorEmpty(*vec) != 0) return;
    double* data = vec->data;
    vec->size = 0;
    deallocator(data);
    vec->data = nullptr;
}

MARGINFIT_API int32_t lbVectorSize(lbVector vec) {
    if (classify(vec) == Kind::Invalid) {
        report("lbGetVectorSize(vec): invalid vector");
        return 0;
    }
    return vec.size;
}

MARGINFIT_API double lbGetVectorElem(lbVector vec, int32_t index) {
    if (index < 0) {
        report("lbGetVectorElem(vec, index): index out of bound");
        return 0.0;
    }
    // A negative size never passes this test, so it never indexes memory.
    if (index < lbVectorSize(vec)) return vec.data[index];
    report("lbGetVectorElem(vec, index): index out of bound");
    return 0.0;
}

MARGINFIT_API void lbSetVectorElem(lbVector* vec, int32_t index, double value) {
    if (index < 0) {
        report("lbSetVectorElem(vec, index, value): index out of bound");
        return;
    }
    if (index < lbVectorSize(*vec)) {
        vec->data[index] = value;
        return;
    }
    report("lbSetVectorElem(vec, index, value): index out of bound");
}

MARGINFIT_API int32_t lbVectorClear(lbVector* vec, double value) {
    const int32_t n = lbVectorSize(*vec);
    if (n <= 0) return 0;
    double* data = vec->data;
    for (int32_t i = 0; i < n; ++i) data[i] = value;
    return n;
}

MARGINFIT_API void lbVectorCopy(lbVector in, lbVector* out) {
    const int32_t nIn = lbVectorSize(in);
    const int32_t nOut = lbVectorSize(*out);
    if (nIn != nOut) {
        report("lbVectorCopy(in, out): in and out do not have the same size");
        return;
    }
    if (nIn <= 0 || in.data == out->data) return;
    std::memcpy(out->data, in.data, static_cast<std::size_t>(nIn) * sizeof(double));
}

}  // extern "C"
