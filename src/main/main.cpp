#include <string>
#include <vector>

#include "main/modes.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    veldra::platform::ignore_sigpipe();
    std::vector<std::string> args(argv, argv + argc);
    if (auto code = veldra::recover_interrupted_update(args)) return *code;
    switch (veldra::choose_mode(args)) {
        case veldra::ProcessMode::UpdateApplier:
            return veldra::run_applier_mode(args);
        case veldra::ProcessMode::Backend:
            return veldra::run_backend_mode();
        case veldra::ProcessMode::Desktop:
            return veldra::run_desktop_mode(args);
    }
    return 1;
}
