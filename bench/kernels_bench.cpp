// Kernel benchmarks: each kernel on every path beside its reference loop and beside
// single-threaded OpenBLAS, plus a streaming sum that measures what one core can
// read from memory and a floating-point peak (BM_Peak/<avx2|avx512>). Names are BM_<Kernel>/<reference|portable|avx2|avx512|openblas>/<dims>;
// scripts/bench.sh turns the JSON output into a table of ratios.
//
// Bytes counted are the matrix and vector traffic a single pass needs (reads plus
// writes); flops count one multiply and one add per term.
#include <benchmark/benchmark.h>
#include <cblas.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "linalg/kernels/dispatch.h"
#include "linalg/kernels/kernels.h"

namespace {

using marginfit::kernels::Path;
using marginfit::kernels::pathName;
using marginfit::kernels::Table;
using marginfit::kernels::tableFor;

// 64-byte aligned doubles filled with values in [-1, 1), allocated when a benchmark
// that uses them first runs (so a filtered run allocates only what it needs) and
// released after the last one.
class Data {
public:
    // signs: every value is +1.0 or -1.0, so repeated scaling in place keeps the
    // magnitudes (and stays clear of slow subnormals).
    Data(int64_t n, uint64_t seed, bool signs) : n_(n), seed_(seed), signs_(signs) {}
    ~Data() { std::free(p_); }
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;
    void prepare() {
        if (p_ != nullptr) return;
        const size_t bytes = (static_cast<size_t>(n_) * sizeof(double) + 63) / 64 * 64;
        p_ = static_cast<double*>(std::aligned_alloc(64, bytes > 0 ? bytes : 64));
        std::mt19937_64 rng(seed_);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        for (int64_t k = 0; k < n_; ++k) p_[k] = signs_ ? (unit(rng) < 0 ? -1.0 : 1.0) : unit(rng);
    }
    double* get() const { return p_; }

private:
    int64_t n_;
    uint64_t seed_;
    bool signs_;
    double* p_ = nullptr;
};
using Shared = std::shared_ptr<Data>;
Shared data(int64_t n, uint64_t seed, bool signs = false) { return std::make_shared<Data>(n, seed, signs); }

enum class Impl { Reference, Portable, Avx2, Avx512, OpenBlas };

const char* implName(Impl impl) {
    switch (impl) {
        case Impl::Reference: return pathName(Path::Reference);
        case Impl::Portable: return pathName(Path::Portable);
        case Impl::Avx2: return pathName(Path::Avx2);
        case Impl::Avx512: return pathName(Path::Avx512);
        case Impl::OpenBlas: return "openblas";
    }
    return "?";
}

const Table* tableOf(Impl impl) {
    switch (impl) {
        case Impl::Reference: return tableFor(Path::Reference);
        case Impl::Portable: return tableFor(Path::Portable);
        case Impl::Avx2: return tableFor(Path::Avx2);
        case Impl::Avx512: return tableFor(Path::Avx512);
        case Impl::OpenBlas: return nullptr;
    }
    return nullptr;
}

constexpr Impl kPaths[] = {Impl::Reference, Impl::Portable, Impl::Avx2, Impl::Avx512};
constexpr Impl kAll[] = {Impl::Reference, Impl::Portable, Impl::Avx2, Impl::Avx512, Impl::OpenBlas};

void finish(benchmark::State& state, double bytes, double flops) {
    const auto it = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(bytes * it));
    if (flops > 0) state.counters["FLOPS"] = benchmark::Counter(flops * it, benchmark::Counter::kIsRate);
}

std::string nameOf(const char* kernel, Impl impl, std::initializer_list<int64_t> dims) {
    std::string name = "BM_";
    name.append(kernel).append("/").append(implName(impl));
    for (int64_t d : dims) name.append("/").append(std::to_string(d));
    return name;
}

