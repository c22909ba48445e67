// Downloading, verifying and staging a release package served on this
// computer: resuming, the host's wrong answers, cancelling, and what the
// staged folder holds.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/core/bridge.hpp"
#include "backend/updates/release_fixture.hpp"
#include "backend/updates/update_app.hpp"
#include "backend/updates/update_download.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "platform/process.hpp"
#include "platform/update_files.hpp"
#include "support/artifact_server.hpp"
#include "support/result_checks.hpp"
#include "support/stdout_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The error for a body that ended before the signed length was reached without a connection error.
// The partial file is kept so a retry resumes.
constexpr const char* kIncomplete = "Tải chưa đủ. Bấm thử lại để tiếp tục.";

// A backend with a verified release 0.8.0 whose package the host serves.
struct DownloadSetup {
    // The 700 ms default stall time-out lets stalled transfers fail quickly. The cancel test
    // raises it to 60 s so only the cancel can end its stall.
    explicit DownloadSetup(std::string version = "0.8.0", std::chrono::milliseconds stall_timeout = 700ms)
        : u(UpdateControllerOptions{service, 60s, stall_timeout}) {
        UpdatePackage package;
        package.version = version;
        package.write_zip(scratch / "package.zip");
        zip = read_file(scratch / "package.zip");
        // Removing the server's base URL leaves the path the server must serve the package on.
        path = service.package_url(version).substr(server.url("").size());
        server.put(path, zip);
        fields = package.release();
        fields["url"] = service.package_url(version);
        // The hash and size are taken from the very bytes served, so the signed record matches the
        // package unless a case changes what is served.
        fields["sha256"] = sha256_hex(zip);
        fields["bytes"] = zip.size();
        record = signed_record(key, fields);
        u.controller->set_verified_release(record);
        // Sets the status to "available" with a release, which start_update_download requires.
        // Without it, the download is refused with the "check first" error.
        u.controller->patch_update_status(Json{{"release", fields}, {"status", "available"}});
    }

    fs::path downloads() const { return u.app.dir / "updates" / "downloads"; }
    // The partial and finished files are named by the signed hash, so a different release never
    // resumes another's bytes.
    fs::path partial() const { return downloads() / (fields["sha256"].get<std::string>() + ".partial"); }
    fs::path package_file() const { return downloads() / (fields["sha256"].get<std::string>() + ".zip"); }
    void write_partial(std::string_view bytes) const { write_file(partial(), bytes); }
    std::optional<std::uintmax_t> partial_size() const {
        std::error_code ec;
        const auto size = fs::file_size(partial(), ec);
        // Returns nullopt when there is no partial file, which cases use to say the file is gone.
        return ec ? std::nullopt : std::optional(size);
    }

    Json status() const { return u.controller->update_status_snapshot(); }
    // Starts the download and waits for it to end in `success` (where a
    // safe job goes on from "ready"), "error" or "available".
    Json install(std::string_view success = "applying") {
        EXPECT_OK(u.controller->start_update_download());
        EXPECT_TRUE(eventually(
            [&] {
                const auto s = status().value("status", "");
                // "available" is also terminal, because a cancelled download returns there.
                return s == success || s == "error" || s == "available";
            },
            20s));
        return status();
    }
    std::vector<fs::path> stagings() const {
        std::vector<fs::path> out;
        for (const auto& entry : fs::directory_iterator(u.app.dir / "updates")) {
            if (entry.path().filename().string().starts_with("install-")) out.push_back(entry.path());
        }
        return out;
    }

    TempDir scratch;
    SigningKey key;
    ArtifactServer server;
    ReleaseService service = service_at(server.url(""), key);
    // Declared after `service`, which the constructor's initializer list passes to it.
    UpdateApp u;
    std::string zip;
    std::string path;
    Json fields;
    Json record;
};

std::string apply_line(const fs::path& staged) {
    return std::string(kRpcPrefix) + canonical_json(Json{{"job", staged.string()}, {"type", "apply_update"}}) + "\n";
}

