// The reference engine's configuration and the worker command built from it:
// which reader runs, which features may be switched on with which reader
// (the first broken rule is the one reported), and the exact command line
// and environment the worker gets.
#include "backend/jobs/reference_engine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "support/reference_standin.hpp"
#include "support/result_checks.hpp"
#include "support/stand_ins.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using test::ReferenceStandin;
using test::TempDir;
using test::write_file;

// Every refusal is compared verbatim, so any change to a message in the engine must be repeated
// here. Each constant stands for one rule of the video option checks.
constexpr const char* kInvalidPaths = "Đường dẫn AI tham chiếu chưa hợp lệ.";
constexpr const char* kQuality = "Chế độ kiểm chứng video chưa hợp lệ.";
constexpr const char* kReader = "Đường dẫn bộ đọc video chưa hợp lệ.";
constexpr const char* kKey = "Phiên bản bộ đọc video chưa hợp lệ.";
constexpr const char* kProfile = "Bộ model cục bộ chưa hợp lệ.";
constexpr const char* kGpuOcr = "GPU OCR cần bộ kiểm chứng video đầy đủ.";
constexpr const char* kAccelerator = "Bộ tăng tốc video cần bật GPU OCR.";
constexpr const char* kDecode = "Giải mã GPU cần nhánh kiểm chứng đầy đủ với GPU OCR.";
constexpr const char* kCadence = "Bộ đệm khung hình chọn lọc cần giải mã GPU.";
constexpr const char* kInk = "Kiểm chứng màu chữ cần nhánh video đầy đủ.";
constexpr const char* kStreaming = "Khôi phục caption cần nhánh đọc video streaming.";

using Env = std::map<std::string, std::string>;

// Members are initialised in declaration order. dir must therefore come first, because runtime,
// engine and request all build their paths from it.
class ReferenceEngine : public ::testing::Test {
protected:
    TempDir dir;
    fs::path runtime = dir / "runtime";
    ReferenceStandin engine{dir / "setup", runtime};
    // The request sits in a job folder that results are later read from, under job/run.
    fs::path request = dir / "job" / "reference-1" / "request.json";

    // The interpreter is the program, so the script to run is the first argument, followed by the
    // engine root and the request path.
    std::vector<std::string> base_arguments(const fs::path& reader) const {
        return {reader.string(), "--root", engine.root.string(), "--request", request.string()};
    }
};

// A missing configuration file, interpreter, worker or check script yields success with an empty
// value ("none"). Malformed content yields the kInvalidPaths error. A caller can therefore tell
// "not set up" apart from "set up wrongly".
TEST(ReferenceEngineLoad, TellsMissingFromInvalid) {
    struct Case {
        const char* name;
        std::function<void(const ReferenceStandin&)> stage;
        std::string expected;  // "" set up, "none" not set up, else the message
    };
    const Case cases[] = {
        {"complete set-up", [](const ReferenceStandin&) {}, ""},
        {"no file", [](const ReferenceStandin& e) { fs::remove(e.runtime / "reference-engine.json"); }, "none"},
        {"interpreter missing", [](const ReferenceStandin& e) { fs::remove(e.python); }, "none"},
        {"worker missing", [](const ReferenceStandin& e) { fs::remove(e.worker); }, "none"},
        {"engine check script missing",
         [](const ReferenceStandin& e) { fs::remove(e.root / "tools/align_reference_v307.py"); }, "none"},
        {"not an object", [](const ReferenceStandin& e) { write_file(e.runtime / "reference-engine.json", "[]"); },
         kInvalidPaths},
        {"relative interpreter",
         [](const ReferenceStandin& e) {
             // A relative interpreter path counts as invalid, not as missing.
             e.configure({{"python", "venv/bin/python3"}});
         },
         kInvalidPaths},
        {"root not text",
         [](const ReferenceStandin& e) {
             e.configure({{"root", 1}});
         },
         kInvalidPaths},
        {"empty worker",
         [](const ReferenceStandin& e) {
             e.configure({{"worker", ""}});
         },
         kInvalidPaths},
    };
    // Each case gets its own folder and a freshly set-up engine, so files removed or rewritten by
    // one case never reach the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ReferenceStandin engine(dir / "setup", dir / "runtime");
        c.stage(engine);
        auto loaded = load_reference_engine(engine.runtime);
        // Both "" and "none" are successful loads. They differ only in whether a configuration
        // came back.
        if (c.expected == "" || c.expected == "none") {
            ASSERT_OK(loaded);
            EXPECT_EQ(loaded->has_value(), c.expected == "");
        } else {
            EXPECT_EQ(test::error_of(loaded), c.expected);
        }
    }
}

