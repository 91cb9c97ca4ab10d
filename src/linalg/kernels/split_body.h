// The linear solvers' split and dual step (Table::splitStep) written once over a lane
// type, compiled by each instruction-set file with its own lanes.
//
// Every element of the step is exact on its own, so W samples go through it side by
// side; only the three square sums are chains, and they stay so: a register of
// squares is stored and its lanes added one after the other in ascending order of
// samples, the three chains interleaved. The lanes are the compiler's vector types
// (the registers of every shipped lane type are), whose comparisons and selections
// give the clamps without a branch.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include "linalg/kernels/kernels.h"
#include "linalg/kernels/sets.h"

namespace marginfit::kernels {
namespace {
namespace splitbody {

template <class V>
void splitStep(int64_t n, SplitRun& run) {
    using R = typename V::R;
    constexpr int64_t W = V::W;
    // The bits of a register, for the test of a change in any bit (-0.0 against
    // +0.0 too, which a comparison of doubles would call equal).
    typedef long long Bits __attribute__((vector_size(sizeof(R))));
    const auto bits = [](R r) { return std::bit_cast<Bits>(r); };
    const R one = V::set1(1.0);
    const R floor = V::set1(run.floor);
    const R thresholdValue = V::set1(run.thresholdValue);
    Bits moved = {};
    double residualSquares = run.residualSquares;
    double marginSquares = run.marginSquares;
    double splitSquares = run.splitSquares;
    int64_t i = 0;
    for (; i + W <= n; i += W) {
        const R slackPrev = V::load(run.slack + i);
        const R surplusPrev = V::load(run.surplus + i);
        const R uPrev = V::load(run.u + i);
        const R margin = V::mul(V::load(run.product + i), V::load(run.y + i));
        const R marginLess = V::sub(margin, one);
        const R shifted = V::add(marginLess, uPrev);
        const R threshold = run.threshold != nullptr ? V::load(run.threshold + i) : thresholdValue;
        const R slackValue = V::sub(threshold, shifted);
        // floor <= v ? v : floor: a NaN gives the floor, -0.0 against +0.0 stays.
        const R slack = floor <= slackValue ? slackValue : floor;
        const R surplus = floor <= shifted ? shifted : floor;
        const R residual = V::sub(V::add(marginLess, slack), surplus);
        const R u = V::add(uPrev, residual);
        const R split = V::sub(slack, surplus);
        V::store(run.slack + i, slack);
        V::store(run.surplus + i, surplus);
        V::store(run.u + i, u);
        if (run.gradArg != nullptr) V::store(run.gradArg + i, V::add(residual, u));
        if (run.exactArg != nullptr) V::store(run.exactArg + i, V::sub(V::add(V::sub(one, slack), surplus), u));
        V::store(run.change + i, V::add(V::sub(split, slackPrev), surplusPrev));
        moved |= (bits(slack) ^ bits(slackPrev)) | (bits(surplus) ^ bits(surplusPrev)) | (bits(u) ^ bits(uPrev));
        double residualSq[W], marginSq[W], splitSq[W];
        V::store(residualSq, V::mul(residual, residual));
        V::store(marginSq, V::mul(margin, margin));
        V::store(splitSq, V::mul(split, split));
#pragma GCC unroll 8
        for (int64_t k = 0; k < W; ++k) {
            residualSquares = residualSquares + residualSq[k];
            marginSquares = marginSquares + marginSq[k];
            splitSquares = splitSquares + splitSq[k];
        }
    }
    long long movedLanes[W];
    std::memcpy(movedLanes, &moved, sizeof moved);
    for (int64_t k = 0; k < W; ++k) run.moved = run.moved || movedLanes[k] != 0;
    run.residualSquares = residualSquares;
    run.marginSquares = marginSquares;
    run.splitSquares = splitSquares;
    // The last samples, fewer than W, one at a time as the reference takes them.
    if (i < n) {
        SplitRun rest = run.from(i);
        reference::splitStep(n - i, rest);
        run.takeResults(rest);
    }
}

}  // namespace splitbody
}  // namespace
}  // namespace marginfit::kernels
