/*
 * Tests verify_app_manifest, which reads resources/app.manifest.json under an install folder,
 * checks each listed file's path and SHA-256 in turn, and on success returns the hash of the
 * manifest text itself. Installed writes a manifest and one app file into a temp folder. The cases
 * then vary the manifest, or put a fifo, folder, oversized file or endless device at its path, and
 * compare the error text.
 */
#include <gtest/gtest.h>

#include <map>

#include "backend/install/app_manifest.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

using test::TempDir;
using test::write_file;

const std::string kAppFile = "hello";
// The lowercase hex SHA-256 of the app file's content, which is the digest an entry must carry to
// pass.
const std::string kAppFileSha = sha256_hex("hello");

std::string manifest_with(const std::string& files) { return R"({"version":"0.7.0","files":)" + files + "}"; }

struct Installed {
    TempDir dir;
    std::string manifest;
    explicit Installed(std::string text) : manifest(std::move(text)) {
        write_file(dir / "resources" / "app.manifest.json", manifest);
        // The one app file that passing manifests list.
        write_file(dir / "resources" / "dist" / "index.html", kAppFile);
    }
};

TEST(VerifyAppManifest, ReturnsTheManifestsOwnHash) {
    for (const std::string& files : {std::string("[]"),
                                    R"([{"path":"resources/dist/index.html","sha256":")" + kAppFileSha + R"("}])"}) {
        Installed app(manifest_with(files));
        auto hash = verify_app_manifest(app.dir.path());
        ASSERT_TRUE(hash) << hash.error().message;
        // The hash covers the manifest bytes as written, whether the list is empty or names a
        // matching file.
        EXPECT_EQ(*hash, sha256_hex(app.manifest));
    }
}

struct FailureCase {
    const char* name;
    std::string manifest;
    std::string message;  // empty: only a failure is expected
};

TEST(VerifyAppManifest, RefusesBadManifestsAndChangedFiles) {
    const std::string changed = "File ứng dụng đã thay đổi: resources/dist/index.html. Giải nén lại gói phát hành.";
    const auto entry = [](const std::string& path, const std::string& sha) {
        return manifest_with(R"([{"path":")" + path + R"(","sha256":")" + sha + R"("}])");
    };
    std::string upper = kAppFileSha;
    // Upper-cases the digest; the comparison is exact, so this counts as a changed file.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The leading-backslash path reaches the verifier as \\server\x once C++ and JSON escapes are
    // undone. A byte-order mark before valid JSON is refused, as is text that is not JSON.
    const std::vector<FailureCase> cases = {
        {"no files array", R"({"version":"0.7.0"})", "Invalid release manifest"},
        {"files not an array", R"({"files":{}})", "Invalid release manifest"},
        {"not an object", "[]", "Invalid release manifest"},
        {"climbs out", entry("../outside", kAppFileSha), "Invalid release path"},
        {"dots inside a name", entry("resources/a..b", kAppFileSha), "Invalid release path"},
        {"drive letter", entry("C:/Windows/x", kAppFileSha), "Invalid release path"},
        {"leading slash", entry("/etc/passwd", kAppFileSha), "Invalid release path"},
        {"leading backslash", entry("\\\\\\\\server\\\\x", kAppFileSha), "Invalid release path"},
        {"path not text", manifest_with(R"([{"path":1,"sha256":"x"}])"), "Invalid release path"},
        {"upper-case digest", entry("resources/dist/index.html", upper), changed},
        {"missing digest", manifest_with(R"([{"path":"resources/dist/index.html"}])"), changed},
        {"wrong digest", entry("resources/dist/index.html", sha256_hex("other")), changed},
        {"byte-order mark", "\xEF\xBB\xBF" + manifest_with("[]"), ""},
        {"not JSON", "{", ""},
        {"missing listed file", entry("resources/none.js", kAppFileSha), "No such file or directory"},
    };
    for (const auto& c : cases) {
        Installed app(c.manifest);
        auto hash = verify_app_manifest(app.dir.path());
        ASSERT_FALSE(hash) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(hash.error().message, c.message) << c.name;
        }
    }
}

// Checked at every start before anything else: what stands there in place
// of the manifest is refused at once as a missing manifest, and one too
// large to be ours as such.
TEST(VerifyAppManifest, AManifestThatIsNoFileOfItsSizeIsRefusedAtOnce) {
    const std::string missing = "Thiếu bộ cài đầy đủ. Hãy giải nén toàn bộ ZIP.";
    const std::map<test::StandIn, std::string> expected{
        {test::StandIn::Fifo, missing},
        {test::StandIn::Folder, missing},
        {test::StandIn::Oversized, kFileTooLarge},
        {test::StandIn::EndlessDevice, missing},
    };
    for (const auto& c : test::kStandIns) {
        SCOPED_TRACE(c.name);
        Installed app(manifest_with("[]"));
        const auto file = app.dir / "resources" / "app.manifest.json";
        // answered_promptly checks that the call returns rather than blocking on a fifo or device
        // at the manifest path.
        test::plant(file, c.kind, kAppManifestLimit);
        const auto hash = test::answered_promptly(file, [&] { return verify_app_manifest(app.dir.path()); });
        ASSERT_FALSE(hash);
        EXPECT_EQ(hash.error().message, expected.at(c.kind));
    }
}

TEST(VerifyAppManifest, StopsAtTheFirstFailingEntry) {
    // The first entry has a wrong digest and the second a path that climbs out. The error names
    // the first, so entries are checked in order and checking stops there.
    Installed app(manifest_with(R"([{"path":"resources/dist/index.html","sha256":"0"},{"path":"../x","sha256":"0"}])"));
    auto hash = verify_app_manifest(app.dir.path());
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message,
              "File ứng dụng đã thay đổi: resources/dist/index.html. Giải nén lại gói phát hành.");
}

TEST(VerifyAppManifest, MissingOrUnreadableManifest) {
    TempDir empty;
    auto missing = verify_app_manifest(empty.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Thiếu bộ cài đầy đủ. Hãy giải nén toàn bộ ZIP.");

    TempDir folder;
    // A folder at the manifest's path gives the same message as no manifest at all.
    std::filesystem::create_directories(folder / "resources" / "app.manifest.json");
    auto is_folder = verify_app_manifest(folder.path());
    ASSERT_FALSE(is_folder);
    EXPECT_EQ(is_folder.error().message, "Thiếu bộ cài đầy đủ. Hãy giải nén toàn bộ ZIP.");
}

}  // namespace
}  // namespace veldra
