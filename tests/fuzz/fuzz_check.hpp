#pragma once
// Shared by the fuzz targets: a broken property ends the run like a crash,
// so libFuzzer keeps the input that broke it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace veldra::fuzz {

[[noreturn]] inline void property_failed(const char* what, const std::string& detail, const char* file, int line) {
    std::fprintf(stderr, "\n%s:%d: property failed: %s\n%s\n", file, line, what, detail.c_str());
    std::fflush(stderr);
    std::abort();
}

// Bytes shown so that a failure message stays one readable line.
inline std::string shown(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out + "\"";
}

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The text up to the first line break (exclusive), advancing past it; the
// whole rest when there is none.
inline std::string_view take_line(std::string_view& text) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    return line;
}

}  // namespace veldra::fuzz

#define FUZZ_CHECK(cond, detail)                                                      \
    do {                                                                              \
        if (!(cond)) ::veldra::fuzz::property_failed(#cond, (detail), __FILE__, __LINE__); \
    } while (0)
