// What one viewer of "/ws" is shown while the engine ticks and a client
// changes the volume: states and clocks share the event channel, and a
// state read before a clock may be sent after it. Counts the states whose
// playback position is older than the clock just before them (a jump back in
// the overlay), and checks the viewer's last state against a fresh
// GET /api/state once the changes stop.
//   viewer_order_bench [--tracks=200] [--rows=60] [--seconds=10] [--tick-ms=2] [--volume-ms=20]
// From a fresh checkout:
//   bash scripts/deps.sh --bench; cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRA_BENCH=ON;
//   ninja -C build-bench viewer_order_bench; build-bench/bench/viewer_order_bench --tracks=2000
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast.hpp>

#include "bench_library.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace veldra;
using bench::Clock;
using bench::KeepAliveClient;

// tick_ms is the engine's pause between ticks, volume_ms the shortest gap between volume changes,
// and seconds how long changes go on.
struct Options {
    int tracks = 200;
    int rows = 60;
    int seconds = 10;
    int tick_ms = 2;
    int volume_ms = 20;
};

Options parse_options(int argc, char** argv) {
    Options o;
    const std::map<std::string, int*> names{{"--tracks", &o.tracks},   {"--rows", &o.rows},
                                            {"--seconds", &o.seconds}, {"--tick-ms", &o.tick_ms},
                                            {"--volume-ms", &o.volume_ms}};
    bench::parse_int_flags(argc, argv, names,
                           "usage: viewer_order_bench [--tracks=200] [--rows=60] [--seconds=10] [--tick-ms=2] "
                           "[--volume-ms=20]\n");
    return o;
}

// Headers sent with each playback POST.
const KeepAliveClient::Headers kJsonPost{{"x-ra-vo", "1"}, {"Content-Type", "application/json"}};

using Socket = websocket::stream<asio::ip::tcp::socket>;

// A connected "/ws" client, past its first message.
void open_ws(Socket& ws, std::uint16_t port, const std::string& query) {
    // Connects over loopback and sets Origin to the same host on the handshake request.
    beast::get_lowest_layer(ws).connect({asio::ip::make_address("127.0.0.1"), port});
    const std::string host = "127.0.0.1:" + std::to_string(port);
    ws.set_option(websocket::stream_base::decorator(
        [host](websocket::request_type& req) { req.set(http::field::origin, "http://" + host); }));
    // Raises the message limit to 4 GiB so a large library's state fits in one message.
    ws.read_message_max(std::uint64_t{1} << 32);
    ws.handshake(host, query.empty() ? "/ws" : "/ws?" + query);
    beast::flat_buffer first;
    // The first message is read and dropped, so callers see only what comes after it.
    ws.read(first);
}

// A stand-in engine page: ticks of the playing track every `every`, its
// position the time since it started; what it is sent is read and dropped.
class Engine {
public:
    // Connects and queues the first read before the io thread starts. No tick is sent until
    // start().
    Engine(std::uint16_t port, const std::string& key, std::string track, std::chrono::milliseconds every)
        : ws_(io_), timer_(io_), track_(std::move(track)), every_(every) {
        open_ws(ws_, port, "key=" + key);
        read_next();
        thread_ = std::thread([this] { io_.run(); });
    }
    // Shutdown runs on the io thread like every other use of ws_, timer_ and stopped_. The pending
    // read and wait then end, run returns, and the join completes.
    ~Engine() {
        asio::post(io_, [this] {
            stopped_ = true;
            timer_.cancel();
            beast::error_code ignored;
            beast::get_lowest_layer(ws_).close(ignored);
        });
        thread_.join();
    }

    // started_ is set on the io thread just before the first tick, so positions count from
    // start().
    void start() {
        asio::post(io_, [this] {
            started_ = Clock::now();
            tick();
        });
    }
    // Ends the tick chain but keeps the socket open and reading.
    void stop() {
        asio::post(io_, [this] {
            stopped_ = true;
            timer_.cancel();
        });
    }
    // ticks_ is atomic so the main thread can read it while the io thread counts.
    std::uint64_t ticks() const { return ticks_; }

private:
    // Drops each message and reads the next until an error, so what the server sends the engine
    // never piles up unread.
    void read_next() {
        ws_.async_read(in_, [this](beast::error_code ec, std::size_t) {
            if (ec) return;
            in_.consume(in_.size());
            read_next();
        });
    }

