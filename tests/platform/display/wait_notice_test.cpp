// The wait notice: a window shown from when the work says it waits until the
// work ends, and none for work that never waits. The WaitNotice tests need a
// display (they run through e2e/desktop/on_own_display.sh); the ones without
// a display run in a process of their own, before GTK has opened any.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include "platform/dialog.hpp"
#include "support/command_output.hpp"
#include "support/wait.hpp"

namespace veldra::platform {
namespace {

using test::command_output;

using namespace std::chrono_literals;

// Whether a window titled `title` (no pattern characters) is on screen.
bool window_shown(const std::string& title) {
    const auto tree = command_output("xwininfo -root -tree 2>/dev/null");
    const std::regex window("(0x[0-9a-f]+) \"" + title + "\"");
    for (std::sregex_iterator it(tree.begin(), tree.end(), window), end; it != end; ++it) {
        const std::string id = (*it)[1];
        if (command_output("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos) return true;
    }
    return false;
}

TEST(WaitNotice, ShowsFromTheWaitUntilTheWorkEnds) {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display: run it through on_own_display.sh";
    struct Case {
        const char* caption;
        bool waits;
        bool throws;
    };
    // Work that never waits comes last, so the toolkit is up by then and a
    // notice shown by mistake would be there at once.
    const Case cases[] = {
        {"Waiting for others", true, false},
        {"Waiting and failing", true, true},
        {"Never waiting", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caption);
        bool seen = false;
        const auto work = [&](const std::function<void()>& waiting) {
            if (c.waits) {
                waiting();
                waiting();
                seen = test::eventually([&] { return window_shown(c.caption); }, 30s);
            } else {
                seen = test::eventually([&] { return window_shown(c.caption); }, 2s);
            }
            if (c.throws) throw std::runtime_error(c.caption);
        };
        try {
            run_with_wait_notice(c.caption, "Other copies are still open.", work);
            EXPECT_FALSE(c.throws) << "nothing was thrown";
        } catch (const std::runtime_error& e) {
            EXPECT_TRUE(c.throws);
            EXPECT_EQ(std::string(e.what()), c.caption);
        }
        EXPECT_EQ(seen, c.waits);
        EXPECT_FALSE(window_shown(c.caption));
        // The toolkit stays out of the caller, which may bring its own.
        EXPECT_EQ(command_output("cat /proc/" + std::to_string(::getpid()) + "/maps").find("libgtk-3"),
                  std::string::npos);
    }
}

TEST(WaitNoticeWithoutDisplay, TheWorkJustRuns) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    bool ran = false;
    run_with_wait_notice("Waiting", "Other copies are still open.", [&](const std::function<void()>& waiting) {
        waiting();
        ran = true;
    });
    EXPECT_TRUE(ran);
    EXPECT_THROW(run_with_wait_notice("Waiting", "Other copies are still open.",
                                      [](const std::function<void()>& waiting) {
                                          waiting();
                                          throw std::runtime_error("failed");
                                      }),
                 std::runtime_error);
}

}  // namespace
}  // namespace veldra::platform
