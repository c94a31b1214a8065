// The front door's double-precision row work (see double_rows.hpp).
//
// Rows are taken in chunks of about `chunk_pairs` pairs: the pairs of a chunk
// are gathered and prepared row by row (input checks, parts), solved together
// (the Newton iteration is what vectorises), and then each row is written and
// checked, first from the solve's own terms and, where those leave doubt, on
// its rounded output. Each pair's iteration stops on its own residual, so no
// pair's result depends on the chunk it was solved in. Logarithms of the
// entries are taken only for rows that a cheap capacity bound does not settle.
//
// Most rows take the common route: valid input and every part within its
// pair's cheap capacity bound (a pair whose part is negligible stays as it
// is, as on the scalar route). On AVX-512 those are prepared and written in
// blocks of `block_rows` rows, lane l holding row l of the block, so that the
// per-row work vectorises across rows; the arithmetic of each lane is the
// scalar route's, operation for operation, so a row's bits do not depend on
// the route it took. A row that leaves the common route is done again from
// its input on the scalar route; one that the solve's terms leave in doubt
// is checked there on its rounded output.
#include "solver/double_rows.hpp"

#include "solver/allocation.hpp"
#include "solver/double_rows_lanes.hpp"
#include "solver/own_maths.hpp"
#include "solver/pair_newton.hpp"
#include "solver/row_blocks.hpp"
#include "solver/row_threads.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

// The lanes cap of the pair solve (pair_newton.cpp).
extern int massdrift_frontdoor_lanes;
// Whether rows on the common route may go in blocks, for tests that compare
// the two routes' bits.
__attribute__((visibility("default"))) int massdrift_frontdoor_row_blocks = 1;

