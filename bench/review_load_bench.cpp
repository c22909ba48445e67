// The load the review board puts on the backend: every heartbeat is a change,
// and every change sends the whole state snapshot to every WebSocket client.
// Boards beat once a second on their own tracks while one client reads "/ws"
// and another plays 1 MiB ranges of a media file; then the workflow audit is
// timed alone, and beside /api/health to show the store lock is free while
// its text is built.
//   review_load_bench [--tracks=1000] [--rows=60] [--boards=20] [--seconds=30] [--audits=10]
// From a fresh checkout:
//   bash scripts/deps.sh --bench; cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRA_BENCH=ON;
//   ninja -C build-bench review_load_bench; build-bench/bench/review_load_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast.hpp>

#include "bench_library.hpp"

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using namespace veldra;
using bench::Clock;
using bench::cpu_seconds;
using bench::KeepAliveClient;
using bench::kRangeEvery;
using bench::max_of;
using bench::ms_since;
using bench::print_samples;
using bench::run_ranges;
using bench::Samples;
using bench::WsCounter;

// Interval between a board's ticks, also printed in milliseconds in the header line.
constexpr auto kBeat = std::chrono::seconds(1);
// Number of /api/health requests timed with nothing else running, as a baseline for those timed
// beside an audit.
constexpr int kHealthAlone = 20;
// Number of audits that each run with health checks repeated beside them; one failing audit ends
// the run.
constexpr int kAuditsBesideHealth = 3;

struct Options {
    int tracks = 1000;
    int rows = 60;
    int boards = 20;
    int seconds = 30;
    int audits = 10;
};

// Fills the defaults from the named flags through the shared parser, then rejects a board count
// that leaves no track free, exiting with status 2 before any backend starts.
Options parse_options(int argc, char** argv) {
    Options o;
    const std::map<std::string, int*> names{{"--tracks", &o.tracks}, {"--rows", &o.rows},
                                            {"--boards", &o.boards}, {"--seconds", &o.seconds},
                                            {"--audits", &o.audits}};
    bench::parse_int_flags(argc, argv, names,
                    "usage: review_load_bench [--tracks=1000] [--rows=60] [--boards=20] [--seconds=30] "
                    "[--audits=10]\n");
    // Track 0 carries the media; each board needs a track of its own.
    if (o.boards >= o.tracks) {
        std::fprintf(stderr, "review_load_bench: --boards must be below --tracks\n");
        std::exit(2);
    }
    return o;
}

// Takes the vector by value so sorting leaves the caller's samples alone; an empty vector yields
// 0, an odd count the middle value, an even one the mean of the two middle values, so {4, 1, 3, 2}
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> ms) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const std::size_t half = ms.size() / 2;
    return ms.size() % 2 ? ms[half] : (ms[half - 1] + ms[half]) / 2;
}

// Headers sent with every session open and every tick post, both of which carry a JSON body.
const KeepAliveClient::Headers kJsonPost{{"x-ra-vo", "1"}, {"Content-Type", "application/json"}};

// One board's track, the session id the server handed out, and the keep-alive connection its ticks
// go over; the client can be reset to null during the load and rebuilt.
struct Board {
    std::string track;
    std::string session;
    std::unique_ptr<KeepAliveClient> client;
};

// Opens a review session with an empty JSON object and keeps the returned id for the tick path; a
// status other than 200, or an answer without a string id or without a revision, throws with the
// body, so the run stops before any load starts.
Board open_board(std::uint16_t port, const std::string& track) {
    Board board{track, {}, std::make_unique<KeepAliveClient>(port)};
    const int status =
        board.client->request(http::verb::post, "/api/tracks/" + track + "/review-session", kJsonPost, "{}");
    const auto answer = parse_json(board.client->last_body());
    if (status != 200 || !answer || !answer->is_object() || !answer->contains("id") || !(*answer)["id"].is_string() ||
        !answer->contains("revision")) {
        throw std::runtime_error("opening a review session on " + track + " answered " + std::to_string(status) +
                                 ": " + board.client->last_body());
    }
    board.session = (*answer)["id"].get<std::string>();
    return board;
}

// A beat a second from `first` until `end`; a slow answer delays the next
// beat rather than bunching the missed ones together.
Samples run_board(std::uint16_t port, Board& board, Clock::time_point first, Clock::time_point end) {
    Samples out;
    // The tick path is built once from the track and the session fixed at open time.
    const std::string target = "/api/tracks/" + board.track + "/review-session/" + board.session + "/tick";
    for (auto at = first; at < end;) {
        std::this_thread::sleep_until(at);
        const auto start = Clock::now();
        try {
            // After a thrown request the client was reset, so the next beat reconnects on a fresh
            // connection instead of reusing a broken one.
            if (!board.client) board.client = std::make_unique<KeepAliveClient>(port);
            const int status = board.client->request(http::verb::post, target, kJsonPost, "{\"activeMs\":1000}");
            if (status == 200) {
                // Only answers of 200 are timed; other statuses are counted by code.
                out.ok_ms.push_back(ms_since(start));
            } else {
                ++out.failures[status];
            }
        } catch (const std::exception&) {
            // Status 0 counts requests that threw instead of answering.
            ++out.failures[0];
            board.client.reset();
        }
        // Worked: a tick sent at t=0 that answers at t=2.5 s puts the next beat at max(1 s, 2.5
        // s), so it goes out at once and the one after at 3.5 s.
        at = std::max(at + kBeat, Clock::now());
    }
    return out;
}

