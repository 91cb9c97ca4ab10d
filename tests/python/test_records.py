"""The package's ctypes records against the C compiler's layout of the same records,
as tests/abi/record_layout.c prints it (CTest hands over its path)."""

import ctypes
import os
import subprocess
from collections import namedtuple

import pytest

from marginfit import _lib, _train

# C record -> its ctypes declaration; a new record is one line here and one in
# record_layout.c.
RECORDS = {
    "lbVector": _lib.Vector,
    "lbMatrix": _lib.Matrix,
    "lbProgress": _lib.Progress,
    "lbSolverControl": _lib.SolverControl,
    "lbSolverReport": _lib.SolverReport,
    "mfParams": _train.Params,
    "mfModelInfo": _train.ModelInfo,
    "mfMachineInfo": _train.MachineInfo,
}

Layout = namedtuple("Layout", "size fields")  # fields: [(name, offset, size)] in order

PROGRAM = os.environ.get("MARGINFIT_RECORD_LAYOUT")


@pytest.fixture(scope="module")
def c_layouts():
    if not PROGRAM:
        pytest.skip("MARGINFIT_RECORD_LAYOUT is unset: it names the marginfit_record_layout "
                    "program of a build (CTest sets it)")
    out = subprocess.run([PROGRAM], capture_output=True, text=True, check=True).stdout
    layouts = {}
    for line in out.splitlines():
        name, first, second = line.split()
        if first == "size":
            assert name not in layouts, f"{name} printed twice"
            layouts[name] = Layout(int(second), [])
        else:
            record, field = name.split(".")
            layouts[record].fields.append((field, int(first), int(second)))
    return layouts


def ctypes_layout(cls):
    return Layout(ctypes.sizeof(cls),
                  [(name, getattr(cls, name).offset, getattr(cls, name).size)
                   for name, *_ in cls._fields_])


def test_the_same_records_on_both_sides(c_layouts):
    assert sorted(c_layouts) == sorted(RECORDS)


@pytest.mark.parametrize("record", sorted(RECORDS))
def test_ctypes_record_matches_c(c_layouts, record):
    # Compared as a whole, so a difference shows every field it touches.
    assert ctypes_layout(RECORDS[record]) == c_layouts[record]


@pytest.mark.parametrize("record", sorted(RECORDS))
def test_c_table_lists_every_field(c_layouts, record):
    # record_layout.c lists the fields by hand: one left out of it and out of the
    # ctypes class alike leaves a hole no alignment explains (unless it is narrower
    # than the field after it, as a padding would be). Every field here is a scalar or
    # a pointer, aligned to its own size.
    size, fields = c_layouts[record]
    assert fields, record
    end = 0
    for name, offset, width in fields:
        assert 0 <= offset - end < width, \
            f"{record}.{name} at {offset}, the field before it ends at {end}"
        end = offset + width
    assert 0 <= size - end < max(width for _, _, width in fields), \
        f"{record} ends at {size}, its last listed field at {end}"
