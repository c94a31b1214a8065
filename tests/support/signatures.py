"""The C signature strings of the __pyx_capi__ capsules: the tests' one copy."""

FLOAT_VARIABLE = "float"
INT_VARIABLE = "int"
OBJECT_VARIABLE = "PyObject *"

MASSDRIFT_EXPORTS = {
    "_f": "float (float, float, float, float)",
    "_df": "float (float, float, float)",
    "_delta_lower_bound": "float (float, float, float)",
    "_rootfinder": "float (float, float, float, int, float)",
    "_klmassdrift": "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyArrayObject *, PyArrayObject *, int, float)",
    "KLMassDriftConstruct": "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyArrayObject *, PyArrayObject *, "
                            "int, float, int __pyx_skip_dispatch)",
    "KLMassDrift": "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyObject *, PyObject *, PyObject *, "
                   "PyObject *, int, float, int __pyx_skip_dispatch)",
}

SPLIT_OR_PAIRS = "PyArrayObject *(int, int)"  # every function of apportion and partnering
ARRAY_FACTORY = "PyArrayObject *(PyObject *)"  # the factories of utils
