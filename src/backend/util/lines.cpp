/*
 * Splits the bytes read from a file descriptor into lines and hands each line to a callback as
 * soon as it is found. Bytes after the last line feed of one read wait in a pending string until
 * later reads complete the line. Any line that would grow past max_line ends the read with
 * TooLong.
 */
#include "backend/util/lines.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace veldra {

LinesEnd read_lines(int fd, std::size_t buffer_size, const std::function<bool(std::string_view line)>& on_line,
                    std::size_t max_line) {
    std::string pending;
    std::vector<char> buffer(buffer_size);
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read cut short by a signal is retried instead of being reported as an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return LinesEnd::ReadError;
        if (n == 0) {
            // At end of input, the bytes after the last line feed form a final line; pending
            // already passed the max_line check when it was stored.
            if (!pending.empty() && !on_line(pending)) return LinesEnd::Stopped;
            return LinesEnd::EndOfInput;
        }
        // Only the new bytes are searched, so a long line costs linear time.
        const std::string_view fresh(buffer.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = fresh.find('\n', start)) != std::string_view::npos; start = nl + 1) {
            std::string_view line = fresh.substr(start, nl - start);
            // A line begun in an earlier read is completed from pending, and line then views
            // pending's bytes. on_line must not keep that view past its call, because pending is
            // cleared or changed right after.
            if (!pending.empty()) {
                pending.append(line);
                line = pending;
            }
            // Example with max_line 4: reading "ab" and then "cde\n" leaves "ab" pending, then
            // joins "abcde", whose 5 bytes give TooLong.
            if (line.size() > max_line) return LinesEnd::TooLong;
            if (!on_line(line)) return LinesEnd::Stopped;
            pending.clear();
        }
        const std::string_view rest = fresh.substr(start);
        // The unfinished tail is checked before it is stored, so input with no line feed in sight
        // cannot grow pending without bound.
        if (pending.size() + rest.size() > max_line) return LinesEnd::TooLong;
        pending.append(rest);
    }
}

}  // namespace veldra
