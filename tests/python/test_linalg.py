"""marginfit.linalg: results, the library's messages as exceptions, sizes, threads."""

import threading

import numpy as np
import pytest

from marginfit import linalg as L
from marginfit.linalg import LinearMathError

M22 = [[1.0, 2.0], [3.0, 4.0]]  # row-major in Python: element (1, 0) is 3


def _read_only(shape):
    array = np.zeros(shape)
    array.setflags(write=False)
    return array


# (name, call, expected result)
CALLS = [
    ("addition", lambda: L.vector_addition([1, 2, 3], [4, 5, 6]), [5, 7, 9]),
    ("subtraction", lambda: L.vector_subtraction([1, 2], [4, 6]), [-3, -4]),
    ("elementwise product", lambda: L.vector_product([1, 2], [3, -4]), [3, -8]),
    ("scalar product", lambda: L.vector_scalar_product([1, -2], 3.0), [3, -6]),
    ("dot product", lambda: L.vector_dot_product([1, 2, 3], [4, 5, 6]), 32.0),
    ("dot product sums in ascending order",
     lambda: L.vector_dot_product([1.0, 1e16, -1e16], [1, 1, 1]), 0.0),
    ("norm", lambda: L.vector_norm([3, 4]), 5.0),
    ("norm of the empty vector", lambda: L.vector_norm([]), 0.0),
    ("element sum, ascending: the 1 is absorbed", lambda: L.vector_sum_elem([1.0, 1e16, -1e16]),
     0.0),
    ("element sum, ascending: the 1 survives", lambda: L.vector_sum_elem([1e16, -1e16, 1.0]),
     1.0),
    ("foreach", lambda: L.vector_foreach([1, -2, 3], lambda v: v * v), [1, 4, 9]),
    ("bi-foreach", lambda: L.vector_bi_foreach([1, 5], [3, 4], max), [3, 5]),
    ("size", lambda: L.vector_size([1, 2, 3]), 3),
    ("empty vector", lambda: L.vector_empty([]), True),
    ("non-empty vector", lambda: L.vector_empty([0.0]), False),
    ("element", lambda: L.get_vector_elem([1, 2, 3], 2), 3.0),
    ("row-major", lambda: L.matrix_row_major(), False),
    ("row count", lambda: L.matrix_row_count(np.ones((2, 3))), 2),
    ("column count", lambda: L.matrix_column_count(np.ones((2, 3))), 3),
    ("empty matrix", lambda: L.matrix_empty(np.zeros((0, 0))), True),
    ("matrix element (row, col)", lambda: L.get_matrix_elem(M22, 1, 0), 3.0),
    ("square", lambda: L.matrix_square(np.ones((2, 2))), True),
    ("not square", lambda: L.matrix_square(np.ones((2, 3))), False),
    ("empty is not square", lambda: L.matrix_square(np.zeros((0, 0))), False),
    ("same size", lambda: L.matrix_same_size(np.ones((2, 3)), np.zeros((2, 3))), True),
    ("not the same size", lambda: L.matrix_same_size(np.ones((2, 3)), np.ones((3, 2))), False),
    ("transpose", lambda: L.matrix_transpose([[1, 2, 3], [4, 5, 6]]), [[1, 4], [2, 5], [3, 6]]),
    ("matrix addition", lambda: L.matrix_addition(M22, M22), [[2, 4], [6, 8]]),
    ("matrix subtraction", lambda: L.matrix_subtraction(M22, np.ones((2, 2))),
     [[0, 1], [2, 3]]),
    ("vec^T mat", lambda: L.vector_matrix_multiply([1, 1], M22), [4, 6]),
    ("rows scaled", lambda: L.vector_matrix_product([2, 3], M22), [[2, 4], [9, 12]]),
    ("mat vec", lambda: L.matrix_vector_multiply(M22, [1, 1]), [3, 7]),
    ("matrix product", lambda: L.matrix_multiply(M22, [[0, 1], [1, 0]]), [[2, 1], [4, 3]]),
    ("inner dimension 0 gives zeros",
     lambda: L.matrix_multiply(np.zeros((2, 0)), np.zeros((0, 3))), np.zeros((2, 3))),
    ("column sums", lambda: L.matrix_col_sum(M22), [4, 6]),
    ("matrix bi-foreach", lambda: L.matrix_bi_foreach(M22, M22, lambda a, b: a * b),
     [[1, 4], [9, 16]]),
    ("allocated vector", lambda: L.alloc_vector(4).shape, (4,)),
    ("allocated empty vector", lambda: L.alloc_vector(0).shape, (0,)),
    ("allocated block: count rows of size", lambda: L.alloc_vectors(3, 2).shape, (2, 3)),
    ("allocated matrix is column-major",
     lambda: L.alloc_matrix(2, 3).flags.f_contiguous, True),
]


