// A release update as a user meets it: the built program checks its release
// host (on the fixed loopback port the test build names), downloads and
// stages the signed package, and hands the staged folder to the shell.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>

#include "backend/updates/release_fixture.hpp"
#include "backend/util/hash.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "support/artifact_server.hpp"
#include "support/temp_dir.hpp"
#include "support/update_package.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;

// The exact error text the third scenario expects after a cut download, so it must stay identical
// to what the backend reports.
constexpr const char* kIncomplete = "Tải chưa đủ. Bấm thử lại để tiếp tục.";

// The release host of the test build and a signed release 0.8.0 on it.
struct ReleaseHost {
    // Member order makes scratch exist before the body writes into it. The body fills fields from
    // the finished zip and the server's url before publishing, so the signed record describes the
    // exact bytes served.
    ReleaseHost() : server(VELDRA_E2E_RELEASE_PORT), key(fs::path(VELDRA_E2E_RELEASE_KEY)) {
        UpdatePackage package;
        // Enough bytes that a cut halfway leaves a real partial file.
        package.files.push_back({"resources/dist/assets/big.bin", std::string(200000, 'z')});
        package.write_zip(scratch / "package.zip");
        zip = read_file(scratch / "package.zip");
        fields = package.release();
        // Points the release at the test's own loopback server, so the backend downloads what this
        // fixture put there.
        fields["url"] = server.url(kPackagePath);
        // Hash and size are taken from the same bytes stored on the server next, so the record
        // matches the download byte for byte.
        fields["sha256"] = sha256_hex(zip);
        fields["bytes"] = zip.size();
        server.put(kPackagePath, zip);
        // Signing comes last: any later change to fields needs another publish, or the feed keeps
        // the old record.
        publish(key);
    }
    // Re-signs the current fields with signer and replaces the feed, so a test can swap in a
    // foreign signature and later restore host.key.
    void publish(const SigningKey& signer) {
        record = signed_record(signer, fields);
        server.put(kFeed, canonical_json(record));
    }

    TempDir scratch;
    ArtifactServer server;
    SigningKey key;
    std::string zip;
    Json fields;
    Json record;
};

// One snapshot of the backend's update state, read over its HTTP API.
Json updates(const RunningBackend& backend) { return api_get(backend.port, "/api/updates").json(); }

// Polls the status until it is one of `ends`; every status seen on the way.
std::vector<Json> follow(const RunningBackend& backend, std::initializer_list<std::string_view> ends) {
    // Polls every 20 ms for up to 30 s. On timeout it returns the snapshots seen without a
    // matching end, so the caller's status assertion fails instead of hanging.
    std::vector<Json> seen;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
        seen.push_back(updates(backend));
        // A snapshot without "status" reads as empty, which matches no end state, so polling
        // continues.
        const auto status = seen.back().value("status", "");
        if (std::ranges::find(ends, status) != ends.end()) break;
        std::this_thread::sleep_for(20ms);
    }
    return seen;
}

Json check(const RunningBackend& backend) {
    EXPECT_EQ(api_post(backend.port, "/api/updates/check").status, 200);
    // Waits until the check settles as available, current or check-error, and returns that last
    // snapshot.
    return follow(backend, {"available", "current", "check-error"}).back();
}

std::vector<Json> apply_lines(BackendProcess& process) {
    // Whatever else the backend says, only these count.
    (void)process.wait_rpc("no-such-line", 500ms);
    std::vector<Json> out;
    for (const auto& m : process.rpc_messages()) {
        if (m.value("type", "") == "apply_update") out.push_back(m);
    }
    return out;
}

