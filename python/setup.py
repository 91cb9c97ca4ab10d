"""Installs marginfit with libmarginfit.so beside the package.

The library comes from the file named by MARGINFIT_LIBRARY (an absolute path, for
example $PWD/build/libmarginfit.so after `cmake --build build --target marginfit`:
pip runs this in the source directory), or, when that
is not set, from marginfit/libmarginfit.so if one was put there by hand. Without
either, the build stops and says so. The wheel is tagged for this platform, since it
carries a shared library, but not for a Python version: the package is pure Python.
"""

import os
import shutil
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = Path(__file__).resolve().parent
NAME = "libmarginfit.so"


def library_source() -> Path:
    env = os.environ.get("MARGINFIT_LIBRARY")
    if env:
        path = Path(env)
        if not path.is_file():
            sys.exit(f"marginfit: MARGINFIT_LIBRARY names {env}, which is not a file")
        return path
    beside = HERE / "marginfit" / NAME
    if beside.is_file():
        return beside
    sys.exit("marginfit: no libmarginfit.so to install with the package; build the library "
             "(cmake --build BUILD --target marginfit) and set "
             "MARGINFIT_LIBRARY=BUILD/libmarginfit.so")


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        source = library_source().resolve()
        target = Path(self.build_lib) / "marginfit" / NAME
        target.parent.mkdir(parents=True, exist_ok=True)
        if source != target.resolve():
            shutil.copyfile(source, target)  # the file itself, not a symbolic link


commands = {"build_py": BuildWithLibrary}
try:
    from wheel.bdist_wheel import bdist_wheel

    class PlatformWheel(bdist_wheel):
        def finalize_options(self):
            super().finalize_options()
            self.root_is_pure = False

        def get_tag(self):
            _, _, platform = super().get_tag()
            return "py3", "none", platform

    commands["bdist_wheel"] = PlatformWheel
except ImportError:  # no wheel package: sdist and legacy installs still work
    pass

setup(cmdclass=commands)
