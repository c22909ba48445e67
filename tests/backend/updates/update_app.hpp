#pragma once
// A test backend's shared state whose update controller the test sets up.
#include <chrono>
#include <optional>

#include "backend/core/app_fixture.hpp"
#include "backend/updates/update_controller.hpp"

namespace veldra::test {

// The controller waits `apply_timeout` for the shell and has no release
// service unless given one.
struct UpdateApp {
    explicit UpdateApp(std::chrono::milliseconds apply_timeout = std::chrono::seconds(60),
                       std::optional<ReleaseService> service = std::nullopt)
        : UpdateApp(UpdateControllerOptions{std::move(service), apply_timeout}) {}
    explicit UpdateApp(UpdateControllerOptions options) {
        controller = new_update_controller(app.dir / "app", app.dir.path(), std::move(options));
        controller->link(app.state);
        app.state->updates = controller;
    }
    // Ends a running check and the waits for the shell, so the pool can be joined.
    ~UpdateApp() {
        controller->cancel_update_operation();
        app.state->shutdown.cancel();
    }

    void set_playback(const char* key, Json value) {
        std::lock_guard lock(app.state->store_mutex);
        if (value.is_null()) app.store().playback.erase(key);
        else app.store().playback[key] = std::move(value);
    }
    void add_track(const std::string& id, const std::string& status, bool approved) {
        std::lock_guard lock(app.state->store_mutex);
        EXPECT_OK(save_track(app.store().connection,
                             Json{{"id", id}, {"status", status}, {"approved", approved}, {"title", id}}));
    }
    // A staged update whose status is "ready", as the download leaves it.
    void stage() {
        controller->set_staged_folder(app.dir / "updates" / "install-1");
        controller->patch_update_status(Json{{"progress", 100}, {"status", "ready"}});
    }
    Json status() const { return controller->update_status_snapshot(); }

    TestApp app;
    std::shared_ptr<UpdateController> controller;
};

}  // namespace veldra::test
