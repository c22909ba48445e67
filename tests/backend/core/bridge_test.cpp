// The shell's lines on standard input: which of them end the backend.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/core/bridge.hpp"
#include "backend/updates/update_controller.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;

// Sent after the input once the listener has read all of it: ends a line the
// input left open with text that makes it no shutdown, then an "update-error"
// line that a listener still going puts into the update status.
constexpr std::string_view kProbe = "x\n{\"error\":\"probe\",\"type\":\"update-error\"}\n";

// Long enough for any machine; only a listener that hangs takes it.
constexpr auto kHang = 30s;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Whether the listener stops on `input` itself: fed through a pipe that
// stays open, then the probe, it either stops or reads the probe.
bool stops_on(const std::string& input) {
    TempDir dir;
    auto updates = new_update_controller(dir / "app", dir.path());
    int fds[2];
    if (::pipe(fds) != 0) return false;
    CancellationToken shutdown;
    auto listener =
        std::async(std::launch::async, [fd = fds[0], updates, shutdown] { listen_backend_stdin(fd, updates, shutdown); });
    // The writer owns the write end: it holds it open until released, then
    // closes it, and the end of input lets a listener still reading go.
    std::promise<void> release;
    std::thread writer([fd = fds[1], &input, released = release.get_future()] {
        // A listener that stopped leaves writes to a pipe nobody reads: an
        // error here, not the end of the test program.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        write_all(fd, input);
        // The probe goes in a read of its own, so a listener that acts on a
        // line before its line feed has done so by then.
        int unread = 0;
        while (::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 &&
               released.wait_for(1ms) != std::future_status::ready) {
        }
        write_all(fd, kProbe);
        released.wait();
        ::close(fd);
    });
    const auto probed = [&] { return updates->update_status_snapshot().value("error", Json()) == "probe"; };
    const bool ended = eventually(
        [&] { return probed() || listener.wait_for(0s) == std::future_status::ready; }, kHang);
    const bool stopped = ended && !probed();
    EXPECT_TRUE(ended) << "the listener neither stopped nor read on";
    release.set_value();
    listener.wait();
    // Once nothing reads, a writer still writing fails and ends.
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
        // Longer than any read, and than the whole pipe.
        {"a line of many megabytes", std::string(16u << 20, 'x') + "\n", false},
        {"shutdown after a line of many megabytes", std::string(16u << 20, 'x') + "\n{\"type\":\"shutdown\"}\n", true},
    };
    for (const auto& c : cases) EXPECT_EQ(stops_on(c.input), c.stops) << c.name;
}

}  // namespace
}  // namespace veldra::test
