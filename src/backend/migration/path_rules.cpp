/*
 * Lexical path checks used by migration and relocation: clean_path normalizes and drops a trailing
 * separator, path_below and same_or_inside compare its results component by component, and
 * path_text refuses native text that is not well-formed UTF-8.
 */
#include "backend/migration/path_rules.hpp"

#include <cstdint>

#include <unicode/utf8.h>

#include "platform/files.hpp"

namespace veldra::migration_detail {

namespace fs = std::filesystem;

fs::path clean_path(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // "/a/b/" normalizes with an empty filename, so its parent "/a/b" is taken; "/" has no
    // relative path and stays.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::optional<fs::path> path_below(const fs::path& path, const fs::path& root) {
    const fs::path p = clean_path(path);
    const fs::path r = clean_path(root);
    auto i = p.begin();
    for (auto o = r.begin(); o != r.end(); ++o, ++i) {
        if (i == p.end() || *i != *o) return std::nullopt;
    }
    // A path equal to the root has nothing left after it, so it is not below it.
    if (i == p.end()) return std::nullopt;
    fs::path rest;
    for (; i != p.end(); ++i) rest /= *i;
    return rest;
}

bool same_or_inside(const fs::path& path, const fs::path& root) {
    return clean_path(path) == clean_path(root) || path_below(path, root).has_value();
}

Result<std::string> path_text(const fs::path& path) {
    const std::string& text = path.native();
    // U8_NEXT walks int32_t offsets, so longer text cannot be checked.
    if (text.size() > INT32_MAX) return fail(os_error_text(std::make_error_code(std::errc::filename_too_long)));
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        U8_NEXT(s, i, length, c);
        // U8_NEXT gives a negative code point for an ill-formed sequence.
        if (c < 0) return fail(os_error_text(std::make_error_code(std::errc::illegal_byte_sequence)));
    }
    return text;
}

std::string os_error_text(const std::error_code& ec) { return platform::error_text(ec); }

}  // namespace veldra::migration_detail
