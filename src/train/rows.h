// The row arithmetic every certificate and polish shares: each sum from 0.0 in
// ascending column order, each product rounded before it is added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace marginfit::train {

inline double dot(const double* a, const double* b, int64_t P) {
    double s = 0.0;
    for (int64_t j = 0; j < P; ++j) s = s + a[j] * b[j];
    return s;
}

// v += a d
inline void addScaled(double* v, const double* d, double a, int64_t P) {
    for (int64_t j = 0; j < P; ++j) v[j] = v[j] + d[j] * a;
}

// n rows of P values in compressed sparse row form: row i's entries at
// [start[i], start[i + 1]), columns strictly ascending.
struct Csr {
    int64_t n = 0, P = 0;
    std::vector<int64_t> start;
    std::vector<int32_t> column;
    std::vector<double> value;
};

// The rows d_i = y_i z_i of D: columns of a dense Dt (P x n, each row contiguous), the
// rows of Z (each contiguous) with the labels y, or the sparse rows of Z with the
// labels y; the last two form each entry as y_i z_ij as the dense Dt holds it, so all
// three give the same bits. Sparse sums leave out the entries that are not stored: on finite
// values those terms are signed zeros added to a sum that started at +0.0, which
// cannot change it, so both forms give the same bits.
class LabelledRows {
public:
    static LabelledRows dense(const double* Dt, int64_t n, int64_t P) {
        return LabelledRows(Dt, nullptr, nullptr, n, P);
    }
    static LabelledRows sparse(const Csr& Z, const double* y) { return LabelledRows(nullptr, &Z, y, Z.n, Z.P); }
    // Z row-major: row i at Z + P i. One copy of the rows serves every machine.
    static LabelledRows rows(const double* Z, const double* y, int64_t n, int64_t P) {
        LabelledRows r(nullptr, nullptr, y, n, P);
        r.rows_ = Z;
        return r;
    }

    // The same rows with sample weights c_i (n values, or NULL for none): sample i's
    // box is [0, C c_i] and its hinge term counts c_i times. Without weights every
    // bound is C itself, so the unweighted arithmetic is untouched.
    LabelledRows weighted(const double* factors) const {
        LabelledRows r = *this;
        r.factor_ = factors;
        return r;
    }
    const double* factors() const { return factor_; }
    double factor(int64_t i) const { return factor_ ? factor_[i] : 1.0; }
    double bound(int64_t i, double C) const { return factor_ ? C * factor_[i] : C; }
    double hingeTerm(int64_t i, double h) const { return factor_ ? factor_[i] * h : h; }

    int64_t n() const { return n_; }
    int64_t P() const { return P_; }
    bool isSparse() const { return start_ != nullptr; }
    // expand writes into the caller's scratch row rather than pointing into storage.
    bool expandsIntoScratch() const { return start_ != nullptr || rows_ != nullptr; }
    // Multiply-adds of one pass over every row: n P dense. Work budgets count the
    // dense figure in both forms, so both make the same decisions.
    double passWork() const { return static_cast<double>(n_) * static_cast<double>(P_); }

    // d_i . w
    double dot(int64_t i, const double* w) const {
        if (rows_) {
            const double yi = y_[i], *z = rows_ + P_ * i;
            double s = 0.0;
            for (int64_t j = 0; j < P_; ++j) s = s + (yi * z[j]) * w[j];
            return s;
        }
        if (!start_) return train::dot(Dt_ + P_ * i, w, P_);
        const double yi = y_[i];
        double s = 0.0;
        for (int64_t k = start_[i]; k < start_[i + 1]; ++k) s = s + (yi * value_[k]) * w[column_[k]];
        return s;
    }

    // d_r . w for the four rows r of `rows`, into out: four chains side by side, each
    // the same sum as dot, so that the additions overlap.
    void dot4(const int64_t* rows, const double* w, double* out) const {
        if (start_) {
            for (int r = 0; r < 4; ++r) out[r] = dot(rows[r], w);
            return;
        }
        if (rows_) {
            const double *a = rows_ + P_ * rows[0], *b = rows_ + P_ * rows[1], *c = rows_ + P_ * rows[2],
                         *d = rows_ + P_ * rows[3];
            const double ya = y_[rows[0]], yb = y_[rows[1]], yc = y_[rows[2]], yd = y_[rows[3]];
            double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
            for (int64_t j = 0; j < P_; ++j) {
                const double wj = w[j];
                sa = sa + (ya * a[j]) * wj;
                sb = sb + (yb * b[j]) * wj;
                sc = sc + (yc * c[j]) * wj;
                sd = sd + (yd * d[j]) * wj;
            }
            out[0] = sa;
            out[1] = sb;
            out[2] = sc;
            out[3] = sd;
            return;
        }
        const double *a = Dt_ + P_ * rows[0], *b = Dt_ + P_ * rows[1], *c = Dt_ + P_ * rows[2],
                     *d = Dt_ + P_ * rows[3];
        double sa = 0.0, sb = 0.0, sc = 0.0, sd = 0.0;
        for (int64_t j = 0; j < P_; ++j) {
            const double wj = w[j];
            sa = sa + a[j] * wj;
            sb = sb + b[j] * wj;
            sc = sc + c[j] * wj;
            sd = sd + d[j] * wj;
        }
        out[0] = sa;
        out[1] = sb;
        out[2] = sc;
        out[3] = sd;
    }

    // v += a d_i
    void addScaled(double* v, int64_t i, double a) const {
        if (rows_) {
            const double yi = y_[i], *z = rows_ + P_ * i;
            for (int64_t j = 0; j < P_; ++j) v[j] = v[j] + (yi * z[j]) * a;
            return;
        }
        if (!start_) return train::addScaled(v, Dt_ + P_ * i, a, P_);
        const double yi = y_[i];
        for (int64_t k = start_[i]; k < start_[i + 1]; ++k) {
            const int32_t j = column_[k];
            v[j] = v[j] + (yi * value_[k]) * a;
        }
    }

    // d_i: from Dt, row i itself; otherwise its entries written into `zeroed` (P values,
    // all +0.0), which clear(i, zeroed) puts back. A dot against the result is d_k . d_i.
    const double* expand(int64_t i, double* zeroed) const {
        if (rows_) {
            const double yi = y_[i], *z = rows_ + P_ * i;
            for (int64_t j = 0; j < P_; ++j) zeroed[j] = yi * z[j];
            return zeroed;
        }
        if (!start_) return Dt_ + P_ * i;
        const double yi = y_[i];
        for (int64_t k = start_[i]; k < start_[i + 1]; ++k) zeroed[column_[k]] = yi * value_[k];
        return zeroed;
    }
    void clear(int64_t i, double* expanded) const {
        if (rows_) {
            for (int64_t j = 0; j < P_; ++j) expanded[j] = 0.0;
            return;
        }
        if (!start_) return;
        for (int64_t k = start_[i]; k < start_[i + 1]; ++k) expanded[column_[k]] = 0.0;
    }

private:
    LabelledRows(const double* Dt, const Csr* Z, const double* y, int64_t n, int64_t P)
        : Dt_(Dt),
          start_(Z ? Z->start.data() : nullptr),
          column_(Z ? Z->column.data() : nullptr),
          value_(Z ? Z->value.data() : nullptr),
          y_(y),
          n_(n),
          P_(P) {}

    const double* Dt_;
    const double* rows_ = nullptr;
    const int64_t* start_;
    const int32_t* column_;
    const double* value_;
    const double* y_;
    const double* factor_ = nullptr;
    int64_t n_, P_;
};

}  // namespace marginfit::train
