#pragma once
// A status document shown in the state snapshot: changed only by patches,
// each followed by a broadcast once its lock is released.
#include <memory>
#include <mutex>

#include "backend/util/json.hpp"

namespace veldra {

struct AppState;

class StatusDocument {
public:
    explicit StatusDocument(Json initial) : document_(std::move(initial)) {}

    // Set once after the shared state exists; the link does not keep it alive.
    void link(const std::shared_ptr<AppState>& app) { app_ = app; }

    Json snapshot() const {
        std::lock_guard lock(mutex_);
        return document_;
    }

    // Merges the patch's top-level keys, then broadcasts the new state.
    void patch(const Json& patch);

private:
    mutable std::mutex mutex_;
    Json document_;
    std::weak_ptr<AppState> app_;
};

}  // namespace veldra
