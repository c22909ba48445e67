#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace veldra {

// SHA-256 fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void reset();
    void update(const void* data, std::size_t size);
    // Lower-case hexadecimal of what was fed; reset() before feeding again.
    std::string hex();

private:
    struct Context;
    Context* ctx_;
};

// Lower-case hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

}  // namespace veldra
