// Connections that never finish their request, and the server's stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include "backend/api/router.hpp"
#include "backend/api/test_server.hpp"
#include "backend/core/app_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kRequest = "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

class Connections : public ::testing::Test {
protected:
    Connections() {
        site_->root = dir_ / "root";
        site_->media = dir_ / "media";
        site_->library = dir_ / "library";
        fs::create_directories(site_->root);
        fs::create_directories(site_->media);
        std::ofstream(site_->root / "a.txt") << "hello";
    }

    void start(ServerOptions options, HttpHandler handler = {}) {
        server_ = std::make_unique<TestServer>(handler ? std::move(handler) : site_handler(site_), options);
    }
    std::uint16_t port() const { return server_->port(); }

    TempDir dir_;
    std::shared_ptr<Site> site_ = std::make_shared<Site>();
    std::unique_ptr<TestServer> server_;
};

TEST_F(Connections, NoCompleteHeaderInTimeEndsTheConnection) {
    start({.header_timeout = 1s});
    RawClient silent(port());
    RawClient partial(port());
    ASSERT_TRUE(partial.send("GET /a.txt HTTP/1.1\r\nHost: 127"));
    RawClient kept_alive(port());
    ASSERT_TRUE(kept_alive.send(kRequest));
    EXPECT_NE(kept_alive.receive(2s, "hello").find("200 OK"), std::string::npos);

    // A header that arrives in pieces, but in time, is answered.
    RawClient slow(port());
    ASSERT_TRUE(slow.send(kRequest.substr(0, 10)));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(slow.send(kRequest.substr(10)));
    EXPECT_NE(slow.receive(2s, "hello").find("200 OK"), std::string::npos);

    for (RawClient* client : {&silent, &partial, &kept_alive, &slow}) EXPECT_TRUE(client->closed_by_server(5s));
}

// The header's time limit holds for a body too, between one piece and the
// next: a body that keeps coming may take longer in all.
TEST_F(Connections, ABodyThatStopsArrivingEndsItsRequest) {
    start({.header_timeout = 1s});
    const std::string body = multipart_body("b", {{"f", "a.mp3", std::string(40000, 'a')}});
    const auto head = [](std::size_t length) {
        return "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
               "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    };
    RawClient stalled(port());
    ASSERT_TRUE(stalled.send(head(body.size()) + body.substr(0, 1000)));

    RawClient steady(port());
    ASSERT_TRUE(steady.send(head(body.size())));
    constexpr std::size_t kPieces = 10;
    const std::size_t piece = body.size() / kPieces + 1;
    for (std::size_t at = 0; at < body.size(); at += piece) {
        std::this_thread::sleep_for(200ms);
        ASSERT_TRUE(steady.send(std::string_view(body).substr(at, piece)));
    }
    const std::string stored = steady.receive(5s, "}");
    EXPECT_TRUE(stored.starts_with("HTTP/1.1 200 OK")) << stored;

    EXPECT_TRUE(stalled.closed_by_server(5s));
    EXPECT_EQ(stored_uploads(site_->library).size(), 1u);
    std::lock_guard lock(site_->mutex);
    EXPECT_EQ(site_->upload_errors.size(), 1u);
}

// When a request's body is left unread the connection ends after the answer,
// and the answer says so, so the client does not send on it again.
TEST_F(Connections, AnAnswerBeforeTheBodyIsReadSaysTheConnectionCloses) {
    site_->upload_limit = 10;
    start({});
    const auto upload = [](std::size_t size) {
        const std::string body = multipart_body("b", {{"f", "a.mp3", std::string(size, 'a')}});
        return "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    struct Case {
        const char* what;
        std::string request;
        std::string_view status;
        bool closes;
    };
    const Case cases[] = {
        {"no body", std::string(kRequest), "200", false},
        {"a body nobody reads", "POST /other HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", "404",
         true},
        {"a file asked for with a body", "GET /a.txt HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello",
         "200", true},
        {"an upload stored", upload(5), "200", false},
        {"an upload refused half-way", upload(300000), "400", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RawClient client(port());
        ASSERT_TRUE(client.send(c.request));
        const std::string answer = client.receive(2s, "\r\n\r\n");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + std::string(c.status))) << answer;
        const std::string head = answer.substr(0, answer.find("\r\n\r\n"));
        EXPECT_EQ(head.find("\r\nConnection: close") != std::string::npos, c.closes) << head;
        if (c.closes) {
            EXPECT_TRUE(client.closed_by_server(5s));
        } else {
            ASSERT_TRUE(client.send(kRequest));
            EXPECT_NE(client.receive(2s, "hello").find("200 OK"), std::string::npos);
        }
    }
}

