/*
 * Gives the modules their shared run-time services: checked type imports, traceback entries for
 * C++ code, reports of exceptions that cannot be raised, and a version check. A traceback entry
 * needs a code object, taken from a process-wide cache sorted by line, and a frame whose globals
 * were stored earlier by set_traceback_globals. PendingError sets the current exception aside for
 * a scope, so that interpreter calls inside it start with a clear error state.
 */
#include "common/module_ops.hpp"

#include <frameobject.h>

#include <cstring>

namespace massdrift::common {

PendingError::PendingError() noexcept : raised_(fetch_exception()) {}

// Runs at the end of the scope, so errors raised inside it should be cleared before that point.
PendingError::~PendingError() { restore_exception(raised_); }

bool PendingError::empty() const noexcept { return exception_is_empty(raised_); }

namespace {

GlobalRef traceback_globals;

// Code objects for traceback entries, one per source line, sorted by line.
struct CachedCode {
    int line;
    PyCodeObject *code;
};

// Entries 0 to count - 1 are ordered by line with no line twice, and each holds its own reference
// to its code object. There is no eviction.
struct CodeCache {
    static constexpr Py_ssize_t growth = 64;
    CachedCode *entries = nullptr;
    Py_ssize_t count = 0;
    Py_ssize_t capacity = 0;