TEST(UpdateFlow, CheckDownloadStageAndHandOver) {
    // The scenarios need the key path the test build gives; without one the test is skipped.
    if (std::string_view(VELDRA_E2E_RELEASE_KEY).empty()) {
        GTEST_SKIP() << "this build names its own release service";
    }
    ReleaseHost host;

    {
        SCOPED_TRACE("a new user: check, install, hand over");
        // Slowing the transfer lets polling catch intermediate "downloading" snapshots, which the
        // progress check below depends on.
        host.server.script(kPackagePath, {{.trickle = 250ms}});
        RunningBackend backend;
        const Json found = check(backend);
        ASSERT_EQ(found.value("status", ""), "available") << found.dump();
        EXPECT_TRUE(json_equal(found["release"], host.fields));

        const auto started = api_post(backend.port, "/api/updates/install");
        ASSERT_EQ(started.status, 200) << started.body;
        EXPECT_EQ(started.json().value("status", ""), "downloading");
        const auto seen = follow(backend, {"applying", "error"});
        ASSERT_EQ(seen.back().value("status", ""), "applying") << seen.back().dump();
        EXPECT_EQ(seen.back()["progress"], 100);
        // Needs at least one mid-download snapshot with fractional progress between 0 and 90 and a
        // total equal to the zip size.
        const bool progressed = std::ranges::any_of(seen, [&](const Json& s) {
            return s.value("status", "") == "downloading" && s["progress"].is_number_float() &&
                   s["progress"].get<double>() > 0 && s["progress"].get<double>() < 90 &&
                   s["total"] == host.zip.size();
        });
        EXPECT_TRUE(progressed);

        const auto lines = apply_lines(*backend.process);
        // The handover to the shell must happen exactly once.
        ASSERT_EQ(lines.size(), 1u);
        const fs::path staged = lines[0]["job"].get<std::string>();
        EXPECT_EQ(staged.parent_path(), backend.home / "updates");
        EXPECT_TRUE(staged.filename().string().starts_with("install-"));
        struct stat st {};
        ASSERT_EQ(::stat((staged / "stage" / "VELDARIS").c_str(), &st), 0);
        // The staged executable must be a regular file with the owner execute bit set.
        EXPECT_TRUE(S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR));
        EXPECT_EQ(read_file(staged / "stage" / "lib" / "veldaris-desktop.so"), "module bytes");
        EXPECT_TRUE(fs::is_regular_file(staged / "stage" / "resources" / "app.manifest.json"));
        // The staged release.json must equal the published signed record.
        EXPECT_TRUE(json_equal(*parse_json(read_file(staged / "release.json")), host.record));
        const Json job = *parse_json(read_file(staged / "job.json"));
        EXPECT_EQ(job["root"], backend.app.root().string());
        EXPECT_EQ(job["data"], backend.home.path().string());
        EXPECT_EQ(job["previousExe"], "VELDARIS");
    }

    {
        SCOPED_TRACE("a release signed with another key");
        SigningKey stranger;
        // A fresh key unlike host.key, so the record's signature cannot verify.
        host.publish(stranger);
        RunningBackend backend;
        const Json refused = check(backend);
        EXPECT_EQ(refused.value("status", ""), "check-error");
        EXPECT_EQ(refused["error"], "Chữ ký bản cập nhật không hợp lệ.");
        // Restores a valid record so the next scenario's check finds the release available.
        host.publish(host.key);
    }

    {
        SCOPED_TRACE("a download cut halfway resumes");
        // For a 200,100-byte zip, half is 100,050. The server stops after that many bytes and, as
        // scripted, sends no length.
        const std::size_t half = host.zip.size() / 2;
        host.server.script(kPackagePath, {{.drop_after = half, .without_length = true}});
        RunningBackend backend;
        ASSERT_EQ(check(backend).value("status", ""), "available");
        // Counting from here keeps the check's feed request out of the download requests compared
        // below.
        const std::size_t before = host.server.request_count();
        ASSERT_EQ(api_post(backend.port, "/api/updates/install").status, 200);
        const Json cut = follow(backend, {"error", "applying"}).back();
        EXPECT_EQ(cut.value("status", ""), "error");
        EXPECT_EQ(cut["error"], kIncomplete);

        ASSERT_EQ(api_post(backend.port, "/api/updates/install").status, 200);
        EXPECT_EQ(follow(backend, {"error", "applying"}).back().value("status", ""), "applying");
        const auto requests = host.server.requests();
        // Exactly two downloads. The first has no Range header; the second asks only for the rest,
        // e.g. "bytes=100050-", so the partial file was kept.
        ASSERT_EQ(requests.size(), before + 2);
        EXPECT_EQ(requests[before].headers.count("range"), 0u);
        EXPECT_EQ(requests[before + 1].headers.at("range"), "bytes=" + std::to_string(half) + "-");
        EXPECT_EQ(apply_lines(*backend.process).size(), 1u);
    }
}

}  // namespace
}  // namespace veldra::test
