#include "backend/jobs/reference_engine.hpp"

#include <system_error>

#include "backend/util/files.hpp"

namespace veldra {

namespace {

constexpr const char* kInvalidPaths = "Đường dẫn AI tham chiếu chưa hợp lệ.";

// Any kind of entry counts, also a dangling link.
bool holds(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

bool reachable(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

}  // namespace

Result<std::optional<Json>> load_reference_engine(const fs::path& runtime_dir) {
    const fs::path file = runtime_dir / "reference-engine.json";
    if (!holds(file)) return std::optional<Json>();
    auto config = read_json_file(file);
    if (!config) return fail(std::move(config.error()));
    if (!config->is_object()) return fail(kInvalidPaths);

    // A worker script shipped beside the runtime wins over the configured one.
    const fs::path shipped_worker = runtime_dir / "reference-worker.py";
    if (holds(shipped_worker)) (*config)["worker"] = shipped_worker.string();

    for (const char* key : {"python", "worker", "root"}) {
        auto value = config->find(key);
        if (value == config->end() || !value->is_string()) return fail(kInvalidPaths);
        const auto& text = value->get_ref<const std::string&>();
        if (text.empty() || !fs::path(text).is_absolute()) return fail(kInvalidPaths);
    }
    const fs::path python = (*config)["python"].get<std::string>();
    const fs::path worker = (*config)["worker"].get<std::string>();
    const fs::path root = (*config)["root"].get<std::string>();
    if (!reachable(python) || !reachable(worker) || !reachable(root / "tools" / "align_reference_v307.py")) {
        return std::optional<Json>();
    }
    return std::optional<Json>(std::move(*config));
}

}  // namespace veldra
