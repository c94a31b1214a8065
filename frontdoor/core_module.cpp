// massdrift_api._core: the compiled row work of the front door's double
// precision, and its draws. The front door validates; this module reads the
// arrays through the buffer protocol, releases the interpreter lock and
// writes the result into the output array it is handed (the draws: into a
// new array).
#include "common/barrier.hpp"
#include "frontdoor/float_text.hpp"
#include "solver/divergence_rows.hpp"
#include "solver/double_rows.hpp"
#include "solver/row_draws.hpp"

#include <cstdint>
#include <cstring>
#include <exception>
#include <type_traits>
#include <vector>

namespace {

using massdrift::solver::Matrix;
using massdrift::solver::RowReport;
using massdrift::solver::RowsProblem;
using massdrift::common::Ref;

// One buffer view, released with its owner.
class Buffer {
public:
    // An empty Buffer owns nothing, so destroying one that was not filled releases nothing.
    // perturb_rows depends on this: when shares or cols are to be drawn, it leaves their Buffer
    // untouched.
    Buffer() noexcept = default;
    // A copy would own the same Py_buffer, and the exporter would then see two releases for one
    // acquisition.
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    // PyBuffer_Release is a Python API call, so the owner must go out of scope with the
    // interpreter lock held. The entries below therefore keep their Buffers outside the lock-free
    // regions and let no C++ exception unwind through one.
    ~Buffer() {
        if (held_)
            PyBuffer_Release(&view_);
    }

    // A native float64 ("d") or int64 ("l"/"q") array of `ndim` dimensions.
    bool take(PyObject *obj, const char *name, int ndim, bool integer, bool writable) {
        // PyBUF_STRIDES admits non-contiguous arrays, which is why readers must go through
        // stride(). PyBUF_WRITABLE makes the exporter refuse a read-only array here, before an
        // output pointer to it is handed out.
        const int flags = PyBUF_STRIDES | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
        if (PyObject_GetBuffer(obj, &view_, flags) != 0)
            return false;
        // Ownership is recorded before the checks below, so a buffer that one of them refuses is
        // still released by the destructor.
        held_ = true;
        // In the buffer protocol a null format means unsigned bytes. Reading it as "B" lets it
        // fail the comparison below with the ordinary TypeError.
        const char *format = view_.format ? view_.format : "B";
        // Native prefixes are skipped, so "=d" is compared as "d". An explicit order such as ">d"
        // or "<d" keeps its first character, matches nothing and is refused.
        if (format[0] == '=' || format[0] == '@')
            ++format;
        const bool kind_ok = integer ? (std::strcmp(format, "l") == 0 || std::strcmp(format, "q") == 0)
                                     : std::strcmp(format, "d") == 0;
        // The item size is tested as well as the letter because a C long ("l") has 4 bytes on some
        // platforms, while the data is read as 64-bit integers.
        if (!kind_ok || view_.itemsize != 8 || view_.ndim != ndim) {
            PyErr_Format(PyExc_TypeError, "%s must be a %d-dimensional array of native %s", name, ndim,
                         integer ? "int64" : "float64");
            return false;
        }
        // The row work reads elements in place; the Python side copies a
        // misaligned array (a block from a byte buffer, say) first.
        bool aligned = reinterpret_cast<std::uintptr_t>(view_.buf) % 8 == 0;
        // Strides count bytes, so every axis has to be a multiple of 8 for each element to be
        // aligned. This also makes the division in stride() exact: 24 bytes become 3 elements, -8
        // become -1, and 12 is refused.
        for (int axis = 0; axis < ndim; ++axis)
            aligned = aligned && view_.strides[axis] % 8 == 0;
        if (!aligned) {
            PyErr_Format(PyExc_TypeError, "%s must be aligned to its elements", name);
            return false;
        }
        return true;
    }

    // Valid only after a successful take, and only for axes below the ndim given there; nothing is
    // checked here.
    Py_ssize_t shape(int axis) const noexcept { return view_.shape[axis]; }
    // The step along an axis in elements, not bytes, ready for indexing the pointer from data().
    // It may be zero or negative.
    std::int64_t stride(int axis) const noexcept { return view_.strides[axis] / 8; }
    // The type is not compared with what take accepted: the caller must name a matching 8-byte
    // type. The pointer lives no longer than this Buffer.
    template <class T>
    T *data() const noexcept { return static_cast<T *>(view_.buf); }

private:
    Py_buffer view_{};
    bool held_ = false;
};

// [(row, outcome, capacity), ...] for the rows that did not reach their target.
PyObject *report_list(const std::vector<RowReport> &reports) {
    // PyList_New leaves the slots null, and the Ref frees a partly filled list if an item cannot
    // be built.
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(reports.size())));
    if (!list)
        return nullptr;
    for (std::size_t k = 0; k < reports.size(); ++k) {
        const RowReport &report = reports[k];
        // The format must agree with the C types passed: L takes a long long, i an int, d a
        // double. The casts make that so whatever types the report uses for its row and outcome.
        PyObject *item = Py_BuildValue("(Lid)", static_cast<long long>(report.row), static_cast<int>(report.outcome),
                                       report.capacity);
        if (!item)
            return nullptr;
        // PyList_SET_ITEM takes over the reference to item, so it must not be released here as
        // well.
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), item);
    }
    return list.release();
}

