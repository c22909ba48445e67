#pragma once
// A library of realistic track documents for the benchmarks that start the backend.
#include <filesystem>
#include <functional>
#include <string>

#include "backend/util/json.hpp"

namespace veldra::bench {

// The id of track `n` of a built library.
std::string bench_track_id(int n);

// Track `n` with `rows` lyric rows and as many aligned cues.
Json make_track(int n, int rows);

// Writes `tracks` documents into library/ra-vo.sqlite in one transaction;
// `adjust` may change a document before it is saved.
void build_library(const std::filesystem::path& library, int tracks, int rows,
                   const std::function<void(int n, Json& track)>& adjust = {});

}  // namespace veldra::bench
