// The row work of the divergences other than KL (see divergence_rows.hpp).
//
// Rows are taken in chunks of about `chunk_pairs` pairs, as KL's are: each
// row is copied with its input checked and its pairs' entries gathered, and
// each pair given its part of the row's target (Hellinger's squared): its
// share, where every share fits within a bound of what its pair carries that
// needs no logarithm, else through the row's capacities and the allocation.
// The chunk's moving pairs are then solved together on vector lanes
// (divergence_kernels.hpp), which also give each pair's part of the
// divergence from its rounded entries; a row whose parts do not sum to within
// half its tolerance of its target takes corrections: what it misses is
// added to the part of the pair that carries the most, up to
// `max_corrections` times. Every pair's result depends on its own inputs
// only, so no row's result depends on its chunk, nor on `workers`.
//
// On AVX-512 the rows of the common route (valid input, every share within
// the cheap bound of one of its pair's directions) are prepared and written
// in blocks of `block_rows` rows, lane l holding row l, with KL's gathers and
// layout (row_blocks.hpp); each lane does the scalar route's arithmetic,
// operation for operation, so a row's bits do not depend on the route it
// took. A row that leaves the common route is done again from its input on
// the scalar route (from its lanes' entries where only the cheap bounds sent
// it there, the capacities of a chunk's such rows on the lanes together); one
// whose pairs the lanes left to the scalar solve, or that its parts leave off
// target, is finished and checked there.
#include "solver/divergence_rows.hpp"

#include "solver/allocation.hpp"
#include "solver/divergence_kernels.hpp"
#include "solver/divergence_rows_lanes.hpp"
#include "solver/row_blocks.hpp"
#include "solver/row_threads.hpp"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>

// Whether a row off the cheap bounds may leave out the capacities that do
// not decide it (shares_carried), for tests that compare its bits with
// those from every capacity.
__attribute__((visibility("default"))) int massdrift_frontdoor_fewer_capacities = 1;