namespace massdrift::solver {

namespace {

// The logarithms of the capacities and of the check: the same bits on every
// machine (own_maths.hpp), within 1 ulp.
using Maths = own_maths::Maths<own_maths::ScalarOps>;

// The draining entry of a pair is taken no lower than this, so that p / p'
// stays finite and normal: it bounds what a pair can carry.
constexpr double drain_floor = 1e-300;
constexpr int max_corrections = 4;
constexpr std::int64_t chunk_pairs = 1024;
constexpr double infinity = std::numeric_limits<double>::infinity();
// Taken once when the library loads, not behind a guard on every call.
const double log_drain_floor = Maths::log(drain_floor);

// p * ln(p / q) from ln(p / q) when the quotient stays normal and finite:
// 0 ln 0 = 0, p ln(p / 0) = inf, and a quotient that leaves the range taken
// as a difference of logarithms.
double divergence_term(double p, double q, double ratio, double log_ratio) noexcept {
    if (!(p > 0.0))
        return 0.0;
    if (!(q > 0.0))
        return infinity;
    if (ratio >= DBL_MIN && ratio < infinity)
        return p * log_ratio;
    return p * (Maths::log(p) - Maths::log(q));
}

double divergence_term(double p, double q) noexcept {
    const double ratio = p / q;
    return divergence_term(p, q, ratio, ratio >= DBL_MIN && ratio < infinity ? Maths::log(ratio) : 0.0);
}

// The divergence that draining x to the floor into y carries, from ln x,
// ln y and ln(1 + x / y) (valid while x / y is finite): without the
// cancellation of y ln y - y ln(x + y), so that it never exceeds what the
// drained pair delivers in floating point.
double drain_capacity(double x, double y, double log_x, double log_y, double log1p_ratio,
                      bool ratio_finite) noexcept {
    if (!(x > drain_floor))
        return 0.0;
    double cap = x * (log_x - log_drain_floor);
    if (y > 0.0)
        cap -= ratio_finite ? y * log1p_ratio : y * (Maths::log(x + y) - log_y);
    return cap > 0.0 ? cap : 0.0;
}

// A lower bound of what x carries when drained into any y (drain_capacity),
// from x's binary exponent alone: ln x >= e ln 2, and y ln(1 + x / y) <= x.
// The margin covers the roundings of this bound and of the capacity as
// computed, and those of a row's sums of parts and capacities up to about
// 10^6 pairs: parts within these bounds sum to at most the row's capacity.
double capacity_floor(double x) noexcept {
    if (!(x >= floor_least_entry) || !(x < infinity))
        return 0.0;
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    const double exponent = static_cast<double>(static_cast<int>(bits >> 52) - 1023);
    const double bound = x * (exponent * floor_ln2 + (-log_drain_floor - 1.0));
    return bound > 0.0 ? bound * floor_margin : 0.0;
}

#if !defined(MASSDRIFT_FRONTDOOR_VECTOR)
// Never called where block_lanes() is false.
namespace avx512 {
LaneMask prepare_lanes(const Block &, bool &) noexcept { return 0; }
LaneMask write_lanes(const Block &, const double *, const double *, LaneMask, double *) noexcept { return 0; }
}  // namespace avx512
#endif

// A row of the chunk: where its pairs start, its target, and how it goes.
struct RowSlot {
    std::int64_t row;
    std::int64_t first_pair;  // into the chunk's pairs
    double target;
    bool check;     // the row's result is checked on its rounded output
    bool exact;     // capacities computed: the row went past the cheap bounds
    bool refused;   // its input failed a check: copied, not solved
    std::int64_t moving_begin, moving_end;  // its pairs among the chunk's moving ones
};

// One pair's entries and positions, in the order mass moves.
struct Move {
    std::int64_t give_at, take_at;
    double give, take;
};

class Worker {
public:
    Worker(const RowsProblem &problem, double *out)
        : p_(problem), out_(out), rows_per_chunk_(rows_per_chunk(problem.pairs)), allocation_(problem.pairs) {
        const std::size_t slots = static_cast<std::size_t>(rows_per_chunk_ * p_.pairs);
        for (std::vector<double> *v : {&x_, &y_, &part_, &cap_, &cap_first_})
            v->resize(slots);
        // The moving pairs: the blocks' slots (those of rows that left the
        // common route too), then the pairs of the rows on the scalar route.
        for (std::vector<double> *v : {&a_, &b_, &t_, &new_, &term_})
            v->resize(2 * slots);
        first_at_.resize(slots);
        second_at_.resize(slots);
        keep_.resize(slots);
        give_at_.resize(2 * slots);
        take_at_.resize(2 * slots);
        row_.resize(static_cast<std::size_t>(rows_per_chunk_));
        if (p_.check_inputs && p_.columns > 64)
            seen_.assign(static_cast<std::size_t>(p_.columns), 0);
        if (!p_.shares.data)
            drawn_shares_.resize(slots);
        if (!p_.cols.data && p_.draw_order)
            drawn_order_.resize(static_cast<std::size_t>(rows_per_chunk_ * p_.columns));
        else if (!p_.cols.data) {
            drawn_order_.resize(static_cast<std::size_t>(p_.columns));
            std::iota(drawn_order_.begin(), drawn_order_.end(), std::int64_t{0});
        }
        blocks_ = block_lanes() && rows_per_chunk_ >= block_rows && p_.pairs > 0;
        if (blocks_) {
            lane_entries_.resize(static_cast<std::size_t>(block_rows * p_.columns));
            lane_shares_.resize(static_cast<std::size_t>(block_rows * p_.pairs));
            lane_cols_.resize(static_cast<std::size_t>(block_rows * 2 * p_.pairs));
            moving_.resize(slots / block_rows);
            if (!p_.cols.data && !p_.draw_order)
                // Columns 0, 1, 2, ... in every lane, once.
                for (std::size_t j = 0; j < lane_cols_.size(); ++j)
                    lane_cols_[j] = static_cast<std::int64_t>(j / block_rows);
        }
    }

    // Rows of about chunk_pairs pairs, whole blocks where there are more than one.
    static std::int64_t rows_per_chunk(std::int64_t pairs) noexcept {
        const std::int64_t rows = std::max<std::int64_t>(1, chunk_pairs / std::max<std::int64_t>(pairs, 1));
        return rows >= block_rows ? rows / block_rows * block_rows : rows;
    }

