/*
 * Carries a module through its initialisation in separate steps, each returning false with an
 * exception set when it fails. create_module must come before the steps that use the module object
 * or the stored builtins. The caller ends with finish, which hands over the module, or with fail,
 * which records a traceback entry, undoes the registration and returns null. Shared objects are
 * kept in one process-wide ModuleState that outlives the ModuleInit.
 */
#include "common/module_init.hpp"

#include "common/type_sizes.hpp"

namespace massdrift::common {

namespace {

// sys.modules[name] as a borrowed reference, or null when absent; -1 when the
// look-up itself raised.
int module_table_entry(const char *name, PyObject **found) {
    Ref key = Ref::steal(PyUnicode_FromString(name));
    if (!key)
        return -1;
    *found = PyDict_GetItemWithError(PyImport_GetModuleDict(), key.get());
    // A null result alone does not say whether the name is absent or the look-up failed; the error
    // indicator does.
    return *found || !PyErr_Occurred() ? 0 : -1;
}

}  // namespace

ModuleState &module_state() noexcept {
    static ModuleState state;
    return state;
}

ModuleInit::ModuleInit(PyModuleDef *definition, const char *source_file) noexcept
    : definition_(definition), source_file_(source_file) {}

bool ModuleInit::check_version() { return check_interpreter_version(definition_->m_name) == 0; }

bool ModuleInit::create_module() {
    ModuleState &state = module_state();
    state.empty_tuple.set(Ref::steal(PyTuple_New(0)));
    state.empty_bytes.set(Ref::steal(PyBytes_FromStringAndSize("", 0)));
    if (!state.empty_tuple.get() || !state.empty_bytes.get())
        return false;
    module_ = Ref::steal(PyModule_Create2(definition_, PYTHON_API_VERSION));
    if (!module_)
        return false;
    // From here on fail can add a traceback entry, since that needs the module's dictionary as
    // globals.
    state.module_dict.set(Ref::borrow(PyModule_GetDict(module_.get())));
    set_traceback_globals(state.module_dict.get());
    state.builtins.set(Ref::borrow(PyImport_AddModule("builtins")));
    if (!state.builtins.get())
        return false;
    return PyObject_SetAttrString(module_.get(), "__builtins__", state.builtins.get()) == 0;
}

bool ModuleInit::intern_names(const InternedName *names, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        PyObject *name = PyUnicode_InternFromString(names[i].text);
        if (!name)
            return false;
        // The slot owns its string; a value left by an earlier attempt is released rather than
        // leaked.
        Py_XSETREF(*names[i].slot, name);
    }
    return true;
}

bool ModuleInit::apply_main_flag(int is_main) {
    if (!is_main)
        return true;
    Ref main_name = Ref::steal(PyUnicode_FromString("__main__"));
    return main_name && PyObject_SetAttrString(module_.get(), "__name__", main_name.get()) == 0;
}

bool ModuleInit::register_module() {
    PyObject *existing = nullptr;
    if (module_table_entry(definition_->m_name, &existing) < 0)
        return false;
    // An existing entry is left alone and registered_ stays false, so fail will not remove an
    // entry that this object did not make.
    if (existing)
        return true;
    if (PyDict_SetItemString(PyImport_GetModuleDict(), definition_->m_name, module_.get()) < 0)
        return false;
    registered_ = true;
    return true;
}

bool ModuleInit::look_up_builtins() {
    for (const char *name : {"range", "ValueError", "RuntimeError", "ImportError"}) {
        // Only the presence of the name matters; the reference is dropped at once.
        Ref found = Ref::steal(PyObject_GetAttrString(module_state().builtins.get(), name));
        if (found)
            continue;
        // A missing attribute becomes a NameError, as for an undefined name in Python code; other
        // exceptions pass through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError))
            return false;
        PyErr_Clear();
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        return false;
    }
    return true;
}

bool ModuleInit::check_types() {
    int index = 0;
    for (const CheckedType &checked : checked_types) {
        Ref type = Ref::steal(import_checked_type(checked.module_name, checked.type_name, checked.smallest, checked.largest));
        if (!type) {
            failure_file_ = checked.failure_file;
            failure_line_ = checked.failure_line;
            return false;
        }
        // The index advances for each checked type, so ndarray_check_index must match the position
        // of ndarray in checked_types.
        if (index++ == ndarray_check_index)
            module_state().ndarray_type.set(std::move(type));
    }
    return true;
}

bool ModuleInit::set_test_dict() {
    Ref test = Ref::steal(PyDict_New());
    return test && PyObject_SetAttrString(module_.get(), "__test__", test.get()) == 0;
}

PyObject *ModuleInit::finish() noexcept { return module_.release(); }

PyObject *ModuleInit::fail() noexcept {
    // Without a module there is nothing to undo; the caller still needs an exception, so one is
    // supplied if none is pending.
    if (!module_) {
        if (!PyErr_Occurred())
            PyErr_Format(PyExc_ImportError, "init %s", definition_->m_name);
        return nullptr;
    }
    if (module_state().module_dict.get()) {
        char entry[128];
        PyOS_snprintf(entry, sizeof(entry), "init %s", definition_->m_name);
        add_traceback_entry(entry, failure_line_, failure_file_ ? failure_file_ : source_file_);
    }
    if (registered_) {
        // Our own entry only: a retried import then starts afresh.
        PendingError pending;
        PyObject *existing = nullptr;
        if (module_table_entry(definition_->m_name, &existing) == 0 && existing == module_.get())
            PyDict_DelItemString(PyImport_GetModuleDict(), definition_->m_name);
        PyErr_Clear();
    }
    module_.reset();
    return nullptr;
}

}  // namespace massdrift::common
