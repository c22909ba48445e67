// The local server beside nginx on the same files and the same loopback
// client (wrk): a small interface file, 1 MiB ranges of a 16 MiB media file,
// and GET /api/state over a library of tracks as alignment leaves them, read
// by our own client and by curl from both servers.
//   server_bench [--seconds=5] [--connections=16] [--threads=2] [--requests=100]
//                [--nginx-workers=4] [--tracks=1000] [--rows=60]
//                [--state-sizes=100,1000,5000] [--state-only] [--plain-tracks]
//                [--still-clients=40]
#include <pwd.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "bench_library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace veldra;
using namespace veldra::test;
using Clock = std::chrono::steady_clock;
using bench::find_program;
using bench::KeepAliveClient;
using bench::kWrkReportLua;
using bench::Nginx;
using bench::random_bytes;
using bench::run_wrk;
using bench::status_kb;
using bench::WrkResult;

// Size in bytes of the interface file; small_file_text builds exactly this many.
constexpr std::size_t kSmallSize = 4096;
// 16 MiB media file of random bytes, shared by the range checks and the wrk range script.
constexpr std::uint64_t kMediaSize = 16ull << 20;
// Length of each Range request, 1 MiB.
constexpr std::uint64_t kSpan = 1ull << 20;
// Must match the backend's I/O pool so nginx gets the same parallelism.
constexpr int kBackendThreads = 4;

struct Options {
    int seconds = 5;
    int connections = 16;
    int threads = 2;
    int requests = 100;
    // nginx workers default to the backend's thread count.
    int nginx_workers = kBackendThreads;
    int tracks = 1000;
    int rows = 60;
};

// Reads the remaining integer flags; the state flags were already removed by take_state_options.
Options parse_options(int argc, char** argv) {
    Options o;
    const std::map<std::string, int*> names{{"--seconds", &o.seconds},   {"--connections", &o.connections},
                                            {"--threads", &o.threads},   {"--requests", &o.requests},
                                            {"--nginx-workers", &o.nginx_workers}, {"--tracks", &o.tracks},
                                            {"--rows", &o.rows}};
    bench::parse_int_flags(argc, argv, names,
                    "usage: server_bench [--seconds=5] [--connections=16] [--threads=2] [--requests=100]\n"
                    "                    [--nginx-workers=4] [--tracks=1000] [--rows=60]\n"
                    "                    [--state-sizes=100,1000,5000] [--state-only] [--plain-tracks]\n");
    return o;
}


// Summary of one target's times in milliseconds, with the answer size in bytes.
struct Latency {
    std::size_t bytes = 0;
    double median_ms = 0, p95_ms = 0, min_ms = 0, max_ms = 0;
};

// Request times of one target, possibly gathered over several rounds.
struct Samples {
    std::size_t bytes = 0;
    std::vector<double> ms;

    // Appends the times and keeps the newer answer size rather than a sum.
    void add(const Samples& more) {
        bytes = more.bytes;
        ms.insert(ms.end(), more.ms.begin(), more.ms.end());
    }
    Latency latency() const {
        Latency out;
        out.bytes = bytes;
        // With no samples every time stays 0.
        if (ms.empty()) return out;
        auto sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t n = sorted.size();
        // Median: the middle value for an odd count, otherwise the mean of the two middle ones.
        out.median_ms = n % 2 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
        // The p95 index is 0.95 n rounded down and capped at the last index: 100 samples give
        // index 95, 10 give 9, the maximum, and 1 gives 0.
        out.p95_ms = sorted[std::min(n - 1, static_cast<std::size_t>(0.95 * static_cast<double>(n)))];
        out.min_ms = sorted.front();
        out.max_ms = sorted.back();
        return out;
    }
};

