// JSON from outside: parsing never goes deeper than the nesting limit, the
// canonical text of a parsed value reads back as the same value and writes
// again to the same text, and the partial readers (parse_json_fields,
// scan_object, and the canonical-text readers behind parse_json_fields)
// and the check that builds nothing agree with the full parse.
//
// Input: JSON text. Its canonical text is checked too, so the readers that
// only take canonical text get some on every run.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "backend/util/canonical_text.hpp"
#include "backend/util/json.hpp"
#include "backend/util/text.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;

namespace {

constexpr std::initializer_list<std::string_view> kFields = {"a", "id", "cues", "", "\xC3\xA9"};
constexpr std::string_view kDrop[] = {"b", "id"};
constexpr std::string_view kCapture[] = {"a", "cues"};

int depth(const Json& value) {
    int deepest = 0;
    if (value.is_structured()) {
        for (const auto& element : value) deepest = std::max(deepest, depth(element));
        return deepest + 1;
    }
    return 0;
}

// Canonical text reads back as an equal value and writes back unchanged.
void check_round_trip(const Json& value, std::string_view input) {
    const auto where = [&] { return "input " + shown(input); };
    const std::string text = canonical_json(value);
    FUZZ_CHECK(is_valid_utf8(text), where() + "\ncanonical " + shown(text));
    auto again = parse_json(text);
    FUZZ_CHECK(again.has_value(), where() + "\ncanonical " + shown(text) + "\nerror " +
                                      (again ? std::string() : again.error().message));
    FUZZ_CHECK(json_equal(value, *again), where() + "\ncanonical " + shown(text));
    const std::string rewritten = canonical_json(*again);
    FUZZ_CHECK(rewritten == text, where() + "\ncanonical " + shown(text) + "\nrewritten " + shown(rewritten));
}

int sign(int n) { return (n > 0) - (n < 0); }

bool needs_no_escape(std::string_view key) {
    for (unsigned char c : key) {
        if (c < 0x20 || c == '"' || c == '\\') return false;
    }
    return true;
}

// The fields the check took of the elements of "cues" are those a walk of
// the accepted text finds.
void check_taken(std::string_view text, const std::vector<TextMember>& members, const ElementFields& taken) {
    const auto where = [&] { return shown(text) + " taken"; };
    const auto cues = find_member(members, "cues");
    const bool array = cues && cues->starts_with('[');
    FUZZ_CHECK(taken.found == array, where());
    if (!array) return;
    const auto elements = canonical_elements(*cues);
    FUZZ_CHECK(taken.elements == elements.size() && taken.values.size() == elements.size() * kFields.size(), where());
    std::size_t first_other = elements.size();
    for (std::size_t i = 0; i < elements.size(); ++i) {
        const bool object = elements[i].starts_with('{');
        if (!object && first_other == elements.size()) first_other = i;
        const auto members_of = object ? canonical_members(elements[i]) : std::vector<TextMember>();
        std::size_t f = 0;
        for (const auto field : kFields) {
            const auto value = find_member(members_of, field);
            FUZZ_CHECK(taken.of(i)[f++] == value.value_or(std::string_view()), where());
        }
    }
    FUZZ_CHECK(taken.first_other == first_other, where());
}

// The canonical-text check accepts exactly what canonical_json writes.
void check_canonical_check(std::string_view text, const Result<Json>& parsed) {
    const bool canonical = parsed && canonical_json(*parsed) == text;
    FUZZ_CHECK(is_canonical_json(text) == canonical, shown(text) + (canonical ? " is" : " is not") + " canonical");
    const auto members = canonical_object_members(text);
    FUZZ_CHECK(members.has_value() == (canonical && parsed->is_object()),
               shown(text) + (canonical ? " is" : " is not") + " canonical");
    // Walking some members instead of checking them accepts at least as
    // much, with the same members.
    constexpr std::string_view kUnchecked[] = {"a", "m", "review"};
    ElementFields taken;
    taken.array = "cues";
    taken.fields = std::span(kFields.begin(), kFields.size());
    const auto walked = canonical_object_members_unchecked(text, kUnchecked, &taken);
    FUZZ_CHECK(!members || (walked && walked->size() == members->size()), shown(text) + " walked");
    if (members) check_taken(text, *members, taken);
    if (canonical && (text.starts_with('[') || text.starts_with('{'))) {
        FUZZ_CHECK(canonical_skip_container(text.data(), text.data() + text.size()) == text.data() + text.size(),
                   shown(text) + " skipped");
    } else if (!text.empty()) {
        (void)canonical_skip_container(text.data(), text.data() + text.size());
    }
}

// Canonical text of `value` read by the readers that trust it, down through
// every nested value.
void check_canonical_readers(std::string_view text, const Json& value) {
    const auto where = [&] { return "canonical " + shown(text); };
    const Json read = canonical_value(text);
    FUZZ_CHECK(json_equal(read, value) && canonical_json(read) == text, where() + "\nread as " + canonical_json(read));
    if (value.is_string()) {
        FUZZ_CHECK(canonical_string(text) == value.get_ref<const std::string&>(), where());
    } else if (value.is_array()) {
        const auto elements = canonical_elements(text);
        FUZZ_CHECK(elements.size() == value.size(), where());
        for (std::size_t i = 0; i < elements.size(); ++i) check_canonical_readers(elements[i], value[i]);
    } else if (value.is_object()) {
        const auto members = canonical_members(text);
        FUZZ_CHECK(members.size() == value.size(), where());
        static constexpr std::string_view kProbes[] = {"", "a", "id", "cues", "\xC3\xA9", "~"};
        auto expected = value.begin();
        for (const auto& member : members) {
            const std::string& key = expected.key();
            FUZZ_CHECK(key_of(member) == key, where() + "\nkey " + shown(key_of(member)) + ", expected " + shown(key));
            FUZZ_CHECK(compare_key(member, key) == 0, where() + "\nkey " + shown(key));
            for (auto probe : kProbes) {
                FUZZ_CHECK(sign(compare_key(member, probe)) == sign(std::string_view(key).compare(probe)),
                           where() + "\nkey " + shown(key) + " against " + shown(probe));
            }
            if (needs_no_escape(key)) {
                FUZZ_CHECK(find_member(members, key) == member.value, where() + "\nkey " + shown(key));
            }
            check_canonical_readers(member.value, expected.value());
            ++expected;
        }
        if (!value.contains("zz")) FUZZ_CHECK(!find_member(members, "zz").has_value(), where());
    }
}

void check_canonical(const Json& value, std::string_view input) {
    const std::string text = canonical_json(value);
    FUZZ_CHECK(is_canonical_json(text), "input " + shown(input) + "\ncanonical " + shown(text));
    if (value.is_object()) {
        const auto members = canonical_object_members(text);
        FUZZ_CHECK(members.has_value() && members->size() == canonical_members(text).size(),
                   "input " + shown(input) + "\ncanonical " + shown(text));
    }
    check_canonical_readers(text, value);
}

void check_fields(std::string_view text, const Result<Json>& parsed) {
    const auto fields = parse_json_fields(text, kFields);
    FUZZ_CHECK(fields.has_value() == parsed.has_value(),
               shown(text) + "\nparse_json " + (parsed ? "ok" : parsed.error().message) + ", parse_json_fields " +
                   (fields ? "ok" : fields.error().message));
    if (!parsed) return;
    Json expected = Json::object();
    if (parsed->is_object()) {
        for (auto key : kFields) {
            if (auto it = parsed->find(key); it != parsed->end()) expected[std::string(key)] = *it;
        }
    }
    FUZZ_CHECK(canonical_json(*fields) == canonical_json(expected),
               shown(text) + "\nfields " + canonical_json(*fields) + "\nexpected " + canonical_json(expected));
}

void check_scan(std::string_view text, const Result<Json>& parsed) {
    const auto scan = scan_object(text, kDrop, kCapture);
    if (!parsed) {
        // Bad text is an error, or "build it instead" when keys were out of order first.
        FUZZ_CHECK(!scan || !scan->has_value(), shown(text));
        return;
    }
    FUZZ_CHECK(scan.has_value(), shown(text) + "\n" + scan.error().message);
    if (!parsed->is_object()) {
        FUZZ_CHECK(!scan->has_value(), shown(text));
        return;
    }
    if (!scan->has_value()) return;  // keys out of order somewhere
    Json kept = *parsed;
    Json captured = Json::object();
    for (auto key : kDrop) kept.erase(std::string(key));
    for (auto key : kCapture) {
        if (auto it = parsed->find(key); it != parsed->end()) captured[std::string(key)] = *it;
    }
    std::string written;
    append_object(written, **scan, Json::object());
    FUZZ_CHECK(written == canonical_json(kept), shown(text) + "\nscanned " + shown(written));
    FUZZ_CHECK(canonical_json((*scan)->captured) == canonical_json(captured),
               shown(text) + "\ncaptured " + canonical_json((*scan)->captured));
}

// The check refuses what the parser refuses, with its message, whether it
// copies the text or reads it where it stands.
void check_check(std::string_view text, const Result<Json>& parsed) {
    static JsonCheck check;
    std::string padded(text);
    padded.append(JsonCheck::kPadding, '7');
    for (const auto& checked : {check.check(text), check.check_padded(std::string_view(padded).substr(0, text.size()))}) {
        FUZZ_CHECK(checked.has_value() == parsed.has_value() &&
                       (parsed || checked.error().message == parsed.error().message),
                   shown(text) + "\nparse_json " + (parsed ? "ok" : parsed.error().message) + ", check " +
                       (checked ? "ok" : checked.error().message));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = as_text(data, size);
    const auto parsed = parse_json(text);
    if (parsed) {
        FUZZ_CHECK(depth(*parsed) <= kJsonMaxDepth, shown(text));
        check_round_trip(*parsed, text);
    }
    check_fields(text, parsed);
    check_check(text, parsed);
    check_scan(text, parsed);
    check_canonical_check(text, parsed);
    if (parsed) {
        // parse_json_fields reads canonical text its own way.
        const std::string canonical = canonical_json(*parsed);
        check_fields(canonical, parsed);
        check_canonical(*parsed, text);
    }
    // The writer also takes strings that are not UTF-8, as documents built in
    // memory may hold them; what it writes must still read back.
    const Json raw(std::string{text});
    const std::string raw_text = canonical_json(raw);
    const auto raw_again = parse_json(raw_text);
    FUZZ_CHECK(raw_again && raw_again->is_string() && canonical_json(*raw_again) == raw_text,
               shown(text) + "\nwritten " + shown(raw_text));
    if (is_valid_utf8(text)) FUZZ_CHECK(raw_again->get_ref<const std::string&>() == text, shown(text));
    return 0;
}
