#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "backend/util/json.hpp"

namespace veldra {

// One track's "jobQueuedOrder" read as a double and saturated to unsigned
// 64 bits; 0 when it has none.
std::uint64_t job_queued_order(const Json& track);

// The largest of these among the tracks; none for no tracks.
std::optional<std::uint64_t> find_max_job_queued_order(const std::vector<Json>& tracks);

// Stable ascending sort by "jobQueuedOrder" read as a double (missing or not a
// number counts as 0), in the total order of doubles.
void sort_by_job_order(std::vector<Json>& tracks);

}  // namespace veldra
