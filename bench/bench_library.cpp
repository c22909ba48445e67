/*
 * Shared pieces for the benches. They write synthetic track libraries straight into the library
 * store and read a process's memory and CPU figures from /proc. They also keep latency samples
 * with nearest-rank percentiles, and supply a keep-alive HTTP/1.1 client on a raw socket, a
 * WebSocket message counter, wrk runs with a Lua reporting hook and an nginx serving a folder on
 * loopback. The load loops run_reads and run_ranges each hold one KeepAliveClient, reconnect after
 * any exception and file each outcome into a Samples, which print_samples turns into a row.
 * KeepAliveClient keeps one buffer through which read_head, take_line and the body readers move
 * in_begin_ and in_end_, and request picks per answer which body reader runs and whether the
 * socket closes.
 */
#include "bench_library.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <pwd.h>
#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "e2e/harness/page_probe.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

#include "backend/store/library.hpp"

namespace veldra::bench {

// An id shaped like a UUID, 8-4-4-4-12 hex digits. Its first and last groups come from n, so each
// n gives a different id, and the last group is n written in hex.
std::string bench_track_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-1c2d-4e5f-8a9b-%012x", 0x5eed0000 + n, n);
    return id;
}

namespace {

// A track with `rows` lyric lines, each present both as a lyric row and as a cue with the same id,
// text and time. Times start at 12.5 s and step by 3.217 s, so row 2 sits at 18.934 s. Every third
// row, starting with row 0, is marked reviewed, and the artist repeats every 50 tracks.
Json plain_track(int n, int rows) {
    const std::string id = bench_track_id(n);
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
            {"media", "/library/uploads/" + id + ".mp3"},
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

// 64 hex digits that differ by track and by what they stand for.
std::string fake_sha256(int n, int salt) {
    // Four 64-bit draws printed as 16 hex digits each make 64 digits. The seed mixes n with salt,
    // so the two salts of one track give different strings.
    std::mt19937_64 random(static_cast<std::uint64_t>(n) * 7919 + static_cast<std::uint64_t>(salt));
    std::string hex;
    char word[17];
    for (int i = 0; i < 4; ++i) {
        std::snprintf(word, sizeof word, "%016llx", static_cast<unsigned long long>(random()));
        hex += word;
    }
    return hex;
}

// Milliseconds as seconds with at most three decimals, as engines write them.
double seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000.0; }

// What the reference engine's result, merged over the reviewer's earlier
// marks, leaves on a track (see the reference step of the job pipeline).
Json aligned_track(int n, int rows) {
    // Each row carries its time in three forms: lrc_ms is the pasted time, engine_ms is the
    // engine's, and a locked row's cue goes back to lrc_ms.
    const std::string id = bench_track_id(n);
    const std::string engine = "video-reference-v4";
    const std::string folder = "/home/bench/.local/share/veldra/library/songs/" + id;
    // Tracks are created a minute apart.
    const std::int64_t created = 1765700000000 + std::int64_t{n} * 60000;
    const std::int64_t step_ms = 3217;
    // Leaves room for every row plus 12.5 s before and 20 s after: 10 rows give 64670 ms, which
    // `seconds` turns into 64.67.
    const std::int64_t duration_ms = 12500 + rows * step_ms + 20000;
    // Every fourth track ends on a caption seen but never sung: still pending.
    const bool ends_pending = n % 4 == 3;

    std::string lrc;
    Json cues = Json::array();
    Json proposal = Json::array();
    Json review = Json::array();
    char tag[32];
    for (int r = 0; r < rows; ++r) {
        const std::string row_id = std::to_string(r + 1);
        const std::string text = (r % 2 ? "Em về ngang qua phố cũ, dòng " : "Gió đưa cành trúc la đà, câu ") +
                                 std::to_string(r + 1) + " bài " + std::to_string(n);
        const std::int64_t lrc_ms = 12500 + r * step_ms;
        // Formats an LRC tag as minutes, seconds and hundredths: the 15717 ms of row 1 gives
        // [00:15.71].
        std::snprintf(tag, sizeof tag, "[%02lld:%02lld.%02lld]", static_cast<long long>(lrc_ms / 60000),
                      static_cast<long long>(lrc_ms / 1000 % 60), static_cast<long long>(lrc_ms % 1000 / 10));
        lrc += tag + text + "\n";

        // The engine's time lies near the pasted one, within half a step.
        const std::int64_t engine_ms = lrc_ms + (n * 37 + r * 11) % 240 - 120;
        const bool pending = ends_pending && r == rows - 1;
        // Rows 0, 7, 14 and so on stand for the reviewer's earlier fixes, unless the row is the
        // pending last one.
        const bool locked = !pending && r % 7 == 0;
        // The offset runs from -120 to 119 ms. For track 1, row 1 it is 48 - 120 = -72, which
        // gives 15645 ms, or 15.645 s. A pending row has no proposed time.
        Json proposed = pending ? Json(nullptr) : Json(seconds(engine_ms));

        // The engine's own row, under its snake_case names. A pending row gets an appearance time
        // 300 ms before its engine time; the others get null.
        Json engine_row{{"index", r},
                        {"text", text},
                        {"proposed_time", proposed},
                        {"state", pending ? "pending" : "present"},
                        {"status", pending ? "unmatched" : "matched"},
                        {"reason", pending ? "caption_visibility_without_activation" : "matched"},
                        {"timing_tier", pending ? "appearance_only" : "estimated"},
                        {"appearance_time", pending ? Json(seconds(engine_ms - 300)) : Json(nullptr)}};
        review.push_back(std::move(engine_row));

        Json cue{{"id", row_id},
                 {"text", text},
                 {"time", proposed},
                 {"state", pending ? "pending" : "present"},
                 {"reviewed", false},
                 {"reason", pending ? "caption_visibility_without_activation" : "matched"},
                 {"engine", engine},
                 {"timingTier", pending ? "appearance_only" : "estimated"}};
        if (pending) cue["appearanceTime"] = seconds(engine_ms - 300);
        // proposalCues takes the cue before the locked edits, so it keeps the engine's time while
        // cues shows the reviewer's.
        proposal.push_back(cue);
        if (locked) {
            // A row the reviewer fixed before this run goes back as they left it.
            cue["time"] = seconds(lrc_ms);
            cue["reviewed"] = true;
            cue["timingTier"] = "human_reviewed";
            cue["reason"] = "";
        }
        cues.push_back(std::move(cue));
    }

    return {{"id", id},
            {"title", "Bài hát số " + std::to_string(n)},
            {"artist", "Ca sĩ " + std::to_string(n % 50)},
            {"media", folder + "/media.mp4"},
            {"youtube", "https://youtu.be/bench" + std::to_string(100000 + n)},
            {"reference", nullptr},
            {"originalLrc", lrc},
            {"cues", cues},
            {"proposalCues", proposal},
            {"review", review},
            {"duration", seconds(duration_ms)},
            {"approved", false},
            {"status", "review"},
            {"alignmentMode", "video"},
            {"language", "vi"},
            {"languageSelection", "text_hint"},
            {"alignmentRevision", 1 + n % 3},
            {"referenceIdentity", {{"audio_sha256", fake_sha256(n, 1)}, {"lrc_sha256", fake_sha256(n, 2)}}},
            {"referenceReport",
             {{"outputDir", folder + "/reference/run-" + std::to_string(1 + n % 3)},
              {"seconds", 38.25},
              {"preparationSeconds", 4.5},
              {"alignmentSeconds", 31.75},
              {"gpuPreparation", false},
              {"alignmentDevice", "cpu"},
              {"engine", "video-reference-v4-format"},
              {"resultReused", false}}},
            {"createdAt", created},
            {"jobQueuedOrder", n},
            {"workflowProgress", nullptr},
            {"workflowTiming",
             {{"queuedAt", created + 1000},
              {"startedAt", created + 1500},
              {"queueSeconds", 0.5},
              {"downloadSeconds", 6.25},
              {"alignmentSeconds", 39.5},
              {"mediaReused", false},
              {"resultReused", false},
              {"completedAt", created + 48000},
              {"outcome", "completed"},
              {"totalSeconds", 47.0},
              {"processingSeconds", 46.5},
              {"elapsedWithin30Seconds", false},
              {"within30Seconds", false}}}};
}

}  // namespace

