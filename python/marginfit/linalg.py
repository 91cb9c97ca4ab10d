"""The toolkit over numpy arrays.

Every function here calls the library's function of the same name (``vector_addition``
calls ``lbVectorAddition``; ``TOOLKIT`` maps every C name to its Python function).
Vectors are 1-D and matrices 2-D arrays of float64; an argument of another dtype or a
matrix that is not in Fortran (column-major) order is copied, any other argument is
handed to the library in place. A size that a library record cannot hold (more than
2**31 - 1 elements, or a 32-bit index out of range) raises before anything is copied,
never truncated.

A broken precondition raises :class:`LinearMathError` carrying the library's own
message(s), and, as in the library, nothing is written. The reporter that collects them
is installed for the length of one call, under a lock, so each thread gets its own
errors; while a toolkit call runs, the package owns the process's reporter slot.

Outputs: ``out`` may be given (a writable float64 array of the right dimension; it is
written through a column-major copy when it is not column-major itself) or left out,
in which case a new array of the natural shape is returned. An input that overlaps
``out`` is copied first, unless it is the very storage of ``out`` where the library
allows ``out`` to be that input (the elementwise operations, ``vector_copy``, and
``mat`` of ``vector_matrix_product``), so every answer is that of the inputs as
given, whatever views of one buffer they are.

Storage is numpy's: ``alloc_vector``, ``alloc_vectors`` and ``alloc_matrix`` let the
library allocate through an allocator that hands out numpy memory, so the arrays they
return are freed by numpy, and the library's ``lbFree…`` functions have no Python
counterpart. The process-wide ``lbSetLinearMathErrorReporter`` is what this module
uses to raise exceptions, and is not exposed either.
"""

from __future__ import annotations

import threading
from typing import Callable

import numpy as np

from . import _lib
from ._lib import INT32_MAX

__all__ = [
    "LinearMathError", "TOOLKIT",
    "alloc_vector", "alloc_vectors", "vector_empty", "vector_size", "get_vector_elem",
    "set_vector_elem", "vector_clear", "vector_copy",
    "vector_addition", "vector_subtraction", "vector_dot_product", "vector_norm",
    "vector_product", "vector_scalar_product", "vector_sum_elem", "vector_foreach",
    "vector_bi_foreach",
    "matrix_row_major", "alloc_matrix", "matrix_empty", "matrix_row_count",
    "matrix_column_count", "get_matrix_elem", "set_matrix_elem", "matrix_square",
    "matrix_same_size", "matrix_copy", "matrix_set_diag", "matrix_clear_diag",
    "matrix_transpose", "matrix_addition", "matrix_subtraction", "vector_matrix_multiply",
    "vector_matrix_product", "matrix_vector_multiply", "matrix_multiply", "matrix_col_sum",
    "matrix_bi_foreach",
]


class LinearMathError(ValueError):
    """A toolkit call met a broken precondition.

    ``messages`` holds every message the library sent during the call, in order (one
    call can send two: an operation passes on the messages of those it calls);
    ``str()`` of the exception is the first message.
    """

    def __init__(self, messages):
        self.messages = tuple(messages)
        super().__init__(self.messages[0])


# ---- calling with a per-call reporter -------------------------------------------

# Re-entrant: a callback of vector_foreach may itself call the toolkit; the inner
# call installs its own reporter and gives the slot back to the outer one.
_reporter_lock = threading.RLock()
_reporter_stack: list = []
_SILENT = _lib.ERROR_REPORTER()  # NULL: the library's silent default


def _call(name: str, *args, callbacks=()):
    lib = _lib.library()
    fn = getattr(lib, name)
    messages: list[str] = []

    def collect(message: bytes) -> None:
        messages.append(message.decode("utf-8", "replace"))

    reporter = _lib.ERROR_REPORTER(collect)  # alive until the slot no longer holds it
    with _reporter_lock:
        lib.lbSetLinearMathErrorReporter(reporter)
        _reporter_stack.append(reporter)
        try:
            result = fn(*args)
        finally:
            _reporter_stack.pop()
            lib.lbSetLinearMathErrorReporter(
                _reporter_stack[-1] if _reporter_stack else _SILENT)
    for callback in callbacks:
        callback.raise_pending()
    if messages:
        raise LinearMathError(messages)
    return result


