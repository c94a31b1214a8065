// The front door's per-row draws (see row_draws.hpp).
//
// Same key, same bits everywhere: this file uses only operations that IEEE
// 754 rounds exactly (+, -, *, /, sqrt), integer arithmetic and its own
// logarithm and exponential built from them, never libm's transcendental
// functions, whose last bit may differ between CPUs and C library builds.
// Contraction into fused multiply-adds is off for the whole project
// (-ffp-contract=off), so the compiler cannot change a rounding either.
// The arithmetic of the Philox blocks and of the Dirichlet's first tries is
// written once (row_draws_lanes.hpp), for one lane here and for eight in
// row_draws_avx512.cpp: integer and IEEE operations give the same bits in a
// vector lane as in a scalar register, so the lane width changes no draw.
#include "solver/row_draws.hpp"
#include "solver/row_draws_lanes.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

// The lanes cap of the front door (pair_newton.cpp), which the draws obey
// too, for tests that compare the widths.
extern int massdrift_frontdoor_lanes;

namespace massdrift::solver {

namespace {

using namespace draw_lanes;
using u128 = unsigned __int128;

constexpr double infinity = std::numeric_limits<double>::infinity();

// One lane: the lanes' arithmetic on scalars.
struct Lane1 {
    static constexpr int width = 1;
    using U = u64;
    using D = double;
    static D splat_double(double x) noexcept { return x; }
    static U mul32(U a, u64 m) noexcept { return (a & low32) * m; }
    static D gather(const double *table, U index) noexcept { return table[index]; }
};

// The AVX-512 and AVX2 lanes where the CPU has them (not under
// AddressSanitizer, whose build tests the one-lane path against the same
// reference).
// Where they are not built (lanes_built), no call to them is compiled.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && defined(MASSDRIFT_DRAWS_LANES)
constexpr bool lanes_built = true;
// Read while the library's statics are set up, hence the explicit init.
const bool has_avx512 = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f"));
const bool has_avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
#else
constexpr bool lanes_built = false, has_avx512 = false, has_avx2 = false;
#endif

// The lanes the draws take now: 8, 4 or 1.
inline int draw_lanes_now() noexcept {
    if (has_avx512 && massdrift_frontdoor_lanes >= 8)
        return 8;
    return has_avx2 && massdrift_frontdoor_lanes >= 4 ? 4 : 1;
}

constexpr int lanes = 8;
static_assert(shares_stream == shares_stream_number);

// Row r's q: r xor the key's second word (see row_draws.hpp).
inline u64 q_of(const DrawKey &key, u64 row) noexcept { return row ^ key.words[1]; }

// Blocks blocks[i] of stream `stream` of the rows qs[i], i < 8: their words
// at 2i, 2i + 1. In vector lanes eight cost less than one in scalar
// registers.
void philox_8(const DrawKey &key, u64 stream, const u64 *blocks, const u64 *qs, u64 *out) noexcept {
    if constexpr (lanes_built) {
        if (const int width = draw_lanes_now(); width > 1)
            return (width == 8 ? blocks_avx512 : blocks_avx2)(key.words[0], stream, blocks, qs, out);
    }
    for (int i = 0; i < lanes; ++i)
        philox_block<Lane1>(key.words[0], stream, blocks[i], qs[i], out[2 * i], out[2 * i + 1]);
}

// [0, 1) in steps of 2^-53, as numpy's Generator.random.
inline double uniform_of(u64 word) noexcept { return static_cast<double>(word >> 11) * 0x1p-53; }
// (0, 1): the midpoints of steps of 2^-52, for logarithms.
inline double open_uniform_of(u64 word) noexcept { return (static_cast<double>(word >> 12) + 0.5) * 0x1p-52; }

// The words of one stream of one row, in order, with the uniforms made from
// them: eight blocks at a time, but first a single one when the caller
// expects to take at most its two words (how many changes no word); or
// from block 1 on when block 0's words were made with other rows'
// (start_after_first).
class Stream {
public:
    Stream(const DrawKey &key, u64 row, u64 stream, std::int64_t expected_words) noexcept
        : key_(key), q_(q_of(key, row)), stream_(stream), single_(expected_words <= 2) {}

