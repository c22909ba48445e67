// Pack archives built here with libzip (and patched by hand where libzip
// would refuse to write them) checked and extracted: every refusal carries
// its own message and nothing lands outside the target folder.
#include "backend/ai/pack_archive.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <limits.h>
#include <sys/stat.h>
#include <zip.h>

#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "support/pack_zip.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;

using test::Member;
using test::Pack;
using test::record_for;
using test::unix_file;
using test::write_zip;

using test::error_of;
using test::read_file;
using test::TempDir;
using test::write_file;

// Default name of the list entry. install() passes it unless a case names another.
constexpr const char* kList = "bundle.json";
// Exact messages expected from the archive installer, compared as whole strings.
constexpr const char* kInvalid = "Gói AI không hợp lệ.";
constexpr const char* kUnsafeName = "Tên file AI không an toàn.";
constexpr const char* kStopped = "Đã dừng.";

// The OS's own text for an errno value, matched against errors that carry the system message.
std::string os_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Three listed files: an executable script, a 200004-byte non-executable file, and a member with
// default attributes.
Pack sample_pack() {
    Pack pack;
    pack.add(unix_file("engine/run.py", "#!/usr/bin/env python3\nprint('ok')\n", 0100755));
    pack.add(unix_file("models/weights.bin", std::string(200000, '\x07') + "tail", 0100644));
    pack.add(Member{"readme.txt", "hello"});
    return pack;
}

// Everything under `root` (links not followed) that is neither the target,
// inside it, nor one of the folders leading to it.
std::vector<std::string> outside_target(const fs::path& root, const fs::path& target) {
    // inward is the entry's path relative to target, and outward is target's path relative to the
    // entry. An entry is inside when inward doesn't start with "..", and leads to the target when
    // outward doesn't. For example, root/packs leads to root/packs/p1 (outward is "p1").
    // root/outside does neither, since both start with "..", so it is reported. The target itself
    // gives "." both ways and counts as inside.
    std::vector<std::string> stray;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const auto inward = entry.path().lexically_relative(target);
        const auto outward = target.lexically_relative(entry.path());
        const bool inside = !inward.empty() && *inward.begin() != "..";
        const bool leads_to = !outward.empty() && *outward.begin() != "..";
        if (!inside && !leads_to) stray.push_back(entry.path().string());
    }
    return stray;
}

// Relative paths of every non-folder entry under folder. The set is empty when folder doesn't
// exist, so refusal cases can check that nothing was made.
std::set<std::string> files_under(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_directory()) names.insert(entry.path().lexically_relative(folder).string());
    }
    return names;
}

// ---- archive bytes patched in place ----

