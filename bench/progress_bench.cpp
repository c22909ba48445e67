// The load of one download's progress: each "VELDRA_DOWNLOAD" line the
// downloader prints is saved in its track, and each save sends the whole state
// snapshot to every WebSocket client. A stand-in downloader prints --lines
// lines at --rate a second while one client reads "/ws", one reads /api/state
// over and over and one plays 1 MiB ranges of a media file. The backend reads
// the downloader through a pipe, so a backend that falls behind slows the
// downloader: its run then takes longer than lines / rate.
//   progress_bench [--tracks=1000] [--rows=60] [--lines=10000] [--rate=1000]
// From a fresh checkout:
//   bash scripts/deps.sh --bench; cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRA_BENCH=ON;
//   ninja -C build-bench progress_bench; build-bench/bench/progress_bench
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/beast.hpp>

#include "bench_library.hpp"
#include "support/standins.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace veldra;
using bench::Clock;
using bench::KeepAliveClient;
using bench::ms_since;
using bench::Samples;

constexpr auto kStandinStartLimit = std::chrono::seconds(60);
constexpr auto kPoll = std::chrono::milliseconds(10);
// The backend gives the downloader 900 s; a little more to see how it ended.
constexpr auto kDownloadLimit = std::chrono::seconds(960);
constexpr auto kStatusPoll = std::chrono::milliseconds(200);

struct Options {
    int tracks = 1000;
    int rows = 60;
    int lines = 10000;
    int rate = 1000;
};

Options parse_options(int argc, char** argv) {
    Options o;
    const std::map<std::string, int*> names{
        {"--tracks", &o.tracks}, {"--rows", &o.rows}, {"--lines", &o.lines}, {"--rate", &o.rate}};
    bench::parse_int_flags(argc, argv, names,
                           "usage: progress_bench [--tracks=1000] [--rows=60] [--lines=10000] [--rate=1000]\n");
    return o;
}

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

const KeepAliveClient::Headers kJsonPost{{"x-ra-vo", "1"}, {"Content-Type", "application/json"}};

// POSTs `body` on a connection of its own (the server closes one left idle)
// and returns the answer read as JSON; throws unless it is 200.
Json post_json(std::uint16_t port, const std::string& target, const Json& body) {
    KeepAliveClient client(port);
    const int status = client.request(http::verb::post, target, kJsonPost, body.dump());
    auto answer = parse_json(client.last_body());
    if (status != 200 || !answer) {
        throw std::runtime_error("POST " + target + " answered " + std::to_string(status) + ": " +
                                 client.last_body());
    }
    return std::move(*answer);
}

// The track's summary in a fresh /api/state; null when it is not there.
Json track_summary(std::uint16_t port, const std::string& id) {
    KeepAliveClient client(port);
    client.get("/api/state");
    const auto state = parse_json(client.last_body());
    if (!state || !state->is_object() || !state->contains("tracks")) throw std::runtime_error("unreadable /api/state");
    for (const auto& track : (*state)["tracks"]) {
        if (track.is_object() && track.value("id", "") == id) return track;
    }
    return Json();
}

std::string status_of(const Json& summary) {
    return summary.is_object() && summary.contains("status") && summary["status"].is_string()
               ? summary["status"].get<std::string>()
               : std::string("(none)");
}

// Whether the stand-in downloader got to its end on its own, all lines printed.
bool standin_finished(const fs::path& runtime) {
    std::ifstream in(runtime / "calls.jsonl");
    for (std::string line; std::getline(in, line);) {
        const auto call = parse_json(line);
        if (call && call->is_object() && call->value("tool", "") == "yt-dlp" && call->value("event", "") == "end") {
            return true;
        }
    }
    return false;
}

struct DownloadResult {
    Samples states, ranges;
    std::size_t state_bytes = 0;
    std::uint64_t ws_messages = 0, ws_bytes = 0;
    bool ws_ended = false;
    // From the download's POST: the stand-in started, ended, and the track
    // left "downloading".
    double standin_start_s = 0, standin_end_s = 0, done_s = 0;
    bool standin_finished = false;
    bool download_ended = false;
    std::string final_status;
    Json download_seconds;
    double cpu_s = 0;
    long rss_before_kb = 0, peak_kb = 0;
};