// TrackShape::aligned picks the reviewed video track; any other shape gives the plain lyrics
// track.
Json make_track(int n, int rows, TrackShape shape) {
    return shape == TrackShape::aligned ? aligned_track(n, rows) : plain_track(n, rows);
}

// Creates the folder if needed, opens the store and writes every track in one immediate
// transaction. `adjust`, when given, edits track n after it is made and before it is stored, and
// each track is also queued.
void build_library(const std::filesystem::path& library, int tracks, int rows,
                   const std::function<void(int n, Json& track)>& adjust, TrackShape shape) {
    std::filesystem::create_directories(library);
    auto db = open_library_store(library);
    if (!db) throw std::runtime_error(db.error().message);
    // What save_track writes for a new track, with the library place given:
    // save_track finds it as the largest place so far, which reads every
    // row stored before and makes a large library take minutes to build.
    auto ok = with_immediate_transaction(*db, [&]() -> Status {
        for (int n = 0; n < tracks; ++n) {
            Json track = make_track(n, rows, shape);
            if (adjust) adjust(n, track);
            const std::string id = track["id"].get<std::string>();
            // The position is given outright as n, so tracks keep the order they were made in.
            VD_TRY(db->execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                               {id, canonical_json(track), static_cast<std::int64_t>(n)}));
            VD_TRY(add_to_queue(*db, id));
        }
        return {};
    });
    // A failure in any insert or queue call leaves the loop through VD_TRY and comes out here as
    // an exception.
    if (!ok) throw std::runtime_error(ok.error().message);
}

