#pragma once
// Starts the real executable from a copy of the application folder, the way
// the desktop shell does, and talks to it over its standard streams.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/util/json.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

using namespace std::chrono_literals;

// A private copy of the assembled application folder.
class AppFolder {
public:
    AppFolder();
    // A copy of another build's assembled folder, for benchmarks that run
    // two builds side by side.
    explicit AppFolder(const std::filesystem::path& source);
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path executable() const { return root_ / "VELDARIS"; }
    // SHA-256 of the copy's manifest: the app hash the shell hands over.
    std::string app_hash() const;

private:
    TempDir dir_;
    std::filesystem::path root_;
};

// Environment for a child: unset when the value is none.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The environment the shell gives its backend, with a data home in `home`.
EnvChanges shell_environment(const AppFolder& app, const std::filesystem::path& home);

class BackendProcess {
public:
    BackendProcess(const std::filesystem::path& executable, const std::vector<std::string>& args,
                   const EnvChanges& env);
    ~BackendProcess();
    BackendProcess(const BackendProcess&) = delete;
    BackendProcess& operator=(const BackendProcess&) = delete;

    static BackendProcess start_backend(const AppFolder& app, const EnvChanges& env) {
        return BackendProcess(app.executable(), {"--backend"}, env);
    }
    BackendProcess(BackendProcess&&) noexcept;

    // The next line of standard output, without its line feed.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
    // Reads bridge lines until one of `type` arrives; other lines are kept.
    std::optional<Json> wait_rpc(const std::string& type, std::chrono::milliseconds timeout = 10s);
    // Every bridge message read so far, in order.
    const std::vector<Json>& rpc_messages() const { return rpc_; }
    const std::vector<std::string>& stdout_lines() const { return lines_; }

    void write_stdin(const std::string& text);
    void close_stdin();
    // Sends {"type":"shutdown"}.
    void shutdown() { write_stdin("{\"type\":\"shutdown\"}\n"); }

    // Exit code, or none when the process is still running after `timeout`.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
    // Everything written to standard error so far (all of it once exited).
    const std::string& stderr_text();
    // The rest of standard output after exit.
    std::string remaining_stdout();

    int pid() const { return pid_; }
    // The process's peak resident memory, known once it has exited.
    long peak_rss_kb() const { return peak_rss_kb_; }

private:
    // Reads what is available on stdout/stderr, waiting at most `timeout`.
    bool pump(std::chrono::milliseconds timeout);
    void record_line(const std::string& line);

    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    int stderr_fd_ = -1;
    std::optional<int> exit_code_;
    long peak_rss_kb_ = 0;
    std::string out_buffer_;
    std::string err_buffer_;
    std::vector<std::string> lines_;
    std::size_t lines_taken_ = 0;
    std::vector<Json> rpc_;
};

// A backend started and ready, stopped with a shutdown line at the end.
struct RunningBackend {
    AppFolder app;
    TempDir home;
    std::optional<BackendProcess> process;
    std::uint16_t port = 0;
    std::string engine_key;

    // `prepare` may fill the data home before the backend starts.
    explicit RunningBackend(const EnvChanges& extra = {},
                            const std::function<void(const std::filesystem::path& home)>& prepare = {});
    ~RunningBackend();
    // Stops it now; the exit code.
    std::optional<int> stop();
};

}  // namespace veldra::test