@pytest.mark.parametrize("call, expected", [c[1:] for c in CALLS], ids=[c[0] for c in CALLS])
def test_call_gives_expected_value(call, expected):
    result = call()
    if isinstance(expected, (list, np.ndarray)):
        np.testing.assert_array_equal(result, np.asarray(expected, dtype=float))
    else:
        assert result == expected and type(result) is type(expected)


def test_in_place_operations_write_the_callers_arrays():
    v = np.zeros(3)
    L.set_vector_elem(v, 1, 5.0)
    assert L.vector_clear(v[::2], 7.0) == 2  # a strided view is written back
    np.testing.assert_array_equal(v, [7, 5, 7])
    L.vector_copy([1, 2, 3], v)
    np.testing.assert_array_equal(v, [1, 2, 3])

    m = np.zeros((2, 2))  # row-major: written through a column-major copy
    L.set_matrix_elem(m, 0, 1, 2.0)
    np.testing.assert_array_equal(m, [[0, 2], [0, 0]])
    L.matrix_set_diag(m, [1, 2])
    np.testing.assert_array_equal(m, [[1, 0], [0, 2]])
    L.matrix_clear_diag(m, 3.0)
    np.testing.assert_array_equal(m, [[3, 0], [0, 3]])
    L.matrix_copy(M22, m)
    np.testing.assert_array_equal(m, M22)


def test_out_may_alias_where_the_library_allows_and_is_kept_apart_where_not():
    v = np.array([1.0, 2.0])
    assert L.vector_addition(v, v, out=v) is v
    np.testing.assert_array_equal(v, [2, 4])
    m = np.asfortranarray(M22)
    L.matrix_multiply(m, m, out=m)  # the inputs are copied first
    np.testing.assert_array_equal(m, np.array(M22) @ np.array(M22))


def _cols(buffer, start, n_row, n_col):
    """A column-major matrix view of buffer[start:start + n_row * n_col]."""
    return buffer[start:start + n_row * n_col].reshape((n_row, n_col), order="F")


def _twice_plus_one(v):
    return 2 * v + 1


def _times_minus(a, b):
    return a * b - b


