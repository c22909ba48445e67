#include "platform/shell_open.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace veldra::platform {

namespace {

// In a child: standard streams to the null device, `keep` moved to
// descriptor 3 (close-on-exec), nothing else inherited.
void prepare_detached_child(int keep) {
    if (keep != 3) ::dup2(keep, 3);
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
    }
    ::close_range(4, ~0U, 0);
}

}  // namespace

Status open_with_shell(std::string_view target) {
    const auto refused = [] { return fail("Không mở được thư mục hoặc trình duyệt."); };
    // The grandchild reports a failed exec through this close-on-exec pipe.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return refused();
    std::string arg(target);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return refused();
    }
    if (child == 0) {
        // Fork twice so nothing here waits for the opener, nor ends what it
        // starts: it runs in the session the first child leads, and what it
        // leaves goes on under the system.
        ::setsid();
        if (::fork() != 0) ::_exit(0);
        prepare_detached_child(report[1]);
        char* argv[] = {const_cast<char*>("xdg-open"), arg.data(), nullptr};
        ::execvp("xdg-open", argv);
        const char failed = 1;
        (void)::write(3, &failed, 1);
        ::_exit(127);
    }
    ::close(report[1]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    char byte;
    ssize_t n;
    do {
        n = ::read(report[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n != 0) return refused();
    return {};
}

}  // namespace veldra::platform