    void run_chunk(std::int64_t lo, std::int64_t hi) {
        double *out = out_;
        const std::int64_t pairs = p_.pairs;
        chunk_lo_ = lo;
        // A chunk's draws at once: the draws run across rows on vector lanes.
        if (!p_.shares.data)
            draw_rows_shares(p_.split, p_.key, p_.first_row + static_cast<std::uint64_t>(lo), hi - lo, pairs,
                             drawn_shares_.data());
        if (!p_.cols.data && p_.draw_order)
            draw_rows_orders(p_.key, p_.first_row + static_cast<std::uint64_t>(lo), hi - lo, p_.columns,
                             drawn_order_.data());
        // Every pair that carries a part, solved together: the blocks' first.
        const std::int64_t blocks = blocks_ ? (hi - lo) / block_rows : 0, block_end = lo + blocks * block_rows;
        std::int64_t moving = blocks * block_rows * pairs;
        for (std::int64_t k = 0; k < blocks; ++k) {
            common_[static_cast<std::size_t>(k)] = prepare_block(lo + k * block_rows, k * block_rows * pairs, out);
            for (int l = 0; l < block_rows; ++l)
                if (!(common_[static_cast<std::size_t>(k)] >> l & 1))
                    prepare_scalar(lo + k * block_rows + l, lo, moving, out);
        }
        for (std::int64_t row = block_end; row < hi; ++row)
            prepare_scalar(row, lo, moving, out);
        drained_values(a_.data(), b_.data(), t_.data(), new_.data(), term_.data(), moving);

        // Each row written, and its divergence from the solve's own terms
        // taken within a bound: a row that is not clearly within half its
        // tolerance is checked on its rounded output, entry by entry.
        for (std::int64_t k = 0; k < blocks; ++k) {
            const LaneMask common = common_[static_cast<std::size_t>(k)];
            const std::int64_t first = lo + k * block_rows, base = k * block_rows * pairs;
            const Block g = block(first, base, out);
            const LaneMask settled = avx512::write_lanes(g, new_.data() + base, term_.data() + base, common, out);
            for (int l = 0; l < block_rows; ++l) {
                RowSlot &r = row_[static_cast<std::size_t>(first + l - lo)];
                if (!(common >> l & 1)) {
                    finish_scalar(r, out);
                } else if (!(settled >> l & 1)) {
                    r = RowSlot{first + l, (first + l - lo) * pairs, target_of(first + l), true, false, false, 0, 0};
                    to_scalar_places(r, base + l);
                    check_row(r, row_divergence(r, out), out);
                }
            }
        }
        for (std::int64_t row = block_end; row < hi; ++row)
            finish_scalar(row_[static_cast<std::size_t>(row - lo)], out);
    }

    std::vector<RowReport> reports;
    InputFaults faults;

private:
    const RowsProblem &p_;
    double *out_;
    std::int64_t rows_per_chunk_;
    // Whether chunks go in blocks; each block's lanes on the common route.
    bool blocks_ = false;
    LaneMask common_[chunk_pairs / block_rows] = {};
    // The drawn orders of a block's rows; its entries, shares and column
    // numbers lane by lane.
    std::vector<std::int64_t> lane_cols_;
    std::vector<double> lane_entries_, lane_shares_;
    // Each block's pairs: the lanes where pair k moves.
    std::vector<std::uint8_t> moving_;
    // The chunk's pairs: input entries and their flat positions in the
    // output, parts, capacities (rows past the cheap bounds only), and
    // whether mass leaves the first entry.
    std::vector<double> x_, y_, part_, cap_, cap_first_;
    std::vector<std::int64_t> first_at_, second_at_;
    std::vector<std::int32_t> keep_;  // not a character type: its stores alias no double
    // The moving pairs: give, take, part, the new giving entry, the term,
    // and the flat positions of give and take in the output.
    std::vector<double> a_, b_, t_, new_, term_;
    std::vector<std::int64_t> give_at_, take_at_;
    std::vector<RowSlot> row_;
    // One row's allocation.
    Allocation allocation_;
    // seen_[c]: the last row (plus one) that used column c; negative from the blocks.
    std::vector<std::int64_t> seen_;
    // Drawn shares and orders of the chunk's rows (from chunk_lo_ on); columns in order when none is drawn.
    std::vector<double> drawn_shares_;
    std::vector<std::int64_t> drawn_order_;
    std::int64_t chunk_lo_ = 0;


