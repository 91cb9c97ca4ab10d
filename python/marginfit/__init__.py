"""marginfit: support-vector machines trained by ADMM, from Python.

- :mod:`marginfit.linalg`: the library's dense linear-algebra toolkit over numpy arrays;
- :mod:`marginfit.solvers`: the three solvers, with checked arguments and a report;
- :mod:`marginfit.svm`: scikit-learn estimators, ``MarginLinearSVC`` and ``MarginSVC``.

The package is pure Python: it loads ``libmarginfit.so`` with ctypes (see
:func:`marginfit.library_path` for where it was found).
"""

from ._lib import LibraryNotFoundError, library_path

__version__ = "0.1.0"

__all__ = ["LibraryNotFoundError", "library_path", "__version__"]
