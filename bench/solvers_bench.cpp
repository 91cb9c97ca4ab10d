// Solver benchmarks: the time of one iteration of each solver, with the fused passes
// on every path beside the composition of toolkit calls (on the reference path, the
// straightforward loops, and forced on the fastest path), and beside the time one
// core takes to read the solver's large matrices once as a streaming sum (X and Dt
// for lineariadmm, those and a matrix the size of weightMap for linearadmm, one the
// size of proxMatrix for kerneliadmm); then the pass over Dt alone, the same
// products taken down the columns of X, and the check that allows that.
//
// Names: BM_SolverIteration/<solver>/<fused|fusedOverDt|composition>/<path>/<dims>
// (fusedOverDt: the linear solvers' fused passes kept on Dt though it is X's
// label-scaled transpose), BM_ReadOnce/<solver>/<dims> (BM_ReadOnceOneStream: the
// same bytes as one ascending stream, for comparison),
// BM_FusedMatVecs|BM_ScaledColumnDots|BM_SeparateMatVecs/<path>/<p>/<n>/<k> (k
// products in one pass over Dt, down X's columns, or one toolkit product each) and
// BM_DtCheck/<solver>/<dims> (is Dt X's label-scaled transpose; bytes: X and Dt). An iteration is timed from the monitor, between its
// first and its last call of a solve bounded by maxIter (tol = 0, so nothing
// converges), so the workspace and the matrices formed before the loop are left out;
// three solves are averaged. Bytes are the large matrices' size, once per
// iteration, so bytes_per_second reads as the bandwidth an iteration achieves.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "linalg/kernels/dispatch.h"
#include "linalg/kernels/fused.h"
#include "linalg/kernels/kernels.h"
#include "marginfit.h"
#include "solvers/common.h"

namespace {

using marginfit::kernels::Path;
using marginfit::kernels::pathName;

enum class Which { LinearAdmm, LinearIAdmm, KernelIAdmm };

const char* nameOf(Which which) {
    switch (which) {
        case Which::LinearAdmm: return "linearadmm";
        case Which::LinearIAdmm: return "lineariadmm";
        case Which::KernelIAdmm: return "kerneliadmm";
    }
    return "?";
}

// A problem of the benchmark's sizes, made when a benchmark first needs it. Random
// data; the parameters keep the iterates finite over the few iterations timed, and
// need not be the tuned ones (an iteration costs the same).
struct Problem {
    Which which;
    int32_t n, p;  // p unused by kerneliadmm
    std::vector<double> X, y, Dt, matrix;
    std::vector<double> third;  // linearadmm: as large as weightMap, for the read
    double mu = 0.0, lambda = 0.5, rho = 0.1, tol = 0.0;
    int32_t mode = 2;
    bool made = false;

    Problem(Which w, int32_t rows, int32_t cols) : which(w), n(rows), p(cols) {}

    void make() {
        if (made) return;
        made = true;
        std::mt19937_64 rng(20240917 + n);
        std::normal_distribution<double> normal;
        const std::size_t un = static_cast<std::size_t>(n);
        if (which == Which::KernelIAdmm) {
            // An rbf kernel over points in three dimensions, labels folded in; mu is
            // its largest absolute row sum, a bound on the largest eigenvalue.
            std::vector<double> points(3 * un), labels(un);
            for (double& v : points) v = normal(rng);
            for (double& v : labels) v = normal(rng) < 0.0 ? -1.0 : 1.0;
            matrix.resize(un * un);
            for (std::size_t b = 0; b < un; ++b)
                for (std::size_t a = 0; a < un; ++a) {
                    double d2 = 0.0;
                    for (int k = 0; k < 3; ++k) {
                        const double d = points[3 * a + k] - points[3 * b + k];
                        d2 += d * d;
                    }
                    matrix[a + un * b] = labels[a] * labels[b] * std::exp(-0.5 * d2);
                }
            for (std::size_t a = 0; a < un; ++a) {
                double row = 0.0;
                for (std::size_t b = 0; b < un; ++b) row += std::fabs(matrix[a + un * b]);
                mu = std::max(mu, row);
            }
            lambda = 1.0;
            rho = 1.0;
            return;
        }
        const std::size_t up = static_cast<std::size_t>(p);
        X.resize(un * up);
        for (double& v : X) v = normal(rng);
        y.resize(un);
        for (double& v : y) v = normal(rng) < 0.0 ? -1.0 : 1.0;
        Dt.resize(up * un);
        for (std::size_t i = 0; i < un; ++i)
            for (std::size_t j = 0; j < up; ++j) Dt[j + up * i] = y[i] * X[i + un * j];
        // For Gaussian data D^T D is close to n I, with largest eigenvalue near
        // (sqrt(n) + sqrt(p))^2.
        const double top = (std::sqrt(double(n)) + std::sqrt(double(p))) *
                           (std::sqrt(double(n)) + std::sqrt(double(p)));
        mu = 1.1 * rho * top;
        if (which == Which::LinearAdmm) {
            third.assign(up * un, 1.0);
            matrix.assign(up * up, 0.0);
            for (std::size_t j = 0; j < up; ++j) matrix[j + up * j] = 1.0 / (n + 2.0 * lambda / rho);
        }
    }

