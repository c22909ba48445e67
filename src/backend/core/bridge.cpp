#include "backend/core/bridge.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "backend/util/lines.hpp"
#include "backend/util/text.hpp"

namespace veldra {

namespace {

std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}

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

LineAction handle_shell_line(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!is_valid_utf8(line)) return LineAction::Stop;
    auto message = parse_json(line);
    if (!message || !message->is_object()) return LineAction::Continue;
    auto type = message->find("type");
    if (type == message->end() || !type->is_string()) return LineAction::Continue;
    if (*type == "shutdown") return LineAction::Stop;
    // "update-error" reaches the update status once updates are handled here.
    return LineAction::Continue;
}

}  // namespace

void emit_rpc(const Json& message) {
    std::string line = kRpcPrefix;
    append_canonical_json(line, message);
    line += '\n';
    std::lock_guard lock(stdout_mutex());
    // Unbuffered: the line is on the pipe once write returns.
    (void)write_all(STDOUT_FILENO, line);
}

void listen_backend_stdin(int fd, CancellationToken shutdown) {
    (void)read_lines(fd, 65536, [](std::string_view line) { return handle_shell_line(line) != LineAction::Stop; });
    shutdown.cancel();
}

asio::awaitable<void> watch_ui_language(std::shared_ptr<AppState> state, CancellationToken stop) {
    std::string last_sent;
    do {
        std::string language;
        {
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

}  // namespace veldra
