// A downloaded release package unpacked into a new staged folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backend/updates/package_extract.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "support/pack_zip.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"
#include "backend/updates/package_checks.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::Member;
using test::TempDir;
using test::UpdatePackage;
using test::error_of;
using test::read_file;
using test::unix_file;
using test::write_file;

// Drives extract_update_package with ZIP archives built by the test. members_of turns an
// UpdatePackage's files into ZIP members carrying Unix regular-file modes, test::write_zip or
// write_stored_zip writes them, and patch_entry can then rewrite header bytes to forge a CRC or
// size. Each test uses a fresh Extraction, whose target lies two folders below a temporary folder
// and is not created by the fixture. The tests cover the modes written, the entry limit, refusal
// of an existing target, the path and size rules, and the reader's own message for an unreadable
// archive. kFile is the regular-file type bits, ORed with permission bits.
constexpr std::uint32_t kFile = S_IFREG;

std::uint32_t mode_of(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself rather than what it points to.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // Masking with 07777 keeps the setuid, setgid and sticky bits alongside the permissions, so
    // any special bit that leaked through extraction would show up in the comparison.
    return st.st_mode & 07777;
}

std::vector<Member> members_of(const UpdatePackage& p) {
    std::vector<Member> out;
    // For a file with mode 0644 this gives S_IFREG | 0644, the type and permissions a Unix ZIP
    // member carries.
    for (const auto& f : p.all_files()) out.push_back(unix_file(f.path, f.data, kFile | f.mode));
    return out;
}

// Header fields of one entry, rewritten in both its local and central
// header, as a damaged or forged archive would carry them.
enum class Field { Crc, Size };

// Rewrites a 32-bit field of the named entry in both headers, so the local and central copies
// agree. The first matching entry is changed, and the test fails if none matches.
void patch_entry(std::string& zip, const std::string& name, Field field, std::uint32_t value) {
    // ZIP header fields are little-endian, so byte at is the low byte.
    const auto u16 = [&](std::size_t at) { return std::uint32_t(std::uint8_t(zip[at])) | std::uint32_t(std::uint8_t(zip[at + 1])) << 8; };
    const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
    const auto put = [&](std::size_t at) {
        for (int i = 0; i < 4; ++i) zip[at + i] = char((value >> (8 * i)) & 0xFF);
    };
    for (std::size_t at = 0; at + 46 <= zip.size(); ++at) {
        // The central header signature is followed, at offset 28, by the name length and, at
        // offset 46, by the name itself. Checking the length as well stops a longer name that
        // shares the prefix from matching.
        if (u32(at) != 0x02014b50 || zip.compare(at + 46, name.size(), name) != 0 || u16(at + 28) != name.size()) {
            continue;
        }
        // Offset 42 of the central header holds the position of the entry's local header, whose
        // own signature is checked before any write.
        const std::size_t local = u32(at + 42);
        ASSERT_EQ(u32(local), 0x04034b50u);
        // In the central header the CRC is at offset 16 and the uncompressed size at 24. The local
        // header holds the same fields at offsets 14 and 22.
        put(at + (field == Field::Crc ? 16 : 24));
        put(local + (field == Field::Crc ? 14 : 22));
        return;
    }
    FAIL() << "no entry " << name;
}

struct Extraction {
    TempDir dir;
    fs::path zip = dir / "package.zip";
    fs::path target = dir / "updates" / "install-1" / "stage";
};

TEST(ExtractUpdatePackage, UnpacksAndVerifiesAPackage) {
    Extraction x;
    UpdatePackage p;
    p.files.push_back({"lib/helper", "#!/bin/sh\n", 0700});
    auto members = members_of(p);
    // No setuid, setgid or sticky bit from a package; folders are made for
    // the files they hold, not for directory entries.
    members[0].attributes->second = (kFile | 07755) << 16;
    members.push_back(Member{"resources/unused/", "", std::nullopt, true});
    test::write_zip(x.zip, members);

    ASSERT_OK(extract_update_package(x.zip, x.target, p.release()));
    // Every file must come out with the package's exact bytes, checked against the package and not
    // against the archive.
    for (const auto& f : p.all_files()) EXPECT_EQ(read_file(x.target / f.path), f.data) << f.path;
    EXPECT_EQ(sha256_hex(read_file(x.target / "resources/app.manifest.json")), p.release()["appManifestSha256"].get<std::string>());
    EXPECT_EQ(mode_of(x.target / "VELDARIS"), 0755u);
    EXPECT_EQ(mode_of(x.target / "lib/veldaris-desktop.so"), 0755u);
    // The helper was packed as 0700 and comes out 0755, just as the 07755 member loses its special
    // bits.
    EXPECT_EQ(mode_of(x.target / "lib/helper"), 0755u);
    EXPECT_EQ(mode_of(x.target / "README.txt"), 0644u);
    EXPECT_EQ(mode_of(x.target / "resources/brand.json"), 0644u);
    // The directory entry for resources/unused holds no files, so no folder appears for it.
    EXPECT_FALSE(fs::exists(x.target / "resources/unused"));
}

