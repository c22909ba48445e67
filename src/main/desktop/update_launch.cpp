#include "main/desktop/update_launch.hpp"

#include "backend/updates/release_record.hpp"
#include "backend/util/files.hpp"
#include "main/desktop/shell_values.hpp"
#include "platform/detached_process.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "updater/update_job.hpp"

namespace veldra::desktop {

namespace {

namespace fs = std::filesystem;

// The signed record must come from our release service and be newer than
// this program: the helper never installs an older or equal version.
Status check_release(const fs::path& staged) {
    auto record = read_json_file(staged / "release.json");
    if (!record) return fail(std::move(record.error()));
    const auto service = built_in_release_service();
    if (!service) return fail(kUpdatesNotConfigured);
    auto release = verify_release_manifest(*record, *service);
    if (!release) return fail(std::move(release.error()));
    const Json& version_text = json_at(*release, {"version"});
    auto version = parse_version(version_text.is_string() ? version_text.get<std::string>() : std::string());
    if (!version) return fail(std::move(version.error()));
    auto running = parse_version(kVersion);
    if (!running) return fail(std::move(running.error()));
    if (!version_newer(*version, *running)) return fail(kNoDowngrade);
    return {};
}

// Copied to a name of its own and renamed over the helper, so a helper that
// is still running from an earlier try is never written into.
Status copy_helper(const fs::path& program, const fs::path& helper) {
    fs::path part = helper;
    part += ".part";
    std::error_code ec;
    // Whatever an earlier try left there goes, a link included (not followed).
    fs::remove(part, ec);
    if (ec) return fail(ec.message());
    // Never through a descriptor a child of the toolkit could inherit: the
    // helper would then be busy and refuse to start.
    ec = platform::copy_to_new_file(program, part, 0755);
    if (!ec) fs::rename(part, helper, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(part, ignored);
        return fail(ec.message());
    }
    return {};
}

}  // namespace

Status launch_update_helper(const std::string& job, const UpdateLaunch& launch) {
    auto checked = read_update_job(job);
    if (!checked) return fail(std::move(checked.error()));
    auto app = canonical_path(launch.app_folder);
    if (!app) return fail(std::move(app.error()));
    auto data = canonical_path(launch.data_home);
    if (!data) return fail(std::move(data.error()));
    if (*app != checked->root || *data != checked->data) return fail(kWrongUpdateFolder);

    auto staged = canonical_path(job);
    if (!staged) return fail(std::move(staged.error()));
    VD_TRY(check_release(*staged));

    const fs::path helper = *staged / platform::executable_name("update-helper");
    VD_TRY(copy_helper(launch.program, helper));
    // A marker from an earlier try would pass for this helper's.
    const fs::path ready = *staged / kHelperReady;
    std::error_code ec;
    fs::remove(ready, ec);
    if (ec) return fail(ec.message());

    platform::DetachedCommand command;
    command.program = helper;
    command.arguments = {"--apply-update", job, std::to_string(launch.shell_pid), std::to_string(launch.backend_pid)};
    command.stderr_log = *staged / kHelperLog;
    command.handed_fd = launch.gate_fd;
    auto started = platform::start_detached(command);
    if (!started) return fail(started.error().message());
    platform::DetachedProcess& process = *started;

    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // The time is taken before the look, so a marker written up to the
        // limit still counts.
        const bool out_of_time = std::chrono::steady_clock::now() - start >= launch.ready_limit;
        if (fs::exists(fs::symlink_status(ready, ec))) return {};
        if (out_of_time) {
            process.kill();
            return fail(kHelperNotReady);
        }
        const bool ended = process.wait_for_end(std::chrono::milliseconds(0), ec);
        if (ec) {
            // A helper we can no longer watch must not go on to apply the
            // update behind a reported failure.
            process.kill();
            return fail(ec.message());
        }
        if (ended) return fail(kHelperEnded);
        // Wakes early when the helper ends; the marker is looked at first.
        (void)process.wait_for_end(launch.poll_interval, ec);
    }
}

}  // namespace veldra::desktop
