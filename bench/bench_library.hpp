#pragma once
// A library of realistic track documents for the benchmarks that start the backend.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "backend/util/json.hpp"
#include "e2e/harness/backend_process.hpp"

namespace veldra::bench {

using Clock = std::chrono::steady_clock;

// The media file the backends of the load benchmarks serve, and the ranges
// a player asks of it.
inline constexpr std::uint64_t kBenchMediaSize = 16ull << 20;
inline constexpr std::uint64_t kRangeSpan = 1ull << 20;
inline constexpr auto kRangeEvery = std::chrono::milliseconds(100);

// The id of track `n` of a built library.
std::string bench_track_id(int n);

// What a built library's tracks look like.
enum class TrackShape {
    // A few fields and `rows` cues, with no "originalLrc": the summary flags
    // stop before they read the cues.
    plain,
    // As a finished video alignment leaves a track waiting for review:
    // "originalLrc" of `rows` timed lines, merged "cues", the engine's
    // "proposalCues" and "review" rows, its report and timing. The lyrics
    // parse and the cues validate, so the flags do all their work; every
    // fourth track ends on a pending row and so is not complete.
    aligned,
};

// Track `n` with `rows` lyric rows and as many cues.
Json make_track(int n, int rows, TrackShape shape = TrackShape::plain);

// Writes `tracks` documents into library/ra-vo.sqlite in one transaction;
// `adjust` may change a document before it is saved.
void build_library(const std::filesystem::path& library, int tracks, int rows,
                   const std::function<void(int n, Json& track)>& adjust = {},
                   TrackShape shape = TrackShape::plain);

// `size` bytes from a fixed seed: the same media file on every run.
std::string random_bytes(std::size_t size);

// A figure of /proc/<pid>/status in KiB: VmRSS is resident now, VmHWM the
// peak since start or since the peak was last reset.
long status_kb(int pid, const std::string& field);

// Sequential requests on one keep-alive connection to 127.0.0.1, each
// answer read whole before the next is sent. Reads are large and go straight
// into a body buffer kept from answer to answer, or into a small buffer that
// stays in cache when bodies are only counted, so a client that reads
// megabytes is not what a benchmark measures.
class KeepAliveClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    explicit KeepAliveClient(std::uint16_t port);
    ~KeepAliveClient();
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;

    // The body's size; throws unless the answer is 200.
    std::size_t get(const std::string& target);
    // Bodies are counted and dropped, as curl -o /dev/null does: storing
    // megabytes costs a timed read more than taking them off the socket.
    // last_body() is then left empty.
    void discard_bodies(bool discard) { discard_ = discard; }
    // The answer's status; its body is kept in last_body().
    int request(boost::beast::http::verb method, const std::string& target, const Headers& headers = {},
                const std::string& body = {});

    const std::string& last_body() const { return last_body_; }
    std::size_t last_body_size() const { return body_size_; }

    // The input buffer: answer heads, and the bytes of a body being dropped.
    static constexpr std::size_t kReadSize = 1u << 20;
    // Bytes asked of recv per call for a body being dropped: small enough for
    // the buffer to stay in cache.
    static constexpr std::size_t kDiscardRead = 128u << 10;

private:
    void connect();
    void close();
    void send_all(std::string_view bytes);
    // Reads more into the input buffer; false at the peer's end of stream.
    bool fill();
    // Reads until the input holds a whole header block; its length.
    std::size_t read_head();
    // `size` bytes of body: what the input holds, then straight from the socket.
    void read_exact_body(std::size_t size);
    void drop_exact_body(std::size_t size);
    void read_chunked_body();
    void read_body_to_end();
    std::string_view take_line();

    std::uint16_t port_;
    int fd_ = -1;
    std::unique_ptr<char[]> in_;
    std::size_t in_begin_ = 0, in_end_ = 0;
    std::string request_text_;
    std::string last_body_;
    std::size_t body_size_ = 0;
    bool discard_ = false;
};

// A backend started on a built library whose track 0 is approved and has
// `media` (written into the data home) as its media file, served at
// "/media/" + bench_track_id(0).
std::unique_ptr<test::RunningBackend> start_library_backend(int tracks, int rows, const std::string& media);

// utime + stime of a process in seconds.
double cpu_seconds(int pid);

double ms_since(Clock::time_point start);
// The 1, 5 and 15 minute load averages, as /proc/loadavg gives them.
std::string load_average();
// Nearest rank; 0 for no samples.
double percentile(std::vector<double> ms, double q);
double max_of(const std::vector<double>& ms);

