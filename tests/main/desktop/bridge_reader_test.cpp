// The backend's output read the way the shell's reader thread reads it: lines
// through a pipe, each bridge message turned into calls on the shell.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "fake_shell.hpp"
#include "main/desktop/bridge_reader.hpp"

namespace veldra::desktop {
namespace {

using test::Call;
using test::FakeShell;

// The shell's exit with code 1, which follows every end of output and every fatal report.
const Call kExit1 = {"exit_loop", "1"};
// The report made when the output ends while the shell is not already quitting.
const Call kStopped = {"report_fatal", "Bộ xử lý đã dừng. Chi tiết: data/logs/server.log"};
const Call kVietnamese = {"set_tray_texts", "Mở VELDARIS", "Mở thư mục dữ liệu", "Mở WebUI", "Thoát"};
const Call kEnglish = {"set_tray_texts", "Open VELDARIS", "Open data folder", "Open WebUI", "Exit"};
// A ready message with an http loopback address and port; kOpened is the window opening it should
// cause.
const std::string kReady =
    R"(VELDRA_RPC:{"type":"ready","url":"http://127.0.0.1:5000","engineKey":"k1"})";
const Call kOpened = {"open_windows", "http://127.0.0.1:5000", "k1"};

// Feeds `bytes` through a pipe (from another thread, so any amount fits) to
// read_backend_bridge, and checks that the reader closed its end.
void feed_reader(BridgeReader& reader, const std::string& bytes) {
    // Created with O_CLOEXEC so no child started by the code under test inherits either end.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Writing from its own thread lets the reader drain the pipe meanwhile, so inputs far larger
    // than the pipe's capacity cannot block.
    std::thread writer([fd = fds[1], &bytes] {
        std::string_view rest = bytes;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            // With SIGPIPE ignored, a write after the reader has closed its end fails instead of
            // killing the test.
            if (n <= 0) break;  // the reader stopped early
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
        ::close(fd);
    });
    read_backend_bridge(reader, fds[0]);
    writer.join();
    // fcntl on a descriptor that is no longer open returns -1, which shows the reader closed its
    // end before returning.
    EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

class BridgeReaderTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // As in the shell: a reader that stops early must not kill the writer.
        std::signal(SIGPIPE, SIG_IGN);
    }
    // quitting() is one process-wide flag, reset before and after each test so one test's quit
    // cannot hide the next test's report.
    void SetUp() override { quitting().store(false); }
    void TearDown() override { quitting().store(false); }

    std::vector<Call> feed(const std::string& bytes) {
        feed_reader(reader, bytes);
        return shell.calls();
    }

