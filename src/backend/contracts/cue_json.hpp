#pragma once
// Read-only access to cue and engine documents of any shape, shared by the
// cue checks and the engine merge.
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/util/json.hpp"

namespace veldra::cue_json {

inline const Json& null_value() {
    static const Json value;
    return value;
}

// The member `key` of an object, or null for a missing key or a non-object;
// never inserts, so it is safe on const documents.
inline const Json& field(const Json& object, std::string_view key) {
    if (!object.is_object()) return null_value();
    auto it = object.find(key);
    return it == object.end() ? null_value() : *it;
}

inline bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

inline bool is_text(const Json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

inline bool non_empty_text(const Json& value) {
    return value.is_string() && !value.get_ref<const std::string&>().empty();
}

inline std::string_view text_or_empty(const Json& value) {
    return value.is_string() ? std::string_view(value.get_ref<const std::string&>()) : std::string_view();
}

// A time the checks can order: a JSON number with a finite value. JSON text
// never yields anything else, but documents built in memory can.
inline bool finite_number(const Json& value, double& out) {
    if (!value.is_number()) return false;
    out = value.get<double>();
    return std::isfinite(out);
}

// A JSON integer (no fraction, no exponent) that is not negative.
inline bool non_negative_integer(const Json& value, std::uint64_t& out) {
    if (value.is_number_unsigned()) {
        out = value.get<std::uint64_t>();
        return true;
    }
    if (value.is_number_integer()) {
        const auto signed_value = value.get<std::int64_t>();
        if (signed_value < 0) return false;
        out = static_cast<std::uint64_t>(signed_value);
        return true;
    }
    return false;
}

// A cue the reviewer locked.
inline bool is_locked(const Json& cue) { return is_true(field(cue, "reviewed")); }

}  // namespace veldra::cue_json