class _Callback:
    """A Python function as an lbUOper / lbBiOper; an exception it raises is kept and
    raised again once the library call has returned (the element gets NaN)."""

    def __init__(self, func: Callable, prototype, arity: int):
        if not callable(func):
            raise TypeError(f"expected a callable, got {type(func).__name__}")
        self.error: BaseException | None = None

        if arity == 1:
            def trampoline(value, _params):
                if self.error is not None:
                    return float("nan")
                try:
                    return float(func(value))
                except BaseException as error:  # any exception, re-raised after the call
                    self.error = error
                    return float("nan")
        else:
            def trampoline(value1, value2, _params):
                if self.error is not None:
                    return float("nan")
                try:
                    return float(func(value1, value2))
                except BaseException as error:  # any exception, re-raised after the call
                    self.error = error
                    return float("nan")
        self.pointer = prototype(trampoline)

    def raise_pending(self) -> None:
        if self.error is not None:
            error, self.error = self.error, None
            raise error


# ---- numpy arrays as records ------------------------------------------------------

_PDOUBLE = _lib.ctypes.POINTER(_lib.ctypes.c_double)
_NULL = _PDOUBLE()


def _pointer(array: np.ndarray):
    # The library's empty records have a NULL data pointer.
    if array.size == 0:
        return _NULL
    return array.ctypes.data_as(_PDOUBLE)


def _check_int32(value, what: str) -> int:
    index = int(value) if isinstance(value, (int, np.integer)) else None
    if index is None:
        raise TypeError(f"{what} must be an integer, got {type(value).__name__}")
    if not -INT32_MAX - 1 <= index <= INT32_MAX:
        raise OverflowError(f"{what} {index} does not fit a 32-bit signed integer")
    return index


def _as_array(value, ndim: int, what: str) -> np.ndarray:
    array = value if isinstance(value, np.ndarray) else np.asarray(value)
    if array.ndim != ndim:
        kind = "vector (1-D)" if ndim == 1 else "matrix (2-D)"
        raise ValueError(f"{what} must be a {kind} array, got {array.ndim}-D")
    if array.dtype.kind not in "biuf":
        raise TypeError(f"{what} must hold real numbers, got dtype {array.dtype}")
    _check_shape(array.shape, what)
    return array


def _check_shape(shape, what: str) -> None:
    # Checked on the shape alone, before any copy.
    for extent in shape:
        if extent > INT32_MAX:
            raise ValueError(f"{what} has {extent} elements along an axis; a library record "
                             f"holds at most {INT32_MAX}")
    if len(shape) == 2 and shape[0] * shape[1] > INT32_MAX:
        raise ValueError(f"{what} has {shape[0] * shape[1]} elements; a library matrix "
                         f"holds at most {INT32_MAX}")


class _Out:
    """A caller's output array as a record: the array itself when it is float64 in
    the library's order, otherwise a copy that is written back after a successful
    call."""

    def __init__(self, array, ndim: int, what: str):
        if not isinstance(array, np.ndarray):
            raise TypeError(f"{what} must be a numpy array, got {type(array).__name__}")
        if array.ndim != ndim:
            raise ValueError(f"{what} must be a {ndim}-D array, got {array.ndim}-D")
        if array.dtype != np.float64:
            raise TypeError(f"{what} must have dtype float64, got {array.dtype}")
        if not array.flags.writeable:
            raise ValueError(f"{what} is read-only")
        _check_shape(array.shape, what)
        self.target = array
        self.work = np.asfortranarray(array) if ndim == 2 else np.ascontiguousarray(array)
        if ndim == 1:
            self.record = _lib.Vector(array.shape[0], _pointer(self.work))
        else:
            self.record = _lib.Matrix(array.shape[0], array.shape[1], _pointer(self.work))

    def ref(self):
        return _lib.ctypes.byref(self.record)

    def finish(self) -> np.ndarray:
        if self.work is not self.target:
            np.copyto(self.target, self.work)
        return self.target


def _same_storage(a: np.ndarray, b: np.ndarray) -> bool:
    # Both are contiguous float64 in the library's order, so the same first element
    # and the same shape mean the same elements at the same places.
    return a.ctypes.data == b.ctypes.data and a.shape == b.shape


def _apart(array: np.ndarray, out: _Out, may_be_out: bool) -> np.ndarray:
    """An input as the library may read it while it writes out: the input itself when
    the two do not overlap, or when they are the same storage and the library allows
    out to be that input (``may_be_out``); a copy otherwise. The library reads and
    writes in its own order, so any other overlap (a view shifted by some elements, a
    column of out, out itself where it must not be an input) would read values it has
    already overwritten; with the copy the answer is that of the inputs as given."""
    work = out.work
    # Both arrays are contiguous, so overlapping bounds mean shared elements and
    # may_share_memory is exact here (and costs nothing).
    if array.size and work.size and np.may_share_memory(array, work) and \
            not (may_be_out and _same_storage(array, work)):
        array = array.copy(order="F" if array.ndim == 2 else "C")
    return array


