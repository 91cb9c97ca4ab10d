// Problem preparation (see prepare.h).
#include "prepare.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <limits>

#include "error.h"
#include "threads.h"

namespace marginfit::train {

// Gives the spelling that parseSolver accepts, so a solver written with this name can be read
// back. The "?" after the switch is reached only by a value outside the enumerators, and
// parseSolver rejects it.
std::string solverName(Solver s) {
    switch (s) {
        case Solver::Linear: return "linear";
        case Solver::Linearized: return "linearized";
        case Solver::Kernel: return "kernel";
    }
    return "?";
}

// The entry names are not the solver names: "linearadmm" and "lineariadmm" differ by a single
// letter, and the second belongs to Linearized.
std::string solverEntry(Solver s) {
    switch (s) {
        case Solver::Linear: return "linearadmm";
        case Solver::Linearized: return "lineariadmm";
        case Solver::Kernel: return "kerneliadmm";
    }
    return "?";
}

// The match is exact and case-sensitive, and s keeps its old value when the result is false. Both
// spellings of linearized give the same enumerator, so solverName writes "linearised" back as
// "linearized".
bool parseSolver(const std::string& name, Solver& s) {
    if (name == "linear")
        s = Solver::Linear;
    else if (name == "linearized" || name == "linearised")
        s = Solver::Linearized;
    else if (name == "kernel")
        s = Solver::Kernel;
    else
        return false;
    return true;
}

std::string kernelName(KernelType k) {
    switch (k) {
        case KernelType::Linear: return "linear";
        case KernelType::Rbf: return "rbf";
        case KernelType::Poly: return "poly";
    }
    return "?";
}

bool parseKernel(const std::string& name, KernelType& k) {
    if (name == "linear")
        k = KernelType::Linear;
    else if (name == "rbf")
        k = KernelType::Rbf;
    else if (name == "poly")
        k = KernelType::Poly;
    else
        return false;
    return true;
}

std::string scaleName(ScaleMethod m) {
    switch (m) {
        case ScaleMethod::None: return "none";
        case ScaleMethod::Standard: return "standard";
        case ScaleMethod::Deviation: return "deviation";
        case ScaleMethod::MaxAbs: return "maxabs";
    }
    return "?";
}

// Only translates the name; m is left alone on false. The method asked for here may still be
// replaced in fitScaling, which turns Standard into Deviation for sparse data.
bool parseScale(const std::string& name, ScaleMethod& m) {
    if (name == "none")
        m = ScaleMethod::None;
    else if (name == "standard")
        m = ScaleMethod::Standard;
    else if (name == "deviation")
        m = ScaleMethod::Deviation;
    else if (name == "maxabs")
        m = ScaleMethod::MaxAbs;
    else
        return false;
    return true;
}

namespace {

// Takes a zero-based j and names the column, or counts it from one when there is no name for it: j
// = 2 without names is reported as "feature 3".
[[noreturn]] void tooLarge(const DataView& data, int64_t j, const char* what) {
    const std::string column = static_cast<size_t>(j) < data.featureNames.size()
                                   ? "'" + data.featureNames[static_cast<size_t>(j)] + "'"
                                   : std::to_string(j + 1);
    fail(Status::BadInput, named(data.source, "feature " + column + ": values too large to " + what));
}

// Centred standardisation of dense data, one column at a time.
void fitStandard(const DataView& data, Scaling& s) {
    const int64_t n = data.n, p = data.p;
    for (int64_t j = 0; j < p; ++j) {
        // The first pass gives the mean and the second the squared deviations from it, so the
        // spread needs a finished mean and each column is read twice.
        double sum = 0.0;
        bool constant = true;
        const double first = n > 0 ? data.at(0, j) : 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const double v = data.at(i, j);
            sum = sum + v;
            // Constancy is tested on the values themselves because the spread cannot show it:
            // three values of 0.1 sum to slightly more than 0.3, their mean misses 0.1 by a
            // rounding error, and dividing that error by an equally tiny spread would give about
            // -1 instead of 0.
            constant = constant && v == first;
        }
        const double m = sum / static_cast<double>(n);
        double sq = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const double d = data.at(i, j) - m;
            sq = sq + d * d;
        }
        const double sd = std::sqrt(sq / static_cast<double>(n));
        // A finite mean is not enough. The values 1e200 and -1e200 have mean 0, but their squares
        // overflow and the spread becomes infinite, so both figures are tested before either is
        // stored.
        if (!std::isfinite(m) || !std::isfinite(sd))
            tooLarge(data, j, "standardise (their mean or spread is beyond the largest double)");
        s.mean[static_cast<size_t>(j)] = m;
        // A constant column carries no information; rounding in its mean must not turn
        // it into huge values, so it is set to 0 outright.
        s.scale[static_cast<size_t>(j)] = (constant || !(sd > 0.0)) ? 0.0 : sd;
    }
}

