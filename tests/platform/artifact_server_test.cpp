// The scripted download server's own answers, byte for byte, where the
// client tests do not already show them: ranges it refuses or ignores,
// bodies that do not match their length, scripts used up, and a shutdown
// with connections still open.
#include <gtest/gtest.h>

#include <memory>

#include "support/artifact_server.hpp"
#include "support/raw_client.hpp"

namespace veldra::test {
namespace {

using namespace std::chrono_literals;

struct Response {
    std::string head;  // status line and headers, CRLF-separated
    std::string body;
};

// Each call opens a fresh RawClient and sends exactly one request; the Range header is added only
// when a range is given, so an empty string means a plain GET.
Response get(ArtifactServer& server, const std::string& path, const std::string& range = {}) {
    RawClient client(server.port());
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (!range.empty()) request += "Range: " + range + "\r\n";
    client.send(request + "\r\n");
    // The server closes after each answer.
    const std::string raw = client.receive(5s);
    const auto end = raw.find("\r\n\r\n");
    // With no blank line in the reply, everything received counts as head and the body is empty.
    if (end == std::string::npos) return {raw, {}};
    // The head keeps the CRLF that ends its last header, so has_header can match that header too;
    // the body starts after the four-byte separator.
    return {raw.substr(0, end + 2), raw.substr(end + 4)};
}

// Matches only a whole header line framed by CRLFs, so a header that merely begins with the text
// does not count, and the status line (no CRLF before it) never matches.
bool has_header(const Response& r, const std::string& line) {
    return r.head.find("\r\n" + line + "\r\n") != std::string::npos;
}

// Every case serves the ten bytes "0123456789": for example "bytes=3-" gives bytes 3 to 9, a
// length of 10 - 3 = 7 and "Content-Range: bytes 3-9/10".
TEST(ArtifactServer, AnswersFollowTheStep) {
    struct Case {
        const char* name;
        ArtifactStep step;
        std::string range;
        std::string status_line;
        std::vector<std::string> header_lines;
        std::optional<std::string> body;
        // Defaults to true, so only the cases expecting no Content-Range need to pass false.
        bool content_range = true;  // whether any Content-Range is sent
    };
    const Case cases[] = {
        {"range from the middle", {}, "bytes=3-", "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 3-9/10", "Content-Length: 7"}, "3456789"},
        {"range at the end", {}, "bytes=10-", "HTTP/1.1 416 Range Not Satisfiable", {"Content-Range: bytes */10"}},
        {"range ignored", {.honour_range = false}, "bytes=3-", "HTTP/1.1 200 OK", {"Content-Length: 10"}, "0123456789",
         false},
        {"closed range not understood", {}, "bytes=0-4", "HTTP/1.1 200 OK", {}, "0123456789", false},
        {"content range replaced", {.content_range = "bytes 0-6/10"}, "bytes=3-", "HTTP/1.1 206 Partial Content",
         {"Content-Range: bytes 0-6/10"}, "3456789"},
        {"content range left out", {.content_range = ""}, "bytes=3-", "HTTP/1.1 206 Partial Content", {}, "3456789",
         false},
        {"one byte too many", {.body_delta = 1}, "", "HTTP/1.1 200 OK", {"Content-Length: 11"}, "0123456789#", false},
        {"one byte short", {.body_delta = -1}, "", "HTTP/1.1 200 OK", {"Content-Length: 10"}, "012345678", false},
        {"dropped after four bytes", {.drop_after = 4}, "bytes=3-", "HTTP/1.1 206 Partial Content",
         {"Content-Length: 7"}, "3456"},
        {"redirect", {.status = 302, .location = "/b"}, "", "HTTP/1.1 302 Found", {"Location: /b"}, std::nullopt,
         false},
    };
    // A new server for each case keeps one case's script from carrying into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ArtifactServer server;
        server.put("/a", "0123456789");
        server.script("/a", {c.step});

        const auto r = get(server, "/a", c.range);

        EXPECT_TRUE(r.head.starts_with(c.status_line + "\r\n")) << r.head;
        for (const auto& line : c.header_lines) EXPECT_TRUE(has_header(r, line)) << line << " missing from\n" << r.head;
        // Checks whether any Content-Range appears at all, independent of the exact lines listed
        // in header_lines.
        EXPECT_EQ(r.head.find("Content-Range:") != std::string::npos, c.content_range) << r.head;
        // The body is compared only when the case gives one; the redirect case leaves it unset.
        if (c.body) EXPECT_EQ(r.body, *c.body);
    }
}

TEST(ArtifactServer, StepsAreTakenInOrderThenThePlainAnswer) {
    ArtifactServer server;
    server.put("/a", "0123456789");
    server.script("/a", {ArtifactStep{.status = 503}, ArtifactStep{.honour_range = false}});

    // The three identical requests show the script consumed one step per request: 503, then 200
    // with the range ignored, then the unscripted 206.
    EXPECT_TRUE(get(server, "/a", "bytes=3-").head.starts_with("HTTP/1.1 503 "));
    EXPECT_TRUE(get(server, "/a", "bytes=3-").head.starts_with("HTTP/1.1 200 "));
    EXPECT_TRUE(get(server, "/a", "bytes=3-").head.starts_with("HTTP/1.1 206 "));
    // A script belongs to its path only.
    EXPECT_TRUE(get(server, "/b").head.starts_with("HTTP/1.1 404 "));
    // Four requests in all: three to "/a" plus the 404 for "/b".
    EXPECT_EQ(server.request_count(), 4u);
}

TEST(ArtifactServer, ClosesWithConnectionsStillOpen) {
    auto server = std::make_unique<ArtifactServer>();
    server->put("/a", "0123456789");
    server->script("/a", {ArtifactStep{.stall_after_headers = true}});
    RawClient stalled(server->port());
    stalled.send("GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Waiting only for the end of the head leaves the connection open, with the server stalled
    // before any body.
    ASSERT_TRUE(stalled.receive(5s, "\r\n\r\n").starts_with("HTTP/1.1 200 "));
    RawClient silent(server->port());  // never sends a request

    const auto start = std::chrono::steady_clock::now();
    // Destroying the server while both the stalled and the silent connection are still open.
    server.reset();

    // A server that waited for its connections would wait for ever.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_TRUE(stalled.closed_by_server(10s));
    EXPECT_TRUE(silent.closed_by_server(10s));
}

}  // namespace
}  // namespace veldra::test