def _vector_in(value, what: str, out: _Out | None = None,
               may_be_out: bool = False) -> tuple[np.ndarray, _lib.Vector]:
    array = np.ascontiguousarray(_as_array(value, 1, what), dtype=np.float64)
    if out is not None:
        array = _apart(array, out, may_be_out)
    return array, _lib.Vector(array.shape[0], _pointer(array))


def _matrix_in(value, what: str, out: _Out | None = None,
               may_be_out: bool = False) -> tuple[np.ndarray, _lib.Matrix]:
    array = np.asfortranarray(_as_array(value, 2, what), dtype=np.float64)
    if out is not None:
        array = _apart(array, out, may_be_out)
    return array, _lib.Matrix(array.shape[0], array.shape[1], _pointer(array))


def _run(name: str, out: _Out, *args, callbacks=()) -> np.ndarray:
    _call(name, *args, callbacks=callbacks)
    return out.finish()


# ---- vector storage -----------------------------------------------------------------

class _NumpyAllocator:
    """An lbAllocator whose blocks are numpy arrays, so numpy frees them."""

    def __init__(self):
        self.blocks: list[np.ndarray] = []

        def allocate(nbytes):
            try:
                block = np.empty(int(nbytes) + 16, dtype=np.uint8)
            except (MemoryError, ValueError):
                return None
            offset = (-block.ctypes.data) % 16
            block = block[offset:offset + int(nbytes)]
            self.blocks.append(block)
            return block.ctypes.data

        self.pointer = _lib.ALLOCATOR(allocate)

    def doubles(self, address: int, count: int) -> np.ndarray:
        block = self.blocks[0]
        start = address - block.ctypes.data
        return block[start:start + 8 * count].view(np.float64)


def alloc_vector(size: int) -> np.ndarray:
    """lbAllocVector: a vector of ``size`` elements, not cleared."""
    size = _check_int32(size, "size")
    allocator = _NumpyAllocator()
    record = _call("lbAllocVector", size, allocator.pointer)
    if record.size == 0:
        return np.empty(0)
    return allocator.doubles(_lib.ctypes.addressof(record.data.contents), record.size)


def alloc_vectors(size: int, count: int) -> np.ndarray:
    """lbAllocVectors: ``count`` vectors of ``size`` elements in one block, as the rows
    of a (count, size) array; not cleared."""
    size = _check_int32(size, "size")
    count = _check_int32(count, "count")
    allocator = _NumpyAllocator()
    records = _call("lbAllocVectors", size, count, allocator.pointer)
    if size == 0:
        return np.empty((count, 0))
    first = _lib.ctypes.addressof(records[0].data.contents)
    return allocator.doubles(first, size * count).reshape(count, size)


def vector_empty(vec) -> bool:
    """lbVectorEmpty: True for the empty vector."""
    _, record = _vector_in(vec, "vec")
    return bool(_call("lbVectorEmpty", record))


def vector_size(vec) -> int:
    """lbVectorSize."""
    _, record = _vector_in(vec, "vec")
    return int(_call("lbVectorSize", record))


def get_vector_elem(vec, index: int) -> float:
    """lbGetVectorElem."""
    _, record = _vector_in(vec, "vec")
    return float(_call("lbGetVectorElem", record, _check_int32(index, "index")))


def set_vector_elem(vec: np.ndarray, index: int, value: float) -> None:
    """lbSetVectorElem: vec[index] := value, in place."""
    out = _Out(vec, 1, "vec")
    _run("lbSetVectorElem", out, out.ref(), _check_int32(index, "index"), float(value))


def vector_clear(vec: np.ndarray, value: float) -> int:
    """lbVectorClear: every element := value, in place; returns the number written."""
    out = _Out(vec, 1, "vec")
    written = _call("lbVectorClear", out.ref(), float(value))
    out.finish()
    return int(written)


def vector_copy(source, out: np.ndarray) -> np.ndarray:
    """lbVectorCopy: out := source."""
    target = _Out(out, 1, "out")
    _, record = _vector_in(source, "in", target, may_be_out=True)
    return _run("lbVectorCopy", target, record, target.ref())


# ---- vector arithmetic ----------------------------------------------------------

