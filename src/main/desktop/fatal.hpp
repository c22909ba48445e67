#pragma once
#include <string_view>

namespace veldra {

// Shows an error that ends the shell: a dialog, or standard error when
// "VELDRA_DIAGNOSTICS" is set (to anything) or there is no display.
void report_fatal_error(std::string_view caption, std::string_view message);

// Whether "VELDRA_DIAGNOSTICS" sends reports to standard error.
bool fatal_reports_to_stderr();
// The message and a line feed on standard error.
void write_fatal_line(std::string_view message);

}  // namespace veldra