    int32_t solve(double* result, const lbSolverControl* control, lbSolverReport* report) const {
        switch (which) {
            case Which::LinearAdmm:
                return linearadmmctl(&n, &p, X.data(), y.data(), Dt.data(), matrix.data(), &lambda, &rho, &mode,
                                     &tol, result, control, report);
            case Which::LinearIAdmm:
                return lineariadmmctl(&n, &p, X.data(), y.data(), Dt.data(), &mu, &lambda, &rho, &mode, &tol,
                                      result, control, report);
            case Which::KernelIAdmm:
                return kerneliadmmctl(&n, matrix.data(), &mu, &lambda, &rho, &tol, result, control, report);
        }
        return 0;
    }

    // The matrices one iteration has to read at least once: proxMatrix; X and Dt;
    // X, Dt and weightMap.
    double largeBytes() const {
        const double matrices = which == Which::LinearAdmm ? 3.0 : 2.0;
        const double elements = which == Which::KernelIAdmm ? double(n) * n : matrices * n * p;
        return 8.0 * elements;
    }
    std::vector<const std::vector<double>*> large() const {
        if (which == Which::KernelIAdmm) return {&matrix};
        if (which == Which::LinearAdmm) return {&X, &Dt, &third};
        return {&X, &Dt};
    }
    std::string dims() const {
        return which == Which::KernelIAdmm ? std::to_string(n) : std::to_string(n) + "x" + std::to_string(p);
    }
};

// The clock at every monitor call.
struct Clock {
    std::vector<std::chrono::steady_clock::time_point> at;
};

int32_t stamp(const lbProgress* progress, void* params) {
    if (progress->last == 0) static_cast<Clock*>(params)->at.push_back(std::chrono::steady_clock::now());
    return 0;
}

enum class Body { Fused, FusedOverDt, Composition };

const char* nameOf(Body body) {
    switch (body) {
        case Body::Fused: return "fused";
        case Body::FusedOverDt: return "fusedOverDt";
        case Body::Composition: return "composition";
    }
    return "?";
}

void registerIteration(const std::shared_ptr<Problem>& problem, Body body, Path path, int64_t iterations) {
    if (marginfit::kernels::tableFor(path) == nullptr) return;
    // The reference path always runs the composition.
    if (body != Body::Composition && path == Path::Reference) return;
    const std::string name = std::string("BM_SolverIteration/") + nameOf(problem->which) + "/" + nameOf(body) +
                             "/" + pathName(path) + "/" + problem->dims();
    benchmark::RegisterBenchmark(
        name.c_str(),
        [=](benchmark::State& state) {
            problem->make();
            std::vector<double> result(problem->which == Which::KernelIAdmm ? problem->n : problem->p);
            marginfit::kernels::forcePath(path);
            marginfit::detail::forceComposition(body == Body::Composition);
            marginfit::detail::forceDtProducts(body == Body::FusedOverDt);
            double timed = 0.0;
            int64_t counted = 0;
            for (auto _ : state) {
                Clock clock;
                clock.at.reserve(static_cast<std::size_t>(iterations) + 1);
                lbSolverControl control{};
                control.size = sizeof control;
                control.maxIter = iterations;
                control.monitor = stamp;
                control.monitorParams = &clock;
                control.monitorEvery = 1;
                lbSolverReport report{};
                report.size = sizeof report;
                problem->solve(result.data(), &control, &report);
                if (clock.at.size() < 2) {
                    state.SkipWithError("the solve ended before two iterations");
                    break;
                }
                const double seconds = std::chrono::duration<double>(clock.at.back() - clock.at.front()).count();
                const int64_t between = static_cast<int64_t>(clock.at.size()) - 1;
                state.SetIterationTime(seconds / static_cast<double>(between));
                timed += seconds;
                counted += between;
            }
            marginfit::detail::forceComposition(false);
            marginfit::detail::forceDtProducts(false);
            marginfit::kernels::resetPath();
            state.SetBytesProcessed(static_cast<int64_t>(problem->largeBytes() * double(state.iterations())));
            state.counters["solver_iterations"] = double(counted);
            state.counters["per_iteration_ms"] = counted > 0 ? 1e3 * timed / double(counted) : 0.0;
        })
        ->UseManualTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
}

// Reads a buffer once, K streams side by side in two-lane registers, so only memory
// limits the pace: eight streams reach what one core can read; a single ascending
// stream is how a pass over a matrix of short columns (Dt, weightMap) has to read it.
// Not a library result: the order of the terms is free here.
template <int K>
__attribute__((noinline)) double streamSum(const double* p, int64_t n) {
    typedef double Lanes __attribute__((vector_size(16)));
    Lanes s[8] = {};
    const int64_t part = n / K / 8 * 8;
    for (int64_t i = 0; i < part; i += 8) {
#pragma GCC unroll 8
        for (int k = 0; k < K; ++k) {
#pragma GCC unroll 4
            for (int u = 0; u < 4; ++u) {
                Lanes x;
                std::memcpy(&x, p + part * k + i + 2 * u, sizeof x);
                s[(4 * k + u) % 8] += x;
            }
        }
    }
    double rest = 0.0;
    for (int64_t i = part * K; i < n; ++i) rest += p[i];
    const Lanes t = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
    return t[0] + t[1] + rest;
}

template <int K>
void registerReadOnce(const std::shared_ptr<Problem>& problem, const char* kind) {
    const std::string name = std::string("BM_ReadOnce") + kind + "/" + nameOf(problem->which) + "/" +
                             problem->dims();
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        problem->make();
        for (auto _ : state)
            for (const std::vector<double>* m : problem->large())
                benchmark::DoNotOptimize(streamSum<K>(m->data(), static_cast<int64_t>(m->size())));
        state.SetBytesProcessed(static_cast<int64_t>(problem->largeBytes() * double(state.iterations())));
    })->Unit(benchmark::kMillisecond);
}

