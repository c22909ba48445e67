// The local server seen from a client: the guard, the state, the WebSocket.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <fstream>
#include <memory>
#include <thread>

#include "backend/store/library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "support/raw_client.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

// Headers carried by every answer that got past the guard. The content security policy is checked
// by its length only, so a change of text with the same length still passes.
void expect_security_headers(const HttpReply& reply) {
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(reply.header("content-security-policy").size(), 274u);
}

TEST(Server, GuardRefusesForeignRequestsWithAnEmptyBody) {
    RunningBackend backend;
    const auto port = backend.port;
    const std::string host = "127.0.0.1:" + std::to_string(port);
    const std::vector<std::pair<std::string, Headers>> refused = {
        {"GET", {{"Host", "localhost:" + std::to_string(port)}}},
        {"GET", {{"Host", "127.0.0.1:"}}},
        {"GET", {{"Origin", "http://evil.example"}}},
        {"POST", {}},
        {"POST", {{"x-ra-vo", "0"}}},
        {"DELETE", {}},
        {"OPTIONS", {{"Origin", "http://" + host}}},
    };
    for (const auto& [method, headers] : refused) {
        auto reply = http_request(port, method, "/api/state", headers);
        EXPECT_EQ(reply.status, 403) << method;
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("x-content-type-options"), "");
    }
    // The server's own origin passes the guard. An unknown path then gets 404 with an empty body
    // but with the security headers, so those are added only after the guard.
    auto passing = http_request(port, "GET", "/api/nothing-here", {{"Origin", "http://" + host}});
    EXPECT_EQ(passing.status, 404);
    EXPECT_EQ(passing.body, "");
    expect_security_headers(passing);
}

