#pragma once
// Line-at-a-time reading of a pipe, for the two ends of the bridge.
#include <cstddef>
#include <functional>
#include <limits>
#include <string_view>

namespace veldra {

enum class LinesEnd { EndOfInput, ReadError, Stopped, TooLong };

// Reads `fd` through a buffer of `buffer_size` bytes and calls `on_line` with
// each line without its line feed; at the end of input a last line without
// one counts too. Ends early when `on_line` returns false, on a read error
// (a pending partial line is dropped) or when a line grows past `max_line`
// bytes. Does not close `fd`.
LinesEnd read_lines(int fd, std::size_t buffer_size, const std::function<bool(std::string_view line)>& on_line,
                    std::size_t max_line = std::numeric_limits<std::size_t>::max());

}  // namespace veldra