// Calls f(i, j, v) for every non-zero value, samples in ascending order and each
// sample's features ascending: the order that both forms give cheaply.
template <typename F>
void forEachNonZero(const DataView& data, F&& f) {
    // Stored zeros are skipped too, so a sparse matrix that holds explicit zeros makes the same
    // calls as its dense form. The ascending feature order relies on each sparse row having its
    // columns in ascending order.
    if (data.sparse()) {
        for (int64_t i = 0; i < data.n; ++i)
            for (int64_t k = data.rowStart[i]; k < data.rowStart[i + 1]; ++k)
                if (data.value[k] != 0.0) f(i, static_cast<int64_t>(data.column[k]), data.value[k]);
        return;
    }
    for (int64_t i = 0; i < data.n; ++i)
        for (int64_t j = 0; j < data.p; ++j) {
            const double v = data.at(i, j);
            if (v != 0.0) f(i, j, v);
        }
}

// Deviation and maximum absolute value, every column's sums kept side by side so
// that the rows are read once, each sum in ascending sample order.
void fitUncentred(const DataView& data, Scaling& s) {
    const int64_t n = data.n, p = data.p;
    const size_t P = static_cast<size_t>(p);
    std::vector<int64_t> nonZeros(P, 0);
    std::vector<double> firstValue(P, 0.0);
    std::vector<char> constant(P, 1);
    if (s.method == ScaleMethod::MaxAbs) {
        // The running maximum lives in s.scale itself and relies on fitScaling having set it to 0.
        // A column without non-zero values stays at 0, and Scaling::apply then maps it to 0; a
        // column of 5s gets scale 5 and becomes 1s.
        forEachNonZero(data, [&](int64_t, int64_t j, double v) {
            double& m = s.scale[static_cast<size_t>(j)];
            m = std::max(m, std::fabs(v));
        });
        for (int64_t j = 0; j < p; ++j)
            if (!std::isfinite(s.scale[static_cast<size_t>(j)])) tooLarge(data, j, "scale");
        return;
    }
    std::vector<double> sum(P, 0.0), sq(P, 0.0);
    forEachNonZero(data, [&](int64_t, int64_t j, double v) {
        const size_t c = static_cast<size_t>(j);
        // The first non-zero value of a column becomes its reference. The count must still be 0 at
        // this point, so the increment has to come after this test.
        if (nonZeros[c] == 0) firstValue[c] = v;
        constant[c] = constant[c] && v == firstValue[c];
        ++nonZeros[c];
        sum[c] = sum[c] + v;
    });
    std::vector<double> mean(P);
    for (size_t c = 0; c < P; ++c) mean[c] = sum[c] / static_cast<double>(n);
    // The deviations need the final means, hence a second walk over the data. Only non-zero values
    // are visited; the share of the zeros is added afterwards from their count.
    forEachNonZero(data, [&](int64_t, int64_t j, double v) {
        const size_t c = static_cast<size_t>(j);
        const double d = v - mean[c];
        sq[c] = sq[c] + d * d;
    });
    for (size_t c = 0; c < P; ++c) {
        const double m = mean[c];
        const double zeros = static_cast<double>(n - nonZeros[c]);
        // Each zero deviates from the mean by m, so all of them together add zeros * m^2. For the
        // values 0, 0, 3, 5 the mean is 2, the non-zeros give 1 + 9 = 10, the zeros 2 * 4 = 8, and
        // the total is 18. The condition matters when no zeros exist: m * m may overflow, and 0
        // times infinity would make the total NaN and refuse a valid column.
        const double total = zeros > 0.0 ? sq[c] + zeros * (m * m) : sq[c];
        const double sd = std::sqrt(total / static_cast<double>(n));
        if (!std::isfinite(m) || !std::isfinite(sd))
            tooLarge(data, static_cast<int64_t>(c), "scale (their mean or spread is beyond the largest double)");
        // Equal non-zero values make a column constant only when they fill it. A column holding 0
        // and 7 has its constant flag set, but nonZeros is below n, so it keeps its spread as
        // scale.
        const bool flat = nonZeros[c] == 0 || (nonZeros[c] == n && constant[c]);
        s.scale[c] = (flat || !(sd > 0.0)) ? 0.0 : sd;
    }
}

}  // namespace

