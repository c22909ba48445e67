// What the shell knows about itself: the brand record, the data home, the
// application identifier, the backend's environment and the debug port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "main/desktop/shell_values.hpp"
#include "support/temp_dir.hpp"

namespace veldra::desktop {
namespace {

namespace fs = std::filesystem;
using veldra::test::TempDir;

TEST(BrandRecord, IsTheShippedRecordTwoSpaceIndentedWithOneKeyALine) {
    const std::string_view record = brand_record();
    EXPECT_EQ(record, veldra::test::read_file(VELDRA_SOURCE_DIR "/resources/brand.json"));
    auto parsed = parse_json(record);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(parsed->is_object());
    EXPECT_EQ(parsed->size(), 6u);
    EXPECT_EQ((*parsed)["name"], kProductName);
    EXPECT_EQ((*parsed)["appId"], kAppIdentifier);
    // The same text as JSON's own two-space writer, keys in the record's order.
    EXPECT_EQ(nlohmann::ordered_json::parse(record).dump(2) + "\n", record);
}

// A health start proves the version it was built as: a release of another
// version whose shell wrote a fixed one would never pass.
TEST(ShellVersion, IsTheBuildsVersion) { EXPECT_EQ(kVersion, std::string_view(VELDRA_VERSION_TEXT)); }

TEST(BrandName, IsTheRecordsNameOrVeldra) {
    EXPECT_EQ(brand_name(brand_record()), "VELDARIS");
    EXPECT_EQ(brand_name(R"({"name": "Other"})"), "Other");
    EXPECT_EQ(brand_name(R"({"name": ""})"), "");
    EXPECT_EQ(brand_name(R"({"name": 5})"), "VELDRA");
    EXPECT_EQ(brand_name(R"({"name": null})"), "VELDRA");
    EXPECT_EQ(brand_name(R"({"slug": "x"})"), "VELDRA");
    EXPECT_EQ(brand_name(R"(["name"])"), "VELDRA");
    EXPECT_EQ(brand_name(R"("VELDARIS")"), "VELDRA");
    EXPECT_EQ(brand_name(R"({"name": "X")"), "VELDRA");
    EXPECT_EQ(brand_name(""), "VELDRA");
    EXPECT_EQ(brand_name("not json"), "VELDRA");
}

TEST(DataHome, IsDataInTheApplicationFolderWhenUnset) {
    EXPECT_EQ(data_home(std::nullopt, "/opt/veldaris", "/home/u"), fs::path("/opt/veldaris/data"));
}

TEST(DataHome, TakesTheValueAgainstTheWorkingFolder) {
    const fs::path app = "/opt/veldaris";
    const fs::path work = "/home/u/work";
    EXPECT_EQ(data_home("/srv/profile", app, work), fs::path("/srv/profile"));
    EXPECT_EQ(data_home("/srv/profile/", app, work), fs::path("/srv/profile"));
    EXPECT_EQ(data_home("profile", app, work), fs::path("/home/u/work/profile"));
    EXPECT_EQ(data_home("./a/../profile", app, work), fs::path("/home/u/work/profile"));
    EXPECT_EQ(data_home("../profile", app, work), fs::path("/home/u/profile"));
    EXPECT_EQ(data_home("", app, work), work);
    EXPECT_EQ(data_home(".", app, work), work);
    // Nothing has to exist.
    EXPECT_EQ(data_home("Dữ liệu", app, work), fs::path("/home/u/work/Dữ liệu"));
    EXPECT_TRUE(data_home("x", app, work).is_absolute());
}

std::string ascii_lower(std::string text) {
    std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string profile_id(std::string_view lowered_path) {
    return "vn.ravo.local.profile" + sha256_hex(lowered_path).substr(0, 12);
}

TEST(AppIdentifier, IsThePlainIdentifierUnlessAHomeIsSetAndThePortIsZero) {
    const fs::path home = "/srv/profile";
    EXPECT_EQ(app_identifier(std::nullopt, std::nullopt, home), "vn.ravo.local");
    EXPECT_EQ(app_identifier(std::nullopt, "0", home), "vn.ravo.local");
    EXPECT_EQ(app_identifier("/srv/profile", std::nullopt, home), "vn.ravo.local");
    for (const char* port : {"", "1", "18767", "00", " 0", "0 ", "+0", "-0"}) {
        EXPECT_EQ(app_identifier("/srv/profile", port, home), "vn.ravo.local") << port;
    }
    EXPECT_NE(app_identifier("/srv/profile", "0", home), "vn.ravo.local");
}

TEST(AppIdentifier, HashesTheLowerCasedCanonicalHome) {
    TempDir temp;
    const fs::path real = temp / "Dữ LIỆU";
    fs::create_directories(real);
    const std::string base = ascii_lower(fs::canonical(temp.path()).string());
    const std::string expected = profile_id(base + "/dữ liệu");
    EXPECT_EQ(expected.size(), std::string("vn.ravo.local.profile").size() + 12);
    EXPECT_EQ(app_identifier("x", "0", real), expected);
    // Any spelling of the same folder gives the same identifier.
    EXPECT_EQ(app_identifier("x", "0", temp / "Dữ LIỆU" / "." / ".." / "Dữ LIỆU"), expected);
    fs::create_directory_symlink(real, temp / "link");
    EXPECT_EQ(app_identifier("x", "0", temp / "link"), expected);
    // A missing folder is taken as it is: another case of the same name
    // (another folder on Linux) comes to the same profile.
    EXPECT_EQ(app_identifier("x", "0", fs::canonical(temp.path()) / "DỮ liệu"), expected);
}

TEST(AppIdentifier, UsesAPathThatCannotBeResolvedAsItIs) {
    // Full lower-casing: "İ" becomes "i" and a combining dot; the final sigma
    // follows its context.
    EXPECT_EQ(app_identifier("x", "0", "/no/such/İSTANBUL ΟΔΟΣ"),
              profile_id("/no/such/i\xCC\x87stanbul οδος"));
    EXPECT_EQ(app_identifier("x", "0", "relative/Folder"), profile_id("relative/folder"));
    // Bytes that are not UTF-8 read as U+FFFD.
    EXPECT_EQ(app_identifier("x", "0", "/no/such/A\xFF"), profile_id("/no/such/a\xEF\xBF\xBD"));
}

TEST(BackendChildEnvironment, CarriesTheBridgeSettings) {
    const auto env = backend_child_environment("/opt/veldaris", "abc123", std::nullopt, "/opt/veldaris/data",
                                               std::nullopt);
    EXPECT_EQ(env, (std::map<std::string, std::string>{
                       {"VELDRA_APP_ROOT", "/opt/veldaris"},
                       {"VELDRA_NATIVE_BRIDGE", "stdio"},
                       {"VELDRA_VERSION", "0.7.0"},
                       {"VELDRA_APP_HASH", "abc123"},
                   }));
}

TEST(BackendChildEnvironment, PassesTheAbsoluteHomeOnlyWhenSet) {
    // The shell ran in /home/u with VELDRA_HOME=profile: the backend, in the
    // application folder, must get the folder the shell meant.
    const fs::path home = data_home("profile", "/opt/veldaris", "/home/u");
    const auto env = backend_child_environment("/opt/veldaris", "h", "profile", home, "/home/u/.config");
    EXPECT_EQ(env.at("VELDRA_HOME"), "/home/u/profile");
    EXPECT_EQ(env.at("VELDRA_LEGACY_PROFILE"), "/home/u/.config/Ra Vo");
    EXPECT_EQ(env.size(), 6u);

    const auto unset = backend_child_environment("/opt/veldaris", "h", std::nullopt, "/opt/veldaris/data", "");
    EXPECT_FALSE(unset.contains("VELDRA_HOME"));
    EXPECT_EQ(unset.at("VELDRA_LEGACY_PROFILE"), "/Ra Vo");
}

TEST(DebugPort, AcceptsUnsigned16BitDecimalsAsWritten) {
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"0", "0"},
        {"9222", "9222"},
        {"+9222", "+9222"},
        {"65535", "65535"},
        {"0065535", "0065535"},
        {"65536", std::nullopt},
        {"99999999999999999999999999999999", std::nullopt},
        {"18446744073709551617", std::nullopt},
        {"-1", std::nullopt},
        {"++1", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"0x50", std::nullopt},
        {"8.0", std::nullopt},
        {"\xD9\xA8\xD9\xA0", std::nullopt},  // Arabic-Indic digits
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(debug_port(value), expected) << value.value_or("<unset>");
    }
}

TEST(BackendLink, IsEmptyUntilSet) {
    BackendLink link;
    EXPECT_EQ(link.get(), "");
    link.set("http://127.0.0.1:1234");
    EXPECT_EQ(link.get(), "http://127.0.0.1:1234");
}

}  // namespace
}  // namespace veldra::desktop
