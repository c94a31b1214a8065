// The source lines that traceback entries show, one table per module. The
// numbers are part of each function's published behaviour: an entry names the
// module's source file and the line of the statement that failed.
#pragma once

namespace massdrift::module {

// File "massdrift/massdrift".
// _klmassdrift ("massdrift._klmassdrift")
inline constexpr int builder_arguments = 61;           // an array argument without the axis that is read
inline constexpr int builder_copy = 64;                // prob_matrix.copy() and its result check
inline constexpr int builder_first_probability = 71;   // prob_matrix[row, pair_array[row, pair, 0]]
inline constexpr int builder_second_probability = 72;  // prob_matrix[row, pair_array[row, pair, 1]]
inline constexpr int builder_pair_target = 76;         // kldiv_vect[row] * kldiv_vect_split[row, pair]
inline constexpr int builder_interrupted = 79;         // the solver's call: a signal (Ctrl-C) between pairs
inline constexpr int builder_first_store = 83;         // copy[row, pair_array[row, pair, 0]] = p1_new
inline constexpr int builder_second_store = 84;        // copy[row, pair_array[row, pair, 1]] = p1 + p2 - p1_new
// KLMassDriftConstruct ("massdrift.KLMassDriftConstruct")
inline constexpr int construct_entry = 89;  // the Python entry point
inline constexpr int construct_call = 111;  // the C-level function's call of the builder
// KLMassDrift ("massdrift.KLMassDrift")
inline constexpr int drift_entry = 114;                 // the Python entry point
inline constexpr int drift_row_count = 150;             // row counts of prob_matrix and kldiv_vect
inline constexpr int drift_apportion_membership = 151;  // `in APPORTION_METHODS` raised
inline constexpr int drift_apportion_unknown = 152;     // not in APPORTION_METHODS
inline constexpr int drift_partnering_membership = 153;
inline constexpr int drift_partnering_unknown = 154;
// The dispatch tests, each followed on the next line by its call.
inline constexpr int drift_split_equal_test = 157;
inline constexpr int drift_split_uniform_test = 159;
inline constexpr int drift_split_dirichlet_test = 161;
inline constexpr int drift_pairs_equal_test = 165;
inline constexpr int drift_pairs_uniform_test = 167;
inline constexpr int drift_pairs_dirichlet_test = 169;
constexpr int call_after(int test_line) { return test_line + 1; }
inline constexpr int drift_final_call = 172;  // unbound locals and the builder's call

// File "massdrift/apportion".
inline constexpr int split_equal = 7;  // the one statement of _diverg_split_equal
// _diverg_split_random_uniform
inline constexpr int split_uniform_one_pair = 20;
inline constexpr int split_uniform_residual = 22;
inline constexpr int split_uniform_matrix = 25;
inline constexpr int split_uniform_draw = 26;
inline constexpr int split_uniform_last_column = 27;
inline constexpr int split_uniform_share = 31;
inline constexpr int split_uniform_residual_update = 32;
inline constexpr int split_dirichlet = 42;  // the one statement of _diverg_split_random_dirichlet

// File "massdrift/partnering".
inline constexpr int pairs_uniform_pair_array = 15;
inline constexpr int pairs_uniform_row = 20;
inline constexpr int pairs_equal_pair_array = 36;
inline constexpr int pairs_equal_row = 41;

}  // namespace massdrift::module