    // The next tick is scheduled only once the write completes. At most one write is in flight,
    // and out_, a member, lives through it. The interval is every_ plus write time: with 2 ms and
    // a 1 ms write, a tick comes about every 3 ms.
    void tick() {
        if (stopped_) return;
        const double position = std::chrono::duration<double>(Clock::now() - started_).count();
        out_ = canonical_json(Json{{"type", "tick"},
                                   {"id", track_},
                                   {"position", position},
                                   {"duration", 100000.0},
                                   {"paused", false}});
        ws_.text(true);
        ws_.async_write(asio::buffer(out_), [this](beast::error_code ec, std::size_t) {
            // On a write error the chain ends and ticks_ stops growing.
            if (ec) return;
            ++ticks_;
            timer_.expires_after(every_);
            // The wait's error is ignored. After a cancel, tick() runs but returns at once on
            // stopped_.
            timer_.async_wait([this](beast::error_code) { tick(); });
        });
    }

    asio::io_context io_;
    Socket ws_;
    asio::steady_timer timer_;
    std::string track_;
    std::chrono::milliseconds every_;
    beast::flat_buffer in_;
    std::string out_;
    Clock::time_point started_;
    bool stopped_ = false;
    std::atomic<std::uint64_t> ticks_{0};
    std::thread thread_;
};

// The value of "playback" in a state or clock text: the first one, which in
// a canonical state stands in its head, before "tracks".
std::optional<Json> playback_of(std::string_view text) {
    // Matches only the key followed directly by an opening brace, with no space between.
    constexpr std::string_view kKey = R"("playback":{)";
    const auto at = text.find(kKey);
    if (at == std::string_view::npos) return std::nullopt;
    // begin points at the opening brace of the value.
    const std::size_t begin = at + kKey.size() - 1;
    int depth = 0;
    bool in_string = false;
    // Counts braces outside strings and skips the character after a backslash, so an escaped quote
    // does not end a string. Example: "playback":{"a":{"b":1},"c":"}"} goes to depth 1, 2, back to
    // 1, skips the brace inside "}", and reaches 0 at the last brace.
    for (std::size_t i = begin; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            auto value = parse_json(text.substr(begin, i + 1 - begin));
            if (!value) return std::nullopt;
            return std::move(*value);
        }
    }
    // An object that never closes yields nothing.
    return std::nullopt;
}

// The viewer: every text it is sent, each state's position against the
// clock's just before it.
class Viewer {
public:
    // Uses only blocking calls on its own thread; io_ is never run.
    explicit Viewer(std::uint16_t port) : ws_(io_) {
        open_ws(ws_, port, "");
        thread_ = std::thread([this] { read_all(); });
    }
    // Shutting the socket down makes the blocking read fail, so read_all returns and the join
    // completes.
    ~Viewer() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        thread_.join();
    }

    struct Figures {
        std::uint64_t texts = 0;
        std::uint64_t clocks = 0;
        std::uint64_t states = 0;
        // States on the same track whose position is behind the clock read just before them.
        std::uint64_t older_states = 0;
        // The largest such gap, in seconds.
        double most_older_s = 0;
    };
    // These getters copy under the lock because the reader thread updates the fields.
    Figures figures() {
        std::lock_guard lock(mutex_);
        return figures_;
    }
    std::string last_state() {
        std::lock_guard lock(mutex_);
        return last_state_;
    }
    Clock::time_point last_at() {
        std::lock_guard lock(mutex_);
        return last_at_;
    }

private:
    // clock keeps only the latest clock's playback, and each state is compared with it.
    void read_all() {
        beast::flat_buffer buffer;
        std::optional<Json> clock;
        for (;;) {
            beast::error_code ec;
            ws_.read(buffer, ec);
            if (ec) return;
            const std::string text = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            // A text counts as a clock only when it ends with "type":"clock"}.
            const bool is_clock = text.ends_with(R"("type":"clock"})");
            // Parsing happens before taking the lock, so the getters are not held up while a large
            // state is parsed.
            auto playback = playback_of(text);
            std::lock_guard lock(mutex_);
            // Every text, with or without playback, updates last_at_ and the text count.
            last_at_ = Clock::now();
            ++figures_.texts;
            if (!playback) continue;
            if (is_clock) {
                ++figures_.clocks;
                clock = std::move(playback);
                continue;
            }
            ++figures_.states;
            last_state_ = text;
            // Skipped while no clock has arrived yet or when the clock is on another track.
            if (!clock || !json_equal((*clock)["trackId"], (*playback)["trackId"])) continue;
            // Example: a clock at 5.200 and a state at 5.150 give 0.05 behind, which counts. A
            // state at or ahead of the clock does not.
            const double behind = json_number((*clock)["position"]) - json_number((*playback)["position"]);
            if (behind > 0) {
                ++figures_.older_states;
                figures_.most_older_s = std::max(figures_.most_older_s, behind);
            }
        }
    }

    asio::io_context io_;
    Socket ws_;
    std::thread thread_;
    std::mutex mutex_;
    Figures figures_;
    std::string last_state_;
    // Starts at construction, so the quiet wait has a reference point even if nothing arrives.
    Clock::time_point last_at_ = Clock::now();
};