// Bodies are counted, not kept, as curl -o /dev/null does, unless `keep`;
// check_same_bytes and the state's own read compare bytes. Five unmeasured
// requests first.
Samples sequential_samples(std::uint16_t port, const std::string& target, int requests, bool keep = false) {
    KeepAliveClient client(port);
    // With bodies discarded only their size is counted.
    client.discard_bodies(!keep);
    Samples out;
    // The five warm-up answers set the size reported, and their times are dropped.
    for (int i = 0; i < 5; ++i) out.bytes = client.get(target);
    for (int i = 0; i < requests; ++i) {
        const auto start = Clock::now();
        client.get(target);
        // Each time covers one whole request and answer on the kept connection.
        out.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return out;
}

Latency sequential_latency(std::uint16_t port, const std::string& target, int requests) {
    return sequential_samples(port, target, requests).latency();
}

// Both servers must hand out the very bytes on disk before they are timed.
void check_same_bytes(std::uint16_t port, const std::string& name, const std::string& small_path,
                      const std::string& media_path, const std::string& small, const std::string& media) {
    // The small file must come back whole with status 200.
    const auto whole = http_request(port, "GET", small_path);
    if (whole.status != 200 || whole.body != small) {
        throw std::runtime_error(name + ": GET " + small_path + " answered " + std::to_string(whole.status) +
                                 " with other bytes");
    }
    // An odd offset, 5,000,001, well inside the 16 MiB file; with both bounds inclusive as Range
    // requires, the range ends at 6,048,576.
    const std::uint64_t first = 5'000'001;
    const auto part = http_request(port, "GET", media_path,
                                   {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + kSpan - 1)}});
    // A range must answer 206 with exactly the bytes at that offset of the file written to disk.
    if (part.status != 206 || part.body != media.substr(first, kSpan)) {
        throw std::runtime_error(name + ": a 1 MiB range of " + media_path + " answered " +
                                 std::to_string(part.status) + " with other bytes");
    }
}

std::string small_file_text() {
    // Export lines are added until the text reaches 4096 bytes; the labels hold non-ASCII letters,
    // whose UTF-8 bytes all count toward the size.
    std::string text = "// Interface script served as a static file.\n";
    for (int i = 0; text.size() < kSmallSize; ++i) {
        text += "export const label" + std::to_string(i) + " = \"Nhãn số " + std::to_string(i) + "\";\n";
    }
    // Cut to 4095 bytes and ended with a newline, so the file is exactly kSmallSize bytes whatever
    // the last line's length.
    text.resize(kSmallSize - 1);
    return text + "\n";
}

// Returns 0 when the other figure is zero or negative, so a missing figure prints as 0 instead of
// dividing by zero.
double ratio(double ours, double theirs) { return theirs > 0 ? ours / theirs : 0; }

// One wrk result as a table row, its columns matching the header printed in run.
void print_row(const char* test, const char* server, const WrkResult& r) {
    std::printf("%-30s %-12s %12.0f %10.1f %9.2f %9.2f %7ld\n", test, server, r.per_second(), r.mib_per_second(),
                r.p50_ms, r.p99_ms, r.errors);
}

// Each column is our figure over nginx's: above 1 means more requests or bytes a second, or a
// longer latency.
void print_ratio(const WrkResult& ours, const WrkResult& nginx) {
    std::printf("%-30s %-12s %12.2f %10.2f %9.2f %9.2f\n", "", "ours/nginx", ratio(ours.per_second(), nginx.per_second()),
                ratio(ours.mib_per_second(), nginx.mib_per_second()), ratio(ours.p50_ms, nginx.p50_ms),
                ratio(ours.p99_ms, nginx.p99_ms));
}

void print_latency(const char* what, const Latency& l) {
    std::printf("%-42s %12zu %10.2f %9.2f %9.2f %9.2f\n", what, l.bytes, l.median_ms, l.p95_ms, l.min_ms, l.max_ms);
}

// GET /api/state: the snapshot against nginx sending the same bytes as a
// file, its memory, and its cost over libraries of several sizes.

struct StateOptions {
    // Track counts of the libraries measured in turn.
    std::vector<int> sizes{100, 1000, 5000};
    // Clients that ask for the state and never read it, per library; 0 for none.
    int still_clients = 40;
    bool only = false;  // the /api/state figures alone
    // Aligned builds tracks as alignment leaves them; --plain-tracks switches to plain ones, which
    // skips the complete-proposal check in measure_state.
    bench::TrackShape shape = bench::TrackShape::aligned;
};

