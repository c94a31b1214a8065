// The builder's grouped pair kernels against the reference solve_pair, for
// the tests.
#include "common/module_init.hpp"
#include "solver/certified_solver.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

namespace solver = massdrift::solver;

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
        solver::PairInput input[capacity]{};
        solver::PairUpdate grouped[capacity]{};
        Py_ssize_t index[capacity]{};
        int pending = 0;
        auto check = [&] {
            solver::solve_pairs(input, grouped, pending, max_iter, eps);
            for (int g = 0; g < pending; ++g) {
                const solver::PairInput &pair = input[g];
                solver::PairUpdate exact =
                    solver::solve_pair(pair.p1, pair.p2, pair.kldiv, max_iter, eps);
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
            if (!solver::groupable(a, b))
                continue;  // the builder solves it alone, with solve_pair
            input[pending] = solver::PairInput{a, b, t};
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

using massdrift::common::Ref;
using solver::PairInput;
using solver::PairUpdate;
using solver::SolveCounts;

// Float32 buffers of one length, read into pairs.
bool read_pairs(PyObject *args, std::vector<PairInput> *pairs, const char *format, int *max_iter, float *eps,
                PyObject **levels) {
    Py_buffer p1, p2, kldiv;
    if (!PyArg_ParseTuple(args, format, &p1, &p2, &kldiv, max_iter, eps, levels))
        return false;
    bool ok = p2.len == p1.len && kldiv.len == p1.len;
    if (!ok) {
        PyErr_SetString(PyExc_ValueError, "buffers of different lengths");
    } else {
        Py_ssize_t n = p1.len / static_cast<Py_ssize_t>(sizeof(float));
        pairs->resize(static_cast<std::size_t>(n));
        for (Py_ssize_t k = 0; k < n; ++k) {
            PairInput &pair = (*pairs)[static_cast<std::size_t>(k)];
            std::memcpy(&pair.p1, static_cast<const char *>(p1.buf) + k * 4, 4);
            std::memcpy(&pair.p2, static_cast<const char *>(p2.buf) + k * 4, 4);
            std::memcpy(&pair.kldiv, static_cast<const char *>(kldiv.buf) + k * 4, 4);
        }
    }
    PyBuffer_Release(&p1);
    PyBuffer_Release(&p2);
    PyBuffer_Release(&kldiv);
    return ok;
}

PyObject *counts_tuple(Py_ssize_t differing, Py_ssize_t first, const SolveCounts &c) {
    return Py_BuildValue("{s:n,s:n,s:L,s:L,s:L,s:L,s:L,s:L}", "differing", differing, "first", first, "pairs", c.pairs,
                         "certified_pairs", c.certified_pairs, "steps", c.steps, "exact_steps", c.exact_steps,
                         "exact_updates", c.exact_updates, "bound_steps", c.bound_steps);
}

bool differs(const PairUpdate &a, const PairUpdate &b) { return std::memcmp(&a, &b, sizeof a) != 0; }

// certified(p1, p2, kldiv, max_iter, eps, levels): the groupable pairs in
// runs of 256, as the builder forms them, through solve_pairs_at at each
// level of the tuple, against solve_pair; one dict of counts per level.
PyObject *certified(PyObject *, PyObject *args) {
    std::vector<PairInput> pairs;
    int max_iter;
    float eps;
    PyObject *levels;
    if (!read_pairs(args, &pairs, "y*y*y*ifO", &max_iter, &eps, &levels))
        return nullptr;
    if (!PyTuple_Check(levels)) {
        PyErr_SetString(PyExc_TypeError, "levels must be a tuple");
        return nullptr;
    }
    std::vector<PairInput> grouped;
    std::vector<Py_ssize_t> index;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        if (solver::groupable(pairs[k].p1, pairs[k].p2)) {
            grouped.push_back(pairs[k]);
            index.push_back(static_cast<Py_ssize_t>(k));
        }
    }
    std::vector<PairUpdate> exact(grouped.size()), got(grouped.size());
    for (std::size_t k = 0; k < grouped.size(); ++k)
        exact[k] = solver::solve_pair(grouped[k].p1, grouped[k].p2, grouped[k].kldiv, max_iter, eps);
    Ref result = Ref::steal(PyList_New(0));
    if (!result)
        return nullptr;
    for (Py_ssize_t l = 0; l < PyTuple_GET_SIZE(levels); ++l) {
        int level = PyLong_AsLong(PyTuple_GET_ITEM(levels, l));
        if (level == -1 && PyErr_Occurred())
            return nullptr;
        SolveCounts counts;
        const int n = static_cast<int>(grouped.size());
        for (int start = 0; start < n; start += 256)
            solver::solve_pairs_at(level, grouped.data() + start, got.data() + start,
                                              std::min(256, n - start), max_iter, eps, &counts);
        Py_ssize_t differing = 0, first = -1;
        for (std::size_t k = 0; k < grouped.size(); ++k) {
            if (differs(got[k], exact[k])) {
                if (first < 0)
                    first = index[k];
                ++differing;
            }
        }
        Ref entry = Ref::steal(counts_tuple(differing, first, counts));
        if (!entry || PyList_Append(result.get(), entry.get()) < 0)
            return nullptr;
    }
    return result.release();
}

// near_eps(p1, p2, kldiv, max_iter, level): for every pair and every step of
// its bisection run without tolerance, eps set to that step's |residual| and
// to 1 and 2 float ulps either side, so that the step's test |tmp| < eps is
// as close as it gets; each case alone through solve_pairs_at, against
// solve_pair.
PyObject *near_eps(PyObject *, PyObject *args) {
    std::vector<PairInput> pairs;
    int max_iter;
    float unused;
    PyObject *level_object;
    if (!read_pairs(args, &pairs, "y*y*y*ifO", &max_iter, &unused, &level_object))
        return nullptr;
    int level = PyLong_AsLong(level_object);
    if (level == -1 && PyErr_Occurred())
        return nullptr;
    SolveCounts counts;
    Py_ssize_t differing = 0, first = -1, cases = 0;
    for (std::size_t k = 0; k < pairs.size(); ++k) {
        const PairInput &pair = pairs[k];
        if (!solver::groupable(pair.p1, pair.p2))
            continue;
        float lower = 2.0f * solver::_delta_lower_bound(pair.p1, pair.p2, pair.kldiv), upper = 0.0f;
        for (int i = 0; i < max_iter; ++i) {
            float delta = (lower + upper) / 2.0f;
            float tmp = solver::_f(delta, pair.p1, pair.p2, pair.kldiv);
            float magnitude = std::fabs(tmp);
            for (int ulps = -2; ulps <= 2; ++ulps) {
                float eps = magnitude;
                for (int u = 0; u < std::abs(ulps); ++u)
                    eps = std::nextafter(eps, ulps < 0 ? 0.0f : INFINITY);
                PairUpdate got, exact = solver::solve_pair(pair.p1, pair.p2, pair.kldiv, max_iter, eps);
                solver::solve_pairs_at(level, &pair, &got, 1, max_iter, eps, &counts);
                ++cases;
                if (differs(got, exact)) {
                    if (first < 0)
                        first = static_cast<Py_ssize_t>(k);
                    ++differing;
                }
            }
            float &end = tmp > 0.0f ? lower : upper;
            if (solver::same_bits(end, delta))
                break;
            end = delta;
        }
    }
    Ref result = Ref::steal(counts_tuple(differing, first, counts));
    if (!result)
        return nullptr;
    Ref case_count = Ref::steal(PyLong_FromSsize_t(cases));
    if (!case_count || PyDict_SetItemString(result.get(), "cases", case_count.get()) < 0)
        return nullptr;
    return result.release();
}

// The midpoints of the bisection without tolerance, for `steps` steps.
std::vector<float> midpoints(const PairInput &pair, int steps) {
    std::vector<float> out;
    float lower = 2.0f * solver::_delta_lower_bound(pair.p1, pair.p2, pair.kldiv), upper = 0.0f;
    for (int i = 0; i < steps; ++i) {
        float delta = (lower + upper) / 2.0f;
        out.push_back(delta);
        (solver::_f(delta, pair.p1, pair.p2, pair.kldiv) > 0.0f ? lower : upper) = delta;
    }
    return out;
}

// roots_at_midpoints(p1, p2, kldiv, steps, ulps) -> (p1, p2, kldiv) float32
// bytes: for every groupable pair, every step i < steps of its bisection
// without tolerance and every shift s in [-ulps, ulps], the target that puts
// the residual's sign change s float ulps from that step's midpoint m: the
// residual without target at m shifted, fl32(_f(m', p1, p2, 0)). A new target
// moves the first end and so the midpoints: it is taken again from the new
// m until step i's midpoint stays; pairs where it does not are left out.
PyObject *roots_at_midpoints(PyObject *, PyObject *args) {
    std::vector<PairInput> pairs;
    int steps;
    float unused;
    PyObject *ulps_object;
    if (!read_pairs(args, &pairs, "y*y*y*ifO", &steps, &unused, &ulps_object))
        return nullptr;
    const long ulps = PyLong_AsLong(ulps_object);
    if (ulps == -1 && PyErr_Occurred())
        return nullptr;
    std::vector<float> p1, p2, kldiv;
    for (const PairInput &pair : pairs) {
        if (!solver::groupable(pair.p1, pair.p2))
            continue;
        for (int i = 0; i < steps; ++i) {
            for (long shift = -ulps; shift <= ulps; ++shift) {
                PairInput moved = pair;
                float m = midpoints(moved, i + 1)[static_cast<std::size_t>(i)];
                for (int round = 0; round < 8; ++round) {
                    float at = m;
                    for (long u = 0; u < std::labs(shift); ++u)
                        at = std::nextafter(at, shift < 0 ? -INFINITY : INFINITY);
                    moved.kldiv = solver::_f(at, moved.p1, moved.p2, 0.0f);
                    float again = midpoints(moved, i + 1)[static_cast<std::size_t>(i)];
                    if (solver::same_bits(again, m)) {
                        p1.push_back(moved.p1);
                        p2.push_back(moved.p2);
                        kldiv.push_back(moved.kldiv);
                        break;
                    }
                    m = again;
                }
            }
        }
    }
    auto bytes = [](const std::vector<float> &v) {
        return PyBytes_FromStringAndSize(reinterpret_cast<const char *>(v.data()),
                                         static_cast<Py_ssize_t>(v.size() * sizeof(float)));
    };
    Ref a = Ref::steal(bytes(p1)), b = Ref::steal(bytes(p2)), c = Ref::steal(bytes(kldiv));
    if (!a || !b || !c)
        return nullptr;
    return PyTuple_Pack(3, a.get(), b.get(), c.get());
}

// The bisection as it was before it stopped early: every iteration runs.
// full_rootfinder(p1, p2, kldiv, maxiter, eps) -> float
PyObject *full_rootfinder(PyObject *, PyObject *args) {
    float p1, p2, kldiv, eps;
    int maxiter;
    if (!PyArg_ParseTuple(args, "fffif", &p1, &p2, &kldiv, &maxiter, &eps))
        return nullptr;
    float delta_lower = 2.0f * solver::_delta_lower_bound(p1, p2, kldiv);
    float delta_upper = 0.0f;
    float delta_new = 0.0f;
    for (int i = 0; i < maxiter; ++i) {
        delta_new = (delta_lower + delta_upper) / 2.0f;
        float tmp = solver::_f(delta_new, p1, p2, kldiv);
        if (std::fabs(tmp) < eps)
            break;
        if (tmp > 0.0f)
            delta_lower = delta_new;
        else
            delta_upper = delta_new;
    }
    return PyFloat_FromDouble(delta_new);
}

// levels() -> the certified levels that this CPU runs as themselves.
PyObject *levels(PyObject *, PyObject *) {
    Ref result = Ref::steal(PyList_New(0));
    for (int level = solver::level_baseline; result && level <= solver::solver_level_available(); ++level) {
        if (solver::solver_level_runnable(level) != level)
            continue;
        Ref item = Ref::steal(PyLong_FromLong(level));
        if (!item || PyList_Append(result.get(), item.get()) < 0)
            return nullptr;
    }
    return result ? PyList_AsTuple(result.get()) : nullptr;
}

PyMethodDef kernel_methods[] = {{"compare", compare, METH_VARARGS, nullptr},
                                {"certified", certified, METH_VARARGS, nullptr},
                                {"near_eps", near_eps, METH_VARARGS, nullptr},
                                {"full_rootfinder", full_rootfinder, METH_VARARGS, nullptr},
                                {"roots_at_midpoints", roots_at_midpoints, METH_VARARGS, nullptr},
                                {"levels", levels, METH_NOARGS, nullptr},
                                {nullptr, nullptr, 0, nullptr}};

PyModuleDef kernel_module = massdrift::common::module_definition("kernel_probe", nullptr, kernel_methods);

}  // namespace

// The kernels report zero divisors as the massdrift module's do.
PyMODINIT_FUNC PyInit_kernel_probe(void) {
    massdrift::solver::set_zero_division_hook(massdrift::common::report_zero_division);
    return PyModule_Create(&kernel_module);
}
