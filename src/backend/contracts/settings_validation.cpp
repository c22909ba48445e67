/*
 * Checks a settings change against the stored settings and returns the new document.
 * validate_settings copies the current document and writes in only the keys it recognises, each
 * after its own type or range check; other keys in the change are ignored. Tunings and saved
 * designs replace the stored ones whole, while outputs merge each sent surface into its stored
 * configuration after validate_design. The first failing check returns its message, and since next
 * is returned only on success, nothing from a failed change is kept.
 */
#include "backend/contracts/settings_validation.hpp"

#include <string>
#include <string_view>
#include <unordered_set>

#include <unicode/uchar.h>

#include "backend/contracts/catalogue.hpp"
#include "backend/util/text.hpp"

namespace veldra {

namespace {

constexpr std::string_view kBadConfig = "Cấu hình không hợp lệ.";
constexpr std::string_view kConfigRange = "Cấu hình ngoài giới hạn.";
constexpr std::string_view kBadTuningSwitch = "Tùy chọn hiệu ứng không hợp lệ.";
constexpr std::string_view kTuningRange = "Giá trị hiệu ứng ngoài giới hạn.";
constexpr std::string_view kBadSurface = "Nguồn không hợp lệ.";
constexpr std::string_view kTooManyDesigns = "Quá nhiều mẫu.";
constexpr std::string_view kBadSavedDesign = "Mẫu không hợp lệ.";

// This limit counts bytes, while the id and name limits below count code points.
constexpr std::size_t kMaxTextBytes = 100;
constexpr std::size_t kMaxSavedDesigns = 30;
constexpr std::size_t kMaxIdChars = 80;
constexpr std::size_t kMaxNameChars = 60;

// A numeric setting and its inclusive bounds.
struct Range {
    const char* key;
    double min;
    double max;
};

constexpr const char* kTextKeys[] = {"preset", "mode", "design", "background", "font", "color", "accent", "motion"};
constexpr const char* kSwitchKeys[] = {"transparent", "showTitle"};
// "offset" is in milliseconds and shifts the exported LRC times.
constexpr Range kNumberKeys[] = {{"fontScale", 0.5, 2.5}, {"opacity", 0.1, 1.0}, {"offset", -5000, 5000}};

// Written so that NaN is never within range.
bool within(double value, double min, double max) { return min <= value && value <= max; }

// True only for a string equal to one of texts; any other JSON kind gives false.
bool one_of(const Json& value, std::initializer_list<std::string_view> texts) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    for (auto t : texts) {
        if (text == t) return true;
    }
    return false;
}

// ^[\w-]{1,80}$ over code points; an ill-formed byte reads as U+FFFD and fails.
bool is_design_id(std::string_view id) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < id.size();) {
        // next_code_point advances i past the whole character.
        const char32_t c = next_code_point(id, i);
        if (c != U'-' && !is_word_char(c)) return false;
        // Stops at the 81st character, so a long id is not scanned to its end.
        if (++count > kMaxIdChars) return false;
    }
    // An empty id has no characters and fails.
    return count >= 1;
}

std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++count) next_code_point(text, i);
    return count;
}

// A non-object or a missing key gives nullptr, so callers treat both as not sent.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

Status apply_tunings(Json& next, const Json& sent) {
    if (!sent.is_object()) return fail(std::string(kBadData));
    // Each catalogue entry is [key, ...]: a two-element entry is an on/off switch, otherwise
    // elements 2 and 3 are the inclusive minimum and maximum.
    const Json& catalogue_tunings = load_overlay_catalogue()["tunings"];
    // Families not sent are dropped: the change carries the whole set.
    Json tunings = Json::object();
    for (const std::string& family : tuning_families()) {
        const Json* values = member(sent, family);
        // Families outside tuning_families are never read, and keys missing from the catalogue
        // family are dropped.
        if (values == nullptr) continue;
        if (!values->is_object()) return fail(std::string(kBadData));
        Json kept = Json::object();
        for (const Json& entry : catalogue_tunings[family]) {
            const auto& key = entry[0].get_ref<const std::string&>();
            const Json* value = member(*values, key);
            if (value == nullptr) continue;
            if (entry.size() == 2) {
                if (!value->is_boolean()) return fail(std::string(kBadTuningSwitch));
            } else if (!value->is_number() || !within(json_number(*value), json_number(entry[2]), json_number(entry[3]))) {
                return fail(std::string(kTuningRange));
            }
            // Only checked values are copied, so a family sent as {} is stored as {}.
            kept[key] = *value;
        }
        tunings[family] = std::move(kept);
    }
    next["tunings"] = std::move(tunings);
    return {};
}

// The playlist's blocks are judged whole: catalogue defaults, then the stored
// block, then the sent one, so a block cannot be pushed out of the frame by
// sending only part of it.
Result<Json> merged_playlist_blocks(const Json& base, const Json& checked) {
    // Each layer is merged over the previous one with merge_json_object, so a sent block holding
    // one key keeps the catalogue and stored values for every other key.
    Json blocks = load_overlay_catalogue()["modules"];
    const Json* stored = member(base, "modules");
    const Json& sent = checked["modules"];
    for (const char* name : {"now", "list", "next"}) {
        Json& block = blocks[name];
        if (stored != nullptr) {
            if (const Json* b = member(*stored, name)) merge_json_object(block, *b);
        }
        if (const Json* b = member(sent, name)) merge_json_object(block, *b);
    }
    // Only the "now", "list" and "next" blocks are layered; validate_modules checks the full
    // result.
    return validate_modules(blocks);
}

