// The front door's double-precision row work (see double_rows.hpp).
//
// Rows are taken in chunks of about `chunk_pairs` pairs: the pairs of a chunk
// are prepared row by row (capacities, allocation), solved together (the
// Newton iteration is what vectorises), written, and then each row is
// checked on its rounded output. Each pair's iteration stops on its own
// residual, so no pair's result depends on the chunk it was solved in.
#include "solver/double_rows.hpp"

#include "solver/allocation.hpp"
#include "solver/pair_newton.hpp"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <thread>

namespace massdrift::solver {

namespace {

// The draining entry of a pair is taken no lower than this, so that p / p'
// stays finite and normal: it bounds what a pair can carry.
constexpr double drain_floor = 1e-300;
constexpr int max_corrections = 4;
constexpr std::int64_t chunk_pairs = 1024;
constexpr double infinity = std::numeric_limits<double>::infinity();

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
    return p * (std::log(p) - std::log(q));
}

double divergence_term(double p, double q) noexcept {
    const double ratio = p / q;
    return divergence_term(p, q, ratio, ratio >= DBL_MIN && ratio < infinity ? std::log(ratio) : 0.0);
}

// The divergence that draining x to the floor into y carries, from ln x,
// ln y and ln(1 + x / y) (valid while x / y is finite): without the
// cancellation of y ln y - y ln(x + y), so that it never exceeds what the
// drained pair delivers in floating point.
double drain_capacity(double x, double y, double log_x, double log_y, double log1p_ratio,
                      bool ratio_finite) noexcept {
    if (!(x > drain_floor))
        return 0.0;
    static const double log_floor = std::log(drain_floor);
    double cap = x * (log_x - log_floor);
    if (y > 0.0)
        cap -= ratio_finite ? y * log1p_ratio : y * (std::log(x + y) - log_y);
    return cap > 0.0 ? cap : 0.0;
}

struct PairSlot {
    std::int64_t give_at;  // flat positions in the output
    std::int64_t take_at;
    double give;
    double take;
    double first;          // the input entries, in the pair's order
    double second;
    std::int64_t first_at;
    std::int64_t second_at;
};

struct RowSlot {
    std::int64_t row;
    std::int64_t first_pair;  // into the chunk's pairs
    double target;
    bool check;
};

class Worker {
public:
    explicit Worker(const RowsProblem &problem) : p_(problem), allocation_(problem.pairs) {
        const std::int64_t pairs = std::max<std::int64_t>(p_.pairs, 1);
        rows_per_chunk_ = std::max<std::int64_t>(1, chunk_pairs / pairs);
        const std::size_t slots = static_cast<std::size_t>(rows_per_chunk_ * p_.pairs);
        pair_.resize(slots);
        part_.resize(slots);
        cap_.resize(slots);
        cap_first_.resize(slots);
        log1p_first_.resize(slots);
        log1p_second_.resize(slots);
        ratio_.resize(slots);
        a_.resize(2 * slots);
        b_.resize(slots);
        t_.resize(2 * slots);
        new_.resize(slots);
        log_.resize(4 * slots);
        moving_.resize(slots);
        row_.resize(static_cast<std::size_t>(rows_per_chunk_));
    }

    std::int64_t rows_per_chunk() const noexcept { return rows_per_chunk_; }

