#pragma once
// Pages that report to the test: a shipped page changed in an application
// copy, and the loopback listener the page reports to.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/harness/backend_process.hpp"

namespace veldra::test {

// Replaces a shipped file in an application copy and keeps the install check
// satisfied, as a release with that file would.
void replace_shipped_file(const AppFolder& app, const std::string& relative, const std::string& content);

// Inserts `script` before the page's closing body tag.
std::string with_script(std::string page, const std::string& script);

// The environment of one desktop program run on the test display: its own
// data home, port and runtime folder (so runs never see one another as a
// running copy), reports on standard error instead of dialogs.
EnvChanges desktop_environment(const std::filesystem::path& home, std::uint16_t port,
                               const std::filesystem::path& runtime);

// A loopback port free at the time of asking.
std::uint16_t free_port();

// A loopback listener that answers every request with 204 and keeps each
// request line with its arrival time: pages report to it, and a site they
// must never reach is one.
class RequestLog {
public:
    struct Request {
        std::chrono::steady_clock::time_point at;
        std::string line;  // empty for a connection that sent no request
    };

    RequestLog();
    ~RequestLog();
    RequestLog(const RequestLog&) = delete;
    RequestLog& operator=(const RequestLog&) = delete;

    std::uint16_t port() const { return port_; }
    std::vector<Request> requests();
    std::vector<std::string> lines();
    std::size_t connections();
    void clear();
    // The first request whose line holds `text`, waiting at most `timeout`.
    std::optional<Request> wait_for(std::string_view text, std::chrono::milliseconds timeout);

private:
    void serve();

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Request> requests_;
    std::thread thread_;
};

}  // namespace veldra::test