// A request answered before its body is read ends its connection, and the
// answer says so; one whose body was read keeps it.
TEST(Server, AnswersBeforeTheBodySayTheConnectionCloses) {
    RunningBackend backend;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(backend.port) + "\r\n";
    const std::string next = "GET /api/nothing-here HTTP/1.1\r\n" + host + "\r\n";
    struct Case {
        const char* what;
        std::string request;
        std::string_view status;
        bool closes;
    };
    // The guard refuses a POST without x-ra-vo before reading its two bytes. A declared
    // 3000000-byte body is refused before it is read. The DELETE with the header has its two-byte
    // body read before the 404, so only that connection stays open.
    const Case cases[] = {
        {"refused by the guard", "POST /api/playback HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", "403", true},
        {"a body too large", "POST /api/playback HTTP/1.1\r\n" + host + "x-ra-vo: 1\r\nContent-Length: 3000000\r\n\r\n{",
         "400", true},
        {"a body read", "DELETE /api/nothing HTTP/1.1\r\n" + host + "x-ra-vo: 1\r\nContent-Length: 2\r\n\r\n{}", "404",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(backend.port);
        ASSERT_TRUE(client.send(c.request));
        // Reads only up to the end of the answer's head.
        const std::string answer = client.receive(std::chrono::seconds(5), "\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::string(c.status))) << answer;
        const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
        // The leading \r\n makes the match a header at the start of a line, not text inside
        // another header.
        EXPECT_EQ(head.find("\r\nConnection: close") != std::string::npos, c.closes) << head;
        if (c.closes) {
            EXPECT_TRUE(client.closed_by_server(std::chrono::seconds(5)));
        } else {
            // A second request on the same connection proves it was kept open and that the body
            // was consumed rather than taken for a request.
            ASSERT_TRUE(client.send(next));
            EXPECT_TRUE(client.receive(std::chrono::seconds(5), "\r\n\r\n").starts_with("HTTP/1.1 404"));
        }
    }
}

TEST(Server, StateHasItsFifteenKeysAndStatusRoutesAnswer) {
    RunningBackend backend;
    auto state = api_get(backend.port, "/api/state");
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.header("content-type"), "application/json");
    expect_security_headers(state);
    // The state object has exactly fifteen top-level keys, and its storage root is the data home.
    EXPECT_EQ(state.json().size(), 15u);
    EXPECT_EQ(state.json()["storage"]["root"], backend.home.path().string());

    EXPECT_EQ(api_get(backend.port, "/api/ai").json()["status"], "not-installed");
    EXPECT_EQ(api_get(backend.port, "/api/updates").json()["currentVersion"], "0.7.0");
    auto storage = api_get(backend.port, "/api/storage").json();
    EXPECT_EQ(storage["root"], backend.home.path().string());
    EXPECT_GT(storage["total"].get<std::uint64_t>(), 0u);
    // A POST to an unknown path under /api/updates is a 404, not a route error.
    EXPECT_EQ(api_post(backend.port, "/api/updates/whatever").status, 404);
}

TEST(Server, FailuresAnswer400WithTheMessageAndLogIt) {
    RunningBackend backend;
    // Without an engine, playback fails with the not-ready message. Malformed JSON gives the
    // parser's message, and a body of 2,097,152 characters plus its two quotes is refused with
    // 400.
    auto reply = api_post(backend.port, "/api/playback", {{"action", "play"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.body, R"({"error":"Bộ phát chưa sẵn sàng. Mở VELDRA.exe."})");
    expect_security_headers(reply);

    auto bad_json = http_request(backend.port, "POST", "/api/playback", {{"x-ra-vo", "1"}}, "{");
    EXPECT_EQ(bad_json.status, 400);
    EXPECT_TRUE(bad_json.json()["error"].get<std::string>().starts_with("parse error")) << bad_json.body;

    auto too_big = http_request(backend.port, "POST", "/api/playback", {{"x-ra-vo", "1"}},
                                "\"" + std::string(2'097'152, 'x') + "\"");
    EXPECT_EQ(too_big.status, 400);

    // Stderr is complete only after stop. The failure is logged with the "Request failed: "
    // prefix.
    ASSERT_EQ(backend.stop(), 0);
    EXPECT_NE(backend.process->stderr_text().find("Request failed: Bộ phát chưa sẵn sàng. Mở VELDRA.exe.\n"),
              std::string::npos);
}

// The library's files the process `pid` holds open.
std::size_t library_descriptors(int pid) {
    // Counts the /proc fd links whose target file name begins with the store's file name, so
    // companion files named after the store count too. A link that cannot be read gives an empty
    // name and is not counted.
    std::size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_error;
        if (std::filesystem::read_symlink(entry.path(), link_error).filename().string().starts_with("ra-vo.sqlite")) {
            ++count;
        }
    }
    return count;
}

// Resident memory in KiB, read from the VmRSS line of /proc status, or -1 when the line is
// missing.
long resident_kib(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// Clients that ask for the state and never read it: every answer shares one
// reading of the library, so they hold neither its connections nor a copy of
// the answer each, and the library's files are as before once they go.
TEST(Server, StateClientsThatNeverReadHoldNoLibraryNorACopyEach) {
    TempDir home;
    std::filesystem::create_directories(home / "library");
    {
        auto db = open_library_store(home / "library");
        ASSERT_TRUE(db);
        // 800 tracks of 60 cues, each with 120 characters of text, make a state answer of several
        // megabytes. The check below requires more than 6000 KiB.
        const Json cues(JsonList(60, Json{{"id", "1"}, {"state", "present"}, {"text", std::string(120, 'x')}, {"time", 1.5}}));
        // One commit for the library, not two a track: each waits on the disk.
        ASSERT_TRUE(with_immediate_transaction(*db, [&]() -> Status {
            for (int i = 0; i < 800; ++i) {
                VD_TRY(save_track(*db, Json{{"id", "t" + std::to_string(i)}, {"title", "song"}, {"cues", cues}}));
            }
            return {};
        }));
    }
    RunningBackend backend({{"VELDRA_HOME", home.path().string()}});
    const int pid = backend.process->pid();
    const auto whole = api_get(backend.port, "/api/state");
    ASSERT_EQ(whole.status, 200);
    // A large answer makes the memory bound below stand out from ordinary growth.
    const long answer_kib = static_cast<long>(whole.body.size() / 1024);
    ASSERT_GT(answer_kib, 6000);
    constexpr int kClients = 24;
    // As many read whole side by side first, so the threads that serve them
    // have run once before memory is measured.
    {
        std::vector<std::thread> readers;
        for (int i = 0; i < kClients; ++i) {
            readers.emplace_back([&] { EXPECT_EQ(api_get(backend.port, "/api/state").body, whole.body); });
        }
        for (auto& reader : readers) reader.join();
    }
    // The baseline for store descriptors, taken after the serving threads have already run.
    const auto idle_descriptors = library_descriptors(pid);

    // GET answers, then viewers' first state messages, each left unread.
    for (const bool viewers : {false, true}) {
        SCOPED_TRACE(viewers ? "viewers" : "GET /api/state");
        const long idle_kib = resident_kib(pid);
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < kClients; ++i) {
            auto client = std::make_unique<RawClient>(backend.port);
            // A 4096-byte receive window keeps the kernel from absorbing the answer, so the rest
            // must wait inside the server.
            const int window = 4096;
            ASSERT_EQ(::setsockopt(client->fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
            if (viewers) {
                // An upgrade with no key makes a viewer, whose first message is the full state.
                ASSERT_TRUE(client->upgrade(""));
            } else {
                ASSERT_TRUE(client->send("GET /api/state HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
            }
            clients.push_back(std::move(client));
        }
        // Every answer has begun: its first bytes wait to be read.
        const auto all_begun = [&] {
            char byte;
            for (const auto& client : clients) {
                // MSG_PEEK with MSG_DONTWAIT looks at one byte without consuming it and without
                // blocking.
                if (::recv(client->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return false;
            }
            return true;
        };
        ASSERT_TRUE(eventually(all_begun, std::chrono::seconds(60)));
        // Unread answers hold no extra store connections.
        EXPECT_LE(library_descriptors(pid), idle_descriptors);
        // A copy each would be kClients answers; what else grows is what the
        // requests allocated in passing, which a sanitizer's build keeps a while.
        EXPECT_LT(resident_kib(pid) - idle_kib, kClients / 3 * answer_kib);
        // Meanwhile another client gets the same answer whole.
        EXPECT_EQ(api_get(backend.port, "/api/state").body, whole.body);

        // Dropping the clients must bring the store descriptors back to the baseline.
        clients.clear();
        EXPECT_TRUE(eventually([&] { return library_descriptors(pid) <= idle_descriptors; }));
    }
}

TEST(WebSocket, ViewersGetTheStateAndEveryBroadcast) {
    RunningBackend backend;
    WsClient viewer(backend.port);
    auto first = viewer.next();
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)["type"], "state");
    // A plain viewer's first message is a state message with no engine attached.
    EXPECT_EQ((*first)["engineConnected"], false);

    // A changing request that no route serves still shows the state.
    EXPECT_EQ(http_request(backend.port, "DELETE", "/api/nothing", {{"x-ra-vo", "1"}}).status, 404);
    // The 404 still triggers a state broadcast to viewers.
    EXPECT_TRUE(viewer.next_of("state"));

    // A wrong key connects as a viewer, not as the engine. After it sends an "ended" text, the
    // server still answers the first viewer's ping.
    WsClient wrong_key(backend.port, "key=nope");
    EXPECT_EQ((*wrong_key.next())["engineConnected"], false);
    wrong_key.send_text(R"({"type":"ended"})");
    EXPECT_TRUE(viewer.ping_pong("hello"));
}

TEST(WebSocket, OneEngineAtATime) {
    RunningBackend backend;
    WsClient viewer(backend.port);
    ASSERT_TRUE(viewer.next());
    {
        WsClient engine(backend.port, "key=" + backend.engine_key);
        auto first = engine.next();
        ASSERT_TRUE(first);
        EXPECT_EQ((*first)["engineConnected"], true);
        auto seen = viewer.next_of("state");
        ASSERT_TRUE(seen);
        EXPECT_EQ((*seen)["engineConnected"], true);

        // While one engine is attached, a second with the right key is refused with 409, and the
        // first still answers pings.
        EXPECT_EQ(ws_refusal_status(backend.port, "key=" + backend.engine_key), 409);
        EXPECT_TRUE(engine.ping_pong("still here"));

        // Texts up to 8000 bytes are events; longer ones are ignored; beyond 8192 the session ends.
        engine.send_text(R"({"type":"tick","id":null,"pad":")" + std::string(8000 - 34, 'x') + "\"}");
        EXPECT_TRUE(engine.next_of("clock"));
        engine.send_text(R"({"type":"tick","id":null,"pad":")" + std::string(8001 - 34, 'x') + "\"}");
        EXPECT_FALSE(engine.next_of("clock", std::chrono::milliseconds(500)));
        engine.send_text(std::string(8193, ' '));
        EXPECT_TRUE(engine.closed_by_server());
    }
    // After the engine leaves, viewers see it detached and playback paused.
    auto detached = viewer.next_of("state");
    ASSERT_TRUE(detached);
    EXPECT_EQ((*detached)["engineConnected"], false);
    EXPECT_EQ((*detached)["playback"]["paused"], true);

    // The engine page may come back.
    WsClient again(backend.port, "key=" + backend.engine_key);
    EXPECT_EQ((*again.next())["engineConnected"], true);
}

TEST(WebSocket, ShutdownEndsEverySession) {
    RunningBackend backend;
    WsClient viewer(backend.port);
    WsClient engine(backend.port, "key=" + backend.engine_key);
    ASSERT_TRUE(viewer.next());
    ASSERT_TRUE(engine.next());
    // Shutdown must close both sessions itself and exit with 0 within 2 s.
    backend.process->shutdown();
    EXPECT_TRUE(viewer.closed_by_server());
    EXPECT_TRUE(engine.closed_by_server());
    EXPECT_EQ(backend.process->wait_exit(std::chrono::seconds(2)), 0);
}

}  // namespace
}  // namespace veldra::test
