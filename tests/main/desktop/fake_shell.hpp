#pragma once
// A recording stand-in for the window system: every call the shell's logic
// makes, in order, as its name followed by its arguments as text.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "main/desktop/shell_actions.hpp"

namespace veldra::desktop::test {

using Call = std::vector<std::string>;

class FakeShell : public ShellActions {
public:
    // What launch_update_helper and open_with_shell answer.
    Status update_result;
    Status open_result;

    void open_windows(const std::string& url, const std::string& engine_key) override {
        record({"open_windows", url, engine_key});
    }
    void report_fatal(const std::string& message) override { record({"report_fatal", message}); }
    void exit_loop(int code) override { record({"exit_loop", std::to_string(code)}); }
    void set_tray_texts(const TrayTexts& texts) override {
        record({"set_tray_texts", texts.open, texts.data, texts.web, texts.exit});
    }
    Status launch_update_helper(const std::string& job) override {
        record({"launch_update_helper", job});
        return update_result;
    }
    void write_backend(std::string_view line) override { record({"write_backend", std::string(line)}); }
    void focus_main_window() override { record({"focus_main_window"}); }
    Status open_with_shell(const std::string& target) override {
        record({"open_with_shell", target});
        return open_result;
    }

    std::vector<Call> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    void record(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace veldra::desktop::test
