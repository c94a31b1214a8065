// The row work of the divergences other than KL (see divergence_rows.hpp).
//
// Rows are taken in chunks of about `chunk_pairs` pairs: the chunk's
// capacities, the allocation of each row's target (Hellinger's squared),
// each pair's equation solved, and each row checked on its rounded output;
// what a row misses is added to the part of the pair that carries the most,
// up to `max_corrections` times. For reverse KL, Jeffreys and Jensen-Shannon
// the logarithms of the capacities, of the solves and of the checks are
// taken for the whole chunk at once (logs and log1ps, on vector lanes where
// the CPU has them); every lane computes on its own inputs, so no pair's
// result depends on the others of its chunk, nor on `workers`.
#include "solver/divergence_rows.hpp"

#include "solver/allocation.hpp"
#include "solver/pair_newton.hpp"
#include "solver/row_threads.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace massdrift::solver {

namespace {

using pair_eq::infinity;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

constexpr int max_corrections = 4;
constexpr int max_steps = 60;
constexpr std::int64_t chunk_pairs = 1024;
constexpr double ln2 = 0.69314718055994530942;
// Jeffreys' chunk solve keeps a' >= a / 2^10, where ln(1 - m / a) is still
// accurate from 1 - m / a; deeper drains take the scalar solve in ln(a / a').
constexpr double jeffreys_kept = 0x1p-10;
using pair_eq::largest_ratio;

struct Slot {
    std::int64_t first_at;  // flat positions in the output
    std::int64_t second_at;
    double first;           // the input entries, in the pair's order
    double second;
    double cap_first;
    double cap;
    double part;
    bool keep;              // mass leaves the first entry
    bool bound_only;        // cap_first is a lower bound
};

// One pair's scaled equation in the chunk's solve: the unknown x (the mass
// moved) within the bracket [lo, hi].
struct Unknown {
    std::int64_t slot;
    double a, b, t, x, lo, hi;
    double inv_a, inv_b;
};

class DivergenceWorker {
public:
    DivergenceWorker(Divergence kind, const RowsProblem &problem, double *out)
        : kind_(kind), p_(problem), out_(out), allocation_(problem.pairs) {
        rows_per_chunk_ = std::max<std::int64_t>(1, chunk_pairs / std::max<std::int64_t>(p_.pairs, 1));
        const std::size_t slots = static_cast<std::size_t>(rows_per_chunk_ * p_.pairs);
        slot_.resize(slots);
        unknown_.reserve(slots);
        arg_.resize(4 * slots);
        log_.resize(4 * slots);
        ratio_.resize(2 * slots);
        part_sum_.resize(static_cast<std::size_t>(rows_per_chunk_));
        refused_.resize(static_cast<std::size_t>(rows_per_chunk_));
        fast_.resize(static_cast<std::size_t>(rows_per_chunk_));
        if (p_.check_inputs && p_.columns > 64)
            seen_.assign(static_cast<std::size_t>(p_.columns), 0);
    }

    // The row copied into the output, its input checked on the way with
    // check_inputs (entries, sum, target, shares, disjoint pairs); false for
    // a refused row.
    bool copy_row(std::int64_t row) {
        const std::int64_t columns = p_.columns, pairs = p_.pairs;
        double *out_row = out_ + row * columns;
        bool ok = true;
        double sum = 0.0;
        for (std::int64_t c = 0; c < columns; ++c) {
            const double v = p_.prob.at(row, c);
            out_row[c] = v;
            ok &= v >= 0.0 && v < infinity;
            sum += v;
        }
        if (!p_.check_inputs)
            return true;
        // numpy sums in another order: a sum this near the edge is left to it.
        const double margin = 2.0 * static_cast<double>(columns + 1) * 0x1p-53 * sum + 0x1p-60;
        if (!(std::fabs(sum - 1.0) <= row_sum_tolerance - margin))
            faults.doubtful_sum = true;
        const double goal = p_.target[row * p_.target_stride];
        ok &= goal >= 0.0 && goal < infinity;
        bool positive = pairs == 0;
        for (std::int64_t k = 0; k < pairs; ++k) {
            const double w = p_.shares.at(row, k);
            ok &= w >= 0.0 && w < infinity;
            positive |= w > 0.0;
        }
        ok &= positive;
        // Columns met so far in this row: bits for a narrow row, stamps otherwise.
        std::uint64_t met = 0;
        for (std::int64_t c = 0; c < 2 * pairs; ++c) {
            const std::int64_t column = p_.cols.at(row, c);
            if (columns <= 64) {
                const std::uint64_t bit = std::uint64_t{1} << column;
                ok &= !(met & bit);
                met |= bit;
            } else {
                std::int64_t &last = seen_[static_cast<std::size_t>(column)];
                ok &= last != row + 1;
                last = row + 1;
            }
        }
        if (!ok)
            faults.refused = true;
        return ok;
    }

