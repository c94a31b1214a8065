// Initialisation of the massdrift module: the version and type checks, the
// export table, and the binding of constants, errors, apportion and partnering.
#include "common/barrier.hpp"
#include "common/capi_protocol.hpp"
#include "common/capsule_signatures.hpp"
#include "common/module_init.hpp"
#include "massdrift/capi_functions.hpp"
#include "massdrift/module_state.hpp"
#include "massdrift/pair_kernels.hpp"
#include "massdrift/python_entries.hpp"

#include <iterator>

namespace {

using massdrift_common::ModuleInit;
using massdrift_common::Ref;
using namespace massdrift_state;

PyModuleDef massdrift_module = massdrift_common::module_definition("massdrift", nullptr, massdrift_entries::methods);

struct ExportEntry {
    const char *name;
    void *address;
    const char *signature;
};

template <class Function>
ExportEntry exported(const char *name, Function *address, const char *signature) {
    return ExportEntry{name, reinterpret_cast<void *>(address), signature};
}

// The export table, in its published order.
bool export_functions(PyObject *module) {
    using namespace massdrift_kernels;
    using namespace massdrift_capi;
    namespace signature = massdrift_signatures;
    const ExportEntry entries[] = {
        exported("_f", &_f, signature::residual),
        exported("_df", &_df, signature::derivative),
        exported("_delta_lower_bound", &_delta_lower_bound, signature::lower_bound),
        exported("_rootfinder", &_rootfinder, signature::rootfinder),
        exported("_klmassdrift", &_klmassdrift, signature::builder),
        exported("KLMassDriftConstruct", &KLMassDriftConstruct, signature::construct),
        exported("KLMassDrift", &KLMassDrift, signature::drift),
    };
    for (const ExportEntry &entry : entries)
        if (massdrift_common::capi_export_pointer(module, entry.name, entry.address, entry.signature) < 0)
            return false;
    return true;
}

// One row of a sibling's bindings: a name, its signature and the slot that
// receives the address.
struct Binding {
    const char *name;
    const char *signature;
    void **slot;
    const char *kind;  // "variable" or "function", for the messages
};

template <class T>
Binding variable(const char *name, const char *signature, T **slot) {
    return Binding{name, signature, reinterpret_cast<void **>(slot), "variable"};
}

Binding function(const char *name, sibling::ArrayFactory **slot) {
    return Binding{name, massdrift_signatures::split_or_pairs, reinterpret_cast<void **>(slot), "function"};
}

// Each module is imported by absolute name, its rows bound in order, and the
// module released once they are.
bool bind_siblings() {
    using namespace sibling;
    using massdrift_signatures::float_variable;
    using massdrift_signatures::int_variable;
    using massdrift_signatures::object_variable;
    const Binding constants[] = {
        variable("DELTA_LB", float_variable, &DELTA_LB),
        variable("MAX_SPLIT_ATTEMPTS", int_variable, &MAX_SPLIT_ATTEMPTS),
        variable("PARTNERING_EQUAL", object_variable, &PARTNERING_EQUAL),
        variable("PARTNERING_UNIFORM", object_variable, &PARTNERING_UNIFORM),
        variable("PARTNERING_DIRICHLET", object_variable, &PARTNERING_DIRICHLET),
        variable("PARTNERING_METHODS", object_variable, &PARTNERING_METHODS),
        variable("APPORTION_EQUAL", object_variable, &APPORTION_EQUAL),
        variable("DIVERG_RANDOM_SPLITTING_UNIFORM", object_variable, &DIVERG_RANDOM_SPLITTING_UNIFORM),
        variable("DIVERG_RANDOM_SPLITTING_DIRICHLET", object_variable, &DIVERG_RANDOM_SPLITTING_DIRICHLET),
        variable("APPORTION_METHODS", object_variable, &APPORTION_METHODS),
    };
    const Binding errors[] = {
        variable("ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT", object_variable, &ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT),
        variable("ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT", object_variable,
                 &ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT),
        variable("ERR_MSG_UNKOWN_APPORTION_METHOD", object_variable, &ERR_MSG_UNKOWN_APPORTION_METHOD),
        variable("ERR_MSG_UNKOWN_PARTNERING_METHOD", object_variable, &ERR_MSG_UNKOWN_PARTNERING_METHOD),
        variable("ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX", object_variable, &ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX),
        variable("ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT", object_variable, &ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT),
    };
    const Binding apportion[] = {
        function("_diverg_split_equal", &_diverg_split_equal),
        function("_diverg_split_random_uniform", &_diverg_split_random_uniform),
        function("_diverg_split_random_dirichlet", &_diverg_split_random_dirichlet),
    };
    const Binding partnering[] = {
        function("_pair_sample_equal", &_pair_sample_equal),
        function("_pair_sample_uniform", &_pair_sample_uniform),
        function("_pair_sample_dirichlet", &_pair_sample_dirichlet),
    };
    const struct {
        const char *module;
        const Binding *rows;
        size_t count;
    } siblings[] = {
        {"constants", constants, std::size(constants)},
        {"errors", errors, std::size(errors)},
        {"apportion", apportion, std::size(apportion)},
        {"partnering", partnering, std::size(partnering)},
    };
    for (const auto &entry : siblings) {
        Ref module = Ref::steal(massdrift_common::capi_import_module(entry.module));
        if (!module)
            return false;
        for (size_t i = 0; i < entry.count; ++i) {
            const Binding &row = entry.rows[i];
            if (massdrift_common::capi_import_pointer(module.get(), row.name, row.signature, row.slot, row.kind) < 0)
                return false;
        }
    }
    return true;
}

bool create_integers() {
    int_zero.set(Ref::steal(PyLong_FromLong(0)));
    int_one.set(Ref::steal(PyLong_FromLong(1)));
    return int_zero.get() && int_one.get();
}

}  // namespace

// Set by an embedding host that runs this module as its main module.
extern "C" {
__attribute__((visibility("default"))) int massdrift_module_is_main = 0;
}

PyMODINIT_FUNC PyInit_massdrift(void) {
    return massdrift_common::exception_barrier([]() -> PyObject * {
        ModuleInit init(&massdrift_module, source_file);
        if (!init.check_version() || !init.create_module() ||
            !init.intern_names(interned_names, interned_name_count) ||
            !create_integers() || !init.apply_main_flag(massdrift_module_is_main) || !init.register_module() ||
            !init.look_up_builtins() || !export_functions(init.module()) || !init.check_types() || !bind_siblings() ||
            !init.set_test_dict())
            return init.fail();
        initialised = true;
        return init.finish();
    });
}