Scaling fitScaling(const DataView& data, ScaleMethod method) {
    Scaling s;
    // The replacement happens before the method is stored, so s.method reports what was really
    // applied. Centring would give every absent entry a non-zero value, which scaledRows could not
    // represent.
    if (method == ScaleMethod::Standard && data.sparse()) method = ScaleMethod::Deviation;
    s.method = method;
    s.enabled = method != ScaleMethod::None;
    if (!s.enabled) return s;
    // The zeros are working values, not just placeholders: the uncentred methods never write the
    // mean, so Scaling::apply subtracts 0, and the maximum search starts from the 0 in scale.
    s.mean.assign(static_cast<size_t>(data.p), 0.0);
    s.scale.assign(static_cast<size_t>(data.p), 0.0);
    if (method == ScaleMethod::Standard)
        fitStandard(data, s);
    else
        fitUncentred(data, s);
    return s;
}

// Reads the row offsets directly, so data must be in sparse form. Only stored entries are scaled;
// an absent one stays absent, which is right only while zero maps to zero. fitScaling ensures that
// by keeping the means of sparse data at 0.
Csr scaledRows(const DataView& data, const Scaling& s, bool bias) {
    const int64_t n = data.n, p = data.p;
    Csr Z;
    Z.n = n;
    Z.P = p + (bias ? 1 : 0);
    // One extra entry per row is reserved for the bias: 3 rows with 5 stored entries need 8
    // places. Stored zeros are counted and copied as well, so out ends exactly at this size.
    const int64_t stored = data.rowStart[n] + (bias ? n : 0);
    Z.start.resize(static_cast<size_t>(n + 1));
    Z.column.resize(static_cast<size_t>(stored));
    Z.value.resize(static_cast<size_t>(stored));
    int64_t out = 0;
    for (int64_t i = 0; i < n; ++i) {
        Z.start[static_cast<size_t>(i)] = out;
        for (int64_t k = data.rowStart[i]; k < data.rowStart[i + 1]; ++k) {
            const int32_t j = data.column[k];
            Z.column[static_cast<size_t>(out)] = j;
            Z.value[static_cast<size_t>(out)] = s.apply(j, data.value[k]);
            ++out;
        }
        if (bias) {
            // Column p lies beyond every feature column, so writing it last keeps the row
            // ascending. The sparse gramMatrix relies on that order to fill only one triangle.
            Z.column[static_cast<size_t>(out)] = static_cast<int32_t>(p);
            Z.value[static_cast<size_t>(out)] = 1.0;
            ++out;
        }
    }
    // The closing offset ends the last row; readers take row i as the range from start[i] to
    // start[i + 1].
    Z.start[static_cast<size_t>(n)] = out;
    return Z;
}

void scaledRow(const DataView& data, int64_t i, const Scaling& s, int64_t p, double* out) {
    if (!data.sparse()) {
        // A feature that data lacks is scaled as 0, not set to 0: with mean 2 and scale 4 it
        // becomes -0.5. The test on data.p must come before the read of the value.
        for (int64_t j = 0; j < p; ++j) out[j] = s.apply(j, j < data.p ? data.at(i, j) : 0.0);
        return;
    }
    // The row's zeros scaled, then its entries in their places.
    for (int64_t j = 0; j < p; ++j) out[j] = s.apply(j, 0.0);
    // Entries in columns from p onwards are dropped, since out has room for p values only. The
    // others overwrite the scaled zero put there by the loop above.
    for (int64_t k = data.rowStart[i]; k < data.rowStart[i + 1]; ++k)
        if (const int64_t j = data.column[k]; j < p) out[j] = s.apply(j, data.value[k]);
}

