// The front door's random draws, row by row, free of Python: each row's
// shares and its column order come from counter-based streams keyed by two
// words drawn once per call, the row's number in the whole matrix and the
// kind of draw. A row's draws therefore depend on nothing else: not on the
// thread that draws it, the rows drawn before it or the block it is in.
// Only IEEE-exact arithmetic is used (see row_draws.cpp), so the same key
// gives the same bits on every machine.
#pragma once

#include <cstdint>

namespace massdrift::solver {

// Drawn once per call from the caller's generator.
struct DrawKey {
    std::uint64_t words[2];
};

enum class SplitDraw : std::uint8_t { equal, uniform, dirichlet };

// The streams of a row, Philox4x32-10 (two 64-bit words a block). Under
// the key (k0, k1), block b of stream s of row r has the counter
// (b mod 2^32, s + 2^8 (b div 2^32), q mod 2^32, q div 2^32), q = r xor k1,
// lowest word first, and the Philox key (k0 mod 2^32, k0 div 2^32); its
// words x0 + 2^32 x1 and x2 + 2^32 x3 are the stream's words 2b and 2b + 1.
// The shares' stream (block k: pair k of a Dirichlet row; words in turn for
// stick-breaking), the order's, and the stream where the Dirichlet's tries
// that are not taken go on.
inline constexpr std::uint64_t shares_stream = 0;
inline constexpr std::uint64_t order_stream = 1;
inline constexpr std::uint64_t retry_stream = 2;

// The shares of row `row` (its number in the whole matrix), pairs of them,
// into out[0, pairs): 1 / pairs each ("equal"), uniform stick-breaking (pair
// k takes a uniform fraction of what pairs 0..k-1 left, the last pair the
// rest) or a symmetric Dirichlet draw with concentrations 1 / pairs.
void draw_row_shares(SplitDraw method, const DrawKey &key, std::uint64_t row, std::int64_t pairs,
                     double *out) noexcept;

// A uniformly drawn order of the row's columns into out[0, columns); pair k
// is out[2k], out[2k + 1].
void draw_row_order(const DrawKey &key, std::uint64_t row, std::int64_t columns, std::int64_t *out) noexcept;

// The same for the rows first_row, ..., first_row + n - 1, into out, C
// order, n x pairs or n x columns: the rows' draws are those of the per-row
// functions, made together (the Dirichlet's first tries and the orders'
// first blocks eight at a time across rows), which costs less per row.
void draw_rows_shares(SplitDraw method, const DrawKey &key, std::uint64_t first_row, std::int64_t n,
                      std::int64_t pairs, double *out) noexcept;
void draw_rows_orders(const DrawKey &key, std::uint64_t first_row, std::int64_t n, std::int64_t columns,
                      std::int64_t *out) noexcept;

// The first `count` raw 64-bit words of stream `stream` (below 256) of row
// `row`.
void draw_row_words(const DrawKey &key, std::uint64_t row, std::uint64_t stream, std::int64_t count,
                    std::uint64_t *out) noexcept;

// Many rows at once: the rows numbered row_numbers[0, n) (int64 read as
// unsigned, `row_numbers_stride` elements apart) into `out`, C order, n x
// pairs or n x columns, split over up to `workers` threads. Each row's draws
// are those of the per-row functions, so the result is the same for every
// number of workers. Throws std::system_error when no thread can be started.
void draw_shares_rows(SplitDraw method, const DrawKey &key, const std::int64_t *row_numbers,
                      std::int64_t row_numbers_stride, std::int64_t n, std::int64_t pairs, double *out,
                      int workers);
void draw_orders_rows(const DrawKey &key, const std::int64_t *row_numbers, std::int64_t row_numbers_stride,
                      std::int64_t n, std::int64_t columns, std::int64_t *out, int workers);

}  // namespace massdrift::solver