TEST(ExtractUpdatePackage, DirectoryEntriesCountTowardsTheEntryLimit) {
    struct Case {
        int entries;
        std::string error;
    };
    for (const auto& c : std::vector<Case>{{20000, ""}, {20001, "Quá nhiều file trong gói."}}) {
        SCOPED_TRACE(c.entries);
        Extraction x;
        UpdatePackage p;
        auto members = members_of(p);
        // Directory entries pad the archive from the package's own member count up to c.entries in
        // total, so only the count differs between the case at 20000 and the one at 20001.
        for (int i = static_cast<int>(members.size()); i < c.entries; ++i) {
            members.push_back(Member{"resources/d" + std::to_string(i) + "/", "", std::nullopt, true});
        }
        test::write_stored_zip(x.zip, members);
        const auto result = extract_update_package(x.zip, x.target, p.release());
        if (c.error.empty()) {
            EXPECT_OK(result);
        } else {
            EXPECT_EQ(error_of(result), c.error);
            // The refused run leaves the target existing but empty, so no member was written
            // before the count was refused.
            EXPECT_TRUE(fs::is_empty(x.target));
        }
    }
}

TEST(ExtractUpdatePackage, RefusesAnExistingTargetAndWritesNothingIntoIt) {
    Extraction x;
    UpdatePackage p;
    p.write_zip(x.zip);
    write_file(x.target / "old.txt", "old");
    EXPECT_EQ(error_of(extract_update_package(x.zip, x.target, p.release())), "Thư mục cập nhật đã tồn tại.");
    // The single old file is still the only entry, so nothing was written into the existing
    // folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(x.target), fs::directory_iterator()), 1);

    // Nor a link standing where the folder would go, even a dangling one.
    const auto linked = x.dir / "linked";
    fs::create_directory_symlink(x.dir / "nowhere", linked);
    EXPECT_EQ(error_of(extract_update_package(x.zip, linked, p.release())), "Thư mục cập nhật đã tồn tại.");
    // The dangling link's destination must not be created through it.
    EXPECT_FALSE(fs::exists(x.dir / "nowhere"));
}

