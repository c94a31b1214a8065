"""Method identifiers and numeric constants of the Mass Drift toolkit."""
from typing import Final, Literal

DELTA_LB: Final[float]
MAX_SPLIT_ATTEMPTS: Final[int]

APPORTION_EQUAL: Final = "equal"
DIVERG_RANDOM_SPLITTING_UNIFORM: Final = "uniform"
DIVERG_RANDOM_SPLITTING_DIRICHLET: Final = "dirichlet"
APPORTION_METHODS: Final[tuple[Literal["equal"], Literal["uniform"], Literal["dirichlet"]]]

PARTNERING_EQUAL: Final = "equal"
PARTNERING_UNIFORM: Final = "uniform"
PARTNERING_DIRICHLET: Final = "dirichlet"
PARTNERING_METHODS: Final[tuple[Literal["equal"], Literal["uniform"], Literal["dirichlet"]]]

__pyx_capi__: dict[str, object]
