// The desktop program: tray icon, backend child, bridge reader and the two
// windows, on the toolkit's event loop.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "backend/util/url.hpp"
#include "main/desktop/backend_child.hpp"
#include "main/desktop/bridge_reader.hpp"
#include "main/desktop/desktop_start.hpp"
#include "main/desktop/fatal.hpp"
#include "main/desktop/shell_values.hpp"
#include "main/desktop/update_launch.hpp"
#include "main/desktop/windows_logic.hpp"
#include "platform/detached_process.hpp"
#include "platform/gui/gui.hpp"
#include "platform/process.hpp"
#include "platform/shell_open.hpp"

namespace veldra::desktop {

namespace {

namespace gui = platform::gui;

// Labels that name the two windows in later toolkit calls; the main one is also what focus, hide
// and second-launch requests target.
constexpr const char* kMainWindow = "main";
constexpr const char* kEngineWindow = "engine";

// Methods called from other threads hand their work to the user-interface thread through gui::post
// and capture by value, so nothing they queue points into the caller's stack.
class DesktopShell final : public ShellActions {
public:
    explicit DesktopShell(const DesktopStart& start) : start_(start) {}

    const DesktopStart& start() const { return start_; }
    Host& host() { return host_; }
    BackendLink& link() { return link_; }
    int exit_code() const { return exit_code_; }

    void open_windows(const std::string& url, const std::string& engine_key) override {
        gui::post([this, url, engine_key] { open_app_windows(url, engine_key); });
    }

    void report_fatal(const std::string& message) override {
        if (fatal_reports_to_stderr()) {
            write_fatal_line(message);
            return;
        }
        gui::error_dialog(start_.brand, message);
    }

    // allow_exit_request decides from the quitting flag and the code whether this request ends the
    // loop; an accepted code is kept and later passed to end_process once gui::run returns.
    void exit_loop(int code) override {
        gui::post([this, code] {
            if (!allow_exit_request(quitting().load(), code)) return;
            exit_code_ = code;
            gui::quit();
        });
    }

    void set_tray_texts(const TrayTexts& texts) override {
        gui::post([texts] {
            gui::set_tray_label("open", texts.open);
            gui::set_tray_label("data", texts.data);
            gui::set_tray_label("web", texts.web);
            gui::set_tray_label("exit", texts.exit);
        });
    }

    // On the bridge reader's thread; blocks it while the helper gets ready.
    Status launch_update_helper(const std::string& job) override {
        UpdateLaunch launch;
        launch.app_folder = start_.app_folder;
        launch.data_home = start_.data_home;
        launch.program = start_.executable;
        launch.shell_pid = platform::current_process_id();
        {
            std::lock_guard lock(host_.child_mutex);
            // The backend pid is read under child_mutex because setup_desktop stores the child
            // from another thread; with no child yet, backend_pid stays unset.
            if (host_.child) launch.backend_pid = host_.child->pid();
        }
        // The helper inherits this copy's share and makes it exclusive; a
        // helper that never got ready leaves it shared again.
        UpdateGateShare* gate = start_.update_gate;
        if (gate) {
            if (auto refusal = gate->refusal()) return fail(*refusal);
            launch.gate_fd = gate->descriptor();
        }
        // Qualified so the call reaches the free function and not this member, which unqualified
        // lookup inside the class would find first.
        auto launched = veldra::desktop::launch_update_helper(job, launch);
        // A failed launch gives the share back, so later update attempts can still take it.
        if (!launched && gate) gate->take_back();
        return launched;
    }

    void write_backend(std::string_view line) override { host_.write_line(line); }

    void focus_main_window() override { gui::focus_window(kMainWindow); }

    Status open_with_shell(const std::string& target) override { return platform::open_with_shell(target); }

private:
    // On the user-interface thread.
    void open_app_windows(const std::string& url, const std::string& engine_key) {
        if (auto opened = create_windows(url, engine_key); !opened) {
            report_fatal(opened.error().message);
            // Set before exit_loop so that, when the posted task runs, allow_exit_request sees the
            // process as quitting and accepts code 1.
            quitting().exchange(true);
            exit_loop(1);
        }
    }