    std::int64_t rows_per_chunk() const noexcept { return rows_per_chunk_; }

    // A lower bound of what a pair carries with its first entry x giving to
    // y, without logarithms (internal units): reverse KL's (x + y) ln(1 + x / y)
    // >= x as (1 + u) ln(1 + u) >= u; Jeffreys' drain carries at least
    // (x - floor)(ln x - ln floor) >= 274 (x - floor) for x >= 2^-600;
    // Jensen-Shannon's x ln 2 / 2 + js_term(y, x + y) >= x ln 2 / 2;
    // Hellinger's sqrt(x + y) x / (sqrt(x + y) + sqrt y) >= x / 2; total
    // variation's x; chi-squared's x (x + y) / y >= x. The factor 1 - 2^-30
    // covers the roundings of the capacities as computed (a few units in the
    // last place, also where a bound is tight: y far above x) and of a row's
    // sums of parts and capacities up to about 10^6 pairs.
    double cheap_capacity(double x, double y) const noexcept {
        double bound = 0.0;
        switch (kind_) {
        case Divergence::reverse_kl:
        case Divergence::chi2:
            bound = y > 0.0 ? x : 0.0;
            break;
        case Divergence::jeffreys:
            bound = y > 0.0 && x >= 0x1p-600 ? 200.0 * x : 0.0;
            break;
        case Divergence::js:
            bound = 0.34 * x;
            break;
        case Divergence::hellinger:
            bound = 0.5 * x;
            break;
        case Divergence::tv:
            bound = x;
            break;
        }
        return bound < 1e290 ? bound * (1.0 - 0x1p-30) : 0.0;
    }

    // Whether a row's parts in proportion to its shares (what the allocation
    // gives when they fit) each fit within the cheap bound of its pair's first
    // entry; they are then left in part_ of the row's slots.
    bool fits(std::int64_t row, std::int64_t base) {
        if (refused_[static_cast<std::size_t>(row - chunk_lo_)])
            return false;
        const std::int64_t pairs = p_.pairs;
        const double goal = p_.target[row * p_.target_stride];
        const double t = squared() ? goal * goal : goal;
        if (!(t > 0.0))
            return false;
        const double *w = p_.shares.data + row * p_.shares.row_stride;
        const std::int64_t step = p_.shares.column_stride;
        double total = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k)
            total += w[k * step];
        bool ok = total > 0.0 && total < infinity;
        for (std::int64_t k = 0; k < pairs && ok; ++k) {
            Slot &s = slot_[static_cast<std::size_t>(base + k)];
            s.part = share_of(t, w[k * step], total);
            ok = s.part <= cheap_capacity(s.first, s.second);
        }
        return ok;
    }

    // The capacities of a row that the cheap bounds settled, where a
    // correction or a report needs them.
    void exact_capacities(std::int64_t row, std::int64_t base) {
        std::uint8_t &settled = fast_[static_cast<std::size_t>(row - chunk_lo_)];
        if (!settled)
            return;
        settled = 0;
        for (std::int64_t k = base; k < base + p_.pairs; ++k) {
            Slot &s = slot_[static_cast<std::size_t>(k)];
            set_capacity(s, pair_eq::capacity(kind_, s.first, s.second), pair_eq::capacity(kind_, s.second, s.first));
        }
    }

    void run_chunk(std::int64_t lo, std::int64_t hi) {
        const std::int64_t pairs = p_.pairs, slots = (hi - lo) * pairs;
        chunk_lo_ = lo;
        for (std::int64_t row = lo; row < hi; ++row)
            refused_[static_cast<std::size_t>(row - lo)] = !copy_row(row);
        gather(lo, hi);
        // Capacities only for the rows that the cheap bounds do not settle,
        // in runs of such rows.
        std::int64_t run = lo;
        for (std::int64_t row = lo; row <= hi; ++row) {
            const bool settled = row < hi && (fast_[static_cast<std::size_t>(row - lo)] = fits(row, (row - lo) * pairs));
            if (settled || row == hi) {
                if (row > run)
                    capacities((run - lo) * pairs, (row - run) * pairs);
                run = row + 1;
            }
        }
        for (std::int64_t row = lo; row < hi; ++row)
            prepare_row(row, (row - lo) * pairs);
        solve(slots);
        achieved(slots);
        for (std::int64_t row = lo; row < hi; ++row)
            check_row(row, (row - lo) * pairs, part_sum_[static_cast<std::size_t>(row - lo)]);
    }

