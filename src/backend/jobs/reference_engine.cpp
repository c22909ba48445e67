/*
 * Reads the reference engine configuration from the runtime folder and turns it into a worker
 * command. load_reference_engine checks that the file is a JSON object naming absolute python,
 * worker and root paths, and gives no configuration when one of their targets cannot be reached.
 * video_worker_options loads it again on each call. In video mode it picks a reader script by
 * videoQuality or videoWorker and checks that reader and feature switches fit together before
 * adding their flags. The environment it sets decides which GPU the worker may use.
 */
#include "backend/jobs/reference_engine.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/util/files.hpp"
#include "backend/util/text.hpp"

namespace veldra {

namespace {

constexpr const char* kInvalidPaths = "Đường dẫn AI tham chiếu chưa hợp lệ.";

// Any kind of entry counts, also a dangling link.
bool holds(const fs::path& path) {
    // symlink_status does not follow links, so a link whose target is gone still counts as
    // present; any error while checking counts as absent.
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool reachable(const fs::path& path) {
    // Unlike holds, exists follows links, so a dangling link is not reachable; an error also reads
    // as false.
    std::error_code ec;
    return fs::exists(path, ec);
}

// Given to every engine run as its WorkerRun timeout: two hours.
constexpr std::chrono::seconds kReferenceTimeout{7200};

// videoQuality and the reader it selects when no videoWorker is given.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kQualityReaders{{
    {"", "guarded"},
    {"standard", "guarded"},
    {"fused-candidate", "fused"},
    {"elastic-candidate", "elastic"},
    {"complete-candidate", "complete"},
    {"streaming-candidate", "streaming"},
    {"accelerated-candidate", "accelerated"},
}};

// Readers that load a local model profile.
constexpr std::array<std::string_view, 15> kModelReaders{
    "elastic",      "elastic_gpu",    "caption",    "motion",  "phrase",
    "phrase_fast",  "phrase_numeric", "context",    "audio",   "audio_fast",
    "audio_stream", "audio_lookup",   "appearance", "wrapped", "soft"};

// Feature switches and their flags, in the order the flags are passed.
constexpr std::array<std::pair<const char*, const char*>, 6> kSwitchFlags{{
    {"allowGpuVideoOcr", "--gpu-ocr"},
    {"allowGpuVideoDecode", "--gpu-frames"},
    {"useCadencedVideoFrames", "--cadenced-frames"},
    {"verifyTerminalInk", "--terminal-ink"},
    {"streamingCpuDetector", "--cpu-detector"},
    {"streamingContinuityRecovery", "--continuity-recovery"},
}};

bool switched_on(const Json& config, const char* key) {
    // Only a JSON true counts; a missing key, the text "true" or the number 1 all read as off.
    auto value = config.find(key);
    return value != config.end() && value->is_boolean() && value->get<bool>();
}

fs::path reader_script(const fs::path& root, std::string_view name) {
    // For example, root R and name "fused" give R/apps/ra-vo/fast/video_worker_fused.py.
    // video_reader compares against these by path equality, so an explicit videoWorker spelled any
    // other way matches none of the named readers.
    return root / "apps" / "ra-vo" / "fast" / ("video_worker_" + std::string(name) + ".py");
}

bool is_lower_hex_key(std::string_view key) {
    // Exactly sixteen characters, digits and lower-case a to f only; upper-case hex is refused.
    return key.size() == 16 &&
           std::ranges::all_of(key, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ^[a-z0-9][a-z0-9-]{0,79}$
bool is_model_profile(std::string_view profile) {
    const auto plain = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // For example, "base-1" passes, while "-base" and "Base" do not.
    return !profile.empty() && profile.size() <= 80 && plain(profile.front()) &&
           std::ranges::all_of(profile.substr(1), [&](char c) { return plain(c) || c == '-'; });
}

// Paths reach the worker as UTF-8 text; bytes that are not become U+FFFD.
std::string path_text(const fs::path& path) { return lossy_utf8(path.string()); }

// The video reader and its arguments, or the rule the configuration breaks.
Result<std::pair<fs::path, std::vector<std::string>>> video_reader(const Json& config, const fs::path& root) {
    // The empty text maps to the guarded reader just as "standard" does; any value outside the
    // table is refused before any reader path is looked at.
    const std::string quality = text_or_empty(config, "videoQuality");
    const auto chosen = std::ranges::find(kQualityReaders, std::string_view(quality),
                                          &std::pair<std::string_view, std::string_view>::first);
    if (chosen == kQualityReaders.end()) return fail("Chế độ kiểm chứng video chưa hợp lệ.");

    const std::string explicit_reader = text_or_empty(config, "videoWorker");
    // An explicit videoWorker replaces the table's choice, but videoQuality must still be valid;
    // either way the reader has to be an absolute path to a regular file.
    const fs::path reader = explicit_reader.empty() ? reader_script(root, chosen->second) : fs::path(explicit_reader);
    std::error_code ec;
    if (!reader.is_absolute() || !fs::is_regular_file(reader, ec)) return fail("Đường dẫn bộ đọc video chưa hợp lệ.");
    const auto reader_is = [&](std::string_view name) { return reader == reader_script(root, name); };
    // Evaluated again at each use, comparing the reader to each of the fifteen model reader
    // scripts.
    const auto model_reader = [&] { return std::ranges::any_of(kModelReaders, reader_is); };

    std::vector<std::string> arguments;
    if (const std::string key = text_or_empty(config, "videoEngineKey"); !key.empty()) {
        // An engine key is accepted only with an explicit videoWorker, so it is never passed to a
        // script chosen from the quality table.
        if (explicit_reader.empty() || !is_lower_hex_key(key)) return fail("Phiên bản bộ đọc video chưa hợp lệ.");
        arguments.insert(arguments.end(), {"--engine-key", key});
    }
    if (const std::string profile = text_or_empty(config, "elasticModelProfile"); !profile.empty()) {
        // Of the readers the quality table can choose, only elastic is a model reader, so a
        // profile otherwise needs an explicit videoWorker equal to one of the model scripts.
        if (!model_reader() || !is_model_profile(profile)) return fail("Bộ model cục bộ chưa hợp lệ.");
        arguments.insert(arguments.end(), {"--model-profile", profile});
    }

    const bool gpu_ocr = switched_on(config, "allowGpuVideoOcr");
    const bool gpu_decode = switched_on(config, "allowGpuVideoDecode");
    // GPU OCR needs the complete, accelerated, fused or streaming reader, or a model reader other
    // than elastic; for example, "elastic-candidate" with allowGpuVideoOcr fails here.
    if (gpu_ocr && !(reader_is("complete") || reader_is("accelerated") || reader_is("fused") ||
                     reader_is("streaming") || (model_reader() && !reader_is("elastic")))) {
        return fail("GPU OCR cần bộ kiểm chứng video đầy đủ.");
    }
    // The reverse rule: the accelerated and fused readers cannot run without GPU OCR.
    if ((reader_is("accelerated") || reader_is("fused")) && !gpu_ocr) return fail("Bộ tăng tốc video cần bật GPU OCR.");
    // GPU decode needs GPU OCR and the fused reader; since cadenced frames need GPU decode, they
    // need all three.
    if (gpu_decode && !(gpu_ocr && reader_is("fused"))) {
        return fail("Giải mã GPU cần nhánh kiểm chứng đầy đủ với GPU OCR.");
    }
    if (switched_on(config, "useCadencedVideoFrames") && !gpu_decode) {
        return fail("Bộ đệm khung hình chọn lọc cần giải mã GPU.");
    }
    if (switched_on(config, "verifyTerminalInk") && !reader_is("fused")) {
        return fail("Kiểm chứng màu chữ cần nhánh video đầy đủ.");
    }
    if ((switched_on(config, "streamingCpuDetector") || switched_on(config, "streamingContinuityRecovery")) &&
        !reader_is("streaming")) {
        return fail("Khôi phục caption cần nhánh đọc video streaming.");
    }
    // Flags follow kSwitchFlags' order, not the configuration's, and come after any engine key and
    // model profile arguments.
    for (const auto& [key, flag] : kSwitchFlags) {
        if (switched_on(config, key)) arguments.emplace_back(flag);
    }
    return std::pair{reader, std::move(arguments)};
}

}  // namespace

Result<std::optional<Json>> load_reference_engine(const fs::path& runtime_dir) {
    const fs::path file = runtime_dir / "reference-engine.json";
    // A missing file is not an error: it means the engine is not set up, and no configuration is
    // returned. A present file whose read fails returns read_json_file's error.
    if (!holds(file)) return std::optional<Json>();
    auto config = read_json_file(file);
    if (!config) return fail(std::move(config.error()));
    if (!config->is_object()) return fail(kInvalidPaths);

    // A worker script shipped beside the runtime wins over the configured one.
    const fs::path shipped_worker = runtime_dir / "reference-worker.py";
    // The swap happens before the checks below, so the shipped script must pass the same
    // absolute-path and reachability tests as a configured one.
    if (holds(shipped_worker)) (*config)["worker"] = shipped_worker.string();

    // Each of the three keys must be a non-empty string holding an absolute path; a wrong type or
    // a relative path is a failure, not a missing engine.
    for (const char* key : {"python", "worker", "root"}) {
        auto value = config->find(key);
        if (value == config->end() || !value->is_string()) return fail(kInvalidPaths);
        const auto& text = value->get_ref<const std::string&>();
        if (text.empty() || !fs::path(text).is_absolute()) return fail(kInvalidPaths);
    }
    const fs::path python = (*config)["python"].get<std::string>();
    const fs::path worker = (*config)["worker"].get<std::string>();
    const fs::path root = (*config)["root"].get<std::string>();
    // Well-formed paths that lead nowhere mean the engine is not set up, so none is returned
    // instead of a failure; the root must also hold the tools script named here.
    if (!reachable(python) || !reachable(worker) || !reachable(root / "tools" / "align_reference_v307.py")) {
        return std::optional<Json>();
    }
    return std::optional<Json>(std::move(*config));
}

Result<WorkerRun> video_worker_options(const fs::path& runtime_dir, const fs::path& request_file, bool video_mode) {
    // The configuration is read and checked again on every call; a missing engine becomes the
    // kReferenceEngineMissing failure.
    auto loaded = load_reference_engine(runtime_dir);
    if (!loaded) return fail(std::move(loaded.error()));
    if (!*loaded) return fail(kReferenceEngineMissing);
    const Json& config = **loaded;
    // The loader has already checked that root, worker and python are absolute path strings.
    const fs::path root = config["root"].get<std::string>();

    fs::path reader = config["worker"].get<std::string>();
    std::vector<std::string> extra;
    // Outside video mode the configured worker runs with no extra flags; the video reader and its
    // flags replace it only in video mode.
    if (video_mode) {
        auto chosen = video_reader(config, root);
        if (!chosen) return fail(std::move(chosen.error()));
        reader = std::move(chosen->first);
        extra = std::move(chosen->second);
    }

    WorkerRun run;
    run.program = config["python"].get<std::string>();
    // The order is reader script, --root, --request, then the reader's flags, for example [reader,
    // "--root", root, "--request", request, "--gpu-ocr"].
    run.arguments = {path_text(reader), "--root", path_text(root), "--request", path_text(request_file)};
    run.arguments.insert(run.arguments.end(), std::make_move_iterator(extra.begin()),
                         std::make_move_iterator(extra.end()));
    // The worker runs inside the engine root.
    run.current_folder = root;
    run.timeout = kReferenceTimeout;
    run.environment["PYTHONFAULTHANDLER"] = "1";
    // In video mode CUDA_VISIBLE_DEVICES is -1 and RAVO_REFERENCE_GPU is 0 whatever the settings,
    // and only the OCR switch is passed on; outside video mode allowGpuPreparation decides whether
    // device 0 is exposed.
    if (video_mode) {
        run.environment["CUDA_VISIBLE_DEVICES"] = "-1";
        run.environment["RAVO_REFERENCE_GPU"] = "0";
        run.environment["RAVO_VIDEO_OCR_GPU"] = switched_on(config, "allowGpuVideoOcr") ? "1" : "0";
    } else {
        const bool gpu = switched_on(config, "allowGpuPreparation");
        run.environment["CUDA_VISIBLE_DEVICES"] = gpu ? "0" : "-1";
        run.environment["RAVO_REFERENCE_GPU"] = gpu ? "1" : "0";
    }
    return run;
}

}  // namespace veldra
