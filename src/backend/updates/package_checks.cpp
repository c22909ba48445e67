/*
 * Checks an unpacked update folder before it is used, and only reads it. verify_update_package
 * first compares the manifest file's SHA-256 with the signed release, then parses the manifest and
 * matches its version, and requires the main executable to be a regular file. It then builds the
 * set of listed paths through allowed_package_path, walks the folder with list_package_files and
 * requires the two sets to be equal. Last, it runs verify_app_manifest.
 */
#include "backend/updates/package_checks.hpp"

#include <sys/stat.h>

#include <system_error>

#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/text.hpp"
#include "backend/install/app_manifest.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace {

namespace fs = std::filesystem;

// A name a package may carry: on this system a backslash is part of a name
// and would not survive the trip to another one.
bool plain_name(const std::string& name) { return name.find('\\') == std::string::npos && is_valid_utf8(name); }

// Uses lstat rather than stat, so a symlink under the program's name is seen as a link and not as
// the file it points to.
bool regular_file(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<std::string> allowed_package_path(std::string_view path) {
    // safe_relative_path does the structural check, and the allow-list below is matched against
    // its result; for example "lib/x.so" passes while "bin/x" fails with kPackagePathRefused.
    auto safe = safe_relative_path(path);
    if (!safe) return fail(std::move(safe.error()));
    const std::string& p = *safe;
    // README.txt and the platform's executable name must match exactly; any depth under resources/
    // or lib/ is accepted.
    if (p == "README.txt" || p == platform::executable_name("VELDARIS") || p.starts_with("resources/") ||
        p.starts_with("lib/")) {
        return safe;
    }
    return fail(kPackagePathRefused);
}

Status list_package_files(const fs::path& base, const fs::path& folder, std::set<std::string>& files) {
    std::error_code ec;
    // The walk never follows links below the start; the start itself would be.
    const auto top = fs::symlink_status(folder, ec);
    if (ec) return fail(platform::error_text(ec));
    if (fs::is_symlink(top)) return fail(kPackageLinkRefused);

    // Passing ec makes both construction and increment report errors instead of throwing, and
    // default options do not descend through directory links.
    fs::recursive_directory_iterator it(folder, ec);
    if (ec) return fail(platform::error_text(ec));
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return fail(platform::error_text(ec));
        const auto& entry = *it;
        // The name is checked before the type, so a badly named folder is refused even though
        // folders are otherwise skipped.
        if (!plain_name(entry.path().filename().native())) return fail(kPackagePathRefused);
        const auto status = entry.symlink_status(ec);
        if (ec) return fail(platform::error_text(ec));
        if (fs::is_symlink(status)) return fail(kPackageLinkRefused);
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) return fail(kPackageEntryNotFile);
        // Stored relative to base with forward slashes, the form the manifest paths are compared
        // in; with base equal to folder, package/lib/a.so becomes "lib/a.so".
        files.insert(entry.path().lexically_relative(base).generic_string());
    }
    if (ec) return fail(platform::error_text(ec));
    return {};
}

Status verify_update_package(const fs::path& package, const Json& release) {
    // The raw manifest bytes are hashed before anything is parsed, so no field of a manifest that
    // differs from the signed one is ever read.
    auto digest = file_sha256_hex(package / kAppManifestPath);
    if (!digest) return fail(std::move(digest.error()));
    const Json& expected = json_at(release, {"appManifestSha256"});
    if (!expected.is_string() || expected.get_ref<const std::string&>() != *digest) {
        return fail("Manifest cập nhật đã thay đổi.");
    }

    auto manifest = read_json_file(package / kAppManifestPath, kAppManifestLimit);
    if (!manifest) return fail(std::move(manifest.error()));
    if (!json_equal(json_at(*manifest, {"version"}), json_at(release, {"version"}))) {
        return fail("Phiên bản gói không khớp.");
    }

    // A link or anything else under the program's name is no program.
    if (!regular_file(package / platform::executable_name("VELDARIS"))) {
        return fail("Thiếu chương trình trong gói cập nhật.");
    }

    const Json& entries = json_at(*manifest, {"files"});
    if (!entries.is_array()) return fail("Manifest gói không hợp lệ.");
    // The manifest lies in the package but not in its own files array, so it seeds the expected
    // set.
    std::set<std::string> listed{kAppManifestPath};
    for (const auto& entry : entries) {
        const Json& path = json_at(entry, {"path"});
        if (!path.is_string()) return fail("Thiếu đường dẫn.");
        auto allowed = allowed_package_path(path.get_ref<const std::string&>());
        if (!allowed) return fail(std::move(allowed.error()));
        // insert returns false on a repeat, so a path listed twice is refused rather than merged.
        if (!listed.insert(std::move(*allowed)).second) return fail("Đường dẫn lặp trong manifest.");
    }

    std::set<std::string> present;
    VD_TRY(list_package_files(package, package, present));
    // Equality catches both directions: a listed file missing on disk, and a file on disk that is
    // not listed.
    if (present != listed) return fail("Gói có file thiếu hoặc không nằm trong manifest.");

    // Only success matters here; the returned hash is not used.
    auto app_hash = verify_app_manifest(package);
    if (!app_hash) return fail(std::move(app_hash.error()));
    return {};
}

}  // namespace veldra
