#pragma once
#include <string>

namespace veldra::platform {

// A modal error dialog through the system's GTK, loaded only now so the
// program does not carry the toolkit in every mode. False when there is no
// display or no toolkit; the caller then writes to standard error.
bool show_error_dialog(const std::string& caption, const std::string& message);

}  // namespace veldra::platform
