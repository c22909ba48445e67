#include <gtest/gtest.h>

#include "main/modes.hpp"

namespace veldra {
namespace {

struct ModeCase {
    std::vector<std::string> args;
    ProcessMode mode;
};

TEST(ChooseMode, FollowsTheArgumentRules) {
    const std::vector<ModeCase> cases = {
        {{"VELDARIS"}, ProcessMode::Desktop},
        {{"VELDARIS", "--hidden"}, ProcessMode::Desktop},
        {{"VELDARIS", "--BACKEND"}, ProcessMode::Desktop},
        {{"VELDARIS", "--hidden", "--backend"}, ProcessMode::Backend},
        {{"--backend"}, ProcessMode::Backend},
        {{"VELDARIS", "--backend", "--apply-update"}, ProcessMode::Backend},
        {{"VELDARIS", "--apply-update"}, ProcessMode::UpdateApplier},
        {{"VELDARIS", "--apply-update", "--backend"}, ProcessMode::UpdateApplier},
        {{"VELDARIS", "x", "--apply-update"}, ProcessMode::Desktop},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_mode(c.args), c.mode) << ::testing::PrintToString(c.args);
    }
}

}  // namespace
}  // namespace veldra