// Declared ahead because perturb_rows parses its draws tuple with the same two helpers as the draw
// entries, which are defined further down.
bool draw_key(PyObject *word0, PyObject *word1, massdrift::solver::DrawKey &key);
bool split_argument(PyObject *name, massdrift::solver::SplitDraw &method);

// The opening "name(arguments)", "--" and blank line follow CPython's convention for built-ins:
// inspect.signature reads the first part and __doc__ shows the rest. The argument order given here
// has to stay in step with the args indices used in the function.
constexpr const char perturb_rows_doc[] =
    "perturb_rows(prob, target, shares, cols, out, workers, check, draws)\n--\n\n"
    "Writes each row of prob, moved to its target, into out (rows x columns,\n"
    "C order); cols holds each row's pairs flat (pair k is columns 2k, 2k + 1),\n"
    "target one value per row or a single one (stride 0). With draws = (key0,\n"
    "key1, split, drawn_order, first_row), shares None are drawn row by row as\n"
    "draw_shares draws them and cols None are each row's drawn order\n"
    "(drawn_order) or columns 0, 1, 2, ... (the rows numbered from first_row).\n"
    "Returns ([(row, outcome, capacity), ...], refused, doubtful): the rows that\n"
    "did not reach their target (outcome 1 a target beyond what the row's pairs\n"
    "carry, 2 a row that its corrections did not bring within tolerance);\n"
    "whether a row was refused by the input checks (with check: an entry, target\n"
    "or share out of its range, pairs sharing a column; always: a column number\n"
    "out of range) and left unsolved; whether a row's sum lies near or beyond\n"
    "the tolerance.";

// Parses everything under the lock first: the draws tuple, then the buffers, then the scalars and
// shapes. It next describes the arrays in a RowsProblem, runs the solver without the lock and
// turns its reports into Python objects. The arrays are not copied, so the Buffers must stay in
// scope until the solver has returned.
PyObject *perturb_rows(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        if (nargs != 8) {
            PyErr_Format(PyExc_TypeError, "perturb_rows() takes 8 arguments (%zd given)", nargs);
            return nullptr;
        }
        RowsProblem problem;
        // Without a draws tuple both flags below are false, so a None for shares or cols goes to
        // Buffer::take and fails there as an object without a buffer.
        const bool draws = args[7] != Py_None;
        if (draws) {
            PyObject *draw = args[7];
            if (!PyTuple_Check(draw) || PyTuple_GET_SIZE(draw) != 5) {
                PyErr_SetString(PyExc_TypeError, "draws must be (key0, key1, split, drawn_order, first_row)");
                return nullptr;
            }
            // The two helpers write straight into the problem and set the exception themselves, so
            // a failure needs nothing more than the return.
            if (!draw_key(PyTuple_GET_ITEM(draw, 0), PyTuple_GET_ITEM(draw, 1), problem.key) ||
                !split_argument(PyTuple_GET_ITEM(draw, 2), problem.split))
                return nullptr;
            const int order = PyObject_IsTrue(PyTuple_GET_ITEM(draw, 3));
            const long long first_row = PyLong_AsLongLong(PyTuple_GET_ITEM(draw, 4));
            if (order < 0 || (first_row == -1 && PyErr_Occurred()))
                return nullptr;
            // Tested while the value is still signed: after the cast to uint64 below, -1 would be
            // the row number 2^64 - 1.
            if (first_row < 0) {
                PyErr_SetString(PyExc_ValueError, "first_row must not be negative");
                return nullptr;
            }
            problem.draw_order = order != 0;
            problem.first_row = static_cast<std::uint64_t>(first_row);
        }
        // Shares and cols are drawn independently of each other: a call may give one and have the
        // other drawn.
        const bool shares_drawn = draws && args[2] == Py_None, cols_drawn = draws && args[3] == Py_None;
        Buffer prob, target, shares, cols, out;
        // The chain stops at the first array that fails, with that array's exception set. Buffers
        // already taken are released as the function returns.
        if (!prob.take(args[0], "prob", 2, false, false) || !target.take(args[1], "target", 1, false, false) ||
            (!shares_drawn && !shares.take(args[2], "shares", 2, false, false)) ||
            (!cols_drawn && !cols.take(args[3], "cols", 2, true, false)) || !out.take(args[4], "out", 2, false, true))
            return nullptr;
        // PyLong_AsLong returns -1 both for the number -1 and for a failure, so PyErr_Occurred
        // decides. A genuine -1 is refused with the shapes below.
        const long workers = PyLong_AsLong(args[5]);
        if (workers == -1 && PyErr_Occurred())
            return nullptr;
        const int check = PyObject_IsTrue(args[6]);
        if (check < 0)
            return nullptr;
        const Py_ssize_t rows = prob.shape(0), columns = prob.shape(1);
        // Drawn columns pair up as far as they go: 5 columns give 2 pairs and leave one column
        // over. Given cols hold two numbers per pair, so their width is halved instead.
        const Py_ssize_t pairs = cols_drawn ? columns / 2 : cols.shape(1) / 2;
        // An odd cols width fails here: 5 / 2 gives 2 pairs, and 2 * 2 is not 5. The output must
        // be plain C order (stride 1 within a row, the column count between rows) because the
        // solver gets just a pointer to it, with no strides.
        if (workers < 1 || (target.shape(0) != rows && target.shape(0) != 1) ||
            (!shares_drawn && (shares.shape(0) != rows || shares.shape(1) != pairs)) ||
            (!cols_drawn && (cols.shape(0) != rows || cols.shape(1) != 2 * pairs)) || out.shape(0) != rows ||
            out.shape(1) != columns || out.stride(1) != 1 || out.stride(0) != columns) {
            PyErr_SetString(PyExc_ValueError, "perturb_rows: inconsistent shapes or workers");
            return nullptr;
        }
        problem.rows = rows;
        problem.columns = columns;
        problem.pairs = pairs;
        problem.prob = Matrix<double>{prob.data<double>(), prob.stride(0), prob.stride(1)};
        problem.target = target.data<double>();
        // A stride of 0 makes every row read the same element, which is how a single target serves
        // all rows. With one target per row the array's own stride is used, so a sliced array
        // works too.
        problem.target_stride = target.shape(0) == rows ? target.stride(0) : 0;
        // For drawn shares or columns the matrix keeps the default that RowsProblem gives it,
        // since there is no buffer to point at.
        if (!shares_drawn)
            problem.shares = Matrix<double>{shares.data<double>(), shares.stride(0), shares.stride(1)};
        if (!cols_drawn)
            problem.cols = Matrix<std::int64_t>{cols.data<std::int64_t>(), cols.stride(0), cols.stride(1)};
        problem.check_inputs = check != 0;
        double *result = out.data<double>();

        // Results and the caught exception are declared before the macro below because it opens a
        // brace scope that Py_END_ALLOW_THREADS closes; anything declared inside would be gone by
        // the time it is used.
        std::vector<RowReport> reports;
        massdrift::solver::InputFaults faults;
        std::exception_ptr failure;
        Py_BEGIN_ALLOW_THREADS
        try {
            // No Python object or API may be touched here: the lock is released, and the solver
            // works on raw pointers and C++ objects alone.
            reports = massdrift::solver::perturb_rows(problem, result, static_cast<int>(workers), &faults);
        } catch (...) {
            // An exception leaving this block would skip Py_END_ALLOW_THREADS and unwind without
            // the lock, with the Buffer destructors calling into Python on the way. It is kept and
            // rethrown once the lock is back, for exception_barrier to translate.
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (failure)
            std::rethrow_exception(failure);
        Ref list = Ref::steal(report_list(reports));
        if (!list)
            return nullptr;
        // "O" adds a reference of its own, so the Ref still drops its share of the list and the
        // borrowed Py_True and Py_False can be passed as they are.
        return Py_BuildValue("(OOO)", list.get(), faults.refused ? Py_True : Py_False,
                             faults.doubtful_sum ? Py_True : Py_False);
    });
}

