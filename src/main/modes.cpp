#include "main/modes.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <future>
#include <mutex>
#include <ranges>
#include <thread>

#include <boost/asio.hpp>

#include "backend/backend.hpp"
#include "backend/core/bridge.hpp"
#include "backend/util/text.hpp"
#include "main/desktop/desktop_start.hpp"
#include "main/desktop/fatal.hpp"
#include "main/desktop/shell_values.hpp"
#include "backend/install/app_manifest.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/update_files.hpp"
#include "updater/update_applier.hpp"
#include "updater/update_job.hpp"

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
    auto applied = run_update_applier(args[2], *shell_pid, *backend_pid);
    if (!applied) return failed(applied.error());
    return 0;
}

std::filesystem::path installed_program(const std::filesystem::path& program) {
    const auto holder = program.parent_path();
    const auto name = holder.filename();
    if (name != "stage" && name != "backup" && name != "failed") return program;
    const auto staged = holder.parent_path();
    if (!staged.filename().string().starts_with("install-")) return program;
    auto job = read_update_job(staged);
    if (!job) return program;
    return job->root / program.filename();
}

Launch this_launch() {
    Launch launch;
    const auto executable = platform::current_executable(launch.error);
    if (!launch.error) launch.program = installed_program(executable);
    std::error_code ec;
    launch.running = platform::current_executable_id(ec);
    return launch;
}

std::optional<std::filesystem::path> program_to_restart(const std::filesystem::path& program,
                                                       const std::optional<platform::EntryId>& running) {
    std::error_code ec;
    const auto there = platform::entry_id(program, ec);
    if (!there || (running && there->device == running->device && there->inode == running->inode)) {
        return std::nullopt;
    }
    return program;
}

namespace {

// The program now at the launch's path, started in this process's place:
// an update moved the running one away. Returns only when that failed.
std::optional<int> restart_if_moved(const Launch& launch, const std::vector<std::string>& args) {
    const auto again = program_to_restart(launch.program, launch.running);
    if (!again) return std::nullopt;
    const auto failed = platform::exec_program(*again, args);
    write_stderr_line("Update: " + again->string() + ": " + platform::error_text(failed));
    return 1;
}

// On the terminal and in the data home's log, whose folder may not exist yet.
void tell_waiting_for_update(const std::filesystem::path& data_home) {
    const std::string line = std::string("Update: ") + kWaitingForUpdate + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    platform::UniqueFd log(::open((data_home / "logs" / "server.log").c_str(),
                                  O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644));
    if (log) (void)!::write(log.get(), line.data(), line.size());
}

// This copy's share of the application folder's update gate.
class GateShare final : public desktop::UpdateGateShare {
public:
    GateShare(std::filesystem::path app, std::filesystem::path data_home)
        : app_(std::move(app)), home_(std::move(data_home)) {}

    // Waits while an applier or a recovery holds the folder, saying so once.
    // A folder that cannot be locked at all (a file system without locks)
    // cannot be locked by an applier either, which then changes nothing.
    void hold() {
        {
            std::lock_guard lock(mutex_);
            wanted_ = true;
            if (fd_) return;
        }
        std::error_code ec;
        auto fd = hold_update_gate(app_, platform::FolderLock::Shared, std::nullopt,
                                   [this] { tell_waiting_for_update(home_); }, ec);
        keep(std::move(fd));
    }

    // A health start runs while the applier that checks it holds the folder
    // exclusively: its share is taken, on a thread of its own, once that
    // applier has ended.
    void hold_once_free() {
        std::thread([this] {
            std::error_code ec;
            keep(hold_update_gate(app_, platform::FolderLock::Shared, std::nullopt, nullptr, ec));
        }).detach();
    }

    void let_go() override {
        std::lock_guard lock(mutex_);
        wanted_ = false;
        fd_.reset();
    }

    void hold_again() override {
        {
            std::lock_guard lock(mutex_);
            wanted_ = true;
            if (fd_) return;
        }
        // An applier that was killed lets go of the folder as it ends.
        std::error_code ec;
        keep(hold_update_gate(app_, platform::FolderLock::Shared, kHoldAgainWait, nullptr, ec));
    }

private:
    static constexpr std::chrono::milliseconds kHoldAgainWait{30000};

    void keep(std::optional<platform::UniqueFd> fd) {
        std::lock_guard lock(mutex_);
        if (wanted_ && !fd_) fd_ = std::move(fd);
    }

    const std::filesystem::path app_;
    const std::filesystem::path home_;
    std::mutex mutex_;
    bool wanted_ = true;
    std::optional<platform::UniqueFd> fd_;
};

}  // namespace

std::vector<std::string> desktop_arguments(const std::vector<std::string>& args, bool checked_by_applier) {
    const auto health = std::ranges::find(args, std::string_view("--update-health"));
    if (checked_by_applier || health == args.end() || std::next(health) == args.end() ||
        !update_rolled_back(std::filesystem::path(*std::next(health)))) {
        return args;
    }
    std::vector<std::string> out(args.begin(), health);
    out.insert(out.end(), std::next(health, 2), args.end());
    return out;
}

