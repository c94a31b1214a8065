// massdrift_api._core: the compiled row work of the front door's double
// precision. The front door validates and draws; this module reads the
// arrays through the buffer protocol, releases the interpreter lock and
// writes the result into the output array it is handed.
#include "common/barrier.hpp"
#include "solver/double_rows.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <vector>

namespace {

using massdrift::solver::Matrix;
using massdrift::solver::RowReport;
using massdrift::solver::RowsProblem;
using massdrift::common::Ref;

// One buffer view, released with its owner.
class Buffer {
public:
    Buffer() noexcept = default;
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    ~Buffer() {
        if (held_)
            PyBuffer_Release(&view_);
    }

    // A native float64 ("d") or int64 ("l"/"q") array of `ndim` dimensions.
    bool take(PyObject *obj, const char *name, int ndim, bool integer, bool writable) {
        const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) != 0)
            return false;
        held_ = true;
        const char *format = view_.format ? view_.format : "B";
        if (format[0] == '=' || format[0] == '@')
            ++format;
        const bool kind_ok = integer ? (std::strcmp(format, "l") == 0 || std::strcmp(format, "q") == 0)
                                     : std::strcmp(format, "d") == 0;
        if (!kind_ok || view_.itemsize != 8 || view_.ndim != ndim) {
            PyErr_Format(PyExc_TypeError, "%s must be a %d-dimensional array of native %s", name, ndim,
                         integer ? "int64" : "float64");
            return false;
        }
        // The row work reads elements in place; the Python side copies a
        // misaligned array (a block from a byte buffer, say) first.
        bool aligned = reinterpret_cast<std::uintptr_t>(view_.buf) % 8 == 0;
        for (int axis = 0; axis < ndim; ++axis)
            aligned = aligned && view_.strides[axis] % 8 == 0;
        if (!aligned) {
            PyErr_Format(PyExc_TypeError, "%s must be aligned to its elements", name);
            return false;
        }
        return true;
    }

    Py_ssize_t shape(int axis) const noexcept { return view_.shape[axis]; }
    std::int64_t stride(int axis) const noexcept { return view_.strides[axis] / 8; }
    template <class T>
    T *data() const noexcept { return static_cast<T *>(view_.buf); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

constexpr const char perturb_rows_doc[] =
    "perturb_rows(prob, target, shares, cols, out, workers, check)\n--\n\n"
    "Writes each row of prob, moved to its target, into out (rows x columns,\n"
    "C order); cols holds each row's pairs flat (pair k is columns 2k, 2k + 1),\n"
    "target one value per row or a single one (stride 0).\n"
    "Returns ([(row, outcome, capacity), ...], refused, doubtful): the rows that\n"
    "did not reach their target (outcome 1 a target beyond what the row's pairs\n"
    "carry, 2 a row that its corrections did not bring within tolerance);\n"
    "whether a row was refused by the input checks (with check: an entry, target\n"
    "or share out of its range, pairs sharing a column; always: a column number\n"
    "out of range) and left unsolved; whether a row's sum lies near or beyond\n"
    "the tolerance.";

PyObject *perturb_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        if (nargs != 7) {
            PyErr_Format(PyExc_TypeError, "perturb_rows() takes 7 arguments (%zd given)", nargs);
            return nullptr;
        }
        Buffer prob, target, shares, cols, out;
        if (!prob.take(args[0], "prob", 2, false, false) || !target.take(args[1], "target", 1, false, false) ||
            !shares.take(args[2], "shares", 2, false, false) || !cols.take(args[3], "cols", 2, true, false) ||
            !out.take(args[4], "out", 2, false, true))
            return nullptr;
        const long workers = PyLong_AsLong(args[5]);
        if (workers == -1 && PyErr_Occurred())
            return nullptr;
        const int check = PyObject_IsTrue(args[6]);
        if (check < 0)
            return nullptr;
        const Py_ssize_t rows = prob.shape(0), columns = prob.shape(1);
        const Py_ssize_t pairs = cols.shape(1) / 2;
        if (workers < 1 || (target.shape(0) != rows && target.shape(0) != 1) || shares.shape(0) != rows ||
            shares.shape(1) != pairs || cols.shape(0) != rows || cols.shape(1) != 2 * pairs || out.shape(0) != rows ||
            out.shape(1) != columns || out.stride(1) != 1 || out.stride(0) != columns) {
            PyErr_SetString(PyExc_ValueError, "perturb_rows: inconsistent shapes or workers");
            return nullptr;
        }
        RowsProblem problem;
        problem.rows = rows;
        problem.columns = columns;
        problem.pairs = pairs;
        problem.prob = Matrix<double>{prob.data<double>(), prob.stride(0), prob.stride(1)};
        problem.target = target.data<double>();
        problem.target_stride = target.shape(0) == rows ? target.stride(0) : 0;
        problem.shares = Matrix<double>{shares.data<double>(), shares.stride(0), shares.stride(1)};
        problem.cols = Matrix<std::int64_t>{cols.data<std::int64_t>(), cols.stride(0), cols.stride(1)};
        problem.check_inputs = check != 0;
        double *result = out.data<double>();

        std::vector<RowReport> reports;
        massdrift::solver::InputFaults faults;
        std::exception_ptr failure;
        Py_BEGIN_ALLOW_THREADS
        try {
            reports = massdrift::solver::perturb_rows(problem, result, static_cast<int>(workers), &faults);
        } catch (...) {
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (failure)
            std::rethrow_exception(failure);
        Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(reports.size())));
        if (!list)
            return nullptr;
        for (std::size_t k = 0; k < reports.size(); ++k) {
            const RowReport &report = reports[k];
            PyObject *item = Py_BuildValue("(Lid)", static_cast<long long>(report.row),
                                           static_cast<int>(report.outcome), report.capacity);
            if (!item)
                return nullptr;
            PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
        }
        return Py_BuildValue("(OOO)", list.get(), faults.refused ? Py_True : Py_False,
                             faults.doubtful_sum ? Py_True : Py_False);
    });
}