    Status create_windows(const std::string& url, const std::string& engine_key) {
        const auto downloads = start_.data_home / "downloads";
        std::error_code ec;
        // The error_code form reports failure here instead of throwing; an existing folder is not
        // an error.
        std::filesystem::create_directories(downloads, ec);
        if (ec) return fail(ec.message());
        // Browser data lives under data_home/webview2; the debug port comes from VELDRA_DEBUG_PORT
        // as debug_port interprets it.
        VD_TRY(gui::init_browser({start_.data_home / "webview2", debug_port(platform::env_raw("VELDRA_DEBUG_PORT"))}));
        auto allow = [url](const std::string& target) { return allow_navigation(target, url); };

        // For an app url U and key K this gives "U/engine.html?key=K"; it is validated before any
        // window is made.
        const std::string engine_url = url + "/engine.html?key=" + engine_key;
        if (!parse_url(engine_url)) return fail("Invalid engine URL");
        gui::WindowOptions engine;
        engine.label = kEngineWindow;
        engine.url = engine_url;
        engine.title = "Audio engine";
        engine.visible = false;
        engine.allow_navigation = allow;
        VD_TRY(gui::create_window(engine));

        if (!parse_url(url)) return fail("Invalid application URL");
        // Created before the main window because download_target dereferences names_ as soon as a
        // download starts.
        names_ = std::make_unique<DownloadNames>(downloads);
        gui::WindowOptions main;
        main.label = kMainWindow;
        main.url = url;
        main.title = start_.brand;
        main.visible = !started_hidden(start_.args);
        main.inner_size = {1440, 940};
        main.min_inner_size = {1024, 700};
        main.allow_navigation = allow;
        main.download_target = [this](const std::string& suggested) { return names_->choose(suggested); };
        // Returning true lets the close go ahead only when on_window_event asks for no action;
        // otherwise the window is hidden and the close refused.
        main.close_requested = [] {
            if (on_window_event(MainWindowEvent::CloseRequested, quitting().load()) == MainWindowAction::None) return true;
            gui::hide_window(kMainWindow);
            return false;
        };
        main.minimised = [] {
            if (on_window_event(MainWindowEvent::Minimised, quitting().load()) == MainWindowAction::Hide) {
                gui::hide_window(kMainWindow);
            }
        };
        VD_TRY(gui::create_window(main));
        // Only a program started by the update applier has anything to prove.
        (void)write_health_marker(start_.args, start_.data_home);
        return {};
    }

    // A reference to the caller's start; it stays valid because run never returns once the shell
    // exists, only ending through end_process.
    const DesktopStart& start_;
    Host host_;
    BackendLink link_;
    int exit_code_ = 0;
    std::unique_ptr<DownloadNames> names_;
};

// Tray, backend child and bridge reader; an error leaves no backend behind.
Status setup_desktop(DesktopShell& shell, BridgeReader& reader) {
    const DesktopStart& start = shell.start();
    const TrayTexts texts = tray_texts(Json(), start.brand);
    // The entry with an empty id and label sits between "web" and "exit" in the menu;
    // set_tray_texts relabels the others by id later.
    VD_TRY(gui::create_tray(start.identifier, start.brand, start.app_folder / "resources/icons/veldaris.png",
                            {{"open", texts.open}, {"data", texts.data}, {"web", texts.web}, {"", ""}, {"exit", texts.exit}},
                            [&shell](const std::string& id) {
                                // Captures the shell by reference, which holds because run
                                // allocates it and never frees it.
                                on_tray_menu_event(id, shell, shell.start().data_home, shell.link());
                            }));
    auto backend = spawn_backend_child(start.executable, start.app_folder, start.child_environment,
                                       start.data_home / "logs" / "server.log");
    if (!backend) return fail(backend.error());
    Host& host = shell.host();
    {
        std::lock_guard lock(host.stdin_mutex);
        // Stored under the same mutexes that write_backend and launch_update_helper take, since
        // those run on other threads.
        host.stdin_fd = std::move(backend->input);
    }
    {
        std::lock_guard lock(host.child_mutex);
        host.child.emplace(std::move(backend->child));
    }
    // Ownership of the read end passes to the reader thread as a raw descriptor.
    const int output = backend->output.release();
    std::thread([&reader, output] { read_backend_bridge(reader, output); }).detach();
    return {};
}

// The toolkit cannot be torn down safely: once it is up, the process ends here.
[[noreturn]] void end_process(int code) {
    // _exit skips stdio cleanup, so buffered output is flushed by hand first.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

int run(const DesktopStart& start) {
    if (auto ready = gui::init(start.args); !ready) {
        report_fatal_error(start.brand, std::string(kWebViewMissing) + "\n" + ready.error().message);
        // The failure has already been reported to the user, and the process still exits with 0.
        return 0;
    }
    gui::set_default_icon(start.app_folder / "resources/icons/veldaris.png");
    if (start.second_launches) {
        start.second_launches->handle_with([] { gui::post([] { gui::focus_window(kMainWindow); }); });
    }

    // Both live until the process ends: the reader thread holds them.
    auto* shell = new DesktopShell(start);
    auto* reader = new BridgeReader{*shell, shell->link(), start.brand};
    // A termination signal marks the process as quitting and asks the loop to end with code 0.
    gui::on_termination_signals([shell] {
        quitting().exchange(true);
        shell->exit_loop(0);
    });
    // On failure, any child already stored is killed with its group and reaped before the report,
    // so no backend outlives the process.
    if (auto setup = setup_desktop(*shell, *reader); !setup) {
        {
            std::lock_guard lock(shell->host().child_mutex);
            if (auto& child = shell->host().child) {
                child->kill_group();
                (void)child->reap();
            }
        }
        shell->report_fatal(setup.error().message);
        end_process(1);
    }
    // Blocks until gui::quit runs; the backend child is then shut down before the process ends.
    gui::run();
    shutdown_backend_child(shell->host());
    end_process(shell->exit_code());
}

}  // namespace

}  // namespace veldra::desktop

// Exported with C linkage and default visibility so that the entry can be found by this name from
// outside the library.
extern "C" __attribute__((visibility("default"))) int veldra_desktop_run(const veldra::desktop::DesktopStart& start) {
    return veldra::desktop::run(start);
}