def _vector_out(out, size: int) -> _Out:
    return _Out(np.empty(size) if out is None else out, 1, "out")


def _elementwise(name: str, left, right, out):
    left = _as_array(left, 1, "left")
    target = _vector_out(out, left.shape[0])
    _, left_record = _vector_in(left, "left", target, may_be_out=True)
    _, right_record = _vector_in(right, "right", target, may_be_out=True)
    return _run(name, target, left_record, right_record, target.ref())


def vector_addition(left, right, out=None) -> np.ndarray:
    """lbVectorAddition: out := left + right (out may be an input)."""
    return _elementwise("lbVectorAddition", left, right, out)


def vector_subtraction(left, right, out=None) -> np.ndarray:
    """lbVectorSubtraction: out := left - right (out may be an input)."""
    return _elementwise("lbVectorSubtraction", left, right, out)


def vector_product(left, right, out=None) -> np.ndarray:
    """lbVectorProduct: out := left * right elementwise (out may be an input)."""
    return _elementwise("lbVectorProduct", left, right, out)


def vector_dot_product(left, right) -> float:
    """lbVectorDotProduct: the ascending sum of left[i] * right[i]."""
    _, left_record = _vector_in(left, "left")
    _, right_record = _vector_in(right, "right")
    return float(_call("lbVectorDotProduct", left_record, right_record))


def vector_norm(vec) -> float:
    """lbVectorNorm: the Euclidean norm, unscaled."""
    _, record = _vector_in(vec, "vec")
    return float(_call("lbVectorNorm", record))


def vector_sum_elem(vec) -> float:
    """lbVectorSumElem: the ascending sum of the elements."""
    _, record = _vector_in(vec, "vec")
    return float(_call("lbVectorSumElem", record))


def vector_scalar_product(vec, scalar: float, out=None) -> np.ndarray:
    """lbVectorScalarProduct: out := vec * scalar (out may be vec)."""
    array = _as_array(vec, 1, "vec")
    target = _vector_out(out, array.shape[0])
    _, record = _vector_in(array, "vec", target, may_be_out=True)
    return _run("lbVectorScalarProduct", target, record, float(scalar), target.ref())


def vector_foreach(source, func: Callable[[float], float], out=None) -> np.ndarray:
    """lbVectorForeach: out[i] := func(source[i]), in ascending order."""
    array = _as_array(source, 1, "in")
    target = _vector_out(out, array.shape[0])
    _, record = _vector_in(array, "in", target, may_be_out=True)
    callback = _Callback(func, _lib.UOPER, 1)
    return _run("lbVectorForeach", target, record, target.ref(), callback.pointer, None,
                callbacks=(callback,))


def vector_bi_foreach(vec1, vec2, func: Callable[[float, float], float],
                      out=None) -> np.ndarray:
    """lbVectorBiForeach: out[i] := func(vec1[i], vec2[i]), in ascending order."""
    array1 = _as_array(vec1, 1, "vec1")
    target = _vector_out(out, array1.shape[0])
    _, record1 = _vector_in(array1, "vec1", target, may_be_out=True)
    _, record2 = _vector_in(vec2, "vec2", target, may_be_out=True)
    callback = _Callback(func, _lib.BIOPER, 2)
    return _run("lbVectorBiForeach", target, record1, record2, target.ref(),
                callback.pointer, None, callbacks=(callback,))


# ---- matrix storage and element access ----------------------------------------------

def matrix_row_major() -> bool:
    """lbMatrixRowMajor: always False (storage is column-major)."""
    return bool(_call("lbMatrixRowMajor"))


def alloc_matrix(n_row: int, n_col: int) -> np.ndarray:
    """lbAllocMatrix: an n_row x n_col Fortran-order matrix, not cleared."""
    n_row = _check_int32(n_row, "nRow")
    n_col = _check_int32(n_col, "nCol")
    allocator = _NumpyAllocator()
    record = _call("lbAllocMatrix", n_row, n_col, allocator.pointer)
    if record.nRow == 0:
        return np.empty((0, 0), order="F")
    count = record.nRow * record.nCol
    data = allocator.doubles(_lib.ctypes.addressof(record.data.contents), count)
    return data.reshape((record.nRow, record.nCol), order="F")


def matrix_empty(mat) -> bool:
    """lbMatrixEmpty: True for the empty (0 x 0) matrix."""
    _, record = _matrix_in(mat, "mat")
    return bool(_call("lbMatrixEmpty", record))


