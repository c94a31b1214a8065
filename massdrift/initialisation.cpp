// Initialisation of the massdrift module: the version and type checks, the
// export table, and the binding of constants, errors, apportion and partnering.
#include "common/barrier.hpp"
#include "common/capi_protocol.hpp"
#include "common/capsule_signatures.hpp"
#include "common/module_init.hpp"
#include "massdrift/capi_functions.hpp"
#include "massdrift/module_state.hpp"
#include "massdrift/python_entries.hpp"
#include "solver/pair_equation.hpp"

#include <iterator>

namespace massdrift::module {
namespace {

using common::ModuleInit;
using common::Ref;

PyModuleDef massdrift_module = common::module_definition("massdrift", nullptr, methods);

// The table holds functions of several C types, so each address is kept untyped and the signature
// text is what is left to tell them apart. A changed C signature needs its text changed too, since
// the compiler does not compare the two.
struct ExportEntry {
    const char *name;
    void *address;
    const char *signature;
};

template <class Function>
ExportEntry exported(const char *name, Function *address, const char *signature) {
    // Taking the address as Function * lets the template deduce each function's own type, so
    // export_functions needs no casts in its table.
    return ExportEntry{name, reinterpret_cast<void *>(address), signature};
}

// The export table, in its published order.
bool export_functions(PyObject *module) {
    const ExportEntry entries[] = {
        exported("_f", &solver::_f, common::residual_signature),
        exported("_df", &solver::_df, common::derivative_signature),
        exported("_delta_lower_bound", &solver::_delta_lower_bound, common::lower_bound_signature),
        exported("_rootfinder", &solver::_rootfinder, common::rootfinder_signature),
        exported("_klmassdrift", &_klmassdrift, common::builder_signature),
        exported("KLMassDriftConstruct", &KLMassDriftConstruct, common::construct_signature),
        exported("KLMassDrift", &KLMassDrift, common::drift_signature),
    };
    // The loop stops at the first refusal, with the entries before it already published on the
    // module. PyInit_massdrift then takes its init.fail() path.
    for (const ExportEntry &entry : entries)
        if (common::capi_export_pointer(module, entry.name, entry.address, entry.signature) < 0)
            return false;
    return true;
}

// One row of a sibling's bindings: a name, its signature and the slot that
// receives the address.
struct Binding {
    // The address is written through slot, whose real type is erased here, so signature must
    // describe what the slot will point to. For DELTA_LB the slot is the address of a float
    // pointer and the signature is float_signature.
    const char *name;
    const char *signature;
    void **slot;
    const char *kind;  // "variable" or "function", for the messages
};

template <class T>
Binding variable(const char *name, const char *signature, T **slot) {
    return Binding{name, signature, reinterpret_cast<void **>(slot), "variable"};
}

Binding function(const char *name, ArrayFactory **slot) {
    // The factories share one C type, so one signature serves the six rows of apportion and
    // partnering. A factory with other parameters would need a signature of its own.
    return Binding{name, common::split_or_pairs_signature, reinterpret_cast<void **>(slot), "function"};
}

// Each module is imported by absolute name, its rows bound in order, and the
// module released once they are.
bool bind_siblings() {
    using common::float_signature;
    using common::int_signature;
    using common::object_signature;
    const Binding constants[] = {
        variable("DELTA_LB", float_signature, &sibling.DELTA_LB),
        variable("MAX_SPLIT_ATTEMPTS", int_signature, &sibling.MAX_SPLIT_ATTEMPTS),
        variable("PARTNERING_EQUAL", object_signature, &sibling.PARTNERING_EQUAL),
        variable("PARTNERING_UNIFORM", object_signature, &sibling.PARTNERING_UNIFORM),
        variable("PARTNERING_DIRICHLET", object_signature, &sibling.PARTNERING_DIRICHLET),
        variable("PARTNERING_METHODS", object_signature, &sibling.PARTNERING_METHODS),
        variable("APPORTION_EQUAL", object_signature, &sibling.APPORTION_EQUAL),
        variable("DIVERG_RANDOM_SPLITTING_UNIFORM", object_signature, &sibling.DIVERG_RANDOM_SPLITTING_UNIFORM),
        variable("DIVERG_RANDOM_SPLITTING_DIRICHLET", object_signature, &sibling.DIVERG_RANDOM_SPLITTING_DIRICHLET),
        variable("APPORTION_METHODS", object_signature, &sibling.APPORTION_METHODS),
    };
    const Binding errors[] = {
        variable("ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT", object_signature,
                 &sibling.ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT),
        variable("ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT", object_signature,
                 &sibling.ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT),
        variable("ERR_MSG_UNKOWN_APPORTION_METHOD", object_signature, &sibling.ERR_MSG_UNKOWN_APPORTION_METHOD),
        variable("ERR_MSG_UNKOWN_PARTNERING_METHOD", object_signature, &sibling.ERR_MSG_UNKOWN_PARTNERING_METHOD),
        variable("ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX", object_signature,
                 &sibling.ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX),
        variable("ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT", object_signature,
                 &sibling.ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT),
    };
    const Binding apportion[] = {
        function("_diverg_split_equal", &sibling._diverg_split_equal),
        function("_diverg_split_random_uniform", &sibling._diverg_split_random_uniform),
        function("_diverg_split_random_dirichlet", &sibling._diverg_split_random_dirichlet),
    };
    const Binding partnering[] = {
        function("_pair_sample_equal", &sibling._pair_sample_equal),
        function("_pair_sample_uniform", &sibling._pair_sample_uniform),
        function("_pair_sample_dirichlet", &sibling._pair_sample_dirichlet),
    };
    // The order of the rows is the order of the imports. A failing import or binding ends the
    // loop, so the slots of later rows and later modules keep the values they had.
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
        // The Ref lives for one pass of the outer loop, so the module reference is dropped after
        // its last row and also on the early return inside the inner loop.
        Ref module = Ref::steal(common::capi_import_module(entry.module));
        if (!module)
            return false;
        for (size_t i = 0; i < entry.count; ++i) {
            const Binding &row = entry.rows[i];
            if (common::capi_import_pointer(module.get(), row.name, row.signature, row.slot, row.kind) < 0)
                return false;
        }
    }
    return true;
}

bool create_integers() {
    // GenericAccess uses these two as the last index of a pair entry, [row, pair, 0] and [row,
    // pair, 1]. Both are set before either is tested, so a failed allocation of one shows as a
    // null get() in the return.
    int_zero.set(Ref::steal(PyLong_FromLong(0)));
    int_one.set(Ref::steal(PyLong_FromLong(1)));
    return int_zero.get() && int_one.get();
}

}  // namespace
}  // namespace massdrift::module

