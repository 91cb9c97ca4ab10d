// The loops behind the toolkit's arithmetic and the solvers' fused passes: one table
// of named slots per instruction set.
//
// Every entry computes exactly what the reference loop computes, bit for bit: each
// output element is one sum started from 0.0 and taken in ascending order of the
// summed index, each product rounded before it is added. An implementation may work
// on many outputs at once, never reorder the terms of one.
//
// Counts are 64-bit and never negative (the callers return early otherwise); a
// matrix is column-major, element (r, c) at r + rows * c.
//
// The reference table (reference.cpp) holds the literal loops. Every other set's
// table starts as a copy of it and replaces, by name, the slots that set runs faster
// (lane_table.h); dispatch.h chooses among them.
#pragma once

#include <cstdint>

namespace marginfit::kernels {

// The most products one fused pass serves.
inline constexpr int kMaxPassProducts = 3;

// The split and dual step of the linear solvers' fused iterations over a run of
// samples, and what it leaves for the passes after it (splitStep below).
struct SplitRun {
    const double* product;    // X w at these samples
    const double* y;          // their labels
    const double* threshold;  // their thresholds, or null: thresholdValue for each
    double thresholdValue;
    double floor;
    double* slack;
    double* surplus;
    double* u;
    double* change;    // (slack - surplus) - slackPrev + surplusPrev
    double* gradArg;   // residual + u, or null when no gradient step asks for it; may be product
    double* exactArg;  // ((1.0 - slack) + surplus) - u, the next exact step's, or null
    // The square sums of residual, margin and slack - surplus: three chains, each
    // resumed from the value found here and taken in ascending order of samples.
    double residualSquares;
    double marginSquares;
    double splitSquares;
    // Set when slack, surplus or u changed in any bit; never cleared.
    bool moved;

    // The same run from its sample i on, with the same sums.
    SplitRun from(int64_t i) const {
        SplitRun rest = *this;
        rest.product += i;
        rest.y += i;
        if (rest.threshold != nullptr) rest.threshold += i;
        rest.slack += i;
        rest.surplus += i;
        rest.u += i;
        rest.change += i;
        if (rest.gradArg != nullptr) rest.gradArg += i;
        if (rest.exactArg != nullptr) rest.exactArg += i;
        return rest;
    }
    // Takes on what a later part of the run (from() of it) left: its sums and flag.
    void takeResults(const SplitRun& part) {
        residualSquares = part.residualSquares;
        marginSquares = part.marginSquares;
        splitSquares = part.splitSquares;
        moved = part.moved;
    }
};

struct Table {
    // ---- The toolkit ----------------------------------------------------------------

    // out[i] = a[i] op b[i]; out may be a or b.
    void (*add)(int64_t n, const double* a, const double* b, double* out);
    void (*sub)(int64_t n, const double* a, const double* b, double* out);
    void (*mul)(int64_t n, const double* a, const double* b, double* out);
    // out[i] = a[i] * s; out may be a.
    void (*scale)(int64_t n, const double* a, double s, double* out);
    // Single dependent chains.
    double (*dot)(int64_t n, const double* a, const double* b);
    double (*sumSquares)(int64_t n, const double* a);
    double (*sum)(int64_t n, const double* a);
    // out (cols x rows) = transpose of in (rows x cols).
    void (*transpose)(int64_t rows, int64_t cols, const double* in, double* out);
    // out[i] = sum_j mat(i, j) * vec[j].
    void (*matVec)(int64_t rows, int64_t cols, const double* mat, const double* vec, double* out);
    // out[j] = sum_i vec[i] * mat(i, j).
    void (*vecMat)(int64_t rows, int64_t cols, const double* mat, const double* vec, double* out);
    // out(i, j) = vec[i] * mat(i, j); out may be mat.
    void (*rowScale)(int64_t rows, int64_t cols, const double* vec, const double* mat, double* out);
    // out[j] = sum_i mat(i, j).
    void (*colSum)(int64_t rows, int64_t cols, const double* mat, double* out);
    // out (m x n) = left (m x p) * right (p x n). Scratch memory is a bounded stack
    // buffer (at most 32 KiB on the shipped paths), never the heap.
    void (*matMul)(int64_t m, int64_t n, int64_t p, const double* left, const double* right, double* out);

    // ---- The fused passes -----------------------------------------------------------
    // Several products of one matrix with a single read of it, for the solvers' fused
    // iterations. Every output is the toolkit's matrix-vector sum, bit for bit: started
    // from +0.0, one rounded product at a time, in ascending order of the summed
    // index; its square sum is lbVectorNorm's, ascending over the outputs from +0.0.

