// The builder's grouped pair kernel against the reference solve_pair, for
// the tests.
#include "massdrift/pair_kernels.hpp"

#include <cstring>

namespace {

// compare(p1, p2, kldiv, max_iter, eps): the three float32 buffers hold one
// pair per element; returns (number of pairs whose two new entries differ in
// any bit, index of the first such pair or -1).
PyObject *compare(PyObject *, PyObject *args) {
    Py_buffer p1, p2, kldiv;
    int max_iter;
    float eps;
    if (!PyArg_ParseTuple(args, "y*y*y*if", &p1, &p2, &kldiv, &max_iter, &eps))
        return nullptr;
    Py_ssize_t n = p1.len / static_cast<Py_ssize_t>(sizeof(float));
    PyObject *result = nullptr;
    if (p2.len != p1.len || kldiv.len != p1.len) {
        PyErr_SetString(PyExc_ValueError, "buffers of different lengths");
    } else {
        Py_ssize_t differing = 0, first = -1;
        // Groups of up to 256 nonzero pairs, as the builder forms them.
        constexpr int capacity = 256;
        massdrift_kernels::PairInput input[capacity]{};
        massdrift_kernels::PairUpdate grouped[capacity]{};
        Py_ssize_t index[capacity]{};
        int pending = 0;
        auto check = [&] {
            massdrift_kernels::solve_pairs(input, grouped, pending, max_iter, eps);
            for (int g = 0; g < pending; ++g) {
                const massdrift_kernels::PairInput &pair = input[g];
                massdrift_kernels::PairUpdate exact =
                    massdrift_kernels::solve_pair(pair.p1, pair.p2, pair.kldiv, max_iter, eps);
                if (std::memcmp(&grouped[g], &exact, sizeof exact) != 0) {
                    if (first < 0)
                        first = index[g];
                    ++differing;
                }
            }
            pending = 0;
        };
        for (Py_ssize_t k = 0; k < n; ++k) {
            float a, b, t;
            std::memcpy(&a, static_cast<const char *>(p1.buf) + k * 4, 4);
            std::memcpy(&b, static_cast<const char *>(p2.buf) + k * 4, 4);
            std::memcpy(&t, static_cast<const char *>(kldiv.buf) + k * 4, 4);
            if (!massdrift_kernels::groupable(a, b))
                continue;  // the builder solves it alone, with solve_pair
            input[pending] = massdrift_kernels::PairInput{a, b, t};
            index[pending] = k;
            if (++pending == capacity)
                check();
        }
        check();
        result = Py_BuildValue("nn", differing, first);
    }
    PyBuffer_Release(&p1);
    PyBuffer_Release(&p2);
    PyBuffer_Release(&kldiv);
    return result;
}

PyMethodDef kernel_methods[] = {{"compare", compare, METH_VARARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};

PyModuleDef kernel_module = {PyModuleDef_HEAD_INIT, "kernel_probe", nullptr, -1, kernel_methods,
                             nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_kernel_probe(void) { return PyModule_Create(&kernel_module); }