// The limit is divided instead of multiplying n by P, so the test itself cannot overflow. With P =
// 3 the quotient is 715827882: that many samples pass, one more is refused. P must be at least 1.
void checkLinearSize(const std::string& source, int64_t n, int64_t P) {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    if (n > limit / P)
        fail(Status::BadInput,
             named(source, std::to_string(n) + " samples x " + std::to_string(P) +
                               " features exceed the library's limit of 2147483647 values per matrix"));
}

// Sparse data is limited by each dimension, not by their product, as the zeros take no room. Only
// the P x P update matrix brings a product back: 46340 features pass with updateMatrix set, 46341
// do not.
void checkSparseSize(const std::string& source, int64_t n, int64_t P, bool updateMatrix) {
    constexpr int64_t limit = std::numeric_limits<int32_t>::max();
    if (n > limit)
        fail(Status::BadInput,
             named(source, std::to_string(n) + " samples exceed the library's limit of 2147483647"));
    if (P > limit)
        fail(Status::BadInput,
             named(source, std::to_string(P) + " features exceed the library's limit of 2147483647"));
    if (updateMatrix && P > limit / P)
        fail(Status::BadInput, named(source, std::to_string(P) + " features: the linear solver's " +
                                                 std::to_string(P) + " x " + std::to_string(P) +
                                                 " update matrix would exceed the library's "
                                                 "limit of 2147483647 values (the linearized solver has none)"));
}

// Applies the same formula as Scaling::apply, with the mean and scale fetched once per column. A
// scale of 0 fills the column with zeros and avoids a division by 0.
std::vector<double> scaledMatrix(const DataView& data, const Scaling& s, bool bias) {
    const int64_t n = data.n, p = data.p;
    const int64_t P = p + (bias ? 1 : 0);
    std::vector<double> Z(static_cast<size_t>(n * P));
    for (int64_t j = 0; j < p; ++j) {
        double* z = Z.data() + n * j;
        if (!s.enabled) {
            for (int64_t i = 0; i < n; ++i) z[i] = data.at(i, j);
            continue;
        }
        const double m = s.mean[static_cast<size_t>(j)], sd = s.scale[static_cast<size_t>(j)];
        for (int64_t i = 0; i < n; ++i) z[i] = sd > 0.0 ? (data.at(i, j) - m) / sd : 0.0;
    }
    // The bias column starts at index n * p, right after the last feature, and is never scaled.
    if (bias)
        for (int64_t i = 0; i < n; ++i) Z[static_cast<size_t>(i + n * p)] = 1.0;
    return Z;
}

// The result stores each sample's P values side by side, where Z stores each feature's n values
// that way. For n = 3 and P = 2, feature 0 of sample 1 moves from Z[1] to Dt[2], multiplied by
// y[1].
std::vector<double> labelScaledTranspose(const double* Z, int64_t n, int64_t P, const double* y) {
    std::vector<double> Dt(static_cast<size_t>(n * P));
    for (int64_t j = 0; j < P; ++j)
        for (int64_t i = 0; i < n; ++i) Dt[static_cast<size_t>(j + P * i)] = y[i] * Z[i + n * j];
    return Dt;
}

std::vector<double> gramMatrix(const double* Z, int64_t n, int64_t P) {
    std::vector<double> G(static_cast<size_t>(P * P));
    for (int64_t j = 0; j < P; ++j) {
        const double* a = Z + n * j;
        // Only pairs with k >= j are summed, and the one result is written to both places, so G is
        // exactly symmetric and about half the work is saved.
        for (int64_t k = j; k < P; ++k) {
            const double* b = Z + n * k;
            double s = 0.0;
            for (int64_t i = 0; i < n; ++i) s = s + a[i] * b[i];
            G[static_cast<size_t>(j + P * k)] = s;
            G[static_cast<size_t>(k + P * j)] = s;
        }
    }
    return G;
}