    double target_of(std::int64_t row) const noexcept { return p_.target[row * p_.target_stride]; }

    // The block of rows [first, first + block_rows), its pairs at `base`.
    Block block(std::int64_t first, std::int64_t base, double *out) noexcept {
        const std::int64_t columns = p_.columns, pairs = p_.pairs;
        Block g{};
        g.rows = out + first * columns;
        g.columns = columns;
        g.pairs = pairs;
        g.offset = first * columns;
        g.target = p_.target + first * p_.target_stride;
        g.target_stride = p_.target_stride;
        g.entries = lane_entries_.data();
        g.shares = lane_shares_.data();
        g.cols = lane_cols_.data();
        g.check = p_.check_inputs;
        g.check_shares = p_.check_inputs && p_.shares.data;
        g.floor_offset = -log_drain_floor - 1.0;
        g.a = a_.data() + base;
        g.b = b_.data() + base;
        g.t = t_.data() + base;
        g.give_at = give_at_.data() + base;
        g.take_at = take_at_.data() + base;
        g.moving = moving_.data() + base / block_rows;
        return g;
    }

    // The block's rows copied into the output and prepared; the lanes that
    // left the common route get the idle pair to solve in their slots.
    LaneMask prepare_block(std::int64_t first, std::int64_t base, double *out) {
        const std::int64_t columns = p_.columns, pairs = p_.pairs;
        prefetch_rows(p_, std::min(first + prefetch_ahead * block_rows, p_.rows - 1));
        double *rows = out + first * columns;
        copy_block_rows(p_.prob, first, columns, rows);
        // The block's entries, shares and column numbers lane by lane.
        avx512::lanes_of_rows(rows, columns, columns, lane_entries_.data());
        if (p_.shares.data)
            lanes_of_matrix(p_.shares, first, pairs, lane_shares_.data());
        else
            avx512::lanes_of_rows(drawn_shares_.data() + (first - chunk_lo_) * pairs, pairs, pairs,
                                  lane_shares_.data());
        if (p_.cols.data)
            lanes_of_matrix(p_.cols, first, 2 * pairs, lane_cols_.data());
        else if (p_.draw_order)
            avx512::lanes_of_rows(drawn_order_.data() + (first - chunk_lo_) * columns, columns, 2 * pairs,
                                  lane_cols_.data());
        Block g = block(first, base, out);
        if (p_.check_inputs && columns > 64)
            g.disjoint = disjoint_lanes(lane_cols_.data(), pairs, columns, first, seen_.data());
        bool doubtful = false;
        const LaneMask common = avx512::prepare_lanes(g, doubtful);
        if (doubtful)
            faults.doubtful_sum = true;
        idle_lanes(common, pairs, a_.data() + base, b_.data() + base, t_.data() + base);
        return common;
    }

