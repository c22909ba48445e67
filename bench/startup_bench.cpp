// Time from process start to the "ready" line, the backend's memory at that
// line and its peak over the whole run, over a library of realistic track
// documents (as alignment leaves them; "plain" for a few fields and cues
// only). Medians over the runs.
// Each run starts the backend on an empty library, then on each built one in
// turn (a comma-separated list of track counts). Each built library is
// started once untimed first, as a library is between two runs of the
// program; "written" has every track's text written again before each timed
// start, as after a run that rewrote them all.
//   startup_bench [runs=11] [tracks=1000,5000] [rows=60] [aligned|plain] [settled|written]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backend/store/database.hpp"
#include "bench_library.hpp"
#include "e2e/harness/backend_process.hpp"

namespace {

using namespace veldra;
using namespace veldra::test;
using veldra::bench::build_library;
using Clock = std::chrono::steady_clock;

// A figure of /proc/<pid>/status in KiB (VmRSS: resident now; VmHWM: peak).
double status_kb(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1);
    }
    return 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

struct Figures {
    std::vector<double> ready_ms, ready_rss_kb, ready_peak_kb, peak_kb;
};

// One start to the ready line and its shutdown; false when it failed.
bool run_once(const AppFolder& app, const TempDir& home, Figures& out) {
    const auto start = Clock::now();
    auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
    if (!backend.wait_rpc("ready", std::chrono::seconds(30))) {
        std::fprintf(stderr, "backend did not start: %s\n", backend.stderr_text().c_str());
        return false;
    }
    out.ready_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    out.ready_rss_kb.push_back(status_kb(backend.pid(), "VmRSS"));
    out.ready_peak_kb.push_back(status_kb(backend.pid(), "VmHWM"));
    backend.shutdown();
    if (backend.wait_exit(std::chrono::seconds(10)) != 0) {
        std::fprintf(stderr, "backend did not stop cleanly\n");
        return false;
    }
    out.peak_kb.push_back(static_cast<double>(backend.peak_rss_kb()));
    return true;
}

void print(const char* what, int runs, const Figures& f) {
    std::printf("%s: start to ready over %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n", what, runs,
                median(f.ready_ms), *std::min_element(f.ready_ms.begin(), f.ready_ms.end()),
                *std::max_element(f.ready_ms.begin(), f.ready_ms.end()));
    std::printf("%s: backend memory at ready: resident %.1f MiB, peak until then %.1f MiB (medians)\n", what,
                median(f.ready_rss_kb) / 1024.0, median(f.ready_peak_kb) / 1024.0);
    std::printf("%s: backend peak resident memory over a whole run to shutdown: %.1f MiB (median)\n", what,
                median(f.peak_kb) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 11;
    std::vector<int> sizes;
    {
        std::istringstream list(argc > 2 ? argv[2] : "1000,5000");
        for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::atoi(item.c_str()));
    }
    const int rows = argc > 3 ? std::atoi(argv[3]) : 60;
    const bool plain = argc > 4 && std::string(argv[4]) == "plain";
    const bool written = argc > 5 && std::string(argv[5]) == "written";

    AppFolder app;
    // The empty library is the floor the library's size adds to.
    TempDir empty_home;
    std::vector<std::unique_ptr<TempDir>> homes;
    for (const int tracks : sizes) {
        auto& home = *homes.emplace_back(std::make_unique<TempDir>());
        build_library(home / "library", tracks, rows, {},
                      plain ? bench::TrackShape::plain : bench::TrackShape::aligned);
        const auto db_size = std::filesystem::file_size(home / "library" / "ra-vo.sqlite");
        std::printf("library: %d %s tracks x %d rows, database %.1f MiB%s\n", tracks, plain ? "plain" : "aligned",
                    rows, db_size / 1048576.0, written ? ", every text written again before each start" : "");
    }

    const auto rewrite = [&](const TempDir& home) {
        auto db = Database::open(home / "library" / "ra-vo.sqlite", 5000);
        return db && db->execute("UPDATE tracks SET payload=payload", {});
    };
    for (const auto& home : homes) {
        Figures untimed;
        if (!run_once(app, *home, untimed)) return 1;
    }

    // Taken in turns, so a change in the machine's load meets all alike.
    Figures empty;
    std::vector<Figures> full(sizes.size());
    for (int i = 0; i < runs; ++i) {
        if (!run_once(app, empty_home, empty)) return 1;
        for (std::size_t k = 0; k < sizes.size(); ++k) {
            if (written && !rewrite(*homes[k])) return 1;
            if (!run_once(app, *homes[k], full[k])) return 1;
        }
    }
    print("empty library", runs, empty);
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        print(("library of " + std::to_string(sizes[k]) + " tracks").c_str(), runs, full[k]);
    }
    return 0;
}