TEST_F(Connections, StopEndsBusyConnectionsAfterAShortGrace) {
    start({.stop_grace = 200ms});
    // A large answer the client does not read.
    {
        std::ofstream big(site_->media / "big.mp4");
        big.seekp((256 << 20) - 1);
        big.put('x');
    }
    RawClient reader(port());
    ASSERT_TRUE(reader.send("GET /media/big.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // An upload whose body stopped arriving.
    RawClient uploader(port());
    ASSERT_TRUE(uploader.send(
        "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: 100000000\r\n\r\n--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.mp3\"\r\n\r\n" +
        std::string(100000, 'a')));
    RawClient idle(port());
    ASSERT_TRUE(eventually([&] { return stored_uploads(site_->library).size() == 1; }));

    const auto start = std::chrono::steady_clock::now();
    server_.reset();
    // A stop that let them run on would end them only at their limits, the
    // upload's 30 s and the reader's 60 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(reader.closed_by_server(10s));
    EXPECT_TRUE(uploader.closed_by_server(10s));
    EXPECT_TRUE(idle.closed_by_server(10s));
    EXPECT_TRUE(stored_uploads(site_->library).empty());
}

// How many of the process's descriptors are sockets.
std::size_t open_sockets() {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string().starts_with("socket:")) ++count;
    }
    return count;
}

// Whether one of the process's descriptors is `file`.
bool file_open(const fs::path& file) {
    const fs::path wanted = fs::canonical(file);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == wanted) return true;
    }
    return false;
}

// Keeps the client's receive buffer small, so what the server sends waits on
// the client's pace in the server's send buffer.
void pin_small_window(int fd) {
    const int window = 64 << 10;
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
}

// Reads for `how_long` at 160 KiB a second, appending what arrives; false
// once the server ends the connection. The client's kernel acknowledges each
// 64 KiB or so taken, a fraction of a second apart, while the server's socket
// turns writable again only once a third of its send buffer (megabytes) has
// drained: longer than the limits below.
bool trickle(int fd, std::string& got, std::chrono::milliseconds how_long) {
    char piece[32 << 10];
    for (const auto until = std::chrono::steady_clock::now() + how_long; std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) return false;
        const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
        if (n <= 0) return false;
        got.append(piece, static_cast<std::size_t>(n));
    }
    return true;
}

// A client that stops reading an answer holds its connection only for as long
// as the send limit, however the answer is sent: once nothing has gone out for
// that long, the connection ends and its descriptors (the file's among them)
// are let go of. Each answer is larger than what the kernel buffers between
// the two ends can hold.
TEST_F(Connections, AClientThatStopsReadingIsEndedAfterTheSendLimit) {
    constexpr std::size_t kLarge = 32 << 20;
    {
        std::ofstream big(site_->media / "big.mp4");
        big.seekp((256 << 20) - 1);
        big.put('x');
    }
    auto files = site_handler(site_);
    start({.send_timeout = 1s}, [files](HttpExchange& exchange) -> asio::awaitable<HttpAnswer> {
        const auto& header = exchange.header();
        if (header.target() == "/text") {
            co_return json_text_response(http::status::ok, std::string(kLarge, 'a'), header.version(),
                                         exchange.keep_alive());
        }
        if (header.target() == "/pieces") {
            struct Owned : TextPieces {
                std::string text = std::string(kLarge, 'b');
            };
            auto owned = std::make_shared<Owned>();
            for (std::size_t at = 0; at < kLarge; at += 1 << 20) {
                owned->pieces.push_back(std::string_view(owned->text).substr(at, 1 << 20));
            }
            owned->size = kLarge;
            co_return json_pieces_response(exchange, http::status::ok, std::move(owned));
        }
        co_return co_await files(exchange);
    });
    const auto media_open = [&] { return file_open(site_->media / "big.mp4"); };
    for (const std::string target : {"/media/big.mp4", "/text", "/pieces"}) {
        SCOPED_TRACE(target);
        const bool media = target.starts_with("/media/");
        const std::size_t before = open_sockets();
        RawClient client(port());
        ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // The client's socket and the server's, and the file being sent.
        ASSERT_TRUE(eventually([&] { return open_sockets() == before + 2 && media_open() == media; }));
        // Nothing is read until the server has let go of the connection: then
        // only the client's own socket is left.
        EXPECT_TRUE(eventually([&] { return open_sockets() == before + 1 && !media_open(); }, 20s));
        EXPECT_TRUE(client.closed_by_server(5s));
    }
    // The server goes on serving.
    RawClient next(port());
    ASSERT_TRUE(next.send(kRequest));
    EXPECT_NE(next.receive(5s, "hello").find("200 OK"), std::string::npos);
}

