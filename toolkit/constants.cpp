// Stand-in for the toolkit's `constants`: method identifiers and the two
// numeric constants, as C-level variables in __pyx_capi__.
#include "common/capsule_signatures.hpp"
#include "toolkit/publish.hpp"

namespace massdrift::toolkit {
namespace {

using common::ModuleInit;
using common::Ref;

// Initialises a Python extension module of named method strings and two numbers, each readable
// from Python as an attribute and from other extension modules as a C variable. Loading creates
// the module, publishes the numbers, then the strings and the tuples built from them, and stops at
// the first failure. What gets exported is the address of each variable, so the variables need
// static storage.
float DELTA_LB = -20.0f;
int MAX_SPLIT_ATTEMPTS = 100;
PyObject *APPORTION_EQUAL = nullptr;
PyObject *DIVERG_RANDOM_SPLITTING_UNIFORM = nullptr;
PyObject *DIVERG_RANDOM_SPLITTING_DIRICHLET = nullptr;
PyObject *APPORTION_METHODS = nullptr;
PyObject *PARTNERING_EQUAL = nullptr;
PyObject *PARTNERING_UNIFORM = nullptr;
PyObject *PARTNERING_DIRICHLET = nullptr;
PyObject *PARTNERING_METHODS = nullptr;

PyModuleDef constants_module = common::module_definition(
    "constants", "Method identifiers and numeric constants of the Mass Drift toolkit.", nullptr);

bool publish_numbers(PyObject *module) {
    using common::capi_export_variable;
    // The attribute is a Python object made from the value at load time, while the export passes
    // the variable's address. A later write to the C variable would not change the attribute.
    Ref delta_lb = Ref::steal(PyFloat_FromDouble(DELTA_LB));
    Ref max_split_attempts = Ref::steal(PyLong_FromLong(MAX_SPLIT_ATTEMPTS));
    return delta_lb && max_split_attempts && PyObject_SetAttrString(module, "DELTA_LB", delta_lb.get()) == 0 &&
           PyObject_SetAttrString(module, "MAX_SPLIT_ATTEMPTS", max_split_attempts.get()) == 0 &&
           capi_export_variable(module, "DELTA_LB", &DELTA_LB, common::float_signature) == 0 &&
           capi_export_variable(module, "MAX_SPLIT_ATTEMPTS", &MAX_SPLIT_ATTEMPTS, common::int_signature) == 0;
}

bool publish_identifiers(PyObject *module) {
    // Holds slot addresses, not objects: the slots can still be null when this table is set up,
    // and publish_tuple reads through them only when it runs.
    static PyObject **const apportion_methods[] = {&APPORTION_EQUAL, &DIVERG_RANDOM_SPLITTING_UNIFORM,
                                                   &DIVERG_RANDOM_SPLITTING_DIRICHLET};
    static PyObject **const partnering_methods[] = {&PARTNERING_EQUAL, &PARTNERING_UNIFORM, &PARTNERING_DIRICHLET};
    // Strings go before the tuple that gathers them, because publish_tuple takes a reference to
    // each member without a null check. Interning gives both "equal" slots the same object, so
    // PARTNERING_EQUAL and APPORTION_EQUAL are identical, not merely equal.
    return publish_str(module, "PARTNERING_EQUAL", &PARTNERING_EQUAL, "equal") &&
           publish_str(module, "PARTNERING_UNIFORM", &PARTNERING_UNIFORM, "uniform") &&
           publish_str(module, "PARTNERING_DIRICHLET", &PARTNERING_DIRICHLET, "dirichlet") &&
           publish_tuple(module, "PARTNERING_METHODS", &PARTNERING_METHODS, partnering_methods) &&
           publish_str(module, "APPORTION_EQUAL", &APPORTION_EQUAL, "equal") &&
           publish_str(module, "DIVERG_RANDOM_SPLITTING_UNIFORM", &DIVERG_RANDOM_SPLITTING_UNIFORM, "uniform") &&
           publish_str(module, "DIVERG_RANDOM_SPLITTING_DIRICHLET", &DIVERG_RANDOM_SPLITTING_DIRICHLET,
                       "dirichlet") &&
           publish_tuple(module, "APPORTION_METHODS", &APPORTION_METHODS, apportion_methods);
}

}  // namespace
}  // namespace massdrift::toolkit

PyMODINIT_FUNC PyInit_constants(void) {
    using namespace massdrift::toolkit;
    return massdrift::common::exception_barrier([]() -> PyObject * {
        ModuleInit init(&constants_module, "toolkit/constants");
        if (!init.create_module() || !publish_numbers(init.module()) || !publish_identifiers(init.module()))
            return init.fail();
        return init.finish();
    });
}