    // What the pairs of rows [lo, hi) carry, in the kind's own units.
    void row_capacities(std::int64_t lo, std::int64_t hi, double *capacity) {
        gather(lo, hi);
        capacities(0, (hi - lo) * p_.pairs);
        for (std::int64_t row = lo; row < hi; ++row)
            capacity[row] = own_units(row_capacity((row - lo) * p_.pairs));
    }

    std::vector<RowReport> reports;
    InputFaults faults;

private:
    Divergence kind_;
    const RowsProblem &p_;
    double *out_;
    Allocation allocation_;
    std::int64_t rows_per_chunk_ = 1;
    std::vector<Slot> slot_;
    std::vector<Unknown> unknown_;
    // Up to four arguments of the chunk's logarithms per pair, and their values.
    std::vector<double> arg_, log_;
    // Jensen-Shannon's r = (q - p) / (q + p), two per pair.
    std::vector<double> ratio_;
    std::vector<double> part_sum_;
    // Rows of the chunk whose input failed a check: copied, not solved.
    std::vector<std::uint8_t> refused_;
    // Rows of the chunk whose parts the cheap bounds settled (no capacities yet).
    std::vector<std::uint8_t> fast_;
    std::int64_t chunk_lo_ = 0;
    // seen_[c]: the last row (plus one) that used column c.
    std::vector<std::int64_t> seen_;

    bool squared() const noexcept { return kind_ == Divergence::hellinger; }
    double own_units(double internal) const noexcept { return squared() ? std::sqrt(internal) : internal; }

    void gather(std::int64_t lo, std::int64_t hi) {
        const std::int64_t columns = p_.columns;
        for (std::int64_t row = lo; row < hi; ++row)
            for (std::int64_t k = 0; k < p_.pairs; ++k) {
                Slot &s = slot_[static_cast<std::size_t>((row - lo) * p_.pairs + k)];
                const std::int64_t c1 = p_.cols.at(row, 2 * k), c2 = p_.cols.at(row, 2 * k + 1);
                s.first_at = row * columns + c1;
                s.second_at = row * columns + c2;
                s.first = p_.prob.at(row, c1);
                s.second = p_.prob.at(row, c2);
            }
    }

    double row_capacity(std::int64_t base) const noexcept {
        double total = 0.0;
        for (std::int64_t k = base; k < base + p_.pairs; ++k)
            total += slot_[static_cast<std::size_t>(k)].cap;
        return total;
    }

    void set_capacity(Slot &s, double cap_first, double cap_second) const noexcept {
        cap_first = cap_first < pair_eq::largest_capacity ? cap_first : pair_eq::largest_capacity;
        cap_second = cap_second < pair_eq::largest_capacity ? cap_second : pair_eq::largest_capacity;
        s.cap_first = cap_first;
        s.cap = std::max(cap_first, cap_second);
        s.bound_only = false;
    }

