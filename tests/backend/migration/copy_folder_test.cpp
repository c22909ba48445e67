/*
 * Tests `copy_folder` in both of its modes. Copy writes every source file into the target,
 * replacing existing files and leaving target-only files alone. VerifyOnly compares every source
 * file with the target byte for byte without rewriting files, while still creating missing
 * folders. Both modes refuse a source containing any symbolic link, and a missing source reports
 * the OS error text. Each case builds its own trees in a fresh temporary folder.
 */
#include "backend/migration/migration.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "migration_fixture.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_file;
using test::TempDir;
using test::write_file;

constexpr const char* kMismatch = "Kiểm tra bản sao không khớp.";
constexpr const char* kLinkRefused = "Không chuyển thư mục chứa liên kết.";

// The tree mixes a binary file with an embedded NUL (the length 3 keeps it), an empty file, nested
// folders and an empty folder.
void make_tree(const fs::path& root) {
    write_file(root / "a.txt", "alpha");
    write_file(root / "sub" / "b.bin", std::string("b\0b", 3));
    write_file(root / "sub" / "deeper" / "c.txt", "");
    fs::create_directories(root / "empty");
}

TEST(CopyFolder, CopiesNestedTreeReplacingTargetFiles) {
    TempDir dir;
    const auto source = dir / "source";
    const auto target = dir / "nested" / "target";
    make_tree(source);
    // The stale target file is longer than the source, so the check also proves the replacement is
    // truncated to the source length.
    write_file(target / "sub" / "b.bin", "stale and longer");
    write_file(target / "only-in-target.txt", "kept");

    ASSERT_OK(copy_folder(source, target, CopyMode::Copy));

    EXPECT_EQ(read_file(target / "a.txt"), "alpha");
    EXPECT_EQ(read_file(target / "sub" / "b.bin"), std::string("b\0b", 3));
    EXPECT_EQ(read_file(target / "sub" / "deeper" / "c.txt"), "");
    EXPECT_TRUE(fs::is_directory(target / "empty"));
    EXPECT_EQ(read_file(target / "only-in-target.txt"), "kept");
    // The source stays in place, so this mode copies rather than moves.
    EXPECT_EQ(read_file(source / "a.txt"), "alpha");
}

TEST(CopyFolder, VerifyOnlyComparesEveryFileWithoutChangingTheTarget) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& target)> change;
        std::string error;  // empty when the verification passes
    };
    const Case cases[] = {
        {"identical", [](const fs::path&) {}, ""},
        {"extra_target_file", [](const fs::path& t) { write_file(t / "sub" / "extra", "x"); }, ""},
        {"other_size", [](const fs::path& t) { write_file(t / "a.txt", "alphabet"); }, kMismatch},
        {"same_size_other_bytes", [](const fs::path& t) { write_file(t / "sub" / "b.bin", "bbb"); }, kMismatch},
        {"missing_file", [](const fs::path& t) { fs::remove(t / "sub" / "deeper" / "c.txt"); },
         test::os_text(std::errc::no_such_file_or_directory)},
        {"folder_in_place_of_file",
         [](const fs::path& t) {
             fs::remove(t / "a.txt");
             fs::create_directories(t / "a.txt");
         },
         test::os_text(std::errc::is_a_directory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto source = dir / "source";
        const auto target = dir / "target";
        make_tree(source);
        // The target starts as an exact copy, so each case checks only its own single change.
        fs::copy(source, target, fs::copy_options::recursive);
        c.change(target);
        // Captured only when `a.txt` is still a regular file, so the later check can prove
        // VerifyOnly did not rewrite it.
        const auto before = fs::exists(target / "a.txt") && fs::is_regular_file(target / "a.txt")
                                ? read_file(target / "a.txt")
                                : std::string();

        auto result = copy_folder(source, target, CopyMode::VerifyOnly);

        if (c.error.empty()) {
            EXPECT_OK(result);
        } else {
            EXPECT_EQ(error_of(result), c.error);
        }
        if (fs::is_regular_file(target / "a.txt")) {
            EXPECT_EQ(read_file(target / "a.txt"), before);
        }
    }
}

TEST(CopyFolder, VerifyOnlyCreatesMissingFolders) {
    TempDir dir;
    fs::create_directories(dir / "source" / "empty" / "inner");
    // 35: Expected error text when no site-packages folder can be found for the interpreter; three
    // failure cases below share it.
    ASSERT_OK(copy_folder(dir / "source", dir / "target", CopyMode::VerifyOnly));
    EXPECT_TRUE(fs::is_directory(dir / "target" / "empty" / "inner"));
}

TEST(CopyFolder, RefusesLinksInBothModes) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& source)> add_link;
    };
    const Case cases[] = {
        {"file_link", [](const fs::path& s) { fs::create_symlink(s / "a.txt", s / "link"); }},
        {"folder_link_deep", [](const fs::path& s) { fs::create_directory_symlink(s / "sub", s / "sub" / "deeper" / "loop"); }},
        {"dangling_link", [](const fs::path& s) { fs::create_symlink(s / "gone", s / "sub" / "dangling"); }},
    };
    for (const auto& c : cases) {
        for (const auto mode : {CopyMode::Copy, CopyMode::VerifyOnly}) {
            SCOPED_TRACE(std::string(c.name) + (mode == CopyMode::Copy ? " copy" : " verify"));
            TempDir dir;
            const auto source = dir / "source";
            make_tree(source);
            // The target is copied before the link is added, so the link is the only difference
            // and the refusal must come from it.
            fs::copy(source, dir / "target", fs::copy_options::recursive);
            c.add_link(source);
            EXPECT_EQ(error_of(copy_folder(source, dir / "target", mode)), kLinkRefused);
        }
    }
}

TEST(CopyFolder, MissingSourceFailsWithOsText) {
    TempDir dir;
    EXPECT_EQ(error_of(copy_folder(dir / "absent", dir / "target", CopyMode::Copy)),
              test::os_text(std::errc::no_such_file_or_directory));
}

}  // namespace
}  // namespace veldra
