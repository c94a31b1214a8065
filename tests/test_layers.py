"""The C++ sources' layers, bottom to top: solver/ (no Python), common/,
then massdrift/ and toolkit/ side by side. A file includes only its own layer
and the ones below."""
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)

# folder: the include prefixes its files may not use.
FORBIDDEN = {
    "solver": ("common/", "massdrift/", "toolkit/", "Python.h", "numpy/", "frameobject.h"),
    "common": ("massdrift/", "toolkit/"),
    "massdrift": ("toolkit/",),
    "toolkit": ("massdrift/", "solver/"),
}


def includes(folder):
    for path in sorted((ROOT / folder).glob("*.[ch]pp")):
        for _, target in INCLUDE.findall(path.read_text()):
            yield path.relative_to(ROOT).as_posix(), target


@pytest.mark.parametrize("folder", sorted(FORBIDDEN))
def test_no_file_includes_a_layer_above_its_own(folder):
    found = list(includes(folder))
    assert found  # the folder's sources are read at all
    assert [(source, target) for source, target in found if target.startswith(FORBIDDEN[folder])] == []


# Inside solver/: dispatcher -> per-level kernels -> kernel -> exact steps ->
# lanes -> equation. A file includes its own header or files further down;
# a new file must take its place here.
SOLVER_RANK = {"certified_solver": 0, "certified_solver_baseline": 1, "certified_solver_avx2": 1,
               "certified_solver_avx512": 1, "certified_rootfirst": 1.5, "certified_kernel": 2, "certified_columns": 2.5, "exact_steps": 3, "lanes": 4, "pair_equation": 5,
               # The front door's rows: rows -> per-set kernels -> their shared body -> lanes -> pair solve.
               "double_rows": 0, "pair_newton_scalar": 1, "pair_newton_avx2": 1, "pair_newton_avx512": 1, "pair_newton_simd": 2,
               "pair_newton_lanes": 3, "pair_newton": 4,
               # Its per-row draws include nothing of the solver's, and the rows may include them.
               "row_draws": 5, "row_draws_avx2": 5, "row_draws_avx512": 5, "row_draws_lanes": 6,
               # The other divergences' rows take KL's row types; both rows share the allocation and the threads.
               "divergence_rows": -1, "allocation": 1, "row_threads": 1, "pair_equations": 1,
               # The rows' blocks on AVX-512 take the rows' tolerances; both take the blocks' layout.
               "double_rows_avx512": -0.5, "double_rows_lanes": 0.5,
               # The other divergences' blocks take KL's gathers and layout; both rows share the blocks' fills.
               "divergence_rows_avx512": -0.5, "divergence_rows_lanes": 0.25, "row_blocks": 0.25,
               # Their pair solves: dispatch -> per-set kernels -> their shared body -> lanes -> the equations.
               "divergence_kernels": 0, "divergence_avx2": 0.25, "divergence_avx512": 0.25, "divergence_simd": 0.5,
               "divergence_lanes": 0.75,
               # The rows' own maths, under the pair solve, include nothing of the solver's.
               "own_maths": 5,
               # Both pair solves load and store their part-filled vectors alike.
               "lane_io": 5}


def test_the_solver_includes_run_one_way():
    inside = [(pathlib.PurePath(source).stem, pathlib.PurePath(target).stem)
              for source, target in includes("solver") if target.startswith("solver/")]
    assert {stem for pair in inside for stem in pair} == set(SOLVER_RANK)
    assert [(source, target) for source, target in inside
            if source != target and SOLVER_RANK[target] <= SOLVER_RANK[source]] == []
