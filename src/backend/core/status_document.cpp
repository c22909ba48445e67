#include "backend/core/status_document.hpp"

#include "backend/core/snapshot.hpp"

namespace veldra {

void StatusDocument::patch(const Json& patch, bool stream) {
    {
        std::lock_guard lock(mutex_);
        merge_json_object(document_, patch);
    }
    auto app = app_.lock();
    if (!app) return;
    if (stream) {
        request_broadcast(*app);
    } else {
        broadcast_state(*app);
    }
}

}  // namespace veldra
