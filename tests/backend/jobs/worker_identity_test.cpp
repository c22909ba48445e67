// The identity a video run's result is reused by: it must move with every
// input and engine file the result depends on, stay put for everything
// else, and never come out partial.
#include "backend/jobs/worker_identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "backend/jobs/reference_engine.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "platform/files.hpp"
#include "support/case_names.hpp"
#include "support/reference_standin.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::ReferenceStandin;
using test::TempDir;
using test::write_file;

constexpr const char* kNoSitePackages = "Không tìm thấy thư mục site-packages của Python tham chiếu.";

// Builds the expected message from the platform's own wording for an error code, so expectations
// match what the code under test reports for the same OS error.
std::string system_text(std::errc code) { return platform::error_text(std::make_error_code(code)); }

// The cases change the fixture itself, so it keeps nothing to itself.
struct WorkerIdentity : ::testing::Test {
    // Members are initialised in declaration order: `engine` needs `dir`, and `run` calls
    // `command`, which needs `engine` and `job` already built, so this order must be kept.
    TempDir dir;
    ReferenceStandin engine{dir / "setup", dir / "runtime"};
    fs::path job = dir / "job";
    Json request = test::standin_request(job);
    WorkerRun run = command(Json::object());

    WorkerRun command(const Json& options, bool video = true) {
        engine.configure(options);
        auto built = video_worker_options(engine.runtime, job / "request.json", video);
        EXPECT_OK(built);
        return built ? *built : WorkerRun{};
    }

    // Looks up the identity of the current `run` and `request`. An empty optional inside a success
    // result means the run has no reusable identity, which is not an error.
    Result<std::optional<Json>> identity(std::string_view mode = "video") {
        return worker_cache_identity(run, request, mode);
    }

    // Requires an identity to exist. When there is none it returns an empty `Json` after recording
    // the failure, so later key checks fail instead of dereferencing an empty optional.
    Json must_identity() {
        auto made = identity();
        EXPECT_OK(made);
        if (!made || !*made) {
            ADD_FAILURE() << "no identity";
            return Json();
        }
        return **made;
    }
};

