/*
 * Reports an error that ends the shell, as a dialog unless "VELDRA_DIAGNOSTICS" is set, else as
 * one line on standard error.
 */
#include "main/desktop/fatal.hpp"

#include <cstdio>
#include <string>

#include "platform/dialog.hpp"
#include "platform/process.hpp"

namespace veldra {

bool fatal_reports_to_stderr() { return platform::env_raw("VELDRA_DIAGNOSTICS").has_value(); }

void write_fatal_line(std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    // Flushed at once, as the shell may end right after.
    std::fflush(stderr);
}

void report_fatal_error(std::string_view caption, std::string_view message) {
    // A dialog that could not be shown falls through to the standard error line.
    if (!fatal_reports_to_stderr() && platform::show_error_dialog(std::string(caption), std::string(message))) return;
    write_fatal_line(message);
}

}  // namespace veldra