    // For k < count (1 .. kMaxPassProducts): out_k[i] = sum_j mat(i, j) * vecs[k][j],
    // written to outs[k] unless that is null (then the product is formed only for its
    // square sum); when squares is not null, squares[k] = sum_i out_k[i] * out_k[i].
    // mat is rows x cols, column-major; vecs[k] hold cols doubles, outs[k] rows. No
    // output may share storage with an input or with another output.
    void (*matVecs)(int64_t rows, int64_t cols, const double* mat, int count, const double* const* vecs,
                    double* const* outs, double* squares);
    // The same products of the transposed, row-scaled matrix, read from mat's columns:
    // for k < count, out_k[j] = sum_i (mat(i, j) * scale[i]) * vecs[k][i], each term
    // rounded twice in that order, written to outs[k] unless that is null; when
    // squares is not null, squares[k] = sum_j out_k[j] * out_k[j]. mat is rows x cols,
    // column-major; scale and vecs[k] hold rows doubles, outs[k] cols. Where
    // Dt(j, i) == mat(i, j) * scale[i] in every bit, these are matVecs(cols, rows,
    // Dt, ...) bit for bit. No output may share storage with an input or another
    // output.
    void (*scaledColumnDots)(int64_t rows, int64_t cols, const double* mat, const double* scale, int count,
                             const double* const* vecs, double* const* outs, double* squares);
    // A block of rows of one matVecs product, for a pass that works through a matrix
    // block by block: out[i] = sum_j mat[i + stride * j] * vec[j] for i < rows, the
    // sum of matVecs (no square sum). With mat at row r0 of a matrix of `stride` rows,
    // these are that matrix's product rows r0 .. r0 + rows - 1, bit for bit.
    void (*matVecRows)(int64_t stride, int64_t rows, int64_t cols, const double* mat, const double* vec,
                       double* out);
    // A block of rows of the scaledColumnDots sums, resumed: for k < count and
    // j < cols, sums[k][j] (or +0.0 unless resume) gains
    // (mat[i + stride * j] * scale[i]) * vecs[k][i] for i = 0 .. rows - 1, one term at a
    // time in that order; no square sums. Blocks of rows taken in ascending order, the
    // first without resume, leave in sums the outputs of scaledColumnDots over all of
    // them, bit for bit. sums[k] hold cols doubles and share storage with no input.
    // The `ahead` rows that follow the block (its next block) may be asked of the
    // cache meanwhile, never read; 0 when none follow.
    void (*scaledColumnDotsRows)(int64_t stride, int64_t rows, int64_t cols, const double* mat,
                                 const double* scale, int count, const double* const* vecs, double* const* sums,
                                 bool resume, int64_t ahead);
    // For i < n, from margin = product[i] * y[i] and shifted = (margin - 1.0) + u[i]:
    // slack[i] = clamp(threshold - shifted), surplus[i] = clamp(shifted), where
    // clamp(v) is v when floor <= v and floor otherwise; residual = ((margin - 1.0) +
    // slack) - surplus; u[i] = u[i] + residual; change[i] = ((slack - surplus) - old
    // slack) + old surplus; gradArg[i] = residual + u (new u) unless gradArg is null;
    // exactArg[i] = ((1.0 - slack) + surplus) - u (new u) unless exactArg is null;
    // the three square sums gain residual^2, margin^2 and (slack - surplus)^2. Every
    // element is exact on its own, so only the chains order the work across samples.
    void (*splitStep)(int64_t n, SplitRun& run);
};

// Every slot's name, in the order of Table: X(name) for each. The reference loops are
// declared and their table filled from it (sets.h), and the tests walk it.
// clang-format off
#define MARGINFIT_KERNEL_SLOTS(X)                                                      \
    X(add) X(sub) X(mul) X(scale) X(dot) X(sumSquares) X(sum) X(transpose) X(matVec)   \
    X(vecMat) X(rowScale) X(colSum) X(matMul)                                          \
    X(matVecs) X(scaledColumnDots) X(matVecRows) X(scaledColumnDotsRows) X(splitStep)
// clang-format on

// A slot added to Table but not to the list would stay null in the reference table.
#define MARGINFIT_COUNT_SLOT(name) +1
static_assert(sizeof(Table) == (0 MARGINFIT_KERNEL_SLOTS(MARGINFIT_COUNT_SLOT)) * sizeof(void (*)()),
              "MARGINFIT_KERNEL_SLOTS must name every slot of Table");
#undef MARGINFIT_COUNT_SLOT

// The literal loops: the definition every other table is tested against.
const Table& referenceTable() noexcept;

// The table the toolkit and the solvers use.
const Table& active() noexcept;

}  // namespace marginfit::kernels
