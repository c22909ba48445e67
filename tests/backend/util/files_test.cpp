/*
 * Drives the file helpers against real folders made fresh by each test's TempDir, so no state
 * passes between tests. The helpers covered are JSON file reading with its mark and size rules,
 * bounded whole-file reads, atomic writes and their temporary names, relative-name checks, removal
 * bounded by a root, folder size totals, upload-name checks, reference-source selection and the
 * millisecond clock. Failures are pinned by exact message text; for system errors that text is the
 * operating system's own wording, with no path or prefix. Linux facilities (inotify, rlimits,
 * descriptor-relative calls) watch temporary files appear and build trees too deep for one path.
 */
#include "backend/util/files.hpp"

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>

#include <csignal>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

using test::read_file;
using test::StandIn;
using test::TempDir;
using test::write_file;

// Lists only the direct entries of folder, without recursing. A set makes comparisons independent
// of order, so a test can assert the exact leftovers, such as no temporary file beside the target.
std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// ---- read_json_file ----

TEST(ReadJsonFile, ByteOrderMark) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* parsed;  // canonical text, or nullptr when it must fail
    };
    // The cases show that exactly one leading mark is removed and only when all three bytes are
    // present. "two_bytes" shows that a file shorter than the mark is read whole. "two_mark_bytes"
    // keeps its partial mark and so fails. In "mark_twice" the second mark stays and the parser
    // refuses it.
    const Case cases[] = {
        {"plain", "{\"a\":1}", "{\"a\":1}"},
        {"with_mark", "\xEF\xBB\xBF{\"a\":1}", "{\"a\":1}"},
        {"mark_then_space", "\xEF\xBB\xBF 7", "7"},
        {"two_bytes", "12", "12"},
        {"mark_only", "\xEF\xBB\xBF", nullptr},
        {"two_mark_bytes", "\xEF\xBB", nullptr},
        {"mark_twice", "\xEF\xBB\xBF\xEF\xBB\xBF" "1", nullptr},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const auto path = dir / c.name;
        write_file(path, c.bytes);
        auto result = read_json_file(path);
        if (c.parsed) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_EQ(canonical_json(*result), c.parsed) << c.name;
        } else {
            ASSERT_FALSE(result) << c.name;
            // Every failing text here is one line, so the line number is pinned at 1 while the
            // column is left free.
            EXPECT_TRUE(result.error().message.starts_with("parse error at line 1, column ")) << result.error().message;
        }
    }
    // A file holding only the mark must fail exactly as empty text does, which shows the mark is
    // stripped before parsing rather than handed to the parser.
    auto empty = read_json_file(dir / "mark_only");
    EXPECT_EQ(empty.error().message, parse_json("").error().message);
}

TEST(ReadJsonFile, ReportsOsErrorText) {
    TempDir dir;
    auto missing = read_json_file(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No such file or directory");

    auto folder = read_json_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Is a directory");
}

// For each kind in test::kStandIns, planted at path with kJsonFileLimit as its size, the read must
// fail with that kind's own refusal text. The call runs inside test::answered_promptly.
TEST(ReadJsonFile, WhatIsNoFileOfItsSizeIsRefusedAtOnce) {
    TempDir dir;
    const fs::path path = dir / "record.json";
    for (const auto& c : test::kStandIns) {
        SCOPED_TRACE(c.name);
        test::plant(path, c.kind, kJsonFileLimit);
        const auto read = test::answered_promptly(path, [&] { return read_json_file(path); });
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.refusal);
    }
}

// The limit is inclusive. A 4-byte file passes with limit 4, and with limit 3 it fails with
// kFileTooLarge rather than returning a cut text.
TEST(ReadWholeFile, TakesAFileUpToItsLimitOnly) {
    TempDir dir;
    write_file(dir / "four", "1234");
    auto at_limit = read_whole_file(dir / "four", 4);
    ASSERT_TRUE(at_limit) << at_limit.error().message;
    EXPECT_EQ(*at_limit, "1234");
    auto past = read_whole_file(dir / "four", 3);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, kFileTooLarge);

    // Followed like any name, a link to a file reads the file.
    fs::create_symlink(dir / "four", dir / "link");
    auto linked = read_whole_file(dir / "link", 4);
    ASSERT_TRUE(linked) << linked.error().message;
    EXPECT_EQ(*linked, "1234");
}

// ---- atomic_write / write_json_atomic ----

