#pragma once
// A library of realistic track documents for the benchmarks that start the backend.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "backend/util/json.hpp"

namespace veldra::bench {

// The id of track `n` of a built library.
std::string bench_track_id(int n);

// Track `n` with `rows` lyric rows and as many aligned cues.
Json make_track(int n, int rows);

// Writes `tracks` documents into library/ra-vo.sqlite in one transaction;
// `adjust` may change a document before it is saved.
void build_library(const std::filesystem::path& library, int tracks, int rows,
                   const std::function<void(int n, Json& track)>& adjust = {});

// `size` bytes from a fixed seed: the same media file on every run.
std::string random_bytes(std::size_t size);

// A figure of /proc/<pid>/status in KiB: VmRSS is resident now, VmHWM the
// peak since start or since the peak was last reset.
long status_kb(int pid, const std::string& field);

// Sequential requests on one keep-alive connection to 127.0.0.1, each
// answer read whole before the next is sent.
class KeepAliveClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    explicit KeepAliveClient(std::uint16_t port);

    // The body's size; throws unless the answer is 200.
    std::size_t get(const std::string& target);
    // The answer's status; its body is kept in last_body().
    int request(boost::beast::http::verb method, const std::string& target, const Headers& headers = {},
                const std::string& body = {});

    const std::string& last_body() const { return last_body_; }

private:
    std::uint16_t port_;
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::string last_body_;
};

// Reads "--name=N" flags (N > 0) into the named integers; anything else
// prints `usage` and exits with 2.
void parse_int_flags(int argc, char** argv, const std::map<std::string, int*>& names, const char* usage);

}  // namespace veldra::bench
