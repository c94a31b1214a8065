// partnering: which column pairs of each row exchange mass. Three C-level
// functions of one signature, published in __pyx_capi__; every numpy call goes
// through the module attribute `np`, looked up again for every row, unless
// the rows can be written directly with the same result (direct_pairs.hpp).
#include "common/array_view.hpp"
#include "common/capi_protocol.hpp"
#include "common/capsule_signatures.hpp"
#include "common/python_calls.hpp"
#include "massdrift/direct_pairs.hpp"
#include "massdrift/traceback_lines.hpp"

#define NO_IMPORT_ARRAY
#include <numpy/ndarraytypes.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace massdrift::module {
namespace {

using common::attribute;
using common::GlobalRef;
using common::InternedName;
using common::module_global;
using common::module_state;
using common::ModuleInit;
using common::Ref;
using common::run_statements;

constexpr const char *source_file = "massdrift/partnering";
using common::array_factory_signature;
using common::split_or_pairs_signature;

PyModuleDef partnering_module = common::module_definition("partnering", nullptr, nullptr);

// Null until intern_names fills them through the addresses in the table below, so no lookup may
// use them before that step.
PyObject *name_np = nullptr;
PyObject *name_array = nullptr;
PyObject *name_random = nullptr;
PyObject *name_permutation = nullptr;
PyObject *name_reshape = nullptr;
PyObject *name_range = nullptr;

constexpr InternedName interned_names[] = {
    {&name_np, "np"},
    {&name_array, "array"},
    {&name_random, "random"},
    {&name_permutation, "permutation"},
    {&name_reshape, "reshape"},
    {&name_range, "range"},
};

GlobalRef int_two;
GlobalRef builtin_range;

PyArrayObject *(*create_ndarray_int)(PyObject *shape) = nullptr;

// An empty callable or argument gives an empty result without a call, so lookups can be nested and
// only the last result tested; the error of the step that failed stays set.
Ref call_one(PyObject *callable, const Ref &argument) {
    return callable && argument ? Ref::steal(PyObject_CallOneArg(callable, argument.get())) : Ref();
}

// Python's floor division by 2 (-1 // 2 == -1), not C's truncation.
int floor_half(int value) {
    int quotient = value / 2;
    // C truncates towards zero, so only a negative odd value needs the correction: -3 / 2 is -1
    // with remainder -1 and becomes -2, while 5 gives 2 unchanged.
    if (value % 2 != 0 && value < 0)
        --quotient;
    return quotient;
}

// sequence[:stop], through the type's mapping subscript.
Ref head(const Ref &sequence, long stop) {
    if (!sequence)
        return Ref();
    PyMappingMethods *mapping = Py_TYPE(sequence.get())->tp_as_mapping;
    if (!mapping || !mapping->mp_subscript) {
        PyErr_Format(PyExc_TypeError, "'%.200s' object is unsliceable", Py_TYPE(sequence.get())->tp_name);
        return Ref();
    }
    Ref stop_index = Ref::steal(PyLong_FromLong(stop));
    Ref slice = stop_index ? Ref::steal(PySlice_New(nullptr, stop_index.get(), nullptr)) : Ref();
    return slice ? Ref::steal(mapping->mp_subscript(sequence.get(), slice.get())) : Ref();
}

// pair_array[idx_dist] = row_sequence[:2 * pair_count].reshape(pair_count, 2),
// through numpy's slicing, reshape and item assignment.
bool store_row_by_indexing(const Ref &pair_array, int idx_dist, const Ref &row_sequence, int pair_count) {
    // With pair_count 2, the sequence 3 0 4 1 2 is cut to 3 0 4 1 and reshaped to the rows (3, 0)
    // and (4, 1); the odd column 2 is left out.
    Ref reshape = attribute(head(row_sequence, 2L * pair_count), name_reshape);
    if (!reshape)
        return false;
    Ref pairs = Ref::steal(PyLong_FromLong(pair_count));
    if (!pairs)
        return false;
    Ref block = Ref::steal(PyObject_CallFunctionObjArgs(reshape.get(), pairs.get(), int_two.get(), nullptr));
    if (!block)
        return false;
    Ref row = Ref::steal(PyLong_FromLong(idx_dist));
    return row && PyObject_SetItem(pair_array.get(), row.get(), block.get()) == 0;
}

// The same store as an element copy, when both are plain arrays of one native
// integer type, the sequence is long enough and the memory is disjoint: the
// slice, the reshape and the assignment can neither fail nor run Python code
// then. False when the indexing route must be taken.
bool store_row_by_copy(const Ref &pair_array, int idx_dist, const Ref &row_sequence, int pair_count) {
    common::View target, source;
    // The tests run left to right, so the kinds, the dimensions and the cast to an array are used
    // only after both views were taken. A longer sequence is accepted because an odd row length
    // leaves one element over.
    if (!target.take(pair_array.get(), 3, false) || !source.take(row_sequence.get(), 1, false) ||
        target.kind != source.kind || !PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject *>(pair_array.get())) ||
        idx_dist >= target.dims[0] || target.dims[1] != pair_count || target.dims[2] != 2 ||
        source.dims[0] < 2L * pair_count)
        return false;
    // With no pairs there is nothing to copy, and the offsets below would start from pair_count -
    // 1 = -1.
    if (pair_count <= 0)
        return true;
    npy_intp size = static_cast<npy_intp>(common::element_size(target.kind));
    char *row = target.data + idx_dist * target.strides[0];
    // Byte ranges [low, high) of the row and of the sequence's head.
    auto span = [size](const char *base, npy_intp offset_a, npy_intp offset_b, const char **low, const char **high) {
        *low = base + std::min<npy_intp>(offset_a, 0) + std::min<npy_intp>(offset_b, 0);
        *high = base + std::max<npy_intp>(offset_a, 0) + std::max<npy_intp>(offset_b, 0) + size;
    };
    const char *row_low, *row_high, *head_low, *head_high;
    // Strides may be negative, so an offset moves either the low or the high end. For 3 packed
    // pairs of 8-byte elements, the row's offsets are 2 * 16 and 8, giving bytes 0 to 48; the
    // head's last offset is 5 * 8, which also ends at 48.
    span(row, (pair_count - 1) * target.strides[1], target.strides[2], &row_low, &row_high);
    span(source.data, (2L * pair_count - 1) * source.strides[0], 0, &head_low, &head_high);
    // Half-open ranges overlap exactly when each starts before the other ends. The test is
    // cautious: strided memory that merely interleaves counts as overlapping and takes the
    // indexing route.
    if (head_low < row_high && row_low < head_high)
        return false;
    // Pair k takes elements 2k and 2k + 1, so pair 1 gets elements 2 and 3. Both strides are
    // applied to each element because the row need not be contiguous.
    for (npy_intp pair = 0; pair < pair_count; ++pair)
        for (npy_intp side = 0; side < 2; ++side)
            std::memcpy(row + pair * target.strides[1] + side * target.strides[2], source.at(2 * pair + side),
                        static_cast<std::size_t>(size));
    return true;
}

