// Direct pair drawing: the rows that partnering's per-row numpy calls produce,
// written straight into the pair array, with the same draws from numpy's
// global generator. Taken only while every object those calls would look up
// and call is numpy's own, so that they could neither run Python code nor do
// anything else; the checks are made again whenever Python code may have run.
//
// np.random.permutation(n) on the legacy generator is a Fisher-Yates shuffle
// of arange(n) in place: i from n - 1 down to 1, j drawn in [0, i] by masked
// rejection from the bit generator's 32-bit outputs (n fits in a C int, so no
// i needs 64 bits), under the bit generator's lock. np.array(range(n)) is
// 0, 1, ..., n - 1. Stored as numpy's assignment of an int64 block stores
// them: converted to the pair array's integer type by a C cast.
#pragma once

#include "common/module_ops.hpp"
#include "common/owned_ref.hpp"
#include "common/array_view.hpp"

#define NO_IMPORT_ARRAY
#include <numpy/ndarraytypes.h>
#include <numpy/random/bitgen.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace massdrift::module {

using common::GlobalRef;
using common::Ref;
using common::Kind;
using common::View;

// numpy's objects as they were when partnering was imported; numpy.random is
// loaded lazily, so its objects are recognised by their types instead.
struct NumpyOwn {
    GlobalRef numpy, array, arange, empty, result_type, long_type, int8_type;
    GlobalRef lock_type, rlock_type, acquire_lock, release_lock, acquire_rlock, release_rlock;
    GlobalRef name_np, name_array, name_random, name_permutation, name_arange, name_empty, name_result_type,
        name_long, name_int8, name_rand, name_bit_generator, name_capsule, name_lock, name_globals;
    bool usable = false;
};

inline NumpyOwn &numpy_own() noexcept {
    static NumpyOwn own;
    return own;
}

// A type that no Python code made or changed: a static type, or a heap type
// made immutable from C (numpy 2.6 made its function dispatcher one).
inline bool native_type(PyTypeObject *type) {
    return !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || (type->tp_flags & Py_TPFLAGS_IMMUTABLETYPE);
}

inline bool native_type_named(PyTypeObject *type, const char *name) {
    return native_type(type) && std::strcmp(type->tp_name, name) == 0;
}

inline bool c_function_named(PyObject *object, const char *name) {
    return object && PyCFunction_Check(object) &&
           std::strcmp(reinterpret_cast<PyCFunctionObject *>(object)->m_ml->ml_name, name) == 0;
}

// Records numpy's objects; never fails the import (the direct path is then
// simply never taken).
inline void capture(PyObject *numpy) {
    NumpyOwn &own = numpy_own();
    own.usable = false;
    struct Named {
        GlobalRef *slot;
        const char *text;
    };
    const Named names[] = {
        {&own.name_np, "np"}, {&own.name_array, "array"}, {&own.name_random, "random"},
        {&own.name_permutation, "permutation"}, {&own.name_arange, "arange"}, {&own.name_empty, "empty"},
        {&own.name_result_type, "result_type"}, {&own.name_long, "long"}, {&own.name_int8, "int8"},
        {&own.name_rand, "_rand"}, {&own.name_bit_generator, "_bit_generator"}, {&own.name_capsule, "capsule"},
        {&own.name_lock, "lock"}, {&own.name_globals, "__globals__"},
    };
    for (const Named &named : names) {
        named.slot->set(Ref::steal(PyUnicode_InternFromString(named.text)));
        if (!named.slot->get()) {
            PyErr_Clear();
            return;
        }
    }
    // From the module dictionary: numpy's module __getattr__ must not run here.
    PyObject *dict = PyModule_Check(numpy) ? PyModule_GetDict(numpy) : nullptr;
    auto get = [dict](GlobalRef &slot, const GlobalRef &name) {
        PyObject *found = dict ? PyDict_GetItemWithError(dict, name.get()) : nullptr;
        slot.set(Ref::borrow(found));
        return found != nullptr;
    };
    Ref thread = Ref::steal(PyImport_ImportModule("_thread"));
    auto thread_get = [&thread](GlobalRef &slot, const char *name) {
        slot.set(Ref::steal(PyObject_GetAttrString(thread.get(), name)));
        return slot.get() != nullptr;
    };
    auto method = [](GlobalRef &slot, const GlobalRef &type, const char *name) {
        slot.set(Ref::steal(PyObject_GetAttrString(type.get(), name)));
        return slot.get() && Py_IS_TYPE(slot.get(), &PyMethodDescr_Type);
    };
    own.numpy.set(Ref::borrow(numpy));
    bool found = get(own.array, own.name_array) && get(own.arange, own.name_arange) &&
                 get(own.empty, own.name_empty) && get(own.result_type, own.name_result_type) &&
                 get(own.long_type, own.name_long) && get(own.int8_type, own.name_int8) && thread &&
                 thread_get(own.lock_type, "LockType") && thread_get(own.rlock_type, "RLock") &&
                 PyType_Check(own.lock_type.get()) && PyType_Check(own.rlock_type.get()) &&
                 method(own.acquire_lock, own.lock_type, "acquire") &&
                 method(own.release_lock, own.lock_type, "release") &&
                 method(own.acquire_rlock, own.rlock_type, "acquire") &&
                 method(own.release_rlock, own.rlock_type, "release");
    if (!found) {
        PyErr_Clear();
        return;
    }
    // Something other than numpy's own here (patched before the import) keeps
    // the direct path off for good.
    auto numpy_type = [](PyObject *object) {
        return PyType_Check(object) && native_type(reinterpret_cast<PyTypeObject *>(object));
    };
    own.usable = Py_IS_TYPE(numpy, &PyModule_Type) && c_function_named(own.array.get(), "array") &&
                 c_function_named(own.arange.get(), "arange") && c_function_named(own.empty.get(), "empty") &&
                 native_type_named(Py_TYPE(own.result_type.get()), "numpy._ArrayFunctionDispatcher") &&
                 numpy_type(own.long_type.get()) && numpy_type(own.int8_type.get());
}

