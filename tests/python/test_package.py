"""The package as a user gets it: where the library is looked for, and an installation
that carries the library beside the package."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import marginfit

SOURCE = Path(__file__).resolve().parents[2] / "python"


def _python(code, env, cwd):
    return subprocess.run([sys.executable, "-c", code], env=env, cwd=cwd, capture_output=True,
                          text=True)


def _env(**changes):
    env = {k: v for k, v in os.environ.items() if k not in ("MARGINFIT_LIBRARY", "PYTHONPATH")}
    env.update({k: v for k, v in changes.items() if v is not None})
    return env


LOAD = "import marginfit.linalg as L; L.vector_norm([3.0, 4.0])"


def test_a_missing_library_names_every_place_tried(tmp_path):
    package = tmp_path / "marginfit"
    shutil.copytree(SOURCE / "marginfit", package,
                    ignore=shutil.ignore_patterns("libmarginfit.so*", "__pycache__"))
    run = _python(LOAD, _env(PYTHONPATH=str(tmp_path), LD_LIBRARY_PATH=str(tmp_path)), tmp_path)
    assert run.returncode != 0 and "LibraryNotFoundError" in run.stderr
    for place in (package / "libmarginfit.so", package / "libmarginfit.so.0",
                  "libmarginfit.so.0"):
        assert f"  {place}: " in run.stderr
    assert "MARGINFIT_LIBRARY" in run.stderr

    wrong = tmp_path / "nowhere" / "libmarginfit.so"
    run = _python(LOAD, _env(PYTHONPATH=str(tmp_path), MARGINFIT_LIBRARY=str(wrong)), tmp_path)
    assert run.returncode != 0 and f"  {wrong}: " in run.stderr
    assert "only that file was tried" in run.stderr


def test_installed_package_carries_the_library(tmp_path):
    pip = subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True)
    if pip.returncode != 0:
        pytest.skip("pip is not installed (Debian package python3-pip)")
    library = marginfit.library_path()
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", "libmarginfit.so*"))
    wheels, target = tmp_path / "wheels", tmp_path / "site"
    build = _env(MARGINFIT_LIBRARY=library, PIP_NO_INDEX="1", PIP_DISABLE_PIP_VERSION_CHECK="1")
    subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps",
                    "-w", str(wheels), str(source)], env=build, check=True, capture_output=True)
    [wheel] = wheels.glob("marginfit-*.whl")
    assert "-py3-none-linux_" in wheel.name  # carries a library, but no Python ABI
    subprocess.run([sys.executable, "-m", "pip", "install", "--no-deps", "--target",
                    str(target), str(wheel)], env=build, check=True, capture_output=True)

    code = ("import marginfit, marginfit.linalg as L; from marginfit.svm import MarginLinearSVC;"
            "MarginLinearSVC().fit([[0.0], [1.0], [2.0], [3.0]], [0, 0, 1, 1]);"
            "print(marginfit.library_path()); print(L.vector_norm([3.0, 4.0]))")
    run = _python(code, _env(PYTHONPATH=str(target)), tmp_path)
    assert run.returncode == 0, run.stderr
    path, norm = run.stdout.split()
    assert Path(path) == target / "marginfit" / "libmarginfit.so" and norm == "5.0"


def test_building_without_a_library_says_what_to_do(tmp_path):
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns(
        "build", "*.egg-info", "__pycache__", "libmarginfit.so*"))
    run = subprocess.run([sys.executable, "setup.py", "-q", "build"], cwd=source, env=_env(),
                         capture_output=True, text=True)
    assert run.returncode != 0 and "MARGINFIT_LIBRARY" in run.stderr


def test_readme_example_runs_as_shown(tmp_path):
    readme = (SOURCE.parent / "README.md").read_text()
    section = readme[readme.index("\n## Python\n"):]
    code = section[section.index("```python\n") + 10:section.index("```", section.index(
        "```python\n") + 10)]
    shown = code.strip().splitlines()[-1].split("# ")[-1].rstrip(".")
    assert len(code.strip().splitlines()) == 5
    run = _python(code, _env(PYTHONPATH=str(SOURCE), MARGINFIT_LIBRARY=marginfit.library_path()),
                  tmp_path)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith(shown)
