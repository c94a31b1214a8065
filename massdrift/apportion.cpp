// apportion: how each row's target divergence is divided among its pairs.
// Three C-level functions of one signature, published in __pyx_capi__; every
// numpy call goes through the module attribute `np`, looked up at each call,
// so a seeded numpy generator gives numpy's own streams.
#include "common/capi_protocol.hpp"
#include "common/capsule_signatures.hpp"
#include "common/python_calls.hpp"
#include "massdrift/traceback_lines.hpp"

#define NO_IMPORT_ARRAY
#include <numpy/ndarraytypes.h>

#include <iterator>

namespace massdrift::module {
namespace {

using common::attribute;
using common::checked_array;
using common::GlobalRef;
using common::InternedName;
using common::module_global;
using common::module_state;
using common::ModuleInit;
using common::ndarray_type;
using common::Ref;
using common::run_statements;

constexpr const char *source_file = "massdrift/apportion";
using common::array_factory_signature;
using common::split_or_pairs_signature;

// The definition sits in static storage because the interpreter keeps pointing at it for as long
// as the module object lives.
PyModuleDef apportion_module = common::module_definition("apportion", nullptr, nullptr);

// These pointers stay null until PyInit_apportion interns the names, so nothing below may use them
// before that step.
PyObject *name_np = nullptr;
PyObject *name_tile = nullptr;
PyObject *name_ones = nullptr;
PyObject *name_random = nullptr;
PyObject *name_uniform = nullptr;
PyObject *name_dirichlet = nullptr;
PyObject *name_low = nullptr;
PyObject *name_high = nullptr;
PyObject *name_size = nullptr;

// Each entry pairs the address of a pointer above with its text. A new name needs both, since a
// pointer missing from this table would stay null.
constexpr InternedName interned_names[] = {
    {&name_np, "np"},         {&name_tile, "tile"},       {&name_ones, "ones"},
    {&name_random, "random"}, {&name_uniform, "uniform"}, {&name_dirichlet, "dirichlet"},
    {&name_low, "low"},       {&name_high, "high"},       {&name_size, "size"},
};

// Shared constants filled once by make_constants; the functions below only borrow them through
// get().
GlobalRef float_zero;
GlobalRef float_one;
GlobalRef full_slice;

// Set by bind_utils from the table of the utils module, and tested before its one use below.
PyArrayObject *(*create_ndarray_float)(PyObject *shape) = nullptr;

// Serves for array shapes and sample sizes. PyTuple_Pack takes its own references, so both
// integers can be released on return; an empty result means a Python error is set.
Ref int_pair(long first, long second) {
    Ref a = Ref::steal(PyLong_FromLong(first));
    // Each integer is checked before the next call, because PyTuple_Pack must not receive null.
    if (!a)
        return Ref();
    Ref b = Ref::steal(PyLong_FromLong(second));
    if (!b)
        return Ref();
    return Ref::steal(PyTuple_Pack(2, a.get(), b.get()));
}

// The index [:, column] with `column` an int or a slice.
Ref column_index(const Ref &column) {
    // An empty column passes straight through with its error still set, so callers can nest the
    // creation of the index and test only the final result. An integer 2 gives (slice(None), 2),
    // which numpy reads as [:, 2].
    return column ? Ref::steal(PyTuple_Pack(2, full_slice.get(), column.get())) : Ref();
}

// 1.0 / pair_count as a Python float; ZeroDivisionError "float division" for no pairs.
Ref equal_share(int pair_count) {
    // C++ floating-point division by zero would yield infinity instead of raising, hence the
    // explicit test. Four pairs give 0.25.
    if (pair_count == 0) {
        PyErr_SetString(PyExc_ZeroDivisionError, "float division");
        return Ref();
    }
    return Ref::steal(PyFloat_FromDouble(1.0 / static_cast<double>(pair_count)));
}

// Every row's target divided equally: numpy's tile of 1.0 / pair_count.
PyArrayObject *_diverg_split_equal(int kldiv_vect_length, int pair_count) {
    return run_statements("apportion._diverg_split_equal", source_file, [&](int &line) -> Ref {
        // `line` names the step under way and must be set before that step's first call that can
        // fail.
        line = split_equal;
        Ref tile = attribute(module_global(name_np), name_tile);
        if (!tile)
            return Ref();
        // Computed after the lookup of tile, so with no pairs a failed lookup is reported first
        // and the ZeroDivisionError only after it.
        Ref share = equal_share(pair_count);
        if (!share)
            return Ref();
        Ref shape = int_pair(kldiv_vect_length, pair_count);
        if (!shape)
            return Ref();
        // Tiling a scalar over (rows, pairs) gives the full matrix: 2 rows and 4 pairs give a 2 x
        // 4 array of 0.25, each row summing to 1.
        return checked_array(Ref::steal(PyObject_CallFunctionObjArgs(tile.get(), share.get(), shape.get(), nullptr)));
    });
}

// Stick-breaking: pair j takes a uniform fraction of what pairs 0..j-1 left,
// the last pair the remainder; one draw of n x (m - 1) uniforms for all rows.
PyArrayObject *_diverg_split_random_uniform(int kldiv_vect_length, int pair_count) {
    return run_statements("apportion._diverg_split_random_uniform", source_file, [&](int &line) -> Ref {
        // A single pair takes the whole target, so no random numbers are drawn and the generator's
        // state does not move.
        if (pair_count == 1) {
            line = split_uniform_one_pair;
            Ref ones = attribute(module_global(name_np), name_ones);
            if (!ones)
                return Ref();
            Ref shape = int_pair(kldiv_vect_length, 1);
            if (!shape)
                return Ref();
            return checked_array(Ref::steal(PyObject_CallOneArg(ones.get(), shape.get())));
        }

        line = split_uniform_residual;
        // The fraction of each row's target not yet handed out, one entry per row, starting at 1.
        Ref res_prob;
        {
            Ref ones = attribute(module_global(name_np), name_ones);
            if (!ones)
                return Ref();
            Ref length = Ref::steal(PyLong_FromLong(kldiv_vect_length));
            if (!length)
                return Ref();
            Ref unit = Ref::steal(PyObject_CallOneArg(ones.get(), length.get()));
            if (!unit)
                return Ref();
            // The product is a new array owned by this call, which matters because the loop below
            // subtracts from it in place.
            res_prob = checked_array(Ref::steal(PyNumber_Multiply(unit.get(), float_one.get())));
            if (!res_prob)
                return Ref();
        }

        line = split_uniform_matrix;
        Ref split_matrix;
        {
            Ref shape = int_pair(kldiv_vect_length, pair_count);
            if (!shape)
                return Ref();
            // Unbound only in a module whose initialisation failed.
            if (!create_ndarray_float) {
                PyErr_SetString(PyExc_ImportError, "apportion is not initialised");
                return Ref();
            }
            // The initial contents do not matter: the draws fill all columns but the last, and the
            // last is set to 1.0 before the loop reads anything.
            split_matrix = Ref::steal(reinterpret_cast<PyObject *>(create_ndarray_float(shape.get())));
            if (!split_matrix)
                return Ref();
        }

        line = split_uniform_draw;
        {
            Ref uniform = attribute(attribute(module_global(name_np), name_random), name_uniform);
            if (!uniform)
                return Ref();
            // One column fewer than there are pairs, since the last pair's fraction is fixed and
            // not drawn.
            Ref size = int_pair(kldiv_vect_length, static_cast<long>(pair_count) - 1);
            if (!size)
                return Ref();
            Ref keywords = Ref::steal(PyDict_New());
            // PyDict_SetItem does not steal references, so `size` and the shared constants keep
            // their own counts.
            if (!keywords || PyDict_SetItem(keywords.get(), name_low, float_zero.get()) < 0 ||
                PyDict_SetItem(keywords.get(), name_high, float_one.get()) < 0 ||
                PyDict_SetItem(keywords.get(), name_size, size.get()) < 0)
                return Ref();
            Ref draws = Ref::steal(PyObject_Call(uniform.get(), module_state().empty_tuple.get(), keywords.get()));
            if (!draws)
                return Ref();
            // Builds the index [:, :m-1], matching the shape of the draws.
            Ref stop = Ref::steal(PyLong_FromLong(static_cast<long>(pair_count) - 1));
            Ref leading = stop ? Ref::steal(PySlice_New(nullptr, stop.get(), nullptr)) : Ref();
            Ref index = column_index(leading);
            if (!index || PyObject_SetItem(split_matrix.get(), index.get(), draws.get()) < 0)
                return Ref();
        }

        line = split_uniform_last_column;
        {
            // A fraction of 1.0 makes the last pair take all that is left; the scalar is broadcast
            // down the rows.
            Ref index = column_index(Ref::steal(PyLong_FromLong(static_cast<long>(pair_count) - 1)));
            if (!index || PyObject_SetItem(split_matrix.get(), index.get(), float_one.get()) < 0)
                return Ref();
        }

        // Ascending order is essential: each pass turns a column's fraction into a share of the
        // residual left by the earlier columns. With three pairs and fractions 0.5, 0.4 and 1.0,
        // the shares become 0.5, 0.2 and 0.3 while the residual goes 1, 0.5, 0.3, 0. Up to
        // rounding, a row's shares sum to 1.
        for (int idx_pair = 0; idx_pair < pair_count; ++idx_pair) {
            line = split_uniform_share;
            Ref index = column_index(Ref::steal(PyLong_FromLong(idx_pair)));
            if (!index)
                return Ref();
            {
                Ref column = Ref::steal(PyObject_GetItem(split_matrix.get(), index.get()));
                Ref share = column ? Ref::steal(PyNumber_Multiply(res_prob.get(), column.get())) : Ref();
                if (!share || PyObject_SetItem(split_matrix.get(), index.get(), share.get()) < 0)
                    return Ref();
            }

            line = split_uniform_residual_update;
            // Reads the share back from the matrix, so the residual drops by the value actually
            // stored, including any rounding to the matrix's element type.
            Ref stored = Ref::steal(PyObject_GetItem(split_matrix.get(), index.get()));
            if (!stored)
                return Ref();
            // The in-place operator returns a new reference, normally to the same array, and that
            // reference replaces the one held.
            res_prob = checked_array(Ref::steal(PyNumber_InPlaceSubtract(res_prob.get(), stored.get())));
            if (!res_prob)
                return Ref();
        }
        return split_matrix;
    });
}

// One symmetric Dirichlet draw per row, with concentrations 1/m summing to 1.
PyArrayObject *_diverg_split_random_dirichlet(int kldiv_vect_length, int pair_count) {
    return run_statements("apportion._diverg_split_random_dirichlet", source_file, [&](int &line) -> Ref {
        line = split_dirichlet;
        Ref dirichlet = attribute(attribute(module_global(name_np), name_random), name_dirichlet);
        if (!dirichlet)
            return Ref();
        // With no pairs this raises ZeroDivisionError before anything is drawn.
        Ref share = equal_share(pair_count);
        if (!share)
            return Ref();
        // A negative count gives an empty list, as multiplying a Python list by a negative number
        // does; PyList_New would reject a negative size.
        Py_ssize_t entries = pair_count > 0 ? pair_count : 0;
        Ref alpha = Ref::steal(PyList_New(entries));
        if (!alpha)
            return Ref();
        // PyList_SET_ITEM steals a reference, so each slot needs a new one while `share` keeps its
        // own. All slots must be filled before the list reaches Python code.
        for (Py_ssize_t i = 0; i < entries; ++i)
            PyList_SET_ITEM(alpha.get(), i, Py_NewRef(share.get()));
        Ref sample_count = Ref::steal(PyLong_FromLong(kldiv_vect_length));
        if (!sample_count)
            return Ref();
        // The result has one row per sample and one column per concentration. For 4 pairs the
        // concentrations are four times 0.25; values below 1 favour uneven splits.
        return checked_array(
            Ref::steal(PyObject_CallFunctionObjArgs(dirichlet.get(), alpha.get(), sample_count.get(), nullptr)));
    });
}

// Must succeed before any of the split functions runs, as they use these objects without testing
// them.
bool make_constants() {
    float_zero.set(Ref::steal(PyFloat_FromDouble(0.0)));
    float_one.set(Ref::steal(PyFloat_FromDouble(1.0)));
    full_slice.set(Ref::steal(PySlice_New(nullptr, nullptr, nullptr)));
    return float_zero.get() && float_one.get() && full_slice.get();
}

bool export_functions(PyObject *module) {
    using common::capi_export_function;
    // One signature text serves all three because they share the same C type; a function with
    // other parameters would need its own. The first failure stops the chain.
    return capi_export_function(module, "_diverg_split_equal", &_diverg_split_equal, split_or_pairs_signature) == 0 &&
           capi_export_function(module, "_diverg_split_random_uniform", &_diverg_split_random_uniform,
                                split_or_pairs_signature) == 0 &&
           capi_export_function(module, "_diverg_split_random_dirichlet", &_diverg_split_random_dirichlet,
                                split_or_pairs_signature) == 0;
}

bool bind_utils() {
    // The reference to utils is dropped on return; only the function pointer is kept.
    Ref utils = Ref::steal(common::capi_import_module("utils"));
    return utils && common::capi_import_function(utils.get(), "_createNDArrayFloat", array_factory_signature,
                                                           &create_ndarray_float) == 0;
}

bool import_numpy(PyObject *module) {
    Ref numpy = Ref::steal(common::capi_import_module("numpy"));
    // Stores numpy under the attribute that the split functions look up, so rebinding `np` on the
    // module changes which functions they call.
    return numpy && PyObject_SetAttr(module, name_np, numpy.get()) == 0;
}

}  // namespace
}  // namespace massdrift::module

PyMODINIT_FUNC PyInit_apportion(void) {
    using namespace massdrift::module;
    // Keeps C++ exceptions from unwinding into the interpreter's C code.
    return massdrift::common::exception_barrier([]() -> PyObject * {
        ModuleInit init(&apportion_module, source_file);
        // The order matters: interning precedes import_numpy, which needs name_np, and the module
        // must exist before functions can be exported on it. The first step to return false skips
        // the rest and leads to init.fail().
        if (!init.check_version() || !init.create_module() ||
            !init.intern_names(interned_names, std::size(interned_names)) || !make_constants() ||
            !init.register_module() || !init.look_up_builtins() || !export_functions(init.module()) ||
            !init.check_types() || !bind_utils() || !import_numpy(init.module()) || !init.set_test_dict())
            return init.fail();
        return init.finish();
    });
}
