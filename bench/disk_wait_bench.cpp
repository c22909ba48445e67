// Requests that need the store lock while the disk is busy: two writers
// flush 32 MiB files in a loop beside the library, and GET /api/health and
// GET /api/state are each read every 5 ms, first with nothing else going
// on, then while a download prints progress lines (each one stored in its
// track). Latencies of both windows come from the same run.
//   disk_wait_bench [--tracks=200] [--rows=60] [--seconds=10] [--writers=2] [--rate=20]
// From a fresh checkout:
//   bash scripts/deps.sh --bench; cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRA_BENCH=ON;
//   ninja -C build-bench disk_wait_bench; build-bench/bench/disk_wait_bench
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast.hpp>

#include "bench_library.hpp"
#include "support/standins.hpp"

// Passed to posix_spawnp so the writer shells get this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using namespace veldra;
using bench::Clock;
using bench::KeepAliveClient;
using bench::ms_since;
using bench::Samples;

struct Options {
    int tracks = 200;
    int rows = 60;
    int seconds = 10;
    int writers = 2;
    int rate = 20;
};

// Flags are integers with the defaults shown in the usage text.
Options parse_options(int argc, char** argv) {
    Options o;
    const std::map<std::string, int*> names{{"--tracks", &o.tracks},   {"--rows", &o.rows},
                                            {"--seconds", &o.seconds}, {"--writers", &o.writers},
                                            {"--rate", &o.rate}};
    bench::parse_int_flags(argc, argv, names,
                           "usage: disk_wait_bench [--tracks=200] [--rows=60] [--seconds=10] [--writers=2] "
                           "[--rate=20]\n");
    return o;
}

// `dd ... conv=fsync` over and over, in a process group of its own.
class DiskWriter {
public:
    // bash rewrites a 32 MiB file of zeros in a loop with fsync. Process group 0 makes the child
    // lead a new group whose id is its pid, so killing -pid_ reaches bash and whichever dd is
    // running. If the spawn fails the constructor throws and no destructor runs.
    explicit DiskWriter(const fs::path& file) {
        const std::string loop =
            "while :; do dd if=/dev/zero of='" + file.string() + "' bs=1M count=32 conv=fsync status=none; done";
        const char* argv[] = {"bash", "-c", loop.c_str(), nullptr};
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawnp(&pid_, "bash", nullptr, &attr, const_cast<char**>(argv), environ);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw std::runtime_error("cannot start a disk writer");
    }
    // Kills the whole group, then reaps bash.
    ~DiskWriter() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // Not copyable, since two copies would kill and reap the same group.
    DiskWriter(const DiskWriter&) = delete;
    DiskWriter& operator=(const DiskWriter&) = delete;

private:
    pid_t pid_ = -1;
};

// Each route is read this often, whatever its answers take.
constexpr auto kEvery = std::chrono::milliseconds(5);

struct Window {
    Samples health, state;
};

// Both reads side by side until `done` answers true.
template <class Done>
Window measure(std::uint16_t port, Done done) {
    Window w;
    std::atomic<bool> stop{false};
    {
        std::jthread health([&] { w.health = bench::run_reads(port, "/api/health", stop, kEvery); });
        std::jthread state([&] { w.state = bench::run_reads(port, "/api/state", stop, kEvery); });
        while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop = true;
    }
    return w;
}

const KeepAliveClient::Headers kJsonPost{{"x-ra-vo", "1"}, {"Content-Type", "application/json"}};

// Opens a new connection per call and throws on any status other than 200. It returns the response
// body.
std::string post(std::uint16_t port, const std::string& target, const std::string& body) {
    KeepAliveClient client(port);
    const int status = client.request(http::verb::post, target, kJsonPost, body);
    if (status != 200) throw std::runtime_error("POST " + target + " answered " + std::to_string(status));
    return client.last_body();
}

// Compares the 99th percentile of successful latencies across the two windows. Example: 2.00 ms
// alone and 6.00 ms with the job prints x3.00. The ratio is 0 when the alone figure is 0.
void print_ratio(const char* what, const Samples& alone, const Samples& with_job) {
    const double a = bench::percentile(alone.ok_ms, 0.99);
    const double b = bench::percentile(with_job.ok_ms, 0.99);
    std::printf("%-34s %.2f ms -> %.2f ms (x%.2f)\n", what, a, b, a > 0 ? b / a : 0.0);
}