TEST(UpdateDownload, HostAnswers) {
    constexpr std::size_t kHeld = 500;
    const std::string garbage(kHeld, 'g');
    struct Case {
        const char* name;
        std::optional<std::string> held;  // the partial file before the attempt; none: no file
        std::vector<ArtifactStep> steps;
        std::optional<std::string> error;  // none: staged; "" any failure text
        long refused = 0;                  // the error is the client's text for this status
        std::vector<std::string> ranges;   // each request's Range header ("" for none)
        std::optional<std::uintmax_t> partial_after;  // none: no partial file afterwards
        bool served_differs = false;  // the host serves other bytes of the same length
    };
    // With 500 bytes already held, a resume asks for "bytes=500-".
    const std::string range = "bytes=" + std::to_string(kHeld) + "-";
    // An empty `held` means the first 500 real package bytes, while `garbage` means 500 wrong
    // bytes. A 404 on the ranged request falls back to one full request that also 404s, so the
    // partial stays at 500. "one byte too many" leaves an empty partial file, and "wrong bytes"
    // leaves none.
    const std::vector<Case> cases = {
        {"fresh", std::nullopt, {}, std::nullopt, 0, {""}, std::nullopt},
        {"resume", "", {}, std::nullopt, 0, {range}, std::nullopt},
        {"wrong content-range", "", {{.content_range = "bytes 0-9/10"}}, "Máy chủ trả sai đoạn tải.", 0, {range}, kHeld},
        {"no content-range", "", {{.content_range = ""}}, "Máy chủ trả sai đoạn tải.", 0, {range}, kHeld},
        {"200 on resume rewrites", garbage, {{.honour_range = false}}, std::nullopt, 0, {range}, std::nullopt},
        // The range refused: one request for the whole package, in the same job.
        {"416 starts over", garbage, {{.status = 416}}, std::nullopt, 0, {range, ""}, std::nullopt},
        {"302 not followed", "", {{.status = 302, .location = "/elsewhere.zip"}}, "Phản hồi tải không hợp lệ.", 0, {range}, kHeld},
        {"404 keeps the partial", "", {{.status = 404}, {.status = 404}}, "", 404, {range, ""}, kHeld},
        {"500", std::nullopt, {{.status = 500}}, "", 500, {""}, std::nullopt},
        {"short end", std::nullopt, {{.drop_after = 300, .without_length = true}}, kIncomplete, 0, {""}, 300},
        {"connection cut", std::nullopt, {{.drop_after = 300}}, "", 0, {""}, 300},
        {"stall past the time-out", "", {{.stall_after_headers = true}}, "", 0, {range}, kHeld},
        {"one byte too many", std::nullopt, {{.body_delta = 1}}, "Gói tải lớn hơn dung lượng đã ký.", 0, {""}, 0},
        {"wrong bytes", std::nullopt, {}, "Gói tải lỗi kiểm tra; hãy tải lại.", 0, {""}, std::nullopt, true},
    };
    for (const auto& c : cases) {
        DownloadSetup s;
        // An empty string means the real prefix of the package. Any other string is written as
        // given.
        if (c.held) s.write_partial(c.held->empty() ? s.zip.substr(0, kHeld) : *c.held);
        if (c.served_differs) {
            std::string other = s.zip;
            // Flipping the lowest bit of the last byte keeps the length but breaks the hash.
            other.back() = static_cast<char>(other.back() ^ 1);
            s.server.put(s.path, other);
        }
        s.server.script(s.path, c.steps);
        // Success prints the apply line to stdout, so it is captured to keep the test output
        // clean.
        testing::internal::CaptureStdout();
        const Json after = s.install();
        (void)testing::internal::GetCapturedStdout();

        if (!c.error) {
            EXPECT_EQ(after.value("status", ""), "applying") << c.name << " " << after.dump();
            EXPECT_EQ(read_file(s.package_file()), s.zip) << c.name;
        } else {
            EXPECT_EQ(after.value("status", ""), "error") << c.name;
            EXPECT_TRUE(after["progress"].is_null()) << c.name;
            if (c.refused) EXPECT_EQ(after["error"], platform::http_status_error(c.refused, s.fields["url"].get<std::string>())) << c.name;
            else if (c.error->empty()) EXPECT_FALSE(after.value("error", "").empty()) << c.name;
            else EXPECT_EQ(after["error"], *c.error) << c.name;
            EXPECT_FALSE(fs::exists(s.package_file())) << c.name;
            // A failed download must leave no staged folder behind.
            EXPECT_TRUE(s.stagings().empty()) << c.name;
        }
        EXPECT_EQ(s.partial_size(), c.partial_after) << c.name;
        const auto requests = s.server.requests();
        ASSERT_EQ(requests.size(), c.ranges.size()) << c.name;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const auto found = requests[i].headers.find("range");
            // A request without a Range header is compared as "".
            EXPECT_EQ(found == requests[i].headers.end() ? "" : found->second, c.ranges[i]) << c.name << " #" << i;
        }
        // The operation is over either way: a retry may start.
        EXPECT_TRUE(s.u.controller->begin_update_operation()) << c.name;
    }
}