// The bytes for a given size are always the same, from a fixed seed. Only whole 8-byte words are
// copied in, so any bytes past the last whole word stay zero: a size of 10 gives eight random
// bytes and two zeros.
std::string random_bytes(std::size_t size) {
    std::mt19937_64 random(20261214);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

// Reads one line such as "VmRSS:  1234 kB" from /proc/<pid>/status; atol skips the spaces and
// stops at the unit, giving 1234. A missing field or a vanished process gives 0.
long status_kb(int pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    }
    return 0;
}

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// Starts a backend whose home holds `media` as bench-media.mp3 and a library of `tracks` tracks;
// only track 0 plays that file and is marked approved.
std::unique_ptr<test::RunningBackend> start_library_backend(int tracks, int rows, const std::string& media) {
    return std::make_unique<test::RunningBackend>(test::EnvChanges{}, [&](const std::filesystem::path& home) {
        test::write_file(home / "bench-media.mp3", media);
        build_library(home / "library", tracks, rows, [&](int n, Json& track) {
            if (n != 0) return;
            track["media"] = (home / "bench-media.mp3").string();
            track["approved"] = true;
        });
    });
}

// User plus system CPU time of a process: the clock ticks in /proc/<pid>/stat divided by the ticks
// per second.
double cpu_seconds(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it do not.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
    // close + 2 skips the ") " that ends the command name, so reading starts at field 3, the
    // state.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields 3..13, then utime and stime.
    for (int i = 3; i <= 13; ++i) fields >> field;
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The 1, 5 and 15 minute load averages as /proc/loadavg shows them, joined for printing.
std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Nearest rank: the value at position ceil(q*n), counting from 1. For q = 0.5 and four samples
// that is the second smallest, and for q = 0.99 and 100 samples the 99th. q = 0 gives the
// smallest, and no samples give 0. The vector is taken by value, so sorting leaves the caller's
// order alone.
double percentile(std::vector<double> ms, double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())));
    return ms[std::clamp<std::size_t>(rank, 1, ms.size()) - 1];
}

double max_of(const std::vector<double>& ms) { return ms.empty() ? 0 : *std::ranges::max_element(ms); }

// Merges another thread's samples: latencies are appended and failure counts are summed per key.
void Samples::add(const Samples& other) {
    ok_ms.insert(ok_ms.end(), other.ok_ms.begin(), other.ok_ms.end());
    for (const auto& [status, count] : other.failures) failures[status] += count;
}

int Samples::failed() const {
    int n = 0;
    for (const auto& [status, count] : failures) n += count;
    return n;
}

// Lists each failure key with its count, as in "3 x 503, 1 x connection lost". Key 0 stands for a
// lost connection, any other key is printed as a number, and no failures print "none".
std::string Samples::failure_text() const {
    std::string text;
    for (const auto& [status, count] : failures) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " +
                (status ? std::to_string(status) : std::string("connection lost"));
    }
    return text.empty() ? "none" : text;
}

// One row: successes, failures, then the p50, p99 and maximum of the successful latencies in
// milliseconds.
void print_samples(const char* what, const Samples& s) {
    std::printf("%-34s %8zu %8d %10.2f %10.2f %10.2f\n", what, s.ok_ms.size(), s.failed(), percentile(s.ok_ms, 0.5),
                percentile(s.ok_ms, 0.99), max_of(s.ok_ms));
}