// The divergences of the other row work, by the names the front door takes.
bool divergence_kind(PyObject *name, massdrift::solver::Divergence &kind) {
    using massdrift::solver::Divergence;
    // The texts are part of the Python interface and are compared exactly, case included. A new
    // divergence needs an entry here and a mention in the docstring below.
    static constexpr struct {
        const char *name;
        Divergence kind;
    } kinds[] = {{"reverse_kl", Divergence::reverse_kl}, {"jeffreys", Divergence::jeffreys},
                 {"js", Divergence::js},                 {"hellinger", Divergence::hellinger},
                 {"tv", Divergence::tv},                 {"chi2", Divergence::chi2}};
    // Null covers two cases: an object that is not a str, with no exception set yet, and a str
    // that has no UTF-8 form, such as one with a lone surrogate, with the exception already set.
    // The test below adds the TypeError just for the first.
    const char *text = PyUnicode_Check(name) ? PyUnicode_AsUTF8(name) : nullptr;
    if (!text) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_TypeError, "kind must be a str");
        return false;
    }
    for (const auto &entry : kinds)
        if (std::strcmp(text, entry.name) == 0) {
            kind = entry.kind;
            return true;
        }
    PyErr_Format(PyExc_ValueError, "unknown divergence kind %R", name);
    return false;
}

// The arrays of one call of the divergences' row work, checked and viewed.
struct DivergenceCall {
    // The pointers inside problem lead into the buffers beside it, so this object has to outlive
    // every use of problem.
    massdrift::solver::Divergence kind{};
    Buffer prob, target, shares, cols;
    RowsProblem problem;

