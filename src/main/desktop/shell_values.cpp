#include "main/desktop/shell_values.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <system_error>

#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "backend/util/text.hpp"

namespace veldra::desktop {

namespace {

namespace fs = std::filesystem;

// `path` taken against `base` when relative, lexically normal, without a
// trailing separator (other than the root's).
fs::path absolute_against(const fs::path& path, const fs::path& base) {
    fs::path out = path.empty() ? base : (path.is_absolute() ? path : base / path);
    out = out.lexically_normal();
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// Full Unicode lower-casing (root locale); ill-formed UTF-8 reads as U+FFFD.
std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace

std::string_view brand_record() {
    static constexpr std::string_view kRecord =
        "{\n"
        "  \"name\": \"VELDARIS\",\n"
        "  \"slug\": \"veldaris\",\n"
        "  \"tagline\": \"Karaoke studio for live streamers\",\n"
        "  \"website\": \"https://veldaris.example\",\n"
        "  \"releaseNamespace\": \"veldaris\",\n"
        "  \"appId\": \"vn.ravo.local\"\n"
        "}\n";
    return kRecord;
}

std::string brand_name(std::string_view record) {
    auto parsed = parse_json(record);
    if (parsed && parsed->is_object()) {
        auto it = parsed->find("name");
        if (it != parsed->end() && it->is_string()) return it->get<std::string>();
    }
    return "VELDRA";
}

fs::path data_home(const std::optional<std::string>& veldra_home, const fs::path& app_folder,
                   const fs::path& working_folder) {
    if (!veldra_home) return absolute_against(app_folder, working_folder) / "data";
    return absolute_against(fs::path(*veldra_home), working_folder);
}

std::string app_identifier(const std::optional<std::string>& veldra_home, const std::optional<std::string>& ravo_port,
                           const fs::path& data_home) {
    std::string id(kAppIdentifier);
    if (!veldra_home || ravo_port != "0") return id;
    std::error_code ec;
    fs::path canonical = fs::canonical(data_home, ec);
    if (ec) canonical = data_home;
    const std::string digest = sha256_hex(lower_case(canonical.native()));
    return id + ".profile" + digest.substr(0, 12);
}

std::map<std::string, std::string> backend_child_environment(const fs::path& app_folder, const std::string& app_hash,
                                                             const std::optional<std::string>& veldra_home,
                                                             const fs::path& data_home,
                                                             const std::optional<std::string>& appdata) {
    std::map<std::string, std::string> env{
        {"VELDRA_APP_ROOT", app_folder.string()},
        {"VELDRA_NATIVE_BRIDGE", "stdio"},
        {"VELDRA_VERSION", std::string(kVersion)},
        {"VELDRA_APP_HASH", app_hash},
    };
    // The backend runs in the application folder: a relative value passed on
    // as it is would name another folder there, so the absolute data home goes.
    if (veldra_home) env["VELDRA_HOME"] = data_home.string();
    if (appdata) env["VELDRA_LEGACY_PROFILE"] = *appdata + "/Ra Vo";
    return env;
}

std::optional<std::string> debug_port(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // parse_unsigned refuses the empty text, a lone "+", any other character
    // and values past 65535 without overflowing on long digit runs.
    if (!parse_unsigned<std::uint16_t>(*value)) return std::nullopt;
    return *value;
}

}  // namespace veldra::desktop
