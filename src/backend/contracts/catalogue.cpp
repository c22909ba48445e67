/*
 * Parses the built-in catalogue text once into a shared document and checks a saved design
 * configuration against it. `catalogue()` also parses the same text with insertion order kept, so
 * `tuning_families()` can list the tuning families in the order they are written.
 * `validate_design` builds a new object from the checked keys only, in this order: choice keys,
 * colours, switches, numbers, then playlist blocks. It returns the message of the first key that
 * fails, and any key it does not know is left out of the result.
 */
#include "backend/contracts/catalogue.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace veldra {

namespace {

// A tuning entry is [key, label] for a switch or [key, label, min, max, step]
// for a number; the step only guides the sliders and is never checked.
constexpr std::string_view kCatalogueText = R"json({
  "tunings": {
    "classic": [
      ["enableWordRotation", "Xoay chữ"],
      ["breathingFloatMultiplier", "Độ trôi", 0, 3, 0.1],
      ["wordSpacing", "Khoảng cách chữ", 0, 2, 0.05]
    ],
    "cadenza": [
      ["widthRatio", "Bề rộng", 0.3, 1, 0.05],
      ["motionAmount", "Chuyển động", 0, 2, 0.1],
      ["glowIntensity", "Độ sáng", 0, 2, 0.1],
      ["beamIntensity", "Tia sáng", 0, 2, 0.1]
    ],
    "partita": [
      ["showGuideLines", "Đường dẫn"],
      ["useSemanticLayout", "Bố cục theo câu"],
      ["staggerMin", "Lệch tối thiểu", 0, 100, 1],
      ["staggerMax", "Lệch tối đa", 100, 200, 1]
    ],
    "fume": [
      ["hidePrintSymbols", "Ẩn ký hiệu"],
      ["cameraSpeed", "Tốc độ camera", 0.2, 2, 0.1],
      ["glowIntensity", "Độ sáng", 0, 2, 0.1],
      ["heroScale", "Cỡ câu chính", 0.5, 2, 0.1]
    ],
    "claddagh": [
      ["radiusScale", "Bán kính", 0.5, 2, 0.05],
      ["ellipseTiltDeg", "Góc nghiêng", 0, 90, 1],
      ["showAxisLine", "Đường trục"]
    ],
    "cappella": [
      ["showEmoMessages", "Biểu cảm"]
    ],
    "tilt": [
      ["splitProbability", "Tách câu", 0, 1, 0.05],
      ["tiltStyleProbability", "Độ nghiêng", 0, 1, 0.05]
    ],
    "diorama": [
      ["cameraSpeed", "Tốc độ camera", 0.2, 2, 0.1],
      ["showParticles", "Hạt sáng"],
      ["particleDensity", "Số hạt", 64, 1024, 64],
      ["particleScale", "Cỡ hạt", 0.5, 2, 0.1],
      ["glowIntensity", "Độ sáng", 0, 2, 0.1]
    ],
    "monet": [
      ["keywordColoringEnabled", "Nhấn từ khóa"],
      ["showDescription", "Thông tin bài"],
      ["showAudioVisualization", "Phổ âm"],
      ["fontScale", "Cỡ chữ riêng", 0.5, 2, 0.1]
    ],
    "pendolo": [
      ["arcRadius", "Bán kính", 0.2, 0.8, 0.02],
      ["arcAngleDeg", "Góc cung", 30, 150, 5],
      ["tickSnappiness", "Độ nảy", 0.5, 4, 0.1],
      ["enableLineGlow", "Sáng viền lời"]
    ],
    "sonnet": [
      ["cameraIntensity", "Chuyển động camera", 0, 2, 0.1],
      ["typographyMotion", "Chuyển động chữ", 0, 2, 0.1],
      ["showOnlyText", "Chỉ hiện chữ"],
      ["enableTransitions", "Chuyển cảnh"],
      ["postProcessEnabled", "Lớp hoàn thiện"],
      ["postProcessGrain", "Hạt phim", 0, 1, 0.05]
    ],
    "tempera": [
      ["cameraIntensity", "Chuyển động camera", 0, 2, 0.1],
      ["glyphMotion", "Chuyển động chữ", 0, 2, 0.1],
      ["wholeLineLyrics", "Hiện cả câu"],
      ["showDecor", "Trang trí"],
      ["postProcessGrain", "Hạt giấy", 0, 1, 0.05]
    ],
    "lumiere": [
      ["lightIntensity", "Cường độ sáng", 0, 2, 0.1],
      ["fogDensity", "Sương", 0, 2, 0.1],
      ["bloom", "Tán sáng", 0, 2, 0.1],
      ["trails", "Vệt sáng"],
      ["lineArt", "Nét vẽ"]
    ]
  },
  "fonts": ["RaVo Sans", "RaVo Serif", "RaVo Mono"],
  "modules": {
    "now": {"x": 48, "y": 48, "w": 500, "h": 176, "visible": true, "fontSize": 28},
    "list": {"x": 48, "y": 248, "w": 500, "h": 424, "visible": true, "fontSize": 22},
    "next": {"x": 572, "y": 48, "w": 420, "h": 176, "visible": true, "fontSize": 28}
  },
  "designs": {
    "overlay": [
      "folia-classic", "folia-still", "folia-cadenza", "folia-partita", "folia-fume",
      "folia-claddagh", "folia-cappella", "folia-tilt", "folia-diorama", "folia-monet",
      "folia-pendolo", "folia-sonnet", "folia-tempera", "folia-lumiere", "jizura", "amll",
      "better-lyrics", "better-lyrics-desktop", "beautiful-lyrics", "orbit", "ribbon",
      "editorial", "neon", "subtitle", "cassette", "kinetic", "outline", "diagonal"
    ],
    "now-playing": ["signal", "vinyl", "ticket", "minimal", "glass", "terminal"],
    "queue": ["timeline", "cards", "poster", "minimal", "terminal", "neon"],
    "playlist": [
      "signal", "glass", "paper", "minimal", "vinyl", "ticket", "terminal", "neon",
      "poster", "rose", "broadcast", "mono"
    ]
  }
})json";