std::vector<double> gramMatrix(const Csr& Z) {
    const int64_t P = Z.P;
    std::vector<double> G(static_cast<size_t>(P * P), 0.0);
    // Row by row, each pair of a row's entries adds its product to G_jk (j <= k), so
    // every element sums its terms in ascending sample order.
    for (int64_t i = 0; i < Z.n; ++i) {
        const int64_t begin = Z.start[static_cast<size_t>(i)], end = Z.start[static_cast<size_t>(i + 1)];
        for (int64_t a = begin; a < end; ++a) {
            const int64_t j = Z.column[static_cast<size_t>(a)];
            const double za = Z.value[static_cast<size_t>(a)];
            // Starting at a pairs each entry with itself and the later ones, which have larger
            // columns, so just the triangle j <= k is filled. A row with 2 in column 0 and 3 in
            // column 2 adds 4 to G_00, 6 to G_02 and 9 to G_22.
            for (int64_t b = a; b < end; ++b) {
                const int64_t k = Z.column[static_cast<size_t>(b)];
                double& g = G[static_cast<size_t>(j + P * k)];
                g = g + za * Z.value[static_cast<size_t>(b)];
            }
        }
    }
    // The other triangle is copied only after all rows are summed; before that the elements are
    // partial sums.
    for (int64_t k = 0; k < P; ++k)
        for (int64_t j = k + 1; j < P; ++j) G[static_cast<size_t>(j + P * k)] = G[static_cast<size_t>(k + P * j)];
    return G;
}

std::vector<double> updateMatrix(const std::vector<double>& G, int64_t P, double c) {
    // This is a copy, so adding c to the diagonal leaves the caller's G unchanged.
    Eigen::MatrixXd A = Eigen::Map<const Eigen::MatrixXd>(G.data(), P, P);
    A.diagonal().array() += c;
    Eigen::LLT<Eigen::MatrixXd> llt(A);
    if (llt.info() != Eigen::Success)
        fail(Status::BadInput,
             "the linear solver's matrix Z^T Z + c I is not positive definite "
             "(values too large?)");
    Eigen::MatrixXd M = llt.solve(Eigen::MatrixXd::Identity(P, P));
    // A factorisation can succeed and the solve still overflow, so the result is tested separately
    // before it is handed out.
    if (!M.allFinite())
        fail(Status::BadInput, "the linear solver's update matrix is not finite (values too large?)");
    return std::vector<double>(M.data(), M.data() + P * P);
}

namespace {

// One power-iteration step after t = A v: lambda = |t|, v = t / lambda. Returns
// false when lambda is 0 or not finite (A v vanished or overflowed).
bool normalise(std::vector<double>& t, std::vector<double>& v, double& lambda) {
    // v had length 1 before the product, so the length of t is the new eigenvalue estimate. For t
    // = (3, 4) lambda becomes 5 and v (0.6, 0.8). On failure v is left as it was, while lambda has
    // already been overwritten.
    double sq = 0.0;
    for (double e : t) sq = sq + e * e;
    lambda = std::sqrt(sq);
    // The negated comparison also catches NaN, which a plain test for lambda <= 0 would let
    // through.
    if (!(lambda > 0.0) || !std::isfinite(lambda)) return false;
    for (size_t i = 0; i < t.size(); ++i) v[i] = t[i] / lambda;
    return true;
}

// The estimates rise towards the largest eigenvalue; once one moves by less than this
// relative amount the remaining error is far inside kMuMargin.
constexpr double kPowerSettled = 1e-10;

bool settled(double previous, double lambda) { return std::fabs(lambda - previous) <= kPowerSettled * lambda; }

}  // namespace

