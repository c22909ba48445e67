#include "bench_library.hpp"

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "e2e/harness/page_probe.hpp"

#include <algorithm>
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

std::string bench_track_id(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-1c2d-4e5f-8a9b-%012x", 0x5eed0000 + n, n);
    return id;
}

Json make_track(int n, int rows) {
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

void build_library(const std::filesystem::path& library, int tracks, int rows,
                   const std::function<void(int n, Json& track)>& adjust) {
    std::filesystem::create_directories(library);
    auto db = open_library_store(library);
    if (!db) throw std::runtime_error(db.error().message);
    // What save_track writes for a new track, with the library place given:
    // save_track finds it as the largest place so far, which reads every
    // row stored before and makes a large library take minutes to build.
    auto ok = with_immediate_transaction(*db, [&]() -> Status {
        for (int n = 0; n < tracks; ++n) {
            Json track = make_track(n, rows);
            if (adjust) adjust(n, track);
            const std::string id = track["id"].get<std::string>();
            VD_TRY(db->execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                               {id, canonical_json(track), static_cast<std::int64_t>(n)}));
            VD_TRY(add_to_queue(*db, id));
        }
        return {};
    });
    if (!ok) throw std::runtime_error(ok.error().message);
}

std::string random_bytes(std::size_t size) {
    std::mt19937_64 random(20261214);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, 8);
    }
    return bytes;
}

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

double cpu_seconds(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name may hold spaces; the fields after it do not.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) throw std::runtime_error("cannot read /proc/" + std::to_string(pid) + "/stat");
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

double percentile(std::vector<double> ms, double q) {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(ms.size())));
    return ms[std::clamp<std::size_t>(rank, 1, ms.size()) - 1];
}

double max_of(const std::vector<double>& ms) { return ms.empty() ? 0 : *std::ranges::max_element(ms); }

void Samples::add(const Samples& other) {
    ok_ms.insert(ok_ms.end(), other.ok_ms.begin(), other.ok_ms.end());
    for (const auto& [status, count] : other.failures) failures[status] += count;
}

int Samples::failed() const {
    int n = 0;
    for (const auto& [status, count] : failures) n += count;
    return n;
}

std::string Samples::failure_text() const {
    std::string text;
    for (const auto& [status, count] : failures) {
        text += (text.empty() ? "" : ", ") + std::to_string(count) + " x " +
                (status ? std::to_string(status) : std::string("connection lost"));
    }
    return text.empty() ? "none" : text;
}

void print_samples(const char* what, const Samples& s) {
    std::printf("%-34s %8zu %8d %10.2f %10.2f %10.2f\n", what, s.ok_ms.size(), s.failed(), percentile(s.ok_ms, 0.5),
                percentile(s.ok_ms, 0.99), max_of(s.ok_ms));
}

Samples run_ranges(std::uint16_t port, const std::string& target, const std::string& media, Clock::time_point end,
                   const std::atomic<bool>* stop) {
    if (media.size() < kRangeSpan) throw std::runtime_error("the media file is shorter than one range");
    Samples out;
    std::mt19937_64 random(7);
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
        at = std::max(at + kRangeEvery, Clock::now());
    }
    return out;
}

WsCounter::WsCounter(std::uint16_t port) : ws_(io_) {
    beast::get_lowest_layer(ws_).connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws_.set_option(websocket::stream_base::decorator(
        [host](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
    ws_.read_message_max(std::uint64_t{1} << 32);
    ws_.handshake(host, "/ws");
    // The snapshot every client gets on connecting; a check that what is
    // counted is the state.
    ws_.read(buffer_);
    const auto first = parse_json(beast::buffers_to_string(buffer_.data()));
    if (!first || !first->is_object() || first->value("type", "") != "state") {
        throw std::runtime_error("/ws did not open with a state message");
    }
    first_bytes_ = buffer_.size();
    buffer_.consume(buffer_.size());
    read_next();
    thread_ = std::thread([this] { io_.run(); });
}

WsCounter::~WsCounter() {
    asio::post(io_, [this] {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).close(ignored);
    });
    thread_.join();
}

Clock::time_point WsCounter::last_at() {
    std::lock_guard lock(mutex_);
    return last_at_;
}

void WsCounter::drain(std::chrono::milliseconds quiet, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!ended_ && Clock::now() < deadline && Clock::now() - last_at() < quiet) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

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

KeepAliveClient::KeepAliveClient(std::uint16_t port) : port_(port), socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
}

std::size_t KeepAliveClient::get(const std::string& target) {
    const int status = request(http::verb::get, target);
    if (status != 200) throw std::runtime_error("GET " + target + " answered " + std::to_string(status));
    return last_body_.size();
}

int KeepAliveClient::request(http::verb method, const std::string& target, const Headers& headers,
                             const std::string& body) {
    http::request<http::string_body> request{method, target, 11};
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    for (const auto& [name, value] : headers) request.insert(name, value);
    request.body() = body;
    if (!body.empty() || method != http::verb::get) request.prepare_payload();
    http::write(socket_, request);
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    http::read(socket_, buffer_, parser);
    last_body_ = std::move(parser.get().body());
    return static_cast<int>(parser.get().result_int());
}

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

namespace fs = std::filesystem;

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
    process_.emplace(program, std::vector<std::string>{"-p", d, "-e", d + "/error.log", "-c", d + "/nginx.conf"},
                     test::EnvChanges{});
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
    if (process_ && !process_->wait_exit(std::chrono::milliseconds(0))) {
        ::kill(process_->pid(), SIGTERM);
        process_->wait_exit(std::chrono::seconds(10));
    }
}

}  // namespace veldra::bench
