// apportion: skeleton.
#include "common/capi_protocol.hpp"
#include "common/module_init.hpp"

namespace {

using massdrift_common::ModuleInit;
using massdrift_common::Ref;

constexpr const char *source_file = "massdrift/apportion";

PyModuleDef apportion_module = {
    PyModuleDef_HEAD_INIT, "apportion", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_apportion(void) {
    return massdrift_common::guarded_init([]() -> PyObject * {
        ModuleInit init(&apportion_module, source_file);
        if (!init.check_version() || !init.create_module() || !init.register_module() || !init.look_up_builtins() ||
            !init.check_types() || !init.set_test_dict())
            return init.fail();
        return init.finish();
    });
}