TEST(AtomicWrite, CreatesMissingFoldersAndLeavesOnlyTarget) {
    // Both missing folders, a and a/b, are created. Afterwards each level holds only what the path
    // names, so no temporary file survives a successful write.
    TempDir dir;
    const auto target = dir / "a" / "b" / "settings.json";
    ASSERT_TRUE(atomic_write(target, "hello"));
    EXPECT_EQ(read_file(target), "hello");
    EXPECT_EQ(names_in(dir / "a"), std::set<std::string>{"b"});
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"settings.json"});
}

// Replacing a longer file with "new" must leave no tail of the old contents. An empty text yields
// an empty file, not an error.
TEST(AtomicWrite, ReplacesExistingFile) {
    TempDir dir;
    const auto target = dir / "state.json";
    write_file(target, "old contents that are longer");
    ASSERT_TRUE(atomic_write(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    ASSERT_TRUE(atomic_write(target, ""));
    EXPECT_EQ(read_file(target), "");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
}

// A rename onto a folder fails, which leaves the temporary file behind and
// shows its name.
// A write that fails part-way leaves nothing behind: neither the target
// nor the partly written temporary file.
TEST(AtomicWrite, FailedWriteLeavesNoTemporaryFile) {
    // The file-size limit is lowered to 4 bytes so a 10-byte write fails part way. SIGXFSZ is
    // ignored so the process is not killed and the write instead fails with EFBIG, whose text is
    // "File too large".
    TempDir dir;
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = before;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and the handler are restored at once, before any ASSERT. An ASSERT returns early
    // and would otherwise leave later tests unable to write more than 4 bytes.
    const auto result = atomic_write(dir / "state.json", "0123456789");
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "File too large");
    EXPECT_TRUE(names_in(dir.path()).empty());
}

// The names created in `folder` while `action` runs, in order.
template <class F>
std::vector<std::string> created_in(const fs::path& folder, F action) {
    // The non-blocking descriptor lets the read loop end once the queued events are drained
    // instead of waiting. The events queue up while action runs synchronously, so all of them are
    // read afterwards.
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(fd, 0);
    // inotify is not recursive, so only names created directly in folder are seen.
    EXPECT_GE(::inotify_add_watch(fd, folder.c_str(), IN_CREATE), 0);
    action();
    std::vector<std::string> names;
    // The buffer is aligned for inotify_event because each record is read in place through a cast.
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
        // Each record is a fixed header followed by len bytes of NUL-padded name, so stepping by
        // sizeof(inotify_event) + len reaches the next record.
        for (char* at = buffer; at < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            if (event->len) names.emplace_back(event->name);
            at += sizeof(inotify_event) + event->len;
        }
    }
    ::close(fd);
    return names;
}

// Making the target a folder lets the temporary file be written but the rename fail with EISDIR.
// This exposes the temporary name: the target's stem, a dot, a version-4 UUID, then ".tmp". For
// example, "archive.tar.gz" gives "archive.tar.<uuid>.tmp", dropping only the last extension,
// while ".env" keeps its whole name.
TEST(AtomicWrite, TemporaryNameAndRenameFailure) {
    struct Case {
        const char* target;
        const char* temp_prefix;
    };
    const Case cases[] = {
        {"settings.json", "settings."},
        {"archive.tar.gz", "archive.tar."},
        {"noext", "noext."},
        {".env", ".env."},
    };
    // Lowercase hex in 8-4-4-4-12 groups, with the third group starting with 4 and the fourth with
    // 8, 9, a or b: the layout of a random UUID.
    const std::regex uuid_tmp("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.tmp");
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directories(dir / c.target / "inside");
        Status result;
        // The folders are made before the watch starts, so the only creation recorded is the
        // temporary file.
        const auto created = created_in(dir.path(), [&] { result = atomic_write(dir / c.target, "x"); });
        ASSERT_FALSE(result) << c.target;
        EXPECT_EQ(result.error().message, "Is a directory");

        ASSERT_EQ(created.size(), 1u) << c.target;
        const std::string& temp = created.front();
        ASSERT_TRUE(temp.starts_with(c.temp_prefix)) << temp;
        EXPECT_TRUE(std::regex_match(temp.substr(std::string(c.temp_prefix).size()), uuid_tmp)) << temp;
        // Not moved into place, so not left either.
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{c.target});
    }
}

// A path step that is a regular file stops folder creation with ENOTDIR's text.
TEST(AtomicWrite, ParentThatIsAFileFails) {
    TempDir dir;
    write_file(dir / "file", "x");
    auto result = atomic_write(dir / "file" / "sub" / "out.json", "{}");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Not a directory");
}

