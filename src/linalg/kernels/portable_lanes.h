// Two lanes of double in the compiler's generic vectors, for the portable kernels and
// fused passes: SSE2 on x86-64 (the baseline every such CPU has), the base vector unit
// elsewhere. Included only by portable.cpp, built with the library's ordinary flags.
#pragma once

#include <cstdint>
#include <cstring>

namespace marginfit::kernels {
namespace {

struct PortableLanes {
    typedef double R __attribute__((vector_size(16)));
    static constexpr int64_t W = 2;
    // A product panel of 12 x 2 rows by 128 inner steps: 24 KiB of stack.
    static constexpr int64_t kGemmKC = 128;
    static constexpr int64_t kGemmNC = 256;

    static R zero() { return R{0.0, 0.0}; }
    static R load(const double* p) {
        R r;
        std::memcpy(&r, p, sizeof r);
        return r;
    }
    static void store(double* p, R v) { std::memcpy(p, &v, sizeof v); }
    // The buffer is aligned, so the multiply can take the load as its operand.
    static R loadPacked(const double* p) {
        R r;
        std::memcpy(&r, __builtin_assume_aligned(p, 16), sizeof r);
        return r;
    }
    static R set1(double x) { return R{x, x}; }
    static R bcast(const double* p) { return R{*p, *p}; }
    static R add(R a, R b) { return a + b; }
    static R sub(R a, R b) { return a - b; }
    static R mul(R a, R b) { return a * b; }
    static void transpose(R t[2]) {
        const R c0 = t[0];
        t[0] = __builtin_shufflevector(c0, t[1], 0, 2);
        t[1] = __builtin_shufflevector(c0, t[1], 1, 3);
    }
    static R gather(const double* p, int64_t stride) { return R{p[0], p[stride]}; }
};

}  // namespace
}  // namespace marginfit::kernels