def matrix_row_count(mat) -> int:
    """lbMatrixRowCount."""
    _, record = _matrix_in(mat, "mat")
    return int(_call("lbMatrixRowCount", record))


def matrix_column_count(mat) -> int:
    """lbMatrixColumnCount."""
    _, record = _matrix_in(mat, "mat")
    return int(_call("lbMatrixColumnCount", record))


def get_matrix_elem(mat, row: int, col: int) -> float:
    """lbGetMatrixElem."""
    _, record = _matrix_in(mat, "mat")
    return float(_call("lbGetMatrixElem", record, _check_int32(row, "row"),
                       _check_int32(col, "col")))


def set_matrix_elem(mat: np.ndarray, row: int, col: int, value: float) -> None:
    """lbSetMatrixElem: mat[row, col] := value, in place."""
    target = _Out(mat, 2, "mat")
    _run("lbSetMatrixElem", target, target.ref(), _check_int32(row, "row"),
         _check_int32(col, "col"), float(value))


def matrix_square(mat) -> bool:
    """lbMatrixSquare: True when nRow = nCol > 0."""
    _, record = _matrix_in(mat, "mat")
    return bool(_call("lbMatrixSquare", record))


def matrix_same_size(mat1, mat2) -> bool:
    """lbMatrixSameSize: True when both dimensions agree."""
    _, record1 = _matrix_in(mat1, "mat1")
    _, record2 = _matrix_in(mat2, "mat2")
    return bool(_call("lbMatrixSameSize", record1, record2))


def matrix_copy(source, out: np.ndarray) -> np.ndarray:
    """lbMatrixCopy: out := source."""
    target = _Out(out, 2, "out")
    # The library says nothing of in and out overlapping here: any overlap is copied.
    _, record = _matrix_in(source, "in", target)
    return _run("lbMatrixCopy", target, record, target.ref())


def matrix_set_diag(mat: np.ndarray, values) -> np.ndarray:
    """lbMatrixSetDiag: mat := diag(values), in place."""
    target = _Out(mat, 2, "mat")
    # mat is cleared before the values are read: values inside mat are copied first.
    _, record = _vector_in(values, "value", target)
    return _run("lbMatrixSetDiag", target, target.ref(), record)


def matrix_clear_diag(mat: np.ndarray, value: float) -> np.ndarray:
    """lbMatrixClearDiag: mat := value * I, in place."""
    target = _Out(mat, 2, "mat")
    return _run("lbMatrixClearDiag", target, target.ref(), float(value))


# ---- matrix arithmetic and products -------------------------------------------------

def _matrix_out(out, n_row: int, n_col: int) -> _Out:
    return _Out(np.empty((n_row, n_col), order="F") if out is None else out, 2, "out")


def matrix_transpose(source, out=None) -> np.ndarray:
    """lbMatrixTranspose: out := source transposed."""
    array = _as_array(source, 2, "in")
    target = _matrix_out(out, array.shape[1], array.shape[0])
    _, record = _matrix_in(array, "in", target)
    return _run("lbMatrixTranspose", target, record, target.ref())


def _matrix_elementwise(name: str, left, right, out):
    left = _as_array(left, 2, "matL")
    target = _matrix_out(out, *left.shape)
    _, left_record = _matrix_in(left, "matL", target, may_be_out=True)
    _, right_record = _matrix_in(right, "matR", target, may_be_out=True)
    return _run(name, target, left_record, right_record, target.ref())


def matrix_addition(left, right, out=None) -> np.ndarray:
    """lbMatrixAddition: out := left + right (out may be an input)."""
    return _matrix_elementwise("lbMatrixAddition", left, right, out)


def matrix_subtraction(left, right, out=None) -> np.ndarray:
    """lbMatrixSubtraction: out := left - right (out may be an input)."""
    return _matrix_elementwise("lbMatrixSubtraction", left, right, out)


def vector_matrix_multiply(vec, mat, out=None) -> np.ndarray:
    """lbVectorMatrixMultiply: out := mat^T vec."""
    mat_array = _as_array(mat, 2, "mat")
    target = _vector_out(out, mat_array.shape[1])
    _, vec_record = _vector_in(vec, "vec", target)
    _, mat_record = _matrix_in(mat_array, "mat", target)
    return _run("lbVectorMatrixMultiply", target, vec_record, mat_record, target.ref())


