// Loads and stores of a part-filled vector of `width` doubles, for the lanes
// of both pair solves.
#pragma once

#include <cstdint>
#include <cstring>

namespace massdrift::solver::lane_io {

// x[at, at + count) and `pad` in the lanes beyond.
template <class V, int width>
inline V load(const double *x, std::int64_t at, int count, double pad) noexcept {
    V v{};
    if (count == width) {
        std::memcpy(&v, x + at, sizeof v);
        return v;
    }
    for (int lane = 0; lane < width; ++lane)
        v[lane] = lane < count ? x[at + lane] : pad;
    return v;
}

template <class V, int width>
inline void store(double *x, V v, int count) noexcept {
    if (count == width)
        std::memcpy(x, &v, sizeof v);
    else
        for (int lane = 0; lane < count; ++lane)
            x[lane] = v[lane];
}

}  // namespace massdrift::solver::lane_io
