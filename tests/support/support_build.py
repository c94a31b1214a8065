"""Builds the test-support modules and the benchmark harness with the main
CMake project (option MASSDRIFT_TEST_SUPPORT), so they get the modules' own
flags. Used by the test suite and by bench/run.py."""

import contextlib
import fcntl
import os
import pathlib
import platform
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
# kernels_with_fma is built for x86-64 only (see tests/support/CMakeLists.txt).
TARGETS = ("common_probe", "kernel_probe", "bare_loop") + (
    ("kernels_with_fma",) if platform.machine() in ("x86_64", "AMD64", "amd64") else ())


def build_dir():
    # One per environment (interpreter, numpy) and per sanitizer setting.
    name = pathlib.Path(sys.prefix).name.lstrip(".")
    if os.environ.get("MASSDRIFT_SANITIZE", "OFF").upper() == "ON" and not name.endswith("asan"):
        name += "-asan"
    return ROOT / "build" / f"support-{name}"


@contextlib.contextmanager
def _exclusive(build):
    # Test processes started side by side (pytest-xdist workers) share the
    # build dir: one configures and builds, the others wait, then find it done.
    build.parent.mkdir(parents=True, exist_ok=True)
    with open(build.parent / f"{build.name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        yield


def build(targets=TARGETS):
    """Configures and builds `targets`; returns the build directory."""
    build = build_dir()
    with _exclusive(build):
        _configure_and_build(build, targets)
    return build


def _configure_and_build(build, targets):
    # The cmake of this interpreter's environment first, then the one on PATH.
    cmake = shutil.which("cmake", path=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    sanitize = os.environ.get("MASSDRIFT_SANITIZE", "OFF")
    configure = [cmake, "-S", str(ROOT), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
                 "-DMASSDRIFT_TEST_SUPPORT=ON", f"-DMASSDRIFT_SANITIZE={sanitize}", "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja", path=os.path.dirname(sys.executable)) and not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    # A generated tree reconfigures itself when a CMake file changes, and its
    # options are fixed per build dir: configure only once.
    generated = any((build / name).exists() for name in ("build.ninja", "Makefile"))
    for command in ([] if generated else [configure]) + [[cmake, "--build", str(build), "--target", *targets]]:
        proc = subprocess.run(command, capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed:\n{proc.stdout}\n{proc.stderr}")


def module_path(build):
    """Where the test-support modules land."""
    return build / "tests" / "support"


def object_file(build, target, source):
    """The object file of `source` in an OBJECT library target."""
    found = list(build.glob(f"**/{target}.dir/**/{source}.o"))
    return found[0] if found else None


if __name__ == "__main__":
    # The scripts build them before the test workers start.
    print(build())