// Registers one benchmark if the implementation runs here; `body` is called once per
// iteration with the table (nullptr for OpenBLAS). Returns it, or nullptr.
benchmark::internal::Benchmark* add(const char* kernel, Impl impl, std::initializer_list<int64_t> dims,
                                    double bytes, double flops, std::vector<Shared> uses,
                                    std::function<void(const Table*)> body) {
    const Table* table = tableOf(impl);
    if (impl != Impl::OpenBlas && table == nullptr) return nullptr;
    return benchmark::RegisterBenchmark(nameOf(kernel, impl, dims).c_str(),
                                        [=](benchmark::State& state) {
                                            for (const Shared& d : uses) d->prepare();
                                            for (auto _ : state) {
                                                body(table);
                                                benchmark::ClobberMemory();
                                            }
                                            finish(state, bytes, flops);
                                        })
        ->Unit(benchmark::kMicrosecond);
}

// ---- Read bandwidth ---------------------------------------------------------------

// The buffer cut into K equal parts read side by side, one cache line of each at a
// time, into eight registers of two lanes, so the adds never wait and only memory
// limits the pace. One core pulls the most from memory with several streams in
// flight; the table takes the best K as the read bandwidth. Not a library result:
// the order of the terms is free here. n is a multiple of 8 K.
template <int K>
__attribute__((noinline)) double streamSum(const double* p, int64_t n) {
    typedef double Lanes __attribute__((vector_size(16)));
    Lanes s[8] = {};
    const int64_t part = n / K;
    for (int64_t i = 0; i < part; i += 8) {
#pragma GCC unroll 16
        for (int k = 0; k < K; ++k) {
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                Lanes x;
                std::memcpy(&x, p + part * k + i + 2 * u, sizeof x);
                s[(4 * k + u) % 8] += x;
            }
        }
    }
    const Lanes t = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    return t[0] + t[1];
}

template <int K>
void registerStream(const Shared& buffer, int64_t n) {
    benchmark::RegisterBenchmark(("BM_StreamSum/4000/4000/" + std::to_string(K)).c_str(),
                                 [buffer, n](benchmark::State& state) {
                                     buffer->prepare();
                                     for (auto _ : state) benchmark::DoNotOptimize(streamSum<K>(buffer->get(), n));
                                     state.SetBytesProcessed(state.iterations() * n *
                                                             static_cast<int64_t>(sizeof(double)));
                                 })
        ->Unit(benchmark::kMicrosecond);
}

void registerStreams() {
    const int64_t n = 4000 * 4000;
    const Shared buffer = data(n, 1);
    registerStream<1>(buffer, n);
    registerStream<2>(buffer, n);
    registerStream<4>(buffer, n);
    registerStream<8>(buffer, n);
    registerStream<16>(buffer, n);
}

// ---- Floating-point peak ----------------------------------------------------------

// What one core's floating-point ports give with products and sums as separate
// instructions, as the kernels take them (never a fused multiply-add): independent
// product chains beside as many sum chains, each instruction eight (AVX-512) or four
// (AVX2) flops, enough chains to cover every port's latency. The factor is 1.0 and
// the term 0.0, both handed in at run time so that neither is folded away; the values
// never change, so nothing turns subnormal. The table gives the matrix product's
// share of this peak. Not a library result.
constexpr int64_t kPeakSteps = 1 << 16;

// Written in the compiler's generic vectors so that one body serves both widths: it
// is inlined into a function built for each instruction set, which picks the
// registers. Returns one lane of the sum of all chains, so that none is dropped.
// Chains of each kind: twelve of each fill 24 of AVX-512's 32 registers, six of each
// 12 of AVX2's 16; either covers a three-cycle latency on two ports.
constexpr int kPeakChains512 = 12;
constexpr int kPeakChains256 = 6;
typedef double Lanes8 __attribute__((vector_size(64)));
typedef double Lanes4 __attribute__((vector_size(32)));

template <class R, int kPeakChains>
__attribute__((always_inline)) inline double peakLoop(double one, double zero) {
    const R o = R{} + one, z = R{} + zero;
    R p[kPeakChains], s[kPeakChains];
#pragma GCC unroll 16
    for (int c = 0; c < kPeakChains; ++c) {  // distinct, so that no two chains merge
        p[c] = R{} + (1.0 + c);
        s[c] = R{} + static_cast<double>(c);
    }
    for (int64_t i = 0; i < kPeakSteps; ++i) {
#pragma GCC unroll 16
        for (int c = 0; c < kPeakChains; ++c) {
            p[c] = p[c] * o;
            s[c] = s[c] + z;
        }
    }
    R t = p[0];
#pragma GCC unroll 16
    for (int c = 1; c < kPeakChains; ++c) t = t + p[c];
#pragma GCC unroll 16
    for (int c = 0; c < kPeakChains; ++c) t = t + s[c];
    return t[0];
}