    // A row of a block put in the scalar route's places (its pairs at `at`,
    // `at` + block_rows, ...), for the check on its rounded output: entries
    // as read, parts as share_of gives them (what the lanes computed).
    void to_scalar_places(const RowSlot &r, std::int64_t at) {
        const std::int64_t pairs = p_.pairs, offset = r.row * p_.columns;
        const double *w = p_.shares.data ? &p_.shares.at(r.row, 0) : drawn_shares_.data() + (r.row - chunk_lo_) * pairs;
        const std::int64_t step = p_.shares.data ? p_.shares.column_stride : 1;
        double total = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k)
            total += w[k * step];
        for (std::int64_t k = 0; k < pairs; ++k) {
            const std::size_t i = static_cast<std::size_t>(r.first_pair + k);
            const std::size_t s = static_cast<std::size_t>(at + k * block_rows);
            first_at_[i] = give_at_[s];
            second_at_[i] = take_at_[s];
            x_[i] = p_.prob.at(r.row, first_at_[i] - offset);
            y_[i] = p_.prob.at(r.row, second_at_[i] - offset);
            part_[i] = share_of(r.target, w[k * step], total);
            keep_[i] = 1;
        }
    }

    // A row on the scalar route: copied, checked, its parts found and its
    // moving pairs put at `moving` on.
    void prepare_scalar(std::int64_t row, std::int64_t lo, std::int64_t &moving, double *out) {
        const std::int64_t pairs = p_.pairs;
        RowSlot &r = row_[static_cast<std::size_t>(row - lo)];
        r = RowSlot{row, (row - lo) * pairs, target_of(row), false, false, false, moving, moving};
        r.refused = !gather_row(r, out);
        prepare_row(r);
        for (std::int64_t k = r.first_pair; k < r.first_pair + pairs; ++k) {
            if (part_[k] > negligible_part) {
                const Move s = move(k);
                a_[moving] = s.give;
                b_[moving] = s.take;
                t_[moving] = part_[k];
                give_at_[moving] = s.give_at;
                take_at_[moving++] = s.take_at;
            }
        }
        r.moving_end = moving;
    }

    // A row of the scalar route written and checked.
    void finish_scalar(const RowSlot &r, double *out) {
        double sum = 0.0, scale = 0.0;
        for (std::int64_t m = r.moving_begin; m < r.moving_end; ++m) {
            // The receiving entry gains exactly what the other lost (see write_pair).
            out[give_at_[m]] = new_[m];
            out[take_at_[m]] = b_[m] + (a_[m] - new_[m]);
            const double term = term_[m];
            sum += term;
            scale += 3.0 * a_[m] + b_[m] + std::fabs(term);
        }
        if (!r.check)
            return;
        const double bound = scale * (term_error + static_cast<double>(p_.pairs) * 0x1p-52);
        const double tolerance = rtol * r.target + atol;
        if (!r.exact && std::fabs(r.target - sum) + bound <= 0.5 * tolerance)
            return;
        check_row(r, row_divergence(r, out), out);
    }

    Move move(std::int64_t k) const noexcept {
        const std::size_t i = static_cast<std::size_t>(k);
        return keep_[i] ? Move{first_at_[i], second_at_[i], x_[i], y_[i]}
                        : Move{second_at_[i], first_at_[i], y_[i], x_[i]};
    }

    void write_pair(const Move &s, double given, double *out) const noexcept {
        // The receiving entry gains exactly what the other lost (give - given
        // is exact while given >= give / 2): (a + b) - a' would round a
        // receiving entry far below a's last place away.
        out[s.give_at] = given;
        out[s.take_at] = s.take + (s.give - given);
    }

    // The row copied into the output, its pairs' entries gathered, its input
    // checked on the way; false for a refused row.
    bool gather_row(const RowSlot &r, double *out) {
        const std::int64_t row = r.row, columns = p_.columns, pairs = p_.pairs, base = r.first_pair;
        double *__restrict out_row = out + row * columns;
        const double *in = &p_.prob.at(row, 0);
        const std::int64_t step = p_.prob.column_stride;
        double sum;
        bool ok = copy_row(in, step, columns, out_row, sum);
        const bool check = p_.check_inputs;
        if (check) {
            if (sum_near_edge(sum, columns))
                faults.doubtful_sum = true;
            ok &= r.target >= 0.0 && r.target < infinity;
            if (p_.shares.data && pairs) {
                bool positive = false;
                for (std::int64_t k = 0; k < pairs; ++k) {
                    const double w = p_.shares.at(row, k);
                    ok &= (w >= 0.0) & (w < infinity);
                    positive |= w > 0.0;
                }
                ok &= positive;
            }
        }
        const std::int64_t *cols = p_.cols.data ? &p_.cols.at(row, 0)
                                   : drawn_order_.data() + (p_.draw_order ? (row - chunk_lo_) * columns : 0);
        const std::int64_t cstep = p_.cols.data ? p_.cols.column_stride : 1;
        ok &= gather_pairs(cols, cstep, pairs, columns, row, check, out_row, x_.data() + base, y_.data() + base,
                           first_at_.data() + base, second_at_.data() + base, seen_.data());
        if (!ok)
            faults.refused = true;
        return ok;
    }

