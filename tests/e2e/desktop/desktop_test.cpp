// The desktop program as a user starts it, on a virtual display with a
// session bus: windows, the hidden engine, tray, single instance, the
// backend child and the ways the program ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "e2e/desktop/desktop_fixture.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "e2e/harness/page_probe.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "support/command_output.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;

// The display as RGB bytes.
std::string screenshot(int width, int height) {
    // Falls back to ":0" when DISPLAY is unset. The output is raw rgb24 at 3 bytes per pixel.
    // Errors are discarded, so a failed grab gives a shorter or empty string, which callers check
    // by size.
    const char* display = std::getenv("DISPLAY");
    return command_output("ffmpeg -loglevel error -f x11grab -video_size " + std::to_string(width) + "x" +
                          std::to_string(height) + " -i " + (display ? display : ":0") +
                          " -frames:v 1 -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
}

// Whether a window titled `title` is on screen, a dialog or a plain window.
bool window_shown(const std::string& title, bool dialog) {
    // In the tree listing, each window appears as its hex id followed by its quoted title. The
    // title text becomes part of the regex as given.
    const auto tree = command_output("xwininfo -root -tree 2>/dev/null");
    const std::regex window("(0x[0-9a-f]+) \"" + title + "\"");
    for (std::sregex_iterator it(tree.begin(), tree.end(), window), end; it != end; ++it) {
        const std::string id = (*it)[1];
        // The window type from xprop tells dialogs from plain windows. A window with the right
        // title but the other kind is skipped.
        const bool is_dialog = command_output("xprop -id " + id + " _NET_WM_WINDOW_TYPE")
                                   .find("_NET_WM_WINDOW_TYPE_DIALOG") != std::string::npos;
        if (is_dialog != dialog) continue;
        // Only a viewable, mapped window counts, so a window that exists but is hidden gives
        // false.
        if (command_output("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos) return true;
    }
    return false;
}

bool error_dialog_shown(const std::string& caption) { return window_shown(caption, true); }
bool main_window_shown() { return window_shown("VELDARIS", false); }

// Swaps the shipped engine page for one with an added timer script that reports to ticks. It then
// checks the engine's timer rate, that the engine window stays hidden, what the main window shows,
// single-instance handover and SIGTERM shutdown.
TEST(DesktopProgram, ANewUserSeesTheInterfaceWithTheEngineAttachedAndRunningAtFullRate) {
    Desktop desktop;
    RequestLog ticks;
    const auto engine_page = read_file(desktop.app.root() / "resources/dist/engine.html");
    // Reports every tenth tick of a 50 ms timer with the time since the start.
    replace_shipped_file(desktop.app, "resources/dist/engine.html",
                         with_script(engine_page, "(()=>{const t0=performance.now();let n=0;setInterval(()=>{n++;"
                                                  "if(n%10===0)fetch('http://127.0.0.1:" +
                                                      std::to_string(ticks.port()) +
                                                      "/tick?n='+n+'&ms='+Math.round(performance.now()-t0),"
                                                      "{mode:'no-cors'}).catch(()=>{});},50);})();"));
    // The swapped page is in place before start, so the started program loads the instrumented
    // engine.
    desktop.start();
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());

    // The engine window is hidden, yet its timer keeps its rate.
    ASSERT_TRUE(eventually(
        [&] {
            // Polls until the latest report is tick 80, which is about four seconds of a 50 ms
            // timer.
            auto lines = ticks.lines();
            return !lines.empty() && lines.back().find("n=80&") != std::string::npos;
        },
        30s))
        << ticks.lines().size() << " reports";
    const auto lines = ticks.lines();
    std::smatch m;
    std::string last;
    for (const auto& line : lines) {
        if (line.find("n=80&") != std::string::npos) last = line;
    }
    ASSERT_TRUE(std::regex_search(last, m, std::regex("n=(\\d+)&ms=(\\d+)"))) << last;
    // Milliseconds divided by the tick count. For example, n=80 with ms=4100 gives 51.25 ms per
    // tick. The 70 ms limit fails if the hidden window's timers are slowed down.
    const double per_tick = std::stod(m[2]) / std::stod(m[1]);
    EXPECT_LT(per_tick, 70.0) << last;
    // The engine window exists, but it must not be viewable as a plain window.
    EXPECT_FALSE(window_shown("Audio engine", false));

    // The main window shows the interface: mostly a light page with dark text.
    ASSERT_TRUE(eventually(
        [&] {
            // A 1440×900 grab must be exactly 3,888,000 bytes. Anything else counts as a failed
            // grab, and the poll retries.
            const auto shot = screenshot(1440, 900);
            if (shot.size() != 1440u * 900u * 3u) return false;
            std::size_t light = 0, dark = 0;
            for (std::size_t i = 0; i + 2 < shot.size(); i += 3) {
                const int sum = static_cast<unsigned char>(shot[i]) + static_cast<unsigned char>(shot[i + 1]) +
                                static_cast<unsigned char>(shot[i + 2]);
                // A pixel counts as light when its RGB sum exceeds 600 (about 200 per channel) and
                // as dark when the sum is below 200.
                if (sum > 600) ++light;
                if (sum < 200) ++dark;
            }
            const std::size_t pixels = shot.size() / 3;
            // Out of 1,296,000 pixels, more than 648,000 must be light. Dark pixels must number
            // between 500 and 129,600, which reads as text on a light page rather than a blank or
            // dark screen.
            return light > pixels / 2 && dark > 500 && dark < pixels / 10;
        },
        60s));

    // A second launch hands over to the first and starts no backend.
    BackendProcess second(desktop.app.executable(), {}, desktop.environment());
    // The second launch must exit 0 after handing over to the first.
    EXPECT_EQ(second.wait_exit(60s), 0) << second.stderr_text();
    // Exactly the backend found at startup must remain, both as a child of the first shell and
    // among every backend process of this executable.
    EXPECT_EQ(backend_children(desktop.shell->pid()), std::vector<int>{desktop.backend});
    EXPECT_EQ(backends_of(desktop.app.executable()), std::vector<int>{desktop.backend});

    // SIGTERM ends both in order.
    ::kill(desktop.shell->pid(), SIGTERM);
    EXPECT_EQ(desktop.shell->wait_exit(60s), 0) << desktop.shell->stderr_text();
    EXPECT_TRUE(eventually([&] { return process_gone(desktop.backend); }, 30s));
}

// The menu the tray host shows, reached over the session bus as a tray host
// reaches it.
struct TrayMenu {
    // Unique bus name of the connection that serves the menu.
    std::string bus_name;
    std::string path;

    // Lists every unique bus name and asks the bus daemon which process owns each one. For the
    // name owned by pid, it introspects the whole object tree and returns the first path ending in
    // /Menu. It gives nullopt until such a path exists, so callers poll.
    static std::optional<TrayMenu> of(int pid) {
        const auto names = command_output(
            "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
            "--method org.freedesktop.DBus.ListNames");
        // Unique names appear quoted, like ':1.42'. The substr call strips the quotes.
        std::regex unique("':[0-9.]+'");
        for (std::sregex_iterator it(names.begin(), names.end(), unique), end; it != end; ++it) {
            const std::string name = it->str().substr(1, it->str().size() - 2);
            const auto owner = command_output(
                "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                "--method org.freedesktop.DBus.GetConnectionUnixProcessID " +
                name + " 2>/dev/null");
            // The trailing comma after the pid stops a match on a longer pid that starts with the
            // same digits, such as 12 inside 123.
            if (owner.find("uint32 " + std::to_string(pid) + ",") == std::string::npos) continue;
            const auto tree =
                command_output("gdbus introspect --session --dest " + name + " --object-path / --recurse 2>/dev/null");
            std::smatch m;
            if (std::regex_search(tree, m, std::regex("node (/\\S+/Menu) \\{"))) return TrayMenu{name, m[1]};
        }
        return std::nullopt;
    }

    // Asks for the layout from root item 0 at unlimited depth (-1), with only the label property
    // of each item.
    std::string layout() const {
        return command_output("gdbus call --session --dest " + bus_name + " --object-path " + path +
                              " --method com.canonical.dbusmenu.GetLayout -- 0 -1 \"['label']\"");
    }

    // Clicks the item with `label`; false when the menu has none.
    bool click(const std::string& label) const {
        std::smatch m;
        const auto text = layout();
        // Each item appears as "(id, {'label': <'text'>}". The captured numeric id is then sent in
        // a "clicked" event.
        if (!std::regex_search(text, m, std::regex("\\((\\d+), \\{'label': <'" + label + "'>\\}"))) return false;
        command_output("gdbus call --session --dest " + bus_name + " --object-path " + path +
                       " --method com.canonical.dbusmenu.Event -- " + m[1].str() + " clicked \"<''>\" 0");
        return true;
    }
};

// Starts hidden and finds the tray menu. It checks the default labels, then switches uiLanguage to
// en and waits for the English labels. It then opens the main window from the menu and exits
// through the menu.
TEST(DesktopProgram, TheTrayFollowsTheLanguageAndItsExitItemEndsBoth) {
    Desktop desktop;
    desktop.start({"--hidden"});
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    std::optional<TrayMenu> menu;
    // The assignment inside the lambda keeps the last menu found, for use after the wait.
    ASSERT_TRUE(eventually([&] { return (menu = TrayMenu::of(desktop.shell->pid())).has_value(); }, 30s));
    const auto before = menu->layout();
    // The menu must show these labels in the default language before any settings change.
    for (const char* label : {"Mở VELDARIS", "Mở thư mục dữ liệu", "Mở WebUI", "Thoát"}) {
        EXPECT_NE(before.find(label), std::string::npos) << label << " in " << before;
    }

    ASSERT_EQ(api_post(desktop.port, "/api/settings", Json{{"uiLanguage", "en"}}).status, 200);
    // The menu follows the language setting without a restart, so the poll waits for the 'Exit'
    // label.
    ASSERT_TRUE(eventually([&] { return menu->layout().find("'Exit'") != std::string::npos; }, 30s))
        << menu->layout();
    EXPECT_NE(menu->layout().find("Open data folder"), std::string::npos);

    // A start with --hidden shows no main window until the open item is clicked.
    EXPECT_FALSE(main_window_shown());
    ASSERT_TRUE(menu->click("Open VELDARIS"));
    EXPECT_TRUE(eventually(main_window_shown, 30s));

    ASSERT_TRUE(menu->click("Exit"));
    EXPECT_EQ(desktop.shell->wait_exit(60s), 0) << desktop.shell->stderr_text();
    // The backend must end after the shell exits through the tray's exit item.
    EXPECT_TRUE(eventually([&] { return process_gone(desktop.backend); }, 30s));
}

TEST(DesktopProgram, ASecondLaunchBringsTheHiddenWindowForwardAndEnds) {
    Desktop desktop;
    desktop.start({"--hidden"});
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    EXPECT_FALSE(main_window_shown());
    BackendProcess second(desktop.app.executable(), {}, desktop.environment());
    EXPECT_EQ(second.wait_exit(60s), 0) << second.stderr_text();
    EXPECT_TRUE(eventually(main_window_shown, 30s));
    // The handover must not have started another backend anywhere.
    EXPECT_EQ(backends_of(desktop.app.executable()), std::vector<int>{desktop.backend});
    ::kill(desktop.shell->pid(), SIGTERM);
    EXPECT_EQ(desktop.shell->wait_exit(60s), 0);
}

TEST(DesktopProgram, ASetupFailureIsReportedAndLeavesNoBackend) {
    Desktop desktop;
    // The backend's log cannot be opened: a folder is in the way.
    fs::create_directories(desktop.home.path() / "logs" / "server.log");
    desktop.start({"--hidden"});
    EXPECT_EQ(desktop.shell->wait_exit(60s), 1);
    EXPECT_NE(desktop.shell->stderr_text().find("Is a directory"), std::string::npos) << desktop.shell->stderr_text();
    // After the setup failure, no backend of this executable may be left running.
    EXPECT_TRUE(backends_of(desktop.app.executable()).empty());
}

TEST(DesktopProgram, AProgramStartedByTheApplierProvesItRunsOnceItsWindowsExist) {
    Desktop desktop;
    const auto staged = desktop.home.path() / "updates" / "install-1";
    fs::create_directories(staged);
    // The job file names the application root and the data home. The --update-health argument
    // points the program at this staged directory.
    write_file(staged / "job.json",
               Json{{"root", desktop.app.root().string()}, {"data", desktop.home.path().string()}}.dump());
    desktop.start({"--hidden", "--update-health", staged.string()});
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    // The program writes healthy.json into the staged directory once it is ready.
    ASSERT_TRUE(eventually([&] { return fs::exists(staged / "healthy.json"); }, 30s));
    // The file's text is compared byte for byte, so its formatting must match exactly.
    EXPECT_EQ(read_file(staged / "healthy.json"), "{\"version\":\"0.7.0\"}");
    ::kill(desktop.shell->pid(), SIGTERM);
    EXPECT_EQ(desktop.shell->wait_exit(60s), 0);
}

TEST(DesktopProgram, KillingTheShellTakesTheBackendDown) {
    Desktop desktop;
    desktop.start({"--hidden"});
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    ::kill(desktop.shell->pid(), SIGKILL);
    // Its return value is not checked, because a killed shell has no exit code to compare.
    desktop.shell->wait_exit(5s);
    EXPECT_TRUE(eventually([&] { return process_gone(desktop.backend); }, 30s));
}

TEST(DesktopProgram, ABackendThatEndsOnItsOwnIsReportedAndEndsTheShell) {
    Desktop desktop;
    desktop.start({"--hidden"});
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    ::kill(desktop.backend, SIGKILL);
    EXPECT_EQ(desktop.shell->wait_exit(60s), 1);
    EXPECT_NE(desktop.shell->stderr_text().find("Bộ xử lý đã dừng. Chi tiết: data/logs/server.log"), std::string::npos)
        << desktop.shell->stderr_text();
}

TEST(DesktopProgram, ABackendThatCannotStartShowsItsMessageAndEndsTheShell) {
    Desktop desktop;
    // Another program holds the port.
    RequestLog holder;
    desktop.port = holder.port();
    desktop.start({"--hidden"});
    EXPECT_EQ(desktop.shell->wait_exit(60s), 1);
    const auto& err = desktop.shell->stderr_text();
    EXPECT_NE(err.find("App cũ đang mở. Hãy thoát bản cũ từ khay hệ thống rồi mở lại."), std::string::npos) << err;
    // When the port is busy, only the port message may appear, not the generic stopped-backend
    // text.
    EXPECT_EQ(err.find("Bộ xử lý đã dừng"), std::string::npos) << err;
}

// The swapped index page tries to leave the backend origin: it follows a link elsewhere, opens two
// popups (one elsewhere, one on the backend), sets location elsewhere and downloads the same file
// twice. After 2.5 s it reports done. The listener elsewhere must see no connection, the popup
// page must never run and the downloads must get distinct names.
TEST(DesktopProgram, PagesStayOnTheBackendOriginAndDownloadsGetFreeNames) {
    Desktop desktop;
    RequestLog report;
    RequestLog elsewhere;
    const std::string away = "http://127.0.0.1:" + std::to_string(elsewhere.port());
    const std::string to_report = "http://127.0.0.1:" + std::to_string(report.port());
    const std::string page = R"(<!doctype html><html><head><meta charset="utf-8"><title>probe</title></head><body><p>probe</p></body></html>)";
    replace_shipped_file(
        desktop.app, "resources/dist/index.html",
        with_script(page,
                    "const report=(w)=>fetch('" + to_report + "/'+w,{mode:'no-cors'}).catch(()=>{});"
                    "if(location.search==='?popup'){report('popup-opened');}else{"
                    "setTimeout(()=>{const a=document.createElement('a');a.href='" + away + "/link';"
                    "document.body.appendChild(a);a.click();},200);"
                    "setTimeout(()=>{window.open('" + away + "/popup');window.open('/index.html?popup');},400);"
                    "const dl=()=>{const a=document.createElement('a');a.href='/index.html?file';a.download='lyrics.lrc';"
                    "document.body.appendChild(a);a.click();};"
                    "setTimeout(dl,600);setTimeout(dl,1200);"
                    "setTimeout(()=>{location.href='" + away + "/assign';},1800);"
                    "setTimeout(()=>report('done'),2500);}"));
    desktop.start();
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    ASSERT_TRUE(eventually(
        [&] {
            auto lines = report.lines();
            return std::any_of(lines.begin(), lines.end(), [](const auto& l) { return l.find("/done") != std::string::npos; });
        },
        30s));
    const auto downloads = desktop.home.path() / "downloads";
    // Two downloads that share a name must be saved under two distinct names, the second with "
    // (1)" before the extension.
    EXPECT_TRUE(eventually([&] { return fs::exists(downloads / "lyrics.lrc") && fs::exists(downloads / "lyrics (1).lrc"); },
                           30s));
    // A grace period, so that a late connection to elsewhere would still be counted.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(elsewhere.connections(), 0u);
    for (const auto& line : elsewhere.lines()) ADD_FAILURE() << "elsewhere got [" << line << "]";
    // The same-origin popup page would have reported popup-opened if it had been allowed to load.
    for (const auto& line : report.lines()) EXPECT_EQ(line.find("popup-opened"), std::string::npos) << line;
    ::kill(desktop.shell->pid(), SIGTERM);
    EXPECT_EQ(desktop.shell->wait_exit(60s), 0);
}


// Two phases, each with VELDRA_DIAGNOSTICS given as nullopt. The first fails the install check
// through a changed shipped file. The second kills the backend once the program is running. Each
// failure must show up as a dialog captioned with the brand.
TEST(DesktopProgram, WithoutDiagnosticsFailuresAreShownInADialogCaptionedWithTheBrand) {
    // Before the window module is loaded: the install check.
    {
        Desktop desktop;
        write_file(desktop.app.root() / "resources/dist/index.html", "changed");
        BackendProcess shell(desktop.app.executable(), {}, desktop.environment({{"VELDRA_DIAGNOSTICS", std::nullopt}}));
        EXPECT_TRUE(eventually([] { return error_dialog_shown("VELDARIS"); }, 60s));
        // With diagnostics off, stderr stays empty, so the dialog is the only report.
        EXPECT_EQ(shell.stderr_text(), "");
        ::kill(shell.pid(), SIGKILL);
        shell.wait_exit(5s);
    }
    // From the bridge reader's thread, while the event loop runs.
    {
        Desktop desktop;
        desktop.start({"--hidden"}, {{"VELDRA_DIAGNOSTICS", std::nullopt}});
        ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
        EXPECT_FALSE(error_dialog_shown("VELDARIS"));
        ::kill(desktop.backend, SIGKILL);
        EXPECT_TRUE(eventually([] { return error_dialog_shown("VELDARIS"); }, 60s));
        // No exit within 500 ms shows that the shell stays blocked on the dialog rather than
        // ending.
        EXPECT_FALSE(desktop.shell->wait_exit(500ms).has_value()) << "the dialog waits for the user";
        ::kill(desktop.shell->pid(), SIGKILL);
    }
}

// The install check's report stays open until the user closes it; the user
// repairs the files as it says and starts the program again: that start
// checks its own files and runs, beside the open report.
TEST(DesktopProgram, ARepairedInstallStartsWhileTheOldReportIsOpen) {
    // The report comes from one process. After the file is restored, a second process starts
    // normally while the first one keeps its dialog open.
    Desktop desktop;
    const fs::path page = desktop.app.root() / "resources/dist/index.html";
    const std::string original = read_file(page);
    write_file(page, "changed");
    BackendProcess report(desktop.app.executable(), {}, desktop.environment({{"VELDRA_DIAGNOSTICS", std::nullopt}}));
    ASSERT_TRUE(eventually([] { return error_dialog_shown("VELDARIS"); }, 60s)) << report.stderr_text();

    write_file(page, original);
    desktop.start();
    ASSERT_NO_FATAL_FAILURE(desktop.wait_ready());
    // A zero timeout only polls. No value means the report process is still running.
    EXPECT_FALSE(report.wait_exit(0ms).has_value()) << "the report is still open";
    ::kill(report.pid(), SIGKILL);
    report.wait_exit(5s);
    ::kill(desktop.shell->pid(), SIGTERM);
    EXPECT_EQ(desktop.shell->wait_exit(60s), 0);
}

TEST(DesktopProgram, StartFailuresAreReportedBeforeAnythingStarts) {
    struct Case {
        const char* name;
        // May change the app's files, and returns the environment to start with.
        std::function<EnvChanges(Desktop&)> prepare;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no display",
         [](Desktop& d) { return d.environment({{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}}); },
         "Không mở được WebView2. Cần Microsoft Edge WebView2 Runtime trên Windows.\ncannot open display"},
        {"data folder in the way",
         [](Desktop& d) {
             write_file(d.app.root() / "data", "not a folder");
             auto env = d.environment();
             // With VELDRA_HOME unset, the program falls back to its data folder, which a plain
             // file now blocks.
             env["VELDRA_HOME"] = std::nullopt;
             return env;
         },
         "Hãy giải nén vào thư mục có quyền ghi. "},
        {"changed install",
         [](Desktop& d) {
             write_file(d.app.root() / "resources/dist/index.html", "changed");
             return d.environment();
         },
         "File ứng dụng đã thay đổi: resources/dist/index.html. Giải nén lại gói phát hành."},
    };
    // Each case gets a fresh Desktop. SCOPED_TRACE labels the failures with the case name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Desktop desktop;
        BackendProcess shell(desktop.app.executable(), {}, c.prepare(desktop));
        // These start failures are reported and the program still exits 0, which differs from the
        // exit code 1 that the earlier failures give.
        EXPECT_EQ(shell.wait_exit(60s), 0);
        EXPECT_NE(shell.stderr_text().find(c.message), std::string::npos) << shell.stderr_text();
        EXPECT_TRUE(backend_children(shell.pid()).empty());
    }
}

}  // namespace
}  // namespace veldra::test
