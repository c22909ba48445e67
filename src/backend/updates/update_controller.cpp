#include "backend/updates/update_controller.hpp"

#include "backend/core/snapshot.hpp"
#include "backend/util/files.hpp"

namespace veldra {

UpdateController::UpdateController(std::filesystem::path app_root, std::filesystem::path data_home)
    : app_root_(std::move(app_root)), data_home_(std::move(data_home)) {
    // The applier's last result, shown once; unreadable counts as none.
    auto last = read_json_file(data_home_ / "updates" / "last-result.json");
    status_ = Json{{"currentVersion", kAppVersion},
                   {"error", nullptr},
                   {"lastResult", last ? *last : Json(nullptr)},
                   {"progress", nullptr},
                   {"release", nullptr},
                   {"status", "idle"}};
}

std::shared_ptr<UpdateController> new_update_controller(const std::filesystem::path& app_root,
                                                        const std::filesystem::path& data_home) {
    return std::make_shared<UpdateController>(app_root, data_home);
}

Json UpdateController::update_status_snapshot() const {
    std::lock_guard lock(status_mutex_);
    return status_;
}

void UpdateController::patch_update_status(const Json& patch) {
    {
        std::lock_guard lock(status_mutex_);
        merge_json_object(status_, patch);
    }
    if (auto app = app_.lock()) broadcast_state(*app);
}

}  // namespace veldra
