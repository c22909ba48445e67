// The GPU runtime prepared against stand-in GPU queries, a stand-in pack
// interpreter answering the probe and a loopback server for the "cuda"
// archive: how each run ends, what it leaves on disk and in the status.
#include "backend/ai/gpu_runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "backend/util/files.hpp"
#include "support/result_checks.hpp"
#include "support/wait.hpp"
#include "backend/ai/ai_fixture.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_sh;

// The status's "gpuIssue" that `expect_end` requires of an "error" outcome.
constexpr const char* kGpuIssue = "Không dùng được GPU; đang dùng CPU.";

// The runtime archive's two members, compared byte for byte after extraction. `pack_zip` lists
// their sizes and digests in "bundle.json".
const std::vector<std::pair<std::string, std::string>> kRuntimeFiles = {
    {"lib/libcudart.so.12", std::string(70000, '\x11') + "cudart"},
    {"lib/libcublas.so.12", "cublas"},
};

// A file that was never written opens as a failed stream and yields no lines, so a log that a run
// never touched compares equal to an empty list.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
    return out;
}

// Adds the scripted interpreter, two GPU query candidates and the served "cuda" archive to the AI
// fixture. Every test starts from a pack with no runtime and an unwritten record.
struct GpuFixture : test::AiFixture {
    CancellationToken token;
    fs::path queries_log = dir / "queries.log";
    fs::path probe_log = dir / "probe.log";
    fs::path probe_answer = dir / "probe-answer";
    // What the pack has installed before the run.
    Json record{{"revision", "r1"}, {"core", std::string(64, 'c')}, {"model", std::string(64, 'd')}};
    std::string runtime_digest;