// What one load run gathers: tick and range samples, the backend's CPU and wall time, /ws traffic
// counted from after the sessions opened, and the backend's memory before the load and its peak.
struct LoadResult {
    Samples beats, ranges;
    double wall_s = 0, cpu_s = 0;
    std::uint64_t ws_messages = 0, ws_bytes = 0;
    std::size_t snapshot_bytes = 0;
    double drain_s = 0;
    bool ws_ended = false;
    // VmRSS before the load and VmHWM after it, both in kB as read from the process's /proc
    // status.
    long rss_before_kb = 0, peak_kb = 0;
};

LoadResult run_load(const Options& o, std::uint16_t port, int pid, const std::string& media) {
    LoadResult r;
    WsCounter ws(port);
    // Size of the first message the viewer received, printed as the size of one snapshot.
    r.snapshot_bytes = ws.first_bytes();

    // Opening a session is a change too; the load starts once all are open
    // and the messages they caused have arrived.
    std::vector<Board> boards;
    for (int b = 0; b < o.boards; ++b) boards.push_back(open_board(port, bench::bench_track_id(b + 1)));
    ws.drain(std::chrono::milliseconds(500), std::chrono::seconds(60));
    // These counts are subtracted later, so only messages that arrive during the load and its
    // drain are reported.
    const std::uint64_t ws_messages_before = ws.messages();
    const std::uint64_t ws_bytes_before = ws.bytes();

    // Memory and CPU are read just before the clock starts, so setup work is not charged to the
    // load.
    r.rss_before_kb = bench::status_kb(pid, "VmRSS");
    const double cpu_before = cpu_seconds(pid);
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    std::vector<Samples> per_board(boards.size());
    Samples ranges;
    {
        // jthreads join when this block ends, so the wall time and CPU below are read only after
        // every board and the range reader have passed `end`.
        std::vector<std::jthread> threads;
        for (std::size_t b = 0; b < boards.size(); ++b) {
            // Boards are not in step: their beats spread over each second.
            const auto first = start + kBeat * static_cast<long>(b) / static_cast<long>(boards.size());
            // b and first are captured by value because the loop variables change; boards and
            // per_board by reference, each thread writing only its own slot.
            threads.emplace_back([&, b, first] { per_board[b] = run_board(port, boards[b], first, end); });
        }
        // The range reader plays track 0's media, the `media` bytes, until the same end time as
        // the boards.
        threads.emplace_back(
            [&] { ranges = run_ranges(port, "/media/" + bench::bench_track_id(0), media, end); });
    }
    // The wall time can exceed --seconds by whatever request is still in flight at `end`.
    r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    // CPU seconds the backend used during the load, divided by the wall time later to give cores
    // in use.
    r.cpu_s = cpu_seconds(pid) - cpu_before;
    r.peak_kb = bench::status_kb(pid, "VmHWM");

    const auto load_end = Clock::now();
    // A second drain, with a longer limit, takes in broadcasts the server was still sending when
    // the load ended.
    ws.drain(std::chrono::seconds(1), std::chrono::seconds(120));
    // Clamped at zero when the last message arrived before the load ended.
    r.drain_s = std::max(0.0, std::chrono::duration<double>(ws.last_at() - load_end).count());
    r.ws_messages = ws.messages() - ws_messages_before;
    r.ws_bytes = ws.bytes() - ws_bytes_before;
    r.ws_ended = ws.ended();
    // Merges every board's samples into one set for the percentiles and failure counts.
    for (const auto& samples : per_board) r.beats.add(samples);
    r.ranges = std::move(ranges);
    return r;
}

// Audit times alone and the size of its answer, health times alone, and health and audit times
// taken side by side.
struct AuditResult {
    std::vector<double> alone_ms;
    std::size_t bytes = 0;
    std::vector<double> health_alone_ms, health_beside_ms, audit_beside_ms;
};

// Times one GET on an existing connection; the value get returns is ignored here.
double get_ms(KeepAliveClient& client, const std::string& target) {
    const auto start = Clock::now();
    client.get(target);
    return ms_since(start);
}

