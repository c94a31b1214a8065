"""C-level apportioning functions (equal, uniform stick-breaking, Dirichlet); no Python-callable functions."""
from types import ModuleType
from typing import Any

__pyx_capi__: dict[str, object]
__test__: dict[Any, Any]
np: ModuleType