    void run_chunk(std::int64_t lo, std::int64_t hi, double *out) {
        const std::int64_t pairs = p_.pairs, slots = (hi - lo) * pairs;
        for (std::int64_t row = lo; row < hi; ++row)
            gather_row(row, out, (row - lo) * pairs);
        // The logarithms of the capacities, for the whole chunk at once.
        double *x = a_.data(), *y = x + slots, *small = t_.data();
        for (std::int64_t k = 0; k < slots; ++k) {
            const PairSlot &s = pair_[static_cast<std::size_t>(k)];
            x[k] = s.first;
            y[k] = s.second;
            small[k] = s.first <= s.second ? s.first / s.second : s.second / s.first;
        }
        double *log_x = log_.data(), *log_y = log_x + slots, *log1p_small = log_y + slots;
        logs(x, log_x, 2 * slots);  // x and y lie side by side
        log1ps(small, log1p_small, slots);
        for (std::int64_t k = 0; k < slots; ++k) {
            const PairSlot &s = pair_[static_cast<std::size_t>(k)];
            // ln(1 + large / small) = ln(1 + small / large) + ln(large / small):
            // a sum of two nonnegative terms, so it keeps its precision.
            const bool first_small = s.first <= s.second;
            const double spread = first_small ? log_y[k] - log_x[k] : log_x[k] - log_y[k];
            const double log1p_xy = first_small ? log1p_small[k] : log1p_small[k] + spread;
            const double log1p_yx = first_small ? log1p_small[k] + spread : log1p_small[k];
            // large / small stays finite (and far from overflow) above 2^-1000.
            const bool spread_finite = small[k] > 0x1p-1000;
            const double first_cap =
                drain_capacity(s.first, s.second, log_x[k], log_y[k], log1p_xy, first_small || spread_finite);
            const double second_cap =
                drain_capacity(s.second, s.first, log_y[k], log_x[k], log1p_yx, !first_small || spread_finite);
            cap_first_[k] = first_cap;
            cap_[k] = std::max(first_cap, second_cap);
            log1p_first_[k] = log1p_xy;
            log1p_second_[k] = log1p_yx;
        }
        for (std::int64_t row = lo; row < hi; ++row)
            prepare_row(row_[static_cast<std::size_t>(row - lo)], row, (row - lo) * pairs);

        std::int64_t moving = 0;
        for (std::int64_t k = 0; k < slots; ++k) {
            const PairSlot &s = pair_[static_cast<std::size_t>(k)];
            if (part_[k] > negligible_part) {
                a_[moving] = s.give;
                b_[moving] = s.take;
                t_[moving] = part_[k];
                ratio_[moving] = s.give_at == s.first_at ? log1p_first_[k] : log1p_second_[k];
                moving_[moving++] = k;
            }
        }
        drained_values(a_.data(), b_.data(), t_.data(), ratio_.data(), new_.data(), moving);
        for (std::int64_t m = 0; m < moving; ++m)
            write_pair(pair_[static_cast<std::size_t>(moving_[m])], new_[m], out);

        // The first check of every row, its logarithms again for the chunk at once.
        double *ratio = a_.data(), *log_ratio = log_.data();
        for (std::int64_t k = 0; k < slots; ++k) {
            const PairSlot &s = pair_[static_cast<std::size_t>(k)];
            ratio[2 * k] = s.first / out[s.first_at];
            ratio[2 * k + 1] = s.second / out[s.second_at];
        }
        logs(ratio, log_ratio, 2 * slots);
        for (std::int64_t row = lo; row < hi; ++row) {
            const RowSlot &r = row_[static_cast<std::size_t>(row - lo)];
            double sum = 0.0;
            for (std::int64_t k = r.first_pair; k < r.first_pair + pairs; ++k) {
                const PairSlot &s = pair_[static_cast<std::size_t>(k)];
                sum += divergence_term(s.first, out[s.first_at], ratio[2 * k], log_ratio[2 * k]) +
                       divergence_term(s.second, out[s.second_at], ratio[2 * k + 1], log_ratio[2 * k + 1]);
            }
            check_row(r, sum, out);
        }
    }

    std::vector<RowReport> reports;

private:
    const RowsProblem &p_;
    std::int64_t rows_per_chunk_ = 1;
    std::vector<PairSlot> pair_;
    // a_ and t_ (two slots per pair) also hold the arguments of the chunk's logarithms.
    std::vector<double> part_, cap_, cap_first_, log1p_first_, log1p_second_, a_, b_, t_, ratio_, new_, log_;
    std::vector<std::int64_t> moving_;
    std::vector<RowSlot> row_;
    // One row's allocation.
    Allocation allocation_;

    double target_of(std::int64_t row) const noexcept { return p_.target[row * p_.target_stride]; }

    void write_pair(const PairSlot &s, double given, double *out) const noexcept {
        // The receiving entry gains exactly what the other lost (give - given
        // is exact while given >= give / 2): (a + b) - a' would round a
        // receiving entry far below a's last place away.
        out[s.give_at] = given;
        out[s.take_at] = s.take + (s.give - given);
    }

    // The row copied into the output and its pairs' entries.
    void gather_row(std::int64_t row, double *out, std::int64_t base) {
        const std::int64_t columns = p_.columns;
        double *out_row = out + row * columns;
        for (std::int64_t c = 0; c < columns; ++c)
            out_row[c] = p_.prob.at(row, c);
        for (std::int64_t k = 0; k < p_.pairs; ++k) {
            PairSlot &s = pair_[static_cast<std::size_t>(base + k)];
            s.first_at = row * columns + p_.cols.at(row, 2 * k);
            s.second_at = row * columns + p_.cols.at(row, 2 * k + 1);
            s.first = out[s.first_at];
            s.second = out[s.second_at];
        }
    }

