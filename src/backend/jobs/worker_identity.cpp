/*
 * Builds the fingerprint of a reference video run, from which result_cache decides whether a
 * stored result may be reused. worker_cache_identity is the entry point: dependencies gathers the
 * program, the engine's Python sources, the OCR models, the dataset selection and export, and
 * package METADATA files from the interpreter's site-packages; hash_file_list turns that list into
 * path and hash pairs; request_file_hash hashes the audio and lyrics the request names. All of it
 * is folded into one JSON value. A listing or reading failure anywhere ends the identity with an
 * error, never a partial identity.
 */
#include "backend/jobs/worker_identity.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <system_error>
#include <utility>

#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/text.hpp"
#include "platform/files.hpp"

namespace veldra {

namespace {

constexpr const char* kNoSitePackages = "Không tìm thấy thư mục site-packages của Python tham chiếu.";
constexpr const char* kPathNotText = "Đường dẫn của bộ căn tham chiếu không phải văn bản UTF-8.";
constexpr const char* kNotAFile = "Tệp của bộ căn tham chiếu không phải tệp thường.";

// Source folders of the engine whose Python files the video workers import.
constexpr std::array<const char*, 6> kSourceFolders{"apps/ra-vo/reference",      "apps/ra-vo/benchmark",
                                                    "src/lrc_aligner",           "tools",
                                                    ".deps/vietocr-lab/vietocr", ".deps/rapidocr-lab/rapidocr"};

// Packages whose exact versions change what the workers compute.
constexpr std::array<std::string_view, 12> kPackages{"torch",         "torchvision", "numpy",     "onnxruntime",
                                                     "opencv_python", "pillow",      "omegaconf", "rapidfuzz",
                                                     "scipy",         "einops",      "timm",      "pyyaml"};

// Carries the platform's text for the error code, with the path as its cause.
Error system_error(const std::error_code& ec, const fs::path& path) {
    return Error{platform::error_text(ec), {path.string()}};
}

// The text after the last dot of the name; none for a name like ".py".
std::optional<std::string_view> extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    // A dot at position 0 means a hidden name, not an extension; "a.tar.gz" gives "gz", and
    // "name." gives an empty view rather than none.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

// (?i)^(torch|...|PyYAML)-.*\.dist-info$
bool package_metadata_folder(std::string_view name) {
    constexpr std::string_view kSuffix = ".dist-info";
    std::string lower(name);
    // Only ASCII letters are lowered, enough for the package names; "PyYAML-6.0.dist-info" becomes
    // "pyyaml-6.0.dist-info" and matches "pyyaml".
    std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
    if (!std::string_view(lower).ends_with(kSuffix)) return false;
    return std::ranges::any_of(kPackages, [&](std::string_view package) {
        if (lower.size() < package.size() + 1 + kSuffix.size()) return false;
        // The dash after the prefix keeps "torch" from matching "torchvision-0.1.dist-info", which
        // matches through its own entry instead.
        if (!lower.starts_with(package) || lower[package.size()] != '-') return false;
        const std::string_view middle(lower.data() + package.size() + 1,
                                      lower.size() - package.size() - 1 - kSuffix.size());
        // The middle may be empty ("numpy-.dist-info" matches) but may not hold a newline, as in
        // the pattern above, where the dot does not match one.
        return middle.find('\n') == std::string_view::npos;
    });
}

// The interpreter of a virtual environment (<env>/bin/python3) loads its
// packages from <env>/lib/python3.X/site-packages.
Result<std::vector<fs::path>> site_packages_folders(const fs::path& program) {
    const fs::path folder = program.parent_path();
    const fs::path env = folder.parent_path();
    // For "/env/bin/python3", folder is "/env/bin" and env is "/env"; a bare "python3" has an
    // empty parent and fails here.
    if (folder.empty() || env.empty() || env == folder) return fail(kNoSitePackages);
    const fs::path lib = env / "lib";
    std::error_code ec;
    fs::directory_iterator it(lib, ec);
    // A missing lib, or a lib that is not a folder, is reported as no site-packages rather than as
    // the OS error.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
        return fail(Error{kNoSitePackages, {lib.string()}});
    }
    if (ec) return fail(system_error(ec, lib));
    std::vector<fs::path> found;
    for (const fs::directory_iterator end; it != end;) {
        const fs::path candidate = it->path() / "site-packages";
        // Folders such as "python3.11" count only when their site-packages is a directory.
        if (it->path().filename().string().starts_with("python3") && fs::is_directory(candidate, ec)) {
            found.push_back(candidate);
        }
        it.increment(ec);
        if (ec) return fail(system_error(ec, lib));
    }
    // Finding none is an error, so no identity is made without the package files.
    if (found.empty()) return fail(Error{kNoSitePackages, {lib.string()}});
    return found;
}

Status add_package_metadata(const fs::path& site_packages, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(site_packages, ec);
    if (ec) return fail(system_error(ec, site_packages));
    for (const fs::directory_iterator end; it != end;) {
        // symlink_status keeps a link to a dist-info folder from being taken as one.
        const auto status = it->symlink_status(ec);
        if (ec) return fail(system_error(ec, it->path()));
        if (fs::is_directory(status) && package_metadata_folder(it->path().filename().string())) {
            // Only the path is added; a matching folder without METADATA makes file_hash fail
            // later, and with it the identity.
            out.push_back(it->path() / "METADATA");
        }
        it.increment(ec);
        if (ec) return fail(system_error(ec, site_packages));
    }
    return {};
}

// A FIFO or device would hold the reader, so only plain files are read.
Result<std::string> file_hash(const fs::path& path) {
    std::error_code ec;
    // status follows links, so a link to a regular file is hashed as its target.
    const auto status = fs::status(path, ec);
    if (ec) return fail(system_error(ec, path));
    if (!fs::is_regular_file(status)) return fail(Error{kNotAFile, {path.string()}});
    auto hash = file_sha256_hex(path);
    if (!hash) return fail(std::move(hash.error()).with_cause(path.string()));
    return hash;
}

Result<std::string> request_file_hash(const Json& request, std::string_view key) {
    const Json& name = json_at(request, {key});
    // A missing or non-text key gives an empty path, which fails the check below, so the identity
    // fails instead of leaving the audio or lyrics out.
    return file_hash(name.is_string() ? fs::path(name.get<std::string>()) : fs::path());
}

Result<std::vector<fs::path>> dependencies(const WorkerRun& run, const fs::path& root) {
    std::vector<fs::path> files{run.program};
    for (const char* folder : kSourceFolders) VD_TRY(list_worker_files(root / folder, "py", files));
    // arguments is non-empty here, since worker_cache_identity returns early otherwise.
    const fs::path reader(run.arguments.front());
    // The guarded worker lives outside kSourceFolders, so it and its guard are added by name.
    if (reader.filename() == "video_worker_guarded.py") {
        files.push_back(reader);
        files.push_back(root / "apps/ra-vo/fast/word_chain_guard.py");
    }
    VD_TRY(list_worker_files(root / ".models/rapidocr-lab", "onnx", files));

    const fs::path dataset = root / "outputs/dataset-lab-2026-10-24/ocr-rich";
    auto selection = read_json_file(dataset / "selection.json");
    if (!selection) return fail(std::move(selection.error()).with_cause((dataset / "selection.json").string()));
    files.push_back(dataset / "selection.json");
    // The file the selection names, its path taken as it stands.
    files.emplace_back(text_or_empty(*selection, "path"));
    files.push_back(dataset / "cpu-export/karaoke-temporal.cpu.ts");

    auto site_packages = site_packages_folders(run.program);
    if (!site_packages) return fail(std::move(site_packages.error()));
    for (const auto& folder : *site_packages) VD_TRY(add_package_metadata(folder, files));

    // Sorting and removing duplicates makes the hashed list, and so the command hash, independent
    // of directory listing order.
    std::ranges::sort(files);
    files.erase(std::unique(files.begin(), files.end()), files.end());
    return files;
}

}  // namespace

