// The download client against a scripted server on this computer: head
// before body, statuses handed over rather than followed, what goes out on
// the wire, refusals before any connection, broken and silent transfers,
// and cancellation from another thread.
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "platform/http_client.hpp"
#include "support/artifact_server.hpp"
#include "support/wait.hpp"

namespace veldra::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Headers = std::vector<std::pair<std::string, std::string>>;
using test::ArtifactServer;
using test::ArtifactStep;

// Builds bytes that change with position, so a lost, repeated or misplaced chunk shows as a
// mismatch. For example i=1 gives 131 and i=2 gives 262&0xff=6, and the i/251 term shifts the
// sequence so it does not repeat every 256 bytes.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    return out;
}

// What one get() handed to its callbacks, and how it ended.
struct Fetch {
    int head_calls = 0;
    HttpHead head;
    // Set if any chunk arrives while no head has been seen yet.
    bool body_before_head = false;
    int chunks = 0;
    std::string body;
    HttpResult result = HttpOutcome::Completed;
};

struct Stops {
    bool at_head = false;
    // A negative value never stops. For example, with 1 the body callback returns false right
    // after the first chunk, because `1 < 1` is false.
    int after_chunks = -1;  // stop once this many chunks arrived
};

// Wraps `get`: the head callback returns false when `at_head` is set, and the body callback
// returns false once `after_chunks` is reached. A caller's `HttpCancel` is used when given, so
// another thread can cancel it; otherwise a local one is used.
Fetch fetch(HttpClient& client, const std::string& url, const Headers& headers = {}, Stops stops = {},
            HttpCancel* cancel = nullptr) {
    Fetch f;
    HttpCancel own;
    f.result = client.get(
        url, headers,
        [&](const HttpHead& head) {
            ++f.head_calls;
            f.head = head;
            return !stops.at_head;
        },
        [&](std::string_view chunk) {
            if (f.head_calls == 0) f.body_before_head = true;
            ++f.chunks;
            f.body += chunk;
            return stops.after_chunks < 0 || f.chunks < stops.after_chunks;
        },
        cancel ? *cancel : own);
    return f;
}

std::string error_text(const HttpResult& result) { return result ? "<no error>" : result.error().message; }

bool is_transport_error(const HttpResult& result) {
    return !result && result.error().kind == HttpError::Kind::Transport;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.put("/blob", blob);
        client = make_client(10s);
    }

    // Records a test failure and returns nullptr when creation fails. The stall limit is a
    // parameter so one test can use a short one.
    static std::shared_ptr<HttpClient> make_client(std::chrono::milliseconds stall) {
        auto created = HttpClient::create({.connect_timeout = 2s, .stall_timeout = stall});
        EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().full());
        return created ? *created : nullptr;
    }

    // Declared before `server` and `client`, so it is built before `SetUp` registers it; at 1 MiB
    // it cannot arrive in a single chunk.
    const std::string blob = pattern(1 << 20);
    ArtifactServer server;
    std::shared_ptr<HttpClient> client;
};

TEST_F(HttpClientTest, HeadComesFirstAndTheChunksMakeTheBlob) {
    const auto f = fetch(*client, server.url("/blob"));

    ASSERT_TRUE(f.result.has_value()) << error_text(f.result);
    EXPECT_EQ(*f.result, HttpOutcome::Completed);
    EXPECT_EQ(f.head_calls, 1);
    EXPECT_FALSE(f.body_before_head);
    EXPECT_EQ(f.head.status, 200);
    // Header lookup ignores case, so "content-LENGTH" finds the server's Content-Length.
    EXPECT_EQ(f.head.header("content-LENGTH"), std::to_string(blob.size()));
    EXPECT_GT(f.chunks, 1);
    EXPECT_TRUE(f.body == blob) << "body of " << f.body.size() << " bytes differs";
}

TEST_F(HttpClientTest, AnEmptyBodyStillShowsTheHead) {
    server.put("/empty", "");
    // With an empty body the head is still delivered exactly once, and the body callback never
    // runs.
    const auto f = fetch(*client, server.url("/empty"));

    ASSERT_TRUE(f.result.has_value()) << error_text(f.result);
    EXPECT_EQ(*f.result, HttpOutcome::Completed);
    EXPECT_EQ(f.head_calls, 1);
    EXPECT_EQ(f.head.status, 200);
    EXPECT_EQ(f.chunks, 0);
}