    FakeShell shell;
    BackendLink link;
    // The name given here is what the tray texts show, as in "Open VELDARIS".
    BridgeReader reader{shell, link, "VELDARIS"};
};

TEST_F(BridgeReaderTest, ActsOnLinesInOrder) {
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<Call> calls;
    };
    const std::vector<Case> cases = {
        {"LF", kReady + "\n", {kOpened, kStopped, kExit1}},
        {"CRLF", kReady + "\r\n", {kOpened, kStopped, kExit1}},
        {"no final LF", kReady, {kOpened, kStopped, kExit1}},
        {"CR only in the last line", kReady + "\r", {kOpened, kStopped, kExit1}},
        {"empty output", "", {kStopped, kExit1}},
        {"empty lines", "\n\r\n\n", {kStopped, kExit1}},
        {"two lines in one read",
         kReady + "\n" + R"(VELDRA_RPC:{"type":"language","language":"en"})" + "\n",
         {kOpened, kEnglish, kStopped, kExit1}},
        {"invalid UTF-8 stops reading",
         "log line \xFF\xFE\n" + kReady + "\n",
         {kStopped, kExit1}},
        {"overlong encoding stops reading",
         "VELDRA_RPC:\xC0\xAF\n" + kReady + "\n",
         {kStopped, kExit1}},
        {"invalid UTF-8 after a message",
         kReady + "\nbad \xED\xA0\x80 surrogate\n" + R"(VELDRA_RPC:{"type":"language","language":"en"})" + "\n",
         {kOpened, kStopped, kExit1}},
        {"invalid UTF-8 in the last line", kReady + "\nVELDRA_RPC:\xFF", {kOpened, kStopped, kExit1}},
        {"localhost is not the backend",
         R"(VELDRA_RPC:{"type":"ready","url":"http://localhost:5000","engineKey":"k"})" "\n",
         {kStopped, kExit1}},
        {"https is not the backend",
         R"(VELDRA_RPC:{"type":"ready","url":"https://127.0.0.1:5000","engineKey":"k"})" "\n",
         {kStopped, kExit1}},
        {"an address without a port is not the backend",
         R"(VELDRA_RPC:{"type":"ready","url":"http://127.0.0.1/","engineKey":"k"})" "\n",
         {kStopped, kExit1}},
        {"ready without url", R"(VELDRA_RPC:{"type":"ready","engineKey":"k"})" "\n", {kStopped, kExit1}},
        {"ready with a url that is not text",
         R"(VELDRA_RPC:{"type":"ready","url":["http://127.0.0.1:5000"]})" "\n",
         {kStopped, kExit1}},
        {"ready without engine key",
         R"(VELDRA_RPC:{"type":"ready","url":"http://127.0.0.1:5000/"})" "\n",
         {{"open_windows", "http://127.0.0.1:5000/", ""}, kStopped, kExit1}},
        {"engine key that is not text",
         R"(VELDRA_RPC:{"type":"ready","url":"http://127.0.0.1:5000","engineKey":7})" "\n",
         {{"open_windows", "http://127.0.0.1:5000", ""}, kStopped, kExit1}},
        {"a second ready opens nothing more",
         kReady + "\n" + R"(VELDRA_RPC:{"type":"ready","url":"http://127.0.0.1:6000","engineKey":"k2"})" "\n",
         {kOpened, kStopped, kExit1}},
        {"language en", R"(VELDRA_RPC:{"type":"language","language":"en"})" "\n", {kEnglish, kStopped, kExit1}},
        {"language EN", R"(VELDRA_RPC:{"type":"language","language":"EN"})" "\n", {kVietnamese, kStopped, kExit1}},
        {"language vi", R"(VELDRA_RPC:{"type":"language","language":"vi"})" "\n", {kVietnamese, kStopped, kExit1}},
        {"language empty", R"(VELDRA_RPC:{"type":"language","language":""})" "\n", {kVietnamese, kStopped, kExit1}},
        {"language missing", R"(VELDRA_RPC:{"type":"language"})" "\n", {kVietnamese, kStopped, kExit1}},
        {"language null", R"(VELDRA_RPC:{"type":"language","language":null})" "\n", {kVietnamese, kStopped, kExit1}},
        {"language not text",
         R"(VELDRA_RPC:{"type":"language","language":["en"]})" "\n",
         {kVietnamese, kStopped, kExit1}},
        {"fatal with message",
         R"(VELDRA_RPC:{"type":"fatal","message":"Thư viện hỏng"})" "\n",
         {{"report_fatal", "Thư viện hỏng"}, kExit1}},
        {"fatal without message",
         R"(VELDRA_RPC:{"type":"fatal"})" "\n",
         {{"report_fatal", "Không mở được app."}, kExit1}},
        {"fatal with a message that is not text",
         R"(VELDRA_RPC:{"type":"fatal","message":42})" "\n",
         {{"report_fatal", "Không mở được app."}, kExit1}},
        {"fatal with an empty message",
         R"(VELDRA_RPC:{"type":"fatal","message":""})" "\n",
         {{"report_fatal", ""}, kExit1}},
        {"plain text",
         "Server listening\nVELDRA_RPC\n VELDRA_RPC:{\"type\":\"fatal\"}\nveldra_rpc:{\"type\":\"fatal\"}\n",
         {kStopped, kExit1}},
        {"messages that are not messages",
         "VELDRA_RPC:\nVELDRA_RPC:not json\nVELDRA_RPC:[1]\nVELDRA_RPC:\"fatal\"\nVELDRA_RPC:{}\n"
         "VELDRA_RPC:{\"type\":5}\nVELDRA_RPC:{\"type\":null}\nVELDRA_RPC:{\"type\":\"Fatal\"}\n"
         "VELDRA_RPC:{\"type\":\"other\",\"message\":\"x\"}\nVELDRA_RPC:{\"type\":\"fatal\"} trailing\n"
         "VELDRA_RPC:{\"type\":\"fatal\",\"type\":\"fatal\"\n",
         {kStopped, kExit1}},
        {"nesting past the parser's limit",
         "VELDRA_RPC:{\"type\":\"fatal\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}\n",
         {kStopped, kExit1}},
    };
    // Each case gets its own shell, link and reader, because the first ready is remembered and
    // would otherwise stop later cases from opening windows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case left the flag set, which would silence this case's end-of-output
        // report.
        quitting().store(false);
        FakeShell fresh;
        BackendLink fresh_link;
        BridgeReader case_reader{fresh, fresh_link, "VELDARIS"};
        feed_reader(case_reader, c.bytes);
        EXPECT_EQ(fresh.calls(), c.calls);
        // Every case, including empty output and read-stopping lines, leaves the process marked as
        // quitting.
        EXPECT_TRUE(quitting().load());
    }
}