// The copy returns false before it writes anything, so the indexing route starts from an untouched
// row. False from here means that indexing failed too.
bool store_row(const Ref &pair_array, int idx_dist, const Ref &row_sequence, int pair_count) {
    return store_row_by_copy(pair_array, idx_dist, row_sequence, pair_count) ||
           store_row_by_indexing(pair_array, idx_dist, row_sequence, pair_count);
}

// The pair array (dist_count, pair_count, 2) from the factory.
Ref make_pair_array(int dist_count, int pair_count) {
    Ref count = Ref::steal(PyLong_FromLong(dist_count));
    if (!count)
        return Ref();
    Ref pairs = Ref::steal(PyLong_FromLong(pair_count));
    if (!pairs)
        return Ref();
    Ref shape = Ref::steal(PyTuple_Pack(3, count.get(), pairs.get(), int_two.get()));
    if (!shape)
        return Ref();
    // Unbound only in a module whose initialisation failed.
    if (!create_ndarray_int) {
        PyErr_SetString(PyExc_ImportError, "partnering is not initialised");
        return Ref();
    }
    return Ref::steal(reinterpret_cast<PyObject *>(create_ndarray_int(shape.get())));
}

// Neighbouring columns: pair k of every row joins columns 2k and 2k + 1.
PyArrayObject *_pair_sample_equal(int dist_count, int dist_length) {
    return run_statements("partnering._pair_sample_equal", source_file, [&](int &line) -> Ref {
        // An odd length leaves the last column without a partner: length 5 gives the 2 pairs (0,
        // 1) and (2, 3), and column 4 stays out.
        int pair_count = floor_half(dist_length);
        line = pairs_equal_pair_array;
        Ref pair_array = make_pair_array(dist_count, pair_count);
        if (!pair_array)
            return Ref();
        line = pairs_equal_row;
        // Tries to fill the whole array at once. On false the loop below stores every row from the
        // first, so it relies on nothing written here.
        if (dist_count > 0 && equal_rows(module_state().module_dict.get(), builtin_range.get(),
                                                           pair_array.get(), dist_count, dist_length, pair_count))
            return pair_array;
        for (int idx_dist = 0; idx_dist < dist_count; ++idx_dist) {
            Ref array = attribute(module_global(name_np), name_array);
            if (!array)
                return Ref();
            Ref columns = call_one(builtin_range.get(), Ref::steal(PyLong_FromLong(dist_length)));
            if (!columns || !store_row(pair_array, idx_dist, call_one(array.get(), columns), pair_count))
                return Ref();
        }
        return pair_array;
    });
}