    // kind, prob, target, shares, cols from args[0..4]; target and shares are
    // skipped (and may be None) without `with_targets`.
    bool take(PyObject *const *args, bool with_targets) {
        // The kind is parsed first, so an unknown name is reported before any array is looked at.
        if (!divergence_kind(args[0], kind) || !prob.take(args[1], "prob", 2, false, false) ||
            (with_targets && (!target.take(args[2], "target", 1, false, false) ||
                              !shares.take(args[3], "shares", 2, false, false))) ||
            !cols.take(args[4], "cols", 2, true, false))
            return false;
        const Py_ssize_t rows = prob.shape(0), pairs = cols.shape(1) / 2;
        // Stricter than perturb_rows: the target must have one value per row, and a single value
        // is not spread over several rows. An odd cols width fails because 2 * pairs rounds it
        // down.
        if (cols.shape(0) != rows || cols.shape(1) != 2 * pairs ||
            (with_targets && (target.shape(0) != rows || shares.shape(0) != rows || shares.shape(1) != pairs))) {
            PyErr_SetString(PyExc_ValueError, "inconsistent shapes");
            return false;
        }
        problem.rows = rows;
        problem.columns = prob.shape(1);
        problem.pairs = pairs;
        problem.prob = Matrix<double>{prob.data<double>(), prob.stride(0), prob.stride(1)};
        // Without targets these fields keep their defaults, so the work passed to run must not
        // read target or shares.
        if (with_targets) {
            problem.target = target.data<double>();
            problem.target_stride = target.stride(0);
            problem.shares = Matrix<double>{shares.data<double>(), shares.stride(0), shares.stride(1)};
        }
        problem.cols = Matrix<std::int64_t>{cols.data<std::int64_t>(), cols.stride(0), cols.stride(1)};
        return true;
    }

    // Runs `work` with the interpreter lock released, once every column
    // number is in range (they come checked, but a stray one must not write
    // out of bounds) unless the row work refuses the rows with one itself
    // (`rows_check`); false for one out of range, with the ValueError set
    // unless `quiet`.
    template <class Work>
    bool run(Work &&work, bool quiet = false, bool rows_check = false) {
        // Declared outside the lock-free block, as is in_range, so that both outlive the scope the
        // macro opens.
        std::exception_ptr failure;
        bool in_range = true;
        Py_BEGIN_ALLOW_THREADS
        try {
            // Without an early exit, so that the loop over a row vectorises.
            const std::uint64_t columns = static_cast<std::uint64_t>(problem.columns);
            // The loop stops after the first row with a stray column but reads that row to its
            // end. With rows_check it does not run at all and in_range stays true, so work is
            // started unconditionally.
            for (std::int64_t row = 0; row < problem.rows && in_range && !rows_check; ++row) {
                const std::int64_t *at = &problem.cols.at(row, 0), step = problem.cols.column_stride;
                bool row_in_range = true;
                // One unsigned comparison tests both ends of the range: with 4 columns, 3 passes,
                // 4 fails, and -1 fails too because it turns into 2^64 - 1. Using &= instead of a
                // branch keeps the loop free of early exits.
                for (std::int64_t k = 0; k < 2 * problem.pairs; ++k)
                    row_in_range &= static_cast<std::uint64_t>(at[k * step]) < columns;
                in_range = row_in_range;
            }
            // The scan and the work share one lock-free region. Nothing is computed or written
            // when the scan found a stray column.
            if (in_range)
                work();
        } catch (...) {
            failure = std::current_exception();
        }
        Py_END_ALLOW_THREADS
        if (failure)
            std::rethrow_exception(failure);
        // Raising needs the lock, hence the test after Py_END_ALLOW_THREADS. A quiet caller gets
        // false with no exception set and must not return null to Python on that alone.
        if (!in_range && !quiet)
            PyErr_SetString(PyExc_ValueError, "a column number is out of range");
        return in_range;
    }
};

constexpr const char perturb_rows_divergence_doc[] =
    "perturb_rows_divergence(kind, prob, target, shares, cols, out, workers, check)\n--\n\n"
    "perturb_rows for the divergence kind ('reverse_kl', 'jeffreys', 'js',\n"
    "'hellinger', 'tv' or 'chi2') with shares and cols given; targets and\n"
    "capacities in the kind's own units (the Hellinger distance, not its\n"
    "square). Returns (reports, refused, doubtful) as perturb_rows does; with\n"
    "check a column number out of range is a refusal, else a ValueError.";

// Works like perturb_rows, but DivergenceCall views the inputs and releases the lock, and nothing
// can be drawn: shares and cols must be arrays. This function adds the output array, the workers
// and the form of the result.
PyObject *perturb_rows_divergence(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        if (nargs != 8) {
            PyErr_Format(PyExc_TypeError, "perturb_rows_divergence() takes 8 arguments (%zd given)", nargs);
            return nullptr;
        }
        DivergenceCall call;
        Buffer out;
        if (!call.take(args, true) || !out.take(args[5], "out", 2, false, true))
            return nullptr;
        const long workers = PyLong_AsLong(args[6]);
        if (workers == -1 && PyErr_Occurred())
            return nullptr;
        const int check = PyObject_IsTrue(args[7]);
        if (check < 0)
            return nullptr;
        // A reference, not a copy: check_inputs set through it is seen by the work that run starts
        // on call.problem.
        RowsProblem &problem = call.problem;
        problem.check_inputs = check != 0;
        // The input shapes were compared in take; what remains is the output, which must be
        // C-ordered without gaps because it is passed on as a bare pointer.
        if (workers < 1 || out.shape(0) != problem.rows || out.shape(1) != problem.columns || out.stride(1) != 1 ||
            out.stride(0) != problem.columns) {
            PyErr_SetString(PyExc_ValueError, "perturb_rows_divergence: inconsistent shapes or workers");
            return nullptr;
        }
        std::vector<RowReport> reports;
        massdrift::solver::InputFaults faults;
        // Both flags follow check. With it set, run skips its own scan and the row work judges the
        // column numbers, recording a refusal in faults. Without it, run scans first and a stray
        // number becomes a ValueError.
        if (!call.run(
                [&] {
                    reports = massdrift::solver::perturb_rows_divergence(call.kind, problem, out.data<double>(),
                                                                         static_cast<int>(workers), &faults);
                },
                problem.check_inputs, problem.check_inputs)) {
            if (!problem.check_inputs)
                return nullptr;
            faults.refused = true;
        }
        Ref list = Ref::steal(report_list(reports));
        if (!list)
            return nullptr;
        return Py_BuildValue("(OOO)", list.get(), faults.refused ? Py_True : Py_False,
                             faults.doubtful_sum ? Py_True : Py_False);
    });
}

