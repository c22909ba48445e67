#include <gtest/gtest.h>
#include <sys/resource.h>

#include "platform/process.hpp"

namespace veldra::platform {
namespace {

TEST(DescriptorLimit, SoftLimitIsRaisedToTheHardOne) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 2) GTEST_SKIP() << "hard limit too low to lower the soft one";
    rlimit lowered = original;
    lowered.rlim_cur = original.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(raise_descriptor_limit(), static_cast<std::uint64_t>(original.rlim_max));
    rlimit now{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, original.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &original);
}

}  // namespace
}  // namespace veldra::platform
