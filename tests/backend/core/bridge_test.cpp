// The shell's lines on standard input: which of them end the backend.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "backend/core/bridge.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;

// Feeds `input` to the listener through a pipe that stays open afterwards;
// true when the listener stopped on its own within `timeout`.
bool stops_on(const std::string& input, std::chrono::milliseconds timeout = 500ms) {
    int fds[2];
    if (::pipe(fds) != 0) return false;
    CancellationToken shutdown;
    auto listener = std::async(std::launch::async, [fd = fds[0], shutdown] { listen_backend_stdin(fd, nullptr, shutdown); });
    std::thread writer([fd = fds[1], &input] {
        std::string_view rest = input;
        while (!rest.empty()) {
            const ssize_t n = ::write(fd, rest.data(), rest.size());
            if (n <= 0) break;
            rest.remove_prefix(static_cast<std::size_t>(n));
        }
    });
    const bool stopped = listener.wait_for(timeout) == std::future_status::ready;
    // End of input lets a listener that is still reading (and the writer) go.
    ::close(fds[1]);
    listener.wait();
    ::close(fds[0]);
    writer.join();
    EXPECT_TRUE(shutdown.is_cancelled());
    return stopped;
}

TEST(ShellLines, OnlyShutdownOrUnreadableTextEndsTheListener) {
    struct Case {
        const char* name;
        std::string input;
        bool stops;
    };
    const std::vector<Case> cases = {
        {"shutdown", "{\"type\":\"shutdown\"}\n", true},
        {"shutdown with CR", "{\"type\":\"shutdown\"}\r\n", true},
        {"after other lines", "not json\n{\"type\":\"update-error\"}\n[]\n{\"type\":\"shutdown\"}\n", true},
        {"not UTF-8", "\xff\n", true},
        {"other lines only", "{\"type\":\"update-error\"}\nhello\n", false},
        {"shutdown without line feed", "{\"type\":\"shutdown\"}", false},
    };
    for (const auto& c : cases) EXPECT_EQ(stops_on(c.input), c.stops) << c.name;
}

TEST(ShellLines, AVeryLongLineCostsLinearTime) {
    // Rescanning the whole buffer on every read would take minutes here.
    const std::string input = std::string(16u << 20, 'x') + "\n{\"type\":\"shutdown\"}\n";
    EXPECT_TRUE(stops_on(input, 10s));
}

}  // namespace
}  // namespace veldra::test
