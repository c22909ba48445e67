#pragma once
// The pack's own start-up check: its probe script run once on a device,
// answering one marked JSON line.
#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "backend/ai/ai_manager.hpp"
#include "backend/core/cancel.hpp"
#include "backend/process/worker.hpp"

namespace veldra {

inline constexpr std::string_view kProbeMarker = "VELDRA_PROBE:";

// The value after the first marked line of `output`; the JSON reader's text
// when it does not parse, "Bộ AI chưa vượt qua kiểm tra khởi động." when no
// line is marked.
Result<Json> read_probe_output(std::string_view output);

// Runs "python/bin/python3 engine/ai/probe.py --root <engine> --device
// <device>" in `pack` for at most 180 s.
boost::asio::awaitable<std::expected<Json, WorkerError>> run_ai_probe(const AiManager& manager,
                                                                      std::filesystem::path pack, std::string device,
                                                                      CancellationToken token);

}  // namespace veldra