constexpr const char pair_fault_doc[] =
    "pair_fault(cols, columns)\n--\n\n"
    "(flat index of the first column number outside [0, columns) or None,\n"
    " the first row whose pairs share a column or None) for cols (rows x 2 pairs).";

PyObject *none_or(std::int64_t value) {
    return value < 0 ? Py_NewRef(Py_None) : PyLong_FromLongLong(value);
}

PyObject *pair_fault(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        if (nargs != 2) {
            PyErr_Format(PyExc_TypeError, "pair_fault() takes 2 arguments (%zd given)", nargs);
            return nullptr;
        }
        Buffer cols;
        if (!cols.take(args[0], "cols", 2, true, false))
            return nullptr;
        const long long columns = PyLong_AsLongLong(args[1]);
        if (columns == -1 && PyErr_Occurred())
            return nullptr;
        const Matrix<std::int64_t> view{cols.data<std::int64_t>(), cols.stride(0), cols.stride(1)};
        massdrift::solver::PairFault fault;
        std::exception_ptr failure;
        Py_BEGIN_ALLOW_THREADS
        try {
            fault = massdrift::solver::find_pair_fault(view, cols.shape(0), cols.shape(1), columns);
        } catch (...) {
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (failure)
            std::rethrow_exception(failure);
        Ref first = Ref::steal(none_or(fault.out_of_range));
        Ref second = first ? Ref::steal(none_or(fault.shared_row)) : Ref();
        return second ? PyTuple_Pack(2, first.get(), second.get()) : nullptr;
    });
}

PyMethodDef core_methods[] = {
    {"pair_fault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pair_fault)), METH_FASTCALL,
     pair_fault_doc},
    {"perturb_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(perturb_rows)), METH_FASTCALL,
     perturb_rows_doc},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot core_slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef core_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "massdrift_api._core",
    .m_doc = "The front door's compiled double-precision row work.",
    .m_size = 0,
    .m_methods = core_methods,
    .m_slots = core_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&core_module); }
