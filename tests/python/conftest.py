"""Shared fixtures: the bundled data sets, the pre-scaled splits the accuracy tests
use, and a guard that turns an empty collection into a failure."""

from pathlib import Path

import numpy as np
import pytest

DATA = Path(__file__).resolve().parents[2] / "data"


def load_csv(name):
    """(X, labels) of data/NAME.csv: a header line, the label in the first column."""
    raw = np.loadtxt(DATA / f"{name}.csv", delimiter=",", skiprows=1, dtype=str)
    return raw[:, 1:].astype(np.float64), raw[:, 0]


@pytest.fixture(scope="session")
def breast_cancer():
    return load_csv("breast_cancer")


@pytest.fixture(scope="session")
def digits():
    return load_csv("digits")


def pytest_sessionfinish(session, exitstatus):
    # pytest's "no tests collected" (5) must never pass for a green run, whatever
    # the caller makes of exit codes.
    if exitstatus == pytest.ExitCode.NO_TESTS_COLLECTED:
        session.exitstatus = pytest.ExitCode.TESTS_FAILED