    // Every pair's capacity, and what it carries with mass leaving its first
    // entry (pair_eq::capacity). For reverse KL, Jeffreys and Jensen-Shannon
    // the larger entry carries the more, so the chunk's logarithms are taken
    // for that direction only; the other's is needed only where the pair's
    // part could exceed it (prepare_row).
    void capacities(std::int64_t first, std::int64_t n) {
        double *arg = arg_.data(), *lg = log_.data();
        const bool logs_at_once =
            kind_ == Divergence::reverse_kl || kind_ == Divergence::jeffreys || kind_ == Divergence::js;
        if (!logs_at_once) {
            for (std::int64_t i = 0; i < n; ++i) {
                Slot &s = slot_[static_cast<std::size_t>(first + i)];
                set_capacity(s, pair_eq::capacity(kind_, s.first, s.second),
                             pair_eq::capacity(kind_, s.second, s.first));
            }
            return;
        }
        // x the larger entry, y the smaller: reverse KL's (x + y) ln(1 + x / y), Jeffreys'
        // (x - floor) (ln(1 + (x - floor) / y) + ln x - ln floor), Jensen-Shannon's
        // x ln 2 / 2 + js_term(y, x + y) with the logarithms of 1 + r and 1 - r, r = x / (x + 2y).
        for (std::int64_t i = 0; i < n; ++i) {
            const Slot &s = slot_[static_cast<std::size_t>(first + i)];
            const double x = std::max(s.first, s.second), y = std::min(s.first, s.second);
            if (kind_ == Divergence::reverse_kl) {
                arg[i] = y > 0.0 ? x / y : 0.0;
            } else if (kind_ == Divergence::jeffreys) {
                arg[i] = y > 0.0 ? (x - pair_eq::drain_floor) / y : 0.0;
                arg[n + i] = x > 0.0 ? x : 1.0;
            } else {
                arg[i] = x > 0.0 ? 2.0 * (x + y) / (x + 2.0 * y) : 1.0;
                arg[n + i] = x > 0.0 ? 2.0 * y / (x + 2.0 * y) : 1.0;
            }
        }
        if (kind_ == Divergence::reverse_kl) {
            log1ps(arg, lg, n);
        } else {
            if (kind_ == Divergence::jeffreys)
                log1ps(arg, lg, n);
            else
                logs(arg, lg, n);
            logs(arg + n, lg + n, n);
        }
        static const double log_floor = std::log(pair_eq::drain_floor);
        for (std::int64_t i = 0; i < n; ++i) {
            Slot &s = slot_[static_cast<std::size_t>(first + i)];
            const double x = std::max(s.first, s.second), y = std::min(s.first, s.second);
            double cap = 0.0;
            if (!(arg[i] < largest_ratio)) {
                cap = pair_eq::capacity(kind_, x, y);  // a ratio past the float range
            } else if (kind_ == Divergence::reverse_kl) {
                cap = y > 0.0 ? (x + y) * lg[i] : 0.0;
            } else if (kind_ == Divergence::jeffreys) {
                cap = y > 0.0 && x > pair_eq::drain_floor ? (x - pair_eq::drain_floor) * (lg[i] + lg[n + i] - log_floor)
                                                          : 0.0;
            } else if (x > 0.0) {
                const double h = pair_eq::js_h_from(x / (x + 2.0 * y), arg[i], arg[n + i], lg[i], lg[n + i]);
                cap = 0.5 * x * ln2 + 0.25 * (x + 2.0 * y) * h;
            }
            cap = cap < pair_eq::largest_capacity ? cap : pair_eq::largest_capacity;
            s.cap = cap;
            // Known only where the first entry is the larger; else a lower bound (the smaller entry's own
            // term for Jensen-Shannon, ln(1 + u) >= u - u^2 / 2 for reverse KL, ln y >= its binary
            // exponent times ln 2 for Jeffreys), made exact in prepare_row where it does not decide.
            s.bound_only = s.first < s.second;
            if (!s.bound_only)
                s.cap_first = cap;
            else if (kind_ == Divergence::reverse_kl)
                s.cap_first = (x + y) * (y / x) * (1.0 - 0.5 * (y / x));
            else if (kind_ == Divergence::jeffreys)
                s.cap_first = y > pair_eq::drain_floor ? (y - pair_eq::drain_floor) * (std::ilogb(y) * ln2 - log_floor)
                                                       : 0.0;
            else
                s.cap_first = 0.5 * y * ln2;
            // A bound is taken a little lower, so that rounding cannot lift it over what it bounds.
            if (s.bound_only)
                s.cap_first = std::max(0.0, std::min(s.cap_first * (1.0 - 1e-12), cap));
        }
    }

