"""Builds the test-support modules and the benchmark harness with the main
CMake project (option MASSDRIFT_TEST_SUPPORT), so they get the modules' own
flags. Used by the test suite and by bench/run.py."""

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


def build(targets=TARGETS):
    """Configures and builds `targets`; returns the build directory."""
    build = build_dir()
    # The cmake of this interpreter's environment first, then the one on PATH.
    cmake = shutil.which("cmake", path=os.pathsep.join([os.path.dirname(sys.executable), os.environ.get("PATH", "")]))
    sanitize = os.environ.get("MASSDRIFT_SANITIZE", "OFF")
    configure = [cmake, "-S", str(ROOT), "-B", str(build), f"-DPython_EXECUTABLE={sys.executable}",
                 "-DMASSDRIFT_TEST_SUPPORT=ON", f"-DMASSDRIFT_SANITIZE={sanitize}", "-DCMAKE_BUILD_TYPE=Release"]
    if shutil.which("ninja", path=os.path.dirname(sys.executable)) and not (build / "CMakeCache.txt").exists():
        configure += ["-G", "Ninja"]
    for command in (configure, [cmake, "--build", str(build), "--target", *targets]):
        proc = subprocess.run(command, capture_output=True, text=True)
        if proc.returncode != 0:
            raise RuntimeError(f"{' '.join(command)} failed:\n{proc.stdout}\n{proc.stderr}")
    return build


def module_path(build):
    """Where the test-support modules land."""
    return build / "tests" / "support"


def object_file(build, target, source):
    """The object file of `source` in an OBJECT library target."""
    found = list(build.glob(f"**/{target}.dir/**/{source}.o"))
    return found[0] if found else None