constexpr const char pairing_capacity_doc[] =
    "pairing_capacity(kind, prob, cols, capacity)\n--\n\n"
    "Writes what the pairs of each row of prob (cols, as perturb_rows takes\n"
    "them) carry together under the divergence kind into capacity (rows).";

// Needs neither targets nor workers, so it shares the parsing and the column scan of
// DivergenceCall and adds one output value per row.
PyObject *pairing_capacity(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        if (nargs != 4) {
            PyErr_Format(PyExc_TypeError, "pairing_capacity() takes 4 arguments (%zd given)", nargs);
            return nullptr;
        }
        // Puts the arguments in the order take expects: kind and prob stay at 0 and 1, cols moves
        // from 2 to 4, and the None entries fill the target and shares places that take skips when
        // with_targets is false.
        PyObject *const call_args[] = {args[0], args[1], Py_None, Py_None, args[2]};
        DivergenceCall call;
        Buffer capacity;
        if (!call.take(call_args, false) || !capacity.take(args[3], "capacity", 1, false, true))
            return nullptr;
        // The solver receives a bare pointer and no stride, so every second element of a larger
        // array, with stride 2, is refused.
        if (capacity.shape(0) != call.problem.rows || capacity.stride(0) != 1) {
            PyErr_SetString(PyExc_ValueError, "pairing_capacity: capacity must be contiguous, one per row");
            return nullptr;
        }
        // Both flags keep their defaults, so the columns are scanned before the work starts and a
        // false return means that the ValueError is set.
        if (!call.run([&] { massdrift::solver::pairing_capacity(call.kind, call.problem, capacity.data<double>()); }))
            return nullptr;
        return Py_NewRef(Py_None);
    });
}

constexpr const char float_texts_doc[] =
    "float_texts(values)\n--\n\n"
    "The rows of values (a 2-dimensional float64 array) as lists of str,\n"
    "each element as repr writes it.";

// Builds Python strings cell by cell, so it keeps the lock throughout. The input may have any
// aligned strides, a transposed array for instance, since each element is addressed through both
// steps.
PyObject *float_texts(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        if (nargs != 1) {
            PyErr_Format(PyExc_TypeError, "float_texts() takes 1 argument (%zd given)", nargs);
            return nullptr;
        }
        Buffer values;
        if (!values.take(args[0], "values", 2, false, false))
            return nullptr;
        const Py_ssize_t rows = values.shape(0), columns = values.shape(1);
        const std::int64_t row_step = values.stride(0), column_step = values.stride(1);
        const double *data = values.data<double>();
        Ref table = Ref::steal(PyList_New(rows));
        if (!table)
            return nullptr;
        // One scratch buffer serves all cells. PyUnicode_FromStringAndSize copies the characters
        // and takes the length from repr, so the text needs no terminator and can be overwritten
        // by the next cell.
        char text[massdrift::frontdoor::float_text::longest];
        for (Py_ssize_t r = 0; r < rows; ++r) {
            Ref row = Ref::steal(PyList_New(columns));
            if (!row)
                return nullptr;
            for (Py_ssize_t c = 0; c < columns; ++c) {
                const int length = massdrift::frontdoor::float_text::repr(data[r * row_step + c * column_step], text);
                PyObject *cell = PyUnicode_FromStringAndSize(text, length);
                if (!cell)
                    return nullptr;
                PyList_SET_ITEM(row.get(), c, cell);
            }
            // The table takes over the finished row, hence release() and not get(). Until then the
            // Ref frees the row if one of its cells fails.
            PyList_SET_ITEM(table.get(), r, row.release());
        }
        return table.release();
    });
}

constexpr const char parse_floats_doc[] =
    "parse_floats(rows, columns, out)\n--\n\n"
    "Writes float(rows[r][columns[c]]) into out[r, c] for a list of lists\n"
    "of str (rows) and an int64 array (columns); False, with out partly\n"
    "written, where a cell is not a plain decimal (the caller parses those).";

