import numpy as np
import numpy.typing as npt

def perturb_rows(prob: npt.NDArray[np.float64], target: npt.NDArray[np.float64], shares: npt.NDArray[np.float64],
                 cols: npt.NDArray[np.int64], out: npt.NDArray[np.float64],
                 workers: int, check: bool, /) -> tuple[list[tuple[int, int, float]], bool, bool]: ...
def pair_fault(cols: npt.NDArray[np.int64], columns: int, /) -> tuple[int | None, int | None]: ...