// Whether `dict` is an exact dict whose keys are all exact str: looking a
// str up in it cannot run Python code.
inline bool plain_dict(PyObject *dict) {
    if (!dict || !PyDict_CheckExact(dict))
        return false;
    Py_ssize_t position = 0;
    PyObject *key, *value;
    while (PyDict_Next(dict, &position, &key, &value))
        if (!PyUnicode_CheckExact(key))
            return false;
    return true;
}

// dict[name], borrowed, of a plain dict; null (no error) when missing.
inline PyObject *item(PyObject *dict, PyObject *name) {
    PyObject *found = PyDict_GetItemWithError(dict, name);
    if (!found)
        PyErr_Clear();
    return found;
}

inline PyObject *plain_item(PyObject *dict, PyObject *name) { return plain_dict(dict) ? item(dict, name) : nullptr; }

// module.name as attribute look-up finds it in a module of the plain type.
inline PyObject *module_item(PyObject *module, PyObject *name) {
    return module && Py_IS_TYPE(module, &PyModule_Type) ? plain_item(PyModule_GetDict(module), name) : nullptr;
}

// object.name when it is a descriptor of the object's (static) type and the
// object has no dictionary: the descriptor's own getter, as attribute look-up
// would call it. Null, no error, otherwise.
inline Ref descriptor_attribute(PyObject *object, PyObject *name) {
    PyTypeObject *type = Py_TYPE(object);
    if (!native_type(type) || type->tp_dictoffset != 0 || !type->tp_mro || !PyTuple_CheckExact(type->tp_mro))
        return Ref();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(type->tp_mro); ++i) {
        PyObject *base = PyTuple_GET_ITEM(type->tp_mro, i);
        if (!PyType_Check(base))
            return Ref();
        PyObject *descriptor = plain_item(reinterpret_cast<PyTypeObject *>(base)->tp_dict, name);
        if (!descriptor)
            continue;
        if (!Py_IS_TYPE(descriptor, &PyGetSetDescr_Type) && !Py_IS_TYPE(descriptor, &PyMemberDescr_Type))
            return Ref();
        Ref value =
            Ref::steal(Py_TYPE(descriptor)->tp_descr_get(descriptor, object, reinterpret_cast<PyObject *>(type)));
        if (!value)
            PyErr_Clear();
        return value;
    }
    return Ref();
}

// numpy's dictionary, plain, when `np` of partnering's module dictionary is
// the numpy module in the plain module type; null otherwise.
inline PyObject *numpy_dict(PyObject *module_dict) {
    NumpyOwn &own = numpy_own();
    if (!own.usable || plain_item(module_dict, own.name_np.get()) != own.numpy.get() ||
        !Py_IS_TYPE(own.numpy.get(), &PyModule_Type))
        return nullptr;
    PyObject *dict = PyModule_GetDict(own.numpy.get());
    return plain_dict(dict) ? dict : nullptr;
}

