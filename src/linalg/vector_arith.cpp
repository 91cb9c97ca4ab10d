// Vector arithmetic: sizes are compared, records are trusted, and the loops live in
// the kernel table.
#include <cmath>
#include <cstdint>

#include "linalg/kernels/kernels.h"
#include "linalg/reporter.h"
#include "marginfit.h"

using marginfit::detail::report;
using marginfit::kernels::active;

extern "C" {

MARGINFIT_API void lbVectorAddition(lbVector left, lbVector right, lbVector* out) {
    if (right.size != left.size || right.size != out->size) {
        report("lbVectorAddition(left, right, out): left, right and out do not have the same size");
        return;
    }
    if (left.size > 0) active().add(left.size, left.data, right.data, out->data);
}

MARGINFIT_API void lbVectorSubtraction(lbVector left, lbVector right, lbVector* out) {
    if (right.size != left.size || right.size != out->size) {
        report("lbVectorSubtraction(left, right, out): left, right and out do not have the same size");
        return;
    }
    if (left.size > 0) active().sub(left.size, left.data, right.data, out->data);
}

MARGINFIT_API double lbVectorDotProduct(lbVector left, lbVector right) {
    if (right.size != left.size) {
        report("lbVectorDotProduct(left, right): left and right do not have the same size");
        return 0.0;
    }
    return left.size > 0 ? active().dot(left.size, left.data, right.data) : 0.0;
}

MARGINFIT_API double lbVectorNorm(lbVector vec) {
    return vec.size > 0 ? std::sqrt(active().sumSquares(vec.size, vec.data)) : 0.0;
}

MARGINFIT_API void lbVectorProduct(lbVector left, lbVector right, lbVector* out) {
    // The two checks, and their odd texts, come in this order on purpose: callers
    // match on the first message.
    if (out->size != right.size) {
        report("lbVectorProduct(vec, scalar, out): vec and out do not have the same size");
        return;
    }
    if (left.size != out->size) {
        report("lbVectorProduct(left, right): left and right do not have the same size");
        return;
    }
    if (left.size > 0) active().mul(left.size, left.data, right.data, out->data);
}

MARGINFIT_API void lbVectorScalarProduct(lbVector vec, double scalar, lbVector* out) {
    if (out->size != vec.size) {
        report("lbVectorScalarProduct(vec, scalar, out): vec and out do not have the same size");
        return;
    }
    if (vec.size > 0) active().scale(vec.size, vec.data, scalar, out->data);
}

MARGINFIT_API double lbVectorSumElem(lbVector vec) {
    return vec.size > 0 ? active().sum(vec.size, vec.data) : 0.0;
}

MARGINFIT_API void lbVectorForeach(lbVector in, lbVector* out, lbUOper uOper, void* params) {
    if (out->size != in.size) {
        report("lbVectorForeach(in, out, uOper, params): in and out do not have the same size");
        return;
    }
    // Element i is read before out[i] is written, so out may be in.
    for (int32_t i = 0; i < in.size; ++i) out->data[i] = uOper(in.data[i], params);
}

MARGINFIT_API void lbVectorBiForeach(lbVector vec1, lbVector vec2, lbVector* out, lbBiOper biOper, void* params) {
    if (vec2.size != vec1.size || vec2.size != out->size) {
        report("lbVectorBiForeach(vec1, vec2, out, biOper, params): vec1, vec2 and out do not have the same size");
        return;
    }
    for (int32_t i = 0; i < vec1.size; ++i) out->data[i] = biOper(vec1.data[i], vec2.data[i], params);
}

}  // extern "C"
