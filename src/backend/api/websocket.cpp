#include "backend/api/websocket.hpp"

#include <openssl/rand.h>

#include "backend/api/send.hpp"
#include "backend/core/player.hpp"
#include "backend/core/snapshot.hpp"
#include "backend/util/text.hpp"

namespace veldra {

namespace websocket = beast::websocket;

namespace {

enum class Kind { Viewer, Engine };

std::uint64_t random_connection_id() {
    std::uint64_t id = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) {
        std::random_device device;
        id = (static_cast<std::uint64_t>(device()) << 32) ^ device();
    }
    return id;
}

// The connection under a session. Beast's own server teardown, after a
// closing handshake or a protocol failure, waits for the client to drop TCP,
// keeping the session (and an attached engine) alive until then; this one
// ends both directions at once. A write that the client takes nothing of for
// the send limit fails, and the session with it.
class WsTransport {
public:
    using executor_type = beast::tcp_stream::executor_type;

    WsTransport(beast::tcp_stream& stream, std::chrono::milliseconds send_limit)
        : stream_(stream), send_limit_(send_limit) {}
    executor_type get_executor() { return stream_.get_executor(); }
    beast::tcp_stream& next_layer() { return stream_; }
    const beast::tcp_stream& next_layer() const { return stream_; }

    template <class Buffers, class Handler>
    auto async_read_some(const Buffers& buffers, Handler&& handler) {
        return stream_.async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <class Buffers, class Handler>
    auto async_write_some(const Buffers& buffers, Handler&& handler) {
        return asio::async_initiate<Handler, void(beast::error_code, std::size_t)>(
            [this](auto done, const Buffers& b) {
                const auto ex = asio::get_associated_executor(done, get_executor());
                asio::co_spawn(get_executor(), send_some(stream_.socket(), b, send_limit_),
                               asio::bind_executor(ex, [done = std::move(done)](
                                                           std::exception_ptr,
                                                           std::pair<beast::error_code, std::size_t> sent) mutable {
                                   std::move(done)(sent.first, sent.second);
                               }));
            },
            handler, buffers);
    }

private:
    beast::tcp_stream& stream_;
    std::chrono::milliseconds send_limit_;
};

template <class Handler>
void async_teardown(beast::role_type, WsTransport& transport, Handler&& handler) {
    beast::error_code ignored;
    transport.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    asio::post(transport.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), beast::error_code{}));
}

using WsStream = websocket::stream<WsTransport>;

struct Session {
    WsStream ws;
    std::shared_ptr<AppState> state;
    Kind kind;
    std::uint64_t id = random_connection_id();
    EngineSender commands = std::make_shared<UnboundedQueue<std::string>>();
    std::shared_ptr<Notify> wake;
    bool reader_done = false;
    std::shared_ptr<Notify> reader_finished;
    // The read count of the last state this session read itself (its first,
    // or after falling behind): a text on the channel read before it is
    // older than what the client shows. The channel's texts come in order
    // already (send_state_message).
    std::uint64_t own_state_order = 0;

    Session(beast::tcp_stream& stream, std::chrono::milliseconds send_limit, std::shared_ptr<AppState> s, Kind k,
            asio::any_io_executor ex)
        : ws(WsTransport(stream, send_limit)), state(std::move(s)), kind(k), wake(std::make_shared<Notify>(ex)),
          reader_finished(std::make_shared<Notify>(ex)) {}
};

asio::awaitable<bool> send_text(Session& session, const std::string& text) {
    session.ws.text(true);
    auto [ec, n] = co_await session.ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// One frame, written from the parts where they are.
asio::awaitable<bool> send_text(Session& session, const SharedText& text) {
    session.ws.text(true);
    const auto parts = text.parts();
    const std::array<asio::const_buffer, 3> buffers{asio::buffer(parts[0]), asio::buffer(parts[1]),
                                                    asio::buffer(parts[2])};
    auto [ec, n] = co_await session.ws.async_write(buffers, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
}

// A state this session read itself, noted as the one the client now shows.
asio::awaitable<bool> send_own_state(Session& session, const StateMessage& state) {
    if (!co_await send_text(session, *state.text)) co_return false;
    session.own_state_order = state.read_order;
    co_return true;
}

// Reads client frames until the connection ends; engine texts are events.
asio::awaitable<void> read_frames(std::shared_ptr<Session> session) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await session->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        if (session->kind == Kind::Engine && session->ws.got_text() && buffer.size() <= kEngineMaxText) {
            const auto data = buffer.cdata();
            auto event = parse_json(std::string_view(static_cast<const char*>(data.data()), data.size()));
            // An event waits for the store lock: on the pool, one at a time
            // and in order, while this thread serves other connections.
            if (event) {
                co_await run_blocking(*session->state, [app = session->state, id = session->id,
                                                        event = std::move(*event)] {
                    handle_player_event(*app, id, event);
                    return true;
                });
            }
        }
        buffer.consume(buffer.size());
    }
    session->reader_done = true;
    session->wake->notify();
    session->reader_finished->notify();
}