namespace massdrift::solver {

namespace {

using pair_eq::infinity;

constexpr int max_corrections = 4;
constexpr std::int64_t chunk_pairs = 1024;
constexpr double ln2 = 0.69314718055994530942;

bool squared(Divergence kind) noexcept { return kind == Divergence::hellinger; }
double own_units(Divergence kind, double internal) noexcept {
    return squared(kind) ? std::sqrt(internal) : internal;
}

// What a pair carries at most (the larger of its two directions), within
// the largest capacity.
double pair_capacity(Divergence kind, double x, double y) noexcept {
    return std::min(std::max(pair_eq::capacity(kind, x, y), pair_eq::capacity(kind, y, x)),
                    pair_eq::largest_capacity);
}

// A lower bound of what a pair carries with its entry x giving to y, with
// no logarithm (internal units): reverse KL's (x + y) ln(1 + x / y) >= 2x (x
// + y) / (x + 2y) as ln(1 + u) >= 2u / (2 + u); Jeffreys' drain carries at
// least (x - floor)(ln x - ln floor) >= 274 (x - floor) for x >= 2^-600;
// Jensen-Shannon's x ln 2 / 2 + js_term(y, x + y) >= x ln 2 / 2 + x^2 / (4 (x
// + 2y)), as (1 + r) ln(1 + r) + (1 - r) ln(1 - r) >= r^2; Hellinger's,
// total variation's and chi-squared's own closed forms. The factor 1 - 2^-30
// covers the roundings of the capacities as computed (a few units in the last
// place, also where a bound is tight) and of a row's sums of parts and
// capacities up to about 10^6 pairs.
template <Divergence kind>
double cheap_capacity(double x, double y) noexcept {
    double bound = 0.0;
    if constexpr (kind == Divergence::reverse_kl) {
        bound = y > 0.0 ? (x + y) * (2.0 * x / (x + 2.0 * y)) : 0.0;
    } else if constexpr (kind == Divergence::jeffreys) {
        bound = y > 0.0 && x >= 0x1p-600 ? 200.0 * x : 0.0;
    } else if constexpr (kind == Divergence::js) {
        bound = x > 0.0 ? x * (0.5 * ln2 + 0.25 * (x / (x + 2.0 * y))) : 0.0;
    } else if constexpr (kind == Divergence::hellinger) {
        const double root = std::sqrt(x + y);
        bound = x > 0.0 ? root * x / (root + std::sqrt(y)) : 0.0;
    } else if constexpr (kind == Divergence::tv) {
        bound = x;
    } else {
        bound = y > 0.0 ? x * ((x + y) / y) : 0.0;
    }
    return bound < 1e290 ? bound * (1.0 - 0x1p-30) : 0.0;
}

// Each pair's share of t (share_of, its common case inline) in part[k], and
// whether every share fits within the cheap bound of one of its pair's
// directions (the first where it fits: keep[k]).
template <Divergence kind>
bool shares_fit(double t, const double *w, std::int64_t step, double total, const double *x, const double *y,
                std::int64_t pairs, double *part, std::int32_t *keep) noexcept {
    for (std::int64_t k = 0; k < pairs; ++k) {
        const double weight = w[k * step], quotient = weight / total;
        part[k] = quotient >= DBL_MIN ? t * quotient : share_of(t, weight, total);
        const bool first = part[k] <= cheap_capacity<kind>(x[k], y[k]);
        keep[k] = first;
        if (!first && !(part[k] <= cheap_capacity<kind>(y[k], x[k])))
            return false;
    }
    return true;
}

// For a row whose shares do not all fit the cheap bounds (shares_fit), what
// the capacities and the allocation would give, computing only the
// capacities that decide it: where every share fits what its pair carries,
// the allocation gives each pair its share, and mass leaves the first entry
// where that carries its part, known without a capacity where the part is
// within the first direction's cheap bound. The bounds lower than the
// capacities, summed in the same order, show the target within the row's
// capacity (a rounded sum grows with each term). False, with the parts and
// directions incomplete, where a share does not fit or the bounds' sum
// falls below the target: the row takes every capacity and the allocation.
// cap_first and cap_second are set where computed, as pair_capacities sets
// them. Taken for reverse KL and Jensen-Shannon, whose cheap bounds are
// loose enough for rows to meet this, where the capacities are computed one
// at a time (on the lanes all of a row's cost less than a few that way).
template <Divergence kind>
bool shares_carried(double t, const double *w, std::int64_t step, double total, const double *x, const double *y,
                    std::int64_t pairs, double *part, std::int32_t *keep, double *cap_first,
                    double *cap_second) noexcept {
    if constexpr (kind != Divergence::reverse_kl && kind != Divergence::js) {
        return false;
    } else {
        double lower = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k) {
            const double weight = w[k * step], quotient = weight / total;
            part[k] = quotient >= DBL_MIN ? t * quotient : share_of(t, weight, total);
            const double first = cheap_capacity<kind>(x[k], y[k]), second = cheap_capacity<kind>(y[k], x[k]);
            double carried = std::max(first, second);
            keep[k] = part[k] <= first;
            if (!keep[k]) {
                cap_first[k] = std::min(pair_eq::capacity(kind, x[k], y[k]), pair_eq::largest_capacity);
                keep[k] = cap_first[k] >= part[k];
                carried = std::max(cap_first[k], second);
                if (!keep[k] && !(part[k] <= second)) {
                    cap_second[k] = std::min(pair_eq::capacity(kind, y[k], x[k]), pair_eq::largest_capacity);
                    if (!(cap_second[k] >= part[k]))
                        return false;
                    carried = std::max(cap_first[k], cap_second[k]);
                }
            }
            lower += carried;
        }
        return t <= lower;
    }
}

// A row of the chunk: its target and how it goes.
struct RowSlot {
    double goal;    // in the kind's own units
    double t;       // in internal units (Hellinger's squared)
    bool refused;   // its input failed a check: copied, not solved
    bool exact;     // every pair's capacities computed
    bool check;     // solved: its result is checked
    std::int64_t moving_begin;  // its first pair among the chunk's moving ones (scalar rows after the blocks)
    bool beyond;    // its target beyond what its pairs carry: each drained as far as it goes
};

// Where the pair solve takes pair k of lane l of the block at `slots`.
struct LaneSlots {
    std::int64_t slots;
    int l;
    std::int64_t operator()(std::int64_t k) const noexcept { return slots + k * block_rows + l; }
};

class DivergenceWorker {
public:
    DivergenceWorker(Divergence kind, const RowsProblem &problem, double *out)
        : kind_(kind), p_(problem), out_(out), allocation_(problem.pairs) {
        rows_per_chunk_ = rows_per_chunk(p_.pairs);
        const std::size_t slots = static_cast<std::size_t>(rows_per_chunk_ * p_.pairs);
        for (std::vector<double> *v : {&x_, &y_, &part_, &cap_, &cap_first_, &cap_second_})
            v->resize(slots);
        // The moving pairs: the blocks' slots (where the rows that left the
        // common route put theirs), then those of the rows after the blocks.
        for (std::vector<double> *v : {&give_, &take_, &moving_part_, &given_, &taken_, &term_})
            v->resize(2 * slots);
        first_at_.resize(slots);
        second_at_.resize(slots);
        keep_.resize(slots);
        pending_.resize(2 * slots);
        row_.resize(static_cast<std::size_t>(rows_per_chunk_));
        if (p_.check_inputs && p_.columns > 64)
            seen_.assign(static_cast<std::size_t>(p_.columns), 0);
        blocks_ = block_lanes() && rows_per_chunk_ >= block_rows && p_.pairs > 0;
        if (blocks_) {
            lane_entries_.resize(static_cast<std::size_t>(block_rows * p_.columns));
            lane_shares_.resize(static_cast<std::size_t>(block_rows * p_.pairs));
            lane_cols_.resize(static_cast<std::size_t>(block_rows * 2 * p_.pairs));
            give_at_.resize(slots);
            take_at_.resize(slots);
            lane_capacities_ = kind_ == Divergence::reverse_kl || kind_ == Divergence::js;
            for (std::vector<double> *v : {&from_, &to_, &lane_caps_})
                v->resize(static_cast<std::size_t>(2 * p_.pairs));
            if (lane_capacities_) {
                for (std::vector<double> *v : {&deferred_from_, &deferred_to_, &deferred_caps_})
                    v->resize(2 * slots);
                deferred_.resize(static_cast<std::size_t>(rows_per_chunk_));
            }
            moving_.resize(slots / block_rows);
        }
    }

