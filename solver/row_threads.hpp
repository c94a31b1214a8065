// Rows split over threads in chunks taken from a shared counter: each
// thread keeps its own worker (and scratch); a failure in one stops the
// others at their next chunk and is raised once all have joined.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>
#include <vector>

namespace massdrift::solver {

// make() builds a worker; worker.run_chunk(lo, hi) does rows [lo, hi).
// Returns the workers, the first being the calling thread's. Throws what a
// worker threw (and std::system_error when no thread can be started).
template <class Make>
auto run_row_chunks(std::int64_t rows, std::int64_t chunk, int workers, Make &&make) {
    using Worker = decltype(make());
    std::vector<Worker> pool_workers;
    const std::int64_t chunks = (rows + chunk - 1) / chunk;
    const int threads = static_cast<int>(std::clamp<std::int64_t>(workers, 1, std::max<std::int64_t>(chunks, 1)));
    pool_workers.reserve(static_cast<std::size_t>(threads));
    for (int k = 0; k < threads; ++k)
        pool_workers.push_back(make());
    std::atomic<std::int64_t> next{0};
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(threads));
    auto guarded = [&](std::size_t slot) noexcept {
        try {
            for (std::int64_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;)
                pool_workers[slot].run_chunk(c * chunk, std::min(rows, (c + 1) * chunk));
        } catch (...) {
            failures[slot] = std::current_exception();
            next.store(chunks, std::memory_order_relaxed);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(static_cast<std::size_t>(threads - 1));
    try {
        for (int k = 1; k < threads; ++k)
            pool.emplace_back(guarded, static_cast<std::size_t>(k));
    } catch (...) {
        next.store(chunks, std::memory_order_relaxed);
        for (std::thread &thread : pool)
            thread.join();
        throw;
    }
    guarded(0);
    for (std::thread &thread : pool)
        thread.join();
    for (const std::exception_ptr &failure : failures)
        if (failure)
            std::rethrow_exception(failure);
    return pool_workers;
}

// Every row of `problem` done as run_row_chunks does them, the workers'
// reports merged in row order and their input faults joined into *faults
// (when given). A problem without rows or columns does nothing: rows
// without columns sum to 0, which the faults flag for the caller's checks.
template <class Problem, class Faults, class Make>
auto run_rows(const Problem &problem, std::int64_t chunk, int workers, Faults *faults, Make &&make) {
    decltype(make().reports) reports;
    if (faults)
        *faults = Faults{};
    if (problem.rows <= 0 || problem.columns <= 0) {
        if (faults && problem.check_inputs && problem.rows > 0)
            faults->doubtful_sum = true;
        return reports;
    }
    for (auto &worker : run_row_chunks(problem.rows, chunk, workers, make)) {
        reports.insert(reports.end(), worker.reports.begin(), worker.reports.end());
        if (faults) {
            faults->refused |= worker.faults.refused;
            faults->doubtful_sum |= worker.faults.doubtful_sum;
        }
    }
    std::sort(reports.begin(), reports.end(), [](const auto &x, const auto &y) { return x.row < y.row; });
    return reports;
}

}  // namespace massdrift::solver