// Issues GETs on one keep-alive connection until `stop` is set, either back to back or on a fixed
// schedule when `every` is given.
Samples run_reads(std::uint16_t port, const std::string& target, const std::atomic<bool>& stop,
                  std::optional<Clock::duration> every) {
    Samples out;
    std::unique_ptr<KeepAliveClient> client;
    auto due = Clock::now();
    while (!stop) {
        if (every) {
            due += *every;
            std::this_thread::sleep_until(due);
        }
        // On a schedule the latency is measured from when the request was due, so a request that
        // starts late because the one before ran long is charged the delay.
        const auto start = every ? due : Clock::now();
        try {
            if (!client) client = std::make_unique<KeepAliveClient>(port);
            const int status = client->request(http::verb::get, target);
            if (status == 200) {
                out.ok_ms.push_back(ms_since(start));
            } else {
                ++out.failures[status];
            }
        } catch (const std::exception&) {
            // An exception counts as a lost connection under key 0 and drops the client, so the
            // next pass connects anew.
            ++out.failures[0];
            client.reset();
        }
    }
    return out;
}

// The first process id in the runtime's yt-dlp.pids file, if that file holds a positive one.
std::optional<int> standin_pid(const std::filesystem::path& runtime) {
    std::ifstream in(runtime / "yt-dlp.pids");
    int pid = 0;
    if (in >> pid && pid > 0) return pid;
    return std::nullopt;
}

// Requests random kRangeSpan-byte ranges of `media` once per kRangeEvery, until `end` or until
// `stop`, when given, is set. Only a 206 whose body equals the same bytes of `media` counts as a
// success.
Samples run_ranges(std::uint16_t port, const std::string& target, const std::string& media, Clock::time_point end,
                   const std::atomic<bool>* stop) {
    if (media.size() < kRangeSpan) throw std::runtime_error("the media file is shorter than one range");
    Samples out;
    // A fixed seed, so every run asks for the same sequence of ranges.
    std::mt19937_64 random(7);
    // Offsets reach at most size - kRangeSpan, so every range lies inside the file.
    std::uniform_int_distribution<std::uint64_t> offsets(0, media.size() - kRangeSpan);
    std::unique_ptr<KeepAliveClient> client;
    for (auto at = Clock::now(); at < end && !(stop && *stop);) {
        std::this_thread::sleep_until(at);
        const std::uint64_t first = offsets(random);
        const std::string range = "bytes=" + std::to_string(first) + "-" + std::to_string(first + kRangeSpan - 1);
        const auto start = Clock::now();
        try {
            if (!client) client = std::make_unique<KeepAliveClient>(port);
            const int status = client->request(http::verb::get, target, {{"Range", range}});
            const double ms = ms_since(start);
            if (status == 206 && client->last_body().size() == kRangeSpan &&
                client->last_body().compare(0, kRangeSpan, media, first, kRangeSpan) == 0) {
                out.ok_ms.push_back(ms);
            } else {
                // A wrong body under 206 is counted apart from the statuses.
                ++out.failures[status == 206 ? -1 : status];
            }
        } catch (const std::exception&) {
            ++out.failures[0];
            client.reset();
        }
        // If a request ran past its slot, the next one starts now instead of the missed ones
        // firing in a burst.
        at = std::max(at + kRangeEvery, Clock::now());
    }
    return out;
}

// Connects and does the handshake synchronously, with an Origin header naming the same host, and
// allows messages up to 1 << 32 bytes. Once the first message has been checked, reads continue
// asynchronously on a thread of their own.
WsCounter::WsCounter(std::uint16_t port, const std::string& query) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator(
        [host](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
    ws_.read_message_max(std::uint64_t{1} << 32);
    ws_.handshake(host, query.empty() ? "/ws" : "/ws?" + query);
    // The snapshot every client gets on connecting; a check that what is
    // counted is the state.
    ws_.read(buffer_);
    const auto first = parse_json(beast::buffers_to_string(buffer_.data()));
    if (!first || !first->is_object() || first->value("type", "") != "state") {
        throw std::runtime_error("/ws did not open with a state message");
    }
    // The snapshot's size is kept apart from the counted bytes, and the buffer is emptied before
    // the first async read.
    first_bytes_ = buffer_.size();
    buffer_.consume(buffer_.size());
    read_next();
    thread_ = std::thread([this] { io_.run(); });
}

// Closing the socket on the io thread makes the pending read fail, which ends the read chain. With
// no work left, io_.run returns and join completes.
WsCounter::~WsCounter() {
    asio::post(io_, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    });
    thread_.join();
}