    // Rows of about chunk_pairs pairs, whole blocks where there are more than one.
    static std::int64_t rows_per_chunk(std::int64_t pairs) noexcept {
        const std::int64_t rows = std::max<std::int64_t>(1, chunk_pairs / std::max<std::int64_t>(pairs, 1));
        return rows >= block_rows ? rows / block_rows * block_rows : rows;
    }

    void run_chunk(std::int64_t lo, std::int64_t hi) {
        const std::int64_t pairs = p_.pairs;
        // Every pair that carries a part, solved together: the blocks' first. A row of a block that
        // leaves the common route puts its pairs in its own lane's slots.
        const std::int64_t blocks = blocks_ ? (hi - lo) / block_rows : 0, block_end = lo + blocks * block_rows;
        std::int64_t moving = blocks * block_rows * pairs, deferred = 0;
        for (std::int64_t k = 0; k < blocks; ++k) {
            const std::int64_t first = lo + k * block_rows, slots = k * block_rows * pairs;
            LaneMask past_bounds = 0;
            const LaneMask common = prepare_block(first, slots, past_bounds);
            common_[static_cast<std::size_t>(k)] = common;
            // The lanes off the common route, in order.
            for (LaneMask off = ~common & all_lanes; off; off &= off - 1) {
                const int l = std::countr_zero(off);
                if (past_bounds >> l & 1 && lane_capacities_)
                    defer_row(first + l, lo, l, deferred++);
                else
                    prepare_scalar(first + l, lo, LaneSlots{slots, l}, past_bounds >> l & 1 ? l : -1);
            }
        }
        if (deferred)
            prepare_deferred(lo, deferred);
        for (std::int64_t row = block_end; row < hi; ++row) {
            row_[static_cast<std::size_t>(row - lo)].moving_begin = moving;
            prepare_scalar(row, lo, [&](std::int64_t) { return moving++; });
        }
        solve_divergence_pairs(kind_, give_.data(), take_.data(), moving_part_.data(), given_.data(), taken_.data(),
                               term_.data(), pending_.data(), moving);
        for (std::int64_t k = 0; k < blocks; ++k) {
            const LaneMask common = common_[static_cast<std::size_t>(k)];
            const std::int64_t first = lo + k * block_rows, slots = k * block_rows * pairs;
            const Block g = block(first, slots);
            const Solved solved{given_.data() + slots, taken_.data() + slots, term_.data() + slots};
            LaneMask clean = 0;
            alignas(64) double sums[block_rows];
            const LaneMask settled = avx512::write_divergence_lanes(kind_, g, solved, common, out_, clean, sums);
            // The lanes off the common route or not settled by the lanes, in order.
            for (LaneMask left = (~common | ~settled) & all_lanes; left; left &= left - 1) {
                const int l = std::countr_zero(left);
                const std::int64_t row = first + l;
                RowSlot &r = row_[static_cast<std::size_t>(row - lo)];
                if (!(common >> l & 1)) {
                    finish_scalar(r, row, lo, LaneSlots{slots, l});
                } else if (!(settled >> l & 1)) {
                    // Back to the scalar route's places, to finish and check there.
                    const std::int64_t base = (row - lo) * pairs;
                    to_scalar_places(r, row, base);
                    double sum = sums[l];
                    if (!(clean >> l & 1))
                        sum = finish_pairs(base, LaneSlots{slots, l});
                    check_row(r, row, base, sum);
                }
            }
        }
        for (std::int64_t row = block_end; row < hi; ++row) {
            const RowSlot &r = row_[static_cast<std::size_t>(row - lo)];
            std::int64_t m = r.moving_begin;
            finish_scalar(r, row, lo, [&](std::int64_t) { return m++; });
        }
    }

