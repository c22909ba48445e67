#pragma once
// The backend's record of release updates: the status the interface shows.
// Checks, downloads and staging extend this.
#include <filesystem>
#include <memory>

#include "backend/core/status_document.hpp"
#include "backend/util/json.hpp"

namespace veldra {

inline constexpr const char* kAppVersion = VELDRA_VERSION_TEXT;

class UpdateController {
public:
    UpdateController(std::filesystem::path app_root, std::filesystem::path data_home);

    const std::filesystem::path& app_root() const { return app_root_; }
    const std::filesystem::path& data_home() const { return data_home_; }

    void link(const std::shared_ptr<AppState>& app) { status_.link(app); }

    Json update_status_snapshot() const { return status_.snapshot(); }
    // Merges the patch's top-level keys, then broadcasts the new state.
    void patch_update_status(const Json& patch) { status_.patch(patch); }

private:
    std::filesystem::path app_root_;
    std::filesystem::path data_home_;
    StatusDocument status_;
};

std::shared_ptr<UpdateController> new_update_controller(const std::filesystem::path& app_root,
                                                        const std::filesystem::path& data_home);

}  // namespace veldra