// Takes "--state-sizes=a,b,c", "--state-only" and "--plain-tracks" out of the arguments and
// leaves the rest to parse_options.
StateOptions take_state_options(int& argc, char** argv) {
    StateOptions s;
    // Index where the next kept argument goes; argv[0] stays in place.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--state-only") {
            s.only = true;
        } else if (arg.starts_with("--still-clients=")) {
            // The value starts after the 16 characters of "--still-clients="; a value that is not
            // a number, or is negative, becomes 0, which turns the still clients off.
            s.still_clients = std::max(0, std::atoi(arg.c_str() + 16));
        } else if (arg == "--plain-tracks") {
            s.shape = bench::TrackShape::plain;
        } else if (arg.starts_with("--state-sizes=")) {
            // A given list replaces the defaults; an empty list leaves no sizes, so no scaling run
            // happens.
            s.sizes.clear();
            // Skips the 14 characters of "--state-sizes=".
            std::stringstream list(arg.substr(14));
            for (std::string item; std::getline(list, item, ',');) {
                const int n = std::atoi(item.c_str());
                // A zero, negative or non-numeric entry, including an empty one between two
                // commas, ends the program with status 2.
                if (n <= 0) {
                    std::fprintf(stderr, "server_bench: --state-sizes takes positive track counts\n");
                    std::exit(2);
                }
                s.sizes.push_back(n);
            }
        } else {
            // Other arguments move down over the removed ones, keeping their order.
            argv[kept++] = argv[i];
        }
    }
    // argc shrinks to the kept count, so parse_options sees only its own flags.
    argc = kept;
    return s;
}

// Sets the peak back to what is resident now (Linux 4.0 and later).
bool reset_peak(int pid) {
    std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
    clear << "5";
    clear.flush();
    // False when the file could not be opened or written; VmHWM then still holds the peak since
    // the process started, and the report says so.
    return static_cast<bool>(clear);
}

// Times of `requests` sequential GETs of `url` by curl, on the one
// connection curl keeps for the URLs of one command line, after 5 unmeasured
// ones: each transfer's own time_total, so curl's start is not counted.
Samples curl_samples(const fs::path& curl, const std::string& url, int requests) {
    // The first five transfers on the connection are read and dropped.
    constexpr int kWarm = 5;
    // For each transfer curl prints the bytes downloaded, its total time in seconds and the
    // connections it opened; --fail turns an HTTP error into a failing exit.
    std::vector<std::string> args{"-s", "-S", "--fail", "-w", "%{size_download} %{time_total} %{num_connects}\n"};
    for (int i = 0; i < kWarm + requests; ++i) {
        // One -o /dev/null per URL, so every repetition's body is discarded and each transfer gets
        // its own output line.
        args.insert(args.end(), {"-o", "/dev/null", url});
    }
    BackendProcess run(curl, args, {});
    Samples out;
    int connects = 0;
    for (int i = 0; i < kWarm + requests; ++i) {
        // A line that does not come within 120 s, or that does not parse, stops the reading, and
        // the count check below then throws.
        const auto line = run.read_line(std::chrono::seconds(120));
        if (!line) break;
        std::istringstream fields(*line);
        double size = 0, seconds = 0;
        int connected = 0;
        if (!(fields >> size >> seconds >> connected)) break;
        if (i < kWarm) continue;
        // Each measured line overwrites the size, so the last transfer's size is kept.
        out.bytes = static_cast<std::size_t>(size);
        // num_connects is 0 for a transfer that reused the open connection, so any nonzero total
        // means a measured transfer paid for a new one.
        connects += connected;
        // time_total is in seconds: 0.0123 becomes 12.3 ms.
        out.ms.push_back(seconds * 1000);
    }
    const auto code = run.wait_exit(std::chrono::seconds(30));
    // A nonzero exit, or fewer measured lines than asked, fails the run with curl's error output.
    if (code != 0 || out.ms.size() != static_cast<std::size_t>(requests)) {
        throw std::runtime_error("curl failed on " + url + ": " + run.stderr_text());
    }
    // New connections only warn; their times stay in the samples.
    if (connects != 0) std::fprintf(stderr, "server_bench: curl opened %d new connections on %s\n", connects, url.c_str());
    return out;
}

// Figures for one library size: our latency and nginx's for the same bytes, curl's where curl
// exists, backend memory around the run, the flag counts from the answer, and the still-client
// rows.
struct StateRun {
    int tracks = 0;
    int requests = 0;
    // nginx_kept is nginx read with its bodies kept, for comparison with discarding them.
    Latency ours, nginx, nginx_kept;
    std::optional<Latency> curl_ours, curl_nginx;
    long rss_before_kb = 0, peak_kb = 0, rss_after_kb = 0;
    bool peak_reset = false;
    int listed = 0, complete = 0, playable = 0;
    // Clients that never read (GET answers, then viewers): resident memory
    // and the library's open files when idle, while they wait, and after
    // they have gone.
    struct Still {
        const char* kind;
        int clients = 0;
        // Indexes 0, 1 and 2: before the clients connect, while they hold their answers unread,
        // and two seconds after they close.
        long kb[3] = {0, 0, 0};
        std::size_t files[3] = {0, 0, 0};
    };
    std::vector<Still> still;

