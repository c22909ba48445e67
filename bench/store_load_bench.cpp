// Interface files and media ranges while other requests wait for the store
// lock. A library of aligned tracks; loops of GET /api/workflow-audit, each
// holding the lock while it reads every track; loops of POST /api/playback,
// each waiting for the lock, with the audio engine attached so the commands
// succeed. wrk asks for a 4 KiB interface file, then for 1 MiB ranges of a
// 16 MiB media file, each of its connections once every --every ms, so its
// latencies are what a page or a player sees rather than a saturated
// server's: idle, beside the audits alone, and beside audits and playback.
// Each round runs the three in turn; the table gives the median over rounds.
//   store_load_bench [--tracks=2000] [--rows=60] [--audits=3] [--posts=8] [--seconds=8] [--rounds=3]
//                    [--connections=8] [--every=10]
// From a fresh checkout:
//   bash scripts/deps.sh --bench; cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRA_BENCH=ON;
//   ninja -C build-bench store_load_bench; build-bench/bench/store_load_bench
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast.hpp>

#include "bench_library.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace veldra;
using bench::Clock;
using bench::KeepAliveClient;
using bench::ms_since;
using bench::WrkResult;

// Size of the interface file written as app.js. The startup check also requires GET /app.js to
// answer this size, so wrk's small requests measure exactly this many bytes.
constexpr std::size_t kSmallSize = 4096;

// Each field is filled from the --name=value flag of the same name. tracks and rows shape the
// library, audits and posts count the load loops in the phases that use them, seconds is the
// length of each wrk run, and every is the pause in ms each wrk connection takes between its
// requests.
struct Options {
    int tracks = 2000;
    int rows = 60;
    int audits = 3;
    int posts = 8;
    int seconds = 8;
    int rounds = 3;
    int connections = 8;
    int every = 10;
};

Options parse_options(int argc, char** argv) {
    Options o;
    // Maps each accepted flag name to the field parse_int_flags writes through the pointer.
    const std::map<std::string, int*> names{
        {"--tracks", &o.tracks},   {"--rows", &o.rows},   {"--audits", &o.audits},
        {"--posts", &o.posts},     {"--seconds", &o.seconds}, {"--rounds", &o.rounds},
        {"--connections", &o.connections}, {"--every", &o.every}};
    bench::parse_int_flags(argc, argv, names,
                           "usage: store_load_bench [--tracks=2000] [--rows=60] [--audits=3] [--posts=8] "
                           "[--seconds=8] [--rounds=3]\n"
                           "                        [--connections=8] [--every=10]\n");
    return o;
}

// Headers sent with every playback POST of the load loops.
const KeepAliveClient::Headers kJsonPost{{"x-ra-vo", "1"}, {"Content-Type", "application/json"}};

// Requests one after another on a connection of their own until stopped.
struct LoadLoop {
    // Latency in ms of each request that answered 200, in completion order. Failed requests are
    // not timed; they are only counted in failures.
    std::vector<double> ms;
    // Counts non-200 answers and thrown exceptions alike.
    int failures = 0;
};

// Every loop's thread starts in the constructor, so the load is under way as soon as a Load
// exists. stop() ends all of it, and the loops' figures stay fixed only after stop() returns.
class Load {
public:
    using Request = std::function<bool(KeepAliveClient&)>;

    Load(std::uint16_t port, int audits, int posts) {
        // An audit counts as done only when it answers status 200; the same holds for a playback
        // command.
        const auto audit = [](KeepAliveClient& c) { return c.request(http::verb::get, "/api/workflow-audit") == 200; };
        const auto play = [](KeepAliveClient& c) {
            return c.request(http::verb::post, "/api/playback", kJsonPost, R"({"action":"play"})") == 200;
        };
        // Both vectors reach their final size before any thread starts, because each thread keeps
        // a reference to its LoadLoop element and a later resize would move it.
        audits_.resize(static_cast<std::size_t>(audits));
        posts_.resize(static_cast<std::size_t>(posts));
        for (auto& loop : audits_) threads_.emplace_back([this, port, &loop, audit] { run(port, loop, audit); });
        for (auto& loop : posts_) threads_.emplace_back([this, port, &loop, play] { run(port, loop, play); });
    }
    // The destructor also stops, so a Load dropped without stop() still joins its threads before
    // the loops they write into are destroyed.
    ~Load() { stop(); }

