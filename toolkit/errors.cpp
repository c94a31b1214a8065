// Stand-in for the toolkit's `errors`: the message objects, as C-level
// variables in __pyx_capi__.
#include "toolkit/publish.hpp"

namespace massdrift::toolkit {
namespace {

using common::ModuleInit;

// Initialises a Python extension module whose content is a set of fixed message strings, offered
// both as module attributes and as C variables for other extension modules. The slots start out
// null and are filled while the module loads, each then owning a reference to its string. If one
// message cannot be published, the module's initialisation fails as a whole.
PyObject *ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT = nullptr;
PyObject *ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT = nullptr;
PyObject *ERR_MSG_UNKOWN_APPORTION_METHOD = nullptr;
PyObject *ERR_MSG_UNKOWN_PARTNERING_METHOD = nullptr;
PyObject *ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX = nullptr;
PyObject *ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT = nullptr;

PyModuleDef errors_module =
    common::module_definition("errors", "Error messages of the Mass Drift toolkit.", nullptr);

// Returns false at the first message that fails; the slots filled before it keep their strings.
// The method messages spell out 'equal', 'uniform' and 'dirichlet' by hand, so a change to the
// tuples in constants must be repeated in this text.
bool publish_messages(PyObject *module) {
    // The quoted name serves as both the attribute name and the export name, and must keep the
    // exact spelling that importers look up.
    return publish_str(module, "ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT", &ERR_MSG_INCONSISTENT_INPUT_ARR_STRUCT,
                       "the input arrays do not fit together: the split matrix and the pair array must have one "
                       "row per distribution and one entry per pair") &&
           publish_str(module, "ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT",
                       &ERR_MSG_INCONSISTENT_NUMBER_OF_PROB_DISTS_KLDIV_VECT,
                       "prob_matrix and kldiv_vect differ in their number of distributions: kldiv_vect needs one "
                       "target divergence per row of prob_matrix") &&
           publish_str(module, "ERR_MSG_UNKOWN_APPORTION_METHOD", &ERR_MSG_UNKOWN_APPORTION_METHOD,
                       "unknown KL-divergence splitting method: use one of constants.APPORTION_METHODS "
                       "('equal', 'uniform', 'dirichlet')") &&
           publish_str(module, "ERR_MSG_UNKOWN_PARTNERING_METHOD", &ERR_MSG_UNKOWN_PARTNERING_METHOD,
                       "unknown partnering method: use one of constants.PARTNERING_METHODS "
                       "('equal', 'uniform', 'dirichlet')") &&
           publish_str(module, "ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX", &ERR_MSG_WRONG_SHAPE_INPUT_PROB_MATRIX,
                       "prob_matrix must be a two-dimensional array with one probability distribution per row") &&
           publish_str(module, "ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT", &ERR_MSG_WRONG_SHAPE_INPUT_KL_DIV_VECT,
                       "kldiv_vect must be an array with at least one axis, one target divergence per row");
}

}  // namespace
}  // namespace massdrift::toolkit

PyMODINIT_FUNC PyInit_errors(void) {
    using namespace massdrift::toolkit;
    return massdrift::common::exception_barrier([]() -> PyObject * {
        ModuleInit init(&errors_module, "toolkit/errors");
        // The module has to exist before the messages are published, because publish_messages
        // stores them on it as attributes.
        if (!init.create_module() || !publish_messages(init.module()))
            return init.fail();
        return init.finish();
    });
}