    // Answer size in MiB, taken from the warm-up answers' size.
    double answer_mib() const { return ours.bytes / 1048576.0; }
    // Peak resident bytes over the answer's bytes: a 200 MiB peak for a 20 MiB answer gives 10.
    double peak_ratio() const { return peak_kb * 1024.0 / static_cast<double>(ours.bytes); }
    // Only the rise over the run: 120 MiB before and a 200 MiB peak for a 20 MiB answer give 4.
    double growth_ratio() const { return (peak_kb - rss_before_kb) * 1024.0 / static_cast<double>(ours.bytes); }
};

// How many summaries of the answer carry each flag set: with tracks as
// alignment leaves them, the flags must have parsed lyrics and checked cues.
void count_flags(StateRun& run, const std::string& answer) {
    const auto state = parse_json(answer);
    // An answer that is not an object with a tracks array throws before any count.
    if (!state || !state->is_object() || !state->contains("tracks") || !(*state)["tracks"].is_array()) {
        throw std::runtime_error("GET /api/state did not answer a state with tracks");
    }
    for (const auto& track : (*state)["tracks"]) {
        ++run.listed;
        // A missing flag counts as false.
        run.complete += track.value("completeProposal", false) ? 1 : 0;
        run.playable += track.value("canPlay", false) ? 1 : 0;
    }
}

// Sequential GET /api/state on a running backend, its peak memory over that
// run, then the same bytes from nginx as a file in its root; curl reads both
// the same number of times.
StateRun measure_state(int tracks, std::uint16_t port, int pid, const Nginx& nginx, const fs::path& root, int requests,
                       const std::optional<fs::path>& curl, bench::TrackShape shape) {
    StateRun run;
    run.tracks = tracks;
    run.requests = requests;
    // Resident memory before the peak is reset, printed as the run's starting point.
    run.rss_before_kb = status_kb(pid, "VmRSS");
    // Resetting just before the timed requests lets VmHWM afterwards describe this run alone.
    run.peak_reset = reset_peak(pid);
    run.ours = sequential_latency(port, "/api/state", requests);
    // Read right after our requests, before the extra read and the file write below.
    run.peak_kb = status_kb(pid, "VmHWM");
    run.rss_after_kb = status_kb(pid, "VmRSS");
    const std::string name = "state-" + std::to_string(tracks) + ".json";
    {
        // A fresh GET whose body is written into nginx's root under a name for each size, so nginx
        // serves the same bytes; the same body gives the flag counts.
        KeepAliveClient client(port);
        client.get("/api/state");
        write_file(root / name, client.last_body());
        count_flags(run, client.last_body());
    }
    // Every track built must appear in the answer.
    if (run.listed != tracks) {
        throw std::runtime_error("GET /api/state listed " + std::to_string(run.listed) + " of " +
                                 std::to_string(tracks) + " tracks");
    }
    // Only aligned libraries must hold a complete proposal; plain ones skip this check.
    if (shape == bench::TrackShape::aligned && run.complete == 0) {
        throw std::runtime_error("no track of the library is a complete proposal: the flags did no work");
    }
    // Rounds in turn, so a change in the machine's load falls on every reader alike.
    const std::string nginx_path = "/" + name;
    const auto url = [](std::uint16_t p, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(p) + path;
    };
    constexpr int kRounds = 4;
    Samples nginx_ours, nginx_kept, curl_nginx, curl_ours;
    for (int round = 0; round < kRounds; ++round) {
        // Requests are split over four rounds with the remainder going to the first ones: 10
        // requests give 3, 3, 2, 2, and 3 give 1, 1, 1, 0, the empty round being skipped.
        const int part = requests / kRounds + (round < requests % kRounds ? 1 : 0);
        if (part == 0) continue;
        nginx_ours.add(sequential_samples(nginx.port(), nginx_path, part));
        if (curl) curl_nginx.add(curl_samples(*curl, url(nginx.port(), nginx_path), part));
        nginx_kept.add(sequential_samples(nginx.port(), nginx_path, part, true));
        if (curl) curl_ours.add(curl_samples(*curl, url(port, "/api/state"), part));
    }
    run.nginx = nginx_ours.latency();
    run.nginx_kept = nginx_kept.latency();
    // The sizes must agree; the bytes themselves are the ones written from our answer.
    if (run.nginx.bytes != run.ours.bytes) throw std::runtime_error("nginx sent another size than the backend");
    if (curl) {
        run.curl_nginx = curl_nginx.latency();
        run.curl_ours = curl_ours.latency();
        // Curl's sizes must agree with our client's as well.
        if (run.curl_nginx->bytes != run.ours.bytes || run.curl_ours->bytes != run.ours.bytes) {
            throw std::runtime_error("curl read another size than our client");
        }
    }
    return run;
}