// The written text has sorted keys, keeps "1.0" as a float and writes é raw. Reading it back must
// give an equal value, and since json_equal keeps integers and doubles apart, 1.0 must return as a
// float.
TEST(WriteJsonAtomic, WritesCanonicalText) {
    TempDir dir;
    const auto target = dir / "x" / "data.json";
    ASSERT_TRUE(write_json_atomic(target, Json{{"b", 1}, {"a", Json::array({1.0, "é"})}}));
    EXPECT_EQ(read_file(target), "{\"a\":[1.0,\"é\"],\"b\":1}");
    auto back = read_json_file(target);
    ASSERT_TRUE(back);
    EXPECT_TRUE(json_equal(*back, Json{{"b", 1}, {"a", Json::array({1.0, "é"})}}));
}

// ---- safe_relative_path ----

TEST(SafeRelativePath, Table) {
    // Names that only resemble device names (COM10, LPT, com1x, console) pass, as do leading dots,
    // non-ASCII and inner spaces. Each is returned unchanged.
    const char* accepted[] = {
        "models/v1/weights.bin", "COM10", "console", ".hidden", "a/.b/c.txt", "LPT", "com1x",
        "tiếng việt.txt", "a b/c",
    };
    for (const char* text : accepted) {
        auto result = safe_relative_path(text);
        ASSERT_TRUE(result) << text;
        EXPECT_EQ(*result, text);
    }
    // Refused are empty, "." and ".." segments, empty segments, leading or trailing slashes,
    // backslashes and colons. So are device names in any case and with any extension, in any
    // segment, and segments ending in a dot or space. Control bytes are refused too, including a
    // NUL kept by building that entry with length 3. COM0 is refused while COM10 passes.
    const std::string refused[] = {
        "", "a//b", "/a", "a/", "/", ".", "..", "a/./b", "a/../b", "a/b/..", "a\\b", "C:x", "a:b",
        "aux", "AUX", "Aux.txt", "aux.tar.gz", "dir/aux", "lpt9.log", "con.txt", "Lpt1", "COM0.log", "nul",
        "prn", "name.", "name ", "dir./x", "dir /x", "a\tb", std::string("a\0b", 3), "a\x1f",
    };
    for (const auto& text : refused) {
        auto result = safe_relative_path(text);
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().message, "Tên file AI không an toàn.");
    }
}

// ---- remove_dir_within ----

class RemoveDirWithin : public ::testing::Test {
protected:
    // dir is declared before root, so it is built first and root can be formed from it; swapping
    // the two would read an unbuilt TempDir.
    const std::string refused = "Không xóa ngoài thư mục tác vụ.";
    TempDir dir;
    fs::path root = dir / "jobs";
    void SetUp() override { fs::create_directories(root); }
};

TEST_F(RemoveDirWithin, DeletesFolderInsideRoot) {
    write_file(root / "task" / "a.txt", "a");
    write_file(root / "task" / "sub" / "b.txt", "b");
    ASSERT_TRUE(remove_dir_within(root / "task", root));
    EXPECT_FALSE(fs::exists(root / "task"));
    EXPECT_TRUE(fs::exists(root));
}

// A folder that does not exist counts as already removed.
TEST_F(RemoveDirWithin, MissingFolderSucceeds) {
    EXPECT_TRUE(remove_dir_within(root / "missing", root));
}

// Refused are the root itself, its spellings through "." and "sub/..", a sibling whose name merely
// starts with "jobs", outside folders and the parent. Containment must therefore hold after dots
// are resolved and by whole components, not by text prefix.
TEST_F(RemoveDirWithin, RefusesRootAndOutside) {
    write_file(dir / "jobsx" / "keep.txt", "k");  // shares the root's text as a prefix
    write_file(dir / "other" / "keep.txt", "k");
    const fs::path folders[] = {
        root, root / ".", root / "sub" / "..", dir / "jobsx", dir / "other", root / ".." / "other", dir.path(),
    };
    // root/sub is created so that "sub/.." names real folders.
    fs::create_directories(root / "sub");
    for (const auto& folder : folders) {
        auto result = remove_dir_within(folder, root);
        ASSERT_FALSE(result) << folder;
        EXPECT_EQ(result.error().message, refused) << folder;
    }
    EXPECT_TRUE(fs::exists(dir / "jobsx" / "keep.txt"));
    EXPECT_TRUE(fs::exists(dir / "other" / "keep.txt"));
    EXPECT_TRUE(fs::exists(root / "sub"));
}