std::optional<int> recover_interrupted_update(const Launch& launch, const std::vector<std::string>& args) {
    if (launch.program.empty()) return std::nullopt;
    std::error_code ec;
    const auto home_env = platform::env_raw("VELDRA_HOME");
    const auto working = std::filesystem::current_path(ec);
    const auto app_folder = launch.program.parent_path();
    const auto home = desktop::data_home(home_env, app_folder, ec ? app_folder : working);
    {
        // A running copy (this one's shell, or a new version the applier
        // left behind) owns its files: nothing is moved under it. Held while
        // the recovery runs, so no copy starts on half-restored files.
        auto runtime = platform::user_runtime_folder();
        if (!runtime) return std::nullopt;
        const auto identifier = desktop::app_identifier(home_env, platform::env_raw("RAVO_PORT"), home);
        auto idle = platform::hold_idle_instance(*runtime, identifier, ec);
        if (!idle) return std::nullopt;
        if (!recover_interrupted_updates(home)) return std::nullopt;
    }
    // The rollback may have moved this very program into a "failed" folder:
    // what stands at its old path now is the restored version, started afresh.
    // Once settled, that start finds nothing to recover, so this happens once.
    return restart_if_moved(launch, args);
}

int run_desktop_mode(const std::vector<std::string>& args, const Launch& launch) {
    using namespace desktop;
    const std::string brand = brand_name(brand_record());
    if (launch.program.empty()) {
        report_fatal_error(brand, launch.error.message());
        return 1;
    }
    DesktopStart start;
    start.args = args;
    start.executable = launch.program;
    start.app_folder = launch.program.parent_path();
    start.brand = brand;
    std::error_code ec;
    const auto home_env = platform::env_raw("VELDRA_HOME");
    const auto working = std::filesystem::current_path(ec);
    start.data_home = data_home(home_env, start.app_folder, ec ? start.app_folder : working);
    std::filesystem::create_directories(start.data_home / "logs", ec);
    if (ec) {
        report_fatal_error(brand, "Hãy giải nén vào thư mục có quyền ghi. " + ec.message());
        return 0;
    }
    start.identifier = app_identifier(home_env, platform::env_raw("RAVO_PORT"), start.data_home);

    // One copy at a time, and never on a folder that an update is changing.
    // The new version the applier checks runs while its applier holds the
    // folder; every other start waits for an apply or a recovery to end,
    // and from then on holds its share of the folder for as long as it runs.
    const auto health = std::ranges::find(args, std::string_view("--update-health"));
    const bool checked_by_applier = health != args.end() && std::next(health) != args.end() &&
                                    applier_at_work(std::filesystem::path(*std::next(health)));
    // Lives as long as the process: the desktop module and a thread of its own use it.
    static GateShare* const share = new GateShare(start.app_folder, start.data_home);
    start.update_gate = share;
    if (!checked_by_applier) share->hold();
    // The second launch hands its arguments over before it needs a display.
    auto runtime = platform::user_runtime_folder();
    if (!runtime) {
        report_fatal_error(brand, std::string(kWebViewMissing) + "\n" + runtime.error().message);
        return 0;
    }
    static SecondLaunches second_launches;
    start.second_launches = &second_launches;
    auto claim = platform::claim_single_instance(*runtime, start.identifier, args, working.string(),
                                                 [](platform::SecondLaunch) { second_launches.arrived(); });
    if (!claim) {
        report_fatal_error(brand, std::string(kWebViewMissing) + "\n" + claim.error().message);
        return 0;
    }
    if (!claim->guard) return 0;
    if (checked_by_applier) {
        share->hold_once_free();
    } else {
        // Decided only now that no other copy runs: what an interrupted update
        // left is settled (the folder taken exclusively meanwhile, so this
        // copy's share goes and comes back), and when that moved this program
        // away, the one restored at its path starts in its place.
        (void)recover_interrupted_updates(start.data_home, [] { share->let_go(); });
        share->hold();
        if (program_to_restart(launch.program, launch.running)) {
            claim->guard.reset();
            if (auto code = restart_if_moved(launch, args)) return *code;
        }
    }
    start.args = desktop_arguments(args, checked_by_applier);

    auto app_hash = verify_app_manifest(start.app_folder);
    if (!app_hash) {
        // A later launch checks its own files (repaired meanwhile, say)
        // rather than hand over to a copy that only shows this report.
        claim->guard.reset();
        report_fatal_error(brand, app_hash.error().message);
        return 0;
    }
    start.child_environment =
        backend_child_environment(start.app_folder, *app_hash, home_env, start.data_home, platform::env_raw("APPDATA"));
    // Loaded only after the install check has vouched for its bytes.
    const auto module = start.app_folder / kDesktopModule;
    void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
    const char* why = handle ? nullptr : ::dlerror();
    auto entry = handle ? reinterpret_cast<DesktopEntry>(::dlsym(handle, kDesktopEntry)) : nullptr;
    if (!entry) {
        if (!why) why = ::dlerror();
        report_fatal_error(brand, std::string(kWebViewMissing) + "\n" + (why ? why : "no desktop entry"));
        return 0;
    }
    return entry(start);
}

}  // namespace veldra
