// The backend under clients that misbehave or push its limits.
#include <gtest/gtest.h>

#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"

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

}  // namespace
}  // namespace veldra::test
