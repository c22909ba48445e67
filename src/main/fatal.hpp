#pragma once
#include <string_view>

namespace veldra {

// Shows an error that ends the shell: a dialog, or standard error when
// "VELDRA_DIAGNOSTICS" is set or there is no display.
void report_fatal_error(std::string_view caption, std::string_view message);

}  // namespace veldra