Status list_worker_files(const fs::path& folder, std::string_view extension, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(system_error(ec, folder));
    for (const fs::directory_iterator end; it != end;) {
        const fs::path& path = it->path();
        const auto status = it->symlink_status(ec);
        if (ec) return fail(system_error(ec, path));
        const std::string name = path.filename().string();
        if (fs::is_symlink(status)) {
            // Links, to files or folders, are not the engine's own files.
        } else if (fs::is_directory(status)) {
            if (name != "__pycache__") VD_TRY(list_worker_files(path, extension, out));
        } else if (extension_of(name) == extension) {
            out.push_back(path);
        }
        it.increment(ec);
        if (ec) return fail(system_error(ec, folder));
    }
    return {};
}

Result<Json> hash_file_list(const std::vector<fs::path>& files) {
    Json out = Json::array();
    for (const auto& file : files) {
        std::string text = file.string();
        // The path text goes into the JSON, so a path that is not UTF-8 fails the identity.
        if (!is_valid_utf8(text)) return fail(kPathNotText);
        auto hash = file_hash(file);
        if (!hash) return fail(std::move(hash.error()));
        out.push_back(Json::array({std::move(text), std::move(*hash)}));
    }
    return out;
}

Result<std::optional<Json>> worker_cache_identity(const WorkerRun& run, const Json& request,
                                                  std::string_view alignment_mode) {
    // These cases mean "never reused" (empty optional), not an error.
    if (alignment_mode != "video" || !run.current_folder || run.arguments.empty()) return std::optional<Json>();
    const fs::path& root = *run.current_folder;
    const fs::path reader(run.arguments.front());
    // Only the engine's two video workers at their exact paths under the working folder qualify.
    if (reader != root / "apps/ra-vo/reference/video_worker.py" &&
        reader != root / "apps/ra-vo/fast/video_worker_guarded.py") {
        return std::optional<Json>();
    }

    auto files = dependencies(run, root);
    if (!files) return fail(std::move(files.error()));
    auto hashed = hash_file_list(*files);
    if (!hashed) return fail(std::move(hashed.error()));

    auto media = request_file_hash(request, "audio");
    if (!media) return fail(std::move(media.error()));
    auto lrc = request_file_hash(request, "lrc");
    if (!lrc) return fail(std::move(lrc.error()));

    Json environment = Json::object();
    // Each environment entry is copied in order, so a later duplicate name overwrites an earlier
    // one.
    for (const auto& [name, value] : run.environment) environment[name] = value;
    const Json command{{"exe", run.program.string()},
                       {"worker", run.arguments.front()},
                       {"env", std::move(environment)},
                       {"dependencies", std::move(*hashed)}};

    Json lock_identity = json_at(request, {"lockIdentity"});
    // Without a lockIdentity in the request, the one built from the audio and lyrics hashes just
    // computed stands in.
    if (lock_identity.is_null()) lock_identity = Json{{"audio_sha256", *media}, {"lrc_sha256", *lrc}};
    // The locks and command are hashed over canonical JSON, so key order does not matter; any
    // changed source, model, METADATA file, argument or environment value changes "command" and so
    // the whole identity.
    return std::optional<Json>(Json{{"format", kWorkerIdentityFormat},
                                    {"media", *media},
                                    {"lrc", *lrc},
                                    {"language", json_at(request, {"language"})},
                                    {"locks", sha256_hex(canonical_json(json_at(request, {"locks"})))},
                                    {"lockIdentity", std::move(lock_identity)},
                                    {"command", sha256_hex(canonical_json(command))}});
}

}  // namespace veldra