// `data` is the sorted, parsed document. `families` holds the keys of "tunings" in text order:
// "classic" first and "lumiere" last, thirteen in all.
struct Catalogue {
    Json data;
    std::vector<std::string> families;
};

// The function-local static is built by the first caller and shared by every later call; a parse
// failure stops the process rather than handing back an empty catalogue.
const Catalogue& catalogue() {
    static const Catalogue shared = [] {
        auto parsed = parse_json(kCatalogueText);
        if (!parsed) {
            // Built-in text: only a broken build can get here.
            std::fprintf(stderr, "overlay catalogue: %s\n", parsed.error().message.c_str());
            std::abort();
        }
        // `families` starts empty and is filled from the second parse, because walking
        // `data["tunings"]` would yield the names sorted.
        Catalogue c{std::move(*parsed), {}};
        // The object sorts its keys; the text keeps the order the checks use.
        const auto ordered = nlohmann::ordered_json::parse(kCatalogueText);
        for (const auto& [family, entries] : ordered["tunings"].items()) c.families.push_back(family);
        return c;
    }();
    return shared;
}

// `kBadChoice` and `kBadValue` get the offending key appended; the other messages are returned as
// they stand.
constexpr std::string_view kBadChoice = "Lựa chọn thiết kế không hợp lệ: ";
constexpr std::string_view kBadColour = "Màu cần có dạng #RRGGBB.";
constexpr std::string_view kBadSwitch = "Tùy chọn không hợp lệ.";
constexpr std::string_view kBadValue = "Giá trị không hợp lệ: ";
constexpr std::string_view kBadBlock = "Khối không hợp lệ.";
constexpr std::string_view kBadMeasure = "Kích thước khối không hợp lệ.";
constexpr std::string_view kOutOfFrame = "Khối vượt khung OBS.";

// Blocks are checked against this frame. Each position plus its size must stay within the frame,
// give or take the tolerance.
constexpr double kFrameWidth = 1280;
constexpr double kFrameHeight = 720;
// Blocks dragged in the editor land on fractional pixels.
constexpr double kFrameTolerance = 0.01;

// Written so that NaN is never within range.
bool within(double value, double min, double max) { return min <= value && value <= max; }

// Hex digits are tested by explicit ranges, so only ASCII letters a to f, in either case, count.
bool ascii_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// (?i)^#[0-9a-f]{6}$
bool is_hex_colour(std::string_view text) {
    // Exactly seven characters are required: "#1a2B3c" passes, while "#abc" and "#1a2b3c4" fail on
    // length alone.
    if (text.size() != 7 || text[0] != '#') return false;
    for (char c : text.substr(1)) {
        if (!ascii_hex(c)) return false;
    }
    return true;
}