// Read on every health check: what stands there in place of the file fails
// the check at once instead of holding it.
TEST(ReferenceEngineLoad, AConfigurationThatIsNoFileOfItsSizeFailsAtOnce) {
    // Each kind in kStandIns is planted at the configuration path at kJsonFileLimit.
    // answered_promptly checks that loading returns instead of blocking, and the refusal text must
    // match the kind's own.
    for (const auto& c : test::kStandIns) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const ReferenceStandin engine(dir / "setup", dir / "runtime");
        const fs::path file = engine.runtime / "reference-engine.json";
        test::plant(file, c.kind, kJsonFileLimit);
        const auto loaded = test::answered_promptly(file, [&] { return load_reference_engine(engine.runtime); });
        EXPECT_EQ(test::error_of(loaded), c.refusal);
    }
}

// A reference-worker.py in the runtime folder takes the place of the configured worker, even when
// the configured path no longer exists. An empty file is enough.
TEST_F(ReferenceEngine, ShippedWorkerReplacesTheConfiguredOne) {
    engine.configure({{"worker", (dir / "gone.py").string()}});
    write_file(runtime / "reference-worker.py", "");
    auto loaded = load_reference_engine(runtime);
    ASSERT_OK(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((**loaded)["worker"], (runtime / "reference-worker.py").string());
}

// Without a configuration file, both video and reference mode report the same set-up message.
TEST_F(ReferenceEngine, WithoutAnEngineNeitherModeHasACommand) {
    fs::remove(runtime / "reference-engine.json");
    for (const bool video : {false, true}) {
        EXPECT_EQ(test::error_of(video_worker_options(runtime, request, video)),
                  "Chưa cài bộ căn tham chiếu. Chạy thiết lập runtime tham chiếu trên máy này.");
    }
    // For a truncated file, the error is exactly the one read_json_file gives, so the parser's
    // message is passed through unchanged.
    write_file(runtime / "reference-engine.json", "{");
    EXPECT_EQ(test::error_of(video_worker_options(runtime, request, true)),
              test::error_of(read_json_file(runtime / "reference-engine.json")));
}

// The rules are checked in a fixed order: quality, reader, key, profile, GPU OCR, accelerator,
// decode, cadence, ink, then streaming. Only the first broken one is reported, which is why each
// "beats" case breaks two rules at once. A non-text quality falls back to the default guarded
// reader and passes.
TEST_F(ReferenceEngine, VideoOptionsAreCheckedInOrder) {
    const std::string root = engine.root.string();
    const std::string guarded = engine.reader("guarded").string();
    // Named like the fused reader, but not the engine's own.
    const fs::path lookalike = dir / "elsewhere" / "video_worker_fused.py";
    write_file(lookalike, "");
    // The quality setting plus all six switches, which the fused reader accepts for every rule
    // except the streaming one.
    const Json all_six{{"videoQuality", "fused-candidate"},  {"allowGpuVideoOcr", true},
                       {"allowGpuVideoDecode", true},        {"useCadencedVideoFrames", true},
                       {"verifyTerminalInk", true},          {"streamingCpuDetector", true},
                       {"streamingContinuityRecovery", true}};
    struct Case {
        const char* name;
        Json options;
        std::string expected;  // "" when the command is built
    };
    // Further rules shown by the cases below. A key needs an explicit reader and exactly sixteen
    // lower-case hex digits. A profile must not start with a dash, must be lower case and may be
    // up to 80 characters. Switches count only when set to JSON true. The fused reader is
    // recognised by its path inside the engine, even with a doubled slash, never by its file name
    // alone.
    const Case cases[] = {
        {"unknown quality", {{"videoQuality", "fast"}}, kQuality},
        {"quality in another letter case", {{"videoQuality", "Standard"}}, kQuality},
        {"quality that is not text counts as empty", {{"videoQuality", 7}}, ""},
        {"quality beats the reader", {{"videoQuality", "x"}, {"videoWorker", "relative.py"}}, kQuality},
        {"relative reader", {{"videoWorker", "apps/ra-vo/fast/video_worker_guarded.py"}}, kReader},
        {"reader is a folder", {{"videoWorker", root + "/apps"}}, kReader},
        {"reader missing", {{"videoWorker", root + "/gone.py"}}, kReader},
        {"reader beats the key", {{"videoWorker", root + "/gone.py"}, {"videoEngineKey", "z"}}, kReader},
        {"key without an explicit reader", {{"videoEngineKey", "0123456789abcdef"}}, kKey},
        {"upper-case key", {{"videoWorker", guarded}, {"videoEngineKey", "0123456789ABCDEF"}}, kKey},
        {"fifteen-digit key", {{"videoWorker", guarded}, {"videoEngineKey", "0123456789abcde"}}, kKey},
        {"key beats the profile",
         {{"videoWorker", guarded}, {"videoEngineKey", "z"}, {"elasticModelProfile", "p"}},
         kKey},
        {"profile with the guarded reader", {{"elasticModelProfile", "base"}}, kProfile},
        {"profile in upper case", {{"videoQuality", "elastic-candidate"}, {"elasticModelProfile", "Base"}}, kProfile},
        {"profile starting with a dash",
         {{"videoQuality", "elastic-candidate"}, {"elasticModelProfile", "-b"}},
         kProfile},
        {"profile of 81 characters",
         {{"videoQuality", "elastic-candidate"}, {"elasticModelProfile", std::string(81, 'a')}},
         kProfile},
        {"profile beats GPU OCR", {{"elasticModelProfile", "base"}, {"allowGpuVideoOcr", true}}, kProfile},
        {"GPU OCR with the guarded reader", {{"allowGpuVideoOcr", true}}, kGpuOcr},
        {"GPU OCR with the elastic reader",
         {{"videoQuality", "elastic-candidate"}, {"allowGpuVideoOcr", true}},
         kGpuOcr},
        {"GPU OCR with a look-alike of the fused reader",
         {{"videoWorker", lookalike.string()}, {"allowGpuVideoOcr", true}},
         kGpuOcr},
        {"fused without GPU OCR", {{"videoQuality", "fused-candidate"}}, kAccelerator},
        {"accelerated without GPU OCR", {{"videoQuality", "accelerated-candidate"}}, kAccelerator},
        {"a switch set to a text is off",
         {{"videoQuality", "fused-candidate"}, {"allowGpuVideoOcr", "true"}},
         kAccelerator},
        {"accelerator rule beats the decode rule",
         {{"videoQuality", "fused-candidate"}, {"allowGpuVideoDecode", true}},
         kAccelerator},
        {"GPU decode with the streaming reader",
         {{"videoQuality", "streaming-candidate"}, {"allowGpuVideoOcr", true}, {"allowGpuVideoDecode", true}},
         kDecode},
        {"GPU decode without GPU OCR",
         {{"videoQuality", "complete-candidate"}, {"allowGpuVideoDecode", true}},
         kDecode},
        {"decode rule beats the cadence rule",
         {{"videoQuality", "complete-candidate"}, {"allowGpuVideoDecode", true}, {"useCadencedVideoFrames", true}},
         kDecode},
        {"cadenced frames without GPU decode", {{"useCadencedVideoFrames", true}}, kCadence},
        {"cadence rule beats the ink rule", {{"useCadencedVideoFrames", true}, {"verifyTerminalInk", true}}, kCadence},
        {"terminal ink with the complete reader",
         {{"videoQuality", "complete-candidate"}, {"verifyTerminalInk", true}},
         kInk},
        {"ink rule beats the streaming rule", {{"verifyTerminalInk", true}, {"streamingCpuDetector", true}}, kInk},
        {"CPU detector with the guarded reader", {{"streamingCpuDetector", true}}, kStreaming},
        {"continuity recovery with the complete reader",
         {{"videoQuality", "complete-candidate"}, {"streamingContinuityRecovery", true}},
         kStreaming},
        {"all six switches with the fused reader", all_six, kStreaming},
        {"a doubled slash still names the fused reader",
         {{"videoWorker", root + "/apps/ra-vo//fast/video_worker_fused.py"},
          {"allowGpuVideoOcr", true},
          {"allowGpuVideoDecode", true}},
         ""},
        {"GPU OCR with a local model reader",
         {{"videoWorker", engine.reader("caption").string()}, {"allowGpuVideoOcr", true}},
         ""},
        {"profile of 80 characters",
         {{"videoQuality", "elastic-candidate"}, {"elasticModelProfile", "0" + std::string(79, '-')}},
         ""},
        {"streaming switches with the streaming reader",
         {{"videoQuality", "streaming-candidate"},
          {"streamingCpuDetector", true},
          {"streamingContinuityRecovery", true}},
         ""},
    };
    // Only success or the exact message is checked. The shape of a successful command is covered
    // by the next test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.configure(c.options);
        // true selects video mode, the only mode in which these options are validated.
        auto run = video_worker_options(runtime, request, true);
        if (c.expected.empty()) {
            EXPECT_OK(run);
        } else {
            EXPECT_EQ(test::error_of(run), c.expected);
        }
    }
}

