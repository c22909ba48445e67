// Time from process start to the "ready" line, and the backend's peak memory,
// over a library of realistic track documents.
//   startup_bench [runs=9] [tracks=1000] [rows=60]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/store/library.hpp"
#include "e2e/harness/backend_process.hpp"

namespace {

using namespace veldra;
using namespace veldra::test;
using Clock = std::chrono::steady_clock;

Json make_track(int n, int rows) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-1c2d-4e5f-8a9b-%012x", 0x5eed0000 + n, n);
    Json lyric_rows = Json::array();
    Json cues = Json::array();
    std::string lyrics;
    for (int r = 0; r < rows; ++r) {
        const std::string text = "Dòng lời bài hát số " + std::to_string(r + 1) + " của bài " + std::to_string(n);
        const double time = 12.5 + r * 3.217;
        lyrics += text + "\n";
        lyric_rows.push_back({{"id", std::to_string(r + 1)}, {"text", text}, {"time", time}});
        cues.push_back({{"id", std::to_string(r + 1)},
                        {"text", text},
                        {"time", time},
                        {"state", "present"},
                        {"reviewed", r % 3 == 0},
                        {"reason", "aligned"},
                        {"engine", "aligner"},
                        {"timingTier", "word"},
                        {"confidence", 0.87},
                        {"appearanceTime", time - 0.4}});
    }
    return {{"id", id},
            {"title", "Bài hát " + std::to_string(n)},
            {"artist", "Ca sĩ " + std::to_string(n % 50)},
            {"media", "/library/uploads/" + std::string(id) + ".mp3"},
            {"duration", 241.3},
            {"lyrics", lyrics},
            {"lyricRows", lyric_rows},
            {"cues", cues},
            {"status", "ready"},
            {"alignmentMode", "lyrics"},
            {"language", "vi"},
            {"createdAt", 1765700000000 + n},
            {"updatedAt", 1765700000000 + n},
            {"jobQueuedOrder", n},
            {"workflowTiming", {{"queuedAt", 1765700000000 + n}, {"totalSeconds", 41.2}}}};
}

void build_library(const std::filesystem::path& library, int tracks, int rows) {
    std::filesystem::create_directories(library);
    auto db = open_library_store(library);
    if (!db) throw std::runtime_error(db.error().message);
    auto ok = with_immediate_transaction(*db, [&]() -> Status {
        for (int n = 0; n < tracks; ++n) VD_TRY(save_track(*db, make_track(n, rows)));
        return {};
    });
    if (!ok) throw std::runtime_error(ok.error().message);
}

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