// Set by an embedding host that runs this module as its main module.
extern "C" {
__attribute__((visibility("default"))) int massdrift_module_is_main = 0;
}

PyMODINIT_FUNC PyInit_massdrift(void) {
    using namespace massdrift::module;
    // The published kernels report zero divisors from the moment they exist,
    // whether or not the rest of the initialisation succeeds.
    massdrift::solver::set_zero_division_hook(massdrift::common::report_zero_division);
    return massdrift::common::exception_barrier([]() -> PyObject * {
        ModuleInit init(&massdrift_module, source_file);
        // The || chain is the order of initialisation, and the first step that returns false skips
        // the rest. create_module comes before the steps that need init.module(). export_functions
        // runs before bind_siblings, so exported addresses can exist while the sibling slots are
        // still unset; the initialised flag below covers that interval.
        if (!init.check_version() || !init.create_module() ||
            !init.intern_names(interned_names, interned_name_count) ||
            !create_integers() || !init.apply_main_flag(massdrift_module_is_main) || !init.register_module() ||
            !init.look_up_builtins() || !export_functions(init.module()) || !init.check_types() || !bind_siblings() ||
            !init.set_test_dict())
            return init.fail();
        // Raised only after every step above has succeeded. An entry point that tests this flag
        // can then rely on the integers and the sibling slots being set.
        initialised = true;
        return init.finish();
    });
}