// An explicit videoWorker wins over the reader the quality would choose. Flags follow a fixed
// order: the key and profile first, then --gpu-ocr, --gpu-frames, --cadenced-frames,
// --terminal-ink, --cpu-detector and --continuity-recovery. RAVO_VIDEO_OCR_GPU is "1" only when
// GPU OCR is allowed, and CUDA stays hidden ("-1") in every case.
TEST_F(ReferenceEngine, VideoCommandRunsTheChosenReaderWithItsFlags) {
    const std::string key = "0123456789abcdef";
    struct Case {
        const char* name;
        Json options;
        fs::path reader;
        std::vector<std::string> extra;
        const char* ocr_gpu;
    };
    const Case cases[] = {
        {"standard quality", Json::object(), engine.reader("guarded"), {}, "0"},
        {"fused with GPU OCR",
         {{"videoQuality", "fused-candidate"}, {"allowGpuVideoOcr", true}},
         engine.reader("fused"),
         {"--gpu-ocr"},
         "1"},
        {"fused with every switch it allows",
         {{"videoQuality", "fused-candidate"},
          {"verifyTerminalInk", true},
          {"useCadencedVideoFrames", true},
          {"allowGpuVideoDecode", true},
          {"allowGpuVideoOcr", true}},
         engine.reader("fused"),
         {"--gpu-ocr", "--gpu-frames", "--cadenced-frames", "--terminal-ink"},
         "1"},
        {"streaming with its switches",
         {{"videoQuality", "streaming-candidate"},
          {"streamingContinuityRecovery", true},
          {"streamingCpuDetector", true},
          {"allowGpuVideoOcr", true}},
         engine.reader("streaming"),
         {"--gpu-ocr", "--cpu-detector", "--continuity-recovery"},
         "1"},
        {"explicit local model reader with key and profile",
         {{"videoWorker", engine.reader("caption").string()},
          {"allowGpuVideoOcr", true},
          {"elasticModelProfile", "lab-2"},
          {"videoEngineKey", key}},
         engine.reader("caption"),
         {"--engine-key", key, "--model-profile", "lab-2", "--gpu-ocr"},
         "1"},
        {"explicit reader given by quality is still the explicit one",
         {{"videoQuality", "elastic-candidate"}, {"videoWorker", engine.reader("soft").string()}},
         engine.reader("soft"),
         {},
         "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.configure(c.options);
        auto run = video_worker_options(runtime, request, true);
        ASSERT_OK(run);
        EXPECT_EQ(run->program, engine.python);
        auto expected = base_arguments(c.reader);
        expected.insert(expected.end(), c.extra.begin(), c.extra.end());
        EXPECT_EQ(run->arguments, expected);
        EXPECT_EQ(run->current_folder, engine.root);
        // Every command gets a 7200-second (two-hour) limit, and no line callback.
        EXPECT_EQ(run->timeout, std::chrono::seconds(7200));
        EXPECT_FALSE(run->on_line);
        EXPECT_EQ(run->environment, (Env{{"CUDA_VISIBLE_DEVICES", "-1"},
                                         {"PYTHONFAULTHANDLER", "1"},
                                         {"RAVO_REFERENCE_GPU", "0"},
                                         {"RAVO_VIDEO_OCR_GPU", c.ocr_gpu}}));
    }
}

// In reference mode (false), the video options are not validated at all, and the configured worker
// always runs. Only allowGpuPreparation set to JSON true exposes device 0 and sets
// RAVO_REFERENCE_GPU to "1". The text "true" leaves both at their off values.
TEST_F(ReferenceEngine, ReferenceModeRunsTheWorkerAndIgnoresVideoOptions) {
    struct Case {
        const char* name;
        Json options;
        Env environment;
    };
    const Case cases[] = {
        {"plain", Json::object(), {{"CUDA_VISIBLE_DEVICES", "-1"}, {"RAVO_REFERENCE_GPU", "0"}}},
        {"invalid video options",
         {{"videoQuality", "nonsense"},
          {"videoWorker", "relative.py"},
          {"allowGpuVideoOcr", true},
          {"streamingCpuDetector", true}},
         {{"CUDA_VISIBLE_DEVICES", "-1"}, {"RAVO_REFERENCE_GPU", "0"}}},
        {"GPU preparation",
         {{"allowGpuPreparation", true}},
         {{"CUDA_VISIBLE_DEVICES", "0"}, {"RAVO_REFERENCE_GPU", "1"}}},
        {"GPU preparation as text",
         {{"allowGpuPreparation", "true"}},
         {{"CUDA_VISIBLE_DEVICES", "-1"}, {"RAVO_REFERENCE_GPU", "0"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        engine.configure(c.options);
        auto run = video_worker_options(runtime, request, false);
        ASSERT_OK(run);
        EXPECT_EQ(run->program, engine.python);
        EXPECT_EQ(run->arguments, base_arguments(engine.worker));
        EXPECT_EQ(run->current_folder, engine.root);
        EXPECT_EQ(run->timeout, std::chrono::seconds(7200));
        Env environment = c.environment;
        // PYTHONFAULTHANDLER is present in every reference-mode environment, so it is added here
        // instead of being repeated in each case.
        environment["PYTHONFAULTHANDLER"] = "1";
        EXPECT_EQ(run->environment, environment);
    }
}

// Runs the worker coroutine on a fresh io_context until no work is left. By then the future is
// ready, and get() rethrows anything the coroutine threw.
WorkerResult run_now(WorkerRun run) {
    asio::io_context io;
    auto outcome = asio::co_spawn(io, run_worker(std::move(run)), asio::use_future);
    io.run();
    return outcome.get();
}

// The command as built starts the reader through the interpreter, in the
// engine folder, with the request it names.
TEST_F(ReferenceEngine, BuiltCommandStartsTheReader) {
    // The request carries two timed lyric lines and the audio content "movie", whose hashes are
    // checked in the result below.
    const Json body = test::standin_request(dir / "job", "[00:01.00]a\n[00:02.50]b\n", "movie");
    write_file(request, body.dump());
    engine.configure({{"videoQuality", "fused-candidate"}, {"allowGpuVideoOcr", true}});
    auto run = video_worker_options(runtime, request, true);
    ASSERT_OK(run);
    auto ran = run_now(*run);
    ASSERT_TRUE(ran.has_value()) << worker_error_message(ran.error());

    // starts() records each launch of a script. The recorded args leave out the first argument,
    // because the script is recorded on its own.
    const auto starts = engine.starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0]["script"], engine.reader("fused").string());
    EXPECT_EQ(starts[0]["args"], Json(std::vector<std::string>(run->arguments.begin() + 1, run->arguments.end())));
    EXPECT_EQ(starts[0]["cwd"], engine.root.string());
    EXPECT_EQ(starts[0]["env"]["RAVO_VIDEO_OCR_GPU"], "1");
    EXPECT_EQ(starts[0]["env"]["CUDA_VISIBLE_DEVICES"], "-1");
    EXPECT_EQ(starts[0]["request"], body);

    auto result = read_json_file(dir / "job" / "run" / "app-result.json");
    ASSERT_OK(result);
    EXPECT_EQ((*result)["alignment_device"], "cpu");
    EXPECT_EQ((*result)["video_used"], true);
    // identity holds the SHA-256 of the audio and of the lyrics text. There is one row per timed
    // line, with its timestamp as the proposed time: here 1.0 and 2.5.
    EXPECT_EQ((*result)["identity"],
              Json({{"audio_sha256", sha256_hex("movie")}, {"lrc_sha256", sha256_hex("[00:01.00]a\n[00:02.50]b\n")}}));
    EXPECT_EQ((*result)["rows"], test::json(R"([{"index":0,"proposed_time":1.0,"text":"a"},
                                                {"index":1,"proposed_time":2.5,"text":"b"}])"));

    // The reference worker reports a run without video.
    ASSERT_OK(run = video_worker_options(runtime, request, false));
    ASSERT_TRUE(run_now(*run).has_value());
    ASSERT_EQ(engine.starts().size(), 2u);
    EXPECT_EQ(engine.starts()[1]["script"], engine.worker.string());
    ASSERT_OK(result = read_json_file(dir / "job" / "run" / "app-result.json"));
    EXPECT_EQ((*result)["video_used"], false);
}

// What the stand-in offers the pipeline's tests: progress files with chosen
// times, inputs edited mid-run, and results and exits of any kind.
TEST_F(ReferenceEngine, StandInFollowsItsBehaviour) {
    // These lyrics hold a tag line, a line with two timestamps, a blank line and a text with a
    // leading space. Only the timed lines become rows.
    const Json body = test::standin_request(dir / "job", "[ar:Someone]\n[00:01.00][00:03.00]la\n\n[00:02.00] b\n");
    write_file(request, body.dump());
    auto run = video_worker_options(runtime, request, true);
    ASSERT_OK(run);

    // The behave object asks for two progress files, one as JSON with a fixed modification time
    // and one as raw text. It also asks for text appended to the lyrics, overrides for the first
    // two proposed times, one changed and one dropped result key, and a failing exit with stderr.
    engine.behave(test::json(R"({
        "progress": [{"path": "complete/pipeline/progress.json", "json": {"stage": "ready"}, "mtime": 1700000000},
                     {"path": "progress.json", "text": "{oops"}],
        "append": {"lrc": "[00:09.00]c\n"},
        "times": [4.0, null],
        "result": {"alignment_device": "cuda"},
        "result_drop": ["engine_format"],
        "stderr": "boom",
        "exit": 3})"));
    auto ran = run_now(*run);
    ASSERT_FALSE(ran.has_value());
    // The error is a variant. get_if yields null for any alternative other than WorkerFailure,
    // which fails the check that follows.
    const auto* failure = std::get_if<WorkerFailure>(&ran.error());
    ASSERT_NE(failure, nullptr);
    // Even with exit code 3, the progress and result files below were still written and can be
    // read.
    EXPECT_EQ(failure->detail["exitCode"], 3);
    EXPECT_EQ(failure->detail["log"], "boom");

    const fs::path output = dir / "job" / "run";
    auto progress = read_json_file(output / "complete/pipeline/progress.json");
    ASSERT_OK(progress);
    EXPECT_EQ(*progress, Json({{"stage", "ready"}}));
    const auto written =
        fs::file_time_type::clock::to_sys(fs::last_write_time(output / "complete/pipeline/progress.json"));
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(written.time_since_epoch()).count(), 1700000000);
    EXPECT_EQ(test::read_file(output / "progress.json"), "{oops");
    EXPECT_EQ(test::read_file(dir / "job" / "original.lrc"),
              "[ar:Someone]\n[00:01.00][00:03.00]la\n\n[00:02.00] b\n[00:09.00]c\n");

    auto result = read_json_file(output / "app-result.json");
    ASSERT_OK(result);
    EXPECT_EQ((*result)["alignment_device"], "cuda");
    EXPECT_FALSE(result->contains("engine_format"));
    // Hashed as the run found the lyrics, before its own edit.
    EXPECT_EQ((*result)["identity"]["lrc_sha256"],
              sha256_hex("[ar:Someone]\n[00:01.00][00:03.00]la\n\n[00:02.00] b\n"));
    // "la" yields two rows, one per timestamp, and " b" keeps its leading space. The times
    // override sets the first row to 4.0 and the second to null, while the third keeps its own
    // 2.0.
    EXPECT_EQ((*result)["rows"], test::json(R"([{"index":0,"proposed_time":4.0,"text":"la"},
                                                {"index":1,"proposed_time":null,"text":"la"},
                                                {"index":2,"proposed_time":2.0,"text":" b"}])"));

    // With no_result, the run succeeds without writing app-result.json. The old file is removed
    // first, so its absence proves nothing new was written.
    engine.behave({{"no_result", true}});
    fs::remove(output / "app-result.json");
    ASSERT_TRUE(run_now(*run).has_value());
    EXPECT_FALSE(fs::exists(output / "app-result.json"));
}

}  // namespace
}  // namespace veldra