// Multiplying by Z and then by its transpose avoids building the P x P product and costs about 2 n
// P multiplications per step. When a step vanishes or overflows, as for a Z of zeros, the result
// is 1.0, which keeps it positive and finite.
double largestEigenvalueGram(const double* Z, int64_t n, int64_t P) {
    std::vector<double> v(static_cast<size_t>(P), 1.0 / std::sqrt(static_cast<double>(P)));
    std::vector<double> s(static_cast<size_t>(n)), t(static_cast<size_t>(P));
    double lambda = 1.0;
    for (int it = 0; it < kPowerIterations; ++it) {
        // s = Z v column by column: each s_i still sums its terms from 0.0 in
        // ascending j, but Z is read in its stored order.
        std::fill(s.begin(), s.end(), 0.0);
        for (int64_t j = 0; j < P; ++j) {
            const double* col = Z + n * j;
            const double vj = v[static_cast<size_t>(j)];
            for (int64_t i = 0; i < n; ++i) s[static_cast<size_t>(i)] = s[static_cast<size_t>(i)] + col[i] * vj;
        }
        // t = Z^T s: four columns at a time, each its own chain in ascending i, so
        // the additions overlap instead of waiting on one another.
        int64_t j = 0;
        // With P = 10 this loop handles columns 0 to 3 and 4 to 7, and the next one picks up 8 and
        // 9 from the same j. Both form a column's sum in the same order, so the grouping does not
        // alter the values.
        for (; j + 4 <= P; j += 4) {
            const double *c0 = Z + n * j, *c1 = c0 + n, *c2 = c1 + n, *c3 = c2 + n;
            double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
            for (int64_t i = 0; i < n; ++i) {
                const double si = s[static_cast<size_t>(i)];
                a0 = a0 + c0[i] * si;
                a1 = a1 + c1[i] * si;
                a2 = a2 + c2[i] * si;
                a3 = a3 + c3[i] * si;
            }
            t[static_cast<size_t>(j)] = a0;
            t[static_cast<size_t>(j + 1)] = a1;
            t[static_cast<size_t>(j + 2)] = a2;
            t[static_cast<size_t>(j + 3)] = a3;
        }
        for (; j < P; ++j) {
            const double* col = Z + n * j;
            double a = 0.0;
            for (int64_t i = 0; i < n; ++i) a = a + col[i] * s[static_cast<size_t>(i)];
            t[static_cast<size_t>(j)] = a;
        }
        const double previous = lambda;
        if (!normalise(t, v, lambda)) return 1.0;
        // In the first step previous is only the starting 1.0, not an estimate, so comparing with
        // it could end the iteration by chance.
        if (it > 0 && settled(previous, lambda)) break;
    }
    return lambda;
}

double largestEigenvalueGram(const Csr& Z) {
    const int64_t n = Z.n, P = Z.P;
    std::vector<double> v(static_cast<size_t>(P), 1.0 / std::sqrt(static_cast<double>(P)));
    std::vector<double> s(static_cast<size_t>(n)), t(static_cast<size_t>(P));
    double lambda = 1.0;
    for (int it = 0; it < kPowerIterations; ++it) {
        // s = Z v row by row and t = Z^T s scattered from the same rows: each sum
        // keeps the dense form's order (ascending j, ascending i).
        std::fill(t.begin(), t.end(), 0.0);
        for (int64_t i = 0; i < n; ++i) {
            const int64_t begin = Z.start[static_cast<size_t>(i)], end = Z.start[static_cast<size_t>(i + 1)];
            double si = 0.0;
            for (int64_t k = begin; k < end; ++k)
                si = si +
                     Z.value[static_cast<size_t>(k)] * v[static_cast<size_t>(Z.column[static_cast<size_t>(k)])];
            s[static_cast<size_t>(i)] = si;
            // The row's s_i is complete at this point, so its share of Z^T s can be added at once
            // and each row is visited once per step. This is why t has to be cleared at the start
            // of every step.
            for (int64_t k = begin; k < end; ++k) {
                double& tj = t[static_cast<size_t>(Z.column[static_cast<size_t>(k)])];
                tj = tj + Z.value[static_cast<size_t>(k)] * si;
            }
        }
        const double previous = lambda;
        if (!normalise(t, v, lambda)) return 1.0;
        if (it > 0 && settled(previous, lambda)) break;
    }
    return lambda;
}

