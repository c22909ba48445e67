// The rules of the windows apart from the toolkit: where the main window may
// go, download names, closing and minimising, the end of the event loop and
// the tray menu.
#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <thread>

#include "fake_shell.hpp"
#include "main/desktop/bridge_reader.hpp"
#include "main/desktop/shell_values.hpp"
#include "main/desktop/windows_logic.hpp"
#include "support/temp_dir.hpp"

namespace veldra::desktop {
namespace {

namespace fs = std::filesystem;
using test::Call;
using test::FakeShell;
using veldra::test::TempDir;

TEST(AllowNavigation, OnlyTheBackendsOrigin) {
    const std::string backend = "http://127.0.0.1:8080";
    const std::vector<std::pair<std::string, bool>> cases = {
        {"http://127.0.0.1:8080", true},
        {"http://127.0.0.1:8080/", true},
        {"http://127.0.0.1:8080/index.html?tab=queue#top", true},
        {"http://127.0.0.1:8080/a/../b/%20c", true},
        {"HTTP://127.0.0.1:8080/", true},
        {"http://0x7f.0.0.1:8080/", true},  // the same address, written otherwise
        {"http://user:secret@127.0.0.1:8080/", true},  // credentials are not part of an origin
        {"  http://127.0.0.1:8080/ ", true},  // the URL reader trims spaces
        {"blob:http://127.0.0.1:8080/6c2b6a54-0000-4000-8000-000000000000", true},
        {"http://127.0.0.1:8081/", false},
        {"http://127.0.0.1/", false},
        {"http://127.0.0.1:80/", false},
        {"http://localhost:8080/", false},
        {"http://[::1]:8080/", false},
        {"http://127.0.0.2:8080/", false},
        {"https://127.0.0.1:8080/", false},
        {"ws://127.0.0.1:8080/ws", false},
        {"about:blank", false},
        {"data:text/html,<h1>hi</h1>", false},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"blob:http://127.0.0.1:8081/x", false},
        {"blob:null/6c2b6a54", false},
        {"blob:file:///etc/passwd", false},
        {"blob:blob:http://127.0.0.1:8080/x", false},  // opaque, as in browsers
        {"view-source:http://127.0.0.1:8080/", false},
        {"", false},
        {"/index.html", false},
        {"127.0.0.1:8080", false},
        {"http://127.0.0.1:99999/", false},
    };
    for (const auto& [target, allowed] : cases) {
        EXPECT_EQ(allow_navigation(target, backend), allowed) << target;
    }
}

TEST(AllowNavigation, ComparesWithTheBackendUrlByteForByte) {
    EXPECT_FALSE(allow_navigation("http://127.0.0.1:8080/", "http://127.0.0.1:8080/"));
    EXPECT_FALSE(allow_navigation("http://127.0.0.1:8080/", "HTTP://127.0.0.1:8080"));
    EXPECT_FALSE(allow_navigation("http://127.0.0.1:8080/", ""));
    EXPECT_FALSE(allow_navigation("", ""));
    // The default port is no part of the origin.
    EXPECT_TRUE(allow_navigation("http://127.0.0.1:80/", "http://127.0.0.1"));
    EXPECT_FALSE(allow_navigation("http://127.0.0.1:80/", "http://127.0.0.1:80"));
    // Other schemes with a tuple origin.
    EXPECT_TRUE(allow_navigation("wss://127.0.0.1:8443/x", "wss://127.0.0.1:8443"));
    EXPECT_TRUE(allow_navigation("ftp://127.0.0.1/x", "ftp://127.0.0.1"));
    EXPECT_TRUE(allow_navigation("http://[::1]:8080/", "http://[::1]:8080"));
    // Opaque origins never match, not even their own text.
    EXPECT_FALSE(allow_navigation("file:///tmp/x", "file://"));
    EXPECT_FALSE(allow_navigation("data:,x", "null"));
    EXPECT_FALSE(allow_navigation("custom://127.0.0.1:8080/", "custom://127.0.0.1:8080"));
}

TEST(AllowNavigation, ManyNestedBlobsAreReadOnce) {
    std::string target;
    for (int i = 0; i < 20000; ++i) target += "blob:";
    EXPECT_FALSE(allow_navigation(target + "http://127.0.0.1:8080/", "http://127.0.0.1:8080"));
    EXPECT_FALSE(allow_navigation(target, "http://127.0.0.1:8080"));
}

TEST(DownloadNames, NumbersNamesAlreadyHandedOut) {
    TempDir temp;
    DownloadNames names(temp.path());
    EXPECT_EQ(names.choose(""), temp / "lyrics.lrc");
    EXPECT_EQ(names.choose(""), temp / "lyrics (1).lrc");
    EXPECT_EQ(names.choose("lyrics.lrc"), temp / "lyrics (2).lrc");
    EXPECT_EQ(names.choose("song.lrc"), temp / "song.lrc");
    EXPECT_EQ(names.choose("song.lrc"), temp / "song (1).lrc");
    // Nothing is written.
    EXPECT_TRUE(fs::is_empty(temp.path()));
}

TEST(DownloadNames, SkipsNamesOnDisk) {
    TempDir temp;
    veldra::test::write_file(temp / "song.lrc", "x");
    veldra::test::write_file(temp / "song (1).lrc", "x");
    fs::create_directory(temp / "song (2).lrc");
    fs::create_symlink(temp / "nowhere", temp / "song (3).lrc");  // dangling
    DownloadNames names(temp.path());
    EXPECT_EQ(names.choose("song.lrc"), temp / "song (4).lrc");
    EXPECT_EQ(names.choose("song.lrc"), temp / "song (5).lrc");
    fs::create_symlink(temp / "nowhere", temp / "gone.lrc");
    EXPECT_EQ(names.choose("gone.lrc"), temp / "gone (1).lrc");
}

TEST(DownloadNames, TakesTheLastComponentOfTheSuggestion) {
    TempDir temp;
    DownloadNames names(temp.path());
    EXPECT_EQ(names.choose("/home/u/Downloads/track.lrc"), temp / "track.lrc");
    EXPECT_EQ(names.choose("../../etc/passwd"), temp / "passwd");
    EXPECT_EQ(names.choose("folder/"), temp / "lyrics.lrc");
    EXPECT_EQ(names.choose("."), temp / "lyrics (1).lrc");
    EXPECT_EQ(names.choose(".."), temp / "lyrics (2).lrc");
    EXPECT_EQ(names.choose("a/.."), temp / "lyrics (3).lrc");
    EXPECT_EQ(names.choose("/"), temp / "lyrics (4).lrc");
    EXPECT_EQ(names.choose("Bài hát.lrc"), temp / "Bài hát.lrc");
}

TEST(DownloadNames, KeepsTheExtensionAfterTheNumber) {
    TempDir temp;
    DownloadNames names(temp.path());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"archive.tar.gz", "archive.tar (1).gz"},
        {"noext", "noext (1)"},
        {".bashrc", ".bashrc (1)"},
        {".hidden.lrc", ".hidden (1).lrc"},
        {"name.", "name (1)."},
        {"..lrc", ". (1).lrc"},
    };
    for (const auto& [suggested, second] : cases) {
        EXPECT_EQ(names.choose(suggested), temp / suggested);
        EXPECT_EQ(names.choose(suggested), temp / second) << suggested;
    }
}