// The library's files the process holds open.
std::size_t library_files(int pid) {
    std::size_t count = 0;
    std::error_code ec;
    // If the fd folder cannot be opened the iterator is empty and the count is 0.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_error;
        // A link that cannot be read gives an empty path, which is not counted; names that begin
        // with ra-vo.sqlite and carry a suffix count too.
        if (fs::read_symlink(entry.path(), link_error).filename().string().starts_with("ra-vo.sqlite")) ++count;
    }
    return count;
}

// `clients` connections that each ask for the state (a GET, or a viewer's
// first message) and read nothing of it, held until every answer has begun,
// then closed.
void measure_still_clients(StateRun& run, std::uint16_t port, int pid, int clients, bool viewers) {
    StateRun::Still still{viewers ? "viewers" : "GET /api/state clients", clients};
    // Figures with no still client connected.
    still.kb[0] = status_kb(pid, "VmRSS");
    still.files[0] = library_files(pid);
    const std::string host = "127.0.0.1:" + std::to_string(port);
    // Viewers send a WebSocket upgrade and GET clients a plain request, both over HTTP/1.1 so the
    // connection stays open after the answer.
    const std::string request =
        viewers ? "GET /ws HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
                : "GET /api/state HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
    std::vector<int> sockets;
    for (int i = 0; i < clients; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A 4 KiB receive buffer, set before connect, keeps the window small, so little of each
        // answer can leave the server while nobody reads.
        const int window = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("a still client could not send its request");
        }
        if (viewers) {
            // Only the handshake's answer: the state after it stays unread.
            std::string head;
            // Bytes are read one at a time, so nothing after the blank line that ends the
            // handshake is taken off the socket.
            char c;
            while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
            // Only a 101 answer means the viewer was upgraded.
            if (!head.starts_with("HTTP/1.1 101")) throw std::runtime_error("a viewer was not upgraded");
        }
        sockets.push_back(fd);
    }
    // True once every socket has at least one byte waiting; MSG_PEEK leaves it there and
    // MSG_DONTWAIT keeps a silent socket from blocking.
    const auto begun = [&] {
        char byte;
        for (const int fd : sockets) {
            if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 1) return false;
        }
        return true;
    };
    // Polled every 20 ms for up to 30 s before giving up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!begun()) {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("still clients got no answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A further second passes before the waiting figures are read.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    still.kb[1] = status_kb(pid, "VmRSS");
    still.files[1] = library_files(pid);
    // Closing with answers unread ends every client at once; the two-second pause gives the server
    // time to drop them before the last reading.
    for (const int fd : sockets) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    still.kb[2] = status_kb(pid, "VmRSS");
    still.files[2] = library_files(pid);
    run.still.push_back(still);
}

