"""The source lines and file names that the modules' traceback entries show:
the tests' one copy of them."""

MASSDRIFT_FILE = "massdrift/massdrift"
APPORTION_FILE = "massdrift/apportion"
PARTNERING_FILE = "massdrift/partnering"

INIT = 1  # every failing initialisation step but the type checks

# massdrift._klmassdrift
BUILDER_ARGUMENTS = 61
BUILDER_COPY = 64
BUILDER_FIRST_PROBABILITY = 71
BUILDER_SECOND_PROBABILITY = 72
BUILDER_PAIR_TARGET = 76
BUILDER_INTERRUPTED = 79  # a signal (Ctrl-C) between pairs: the solver's call
BUILDER_FIRST_STORE = 83
BUILDER_SECOND_STORE = 84
# massdrift.KLMassDriftConstruct
CONSTRUCT_ENTRY = 89
CONSTRUCT_CALL = 111
# massdrift.KLMassDrift
DRIFT_ENTRY = 114
DRIFT_ROW_COUNT = 150
DRIFT_APPORTION_MEMBERSHIP = 151
DRIFT_APPORTION_UNKNOWN = 152
DRIFT_PARTNERING_MEMBERSHIP = 153
DRIFT_PARTNERING_UNKNOWN = 154
DRIFT_SPLIT_TESTS = {"equal": 157, "uniform": 159, "dirichlet": 161}  # each call on the next line
DRIFT_PAIRS_TESTS = {"equal": 165, "uniform": 167, "dirichlet": 169}
DRIFT_FINAL_CALL = 172

# apportion
SPLIT_EQUAL = 7
SPLIT_UNIFORM_ONE_PAIR = 20
SPLIT_UNIFORM_RESIDUAL = 22
SPLIT_UNIFORM_MATRIX = 25
SPLIT_UNIFORM_DRAW = 26
SPLIT_UNIFORM_LAST_COLUMN = 27
SPLIT_UNIFORM_SHARE = 31
SPLIT_UNIFORM_RESIDUAL_UPDATE = 32
SPLIT_DIRICHLET = 42

# partnering: (pair array, row) per method
PAIRS_EQUAL = (36, 41)
PAIRS_UNIFORM = (15, 20)

# The type checks of every initialisation: (file, line) of the declaration.
TYPE_LINES = {"type": 9, "dtype": 163, "flatiter": 185, "broadcast": 189, "ndarray": 198, "ufunc": 885}