// The time of the last message, read under the mutex because the io thread writes it.
Clock::time_point WsCounter::last_at() {
    std::lock_guard lock(mutex_);
    return last_at_;
}

// Waits in 20 ms steps until no message has come for `quiet`, the stream has ended or `limit` has
// passed, whichever comes first.
void WsCounter::drain(std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ended_ && Clock::now() < deadline && Clock::now() - last_at() < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Each message adds its size to bytes_ and one to messages_, stamps last_at_ and queues the next
// read. Any error, including the close from the destructor, sets ended_ and stops the chain.
void WsCounter::read_next() {
    ws_.async_read(buffer_, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            ended_ = true;
            return;
        }
        bytes_ += buffer_.size();
        ++messages_;
        buffer_.consume(buffer_.size());
        {
            std::lock_guard lock(mutex_);
            last_at_ = Clock::now();
        }
        read_next();
    });
}

// The read buffer holds kReadSize bytes for the client's whole life, and the request text is
// reserved once and reused. Connecting here means a bad port fails at construction.
KeepAliveClient::KeepAliveClient(std::uint16_t port) : port_(port), in_(new char[kReadSize]) {
    request_text_.reserve(4096);
    connect();
}

KeepAliveClient::~KeepAliveClient() { close(); }

// TCP_NODELAY sends each small request at once instead of holding it back for more data. The
// buffer positions reset because bytes left from an earlier connection mean nothing on a new one.
void KeepAliveClient::connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is saved before close, which may change it.
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close();
        throw std::runtime_error("connect to 127.0.0.1:" + std::to_string(port_) + ": " + std::strerror(error));
    }
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    in_begin_ = in_end_ = 0;
}