TEST(DownloadNames, AreRememberedPerInstance) {
    TempDir temp;
    EXPECT_EQ(DownloadNames(temp.path()).choose("a.lrc"), temp / "a.lrc");
    EXPECT_EQ(DownloadNames(temp.path()).choose("a.lrc"), temp / "a.lrc");
}

TEST(DownloadNames, ThreadsNeverGetTheSameName) {
    TempDir temp;
    DownloadNames names(temp.path());
    constexpr int kThreads = 8;
    constexpr int kEach = 10;
    std::vector<std::vector<fs::path>> chosen(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) chosen[t].push_back(names.choose("lyrics.lrc"));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<fs::path> all;
    for (const auto& list : chosen) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
    EXPECT_TRUE(all.contains(temp / "lyrics.lrc"));
    EXPECT_TRUE(all.contains(temp / ("lyrics (" + std::to_string(kThreads * kEach - 1) + ").lrc")));
}

TEST(OnWindowEvent, HidesInsteadOfClosingUntilQuitting) {
    EXPECT_EQ(on_window_event(MainWindowEvent::CloseRequested, false), MainWindowAction::PreventCloseAndHide);
    EXPECT_EQ(on_window_event(MainWindowEvent::CloseRequested, true), MainWindowAction::None);
    EXPECT_EQ(on_window_event(MainWindowEvent::Minimised, false), MainWindowAction::Hide);
    EXPECT_EQ(on_window_event(MainWindowEvent::Minimised, true), MainWindowAction::Hide);
    EXPECT_EQ(on_window_event(MainWindowEvent::Other, false), MainWindowAction::None);
    EXPECT_EQ(on_window_event(MainWindowEvent::Other, true), MainWindowAction::None);
}