    // Each pair's part of the row's target. Most rows share it in
    // proportion to their shares with every part within what the first
    // entry of its pair can carry by a bound that needs no logarithm;
    // the others go through the capacities and the allocation.
    void prepare_row(RowSlot &r) {
        const std::int64_t pairs = p_.pairs, base = r.first_pair;
        double *part = part_.data() + base;
        std::int32_t *keep = keep_.data() + base;
        std::fill(keep, keep + pairs, 1);
        if (r.refused) {
            std::fill(part, part + pairs, 0.0);
            return;
        }
        const double t = r.target;
        const double *w = p_.shares.data ? &p_.shares.at(r.row, 0)
                                         : drawn_shares_.data() + (r.row - chunk_lo_) * pairs;
        const std::int64_t step = p_.shares.data ? p_.shares.column_stride : 1;
        double total = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k)
            total += w[k * step];
        bool fits = total > 0.0 && total < infinity;
        const double *x = x_.data() + base;
        for (std::int64_t k = 0; k < pairs && fits; ++k) {
            part[k] = share_of(t, w[k * step], total);
            fits = part[k] <= capacity_floor(x[k]);
        }
        if (fits) {
            // t <= the capacities' sum by the bound's margin: the allocation
            // gives these parts, and every first entry carries its own.
            r.check = t > 0.0;
            return;
        }
        r.exact = true;
        pair_capacities(base);
        const double *cap = cap_.data() + base;
        double row_cap = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k) {
            row_cap += cap[k];
            part[k] = 0.0;
        }
        if (t > row_cap) {
            reports.push_back({r.row, RowOutcome::unreachable, row_cap});
            std::copy(cap, cap + pairs, part);
        } else if (t > 0.0) {
            allocation_.allocate(t, w, step, cap, part);
            r.check = true;
        }
        // Mass leaves the first column when that entry can carry its part.
        for (std::int64_t k = 0; k < pairs; ++k)
            keep[k] = cap_first_[static_cast<std::size_t>(base + k)] >= part[k];
    }

    // What each pair of the row carries: with mass leaving its first entry,
    // and at most.
    void pair_capacities(std::int64_t base) {
        for (std::int64_t k = base; k < base + p_.pairs; ++k) {
            const std::size_t i = static_cast<std::size_t>(k);
            const double x = x_[i], y = y_[i];
            const bool first_small = x <= y;
            const double small = first_small ? (y > 0.0 ? x / y : 0.0) : y / x;
            const double log_x = x > 0.0 ? Maths::log(x) : -infinity, log_y = y > 0.0 ? Maths::log(y) : -infinity;
            const double log1p_small = Maths::log1p(small);
            // ln(1 + large / small) = ln(1 + small / large) + ln(large / small):
            // a sum of two nonnegative terms, so it keeps its precision.
            const double spread = first_small ? log_y - log_x : log_x - log_y;
            const double log1p_xy = first_small ? log1p_small : log1p_small + spread;
            const double log1p_yx = first_small ? log1p_small + spread : log1p_small;
            // large / small stays finite (and far from overflow) above 2^-1000.
            const bool spread_finite = small > 0x1p-1000;
            const double first_cap = drain_capacity(x, y, log_x, log_y, log1p_xy, first_small || spread_finite);
            const double second_cap = drain_capacity(y, x, log_y, log_x, log1p_yx, !first_small || spread_finite);
            cap_first_[i] = first_cap;
            cap_[i] = std::max(first_cap, second_cap);
        }
    }

    double row_divergence(const RowSlot &r, const double *out) const noexcept {
        double sum = 0.0;
        const std::size_t first = static_cast<std::size_t>(r.first_pair);
        for (std::size_t k = first; k < first + static_cast<std::size_t>(p_.pairs); ++k) {
            const double x = out[first_at_[k]], y = out[second_at_[k]];
            if (x != x_[k] || y != y_[k])
                sum += divergence_term(x_[k], x) + divergence_term(y_[k], y);
        }
        return sum;
    }

    // What a row misses is added to the part of the pair that carries the
    // most, up to `max_corrections` times; corrections aim at half the
    // tolerance, the last check is the promise.
    void check_row(const RowSlot &r, double achieved, double *out) {
        const std::int64_t pairs = p_.pairs;
        const double t = r.target, tolerance = rtol * t + atol;
        double *part = part_.data() + r.first_pair;
        const std::int64_t largest = std::max_element(part, part + pairs) - part;
        for (int attempt = 0;; ++attempt) {
            const double miss = t - (attempt == 0 ? achieved : row_divergence(r, out));
            const double aim = attempt == max_corrections ? 1.0 : 0.5;
            if (std::fabs(miss) <= aim * tolerance)
                return;
            if (attempt == max_corrections)
                break;
            part[largest] = std::max(part[largest] + miss, 0.0);
            const Move s = move(r.first_pair + largest);
            double given = s.give;
            if (part[largest] > negligible_part)
                drained_values(&s.give, &s.take, &part[largest], &given, nullptr, 1);
            write_pair(s, given, out);
        }
        double *out_row = out + r.row * p_.columns;
        bool finite = true;
        for (std::int64_t c = 0; c < p_.columns; ++c)
            finite = finite && std::isfinite(out_row[c]);
        if (!finite)
            for (std::int64_t c = 0; c < p_.columns; ++c)
                out_row[c] = p_.prob.at(r.row, c);
        if (!r.exact)
            pair_capacities(r.first_pair);
        double row_cap = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k)
            row_cap += cap_[static_cast<std::size_t>(r.first_pair + k)];
        reports.push_back({r.row, RowOutcome::missed, row_cap});
    }
};

}  // namespace

