// The backend under clients that misbehave or push its limits.
#include <gtest/gtest.h>

#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/hanging_connections.hpp"
#include "e2e/harness/http_client.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "backend/process/stray_processes.hpp"
#include "backend/store/library.hpp"
#include "support/standins.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string host_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        names.push_back(it->path().filename().string());
    }
    return names;
}

// The status line and body of the one answer on a raw connection.
struct RawAnswer {
    std::string status_line;
    std::string body;
    int answers = 0;
};

RawAnswer raw_exchange(std::uint16_t port, const std::string& request) {
    RawClient client(port);
    client.send(request);
    const std::string got = client.receive(3s);
    RawAnswer answer;
    answer.status_line = got.substr(0, got.find("\r\n"));
    const auto body = got.find("\r\n\r\n");
    if (body != std::string::npos) answer.body = got.substr(body + 4);
    for (std::size_t at = 0; (at = got.find("HTTP/1.1 ", at)) != std::string::npos; ++at) ++answer.answers;
    return answer;
}

const std::string kUploadHead =
    "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.mp3\"\r\n\r\n";

std::string upload_header(std::uint16_t port, std::uint64_t length) {
    return "POST /api/upload HTTP/1.1\r\nHost: " + host_of(port) +
           "\r\nx-ra-vo: 1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
}

// The storage route hands a by-value lambda to a coroutine; a compiler that
// destroys it twice frees the shared state by the third call.
TEST(Robustness, RepeatedStorageRequestsLeaveTheStateIntact) {
    RunningBackend backend;
    for (int i = 0; i < 3; ++i) ASSERT_EQ(api_get(backend.port, "/api/storage").status, 200) << i;
    EXPECT_EQ(api_get(backend.port, "/api/state").status, 200);
    EXPECT_EQ(backend.stop(), 0) << backend.process->stderr_text();
}

// Whatever ends the WebSocket conversation ends the session at once, even
// while the client keeps its TCP connection open.
TEST(Robustness, EngineDetachesAsSoonAsItsConversationEnds) {
    struct Case {
        const char* name;
        std::string frame;
    };
    const std::vector<Case> cases = {
        {"close", ws_frame(0x88, std::string("\x03\xe8", 2))},
        {"invalid UTF-8", ws_frame(0x81, "\xff\xfe")},
        {"unmasked", ws_frame(0x81, "{}", false)},
        {"reserved bit", ws_frame(0xC1, "{}")},
        {"unknown opcode", ws_frame(0x83, "{}")},
        {"oversized ping", ws_frame(0x89, std::string(126, 'p'))},
    };
    RunningBackend backend;
    WsClient viewer(backend.port);
    ASSERT_TRUE(viewer.next());
    for (const auto& c : cases) {
        RawClient engine(backend.port);
        ASSERT_TRUE(engine.upgrade("key=" + backend.engine_key)) << c.name;
        auto attached = viewer.next_of("state");
        ASSERT_TRUE(attached && (*attached)["engineConnected"] == true) << c.name;

        ASSERT_TRUE(engine.send(c.frame)) << c.name;
        auto detached = viewer.next_of("state", std::chrono::seconds(1));
        ASSERT_TRUE(detached) << c.name;
        EXPECT_EQ((*detached)["engineConnected"], false) << c.name;
        EXPECT_TRUE(engine.closed_by_server(std::chrono::seconds(1))) << c.name;
    }
    // A new engine is welcome again.
    WsClient again(backend.port, "key=" + backend.engine_key);
    EXPECT_EQ((*again.next())["engineConnected"], true);
}

// What shutdown must not do is wait for its clients: for a request's
// header or a send to time out (30 s and 60 s), or for the shell's kill.
// How fast it is, beside a shutdown with nothing open, is shutdown_bench's;
// a busy machine hands out the processor unevenly.
TEST(Robustness, ShutdownEndsEveryConnectionWithoutWaitingForIt) {
    const LargeMediaLibrary library;
    RunningBackend backend({}, [&](const fs::path& home) { ASSERT_TRUE(library.make(home)); });
    HangingConnections hanging(backend.port);
    ASSERT_TRUE(hanging.under_way(backend.home.path()));

    const auto ended_by = std::chrono::steady_clock::now() + 10s;
    backend.process->shutdown();
    for (const auto& [name, client] : hanging.all()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ended_by - std::chrono::steady_clock::now());
        EXPECT_TRUE(client->closed_by_server(std::max(left, 0ms))) << name;
    }
    EXPECT_EQ(backend.process->wait_exit(20s), 0);
    EXPECT_EQ(folder_entries(backend.home / "library" / "uploads"), 0u);
}