TEST_F(WorkerIdentity, OnlyTheEnginesOwnVideoWorkersHaveOne) {
    struct Case {
        const char* name;
        std::function<void(WorkerIdentity&)> stage;
        std::string mode;
        bool has_identity;
    };
    // Only the default guarded reader and the engine's own reference video worker get an identity.
    // The other rows each break one condition: the exact mode "video" in lower case, a video run,
    // a non-streaming quality, a working folder, arguments, and a reader file inside the engine
    // root.
    const Case cases[] = {
        {"guarded reader", [](WorkerIdentity&) {}, "video", true},
        {"reference video worker",
         [](WorkerIdentity& t) {
             t.run = t.command({{"videoWorker", (t.engine.root / "apps/ra-vo/reference/video_worker.py").string()}});
         },
         "video", true},
        {"reference mode", [](WorkerIdentity&) {}, "reference", false},
        {"mode in another letter case", [](WorkerIdentity&) {}, "Video", false},
        {"reference worker", [](WorkerIdentity& t) { t.run = t.command(Json::object(), false); }, "video", false},
        {"streaming reader",
         [](WorkerIdentity& t) {
             t.run = t.command({{"videoQuality", "streaming-candidate"}});
         },
         "video", false},
        {"no working folder", [](WorkerIdentity& t) { t.run.current_folder.reset(); }, "video", false},
        {"no arguments", [](WorkerIdentity& t) { t.run.arguments.clear(); }, "video", false},
        {"guarded reader outside the engine",
         [](WorkerIdentity& t) {
             // A byte-identical reader name at a path outside the engine root does not qualify, so
             // the check depends on where the file is, not on its name.
             write_file(t.dir / "copy" / "video_worker_guarded.py", "");
             t.run.arguments[0] = (t.dir / "copy" / "video_worker_guarded.py").string();
         },
         "video", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier stages change `run` in place, so each case starts again from the default video
        // command.
        run = command(Json::object());
        c.stage(*this);
        auto made = identity(c.mode);
        // A run without an identity must still succeed. Only `has_value` separates the cases.
        ASSERT_OK(made);
        EXPECT_EQ(made->has_value(), c.has_identity);
    }
}

TEST_F(WorkerIdentity, HoldsTheInputsAndIsStable) {
    const Json first = must_identity();
    EXPECT_EQ(first["format"], "veldra-native-exact-video-cache-v1");
    EXPECT_EQ(first["media"], sha256_hex("media-bytes"));
    EXPECT_EQ(first["lrc"], sha256_hex("[00:01.00]a\n[00:02.50]b\n"));
    EXPECT_EQ(first["language"], "vi");
    // With no locks in the request, the hash is the hash of the text "[]".
    EXPECT_EQ(first["locks"], sha256_hex("[]"));
    // Without a lock identity in the request, one is derived from the media and lyrics hashes.
    EXPECT_EQ(first["lockIdentity"], Json({{"audio_sha256", first["media"]}, {"lrc_sha256", first["lrc"]}}));
    // Only the length is checked here, 64 hex characters, the size of a SHA-256 digest. The Moves
    // cases pin down what feeds it.
    EXPECT_EQ(first["command"].get<std::string>().size(), 64u);
    // Exactly seven keys, so no unlisted input can slip into the identity.
    EXPECT_EQ(first.size(), 7u);
    EXPECT_TRUE(json_equal(must_identity(), first));

    // Removing both optional request fields still gives a complete identity. `language` stays as a
    // null key, and the lock identity is derived again to the same value.
    request.erase("lockIdentity");
    request.erase("language");
    const Json without = must_identity();
    EXPECT_EQ(without["lockIdentity"], first["lockIdentity"]);
    EXPECT_TRUE(without["language"].is_null());
    EXPECT_EQ(without["locks"], first["locks"]);

    // A lock identity supplied in the request is taken over unchanged, even with a field beyond
    // the two hashes.
    const Json given{{"audio_sha256", "aa"}, {"lrc_sha256", "bb"}, {"extra", 1}};
    request["lockIdentity"] = given;
    EXPECT_EQ(must_identity()["lockIdentity"], given);
}

// What each change moves: the identity's keys that differ afterwards.
using Keys = std::set<std::string>;

// One change applied to the fixture, together with the set of identity keys whose values must
// differ afterwards. An empty set means the identity must not move at all.
struct MoveCase {
    const char* name;
    std::function<void(WorkerIdentity&)> change;
    Keys moved;
};

// Lets gtest print a parameter as its case name instead of as raw bytes.
void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

std::vector<MoveCase> move_cases() {
    const Keys command{"command"};
    // Builds a change that writes `text` to a path relative to the engine root.
    const auto in_root = [](const char* relative, const char* text) {
        return [=](WorkerIdentity& t) { write_file(t.engine.root / relative, text); };
    };
    return {
        {"new source file under tools", in_root("tools/extra.py", ""), command},
        {"changed source file", in_root("tools/common.py", "SAMPLE_RATE = 22050\n"), command},
        {"new source file deep in a dependency", in_root(".deps/rapidocr-lab/rapidocr/a/b/c.py", ""), command},
        {"source file in the benchmark folder", in_root("apps/ra-vo/benchmark/extra.py", ""), command},
        {"changed guard of the guarded reader", in_root("apps/ra-vo/fast/word_chain_guard.py", "GUARD = 2\n"), command},
        {"changed guarded reader",
         [](WorkerIdentity& t) { write_file(t.engine.reader("guarded"), "# another reader\n"); }, command},
        {"new model", in_root(".models/rapidocr-lab/sub/cls.onnx", "m"), command},
        {"changed temporal model",
         in_root("outputs/dataset-lab-2026-10-24/ocr-rich/cpu-export/karaoke-temporal.cpu.ts", "other"), command},
        {"changed selection target", in_root("outputs/dataset-lab-2026-10-24/ocr-rich/selected-frames.json", "[1]"),
         command},
        {"changed package metadata",
         [](WorkerIdentity& t) { write_file(t.engine.site_packages / "numpy-1.26.0.dist-info/METADATA", "2.0"); },
         command},
        {"new package metadata in any letter case",
         [](WorkerIdentity& t) { write_file(t.engine.site_packages / "TORCH-2.1.0.dist-info/METADATA", "t"); },
         command},
        {"interpreter changed", [](WorkerIdentity& t) { write_file(t.engine.python, "#!/bin/sh\n"); }, command},
        {"environment entry", [](WorkerIdentity& t) { t.run.environment["RAVO_VIDEO_OCR_GPU"] = "1"; }, command},
        {"reader path written differently",
         [](WorkerIdentity& t) {
             // Only the spelling of the path changes, with a doubled slash. The command hash still
             // moves, so the argument text is hashed as written, not as a normalised path.
             t.run.arguments[0] = (t.engine.root / "apps/ra-vo//fast/video_worker_guarded.py").string();
         },
         command},
        {"media file",
         [](WorkerIdentity& t) { write_file(t.job / "media.mp4", "other media"); },
         {"media", "lockIdentity"}},
        {"lyrics file",
         [](WorkerIdentity& t) { write_file(t.job / "original.lrc", "[00:01.00]a\n"); },
         {"lrc", "lockIdentity"}},
        {"locked mark",
         [](WorkerIdentity& t) {
             t.request["locks"] = test::json(R"([{"index":0,"state":"present","text":"a","time":1.0}])");
         },
         {"locks"}},
        {"language", [](WorkerIdentity& t) { t.request["language"] = "en"; }, {"language"}},
        {"given lock identity",
         [](WorkerIdentity& t) { t.request["lockIdentity"] = Json::object(); },
         {"lockIdentity"}},
        // Nothing the workers load:
        {"text file under tools", in_root("tools/notes.txt", ""), {}},
        {"compiled cache", in_root("tools/__pycache__/common.cpython-311.py", ""), {}},
        {"upper-case extension", in_root("tools/LOUD.PY", ""), {}},
        {"name that is only an extension", in_root("tools/.py", ""), {}},
        {"compiled file", in_root("tools/common.pyc", ""), {}},
        {"other reader", in_root("apps/ra-vo/fast/video_worker_fused.py", "# changed\n"), {}},
        {"other source folder", in_root("apps/ra-vo/extra.py", ""), {}},
        {"linked source file",
         [](WorkerIdentity& t) {
             // A link inside tools that points to a file outside is not followed, so the identity
             // does not change.
             write_file(t.dir / "outside.py", "");
             fs::create_symlink(t.dir / "outside.py", t.engine.root / "tools/linked.py");
         },
         {}},
        {"linked source folder",
         [](WorkerIdentity& t) {
             write_file(t.dir / "outside/inner.py", "");
             fs::create_directory_symlink(t.dir / "outside", t.engine.root / "tools/linked");
         },
         {}},
        {"metadata of another package",
         [](WorkerIdentity& t) { write_file(t.engine.site_packages / "requests-2.31.0.dist-info/METADATA", "x"); },
         {}},
        {"package whose name only starts alike",
         [](WorkerIdentity& t) { write_file(t.engine.site_packages / "torchaudio-2.1.0.dist-info/METADATA", "x"); },
         {}},
        {"linked package metadata folder",
         [](WorkerIdentity& t) {
             // A dist-info folder that is itself a link is skipped, even though the METADATA file
             // it leads to exists.
             write_file(t.dir / "scipy-meta/METADATA", "x");
             fs::create_directory_symlink(t.dir / "scipy-meta", t.engine.site_packages / "scipy-1.11.0.dist-info");
         },
         {}},
        {"package files besides the metadata",
         [](WorkerIdentity& t) { write_file(t.engine.site_packages / "numpy/core.py", "x"); },
         {}},
    };
}

class Moves : public WorkerIdentity, public testing::WithParamInterface<MoveCase> {};

// Records the keys of the original identity whose values differ after the change, then compares
// that set with the expected one.
TEST_P(Moves, WithWhatTheResultDependsOn) {
    const auto& c = GetParam();
    const Json before = must_identity();
    c.change(*this);
    const Json after = must_identity();
    Keys moved;
    for (const auto& [key, value] : before.items()) {
        if (!json_equal(value, after[key])) moved.insert(key);
    }
    EXPECT_EQ(moved, c.moved);
}

// Each `MoveCase` becomes its own test instance of the `Moves` fixture.
INSTANTIATE_TEST_SUITE_P(WorkerIdentity, Moves, testing::ValuesIn(move_cases()), test::NamedAfterCase());

TEST_F(WorkerIdentity, FailsWholeWhenADependencyCannotBeRead) {
    struct Case {
        const char* name;
        std::function<void(WorkerIdentity&)> stage;
        std::string expected;
    };
    // Every case expects one specific error text, and the identity must come out as an error
    // rather than as a partial value.
    const std::string missing = system_text(std::errc::no_such_file_or_directory);
    const Case cases[] = {
        {"dependency folder missing",
         [](WorkerIdentity& t) { fs::remove_all(t.engine.root / ".deps/vietocr-lab/vietocr"); }, missing},
        {"file in the way of a dependency folder",
         [](WorkerIdentity& t) {
             // A plain file where a dependency folder is expected gives the OS "not a directory"
             // error.
             fs::remove_all(t.engine.root / "src/lrc_aligner");
             write_file(t.engine.root / "src/lrc_aligner", "");
         },
         system_text(std::errc::not_a_directory)},
        {"model folder missing", [](WorkerIdentity& t) { fs::remove_all(t.engine.root / ".models/rapidocr-lab"); },
         missing},
        {"selection missing",
         [](WorkerIdentity& t) {
             fs::remove(t.engine.root / "outputs/dataset-lab-2026-10-24/ocr-rich/selection.json");
         },
         missing},
        {"selection not JSON",
         [](WorkerIdentity& t) {
             // Invalid selection JSON must fail with exactly the error that `parse_json` gives for
             // the same text.
             write_file(t.engine.root / "outputs/dataset-lab-2026-10-24/ocr-rich/selection.json", "{");
         },
         test::error_of(parse_json("{"))},
        {"selection target missing",
         [](WorkerIdentity& t) {
             fs::remove(t.engine.root / "outputs/dataset-lab-2026-10-24/ocr-rich/selected-frames.json");
         },
         missing},
        {"guard of the guarded reader missing",
         [](WorkerIdentity& t) { fs::remove(t.engine.root / "apps/ra-vo/fast/word_chain_guard.py"); }, missing},
        {"no site-packages", [](WorkerIdentity& t) { fs::remove_all(t.engine.venv / "lib"); }, kNoSitePackages},
        {"site-packages of another interpreter only",
         [](WorkerIdentity& t) { fs::rename(t.engine.venv / "lib/python3.11", t.engine.venv / "lib/pypy3.9"); },
         kNoSitePackages},
        {"interpreter without a grandparent folder", [](WorkerIdentity& t) { t.run.program = "/python3"; },
         kNoSitePackages},
        {"listing fails before site-packages is looked for",
         [](WorkerIdentity& t) {
             // Both problems are present at once, yet the missing-file error from listing the
             // dependency wins. This shows that listing runs before the site-packages lookup.
             fs::remove_all(t.engine.venv / "lib");
             fs::remove_all(t.engine.root / ".deps/rapidocr-lab/rapidocr");
         },
         missing},
        {"package metadata missing",
         [](WorkerIdentity& t) { fs::remove(t.engine.site_packages / "PyYAML-6.0.1.dist-info/METADATA"); }, missing},
        {"source file that is a FIFO",
         [](WorkerIdentity& t) { ASSERT_EQ(::mkfifo((t.engine.root / "tools/pipe.py").c_str(), 0644), 0); },
         "Tệp của bộ căn tham chiếu không phải tệp thường."},
        {"media missing", [](WorkerIdentity& t) { fs::remove(t.job / "media.mp4"); }, missing},
        {"no media named", [](WorkerIdentity& t) { t.request["audio"] = nullptr; }, missing},
        {"lyrics missing", [](WorkerIdentity& t) { fs::remove(t.job / "original.lrc"); }, missing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stages delete or replace engine files, so each case rebuilds the engine, the job, the
        // request and the run in a fresh folder before staging.
        TempDir fresh;
        engine = ReferenceStandin(fresh / "setup", fresh / "runtime");
        job = fresh / "job";
        request = test::standin_request(job);
        run = command(Json::object());
        c.stage(*this);
        EXPECT_EQ(test::error_of(identity()), c.expected);
    }
}

TEST(WorkerFiles, ListsOnlyTheEnginesOwnFilesOfTheExtension) {
    TempDir dir;
    const fs::path top = dir / "top";
    // Only lowercase ".py" files with a real stem are listed. `__pycache__` folders, but not
    // "__pycache__x", are skipped. A folder named "folder.py" is descended into but not listed
    // itself, and the links added below are not followed.
    for (const char* name : {"a.py", "sub/b.py", "sub/deeper/c.py", "d.py.txt", "LOUD.PY", ".py", "e.pyc",
                             "sub/__pycache__/f.py", "__pycache__/g.py", "folder.py/h.py", "sub/__pycache__x/i.py"}) {
        write_file(top / name, "");
    }
    write_file(dir / "outside/j.py", "");
    fs::create_symlink(dir / "outside/j.py", top / "link.py");
    fs::create_directory_symlink(dir / "outside", top / "linked");

    // The entry already in the vector must survive, which shows the function appends to the vector
    // without clearing it.
    std::vector<fs::path> found{dir / "kept-from-before"};
    ASSERT_OK(list_worker_files(top, "py", found));
    EXPECT_EQ(found.front(), dir / "kept-from-before");
    std::vector<fs::path> listed(found.begin() + 1, found.end());
    // Sibling order is not fixed, so the listing is sorted before the comparison.
    std::ranges::sort(listed);
    EXPECT_EQ(listed, (std::vector<fs::path>{top / "a.py", top / "folder.py/h.py", top / "sub/__pycache__x/i.py",
                                             top / "sub/b.py", top / "sub/deeper/c.py"}));

    // Depth first: a folder's files stand together, right where it was met.
    std::vector<std::ptrdiff_t> in_sub;
    for (const char* name : {"sub/b.py", "sub/deeper/c.py", "sub/__pycache__x/i.py"}) {
        in_sub.push_back(std::ranges::find(found, top / name) - found.begin());
    }
    // The three files under sub must sit at consecutive positions. For three entries, a spread of
    // 2 between the smallest and largest index means they are contiguous.
    EXPECT_EQ(std::ranges::max(in_sub) - std::ranges::min(in_sub), 2);

    found.clear();
    EXPECT_EQ(test::error_of(list_worker_files(dir / "gone", "py", found)),
              system_text(std::errc::no_such_file_or_directory));
    // A root that is a file gives "not a directory", and a root that is missing gives "no such
    // file".
    EXPECT_EQ(test::error_of(list_worker_files(top / "a.py", "py", found)), system_text(std::errc::not_a_directory));
}

TEST(WorkerFiles, HashListKeepsTheOrderAndStopsAtTheFirstUnreadableFile) {
    TempDir dir;
    write_file(dir / "b", "bee");
    write_file(dir / "a", "ay");
    // Input order is kept ("b" before "a"). Each entry becomes a pair of the path text and the
    // SHA-256 of the contents.
    auto hashed = hash_file_list({dir / "b", dir / "a"});
    ASSERT_OK(hashed);
    EXPECT_EQ(*hashed, Json::array({Json::array({(dir / "b").string(), sha256_hex("bee")}),
                                    Json::array({(dir / "a").string(), sha256_hex("ay")})}));
    EXPECT_EQ(*hash_file_list({}), Json::array());

    // Hashing stops with the missing-file error of the first entry that cannot be read, and no
    // partial list is returned.
    EXPECT_EQ(test::error_of(hash_file_list({dir / "a", dir / "gone", dir / "sub"})),
              system_text(std::errc::no_such_file_or_directory));
    fs::create_directory(dir / "sub");
    EXPECT_EQ(test::error_of(hash_file_list({dir / "sub"})), "Tệp của bộ căn tham chiếu không phải tệp thường.");
    // A file name containing a byte that is not valid UTF-8 is refused with its own fixed message,
    // since the path text goes into JSON.
    const fs::path not_text = dir / "bad\xff.py";
    write_file(not_text, "");
    EXPECT_EQ(test::error_of(hash_file_list({not_text})), "Đường dẫn của bộ căn tham chiếu không phải văn bản UTF-8.");
}

}  // namespace
}  // namespace veldra