    // The words from word `position` on.
    void seek(u64 position) noexcept {
        block_ = position >> 1;
        next_ = end_ = 0;
        if (position & 1)
            word();
    }

    void start_after_first(u64 first, u64 second) noexcept {
        words_[0] = first;
        words_[1] = second;
        block_ = 1;
        next_ = 0;
        end_ = 2;
    }

    u64 word() noexcept {
        if (next_ == end_) [[unlikely]]
            refill();
        return words_[next_++];
    }

    double uniform() noexcept { return uniform_of(word()); }
    double open_uniform() noexcept { return open_uniform_of(word()); }

private:
    [[gnu::noinline]] void refill() noexcept {
        next_ = 0;
        if (block_ == 0 && single_) {  // one block costs less in scalar registers
            philox_block<Lane1>(key_.words[0], stream_, 0, q_, words_[0], words_[1]);
            block_ = 1;
            end_ = 2;
            return;
        }
        u64 blocks[lanes], qs[lanes];
        for (int i = 0; i < lanes; ++i) {
            blocks[i] = block_ + static_cast<u64>(i);
            qs[i] = q_;
        }
        philox_8(key_, stream_, blocks, qs, words_);
        block_ += lanes;
        end_ = 2 * lanes;
    }

    DrawKey key_;
    u64 q_, stream_;
    bool single_;
    u64 block_ = 0;
    int next_ = 0, end_ = 0;
    u64 words_[2 * lanes];
};

// ln x for x >= 0 (-inf at 0), within one unit in the last place (see
// log_of_reduced).
double exact_log(double x) noexcept {
    if (!(x > 0.0))
        return x == 0.0 ? -infinity : std::numeric_limits<double>::quiet_NaN();
    int k = 0;
    if (x < 0x1p-1022) {  // subnormal: scaled into the normal range
        x *= 0x1p54;
        k = -54;
    }
    const u64 bits = std::bit_cast<u64>(x);
    if (bits >= 0x7ff0000000000000u)
        return x;
    return log_of_reduced<double>(reduced_mantissa<Lane1>(bits),
                                  static_cast<double>(k + static_cast<int>(biased_exponent(bits)) - 1023));
}

// e^x for finite x <= 0 (row_draws_lanes.hpp's exp_nonpositive).
inline double exp_of_nonpositive(double x) noexcept { return exp_nonpositive<Lane1>(x); }

// out[j] = e^(out[j] - top), j < n; the loop vectorises, with AVX2 and
// AVX-512 clones chosen at run time.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void exp_below(double *out, std::int64_t n, double top) noexcept {
    for (std::int64_t j = 0; j < n; ++j)
        out[j] = exp_of_nonpositive(out[j] - top);
}

// The ziggurat of the standard normal density f(x) = e^(-x^2 / 2)
// (Marsaglia and Tsang, 2000): 128 layers of area v each, the base with the
// tail beyond r. Computed once from the functions above, so the same bits
// everywhere.
struct Ziggurat {
    static constexpr double r = 3.442619855899;
    static constexpr double v = 9.91256303526217e-3;
    double x[129];  // x[0] = v / f(r) (the base's width), x[1] = r, ..., x[128] = 0
    double f[129];  // f(x[i]) for i >= 1
    Ziggurat() noexcept {
        x[0] = v / exp_of_nonpositive(-0.5 * r * r);
        x[1] = r;
        f[0] = 0.0;
        f[1] = exp_of_nonpositive(-0.5 * r * r);
        for (int i = 2; i < 128; ++i) {
            x[i] = std::sqrt(-2.0 * exact_log(v / x[i - 1] + f[i - 1]));
            f[i] = exp_of_nonpositive(-0.5 * x[i] * x[i]);
        }
        x[128] = 0.0;
        f[128] = 1.0;
    }
};
const Ziggurat ziggurat;

// A standard normal from the word w, and when w's magnitude is not taken at
// once, from the stream's next words.
double normal(u64 w, Stream &stream) noexcept {
    for (;;) {
        const int i = static_cast<int>(w & 127);
        const double x = normal_magnitude<Lane1>(w, ziggurat.x);
        if (x < ziggurat.x[i + 1])
            return with_sign<Lane1>(w, x);
        if (i == 0) {  // the tail beyond r
            double tail, y;
            do {
                tail = -exact_log(stream.open_uniform()) / Ziggurat::r;
                y = -exact_log(stream.open_uniform());
            } while (y + y < tail * tail);
            return with_sign<Lane1>(w, Ziggurat::r + tail);
        }
        const double y = ziggurat.f[i] + stream.uniform() * (ziggurat.f[i + 1] - ziggurat.f[i]);
        if (y < exp_of_nonpositive(-0.5 * x * x))
            return with_sign<Lane1>(w, x);
        w = stream.word();
    }
}

// Whether the normal of word w is taken at once.
inline bool normal_taken(u64 w) noexcept {
    return normal_magnitude<Lane1>(w, ziggurat.x) < ziggurat.x[(w & 127) + 1];
}

// Gamma(a + 1) by Marsaglia and Tsang's method, c = 1 / sqrt(9 d), when
// the first try, from the normal's word w and the uniform u, was not taken
// in lanes: that try goes on only when the normal needs more words than w
// (else its test failed), every later one from the stream (the normal's
// words, then a word for the uniform).
[[gnu::noinline]] double gamma_plus_one_retried(u64 w, double u, Stream &stream, double c, double d) noexcept {
    bool first = !normal_taken(w);
    for (;;) {
        if (!first) {
            w = stream.word();
            u = stream.open_uniform();
        }
        first = false;
        const double x = normal(w, stream);
        const double v1 = 1.0 + c * x;
        if (v1 > 0.0) {
            const double v = v1 * v1 * v1;
            if (gamma_accepts<double>(x, v, u, d, exact_log(u), exact_log(v)))
                return d * v;
        }
    }
}

// The first tries of tasks t < n (row_draws_lanes.hpp's first_tries).
std::int64_t first_tries(const DrawKey &key, const u64 *blocks, const u64 *qs, std::int64_t n, double c, double d,
                         std::int64_t power, double *out, std::int64_t *redo, u64 *redo_w,
                         u64 *redo_second) noexcept {
    if constexpr (lanes_built) {
        if (const int width = draw_lanes_now(); width > 1)
            return (width == 8 ? first_tries_avx512 : first_tries_avx2)(key.words[0], blocks, qs, n, c, d, power,
                                                                         ziggurat.x, out, redo, redo_w, redo_second);
    }
    std::int64_t redone = 0;
    for (std::int64_t t = 0; t < n; ++t) {
        bool taken;
        out[t] = first_try<Lane1>(key.words[0], blocks[t], qs[t], c, d, power, ziggurat.x, taken, redo_w[redone],
                                  redo_second[redone]);
        redo[redone] = t;
        redone += !taken;
    }
    return redone;
}

// The shares of a Dirichlet row from its pairs' variates (see dirichlet_rows).
void normalise(double *shares, std::int64_t pairs) noexcept {
    if (pairs > direct_pairs) {
        double top = -infinity;
        for (std::int64_t k = 0; k < pairs; ++k)
            top = std::max(top, shares[k]);
        exp_below(shares, pairs, top);
    }
    double sum = 0.0;
    for (std::int64_t k = 0; k < pairs; ++k)
        sum += shares[k];
    const double scale = 1.0 / sum;
    for (std::int64_t k = 0; k < pairs; ++k)
        shares[k] *= scale;
}

// Symmetric Dirichlet with concentrations a = 1 / pairs: each share is a
// Gamma(a) variate over their sum, Gamma(a) = Gamma(a + 1) U^(1/a) (see
// start_try). The first tries of all n rows' pairs (rows row_of(0), ...,
// row_of(n - 1), into out, n x pairs) are made together, across rows, up to
// max_tries at a time; those not taken go on, pair by pair in order, on
// their row's retry stream. Beyond direct_pairs pairs the variates are taken
// in logarithms, ln G = ln G' + ln(U) / a, which for thousands of pairs lies
// far below double's range, and the shares are e^(ln G - max) over their sum.
template <class RowOf>
void dirichlet_rows(const DrawKey &key, const RowOf &row_of, std::int64_t n, std::int64_t pairs,
                    double *out) noexcept {
    if (pairs == 1) {
        std::fill(out, out + n, 1.0);
        return;
    }
    const double d = (1.0 / static_cast<double>(pairs) + 1.0) - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    const std::int64_t tasks = n * pairs;
    std::int64_t row = 0, pair = 0, done_rows = 0;  // of the next task; rows normalised
    u64 q_now = q_of(key, row_of(0));
    // The retries of the row retry_row so far took the first retry_words
    // words of its retry stream, one or two each (retry_try), while
    // !streamed; from then on, `retry` draws its retries' words in order.
    std::int64_t retry_row = -1;
    u64 retry_words = 0;
    bool streamed = false;
    Stream retry(key, 0, retry_stream, 2);
    u64 blocks[max_tries], qs[max_tries], redo_w[max_tries + 8], redo_second[max_tries + 8], taken[max_tries];
    std::int64_t redo[max_tries + 8];
    double g[max_tries];
    for (std::int64_t first = 0; first < tasks; first += max_tries) {
        const std::int64_t count = std::min(max_tries, tasks - first);
        for (std::int64_t i = 0; i < count; ++i) {
            blocks[i] = static_cast<u64>(pair);
            qs[i] = q_now;
            if (++pair == pairs) {
                pair = 0;
                if (++row < n)
                    q_now = q_of(key, row_of(row));
            }
        }
        double *drawn = out + first;
        const std::int64_t redone = first_tries(key, blocks, qs, count, c, d, pairs, drawn, redo, redo_w,
                                                redo_second);
        // Every retry as if each before it in its row took one word after a
        // normal not taken at once (its wedge test), two after one that was
        // (a fresh try); taken where that holds (most).
        const int width = draw_lanes_now();
        if (width == 1)
            std::fill(taken, taken + redone, 0);
        if (lanes_built && width > 1) {
            std::int64_t r_now = retry_row;
            u64 position = retry_words;
            for (std::int64_t i = 0; i < redone; ++i) {
                const std::int64_t r = (first + redo[i]) / pairs;
                if (r != r_now) {
                    r_now = r;
                    position = 0;
                }
                blocks[i] = position;
                position += normal_taken(redo_w[i]) ? 2 : 1;
                qs[i] = q_of(key, row_of(r));
            }
            (width == 8 ? retry_tries_avx512 : retry_tries_avx2)(key.words[0], blocks, qs, redo_w, redo_second,
                                                                 redone, c, d, ziggurat.x, ziggurat.f, g, taken);
        }
        for (std::int64_t i = 0; i < redone; ++i) {
            const std::int64_t r = (first + redo[i]) / pairs;
            if (r != retry_row) {
                retry_row = r;
                retry_words = 0;
                streamed = false;
            }
            const u64 w = redo_w[i], second = redo_second[i];
            double gamma;
            // Taken when this try started where the row's retries so far end.
            if (!streamed && taken[i] && blocks[i] == retry_words) {
                gamma = g[i];
                retry_words += taken[i];
            } else {
                if (!streamed) {
                    retry = Stream(key, row_of(r), retry_stream, 2);
                    retry.seek(retry_words);
                    streamed = true;
                }
                gamma = gamma_plus_one_retried(w, open_uniform32<Lane1>(second), retry, c, d);
            }
            drawn[redo[i]] = pair_variate<Lane1>(gamma, open_uniform32<Lane1>(second >> 32), pairs);
        }
        for (const std::int64_t end = (first + count) / pairs; done_rows < end; ++done_rows)
            normalise(out + done_rows * pairs, pairs);
    }
}

// Pair k takes a uniform fraction (from the word next_word() gives) of what
// pairs 0..k-1 left; the last pair takes the rest.
template <class NextWord>
void stick_breaking_shares(const NextWord &next_word, std::int64_t pairs, double *out) noexcept {
    double left = 1.0;
    for (std::int64_t k = 0; k + 1 < pairs; ++k) {
        const double fraction = uniform_of(next_word());
        out[k] = fraction * left;
        left = left * (1.0 - fraction);
    }
    out[pairs - 1] = left;
}

// A column order draws Fisher-Yates's bounds in groups whose product stays
// at most this: one word for a whole group, taken again with a chance
// below 2^-8.
constexpr u64 group_product = u64{1} << 56;

// Fisher-Yates from the last column down: column i swaps with one uniformly
// drawn from 0..i. One word draws a group of these at once (Brackett-
// Rozinsky and Lemire, "Batched ranged random integer generation", 2024):
// with P the product of the group's bounds b_1, b_2, ..., the high words of
// w b_1, of its low word times b_2, and so on are the digits of
// floor(w P / 2^64) in the mixed radix of the bounds, and the last low word
// is w P mod 2^64; floor(w P / 2^64) is uniform on [0, P) when that is at
// least 2^64 mod P (Lemire), else the group takes the next word.
void shuffle(Stream &stream, std::int64_t columns, std::int64_t *out) noexcept {
    for (std::int64_t i = 0; i < columns; ++i)
        out[i] = i;
    std::int64_t digits[64];
    for (std::int64_t top = columns - 1; top > 0;) {
        // The group's bounds and its digits in one pass, the swaps at once.
        u64 rest = stream.word(), product = static_cast<u64>(top) + 1;
        std::int64_t i = top;
        for (;;) {
            const u128 m = static_cast<u128>(rest) * (static_cast<u64>(i) + 1);
            const std::int64_t j = static_cast<std::int64_t>(m >> 64);
            digits[top - i] = j;
            std::swap(out[i], out[j]);
            rest = static_cast<u64>(m);
            if (--i == 0 || static_cast<u128>(product) * (static_cast<u64>(i) + 1) > group_product)
                break;
            product *= static_cast<u64>(i) + 1;
        }
        const std::int64_t end = i;  // the group: columns top down to end + 1
        while (rest < product && rest < (0 - product) % product) [[unlikely]] {
            for (i = end + 1; i <= top; ++i)  // undone, then the group from the next word
                std::swap(out[i], out[digits[top - i]]);
            rest = stream.word();
            for (i = top; i > end; --i) {
                const u128 m = static_cast<u128>(rest) * (static_cast<u64>(i) + 1);
                digits[top - i] = static_cast<std::int64_t>(m >> 64);
                std::swap(out[i], out[digits[top - i]]);
                rest = static_cast<u64>(m);
            }
        }
        top = end;
    }
}

// The orders of rows row_of(0), ..., row_of(n - 1) into out, n x columns:
// the first blocks of eight rows' order streams at once, and where the
// bounds make a single group, its digits too.
template <class RowOf>
void order_rows(const DrawKey &key, const RowOf &row_of, std::int64_t n, std::int64_t columns,
                std::int64_t *out) noexcept {
    std::int64_t end = columns - 1;  // the first group's bounds: columns down to end + 1
    u64 product = static_cast<u64>(columns);
    while (end > 0 && --end > 0 && static_cast<u128>(product) * (static_cast<u64>(end) + 1) <= group_product)
        product *= static_cast<u64>(end) + 1;
    const int width = draw_lanes_now();
    const bool one_group = end == 0 && columns > 1 && width > 1;
    for (std::int64_t first = 0; first < n; first += lanes) {
        const int count = static_cast<int>(std::min<std::int64_t>(lanes, n - first));
        u64 blocks[lanes] = {}, qs[lanes], words[2 * lanes];
        for (int i = 0; i < lanes; ++i)
            qs[i] = q_of(key, row_of(first + std::min(i, count - 1)));
        if (one_group && count > 1) {
            std::int64_t digits[lanes * 17];  // 18! <= 2^56 < 19!: at most 17 bounds
            unsigned again = 0;
            if constexpr (lanes_built)
                again = (width == 8 ? order_digits_avx512 : order_digits_avx2)(
                    key.words[0], order_stream, qs, columns, columns - 1, (0 - product) % product, digits);
            for (int i = 0; i < count; ++i) {
                std::int64_t *order = out + (first + i) * columns;
                if (again >> i & 1) [[unlikely]] {
                    Stream stream(key, row_of(first + i), order_stream, 2 * lanes);
                    shuffle(stream, columns, order);
                    continue;
                }
                for (std::int64_t k = 0; k < columns; ++k)
                    order[k] = k;
                for (std::int64_t k = 0; k + 1 < columns; ++k)
                    std::swap(order[columns - 1 - k], order[digits[lanes * k + i]]);
            }
            continue;
        }
        if (count == 1)  // one block costs less in scalar registers
            philox_block<Lane1>(key.words[0], order_stream, 0, qs[0], words[0], words[1]);
        else
            philox_8(key, order_stream, blocks, qs, words);
        for (int i = 0; i < count; ++i) {
            Stream stream(key, row_of(first + i), order_stream, 2 * lanes);
            stream.start_after_first(words[2 * i], words[2 * i + 1]);
            shuffle(stream, columns, out + (first + i) * columns);
        }
    }
}

// The shares of rows row_of(0), ..., row_of(n - 1) into out, n x pairs.
template <class RowOf>
void shares_rows(SplitDraw method, const DrawKey &key, const RowOf &row_of, std::int64_t n, std::int64_t pairs,
                 double *out) noexcept {
    if (pairs <= 0 || n <= 0)  // no row to read a number from
        return;
    if (method == SplitDraw::equal) {
        std::fill(out, out + n * pairs, 1.0 / static_cast<double>(pairs));
    } else if (method == SplitDraw::dirichlet) {
        dirichlet_rows(key, row_of, n, pairs, out);
    } else if (n == 1 || pairs - 1 > 2 * lanes) {
        for (std::int64_t i = 0; i < n; ++i) {
            Stream stream(key, row_of(i), shares_stream, pairs - 1);
            stick_breaking_shares([&stream] { return stream.word(); }, pairs, out + i * pairs);
        }
    } else {
        // Up to eight blocks a row: block b of eight rows at once.
        const std::int64_t blocks_per_row = pairs / 2;  // ceil((pairs - 1) / 2)
        for (std::int64_t first = 0; first < n; first += lanes) {
            const int count = static_cast<int>(std::min<std::int64_t>(lanes, n - first));
            u64 blocks[lanes], qs[lanes], words[2 * lanes], row_words[lanes][2 * lanes];
            for (int i = 0; i < lanes; ++i)
                qs[i] = q_of(key, row_of(first + std::min(i, count - 1)));
            for (std::int64_t b = 0; b < blocks_per_row; ++b) {
                std::fill(blocks, blocks + lanes, static_cast<u64>(b));
                philox_8(key, shares_stream, blocks, qs, words);
                for (int i = 0; i < count; ++i) {
                    row_words[i][2 * b] = words[2 * i];
                    row_words[i][2 * b + 1] = words[2 * i + 1];
                }
            }
            for (int i = 0; i < count; ++i) {
                const u64 *next = row_words[i];
                stick_breaking_shares([&next] { return *next++; }, pairs, out + (first + i) * pairs);
            }
        }
    }
}

// Runs body(begin, end) over [0, n) split into contiguous ranges, one per
// thread, on no more threads than the work (cost per row) is worth.
template <class Body>
void split_rows(std::int64_t n, std::int64_t row_cost, int workers, const Body &body) {
    constexpr std::int64_t work_per_thread = 1 << 14;
    const std::int64_t worth = std::max<std::int64_t>(1, n * std::max<std::int64_t>(row_cost, 1) / work_per_thread);
    const std::int64_t threads = std::clamp<std::int64_t>(workers, 1, std::min(worth, std::max<std::int64_t>(n, 1)));
    auto bound = [&](std::int64_t t) { return (n / threads) * t + std::min(t, n % threads); };
    if (threads == 1) {
        body(0, n);
        return;
    }
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    try {
        for (std::int64_t t = 1; t < threads; ++t)
            pool.emplace_back(body, bound(t), bound(t + 1));
    } catch (...) {
        for (std::thread &thread : pool)
            thread.join();
        throw;
    }
    body(0, bound(1));
    for (std::thread &thread : pool)
        thread.join();
}

}  // namespace

