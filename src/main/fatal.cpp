#include "main/fatal.hpp"

#include <cstdio>
#include <string>

#include "platform/process.hpp"

namespace veldra {

void report_fatal_error(std::string_view caption, std::string_view message) {
    (void)caption;
    // The dialog comes with the desktop shell; until then every report goes
    // to standard error.
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace veldra