    void prepare_row(std::int64_t row, std::int64_t base) {
        const std::int64_t pairs = p_.pairs;
        if (fast_[static_cast<std::size_t>(row - chunk_lo_)]) {
            for (std::int64_t k = base; k < base + pairs; ++k)
                slot_[static_cast<std::size_t>(k)].keep = true;
            return;
        }
        const double row_cap = row_capacity(base);
        const double goal = p_.target[row * p_.target_stride];
        const double t = squared() ? goal * goal : goal;
        for (std::int64_t k = base; k < base + pairs; ++k)
            slot_[static_cast<std::size_t>(k)].part = 0.0;
        if (refused_[static_cast<std::size_t>(row - chunk_lo_)]) {
            for (std::int64_t k = base; k < base + pairs; ++k)
                slot_[static_cast<std::size_t>(k)].keep = true;
            return;
        }
        if (t > row_cap) {
            reports.push_back({row, RowOutcome::unreachable, own_units(row_cap)});
            for (std::int64_t k = base; k < base + pairs; ++k)
                slot_[static_cast<std::size_t>(k)].part = slot_[static_cast<std::size_t>(k)].cap;
        } else if (t > 0.0) {
            double *cap = arg_.data(), *part = log_.data();
            for (std::int64_t k = 0; k < pairs; ++k)
                cap[k] = slot_[static_cast<std::size_t>(base + k)].cap;
            allocation_.allocate(t, p_.shares.data + row * p_.shares.row_stride, p_.shares.column_stride, cap,
                                 part);
            for (std::int64_t k = 0; k < pairs; ++k)
                slot_[static_cast<std::size_t>(base + k)].part = part[k];
        }
        for (std::int64_t k = base; k < base + pairs; ++k) {
            Slot &s = slot_[static_cast<std::size_t>(k)];
            if (s.bound_only && s.cap_first < s.part) {
                s.cap_first = std::min(pair_eq::capacity(kind_, s.first, s.second), s.cap);
                s.bound_only = false;
            }
            s.keep = s.cap_first >= s.part;
        }
    }

    void write(const Slot &s, const pair_eq::Moved &moved) const noexcept {
        out_[s.keep ? s.first_at : s.second_at] = moved.given;
        out_[s.keep ? s.second_at : s.first_at] = moved.taken;
    }

    // Every moving pair's equation: closed forms and deep Jeffreys drains
    // one by one, the others together.
    void solve(std::int64_t n) {
        unknown_.clear();
        const bool together =
            kind_ == Divergence::reverse_kl || kind_ == Divergence::jeffreys || kind_ == Divergence::js;
        for (std::int64_t i = 0; i < n; ++i) {
            const Slot &s = slot_[static_cast<std::size_t>(i)];
            if (!(s.part > pair_eq::negligible))
                continue;
            const double give = s.keep ? s.first : s.second, take = s.keep ? s.second : s.first;
            if (!together) {
                write(s, pair_eq::drained(kind_, give, take, s.part));
                continue;
            }
            const double total = give + take;
            const double a = give / total, b = take / total, t = s.part / total;
            // The start solves the [2/1] Pade approximant c2 m^2 / (1 - (c3 / c2) m) = t of the
            // pair's Taylor series, exact to third order: with A = 1 / a, B = 1 / b, reverse KL's
            // c2 = (A + B) / 2, c3 = (A^2 - B^2) / 6, Jeffreys' A + B and (A^2 - B^2) / 2, and
            // Jensen-Shannon's (A + B) / 8 and (A^2 - B^2) / 16.
            const double inv_a = 1.0 / a, inv_b = 1.0 / b;
            const double c2 = (inv_a + inv_b) * (kind_ == Divergence::reverse_kl ? 0.5
                                                 : kind_ == Divergence::js      ? 0.125
                                                                                : 1.0);
            const double c3 = (inv_a - inv_b) * (inv_a + inv_b) * (kind_ == Divergence::reverse_kl ? 1.0 / 6
                                                                   : kind_ == Divergence::js      ? 0.0625
                                                                                                  : 0.5);
            const double k = t * c3 / c2, root = std::sqrt(k * k + 4.0 * c2 * t);
            const double start = k >= 0.0 ? 2.0 * t / (k + root) : (root - k) / (2.0 * c2);
            const double hi = kind_ == Divergence::jeffreys ? a * (1.0 - jeffreys_kept) : a;
            // Into an empty entry (b = 0) there is no quadratic term: the start is mid-bracket.
            unknown_.push_back({i, a, b, t, start > 0.0 && start < hi ? start : 0.5 * hi, 0.0, hi, inv_a, inv_b});
        }
        if (kind_ == Divergence::jeffreys)
            send_deep_drains();
        solve_together();
    }