# (id, call(inputs, out), the numpy answer on copies of the inputs, views of one buffer
# b: (inputs, out)). Shifted views are partial overlaps, which the library's ascending
# loops (or its memcpy) would read after writing; the rest are the exact aliases the
# header allows (kept in place) or forbids (copied).
OVERLAPS = [
    ("addition, left shifted", lambda i, o: L.vector_addition(*i, out=o), np.add,
     lambda b: ((b[0:5], b[10:15]), b[1:6])),
    ("subtraction, right shifted", lambda i, o: L.vector_subtraction(*i, out=o), np.subtract,
     lambda b: ((b[10:15], b[0:5]), b[1:6])),
    ("product, both shifted", lambda i, o: L.vector_product(*i, out=o), np.multiply,
     lambda b: ((b[0:5], b[0:5]), b[2:7])),
    ("addition, out is both inputs", lambda i, o: L.vector_addition(*i, out=o), np.add,
     lambda b: ((b[0:5], b[0:5]), b[0:5])),
    ("addition, strided out over the inputs", lambda i, o: L.vector_addition(*i, out=o),
     np.add, lambda b: ((b[0:5], b[3:8]), b[0:10:2])),
    ("scalar product, shifted", lambda i, o: L.vector_scalar_product(i[0], 3.0, out=o),
     lambda v: v * 3.0, lambda b: ((b[0:5],), b[2:7])),
    ("copy, shifted", lambda i, o: L.vector_copy(i[0], o), np.copy,
     lambda b: ((b[0:5],), b[1:6])),
    ("foreach, shifted", lambda i, o: L.vector_foreach(i[0], _twice_plus_one, out=o),
     _twice_plus_one, lambda b: ((b[0:5],), b[1:6])),
    ("bi-foreach, shifted", lambda i, o: L.vector_bi_foreach(*i, _times_minus, out=o),
     _times_minus, lambda b: ((b[0:5], b[5:10]), b[1:6])),
    ("matrix copy, a column on", lambda i, o: L.matrix_copy(i[0], o), np.copy,
     lambda b: ((_cols(b, 0, 3, 3),), _cols(b, 3, 3, 3))),
    ("set diag, values inside mat", lambda i, o: L.matrix_set_diag(o, i[0]), np.diag,
     lambda b: ((b[0:3],), _cols(b, 0, 3, 3))),
    ("transpose, out is in", lambda i, o: L.matrix_transpose(i[0], out=o), np.transpose,
     lambda b: ((_cols(b, 0, 3, 3),), _cols(b, 0, 3, 3))),
    ("transpose, shifted", lambda i, o: L.matrix_transpose(i[0], out=o), np.transpose,
     lambda b: ((_cols(b, 0, 2, 3),), _cols(b, 2, 3, 2))),
    ("matrix addition, left a row on", lambda i, o: L.matrix_addition(*i, out=o), np.add,
     lambda b: ((_cols(b, 0, 3, 3), _cols(b, 9, 3, 3)), _cols(b, 1, 3, 3))),
    ("matrix subtraction, both a column on", lambda i, o: L.matrix_subtraction(*i, out=o),
     np.subtract, lambda b: ((_cols(b, 0, 3, 3), _cols(b, 0, 3, 3)), _cols(b, 3, 3, 3))),
    ("matrix addition, row-major out over the inputs",
     lambda i, o: L.matrix_addition(*i, out=o), np.add,
     lambda b: ((_cols(b, 0, 3, 3), _cols(b, 3, 3, 3)), b[0:9].reshape(3, 3))),
    ("vec^T mat, out is vec and a column of mat",
     lambda i, o: L.vector_matrix_multiply(*i, out=o), lambda v, m: m.T @ v,
     lambda b: ((b[0:3], _cols(b, 0, 3, 3)), b[0:3])),
    ("rows scaled, out is mat, vec its first column",
     lambda i, o: L.vector_matrix_product(*i, out=o), lambda v, m: v[:, None] * m,
     lambda b: ((b[0:3], _cols(b, 0, 3, 3)), _cols(b, 0, 3, 3))),
    ("rows scaled, mat a row on", lambda i, o: L.vector_matrix_product(*i, out=o),
     lambda v, m: v[:, None] * m, lambda b: ((b[20:23], _cols(b, 0, 3, 3)), _cols(b, 1, 3, 3))),
    ("mat vec, out a column of mat", lambda i, o: L.matrix_vector_multiply(*i, out=o),
     np.matmul, lambda b: ((_cols(b, 0, 3, 3), b[6:9]), b[3:6])),
    ("matrix product, a column on", lambda i, o: L.matrix_multiply(*i, out=o), np.matmul,
     lambda b: ((_cols(b, 0, 3, 3), _cols(b, 0, 3, 3)), _cols(b, 3, 3, 3))),
    ("column sums over the first column", lambda i, o: L.matrix_col_sum(i[0], out=o),
     lambda m: m.sum(axis=0), lambda b: ((_cols(b, 0, 3, 3),), b[0:3])),
    ("matrix bi-foreach, shifted", lambda i, o: L.matrix_bi_foreach(*i, _times_minus, out=o),
     _times_minus, lambda b: ((_cols(b, 0, 3, 3), _cols(b, 9, 3, 3)), _cols(b, 1, 3, 3))),
    ("matrix bi-foreach, out is mat1",
     lambda i, o: L.matrix_bi_foreach(*i, _times_minus, out=o), _times_minus,
     lambda b: ((_cols(b, 0, 3, 3), _cols(b, 9, 3, 3)), _cols(b, 0, 3, 3))),
]


