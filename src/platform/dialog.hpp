#pragma once
#include <functional>
#include <string>

namespace veldra::platform {

// A modal error dialog through the system's GTK, loaded only now so the
// program does not carry the toolkit in every mode. False when there is no
// display or no toolkit; the caller then writes to standard error.
bool show_error_dialog(const std::string& caption, const std::string& message);

// Runs `work` and returns once it has. From when `work` calls the
// `waiting` it is given until it returns, a small window shows `message`
// under `caption` (none without a display or toolkit); it is gone before
// this returns. The window lives in a process forked for it, so the
// toolkit never loads into this one: call it while this process runs one
// thread. Only the first call of `waiting` counts. What `work` throws is
// thrown here.
void run_with_wait_notice(const std::string& caption, const std::string& message,
                          const std::function<void(const std::function<void()>& waiting)>& work);

}  // namespace veldra::platform
