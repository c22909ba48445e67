#include "main/modes.hpp"

#include <cstdint>
#include <cstdio>
#include <future>
#include <thread>

#include <boost/asio.hpp>

#include "backend/core/backend.hpp"
#include "backend/core/bridge.hpp"
#include "backend/util/text.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace {

constexpr int kBackendThreads = 4;

void write_stderr_line(const std::string& text) {
    std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

ProcessMode choose_mode(const std::vector<std::string>& args) {
    if (args.size() >= 2 && args[1] == "--apply-update") return ProcessMode::UpdateApplier;
    for (const auto& arg : args) {
        if (arg == "--backend") return ProcessMode::Backend;
    }
    return ProcessMode::Desktop;
}

int run_backend_mode() {
    (void)platform::raise_descriptor_limit();
    asio::io_context io(kBackendThreads);
    std::promise<Status> done;
    auto outcome = done.get_future();
    asio::co_spawn(asio::make_strand(io), run_backend(io.get_executor()), [&done](std::exception_ptr error, Status status) {
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                status = fail(e.what());
            } catch (...) {
                status = fail("unknown failure");
            }
        }
        done.set_value(std::move(status));
    });
    // The run ends once the start-up coroutine and every task it left have finished.
    std::vector<std::thread> workers;
    for (int i = 0; i < kBackendThreads; ++i) workers.emplace_back([&io] { io.run(); });
    Status status = outcome.get();
    io.stop();
    for (auto& w : workers) w.join();
    if (status) return 0;
    write_stderr_line("Native backend: " + status.error().full());
    emit_rpc(Json{{"message", status.error().message}, {"type", "fatal"}});
    return 1;
}

int run_applier_mode(const std::vector<std::string>& args) {
    auto failed = [](const Error& e) {
        write_stderr_line("Update: " + e.full());
        return 1;
    };
    if (args.size() != 5) return failed(Error{"Invalid update arguments", {}});
    auto shell_pid = parse_unsigned<std::uint32_t>(args[3]);
    if (!shell_pid) return failed(shell_pid.error());
    auto backend_pid = parse_unsigned<std::uint32_t>(args[4]);
    if (!backend_pid) return failed(backend_pid.error());
    return failed(Error{"Cập nhật chưa có trong bản này.", {}});
}

int run_desktop_mode(const std::vector<std::string>&) {
    write_stderr_line("VELDARIS: the desktop window is not part of this build yet; start it with --backend.");
    return 1;
}

}  // namespace veldra