Status apply_outputs(Json& next, const Json& current, const Json& sent) {
    if (!sent.is_object()) return fail(std::string(kBadData));
    const Json* stored = member(current, "outputs");
    // Surfaces absent from the change keep their stored configuration, and a stored value that is
    // not an object is replaced by an empty one.
    Json outputs = stored != nullptr && stored->is_object() ? *stored : Json::object();
    for (const auto& [surface, config] : sent.get_ref<const Json::object_t&>()) {
        if (!known_surface(surface)) return fail(std::string(kBadSurface));
        const Json* current_config = member(outputs, surface);
        Json base = current_config != nullptr && current_config->is_object() ? *current_config : Json::object();
        // Only the sent configuration is validated; the stored base it merges into is not checked
        // again.
        auto checked = validate_design(surface, config);
        if (!checked) return fail(std::move(checked.error()));
        // For the playlist, the layered and validated blocks replace whatever the plain merge put
        // under "modules".
        if (surface == "playlist" && checked->contains("modules")) {
            auto blocks = merged_playlist_blocks(base, *checked);
            if (!blocks) return fail(std::move(blocks.error()));
            merge_json_object(base, *checked);
            base["modules"] = std::move(*blocks);
        } else {
            merge_json_object(base, *checked);
        }
        outputs[surface] = std::move(base);
    }
    next["outputs"] = std::move(outputs);
    return {};
}

Status apply_saved_designs(Json& next, const Json& sent) {
    // The list replaces the stored one whole; a value that is not an array also reports the
    // too-many message.
    if (!sent.is_array() || sent.size() > kMaxSavedDesigns) return fail(std::string(kTooManyDesigns));
    Json saved = Json::array();
    std::unordered_set<std::string> ids;
    for (const Json& element : sent) {
        const Json* id = member(element, "id");
        const Json* name = member(element, "name");
        const Json* kind = member(element, "kind");
        if (id == nullptr || !id->is_string() || name == nullptr || !name->is_string() || kind == nullptr ||
            !kind->is_string()) {
            return fail(std::string(kBadSavedDesign));
        }
        const auto& id_text = id->get_ref<const std::string&>();
        // The name is trimmed before counting, so "  a  " is stored as "a" and a name of only
        // spaces fails.
        const auto trimmed = trim_white_space(name->get_ref<const std::string&>());
        const auto& kind_text = kind->get_ref<const std::string&>();
        const std::size_t name_chars = code_points(trimmed);
        // ids.insert fails on a repeated id, so two designs sharing an id reject the whole list.
        if (!is_design_id(id_text) || !ids.insert(id_text).second || name_chars == 0 || name_chars > kMaxNameChars ||
            !known_surface(kind_text)) {
            return fail(std::string(kBadSavedDesign));
        }
        const Json* config = member(element, "config");
        // A missing config is passed as JSON null, and validate_design decides whether that is
        // accepted.
        auto checked = validate_design(kind_text, config != nullptr ? *config : Json());
        if (!checked) return fail(std::move(checked.error()));

        Json stored = Json::object();
        stored["id"] = id_text;
        stored["name"] = std::string(trimmed);
        stored["kind"] = kind_text;
        stored["config"] = std::move(*checked);
        saved.push_back(std::move(stored));
    }
    next["savedDesigns"] = std::move(saved);
    return {};
}

}  // namespace

Result<Json> validate_settings(const Json& current, const Json& change) {
    if (!change.is_object()) return fail(std::string(kBadData));
    // A document that is not an object (never written by this program) gives
    // way to an empty one rather than failing every change.
    Json next = current.is_object() ? current : Json::object();

    // Text settings must be strings of at most kMaxTextBytes bytes; their content is not checked
    // here.
    for (const char* key : kTextKeys) {
        const Json* value = member(change, key);
        if (value == nullptr) continue;
        if (!value->is_string() || value->get_ref<const std::string&>().size() > kMaxTextBytes) {
            return fail(std::string(kBadConfig));
        }
        next[key] = *value;
    }

    for (const char* key : kSwitchKeys) {
        const Json* value = member(change, key);
        if (value == nullptr) continue;
        if (!value->is_boolean()) return fail(std::string(kBadConfig));
        next[key] = *value;
    }

    for (const Range& range : kNumberKeys) {
        const Json* value = member(change, range.key);
        if (value == nullptr) continue;
        // Example: fontScale 3 or opacity 0 fail, while offset -5000 and 5000 pass because the
        // bounds are inclusive.
        if (!value->is_number() || !within(json_number(*value), range.min, range.max)) {
            return fail(std::string(kConfigRange));
        }
        next[range.key] = *value;
    }

    // uiLanguage and aiDevice accept only the listed strings.
    if (const Json* value = member(change, "uiLanguage")) {
        if (!one_of(*value, {"vi", "en"})) return fail(std::string(kBadConfig));
        next["uiLanguage"] = *value;
    }
    if (const Json* value = member(change, "aiDevice")) {
        if (!one_of(*value, {"auto", "cpu"})) return fail(std::string(kBadConfig));
        next["aiDevice"] = *value;
    }

    // These run after the plain keys, so a failure here discards those changes too. apply_outputs
    // reads stored outputs from current, which next was copied from.
    if (const Json* value = member(change, "tunings")) VD_TRY(apply_tunings(next, *value));
    if (const Json* value = member(change, "outputs")) VD_TRY(apply_outputs(next, current, *value));
    if (const Json* value = member(change, "savedDesigns")) VD_TRY(apply_saved_designs(next, *value));
    return next;
}

}  // namespace veldra