TEST(AllowExitRequest, OnceQuittingOrForTheRestartCode) {
    EXPECT_TRUE(allow_exit_request(true, std::nullopt));
    EXPECT_TRUE(allow_exit_request(true, 0));
    EXPECT_TRUE(allow_exit_request(true, 1));
    EXPECT_TRUE(allow_exit_request(false, 2147483647));
    EXPECT_TRUE(allow_exit_request(false, INT_MAX));
    EXPECT_FALSE(allow_exit_request(false, std::nullopt));
    EXPECT_FALSE(allow_exit_request(false, 0));
    EXPECT_FALSE(allow_exit_request(false, 1));
    EXPECT_FALSE(allow_exit_request(false, -1));
    EXPECT_FALSE(allow_exit_request(false, INT_MIN));
    EXPECT_FALSE(allow_exit_request(false, 2147483646));
}

class TrayMenuTest : public testing::Test {
protected:
    void SetUp() override { quitting().store(false); }
    void TearDown() override { quitting().store(false); }

    FakeShell shell;
    BackendLink link;
    const fs::path home = "/home/u/Dữ liệu";
};

TEST_F(TrayMenuTest, OpenFocusesTheMainWindow) {
    on_tray_menu_event("open", shell, home, link);
    EXPECT_EQ(shell.calls(), (std::vector<Call>{{"focus_main_window"}}));
    EXPECT_FALSE(quitting().load());
}

TEST_F(TrayMenuTest, DataOpensTheDataHome) {
    shell.open_result = fail("no file manager");
    on_tray_menu_event("data", shell, home, link);
    EXPECT_EQ(shell.calls(), (std::vector<Call>{{"open_with_shell", "/home/u/Dữ liệu"}}));
    EXPECT_FALSE(quitting().load());
}

TEST_F(TrayMenuTest, WebOpensTheBackendsUrlEvenBeforeItIsKnown) {
    shell.open_result = fail("empty target");
    on_tray_menu_event("web", shell, home, link);
    link.set("http://127.0.0.1:18767");
    on_tray_menu_event("web", shell, home, link);
    EXPECT_EQ(shell.calls(),
              (std::vector<Call>{{"open_with_shell", ""}, {"open_with_shell", "http://127.0.0.1:18767"}}));
}

TEST_F(TrayMenuTest, ExitQuitsTheLoop) {
    on_tray_menu_event("exit", shell, home, link);
    EXPECT_EQ(shell.calls(), (std::vector<Call>{{"exit_loop", "0"}}));
    EXPECT_TRUE(quitting().load());
}

TEST_F(TrayMenuTest, UnknownIdsDoNothing) {
    for (std::string_view id : {"", "Open", "quit", "exit ", "open\n", "web2"}) {
        on_tray_menu_event(id, shell, home, link);
    }
    EXPECT_TRUE(shell.calls().empty());
    EXPECT_FALSE(quitting().load());
}

TEST(StartedHidden, OnlyForTheExactArgument) {
    EXPECT_FALSE(started_hidden({}));
    EXPECT_FALSE(started_hidden({"VELDARIS"}));
    EXPECT_TRUE(started_hidden({"VELDARIS", "--hidden"}));
    EXPECT_TRUE(started_hidden({"--hidden", "--other"}));
    EXPECT_FALSE(started_hidden({"VELDARIS", "--hidden=1", "-hidden", "--HIDDEN", "--hidden ", "hidden"}));
}

}  // namespace
}  // namespace veldra::desktop

namespace veldra::desktop {
namespace {

TEST(HealthMarker, IsWrittenOnlyForTheJobOfThisDataHome) {
    veldra::test::TempDir dir;
    const auto data = dir / "data";
    const auto staged = data / "updates" / "install-7";
    fs::create_directories(staged);
    fs::create_directories(dir / "app");
    veldra::test::write_file(staged / "job.json",
                             Json{{"root", (dir / "app").string()}, {"data", data.string()}}.dump());

    EXPECT_TRUE(write_health_marker({"VELDARIS", "--hidden"}, data));
    EXPECT_FALSE(fs::exists(staged / "healthy.json"));

    auto missing = write_health_marker({"VELDARIS", "--update-health"}, data);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Missing update health path");

    fs::create_directories(dir / "elsewhere");
    auto other = write_health_marker({"VELDARIS", "--update-health", staged.string()}, dir / "elsewhere");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().message, "Invalid health path");
    EXPECT_FALSE(fs::exists(staged / "healthy.json"));

    ASSERT_TRUE(write_health_marker({"VELDARIS", "--update-health", staged.string()}, data));
    EXPECT_EQ(veldra::test::read_file(staged / "healthy.json"), "{\"version\":\"0.7.0\"}");
}

}  // namespace
}  // namespace veldra::desktop