    std::vector<RowReport> reports;
    InputFaults faults;

private:
    Divergence kind_;
    const RowsProblem &p_;
    double *out_;
    Allocation allocation_;
    std::int64_t rows_per_chunk_ = 1;
    // Whether chunks go in blocks; each block's lanes on the common route.
    bool blocks_ = false;
    // Whether the rows' capacities go on the lanes (avx512::capacities_on_lanes).
    bool lane_capacities_ = false;
    LaneMask common_[chunk_pairs / block_rows] = {};
    // A block's entries, shares and column numbers lane by lane; its pairs'
    // flat positions (give, take) and the lanes where pair k moves.
    std::vector<double> lane_entries_, lane_shares_;
    std::vector<std::int64_t> lane_cols_, give_at_, take_at_;
    std::vector<std::uint8_t> moving_;
    // A row's pairs' entries as givers and takers, both directions, and their capacities.
    std::vector<double> from_, to_, lane_caps_;
    // The same for the block rows whose capacities go on the lanes together
    // (defer_row), and those rows with their lanes.
    std::vector<double> deferred_from_, deferred_to_, deferred_caps_;
    struct Deferred {
        std::int64_t row;
        int lane;
    };
    std::vector<Deferred> deferred_;
    // The chunk's pairs: their entries and flat positions in the output,
    // parts, capacities (where computed: at most, and with mass leaving the
    // first or the second entry), and whether mass leaves the first entry.
    std::vector<double> x_, y_, part_, cap_, cap_first_, cap_second_;
    std::vector<std::int64_t> first_at_, second_at_;
    std::vector<std::int32_t> keep_;  // not a character type: its stores alias no double
    // The moving pairs: give, take, part, the new entries and the part of
    // the divergence they carry; the pair solve's scratch.
    std::vector<double> give_, take_, moving_part_, given_, taken_, term_;
    std::vector<std::int64_t> pending_;
    std::vector<RowSlot> row_;
    // seen_[c]: the last row (plus one) that used column c; negative from the blocks.
    std::vector<std::int64_t> seen_;

    // The block of rows [first, first + block_rows), its pairs at `slots`.
    Block block(std::int64_t first, std::int64_t slots) noexcept {
        Block g{};
        g.rows = out_ + first * p_.columns;
        g.columns = p_.columns;
        g.pairs = p_.pairs;
        g.offset = first * p_.columns;
        g.target = p_.target + first * p_.target_stride;
        g.target_stride = p_.target_stride;
        g.entries = lane_entries_.data();
        g.shares = lane_shares_.data();
        g.cols = lane_cols_.data();
        g.check = g.check_shares = p_.check_inputs;
        g.a = give_.data() + slots;
        g.b = take_.data() + slots;
        g.t = moving_part_.data() + slots;
        g.give_at = give_at_.data() + slots;
        g.take_at = take_at_.data() + slots;
        g.moving = moving_.data() + slots / block_rows;
        return g;
    }

    // The block's rows copied into the output and prepared; the lanes that
    // left the common route get the idle pair to solve in their slots (from
    // the lanes; past_bounds: those that left it by the cheap bounds alone).
    LaneMask prepare_block(std::int64_t first, std::int64_t slots, LaneMask &past_bounds) {
        const std::int64_t columns = p_.columns, pairs = p_.pairs;
        prefetch_rows(p_, std::min(first + prefetch_ahead * block_rows, p_.rows - 1));
        double *rows = out_ + first * columns;
        copy_block_rows(p_.prob, first, columns, rows);
        avx512::lanes_of_rows(rows, columns, columns, lane_entries_.data());
        lanes_of_matrix(p_.shares, first, pairs, lane_shares_.data());
        lanes_of_matrix(p_.cols, first, 2 * pairs, lane_cols_.data());
        Block g = block(first, slots);
        if (p_.check_inputs && columns > 64)
            g.disjoint = disjoint_lanes(lane_cols_.data(), pairs, columns, first, seen_.data());
        bool doubtful = false;
        const LaneMask common = avx512::prepare_divergence_lanes(kind_, g, doubtful, past_bounds);
        if (doubtful)
            faults.doubtful_sum = true;
        return common;
    }