__attribute__((target("avx512f"), noinline)) double peakAvx512(double one, double zero) {
    return peakLoop<Lanes8, kPeakChains512>(one, zero);
}

__attribute__((target("avx2"), noinline)) double peakAvx2(double one, double zero) {
    return peakLoop<Lanes4, kPeakChains256>(one, zero);
}

void registerPeak() {
    struct Set {
        Impl impl;
        double (*run)(double, double);
        double lanes, chains;
    };
    for (Set set :
         {Set{Impl::Avx2, peakAvx2, 4, kPeakChains256}, Set{Impl::Avx512, peakAvx512, 8, kPeakChains512}}) {
        if (tableOf(set.impl) == nullptr) continue;
        const double flops = 2.0 * set.chains * set.lanes * static_cast<double>(kPeakSteps);
        benchmark::RegisterBenchmark((std::string("BM_Peak/") + implName(set.impl)).c_str(),
                                     [set, flops](benchmark::State& state) {
                                         double one = 1.0, zero = 0.0;
                                         for (auto _ : state) {
                                             benchmark::DoNotOptimize(one);
                                             benchmark::DoNotOptimize(zero);
                                             benchmark::DoNotOptimize(set.run(one, zero));
                                         }
                                         finish(state, 0, flops);
                                     })
            ->Unit(benchmark::kMicrosecond);
    }
}

// ---- Kernels ----------------------------------------------------------------------

void registerElementwise() {
    for (int64_t n : {4000, 1000000, 16000000}) {
        Shared a = data(n, 1), out = data(n, 3);
        const double bytes = 3.0 * 8 * n;
        for (Impl impl : kAll) {
            if (impl == Impl::OpenBlas) {
                // y := 1 x + y reads two streams and writes one.
                add("Add", impl, {n}, bytes, n, {a, out},
                    [=](const Table*) { cblas_daxpy(static_cast<int>(n), 1.0, a->get(), 1, out->get(), 1); });
                add("Scale", impl, {n}, 2.0 * 8 * n, n, {out},
                    [=](const Table*) { cblas_dscal(static_cast<int>(n), -1.0, out->get(), 1); });
                continue;
            }
            // In place, out := a + out, as daxpy updates y.
            add("Add", impl, {n}, bytes, n, {a, out},
                [=](const Table* t) { t->add(n, a->get(), out->get(), out->get()); });
            // In place, as the solvers scale and as dscal does; by -1, since dscal
            // returns at once for 1, and the values neither grow nor shrink.
            add("Scale", impl, {n}, 2.0 * 8 * n, n, {out},
                [=](const Table* t) { t->scale(n, out->get(), -1.0, out->get()); });
        }
    }
}

struct Shape {
    int64_t rows, cols;
};
// 1000 x 1000 (8 MB) is read from the third-level cache, 1000 x 100 (800 KB) from
// the second, 4000 x 4000 from memory; 1024 x 100 from the second too, its columns a
// multiple of 512 doubles apart, so that their rows share the first-level cache's sets.
constexpr Shape kMatrixShapes[] = {{1000, 1000}, {1000, 100},  {1024, 100},
                                   {4000, 4000}, {20000, 100}, {100, 20000}};