    // Index of the first entry whose line is not below `line`.
    Py_ssize_t lower_bound(int line) const noexcept {
        Py_ssize_t lo = 0, hi = count;
        while (lo < hi) {
            Py_ssize_t mid = lo + (hi - lo) / 2;
            if (entries[mid].line < line)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }

    bool grow() noexcept {
        if (count < capacity)
            return true;
        auto *bigger = static_cast<CachedCode *>(
            PyMem_Realloc(entries, static_cast<size_t>(capacity + growth) * sizeof(CachedCode)));
        // The old block is still valid after a failed reallocation, so the fields stay as they
        // were and the cache remains usable.
        if (!bigger)
            return false;
        entries = bigger;
        capacity += growth;
        return true;
    }
};

CodeCache code_cache;

bool code_matches(PyCodeObject *code, const char *function_name, const char *file_name) {
    // Lines are unique per module in practice; a clash gets a code object of its own.
    return PyUnicode_CompareWithASCIIString(code->co_name, function_name) == 0 &&
           PyUnicode_CompareWithASCIIString(code->co_filename, file_name) == 0;
}

// New reference to the code object for an entry, or null (error state untouched
// by the caller: it runs with the exception set aside).
PyCodeObject *code_for_entry(const char *function_name, int line, const char *file_name) {
    Py_ssize_t pos = code_cache.lower_bound(line);
    // The position may be the end of the array, so it is tested before the entry is read.
    bool line_cached = pos < code_cache.count && code_cache.entries[pos].line == line;
    if (line_cached && code_matches(code_cache.entries[pos].code, function_name, file_name)) {
        Py_INCREF(code_cache.entries[pos].code);
        return code_cache.entries[pos].code;
    }
    PyCodeObject *code = PyCode_NewEmpty(file_name, function_name, line);
    // A line already cached under another function or file keeps its entry, and the new object
    // goes to the caller uncached. Failing to grow likewise costs only the caching.
    if (!code || line_cached || !code_cache.grow())
        return code;
    std::memmove(code_cache.entries + pos + 1, code_cache.entries + pos,
                 static_cast<size_t>(code_cache.count - pos) * sizeof(CachedCode));
    // One reference for the cache, besides the one returned to the caller.
    Py_INCREF(code);
    code_cache.entries[pos] = CachedCode{line, code};
    ++code_cache.count;
    return code;
}

}  // namespace

void set_traceback_globals(PyObject *module_dict) noexcept { traceback_globals.set(Ref::borrow(module_dict)); }

PyObject *capi_import_module(const char *name) {
    Ref module_name = Ref::steal(PyUnicode_FromString(name));
    if (!module_name)
        return nullptr;
    // Returns the named module itself, also for a dotted name, not its top-level package.
    return PyImport_Import(module_name.get());
}

PyObject *import_checked_type(const char *module_name, const char *type_name, Py_ssize_t smallest,
                              Py_ssize_t largest) {
    Ref module = Ref::steal(capi_import_module(module_name));
    if (!module)
        return nullptr;
    Ref result = Ref::steal(PyObject_GetAttrString(module.get(), type_name));
    if (!result)
        return nullptr;
    if (!PyType_Check(result.get())) {
        PyErr_Format(PyExc_TypeError, "%.200s.%.200s is not a type object", module_name, type_name);
        return nullptr;
    }
    Py_ssize_t basic_size = reinterpret_cast<PyTypeObject *>(result.get())->tp_basicsize;
    // A type smaller than expected is an error, since fields read directly could lie outside the
    // object. A larger one only warns: with limits 80 and 96, a size of 72 fails, 88 passes and
    // 112 warns.
    if (basic_size < smallest) {
        PyErr_Format(PyExc_ValueError, "%.200s.%.200s has the wrong size, try recompiling. Expected %zd, got %zd",
                     module_name, type_name, basic_size, smallest);
        return nullptr;
    }
    if (basic_size > largest) {
        char warning[200];
        PyOS_snprintf(warning, sizeof(warning),
                      "%s.%s size changed, may indicate binary incompatibility. Expected %zd, got %zd", module_name,
                      type_name, basic_size, largest);
        // A null category means RuntimeWarning. The result is negative when warnings are raised as
        // errors, and the import then fails.
        if (PyErr_WarnEx(nullptr, warning, 0) < 0)
            return nullptr;
    }
    return result.release();
}

void add_traceback_entry(const char *function_name, int line, const char *file_name) noexcept {
    if (!PyErr_Occurred() || !traceback_globals.get())
        return;
    // Declared outside the block because the frame is needed after the exception has been put
    // back.
    Ref frame;
    {
        PendingError pending;
        Ref code = Ref::steal(reinterpret_cast<PyObject *>(code_for_entry(function_name, line, file_name)));
        if (code)
            frame = Ref::steal(reinterpret_cast<PyObject *>(PyFrame_New(
                PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()), traceback_globals.get(), nullptr)));
        // A failure to build the entry must not replace the exception being reported.
        PyErr_Clear();
    }
    // PyTraceBack_Here extends the traceback of the pending exception, so it must run after
    // PendingError has restored it.
    if (frame)
        PyTraceBack_Here(reinterpret_cast<PyFrameObject *>(frame.get()));
}

void report_unraisable(const char *function_name) noexcept {
    if (!PyErr_Occurred())
        return;
    // The interpreter's error printer takes one reference to the exception
    // (and records it in sys); the original then goes to the unraisable hook.
    RaisedException raised = fetch_exception();
    // The exception is restored twice below and each restore gives up a reference, so a second one
    // is taken first.
    retain_exception(raised);
    restore_exception(raised);
    PyErr_PrintEx(1);
    // Created while no exception is pending; if it fails, None is passed as the context instead.
    Ref context = Ref::steal(PyUnicode_FromString(function_name));
    restore_exception(raised);
    PyErr_WriteUnraisable(context ? context.get() : Py_None);
}

void report_zero_division(const char *function_name) noexcept {
    // The exception is set only to be reported at once, so the calling code continues with no
    // error pending.
    PyErr_SetString(PyExc_ZeroDivisionError, "float division");
    report_unraisable(function_name);
}

int check_version_texts(const char *build_version, const char *runtime_version, const char *module_name) {
    char runtime[4];
    PyOS_snprintf(runtime, sizeof(runtime), "%s", runtime_version);
    size_t build_length = std::strlen(build_version);
    size_t runtime_length = std::strlen(runtime);
    // Texts shorter than three characters yield a null character here, so no index passes the end.
    char build_third = build_length > 2 ? build_version[2] : '\0';
    char runtime_third = runtime_length > 2 ? runtime[2] : '\0';
    if (build_version[0] == runtime[0] && build_third == runtime_third)
        return 0;
    char message[200];
    PyOS_snprintf(message, sizeof(message), "compiletime version %s of module '%.100s' does not match runtime version %s",
                  build_version, module_name, runtime);
    // Returns 0 after an ordinary warning and -1 if warnings are raised as errors, which lets a
    // mismatch stop the initialisation.
    return PyErr_WarnEx(nullptr, message, 1);
}

int check_interpreter_version(const char *module_name) {
    char build[16];
    PyOS_snprintf(build, sizeof(build), "%d.%d", PY_MAJOR_VERSION, PY_MINOR_VERSION);
    return check_version_texts(build, Py_GetVersion(), module_name);
}

}  // namespace massdrift::common