int run(const Options& o) {
    // 1 MiB of random bytes serves as the media.
    auto backend = bench::start_library_backend(o.tracks, o.rows, bench::random_bytes(1 << 20));
    const std::string track = bench::bench_track_id(0);
    Engine engine(backend->port, backend->engine_key, track, std::chrono::milliseconds(o.tick_ms));
    KeepAliveClient control(backend->port);
    if (control.request(http::verb::post, "/api/playback", kJsonPost,
                        canonical_json(Json{{"action", "select"}, {"id", track}})) != 200) {
        throw std::runtime_error("select answered " + control.last_body());
    }
    // The viewer connects only after the select command has answered 200.
    Viewer viewer(backend->port);

    engine.start();
    const auto start = Clock::now();
    const auto end = start + std::chrono::seconds(o.seconds);
    int changes = 0;
    double volume = 0;
    // A change waits for the one before to be answered, as a slider's would.
    for (auto next = start; Clock::now() < end; next = std::max(next + std::chrono::milliseconds(o.volume_ms),
                                                                  Clock::now())) {
        std::this_thread::sleep_until(next);
        // Cycles 0.01 to 0.99 and then 0: change 100 gives 0, change 250 gives 0.5. volume keeps
        // the last value sent.
        volume = (++changes % 100) / 100.0;
        if (control.request(http::verb::post, "/api/playback", kJsonPost,
                            canonical_json(Json{{"action", "volume"}, {"volume", volume}})) != 200) {
            throw std::runtime_error("volume answered " + control.last_body());
        }
    }
    engine.stop();
    // Seconds from the engine's start to its stop; only printed.
    const double seconds = bench::ms_since(start) / 1000;
    // Until the viewer has been sent nothing for a while.
    const auto quiet = std::chrono::milliseconds(500);
    const auto limit = Clock::now() + std::chrono::seconds(60);
    // Waits until the viewer has received nothing for 500 ms, for at most 60 s.
    while (Clock::now() - viewer.last_at() < quiet && Clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    if (control.request(http::verb::get, "/api/state") != 200) throw std::runtime_error("GET /api/state failed");
    auto fresh = parse_json(control.last_body());
    auto last = parse_json(viewer.last_state());
    if (!fresh || !last) throw std::runtime_error("a state did not parse");
    // Compared exactly with the last volume sent.
    const bool same_volume = json_equal((*last)["playback"]["volume"], Json(volume));
    // type is removed from the viewer's state only, and playback from both. The rest must then
    // match whole, while playback is compared by volume alone.
    last->erase("type");
    for (auto* state : {&*fresh, &*last}) state->erase("playback");
    const bool same_rest = json_equal(*fresh, *last);

    const auto f = viewer.figures();
    std::printf("viewer_order_bench: %d tracks x %d rows, %.1f s, a tick every %d ms (%llu sent), a volume change "
                "every %d ms (%d sent); load %s\n",
                o.tracks, o.rows, seconds, o.tick_ms, static_cast<unsigned long long>(engine.ticks()),
                o.volume_ms, changes, bench::load_average().c_str());
    std::printf("  viewer: %llu texts (%llu clocks, %llu states); states older than the clock before them: %llu "
                "(by up to %.3f s)\n",
                static_cast<unsigned long long>(f.texts), static_cast<unsigned long long>(f.clocks),
                static_cast<unsigned long long>(f.states), static_cast<unsigned long long>(f.older_states),
                f.most_older_s);
    std::printf("  last state against GET /api/state: rest %s, volume %s\n", same_rest ? "equal" : "DIFFERENT",
                same_volume ? "the last set" : "NOT the last set");
    // Returns 0 only when no state was older and both comparisons matched.
    return f.older_states == 0 && same_rest && same_volume ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    return bench::run_reporting("viewer_order_bench", [&] { return run(options); });
}
