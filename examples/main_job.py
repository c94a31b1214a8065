"""Imports the modules and shows the tables they publish."""
import apportion
import constants
import errors
import massdrift
import partnering
import utils

for module in (massdrift, apportion, partnering, constants, errors, utils):
    table = getattr(module, "__pyx_capi__", {})
    print(f"{module.__name__}: {', '.join(table) or '(no C-level table yet)'}")