    // A row of a block on the common route put in the scalar route's places
    // (entries as read, parts and directions as the lanes found them), for
    // its finish and check there.
    void to_scalar_places(RowSlot &r, std::int64_t row, std::int64_t base) {
        const std::int64_t pairs = p_.pairs, columns = p_.columns;
        const double goal = p_.target[row * p_.target_stride];
        r = RowSlot{goal, squared(kind_) ? goal * goal : goal, false, false, true, 0, false};
        const std::int64_t *cols = &p_.cols.at(row, 0);
        const std::int64_t cstep = p_.cols.column_stride;
        for (std::int64_t k = 0; k < pairs; ++k) {
            const std::size_t i = static_cast<std::size_t>(base + k);
            const std::int64_t c1 = cols[2 * k * cstep], c2 = cols[(2 * k + 1) * cstep];
            first_at_[i] = row * columns + c1;
            second_at_[i] = row * columns + c2;
            x_[i] = p_.prob.at(row, c1);
            y_[i] = p_.prob.at(row, c2);
        }
        const double *w = &p_.shares.at(row, 0);
        const std::int64_t step = p_.shares.column_stride;
        double total = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k)
            total += w[k * step];
        for_kind(kind_, [&](auto kind) {
            return shares_fit<decltype(kind)::value>(r.t, w, step, total, x_.data() + base, y_.data() + base, pairs,
                                                     part_.data() + base, keep_.data() + base);
        });
    }

    // A row of the scalar route: copied, checked, its parts found and each
    // moving pair k put at slot(k) among the moving pairs (called in order).
    // A row of the block just prepared, in `lane`, whose input passed and
    // that left the common route by the cheap bounds alone, takes its pairs'
    // entries from the lanes and goes straight to the capacities.
    template <class Slot>
    void prepare_scalar(std::int64_t row, std::int64_t lo, Slot slot, int lane = -1) {
        RowSlot &r = row_[static_cast<std::size_t>(row - lo)];
        const std::int64_t base = (row - lo) * p_.pairs;
        const double goal = p_.target[row * p_.target_stride];
        r = RowSlot{goal, squared(kind_) ? goal * goal : goal, false, false, false, r.moving_begin, false};
        if (lane >= 0)
            entries_from_lanes(row, base, lane);
        else
            r.refused = !gather_row(row, base, goal);
        prepare_row(r, row, base, lane >= 0);
        put_moving(base, slot);
    }

    // The moving pairs of the row at `base`, pair k at slot(k) (called in order).
    template <class Slot>
    void put_moving(std::int64_t base, Slot slot) {
        for (std::int64_t k = 0; k < p_.pairs; ++k) {
            const std::size_t i = static_cast<std::size_t>(base + k);
            if (!(part_[i] > pair_eq::negligible))
                continue;
            const std::size_t m = static_cast<std::size_t>(slot(k));
            give_[m] = keep_[i] ? x_[i] : y_[i];
            take_[m] = keep_[i] ? y_[i] : x_[i];
            moving_part_[m] = part_[i];
        }
    }

    // A row of the block just prepared, in lane l, that prepare_scalar would
    // take from the lanes: its entries gathered, and its pairs' entries put
    // as the d-th row of those whose capacities go on the lanes together.
    void defer_row(std::int64_t row, std::int64_t lo, int l, std::int64_t d) noexcept {
        RowSlot &r = row_[static_cast<std::size_t>(row - lo)];
        const std::int64_t pairs = p_.pairs, base = (row - lo) * pairs;
        const double goal = p_.target[row * p_.target_stride];
        r = RowSlot{goal, squared(kind_) ? goal * goal : goal, false, false, false, r.moving_begin, false};
        entries_from_lanes(row, base, l);
        put_directions(base, deferred_from_.data() + d * 2 * pairs, deferred_to_.data() + d * 2 * pairs);
        deferred_[static_cast<std::size_t>(d)] = Deferred{row, l};
    }

    // The deferred rows' capacities on the lanes at once, then each row as
    // prepare_scalar does it, its moving pairs into its lane's slots.
    void prepare_deferred(std::int64_t lo, std::int64_t count) {
        const std::int64_t pairs = p_.pairs;
        avx512::capacities_on_lanes(kind_, deferred_from_.data(), deferred_to_.data(), deferred_caps_.data(),
                                    count * 2 * pairs);
        for (std::int64_t d = 0; d < count; ++d) {
            const Deferred row = deferred_[static_cast<std::size_t>(d)];
            const std::int64_t base = (row.row - lo) * pairs;
            take_capacities(base, deferred_caps_.data() + d * 2 * pairs);
            prepare_row(row_[static_cast<std::size_t>(row.row - lo)], row.row, base, true, true);
            put_moving(base, LaneSlots{(row.row - lo - row.lane) * pairs, row.lane});
        }
    }