    // Jeffreys pairs whose part exceeds what draining to a / 2^10 carries
    // take the scalar solve.
    void send_deep_drains() {
        const std::int64_t n = static_cast<std::int64_t>(unknown_.size());
        double *arg = arg_.data(), *lg = log_.data();
        // Draining to a / 2^10 carries hi (ln(1 + hi / b) + 10 ln 2), at least 10 hi ln 2.
        const double kept_drop = -std::log(jeffreys_kept);
        for (std::int64_t j = 0; j < n; ++j) {
            const Unknown &u = unknown_[static_cast<std::size_t>(j)];
            arg[j] = u.t <= u.hi * kept_drop ? 0.0 : u.hi / u.b;
        }
        log1ps(arg, lg, n);
        std::int64_t kept = 0;
        for (std::int64_t j = 0; j < n; ++j) {
            const Unknown &u = unknown_[static_cast<std::size_t>(j)];
            if (u.t <= u.hi * (lg[j] + kept_drop)) {
                unknown_[static_cast<std::size_t>(kept++)] = u;
                continue;
            }
            const Slot &s = slot_[static_cast<std::size_t>(u.slot)];
            write(s, pair_eq::drained(kind_, s.keep ? s.first : s.second, s.keep ? s.second : s.first, s.part));
        }
        unknown_.resize(static_cast<std::size_t>(kept));
    }

    // Halley's steps on all unknowns at once, each within its bracket (a
    // bisection where a step leaves it). A pair stops on its own residual:
    // within 1e-13 of its part, or after the step from within 1e-4 (the
    // steps converge cubically, so that leaves about 1e-12, far inside the
    // rows' tolerance) away from the drained end.
    void solve_together() {
        double *arg = arg_.data(), *lg = log_.data();
        const int per = kind_ == Divergence::js ? 4 : 2;
        for (int step = 0; step < max_steps && !unknown_.empty(); ++step) {
            const std::int64_t n = static_cast<std::int64_t>(unknown_.size());
            for (std::int64_t j = 0; j < n; ++j) {
                const Unknown &u = unknown_[static_cast<std::size_t>(j)];
                double *A = arg + per * j;
                if (kind_ == Divergence::js) {
                    // 1 + r and 1 - r of the receiver (r = m / (2b + m)) and of the giver (r = -m / (2a - m)).
                    const double to_b = 1.0 / (2.0 * u.b + u.x), to_a = 1.0 / (2.0 * u.a - u.x);
                    A[0] = 2.0 * (u.b + u.x) * to_b;
                    A[1] = 2.0 * u.b * to_b;
                    A[2] = 2.0 * (u.a - u.x) * to_a;
                    A[3] = 2.0 * u.a * to_a;
                    ratio_[2 * j] = u.x / (2.0 * u.b + u.x);
                    ratio_[2 * j + 1] = -u.x / (2.0 * u.a - u.x);
                } else {
                    A[0] = u.x * u.inv_b;
                    A[1] = -u.x * u.inv_a;
                }
            }
            if (kind_ == Divergence::js)
                logs(arg, lg, per * n);
            else
                log1ps(arg, lg, per * n);
            std::int64_t active = 0;
            for (std::int64_t j = 0; j < n; ++j) {
                Unknown u = unknown_[static_cast<std::size_t>(j)];
                const double *A = arg + per * j, *L = lg + per * j;
                const double x = u.x, a = u.a, b = u.b;
                const double into = 1.0 / (b + x), left = 1.0 / (a - x);
                double g, slope, bend;
                // ln(1 + m / b) from logarithms of its terms where m / b overflows.
                const double up = kind_ == Divergence::js || A[0] < largest_ratio ? L[0] : pair_eq::log1p_ratio(x, b);
                if (kind_ == Divergence::reverse_kl) {
                    g = a * pair_eq::psi_from(A[1], L[1]) + pair_eq::b_psi(b, x, up);
                    slope = up - L[1];
                    bend = into + left;
                } else if (kind_ == Divergence::jeffreys) {
                    const double gain = up - L[1];
                    g = x * gain;
                    slope = gain + x * into + x * left;
                    bend = into + left + b * into * into + a * left * left;
                } else {
                    g = 0.25 * (2.0 * b + x) * pair_eq::js_h_from(ratio_[2 * j], A[0], A[1], L[0], L[1]) +
                        0.25 * (2.0 * a - x) * pair_eq::js_h_from(ratio_[2 * j + 1], A[2], A[3], L[2], L[3]);
                    slope = 0.5 * (L[0] - L[2]);
                    bend = 0.5 * (into - 1.0 / (2.0 * b + x) + left - 1.0 / (2.0 * a - x));
                }
                const double residual = g - u.t;
                bool done = std::fabs(residual) <= 1e-13 * u.t;
                if (!done) {
                    if (residual < 0.0)
                        u.lo = x;
                    else if (residual > 0.0)
                        u.hi = x;
                    double next = x - 2.0 * residual * slope / (2.0 * slope * slope - residual * bend);
                    if (!(next > u.lo && next < u.hi))
                        next = 0.5 * (u.lo + u.hi);
                    // The cubic convergence holds away from the drained end, where ln(1 - m / a) grows
                    // without bound; there the pair stops on its residual alone.
                    const bool cubic = std::fabs(residual) <= 1e-4 * u.t && x <= 0.9375 * a;
                    done = cubic || next == x || !(u.hi - u.lo > 4.0 * DBL_EPSILON * u.hi);
                    u.x = next;
                }
                if (done || step == max_steps - 1) {
                    const Slot &s = slot_[static_cast<std::size_t>(u.slot)];
                    const double give = s.keep ? s.first : s.second, take = s.keep ? s.second : s.first;
                    const double total = give + take;
                    write(s, pair_eq::moved_by(kind_, give, take, total, u.a, u.b, u.t, u.x));
                } else {
                    unknown_[static_cast<std::size_t>(active++)] = u;
                }
            }
            unknown_.resize(static_cast<std::size_t>(active));
        }
    }

