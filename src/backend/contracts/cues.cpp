#include "backend/contracts/cues.hpp"

namespace veldra {

bool track_busy(const Json& track) {
    if (!track.is_object()) return false;
    auto status = track.find("status");
    if (status == track.end() || !status->is_string()) return false;
    const auto& s = status->get_ref<const std::string&>();
    return s == "queued" || s == "downloading" || s == "aligning";
}

}  // namespace veldra
