// The C type texts under which functions and variables are published in a
// module's __pyx_capi__ table. Importers compare them byte for byte, so every
// exporter and importer takes them from here.
#pragma once

namespace massdrift_signatures {

// Variables: the C type alone.
inline constexpr const char float_variable[] = "float";
inline constexpr const char int_variable[] = "int";
inline constexpr const char object_variable[] = "PyObject *";

// The pair kernels of massdrift.
inline constexpr const char residual[] = "float (float, float, float, float)";
inline constexpr const char derivative[] = "float (float, float, float)";
inline constexpr const char lower_bound[] = "float (float, float, float)";
inline constexpr const char rootfinder[] = "float (float, float, float, int, float)";

// The builder and the two entry points of massdrift.
inline constexpr const char builder[] =
    "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyArrayObject *, PyArrayObject *, int, float)";
inline constexpr const char construct[] =
    "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyArrayObject *, PyArrayObject *, int, float, "
    "int __pyx_skip_dispatch)";
inline constexpr const char drift[] =
    "PyArrayObject *(PyArrayObject *, PyArrayObject *, PyObject *, PyObject *, PyObject *, PyObject *, int, float, "
    "int __pyx_skip_dispatch)";

// The split and pair-drawing functions of apportion and partnering.
inline constexpr const char split_or_pairs[] = "PyArrayObject *(int, int)";

// The array factories of utils.
inline constexpr const char array_factory[] = "PyArrayObject *(PyObject *)";

}  // namespace massdrift_signatures