    // Each row's divergence from its rounded output, into part_sum_
    // (pair_eq::pair_part, with the chunk's logarithms at once).
    void achieved(std::int64_t n) {
        const std::int64_t pairs = p_.pairs;
        double *arg = arg_.data(), *lg = log_.data();
        const bool logs_at_once =
            kind_ == Divergence::reverse_kl || kind_ == Divergence::jeffreys || kind_ == Divergence::js;
        const int per = kind_ == Divergence::js ? 4 : 2;
        if (logs_at_once) {
            for (std::int64_t i = 0; i < n; ++i) {
                const Slot &s = slot_[static_cast<std::size_t>(i)];
                const double p[2] = {s.first, s.second}, q[2] = {out_[s.first_at], out_[s.second_at]};
                for (int e = 0; e < 2; ++e) {
                    const double d = q[e] - p[e];
                    if (kind_ == Divergence::js) {
                        const double sum = p[e] + q[e];
                        arg[4 * i + 2 * e] = sum > 0.0 ? 2.0 * q[e] / sum : 1.0;
                        arg[4 * i + 2 * e + 1] = sum > 0.0 ? 2.0 * p[e] / sum : 1.0;
                        ratio_[2 * i + e] = sum > 0.0 ? d / sum : 0.0;
                    } else {
                        // NaN where the term is taken otherwise below.
                        const double x = p[e] > 0.0 ? d / p[e] : nan;
                        const bool near = std::fabs(d) < 0.5 * p[e];
                        arg[2 * i + e] = (kind_ == Divergence::reverse_kl ? x < largest_ratio : near) ? x : nan;
                    }
                }
            }
            if (kind_ == Divergence::js)
                logs(arg, lg, per * n);
            else
                log1ps(arg, lg, per * n);
        }
        for (std::int64_t row = 0; row * pairs < n; ++row) {
            double sum = 0.0;
            for (std::int64_t i = row * pairs; i < (row + 1) * pairs; ++i) {
                const Slot &s = slot_[static_cast<std::size_t>(i)];
                const double p[2] = {s.first, s.second}, q[2] = {out_[s.first_at], out_[s.second_at]};
                if (!logs_at_once) {
                    sum += pair_eq::pair_part(kind_, p[0], p[1], q[0], q[1]);
                    continue;
                }
                for (int e = 0; e < 2; ++e) {
                    const double d = q[e] - p[e];
                    if (d == 0.0)
                        continue;
                    if (kind_ == Divergence::js) {
                        const double *L = lg + 4 * i + 2 * e, *A = arg + 4 * i + 2 * e;
                        sum += 0.25 * (p[e] + q[e]) * pair_eq::js_h_from(ratio_[2 * i + e], A[0], A[1], L[0], L[1]);
                        continue;
                    }
                    const double x = arg[2 * i + e], L = lg[2 * i + e];
                    double term = nan;
                    if (x == x) {
                        // p psi(x) + d is q ln(q / p) outside psi's series.
                        if (kind_ == Divergence::jeffreys)
                            term = d * L;
                        else
                            term = std::fabs(x) < 0x1p-8 ? p[e] * pair_eq::psi_from(x, L) + d : q[e] * L;
                    }
                    if (!(term < infinity))
                        term = pair_eq::pair_part(kind_, p[e], 0.0, q[e], 0.0);
                    sum += term;
                }
            }
            part_sum_[static_cast<std::size_t>(row)] = sum;
        }
    }

