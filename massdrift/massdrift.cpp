// massdrift: the pair kernels, the perturbation builder and the two Python
// entry points KLMassDriftConstruct and KLMassDrift.
#include "common/arguments.hpp"
#include "common/capi_protocol.hpp"
#include "common/module_init.hpp"

namespace {

using massdrift_common::ModuleInit;
using massdrift_common::Ref;

constexpr const char *source_file = "massdrift/massdrift";

PyMethodDef massdrift_methods[] = {{nullptr, nullptr, 0, nullptr}};

PyModuleDef massdrift_module = {
    PyModuleDef_HEAD_INIT, "massdrift", nullptr, -1, massdrift_methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

// Set by an embedding host that runs this module as its main module.
extern "C" {
__attribute__((visibility("default"))) int massdrift_module_is_main = 0;
}

PyMODINIT_FUNC PyInit_massdrift(void) {
    return massdrift_common::guarded_init([]() -> PyObject * {
        ModuleInit init(&massdrift_module, source_file);
        if (!init.check_version() || !init.create_module() || !init.apply_main_flag(massdrift_module_is_main) ||
            !init.register_module() || !init.look_up_builtins() || !init.check_types() || !init.set_test_dict())
            return init.fail();
        return init.finish();
    });
}