    template <class Slot>
    void finish_scalar(const RowSlot &r, std::int64_t row, std::int64_t lo, Slot slot) {
        const std::int64_t base = (row - lo) * p_.pairs;
        const double sum = finish_pairs(base, slot);
        if (r.check)
            check_row(r, row, base, sum);
        // A solve to the capacity itself stops within its tolerance of the drained end; the row carries
        // what its pairs can only there.
        if (r.beyond)
            for (std::int64_t k = base; k < base + p_.pairs; ++k) {
                const std::size_t i = static_cast<std::size_t>(k);
                if (part_[i] > pair_eq::negligible)
                    write(i, keep_[i] ? pair_eq::fully_drained(kind_, x_[i], y_[i])
                                      : pair_eq::fully_drained(kind_, y_[i], x_[i]));
            }
    }

    // The moving pairs of the row at `base` written (slot(k): where the solve
    // put its pair k), and the sum of their parts of the divergence.
    template <class Slot>
    double finish_pairs(std::int64_t base, Slot slot) {
        double sum = 0.0;
        for (std::int64_t k = 0; k < p_.pairs; ++k) {
            const std::size_t i = static_cast<std::size_t>(base + k);
            if (!(part_[i] > pair_eq::negligible))
                continue;
            const std::size_t j = static_cast<std::size_t>(slot(k));
            pair_eq::Moved moved{given_[j], taken_[j]};
            double term = term_[j];
            // NaN: the pair is left to the scalar solve, or its part to the scalar formula.
            const bool scalar_solve = moved.given != moved.given;
            if (scalar_solve)
                moved = pair_eq::drained(kind_, give_[j], take_[j], moving_part_[j]);
            if (scalar_solve || term != term)
                term = pair_eq::pair_part(kind_, give_[j], take_[j], moved.given, moved.taken);
            write(i, moved);
            sum += term;
        }
        return sum;
    }

    void write(std::size_t i, const pair_eq::Moved &moved) const noexcept {
        out_[keep_[i] ? first_at_[i] : second_at_[i]] = moved.given;
        out_[keep_[i] ? second_at_[i] : first_at_[i]] = moved.taken;
    }

    // The row copied into the output, its pairs' entries gathered, its input
    // checked on the way with check_inputs (entries, sum, target, shares,
    // disjoint pairs); false for a refused row.
    bool gather_row(std::int64_t row, std::int64_t base, double goal) {
        const std::int64_t columns = p_.columns, pairs = p_.pairs;
        double *__restrict out_row = out_ + row * columns;
        const double *in = &p_.prob.at(row, 0);
        const std::int64_t step = p_.prob.column_stride;
        double sum;
        bool ok = copy_row(in, step, columns, out_row, sum);
        const bool check = p_.check_inputs;
        if (check) {
            if (sum_near_edge(sum, columns))
                faults.doubtful_sum = true;
            ok &= goal >= 0.0 && goal < infinity;
            bool positive = pairs == 0;
            for (std::int64_t k = 0; k < pairs; ++k) {
                const double w = p_.shares.at(row, k);
                ok &= (w >= 0.0) & (w < infinity);
                positive |= w > 0.0;
            }
            ok &= positive;
        }
        const std::int64_t *cols = &p_.cols.at(row, 0);
        ok &= gather_pairs(cols, p_.cols.column_stride, pairs, columns, row, check, out_row, x_.data() + base,
                           y_.data() + base, first_at_.data() + base, second_at_.data() + base, seen_.data());
        if (!ok)
            faults.refused = true;
        return ok;
    }

    // What gather_row gives a row of the block just prepared whose input
    // passed (lane l holds it), from its entries and column numbers there.
    void entries_from_lanes(std::int64_t row, std::int64_t base, int l) noexcept {
        const std::int64_t offset = row * p_.columns;
        for (std::int64_t k = 0; k < p_.pairs; ++k) {
            const std::size_t i = static_cast<std::size_t>(base + k);
            const std::int64_t c1 = lane_cols_[static_cast<std::size_t>(2 * k * block_rows + l)];
            const std::int64_t c2 = lane_cols_[static_cast<std::size_t>((2 * k + 1) * block_rows + l)];
            first_at_[i] = offset + c1;
            second_at_[i] = offset + c2;
            x_[i] = lane_entries_[static_cast<std::size_t>(c1 * block_rows + l)];
            y_[i] = lane_entries_[static_cast<std::size_t>(c2 * block_rows + l)];
        }
    }

