#pragma once
// The JSON document model and the one writer every JSON text goes through.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace veldra {

using Json = nlohmann::json;

// Deepest nesting accepted from outside input (files, rows, request bodies).
inline constexpr int kJsonMaxDepth = 128;

// Parses text from outside: depth-limited, UTF-8 checked, no comments.
// The error message is the parser's own text.
Result<Json> parse_json(std::string_view text);

// Checks texts as parse_json reads them, without building documents: the
// same verdict and, for a text it refuses, parse_json's own message. Keeps
// its buffers from one text to the next; one per thread.
class JsonCheck {
public:
    JsonCheck();
    ~JsonCheck();
    JsonCheck(const JsonCheck&) = delete;
    JsonCheck& operator=(const JsonCheck&) = delete;

    Status check(std::string_view text);
    // The same verdict, and for an accepted text its top-level members named
    // in `keys` as parse_json_fields gives them, from the one reading.
    Result<Json> fields(std::string_view text, std::span<const std::string_view> keys);
    // The same for text followed by kPadding bytes that may be read (and
    // are ignored), which spares a copy.
    static constexpr std::size_t kPadding = 64;
    Status check_padded(std::string_view text);

private:
    Status check(std::string_view text, bool padded);

    struct Parser;
    std::unique_ptr<Parser> parser_;
};

// Parses and checks the whole text like parse_json, but keeps only the named
// top-level keys of an object (an empty object for any other value); for
// scanning many large documents for a few fields. Text in canonical form is
// read without building anything else.
Result<Json> parse_json_fields(std::string_view text, std::initializer_list<std::string_view> keys);
Result<Json> parse_json_fields(std::string_view text, std::span<const std::string_view> keys);

// A top-level member's value when it is a string, found by walking the
// object's members without building the document; none when absent or of
// another kind. The other members' values are stepped over, not checked.
// `text` gains the spare capacity the walker reads into. Text the walker
// cannot read is left to parse_json_fields.
Result<std::optional<std::string>> top_level_string(std::string& text, std::string_view key);

// One reading of an object's text: its top-level members (without the
// `drop` keys) each as canonical value text, in ascending key order, and the
// values of the `capture` keys built as a document. For rewriting large
// stored documents without building them.
struct ObjectScan {
    std::vector<std::pair<std::string, std::string>> members;
    Json captured = Json::object();
};
// None when `text` is not an object whose keys all stand in ascending order
// already (then build the document instead); the parser's error for bad text.
Result<std::optional<ObjectScan>> scan_object(std::string_view text, std::span<const std::string_view> drop,
                                              std::span<const std::string_view> capture);

// The scanned object as canonical text with the members of `set` (an object)
// put in, replacing members of the same keys.
void append_object(std::string& out, const ObjectScan& scan, const Json& set);

// Compact text with sorted keys, minimal escapes and shortest round-trip
// numbers; the program's only JSON writer.
std::string canonical_json(const Json& value);
void append_canonical_json(std::string& out, const Json& value);

// Value equality that keeps integers and doubles apart (1 != 1.0); in
// objects a missing key equals null.
using JsonList = Json::array_t;
bool json_equal(const Json& a, const Json& b);

// Shallow merge of the source's top-level keys into the target; nothing
// happens unless both are objects.
void merge_json_object(Json& target, const Json& source);

// The whole text read as a float literal (optional sign, digits with optional
// fraction and exponent, or "inf", "infinity", "nan" in any case).
std::optional<double> parse_float_literal(std::string_view text);

// A plain decimal ("-12.491", "7": an optional minus, digits, an optional
// fraction) of at most 15 digits read as from_chars reads it, only faster;
// none for any other text, which the caller reads the long way.
std::optional<double> short_decimal_value(std::string_view text);

// A value as a double: numbers as themselves, text read as a float literal,
// everything else 0.
double json_number(const Json& value);

// An object member's text; "" when the member is missing or not a string.
std::string text_or_empty(const Json& object, std::string_view key);

// The value down `path` through nested objects; null when a step is missing
// or not an object.
const Json& json_at(const Json& value, std::initializer_list<std::string_view> path);

}  // namespace veldra
