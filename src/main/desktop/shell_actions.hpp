#pragma once
// What the shell's logic asks of the window system. The desktop program
// implements it over the toolkit; tests use a recording fake.
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veldra::desktop {

struct TrayTexts {
    std::string open;
    std::string data;
    std::string web;
    std::string exit;
};

class ShellActions {
public:
    virtual ~ShellActions() = default;

    // Opens the two windows on the user-interface thread (posted).
    virtual void open_windows(const std::string& url, const std::string& engine_key) = 0;
    // The fatal report, with the brand name as caption; blocks until closed.
    virtual void report_fatal(const std::string& message) = 0;
    // Asks the event loop to end with `code`.
    virtual void exit_loop(int code) = 0;
    virtual void set_tray_texts(const TrayTexts& texts) = 0;
    // Hands a staged update folder to the update helper.
    virtual Status launch_update_helper(const std::string& job) = 0;
    // One line to the backend's standard input, under the writer's lock.
    virtual void write_backend(std::string_view line) = 0;
    // Shows the main window, when it exists.
    virtual void focus_main_window() = 0;
    // Opens a folder or URL in the user's desktop.
    virtual Status open_with_shell(const std::string& target) = 0;
};

}  // namespace veldra::desktop