// Calling this twice does nothing more. fd_ becomes -1, which request reads as the sign to
// reconnect.
void KeepAliveClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void KeepAliveClient::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE, so
        // the caller sees an exception.
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) throw std::runtime_error(std::string("send: ") + std::strerror(errno));
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Reads more bytes after those held and returns false at end of file. An empty buffer is reset to
// its start. A full one is compacted by moving the unread bytes down, and throws if nothing has
// been consumed yet, since a single line or header block then fills all kReadSize bytes.
bool KeepAliveClient::fill() {
    if (in_begin_ == in_end_) {
        in_begin_ = in_end_ = 0;
    } else if (in_end_ == kReadSize) {
        if (in_begin_ == 0) throw std::runtime_error("an answer line or header block over 1 MiB");
        std::memmove(in_.get(), in_.get() + in_begin_, in_end_ - in_begin_);
        in_end_ -= in_begin_;
        in_begin_ = 0;
    }
    for (;;) {
        // A head and the start of a dropped body need no more than a dropped read.
        const std::size_t room = std::min(kReadSize - in_end_, discard_ ? kDiscardRead : kReadSize);
        const ssize_t got = ::recv(fd_, in_.get() + in_end_, room, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        in_end_ += static_cast<std::size_t>(got);
        return got > 0;
    }
}

// Returns the head's length, blank line included, counted from in_begin_. It does not consume the
// head, so the caller's view into the buffer stays valid until it moves in_begin_.
std::size_t KeepAliveClient::read_head() {
    for (;;) {
        const std::string_view held(in_.get() + in_begin_, in_end_ - in_begin_);
        const auto end = held.find("\r\n\r\n");
        if (end != std::string_view::npos) return end + 4;
        if (!fill()) throw std::runtime_error("the connection closed before an answer");
    }
}

// The returned view points into the buffer and is valid only until the next fill, which may move
// or overwrite those bytes.
std::string_view KeepAliveClient::take_line() {
    for (;;) {
        const std::string_view held(in_.get() + in_begin_, in_end_ - in_begin_);
        const auto end = held.find("\r\n");
        if (end != std::string_view::npos) {
            in_begin_ += end + 2;
            return held.substr(0, end);
        }
        if (!fill()) throw std::runtime_error("the connection closed inside a chunked body");
    }
}

// Skips a body of known size: held bytes first, then recv into the start of the buffer in pieces
// of at most kDiscardRead, each one discarded. Nothing past the body is taken from the socket, and
// body_size_ still grows by the full size.
void KeepAliveClient::drop_exact_body(std::size_t size) {
    std::size_t have = std::min(size, in_end_ - in_begin_);
    in_begin_ += have;
    while (have < size) {
        in_begin_ = in_end_ = 0;
        const ssize_t got = ::recv(fd_, in_.get(), std::min(kDiscardRead, size - have), 0);
        if (got < 0 && errno == EINTR) continue;
        if (got == 0) throw std::runtime_error("the connection closed inside a body");
        if (got < 0) throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
        have += static_cast<std::size_t>(got);
    }
    body_size_ += size;
}

// Appends exactly `size` bytes to last_body_, so chunks build up one body. Held bytes are copied
// first and the rest are received straight into the string. On a short read the string is cut to
// what arrived and the error is thrown afterwards.
void KeepAliveClient::read_exact_body(std::size_t size) {
    if (discard_) return drop_exact_body(size);
    const std::size_t at = last_body_.size();
    std::string error;
    // The body's bytes are written once: no zeroing before recv fills them.
    last_body_.resize_and_overwrite(at + size, [&](char* out, std::size_t total) {
        std::size_t have = std::min(size, in_end_ - in_begin_);
        std::memcpy(out + at, in_.get() + in_begin_, have);
        in_begin_ += have;
        while (have < size) {
            const ssize_t got = ::recv(fd_, out + at + have, size - have, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                error = got == 0 ? "the connection closed inside a body" : std::string("recv: ") + std::strerror(errno);
                return at + have;
            }
            have += static_cast<std::size_t>(got);
        }
        return total;
    });
    body_size_ = last_body_.size();
    if (!error.empty()) throw std::runtime_error(error);
}

// from_chars stops at the first character that is not hex, so a chunk extension after ';' is
// ignored, while a line with no hex digit throws. A size of zero ends the chunks.
void KeepAliveClient::read_chunked_body() {
    for (;;) {
        const std::string_view line = take_line();
        std::size_t size = 0;
        const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
        if (ec != std::errc() || end == line.data()) throw std::runtime_error("a bad chunk size line");
        if (size == 0) break;
        // read_exact_body grows the string by each chunk's exact size, so capacity is doubled here
        // to keep many small chunks from reallocating each time.
        if (!discard_ && last_body_.capacity() < last_body_.size() + size) {
            last_body_.reserve(std::max(last_body_.capacity() * 2, last_body_.size() + size));
        }
        read_exact_body(size);
        // Each chunk's data must be followed by its CRLF, which reads as an empty line.
        if (!take_line().empty()) throw std::runtime_error("a chunk without its line end");
    }
    // Trailer fields up to the empty line.
    while (!take_line().empty()) {
    }
}

// For answers with no length: takes everything until the peer closes, and request then closes the
// socket too.
void KeepAliveClient::read_body_to_end() {
    for (;;) {
        if (!discard_) last_body_.append(in_.get() + in_begin_, in_end_ - in_begin_);
        body_size_ += in_end_ - in_begin_;
        in_begin_ = in_end_;
        if (!fill()) return;
    }
}

// The size returned counts dropped bytes too, so it holds when discard_ is set.
std::size_t KeepAliveClient::get(const std::string& target) {
    const int status = request(http::verb::get, target);
    if (status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(status));
    return body_size_;
}

namespace {

// Case-insensitive equality for header names and tokens.
bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Strips the optional whitespace around a header value, which is spaces and tabs only.
std::string_view trim_spaces(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

// Sends one request, reads its whole answer and returns the status. The socket is reused while the
// server keeps it open. Any exception while reading the body closes it, and the next call
// reconnects.
int KeepAliveClient::request(http::verb method, const std::string& target, const Headers& headers,
                             const std::string& body) {
    if (fd_ < 0) connect();
    const auto verb = http::to_string(method);
    request_text_.clear();
    // The Host header names the loopback address and port.
    request_text_.append(verb.data(), verb.size()).append(" ").append(target).append(" HTTP/1.1\r\nHost: 127.0.0.1:");
    request_text_.append(std::to_string(port_)).append("\r\n");
    for (const auto& [name, value] : headers) request_text_.append(name).append(": ").append(value).append("\r\n");
    // A Content-Length goes with any body and with every method other than GET, so a POST with no
    // body sends 0.
    if (!body.empty() || method != http::verb::get) {
        request_text_.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
    }
    request_text_.append("\r\n");
    // One send for small requests; a large body goes after the head.
    if (body.size() <= 65536) {
        request_text_.append(body);
        send_all(request_text_);
    } else {
        send_all(request_text_);
        send_all(body);
    }

    const std::size_t head_size = read_head();
    const std::string_view head(in_.get() + in_begin_, head_size - 4);
    in_begin_ += head_size;
    // "HTTP/1.1 200 OK"
    if (head.size() < 12 || !head.starts_with("HTTP/1.")) throw std::runtime_error("not an HTTP answer");
    int status = 0;
    std::from_chars(head.data() + 9, head.data() + 12, status);
    const bool http10 = head[7] == '0';
    std::optional<std::size_t> length;
    bool chunked = false, closes = http10;
    // `at` is the CRLF before each header line, so the status line is skipped and the last line
    // runs to the end of the head.
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
        const std::size_t next = head.find("\r\n", at + 2);
        const std::string_view line = head.substr(at + 2, next == std::string_view::npos ? next : next - at - 2);
        at = next;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_spaces(line.substr(colon + 1));
        if (same_name(name, "content-length")) {
            std::size_t n = 0;
            std::from_chars(value.data(), value.data() + value.size(), n);
            length = n;
        } else if (same_name(name, "transfer-encoding")) {
            chunked = value.find("chunked") != std::string_view::npos;
        } else if (same_name(name, "connection")) {
            if (same_name(value, "close")) closes = true;
            if (same_name(value, "keep-alive")) closes = false;
        }
    }

    last_body_.clear();
    body_size_ = 0;
    try {
        // No body is read for HEAD, 204, 304 or 1xx answers. Chunked wins over Content-Length, and
        // with neither the body runs until the connection closes.
        if (method == http::verb::head || status == 204 || status == 304 || (status >= 100 && status < 200)) {
        } else if (chunked) {
            read_chunked_body();
        } else if (length) {
            read_exact_body(*length);
        } else {
            read_body_to_end();
            closes = true;
        }
    } catch (...) {
        close();
        throw;
    }
    if (closes) close();
    return status;
}

namespace fs = std::filesystem;

// Every run ends with one line that carries wrk's own totals.
const char* const kWrkReportLua = R"(
done = function(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("RESULT %.0f %.0f %.0f %.0f %.0f %.0f %.0f\n", summary.requests, summary.bytes,
    summary.duration, e.connect + e.read + e.write + e.status + e.timeout, latency:percentile(50),
    latency:percentile(99), latency.max))
end
)";

std::string wrk_range_lua(std::uint64_t size, std::uint64_t span, const std::string& extra) {
    return std::string(kWrkReportLua) + extra + R"(
local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("seed", threads)
end
function init(args)
  math.randomseed(seed)
end
function request()
  local first = math.random(0, )" + std::to_string(size - span) + R"()
  return wrk.format("GET", nil, {["Range"] = "bytes=" .. first .. "-" .. (first + )" +
           std::to_string(span - 1) + R"()})
end
)";
}

// Runs wrk with the given script and reads its output line by line, each read waiting up to
// seconds + 30. The RESULT line from the report hook gives the totals, with its microseconds
// turned into seconds and milliseconds. No RESULT line, a nonzero exit or zero requests throws
// with all the output and wrk's stderr.
WrkResult run_wrk(const fs::path& wrk, int threads, int connections, int seconds, const fs::path& script,
                  const std::string& url) {
    test::BackendProcess run(wrk,
                             {"-t", std::to_string(threads), "-c", std::to_string(connections), "-d",
                              std::to_string(seconds) + "s", "-s", script.string(), url},
                             {});
    std::string output;
    WrkResult result;
    bool found = false;
    while (auto line = run.read_line(std::chrono::seconds(seconds + 30))) {
        output += *line + "\n";
        std::istringstream fields(*line);
        std::string tag;
        double duration_us = 0, p50_us = 0, p99_us = 0, max_us = 0;
        if (fields >> tag && tag == "RESULT" &&
            fields >> result.requests >> result.bytes >> duration_us >> result.errors >> p50_us >> p99_us >> max_us) {
            result.seconds = duration_us / 1e6;
            result.p50_ms = p50_us / 1e3;
            result.p99_ms = p99_us / 1e3;
            result.max_ms = max_us / 1e3;
            found = true;
        }
    }
    const auto code = run.wait_exit(std::chrono::seconds(10));
    if (!found || code != 0 || result.requests <= 0) {
        throw std::runtime_error("wrk failed on " + url + ":\n" + output + run.stderr_text());
    }
    return result;
}

// Turns any std::exception from run into one line on stderr, prefixed with `name`, and returns
// exit status 1.
int run_reporting(const char* name, const std::function<int()>& run) {
    try {
        return run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        return 1;
    }
}

// Each argument must be a known name, '=' and a number above zero; otherwise the usage is printed
// and the program exits with 2. A bare name gives 0, and so does text that is not a number, so
// both are refused. A flag given twice keeps the later value.
void parse_int_flags(int argc, char** argv, const std::map<std::string, int*>& names, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto eq = arg.find('=');
        const auto it = names.find(arg.substr(0, eq));
        const int value = eq == std::string::npos ? 0 : std::atoi(arg.c_str() + eq + 1);
        if (it == names.end() || value <= 0) {
            std::fputs(usage, stderr);
            std::exit(2);
        }
        *it->second = value;
    }
}

// Searches PATH, then the sbin folders, and returns the first executable match as a full path.
// Empty PATH entries are skipped rather than read as the current folder.
std::optional<fs::path> find_program(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    // nginx lives in sbin, which an ordinary user's PATH may leave out.
    dirs += ":/usr/sbin:/usr/local/sbin:/sbin";
    std::stringstream list(dirs);
    for (std::string dir; std::getline(list, dir, ':');) {
        if (dir.empty()) continue;
        const fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// One blocking connect attempt to loopback, true if it succeeds; the socket closes as it goes out
// of scope.
bool accepts_connections(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

// nginx in the foreground with a configuration and logs of its own.
Nginx::Nginx(const fs::path& program, const fs::path& root, int workers) : port_(test::free_port()) {
    std::string user;
    // As root the workers would drop to "nobody", who cannot read the
    // private temporary folders.
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwuid(0);
        const group* gr = ::getgrgid(pw ? pw->pw_gid : 0);
        user = "user " + std::string(pw ? pw->pw_name : "root") + " " + (gr ? gr->gr_name : "root") + ";\n";
    }
    // The config, pid file, error log and every temp path live in dir_, so nginx writes nothing
    // outside it. daemon off keeps the master as the spawned process, which stop() signals.
    const std::string d = dir_.path().string();
    test::write_file(dir_ / "nginx.conf",
               user + "daemon off;\nmaster_process on;\nworker_processes " + std::to_string(workers) +
                   ";\npid " + d + "/nginx.pid;\nerror_log " + d +
                   "/error.log warn;\n"
                   "events { worker_connections 1024; }\n"
                   "http {\n"
                   "  types { application/javascript js; audio/mpeg mp3; application/json json; }\n"
                   "  default_type application/octet-stream;\n"
                   "  access_log off;\n"
                   "  sendfile on;\n"
                   "  tcp_nopush on;\n"
                   // The backend never closes a keep-alive connection after a count.
                   "  keepalive_requests 100000000;\n"
                   "  client_body_temp_path " + d + "/body;\n"
                   "  proxy_temp_path " + d + "/proxy;\n"
                   "  fastcgi_temp_path " + d + "/fastcgi;\n"
                   "  uwsgi_temp_path " + d + "/uwsgi;\n"
                   "  scgi_temp_path " + d + "/scgi;\n"
                   "  server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + root.string() + "; }\n"
                   "}\n");
    // -p sets the prefix and -e the early error log, so even messages from before the config is
    // read stay in dir_.
    process_.emplace(program, std::vector<std::string>{"-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"},
                     test::EnvChanges{});
    // Polls until the port accepts. wait_exit doubles as a 20 ms pause and notices if nginx exits
    // early. After 10 s or an exit, it stops nginx and throws with nginx's stderr and error log.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!accepts_connections(port_)) {
        if (process_->wait_exit(std::chrono::milliseconds(20)) || Clock::now() > deadline) {
            stop();
            std::string log;
            try {
                log = test::read_file(dir_ / "error.log");
            } catch (const std::exception&) {
            }
            throw std::runtime_error("nginx did not start: " + process_->stderr_text() + log);
        }
    }
}

Nginx::~Nginx() { stop(); }

// A fast stop through the master, so no worker is left behind.
void Nginx::stop() {
    // Signals only while nginx is still running, since wait_exit(0) just checks. The wait after
    // SIGTERM is bounded at 10 s.
    if (process_ && !process_->wait_exit(std::chrono::milliseconds(0))) {
        ::kill(process_->pid(), SIGTERM);
        process_->wait_exit(std::chrono::seconds(10));
    }
}

// Spawns argv[0] by full path with the current environment, stdout to /dev/null and stderr
// inherited, and returns the seconds from spawn to reaping. A nonzero exit or a signal throws.
double run_peer(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error("waitpid failed");
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
    return took;
}

}  // namespace veldra::bench
