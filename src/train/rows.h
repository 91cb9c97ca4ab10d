// The row arithmetic every certificate and polish shares: each sum from 0.0 in
// ascending column order, each product rounded before it is added.
#ifndef MARGINFIT_TRAIN_ROWS_H
#define MARGINFIT_TRAIN_ROWS_H

#include <cstdint>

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

}  // namespace marginfit::train

#endif