// The link takes the url exactly as sent, with no trailing "/" added.
TEST_F(BridgeReaderTest, ReadySetsTheLink) {
    EXPECT_EQ(feed(kReady + "\n"), (std::vector<Call>{kOpened, kStopped, kExit1}));
    EXPECT_EQ(link.get(), "http://127.0.0.1:5000");
}

// The second ready updates the link to port 6000 while open_windows is still called only once.
TEST_F(BridgeReaderTest, ALaterReadyMovesTheLinkWithoutNewWindows) {
    EXPECT_EQ(feed(kReady + "\n" + R"(VELDRA_RPC:{"type":"ready","url":"http://127.0.0.1:6000","engineKey":"k2"})" "\n"),
              (std::vector<Call>{kOpened, kStopped, kExit1}));
    EXPECT_EQ(link.get(), "http://127.0.0.1:6000");
}

// A rejected ready never touches the link, so it keeps its initial empty value.
TEST_F(BridgeReaderTest, AnIgnoredReadyLeavesTheLinkEmpty) {
    feed(R"(VELDRA_RPC:{"type":"ready","url":"http://localhost:5000"})" "\n");
    EXPECT_EQ(link.get(), "");
}

// Set before reading, the flag makes the end of output pass silently: neither kStopped nor an
// exit_loop call.
TEST_F(BridgeReaderTest, EndOfOutputWhileQuittingIsNotReported) {
    quitting().store(true);
    EXPECT_EQ(feed(kReady + "\n"), (std::vector<Call>{kOpened}));
    EXPECT_TRUE(quitting().load());
}

TEST_F(BridgeReaderTest, EndOfOutputWithoutQuittingIsReportedOnce) {
    EXPECT_EQ(feed("starting\n"), (std::vector<Call>{kStopped, kExit1}));
    EXPECT_TRUE(quitting().load());
}

// The fatal report already explains the stop, so the end of output that follows adds neither
// kStopped nor a second exit.
TEST_F(BridgeReaderTest, AFatalMessageEndsTheShellWithoutASecondReport) {
    EXPECT_EQ(feed(R"(VELDRA_RPC:{"type":"fatal","message":"boom"})" "\n"),
              (std::vector<Call>{{"report_fatal", "boom"}, kExit1}));
    EXPECT_TRUE(quitting().load());
}

// A read error is handled like the end of output: the descriptor is closed and the usual stop is
// reported.
TEST_F(BridgeReaderTest, AReadErrorEndsTheOutput) {
    // Reading a folder fails (EISDIR).
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    read_backend_bridge(reader, fd);
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(shell.calls(), (std::vector<Call>{kStopped, kExit1}));
}

// A 20000-byte line and a ready line of over 100000 bytes each arrive whole, and the CR before the
// final LF is removed so the key ends with 'k'.
TEST_F(BridgeReaderTest, LinesLongerThanTheBufferAreWhole) {
    const std::string key(100000, 'k');
    const std::string line =
        R"(VELDRA_RPC:{"type":"ready","url":"http://127.0.0.1:5000","engineKey":")" + key + "\"}";
    EXPECT_EQ(feed(std::string(20000, 'x') + "\n" + line + "\r\n"),
              (std::vector<Call>{{"open_windows", "http://127.0.0.1:5000", key}, kStopped, kExit1}));
}

// One byte per write, with a yield between, forces many short reads that the reader must join into
// one line.
TEST_F(BridgeReaderTest, ALineSentByteByByteIsOneLine) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([fd = fds[1]] {
        for (char c : kReady + "\r\n") {
            (void)!::write(fd, &c, 1);
            std::this_thread::yield();
        }
        ::close(fd);
    });
    read_backend_bridge(reader, fds[0]);
    writer.join();
    EXPECT_EQ(shell.calls(), (std::vector<Call>{kOpened, kStopped, kExit1}));
}

// The line is 64 MiB plus two bytes, so the ready after it is never seen and the link stays empty.
TEST_F(BridgeReaderTest, AnOverlongLineEndsTheOutput) {
    // Past 64 MiB without a line feed: taken as the end, the rest unread.
    std::string bytes(std::size_t{64} << 20, 'x');
    bytes += "xx\n" + kReady + "\n";
    EXPECT_EQ(feed(bytes), (std::vector<Call>{kStopped, kExit1}));
    EXPECT_EQ(link.get(), "");
}

// A line of exactly 2^26 bytes is still accepted, so the limit is inclusive, and the ready after
// it opens windows.
TEST_F(BridgeReaderTest, ALineOfExactlyTheLimitIsRead) {
    std::string bytes(std::size_t{64} << 20, 'x');
    bytes += "\n" + kReady + "\n";
    EXPECT_EQ(feed(bytes), (std::vector<Call>{kOpened, kStopped, kExit1}));
}

// A string job is passed to the helper, then the shell exits with code 0 and no kStopped is
// reported.
TEST_F(BridgeReaderTest, ApplyUpdateHandsTheJobOverAndQuits) {
    EXPECT_EQ(feed(R"(VELDRA_RPC:{"type":"apply_update","job":"/data/updates/job-7"})" "\n"),
              (std::vector<Call>{{"launch_update_helper", "/data/updates/job-7"}, {"exit_loop", "0"}}));
    EXPECT_TRUE(quitting().load());
}

// A missing job and a numeric job both lead to no launch call.
TEST_F(BridgeReaderTest, ApplyUpdateWithoutAJobIsIgnored) {
    EXPECT_EQ(feed("VELDRA_RPC:{\"type\":\"apply_update\"}\nVELDRA_RPC:{\"type\":\"apply_update\",\"job\":3}\n"),
              (std::vector<Call>{kStopped, kExit1}));
}

// On a failed launch the backend is told through a JSON line with keys in sorted order, stderr
// gets the message and its detail joined by ": ", and reading goes on to the usual end-of-output
// report.
TEST_F(BridgeReaderTest, AFailedUpdateLaunchIsToldToTheBackend) {
    shell.update_result = fail(Error{"Không chạy được bộ cập nhật", {"No such file or directory"}});
    testing::internal::CaptureStderr();
    // The job text with its quotes reaches launch_update_helper unchanged.
    const auto calls = feed(R"(VELDRA_RPC:{"type":"apply_update","job":"job \"7\""})" "\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(calls, (std::vector<Call>{
                         {"launch_update_helper", "job \"7\""},
                         {"write_backend",
                          "{\"error\":\"Không chạy được bộ cập nhật\",\"type\":\"update-error\"}\n"},
                         kStopped,
                         kExit1,
                     }));
    EXPECT_EQ(err, "Update launch failed: Không chạy được bộ cập nhật: No such file or directory\n");
}