// Random disjoint pairs: each row pairs up a fresh permutation of its columns.
PyArrayObject *_pair_sample_uniform(int dist_count, int dist_length) {
    return run_statements("partnering._pair_sample_uniform", source_file, [&](int &line) -> Ref {
        int pair_count = floor_half(dist_length);
        line = pairs_uniform_pair_array;
        Ref pair_array = make_pair_array(dist_count, pair_count);
        if (!pair_array)
            return Ref();
        line = pairs_uniform_row;
        using Step = UniformRows::Step;
        UniformRows direct(dist_count, dist_length, pair_count);
        bool direct_possible = true;
        // The loop header does not advance idx_dist. The numpy route adds one at the end of the
        // body, while draw gets the address and has to move it on whenever it reports drawn, or
        // the loop would not end.
        for (int idx_dist = 0; idx_dist < dist_count;) {
            if (direct_possible) {
                Step step = direct.draw(module_state().module_dict.get(), pair_array.get(), &idx_dist);
                if (step == Step::drawn)
                    continue;
                if (step == Step::failed)
                    return Ref();
                // Busy sends only this row through numpy and lets the next one try the direct way
                // again; any other outcome that gets here turns the direct way off for the
                // remaining rows.
                direct_possible = step == Step::busy;
            }
            Ref permutation = attribute(attribute(module_global(name_np), name_random), name_permutation);
            if (!permutation)
                return Ref();
            // numpy's permutation(n) shuffles 0 to n - 1, so a column occurs once in the order and
            // cannot land in two pairs of the same row.
            Ref order = call_one(permutation.get(), Ref::steal(PyLong_FromLong(dist_length)));
            if (!store_row(pair_array, idx_dist, order, pair_count))
                return Ref();
            ++idx_dist;
        }
        return pair_array;
    });
}

// No pairs are drawn for this method; the caller handles the None.
PyArrayObject *_pair_sample_dirichlet(int, int) { return reinterpret_cast<PyArrayObject *>(Py_NewRef(Py_None)); }

bool make_constants() {
    int_two.set(Ref::steal(PyLong_FromLong(2)));
    return int_two.get() != nullptr;
}

// After the built-in check, so a missing `range` has already been reported.
bool keep_range() {
    // Looked up once and kept, unlike np: rebinding range in the builtins later does not change
    // what the rows use.
    builtin_range.set(Ref::steal(PyObject_GetAttr(module_state().builtins.get(), name_range)));
    return builtin_range.get() != nullptr;
}

bool export_functions(PyObject *module) {
    using common::capi_export_function;
    // One signature lets the importer hold all three as ArrayFactory and pick one from a table, so
    // a change to the parameters must reach this string and that type together.
    const char *signature = split_or_pairs_signature;
    return capi_export_function(module, "_pair_sample_equal", &_pair_sample_equal, signature) == 0 &&
           capi_export_function(module, "_pair_sample_uniform", &_pair_sample_uniform, signature) == 0 &&
           capi_export_function(module, "_pair_sample_dirichlet", &_pair_sample_dirichlet, signature) == 0;
}

bool bind_utils() {
    Ref utils = Ref::steal(common::capi_import_module("utils"));
    return utils && common::capi_import_function(utils.get(), "_createNDArrayInt", array_factory_signature,
                                                           &create_ndarray_int) == 0;
}

bool import_numpy(PyObject *module) {
    Ref numpy = Ref::steal(common::capi_import_module("numpy"));
    if (!numpy || PyObject_SetAttr(module, name_np, numpy.get()) != 0)
        return false;
    // Runs once np is bound, and hands the direct row writers the same module object.
    capture(numpy.get());
    return true;
}

}  // namespace
}  // namespace massdrift::module

PyMODINIT_FUNC PyInit_partnering(void) {
    using namespace massdrift::module;
    return massdrift::common::exception_barrier([]() -> PyObject * {
        ModuleInit init(&partnering_module, source_file);
        // The first step that fails ends the chain. Names are interned before the lookups that use
        // them, and keep_range follows look_up_builtins. The functions are exported before
        // bind_utils runs, so one can be reached while create_ndarray_int is still null;
        // make_pair_array then raises ImportError.
        if (!init.check_version() || !init.create_module() ||
            !init.intern_names(interned_names, std::size(interned_names)) || !make_constants() ||
            !init.register_module() || !init.look_up_builtins() || !keep_range() ||
            !export_functions(init.module()) || !init.check_types() || !bind_utils() ||
            !import_numpy(init.module()) || !init.set_test_dict())
            return init.fail();
        return init.finish();
    });
}