bool block_lanes() noexcept {
#if defined(MASSDRIFT_FRONTDOOR_VECTOR)
    static const bool cpu = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");
    }();
    return cpu && massdrift_frontdoor_row_blocks && massdrift_frontdoor_lanes >= block_rows;
#else
    return false;
#endif
}

std::vector<RowReport> perturb_rows(const RowsProblem &problem, double *out, int workers, InputFaults *faults) {
    return run_rows(problem, Worker::rows_per_chunk(problem.pairs), workers, faults,
                    [&] { return Worker(problem, out); });
}

PairFault find_pair_fault(const Matrix<std::int64_t> &cols, std::int64_t rows, std::int64_t width,
                          std::int64_t columns) {
    PairFault fault;
    // seen[c] holds the last row (plus one) that used column c.
    std::vector<std::int64_t> seen(static_cast<std::size_t>(std::max<std::int64_t>(columns, 0)), 0);
    for (std::int64_t row = 0; row < rows && fault.out_of_range < 0; ++row)
        for (std::int64_t k = 0; k < width; ++k) {
            const std::int64_t column = cols.at(row, k);
            if (column < 0 || column >= columns) {
                fault.out_of_range = row * width + k;
                break;
            }
            if (fault.shared_row < 0) {
                std::int64_t &last = seen[static_cast<std::size_t>(column)];
                if (last == row + 1)
                    fault.shared_row = row;
                last = row + 1;
            }
        }
    return fault;
}

}  // namespace massdrift::solver