// Links inside the folder are removed as links. The folder and file they point to outside keep
// their contents.
TEST_F(RemoveDirWithin, LinkInsideIsRemovedNotFollowed) {
    write_file(dir / "outside" / "precious.txt", "p");
    write_file(root / "task" / "own.txt", "o");
    fs::create_directory_symlink(dir / "outside", root / "task" / "to_outside");
    fs::create_symlink(dir / "outside" / "precious.txt", root / "task" / "file_link");
    ASSERT_TRUE(remove_dir_within(root / "task", root));
    EXPECT_FALSE(fs::exists(root / "task"));
    EXPECT_EQ(read_file(dir / "outside" / "precious.txt"), "p");
}

// A folder that is itself a link is refused even when it points inside root. The added empty part
// gives a trailing slash, which makes the system follow the link, and that spelling is refused
// too.
TEST_F(RemoveDirWithin, RefusesFolderThatIsALink) {
    write_file(root / "real" / "keep.txt", "k");
    write_file(dir / "outside" / "keep.txt", "k");
    fs::create_directory_symlink(root / "real", root / "inner_link");
    fs::create_directory_symlink(dir / "outside", root / "outer_link");
    for (const auto& folder : {root / "inner_link", root / "inner_link" / "", root / "outer_link"}) {
        auto result = remove_dir_within(folder, root);
        ASSERT_FALSE(result) << folder;
        EXPECT_EQ(result.error().message, refused) << folder;
    }
    EXPECT_TRUE(fs::exists(root / "real" / "keep.txt"));
    EXPECT_TRUE(fs::exists(dir / "outside" / "keep.txt"));
}

// A regular file yields ENOTDIR's text and a missing root yields ENOENT's. In both cases nothing
// is deleted.
TEST_F(RemoveDirWithin, FileAndMissingRootGiveOsErrors) {
    write_file(root / "file.txt", "f");
    auto file = remove_dir_within(root / "file.txt", root);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "Not a directory");
    EXPECT_TRUE(fs::exists(root / "file.txt"));

    write_file(root / "task" / "a.txt", "a");
    auto no_root = remove_dir_within(root / "task", dir / "no_such_root");
    ASSERT_FALSE(no_root);
    EXPECT_EQ(no_root.error().message, "No such file or directory");
    EXPECT_TRUE(fs::exists(root / "task" / "a.txt"));
}

// ---- folder_size ----

TEST(FolderSize, SumsFilesAndSkipsLinks) {
    TempDir dir;
    write_file(dir / "outside" / "big.bin", std::string(10000, 'x'));
    const auto folder = dir / "f";
    write_file(folder / "a.txt", "123");
    write_file(folder / "sub" / "b.txt", "12345");
    write_file(folder / "sub" / "deeper" / "c.txt", std::string(100, 'c'));
    write_file(folder / "empty.txt", "");
    fs::create_directory_symlink(dir / "outside", folder / "dir_link");
    fs::create_symlink(dir / "outside" / "big.bin", folder / "sub" / "file_link");
    auto size = folder_size(folder);
    ASSERT_TRUE(size) << size.error().message;
    // 3 + 5 + 100 + 0 = 108. The 10000-byte file, reachable through a folder link and a file link,
    // adds nothing.
    EXPECT_EQ(*size, 108u);
}

// A missing folder totals 0 rather than failing, while a file is an error.
TEST(FolderSize, MissingIsZeroAndFileIsAnError) {
    TempDir dir;
    auto missing = folder_size(dir / "missing");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, 0u);

    auto empty = folder_size(dir.path());
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, 0u);

    write_file(dir / "file.txt", "abc");
    auto file = folder_size(dir / "file.txt");
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message, "Not a directory");
}

