// A start on a library that was moved: every track's media file and report
// folder lie under the folder named in "library-root.json", so the start
// rebases every track before it says "ready". Timed from spawn to the ready
// line, over a fresh copy of the library each time, beside the sqlite3 tool
// rewriting the same rows in one transaction
// (`BEGIN; UPDATE tracks SET payload=replace(payload,'"<old>/','"<new>/'); COMMIT;`,
// from spawn to exit) on a copy with no index beside the tables' own ("plain")
// and on one with the two JSON expression indexes an earlier version kept
// ("json idx"). Medians over the runs, taken in turns.
// Rows of the first table:
//   after         this build, on the library as it builds it;
//   after, old    this build, on a library that still has the earlier indexes
//                 (its first start drops them);
//   before        the build at `before=<its application folder>`, when given,
//                 on a library with the indexes it keeps.
// Columns: "ready" (median, min), "cpu" the backend's processor time at the
// ready line, "peak" its peak resident memory until then, "next" the start
// after it, on the library it left (nothing to move), and "x plain" the
// median ready over the tool's plain rewrite.
// The second table is one save_track of an existing track (read, changed,
// written, each in a commit of its own, as the program saves), in process,
// with and without the earlier indexes, and the same saves in one
// transaction, which leaves out the wait for the disk.
//   relocation_bench [runs=5] [tracks=1000,5000] [rows=60] [saves=200] [before=<app folder>]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/store/library.hpp"
#include "bench_library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "support/earlier_library.hpp"

