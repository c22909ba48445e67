// The backend under clients that misbehave or push its limits.
#include <gtest/gtest.h>

#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"

#include <string>
#include <vector>

namespace veldra::test {
namespace {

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

}  // namespace
}  // namespace veldra::test
