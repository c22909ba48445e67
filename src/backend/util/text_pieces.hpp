#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

namespace veldra {

// A text held as pieces in order, by whatever owns their bytes: a class
// derived from this one, which keeps them until it is let go.
struct TextPieces {
    virtual ~TextPieces() = default;
    std::vector<std::string_view> pieces;
    std::size_t size = 0;  // of all the pieces
};

}  // namespace veldra
