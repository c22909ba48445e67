#include "backend/migration/migration.hpp"

#include <system_error>
#include <utility>

#include "backend/migration/path_rules.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "platform/files.hpp"

namespace veldra {

namespace {

using migration_detail::clean_path;
using migration_detail::os_error_text;
using migration_detail::path_below;
using migration_detail::path_text;
using migration_detail::same_or_inside;

constexpr const char* kBadPaths = "Đường dẫn chuyển thư viện không hợp lệ.";
constexpr const char* kUnfinished =
    "Lần chuyển thư viện trước chưa xong. Giữ nguyên cả hai thư mục để khôi phục.";
constexpr const char* kNoParent = "Đường dẫn cũ không hợp lệ.";
constexpr const char* kLinkRefused = "Không chuyển thư mục chứa liên kết.";
constexpr const char* kCopyMismatch = "Kiểm tra bản sao không khớp.";

constexpr const char* kMarkerName = "legacy-migration.json";
constexpr const char* kDestinationName = "legacy-profile";
constexpr const char* kCopyName = "legacy-copy";
constexpr const char* kLibraryRootName = "library-root.json";

Result<bool> path_exists(const fs::path& path) {
    std::error_code ec;
    const bool found = fs::exists(path, ec);
    if (ec) return fail(os_error_text(ec));
    return found;
}

Status create_folders(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(os_error_text(ec));
    return {};
}

Status sync_to_disk(const fs::path& path) {
    if (auto ec = platform::sync_to_disk(path)) return fail(os_error_text(ec));
    return {};
}

Status rename_path(const fs::path& from, const fs::path& to) {
    if (auto ec = platform::rename_synced(from, to)) return fail(os_error_text(ec));
    return {};
}

// The legacy folder goes only after its new copy exists and was verified;
// the delete stays confined to its parent folder.
Status remove_legacy_folder(const fs::path& legacy) {
    const fs::path parent = legacy.parent_path();
    if (!legacy.has_filename() || parent.empty() || parent == legacy) return fail(kNoParent);
    return remove_dir_within(legacy, parent);
}

Status check_file_copy(const fs::path& from, const fs::path& to, CopyMode mode) {
    std::error_code ec;
    if (mode == CopyMode::Copy) {
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(os_error_text(ec));
    }
    const auto target_size = fs::file_size(to, ec);
    if (ec) return fail(os_error_text(ec));
    const auto source_size = fs::file_size(from, ec);
    if (ec) return fail(os_error_text(ec));
    if (target_size != source_size) return fail(kCopyMismatch);

    auto source_hash = file_sha256_hex(from);
    if (!source_hash) return fail(std::move(source_hash.error()));
    auto target_hash = file_sha256_hex(to);
    if (!target_hash) return fail(std::move(target_hash.error()));
    if (*source_hash != *target_hash) return fail(kCopyMismatch);
    return {};
}

}  // namespace

Status copy_folder(const fs::path& source, const fs::path& target, CopyMode mode) {
    VD_TRY(create_folders(target));
    std::error_code ec;
    fs::directory_iterator it(source, ec);
    const fs::directory_iterator end;
    for (;; it.increment(ec)) {
        if (ec) return fail(os_error_text(ec));
        if (it == end) break;
        const fs::directory_entry& entry = *it;
        const fs::file_status status = entry.symlink_status(ec);
        if (ec) return fail(os_error_text(ec));
        const fs::path to = target / entry.path().filename();

        if (fs::is_symlink(status)) return fail(kLinkRefused);
        if (fs::is_directory(status)) {
            VD_TRY(copy_folder(entry.path(), to, mode));
        } else if (fs::is_regular_file(status)) {
            VD_TRY(check_file_copy(entry.path(), to, mode));
            if (mode == CopyMode::Copy) VD_TRY(sync_to_disk(to));
        } else {
            // A pipe or device has no content to copy, and hashing a pipe
            // would block start-up.
            return fail(os_error_text(std::make_error_code(std::errc::not_supported)));
        }
    }
    // The original may go once this returns, and its volume may write that
    // out before this one writes the copy.
    if (mode == CopyMode::Copy) VD_TRY(sync_to_disk(target));
    return {};
}

Status migrate_legacy_profile(const fs::path& legacy_profile, const fs::path& data_home, const fs::path& library) {
    const fs::path source = clean_path(legacy_profile);
    const fs::path home = clean_path(data_home);
    const fs::path lib = clean_path(library);
    const fs::path destination = home / kDestinationName;
    const fs::path copy = home / kCopyName;
    const fs::path marker_file = home / kMarkerName;

    // Step 1. Beyond the required checks, the legacy folder must not be one of
    // the migration's own folders: it would be verified against itself and
    // then deleted.
    if (!source.is_absolute() || !home.is_absolute() || !path_below(lib, home) || same_or_inside(home, source) ||
        same_or_inside(source, destination) || same_or_inside(source, copy)) {
        return fail(kBadPaths);
    }
    // The same again with links resolved: one of its own folders by another
    // path is still one of its own.
    std::error_code ec;
    const fs::path real_source = fs::weakly_canonical(source, ec);
    if (ec) return fail(os_error_text(ec));
    const fs::path real_home = fs::weakly_canonical(home, ec);
    if (ec) return fail(os_error_text(ec));
    if (same_or_inside(real_home, real_source) || same_or_inside(real_source, real_home / kDestinationName) ||
        same_or_inside(real_source, real_home / kCopyName)) {
        return fail(kBadPaths);
    }

    // Step 2.
    auto legacy_at_source = path_exists(source / "library" / kLibraryDatabaseName);
    if (!legacy_at_source) return fail(std::move(legacy_at_source.error()));
    auto legacy_at_destination = path_exists(destination / "library" / kLibraryDatabaseName);
    if (!legacy_at_destination) return fail(std::move(legacy_at_destination.error()));
    const bool any_legacy = *legacy_at_source || *legacy_at_destination;

    // Step 3.
    auto has_marker = path_exists(marker_file);
    if (!has_marker) return fail(std::move(has_marker.error()));
    Json marker;
    if (*has_marker) {
        auto read = read_json_file(marker_file);
        if (!read) return fail(std::move(read.error()));
        marker = std::move(*read);
    } else if (!any_legacy) {
        return {};
    }

    // A finished migration stays finished, also when the library database
    // was removed since: start-up makes a new one, while moving again would
    // fail on every start.
    const auto complete = marker.find("complete");  // end() unless an object
    if (*has_marker && complete != marker.end() && complete->is_boolean() && complete->get<bool>()) return {};

    // Step 4.
    auto has_library = path_exists(lib / kLibraryDatabaseName);
    if (!has_library) return fail(std::move(has_library.error()));
    if (*has_library) {
        if (!*has_marker) return {};
        if (any_legacy) return fail(kUnfinished);
        // The library was moved but the final marker was never written.
        if (!marker.is_object()) marker = Json::object();
        marker["complete"] = true;
        marker["at"] = now_ms();
        return write_json_atomic(marker_file, marker);
    }

    // Step 5. Every path recorded below is checked before anything moves.
    auto source_text = path_text(source);
    if (!source_text) return fail(std::move(source_text.error()));
    auto destination_text = path_text(destination);
    if (!destination_text) return fail(std::move(destination_text.error()));
    auto old_library_text = path_text(source / "library");
    if (!old_library_text) return fail(std::move(old_library_text.error()));

    VD_TRY(create_folders(home));
    auto destination_exists = path_exists(destination);
    if (!destination_exists) return fail(std::move(destination_exists.error()));
    if (!*destination_exists) {
        VD_TRY(write_json_atomic(marker_file,
                                 Json{{"complete", false}, {"destination", *destination_text}, {"source", *source_text}}));
        const std::error_code moved = platform::rename_synced(source, destination);
        if (moved == std::errc::cross_device_link) {
            VD_TRY(copy_folder(source, copy, CopyMode::Copy));
            VD_TRY(rename_path(copy, destination));
            VD_TRY(remove_legacy_folder(source));
        } else if (moved) {
            return fail(os_error_text(moved));
        }
    } else if (*legacy_at_source) {
        // An earlier run copied the profile but did not get to delete it.
        VD_TRY(copy_folder(source, destination, CopyMode::VerifyOnly));
        VD_TRY(remove_legacy_folder(source));
    }

    // Step 6. The record lets the relocation rebase paths from the old library.
    VD_TRY(create_folders(lib.parent_path()));
    VD_TRY(write_json_atomic(destination / "library" / kLibraryRootName, Json{{"root", *old_library_text}}));
    VD_TRY(rename_path(destination / "library", lib));
    return write_json_atomic(marker_file, Json{{"at", now_ms()},
                                               {"complete", true},
                                               {"destination", *destination_text},
                                               {"source", *source_text}});
}

}  // namespace veldra