AuditResult run_audits(const Options& o, std::uint16_t port) {
    AuditResult r;
    {
        // The audits run alone share one connection, closed before the health checks start.
        KeepAliveClient client(port);
        for (int i = 0; i < o.audits; ++i) {
            r.alone_ms.push_back(get_ms(client, "/api/workflow-audit"));
            // Overwritten each round, so it holds the size of the last audit's answer.
            r.bytes = client.last_body().size();
        }
    }
    KeepAliveClient health(port);
    // Baseline: health checks on their own connection with nothing else running.
    for (int i = 0; i < kHealthAlone; ++i) r.health_alone_ms.push_back(get_ms(health, "/api/health"));
    // Health checks one after another for as long as an audit is on its way.
    for (int i = 0; i < kAuditsBesideHealth; ++i) {
        std::atomic<bool> done{false};
        std::exception_ptr failure;
        // The audit runs on a connection of its own in another thread, while the main thread keeps
        // the health connection busy until `done` is set.
        std::jthread audit([&] {
            try {
                KeepAliveClient client(port);
                r.audit_beside_ms.push_back(get_ms(client, "/api/workflow-audit"));
            } catch (...) {
                // An exception leaving a thread's function would end the process, so it is kept
                // here and rethrown on the calling thread after the join.
                failure = std::current_exception();
            }
            // Set on success and on failure alike, so the health loop stops either way.
            done = true;
        });
        while (!done) r.health_beside_ms.push_back(get_ms(health, "/api/health"));
        // The join comes before the rethrow so the thread no longer touches `r` or `failure` once
        // this function leaves.
        audit.join();
        if (failure) std::rethrow_exception(failure);
    }
    return r;
}

int run(const Options& o) {
    // The same random bytes are the media the backend holds and what range answers are checked
    // against.
    const std::string media = bench::random_bytes(bench::kBenchMediaSize);
    const auto backend = bench::start_library_backend(o.tracks, o.rows, media);
    // The backend's pid is used to read its CPU time and /proc memory figures.
    const int pid = backend->process->pid();

    std::printf("review_load_bench: %d tracks x %d rows; %d boards beating every %lld ms for %d s; a 1 MiB range "
                "every %lld ms; one /ws viewer\n\n",
                o.tracks, o.rows, o.boards, static_cast<long long>(std::chrono::milliseconds(kBeat).count()),
                o.seconds, static_cast<long long>(kRangeEvery.count()));

    const LoadResult load = run_load(o, backend->port, pid, media);
    std::printf("%-34s %8s %8s %10s %10s %10s\n", "under load", "ok", "failed", "p50 ms", "p99 ms", "max ms");
    print_samples("POST review-session tick", load.beats);
    print_samples("GET /media 1 MiB range", load.ranges);
    // Worked: with 20 boards over 30 s, 600 timed ticks print as 20.0 served/s against the 20/s
    // asked.
    std::printf("heartbeats: %.1f served/s (%d boards ask %d/s); failures: %s\n",
                static_cast<double>(load.beats.ok_ms.size()) / o.seconds, o.boards, o.boards,
                load.beats.failure_text().c_str());
    // Range failures are printed only when there are any; code -1 marks an answer whose bytes
    // differed.
    if (load.ranges.failed()) std::printf("range failures (-1: wrong bytes): %s\n", load.ranges.failure_text().c_str());
    // Only a change that succeeded is broadcast.
    std::printf("/ws viewer: %llu messages, %.1f MB (%.2f MB a snapshot; %zu changes made); the last %.1f s after "
                "the load%s\n",
                static_cast<unsigned long long>(load.ws_messages), load.ws_bytes / 1e6, load.snapshot_bytes / 1e6,
                load.beats.ok_ms.size(), load.drain_s, load.ws_ended ? "; the server closed it" : "");
    // Cores are CPU seconds over wall seconds, so 15 CPU s over 30 s print as 0.50; kB values are
    // divided by 1024 for MiB.
    std::printf("backend: %.1f CPU s over %.1f s = %.2f cores; resident %.1f MiB before, peak %.1f MiB (VmHWM)\n\n",
                load.cpu_s, load.wall_s, load.cpu_s / load.wall_s, load.rss_before_kb / 1024.0, load.peak_kb / 1024.0);

    // The audits run after the load, so their times are not mixed with heartbeats.
    const AuditResult audit = run_audits(o, backend->port);
    std::printf("%-34s %8s %10s %10s %10s\n", "nothing else running", "count", "median ms", "max ms", "MB");
    std::printf("%-34s %8zu %10.2f %10.2f %10.2f\n", "GET /api/workflow-audit", audit.alone_ms.size(),
                median(audit.alone_ms), max_of(audit.alone_ms), audit.bytes / 1e6);
    std::printf("%-34s %8zu %10.2f %10.2f\n", "GET /api/health", audit.health_alone_ms.size(),
                median(audit.health_alone_ms), max_of(audit.health_alone_ms));
    std::printf("while an audit is built\n");
    std::printf("%-34s %8zu %10.2f %10.2f\n", "GET /api/health", audit.health_beside_ms.size(),
                median(audit.health_beside_ms), max_of(audit.health_beside_ms));
    std::printf("%-34s %8zu %10.2f %10.2f\n", "GET /api/workflow-audit", audit.audit_beside_ms.size(),
                median(audit.audit_beside_ms), max_of(audit.audit_beside_ms));

    // VmHWM is read again after the audits, so this peak covers the whole run, audits included.
    std::printf("\nbackend peak resident over the whole run: %.1f MiB (VmHWM)\n",
                bench::status_kb(pid, "VmHWM") / 1024.0);
    return 0;
}

}  // namespace

// parse_options may exit with status 2 before anything starts.
int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    return bench::run_reporting("review_load_bench", [&] { return run(options); });
}