DownloadResult run_download(const Options& o, const test::RunningBackend& backend, const std::string& media) {
    const std::uint16_t port = backend.port;
    const int pid = backend.process->pid();
    const fs::path runtime = backend.app.root() / "resources" / "runtime";
    test::install_standins(runtime);

    const Json created = post_json(
        port, "/api/tracks",
        {{"lrc", "[00:01.00]a\n[00:02.00]b\n"}, {"youtube", "https://youtu.be/abc"}, {"alignmentMode", "legacy"}});
    const std::string id = created.value("id", "");
    if (id.empty()) throw std::runtime_error("POST /api/tracks gave no id: " + created.dump());

    Json lines = Json::array();
    const long long total = static_cast<long long>(o.lines) * 1000;
    for (int i = 0; i < o.lines; ++i) {
        lines.push_back("VELDRA_DOWNLOAD:" + std::to_string(static_cast<long long>(i) * 1000) + ":" +
                        std::to_string(total));
    }
    test::set_standin_behaviour(runtime, "yt-dlp",
                                {{"stdout", std::move(lines)},
                                 {"line_interval", 1.0 / o.rate},
                                 {"media", true},
                                 {"info", {{"duration", 10}, {"title", "x"}}}});

    DownloadResult r;
    bench::WsCounter ws(port);
    r.state_bytes = ws.first_bytes();
    // The new track's broadcast is not part of the download.
    ws.drain(std::chrono::milliseconds(500), std::chrono::seconds(60));
    const std::uint64_t ws_messages_before = ws.messages();
    const std::uint64_t ws_bytes_before = ws.bytes();

    r.rss_before_kb = bench::status_kb(pid, "VmRSS");
    const double cpu_before = bench::cpu_seconds(pid);
    std::atomic<bool> stop{false};
    Clock::time_point start, standin_end;
    {
        std::jthread states([&] { r.states = bench::run_reads(port, "/api/state", stop); });
        std::jthread ranges([&] {
            r.ranges = bench::run_ranges(port, "/media/" + bench::bench_track_id(0), media, Clock::time_point::max(),
                                         &stop);
        });
        // Whatever goes wrong below, the load ends with it.
        struct StopOnExit {
            std::atomic<bool>& stop;
            ~StopOnExit() { stop = true; }
        } stop_on_exit{stop};

        start = Clock::now();
        post_json(port, "/api/tracks/" + id + "/download", Json::object());
        std::optional<int> standin;
        while (!(standin = bench::standin_pid(runtime))) {
            if (Clock::now() - start > kStandinStartLimit) {
                throw std::runtime_error("the stand-in downloader did not start; the track is " +
                                         track_summary(port, id).dump());
            }
            std::this_thread::sleep_for(kPoll);
        }
        r.standin_start_s = seconds_between(start, Clock::now());
        // Ended by itself or stopped by the backend, the run is over either way.
        while (!test::process_gone(*standin)) std::this_thread::sleep_for(kPoll);
        standin_end = Clock::now();
    }
    r.standin_end_s = seconds_between(start, standin_end);
    r.cpu_s = bench::cpu_seconds(pid) - cpu_before;
    r.peak_kb = bench::status_kb(pid, "VmHWM");
    r.ws_messages = ws.messages() - ws_messages_before;
    r.ws_bytes = ws.bytes() - ws_bytes_before;
    r.ws_ended = ws.ended();
    r.standin_finished = standin_finished(runtime);

    // The lines still in the pipe are read after the stand-in has gone.
    for (;;) {
        try {
            const Json summary = track_summary(port, id);
            r.final_status = status_of(summary);
            if (r.final_status != "downloading" && r.final_status != "queued") {
                r.download_ended = true;
                if (summary.contains("workflowTiming") && summary["workflowTiming"].is_object()) {
                    r.download_seconds = summary["workflowTiming"].value("downloadSeconds", Json());
                }
            }
        } catch (const std::exception& e) {
            // One failed read is not the end of the download; the limit is.
            r.final_status = std::string("unknown (") + e.what() + ")";
        }
        r.done_s = seconds_between(start, Clock::now());
        if (r.download_ended || Clock::now() - start > kDownloadLimit) break;
        std::this_thread::sleep_for(kStatusPoll);
    }
    return r;
}

int run(const Options& o) {
    const std::string media = bench::random_bytes(bench::kBenchMediaSize);
    const auto backend = bench::start_library_backend(o.tracks, o.rows, media);

    std::printf("progress_bench: %d tracks x %d rows; a download printing %d progress lines at %d/s; one /ws viewer, "
                "/api/state read in a loop, a 1 MiB range every %lld ms\n\n",
                o.tracks, o.rows, o.lines, o.rate, static_cast<long long>(bench::kRangeEvery.count()));

    const DownloadResult r = run_download(o, *backend, media);
    const double window_s = r.standin_end_s;
    const double paced_s = static_cast<double>(o.lines) / o.rate;

    std::printf("%-34s %8s %8s %10s %10s %10s\n", "while the downloader ran", "ok", "failed", "p50 ms", "p99 ms",
                "max ms");
    bench::print_samples("GET /api/state", r.states);
    bench::print_samples("GET /media 1 MiB range", r.ranges);
    if (r.states.failed()) std::printf("/api/state failures: %s\n", r.states.failure_text().c_str());
    if (r.ranges.failed()) std::printf("range failures (-1: wrong bytes): %s\n", r.ranges.failure_text().c_str());
    std::printf("\n");
    std::printf("%-34s %s\n", "progress lines printed",
                (std::to_string(o.lines) + (r.standin_finished ? "" : " asked; the downloader was stopped first"))
                    .c_str());
    std::printf("%-34s %llu (%.1f MB; a snapshot is %.2f MB)%s\n", "/ws messages received",
                static_cast<unsigned long long>(r.ws_messages), r.ws_bytes / 1e6, r.state_bytes / 1e6,
                r.ws_ended ? "; the server closed it" : "");
    std::printf("%-34s %.2f s (paced for %.2f s; started %.2f s after the POST)\n", "downloader run",
                r.standin_end_s - r.standin_start_s, paced_s, r.standin_start_s);
    if (!r.download_ended) {
        std::printf("%-34s not ended %.2f s after the POST; the track is %s\n", "download", r.done_s,
                    r.final_status.c_str());
    } else {
        std::printf("%-34s %.2f s after the POST, now \"%s\"; its downloadSeconds %s\n", "download ended", r.done_s,
                    r.final_status.c_str(), r.download_seconds.dump().c_str());
    }
    std::printf("%-34s %.1f CPU s over %.1f s = %.2f cores\n", "backend CPU", r.cpu_s, window_s,
                window_s > 0 ? r.cpu_s / window_s : 0.0);
    std::printf("%-34s %.1f MiB before, peak %.1f MiB (VmHWM)\n", "backend resident", r.rss_before_kb / 1024.0,
                r.peak_kb / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    return bench::run_reporting("progress_bench", [&] { return run(options); });
}
