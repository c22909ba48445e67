#include "backend/updates/update_controller.hpp"

#include "backend/util/files.hpp"

namespace veldra {

namespace {

Json initial_status(const std::filesystem::path& data_home) {
    // The applier's last result, shown once; unreadable counts as none.
    auto last = read_json_file(data_home / "updates" / "last-result.json");
    return Json{{"currentVersion", kAppVersion},
                {"error", nullptr},
                {"lastResult", last ? *last : Json(nullptr)},
                {"progress", nullptr},
                {"release", nullptr},
                {"status", "idle"}};
}

}  // namespace

UpdateController::UpdateController(std::filesystem::path app_root, std::filesystem::path data_home)
    : app_root_(std::move(app_root)), data_home_(std::move(data_home)), status_(initial_status(data_home_)) {}

std::shared_ptr<UpdateController> new_update_controller(const std::filesystem::path& app_root,
                                                        const std::filesystem::path& data_home) {
    return std::make_shared<UpdateController>(app_root, data_home);
}

}  // namespace veldra
