#pragma once
// Python that sets `open_fds` to the descriptors the process really holds
// (the listing's own descriptor is closed again by the time they are tested).

namespace veldra::test {

inline constexpr const char* kOpenDescriptorsPython =
    "import fcntl, os\n"
    "def is_open(fd):\n"
    "    try:\n"
    "        fcntl.fcntl(fd, fcntl.F_GETFD)\n"
    "        return True\n"
    "    except OSError:\n"
    "        return False\n"
    "open_fds = [f for f in sorted(int(f) for f in os.listdir('/proc/self/fd')) if is_open(f)]\n";

}  // namespace veldra::test