    // The corrections of a row (scalar: they are few), and its report if it
    // stays off target.
    void check_row(std::int64_t row, std::int64_t base, double sum) {
        const std::int64_t pairs = p_.pairs;
        const double goal = p_.target[row * p_.target_stride];
        const double t = squared() ? goal * goal : goal;
        // A settled row's target is within its capacity.
        const bool settled = fast_[static_cast<std::size_t>(row - chunk_lo_)];
        if (!(t > 0.0) || refused_[static_cast<std::size_t>(row - chunk_lo_)] ||
            (!settled && t > row_capacity(base)))
            return;
        const double tolerance = rtol * goal + atol;
        std::int64_t largest = base;
        for (std::int64_t k = base; k < base + pairs; ++k)
            if (slot_[static_cast<std::size_t>(k)].part > slot_[static_cast<std::size_t>(largest)].part)
                largest = k;
        Slot &s = slot_[static_cast<std::size_t>(largest)];
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0) {
                sum = 0.0;
                for (std::int64_t k = base; k < base + pairs; ++k) {
                    const Slot &r = slot_[static_cast<std::size_t>(k)];
                    sum += pair_eq::pair_part(kind_, r.first, r.second, out_[r.first_at], out_[r.second_at]);
                }
            }
            const double miss = goal - own_units(sum);
            const double aim = attempt == max_corrections ? 1.0 : 0.5;
            if (std::fabs(miss) <= aim * tolerance)
                return;
            if (attempt == max_corrections || pairs == 0)
                break;
            // The direction stays; the part stays within what it carries.
            exact_capacities(row, base);
            if (s.bound_only) {
                s.cap_first = std::min(pair_eq::capacity(kind_, s.first, s.second), s.cap);
                s.bound_only = false;
            }
            s.part = std::clamp(s.part + (t - sum), 0.0, s.keep ? s.cap_first : s.cap);
            const double give = s.keep ? s.first : s.second, take = s.keep ? s.second : s.first;
            write(s, s.part > pair_eq::negligible ? pair_eq::drained(kind_, give, take, s.part)
                                                  : pair_eq::Moved{give, take});
        }
        double *out_row = out_ + row * p_.columns;
        bool finite = true;
        for (std::int64_t c = 0; c < p_.columns; ++c)
            finite = finite && std::isfinite(out_row[c]);
        if (!finite)
            for (std::int64_t c = 0; c < p_.columns; ++c)
                out_row[c] = p_.prob.at(row, c);
        exact_capacities(row, base);
        reports.push_back({row, RowOutcome::missed, own_units(row_capacity(base))});
    }
};

}  // namespace

std::vector<RowReport> perturb_rows_divergence(Divergence kind, const RowsProblem &problem, double *out,
                                               int workers, InputFaults *faults) {
    std::vector<RowReport> reports;
    if (faults)
        *faults = InputFaults{};
    if (problem.rows <= 0 || problem.columns <= 0) {
        // Rows without columns sum to 0: the caller's checks say so.
        if (faults && problem.check_inputs && problem.rows > 0)
            faults->doubtful_sum = true;
        return reports;
    }
    const std::int64_t chunk = DivergenceWorker(kind, problem, out).rows_per_chunk();
    auto done = run_row_chunks(problem.rows, chunk, workers, [&] { return DivergenceWorker(kind, problem, out); });
    for (DivergenceWorker &worker : done) {
        reports.insert(reports.end(), worker.reports.begin(), worker.reports.end());
        if (faults) {
            faults->refused |= worker.faults.refused;
            faults->doubtful_sum |= worker.faults.doubtful_sum;
        }
    }
    std::sort(reports.begin(), reports.end(), [](const RowReport &x, const RowReport &y) { return x.row < y.row; });
    return reports;
}

void pairing_capacity(Divergence kind, const RowsProblem &problem, double *capacity) {
    DivergenceWorker worker(kind, problem, nullptr);
    const std::int64_t chunk = worker.rows_per_chunk();
    for (std::int64_t lo = 0; lo < problem.rows; lo += chunk)
        worker.row_capacities(lo, std::min(problem.rows, lo + chunk), capacity);
}

}  // namespace massdrift::solver