    // The flag must be set before clear(). Clearing destroys the jthreads, which join, and a loop
    // leaves its while only after it reads stop_. A request in progress finishes first, so stop()
    // can wait for one whole audit.
    void stop() {
        stop_ = true;
        threads_.clear();
    }
    const std::vector<LoadLoop>& audits() const { return audits_; }
    const std::vector<LoadLoop>& posts() const { return posts_; }

private:
    // Connects lazily and drops the client after any exception, so the next pass reconnects. A
    // broken connection therefore costs one failure instead of ending the loop. A timed request
    // also includes connecting when a new client is made.
    void run(std::uint16_t port, LoadLoop& loop, const Request& request) {
        std::unique_ptr<KeepAliveClient> client;
        while (!stop_) {
            const auto start = Clock::now();
            try {
                if (!client) client = std::make_unique<KeepAliveClient>(port);
                if (request(*client)) {
                    loop.ms.push_back(ms_since(start));
                } else {
                    ++loop.failures;
                }
            } catch (const std::exception&) {
                ++loop.failures;
                client.reset();
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::vector<LoadLoop> audits_, posts_;
    std::vector<std::jthread> threads_;
};

struct LoadFigures {
    // Number of timed requests, the ones that answered 200, across all loops.
    std::size_t count = 0;
    int failures = 0;
    double median_ms = 0;
};

// Pools every loop's latencies before taking the median, so a loop that finished more requests
// weighs more. For example, a loop with 9 latencies and one with 1 give a median drawn mostly from
// the first.
LoadFigures figures(const std::vector<LoadLoop>& loops) {
    LoadFigures out;
    std::vector<double> all;
    for (const auto& loop : loops) {
        all.insert(all.end(), loop.ms.begin(), loop.ms.end());
        out.failures += loop.failures;
    }
    out.count = all.size();
    out.median_ms = bench::percentile(all, 0.5);
    return out;
}

// name is both the row label and the key under which each round's PhaseRun is stored.
struct Phase {
    const char* name;
    int audits;
    int posts;
};

// One phase of one round: the two wrk runs and what the load got done meanwhile.
struct PhaseRun {
    WrkResult small, range;
    LoadFigures audits, posts;
    // Wall time from the first wrk run's start until the load stopped. It divides the load counts
    // into per-second rates.
    double seconds = 0;
};

// Takes the values by copy because it sorts them, and returns 0 for none. Example: {3,1,2} sorts
// to 1,2,3 with half 1, giving 2. {4,1,3,2} sorts to 1,2,3,4 with half 2, giving (2+3)/2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t half = values.size() / 2;
    return values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
}

// Takes one number per round and returns their median. Each table column gets its own median, so
// one row can combine figures from different rounds.
template <class F>
double median_of(const std::vector<PhaseRun>& runs, F value) {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(value(run));
    return median(values);
}

int run(const Options& o) {
    // Without wrk the benchmark prints where to get it and returns 1 before building anything.
    const auto wrk = bench::find_program("wrk");
    if (!wrk) {
        std::fprintf(stderr, "store_load_bench needs wrk: scripts/deps.sh --bench installs it\n");
        return 1;
    }
    test::TempDir home;
    // Media for track 0. Both the range check and the range wrk run read it through /media/ of
    // track 0.
    const std::string media = bench::random_bytes(bench::kBenchMediaSize);
    test::write_file(home / "bench-media.mp3", media);
    bench::build_library(
        home / "library", o.tracks, o.rows,
        [&](int n, Json& track) {
            if (n != 0) return;
            track["media"] = (home / "bench-media.mp3").string();
            track["approved"] = true;
        },
        bench::TrackShape::aligned);
    // The backend finds the library in the temporary home through VELDRA_HOME.
    test::RunningBackend backend({{"VELDRA_HOME", home.path().string()}});
    const std::string small(kSmallSize, 'a');
    // The interface file goes into the app's dist folder, so /app.js serves these bytes.
    test::write_file(backend.app.root() / "resources" / "dist" / "app.js", small);
    const std::string media_target = "/media/" + bench::bench_track_id(0);
    {
        KeepAliveClient check(backend.port);
        if (check.get("/app.js") != kSmallSize) throw std::runtime_error("GET /app.js answered another size");
        // bytes=0-1048575 asks for the first 1,048,576 bytes. The answer must be 206 and equal the
        // media's first kRangeSpan bytes.
        if (check.request(http::verb::get, media_target, {{"Range", "bytes=0-1048575"}}) != 206 ||
            check.last_body() != media.substr(0, bench::kRangeSpan)) {
            throw std::runtime_error("a range of the media answered other bytes");
        }
    }
    // The engine takes the playback commands, so they succeed.
    bench::WsCounter engine(backend.port, "key=" + backend.engine_key);

    test::TempDir scripts;
    // Example: --every=10 gives "function delay()\n  return 10\nend\n". wrk calls delay() for the
    // ms to wait before a connection's next request, which spaces out each connection's requests.
    const std::string pace = "function delay()\n  return " + std::to_string(o.every) + "\nend\n";
    test::write_file(scripts / "small.lua", std::string(bench::kWrkReportLua) + pace);
    test::write_file(scripts / "range.lua", bench::wrk_range_lua(bench::kBenchMediaSize, bench::kRangeSpan, pace));
    const std::string url = "http://127.0.0.1:" + std::to_string(backend.port);
    // wrk cannot run more threads than connections, so the count is capped at 2 and at the
    // connection count. For example, --connections=1 gives 1 thread.
    const int threads = std::min(2, o.connections);

    {
        // One audit is timed on the idle server before any load loop exists. It gives a reference
        // for how long each audit in the load takes.
        KeepAliveClient timing(backend.port);
        const auto start = Clock::now();
        timing.get("/api/workflow-audit");
        std::printf("store_load_bench: %d aligned tracks x %d rows; one GET /api/workflow-audit alone takes %.0f ms "
                    "(%.1f MB)\n",
                    o.tracks, o.rows, ms_since(start), timing.last_body_size() / 1e6);
    }
    std::printf("wrk %d threads, %d connections, each asking every %d ms, %d s a run; %d rounds; load: %d audit "
                "loops, %d playback loops\n\n",
                threads, o.connections, o.every, o.seconds, o.rounds, o.audits, o.posts);

    // Within each round the phases run in this order. The idle phase starts no loop at all.
    const Phase phases[] = {{"idle", 0, 0}, {"audits", o.audits, 0}, {"audits + playback", o.audits, o.posts}};
    std::map<std::string, std::vector<PhaseRun>> runs;
    for (int round = 0; round < o.rounds; ++round) {
        for (const auto& phase : phases) {
            PhaseRun r;
            // The load's threads start here. They are stopped explicitly after the wrk runs, and
            // again by the destructor at the end of the iteration.
            Load load(backend.port, phase.audits, phase.posts);
            // The load under way before anything is measured.
            std::this_thread::sleep_for(std::chrono::seconds(1));
            const auto start = Clock::now();
            r.small = bench::run_wrk(*wrk, threads, o.connections, o.seconds, scripts / "small.lua", url + "/app.js");
            // The small run and the range run are sequential, each o.seconds long, so the load
            // keeps running through both.
            r.range = bench::run_wrk(*wrk, threads, o.connections, o.seconds, scripts / "range.lua", url + media_target);
            load.stop();
            // Covers both wrk runs and the wait for each loop's last request to finish.
            r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
            r.audits = figures(load.audits());
            r.posts = figures(load.posts());
            // Errors and failures are only reported. The round's figures still enter the medians.
            if (r.small.errors || r.range.errors || r.audits.failures || r.posts.failures) {
                std::fprintf(stderr, "store_load_bench: %s, round %d: wrk errors %ld + %ld, failed audits %d, failed "
                                     "posts %d\n",
                             phase.name, round + 1, r.small.errors, r.range.errors, r.audits.failures,
                             r.posts.failures);
            }
            std::printf("round %d %-18s GET /app.js p50 %8.2f p99 %8.2f max %8.2f ms | 1 MiB range p50 %8.2f p99 "
                        "%8.2f max %8.2f ms | %zu audits, %zu posts\n",
                        round + 1, phase.name, r.small.p50_ms, r.small.p99_ms, r.small.max_ms, r.range.p50_ms,
                        r.range.p99_ms, r.range.max_ms, r.audits.count, r.posts.count);
            // Flushed so each round's line appears at once even when stdout is a pipe.
            std::fflush(stdout);
            runs[phase.name].push_back(r);
        }
    }

    std::printf("\nmedians over %d rounds (ms)\n", o.rounds);
    std::printf("%-18s %9s %9s %9s %9s %9s %9s %8s %9s %8s %9s\n", "load", "file p50", "file p99", "file max",
                "range p50", "range p99", "range max", "audits/s", "audit ms", "posts/s", "post ms");
    for (const auto& phase : phases) {
        // Looks up the vector by the same name each round stored it under.
        const auto& r = runs[phase.name];
        std::printf("%-18s %9.2f %9.2f %9.2f %9.2f %9.2f %9.2f %8.2f %9.1f %8.1f %9.1f\n", phase.name,
                    median_of(r, [](const PhaseRun& x) { return x.small.p50_ms; }),
                    median_of(r, [](const PhaseRun& x) { return x.small.p99_ms; }),
                    median_of(r, [](const PhaseRun& x) { return x.small.max_ms; }),
                    median_of(r, [](const PhaseRun& x) { return x.range.p50_ms; }),
                    median_of(r, [](const PhaseRun& x) { return x.range.p99_ms; }),
                    median_of(r, [](const PhaseRun& x) { return x.range.max_ms; }),
                    median_of(r, [](const PhaseRun& x) { return x.audits.count / x.seconds; }),
                    median_of(r, [](const PhaseRun& x) { return x.audits.median_ms; }),
                    median_of(r, [](const PhaseRun& x) { return x.posts.count / x.seconds; }),
                    median_of(r, [](const PhaseRun& x) { return x.posts.median_ms; }));
    }
    std::printf("(wrk's latencies, from each request's sending to its whole answer; audits/s and posts/s: what the "
                "load loops got done while wrk ran)\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    return bench::run_reporting("store_load_bench", [&] { return run(options); });
}