TEST(Robustness, DeclaredBodiesBeyondTheLimitAreAnsweredAfterTheGuard) {
    RunningBackend backend;
    const auto port = backend.port;
    const std::string huge = "Content-Length: 1000000000000\r\n";
    struct Case {
        const char* name;
        std::string request;
        const char* status_line;
        const char* body;
    };
    const std::vector<Case> cases = {
        {"foreign host", "POST /api/playback HTTP/1.1\r\nHost: evil.example\r\nx-ra-vo: 1\r\n" + huge + "\r\n",
         "HTTP/1.1 403 Forbidden", ""},
        {"JSON route", "POST /api/playback HTTP/1.1\r\nHost: " + host_of(port) + "\r\nx-ra-vo: 1\r\n" + huge + "\r\n",
         "HTTP/1.1 400 Bad Request", R"({"error":"body limit exceeded"})"},
        {"upload", upload_header(port, 1ull << 40), "HTTP/1.1 400 Bad Request", R"({"error":"body limit exceeded"})"},
    };
    for (const auto& c : cases) {
        const auto answer = raw_exchange(port, c.request);
        EXPECT_EQ(answer.status_line, c.status_line) << c.name;
        EXPECT_EQ(answer.body, c.body) << c.name;
    }
}

TEST(Robustness, RequestFramingAndTargetForms) {
    RunningBackend backend;
    const auto port = backend.port;
    const std::string host = "Host: " + host_of(port) + "\r\n";
    // An absolute-form target is routed by its path.
    auto absolute = raw_exchange(port, "GET http://" + host_of(port) + "/api/state HTTP/1.1\r\n" + host +
                                           "Connection: close\r\n\r\n");
    EXPECT_EQ(absolute.status_line, "HTTP/1.1 200 OK");
    EXPECT_TRUE(parse_json(absolute.body).value_or(Json()).contains("engineConnected")) << absolute.body.substr(0, 100);

    // A body whose extent is unknown is refused, and what follows it is never
    // taken for a request of its own.
    const std::string smuggled = "GET /api/state HTTP/1.1\r\n" + host + "\r\n";
    auto gzip = raw_exchange(port, "POST /api/playback HTTP/1.1\r\n" + host +
                                       "x-ra-vo: 1\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled);
    EXPECT_EQ(gzip.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(gzip.body, R"({"error":"bad Transfer-Encoding"})");
    EXPECT_EQ(gzip.answers, 1);
    auto foreign = raw_exchange(port, "POST /api/playback HTTP/1.1\r\nHost: evil.example\r\nx-ra-vo: 1\r\n"
                                      "Transfer-Encoding: gzip\r\n\r\n");
    EXPECT_EQ(foreign.status_line, "HTTP/1.1 403 Forbidden");
    // Plain chunked bodies still work.
    auto chunked = raw_exchange(port, "POST /api/playback HTTP/1.1\r\n" + host +
                                          "x-ra-vo: 1\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                                          "11\r\n{\"action\":\"play\"}\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_NE(chunked.body.find("Bộ phát chưa sẵn sàng"), std::string::npos) << chunked.body;
}

TEST(Robustness, AnUploadCutByAKillIsSweptAtTheNextStart) {
    AppFolder app;
    TempDir home;
    const auto env = shell_environment(app, home.path());
    const fs::path uploads = home / "library" / "uploads";
    {
        auto backend = BackendProcess::start_backend(app, env);
        auto ready = backend.wait_rpc("ready");
        ASSERT_TRUE(ready) << backend.stderr_text();
        const std::string url = (*ready)["url"];
        const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        RawClient uploader(port);
        ASSERT_TRUE(uploader.send(upload_header(port, 100'000'000) + kUploadHead + std::string(100'000, 'a')));
        ASSERT_TRUE(eventually([&] { return folder_names(uploads).size() == 1; }, 15s));
        ::kill(backend.pid(), SIGKILL);
        backend.wait_exit();
    }
    const auto left = folder_names(uploads);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].starts_with('.') && left[0].ends_with(".partial")) << left[0];

    auto again = BackendProcess::start_backend(app, env);
    ASSERT_TRUE(again.wait_rpc("ready")) << again.stderr_text();
    EXPECT_TRUE(folder_names(uploads).empty());
    again.shutdown();
    EXPECT_EQ(again.wait_exit(), 0);
}

// A downloader stand-in that leaves two sleepers behind (one in a session of
// its own) and then waits; everything it starts carries the data home's
// path as its stray token, but for a third sleeper that leaves its session
// and its environment too, and a fourth, the child of a helper that reads
// as ended while it still goes on.
struct StrayingDownload {
    AppFolder app;
    TempDir home;
    EnvChanges env = shell_environment(app, home.path());
    fs::path runtime = app.root() / "resources" / "runtime";
    std::string token = home.path().string();
    StrayGuard guard{token};
    EscapeeGuard escapee;
    EscapeeGuard helped;
    fs::path pid_file = home / "strays";

    StrayingDownload() {
        install_standins(runtime);
        const fs::path downloader = runtime / platform::executable_name("yt-dlp");
        write_file(downloader, "#!/bin/sh\nexport " + std::string(kStrayVariable) + "='" + token + "'\n" +
                                   leave_escapee_sh(escapee.nonce) + leave_dying_helper_sh(helped.nonce) +
                                   leave_strays_sh(token, pid_file) + "exec sleep 600\n");
        ::chmod(downloader.c_str(), 0755);
    }

    // Starts a download on `backend` and waits until both sleepers run.
    bool start_job(BackendProcess& backend) {
        auto ready = backend.wait_rpc("ready");
        if (!ready) return false;
        const std::string url = (*ready)["url"];
        const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
        auto created =
            api_post(port, "/api/tracks", {{"lrc", "[00:01.00]Một\n"}, {"youtube", "https://youtu.be/abc"}});
        const std::string id = created.json().value("id", "");
        if (api_post(port, "/api/tracks/" + id + "/download").status != 200) return false;
        return eventually(
            [&] {
                const auto pids = pids_in(pid_file);
                return pids.size() == 2 && stray_alive(pids[0], token) && stray_alive(pids[1], token) &&
                       escapees_of(escapee.nonce).size() == 1 && escapees_of(helped.nonce).size() == 1;
            },
            20s);
    }

    bool nothing_left() const {
        return strays_of(token).empty() && escapees_of(escapee.nonce).empty() && escapees_of(helped.nonce).empty();
    }
};

TEST(Robustness, ShutdownEndsWorkerDescendants) {
    StrayingDownload job;
    auto backend = BackendProcess::start_backend(job.app, job.env);
    ASSERT_TRUE(job.start_job(backend)) << backend.stderr_text();
    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);
    EXPECT_EQ(strays_of(job.token), std::vector<pid_t>{});
    EXPECT_EQ(escapees_of(job.escapee.nonce), std::vector<pid_t>{});
    EXPECT_EQ(escapees_of(job.helped.nonce), std::vector<pid_t>{});
}

// Killed mid-job, the backend takes everything its worker started along:
// the run's supervisor ends the run once its backend is gone. The next
// start on the same data home finds nothing left to end.
TEST(Robustness, AKilledBackendsWorkerDescendantsEndWithIt) {
    StrayingDownload job;
    {
        auto backend = BackendProcess::start_backend(job.app, job.env);
        ASSERT_TRUE(job.start_job(backend)) << backend.stderr_text();
        ::kill(backend.pid(), SIGKILL);
        ASSERT_TRUE(backend.wait_exit());
    }
    EXPECT_TRUE(eventually([&] { return job.nothing_left(); }, 10s));

    // The job queued again runs the plain stand-in, which leaves nothing.
    install_standins(job.runtime);
    auto again = BackendProcess::start_backend(job.app, job.env);
    ASSERT_TRUE(again.wait_rpc("ready")) << again.stderr_text();
    EXPECT_TRUE(job.nothing_left());
    again.shutdown();
    EXPECT_EQ(again.wait_exit(), 0);
}

TEST(Robustness, AnEmptyDataHomeIsTheWorkingFolder) {
    TempDir work;
    const fs::path previous = fs::current_path();
    fs::current_path(work.path());
    RunningBackend backend({{"VELDRA_HOME", ""}});
    fs::current_path(previous);
    EXPECT_TRUE(fs::exists(work / "library" / "ra-vo.sqlite"));
    EXPECT_EQ(api_get(backend.port, "/api/state").status, 200);
    EXPECT_EQ(backend.stop(), 0);
}

// CPU time the process has used so far.
std::chrono::milliseconds cpu_time(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stol(field);
    }
    return std::chrono::milliseconds(ticks * 1000 / ::sysconf(_SC_CLK_TCK));
}

TEST(Robustness, OutOfDescriptorsTheServerWaitsInsteadOfSpinning) {
    AppFolder app;
    TempDir home;
    // A low hard limit, so raising the soft one does not help.
    BackendProcess backend("/usr/bin/prlimit", {"--nofile=64:64", app.executable().string(), "--backend"},
                           shell_environment(app, home.path()));
    auto ready = backend.wait_rpc("ready");
    ASSERT_TRUE(ready) << backend.stderr_text();
    const std::string url = (*ready)["url"];
    const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));

    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<RawClient>(port));
    std::this_thread::sleep_for(300ms);
    ASSERT_FALSE(backend.wait_exit(0ms)) << backend.stderr_text();
    const auto before = cpu_time(backend.pid());
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpu_time(backend.pid()) - before, 300ms);
    ASSERT_FALSE(backend.wait_exit(0ms)) << backend.stderr_text();

    // Once connections go, the waiting ones are served.
    idle.resize(20);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(api_get(port, "/api/state").status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);
}

}  // namespace
}  // namespace veldra::test
