// Time from process start to the "ready" line, the backend's memory at that
// line and its peak over the whole run, over a library of realistic track
// documents (as alignment leaves them; "plain" for a few fields and cues
// only). Medians over the runs.
// Each run starts the backend on an empty library, then on the built one.
//   startup_bench [runs=11] [tracks=1000] [rows=60] [aligned|plain]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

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
    const int tracks = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rows = argc > 3 ? std::atoi(argv[3]) : 60;
    const bool plain = argc > 4 && std::string(argv[4]) == "plain";

    AppFolder app;
    // The empty library is the floor the library's size adds to.
    TempDir empty_home;
    TempDir home;
    build_library(home / "library", tracks, rows, {}, plain ? bench::TrackShape::plain : bench::TrackShape::aligned);
    const auto db_size = std::filesystem::file_size(home / "library" / "ra-vo.sqlite");
    std::printf("library: %d %s tracks x %d rows, database %.1f MiB\n", tracks, plain ? "plain" : "aligned", rows,
                db_size / 1048576.0);

    // Taken in turns, so a change in the machine's load meets both alike.
    Figures empty, full;
    for (int i = 0; i < runs; ++i) {
        if (!run_once(app, empty_home, empty) || !run_once(app, home, full)) return 1;
    }
    print("empty library", runs, empty);
    print("library", runs, full);
    return 0;
}