int run(const Options& o) {
    const std::string media = bench::random_bytes(bench::kBenchMediaSize);
    const auto backend = bench::start_library_backend(o.tracks, o.rows, media);
    const std::uint16_t port = backend->port;
    const fs::path runtime = backend->app.root() / "resources" / "runtime";
    test::install_standins(runtime);

    // The track created here is the one whose download is started after the quiet window.
    const Json created = *parse_json(post(
        port, "/api/tracks",
        R"({"lrc":"[00:01.00]a\n[00:02.00]b\n","youtube":"https://youtu.be/abc","alignmentMode":"legacy"})"));
    const std::string id = created.value("id", "");
    // Enough lines for one second past the window: with rate 20 and 10 seconds that is 220 lines,
    // the first being "VELDRA_DOWNLOAD:0:220000".
    const int lines = o.rate * (o.seconds + 1);
    Json printed = Json::array();
    for (int i = 0; i < lines; ++i) {
        printed.push_back("VELDRA_DOWNLOAD:" + std::to_string(i * 1000) + ":" + std::to_string(lines * 1000));
    }
    test::set_standin_behaviour(runtime, "yt-dlp",
                                {{"stdout", std::move(printed)},
                                 {"line_interval", 1.0 / o.rate},
                                 {"media", true},
                                 {"info", {{"duration", 10}, {"title", "x"}}}});

    std::printf("disk_wait_bench: %d tracks x %d rows; %d writers flushing 32 MiB files in a loop beside the "
                "library; a download printing %d lines/s; load average %s\n\n",
                o.tracks, o.rows, o.writers, o.rate, bench::load_average().c_str());

    std::vector<std::unique_ptr<DiskWriter>> writers;
    for (int i = 0; i < o.writers; ++i) {
        writers.push_back(std::make_unique<DiskWriter>(backend->home.path() / ("disk-writer-" + std::to_string(i))));
    }
    // The writers get one second to start flushing before the quiet window begins.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    const auto quiet_end = Clock::now() + std::chrono::seconds(o.seconds);
    const Window alone = measure(port, [&] { return Clock::now() >= quiet_end; });

    // The download starts only after the quiet window has ended, so the first window has no job
    // running.
    post(port, "/api/tracks/" + id + "/download", "{}");
    const auto started = Clock::now();
    std::optional<int> standin;
    while (!(standin = bench::standin_pid(runtime))) {
        if (Clock::now() - started > std::chrono::seconds(60)) throw std::runtime_error("the downloader did not start");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto job_end = Clock::now() + std::chrono::seconds(o.seconds);
    const Window with_job =
        measure(port, [&] { return Clock::now() >= job_end || test::process_gone(*standin); });
    // job_end minus the window length is when the window began, so this is its real length. A
    // window cut short at 7.3 s prints 7.3.
    const double job_s = std::chrono::duration<double>(Clock::now() - (job_end - std::chrono::seconds(o.seconds))).count();
    // Clearing the list kills the writers before the results are printed.
    writers.clear();

    std::printf("%-34s %8s %8s %10s %10s %10s\n", "writers alone", "ok", "failed", "p50 ms", "p99 ms", "max ms");
    bench::print_samples("GET /api/health", alone.health);
    bench::print_samples("GET /api/state", alone.state);
    std::printf("\n%-34s %8s %8s %10s %10s %10s\n", "writers and the download", "ok", "failed", "p50 ms", "p99 ms",
                "max ms");
    bench::print_samples("GET /api/health", with_job.health);
    bench::print_samples("GET /api/state", with_job.state);
    std::printf("(the download printed for %.1f s of the window)\n\n", job_s);
    print_ratio("p99 /api/health", alone.health, with_job.health);
    print_ratio("p99 /api/state", alone.state, with_job.state);
    std::printf("load average after: %s\n", bench::load_average().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    // run_reporting is given the tool's name and the run, and its result is the exit status.
    return bench::run_reporting("disk_wait_bench", [&] { return run(options); });
}
