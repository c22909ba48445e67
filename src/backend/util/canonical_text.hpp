#pragma once
// Reading stored JSON text in the form canonical_json writes it, without
// building documents. Whatever is not provably in that form is left to
// parse_json, so answers never differ from building the document.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/util/json.hpp"

namespace veldra {

// An object member as written: the key between its quotes (escapes intact)
// and the value's text.
struct TextMember {
    std::string_view key;
    std::string_view value;
};

// The top-level members of `text`, in order, when `text` is an object and
// exactly canonical_json(*parse_json(text)): keys ascending, no white space,
// the writer's escapes and numbers, valid UTF-8, nested no deeper than
// kJsonMaxDepth. None for anything else, valid JSON or not.
std::optional<std::vector<TextMember>> canonical_object_members(std::string_view text);

// Members of the elements of one top-level array, taken while the check
// walks them, so that a reader of those values need not walk them again.
struct ElementFields {
    std::string_view array;                    // the top-level key
    std::span<const std::string_view> fields;  // the element keys to take, as written
    // For each element in order, fields.size() values: the value's text,
    // empty where the element has no such member or is not an object.
    std::vector<std::string_view> values;
    std::size_t elements = 0;
    // The first element that is not an object; `elements` when all are.
    std::size_t first_other = 0;
    bool found = false;  // the array was there

    std::span<const std::string_view> of(std::size_t element) const {
        return std::span(values).subspan(element * fields.size(), fields.size());
    }
};

// The same, taking `taken` (when given) as the check goes: its contents
// mean nothing unless the text is accepted.
std::optional<std::vector<TextMember>> canonical_object_members(std::string_view text, ElementFields* taken);

// The same, except that the array or object values of the top-level keys
// named in `unchecked` are only walked to their end, not checked: for
// callers that never read or write those values, and then answer as if they
// had been built (whatever those values hold, bytes that are not UTF-8
// included, short of their brackets and quotes not closing).
std::optional<std::vector<TextMember>> canonical_object_members_unchecked(std::string_view text,
                                                                          std::span<const std::string_view> unchecked,
                                                                          ElementFields* taken = nullptr);

// The end of the array or object starting at `p`, found from its quotes,
// backslashes and brackets alone (a backslash takes the byte after it out of
// the count); null when it does not close before `end`. Any bytes may
// follow `p`.
const char* canonical_skip_container(const char* p, const char* end);

// Every way of canonical_skip_container this machine runs: the one for any
// machine, and the wider ones it has instructions for, which it prefers.
std::vector<const char* (*)(const char*, const char*)> canonical_skip_container_ways();

// The same check for a value of any kind.
bool is_canonical_json(std::string_view text);

// The readers below take text proven canonical by the checks above (a whole
// text or a value inside one); other text gives unspecified results.

// The document parse_json builds from the text.
Json canonical_value(std::string_view text);

// A string literal's content.
std::string canonical_string(std::string_view literal);
// The same into `out`, whose storage is reused.
void canonical_string_into(std::string_view literal, std::string& out);

// The end of the string literal, or of the value, starting at p; `end`
// bounds a scalar that closes its container.
const char* canonical_skip_string(const char* p, const char* end);
const char* canonical_skip_value(const char* p, const char* end);

// An object's members and an array's elements, in order.
std::vector<TextMember> canonical_members(std::string_view object);
std::vector<std::string_view> canonical_elements(std::string_view array);

// A member's key as text, and compared with other key text in byte order
// (the order canonical objects keep).
std::string key_of(const TextMember& member);
int compare_key(const TextMember& member, std::string_view key);

// The value of a member whose written key is `key`, which must need no
// escapes; none when absent.
std::optional<std::string_view> find_member(const std::vector<TextMember>& members, std::string_view key);

}  // namespace veldra
