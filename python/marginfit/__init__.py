"""marginfit: support-vector machines trained by ADMM, from Python.

- :mod:`marginfit.linalg`: the library's dense linear-algebra toolkit over numpy arrays;
- :mod:`marginfit.solvers`: the three solvers, with checked arguments and a report;
- :mod:`marginfit.svm`: scikit-learn estimators, ``MarginLinearSVC`` and ``MarginSVC``,
  which train through the training core, ``libmarginfit_train.so``, the one the
  command-line trainer runs: the same data and parameters give the same model file;
- :func:`load_model`: a model file (``save_model``'s or the trainer's) as a fitted
  estimator, predicting as the trainer does (scaling included, when the model has it).

The package is pure Python: it loads ``libmarginfit.so`` and ``libmarginfit_train.so``
with ctypes, on first use (see :func:`library_path` and :func:`train_library_path` for
where they were found), so importing it needs neither. ``__version__`` is the core's
``mfVersion()``, the project's one version number; without the libraries it is the
installed package's version, which the build took from the same place.
"""

from ._lib import LibraryNotFoundError, library_path, train_library_path

__all__ = ["LibraryNotFoundError", "TrainingCancelled", "library_path", "train_library_path",
           "load_model", "__version__"]


def load_model(path):
    """The model file at ``path`` as a fitted ``MarginLinearSVC`` or ``MarginSVC`` (see
    :func:`marginfit.svm.load_model`)."""
    from .svm import load_model as load

    return load(path)


def __getattr__(name):
    # Looked up on use, so that importing the package loads no library (and scikit-learn
    # is needed only for the estimators).
    if name == "TrainingCancelled":
        from ._train import TrainingCancelled

        return TrainingCancelled
    if name == "__version__":
        return _version()
    raise AttributeError(f"module 'marginfit' has no attribute {name!r}")


def _version():
    from . import _train

    try:
        return _train.version()
    except LibraryNotFoundError as missing:
        from importlib import metadata

        try:
            return metadata.version("marginfit")
        except metadata.PackageNotFoundError:
            raise AttributeError(f"marginfit.__version__: {missing}") from None
