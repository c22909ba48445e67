/*
 * Checks an unpacked release folder against its manifest: each listed file's path must stay
 * relative and its SHA-256 must equal the recorded hex, stopping at the first entry that fails. On
 * success it returns the SHA-256 of the manifest bytes themselves.
 */
#include "backend/install/app_manifest.hpp"

#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"

namespace veldra {

namespace {

// True for a path holding "..", a colon, or a leading slash or backslash, which keeps entries
// relative to the folder; an empty path passes this check.
bool refused_path(const std::string& path) {
    return path.find("..") != std::string::npos || path.find(':') != std::string::npos ||
           (!path.empty() && (path.front() == '/' || path.front() == '\\'));
}

}  // namespace

Error invalid_release_path_error() { return Error{"Invalid release path", {}}; }

Result<std::string> verify_app_manifest(const std::filesystem::path& folder) {
    auto bytes = read_whole_file(folder / kAppManifestPath, kAppManifestLimit);
    if (!bytes) {
        // Only an oversized manifest keeps its own error; every other read failure becomes the
        // incomplete-install message.
        if (bytes.error().message == kFileTooLarge) return fail(std::move(bytes.error()));
        // Missing, a folder, a FIFO or a device: not the manifest we shipped.
        return fail("Thiếu bộ cài đầy đủ. Hãy giải nén toàn bộ ZIP.");
    }
    auto manifest = parse_json(*bytes);
    if (!manifest) return fail(std::move(manifest.error()));
    auto files = manifest->find("files");
    if (!manifest->is_object() || files == manifest->end() || !files->is_array()) {
        return fail("Invalid release manifest");
    }
    for (const auto& entry : *files) {
        const Json* path = entry.is_object() && entry.contains("path") ? &entry["path"] : nullptr;
        if (!path || !path->is_string()) return fail(invalid_release_path_error());
        const auto& rel = path->get_ref<const std::string&>();
        if (refused_path(rel)) return fail(invalid_release_path_error());
        // The file is hashed before the expected digest is looked at, so a missing listed file
        // fails with the hash error.
        auto digest = file_sha256_hex(folder / rel);
        if (!digest) return fail(std::move(digest.error()));
        const Json* expected = entry.contains("sha256") ? &entry["sha256"] : nullptr;
        if (!expected || !expected->is_string() || expected->get_ref<const std::string&>() != *digest) {
            return fail("File ứng dụng đã thay đổi: " + rel + ". Giải nén lại gói phát hành.");
        }
    }
    return sha256_hex(*bytes);
}

}  // namespace veldra