namespace {

using namespace veldra;
using namespace veldra::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: relocation_bench [runs=5] [tracks=1000,5000] [rows=60] [saves=200] [before=<app folder>]\n"
    "  runs: timed starts of each library and build; tracks: track counts, comma-separated;\n"
    "  rows: lyric rows and cues a track; saves: timed saves a library;\n"
    "  before: another build's application folder (build/app) to run beside this one.\n";

// Where the aligned bench tracks keep their files: the old library folder.
constexpr const char* kOldRoot = "/home/bench/.local/share/veldra/library";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double min_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

void exec_sql(const fs::path& file, const std::string& sql) {
    auto db = Database::open_existing(file, 5000);
    if (!db) throw std::runtime_error(db.error().message);
    if (auto done = db->exec_batch(sql); !done) throw std::runtime_error(done.error().message);
}

// The library folder's files copied into `home`/library, as a moved
// library stands there.
void copy_library(const fs::path& from, const fs::path& home) {
    fs::create_directories(home);
    fs::copy(from, home / "library", fs::copy_options::recursive);
}

struct StartFigures {
    std::vector<double> ready_ms, cpu_ms, peak_kb, next_ms;
};

// One start that moves the library, checked, and the start after it.
void start_moved(const AppFolder& app, const fs::path& library_copy, StartFigures& out) {
    TempDir home;
    copy_library(library_copy, home.path());
    const auto env = shell_environment(app, home.path());
    {
        const auto start = Clock::now();
        auto backend = BackendProcess::start_backend(app, env);
        if (!backend.wait_rpc("ready", std::chrono::seconds(1200))) {
            throw std::runtime_error("backend did not start: " + backend.stderr_text());
        }
        out.ready_ms.push_back(bench::ms_since(start));
        out.cpu_ms.push_back(bench::cpu_seconds(backend.pid()) * 1000.0);
        out.peak_kb.push_back(static_cast<double>(bench::status_kb(backend.pid(), "VmHWM")));
        backend.shutdown();
        if (backend.wait_exit(std::chrono::seconds(30)) != 0) throw std::runtime_error("backend did not stop cleanly");
    }
    // Every path moved, and the record names the new folder.
    auto db = Database::open_existing(home / "library" / kLibraryDatabaseName, 5000);
    if (!db) throw std::runtime_error(db.error().message);
    std::int64_t left = -1;
    auto counted = db->query("SELECT count(*) FROM tracks WHERE instr(payload,?1)>0", {std::string(kOldRoot) + "/"},
                             [&](const SqlRow& row) -> Status {
                                 left = row.integer(0);
                                 return {};
                             });
    if (!counted || left != 0) throw std::runtime_error("the start left tracks under the old folder");
    const auto record = parse_json(read_file(home / "library" / "library-root.json"));
    if (!record || record->value("root", "") != (home / "library").string()) {
        throw std::runtime_error("the start did not record the new folder");
    }
    db = Database();
    {
        const auto start = Clock::now();
        auto backend = BackendProcess::start_backend(app, env);
        if (!backend.wait_rpc("ready", std::chrono::seconds(60))) {
            throw std::runtime_error("backend did not start again: " + backend.stderr_text());
        }
        out.next_ms.push_back(bench::ms_since(start));
        backend.shutdown();
        if (backend.wait_exit(std::chrono::seconds(30)) != 0) throw std::runtime_error("backend did not stop cleanly");
    }
}

// The sqlite3 tool's rewrite of the same paths on a copy of `library_copy`.
double tool_rewrite(const fs::path& tool, const fs::path& library_copy) {
    TempDir home;
    copy_library(library_copy, home.path());
    const std::string from = std::string("\"") + kOldRoot + "/";
    const std::string to = "\"" + (home / "library").string() + "/";
    if (to.find('\'') != std::string::npos) throw std::runtime_error("a quote in the temporary folder's name");
    const std::string sql =
        "BEGIN; UPDATE tracks SET payload=replace(payload,'" + from + "','" + to + "'); COMMIT;";
    return bench::run_peer({tool.string(), (home / "library" / kLibraryDatabaseName).string(), sql}) * 1000.0;
}

struct SaveFigures {
    double each_ms = 0;      // per save, each in its own commit
    double together_ms = 0;  // per save, all in one transaction
};

// `saves` save_track calls of existing tracks, in process.
SaveFigures time_saves(const fs::path& library_copy, int tracks, int saves, bool earlier_indexes) {
    TempDir home;
    copy_library(library_copy, home.path());
    auto db = open_library_store(home / "library");
    if (!db) throw std::runtime_error(db.error().message);
    if (earlier_indexes) {
        if (auto made = db->exec_batch(kEarlierStartupIndexes); !made) throw std::runtime_error(made.error().message);
    }
    int round = 0;
    const auto save_some = [&] {
        const auto start = Clock::now();
        for (int k = 0; k < saves; ++k) {
            const std::string id = bench::bench_track_id((k * 7919) % tracks);
            auto track = get_track(*db, id);
            if (!track || !*track) throw std::runtime_error("track missing: " + id);
            (**track)["updatedAt"] = 1765800000000 + round * saves + k;
            if (auto saved = save_track(*db, **track); !saved) throw std::runtime_error(saved.error().message);
        }
        ++round;
        return bench::ms_since(start) / saves;
    };
    SaveFigures out;
    out.each_ms = save_some();
    auto together = with_immediate_transaction(*db, [&]() -> Status {
        out.together_ms = save_some();
        return {};
    });
    if (!together) throw std::runtime_error(together.error().message);
    return out;
}

struct Library {
    int tracks = 0;
    TempDir dir;
    fs::path after;    // as this build makes it
    fs::path indexed;  // with the earlier indexes
    fs::path plain;    // the tables alone
    StartFigures after_runs, after_old_runs, before_runs;
    std::vector<double> tool_plain_ms, tool_indexed_ms;
    SaveFigures saves_plain, saves_indexed;
};

int run(int runs, const std::vector<int>& sizes, int rows, int saves, const std::optional<fs::path>& before_dir) {
    const auto tool = bench::find_program("sqlite3");
    if (!tool) throw std::runtime_error("the sqlite3 tool is not on PATH (apt-get install sqlite3)");
    AppFolder app;
    std::optional<AppFolder> before;
    if (before_dir) before.emplace(*before_dir);

    std::vector<std::unique_ptr<Library>> libraries;
    for (const int tracks : sizes) {
        auto& lib = *libraries.emplace_back(std::make_unique<Library>());
        lib.tracks = tracks;
        lib.after = lib.dir / "after";
        lib.indexed = lib.dir / "indexed";
        lib.plain = lib.dir / "plain";
        bench::build_library(lib.after, tracks, rows, {}, bench::TrackShape::aligned);
        write_file(lib.after / "library-root.json", canonical_json(Json{{"root", kOldRoot}}));
        fs::copy(lib.after, lib.indexed, fs::copy_options::recursive);
        exec_sql(lib.indexed / kLibraryDatabaseName, kEarlierStartupIndexes);
        fs::copy(lib.after, lib.plain, fs::copy_options::recursive);
        exec_sql(lib.plain / kLibraryDatabaseName,
                 "DROP INDEX IF EXISTS tracks_interrupted; DROP INDEX IF EXISTS tracks_job_order; "
                 "DROP INDEX IF EXISTS tracks_position;");
        std::printf("library: %d aligned tracks x %d rows, database %.1f MiB\n", tracks, rows,
                    static_cast<double>(fs::file_size(lib.after / kLibraryDatabaseName)) / 1048576.0);
    }

    // Untimed: one of each, so that every file the runs read has been read once.
    for (auto& lib : libraries) {
        StartFigures untimed;
        start_moved(app, lib->after, untimed);
        if (before) start_moved(*before, lib->indexed, untimed);
        tool_rewrite(*tool, lib->plain);
    }

    const std::string load_before = bench::load_average();
    for (int i = 0; i < runs; ++i) {
        for (auto& lib : libraries) {
            start_moved(app, lib->after, lib->after_runs);
            start_moved(app, lib->indexed, lib->after_old_runs);
            if (before) start_moved(*before, lib->indexed, lib->before_runs);
            lib->tool_plain_ms.push_back(tool_rewrite(*tool, lib->plain));
            lib->tool_indexed_ms.push_back(tool_rewrite(*tool, lib->indexed));
        }
    }
    for (auto& lib : libraries) {
        lib->saves_plain = time_saves(lib->after, lib->tracks, saves, false);
        lib->saves_indexed = time_saves(lib->after, lib->tracks, saves, true);
    }
    const std::string load_after = bench::load_average();

    std::printf("medians over %d runs; load average (1, 5, 15 min) %s before, %s after; %u cores\n", runs,
                load_before.c_str(), load_after.c_str(), std::thread::hardware_concurrency());
    std::printf("%-12s %-13s %9s %9s %9s %9s %9s %8s\n", "library", "build", "ready ms", "min ms", "cpu ms",
                "peak MiB", "next ms", "x plain");
    for (const auto& lib : libraries) {
        const std::string name = std::to_string(lib->tracks) + " tracks";
        const double plain = median(lib->tool_plain_ms);
        const auto row = [&](const char* build, const StartFigures& f) {
            if (f.ready_ms.empty()) return;
            std::printf("%-12s %-13s %9.1f %9.1f %9.1f %9.1f %9.1f %8.2f\n", name.c_str(), build, median(f.ready_ms),
                        min_of(f.ready_ms), median(f.cpu_ms), median(f.peak_kb) / 1024.0, median(f.next_ms),
                        median(f.ready_ms) / plain);
        };
        row("after", lib->after_runs);
        row("after, old", lib->after_old_runs);
        row("before", lib->before_runs);
        std::printf("%-12s %-13s %9.1f %9.1f\n", name.c_str(), "sqlite3 plain", plain, min_of(lib->tool_plain_ms));
        std::printf("%-12s %-13s %9.1f %9.1f %9s %9s %9s %8.2f\n", name.c_str(), "sqlite3 json", median(lib->tool_indexed_ms),
                    min_of(lib->tool_indexed_ms), "", "", "", median(lib->tool_indexed_ms) / plain);
    }
    std::printf("\none save_track of an existing track, %d saves, ms a save\n", saves);
    std::printf("%-12s %-22s %12s %14s\n", "library", "indexes", "own commit", "one transaction");
    for (const auto& lib : libraries) {
        const std::string name = std::to_string(lib->tracks) + " tracks";
        std::printf("%-12s %-22s %12.3f %14.3f\n", name.c_str(), "position", lib->saves_plain.each_ms,
                    lib->saves_plain.together_ms);
        std::printf("%-12s %-22s %12.3f %14.3f\n", name.c_str(), "position + earlier json",
                    lib->saves_indexed.each_ms, lib->saves_indexed.together_ms);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<fs::path> before;
    if (!args.empty() && args.back().starts_with("before=")) {
        before = args.back().substr(7);
        args.pop_back();
    }
    const int runs = args.size() > 0 ? std::atoi(args[0].c_str()) : 5;
    std::vector<int> sizes;
    {
        std::istringstream list(args.size() > 1 ? args[1] : "1000,5000");
        for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
    }
    const int rows = args.size() > 2 ? std::atoi(args[2].c_str()) : 60;
    const int saves = args.size() > 3 ? std::atoi(args[3].c_str()) : 200;
    const bool sizes_ok = !sizes.empty() && std::ranges::all_of(sizes, [](int n) { return n > 0; });
    if (args.size() > 4 || runs <= 0 || !sizes_ok || rows <= 0 || saves <= 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    return bench::run_reporting("relocation_bench", [&] { return run(runs, sizes, rows, saves, before); });
}
