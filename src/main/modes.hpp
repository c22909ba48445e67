#pragma once
// The process modes of the one executable.
#include <string>
#include <vector>

namespace veldra {

enum class ProcessMode { UpdateApplier, Backend, Desktop };

ProcessMode choose_mode(const std::vector<std::string>& args);

// An update left half done by a crash is rolled back, whatever mode starts.
void recover_interrupted_update();

// Each returns the process's exit code.
int run_backend_mode();
int run_applier_mode(const std::vector<std::string>& args);
int run_desktop_mode(const std::vector<std::string>& args);

}  // namespace veldra
