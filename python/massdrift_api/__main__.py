"""`python -m massdrift_api`: the command line `massdrift`."""
from ._cli import main

raise SystemExit(main())