// The pair array as a plain writable array of one native integer type with
// the expected shape, whose elements within a row are distinct memory, so
// that the row stores are element writes in any order.
inline bool direct_target(PyObject *pair_array, int dist_count, int pair_count, View *view) {
    if (!view->take(pair_array, 3, false) || !PyArray_ISWRITEABLE(reinterpret_cast<PyArrayObject *>(pair_array)) ||
        view->dims[0] != dist_count || view->dims[1] != pair_count || view->dims[2] != 2)
        return false;
    npy_intp size = static_cast<npy_intp>(common::element_size(view->kind));
    npy_intp pair_step = view->strides[1] < 0 ? -view->strides[1] : view->strides[1];
    npy_intp side_step = view->strides[2] < 0 ? -view->strides[2] : view->strides[2];
    if (pair_count == 0)
        return true;
    if (pair_count == 1)
        return side_step >= size;
    // Disjoint when the smaller step clears an element and the larger one
    // clears everything along the smaller axis.
    if (side_step <= pair_step)
        return side_step >= size && pair_step >= 2 * side_step;
    return pair_step >= size && side_step >= pair_count * pair_step;
}

template <class T>
inline void put(char *address, std::uint32_t value) {
    T element = static_cast<T>(value);
    std::memcpy(address, &element, sizeof element);
}

// Row `row` of the pair array from the first 2 * pair_count entries of `sequence`.
template <class T>
inline void store_row(const View &view, npy_intp row, const std::uint32_t *sequence, npy_intp pair_count) {
    char *base = view.data + row * view.strides[0];
    for (npy_intp pair = 0; pair < pair_count; ++pair) {
        put<T>(base + pair * view.strides[1], sequence[2 * pair]);
        put<T>(base + pair * view.strides[1] + view.strides[2], sequence[2 * pair + 1]);
    }
}

template <class Body>
inline void with_element_type(Kind kind, Body &&body) {
    switch (kind) {
    case Kind::i8: body(std::int8_t{}); break;
    case Kind::u8: body(std::uint8_t{}); break;
    case Kind::i16: body(std::int16_t{}); break;
    case Kind::u16: body(std::uint16_t{}); break;
    case Kind::i32: body(std::int32_t{}); break;
    case Kind::u32: body(std::uint32_t{}); break;
    case Kind::i64: body(std::int64_t{}); break;
    case Kind::u64: body(std::uint64_t{}); break;
    default: break;  // not an integer kind: direct_target refused it
    }
}

// np.array(range(dist_length))[:2 * pair_count].reshape(pair_count, 2) into
// every row, when every object that statement would use is numpy's own.
// False (nothing written, nothing pending) when the per-row calls must run.
inline bool equal_rows(PyObject *module_dict, PyObject *builtin_range, PyObject *pair_array, int dist_count,
                       int dist_length, int pair_count) {
    View view;
    if (dist_length < 0 || builtin_range != reinterpret_cast<PyObject *>(&PyRange_Type) ||
        !direct_target(pair_array, dist_count, pair_count, &view))
        return false;
    PyObject *dict = numpy_dict(module_dict);
    if (!dict || item(dict, numpy_own().name_array.get()) != numpy_own().array.get())
        return false;
    std::size_t column_count = 2 * static_cast<std::size_t>(pair_count);
    std::unique_ptr<std::uint32_t[]> columns(new (std::nothrow) std::uint32_t[column_count + 1]);
    if (!columns)
        return false;
    for (int column = 0; column < 2 * pair_count; ++column)
        columns[column] = static_cast<std::uint32_t>(column);
    with_element_type(view.kind, [&](auto element) {
        for (npy_intp row = 0; row < dist_count; ++row)
            store_row<decltype(element)>(view, row, columns.get(), pair_count);
    });
    return true;
}

// MT19937's words as numpy's bit generator gives them, drawn here rather
// than through its function pointer (a call per word costs more than the
// word). The state is numpy's: 624 words and the position of the next one;
// `verified` below proves, before any draw, that numpy's own next_uint32
// reads and advances that layout exactly as `next` does.
struct Mt19937 {
    static constexpr int length = 624, shift = 397;
    std::uint32_t key[length];
    int pos;

