#pragma once
// The update applier: a copy of the old program in the staged folder that
// swaps the installed entries for the staged ones under a journal, starts
// the new version and keeps it only once it proves that it runs; otherwise
// it puts the old entries back and starts the old version again.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/updates/release_record.hpp"
#include "base/error.hpp"
#include "updater/update_journal.hpp"

namespace veldra {

struct ApplierTimes {
    std::chrono::milliseconds old_app{90000};
    std::chrono::milliseconds health{45000};
    std::chrono::milliseconds health_poll{200};
    std::chrono::milliseconds settle{500};
};

struct ApplierSettings {
    // The service whose key signs releases; none in a build without updates.
    std::optional<ReleaseService> service;
    ApplierTimes times;
};

// The built-in service and the standard times (test builds may shorten
// these through "VELDRA_TEST_UPDATE_TIMES": old app, health, poll and settle
// in milliseconds, comma-separated).
ApplierSettings applier_settings();

Status run_update_applier(const std::string& staged, std::uint32_t shell_pid, std::uint32_t backend_pid,
                          const ApplierSettings& settings = applier_settings());

Status wait_for_old_app(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(90000));

// The name when it is one of the programs that may be started again.
std::optional<std::string> allowed_relaunch_exe(std::string_view name);

}  // namespace veldra
