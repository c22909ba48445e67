// The checks an unpacked release package passes before anyone trusts it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "backend/util/files.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"
#include "backend/updates/package_checks.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::UpdatePackage;
using test::error_of;
using test::write_file;

// Exercises the package checks from the smallest piece up. allowed_package_path decides which
// relative paths a package may hold at all, and list_package_files collects regular files below a
// folder as paths relative to a base. verify_update_package brings these together against an
// unpacked folder and a release JSON. The Unpacked helper builds each scenario in a fixed order:
// adjust the UpdatePackage, write it to disk, alter the written folder, derive the release from
// the package, then edit that release. So each case starts from a package that verifies and
// changes only the step it needs. kMismatch is the text shared by the extra-file and missing-file
// cases.
constexpr const char* kMismatch = "Gói có file thiếu hoặc không nằm trong manifest.";

TEST(AllowedPackagePath, AdmitsOnlyTheShippedTopEntries) {
    struct Case {
        std::string path;
        bool allowed;
    };
    // Matching is exact and case-sensitive: "README.txt" passes while "readme.txt" and
    // "Resources/a.txt" do not. "lib" and "resources" are allowed only as prefixes of a deeper
    // path, while the program name is allowed only as a top-level file, so "VELDARIS/x" is
    // refused.
    const std::vector<Case> cases = {
        {"resources/dist/index.html", true},
        {"README.txt", true},
        {"VELDARIS", true},
        {"lib/x.so", true},
        {"VELDRA", false},
        {"readme.txt", false},
        {"Resources/a.txt", false},
        {"bin/tool", false},
        {"lib", false},
        {"VELDARIS/x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto result = allowed_package_path(c.path);
        if (c.allowed) {
            ASSERT_OK(result);
            // An accepted path comes back unchanged, not normalised.
            EXPECT_EQ(*result, c.path);
        } else {
            EXPECT_EQ(error_of(result), kPackagePathRefused);
        }
    }
}

TEST(AllowedPackagePath, PassesOnTheRelativePathRefusal) {
    // Each of these breaks the general relative-path rule (a ".." step, a leading slash, an empty
    // segment, a backslash). The refusal must carry safe_relative_path's own message rather than
    // kPackagePathRefused, and comparing against that call keeps the test free of its wording.
    for (const std::string path : {"resources/../VELDRA", "../README.txt", "/VELDARIS", "resources//a", "resources\\a"}) {
        SCOPED_TRACE(path);
        const auto result = allowed_package_path(path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, error_of(safe_relative_path(path)));
    }
}

TEST(ListPackageFiles, ListsFilesBelowTheFolderRelativeToTheBase) {
    TempDir dir;
    write_file(dir / "top.txt", "t");
    write_file(dir / "resources/dist/a/b.js", "b");
    // An empty folder tree and the file outside "resources" must both be left out. Only regular
    // files below the listed folder count, and each is named relative to the base, so the
    // "resources/" prefix stays.
    fs::create_directories(dir / "resources/empty/deeper");
    std::set<std::string> files;
    ASSERT_OK(list_package_files(dir.path(), dir / "resources", files));
    EXPECT_EQ(files, (std::set<std::string>{"resources/dist/a/b.js"}));
}

// A package unpacked into a folder, and the release value it is held against.
struct Unpacked {
    // Each Unpacked owns its own temporary folder, so cases cannot see each other's files.
    TempDir dir;
    fs::path folder = dir / "stage";
    UpdatePackage package;
    Json release;

    Status check(const std::function<void(UpdatePackage&)>& setup, const std::function<void(const fs::path&)>& after,
                 const std::function<void(Json&)>& edit_release) {
        // An empty std::function skips its step, so a case passes only the hooks it uses.
        if (setup) setup(package);
        package.write_folder(folder);
        if (after) after(folder);
        // The release is taken from the package after setup but before the folder is edited. An
        // edited manifest therefore still matches the release's manifest hash, while changes made
        // on disk are not reflected in the release.
        release = package.release();
        if (edit_release) edit_release(release);
        return verify_update_package(folder, release);
    }
};

TEST(VerifyUpdatePackage, AcceptsAPackageThatMatchesItsManifestAndRelease) {
    Unpacked u;
    ASSERT_OK(u.check({}, {}, {}));
}

TEST(VerifyUpdatePackage, RefusesWhatDiffersFromManifestOrRelease) {
    struct Case {
        const char* name;
        std::function<void(UpdatePackage&)> setup;
        std::function<void(const fs::path&)> after;
        std::function<void(Json&)> release;
        std::string error;
    };
    // Replaces the whole manifest text, so the release hash follows it and the manifest's content
    // rules are what fail.
    const auto manifest_with = [](const char* text) { return [=](UpdatePackage& p) { p.manifest_text = text; }; };
    const std::vector<Case> cases = {
        {"manifest hash differs from the release", {}, {},
         [](Json& r) { r["appManifestSha256"] = std::string(64, '0'); }, "Manifest cập nhật đã thay đổi."},
        {"no manifest hash in the release", {}, {}, [](Json& r) { r.erase("appManifestSha256"); },
         "Manifest cập nhật đã thay đổi."},
        {"version a number, release version a text",
         [](UpdatePackage& p) {
             // Re-serialising with canonical_json keeps the manifest well-formed, and the release
             // is still derived from it afterwards, so only the number-versus-text version
             // mismatch is left to fail.
             auto m = p.manifest_json();
             m["version"] = 8;
             p.manifest_text = canonical_json(m);
         },
         {}, {}, "Phiên bản gói không khớp."},
        {"another version", {}, {}, [](Json& r) { r["version"] = "0.8.1"; }, "Phiên bản gói không khớp."},
        {"no program", [](UpdatePackage& p) { std::erase_if(p.files, [](auto& f) { return f.path == "VELDARIS"; }); },
         {}, {}, "Thiếu chương trình trong gói cập nhật."},
        {"program is a link",
         {},
         [](const fs::path& f) {
             // Putting a link where the program file should be must give the missing-program text,
             // not the link-refused text: a link in that place counts as no program.
             fs::remove(f / "VELDARIS");
             fs::create_symlink("README.txt", f / "VELDARIS");
         },
         {}, "Thiếu chương trình trong gói cập nhật."},
        {"files not an array", manifest_with(R"({"files":{},"version":"0.8.0"})"), {}, {}, "Manifest gói không hợp lệ."},
        {"entry without a path", manifest_with(R"({"files":[{"sha256":"00"}],"version":"0.8.0"})"), {}, {},
         "Thiếu đường dẫn."},
        {"entry path not a text", manifest_with(R"({"files":[{"path":1}],"version":"0.8.0"})"), {}, {},
         "Thiếu đường dẫn."},
        {"manifest names VELDRA", manifest_with(R"({"files":[{"path":"VELDRA"}],"version":"0.8.0"})"), {}, {},
         kPackagePathRefused},
        {"manifest lists itself",
         manifest_with(R"({"files":[{"path":"resources/app.manifest.json"}],"version":"0.8.0"})"), {}, {},
         "Đường dẫn lặp trong manifest."},
        {"extra file", {}, [](const fs::path& f) { write_file(f / "resources/extra.txt", "x"); }, {}, kMismatch},
        {"listed file missing", {}, [](const fs::path& f) { fs::remove(f / "resources/brand.json"); }, {}, kMismatch},
        {"link inside",
         {},
         [](const fs::path& f) { fs::create_symlink("brand.json", f / "resources/alias.json"); },
         {}, kPackageLinkRefused},
        {"link to a folder inside",
         {},
         [](const fs::path& f) { fs::create_directory_symlink("/", f / "resources/dist/root"); },
         {}, kPackageLinkRefused},
        {"fifo inside", {}, [](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "resources/pipe").c_str(), 0644), 0); },
         {}, kPackageEntryNotFile},
        {"name with a backslash", {}, [](const fs::path& f) { write_file(f / "resources/a\\b", "x"); }, {},
         kPackagePathRefused},
        {"name not UTF-8", {}, [](const fs::path& f) { write_file(f / "resources/\xff.txt", "x"); }, {},
         kPackagePathRefused},
        {"listed file changed", {}, [](const fs::path& f) { write_file(f / "resources/brand.json", "{}"); }, {},
         "File ứng dụng đã thay đổi: resources/brand.json. Giải nén lại gói phát hành."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Unpacked u;
        // A fresh Unpacked per case means a folder altered by one case never reaches the next.
        // error_of reads the failure text, which each case compares against its expected text.
        EXPECT_EQ(error_of(u.check(c.setup, c.after, c.release)), c.error);
    }
}

}  // namespace
}  // namespace veldra
