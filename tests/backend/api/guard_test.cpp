/*
 * Table tests for two router functions. request_allowed is checked against Host, Origin, method
 * and token headers. split_target is checked on the target forms it is given, each split into path
 * and query. Each table row builds its input, calls the function once and compares the result with
 * the expected value.
 */
#include <gtest/gtest.h>

#include "backend/api/router.hpp"

namespace veldra {
namespace {

// One row of the guard table: the label printed on failure, the method, the headers inserted in
// order, and the expected verdict.
struct GuardCase {
    const char* name;
    http::verb method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool allowed;
};

TEST(RequestGuard, AllowsOnlyThisMachinesOwnInterface) {
    using V = http::verb;
    const std::string host = "127.0.0.1:18767";
    const std::vector<GuardCase> cases = {
        {"host with port", V::get, {{"Host", host}}, true},
        {"bare host", V::get, {{"Host", "127.0.0.1"}}, true},
        {"long port", V::get, {{"Host", "127.0.0.1:000018767999"}}, true},
        {"no host", V::get, {}, false},
        {"localhost", V::get, {{"Host", "localhost:18767"}}, false},
        {"empty port", V::get, {{"Host", "127.0.0.1:"}}, false},
        {"port with letter", V::get, {{"Host", "127.0.0.1:80a"}}, false},
        {"other address", V::get, {{"Host", "127.0.0.2:18767"}}, false},
        {"ipv6", V::get, {{"Host", "[::1]:18767"}}, false},
        {"longer name", V::get, {{"Host", "127.0.0.1.example:80"}}, false},
        {"non-ascii host", V::get, {{"Host", "127.0.0.1:1\xc3\xa9"}}, false},
        {"matching origin", V::get, {{"Host", host}, {"Origin", "http://" + host}}, true},
        {"origin localhost", V::get, {{"Host", host}, {"Origin", "http://localhost:18767"}}, false},
        {"origin scheme capitals", V::get, {{"Host", host}, {"Origin", "HTTP://" + host}}, false},
        {"origin adds port", V::get, {{"Host", "127.0.0.1"}, {"Origin", "http://127.0.0.1:80"}}, false},
        {"empty origin", V::get, {{"Host", host}, {"Origin", ""}}, false},
        {"unreadable origin passes", V::get, {{"Host", host}, {"Origin", "http://\xff"}}, true},
        {"bad host with good origin", V::get, {{"Host", "localhost"}, {"Origin", "http://localhost"}}, false},
        {"head", V::head, {{"Host", host}}, true},
        {"post without token", V::post, {{"Host", host}}, false},
        {"post token 0", V::post, {{"Host", host}, {"x-ra-vo", "0"}}, false},
        {"post token 11", V::post, {{"Host", host}, {"x-ra-vo", "11"}}, false},
        {"post token 1", V::post, {{"Host", host}, {"x-ra-vo", "1"}}, true},
        {"header name case", V::post, {{"Host", host}, {"X-Ra-Vo", "1"}}, true},
        {"first token counts", V::post, {{"Host", host}, {"x-ra-vo", "2"}, {"x-ra-vo", "1"}}, false},
        {"delete without token", V::delete_, {{"Host", host}}, false},
        {"options without token", V::options, {{"Host", host}, {"Origin", "http://" + host}}, false},
        {"first host counts", V::get, {{"Host", "localhost"}, {"Host", host}}, false},
    };
    for (const auto& c : cases) {
        RequestHeader header;
        header.method(c.method);
        header.target("/api/state");
        // Headers are inserted in table order, which is what the "first host counts" and "first
        // token counts" rows rely on.
        for (const auto& [name, value] : c.headers) header.insert(name, value);
        EXPECT_EQ(request_allowed(header), c.allowed) << c.name;
    }
}

TEST(RequestTarget, PathAndQueryOfEveryForm) {
    struct Case {
        std::string_view target, path, query;
        bool has_query;
    };
    const Case cases[] = {
        {"/api/state", "/api/state", "", false},
        {"/ws?key=abc&x", "/ws", "key=abc&x", true},
        {"/?", "/", "", true},
        {"", "/", "", false},
        {"http://127.0.0.1:18767/api/state?x=1", "/api/state", "x=1", true},
        {"HTTP://127.0.0.1", "/", "", false},
        {"http://127.0.0.1?q", "/", "q", true},
        {"/media/http://x", "/media/http://x", "", false},
    };
    for (const auto& c : cases) {
        const auto parts = split_target(c.target);
        EXPECT_EQ(parts.path, c.path) << c.target;
        EXPECT_EQ(parts.query, c.query) << c.target;
        EXPECT_EQ(parts.has_query, c.has_query) << c.target;
    }
}

}  // namespace
}  // namespace veldra
