#pragma once
#include <string_view>

#include "base/error.hpp"

namespace veldra::platform {

// Opens a folder or URL in the user's desktop (xdg-open, started with an
// argument vector and detached); fails with "Không mở được thư mục hoặc
// trình duyệt." when it cannot be started.
Status open_with_shell(std::string_view target);

}  // namespace veldra::platform