// Any other value, including "EN", "en-US", a leading space, null, a number, an array or an
// object, gives the Vietnamese texts.
TEST(TrayTexts, AreEnglishOnlyForExactlyEn) {
    const TrayTexts en = tray_texts(Json("en"), "B");
    EXPECT_EQ(en.open, "Open B");
    EXPECT_EQ(en.data, "Open data folder");
    EXPECT_EQ(en.web, "Open WebUI");
    EXPECT_EQ(en.exit, "Exit");
    for (const Json& other : {Json("EN"), Json("en-US"), Json(" en"), Json(), Json(1), Json::array({"en"}),
                              Json::object({{"en", "en"}})}) {
        const TrayTexts vi = tray_texts(other, "B");
        EXPECT_EQ(vi.open, "Mở B") << other.dump();
        EXPECT_EQ(vi.data, "Mở thư mục dữ liệu");
        EXPECT_EQ(vi.web, "Mở WebUI");
        EXPECT_EQ(vi.exit, "Thoát");
    }
}

// exchange returns the previous value, so the first caller to set the flag can tell it was first.
TEST(Quitting, IsOneFlagForTheProcess) {
    quitting().store(false);
    EXPECT_EQ(&quitting(), &quitting());
    EXPECT_FALSE(quitting().exchange(true));
    EXPECT_TRUE(quitting().load());
    quitting().store(false);
}

// handle_bridge_line acts on one line without any reading, so no end-of-output report follows;
// spaces around the JSON are accepted, and a ready with port 1 and a "/" path opens windows with
// an empty key.
TEST(HandleBridgeLine, ActsOnOneLine) {
    FakeShell shell;
    BackendLink link;
    BridgeReader reader{shell, link, "X"};
    handle_bridge_line(reader, R"(VELDRA_RPC:{"type":"language","language":"en"})");
    handle_bridge_line(reader, R"(VELDRA_RPC: {"type":"ready","url":"http://127.0.0.1:1/"} )");
    EXPECT_EQ(shell.calls(), (std::vector<Call>{{"set_tray_texts", "Open X", "Open data folder", "Open WebUI", "Exit"},
                                                {"open_windows", "http://127.0.0.1:1/", ""}}));
    EXPECT_EQ(link.get(), "http://127.0.0.1:1/");
}

}  // namespace
}  // namespace veldra::desktop
