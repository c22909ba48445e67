// The language watcher writes a bridge line only when "uiLanguage" changes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "backend/core/bridge.hpp"

namespace veldra {
namespace {

using namespace std::chrono_literals;

// Sends this process's standard output into a pipe for the test's lifetime.
class StdoutCapture {
public:
    // Saves the real standard output with dup before dup2 points descriptor 1 at the pipe's write
    // end; in the other order the original output would be lost and could not be put back.
    StdoutCapture() {
        EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
        saved_ = ::dup(STDOUT_FILENO);
        ::dup2(fds_[1], STDOUT_FILENO);
    }
    // Puts standard output back before closing the pipe ends, so writes made after the test go to
    // the real output again.
    ~StdoutCapture() {
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
        ::close(fds_[0]);
        ::close(fds_[1]);
    }
    // The next line written, or none within `timeout`.
    std::optional<std::string> line(std::chrono::milliseconds timeout) {
        // One deadline serves every pass of the loop, so several short polls together still wait
        // no longer than `timeout`.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // A whole line already buffered is returned first, without its line feed; any bytes
            // after it stay in `buffer_` for the next call.
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string out = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return out;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // The time left is worked out again on each pass; once it reaches zero the call gives
            // up with no line.
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fds_[0], POLLIN, 0};
            // A poll that times out or fails goes back round, where the deadline check ends the
            // wait.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            // Reads at most 512 bytes at a time, so a long line is built up over several reads
            // before the search for its line feed succeeds.
            auto n = ::read(fds_[0], buf, sizeof buf);
            if (n > 0) buffer_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    // fds_[0] is the read end the test polls; fds_[1] is the write end that standard output is
    // pointed at.
    int fds_[2]{-1, -1};
    int saved_ = -1;
    std::string buffer_;
};

// Changes the setting under store_mutex because the watcher coroutine runs on another thread at
// the same time.
void set_language(AppState& state, Json value) {
    std::lock_guard lock(state.store_mutex);
    state.store.settings["uiLanguage"] = std::move(value);
}

TEST(WatchUiLanguage, WritesALineOnlyWhenTheLanguageChanges) {
    StdoutCapture out;
    auto state = std::make_shared<AppState>();
    state->store.settings = Json{{"uiLanguage", "vi"}};
    CancellationToken stop;

    // A single-thread io_context run by `runner`; `done` becomes ready when the watcher coroutine
    // returns, which the test expects after `stop` is cancelled.
    asio::io_context io(1);
    auto done = asio::co_spawn(asio::make_strand(io), watch_ui_language(state, stop), asio::use_future);
    std::thread runner([&] { io.run(); });

    EXPECT_EQ(out.line(2s), R"(VELDRA_RPC:{"language":"vi","type":"language"})");
    set_language(*state, "en");
    EXPECT_EQ(out.line(2500ms), R"(VELDRA_RPC:{"language":"en","type":"language"})");
    set_language(*state, "en");
    // Writing the same value again must give no line within 1.5 seconds.
    EXPECT_EQ(out.line(1500ms), std::nullopt);
    // Not text counts as the empty text, which differs from "en".
    set_language(*state, 5);
    EXPECT_EQ(out.line(2500ms), R"(VELDRA_RPC:{"language":"","type":"language"})");

    // Cancelling lets the watcher return; once it has, io.run has no work left and `runner` can be
    // joined.
    stop.cancel();
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
    runner.join();
}

// With a null language no line at all is written, not even the first one.
TEST(WatchUiLanguage, StaysSilentWhileTheLanguageIsEmpty) {
    StdoutCapture out;
    auto state = std::make_shared<AppState>();
    state->store.settings = Json{{"uiLanguage", nullptr}};
    CancellationToken stop;
    asio::io_context io(1);
    auto done = asio::co_spawn(asio::make_strand(io), watch_ui_language(state, stop), asio::use_future);
    std::thread runner([&] { io.run(); });
    EXPECT_EQ(out.line(1500ms), std::nullopt);
    stop.cancel();
    EXPECT_EQ(done.wait_for(2s), std::future_status::ready);
    runner.join();
}

}  // namespace
}  // namespace veldra
