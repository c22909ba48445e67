/*
 * Runs the backend executable as a child process with piped standard streams and gathers its
 * output for the tests. AppFolder gives each test a private copy of the application folder,
 * shell_environment and child_environment build the child's variables, and BackendProcess forks
 * and execs it. Output reaches the test only through pump, which read_line, wait_rpc, wait_exit
 * and stderr_text call: stdout is split into lines, and lines with the bridge prefix are also
 * parsed as JSON messages, while stderr is kept as raw text. RunningBackend starts the process,
 * waits for the ready message to learn the port and engine key, and sends a shutdown line when
 * stopped.
 */
#include "e2e/harness/backend_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include "backend/util/hash.hpp"

extern char** environ;

namespace veldra::test {

namespace fs = std::filesystem;

// Uses the assembled application folder whose path is fixed at build time by VELDRA_APP_DIR.
AppFolder::AppFolder() : AppFolder(fs::path(VELDRA_APP_DIR)) {}

// root_ is built from dir_, which works because dir_ is declared first and so exists first; a
// source without the VELDARIS executable makes construction throw.
AppFolder::AppFolder(const fs::path& source) : root_(dir_.path() / "app") {
    if (!fs::exists(source / "VELDARIS")) throw std::runtime_error("no application folder at " + source.string());
    fs::create_directories(root_);
    for (const auto& entry : fs::directory_iterator(source)) {
        const auto target = root_ / entry.path().filename();
        // The executable is large and never written by a test: link it when we can.
        std::error_code ec;
        // If the hard link fails, for example across file systems, ec holds the error and the next
        // line falls back to a full copy; every other entry is copied recursively.
        if (entry.path().filename() == "VELDARIS") fs::create_hard_link(entry.path(), target, ec);
        if (entry.path().filename() != "VELDARIS" || ec) fs::copy(entry.path(), target, fs::copy_options::recursive);
    }
}

// Hashes the copy's manifest, so a test that edits the copied manifest changes the hash the
// backend receives.
std::string AppFolder::app_hash() const {
    return sha256_hex(read_file(root_ / "resources" / "app.manifest.json"));
}

// The tests never rely on a fixed port: RunningBackend reads the real one from the ready message.
EnvChanges shell_environment(const AppFolder& app, const fs::path& home) {
    return {
        {"VELDRA_APP_ROOT", app.root().string()},
        {"VELDRA_NATIVE_BRIDGE", "stdio"},
        {"VELDRA_VERSION", "0.7.0"},
        {"VELDRA_APP_HASH", app.app_hash()},
        {"VELDRA_HOME", home.string()},
        {"RAVO_PORT", "0"},
        {"VELDRA_DISABLE_UPDATE_CHECK", "1"},
    };
}

namespace {

// A write to a pipe or connection the backend closed is an error for the
// test to see, not the end of the test program.
const bool ignore_sigpipe = [] {
    // Runs once during static initialisation; with SIGPIPE ignored such writes fail with EPIPE,
    // which write_stdin treats as the end of input.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

// Starts from the test program's own environment, sorted by name in a map; an entry without '=' is
// skipped.
std::vector<std::string> child_environment(const EnvChanges& changes) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string::npos) continue;
        std::string name = entry.substr(0, eq);
        // The child's bridge settings come only from the test.
        if (name.starts_with("VELDRA_") || name.starts_with("RAVO_")) continue;
        env[name] = entry.substr(eq + 1);
    }
    // Changes apply last: a value overrides, and none removes the variable even when it was
    // inherited.
    for (const auto& [name, value] : changes) {
        if (value) env[name] = *value;
        else env.erase(name);
    }
    std::vector<std::string> out;
    for (const auto& [name, value] : env) out.push_back(name + "=" + value);
    return out;
}

// O_CLOEXEC keeps every pipe end out of the exec'd program; dup2 onto 0, 1 and 2 makes copies
// without that flag, so only the three standard streams survive execve.
void make_pipe(int fds[2]) {
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
}

}  // namespace