// Has two ways of failing. Wrong argument types or shapes raise, while a row or cell that this
// fast path does not take returns False, so that the caller can parse those itself and raise its
// own error if the text is bad.
PyObject *parse_floats(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        if (nargs != 3) {
            PyErr_Format(PyExc_TypeError, "parse_floats() takes 3 arguments (%zd given)", nargs);
            return nullptr;
        }
        PyObject *rows = args[0];
        Buffer columns, out;
        if (!PyList_Check(rows)) {
            PyErr_SetString(PyExc_TypeError, "rows must be a list");
            return nullptr;
        }
        if (!columns.take(args[1], "columns", 1, true, false) || !out.take(args[2], "out", 2, false, true))
            return nullptr;
        const Py_ssize_t count = PyList_GET_SIZE(rows), width = columns.shape(0);
        // The output needs one row per list and one column per selected column, not per cell of
        // the input: rows of 10 cells with columns [2, 0] need an out that is 2 wide.
        if (out.shape(0) != count || out.shape(1) != width) {
            PyErr_SetString(PyExc_ValueError, "parse_floats: out must have shape (len(rows), len(columns))");
            return nullptr;
        }
        const std::int64_t *column = columns.data<std::int64_t>();
        double *values = out.data<double>();
        for (Py_ssize_t r = 0; r < count; ++r) {
            // Borrowed, like the cell below: the lists keep the references, so nothing is released
            // here.
            PyObject *row = PyList_GET_ITEM(rows, r);
            if (!PyList_Check(row))
                return Py_NewRef(Py_False);
            for (Py_ssize_t c = 0; c < width; ++c) {
                const std::int64_t k = column[c * columns.stride(0)];
                // Tested for each cell because the rows may differ in length. A negative index
                // does not count from the end as in Python; it gives False, as a short row does.
                if (k < 0 || k >= PyList_GET_SIZE(row))
                    return Py_NewRef(Py_False);
                PyObject *cell = PyList_GET_ITEM(row, k);
                // Only ASCII text can be a plain decimal; its UTF-8 is its own buffer.
                if (!PyUnicode_Check(cell) || !PyUnicode_IS_ASCII(cell))
                    return Py_NewRef(Py_False);
                const char *text = static_cast<const char *>(PyUnicode_DATA(cell));
                const Py_ssize_t length = PyUnicode_GET_LENGTH(cell);
                // The number is written directly to its place in out. With columns [2, 0] and the
                // row ["x", "1", "3.5"], 3.5 goes to column 0, then "x" is turned down and the
                // call returns False with that 3.5 left in place.
                if (!massdrift::frontdoor::float_text::plain_decimal(text, text + length,
                                                                    values[r * out.stride(0) + c * out.stride(1)]))
                    return Py_NewRef(Py_False);
            }
        }
        return Py_NewRef(Py_True);
    });
}

constexpr const char pair_fault_doc[] =
    "pair_fault(cols, columns)\n--\n\n"
    "(flat index of the first column number outside [0, columns) or None,\n"
    " the first row whose pairs share a column or None) for cols (rows x 2 pairs).";

// Turns the search's "not found" into None: a negative value stands for no fault, while 0 is a
// real index and becomes the int 0.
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
        // The exclusive upper limit for column numbers, given by the caller because cols alone
        // does not tell how wide the probability rows are.
        const long long columns = PyLong_AsLongLong(args[1]);
        if (columns == -1 && PyErr_Occurred())
            return nullptr;
        // A view by pointer and strides, not a copy; it is valid while cols holds the buffer.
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
        // Made only if the first value was, so no API call runs with that failure pending. The
        // null returned below then carries whichever exception was set.
        Ref second = first ? Ref::steal(none_or(fault.shared_row)) : Ref();
        // PyTuple_Pack adds its own references, so both Refs still release theirs.
        return second ? PyTuple_Pack(2, first.get(), second.get()) : nullptr;
    });
}

// --- The draws: shares and column orders of rows named by their number.

// A word of the key: any integer in [0, 2^64), numpy's included.
bool key_word(PyObject *obj, std::uint64_t &word) {
    // PyNumber_Index accepts whatever has __index__, such as numpy integers, and refuses floats.
    // The conversion below takes a real int and nothing else, so this step has to come first.
    Ref index = Ref::steal(PyNumber_Index(obj));
    if (!index)
        return false;
    word = PyLong_AsUnsignedLongLong(index.get());
    // 2^64 - 1 is both a valid word and the conversion's error value, so it counts as a failure
    // just when an exception is pending. Negative numbers and those from 2^64 on raise
    // OverflowError.
    return !(word == static_cast<std::uint64_t>(-1) && PyErr_Occurred());
}

// If the second word fails, the first has already been stored, so key must not be used after a
// false return.
bool draw_key(PyObject *word0, PyObject *word1, massdrift::solver::DrawKey &key) {
    return key_word(word0, key.words[0]) && key_word(word1, key.words[1]);
}

// A nonnegative count, or -1 with an exception set.
long long count_argument(PyObject *obj, const char *name) {
    // Zero is accepted and gives an empty result. As negative values are refused, -1 is free to
    // signal failure to the callers.
    const long long value = PyLong_AsLongLong(obj);
    if (value == -1 && PyErr_Occurred())
        return -1;
    if (value < 0) {
        PyErr_Format(PyExc_ValueError, "%s must be nonnegative, got %lld", name, value);
        return -1;
    }
    return value;
}

