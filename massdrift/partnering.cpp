// partnering: skeleton.
#include "common/capi_protocol.hpp"
#include "common/module_init.hpp"

namespace {

using massdrift_common::ModuleInit;
using massdrift_common::Ref;

constexpr const char *source_file = "massdrift/partnering";

PyModuleDef partnering_module = {
    PyModuleDef_HEAD_INIT, "partnering", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_partnering(void) {
    return massdrift_common::guarded_init([]() -> PyObject * {
        ModuleInit init(&partnering_module, source_file);
        if (!init.check_version() || !init.create_module() || !init.register_module() || !init.look_up_builtins() ||
            !init.check_types() || !init.set_test_dict())
            return init.fail();
        return init.finish();
    });
}