// The check that lets the linear solvers take their products with Dt from X: on
// their data, where it reads everything and answers yes.
void registerDtCheck(const std::shared_ptr<Problem>& problem) {
    const std::string name = std::string("BM_DtCheck/") + nameOf(problem->which) + "/" + problem->dims();
    benchmark::RegisterBenchmark(name.c_str(), [=](benchmark::State& state) {
        problem->make();
        for (auto _ : state)
            if (!marginfit::detail::isLabelScaledTranspose(problem->n, problem->p, problem->X.data(),
                                                           problem->y.data(), problem->Dt.data())) {
                state.SkipWithError("Dt is not the label-scaled transpose");
                break;
            }
        state.SetBytesProcessed(static_cast<int64_t>(16.0 * problem->n * problem->p * double(state.iterations())));
    })->Unit(benchmark::kMillisecond);
}

// The pass over Dt alone: `count` products of a p x n matrix in one read of it,
// against one toolkit product per vector; and the same products down the columns of
// an n x p matrix scaled by a vector.
void registerPass(int64_t rows, int64_t cols, int count) {
    auto mat = std::make_shared<std::vector<double>>();
    auto columns = std::make_shared<std::vector<double>>();
    auto scale = std::make_shared<std::vector<double>>();
    auto vecs = std::make_shared<std::vector<double>>();
    auto outs = std::make_shared<std::vector<double>>();
    auto make = [=] {
        if (!mat->empty()) return;
        std::mt19937_64 rng(7);
        std::uniform_real_distribution<double> unit(-1.0, 1.0);
        mat->resize(static_cast<std::size_t>(rows * cols));
        for (double& v : *mat) v = unit(rng);
        vecs->resize(static_cast<std::size_t>(3 * cols));
        for (double& v : *vecs) v = unit(rng);
        outs->resize(static_cast<std::size_t>(3 * rows));
        columns->resize(static_cast<std::size_t>(rows * cols));
        for (double& v : *columns) v = unit(rng);
        scale->resize(static_cast<std::size_t>(cols));
        for (double& v : *scale) v = unit(rng) < 0.0 ? -1.0 : 1.0;
    };
    const std::string dims = std::to_string(rows) + "/" + std::to_string(cols) + "/" + std::to_string(count);
    for (Path path : {Path::Reference, Path::Portable, Path::Avx2, Path::Avx512}) {
        const marginfit::kernels::FusedTable* passes = marginfit::kernels::fusedTableFor(path);
        const marginfit::kernels::Table* table = marginfit::kernels::tableFor(path);
        if (passes == nullptr || table == nullptr) continue;
        auto finish = [=](benchmark::State& state) {
            state.SetBytesProcessed(static_cast<int64_t>(8.0 * double(rows * cols) * double(state.iterations())));
        };
        benchmark::RegisterBenchmark(
            (std::string("BM_FusedMatVecs/") + pathName(path) + "/" + dims).c_str(),
            [=](benchmark::State& state) {
                make();
                const double* v[3] = {vecs->data(), vecs->data() + cols, vecs->data() + 2 * cols};
                double* o[3] = {outs->data(), nullptr, nullptr};
                double squares[3];
                for (auto _ : state) {
                    passes->matVecs(rows, cols, mat->data(), count, v, o, squares);
                    benchmark::DoNotOptimize(squares);
                    benchmark::ClobberMemory();
                }
                finish(state);
            })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark(
            (std::string("BM_ScaledColumnDots/") + pathName(path) + "/" + dims).c_str(),
            [=](benchmark::State& state) {
                make();
                const double* v[3] = {vecs->data(), vecs->data() + cols, vecs->data() + 2 * cols};
                double* o[3] = {outs->data(), nullptr, nullptr};
                double squares[3];
                for (auto _ : state) {
                    passes->scaledColumnDots(cols, rows, columns->data(), scale->data(), count, v, o, squares);
                    benchmark::DoNotOptimize(squares);
                    benchmark::ClobberMemory();
                }
                finish(state);
            })
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark((std::string("BM_SeparateMatVecs/") + pathName(path) + "/" + dims).c_str(),
                                     [=](benchmark::State& state) {
                                         make();
                                         for (auto _ : state) {
                                             for (int k = 0; k < count; ++k)
                                                 table->matVec(rows, cols, mat->data(), vecs->data() + k * cols,
                                                               outs->data() + k * rows);
                                             benchmark::ClobberMemory();
                                         }
                                         finish(state);
                                     })
            ->Unit(benchmark::kMillisecond);
    }
}