void draw_row_shares(SplitDraw method, const DrawKey &key, std::uint64_t row, std::int64_t pairs,
                     double *out) noexcept {
    shares_rows(method, key, [row](std::int64_t) { return row; }, 1, pairs, out);
}

void draw_row_order(const DrawKey &key, std::uint64_t row, std::int64_t columns, std::int64_t *out) noexcept {
    order_rows(key, [row](std::int64_t) { return row; }, 1, columns, out);
}

void draw_rows_shares(SplitDraw method, const DrawKey &key, std::uint64_t first_row, std::int64_t n,
                      std::int64_t pairs, double *out) noexcept {
    shares_rows(method, key, [first_row](std::int64_t i) { return first_row + static_cast<u64>(i); }, n, pairs, out);
}

void draw_rows_orders(const DrawKey &key, std::uint64_t first_row, std::int64_t n, std::int64_t columns,
                      std::int64_t *out) noexcept {
    order_rows(key, [first_row](std::int64_t i) { return first_row + static_cast<u64>(i); }, n, columns, out);
}

void draw_row_words(const DrawKey &key, std::uint64_t row, std::uint64_t stream, std::int64_t count,
                    std::uint64_t *out) noexcept {
    Stream words(key, row, stream, count);
    for (std::int64_t i = 0; i < count; ++i)
        out[i] = words.word();
}

void draw_shares_rows(SplitDraw method, const DrawKey &key, const std::int64_t *row_numbers,
                      std::int64_t row_numbers_stride, std::int64_t n, std::int64_t pairs, double *out,
                      int workers) {
    split_rows(n, pairs, workers, [&](std::int64_t begin, std::int64_t end) noexcept {
        const auto row_of = [&](std::int64_t i) { return static_cast<u64>(row_numbers[(begin + i) * row_numbers_stride]); };
        shares_rows(method, key, row_of, end - begin, pairs, out + begin * pairs);
    });
}

void draw_orders_rows(const DrawKey &key, const std::int64_t *row_numbers, std::int64_t row_numbers_stride,
                      std::int64_t n, std::int64_t columns, std::int64_t *out, int workers) {
    split_rows(n, columns, workers, [&](std::int64_t begin, std::int64_t end) noexcept {
        const auto row_of = [&](std::int64_t i) { return static_cast<u64>(row_numbers[(begin + i) * row_numbers_stride]); };
        order_rows(key, row_of, end - begin, columns, out + begin * columns);
    });
}

}  // namespace massdrift::solver