void registerMatrixVector() {
    for (Shape s : kMatrixShapes) {
        const int64_t r = s.rows, c = s.cols;
        Shared mat = data(r * c, 1), vr = data(r, 2), vc = data(c, 3), outR = data(r, 4), outC = data(c, 5);
        const double bytes = 8.0 * (r * c + r + c), flops = 2.0 * r * c;
        for (Impl impl : kAll) {
            if (impl == Impl::OpenBlas) {
                add("MatVec", impl, {r, c}, bytes, flops, {mat, vc, outR}, [=](const Table*) {
                    cblas_dgemv(CblasColMajor, CblasNoTrans, static_cast<int>(r), static_cast<int>(c), 1.0,
                                mat->get(), static_cast<int>(r), vc->get(), 1, 0.0, outR->get(), 1);
                });
                add("VecMat", impl, {r, c}, bytes, flops, {mat, vr, outC}, [=](const Table*) {
                    cblas_dgemv(CblasColMajor, CblasTrans, static_cast<int>(r), static_cast<int>(c), 1.0,
                                mat->get(), static_cast<int>(r), vr->get(), 1, 0.0, outC->get(), 1);
                });
                continue;
            }
            add("MatVec", impl, {r, c}, bytes, flops, {mat, vc, outR},
                [=](const Table* t) { t->matVec(r, c, mat->get(), vc->get(), outR->get()); });
            add("VecMat", impl, {r, c}, bytes, flops, {mat, vr, outC},
                [=](const Table* t) { t->vecMat(r, c, mat->get(), vr->get(), outC->get()); });
            add("ColSum", impl, {r, c}, 8.0 * (r * c + c), 1.0 * r * c, {mat, outC},
                [=](const Table* t) { t->colSum(r, c, mat->get(), outC->get()); });
        }
    }
}

void registerMatrixPasses() {
    for (Shape s : kMatrixShapes) {
        const int64_t r = s.rows, c = s.cols;
        Shared mat = data(r * c, 1), vec = data(r, 2, true), out = data(r * c, 3);
        for (Impl impl : kAll) {
            if (impl == Impl::OpenBlas) {
                add("Transpose", impl, {r, c}, 16.0 * r * c, 0, {mat, out}, [=](const Table*) {
                    cblas_domatcopy(CblasColMajor, CblasTrans, static_cast<int>(r), static_cast<int>(c), 1.0,
                                    mat->get(), static_cast<int>(r), out->get(), static_cast<int>(c));
                });
                continue;
            }
            add("Transpose", impl, {r, c}, 16.0 * r * c, 0, {mat, out},
                [=](const Table* t) { t->transpose(r, c, mat->get(), out->get()); });
            // In place, as the solvers scale their work matrix.
            add("RowScale", impl, {r, c}, 16.0 * r * c, 1.0 * r * c, {vec, out},
                [=](const Table* t) { t->rowScale(r, c, vec->get(), out->get(), out->get()); });
        }
    }
}

void registerMatrixProduct() {
    struct Dims {
        int64_t m, n, p;
    };
    for (Dims d : {Dims{100, 100, 100}, {500, 500, 500}, {1500, 1500, 1500}, {200, 2000, 200}}) {
        Shared left = data(d.m * d.p, 1), right = data(d.p * d.n, 2), out = data(d.m * d.n, 3);
        const double bytes = 8.0 * (d.m * d.p + d.p * d.n + d.m * d.n);
        const double flops = 2.0 * d.m * d.n * d.p;
        for (Impl impl : kAll) {
            if (impl == Impl::OpenBlas) {
                add("MatMul", impl, {d.m, d.n, d.p}, bytes, flops, {left, right, out}, [=](const Table*) {
                    cblas_dgemm(CblasColMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(d.m),
                                static_cast<int>(d.n), static_cast<int>(d.p), 1.0, left->get(),
                                static_cast<int>(d.m), right->get(), static_cast<int>(d.p), 0.0, out->get(),
                                static_cast<int>(d.m));
                });
                continue;
            }
            auto* b = add("MatMul", impl, {d.m, d.n, d.p}, bytes, flops, {left, right, out}, [=](const Table* t) {
                t->matMul(d.m, d.n, d.p, left->get(), right->get(), out->get());
            });
            // The literal loops take seconds here: one run is enough to compare.
            if (b != nullptr && impl == Impl::Reference && flops > 1e9) b->Iterations(1)->Repetitions(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    openblas_set_num_threads(1);
    benchmark::AddCustomContext("openblas_corename", openblas_get_corename());
    benchmark::AddCustomContext("openblas_config", openblas_get_config());
    std::string available;
    for (Impl impl : kPaths) {
        if (tableOf(impl) == nullptr) continue;
        if (!available.empty()) available += ',';
        available += implName(impl);
    }
    benchmark::AddCustomContext("marginfit_paths", available);

    registerStreams();
    registerPeak();
    registerElementwise();
    registerMatrixVector();
    registerMatrixPasses();
    registerMatrixProduct();

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
