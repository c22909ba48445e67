// Installing the AI pack through the running backend, from a scripted
// loopback artifact server: progress on /ws, the busy refusal, cancel and
// resume, and the pack surviving the backend being killed mid-install.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <random>

#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"
#include "support/artifact_server.hpp"
#include "support/pack_zip.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;

// The pack's interpreter: answers the probe with the device it was given.
constexpr const char* kInterpreter = R"(#!/bin/sh
device=cpu
while [ $# -gt 0 ]; do
  if [ "$1" = "--device" ]; then device=$2; fi
  shift
done
echo "loading"
echo "VELDRA_PROBE:{\"device\":\"$device\"}"
)";

// Bytes that do not compress, so a transfer takes as many bytes as it says.
std::string noise(std::size_t size) {
    // The fixed seed makes the bytes, and so model.zip and its digest, the same on every run.
    std::mt19937 random(7);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

// Builds a core and a model pack, serves both zips from the loopback server, and writes a delivery
// record with their sizes, sha256 digests and URLs into the app's runtime folder. home outlives
// each backend, so repeated start() calls in one test share the same library and pack.
struct AiSetup {
    ArtifactServer server;
    AppFolder app;
    TempDir home;
    TempDir scratch;
    Json delivery;

    AiSetup() {
        Pack core;
        core.add(unix_file("python/bin/python3", kInterpreter, 0100755));
        core.add(unix_file("python/lib/readme.txt", std::string(300000, 'p'), 0100644));
        Pack model;
        model.list_entry = "pack.json";
        model.add(unix_file("ai/portable_worker.py", "print('worker')\n", 0100644));
        model.add(unix_file("ai/probe.py", "print('probe')\n", 0100644));
        // 400000 incompressible bytes keep model.zip well past 100000 bytes, so the busy test can
        // drop its transfer at that offset and still have a remainder to resume.
        model.add(unix_file("models/weights.bin", noise(400000), 0100644));
        core.write(scratch / "core.zip");
        model.write(scratch / "model.zip");
        // Size and digest come from the bytes as written to disk, which are also the bytes served,
        // so the record matches what the server hands out.
        const std::string core_bytes = read_file(scratch / "core.zip");
        const std::string model_bytes = read_file(scratch / "model.zip");
        server.put("/core.zip", core_bytes);
        server.put("/model.zip", model_bytes);
        delivery = Json{{"revision", "r1"},
                        {"artifacts",
                         {{"core", {{"bytes", core_bytes.size()}, {"sha256", sha256_hex(core_bytes)}, {"url", server.url("/core.zip")}}},
                          {"model",
                           {{"bytes", model_bytes.size()}, {"sha256", sha256_hex(model_bytes)}, {"url", server.url("/model.zip")}}}}}};
        // The stub ffmpeg placed here is what the first test later expects to find in the pack
        // under engine/apps/ra-vo/runtime.
        const auto runtime = app.root() / "resources" / "runtime";
        write_file(runtime / "ai-delivery.json", delivery.dump());
        write_file(runtime / "ffmpeg", "#!/bin/sh\n");
        ::chmod((runtime / "ffmpeg").c_str(), 0755);
    }

    // RAVO_PORT 0 lets the backend take any free port, and callers learn that port from its ready
    // line through port_of.
    BackendProcess start() {
        auto env = shell_environment(app, home.path());
        env["RAVO_PORT"] = "0";
        return BackendProcess::start_backend(app, env);
    }
    // Install folder named after the delivery record's revision "r1".
    fs::path pack() const { return home.path() / "library" / "ai" / "r1"; }
};

std::uint16_t port_of(BackendProcess& backend) {
    auto ready = backend.wait_rpc("ready");
    if (!ready) return 0;
    const std::string url = (*ready)["url"];
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

Json ai_status(std::uint16_t port) { return api_get(port, "/api/ai").json(); }

TEST(AiInstall, InstallsWithProgressAndASecondInstallMakesNoRequest) {
    AiSetup setup;
    auto backend = setup.start();
    const auto port = port_of(backend);
    ASSERT_NE(port, 0);
    ASSERT_EQ(ai_status(port)["status"], "not-installed");
    // The socket is opened before the install is posted, so the early installing and progress
    // states are seen and not missed.
    WsClient ws(port);

    ASSERT_EQ(api_post(port, "/api/ai/install").status, 202);
    std::vector<Json> seen;
    // Drains state messages in 50 ms waits and keeps each "ai" object until the latest one is
    // ready or 30 s pass.
    ASSERT_TRUE(eventually(
        [&] {
            while (auto message = ws.next_of("state", std::chrono::milliseconds(50))) seen.push_back((*message)["ai"]);
            return !seen.empty() && seen.back()["status"] == "ready";
        },
        30s))
        << ai_status(port).dump();
    // Each flag needs only one matching state among all those seen, so states may skip or repeat
    // stages.
    bool bytes = false, files = false, installing = false;
    for (const auto& ai : seen) {
        installing = installing || ai["status"] == "installing";
        const Json& progress = ai["progress"];
        if (!progress.is_object()) continue;
        bytes = bytes || (progress["stage"] == "downloading_runtime" && progress["unit"] == "bytes");
        files = files || (progress["stage"] == "extracting_runtime" && progress["unit"] == "files");
    }
    EXPECT_TRUE(installing && bytes && files) << seen.size() << " states";
    EXPECT_EQ(seen.back()["revision"], "r1");
    EXPECT_EQ(seen.back()["device"], "cpu");

    const Json installed = parse_json(read_file(setup.pack() / "installed.json")).value();
    EXPECT_EQ(installed["cpu"], Json({{"device", "cpu"}}));
    EXPECT_EQ(installed["core"], setup.delivery["artifacts"]["core"]["sha256"]);
    EXPECT_TRUE(fs::exists(setup.pack() / "engine/apps/ra-vo/runtime/ffmpeg"));
    // Any entry still in downloads after a finished install fails the test.
    for (const auto& left : fs::directory_iterator(setup.home.path() / "library" / "ai" / "downloads")) {
        ADD_FAILURE() << "left in downloads: " << left.path();
    }

    // A second install of a ready pack still answers 202 but must fetch nothing. The 200 ms pause
    // gives a late request time to be counted.
    const auto requests = setup.server.request_count();
    ASSERT_EQ(api_post(port, "/api/ai/install").status, 202);
    ASSERT_TRUE(eventually([&] { return ai_status(port)["status"] == "ready"; }, 10s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(setup.server.request_count(), requests);
    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);
}

TEST(AiInstall, ABusyInstallRefusesAnotherAndACancelledOneResumes) {
    AiSetup setup;
    // The first model.zip request is cut after 100000 bytes, and the second stalls once its
    // headers are sent.
    setup.server.script("/model.zip", {{.drop_after = 100000}, {.stall_after_headers = true}});
    auto backend = setup.start();
    const auto port = port_of(backend);
    ASSERT_EQ(api_post(port, "/api/ai/install").status, 202);
    // core.zip makes one request, so three means the dropped model request was retried and the
    // retry now hangs, holding the install busy.
    ASSERT_TRUE(eventually([&] { return setup.server.request_count() >= 3; }, 10s));
    ASSERT_TRUE(eventually([&] { return ai_status(port)["status"] == "installing"; }, 5s));
    const auto busy = api_post(port, "/api/ai/install");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.json(), Json({{"error", "AI đang bận. Chờ xử lý xong hoặc bấm dừng."}}));

    const auto cancelled = api_post(port, "/api/ai/cancel");
    EXPECT_EQ(cancelled.json(), Json({{"cancelled", true}}));
    // A cancel returns to not-installed with error and progress both null, so it is not reported
    // as a failure.
    ASSERT_TRUE(eventually([&] { return ai_status(port)["status"] == "not-installed"; }, 3s)) << ai_status(port).dump();
    EXPECT_TRUE(ai_status(port)["error"].is_null());
    EXPECT_TRUE(ai_status(port)["progress"].is_null());

    ASSERT_EQ(api_post(port, "/api/ai/install").status, 202);
    ASSERT_TRUE(eventually([&] { return ai_status(port)["status"] == "ready"; }, 30s)) << ai_status(port).dump();
    bool resumed = false;
    // Only the last ranged model.zip request decides the result. It must ask to resume at 100000,
    // where the first transfer was cut.
    for (const auto& r : setup.server.requests()) {
        if (r.target == "/model.zip" && r.headers.contains("range")) resumed = r.headers.at("range") == "bytes=100000-";
    }
    EXPECT_TRUE(resumed);
    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);
}

// Kills at random moments of installs, in rounds of a few each so a slow
// machine runs the rounds side by side.
class AKilledBackend : public testing::TestWithParam<int> {};

TEST_P(AKilledBackend, NeverLeavesABrokenPackReady) {
    AiSetup setup;
    // A seed offset by the parameter gives each of the four instances its own kill moments.
    std::mt19937 random(20261215 + GetParam());
    // Six start-and-kill rounds share one home, so each start meets whatever the earlier kills
    // left.
    for (int attempt = 0; attempt < 6; ++attempt) {
        SCOPED_TRACE(attempt);
        {
            auto backend = setup.start();
            const auto port = port_of(backend);
            ASSERT_NE(port, 0);
            // An install from an earlier round may have finished before its kill. A ready report
            // then has to be backed by the pack's files.
            if (ai_status(port)["status"] == "ready") {
                // A pack reported ready must pass its own check.
                EXPECT_TRUE(fs::exists(setup.pack() / "installed.json"));
                EXPECT_TRUE(fs::exists(setup.pack() / "python/bin/python3"));
                // Start over so the kill lands in an install again.
                fs::remove_all(setup.home.path() / "library" / "ai");
                ::kill(backend.pid(), SIGKILL);
                backend.wait_exit();
                continue;
            }
            ASSERT_EQ(api_post(port, "/api/ai/install").status, 202);
            // Kills between 0 and 399 ms after the install is accepted.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
            ::kill(backend.pid(), SIGKILL);
            backend.wait_exit();
        }
    }
    // After the rounds, a clean start must still finish the install.
    auto backend = setup.start();
    const auto port = port_of(backend);
    ASSERT_EQ(api_post(port, "/api/ai/install").status, 202);
    ASSERT_TRUE(eventually([&] { return ai_status(port)["status"] == "ready"; }, 30s)) << ai_status(port).dump();
    // Leftovers of the killed installs are gone.
    for (const auto& entry : fs::directory_iterator(setup.home.path() / "library" / "ai")) {
        const auto name = entry.path().filename().string();
        // staging- and .previous- names are the leftovers an interrupted install could leave, and
        // the finished install must have removed them.
        EXPECT_FALSE(name.starts_with("staging-") || name.find(".previous-") != std::string::npos) << name;
    }
    backend.shutdown();
    EXPECT_EQ(backend.wait_exit(), 0);
}

// Runs four instances, with parameters 0 through 3.
INSTANTIATE_TEST_SUITE_P(AiInstall, AKilledBackend, testing::Range(0, 4));

}  // namespace
}  // namespace veldra::test