    // The next 624 words, all at once when the last one has been used.
    static void refill(Mt19937 &state) {
        auto twist = [](std::uint32_t upper, std::uint32_t lower, std::uint32_t far) {
            std::uint32_t y = (upper & 0x80000000u) | (lower & 0x7fffffffu);
            return far ^ (y >> 1) ^ ((0u - (y & 1u)) & 0x9908b0dfu);
        };
        int i = 0;
        for (; i < length - shift; ++i)
            state.key[i] = twist(state.key[i], state.key[i + 1], state.key[i + shift]);
        for (; i < length - 1; ++i)
            state.key[i] = twist(state.key[i], state.key[i + 1], state.key[i + shift - length]);
        state.key[length - 1] = twist(state.key[length - 1], state.key[0], state.key[shift - 1]);
        state.pos = 0;
    }

    static std::uint32_t temper(std::uint32_t y) {
        y ^= y >> 11;
        y ^= (y << 7) & 0x9d2c5680u;
        y ^= (y << 15) & 0xefc60000u;
        return y ^ (y >> 18);
    }

    // The next word, one at a time (the form `verified` checks against).
    static std::uint32_t next(Mt19937 &state) {
        if (state.pos == length)
            refill(state);
        return temper(state.key[state.pos++]);
    }

    // Whether `bitgen` (the capsule's of the MT19937 object `owner`) keeps
    // its state as this struct inside `owner`, and its next_uint32 gives and
    // advances it as `next` does: both are run from the same state, placed
    // at the end of its words so that the refill runs too, on copies. Once a
    // function has passed, its address is remembered.
    static bool verified(const bitgen_t *bitgen, PyObject *owner) {
        static std::uint32_t (*passed)(void *) = nullptr;
        const char *state = static_cast<const char *>(bitgen->state);
        const char *begin = reinterpret_cast<const char *>(owner);
        if (!state || state < begin || state + sizeof(Mt19937) > begin + Py_TYPE(owner)->tp_basicsize)
            return false;
        if (bitgen->next_uint32 == passed)
            return true;
        // Room beyond the struct, should numpy's state be larger than ours.
        struct Padded {
            Mt19937 state;
            unsigned char spare[1024];
        };
        Padded theirs, ours;
        std::memcpy(&theirs.state, state, sizeof(Mt19937));
        std::memset(theirs.spare, 0, sizeof theirs.spare);
        for (int start : {length - 2, length}) {
            theirs.state.pos = start;
            std::memcpy(&ours, &theirs, sizeof(Padded));
            for (int k = 0; k < 5; ++k)
                if (bitgen->next_uint32(&theirs.state) != next(ours.state))
                    return false;
            if (std::memcmp(&theirs, &ours, sizeof(Padded)) != 0)
                return false;
        }
        passed = bitgen->next_uint32;
        return true;
    }
};

// What drawing directly needs, found by the checks; borrowed pointers stay
// valid while the interpreter lock is held and no Python code runs.
struct Generator {
    bitgen_t *bitgen = nullptr;
    Mt19937 *state = nullptr;  // checked by Mt19937::verified under the lock
    Ref owner;                 // the MT19937 object
    Ref lock;
    PyObject *acquire = nullptr;
    PyObject *release = nullptr;
};

// Whether `holder`'s memory holds a copy of `bitgen` and a pointer to `lock`:
// the legacy RandomState draws through its own copies, taken when its bit
// generator was set, and `_bit_generator` can be rebound without them.
inline bool holds_copies(PyObject *holder, const bitgen_t &bitgen, PyObject *lock) {
    const char *bytes = reinterpret_cast<const char *>(holder);
    std::size_t size = static_cast<std::size_t>(Py_TYPE(holder)->tp_basicsize);
    bool has_bitgen = false, has_lock = false;
    for (std::size_t offset = sizeof(PyObject); offset + sizeof(void *) <= size; offset += alignof(void *)) {
        if (!has_bitgen && offset + sizeof bitgen <= size && std::memcmp(bytes + offset, &bitgen, sizeof bitgen) == 0)
            has_bitgen = true;
        PyObject *word;
        std::memcpy(&word, bytes + offset, sizeof word);
        has_lock = has_lock || word == lock;
    }
    return has_bitgen && has_lock;
}

