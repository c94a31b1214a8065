// Module-level operations shared by every module: imports, checked type
// imports, traceback entries, unraisable reports and the process-wide state
// they rely on. Each module links its own copy, so the state is per module.
#pragma once

#include "common/owned_ref.hpp"
#include "common/python_compat.hpp"

namespace massdrift::common {

// A process-wide reference that is never released at process exit (the
// interpreter is gone by then); replacing it releases the old object.
class GlobalRef {
public:
    PyObject *get() const noexcept { return obj_; }
    void set(Ref value) noexcept {
        PyObject *old = obj_;
        obj_ = value.release();
        Py_XDECREF(old);
    }
    void clear() noexcept { set(Ref()); }

private:
    PyObject *obj_ = nullptr;
};

// Keeps the pending exception aside while other API calls run, and puts it
// back when it goes out of scope.
class PendingError {
public:
    PendingError() noexcept;
    PendingError(const PendingError &) = delete;
    PendingError &operator=(const PendingError &) = delete;
    ~PendingError();
    bool empty() const noexcept;

private:
    RaisedException raised_;
};

// The module's dictionary: the globals of every traceback frame it creates.
void set_traceback_globals(PyObject *module_dict) noexcept;

// New reference to the module imported by absolute name, or null.
PyObject *capi_import_module(const char *name);

// New reference to module_name.type_name once its basic size is checked: below
// `smallest` it is refused (ValueError), above `largest` it is accepted with a
// RuntimeWarning. Null with an exception set otherwise.
PyObject *import_checked_type(const char *module_name, const char *type_name, Py_ssize_t smallest,
                              Py_ssize_t largest);
inline PyObject *import_checked_type(const char *module_name, const char *type_name, Py_ssize_t expected_size) {
    return import_checked_type(module_name, type_name, expected_size, expected_size);
}

// Adds one entry to the pending exception's traceback; no entry when there is
// nothing pending or the entry cannot be made.
void add_traceback_entry(const char *function_name, int line, const char *file_name) noexcept;

// Prints the pending exception, hands it to sys.unraisablehook under
// function_name and leaves nothing pending.
void report_unraisable(const char *function_name) noexcept;

// A float division by zero in C code that cannot raise: ZeroDivisionError
// "float division", reported unraisable under function_name. The pair
// kernels' zero-divisor hook of the modules that publish or test them.
void report_zero_division(const char *function_name) noexcept;

// Warns (RuntimeWarning) when build-time and run-time versions differ in the
// major version or the first digit of the minor; -1 when the warning raised.
int check_interpreter_version(const char *module_name);
int check_version_texts(const char *build_version, const char *runtime_version, const char *module_name);

}  // namespace massdrift::common