BackendProcess::BackendProcess(const fs::path& executable, const std::vector<std::string>& args,
                               const EnvChanges& env) {
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    // argv and envp are built before fork so the child only calls dup2, execve and _exit; the char
    // pointers point into argv_text and env_text, which must outlive execve.
    std::vector<std::string> argv_text{executable.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = child_environment(env);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child the pipe ends become standard input, output and error; if execve returns,
    // _exit(127) ends the child without running the parent's destructors or flushing its buffers.
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above, so reads here see end of file once the child exits;
    // the parent keeps only these three ends.
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    stderr_fd_ = err[0];
}

// Leaves the moved-from object with -1 pid and descriptors, so its destructor neither kills the
// child nor closes anything.
BackendProcess::BackendProcess(BackendProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      exit_code_(other.exit_code_),
      out_buffer_(std::move(other.out_buffer_)),
      err_buffer_(std::move(other.err_buffer_)),
      lines_(std::move(other.lines_)),
      lines_taken_(other.lines_taken_),
      rpc_(std::move(other.rpc_)) {}

// A child with no recorded exit code is killed and reaped, so a test that fails early leaves no
// process behind.
BackendProcess::~BackendProcess() {
    if (pid_ > 0 && !exit_code_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : {stdin_fd_, stdout_fd_, stderr_fd_}) {
        if (fd >= 0) ::close(fd);
    }
}

// Every stdout line is kept; a line starting with VELDRA_RPC: also has the text after that
// 11-character prefix parsed as JSON, and a line that does not parse stays only as text.
void BackendProcess::record_line(const std::string& line) {
    lines_.push_back(line);
    if (line.starts_with("VELDRA_RPC:")) {
        auto parsed = parse_json(std::string_view(line).substr(11));
        if (parsed) rpc_.push_back(*parsed);
    }
}

// Returns true when any bytes were read. poll ignores a descriptor already set to -1, so once one
// stream ends the other is still read; with both at -1 the call only waits out the timeout.
bool BackendProcess::pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {stderr_fd_, POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(timeout.count()));
    if (n <= 0) return false;
    bool got = false;
    char buf[4096];
    for (int i = 0; i < 2; ++i) {
        // On hang-up without data read returns 0, which is how end of stream is detected and the
        // descriptor closed and marked -1.
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
        if (r <= 0) {
            ::close(fds[i].fd);
            (i == 0 ? stdout_fd_ : stderr_fd_) = -1;
            continue;
        }
        got = true;
        if (i == 1) {
            err_buffer_.append(buf, static_cast<std::size_t>(r));
            continue;
        }
        out_buffer_.append(buf, static_cast<std::size_t>(r));
        // Splits out every complete line; a partial line stays in out_buffer_ until its line feed
        // arrives, e.g. "ab\ncd" records "ab" and keeps "cd".
        for (std::size_t nl; (nl = out_buffer_.find('\n')) != std::string::npos;) {
            record_line(out_buffer_.substr(0, nl));
            out_buffer_.erase(0, nl + 1);
        }
    }
    return got;
}

// Hands out lines in order through the lines_taken_ cursor, so lines gathered while waiting for
// something else are not lost; none on timeout or when both streams have ended.
std::optional<std::string> BackendProcess::read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (lines_taken_ >= lines_.size()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (stdout_fd_ < 0 && stderr_fd_ < 0)) return std::nullopt;
        pump(left);
    }
    return lines_[lines_taken_++];
}

// seen restarts at 0 on every call, so the search covers all messages received so far: asking
// twice for one type returns the same first match.
std::optional<Json> BackendProcess::wait_rpc(const std::string& type, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t seen = 0;;) {
        for (; seen < rpc_.size(); ++seen) {
            const auto& m = rpc_[seen];
            if (m.is_object() && m.value("type", "") == type) return m;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || (stdout_fd_ < 0 && stderr_fd_ < 0)) return std::nullopt;
        pump(left);
    }
}

// Loops because write may take only part of the text; it stops silently on an error such as EPIPE
// after the child closed its input.
void BackendProcess::write_stdin(const std::string& text) {
    if (stdin_fd_ < 0) return;
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(stdin_fd_, p, left);
        if (n <= 0) return;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void BackendProcess::close_stdin() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
}

// Polls with WNOHANG and pumps output between polls, so a child blocked on a full pipe can keep
// writing and reach its exit; once stored, the code is returned without waiting.
std::optional<int> BackendProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        rusage usage{};
        pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
        if (r == pid_) {
            peak_rss_kb_ = usage.ru_maxrss;
            // A death by signal maps to 128 plus the signal number, e.g. SIGKILL (9) gives 137.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Collect whatever the process wrote before it ended.
            while ((stdout_fd_ >= 0 || stderr_fd_ >= 0) && pump(200ms)) {
            }
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // When no output arrived the loop sleeps 5 ms so it does not spin.
        if (!pump(10ms)) ::usleep(5000);
    }
}

// pump with 0 ms drains only what is already available, and it also moves stdout into lines as it
// goes.
const std::string& BackendProcess::stderr_text() {
    while (stderr_fd_ >= 0 && pump(0ms)) {
    }
    return err_buffer_;
}

// Marks all unread lines as taken and appends any trailing text that had no line feed yet.
std::string BackendProcess::remaining_stdout() {
    std::string out;
    for (; lines_taken_ < lines_.size(); ++lines_taken_) out += lines_[lines_taken_] + "\n";
    return out + out_buffer_;
}

// prepare runs before the environment is built and the process starts; extra is merged over the
// shell environment, so a value replaces a default and none removes it.
RunningBackend::RunningBackend(const EnvChanges& extra,
                               const std::function<void(const std::filesystem::path& home)>& prepare) {
    if (prepare) prepare(home.path());
    auto env = shell_environment(app, home.path());
    for (const auto& [name, value] : extra) env[name] = value;
    process.emplace(BackendProcess::start_backend(app, env));
    // Throws with the child's standard error when no ready message arrives within the default 10
    // seconds.
    auto ready = process->wait_rpc("ready");
    if (!ready) throw std::runtime_error("backend did not start: " + process->stderr_text());
    const auto url = ready->at("url").get<std::string>();
    port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
    engine_key = ready->at("engineKey").get<std::string>();
}

RunningBackend::~RunningBackend() { stop(); }

// Returns the code at once if the process already exited, otherwise sends the shutdown line and
// waits up to 10 seconds; none means it is still running, and the BackendProcess destructor will
// then kill it.
std::optional<int> RunningBackend::stop() {
    if (!process) return std::nullopt;
    if (auto code = process->wait_exit(std::chrono::milliseconds(0))) return code;
    process->shutdown();
    return process->wait_exit();
}

}  // namespace veldra::test
