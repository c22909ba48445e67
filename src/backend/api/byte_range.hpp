#pragma once
// Which bytes of a file a request's Range header asks for.
#include <cstdint>
#include <optional>
#include <string_view>

namespace veldra {

struct RangeChoice {
    enum Kind { Whole, Partial, Unsatisfiable };
    Kind kind = Whole;
    std::uint64_t first = 0;   // Partial only
    std::uint64_t length = 0;  // Partial only
};

// A missing, malformed or multi-range header means the whole file; only one
// "bytes" range (a-b, a-, -n) is served as a part.
RangeChoice choose_range(std::optional<std::string_view> header, std::uint64_t size);

}  // namespace veldra
