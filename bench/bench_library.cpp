#include "bench_library.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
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

namespace http = boost::beast::http;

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

}  // namespace veldra::bench