// workers in [1, 65536] (more threads than any machine starts), or 0 with an
// exception set.
int workers_argument(PyObject *obj) {
    const long workers = PyLong_AsLong(obj);
    if (workers == -1 && PyErr_Occurred())
        return 0;
    // The shift binds before the comparison, so the limit is 65536 itself. It also guarantees that
    // the cast to int below loses nothing.
    if (workers < 1 || workers > 1 << 16) {
        PyErr_Format(PyExc_ValueError, "workers must be in [1, 65536], got %ld", workers);
        return 0;
    }
    return static_cast<int>(workers);
}

// numpy.empty(shape, dtype): the result array, filled in place below.
Ref empty_array(Ref shape, const char *dtype) {
    if (!shape)
        return Ref();
    Ref numpy = Ref::steal(PyImport_ImportModule("numpy"));
    Ref empty = numpy ? Ref::steal(PyObject_GetAttrString(numpy.get(), "empty")) : Ref();
    return empty ? Ref::steal(PyObject_CallFunction(empty.get(), "Os", shape.get(), dtype)) : Ref();
}

// Runs `work` with the interpreter lock released; a C++ exception is raised
// again once the lock is held.
template <class Work>
void without_lock(const Work &work) {
    std::exception_ptr failure;
    Py_BEGIN_ALLOW_THREADS
    try {
        work();
    } catch (...) {
        failure = std::current_exception();
    }
    Py_END_ALLOW_THREADS
    if (failure)
        std::rethrow_exception(failure);
}

bool split_argument(PyObject *name, massdrift::solver::SplitDraw &method) {
    using massdrift::solver::SplitDraw;
    // PyUnicode_CompareWithASCIIString requires a str, hence the check before each comparison. Any
    // other type falls through to the ValueError, which shows its repr.
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "equal") == 0)
        method = SplitDraw::equal;
    else if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "uniform") == 0)
        method = SplitDraw::uniform;
    else if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, "dirichlet") == 0)
        method = SplitDraw::dirichlet;
    else {
        PyErr_Format(PyExc_ValueError, "split must be 'equal', 'uniform' or 'dirichlet', got %R", name);
        return false;
    }
    return true;
}

// The arguments that the draw entries share: the key in args[0], args[1], the
// row numbers in args[at], then a count and the workers.
struct DrawArguments {
    massdrift::solver::DrawKey key{};
    Buffer numbers;
    long long width = 0;
    int workers = 0;

    // The three arguments from `at` on must be the row numbers, the width and the workers.
    // draw_shares passes 3, since its split sits at index 2 and these fill 3 to 5; draw_orders has
    // no split and passes 2.
    bool parse(PyObject *const *args, int at, const char *width_name) {
        if (!draw_key(args[0], args[1], key) || !numbers.take(args[at], "row_numbers", 1, true, false))
            return false;
        width = count_argument(args[at + 1], width_name);
        if (width < 0)
            return false;
        workers = workers_argument(args[at + 2]);
        // Zero is the failure value of workers_argument, with its exception already set.
        return workers != 0;
    }
};

// A new C-ordered array (rows, width) of `dtype`, which fill(data) writes
// with the interpreter lock released.
template <class T, class Fill>
PyObject *drawn_array(const DrawArguments &arguments, const char *dtype, const Fill &fill) {
    // In the format, n takes the Py_ssize_t row count and L the long long width; they must match
    // since the arguments are variadic.
    Ref out = empty_array(Ref::steal(Py_BuildValue("(nL)", arguments.numbers.shape(0), arguments.width)), dtype);
    Buffer result;
    // The element type T decides whether take expects an integer or a float64 format, so a dtype
    // that does not fit T is refused before fill gets a pointer.
    if (!out || !result.take(out.get(), "out", 2, std::is_integral_v<T>, true))
        return nullptr;
    without_lock([&] { fill(result.data<T>()); });
    // The array is handed to the caller while result still holds its buffer. The view is released
    // as the function ends, after the return value has been made.
    return out.release();
}

constexpr const char draw_shares_doc[] =
    "draw_shares(key0, key1, split, row_numbers, pairs, workers)\n--\n\n"
    "The shares of the rows numbered row_numbers (int64, 1-D), float64 (n, pairs):\n"
    "split 'equal', 'uniform' (stick-breaking) or 'dirichlet' (concentrations\n"
    "1 / pairs), each row from its own Philox stream keyed by (key0, key1).";

PyObject *draw_shares(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        using massdrift::solver::SplitDraw;
        if (nargs != 6) {
            PyErr_Format(PyExc_TypeError, "draw_shares() takes 6 arguments (%zd given)", nargs);
            return nullptr;
        }
        // Has no value until split_argument succeeds, so it must not be read before that test.
        SplitDraw method;
        if (!split_argument(args[2], method))
            return nullptr;
        DrawArguments a;
        if (!a.parse(args, 3, "pairs"))
            return nullptr;
        // The lambda captures by reference, which is fine because drawn_array runs it before
        // returning. The row numbers are passed with their stride, so a slice of a larger array is
        // read in place.
        return drawn_array<double>(a, "float64", [&](double *out) {
            massdrift::solver::draw_shares_rows(method, a.key, a.numbers.data<std::int64_t>(), a.numbers.stride(0),
                                                a.numbers.shape(0), a.width, out, a.workers);
        });
    });
}