void print_state_run(const StateRun& r, int rows, const char* shape) {
    std::printf("GET /api/state, %d %s tracks x %d lyric rows: %d sequential requests on one keep-alive connection\n",
                r.tracks, shape, rows, r.requests);
    std::printf("summaries: %d listed, completeProposal on %d, canPlay on %d\n", r.listed, r.complete, r.playable);
    std::printf("%-42s %12s %10s %9s %9s %9s\n", "", "answer B", "median ms", "p95 ms", "min ms", "max ms");
    print_latency("ours GET /api/state, our client", r.ours);
    print_latency("nginx, the same bytes as a file, our client", r.nginx);
    print_latency("  the same, our client keeping each body", r.nginx_kept);
    if (r.curl_ours) print_latency("ours GET /api/state, curl", *r.curl_ours);
    if (r.curl_nginx) print_latency("nginx, the same bytes as a file, curl", *r.curl_nginx);
    // Above 1 means our backend's median is the longer one.
    std::printf("ours/nginx median: %.2f x with our client", ratio(r.ours.median_ms, r.nginx.median_ms));
    if (r.curl_ours && r.curl_nginx) {
        std::printf(", %.2f x with curl", ratio(r.curl_ours->median_ms, r.curl_nginx->median_ms));
    }
    std::printf("\n");
    if (r.curl_nginx) {
        // nginx's median with our client over curl's for the same file; above 1.1 the line flags
        // our client as the slower reader.
        const double client_ratio = ratio(r.nginx.median_ms, r.curl_nginx->median_ms);
        std::printf("reading nginx's file: our client %.2f ms (%.0f MiB/s), curl %.2f ms: our client takes %.2f x "
                    "curl's time%s\n",
                    r.nginx.median_ms, r.answer_mib() / (r.nginx.median_ms / 1000), r.curl_nginx->median_ms,
                    client_ratio, client_ratio > 1.1 ? " -- THE CLIENT IS SLOWER THAN CURL" : "");
    }
    // When peak_reset is false the line adds that VmHWM covers the time since the process started.
    std::printf("backend memory over the run: peak resident %.1f MiB (%.1f MiB before it, %.1f MiB after%s); "
                "answer %.1f MiB; peak %.2f x the answer, growth %.2f x the answer\n\n",
                r.peak_kb / 1024.0, r.rss_before_kb / 1024.0, r.rss_after_kb / 1024.0,
                r.peak_reset ? "" : "; peak since start", r.answer_mib(), r.peak_ratio(), r.growth_ratio());
    // Memory rises are shown as multiples of the answer: a 40,960 kB rise with a 1,024 kB answer
    // prints +40.00.
    const double answer_kb = static_cast<double>(r.ours.bytes) / 1024.0;
    for (const auto& still : r.still) {
        std::printf("%d %s that never read: resident %.1f MiB idle, %.1f MiB while they wait (+%.2f answers), "
                    "%.1f MiB after they go (+%.2f answers); library files open %zu idle, %zu while they wait, %zu "
                    "after\n",
                    still.clients, still.kind, still.kb[0] / 1024.0, still.kb[1] / 1024.0,
                    (still.kb[1] - still.kb[0]) / answer_kb, still.kb[2] / 1024.0, (still.kb[2] - still.kb[0]) / answer_kb,
                    still.files[0], still.files[1], still.files[2]);
    }
    if (!r.still.empty()) std::printf("\n");
}

const char* shape_name(bench::TrackShape shape) { return shape == bench::TrackShape::aligned ? "aligned" : "plain"; }

// The same run over libraries of each size, each in a backend of its own
// beside the same nginx; `known` stands in for its own size. Larger
// libraries take fewer requests.
std::vector<StateRun> state_scaling(const Options& o, const StateOptions& s, const Nginx& nginx, const fs::path& root,
                                    const StateRun* known, const std::optional<fs::path>& curl) {
    std::vector<StateRun> runs;
    for (const int tracks : s.sizes) {
        // The run already measured at this size is reused instead of building a new library;
        // measure_state adds no still-client rows, so that size has none.
        if (known && known->tracks == tracks) {
            runs.push_back(*known);
            continue;
        }
        // Each size gets its own home folder and backend, scoped to this iteration.
        TempDir home;
        bench::build_library(home / "library", tracks, o.rows, {}, s.shape);
        RunningBackend backend({{"VELDRA_HOME", home.path().string()}});
        // Fewer requests for larger libraries, kept between 10 and --requests: with 100 requests,
        // 1000 tracks give 100, 5000 give 20, 100 give 100 after capping, and 20000 give 10 after
        // the floor.
        const int requests = std::clamp(o.requests * 1000 / tracks, 10, o.requests);
        runs.push_back(
            measure_state(tracks, backend.port, backend.process->pid(), nginx, root, requests, curl, s.shape));
        // Still clients are measured only when --still-clients is above 0.
        if (s.still_clients > 0) {
            // GET clients first, then viewers, each starting from the memory the previous row
            // left.
            for (const bool viewers : {false, true}) {
                measure_still_clients(runs.back(), backend.port, backend.process->pid(), s.still_clients, viewers);
            }
        }
    }
    return runs;
}

