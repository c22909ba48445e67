/*
 * Reads each track document's "jobQueuedOrder" in two ways: as a saturated unsigned count for
 * finding the highest, and as a raw double that serves as a stable sort key.
 */
#include "backend/core/job_order.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace veldra {

namespace {

// Example: 3.7 becomes 3, -2 and NaN become 0, and 1e20 becomes the largest unsigned 64-bit value.
std::uint64_t saturate_u64(double v) {
    if (std::isnan(v) || v <= 0) return 0;
    // 2^64 is the first double beyond the range.
    if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
}

}  // namespace

std::uint64_t job_queued_order(const Json& track) {
    const Json* order = track.is_object() && track.contains("jobQueuedOrder") ? &track["jobQueuedOrder"] : nullptr;
    return order ? saturate_u64(json_number(*order)) : 0;
}

std::optional<std::uint64_t> find_max_job_queued_order(const std::vector<Json>& tracks) {
    std::optional<std::uint64_t> highest;
    for (const auto& track : tracks) {
        // Tracks without an order count as 0, so any non-empty list yields a value.
        const std::uint64_t value = job_queued_order(track);
        if (!highest || value > *highest) highest = value;
    }
    return highest;
}

void sort_by_job_order(std::vector<Json>& tracks) {
    const auto order_key = [](const Json& track) {
        const double v = track.is_object() && track.contains("jobQueuedOrder") ? json_number(track["jobQueuedOrder"]) : 0.0;
        const auto bits = std::bit_cast<std::int64_t>(v);
        // Negative values reversed, so the integers order like the doubles (-0 before +0).
        return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    // Stable: tracks with equal keys, such as all those without an order, keep their given order.
    std::ranges::stable_sort(tracks, {}, order_key);
}

}  // namespace veldra
