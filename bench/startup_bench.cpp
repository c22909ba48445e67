// Time from process start to the "ready" line, and the backend's peak memory,
// over a library of realistic track documents.
//   startup_bench [runs=9] [tracks=1000] [rows=60]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_library.hpp"
#include "e2e/harness/backend_process.hpp"

namespace {

using namespace veldra;
using namespace veldra::test;
using veldra::bench::build_library;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
    const int tracks = argc > 2 ? std::atoi(argv[2]) : 1000;
    const int rows = argc > 3 ? std::atoi(argv[3]) : 60;

    AppFolder app;
    TempDir home;
    build_library(home / "library", tracks, rows);
    const auto db_size = std::filesystem::file_size(home / "library" / "ra-vo.sqlite");
    std::printf("library: %d tracks x %d rows, database %.1f MiB\n", tracks, rows, db_size / 1048576.0);

    std::vector<double> ready_ms;
    long peak_kb = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        auto backend = BackendProcess::start_backend(app, shell_environment(app, home.path()));
        if (!backend.wait_rpc("ready", std::chrono::seconds(30))) {
            std::fprintf(stderr, "backend did not start: %s\n", backend.stderr_text().c_str());
            return 1;
        }
        ready_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        backend.shutdown();
        if (backend.wait_exit(std::chrono::seconds(10)) != 0) {
            std::fprintf(stderr, "backend did not stop cleanly\n");
            return 1;
        }
        peak_kb = std::max(peak_kb, backend.peak_rss_kb());
    }
    std::printf("start to ready over %d runs: median %.1f ms, min %.1f ms, max %.1f ms\n", runs, median(ready_ms),
                *std::min_element(ready_ms.begin(), ready_ms.end()), *std::max_element(ready_ms.begin(), ready_ms.end()));
    std::printf("backend peak resident memory: %.1f MiB\n", peak_kb / 1024.0);
    return 0;
}