    GpuFixture() {
        // As the caller leaves them when it starts the task.
        manager->gpu_task_running = true;
        manager->set_gpu_token(token);
        // The pack's interpreter: logs its arguments and answers as the
        // probe would, for the device it was asked about unless told otherwise.
        write_sh(pack / kAiInterpreter, "log='" + probe_log.string() + "'\nanswer='" + probe_answer.string() +
                                            "'\n" + R"(printf '%s\n' "$*" >> "$log"
if [ -f "$answer" ]; then cat "$answer"; exit 0; fi
while [ $# -gt 0 ]; do
  if [ "$1" = --device ]; then device=$2; fi
  shift
done
printf 'VELDRA_PROBE:{"device":"%s"}\n' "$device"
)");
        // By default the first candidate names a GPU and the second is never needed.
        manager->gpu_query_candidates = {query("first", "echo 'NVIDIA GeForce RTX 4090'"),
                                         query("second", "echo NVIDIA")};
        serve_runtime(test::pack_zip(dir / "scratch.zip", kRuntimeFiles));
    }

    // A stand-in GPU query that logs its name and arguments, then runs `body`.
    fs::path query(const std::string& name, const std::string& body) {
        // Each run appends its name and arguments to `queries_log`, so tests see which candidates
        // ran, in what order and with what arguments.
        return write_sh(dir / "bin" / name,
                        "echo \"" + name + " $*\" >> '" + queries_log.string() + "'\n" + body + "\n");
    }

    void serve_runtime(std::string blob) {
        // The delivery names only a "cuda" archive with this blob's digest. A later call replaces
        // both the served blob and the delivery.
        runtime_digest = sha256_hex(blob);
        deliver(Json{{"revision", "r1"},
                     {"artifacts", {{"cuda", test::served_artifact(server, "/cuda.zip", std::move(blob))}}}});
    }

    // The runtime already installed: the record names the delivery's digest.
    void runtime_installed() {
        // The record names the delivery's digest, so no download is needed. The "old" library lets
        // tests see that nothing was extracted over it.
        record["cuda"] = runtime_digest;
        test::write_file(pack / "gpu" / "lib" / "libcudart.so.12", "old");
    }

    void write_record() { ASSERT_OK(write_json_atomic(pack / "installed.json", record)); }

    // An unreadable record gives a null Json, so the comparisons fail instead of the test
    // throwing.
    Json installed() {
        auto got = read_json_file(pack / "installed.json");
        return got ? *got : Json();
    }

    // Blocks until `prepare_gpu_runtime` has ended on its own io_context.
    void run() { test::run_to_end(prepare_gpu_runtime(manager, pack, record, token)); }

    // Runs on a thread of its own, cancelled once `ready` holds.
    void run_and_cancel_when(const std::function<bool()>& ready) {
        // The run gets up to 10 s to reach `ready`, then it is cancelled and joined, so the test
        // ends even when `ready` never holds.
        std::thread runner([this] { run(); });
        EXPECT_TRUE(test::eventually(ready, 10s));
        token.cancel();
        runner.join();
    }

    fs::path archive() const { return dir / "ai" / "downloads" / (runtime_digest + ".zip"); }
};

// How the run ended, read from the flags and the status.
void expect_end(GpuFixture& f, const std::string& outcome) {
    SCOPED_TRACE("outcome " + outcome);
    const Json status = f.manager->ai_status_snapshot();
    EXPECT_EQ(status.value("gpuStatus", Json()), outcome);
    ASSERT_TRUE(status.contains("gpuProgress"));
    EXPECT_TRUE(status["gpuProgress"].is_null());
    EXPECT_FALSE(f.manager->gpu_task_running);
    if (outcome == "ready") {
        EXPECT_EQ(status.value("gpuAvailable", Json()), true);
        EXPECT_TRUE(f.manager->gpu_resolved);
        EXPECT_FALSE(f.manager->gpu_unusable);
    } else if (outcome == "unavailable") {
        EXPECT_EQ(status.value("gpuAvailable", Json()), false);
        EXPECT_TRUE(f.manager->gpu_resolved);
        EXPECT_TRUE(f.manager->gpu_unusable);
    } else if (outcome == "error") {
        EXPECT_FALSE(status.contains("gpuAvailable"));
        EXPECT_EQ(status.value("gpuIssue", Json()), kGpuIssue);
        EXPECT_TRUE(f.manager->gpu_resolved);
        EXPECT_TRUE(f.manager->gpu_unusable);
    } else {
        // Paused: the question stays open for a later run.
        EXPECT_FALSE(status.contains("gpuAvailable"));
        EXPECT_FALSE(f.manager->gpu_resolved);
        EXPECT_FALSE(f.manager->gpu_unusable);
    }
    if (outcome != "error") EXPECT_FALSE(status.contains("gpuIssue"));
    // When the test did not cancel, the manager's cancel must no longer reach this token, which
    // shows the run let go of it.
    if (!f.token.is_cancelled()) {
        // The manager no longer holds the token.
        f.manager->cancel_ai_operations();
        EXPECT_FALSE(f.token.is_cancelled());
    }
}

TEST(GpuRuntime, TheGpuIsLookedForAmongTheCandidatesInOrder) {
    struct Case {
        const char* name;
        std::optional<std::string> first;  // none: no such program
        std::optional<std::string> second;
        std::vector<std::string> ran;
        std::string outcome;
    };
    // Every candidate is run with these arguments.
    const std::string args = " --query-gpu=name --format=csv,noheader";
    // A candidate counts only when it exits with 0 and names "NVIDIA" in that case: "echo 'NVIDIA
    // A100'; exit 9" is passed over, and "nvidia tesla" is not a match. A path that does not exist
    // adds no line to the log.
    const std::vector<Case> cases = {
        {"the first finds one and the second never runs", "echo 'NVIDIA GeForce RTX 4090'", "echo NVIDIA",
         {"first" + args}, "ready"},
        {"a failing run does not count even when it names one", "echo 'NVIDIA A100'; exit 9", "echo 'NVIDIA T4'",
         {"first" + args, "second" + args}, "ready"},
        {"a missing program is passed over", std::nullopt, "echo 'NVIDIA T4'", {"second" + args}, "ready"},
        {"the name is matched in its own case", "echo 'nvidia tesla'", "echo 'No devices were found'",
         {"first" + args, "second" + args}, "unavailable"},
        {"no candidate at all", std::nullopt, std::nullopt, {}, "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuFixture f;
        f.runtime_installed();
        f.write_record();
        const auto candidate = [&](const std::string& name, const std::optional<std::string>& body) {
            // A missing candidate is a path under "bin" that no script was written to.
            return body ? f.query(name, *body) : f.dir / "bin" / ("missing-" + name);
        };
        f.manager->gpu_query_candidates = {candidate("first", c.first), candidate("second", c.second)};
        f.run();
        EXPECT_EQ(lines_of(f.queries_log), c.ran);
        expect_end(f, c.outcome);
        // The runtime is already installed, so no outcome downloads anything.
        EXPECT_EQ(f.server.request_count(), 0u);
        // The probe runs only after a candidate found a GPU.
        EXPECT_EQ(fs::exists(f.probe_log), c.outcome == "ready");
    }
}

TEST(GpuRuntime, WithoutACudaArchiveNothingIsLookedFor) {
    struct Case {
        const char* name;
        std::optional<Json> delivery;  // none: no delivery record
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"no delivery record", std::nullopt, "error"},
        {"no cuda archive", Json{{"revision", "r1"}, {"artifacts", {{"core", {{"sha256", "x"}}}}}}, "unavailable"},
        {"a cuda entry that is not an object", Json{{"revision", "r1"}, {"artifacts", {{"cuda", "x"}}}},
         "unavailable"},
        {"no artifacts", Json{{"revision", "r1"}}, "unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuFixture f;
        if (c.delivery) {
            f.deliver(*c.delivery);
        } else {
            f.manager->set_delivery(nullptr);
        }
        f.run();
        expect_end(f, c.outcome);
        EXPECT_FALSE(fs::exists(f.queries_log));
        EXPECT_FALSE(fs::exists(f.probe_log));
    }
}

TEST(GpuRuntime, ACancelWhileLookingPausesBeforeTheNextCandidate) {
    GpuFixture f;
    const fs::path started = f.dir / "started";
    // The first candidate marks that it started, then sleeps 30 s.
    f.manager->gpu_query_candidates = {f.query("first", "touch '" + started.string() + "'; sleep 30"),
                                       f.query("second", "echo NVIDIA")};
    const auto before = std::chrono::steady_clock::now();
    f.run_and_cancel_when([&] { return fs::exists(started); });
    // Ending under 10 s shows that the cancel stops the running query instead of waiting for its
    // sleep. The second candidate never starts.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    EXPECT_EQ(lines_of(f.queries_log), std::vector<std::string>{"first --query-gpu=name --format=csv,noheader"});
    expect_end(f, "paused");
}

TEST(GpuRuntime, AnInstalledRuntimeIsOnlyProbedAndTheProbeDecides) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // none: the device it was asked about
        std::string outcome;
    };
    // Only a marked line naming exactly "cuda" in lower case passes. A cpu device, "CUDA", an
    // array or no marked line at all each end in "error".
    const std::vector<Case> cases = {
        {"the engine runs on cuda", std::nullopt, "ready"},
        {"the engine fell back to the cpu", "VELDRA_PROBE:{\"device\":\"cpu\"}\n", "error"},
        {"the device in another case", "VELDRA_PROBE:{\"device\":\"CUDA\"}\n", "error"},
        {"an answer that is not an object", "VELDRA_PROBE:[\"cuda\"]\n", "error"},
        {"no marked line", "loaded\n", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuFixture f;
        f.runtime_installed();
        f.write_record();
        if (c.answer) test::write_file(f.probe_answer, *c.answer);
        f.run();
        expect_end(f, c.outcome);
        EXPECT_EQ(f.server.request_count(), 0u);
        const fs::path engine = f.pack / "engine";
        // The probe is the engine's "ai/probe.py", given the engine folder as "--root" and asked
        // for "cuda".
        EXPECT_EQ(lines_of(f.probe_log), std::vector<std::string>{(engine / "ai" / "probe.py").string() + " --root " +
                                                                  engine.string() + " --device cuda"});
        Json expected = f.record;
        // The record gains `"gpu": {"device": "cuda"}` only when the probe passed. Otherwise it is
        // left as written.
        if (c.outcome == "ready") expected["gpu"] = Json{{"device", "cuda"}};
        EXPECT_EQ(f.installed(), expected);
        // Probing an installed runtime never rewrites its files.
        EXPECT_EQ(test::read_file(f.pack / "gpu" / "lib" / "libcudart.so.12"), "old");
    }
}

TEST(GpuRuntime, TheRuntimeIsDownloadedExtractedAndProbed) {
    // Never installed, or installed for another digest.
    const std::vector<std::optional<std::string>> earlier_digests = {std::nullopt, std::string(64, 'e')};
    for (const auto& earlier : earlier_digests) {
        SCOPED_TRACE(earlier.value_or("no runtime yet"));
        GpuFixture f;
        if (earlier) {
            f.record["cuda"] = *earlier;
            test::write_file(f.pack / "gpu" / "stale.so", "stale");
        }
        f.write_record();
        f.run();
        expect_end(f, "ready");

        const auto requests = f.server.requests();
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/cuda.zip");
        // The "gpu" folder holds exactly what the archive held, its "bundle.json" and "lib", so
        // the stale library is gone.
        EXPECT_EQ(names_in(f.pack / "gpu"), (std::set<std::string>{"bundle.json", "lib"}));
        EXPECT_EQ(names_in(f.pack / "gpu" / "lib"), (std::set<std::string>{"libcudart.so.12", "libcublas.so.12"}));
        for (const auto& [name, data] : kRuntimeFiles) EXPECT_EQ(test::read_file(f.pack / "gpu" / name), data) << name;

        Json expected = f.record;
        expected["cuda"] = f.runtime_digest;
        expected["gpu"] = Json{{"device", "cuda"}};
        EXPECT_EQ(f.installed(), expected);
        // Neither the archive nor the extraction's staging folder is left.
        EXPECT_FALSE(fs::exists(f.archive()));
        // Only "downloads" and the revision folder remain under "ai", so no staging folder from
        // the extraction is left.
        EXPECT_EQ(names_in(f.dir / "ai"), (std::set<std::string>{"downloads", "r1"}));
        EXPECT_EQ(lines_of(f.probe_log).size(), 1u);
    }
}

TEST(GpuRuntime, ANewRuntimeCountsAsReadyOnlyOnceItsOwnProbePassed) {
    struct Case {
        const char* name;
        std::optional<std::string> answer;  // none: the device it was asked about
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"the new runtime passes", std::nullopt, "ready"},
        {"the new runtime fails its probe", "VELDRA_PROBE:{\"device\":\"cpu\"}\n", "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GpuFixture f;
        // An earlier runtime that passed its probe.
        f.record["cuda"] = std::string(64, 'e');
        f.record["gpu"] = Json{{"device", "cuda"}, {"runtime", "earlier"}};
        test::write_file(f.pack / "gpu" / "stale.so", "stale");
        f.write_record();
        // The record as the probe finds it: what a kill during the probe leaves.
        const fs::path at_probe = f.dir / "at-probe.json";
        // This interpreter copies the record as it stands while the probe runs, then answers.
        test::write_sh(f.pack / kAiInterpreter, "cp '" + (f.pack / "installed.json").string() + "' '" +
                                                    at_probe.string() + "'\n" +
                                                    (c.answer ? "printf '%s' '" + *c.answer + "'\n"
                                                              : "echo 'VELDRA_PROBE:{\"device\":\"cuda\"}'\n"));
        f.run();
        expect_end(f, c.outcome);

        // At probe time the record already names the new digest and has no "gpu" entry. A process
        // killed during the probe therefore leaves no claim that the new runtime passed.
        Json probed = f.record;
        probed["cuda"] = f.runtime_digest;
        probed.erase("gpu");
        auto seen = read_json_file(at_probe);
        ASSERT_TRUE(seen) << seen.error().message;
        EXPECT_EQ(*seen, probed);
        Json expected = probed;
        if (c.outcome == "ready") expected["gpu"] = Json{{"device", "cuda"}};
        EXPECT_EQ(f.installed(), expected);
    }
}

TEST(GpuRuntime, ARefusedArchiveLeavesTheInstalledRuntimeAlone) {
    GpuFixture f;
    // The second file's listed digest is wrong: extraction stops after writing the first.
    f.serve_runtime(test::pack_zip(f.dir / "scratch.zip", kRuntimeFiles, [](Json& listed) {
        listed["lib/libcublas.so.12"]["sha256"] = sha256_hex("other");
    }));
    f.record["cuda"] = std::string(64, 'e');
    test::write_file(f.pack / "gpu" / "stale.so", "stale");
    f.write_record();
    f.run();
    expect_end(f, "error");
    EXPECT_EQ(f.server.request_count(), 1u);
    // The refused extraction leaves no staging folder, the old "gpu" folder keeps only its stale
    // library, the record is unchanged and the probe never runs.
    EXPECT_EQ(names_in(f.dir / "ai"), (std::set<std::string>{"downloads", "r1"}));
    EXPECT_EQ(names_in(f.pack / "gpu"), std::set<std::string>{"stale.so"});
    EXPECT_EQ(f.installed(), f.record);
    EXPECT_FALSE(fs::exists(f.probe_log));
}

TEST(GpuRuntime, ACancelDuringTheDownloadPauses) {
    GpuFixture f;
    // The download's response stalls after its headers until the cancel ends it.
    f.server.script("/cuda.zip", {{.stall_after_headers = true}});
    f.write_record();
    const auto before = std::chrono::steady_clock::now();
    f.run_and_cancel_when([&] { return f.server.request_count() >= 1; });
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    expect_end(f, "paused");
    // A cancel during the download creates no "gpu" folder and leaves the record as it was.
    EXPECT_FALSE(fs::exists(f.pack / "gpu"));
    EXPECT_EQ(f.installed(), f.record);
    EXPECT_FALSE(fs::exists(f.probe_log));
}

}  // namespace
}  // namespace veldra