@pytest.mark.parametrize("call, numpy_answer, views", [c[1:] for c in OVERLAPS],
                         ids=[c[0] for c in OVERLAPS])
def test_views_of_one_buffer_give_the_answer_of_the_inputs_as_given(call, numpy_answer,
                                                                    views):
    # Small integers: every sum and product is exact, so the library's order of
    # summation and numpy's give the same bits.
    buffer = np.arange(1.0, 31.0)
    expected = buffer.copy()
    inputs, out = views(expected)
    out[...] = numpy_answer(*[np.array(a) for a in inputs])
    inputs, out = views(buffer)
    assert call(inputs, out) is out
    np.testing.assert_array_equal(buffer, expected)  # out is right, nothing else is written


def _out(shape):
    return np.full(shape, -7.25)  # sentinel: a failed call writes nothing


# (call given the sentinel-filled output, output shape or None, expected message)
ERRORS = [
    (lambda o: L.vector_copy([1, 2], o), (3,),
     "lbVectorCopy(in, out): in and out do not have the same size"),
    (lambda o: L.vector_addition([1, 2], [1], o), (2,),
     "lbVectorAddition(left, right, out): left, right and out do not have the same size"),
    (lambda o: L.vector_subtraction([1, 2], [1, 2], o), (3,),
     "lbVectorSubtraction(left, right, out): left, right and out do not have the same size"),
    (lambda o: L.vector_dot_product([1], [1, 2]), None,
     "lbVectorDotProduct(left, right): left and right do not have the same size"),
    (lambda o: L.vector_product([1, 2], [1], o), (2,),
     "lbVectorProduct(vec, scalar, out): vec and out do not have the same size"),
    (lambda o: L.vector_product([1, 2, 3], [1, 2], o), (2,),
     "lbVectorProduct(left, right): left and right do not have the same size"),
    (lambda o: L.vector_scalar_product([1, 2], 2.0, o), (3,),
     "lbVectorScalarProduct(vec, scalar, out): vec and out do not have the same size"),
    (lambda o: L.vector_foreach([1, 2], abs, o), (1,),
     "lbVectorForeach(in, out, uOper, params): in and out do not have the same size"),
    (lambda o: L.vector_bi_foreach([1, 2], [1], max, o), (2,),
     "lbVectorBiForeach(vec1, vec2, out, biOper, params): vec1, vec2 and out do not have "
     "the same size"),
    (lambda o: L.get_vector_elem([1, 2], 2), None,
     "lbGetVectorElem(vec, index): index out of bound"),
    (lambda o: L.get_vector_elem([1, 2], -1), None,
     "lbGetVectorElem(vec, index): index out of bound"),
    (lambda o: L.set_vector_elem(o, 2, 1.0), (2,),
     "lbSetVectorElem(vec, index, value): index out of bound"),
    (lambda o: L.alloc_vector(-1), None, "lbAllocVector(size, allocator): invalid size"),
    (lambda o: L.alloc_vectors(-1, 2), None,
     "lbAllocVectors(size, count, allocator): invalid size"),
    (lambda o: L.alloc_vectors(2, 0), None,
     "lbAllocVectors(size, count, allocator): invalid count"),
    (lambda o: L.alloc_vectors(2**16, 2**16), None,
     "lbAllocVectors(size, count, allocator): failed to allocate memory"),
    (lambda o: L.alloc_matrix(0, 3), None,
     "lbAllocMatrix(nRow, nCol, allocator): nRow and nCol invalid"),
    (lambda o: L.alloc_matrix(2**16, 2**15), None,
     "lbAllocMatrix(nRow, nCol, allocator): nRow and nCol invalid"),
    (lambda o: L.matrix_empty(np.zeros((0, 3))), None, "lbMatrixEmpty(mat): invalid matrix"),
    (lambda o: L.matrix_row_count(np.zeros((3, 0))), None,
     "lbMatrixRowCount(mat): invalid matrix"),
    (lambda o: L.matrix_column_count(np.zeros((0, 3))), None,
     "lbMatrixColumnCount(mat): invalid matrix"),
    (lambda o: L.get_matrix_elem(M22, 0, 2), None,
     "lbGetMatrixElem(mat, row, col): row or col out of bound"),
    (lambda o: L.set_matrix_elem(o, -1, 0, 1.0), (2, 2),
     "lbSetMatrixElem(mat, row, col, value): row or col out of bound"),
    (lambda o: L.matrix_copy(M22, o), (2, 3),
     "lbMatrixCopy(in, out): in and out do not have the same size"),
    (lambda o: L.matrix_set_diag(o, [1, 2]), (2, 3),
     "lbMatrixSetDiag(mat, value): mat should be a square matrix"),
    (lambda o: L.matrix_set_diag(o, [1]), (2, 2),
     "lbMatrixSetDiag(mat, value): the size of value does not match the order of mat"),
    (lambda o: L.matrix_clear_diag(o, 1.0), (3, 2),
     "lbMatrixClearDiag(mat, value): mat should be a square matrix"),
    (lambda o: L.matrix_transpose(np.ones((2, 3)), o), (2, 3),
     "lbMatrixTranspose(in, out): the row or col of in and out matrix are not match"),
    (lambda o: L.matrix_addition(M22, np.ones((2, 3)), o), (2, 2),
     "lbMatrixAddition(matL, matR, out): matL, matR and out do not have the same size"),
    (lambda o: L.matrix_subtraction(M22, M22, o), (3, 2),
     "lbMatrixSubtraction(matL, matR, out): matL, matR and out do not have the same size"),
    (lambda o: L.vector_matrix_multiply([1, 2, 3], M22, o), (2,),
     "lbVectorMatrixMultiply(vec, mat, out): the size of vec does not match the number of "
     "rows of the matrix"),
    (lambda o: L.vector_matrix_multiply([1, 2], M22, o), (3,),
     "lbVectorMatrixMultiply(vec, mat, out): size of out does not match the number of "
     "columns of the matrix"),
    (lambda o: L.vector_matrix_product([1, 2, 3], M22, o), (2, 2),
     "lbVectorMatrixProduct(vec, mat, *out): the size of vec does not match the number of "
     "rows of the matrix"),
    (lambda o: L.vector_matrix_product([1, 2], M22, o), (2, 3),
     "lbVectorMatrixProduct(vec, mat, *out): mat and out matrix do not have same size"),
    (lambda o: L.matrix_vector_multiply(M22, [1, 2, 3], o), (2,),
     "lbMatrixVectorMultiply(vec, mat, out): the size of vec does not match the number of "
     "columns of the matrix"),
    (lambda o: L.matrix_vector_multiply(M22, [1, 2], o), (3,),
     "lbMatrixVectorMultiply(vec, mat, out): size of out does not match the number of rows "
     "of the matrix"),
    (lambda o: L.matrix_multiply(np.ones((2, 3)), M22, o), (2, 2),
     "lbMatrixMultiply(left, right, out): the number of columns of left does not matchthe "
     "number of rows of right"),
    (lambda o: L.matrix_multiply(M22, M22, o), (3, 2),
     "lbMatrixMultiply(left, right, out): the number of rows of out does not match the "
     "number of rows of left"),
    (lambda o: L.matrix_multiply(M22, M22, o), (2, 3),
     "lbMatrixMultiply(left, right, out): the number of columns of out does not match the "
     "number of columns of right"),
    (lambda o: L.matrix_col_sum(M22, o), (3,),
     "lbMatrixColSum(mat, out): size of out does not match the number of cols of the matrix"),
    (lambda o: L.matrix_bi_foreach(M22, np.ones((1, 2)), max, o), (2, 2),
     "lbMatrixBiForeach(mat1, mat2, out): mat1, mat2 and out do not have the same size"),
]