    // The capacities of pair i: with mass leaving its first entry, its
    // second, and at most.
    void pair_capacities(std::size_t i) noexcept {
        const double cap = pair_eq::largest_capacity;
        cap_first_[i] = std::min(pair_eq::capacity(kind_, x_[i], y_[i]), cap);
        cap_second_[i] = std::min(pair_eq::capacity(kind_, y_[i], x_[i]), cap);
        cap_[i] = std::max(cap_first_[i], cap_second_[i]);
    }

    // pair_capacities for every pair of the row at `base`: on the lanes
    // where the blocks are (the same bits).
    void row_capacities(std::int64_t base) noexcept {
        const std::int64_t pairs = p_.pairs;
        if (lane_capacities_) {
            put_directions(base, from_.data(), to_.data());
            avx512::capacities_on_lanes(kind_, from_.data(), to_.data(), lane_caps_.data(), 2 * pairs);
            take_capacities(base, lane_caps_.data());
            return;
        }
        for (std::int64_t k = base; k < base + pairs; ++k)
            pair_capacities(static_cast<std::size_t>(k));
    }

    // The row's pairs as givers (from) and takers (to): first entry giving, then second.
    void put_directions(std::int64_t base, double *from, double *to) const noexcept {
        const std::int64_t pairs = p_.pairs;
        std::copy(x_.data() + base, x_.data() + base + pairs, from);
        std::copy(y_.data() + base, y_.data() + base + pairs, from + pairs);
        std::copy(y_.data() + base, y_.data() + base + pairs, to);
        std::copy(x_.data() + base, x_.data() + base + pairs, to + pairs);
    }

    // pair_capacities' values from the capacities of put_directions' order.
    void take_capacities(std::int64_t base, const double *cap) noexcept {
        const std::int64_t pairs = p_.pairs;
        const double largest = pair_eq::largest_capacity;
        for (std::int64_t k = 0; k < pairs; ++k) {
            const std::size_t i = static_cast<std::size_t>(base + k);
            cap_first_[i] = std::min(cap[k], largest);
            cap_second_[i] = std::min(cap[pairs + k], largest);
            cap_[i] = std::max(cap_first_[i], cap_second_[i]);
        }
    }

    double row_capacity(std::int64_t base) noexcept {
        double total = 0.0;
        for (std::int64_t k = base; k < base + p_.pairs; ++k)
            total += cap_[static_cast<std::size_t>(k)];
        return total;
    }

