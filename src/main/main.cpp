#include <string>
#include <vector>

#include "main/modes.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    veldra::platform::ignore_sigpipe();
    std::vector<std::string> args(argv, argv + argc);
    const auto launch = veldra::this_launch();
    switch (veldra::choose_mode(args)) {
        case veldra::ProcessMode::UpdateApplier:
            // A real applier guards the folder itself.
            if (args.size() != 5) {
                if (auto code = veldra::recover_interrupted_update(launch, args)) return *code;
            }
            return veldra::run_applier_mode(args);
        case veldra::ProcessMode::Backend:
            // The shell's child: the shell has settled the folder.
            return veldra::run_backend_mode();
        case veldra::ProcessMode::Desktop:
            return veldra::run_desktop_mode(args, launch);
    }
    return 1;
}