double largestEigenvalue(const std::vector<double>& A, int64_t n, int threads) {
    std::vector<double> v(static_cast<size_t>(n), 1.0 / std::sqrt(static_cast<double>(n)));
    std::vector<double> t(static_cast<size_t>(n));
    double lambda = 1.0;
    // Rows in blocks, so the threads share the work without contending per row.
    const int64_t block = 64;
    // Rounds up so that a partial block is counted: n = 130 gives 3 blocks, the last holding rows
    // 128 and 129. The std::min below cuts that block off at n.
    const int64_t blocks = (n + block - 1) / block;
    for (int it = 0; it < kPowerIterations; ++it) {
        // Each block writes only its own elements of t and reads v, which stays fixed until
        // normalise runs after the loop. The norm is summed on one thread, so its order does not
        // depend on the thread count.
        parallelFor(blocks, threads, [&](int64_t b) {
            const int64_t end = std::min(n, (b + 1) * block);
            for (int64_t r = b * block; r < end; ++r) {
                // A is symmetric: row r is column r, which is contiguous.
                const double* col = A.data() + n * r;
                double a = 0.0;
                for (int64_t c = 0; c < n; ++c) a = a + col[c] * v[static_cast<size_t>(c)];
                t[static_cast<size_t>(r)] = a;
            }
        });
        const double previous = lambda;
        if (!normalise(t, v, lambda)) return 1.0;
        if (it > 0 && settled(previous, lambda)) break;
    }
    return lambda;
}

namespace {

// 1 / (p var) from the sum of the non-zero entries, their squared deviations and the
// count of zeros among n p entries.
template <typename ForEach>
double gammaOf(int64_t n, int64_t p, ForEach&& forEach) {
    // forEach is run twice and must deliver the same values both times, first for the mean and
    // then for the deviations. For 2 samples of 2 features holding 0, 0, 2, 2 the mean is 1, the
    // non-zeros and the zeros add 2 each, var is 4 / 4 = 1 and gamma is 1 / (2 * 1) = 0.5.
    const int64_t count = n * p;
    if (count == 0) return 1.0;
    double sum = 0.0;
    int64_t nonZeros = 0;
    forEach([&](double v) {
        sum = sum + v;
        ++nonZeros;
    });
    const double mean = sum / static_cast<double>(count);
    double sq = 0.0;
    forEach([&](double v) {
        const double d = v - mean;
        sq = sq + d * d;
    });
    const double zeros = static_cast<double>(count - nonZeros);
    if (zeros > 0.0) sq = sq + zeros * (mean * mean);
    const double var = sq / static_cast<double>(count);
    // A spread beyond the largest double has no gamma: the caller refuses it.
    if (std::isinf(var) || std::isnan(var)) return std::numeric_limits<double>::quiet_NaN();
    if (!(var > 0.0)) return 1.0;
    return 1.0 / (static_cast<double>(p) * var);
}

}  // namespace

double scaleGamma(const double* Z, int64_t n, int64_t p) {
    // Walks across the columns of Z, against its storage order, so that the values arrive sample
    // by sample as they do from sparse rows and the rounding agrees.
    return gammaOf(n, p, [&](auto&& f) {
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j < p; ++j)
                if (const double v = Z[i + n * j]; v != 0.0) f(v);
    });
}

double scaleGamma(const Csr& Z) {
    // Z.P serves as the feature count, so the rows must have been built without a bias column. The
    // value array is already in row order, so the offsets are not needed.
    return gammaOf(Z.n, Z.P, [&](auto&& f) {
        for (size_t k = 0; k < Z.value.size(); ++k)
            if (const double v = Z.value[k]; v != 0.0) f(v);
    });
}

double kernelValue(const KernelParameters& k, const double* a, const double* b, int64_t p) {
    switch (k.type) {
        case KernelType::Linear: {
            double s = 0.0;
            for (int64_t l = 0; l < p; ++l) s = s + a[l] * b[l];
            return s;
        }
        case KernelType::Rbf: {
            double s = 0.0;
            for (int64_t l = 0; l < p; ++l) {
                const double d = a[l] - b[l];
                s = s + d * d;
            }
            // Equal rows give exactly 1, and the value falls as they move apart: gamma 0.5 and a
            // squared distance of 4 give exp(-2), about 0.135.
            return std::exp(-(k.gamma * s));
        }
        case KernelType::Poly: {
            double s = 0.0;
            for (int64_t l = 0; l < p; ++l) s = s + a[l] * b[l];
            const double base = k.gamma * s + k.coef0;
            double r = 1.0;
            // The power is built by repeated multiplication: gamma 0.5, product 4, coef0 1 and
            // degree 3 give base 3 and the result 27. Degree 0 gives 1.
            for (int d = 0; d < k.degree; ++d) r = r * base;
            return r;
        }
    }
    return 0.0;
}