// A chain of `depth` folders of 200-character names below `top`, longer
// as a whole than a path the system takes, so it is made and removed
// folder by folder through descriptors; each folder holds a file of
// `bytes` bytes beside the next folder.
class DeepChain {
public:
    // Each level is made with mkdirat and opened relative to the previous level's descriptor, so
    // no call sees more than one 200-character name. Every level's descriptor stays open in fds_
    // for teardown, and fds_[0] is top.
    DeepChain(const fs::path& top, int depth, std::size_t bytes) : part_(200, 'd') {
        fds_.push_back(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        for (int i = 0; i < depth; ++i) {
            EXPECT_EQ(::mkdirat(fds_.back(), part_.c_str(), 0755), 0);
            fds_.push_back(::openat(fds_.back(), part_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            EXPECT_GE(fds_.back(), 0);
            const int file = ::openat(fds_.back(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            EXPECT_GE(file, 0);
            const std::string data(bytes, 'x');
            EXPECT_EQ(::write(file, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            ::close(file);
        }
    }
    // Works from the deepest level up: it removes that level's file, closes its descriptor, then
    // removes the level through its parent's descriptor. Children must go first because a folder
    // must be empty to be removed. fds_ holds depth + 1 descriptors, so i runs from depth down to
    // 1.
    ~DeepChain() {
        for (std::size_t i = fds_.size() - 1; i > 0; --i) {
            ::unlinkat(fds_[i], "f", 0);
            ::close(fds_[i]);
            ::unlinkat(fds_[i - 1], part_.c_str(), AT_REMOVEDIR);
        }
        ::close(fds_[0]);
    }
    // Copies would close and unlink the same descriptors twice.
    DeepChain(const DeepChain&) = delete;
    DeepChain& operator=(const DeepChain&) = delete;

private:
    std::string part_;
    std::vector<int> fds_;
};

// The chain is declared after dir, so it is destroyed first, emptying the deep levels through
// descriptors before dir goes. The expected total is 5 from top.txt plus 40 files of 3 bytes,
// which is 125.
TEST(FolderSize, ATreeDeeperThanAPathCanBeIsWalkedWhole) {
    TempDir dir;
    write_file(dir / "top.txt", "12345");
    // 40 levels of 201 characters: about twice what a path may hold.
    DeepChain chain(dir.path(), 40, 3);
    auto size = folder_size(dir.path());
    ASSERT_TRUE(size) << size.error().message;
    EXPECT_EQ(*size, 5u + 40u * 3u);
}

// ---- check_upload_file ----

TEST(CheckUploadFile, Table) {
    TempDir library;
    struct Case {
        const char* name;
        UploadKind kind;
        const char* error;  // nullptr when accepted
    };
    const auto media = UploadKind::Media;
    const auto pack = UploadKind::ReferencePack;
    const char* invalid = "File không hợp lệ.";
    // Accepted names use letters, digits, marks and connector punctuation from any script, plus
    // the joiner, "-" and "_". They end in one dot and a lowercase extension allowed for the kind.
    // Refused are uppercase extensions, spaces, another kind's extension, an empty stem or
    // extension, extra dots, path parts, trailing bytes, other punctuation, emoji and invalid
    // UTF-8. A well-formed name that is absent gets its own message.
    const Case cases[] = {
        {"3f2b8c1e-9d4a-4c6b-8e2f-1a2b3c4d5e6f.mp3", media, nullptr},
        {"bài_hát_Việt_Nam.flac", media, nullptr},
        {"Cafe\xCC\x81.wav", media, nullptr},          // combining accent (Mn)
        {"\xD9\xA3\xD9\xA4.ogg", media, nullptr},      // Arabic-Indic digits (Nd)
        {"a\xE2\x80\x8D" "b.m4a", media, nullptr},     // zero-width joiner
        {"\xE2\x80\xBF.webm", media, nullptr},         // undertie (Pc)
        {"\xE6\xAD\x8C-2.mp4", media, nullptr},        // CJK letter
        {"pack.zip", pack, nullptr},
        {"pack-1.ravoref", pack, nullptr},
        {"song.MP3", media, invalid},
        {"song.Mp3", media, invalid},
        {"my song.mp3", media, invalid},
        {"song.zip", media, invalid},
        {"pack.mp3", pack, invalid},
        {".mp3", media, invalid},
        {"song", media, invalid},
        {"song.", media, invalid},
        {"a.b.mp3", media, invalid},
        {"../x.mp3", media, invalid},
        {"a/b.mp3", media, invalid},
        {"song.mp3\n", media, invalid},
        {"song.mp3.txt", media, invalid},
        {"a+b.mp3", media, invalid},
        {"a\xE2\x80\x93" "b.mp3", media, invalid},     // en dash is not "-"
        {"\xF0\x9F\x8E\xA4.mp3", media, invalid},      // emoji
        {"\xFF" "a.mp3", media, invalid},              // not UTF-8
        {"\xC3.mp3", media, invalid},                  // truncated sequence
        {"missing.mp3", media, "Không tìm thấy file."},
        {"missing.ravoref", pack, "Không tìm thấy file."},
    };
    for (const auto& c : cases) {
        // Only accepted names are written, so the "missing" names are well formed but absent.
        if (!c.error) write_file(library / "uploads" / c.name, "data");
    }
    // Present on disk but still refused by name.
    write_file(library / "uploads" / "song.MP3", "data");
    write_file(library / "uploads" / "my song.mp3", "data");

    for (const auto& c : cases) {
        auto result = check_upload_file(library.path(), c.name, c.kind);
        if (!c.error) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            // Success returns the file's path under library/uploads.
            EXPECT_EQ(*result, library / "uploads" / c.name);
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message, c.error) << c.name;
        }
    }
}

// ---- parse_reference_selection ----

TEST(ParseReferenceSelection, Table) {
    TempDir library;
    write_file(library / "uploads" / "a.mp3", "m");
    write_file(library / "uploads" / "p.zip", "z");
    const std::string audio = (library / "uploads" / "a.mp3").string();
    const std::string package = (library / "uploads" / "p.zip").string();

    struct Case {
        const char* name;
        Json body;
        Json expected;  // null when it must fail
        const char* error;
    };
    // A body that is not an object counts as empty. prepareOnGpu is true only for JSON true, never
    // for "true" or 1. Empty or non-text sources are ignored. A media or package source yields its
    // absolute path under "audio" or "package". A YouTube value is parsed as a URL first, so
    // unparsable text fails with the URL parser's message, while a URL on another host fails with
    // the link message.
    const Case cases[] = {
        {"empty", Json::object(), Json{{"prepareOnGpu", false}}, nullptr},
        {"not_an_object", Json::array({1}), Json{{"prepareOnGpu", false}}, nullptr},
        {"gpu_true", Json{{"prepareOnGpu", true}}, Json{{"prepareOnGpu", true}}, nullptr},
        {"gpu_text_true", Json{{"prepareOnGpu", "true"}}, Json{{"prepareOnGpu", false}}, nullptr},
        {"gpu_number", Json{{"prepareOnGpu", 1}}, Json{{"prepareOnGpu", false}}, nullptr},
        {"media", Json{{"mediaId", "a.mp3"}}, Json{{"audio", audio}, {"prepareOnGpu", false}}, nullptr},
        {"package_gpu", Json{{"packageId", "p.zip"}, {"prepareOnGpu", true}},
         Json{{"package", package}, {"prepareOnGpu", true}}, nullptr},
        {"empty_and_non_text_ignored", Json{{"mediaId", ""}, {"packageId", 5}, {"youtube", ""}},
         Json{{"prepareOnGpu", false}}, nullptr},
        {"two_sources", Json{{"mediaId", "a.mp3"}, {"packageId", "p.zip"}}, nullptr,
         "Chỉ chọn một nguồn tham chiếu."},
        // Each source is checked before the count: a bad second one wins.
        {"second_source_bad_name", Json{{"mediaId", "a.mp3"}, {"packageId", "p q.zip"}}, nullptr,
         "File không hợp lệ."},
        {"first_source_missing", Json{{"mediaId", "gone.mp3"}, {"packageId", "p.zip"}}, nullptr,
         "Không tìm thấy file."},
        {"media_as_package", Json{{"packageId", "a.mp3"}}, nullptr, "File không hợp lệ."},
        {"youtube_checked", Json{{"youtube", "https://example.com/x"}}, nullptr, "Nhập link YouTube hợp lệ."},
        {"youtube_parsed", Json{{"youtube", "not a link"}}, nullptr, "relative URL without a base"},
    };
    for (const auto& c : cases) {
        auto result = parse_reference_selection(library.path(), c.body);
        if (!c.error) {
            ASSERT_TRUE(result) << c.name << ": " << result.error().message;
            EXPECT_TRUE(json_equal(*result, c.expected)) << c.name << ": " << canonical_json(*result);
        } else {
            ASSERT_FALSE(result) << c.name;
            EXPECT_EQ(result.error().message, c.error) << c.name;
        }
    }
}

// ---- now_ms ----

TEST(NowMs, IsUnixTimeInMilliseconds) {
    using namespace std::chrono;
    // now_ms is bracketed by two system_clock readings in milliseconds since the epoch. The same
    // truncation applied to all three readings means it must lie between them.
    const auto before = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    const auto now = now_ms();
    const auto after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    EXPECT_GE(now, static_cast<std::uint64_t>(before));
    EXPECT_LE(now, static_cast<std::uint64_t>(after));
}

}  // namespace
}  // namespace veldra