TEST(UpdateDownload, RetryResumesWhereTheShortEndStopped) {
    DownloadSetup s;
    // Drops after 700 bytes with no length header, so the first attempt ends as incomplete, not as
    // a connection error.
    s.server.script(s.path, {{.drop_after = 700, .without_length = true}});
    ASSERT_EQ(s.install()["error"], kIncomplete);
    ASSERT_EQ(s.partial_size(), 700u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(s.install().value("status", ""), "applying");
    (void)testing::internal::GetCapturedStdout();
    const auto requests = s.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // The retry resumes from the 700 bytes kept.
    EXPECT_EQ(requests[1].headers.at("range"), "bytes=700-");
    EXPECT_EQ(read_file(s.package_file()), s.zip);
}

TEST(UpdateDownload, ProgressFollowsTheBytes) {
    DownloadSetup s;
    // The body trickles out in slices 200 ms apart, and the loop below polls every 5 ms, so each
    // slice can be seen.
    s.server.script(s.path, {{.trickle = 200ms}});
    const StdoutCapture out;  // the apply line at the end
    ASSERT_OK(s.u.controller->start_update_download());
    std::map<std::uint64_t, Json> reports;  // by "downloaded"
    for (;;) {
        const Json now = s.status();
        if (now.value("status", "") != "downloading") break;
        // Reports are keyed by their byte count, so repeated polls of the same report count once.
        if (now["downloaded"] != 0) reports.emplace(now["downloaded"].get<std::uint64_t>(), now);
        std::this_thread::sleep_for(5ms);
    }
    const auto total = s.zip.size();
    // One report per slice at most: the slices come 200 ms apart.
    EXPECT_GE(reports.size(), 3u);
    EXPECT_LE(reports.size(), 8u);
    for (const auto& [downloaded, report] : reports) {
        EXPECT_LT(downloaded, total + 1);
        EXPECT_EQ(report["total"], total);
        ASSERT_TRUE(report["progress"].is_number_float()) << report.dump();
        // Downloading fills 0 to 90 percent of the progress, and 100 is reached only once staged.
        // For example, half the package downloaded reads 45.
        EXPECT_DOUBLE_EQ(report["progress"].get<double>(), static_cast<double>(downloaded) / total * 90.0);
    }
    ASSERT_TRUE(eventually([&] { return s.status().value("status", "") == "applying"; }));
}

TEST(UpdateDownload, NeverDowngrades) {
    // The same version and an older one are both refused before any request, and the downloads
    // folder is never created.
    for (const char* version : {"0.7.0", "0.6.99"}) {
        DownloadSetup s(version);
        const Json after = s.install();
        EXPECT_EQ(after.value("status", ""), "error") << version;
        EXPECT_EQ(after["error"], "Không hạ phiên bản.") << version;
        EXPECT_EQ(s.server.request_count(), 0u) << version;
        EXPECT_FALSE(fs::exists(s.downloads())) << version;
    }
}

TEST(UpdateDownload, KeptPackageFile) {
    struct Case {
        const char* name;
        bool intact;
        std::size_t requests;
    };
    // A kept package that no longer matches is fetched again, not a failure.
    for (const auto& c : {Case{"intact: no request", true, 0}, Case{"changed: fetched again", false, 1}}) {
        DownloadSetup s;
        // Appending a byte makes a kept file that fails the size and hash check, so it must be
        // fetched again.
        write_file(s.package_file(), c.intact ? s.zip : s.zip + "x");
        testing::internal::CaptureStdout();
        const Json after = s.install();
        (void)testing::internal::GetCapturedStdout();
        EXPECT_EQ(after.value("status", ""), "applying") << c.name << " " << after.dump();
        EXPECT_EQ(s.server.request_count(), c.requests) << c.name;
        EXPECT_EQ(read_file(s.package_file()), s.zip) << c.name;
        EXPECT_EQ(s.stagings().size(), 1u) << c.name;
    }
}

TEST(UpdateDownload, CancelEndsTheTransferAtOnce) {
    // A stall longer than the test waits: only the cancel can end it.
    DownloadSetup s("0.8.0", 60s);
    // 400 bytes are held, so the request resumes and the partial must survive the cancel
    // unchanged.
    s.write_partial(s.zip.substr(0, 400));
    s.server.script(s.path, {{.stall_after_headers = true}});
    ASSERT_OK(s.u.controller->start_update_download());
    ASSERT_TRUE(eventually([&] { return s.server.request_count() == 1; }));
    const auto cancelled_at = std::chrono::steady_clock::now();
    s.u.controller->cancel_update_operation();
    // A cancelled download goes back to "available" with no error and no progress, not to "error".
    ASSERT_TRUE(eventually([&] { return s.status().value("status", "") == "available"; }, 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 3s);
    EXPECT_TRUE(s.status()["error"].is_null());
    EXPECT_TRUE(s.status()["progress"].is_null());
    EXPECT_EQ(s.partial_size(), 400u);
    EXPECT_OK(s.u.controller->begin_update_operation());
}

TEST(UpdateDownload, StagedButNotAppliedWhileUnsafe) {
    struct Case {
        const char* name;
        std::function<void(UpdateApp&)> setup;
    };
    const std::vector<Case> cases = {
        {"a track aligning", [](UpdateApp& u) { u.add_track("t1", "aligning", false); }},
        {"playback running", [](UpdateApp& u) { u.set_playback("paused", false); }},
    };
    for (const auto& c : cases) {
        DownloadSetup s;
        c.setup(s.u);
        testing::internal::CaptureStdout();
        const Json after = s.install("ready");
        // The job decides on applying just after "ready".
        std::this_thread::sleep_for(300ms);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(after.value("status", ""), "ready") << c.name;
        EXPECT_EQ(after["progress"], 100) << c.name;
        EXPECT_TRUE(after["error"].is_null()) << c.name;
        EXPECT_EQ(out.find("apply_update"), std::string::npos) << c.name;
        // The package is staged even though it was not applied, ready for a later apply.
        ASSERT_TRUE(s.u.controller->staged_folder()) << c.name;
    }
}

TEST(UpdateDownload, SafeSuccessHandsTheStagedFolderToTheShell) {
    DownloadSetup s;
    StdoutCapture out;
    const Json after = s.install();
    EXPECT_EQ(after.value("status", ""), "applying");
    EXPECT_EQ(after["progress"], 100);
    const auto staged = s.u.controller->staged_folder();
    ASSERT_TRUE(staged);
    // The line follows the status change.
    ASSERT_TRUE(out.wait_for("\n"));
    EXPECT_EQ(out.text(), apply_line(*staged));
    EXPECT_EQ(staged->parent_path(), s.u.app.dir / "updates");
    EXPECT_TRUE(staged->filename().string().starts_with("install-"));

    auto release = read_json_file(*staged / "release.json");
    ASSERT_OK(release);
    EXPECT_TRUE(json_equal(*release, s.record));
    auto job = read_json_file(*staged / "job.json");
    ASSERT_OK(job);
    std::error_code ec;
    // Tells the applier where the data and app root are and which executable it replaces.
    EXPECT_TRUE(json_equal(*job, Json{{"data", s.u.app.dir.path().string()},
                                      {"previousExe", platform::current_executable(ec).filename().string()},
                                      {"root", (s.u.app.dir / "app").string()}}))
        << job->dump();
    const fs::path stage = *staged / "stage";
    struct stat st {};
    ASSERT_EQ(::stat((stage / platform::executable_name("VELDARIS")).c_str(), &st), 0);
    // The staged executable must keep its owner-execute bit from the package.
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    EXPECT_EQ(read_file(stage / "lib" / "veldaris-desktop.so"), "module bytes");
    EXPECT_TRUE(fs::is_regular_file(stage / "resources" / "app.manifest.json"));
    // The package stays for a later staging; the partial became it.
    EXPECT_EQ(read_file(s.package_file()), s.zip);
    EXPECT_FALSE(s.partial_size());
}

TEST(UpdateDownload, OlderUnappliedStagingsGo) {
    DownloadSetup s;
    const fs::path updates = s.u.app.dir / "updates";
    // No helper-ready marker, lock or journal, so this is an old staging that may be removed.
    write_file(updates / "install-old" / "job.json", "{}");
    write_file(updates / "install-taken" / "helper-ready", "ready");  // the helper's now
    std::error_code ec;
    // Holding the folder lock stands in for an applier at work, which must keep this staging
    // alive.
    auto applier = platform::try_lock_folder(updates / "install-taken", ec);  // as the applier at work holds it
    ASSERT_TRUE(applier);
    // Its applier ended before moving anything: no journal, no lock.
    write_file(updates / "install-died" / "helper-ready", "ready");
    // Its applier moved files: the journal is what settles them.
    write_file(updates / "install-applied" / "helper-ready", "ready");
    write_file(updates / "install-applied" / "journal.json", "{\"new\":[],\"old\":[]}");
    write_file(updates / "install-held" / "job.json", "{}");
    // Not named install-, so the cleanup leaves it alone.
    write_file(updates / "keep-me" / "x", "x");
    // The folder the controller holds, as while it is being applied.
    s.u.controller->set_staged_folder(updates / "install-held");
    s.u.controller->patch_update_status(Json{{"status", "applying"}});

    // Calls the download job directly on the blocking pool, because start_update_download would
    // refuse while the status is "applying".
    auto staged = boost::asio::co_spawn(*s.u.app.state->blocking,
                                        download_update_package(s.u.controller, s.record, CancellationToken()),
                                        boost::asio::use_future)
                      .get();
    ASSERT_OK(staged);
    EXPECT_FALSE(fs::exists(updates / "install-old"));
    EXPECT_TRUE(fs::exists(updates / "install-taken"));
    EXPECT_FALSE(fs::exists(updates / "install-died"));
    EXPECT_TRUE(fs::exists(updates / "install-applied"));
    EXPECT_TRUE(fs::exists(updates / "install-held"));
    EXPECT_TRUE(fs::exists(updates / "keep-me"));
    EXPECT_TRUE(fs::exists(*staged / "stage"));
    // Four stagings remain: the locked one, the journaled one, the held one and the new one.
    EXPECT_EQ(s.stagings().size(), 4u);
}

}  // namespace
}  // namespace veldra::test
