#include <string>
#include <vector>

#include "main/modes.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
    veldra::platform::ignore_sigpipe();
    std::vector<std::string> args(argv, argv + argc);
    switch (veldra::choose_mode(args)) {
        case veldra::ProcessMode::UpdateApplier:
            // Its arguments are checked before it touches any file.
            return veldra::run_applier_mode(args);
        case veldra::ProcessMode::UpdateSettler:
            return veldra::run_settler_mode(args);
        case veldra::ProcessMode::Backend:
            // The shell's child: the shell has settled the folder.
            return veldra::run_backend_mode();
        case veldra::ProcessMode::Desktop:
            return veldra::run_desktop_mode(args, veldra::this_launch());
    }
    return 1;
}