    void prepare_row(RowSlot &r, std::int64_t row, std::int64_t base) {
        const std::int64_t pairs = p_.pairs;
        const double t = target_of(row);
        r.row = row;
        r.first_pair = base;
        r.target = t;
        r.check = false;
        const double *cap = cap_.data() + base;
        double *part = part_.data() + base;
        double row_cap = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k) {
            row_cap += cap[k];
            part[k] = 0.0;
        }
        if (t > row_cap) {
            reports.push_back({row, RowOutcome::unreachable, row_cap});
            std::copy(cap, cap + pairs, part);
        } else if (t > 0.0) {
            allocation_.allocate(t, p_.shares.data + row * p_.shares.row_stride, p_.shares.column_stride, cap,
                                 part);
            r.check = true;
        }
        finish_slots(base);
    }

    // Mass leaves the first column when that entry can carry its part.
    void finish_slots(std::int64_t base) {
        for (std::int64_t k = base; k < base + p_.pairs; ++k) {
            PairSlot &s = pair_[static_cast<std::size_t>(k)];
            const bool keep = cap_first_[k] >= part_[k];
            s.give_at = keep ? s.first_at : s.second_at;
            s.take_at = keep ? s.second_at : s.first_at;
            s.give = keep ? s.first : s.second;
            s.take = keep ? s.second : s.first;
        }
    }

    double row_divergence(const RowSlot &r, const double *out) const noexcept {
        double sum = 0.0;
        for (std::int64_t k = r.first_pair; k < r.first_pair + p_.pairs; ++k) {
            const PairSlot &s = pair_[static_cast<std::size_t>(k)];
            const double x = out[s.first_at], y = out[s.second_at];
            if (x != s.first || y != s.second)
                sum += divergence_term(s.first, x) + divergence_term(s.second, y);
        }
        return sum;
    }

    // What a row misses is added to the part of the pair that carries the
    // most, up to `max_corrections` times; corrections aim at half the
    // tolerance, the last check is the promise.
    void check_row(const RowSlot &r, double achieved, double *out) {
        if (!r.check)
            return;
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
            const PairSlot &s = pair_[static_cast<std::size_t>(r.first_pair + largest)];
            double given = s.give;
            const double log1p_ratio = std::log1p(s.give / s.take);
            if (part[largest] > negligible_part)
                drained_values(&s.give, &s.take, &part[largest], &log1p_ratio, &given, 1);
            write_pair(s, given, out);
        }
        double *out_row = out + r.row * p_.columns;
        bool finite = true;
        for (std::int64_t c = 0; c < p_.columns; ++c)
            finite = finite && std::isfinite(out_row[c]);
        if (!finite)
            for (std::int64_t c = 0; c < p_.columns; ++c)
                out_row[c] = p_.prob.at(r.row, c);
        double row_cap = 0.0;
        for (std::int64_t k = 0; k < pairs; ++k)
            row_cap += cap_[static_cast<std::size_t>(r.first_pair + k)];
        reports.push_back({r.row, RowOutcome::missed, row_cap});
    }
};

}  // namespace

std::vector<RowReport> perturb_rows(const RowsProblem &problem, double *out, int workers) {
    std::vector<RowReport> reports;
    if (problem.rows <= 0 || problem.columns <= 0)
        return reports;
    Worker first(problem);
    const std::int64_t chunk = first.rows_per_chunk();
    const std::int64_t chunks = (problem.rows + chunk - 1) / chunk;
    const int threads = static_cast<int>(std::clamp<std::int64_t>(workers, 1, chunks));
    std::atomic<std::int64_t> next{0};
    auto drive = [&](Worker &worker) {
        for (std::int64_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
            worker.run_chunk(c * chunk, std::min(problem.rows, (c + 1) * chunk), out);
    };
    if (threads == 1) {
        drive(first);
        return std::move(first.reports);
    }
    // Each thread keeps its own scratch; a failure in one stops the others
    // at their next chunk and is raised here once all have joined.
    std::vector<Worker> others;
    others.reserve(static_cast<std::size_t>(threads - 1));
    for (int k = 1; k < threads; ++k)
        others.emplace_back(problem);
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
    auto guarded = [&](Worker &worker, std::size_t slot) noexcept {
        try {
            drive(worker);
        } catch (...) {
            failures[slot] = std::current_exception();
            next.store(chunks, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(others.size());
    try {
        for (std::size_t k = 0; k < others.size(); ++k)
            pool.emplace_back(guarded, std::ref(others[k]), k + 1);
    } catch (...) {
        next.store(chunks, std::memory_order_relaxed);
        for (std::thread &thread : pool)
            thread.join();
        throw;
    }
    guarded(first, 0);
    for (std::thread &thread : pool)
        thread.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    reports = std::move(first.reports);
    for (Worker &worker : others)
        reports.insert(reports.end(), worker.reports.begin(), worker.reports.end());
    std::sort(reports.begin(), reports.end(),
              [](const RowReport &x, const RowReport &y) { return x.row < y.row; });
    return reports;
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