constexpr const char draw_orders_doc[] =
    "draw_orders(key0, key1, row_numbers, columns, workers)\n--\n\n"
    "A uniformly drawn order of 0..columns-1 for each row numbered in row_numbers\n"
    "(int64, 1-D), int64 (n, columns), each row from its own Philox stream keyed\n"
    "by (key0, key1), apart from that of its shares.";

// Follows draw_shares without a split argument: the row numbers start at index 2, and the result
// holds int64 column numbers, one full order per row.
PyObject *draw_orders(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        if (nargs != 5) {
            PyErr_Format(PyExc_TypeError, "draw_orders() takes 5 arguments (%zd given)", nargs);
            return nullptr;
        }
        DrawArguments a;
        if (!a.parse(args, 2, "columns"))
            return nullptr;
        return drawn_array<std::int64_t>(a, "int64", [&](std::int64_t *out) {
            massdrift::solver::draw_orders_rows(a.key, a.numbers.data<std::int64_t>(), a.numbers.stride(0),
                                                a.numbers.shape(0), a.width, out, a.workers);
        });
    });
}

constexpr const char draw_words_doc[] =
    "draw_words(key0, key1, row, stream, count)\n--\n\n"
    "The first count raw 64-bit words (uint64) of stream `stream` of row `row`\n"
    "(0 the shares, 1 the order, 2 the Dirichlet's retries; below 256): words\n"
    "2b and 2b + 1 are Philox4x32-10's block b (solver/row_draws.hpp).";

PyObject *draw_words(PyObject *, PyObject *const *args, Py_ssize_t nargs) noexcept {
    return massdrift::common::exception_barrier([&]() -> PyObject * {
        if (nargs != 5) {
            PyErr_Format(PyExc_TypeError, "draw_words() takes 5 arguments (%zd given)", nargs);
            return nullptr;
        }
        massdrift::solver::DrawKey key{};
        std::uint64_t row = 0, stream = 0;
        // Row and stream go through key_word like the key itself, so each takes an unsigned 64-bit
        // number, numpy integers included.
        if (!draw_key(args[0], args[1], key) || !key_word(args[2], row) || !key_word(args[3], stream))
            return nullptr;
        const long long count = count_argument(args[4], "count");
        if (count < 0)
            return nullptr;
        // Written as int64, the same bits, and handed back as uint64.
        Ref out = empty_array(Ref::steal(Py_BuildValue("(L)", count)), "int64");
        // Buffer::take knows only the signed 64-bit formats, so an array created as uint64 would
        // fail its format test.
        Buffer result;
        if (!out || !result.take(out.get(), "out", 1, true, true))
            return nullptr;
        // Called with the interpreter lock held, unlike the array draws. An exception from it goes
        // straight to exception_barrier.
        massdrift::solver::draw_row_words(key, row, stream, count, result.data<std::uint64_t>());
        // The view shares the memory and keeps the int64 array alive as its base, so out may drop
        // its own reference on return.
        return PyObject_CallMethod(out.get(), "view", "s", "uint64");
    });
}

// METH_FASTCALL functions take the arguments as a C array with a count, a signature that differs
// from PyCFunction. The step through void (*)() is the form GCC accepts without a cast warning. As
// METH_KEYWORDS is absent, keyword arguments are refused by the interpreter. The null entry ends
// the table.
PyMethodDef core_methods[] = {
    {"pair_fault", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pair_fault)), METH_FASTCALL,
     pair_fault_doc},
    {"perturb_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(perturb_rows)), METH_FASTCALL,
     perturb_rows_doc},
    {"draw_shares", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(draw_shares)), METH_FASTCALL,
     draw_shares_doc},
    {"draw_orders", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(draw_orders)), METH_FASTCALL,
     draw_orders_doc},
    {"draw_words", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(draw_words)), METH_FASTCALL,
     draw_words_doc},
    {"perturb_rows_divergence",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(perturb_rows_divergence)), METH_FASTCALL,
     perturb_rows_divergence_doc},
    {"pairing_capacity", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pairing_capacity)),
     METH_FASTCALL, pairing_capacity_doc},
    {"float_texts", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(float_texts)), METH_FASTCALL,
     float_texts_doc},
    {"parse_floats", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(parse_floats)), METH_FASTCALL,
     parse_floats_doc},
    {nullptr, nullptr, 0, nullptr},
};

// Each slot exists from the Python version tested above it. The first lets subinterpreters with
// their own lock import the module, the second keeps a free-threaded build from turning the lock
// back on. Both rest on the module keeping no changing state between calls, so a mutable global
// added here would make them wrong. The zero entry ends the list.
PyModuleDef_Slot core_slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// Size 0 states that there is no per-module state. Initialisation through slots requires a size
// that is not negative, so the -1 used for single-phase modules would not work here.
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

// Returns the definition, not a module: the import system creates the module from it and applies
// the slots. The function's name must be PyInit_ followed by the last part of the module name,
// here _core, which gives the double underscore.
PyMODINIT_FUNC PyInit__core(void) { return PyModuleDef_Init(&core_module); }
