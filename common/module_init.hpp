// The initialisation skeleton shared by the modules: version check, module
// creation, registration, built-in look-ups, type checks, `__test__`, and
// one failure exit.
#pragma once

#include "common/barrier.hpp"
#include "common/module_ops.hpp"

namespace massdrift::common {

// The definition of a single-phase module with process-wide state (m_size
// -1: initialised once per process) and no slots or GC hooks.
inline PyModuleDef module_definition(const char *name, const char *doc, PyMethodDef *methods) {
    return PyModuleDef{
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = -1,
        .m_methods = methods,
        .m_slots = nullptr,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
}

struct InternedName {
    PyObject **slot;
    const char *text;
};

// Process-wide state every module keeps after its initialisation.
struct ModuleState {
    GlobalRef module_dict;
    GlobalRef builtins;
    GlobalRef empty_tuple;
    GlobalRef empty_bytes;
    GlobalRef ndarray_type;
};

ModuleState &module_state() noexcept;

inline PyTypeObject *ndarray_type() noexcept {
    return reinterpret_cast<PyTypeObject *>(module_state().ndarray_type.get());
}

class ModuleInit {
public:
    ModuleInit(PyModuleDef *definition, const char *source_file) noexcept;
    ModuleInit(const ModuleInit &) = delete;
    ModuleInit &operator=(const ModuleInit &) = delete;

    PyObject *module() const noexcept { return module_.get(); }

    bool check_version();
    // Shared tuple and bytes, the module object, its dictionary and __builtins__.
    bool create_module();
    bool intern_names(const InternedName *names, size_t count);
    // __name__ becomes "__main__" when an embedding host asked for it.
    bool apply_main_flag(int is_main);
    // Entered in sys.modules unless an entry of that name exists; a failed
    // initialisation takes its own entry out again.
    bool register_module();
    bool look_up_builtins();
    // The six type checks; numpy's ndarray type is kept.
    bool check_types();
    bool set_test_dict();

    PyObject *finish() noexcept;
    PyObject *fail() noexcept;

private:
    PyModuleDef *definition_;
    const char *source_file_;
    Ref module_;
    bool registered_ = false;
    const char *failure_file_ = nullptr;
    int failure_line_ = 1;
};

}  // namespace massdrift::common