// The generator behind np.random.permutation when every object the per-row
// statement and numpy's permutation would look up and call is numpy's own.
inline bool own_permutation(PyObject *module_dict, Generator *generator) {
    NumpyOwn &own = numpy_own();
    PyThreadState *thread = PyThreadState_Get();
    // A tracer or profiler would see numpy's Python-level calls inside.
    if (thread->c_tracefunc || thread->c_profilefunc)
        return false;
    PyObject *dict = numpy_dict(module_dict);
    if (!dict || item(dict, own.name_arange.get()) != own.arange.get() ||
        item(dict, own.name_empty.get()) != own.empty.get() ||
        item(dict, own.name_result_type.get()) != own.result_type.get() ||
        item(dict, own.name_long.get()) != own.long_type.get() ||
        item(dict, own.name_int8.get()) != own.int8_type.get())
        return false;
    PyObject *permutation = module_item(item(dict, own.name_random.get()), own.name_permutation.get());
    if (!permutation || !PyMethod_Check(permutation))
        return false;
    PyObject *state = PyMethod_GET_SELF(permutation);
    PyTypeObject *state_type = Py_TYPE(state);
    if (!native_type_named(state_type, "numpy.random.mtrand.RandomState") ||
        plain_item(state_type->tp_dict, own.name_permutation.get()) != PyMethod_GET_FUNCTION(permutation))
        return false;
    // numpy's permutation reads np and the generator from its module's globals.
    Ref globals = Ref::steal(PyObject_GetAttr(PyMethod_GET_FUNCTION(permutation), own.name_globals.get()));
    if (!globals) {
        PyErr_Clear();
        return false;
    }
    if (!plain_dict(globals.get()) || item(globals.get(), own.name_np.get()) != own.numpy.get() ||
        item(globals.get(), own.name_rand.get()) != state)
        return false;
    Ref bit_generator = descriptor_attribute(state, own.name_bit_generator.get());
    if (!bit_generator || !native_type_named(Py_TYPE(bit_generator.get()), "numpy.random._mt19937.MT19937"))
        return false;
    Ref capsule = descriptor_attribute(bit_generator.get(), own.name_capsule.get());
    generator->lock = descriptor_attribute(bit_generator.get(), own.name_lock.get());
    if (!capsule || !generator->lock || !PyCapsule_CheckExact(capsule.get()) ||
        !PyCapsule_IsValid(capsule.get(), "BitGenerator"))
        return false;
    generator->bitgen = static_cast<bitgen_t *>(PyCapsule_GetPointer(capsule.get(), "BitGenerator"));
    PyObject *lock_type = reinterpret_cast<PyObject *>(Py_TYPE(generator->lock.get()));
    if (lock_type == own.rlock_type.get()) {
        generator->acquire = own.acquire_rlock.get();
        generator->release = own.release_rlock.get();
    } else if (lock_type == own.lock_type.get()) {
        generator->acquire = own.acquire_lock.get();
        generator->release = own.release_lock.get();
    } else {
        return false;
    }
    if (!generator->bitgen || !holds_copies(state, *generator->bitgen, generator->lock.get()))
        return false;
    generator->owner = std::move(bit_generator);
    generator->state = static_cast<Mt19937 *>(generator->bitgen->state);
    return true;
}

// lock.acquire(False) / lock.release() of the C lock types: neither waits nor
// runs Python code.
inline int try_acquire(const Generator &generator) {
    PyObject *arguments[] = {generator.lock.get(), Py_False};
    Ref result = Ref::steal(PyObject_Vectorcall(generator.acquire, arguments, 2, nullptr));
    if (!result)
        return -1;
    return result.get() == Py_True ? 1 : 0;
}

inline bool release(const Generator &generator) {
    PyObject *arguments[] = {generator.lock.get()};
    return Ref::steal(PyObject_Vectorcall(generator.release, arguments, 1, nullptr)).get() != nullptr;
}

// Words of an Mt19937 state as `next` gives them, tempered ahead in bulk so
// that a draw is one load; the position stays in a register until finish().
class MtWords {
public:
    explicit MtWords(Mt19937 &state) : state_(state), pos_(state.pos) { temper_from(pos_); }