// What one thread saw: latencies of good answers, the rest by status (0 for
// a broken connection).
struct Samples {
    std::vector<double> ok_ms;
    std::map<int, int> failures;

    void add(const Samples& other);
    int failed() const;
    std::string failure_text() const;
};

// One row of a latency table: what, ok, failed, p50, p99, max.
void print_samples(const char* what, const Samples& s);

// GETs of `target` on one keep-alive connection until `stop`: one after
// another, or one every `every`, each then timed from the moment it was
// due, so that a slow answer counts for every request it holds up.
Samples run_reads(std::uint16_t port, const std::string& target, const std::atomic<bool>& stop,
                  std::optional<Clock::duration> every = std::nullopt);

// The stand-in downloader's process id, once it has written it.
std::optional<int> standin_pid(const std::filesystem::path& runtime);

// A 1 MiB range of `media` (served at `target`) at a random offset every
// 100 ms, each checked against the file, until `end` or until `stop` is set.
Samples run_ranges(std::uint16_t port, const std::string& target, const std::string& media, Clock::time_point end,
                   const std::atomic<bool>* stop = nullptr);

// A viewer on "/ws" that reads every message as it comes and only counts it.
// WsClient parses each message and keeps Beast's 16 MiB message limit, which
// a snapshot of a large library passes. With "key=" and the engine key as
// `query` it is the audio engine, and what it counts are player commands too.
class WsCounter {
public:
    explicit WsCounter(std::uint16_t port, const std::string& query = {});
    ~WsCounter();

    // The snapshot sent on connecting, which is not counted.
    std::size_t first_bytes() const { return first_bytes_; }
    std::uint64_t messages() const { return messages_; }
    std::uint64_t bytes() const { return bytes_; }
    bool ended() const { return ended_; }
    // When the last message arrived.
    Clock::time_point last_at();

    // Waits until nothing has come for `quiet`, or `limit` has passed.
    void drain(std::chrono::milliseconds quiet, std::chrono::seconds limit);

private:
    void read_next();

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::beast::flat_buffer buffer_;
    std::thread thread_;
    std::size_t first_bytes_ = 0;
    std::atomic<std::uint64_t> messages_{0};
    std::atomic<std::uint64_t> bytes_{0};
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    Clock::time_point last_at_ = Clock::now();
};

// wrk's own totals and latencies of one run.
struct WrkResult {
    double requests = 0;
    double bytes = 0;
    double seconds = 0;
    long errors = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;

    double per_second() const { return requests / seconds; }
    double mib_per_second() const { return bytes / seconds / 1048576.0; }
};

// A wrk script's ending that prints what run_wrk reads; scripts that ask
// for more begin with it.
extern const char* const kWrkReportLua;

// A wrk script (the report included) asking for `span`-byte ranges at
// random offsets of a `size`-byte file, the same sequence against any
// server: each thread seeds its generator with its own number. `extra` (a
// pace, say) goes in before the request.
std::string wrk_range_lua(std::uint64_t size, std::uint64_t span, const std::string& extra = "");

// wrk with `script` against `url`; throws when it fails or answers nothing.
WrkResult run_wrk(const std::filesystem::path& wrk, int threads, int connections, int seconds,
                  const std::filesystem::path& script, const std::string& url);

// Reads "--name=N" flags (N > 0) into the named integers; anything else
// prints `usage` and exits with 2.
void parse_int_flags(int argc, char** argv, const std::map<std::string, int*>& names, const char* usage);

// A bench's whole run: a failure is one line "name: what" on standard error
// and exit code 1.
int run_reporting(const char* name, const std::function<int()>& run);

// A program on PATH, or in the sbin folders where nginx lives.
std::optional<std::filesystem::path> find_program(const std::string& name);

// One process of `argv` with its output discarded; its wall time in seconds
// from spawn to reaping. Throws when it cannot start or does not exit 0.
double run_peer(const std::vector<std::string>& argv);
// Whether something accepts connections on 127.0.0.1:`port`.
bool accepts_connections(std::uint16_t port);

// nginx in the foreground over `root` with `workers` workers, with a
// configuration and logs of its own, on a free loopback port.
class Nginx {
public:
    Nginx(const std::filesystem::path& program, const std::filesystem::path& root, int workers);
    ~Nginx();
    std::uint16_t port() const { return port_; }

private:
    void stop();

    test::TempDir dir_;
    std::uint16_t port_;
    std::optional<test::BackendProcess> process_;
};

}  // namespace veldra::bench