// Forwards broadcast texts and engine commands until something ends the session.
asio::awaitable<void> write_loop(Session& session, EventChannel::Receiver& events) {
    auto& state = *session.state;
    const auto ex = co_await asio::this_coro::executor;
    CancellationToken::Registration stop;
    for (;;) {
        if (state.shutdown.is_cancelled() || session.reader_done) co_return;
        if (session.kind == Kind::Engine) {
            while (auto command = session.commands->try_pop()) {
                if (!co_await send_text(session, *command)) co_return;
            }
            if (session.commands->closed()) co_return;
        }
        while (auto received = events.try_recv()) {
            if (auto* value = std::get_if<EventChannel::Value>(&*received)) {
                const EventText& event = **value;
                if (event.read_order < session.own_state_order) continue;
                if (!co_await send_text(session, *event.text)) co_return;
                continue;
            }
            // Fell behind: the client gets the whole picture again, read on
            // the pool so this thread's other connections go on meanwhile;
            // the older texts still waiting are dropped above.
            auto snapshot = co_await run_blocking(state, [app = session.state] { return current_state(*app, true); });
            if (snapshot && !co_await send_own_state(session, *snapshot)) co_return;
        }
        // Sleep until a send, a command, the reader's end or the shutdown.
        session.wake = std::make_shared<Notify>(ex);
        stop = state.shutdown.on_cancel([wake = session.wake] { wake->notify(); });
        if (!events.arm(session.wake)) continue;
        if (session.kind == Kind::Engine && !session.commands->arm(session.wake)) continue;
        if (session.reader_done || state.shutdown.is_cancelled()) continue;
        co_await session.wake->wait();
    }
}

// The uses of the store below run on the pool: they wait for its lock, and a
// thread that serves connections must not.
void detach_engine(AppState& state, std::uint64_t id, const EngineSender& commands) {
    {
        std::lock_guard lock(state.store_mutex);
        if (state.store.engine_sender && state.store.engine_connection == id) {
            state.store.engine_sender.reset();
            state.store.playback["paused"] = true;
        }
    }
    commands->close();
    broadcast_state(state);
}

asio::awaitable<void> run_session(std::shared_ptr<Session> session) {
    auto& state = *session->state;
    if (session->kind == Kind::Engine) {
        const bool attached = co_await run_blocking(state, [app = session->state, id = session->id,
                                                            commands = session->commands] {
            std::lock_guard lock(app->store_mutex);
            // Another engine attached between the upgrade check and now.
            if (app->store.engine_sender) return false;
            app->store.engine_connection = id;
            app->store.engine_sender = commands;
            return true;
        });
        if (!attached) co_return;
    }
    auto events = state.events->subscribe();

    bool first_sent = true;
    {
        // Let go of once sent: a later change must not find it still held.
        auto snapshot = co_await run_blocking(state, [app = session->state] { return current_state(*app, true); });
        if (snapshot) first_sent = co_await send_own_state(*session, *snapshot);
    }
    if (session->kind == Kind::Engine) {
        co_await run_blocking(state, [app = session->state] {
            broadcast_state(*app);
            return true;
        });
    }

    if (first_sent) {
        asio::co_spawn(co_await asio::this_coro::executor, read_frames(session), asio::detached);
        co_await write_loop(*session, events);
        // Ends the reader, which may still be waiting for a frame.
        beast::error_code ignored;
        beast::get_lowest_layer(session->ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(session->ws).socket().cancel(ignored);
        if (!session->reader_done) co_await session->reader_finished->wait();
    }
    if (session->kind == Kind::Engine) {
        co_await run_blocking(state, [app = session->state, id = session->id, commands = session->commands] {
            detach_engine(*app, id, commands);
            return true;
        });
    }
}

}  // namespace

asio::awaitable<HttpAnswer> handle_ws_upgrade(HttpExchange& exchange, std::shared_ptr<AppState> state,
                                              std::string_view query) {
    const auto& header = exchange.header();
    const unsigned version = header.version();
    auto pairs = parse_query_pairs(query);
    if (!pairs || !websocket::is_upgrade(http::request<http::empty_body>(header))) {
        co_return empty_response(http::status::bad_request, version, false);
    }
    auto key = pairs->find("key");
    Kind kind = Kind::Viewer;
    if (key != pairs->end() && key->second == state->engine_key) {
        const bool taken = co_await run_blocking(*state, [state] {
            std::lock_guard lock(state->store_mutex);
            return state->store.engine_sender.has_value();
        });
        if (taken) co_return empty_response(http::status::conflict, version, exchange.keep_alive());
        kind = Kind::Engine;
    }

    auto session = std::make_shared<Session>(exchange.stream(), exchange.send_idle_limit(), state, kind,
                                             co_await asio::this_coro::executor);
    exchange.take_over();
    beast::get_lowest_layer(session->ws).expires_never();
    session->ws.read_message_max(kWsMaxMessage);
    // A snapshot goes out as one frame: 4 KiB fragments cost a system call each.
    session->ws.auto_fragment(false);
    // The handshake answer passes the guard like any other.
    session->ws.set_option(
        websocket::stream_base::decorator([](websocket::response_type& res) { stamp_security_headers(res); }));
    auto [ec] = co_await session->ws.async_accept(http::request<http::empty_body>(header),
                                                   asio::as_tuple(asio::use_awaitable));
    if (!ec) co_await run_session(session);
    co_return std::nullopt;
}

}  // namespace veldra
