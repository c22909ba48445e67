/*
 * Merges a patch into the status document under its lock, then broadcasts the state once unlocked.
 */
#include "backend/core/status_document.hpp"

#include "backend/core/snapshot.hpp"

namespace veldra {

void StatusDocument::patch(const Json& patch) {
    {
        std::lock_guard lock(mutex_);
        merge_json_object(document_, patch);
    }
    if (auto app = app_.lock()) broadcast_state(*app);
}

}  // namespace veldra