void print_state_scaling(const std::vector<StateRun>& runs, int rows, const char* shape) {
    if (runs.empty()) return;
    std::printf("GET /api/state by library size (%s tracks, %d lyric rows a track; medians of sequential requests)\n",
                shape, rows);
    std::printf("%7s %8s %6s %9s %9s %8s %10s %10s %9s %9s %8s %9s %9s\n", "tracks", "ans MiB", "reqs", "ours ms",
                "nginx ms", "ours/ngx", "ours us/tr", "ngx us/tr", "curl ours", "curl ngx", "curl o/n", "cli/curl",
                "peak MiB");
    for (const auto& r : runs) {
        // A missing curl figure shows as 0, and ratio turns a zero denominator into 0.
        const double curl_ours = r.curl_ours ? r.curl_ours->median_ms : 0;
        const double curl_nginx = r.curl_nginx ? r.curl_nginx->median_ms : 0;
        // Microseconds a track are the median ms times 1000 over the track count: 50 ms over 1000
        // tracks prints 50.0.
        std::printf("%7d %8.1f %6d %9.2f %9.2f %8.2f %10.1f %10.1f %9.2f %9.2f %8.2f %9.2f %9.1f\n", r.tracks,
                    r.answer_mib(), r.requests, r.ours.median_ms, r.nginx.median_ms,
                    ratio(r.ours.median_ms, r.nginx.median_ms), r.ours.median_ms * 1000 / r.tracks,
                    r.nginx.median_ms * 1000 / r.tracks, curl_ours, curl_nginx, ratio(curl_ours, curl_nginx),
                    ratio(r.nginx.median_ms, curl_nginx), r.peak_kb / 1024.0);
    }
    std::printf("(linear: the same microseconds a track at every size; cli/curl: our client's time over curl's for "
                "nginx's file, at most about 1 when the client is not the limit)\n");
}

// Only the /api/state figures: a nginx over a folder of its own.
int run_state_only(const Options& o, const StateOptions& s) {
    const auto nginx_program = find_program("nginx");
    if (!nginx_program) {
        std::fprintf(stderr, "server_bench needs nginx: scripts/deps.sh --bench installs it\n");
        return 1;
    }
    const auto curl = find_program("curl");
    // curl is optional; without it the curl rows are left out.
    if (!curl) std::fprintf(stderr, "server_bench: no curl on PATH, so no curl figures\n");
    TempDir root;
    // This nginx serves only the state files written into a fresh temporary folder.
    Nginx nginx(*nginx_program, root.path(), o.nginx_workers);
    std::vector<StateRun> runs;
    for (const int tracks : s.sizes) {
        // Each size goes through state_scaling alone so its detail is printed as soon as it is
        // measured, not after every size.
        StateOptions one = s;
        one.sizes = {tracks};
        // No known run is passed, so every size builds its own library.
        runs.push_back(state_scaling(o, one, nginx, root.path(), nullptr, curl).front());
        print_state_run(runs.back(), o.rows, shape_name(s.shape));
    }
    print_state_scaling(runs, o.rows, shape_name(s.shape));
    return 0;
}