// Merges the two rows with one cursor each, which requires ascending columns in both. With entries
// in columns 0 and 2 against 2 and 3, the rbf sum has three terms, for columns 0, 2 and 3, while
// the product has one, for column 2.
double kernelValue(const KernelParameters& k, const Csr& Z, int64_t a, int64_t b) {
    int64_t ka = Z.start[static_cast<size_t>(a)], kb = Z.start[static_cast<size_t>(b)];
    const int64_t ea = Z.start[static_cast<size_t>(a + 1)], eb = Z.start[static_cast<size_t>(b + 1)];
    const auto col = [&](int64_t e) { return Z.column[static_cast<size_t>(e)]; };
    const auto val = [&](int64_t e) { return Z.value[static_cast<size_t>(e)]; };
    double s = 0.0;
    if (k.type == KernelType::Rbf) {
        // Where one row has no entry the dense difference is the other's value or its
        // negation: the same square.
        while (ka < ea || kb < eb) {
            double d;
            // The end of a row is tested before its column is read, so neither cursor looks past
            // its own entries. Once one row is used up, the rest of the other still counts towards
            // the distance.
            if (kb >= eb || (ka < ea && col(ka) < col(kb))) {
                d = val(ka++);
            } else if (ka >= ea || col(kb) < col(ka)) {
                d = 0.0 - val(kb++);
            } else {
                d = val(ka++) - val(kb++);
            }
            s = s + d * d;
        }
        return std::exp(-(k.gamma * s));
    }
    // A column missing from either row contributes a product of 0, so the merge can stop as soon
    // as one row ends.
    while (ka < ea && kb < eb) {
        if (col(ka) < col(kb)) {
            ++ka;
        } else if (col(kb) < col(ka)) {
            ++kb;
        } else {
            s = s + val(ka++) * val(kb++);
        }
    }
    if (k.type == KernelType::Linear) return s;
    const double base = k.gamma * s + k.coef0;
    double r = 1.0;
    for (int d = 0; d < k.degree; ++d) r = r * base;
    return r;
}

std::vector<double> kernelMatrix(const KernelParameters& k, const Csr& Z, int threads) {
    const int64_t n = Z.n;
    std::vector<double> K(static_cast<size_t>(n * n));
    // Row i computes the pairs from the diagonal onwards and writes both mirror elements, so no
    // two rows touch the same one. The work shrinks with i: row 0 takes n evaluations, the last
    // row one.
    parallelFor(n, threads, [&](int64_t i) {
        for (int64_t j = i; j < n; ++j) {
            const double v = kernelValue(k, Z, i, j);
            K[static_cast<size_t>(i + n * j)] = v;
            K[static_cast<size_t>(j + n * i)] = v;
        }
    });
    return K;
}

std::vector<double> kernelMatrix(const KernelParameters& k, const double* Z, int64_t n, int64_t p, int threads) {
    // Rows contiguous for the inner loops.
    std::vector<double> rows(static_cast<size_t>(n * p));
    // Turns the column-major Z into rows of p adjacent values, because kernelValue expects each
    // sample as one contiguous run. This costs a second copy of Z while the matrix is being built.
    for (int64_t j = 0; j < p; ++j)
        for (int64_t i = 0; i < n; ++i) rows[static_cast<size_t>(p * i + j)] = Z[i + n * j];
    std::vector<double> K(static_cast<size_t>(n * n));
    // Row i writes the pairs (i, j) with j >= i, both ways: no element has two writers.
    parallelFor(n, threads, [&](int64_t i) {
        const double* a = rows.data() + p * i;
        for (int64_t j = i; j < n; ++j) {
            const double v = kernelValue(k, a, rows.data() + p * j, p);
            K[static_cast<size_t>(i + n * j)] = v;
            K[static_cast<size_t>(j + n * i)] = v;
        }
    });
    return K;
}

}  // namespace marginfit::train