// A client that reads slowly but keeps reading is never cut off, though the
// whole answer takes several times the send limit.
TEST_F(Connections, ASlowSteadyReaderGetsTheWholeAnswer) {
    constexpr std::size_t kSize = 16 << 20;
    std::string content(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 7919) >> 13);
    write_file(site_->media / "song.mp3", content);
    start({.send_timeout = 2s});

    RawClient client(port());
    // A small window, so the server waits on the client's pace.
    const int window = 64 << 10;
    ASSERT_EQ(::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    ASSERT_TRUE(client.send("GET /media/song.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    const auto started = std::chrono::steady_clock::now();
    std::string got;
    char chunk[64 << 10];
    for (;;) {
        const ssize_t n = ::recv(client.fd(), chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
        // About 3 MiB a second.
        std::this_thread::sleep_for(20ms);
    }
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, head_end);
    EXPECT_EQ(got.size() - head_end - 4, kSize);
    EXPECT_TRUE(got.substr(head_end + 4) == content);
    // Slow enough that a limit on the whole answer would have cut it.
    EXPECT_GT(std::chrono::steady_clock::now() - started, 4s);
}

// Nor is one far slower, that takes something every fraction of the limit
// but would let the socket turn writable only after several limits: it gets
// the whole file once it reads faster.
TEST_F(Connections, AReaderSlowerThanTheSendBufferDrainsIsNotCut) {
    constexpr std::size_t kSize = 8 << 20;
    std::string content(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) content[i] = static_cast<char>((i * 7919) >> 13);
    write_file(site_->media / "song.mp3", content);
    start({.send_timeout = 3s});

    RawClient client(port());
    pin_small_window(client.fd());
    ASSERT_TRUE(client.send("GET /media/song.mp3 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    std::string got;
    ASSERT_TRUE(trickle(client.fd(), got, 12s)) << "cut after " << got.size() << " bytes";
    // The server was still waiting on the client all along.
    ASSERT_LT(got.size(), kSize);
    char chunk[64 << 10];
    for (ssize_t n; (n = ::recv(client.fd(), chunk, sizeof chunk, 0)) > 0;) {
        got.append(chunk, static_cast<std::size_t>(n));
    }
    const auto head_end = got.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK")) << got.substr(0, head_end);
    EXPECT_EQ(got.size() - head_end - 4, kSize);
    EXPECT_TRUE(got.substr(head_end + 4) == content);
}

// A WebSocket client that takes none of its messages is ended the same way:
// an engine so ended lets go of its place.
TEST(WebSocketSend, AClientThatTakesNothingIsEndedAfterTheSendLimit) {
    TestApp app;
    TestServer server(build_router(app.state), {.send_timeout = 1s});
    const auto attached = [&] {
        std::lock_guard lock(app.state->store_mutex);
        return app.state->store.engine_sender.has_value();
    };
    RawClient engine(server.port());
    ASSERT_TRUE(engine.upgrade("key=" + app.state->engine_key));
    ASSERT_TRUE(eventually(attached));
    // More than the kernel buffers between the two ends hold.
    for (int i = 0; i < 4; ++i) app.send_event(std::string(8 << 20, 'x'));
    EXPECT_TRUE(eventually([&] { return !attached(); }, 20s));
    EXPECT_TRUE(engine.closed_by_server(5s));
}

// A viewer that takes its frames at that slow pace keeps its session past the
// limit; once it stops taking them, it is ended after the limit all the same.
TEST(WebSocketSend, AViewerThatReadsSlowlyKeepsItsSessionUntilItStops) {
    TestApp app;
    TestServer server(build_router(app.state), {.send_timeout = 3s});
    const std::size_t before = open_sockets();
    RawClient viewer(server.port());
    pin_small_window(viewer.fd());
    ASSERT_TRUE(viewer.upgrade(""));
    // The state comes first, once the session listens for events.
    std::string got = viewer.receive(5s, "{");
    ASSERT_FALSE(got.empty());
    for (int i = 0; i < 4; ++i) app.send_event(std::string(4 << 20, 'x'));

    EXPECT_TRUE(trickle(viewer.fd(), got, 12s)) << "cut after " << got.size() << " bytes";
    EXPECT_EQ(open_sockets(), before + 2);
    EXPECT_LT(got.size(), std::size_t{8} << 20);
    // Now nothing is read.
    EXPECT_TRUE(eventually([&] { return open_sockets() == before + 1; }, 20s));
    EXPECT_TRUE(viewer.closed_by_server(5s));
}

// A shutdown cancelled on another thread (the standard-input listener) runs
// the rest of its callbacks after the server has woken: they may hold
// wake-ups made on the server's contexts, so the server keeps those until
// every callback has run and been let go of.
TEST(ServerStop, WaitsForTheCancelToFinishOnItsThread) {
    asio::io_context io;
    auto acceptor = bind_loopback(io.get_executor(), 0);
    ASSERT_OK(acceptor);
    CancellationToken shutdown;
    HttpHandler handler = [](HttpExchange& exchange) -> asio::awaitable<HttpAnswer> {
        co_return empty_response(http::status::not_found, exchange.header().version(), exchange.keep_alive());
    };
    auto served =
        asio::co_spawn(asio::make_strand(io), serve_http(std::move(*acceptor), handler, shutdown, {}), asio::use_future);
    std::thread runner([&] { io.run(); });

    // Registered after the server's own callback, so it runs after the
    // server was told to stop.
    std::atomic<bool> returned_meanwhile = false;
    auto late = shutdown.on_cancel([&] {
        std::this_thread::sleep_for(200ms);
        returned_meanwhile = served.wait_for(0s) == std::future_status::ready;
    });
    std::thread canceller([&] { shutdown.cancel(); });
    canceller.join();
    EXPECT_FALSE(returned_meanwhile);
    ASSERT_EQ(served.wait_for(5s), std::future_status::ready);
    EXPECT_OK(served.get());
    runner.join();
}

// An answer sent as pieces: many of them, some empty, some large, arrive in
// order under one Content-Length, their owner is let go once they are sent,
// and the connection goes on to the next request.
TEST(PiecesAnswer, SendsEveryPieceInOrderThenLetsGoOfThem) {
    struct Owned : TextPieces {
        std::vector<std::string> texts;
    };
    std::string expected;
    std::vector<std::weak_ptr<const TextPieces>> given;
    const auto make = [&] {
        auto owned = std::make_shared<Owned>();
        for (int i = 0; i < 300; ++i) {
            owned->texts.push_back(
                i % 7 == 0 ? std::string() : std::string(i % 50 == 1 ? 300000 : i, static_cast<char>('a' + i % 26)));
        }
        owned->texts.push_back("<end>");
        expected.clear();
        for (const auto& text : owned->texts) {
            owned->pieces.push_back(text);
            expected += text;
        }
        owned->size = expected.size();
        given.push_back(owned);
        return std::shared_ptr<const TextPieces>(std::move(owned));
    };
    TestServer server([&](HttpExchange& exchange) -> asio::awaitable<HttpAnswer> {
        co_return json_pieces_response(exchange, http::status::ok, make());
    });

    const Reply reply = fetch(server.port(), http::verb::get, "/pieces");
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.header(http::field::content_length), std::to_string(expected.size()));
    EXPECT_EQ(reply.header(http::field::content_type), "application/json");
    EXPECT_TRUE(reply.body == expected) << reply.body.size() << " bytes of " << expected.size();

    RawClient client(server.port());
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(client.send("GET /pieces HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        const std::string answer = client.receive(5s, "<end>");
        ASSERT_TRUE(answer.ends_with(expected)) << "round " << round << ": " << answer.size() << " bytes";
    }
    EXPECT_TRUE(eventually([&] {
        return std::ranges::all_of(given, [](const auto& watch) { return watch.expired(); });
    }));
}

}  // namespace
}  // namespace veldra::test