int run(const Options& o, const StateOptions& state_options) {
    const auto wrk = find_program("wrk");
    const auto nginx_program = find_program("nginx");
    if (!wrk || !nginx_program) {
        std::fprintf(stderr, "server_bench needs wrk and nginx: scripts/deps.sh --bench installs them\n");
        return 1;
    }

    // The files both servers hand out.
    TempDir files;
    const std::string small = small_file_text();
    const std::string media = random_bytes(kMediaSize);
    write_file(files / "app.js", small);
    write_file(files / "song.mp3", media);

    TempDir home;
    const std::string media_id = bench::bench_track_id(0);
    // Only track 0 gets the media file and the approved flag, so that track's /media serves the
    // same file nginx serves as song.mp3.
    bench::build_library(
        home / "library", o.tracks, o.rows,
        [&](int n, Json& track) {
            if (n != 0) return;
            track["media"] = (files / "song.mp3").string();
            track["approved"] = true;
        },
        state_options.shape);
    RunningBackend backend({{"VELDRA_HOME", home.path().string()}});
    // Static files are looked up per request, and a file the manifest does
    // not list is no change to the shipped folder.
    fs::copy_file(files / "app.js", backend.app.root() / "resources" / "dist" / "app.js");
    Nginx nginx(*nginx_program, files.path(), o.nginx_workers);

    // Both servers must return identical bytes before any timing.
    check_same_bytes(backend.port, "backend", "/app.js", "/media/" + media_id, small, media);
    check_same_bytes(nginx.port(), "nginx", "/app.js", "/song.mp3", small, media);

    TempDir scripts;
    write_file(scripts / "report.lua", kWrkReportLua);
    // The range script is built from the file size and the span.
    write_file(scripts / "range.lua", bench::wrk_range_lua(kMediaSize, kSpan));
    const auto url = [](std::uint16_t port, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    };

    std::printf("server_bench: wrk up to %d threads, %d s per run; backend %d I/O threads, nginx %d workers "
                "(sendfile on)\n",
                o.threads, o.seconds, kBackendThreads, o.nginx_workers);
    std::printf("files: app.js %zu B, song.mp3 %llu MiB of random bytes; ranges of 1 MiB at random offsets\n\n",
                small.size(), static_cast<unsigned long long>(kMediaSize >> 20));

    // One client alone shows each answer's latency; many show throughput.
    double small_ratio_min = 1e9, range_ratio_min = 1e9;
    // One connection first, then --connections.
    for (const int connections : {1, o.connections}) {
        Options at = o;
        at.connections = connections;
        // wrk is given no more threads than connections.
        at.threads = std::min(o.threads, connections);
        const auto measure = [&](const char* script, const std::string& target) {
            return run_wrk(*wrk, at.threads, at.connections, at.seconds, scripts / script, target);
        };
        const auto small_ours = measure("report.lua", url(backend.port, "/app.js"));
        const auto small_nginx = measure("report.lua", url(nginx.port(), "/app.js"));
        const auto range_ours = measure("range.lua", url(backend.port, "/media/" + media_id));
        const auto range_nginx = measure("range.lua", url(nginx.port(), "/song.mp3"));

        std::printf("wrk %d threads, %d connections\n", at.threads, connections);
        std::printf("%-30s %-12s %12s %10s %9s %9s %7s\n", "test", "server", "requests/s", "MiB/s", "p50 ms", "p99 ms",
                    "errors");
        print_row("GET /app.js (4 KiB)", "ours", small_ours);
        print_row("", "nginx", small_nginx);
        print_ratio(small_ours, small_nginx);
        print_row("1 MiB Range of 16 MiB media", "ours", range_ours);
        print_row("", "nginx", range_nginx);
        print_ratio(range_ours, range_nginx);
        std::printf("\n");
        // The smaller ratio of the two connection counts is kept for the final summary.
        small_ratio_min = std::min(small_ratio_min, ratio(small_ours.per_second(), small_nginx.per_second()));
        range_ratio_min = std::min(range_ratio_min, ratio(range_ours.mib_per_second(), range_nginx.mib_per_second()));
    }
    std::printf("(MiB/s counts what wrk read: bodies and headers)\n\n");

    // The snapshot answer, and the same bytes from nginx as a plain file:
    // what building it costs beyond moving it.
    const auto curl = find_program("curl");
    if (!curl) std::fprintf(stderr, "server_bench: no curl on PATH, so no curl figures\n");
    const char* shape = shape_name(state_options.shape);
    // The main backend's library is measured at --tracks, with nginx serving from the files
    // folder.
    const StateRun state = measure_state(o.tracks, backend.port, backend.process->pid(), nginx, files.path(),
                                         o.requests, curl, state_options.shape);
    print_state_run(state, o.rows, shape);
    // The main run is passed as known, so its size is not built again.
    print_state_scaling(state_scaling(o, state_options, nginx, files.path(), &state, curl), o.rows, shape);
    std::printf("\nratios ours/nginx, the lower of 1 and %d connections: small file %.2f x requests/s; "
                "1 MiB ranges %.2f x MiB/s; /api/state median %.1f x the time nginx takes to send the same bytes\n",
                o.connections, small_ratio_min, range_ratio_min, ratio(state.ours.median_ms, state.nginx.median_ms));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // State flags come out of argv first, so parse_options sees only its own flags.
    const StateOptions state_options = take_state_options(argc, argv);
    const Options options = parse_options(argc, argv);
    return bench::run_reporting("server_bench", [&] {
        // --state-only skips wrk and the file comparisons and needs only nginx.
        if (state_options.only) return run_state_only(options, state_options);
        return run(options, state_options);
    });
}