@pytest.mark.parametrize("call, shape, message", ERRORS,
                         ids=[e[2].split("(")[0] + f"-{i}" for i, e in enumerate(ERRORS)])
def test_library_message_raised_and_nothing_written(call, shape, message):
    out = _out(shape) if shape is not None else None
    with pytest.raises(LinearMathError) as caught:
        call(out)
    assert caught.value.messages == (message,)
    assert str(caught.value) == message
    if out is not None:
        np.testing.assert_array_equal(out, _out(shape))
    # the reporter went with the call: the next good call raises nothing
    assert L.vector_norm([3, 4]) == 5.0


def test_every_toolkit_function_is_covered():
    assert len(L.TOOLKIT) == 42 - 4  # all but the three lbFree... and the reporter slot
    assert all(callable(f) for f in L.TOOLKIT.values())


@pytest.mark.parametrize("call, error", [
    # shapes beyond a record are refused from the shape alone: nothing is copied
    (lambda: L.vector_norm(np.broadcast_to(0.0, (2**31,))), ValueError),
    (lambda: L.matrix_col_sum(np.broadcast_to(0.0, (2**16, 2**15))), ValueError),
    (lambda: L.get_vector_elem([1.0], 2**31), OverflowError),
    (lambda: L.alloc_vector(-2**31 - 1), OverflowError),
    (lambda: L.vector_norm(np.ones((2, 2))), ValueError),
    (lambda: L.matrix_col_sum([1.0, 2.0]), ValueError),
    (lambda: L.vector_norm(np.array([1j])), TypeError),
    (lambda: L.vector_copy([1.0], np.zeros(1, dtype=np.float32)), TypeError),
    (lambda: L.vector_copy([1.0], _read_only(1)), ValueError),
    (lambda: L.vector_copy([1.0], [0.0]), TypeError),
])
def test_refused_before_the_library_is_called(call, error):
    with pytest.raises(error):
        call()


def test_callback_exception_reaches_the_caller():
    def fails(value):
        raise KeyError(value)

    with pytest.raises(KeyError):
        L.vector_foreach([1.0, 2.0], fails)


def test_each_thread_gets_its_own_messages():
    calls = [
        (lambda: L.vector_dot_product([1], [1, 2]), "lbVectorDotProduct"),
        (lambda: L.get_vector_elem([1.0], 5), "lbGetVectorElem"),
        (lambda: L.matrix_col_sum(M22, np.zeros(3)), "lbMatrixColSum"),
        (lambda: L.alloc_vector(-1), "lbAllocVector"),
    ]
    failures = []
    start = threading.Barrier(8)

    def run(index):
        call, prefix = calls[index % len(calls)]
        start.wait()
        for _ in range(200):
            try:
                call()
            except LinearMathError as error:
                if len(error.messages) != 1 or not error.messages[0].startswith(prefix + "("):
                    failures.append(error.messages)
            else:
                failures.append("no error")
            assert L.vector_norm([3, 4]) == 5.0

    threads = [threading.Thread(target=run, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []
