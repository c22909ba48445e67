#pragma once
// Process-wide facilities: the running executable, signals, descriptors.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace veldra::platform {

// A program's file name on this system ("VELDARIS" here, "VELDARIS.exe" on Windows).
std::string executable_name(std::string_view stem);

// The running executable's path as the system reports it.
std::filesystem::path current_executable(std::error_code& ec);

// A write to a closed pipe becomes an error instead of ending the process.
void ignore_sigpipe();

// Marks a descriptor close-on-exec.
std::error_code set_cloexec(int fd);

// Raises the soft limit on open descriptors to the hard limit, so many
// clients do not starve the server; the soft limit afterwards.
std::uint64_t raise_descriptor_limit();

// Asks for large pages under a buffer not yet written; for answers of many
// megabytes, whose pages would otherwise each cost a fault and a walk. A
// hint only: nothing happens where the system has no such pages.
void advise_large_pages(void* data, std::size_t size);

// Lowers the calling thread's scheduling priority, for helpers whose work
// can wait while the threads that answer requests run.
void lower_thread_priority();

// An environment variable's raw bytes; none when unset.
std::optional<std::string> env_raw(const char* name);

}  // namespace veldra::platform