    // numpy's legacy bounded draw for [0, max], max < 2^32: the smallest mask
    // covering max, 32-bit outputs until one falls inside.
    std::uint32_t at_most(std::uint32_t max) {
        std::uint32_t mask = ~std::uint32_t{0} >> std::countl_zero(max);
        std::uint32_t value;
        do
            value = next() & mask;
        while (value > max);
        return value;
    }

    // np.random.permutation(length)'s shuffle of 0, 1, ..., length - 1: i
    // from length - 1 down to 1, each swapped with a j drawn in [0, i].
    void shuffle(std::uint32_t *__restrict sequence, std::uint32_t length) {
        for (std::uint32_t i = 0; i < length; ++i)
            sequence[i] = i;
        for (std::uint32_t i = length; i-- > 1;) {
            std::uint32_t j = at_most(i);
            std::uint32_t kept = sequence[i];
            sequence[i] = sequence[j];
            sequence[j] = kept;
        }
    }

    void finish() { state_.pos = pos_; }

private:
    std::uint32_t next() {
        if (pos_ == Mt19937::length) [[unlikely]] {
            Mt19937::refill(state_);
            pos_ = 0;
            temper_from(0);
        }
        return tempered_[pos_++];
    }

    void temper_from(int start) {
        for (int i = start; i < Mt19937::length; ++i)
            tempered_[i] = Mt19937::temper(state_.key[i]);
    }

    Mt19937 &state_;
    int pos_;
    alignas(64) std::uint32_t tempered_[Mt19937::length];
};

// The drawing state of one call of the uniform pairing.
class UniformRows {
public:
    enum class Step {
        drawn,      // rows drawn; more may follow
        busy,       // the lock is held elsewhere: take this row by numpy's call
        per_row,    // something is not numpy's own: take the per-row calls
        failed,     // an exception is pending (a signal handler's)
    };

    UniformRows(int dist_count, int dist_length, int pair_count)
        : dist_count_(dist_count), dist_length_(dist_length), pair_count_(pair_count) {}

    // Draws from row *idx_dist on, advancing it. About a millisecond of draws
    // at a time; between those the interpreter lock is let go, as numpy's own
    // shuffle does, and pending signals are handled.
    Step draw(PyObject *module_dict, PyObject *pair_array, int *idx_dist) {
        View view;
        Generator generator;
        if (dist_length_ < 0 || !direct_target(pair_array, dist_count_, pair_count_, &view) ||
            !own_permutation(module_dict, &generator) || !scratch())
            return Step::per_row;
        int acquired = try_acquire(generator);
        if (acquired < 0) {
            PyErr_Clear();
            return Step::per_row;
        }
        if (acquired == 0)
            return Step::busy;
        // Under the lock, as no other thread draws then. A position numpy's
        // own draws would never leave behind is not ours to read either.
        if (!Mt19937::verified(generator.bitgen, generator.owner.get()) || generator.state->pos < 0 ||
            generator.state->pos > Mt19937::length) {
            if (!release(generator))
                return Step::failed;
            return Step::per_row;
        }
        std::size_t budget = 1 << 18;
        int row = *idx_dist;
        with_element_type(view.kind, [&](auto element) {
            // Locals: the row stores go through char pointers, which could
            // alias anything whose address has been seen.
            const View target = view;
            std::uint32_t *const sequence = sequence_.get();
            const std::uint32_t length = static_cast<std::uint32_t>(dist_length_);
            const npy_intp pair_count = pair_count_;
            const int dist_count = dist_count_;
            MtWords words(*generator.state);
            std::size_t spent = 0;
            do {
                words.shuffle(sequence, length);
                store_row<decltype(element)>(target, row, sequence, pair_count);
                spent += static_cast<std::size_t>(length) + 1;
            } while (++row < dist_count && spent < budget);
            words.finish();
        });
        *idx_dist = row;
        if (!release(generator))
            return Step::failed;
        if (row < dist_count_) {
            Py_BEGIN_ALLOW_THREADS
            Py_END_ALLOW_THREADS
            if (PyErr_CheckSignals() < 0)
                return Step::failed;
        }
        return Step::drawn;
    }

private:
    bool scratch() {
        if (!sequence_)
            sequence_.reset(new (std::nothrow) std::uint32_t[static_cast<std::size_t>(dist_length_) + 1]);
        return sequence_ != nullptr;
    }

    int dist_count_, dist_length_, pair_count_;
    std::unique_ptr<std::uint32_t[]> sequence_;
};

}  // namespace massdrift::module