// Compares with `json_equal` against each entry; an empty `allowed` list refuses every value.
bool equals_one_of(const Json& value, const Json& allowed) {
    for (const Json& choice : allowed) {
        if (json_equal(value, choice)) return true;
    }
    return false;
}

// Any key other than the three named ones gets the empty list, which `validate_design` uses to
// refuse every design of an unknown surface.
const Json& fixed_choices(std::string_view key) {
    static const Json align = Json::array({"left", "center", "right"});
    static const Json placement = Json::array({"top", "center", "bottom"});
    static const Json motion = Json::array({"calm", "normal", "chaotic"});
    static const Json none = Json::array();
    if (key == "align") return align;
    if (key == "placement") return placement;
    if (key == "motion") return motion;
    return none;
}

// Both bounds are inclusive, as `within` tests them.
struct Range {
    const char* key;
    double min;
    double max;
};

// Each of these keys, when present, must be a string in `#RRGGBB` form.
constexpr const char* kColourKeys[] = {"color", "accent", "backgroundColor"};

// Each of these keys, when present, must be a JSON boolean; a text such as "true" is refused.
constexpr const char* kSwitchKeys[] = {"transparent", "showTitle",   "showNext",   "centerGap",   "customColors",
                                       "customFont",  "showProgress", "showArtist", "showHistory", "reduceMotion"};

// Numeric design keys with inclusive ranges. For example, "opacity" 0.05 and "listCount" 0 are
// refused, while "fontWeight" 100 is accepted.
constexpr Range kNumberKeys[] = {
    {"gapWidth", 16, 50},   {"visualSeed", 1, 1000000}, {"fontSize", 12, 160},   {"fontWeight", 100, 900},
    {"fontScale", 0.5, 2.5}, {"opacity", 0.1, 1.0},      {"previousCount", 0, 10}, {"nextCount", 0, 15},
    {"lineHeight", 1.1, 2.0}, {"shadow", 0, 30},         {"stroke", 0, 4},        {"padding", 0, 100},
    {"width", 30, 100},     {"listCount", 1, 15},
};

// A design number: a JSON number, or a text holding one, within the range.
// json_number reads 0 from a text that is not a number, and 0 lies inside
// several ranges, so texts are read here with the failure kept.
bool design_number(const Json& value, const Range& range, double& out) {
    // A text such as "1.5" for "fontScale" reads as 1.5 and passes; "abc" fails here instead of
    // becoming 0.
    if (value.is_string()) {
        auto read = parse_float_literal(value.get_ref<const std::string&>());
        if (!read) return false;
        out = *read;
    } else if (value.is_number()) {
        // A JSON number is taken as it is; only its range is checked afterwards.
        out = json_number(value);
    } else {
        return false;
    }
    // The range test runs on values from either branch, so NaN is refused too.
    return within(out, range.min, range.max);
}

// The five measures of a block, in the order x, y, w, h, fontSize.
struct BlockRanges {
    Range measures[5];
};

// The tables are function-local statics, so the returned pointer stays valid. Names other than
// "list", "now" and "next" get nullptr, which `validate_modules` refuses.
const BlockRanges* block_ranges(std::string_view name) {
    // "list" needs room for a few rows; the single-song blocks may be shorter.
    static const BlockRanges list{{{"x", 0, 1280}, {"y", 0, 720}, {"w", 180, 1280}, {"h", 160, 720}, {"fontSize", 12, 60}}};
    // This table differs from the one for "list" only in the smallest height: 110 instead of 160.
    static const BlockRanges single{{{"x", 0, 1280}, {"y", 0, 720}, {"w", 180, 1280}, {"h", 110, 720}, {"fontSize", 12, 60}}};
    if (name == "list") return &list;
    if (name == "now" || name == "next") return &single;
    return nullptr;
}

// Measures missing from the block are skipped. A present measure must be a JSON number within its
// range; unlike design numbers, a text is not accepted. Keys other than the measures and "visible"
// are dropped.
Result<Json> check_block(const BlockRanges& ranges, const Json& block) {
    Json checked = Json::object();
    for (const Range& range : ranges.measures) {
        auto it = block.find(range.key);
        if (it == block.end()) continue;
        if (!it->is_number() || !within(json_number(*it), range.min, range.max)) return fail(std::string(kBadMeasure));
        checked[range.key] = *it;
    }
    if (auto it = block.find("visible"); it != block.end()) {
        if (!it->is_boolean()) return fail(std::string(kBadBlock));
        checked["visible"] = *it;
    }
    // The frame test runs only when both the position and the size are present. For x=900 and
    // w=400, 1300 exceeds 1280.01 and the block is refused; x=880.005 with w=400 gives 1280.005
    // and passes.
    const auto past = [&](const char* at, const char* size, double limit) {
        return checked.contains(at) && checked.contains(size) &&
               json_number(checked[at]) + json_number(checked[size]) > limit + kFrameTolerance;
    };
    if (past("x", "w", kFrameWidth) || past("y", "h", kFrameHeight)) return fail(std::string(kOutOfFrame));
    return checked;
}

}  // namespace

