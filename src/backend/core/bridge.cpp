/*
 * Carries the backend's side of the shell protocol: bridge lines go out on standard output and
 * shell lines come in on standard input, next to two periodic tasks that poll the UI language and
 * check for releases. emit_rpc is the one writer to standard output. listen_backend_stdin holds
 * its thread until reading ends and then cancels the shutdown token that the update-check loop
 * watches.
 */
#include "backend/core/bridge.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "backend/util/lines.hpp"
#include "platform/process.hpp"
#include "backend/util/text.hpp"

namespace veldra {

namespace {

// A function-local static, so every caller of emit_rpc shares one mutex and whole lines never
// interleave on the pipe.
std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}

// A write may take only part of the bytes, so the loop goes on from where it stopped. It retries
// after a signal interruption and gives up on any other error.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

enum class LineAction { Continue, Stop };

LineAction handle_shell_line(std::string_view line, UpdateController* updates) {
    // A trailing carriage return is dropped before the UTF-8 check and the parse.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return LineAction::Stop;
    auto message = parse_json(line);
    // Lines that are not JSON objects with a string "type", and types not handled here, are
    // skipped without ending the loop.
    if (!message || !message->is_object()) return LineAction::Continue;
    auto type = message->find("type");
    if (type == message->end() || !type->is_string()) return LineAction::Continue;
    if (*type == "shutdown") return LineAction::Stop;
    if (*type == "update-error" && updates) {
        // The shell could not start the update helper: the staged update stays.
        auto error = message->find("error");
        updates->patch_update_status(
            Json{{"error", error != message->end() && error->is_string() ? error->get<std::string>() : ""},
                 {"status", "ready"}});
    }
    return LineAction::Continue;
}

}  // namespace

void emit_rpc(const Json& message) {
    // The whole line is built before the lock is taken, so the lock covers only the write.
    std::string line = kRpcPrefix;
    append_canonical_json(line, message);
    line += '\n';
    std::lock_guard lock(stdout_mutex());
    // Unbuffered: the line is on the pipe once write returns.
    (void)write_all(STDOUT_FILENO, line);
}

void listen_backend_stdin(int fd, std::shared_ptr<UpdateController> updates, CancellationToken shutdown) {
    (void)read_lines(fd, 65536, [&updates](std::string_view line) {
        return handle_shell_line(line, updates.get()) != LineAction::Stop;
    });
    shutdown.cancel();
}

asio::awaitable<void> watch_ui_language(std::shared_ptr<AppState> state, CancellationToken stop) {
    // Starts empty, so no line is sent while the setting is missing or empty; the first non-empty
    // language goes out at once.
    std::string last_sent;
    do {
        std::string language;
        {
            // Only the copy of the setting happens under the store lock; the line is written after
            // the lock is released.
            std::lock_guard lock(state->store_mutex);
            auto it = state->store.settings.find("uiLanguage");
            if (it != state->store.settings.end() && it->is_string()) language = it->get<std::string>();
        }
        if (language != last_sent) {
            emit_rpc(Json{{"type", "language"}, {"language", language}});
            last_sent = std::move(language);
        }
    } while (!co_await sleep_or_cancelled(stop, std::chrono::seconds(1)));
}

asio::awaitable<void> schedule_update_checks(std::shared_ptr<AppState> state) {
    if (platform::env_raw("VELDRA_DISABLE_UPDATE_CHECK") || !state->updates->release_service()) co_return;
    const CancellationToken shutdown = state->shutdown;
    asio::steady_timer first(co_await asio::this_coro::executor, std::chrono::seconds(2));
    co_await first.async_wait(asio::use_awaitable);
    // A backend that ended during the first wait has nothing left to check for.
    while (!shutdown.is_cancelled()) {
        // A refusal (an update staged, an operation running) waits for the next round.
        (void)state->updates->start_update_check();
        if (co_await sleep_or_cancelled(shutdown, std::chrono::hours(6))) break;
    }
}

}  // namespace veldra