TEST(ExtractUpdatePackage, RefusesEntriesAndSizesOutsideTheRules) {
    struct Case {
        const char* name;
        // Members start as the package's own; the release is the package's.
        std::function<void(std::vector<Member>&, Json&)> edit;
        std::function<void(std::string&)> patch;  // the archive's bytes
        std::string error;
        std::function<void(const fs::path&)> after;  // the target folder
    };
    // Raises the signed unpackedBytes by the new member's size, so adding a member trips only the
    // rule the case is about and not the size check.
    const auto add = [](Member m) {
        return [m](std::vector<Member>& ms, Json& r) {
            r["unpackedBytes"] = r["unpackedBytes"].get<std::uint64_t>() + m.data.size();
            ms.push_back(m);
        };
    };
    // Shifts the signed size away from the true total. With a true total of N, a delta of -1 signs
    // N-1, so the last entry crosses the limit. A delta of +1 signs N+1, so every entry is written
    // but the final total falls one byte short.
    const auto unpacked = [](std::int64_t delta) {
        return [delta](std::vector<Member>&, Json& r) {
            r["unpackedBytes"] = r["unpackedBytes"].get<std::int64_t>() + delta;
        };
    };
    const std::string big(20000, 'z');
    const std::vector<Case> cases = {
        {"symbolic link", add(unix_file("resources/link", "brand.json", 0120755)), {},
         "Không chấp nhận liên kết trong ZIP."},
        {"VELDRA", add(unix_file("VELDRA", "x", kFile | 0755)), {}, kPackagePathRefused},
        {"another top folder", add(unix_file("bin/x", "x", kFile | 0644)), {}, kPackagePathRefused},
        {"climbing out", add(unix_file("resources/../../x", "x", kFile | 0644)), {},
         error_of(safe_relative_path("resources/../../x"))},
        {"absolute", add(unix_file("/tmp/x", "x", kFile | 0644)), {}, error_of(safe_relative_path("/tmp/x"))},
        {"names differing in ASCII case",
         [&](std::vector<Member>& ms, Json& r) {
             // The two names differ only in ASCII case and are still refused as duplicates.
             add(unix_file("resources/a.txt", "a", kFile | 0644))(ms, r);
             add(unix_file("resources/A.TXT", "b", kFile | 0644))(ms, r);
         },
         {}, "Đường dẫn trùng trong ZIP."},
        {"sum one byte over the signed size", unpacked(-1), {}, "Gói giải nén vượt dung lượng đã ký.",
         [](const fs::path& t) {
             // The crossing entry (the manifest, last) is never written.
             EXPECT_TRUE(fs::exists(t / "VELDARIS"));
             EXPECT_FALSE(fs::exists(t / "resources/app.manifest.json"));
         }},
        {"sum one byte under the signed size", unpacked(1), {}, "Dung lượng giải nén không khớp.",
         [](const fs::path& t) { EXPECT_TRUE(fs::exists(t / "resources/app.manifest.json")); }},
        {"no signed size", [](std::vector<Member>&, Json& r) { r.erase("unpackedBytes"); }, {},
         "Gói giải nén vượt dung lượng đã ký."},
        {"signed size not an integer", [](std::vector<Member>&, Json& r) { r["unpackedBytes"] = 1e9; }, {},
         "Gói giải nén vượt dung lượng đã ký."},
        {"data longer than declared",
         [&](std::vector<Member>& ms, Json& r) {
             // Declared as 10 bytes below; the sum follows the declared sizes.
             add(Member{"resources/big.bin", big})(ms, r);
             // The sum follows the sizes in the headers, so it counts 10 bytes for this member
             // rather than 20000. With a signed total T before the member, the release says T +
             // 20000 - 20000 + 10 = T + 10.
             r["unpackedBytes"] = r["unpackedBytes"].get<std::uint64_t>() - big.size() + 10;
         },
         [](std::string& zip) { patch_entry(zip, "resources/big.bin", Field::Size, 10); }, "File trong ZIP bị thiếu.",
         [](const fs::path& t) { EXPECT_LE(fs::file_size(t / "resources/big.bin"), 10u); }},
        {"corrupted entry",
         [&](std::vector<Member>& ms, Json& r) {
             Member m{"resources/big.bin", big};
             // The member is marked stored before its CRC is forged, and the failure expected is
             // the reader's own "CRC error" text.
             m.stored = true;
             add(m)(ms, r);
         },
         [](std::string& zip) { patch_entry(zip, "resources/big.bin", Field::Crc, 0x12345678); }, "CRC error"},
        {"extra file not in the manifest", add(unix_file("resources/extra.txt", "x", kFile | 0644)), {},
         "Gói có file thiếu hoặc không nằm trong manifest."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Extraction x;
        UpdatePackage p;
        // The manifest is the last member, which the size-overflow case relies on when it expects
        // the manifest not to be written.
        auto members = members_of(p);  // the manifest last
        Json release = p.release();
        c.edit(members, release);
        test::write_zip(x.zip, members);
        if (c.patch) {
            // The archive is read back, patched in memory and rewritten whole, since patch_entry
            // works on bytes and not on files.
            auto bytes = read_file(x.zip);
            c.patch(bytes);
            write_file(x.zip, bytes);
        }
        // The expected text is compared for every case, and after then checks what was left in the
        // target.
        EXPECT_EQ(error_of(extract_update_package(x.zip, x.target, release)), c.error);
        if (c.after) c.after(x.target);
    }
}

TEST(ExtractUpdatePackage, AnUnreadablePackageGivesTheReadersText) {
    Extraction x;
    write_file(x.zip, "not a zip");
    const auto result = extract_update_package(x.zip, x.target, UpdatePackage().release());
    // A file that is not a ZIP gives the reader's own message rather than a text of the updater.
    EXPECT_EQ(error_of(result), "Not a zip archive");
    // A missing archive only has to fail. Its text is not fixed here, and a separate target is
    // used so the earlier run's folder does not decide the result.
    EXPECT_FALSE(extract_update_package(x.dir / "missing.zip", x.dir / "other", UpdatePackage().release()));
}

}  // namespace
}  // namespace veldra