// Every caller gets a reference to the same shared document.
const Json& load_overlay_catalogue() { return catalogue().data; }

std::span<const std::string> tuning_families() { return catalogue().families; }

// Only the four surface names listed under "designs" are known.
bool known_surface(std::string_view surface) { return catalogue().data["designs"].contains(surface); }

// A non-object configuration is refused whole. Otherwise the result holds each known key that
// passed, with the same value except for the jizura rewrite and numbers turned into doubles.
Result<Json> validate_design(std::string_view surface, const Json& config) {
    if (!config.is_object()) return fail(std::string(kBadData));
    const Json& data = catalogue().data;
    Json checked = Json::object();

    // Each present key is checked in this order, and the first key that fails returns its message.
    for (const char* key : {"design", "font", "align", "placement", "motion"}) {
        auto it = config.find(key);
        if (it == config.end()) continue;
        // The value is copied so the jizura rewrite never touches the caller's configuration.
        Json value = *it;
        const Json* allowed = &fixed_choices(key);
        if (std::string_view(key) == "design") {
            // Every jizura variant is drawn by the one "jizura" design.
            if (surface == "overlay" && value.is_string() && value.get_ref<const std::string&>().starts_with("jizura-")) {
                value = "jizura";
            }
            const auto& designs = data["designs"];
            auto names = designs.find(surface);
            // A surface missing from "designs" gets the empty list, so any design name it sends is
            // refused.
            allowed = names == designs.end() ? &fixed_choices("") : &*names;
        } else if (std::string_view(key) == "font") {
            allowed = &data["fonts"];
        }
        // "align", "placement" and "motion" are compared with their fixed lists, "font" with the
        // catalogue's fonts, and "design" with the surface's names.
        if (!equals_one_of(value, *allowed)) return fail(std::string(kBadChoice) + key);
        checked[key] = std::move(value);
    }

    for (const char* key : kColourKeys) {
        auto it = config.find(key);
        if (it == config.end()) continue;
        if (!it->is_string() || !is_hex_colour(it->get_ref<const std::string&>())) return fail(std::string(kBadColour));
        checked[key] = *it;
    }

    for (const char* key : kSwitchKeys) {
        auto it = config.find(key);
        if (it == config.end()) continue;
        if (!it->is_boolean()) return fail(std::string(kBadSwitch));
        checked[key] = *it;
    }

    // For example, "fontSize": "24" is stored as the double 24.0.
    for (const Range& range : kNumberKeys) {
        auto it = config.find(range.key);
        if (it == config.end()) continue;
        double value = 0;
        if (!design_number(*it, range, value)) return fail(std::string(kBadValue) + range.key);
        checked[range.key] = value;  // always a double, also when sent as an integer or a text
    }

    // Only the playlist keeps "modules"; on any other surface the key is dropped without an error.
    if (surface == "playlist") {
        if (auto it = config.find("modules"); it != config.end()) {
            auto modules = validate_modules(*it);
            if (!modules) return fail(std::move(modules.error()));
            checked["modules"] = std::move(*modules);
        }
    }
    return checked;
}

// Blocks are walked in the object's sorted key order ("list", "next", "now"), so the first failing
// block in that order decides the message. One unknown name refuses the whole set, a missing block
// is allowed, and an empty object yields an empty result.
Result<Json> validate_modules(const Json& modules) {
    if (!modules.is_object()) return fail(std::string(kBadData));
    Json checked = Json::object();
    for (const auto& [name, block] : modules.get_ref<const Json::object_t&>()) {
        const BlockRanges* ranges = block_ranges(name);
        if (ranges == nullptr || !block.is_object()) return fail(std::string(kBadBlock));
        auto one = check_block(*ranges, block);
        if (!one) return fail(std::move(one.error()));
        checked[name] = std::move(*one);
    }
    return checked;
}

}  // namespace veldra
