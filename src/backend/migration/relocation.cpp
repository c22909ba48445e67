#include "backend/migration/migration.hpp"

#include <string>
#include <system_error>
#include <utility>

#include "backend/migration/path_rules.hpp"
#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "backend/util/json.hpp"

namespace veldra {

namespace {

using migration_detail::clean_path;
using migration_detail::os_error_text;
using migration_detail::path_below;
using migration_detail::path_text;

constexpr const char* kLibraryRootName = "library-root.json";

// Rewrites holder[key] when it is text naming a path strictly inside
// `old_root`; reports whether it did. Never adds a key.
bool rebase_member(Json& holder, const char* key, const fs::path& old_root, const fs::path& library) {
    const auto it = holder.find(key);  // end() unless an object
    if (it == holder.end() || !it->is_string()) return false;
    const auto rest = path_below(fs::path(it->get_ref<const std::string&>()), old_root);
    if (!rest) return false;
    *it = (library / *rest).string();
    return true;
}

bool rebase_in_object(Json& document, const char* object_key, const char* key, const fs::path& old_root,
                      const fs::path& library) {
    const auto it = document.find(object_key);
    if (it == document.end() || !it->is_object()) return false;
    return rebase_member(*it, key, old_root, library);
}

Status rebase_tracks(Database& db, const fs::path& old_root, const fs::path& library) {
    return with_immediate_transaction(db, [&]() -> Status {
        auto documents = query_payloads(db, kAllTracksQuery);
        if (!documents) return fail(std::move(documents.error()));
        for (Json& document : *documents) {
            bool changed = rebase_member(document, "media", old_root, library);
            changed |= rebase_in_object(document, "reference", "audio", old_root, library);
            changed |= rebase_in_object(document, "reference", "package", old_root, library);
            changed |= rebase_in_object(document, "referenceReport", "outputDir", old_root, library);
            // Documents without a rebased path stay exactly as stored.
            if (changed) VD_TRY(save_track(db, document));
        }
        return {};
    });
}

}  // namespace

Status relocate_library_paths(Database& db, const fs::path& library) {
    const fs::path lib = clean_path(library);
    // Checked first: rebased paths and the record are written as this text.
    auto library_text = path_text(lib);
    if (!library_text) return fail(std::move(library_text.error()));

    const fs::path record_file = lib / kLibraryRootName;
    const Json wanted{{"root", *library_text}};
    std::error_code ec;
    const bool has_record = fs::exists(record_file, ec);
    if (ec) return fail(os_error_text(ec));
    if (has_record) {
        auto record = read_json_file(record_file);
        if (!record) return fail(std::move(record.error()));
        // The usual start: nothing moved, and rewriting the same record
        // would cost two flushes to disk.
        if (*record == wanted) return {};
        const auto root = record->find("root");
        if (root != record->end() && root->is_string() && !root->get_ref<const std::string&>().empty()) {
            const fs::path old_root = clean_path(fs::path(root->get_ref<const std::string&>()));
            if (old_root != lib) VD_TRY(rebase_tracks(db, old_root, lib));
        }
    }
    return write_json_atomic(record_file, wanted);
}

}  // namespace veldra
