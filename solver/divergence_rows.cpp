// The row work of the divergences other than KL (see divergence_rows.hpp).
// Row by row: the pairs' capacities in both directions, the allocation of
// the target (Hellinger's squared), each pair's equation solved, then the
// row checked on its rounded output; what it misses is added to the part of
// the pair that carries the most, up to `max_corrections` times.
#include "solver/divergence_rows.hpp"

#include "solver/allocation.hpp"
#include "solver/row_threads.hpp"

#include <algorithm>
#include <cmath>

namespace massdrift::solver {

namespace {

constexpr int max_corrections = 4;
constexpr std::int64_t chunk_pairs = 1024;

class DivergenceWorker {
public:
    DivergenceWorker(Divergence kind, const RowsProblem &problem, double *out)
        : kind_(kind), p_(problem), out_(out), allocation_(problem.pairs) {
        const std::size_t pairs = static_cast<std::size_t>(p_.pairs);
        first_at_.resize(pairs);
        second_at_.resize(pairs);
        first_.resize(pairs);
        second_.resize(pairs);
        cap_first_.resize(pairs);
        cap_.resize(pairs);
        part_.resize(pairs);
        keep_.resize(pairs);
    }

    void run_chunk(std::int64_t lo, std::int64_t hi) {
        for (std::int64_t row = lo; row < hi; ++row)
            run_row(row);
    }

    // What the row's pairs carry, in the kind's own units; gathers the row.
    double row_capacity(std::int64_t row) {
        const std::int64_t columns = p_.columns;
        double total = 0.0;
        for (std::int64_t k = 0; k < p_.pairs; ++k) {
            first_at_[k] = row * columns + p_.cols.at(row, 2 * k);
            second_at_[k] = row * columns + p_.cols.at(row, 2 * k + 1);
            first_[k] = p_.prob.at(row, p_.cols.at(row, 2 * k));
            second_[k] = p_.prob.at(row, p_.cols.at(row, 2 * k + 1));
            cap_first_[k] = pair_eq::capacity(kind_, first_[k], second_[k]);
            cap_[k] = std::max(cap_first_[k], pair_eq::capacity(kind_, second_[k], first_[k]));
            total += cap_[k];
        }
        return total;
    }

    std::vector<RowReport> reports;

private:
    Divergence kind_;
    const RowsProblem &p_;
    double *out_;
    Allocation allocation_;
    std::vector<std::int64_t> first_at_, second_at_;
    std::vector<double> first_, second_, cap_first_, cap_, part_;
    std::vector<std::uint8_t> keep_;

    bool squared() const noexcept { return kind_ == Divergence::hellinger; }
    double own_units(double internal) const noexcept { return squared() ? std::sqrt(internal) : internal; }

    // Mass leaves the first entry when it can carry the pair's part.
    void move_pair(std::int64_t k) {
        const bool keep = keep_[k] != 0;
        const std::int64_t give_at = keep ? first_at_[k] : second_at_[k], take_at = keep ? second_at_[k] : first_at_[k];
        const double give = keep ? first_[k] : second_[k], take = keep ? second_[k] : first_[k];
        const pair_eq::Moved moved =
            part_[k] > pair_eq::negligible ? pair_eq::drained(kind_, give, take, part_[k]) : pair_eq::Moved{give, take};
        out_[give_at] = moved.given;
        out_[take_at] = moved.taken;
    }

    double achieved() const noexcept {
        double sum = 0.0;
        for (std::int64_t k = 0; k < p_.pairs; ++k)
            sum += pair_eq::pair_part(kind_, first_[k], second_[k], out_[first_at_[k]], out_[second_at_[k]]);
        return sum;
    }

    void run_row(std::int64_t row) {
        const std::int64_t columns = p_.columns, pairs = p_.pairs;
        double *out_row = out_ + row * columns;
        for (std::int64_t c = 0; c < columns; ++c)
            out_row[c] = p_.prob.at(row, c);
        const double row_cap = row_capacity(row);
        const double goal = p_.target[row * p_.target_stride];
        const double t = squared() ? goal * goal : goal;
        std::fill(part_.begin(), part_.end(), 0.0);
        bool check = false;
        if (t > row_cap) {
            reports.push_back({row, RowOutcome::unreachable, own_units(row_cap)});
            std::copy(cap_.begin(), cap_.end(), part_.begin());
        } else if (t > 0.0) {
            allocation_.allocate(t, p_.shares.data + row * p_.shares.row_stride, p_.shares.column_stride,
                                 cap_.data(), part_.data());
            check = true;
        }
        for (std::int64_t k = 0; k < pairs; ++k) {
            keep_[k] = cap_first_[k] >= part_[k];
            move_pair(k);
        }
        if (check)
            check_row(row, goal, t, row_cap);
    }

    void check_row(std::int64_t row, double goal, double t, double row_cap) {
        const std::int64_t pairs = p_.pairs;
        const double tolerance = rtol * goal + atol;
        const std::int64_t largest = std::max_element(part_.begin(), part_.end()) - part_.begin();
        for (int attempt = 0;; ++attempt) {
            const double sum = achieved();
            const double miss = goal - own_units(sum);
            const double aim = attempt == max_corrections ? 1.0 : 0.5;
            if (std::fabs(miss) <= aim * tolerance)
                return;
            if (attempt == max_corrections || pairs == 0)
                break;
            // The direction stays; the part stays within what it carries.
            const double limit = keep_[largest] ? cap_first_[largest] : cap_[largest];
            part_[largest] = std::clamp(part_[largest] + (t - sum), 0.0, limit);
            move_pair(largest);
        }
        double *out_row = out_ + row * p_.columns;
        bool finite = true;
        for (std::int64_t c = 0; c < p_.columns; ++c)
            finite = finite && std::isfinite(out_row[c]);
        if (!finite)
            for (std::int64_t c = 0; c < p_.columns; ++c)
                out_row[c] = p_.prob.at(row, c);
        reports.push_back({row, RowOutcome::missed, own_units(row_cap)});
    }
};

}  // namespace

std::vector<RowReport> perturb_rows_divergence(Divergence kind, const RowsProblem &problem, double *out,
                                               int workers) {
    std::vector<RowReport> reports;
    if (problem.rows <= 0 || problem.columns <= 0)
        return reports;
    const std::int64_t chunk = std::max<std::int64_t>(1, chunk_pairs / std::max<std::int64_t>(problem.pairs, 1));
    auto done = run_row_chunks(problem.rows, chunk, workers, [&] { return DivergenceWorker(kind, problem, out); });
    for (DivergenceWorker &worker : done)
        reports.insert(reports.end(), worker.reports.begin(), worker.reports.end());
    std::sort(reports.begin(), reports.end(), [](const RowReport &x, const RowReport &y) { return x.row < y.row; });
    return reports;
}

void pairing_capacity(Divergence kind, const RowsProblem &problem, double *capacity) {
    DivergenceWorker worker(kind, problem, nullptr);
    for (std::int64_t row = 0; row < problem.rows; ++row) {
        const double total = worker.row_capacity(row);
        capacity[row] = kind == Divergence::hellinger ? std::sqrt(total) : total;
    }
}

}  // namespace massdrift::solver
