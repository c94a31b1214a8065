// The C type texts under which functions and variables are published in a
// module's __pyx_capi__ table. Importers compare them byte for byte, so every
// exporter and importer takes them from here.
#pragma once

namespace massdrift::common {

// Variables: the C type alone.
inline constexpr const char float_signature[] = "float";
inline constexpr const char int_signature[] = "int";
inline constexpr const char object_signature[] = "PyObject *";

// The pair kernels of massdrift.
inline constexpr const char residual_signature[] = "float (float, float, float, float)";
inline constexpr const char derivative_signature[] = "float (float, float, float)";
inline constexpr const char lower_bound_signature[] = "float (float, float, float)";
inline constexpr const char rootfinder_signature[] = "float (float, float, float, int, float)";

// The builder and the two entry points of massdrift.
inline constexpr const char builder_signature[] =
    "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyArrayObject *, PyArrayObject *, int, float)";
inline constexpr const char construct_signature[] =
    "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyArrayObject *, PyArrayObject *, int, float, "
    "int __pyx_skip_dispatch)";
inline constexpr const char drift_signature[] =
    "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyObject *, PyObject *, PyObject *, PyObject *, int, float, "
    "int __pyx_skip_dispatch)";

// The split and pair-drawing functions of apportion and partnering.
inline constexpr const char split_or_pairs_signature[] = "PyArrayObject *(int, int)";

// The array factories of utils.
inline constexpr const char array_factory_signature[] = "PyArrayObject *(PyObject *)";

}  // namespace massdrift::common