// Iterations per timed solve: enough to average over, few where the reference loops
// take seconds.
struct Size {
    int32_t n, p;
    int64_t iterations;
};

const bool registered = [] {
    const Path paths[] = {Path::Reference, Path::Portable, Path::Avx2, Path::Avx512};
    // The composition on each wide path the CPU runs (on the portable one without).
    std::vector<Path> wide;
    for (Path path : {Path::Avx2, Path::Avx512})
        if (marginfit::kernels::tableFor(path) != nullptr) wide.push_back(path);
    if (wide.empty()) wide.push_back(Path::Portable);
    auto all = [&](const std::shared_ptr<Problem>& problem, int64_t iterations) {
        registerReadOnce<8>(problem, "");
        registerReadOnce<1>(problem, "OneStream");
        for (Path path : paths) registerIteration(problem, Body::Fused, path, iterations);
        if (problem->which != Which::KernelIAdmm) {
            for (Path path : paths) registerIteration(problem, Body::FusedOverDt, path, iterations);
            registerDtCheck(problem);
        }
        registerIteration(problem, Body::Composition, Path::Reference, iterations);
        for (Path path : wide) registerIteration(problem, Body::Composition, path, iterations);
    };
    // At least kDtCheckWorthIterations, so the linear solvers may read X's columns.
    for (Size s : {Size{569, 30, 200}, Size{20000, 100, 20}, Size{100000, 200, 8}}) {
        // Both linear solvers read the same sizes; each gets its own data.
        all(std::make_shared<Problem>(Which::LinearIAdmm, s.n, s.p), s.iterations);
        all(std::make_shared<Problem>(Which::LinearAdmm, s.n, s.p), s.iterations);
    }
    for (Size s : {Size{2000, 0, 40}, Size{6000, 0, 8}})
        all(std::make_shared<Problem>(Which::KernelIAdmm, s.n, 0), s.iterations);
    for (Size s : {Size{30, 569, 0}, Size{100, 20000, 0}, Size{200, 100000, 0}})
        for (int count : {1, 2, 3}) registerPass(s.n, s.p, count);
    return true;
}();

}  // namespace