    // Each pair's part of the row's target and its direction. Most rows share
    // it in proportion to their shares with every part within the cheap bound
    // of one of its pair's directions (the first where it fits): the
    // allocation gives those parts, as the bounds' margin keeps the target
    // within the row's capacity. The others go through the capacities and
    // the allocation, and mass leaves the first entry where that carries
    // its part. `past_bounds`: the row's shares are known not to fit;
    // `capacities_known`: its capacities are in place.
    void prepare_row(RowSlot &r, std::int64_t row, std::int64_t base, bool past_bounds = false,
                     bool capacities_known = false) {
        const std::int64_t pairs = p_.pairs;
        double *part = part_.data() + base;
        std::int32_t *keep = keep_.data() + base;
        const double t = r.t;
        if (r.refused || !(t > 0.0)) {
            std::fill(keep, keep + pairs, 1);
            std::fill(part, part + pairs, 0.0);
            return;
        }
        const double *w = &p_.shares.at(row, 0);
        const std::int64_t step = p_.shares.column_stride;
        double total = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k)
            total += w[k * step];
        bool fits = total > 0.0 && total < infinity && !past_bounds;
        if (fits) {
            const double *x = x_.data() + base, *y = y_.data() + base;
            fits = for_kind(kind_, [&](auto kind) {
                return shares_fit<decltype(kind)::value>(t, w, step, total, x, y, pairs, part, keep);
            });
        }
        if (fits) {
            r.check = true;
            return;
        }
        if (!lane_capacities_ && massdrift_frontdoor_fewer_capacities && total > 0.0 && total < infinity) {
            const double *x = x_.data() + base, *y = y_.data() + base;
            double *cap_first = cap_first_.data() + base, *cap_second = cap_second_.data() + base;
            r.check = for_kind(kind_, [&](auto kind) {
                return shares_carried<decltype(kind)::value>(t, w, step, total, x, y, pairs, part, keep, cap_first,
                                                             cap_second);
            });
            if (r.check)
                return;
        }
        r.exact = true;
        if (!capacities_known)
            row_capacities(base);
        const double row_cap = row_capacity(base);
        const double *cap = cap_.data() + base;
        std::fill(part, part + pairs, 0.0);
        if (t > row_cap) {
            reports.push_back({row, RowOutcome::unreachable, own_units(kind_, row_cap)});
            std::copy(cap, cap + pairs, part);
            r.beyond = true;
        } else if (t > 0.0) {
            allocation_.allocate(t, w, step, cap, part);
            r.check = true;
        }
        for (std::int64_t k = 0; k < pairs; ++k)
            keep[k] = cap_first_[static_cast<std::size_t>(base + k)] >= part[k];
    }

    // The corrections of a row (scalar: they are few), and its report if it
    // stays off target.
    void check_row(const RowSlot &r, std::int64_t row, std::int64_t base, double sum) {
        const std::int64_t pairs = p_.pairs;
        const double goal = r.goal, t = r.t;
        const double tolerance = rtol * goal + atol;
        if (std::fabs(goal - own_units(kind_, sum)) <= 0.5 * tolerance)
            return;
        const double *part = part_.data() + base;
        const std::size_t largest = static_cast<std::size_t>(base + (std::max_element(part, part + pairs) - part));
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0) {
                sum = 0.0;
                for (std::int64_t k = base; k < base + pairs; ++k) {
                    const std::size_t i = static_cast<std::size_t>(k);
                    sum += pair_eq::pair_part(kind_, x_[i], y_[i], out_[first_at_[i]], out_[second_at_[i]]);
                }
            }
            const double miss = goal - own_units(kind_, sum);
            const double aim = attempt == max_corrections ? 1.0 : 0.5;
            if (std::fabs(miss) <= aim * tolerance)
                return;
            if (attempt == max_corrections || pairs == 0)
                break;
            // The direction stays; the part stays within what it carries.
            if (!r.exact)
                pair_capacities(largest);
            double &s = part_[largest];
            s = std::clamp(s + (t - sum), 0.0, keep_[largest] ? cap_first_[largest] : cap_second_[largest]);
            const double give = keep_[largest] ? x_[largest] : y_[largest];
            const double take = keep_[largest] ? y_[largest] : x_[largest];
            write(largest, s > pair_eq::negligible ? pair_eq::drained(kind_, give, take, s) : pair_eq::Moved{give, take});
        }
        double *out_row = out_ + row * p_.columns;
        bool finite = true;
        for (std::int64_t c = 0; c < p_.columns; ++c)
            finite = finite && std::isfinite(out_row[c]);
        if (!finite)
            for (std::int64_t c = 0; c < p_.columns; ++c)
                out_row[c] = p_.prob.at(row, c);
        if (!r.exact)
            for (std::int64_t k = base; k < base + pairs; ++k)
                pair_capacities(static_cast<std::size_t>(k));
        reports.push_back({row, RowOutcome::missed, own_units(kind_, row_capacity(base))});
    }
};

}  // namespace

#if !defined(MASSDRIFT_FRONTDOOR_VECTOR)
// Never called where block_lanes() is false.
namespace avx512 {
LaneMask prepare_divergence_lanes(Divergence, const Block &, bool &, LaneMask &) noexcept { return 0; }
LaneMask write_divergence_lanes(Divergence, const Block &, const Solved &, LaneMask, double *, LaneMask &,
                                double *) noexcept {
    return 0;
}
bool capacities_on_lanes(Divergence, const double *, const double *, double *, std::int64_t) noexcept {
    return false;
}
}  // namespace avx512
#endif

std::vector<RowReport> perturb_rows_divergence(Divergence kind, const RowsProblem &problem, double *out,
                                               int workers, InputFaults *faults) {
    return run_rows(problem, DivergenceWorker::rows_per_chunk(problem.pairs), workers, faults,
                    [&] { return DivergenceWorker(kind, problem, out); });
}

void pairing_capacity(Divergence kind, const RowsProblem &problem, double *capacity) {
    for (std::int64_t row = 0; row < problem.rows; ++row) {
        double total = 0.0;
        for (std::int64_t k = 0; k < problem.pairs; ++k)
            total += pair_capacity(kind, problem.prob.at(row, problem.cols.at(row, 2 * k)),
                                   problem.prob.at(row, problem.cols.at(row, 2 * k + 1)));
        capacity[row] = own_units(kind, total);
    }
}

}  // namespace massdrift::solver