TEST_F(HttpClientTest, TheRequestGoesOutAsGivenWithoutContentEncoding) {
    const auto f =
        fetch(*client, server.url("/blob?v=2"), {{"Range", "bytes=5-"}, {"X-Probe", "a b"}, {"X-Empty", ""}});

    ASSERT_TRUE(f.result.has_value()) << error_text(f.result);
    EXPECT_EQ(f.head.status, 206);
    const auto size = std::to_string(blob.size());
    EXPECT_EQ(f.head.header("Content-Range"), "bytes 5-" + std::to_string(blob.size() - 1) + "/" + size);
    EXPECT_TRUE(f.body == blob.substr(5));

    const auto log = server.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
    EXPECT_EQ(log[0].target, "/blob?v=2");
    const auto& sent = log[0].headers;
    // The server's log keys header names in lower case. A header with an empty value must still be
    // sent, and none asking for compression may appear, so the body is the bytes as stored.
    EXPECT_EQ(sent.count("range") ? sent.at("range") : "<none>", "bytes=5-");
    EXPECT_EQ(sent.count("x-probe") ? sent.at("x-probe") : "<none>", "a b");
    EXPECT_EQ(sent.count("x-empty") ? sent.at("x-empty") : "<none>", "");
    EXPECT_EQ(sent.count("accept-encoding"), 0u);
    EXPECT_EQ(sent.count("te"), 0u);
}

TEST_F(HttpClientTest, RefusedStatusesAndRedirectsReachTheHead) {
    server.put("/elsewhere", "moved here");
    struct Case {
        const char* name;
        std::string path;
        std::vector<ArtifactStep> script;
        long status;
        std::optional<std::string> location;
    };
    const std::string elsewhere = server.url("/elsewhere");
    const Case cases[] = {
        {"unknown path", "/missing", {}, 404, std::nullopt},
        {"server error", "/blob", {ArtifactStep{.status = 503}}, 503, std::nullopt},
        {"redirect", "/blob", {ArtifactStep{.status = 302, .location = elsewhere}}, 302, elsewhere},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from its own script, and the count taken before the fetch isolates the
        // requests this fetch made.
        server.script(c.path, c.script);
        const auto before = server.request_count();

        const auto f = fetch(*client, server.url(c.path));

        ASSERT_TRUE(f.result.has_value()) << error_text(f.result);
        EXPECT_EQ(*f.result, HttpOutcome::Completed);
        EXPECT_EQ(f.head_calls, 1);
        EXPECT_EQ(f.head.status, c.status);
        EXPECT_EQ(f.head.header("location"), c.location);
        EXPECT_NE(f.body, "moved here");
        // Not followed: the one request is all the server saw.
        EXPECT_EQ(server.request_count(), before + 1);
    }
}

