"""The installed type stubs: they match the modules at run time, mypy --strict
accepts the examples with them, and it refuses wrong calls."""
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

pytest.importorskip("mypy")

ROOT = pathlib.Path(__file__).resolve().parent.parent
MODULES = ["massdrift", "apportion", "partnering", "constants", "errors", "utils"]


@pytest.fixture(scope="module")
def mypy(tmp_path_factory):
    cache = tmp_path_factory.mktemp("mypy-cache")

    def run(*args, cwd):
        # Outside the source tree, so that only the installed package is seen.
        return subprocess.run([sys.executable, "-m", "mypy", "--config-file", str(ROOT / "pyproject.toml"),
                               "--cache-dir", str(cache), *args], cwd=cwd, capture_output=True, text=True,
                              timeout=300)
    return run


def test_stubs_match_the_modules_at_run_time(tmp_path):
    proc = subprocess.run([sys.executable, "-m", "mypy.stubtest", *MODULES], cwd=tmp_path, capture_output=True,
                          text=True, timeout=300)
    assert proc.returncode == 0, proc.stdout + proc.stderr


def test_examples_and_the_typed_packages_pass_mypy_strict(mypy, tmp_path):
    for example in sorted((ROOT / "examples").glob("*.py")):
        shutil.copy(example, tmp_path)
    proc = mypy(*sorted(p.name for p in tmp_path.glob("*.py")), cwd=tmp_path)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    for package in ("massdrift_dask", "massdrift_api"):
        proc = mypy("-p", package, cwd=tmp_path)
        assert proc.returncode == 0, proc.stdout + proc.stderr


def test_mypy_knows_the_signatures_and_the_constants(mypy, tmp_path):
    (tmp_path / "usage.py").write_text(textwrap.dedent("""\
        import numpy as np
        import numpy.typing as npt
        import constants
        import massdrift

        prob: npt.NDArray[np.float32] = np.full((2, 4), 0.25, np.float32)
        out = massdrift.KLMassDrift(prob, np.array([0.1, 0.2]), constants.APPORTION_EQUAL, None,
                                    constants.PARTNERING_UNIFORM, {}, 100, 1e-6)
        same: npt.NDArray[np.float32] = out
        wider: npt.NDArray[np.float64] = out
        reveal_type(constants.DIVERG_RANDOM_SPLITTING_DIRICHLET)
        massdrift.KLMassDrift(prob, np.array([0.1, 0.2]), "equal", None, "equal", None, 100)
        massdrift.KLMassDriftConstruct(prob, [0.1, 0.2], prob, prob, 100, 1e-6)
        massdrift.KLMassDrift(prob, np.array([0.1]), 1, None, "equal", None, 100, 1e-6)
    """))
    out = mypy("usage.py", cwd=tmp_path).stdout
    # The result keeps the input's dtype: only the float64 assignment fails.
    assert "usage.py:9:" not in out and "usage.py:10: error: Incompatible types in assignment" in out, out
    assert "usage.py:11: note: Revealed type is \"Literal['dirichlet']?\"" in out, out
    assert 'usage.py:12: error: Missing positional argument "eps"' in out, out
    assert 'usage.py:13: error: Argument 2 to "KLMassDriftConstruct" has incompatible type' in out, out
    assert 'usage.py:14: error: Argument 3 to "KLMassDrift" has incompatible type "int"; expected "str"' in out, out


def test_mypy_knows_the_front_door(mypy, tmp_path):
    (tmp_path / "front.py").write_text(textwrap.dedent("""\
        import numpy as np
        import numpy.typing as npt
        import massdrift_api

        out: npt.NDArray[np.float64] = massdrift_api.perturb([[0.5, 0.5]], 0.1, rng=np.random.default_rng(1))
        achieved: npt.NDArray[np.float64] = massdrift_api.divergence([[0.5, 0.5]], out)
        massdrift_api.perturb([[0.5, 0.5]], 0.1, split="stick")
        massdrift_api.perturb([[0.5, 0.5]], 0.1, pairs="equal")
        massdrift_api.perturb([[0.5, 0.5]], 0.1, precision="half")
        massdrift_api.perturb([[0.5, 0.5]], 0.1, rng="seed")
        massdrift_api.perturb([[0.5, 0.5]], 0.1, "dirichlet")
        import dask.array as da
        import massdrift_dask
        chunked = da.from_array(np.full((4, 2), 0.5), chunks=(2, -1))
        lazy: da.Array = massdrift_dask.perturb(chunked, 0.1, split=np.ones((4, 1)), pairs=chunked.astype(int)[:, None])
        massdrift_dask.perturb(chunked, 0.1, split="stick")
        massdrift_dask.perturb(chunked, 0.1, pairs="equal")
        massdrift_api.perturb([[0.5, 0.5]], 0.1, divergence="psi")
        massdrift_api.divergence([[0.5, 0.5]], out, kind="Hellinger")
        massdrift_dask.perturb(chunked, 0.1, divergence="jsd")
        psi: npt.NDArray[np.float64] = massdrift_api.divergence([[0.5, 0.5]], out, kind="jeffreys")
        shifted = massdrift_api.perturb([[0.5, 0.5]], 0.1, divergence="tv")
        planned: tuple[npt.NDArray[np.float64], massdrift_api.Plan] = massdrift_api.perturb([[0.5, 0.5]], 0.1, return_plan=True)
        unplanned: npt.NDArray[np.float64] = massdrift_api.perturb([[0.5, 0.5]], 0.1, size=2, return_plan=True)
    """))
    out = mypy("front.py", cwd=tmp_path).stdout
    assert "front.py:5:" not in out and "front.py:6:" not in out and "front.py:15:" not in out, out
    assert "front.py:21:" not in out and "front.py:22:" not in out and "front.py:23:" not in out, out
    assert "front.py:24: error: Incompatible types in assignment" in out, out
    for line in (7, 8, 10, 16, 17, 19, 20):
        assert f"front.py:{line}: error: Argument" in out, out
    # The result's type follows return_plan: a wrong literal or one positional too many matches neither form.
    for line in (9, 11, 18):
        assert f'front.py:{line}: error: No overload variant of "perturb" matches' in out, out
