"""Error messages of the Mass Drift toolkit."""
from typing import Final

ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT: Final[str]
ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT: Final[str]
ERR_MSG_UNKOWN_APPORTION_METHOD: Final[str]
ERR_MSG_UNKOWN_PARTNERING_METHOD: Final[str]
ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX: Final[str]
ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT: Final[str]

__pyx_capi__: dict[str, object]