def vector_matrix_product(vec, mat, out=None) -> np.ndarray:
    """lbVectorMatrixProduct: out := diag(vec) mat, row i scaled by vec[i] (out may be
    mat)."""
    mat_array = _as_array(mat, 2, "mat")
    target = _matrix_out(out, *mat_array.shape)
    _, vec_record = _vector_in(vec, "vec", target)
    _, mat_record = _matrix_in(mat_array, "mat", target, may_be_out=True)
    return _run("lbVectorMatrixProduct", target, vec_record, mat_record, target.ref())


def matrix_vector_multiply(mat, vec, out=None) -> np.ndarray:
    """lbMatrixVectorMultiply: out := mat vec."""
    mat_array = _as_array(mat, 2, "mat")
    target = _vector_out(out, mat_array.shape[0])
    _, mat_record = _matrix_in(mat_array, "mat", target)
    _, vec_record = _vector_in(vec, "vec", target)
    return _run("lbMatrixVectorMultiply", target, mat_record, vec_record, target.ref())


def matrix_multiply(left, right, out=None) -> np.ndarray:
    """lbMatrixMultiply: out := left right."""
    left_array = _as_array(left, 2, "left")
    right_array = _as_array(right, 2, "right")
    target = _matrix_out(out, left_array.shape[0], right_array.shape[1])
    _, left_record = _matrix_in(left_array, "left", target)
    _, right_record = _matrix_in(right_array, "right", target)
    return _run("lbMatrixMultiply", target, left_record, right_record, target.ref())


def matrix_col_sum(mat, out=None) -> np.ndarray:
    """lbMatrixColSum: out[j] := the ascending sum of column j."""
    mat_array = _as_array(mat, 2, "mat")
    target = _vector_out(out, mat_array.shape[1])
    _, record = _matrix_in(mat_array, "mat", target)
    return _run("lbMatrixColSum", target, record, target.ref())


def matrix_bi_foreach(mat1, mat2, func: Callable[[float, float], float],
                      out=None) -> np.ndarray:
    """lbMatrixBiForeach: out[k] := func(mat1[k], mat2[k]) in storage order (out may be
    an input)."""
    array1 = _as_array(mat1, 2, "mat1")
    target = _matrix_out(out, *array1.shape)
    _, record1 = _matrix_in(array1, "mat1", target, may_be_out=True)
    _, record2 = _matrix_in(mat2, "mat2", target, may_be_out=True)
    callback = _Callback(func, _lib.BIOPER, 2)
    return _run("lbMatrixBiForeach", target, record1, record2, target.ref(),
                callback.pointer, None, callbacks=(callback,))


# C name -> Python function, for every toolkit function this module covers.
TOOLKIT = {
    "lbAllocVector": alloc_vector, "lbAllocVectors": alloc_vectors,
    "lbVectorEmpty": vector_empty, "lbVectorSize": vector_size,
    "lbGetVectorElem": get_vector_elem, "lbSetVectorElem": set_vector_elem,
    "lbVectorClear": vector_clear, "lbVectorCopy": vector_copy,
    "lbVectorAddition": vector_addition, "lbVectorSubtraction": vector_subtraction,
    "lbVectorDotProduct": vector_dot_product, "lbVectorNorm": vector_norm,
    "lbVectorProduct": vector_product, "lbVectorScalarProduct": vector_scalar_product,
    "lbVectorSumElem": vector_sum_elem, "lbVectorForeach": vector_foreach,
    "lbVectorBiForeach": vector_bi_foreach,
    "lbMatrixRowMajor": matrix_row_major, "lbAllocMatrix": alloc_matrix,
    "lbMatrixEmpty": matrix_empty, "lbMatrixRowCount": matrix_row_count,
    "lbMatrixColumnCount": matrix_column_count, "lbGetMatrixElem": get_matrix_elem,
    "lbSetMatrixElem": set_matrix_elem, "lbMatrixSquare": matrix_square,
    "lbMatrixSameSize": matrix_same_size, "lbMatrixCopy": matrix_copy,
    "lbMatrixSetDiag": matrix_set_diag, "lbMatrixClearDiag": matrix_clear_diag,
    "lbMatrixTranspose": matrix_transpose, "lbMatrixAddition": matrix_addition,
    "lbMatrixSubtraction": matrix_subtraction,
    "lbVectorMatrixMultiply": vector_matrix_multiply,
    "lbVectorMatrixProduct": vector_matrix_product,
    "lbMatrixVectorMultiply": matrix_vector_multiply, "lbMatrixMultiply": matrix_multiply,
    "lbMatrixColSum": matrix_col_sum, "lbMatrixBiForeach": matrix_bi_foreach,
}
