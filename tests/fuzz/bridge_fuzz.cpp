// The shell's side of the bridge: any line from the backend is either
// ignored or turned into one of the shell's actions, with texts it was given.
//
// Input: one line of the backend's standard output.
#include <cstdint>
#include <string>

#include "fuzz_check.hpp"
#include "main/desktop/bridge_reader.hpp"

using namespace veldra;
using namespace veldra::desktop;
using namespace veldra::fuzz;

namespace {

class CountingShell final : public ShellActions {
public:
    int actions = 0;
    std::string url;
    void open_windows(const std::string& u, const std::string&) override {
        ++actions;
        url = u;
    }
    void report_fatal(const std::string&) override { ++actions; }
    void exit_loop(int code) override {
        FUZZ_CHECK(code == 0 || code == 1, std::to_string(code));
        ++actions;
    }
    void set_tray_texts(const TrayTexts& texts) override {
        FUZZ_CHECK(texts.exit == "Exit" || texts.exit == "Thoát", texts.exit);
        ++actions;
    }
    Status launch_update_helper(const std::string&) override {
        ++actions;
        return fail("no updates here");
    }
    void write_backend(std::string_view line) override {
        FUZZ_CHECK(line.starts_with("{\"error\":") && line.ends_with("\"type\":\"update-error\"}\n"), shown(line));
    }
    void focus_main_window() override {}
    Status open_with_shell(const std::string&) override { return {}; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line = as_text(data, size);
    CountingShell shell;
    BackendLink link;
    BridgeReader reader{shell, link, "VELDARIS"};
    quitting().store(false);
    handle_bridge_line(reader, line);
    if (!line.starts_with("VELDRA_RPC:")) FUZZ_CHECK(shell.actions == 0, shown(line));
    FUZZ_CHECK(link.get().empty() || link.get().starts_with("http://127.0.0.1:"), shown(link.get()));
    FUZZ_CHECK(shell.url == link.get(), shown(line));
    return 0;
}