TEST_F(HttpClientTest, ACallbackThatSaysNoStopsTheTransfer) {
    server.put("/empty", "");
    struct Case {
        const char* name;
        std::string path;
        Stops stops;
        int chunks;
    };
    const Case cases[] = {
        {"head refused", "/blob", {.at_head = true}, 0},
        {"head of an empty body refused", "/empty", {.at_head = true}, 0},
        {"first chunk refused", "/blob", {.after_chunks = 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = fetch(*client, server.url(c.path), {}, c.stops);

        ASSERT_TRUE(f.result.has_value()) << error_text(f.result);
        // Saying no ends the transfer as Stopped rather than as an error. Refusing the head leaves
        // zero chunks even for the 1 MiB blob.
        EXPECT_EQ(*f.result, HttpOutcome::Stopped);
        EXPECT_EQ(f.head_calls, 1);
        EXPECT_EQ(f.chunks, c.chunks);
    }
}

TEST_F(HttpClientTest, AnExceptionInACallbackReachesTheCaller) {
    HttpCancel cancel;
    // An exception thrown from the body callback leaves `get` and reaches the caller unchanged,
    // and the next fetch on the same client still succeeds.
    EXPECT_THROW(client->get(
                     server.url("/blob"), {}, [](const HttpHead&) { return true; },
                     [](std::string_view) -> bool { throw std::runtime_error("disk full"); }, cancel),
                 std::runtime_error);
    // The client is still fit for use.
    EXPECT_TRUE(fetch(*client, server.url("/blob")).result.has_value());
}

TEST_F(HttpClientTest, RefusesBeforeConnecting) {
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        std::string url;
        Headers headers;
        std::string message;  // a part of the error text
    };
    // 0.0.0.0 and [::] reach this computer's listeners, yet are not loopback
    // addresses; had they connected, the server would log the request.
    const Case cases[] = {
        {"any-address IPv4", "http://0.0.0.0:" + port + "/blob", {}, "plain http is only allowed to this computer"},
        {"any-address IPv6", "http://[::]:" + port + "/blob", {}, "plain http is only allowed to this computer"},
        {"file URL", "file:///etc/hostname", {}, "unsupported URL scheme"},
        {"ftp URL", "ftp://127.0.0.1:" + port + "/blob", {}, "unsupported URL scheme"},
        {"no URL", "not a url", {}, "invalid URL"},
        {"header splitting", server.url("/blob"), {{"X-A", "1\r\nX-B: 2"}}, "bad request header"},
        {"header name with a space", server.url("/blob"), {{"X A", "1"}}, "bad request header"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto f = fetch(*client, c.url, c.headers);

        ASSERT_TRUE(is_transport_error(f.result)) << error_text(f.result);
        EXPECT_NE(error_text(f.result).find(c.message), std::string::npos) << error_text(f.result);
        EXPECT_EQ(f.head_calls, 0);
        EXPECT_EQ(f.chunks, 0);
    }
    // Every case fails with a transport error before connecting, so the server never logs a
    // request.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, PlainHttpReachesLoopbackByAnyName) {
    const std::string port = std::to_string(server.port());
    for (const auto& url : {"http://localhost:" + port + "/blob", "http://[::ffff:127.0.0.1]:" + port + "/blob",
                            "http://127.1:" + port + "/blob"}) {
        SCOPED_TRACE(url);
        const auto f = fetch(*client, url);
        ASSERT_TRUE(f.result.has_value()) << error_text(f.result);
        EXPECT_EQ(f.head.status, 200);
    }
    EXPECT_EQ(server.request_count(), 3u);
}

TEST_F(HttpClientTest, AConnectionRefusedCarriesCurlsText) {
    std::uint16_t closed_port = 0;
    {
        // The server is destroyed at the end of this block, so its port no longer has this
        // listener.
        ArtifactServer gone;
        closed_port = gone.port();
    }
    const auto f = fetch(*client, "http://127.0.0.1:" + std::to_string(closed_port) + "/blob");

    ASSERT_TRUE(is_transport_error(f.result)) << error_text(f.result);
    const auto text = error_text(f.result);
    EXPECT_NE(text.find("Couldn't connect to server"), std::string::npos) << text;
    // The detail names the address tried.
    EXPECT_NE(text.find("port " + std::to_string(closed_port)), std::string::npos) << text;
}

TEST_F(HttpClientTest, ABodyCutShortIsATransportError) {
    // `drop_after` closes the connection after 1000 body bytes; `body_delta = -1` sends one byte
    // fewer than the declared length. Both must end as a "partial" transport error.
    const ArtifactStep steps[] = {ArtifactStep{.drop_after = 1000}, ArtifactStep{.body_delta = -1}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.drop_after ? "dropped after 1000 bytes" : "one byte short");
        server.script("/blob", {step});

        const auto f = fetch(*client, server.url("/blob"));

        ASSERT_TRUE(is_transport_error(f.result)) << error_text(f.result);
        EXPECT_NE(error_text(f.result).find("partial"), std::string::npos) << error_text(f.result);
        EXPECT_LT(f.body.size(), blob.size());
    }
}

TEST_F(HttpClientTest, SilenceAfterTheHeadersTimesOut) {
    auto impatient = make_client(500ms);
    server.script("/blob", {ArtifactStep{.stall_after_headers = true}});

    const auto start = Clock::now();
    const auto f = fetch(*impatient, server.url("/blob"));
    const auto took = Clock::now() - start;

    ASSERT_TRUE(is_transport_error(f.result)) << error_text(f.result);
    EXPECT_NE(error_text(f.result).find("timed out"), std::string::npos) << error_text(f.result);
    // The 450 ms lower bound leaves 50 ms of slack below the 500 ms stall limit for clock
    // granularity.
    EXPECT_GE(took, 450ms);
    // Far short of the 60 s a client that kept the default limit would wait.
    EXPECT_LT(took, 10s);
}

// The cancel, not the stall limit (10 s here), ends the transfer. How soon
// it does is no matter for a test: an end that waited for the next periodic
// look would come at most a fifth of a second later, which a busy machine's
// own delays cover.
TEST_F(HttpClientTest, ACancelFromAnotherThreadEndsAStalledTransfer) {
    // At spread-out moments of the wait between two looks.
    for (const auto delay : {20ms, 95ms, 170ms}) {
        // Each delay cancels at a different point of the stalled wait. The canceller first waits
        // until the server has logged the request, so the cancel comes after the transfer started.
        SCOPED_TRACE(testing::Message() << "cancelled " << delay.count() << " ms into the wait");
        server.script("/blob", {ArtifactStep{.stall_after_headers = true}});
        const auto before = server.request_count();
        HttpCancel cancel;
        std::thread canceller([&] {
            EXPECT_TRUE(test::eventually([&] { return server.request_count() == before + 1; }));
            std::this_thread::sleep_for(delay);
            cancel.cancel();
        });

        const auto f = fetch(*client, server.url("/blob"), {}, {}, &cancel);
        canceller.join();

        ASSERT_FALSE(f.result.has_value());
        EXPECT_EQ(f.result.error().kind, HttpError::Kind::Cancelled);
        // The cancelled kind is set whatever point the cancel lands at.
        EXPECT_EQ(f.result.error().message, "Đã dừng.");
    }
}

TEST_F(HttpClientTest, ACancelBeforeTheStartIsSeenAtOnce) {
    HttpCancel cancel;
    cancel.cancel();

    // A cancel already set is seen before connecting: no request reaches the server and no head is
    // delivered.
    const auto f = fetch(*client, server.url("/blob"), {}, {}, &cancel);

    ASSERT_FALSE(f.result.has_value());
    EXPECT_EQ(f.result.error().kind, HttpError::Kind::Cancelled);
    EXPECT_EQ(f.head_calls, 0);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpClientTest, OneClientRunsTwoTransfersAtOnce) {
    server.put("/slow", "never sent");
    server.script("/slow", {ArtifactStep{.stall_after_headers = true}});
    HttpCancel slow_cancel;
    Fetch slow;
    // The slow transfer stalls after its headers on its own thread, and the quick one must
    // complete on the same client meanwhile. Cancelling afterwards lets the slow thread end so it
    // can be joined.
    std::thread slow_thread([&] { slow = fetch(*client, server.url("/slow"), {}, {}, &slow_cancel); });
    ASSERT_TRUE(test::eventually([&] { return server.request_count() == 1; }));

    // The second finishes while the first still waits.
    const auto quick = fetch(*client, server.url("/blob"));
    slow_cancel.cancel();
    slow_thread.join();

    ASSERT_TRUE(quick.result.has_value()) << error_text(quick.result);
    EXPECT_TRUE(quick.body == blob);
    ASSERT_FALSE(slow.result.has_value());
    EXPECT_EQ(slow.result.error().kind, HttpError::Kind::Cancelled);
}

TEST(HttpStatusError, NamesTheClassAndTheReason) {
    const std::string url = "http://127.0.0.1:8080/a.zip";
    // 4xx is named a client error and 5xx a server error, each with its reason phrase. 599 has no
    // phrase, so only the number is shown; 302 is in neither class and gets the plain "HTTP status
    // error".
    const std::pair<long, std::string> cases[] = {
        {404, "HTTP status client error (404 Not Found) for url (http://127.0.0.1:8080/a.zip)"},
        {416, "HTTP status client error (416 Range Not Satisfiable) for url (http://127.0.0.1:8080/a.zip)"},
        {503, "HTTP status server error (503 Service Unavailable) for url (http://127.0.0.1:8080/a.zip)"},
        {599, "HTTP status server error (599) for url (http://127.0.0.1:8080/a.zip)"},
        {302, "HTTP status error (302) for url (http://127.0.0.1:8080/a.zip)"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(http_status_error(status, url), text);
}

TEST(HttpHead, HeaderIsTheFirstOfThatNameInAnyCase) {
    // Two headers share a name in different cases; lookup ignores case and returns the first,
    // "x=1", and a name not present gives `nullopt`.
    HttpHead head{200, {{"ETag", "\"a\""}, {"Set-Cookie", "x=1"}, {"set-cookie", "y=2"}}};
    EXPECT_EQ(head.header("etag"), "\"a\"");
    EXPECT_EQ(head.header("SET-COOKIE"), "x=1");
    EXPECT_EQ(head.header("Location"), std::nullopt);
}

}  // namespace
}  // namespace veldra::platform
