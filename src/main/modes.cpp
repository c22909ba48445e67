#include "main/modes.hpp"

#include <dlfcn.h>
#include <signal.h>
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
#include "platform/detached_process.hpp"
#include "platform/dialog.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/update_files.hpp"
#include "updater/update_applier.hpp"
#include "updater/update_start.hpp"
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
    if (args.size() >= 2 && args[1] == kSettleUpdateFlag) return ProcessMode::UpdateSettler;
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

namespace {

// How an update mode ends on a failure: its line, and exit code 1.
int update_mode_failed(const Error& e) {
    write_stderr_line("Update: " + e.full());
    return 1;
}

}  // namespace

int run_applier_mode(const std::vector<std::string>& args) {
    const auto failed = update_mode_failed;
    if (args.size() != 5) return failed(Error{"Invalid update arguments", {}});
    auto shell_pid = parse_unsigned<std::uint32_t>(args[3]);
    if (!shell_pid) return failed(shell_pid.error());
    auto backend_pid = parse_unsigned<std::uint32_t>(args[4]);
    if (!backend_pid) return failed(backend_pid.error());
    auto applied = run_update_applier(args[2], *shell_pid, *backend_pid);
    if (!applied) return failed(applied.error());
    return 0;
}

int run_settler_mode(const std::vector<std::string>& args) {
    const auto failed = update_mode_failed;
    if (args.size() != 4) return failed(Error{"Invalid update arguments", {}});
    auto pid = parse_unsigned<std::uint32_t>(args[3]);
    if (!pid) return failed(pid.error());
    auto settled = settle_update_after(args[2], static_cast<pid_t>(*pid));
    if (!settled) return failed(settled.error());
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

// The program now at the launch's path, started in this process's place
// with the gate's share handed over: an update moved the running one away.
// Returns only when that failed.
std::optional<int> restart_if_moved(const Launch& launch, const std::vector<std::string>& args,
                                    const platform::FolderGate* gate) {
    const auto again = program_to_restart(launch.program, launch.running);
    if (!again) return std::nullopt;
    const auto failed = gate ? platform::exec_program_with_gate(*again, args, *gate) : platform::exec_program(*again, args);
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

// This copy's share of the application folder's update gate. A copy that
// cannot hold one (the lock file a link or no file, a file system without
// locks) runs without it, and refuses updates saying why: an applier it
// started could not tell it from the other copies it must wait for.
class GateShare final : public desktop::UpdateGateShare {
public:
    explicit GateShare(std::optional<platform::FolderGate> gate) : gate_(std::move(gate)) {}

    platform::FolderGate* gate() { return gate_ ? &*gate_ : nullptr; }

    void drop(std::string reason) {
        gate_.reset();
        refusal_ = std::move(reason);
    }

    std::optional<int> descriptor() override {
        if (!gate_) return std::nullopt;
        return gate_->descriptor();
    }

    std::optional<std::string> refusal() override { return refusal_; }

    // The helper may have made the share exclusive before it failed: made
    // shared again in one step, which nothing can refuse.
    void take_back() override {
        std::error_code ec;
        if (gate_ && !gate_->try_take(platform::FolderLock::Shared, ec)) {
            write_stderr_line("Update: " + (ec ? platform::error_text(ec) : std::string(kOtherCopyRunning)));
        }
    }

private:
    std::optional<platform::FolderGate> gate_;
    std::optional<std::string> refusal_;
};

#ifdef VELDRA_TEST_TIMINGS
// Tests make a health start's first look at its gate late, so that a slow
// thread cannot hide a moment in which the folder is free.
void test_pause_before_hold() {
    if (auto text = platform::env_raw("VELDRA_TEST_HEALTH_HOLD_DELAY_MS")) {
        if (auto ms = parse_unsigned<std::uint32_t>(*text)) std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
    }
}
#else
void test_pause_before_hold() {}
#endif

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
    // The new version an applier checks runs on its applier's exclusive hold
    // of the folder, handed to it; every other start waits for an apply to
    // end, settles what one left half done, and from then on holds its share
    // of the folder for as long as it runs.
    const auto health = std::ranges::find(args, std::string_view("--update-health"));
    const std::optional<std::filesystem::path> staged =
        health != args.end() && std::next(health) != args.end() ? std::optional(std::filesystem::path(*std::next(health)))
                                                                : std::nullopt;
    const bool checked_by_applier = staged && applier_at_work(*staged);
    std::error_code gate_error;
    // Lives as long as the process: the desktop module and a thread of its own use it.
    static GateShare* const share = new GateShare(open_update_gate(start.app_folder, gate_error));
    start.update_gate = share;
    if (!share->gate()) share->drop(no_share_reason(gate_error));
    if (auto* gate = share->gate(); gate && checked_by_applier) {
        std::thread([gate, app = start.app_folder, folder = *staged] {
            test_pause_before_hold();
            if (hold_folder_until_update_decided(*gate, app, folder) == HealthHold::Overdue) {
                // Ended before anything moves back, as its applier would end
                // it; the staged helper puts the old version back after.
                if (auto handed = start_update_settler(folder, platform::current_process_id()); !handed) {
                    write_stderr_line("Update: " + handed.error().full());
                }
                ::kill(platform::current_process_id(), SIGKILL);
            }
        }).detach();
    } else if (!checked_by_applier) {
        // Shown in a small window for as long as the start waits.
        std::optional<std::string> stuck;
        platform::run_with_wait_notice(brand, kWaitingForUpdate, [&](const std::function<void()>& waiting) {
            const auto on_wait = [&] {
                tell_waiting_for_update(start.data_home);
                waiting();
            };
            if (auto* gate = share->gate()) {
                const auto taken = take_share_after_settling_updates(*gate, start.app_folder, start.data_home, on_wait);
                if (taken.refusal) {
                    stuck = taken.refusal;
                    return;
                }
                if (!taken.held) {
                    write_stderr_line("Update: " + platform::error_text(taken.error));
                    share->drop(no_share_reason(taken.error));
                }
            }
            if (!share->gate()) stuck = wait_for_update_without_gate(start.app_folder, on_wait);
        });
        if (stuck) {
            // Nothing runs from a folder an update left half done.
            report_fatal_error(brand, *stuck);
            return 0;
        }
        // Settling may have moved this program away: the one restored at its
        // path starts in its place, with this share.
        if (auto code = restart_if_moved(launch, args, share->gate())) return *code;
    }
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
    if (!checked_by_applier) {
        // Decided only now that no other copy of this data home runs: what an
        // update of its own left behind is settled (the share made exclusive
        // meanwhile), and when that moved this program away, the one restored
        // at its path starts in its place.
        (void)recover_interrupted_updates(start.data_home, share->gate(), start.app_folder);
        if (program_to_restart(launch.program, launch.running)) {
            claim->guard.reset();
            if (auto code = restart_if_moved(launch, args, share->gate())) return *code;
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
    if (auto refusal = share->refusal()) start.child_environment[kUpdateRefusedVariable] = *refusal;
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