std::uint32_t le(const std::string& bytes, std::size_t at, int width) {
    // Reads a little-endian unsigned number of width bytes starting at at, from the highest byte
    // down. The bytes 50 4b 05 06 read with width 4 give 0x06054b50.
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Writes value as four little-endian bytes at at, the inverse of le with width 4.
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Byte offsets of one entry's central directory header and local header, plus the entry's name.
struct Headers {
    std::size_t central;
    std::size_t local;
    std::string name;
};

// Walks the central directory of an archive without a trailing comment.
std::vector<Headers> headers_of(const std::string& bytes) {
    // With no archive comment, the ZIP end-of-central-directory record is the last 22 bytes. Its
    // entry count sits at offset 10 and the central directory's start at offset 16.
    const std::size_t end = bytes.size() - 22;
    EXPECT_EQ(le(bytes, end, 4), 0x06054b50u);
    const std::uint32_t count = le(bytes, end + 10, 2);
    std::size_t at = le(bytes, end + 16, 4);
    std::vector<Headers> out;
    // Each central header is 46 fixed bytes followed by the name, the extra field and the comment,
    // whose lengths sit at offsets 28, 30 and 32. Offset 42 holds the local header's position, and
    // that header's signature is checked as well.
    for (std::uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(le(bytes, at, 4), 0x02014b50u);
        const std::uint32_t name_len = le(bytes, at + 28, 2);
        const std::size_t local = le(bytes, at + 42, 4);
        EXPECT_EQ(le(bytes, local, 4), 0x04034b50u);
        out.push_back(Headers{at, local, bytes.substr(at + 46, name_len)});
        at += 46 + name_len + le(bytes, at + 30, 2) + le(bytes, at + 32, 2);
    }
    return out;
}

// Rewrites one entry's headers (found by name) in the archive file.
void patch_entry(const fs::path& archive, const std::string& name,
                 const std::function<void(std::string&, const Headers&)>& change) {
    // Every entry with the given name is changed. If the name is absent, the assertion returns
    // before the file is rewritten.
    std::string bytes = read_file(archive);
    bool found = false;
    for (const auto& h : headers_of(bytes)) {
        if (h.name != name) continue;
        change(bytes, h);
        found = true;
    }
    ASSERT_TRUE(found) << name;
    write_file(archive, bytes);
}

// Sets the uncompressed size in both headers, at central offset 24 and local offset 22, so the two
// copies agree. The CRC and the compressed data stay as written.
void set_uncompressed_size(std::string& bytes, const Headers& h, std::uint32_t size) {
    put32(bytes, h.central + 24, size);
    put32(bytes, h.local + 22, size);
}

// Only a same-length name can be written in place, because header lengths and later offsets stay
// unchanged. The assertion enforces this.
void rename_entry(std::string& bytes, const Headers& h, const std::string& name) {
    ASSERT_EQ(name.size(), h.name.size());
    bytes.replace(h.central + 46, name.size(), name);
    bytes.replace(h.local + 30, name.size(), name);
}

// ---- fixture ----

class PackArchiveTest : public ::testing::Test {
protected:
    // The archive lives under input and the target under root. outside_target can then scan root
    // for stray writes without the archive showing up.
    TempDir input;
    TempDir root;
    fs::path archive = input / "pack.zip";
    fs::path target = root / "packs" / "p1";

    // Calls install_ai_pack_archive with the fixture's archive and target. Empty cancel and
    // progress functions are passed when a test gives none.
    Status install(std::string_view list_name = kList, const std::function<bool()>& cancelled = {},
                   const ExtractProgress& progress = {}) {
        return install_ai_pack_archive(archive, target, list_name, cancelled, progress);
    }

    void expect_nothing_outside(const std::string& label) {
        EXPECT_EQ(outside_target(root.path(), target), std::vector<std::string>()) << label;
    }
};

TEST_F(PackArchiveTest, ExtractsListedFilesWithTheirModes) {
    Pack pack = sample_pack();
    // A DOS entry whose attribute bits would read as a link under Unix.
    pack.add(Member{"notes/dos.txt", "dos", std::pair<std::uint8_t, std::uint32_t>(ZIP_OPSYS_DOS, 0xA1FF0020u)});
    // An empty member must still be created and matched to its record.
    pack.add(Member{"empty.bin", ""});
    pack.write(archive);
    // Kept to check afterwards that extraction left the archive's bytes unchanged.
    const std::string before = read_file(archive);

    ASSERT_OK(install());

    // The list entry itself is extracted alongside the listed files.
    EXPECT_EQ(files_under(target), (std::set<std::string>{"bundle.json", "engine/run.py", "models/weights.bin",
                                                          "readme.txt", "notes/dos.txt", "empty.bin"}));
    for (const auto& m : pack.members) EXPECT_EQ(read_file(target / m.name), m.data) << m.name;
    EXPECT_EQ(read_file(target / kList), pack.list());

    struct ModeCase {
        const char* name;
        bool executable;
    };
    // Only run.py's Unix mode gives an owner-execute bit. The DOS entry and the list get no
    // execute bits at all. lstat confirms each entry is a regular file, not a link.
    for (const auto& c : {ModeCase{"engine/run.py", true}, ModeCase{"models/weights.bin", false},
                          ModeCase{"readme.txt", false}, ModeCase{"notes/dos.txt", false}, ModeCase{kList, false}}) {
        struct stat st {};
        ASSERT_EQ(::lstat((target / c.name).c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ((st.st_mode & S_IXUSR) != 0, c.executable) << c.name;
        if (!c.executable) EXPECT_EQ(st.st_mode & 0111, 0u) << c.name;
    }
    EXPECT_EQ(read_file(archive), before);
    expect_nothing_outside("success");
}

// Each case alters the sample pack or its list before the archive is written. It expects a refusal
// with its own message and no writes outside target.
TEST_F(PackArchiveTest, RefusesPacksThatDifferFromTheirList) {
    const std::string abs_name = (root / "abs").string();
    struct Case {
        const char* label;
        std::function<void(Pack&)> change;
        std::string message;
        std::string list_name = kList;
    };
    // Bypasses Pack::add, so the member is placed in the archive with no record in the list.
    const auto add_unlisted = [](Pack& p, Member m) { p.members.push_back(std::move(m)); };
    const Case cases[] = {
        // Names that would leave the folder.
        {"parent_step", [&](Pack& p) { p.add(Member{"../x", "evil"}); }, kUnsafeName},
        {"absolute", [&](Pack& p) { p.add(Member{abs_name, "evil"}); }, kUnsafeName},
        {"inner_parent_step", [&](Pack& p) { p.add(Member{"a/../../x", "evil"}); }, kUnsafeName},
        {"dot_dot_middle", [&](Pack& p) { p.add(Member{"a/../b", "evil"}); }, kUnsafeName},
        {"backslash", [&](Pack& p) { p.add(Member{"a\\b", "evil"}); }, kUnsafeName},
        // The name check comes before the folder check.
        {"directory_entry",
         [](Pack& p) {
             p.add(Member{"engine/", "", std::nullopt, true});
             p.files["engine/"] = record_for("");
         },
         kUnsafeName},
        {"link_entry", [](Pack& p) { p.add(unix_file("lib/link", "../../outside", 0120777)); }, kInvalid},
        {"unlisted_entry",
         [&](Pack& p) {
             // The list gains ghost.bin while the archive gains an unlisted extra.bin. The
             // out-of-list message is the one expected.
             p.files["ghost.bin"] = record_for("ghost");
             add_unlisted(p, Member{"extra.bin", "extra"});
         },
         "Gói AI có file ngoài danh sách."},
        {"listed_entry_missing", [](Pack& p) { p.files["ghost.bin"] = record_for("ghost"); },
         "Gói AI không khớp danh sách."},
        {"entry_not_listed_count_short", [](Pack& p) { p.files.erase("readme.txt"); },
         "Gói AI không khớp danh sách."},
        {"list_names_itself",
         [&](Pack& p) {
             // A record naming the list itself does not excuse the unlisted extra.bin.
             p.files[kList] = record_for("{}");
             add_unlisted(p, Member{"extra.bin", "extra"});
         },
         "Gói AI có file ngoài danh sách."},
        {"bytes_one_more", [](Pack& p) { p.files["readme.txt"]["bytes"] = 6; }, "Gói AI sai dung lượng."},
        {"bytes_as_text", [](Pack& p) { p.files["readme.txt"]["bytes"] = "5"; }, "Gói AI sai dung lượng."},
        {"bytes_as_float",
         [](Pack& p) {
             // The list text is edited by hand to 5.0, which must be refused even though it equals
             // the size. find relies on bytes being the record's first key in the written text.
             std::string text = p.list();
             const std::string whole = R"("readme.txt":{"bytes":5,)";
             text.replace(text.find(whole), whole.size(), R"("readme.txt":{"bytes":5.0,)");
             p.list_text = text;
         },
         "Gói AI sai dung lượng."},
        {"bytes_missing", [](Pack& p) { p.files["readme.txt"].erase("bytes"); }, "Gói AI sai dung lượng."},
        {"record_not_object", [](Pack& p) { p.files["readme.txt"] = 5; }, "Gói AI sai dung lượng."},
        {"changed_byte", [](Pack& p) { p.members.back().data = "hellp"; }, "Bộ AI bị thay đổi. Cần tải lại."},
        {"digest_upper_case",
         [](Pack& p) {
             // Upper-case hex of the correct digest is refused, so digests are compared as exact
             // lower-case text.
             std::string sum = sha256_hex("hello");
             for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             p.files["readme.txt"]["sha256"] = sum;
         },
         "Bộ AI bị thay đổi. Cần tải lại."},
        {"digest_missing", [](Pack& p) { p.files["readme.txt"].erase("sha256"); },
         "Bộ AI bị thay đổi. Cần tải lại."},
        {"digest_not_text", [](Pack& p) { p.files["readme.txt"]["sha256"] = 1; },
         "Bộ AI bị thay đổi. Cần tải lại."},
        // The list itself.
        {"list_missing", [](Pack& p) { p.list_entry = ""; }, "No such file"},
        {"list_other_name", [](Pack&) {}, "No such file", "pack.json"},
        {"list_name_case", [](Pack& p) { p.list_entry = "Bundle.json"; }, "No such file"},
        {"list_not_json", [](Pack& p) { p.list_text = "{\"files\": {}"; }, error_of(parse_json("{\"files\": {}"))},
        {"list_trailing_value", [](Pack& p) { p.list_text = "{\"files\": {}} []"; },
         error_of(parse_json("{\"files\": {}} []"))},
        {"list_not_object", [](Pack& p) { p.list_text = "[]"; }, "Thiếu danh sách kiểm tra bộ AI."},
        {"files_missing", [](Pack& p) { p.list_text = "{}"; }, "Thiếu danh sách kiểm tra bộ AI."},
        {"files_array", [](Pack& p) { p.list_text = R"({"files": []})"; }, "Thiếu danh sách kiểm tra bộ AI."},
        {"files_null", [](Pack& p) { p.list_text = R"({"files": null})"; }, "Thiếu danh sách kiểm tra bộ AI."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        // Clears the packs folder left by the previous case. The error code keeps an absent folder
        // from throwing.
        fs::remove_all(target.parent_path(), ec);
        Pack pack = sample_pack();
        c.change(pack);
        pack.write(archive);
        // A fatal failure while building the archive stops the test instead of installing a stale
        // file.
        if (HasFatalFailure()) return;

        const auto result = install(c.list_name);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        expect_nothing_outside(c.label);
    }
}

TEST_F(PackArchiveTest, RefusesNamesBeyondThePlatformsPathLimits) {
    // A name of exactly `length` characters, in parts of at most 200.
    const auto name_of = [](std::size_t length) {
        // Adds parts of 200 'd's plus "/", 201 characters per step, then ends with the remaining
        // count of 'f's. For 450: 201 gives 249 left, another 201 gives 48, then 48 f, totalling
        // 450.
        std::string name;
        while (length > 201) {
            name += std::string(200, 'd') + "/";
            length -= 201;
        }
        return name + std::string(length, 'f');
    };
    // The target's own path and the "/" after it; the limit counts the final NUL.
    const std::size_t folder = fs::absolute(target).string().size() + 1;
    // Passed as the last argument. The cases expect names to be measured against this folder when
    // it is given, so a name that fits target can still be refused.
    const fs::path longer = root / "packs" / "a-longer-folder-the-files-are-moved-to";
    const std::size_t longer_folder = fs::absolute(longer).string().size() + 1;
    struct Case {
        const char* label;
        std::string name;
        bool accepted;
        fs::path placed_at;  // empty: the files stay in the target
    };
    // NAME_MAX bounds each path part, and PATH_MAX bounds the whole path.
    const std::vector<Case> cases = {
        {"a part of the longest name allowed", "sub/" + std::string(NAME_MAX, 'n'), true, {}},
        {"a part one longer", "sub/" + std::string(NAME_MAX + 1, 'n'), false, {}},
        {"a path that just fits", name_of(PATH_MAX - 1 - folder), true, {}},
        {"a path one longer", name_of(PATH_MAX - folder), false, {}},
        {"a path that fits where the files go", name_of(PATH_MAX - 1 - longer_folder), true, longer},
        {"a path that fits the target but not where the files go", name_of(PATH_MAX - 1 - folder), false, longer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        fs::remove_all(target.parent_path(), ec);
        Pack pack = sample_pack();
        pack.add(Member{c.name, "deep"});
        pack.write(archive);
        if (HasFatalFailure()) return;

        const auto result = install_ai_pack_archive(archive, target, kList, {}, {}, c.placed_at);
        if (c.accepted) {
            EXPECT_OK(result);
            EXPECT_EQ(read_file(target / c.name), "deep");
        } else {
            EXPECT_EQ(error_of(result), kInvalid);
            // On refusal, not even the name's first folder is created under target.
            EXPECT_FALSE(fs::exists(target / c.name.substr(0, c.name.find('/'))));
        }
        expect_nothing_outside(c.label);
    }
}

TEST_F(PackArchiveTest, ReportsArchiveAndFolderErrors) {
    // Plain text gives the archive library's not-a-zip message, and a missing archive gives "No
    // such file".
    write_file(archive, "this is not a zip archive, only some text long enough to look for a directory");
    EXPECT_EQ(error_of(install()), "Not a zip archive");

    archive = input / "missing.zip";
    EXPECT_EQ(error_of(install()), "No such file");

    // The target's parent is a file.
    sample_pack().write(input / "pack.zip");
    archive = input / "pack.zip";
    fs::remove_all(root / "packs");
    write_file(root / "packs", "a file");
    EXPECT_EQ(error_of(install()), os_text(ENOTDIR));
}

TEST_F(PackArchiveTest, RefusesDuplicateNames) {
    // libzip will not add a name twice, so the second copy is renamed in the
    // written archive; "bundle.jso_" stands in for a second list.
    struct Case {
        const char* label;
        const char* written;
        const char* renamed;
    };
    // readmf.txt is renamed to readme.txt, giving a second readme.txt. bundle.jso_ is renamed to
    // the list's name, giving a second list. Both must be refused as invalid.
    for (const auto& c : {Case{"file_twice", "readmf.txt", "readme.txt"}, Case{"list_twice", "bundle.jso_", kList}}) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        fs::remove_all(target.parent_path(), ec);
        Pack pack = sample_pack();
        // The added member holds the same bytes as the listed readme, so only the repeated name
        // can cause the refusal.
        pack.add(Member{c.written, "hello"});
        pack.write(archive);
        patch_entry(archive, c.written, [&](std::string& bytes, const Headers& h) { rename_entry(bytes, h, c.renamed); });

        EXPECT_EQ(error_of(install()), kInvalid);
        expect_nothing_outside(c.label);
    }
}

TEST_F(PackArchiveTest, EntryCountLimit) {
    // No list at all: 20000 entries get as far as looking for it.
    struct Case {
        int entries;
        const char* message;
    };
    // 20001 entries are refused as invalid before the list is sought. 20000 pass the count check
    // and fail only because no list exists.
    for (const auto& c : {Case{20001, kInvalid}, Case{20000, "No such file"}}) {
        SCOPED_TRACE(c.entries);
        std::vector<Member> members;
        members.reserve(c.entries);
        // Each member is empty and uncompressed, since the fifth field is the stored flag, as in
        // the later stored case.
        for (int i = 0; i < c.entries; ++i) members.push_back(Member{"f" + std::to_string(i), "", std::nullopt, false, true});
        write_zip(archive, members);
        EXPECT_EQ(error_of(install()), c.message);
        EXPECT_EQ(files_under(target), std::set<std::string>());
    }
}

TEST_F(PackArchiveTest, ListSizeLimit) {
    struct Case {
        std::size_t size;
        bool ok;
    };
    // 4194304 bytes is 4 MiB. A list of exactly that size is accepted and extracted at that size.
    // One byte more is refused before anything is written.
    for (const auto& c : {Case{4194304, true}, Case{4194305, false}}) {
        SCOPED_TRACE(c.size);
        std::error_code ec;
        fs::remove_all(target.parent_path(), ec);
        Pack pack = sample_pack();
        std::string text = pack.list();
        // Trailing spaces keep the JSON valid at any size from the text's own length upward.
        text.resize(c.size, ' ');
        pack.list_text = text;
        pack.write(archive);

        const auto result = install();
        if (c.ok) {
            EXPECT_OK(result);
            EXPECT_EQ(fs::file_size(target / kList), c.size);
        } else {
            EXPECT_EQ(error_of(result), "Danh sách bộ AI quá lớn.");
            EXPECT_EQ(files_under(target), std::set<std::string>());
        }
    }
}

TEST_F(PackArchiveTest, TotalDeclaredSizeLimit) {
    // The list is padded to 160 bytes; "huge.bin" then claims the rest of the
    // 4 GiB allowance, or one byte more, in patched headers.
    constexpr std::uint64_t kLimit = 4294967296;
    // With a 160-byte list, huge.bin may declare up to 4294967296 - 160 = 4294967136 bytes, and
    // 4294967137 goes over. Both values fit in 32 bits.
    constexpr std::size_t kListSize = 160;
    struct Case {
        std::uint32_t declared;
        bool over;
    };
    for (const auto& c : {Case{static_cast<std::uint32_t>(kLimit - kListSize), false},
                          Case{static_cast<std::uint32_t>(kLimit - kListSize + 1), true}}) {
        SCOPED_TRACE(c.declared);
        std::error_code ec;
        fs::remove_all(target.parent_path(), ec);
        Pack pack;
        pack.members.push_back(Member{"huge.bin", "x"});
        // The record agrees with the patched header, so only the total decides which error comes.
        pack.files["huge.bin"] = Json{{"bytes", c.declared}, {"sha256", sha256_hex("x")}};
        std::string text = pack.list();
        // The list must fit in 160 bytes before padding, or the allowance computed above would be
        // exceeded.
        ASSERT_LE(text.size(), kListSize);
        text.resize(kListSize, ' ');
        pack.list_text = text;
        pack.write(archive);
        patch_entry(archive, "huge.bin", [&](std::string& bytes, const Headers& h) {
            set_uncompressed_size(bytes, h, c.declared);
        });

        const auto result = install();
        ASSERT_FALSE(result);
        if (c.over) {
            EXPECT_EQ(result.error().message, "Gói AI quá lớn.");
            EXPECT_FALSE(fs::exists(target / "huge.bin"));
        } else {
            // Within the allowance, the entry is read and found short.
            EXPECT_NE(result.error().message, "Gói AI quá lớn.");
            // At most the one real byte is written before the shortfall is found.
            EXPECT_LE(fs::file_size(target / "huge.bin"), 1u);
        }
        expect_nothing_outside("total");
    }
}

TEST_F(PackArchiveTest, DataBeyondTheDeclaredSizeIsNeverWritten) {
    // Headers patched to claim 1000 bytes for data that inflates (or is
    // stored) far larger; the list's record agrees with the headers.
    constexpr std::uint32_t kDeclared = 1000;
    // 300000 zero bytes, far more than the 1000 the headers will claim. The digest covers the
    // first 1000 bytes, so the record matches a read capped at the declared size.
    const std::string real(300000, '\0');
    struct Case {
        const char* label;
        bool stored;
        const char* entry;
    };
    for (const auto& c : {Case{"deflated", false, "bomb.bin"}, Case{"stored", true, "bomb.bin"},
                          Case{"deflated_list", false, kList}}) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        fs::remove_all(target.parent_path(), ec);
        Pack pack;
        // In the list case the list itself carries 300000 spaces of padding while its header
        // claims 1000 bytes.
        if (c.entry == std::string(kList)) {
            pack.list_text = "{\"files\":{}}" + std::string(real.size(), ' ');
        } else {
            pack.members.push_back(Member{c.entry, real, std::nullopt, false, c.stored});
            pack.files[c.entry] = Json{{"bytes", kDeclared}, {"sha256", sha256_hex(real.substr(0, kDeclared))}};
        }
        pack.write(archive);
        patch_entry(archive, c.entry, [&](std::string& bytes, const Headers& h) {
            set_uncompressed_size(bytes, h, kDeclared);
        });

        const auto result = install();
        ASSERT_FALSE(result);
        const std::string& message = result.error().message;
        // libzip may notice first; either way the entry stops there.
        const std::set<std::string> accepted = {kInvalid, "Zip archive inconsistent", "CRC error"};
        EXPECT_TRUE(accepted.contains(message)) << message;
        // Whatever reached disk stops at the declared 1000 bytes.
        if (fs::exists(target / c.entry)) EXPECT_LE(fs::file_size(target / c.entry), kDeclared);
        expect_nothing_outside(c.label);
    }
}

TEST_F(PackArchiveTest, ShortDataIsRefused) {
    // The headers claim more than the data holds.
    Pack pack;
    const std::string data(5000, 'a');
    pack.members.push_back(Member{"short.bin", data});
    // The list and the patched headers both claim 8000 bytes, while the data holds only 5000.
    pack.files["short.bin"] = Json{{"bytes", 8000}, {"sha256", sha256_hex(data)}};
    pack.write(archive);
    patch_entry(archive, "short.bin", [](std::string& bytes, const Headers& h) { set_uncompressed_size(bytes, h, 8000); });

    const auto result = install();
    ASSERT_FALSE(result);
    // Either the installer's own missing-data message or the archive library's consistency error
    // is accepted.
    const std::set<std::string> accepted = {"Gói AI thiếu dữ liệu.", "Zip archive inconsistent"};
    EXPECT_TRUE(accepted.contains(result.error().message)) << result.error().message;
}

TEST_F(PackArchiveTest, NeverWritesThroughWhatIsAlreadyInTheTarget) {
    const fs::path outside = root / "outside";
    struct Case {
        const char* label;
        std::function<void()> plant;
        std::string message;
    };
    // Each case plants a link or a plain file where extraction will write a folder or a file. The
    // install must fail with the OS error, and outside must stay empty.
    const Case cases[] = {
        // Not followed, the link is no folder.
        {"link_as_parent", [&] { fs::create_directory_symlink(outside, target / "engine"); }, os_text(ENOTDIR)},
        {"link_as_file", [&] { fs::create_symlink(outside / "readme.txt", target / "readme.txt"); }, os_text(EEXIST)},
        {"file_as_parent", [&] { write_file(target / "models", "plain"); }, os_text(ENOTDIR)},
        {"file_already_there", [&] { write_file(target / "readme.txt", "old"); }, os_text(EEXIST)},
    };
    // Written once, so every case extracts the same archive.
    sample_pack().write(archive);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::error_code ec;
        // outside is recreated empty for each case, so is_empty judges only the current case.
        fs::remove_all(target.parent_path(), ec);
        fs::remove_all(outside, ec);
        fs::create_directories(outside);
        fs::create_directories(target);
        c.plant();

        EXPECT_EQ(error_of(install()), c.message);
        EXPECT_TRUE(fs::is_empty(outside));
    }
}

TEST_F(PackArchiveTest, Cancellation) {
    Pack pack;
    std::string big(300000, '\0');
    // Bytes vary with position, so the prefix check at the end would catch misplaced or repeated
    // blocks.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
    pack.add(Member{"big.bin", big});
    pack.add(Member{"after.txt", "after"});
    pack.write(archive);

    // Before anything is written.
    EXPECT_EQ(error_of(install(kList, [] { return true; })), kStopped);
    EXPECT_EQ(files_under(target), std::set<std::string>());

    // Between entries: progress after the list, then stop.
    fs::remove_all(target);
    // The first progress call comes after the list is extracted and sets stop. The next check then
    // ends the run with only the list on disk.
    bool stop = false;
    EXPECT_EQ(error_of(install(kList, [&] { return stop; }, [&](std::uint64_t, std::uint64_t) { stop = true; })),
              kStopped);
    EXPECT_EQ(files_under(target), std::set<std::string>{kList});

    // Inside an entry, once its first block is on disk.
    fs::remove_all(target);
    const auto big_path = target / "big.bin";
    // Reports cancellation once big.bin holds at least 65536 bytes. The error code covers the
    // moments before the file exists.
    const auto cancelled = [&] {
        std::error_code ec;
        return fs::file_size(big_path, ec) >= 65536 && !ec;
    };
    EXPECT_EQ(error_of(install(kList, cancelled)), kStopped);
    // The partial file must be a true prefix of big, and after.txt is never created.
    EXPECT_LT(fs::file_size(big_path), big.size());
    EXPECT_EQ(read_file(big_path), big.substr(0, fs::file_size(big_path)));
    EXPECT_FALSE(fs::exists(target / "after.txt"));
}

TEST_F(PackArchiveTest, ReportsProgressEveryHundredEntries) {
    Pack pack;
    // 249 files plus the list make 250 entries. Progress comes at entries 1, 101 and 201, with the
    // list counted as entry 1, and there is no call for the final entry.
    for (int i = 0; i < 249; ++i) pack.add(Member{"f/" + std::to_string(i), std::to_string(i)});
    pack.write(archive);

    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    ASSERT_OK(install(kList, {}, [&](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); }));
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 250}, {101, 250}, {201, 250}}));
    EXPECT_EQ(files_under(target).size(), 250u);
}

}  // namespace
}  // namespace veldra
