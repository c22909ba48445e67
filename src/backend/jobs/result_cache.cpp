#include "backend/jobs/result_cache.hpp"

#include <algorithm>

#include "backend/contracts/cue_json.hpp"
#include "backend/jobs/reference_engine.hpp"
#include "backend/jobs/reference_step.hpp"
#include "backend/jobs/worker_identity.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"

namespace veldra {

namespace {

using cue_json::field;

// Equality as the binding needs it: json_equal's values, but objects must
// hold the same keys, so a key set to null is not the same as no key.
bool same_json(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, value] : a.items()) {
            auto other = b.find(key);
            if (other == b.end() || !same_json(value, *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_json);
    }
    return json_equal(a, b);
}

// The result names the audio and lyrics it was made for by their hashes.
bool made_for(const Json& result, const Json& identity) {
    const Json& made = field(result, "identity");
    return same_json(field(made, "audio_sha256"), field(identity, "media")) &&
           same_json(field(made, "lrc_sha256"), field(identity, "lrc"));
}

}  // namespace

CachedReference find_cached_reference_result(const std::filesystem::path& work_folder, const WorkerRun& command,
                                             const Json& request, std::string_view mode) {
    CachedReference out;
    auto identity = worker_cache_identity(command, request, mode);
    if (!identity || !*identity) return out;
    out.identity = std::move(**identity);

    // The cache and the report lie where a worker can write too: read as
    // worker files, never through a link or waiting on a FIFO.
    auto cache = read_worker_json(work_folder / std::string(kResultCacheFile), kReferenceFileLimit);
    if (!cache || !same_json(field(*cache, "binding"), *out.identity)) return out;
    const std::filesystem::path report(std::string(cue_json::text_or_empty(field(*cache, "reportPath"))));
    const Json& recorded = field(*cache, "reportSha256");
    if (!recorded.is_string()) return out;
    auto hash = file_sha256_hex(report);
    if (!hash || *hash != recorded.get_ref<const std::string&>()) return out;
    auto result = read_worker_json(report, kReferenceFileLimit);
    if (!result || !made_for(*result, *out.identity)) return out;
    out.reused = ReusedResult{std::move(*result), report.parent_path()};
    return out;
}

Status record_reference_result(const std::filesystem::path& runtime_dir, const std::filesystem::path& work_folder,
                               const std::filesystem::path& request_file, const Json& request, const Json& identity,
                               const Json& result, const std::filesystem::path& run_folder) {
    auto command = video_worker_options(runtime_dir, request_file, true);
    if (!command) return fail(std::move(command.error()));
    auto again = worker_cache_identity(*command, request, "video");
    if (!again) return fail(std::move(again.error()));
    if (!*again || !same_json(**again, identity)) return fail(std::string(kInputsChanged));
    if (!made_for(result, identity)) return fail(std::string(kResultForOtherInputs));

    const auto report = run_folder / "app-result.json";
    auto hash = file_sha256_hex(report);
    if (!hash) return fail(std::move(hash.error()));
    // Losing the cache only costs the next job a run.
    (void)write_json_atomic(work_folder / std::string(kResultCacheFile),
                            Json{{"binding", identity}, {"reportPath", report.string()}, {"reportSha256", *hash}});
    return {};
}

}  // namespace veldra
