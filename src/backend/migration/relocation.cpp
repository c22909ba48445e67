#include "backend/migration/migration.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "backend/migration/path_rules.hpp"
#include "backend/store/library.hpp"
#include "backend/util/canonical_text.hpp"
#include "backend/util/files.hpp"
#include "backend/util/json.hpp"

namespace veldra {

namespace {

using migration_detail::clean_path;
using migration_detail::os_error_text;
using migration_detail::path_below;
using migration_detail::path_text;

constexpr const char* kLibraryRootName = "library-root.json";

// The tracks in library order (kAllTracksQuery's), then each one's row: its
// id when that is text, and its stored text.
constexpr std::string_view kTrackRowids = "SELECT rowid FROM tracks ORDER BY position";
constexpr std::string_view kTrackRow = "SELECT typeof(id)='text',id,payload FROM tracks WHERE rowid=?1";

struct Rebase {
    fs::path old_root;
    fs::path library;

    // The path text moved into the library, when `value` names a path
    // strictly inside the old root.
    std::optional<std::string> operator()(const std::string& value) const {
        const auto rest = path_below(fs::path(value), old_root);
        if (!rest) return std::nullopt;
        return (library / *rest).string();
    }
};

// Rewrites holder[key] when it is text naming a path strictly inside the old
// root; reports whether it did. Never adds a key.
bool rebase_member(Json& holder, const char* key, const Rebase& rebase) {
    const auto it = holder.find(key);  // end() unless an object
    if (it == holder.end() || !it->is_string()) return false;
    auto moved = rebase(it->get_ref<const std::string&>());
    if (!moved) return false;
    *it = std::move(*moved);
    return true;
}

bool rebase_in_object(Json& document, const char* object_key, const char* key, const Rebase& rebase) {
    const auto it = document.find(object_key);
    if (it == document.end() || !it->is_object()) return false;
    return rebase_member(*it, key, rebase);
}

bool rebase_document(Json& document, const Rebase& rebase) {
    bool changed = rebase_member(document, "media", rebase);
    changed |= rebase_in_object(document, "reference", "audio", rebase);
    changed |= rebase_in_object(document, "reference", "package", rebase);
    changed |= rebase_in_object(document, "referenceReport", "outputDir", rebase);
    return changed;
}

// What becomes of one track.
struct Rewrite {
    enum Kind { kUnchanged, kText, kDocument };
    Kind kind = kUnchanged;
    // kText: the new text, the rebased document's compact text, written
    // under the row's own id.
    std::string text;
    // kDocument: the rebased document, whose "id" is not the row's; saved
    // with save_track, which decides where it goes or refuses it.
    Json document;
};

// A rebased document as the write it needs.
Rewrite rewrite_of(Json document, const std::optional<std::string>& row_id) {
    const auto id = document.is_object() ? document.find("id") : document.end();
    if (row_id && !row_id->empty() && id != document.end() && id->is_string() &&
        id->get_ref<const std::string&>() == *row_id) {
        return {Rewrite::kText, canonical_json(document), {}};
    }
    return {Rewrite::kDocument, {}, std::move(document)};
}

// One stored text through the rebase, checked as parse_json reads it. A text
// in the writer's own form (all this program writes) is rewritten where its
// paths stand: the rebased document's compact text is that text with those
// string values written anew, and the other values never change. Any other
// text is parsed and written whole.
Result<Rewrite> rebase_text(std::string_view text, const std::optional<std::string>& row_id, const Rebase& rebase) {
    const auto members = canonical_object_members(text);
    if (!members) {
        auto document = parse_json(text);
        if (!document) return fail(std::move(document.error()));
        if (!rebase_document(*document, rebase)) return Rewrite{};
        return rewrite_of(std::move(*document), row_id);
    }
    // Each changed string value: where it stands, and its new text.
    std::vector<std::pair<std::string_view, std::string>> edits;
    const auto edit = [&](std::string_view value) {
        if (!value.starts_with('"')) return;
        if (auto moved = rebase(canonical_string(value))) edits.emplace_back(value, canonical_json(Json(*moved)));
    };
    const auto edit_inside = [&](std::string_view object_key, std::string_view key) {
        const auto object = find_member(*members, object_key);
        if (!object || !object->starts_with('{')) return;
        if (const auto value = find_member(canonical_members(*object), key)) edit(*value);
    };
    if (const auto media = find_member(*members, "media")) edit(*media);
    edit_inside("reference", "audio");
    edit_inside("reference", "package");
    edit_inside("referenceReport", "outputDir");
    if (edits.empty()) return Rewrite{};

    const auto id = find_member(*members, "id");
    if (!row_id || row_id->empty() || !id || !id->starts_with('"') || canonical_string(*id) != *row_id) {
        Json document = canonical_value(text);
        rebase_document(document, rebase);
        return Rewrite{Rewrite::kDocument, {}, std::move(document)};
    }
    std::ranges::sort(edits, {}, [](const auto& e) { return e.first.data(); });
    Rewrite out{Rewrite::kText, {}, {}};
    out.text.reserve(text.size() + edits.size() * rebase.library.native().size());
    const char* from = text.data();
    for (const auto& [value, replacement] : edits) {
        out.text.append(from, value.data());
        out.text.append(replacement);
        from = value.data() + value.size();
    }
    out.text.append(from, text.data() + text.size());
    return out;
}

// A track as read, and what becomes of it.
struct Row {
    std::optional<std::string> id;  // none unless text
    Rewrite rewrite;
};

// Track `rowid` read and rebased.
Result<Row> rebase_row(Database& db, std::int64_t rowid, const Rebase& rebase) {
    std::optional<Row> out;
    VD_TRY(db.query(kTrackRow, {rowid}, [&](const SqlRow& row) -> Status {
        Row read;
        if (row.integer(0) == 1) read.id = row.text(1);
        auto rewrite = rebase_text(row.text_view(2), read.id, rebase);
        if (!rewrite) return fail(std::move(rewrite.error()));
        read.rewrite = std::move(*rewrite);
        out = std::move(read);
        return {};
    }));
    if (!out) return fail("the library changed while it was read");
    return std::move(*out);
}

Status write(Database& db, Row& row) {
    switch (row.rewrite.kind) {
        case Rewrite::kUnchanged:
            return {};
        case Rewrite::kText:
            return save_stored_track_text(db, *row.id, row.rewrite.text);
        case Rewrite::kDocument:
            return save_track(db, row.rewrite.document);
    }
    return {};
}

// Every track read as the library stood when the transaction began, in
// library order, and each rebased document saved in that order as
// save_track saves it. Each track is written before the next is read, so a
// large library is never held whole; only a document saved under an id
// other than its row's may write a row not read yet, so before the first
// such save the rest is read.
Status rebase_tracks(Database& db, const Rebase& rebase) {
    return with_immediate_transaction(db, [&]() -> Status {
        std::vector<std::int64_t> rowids;
        VD_TRY(db.query(kTrackRowids, {}, [&](const SqlRow& row) -> Status {
            rowids.push_back(row.integer(0));
            return {};
        }));
        std::vector<Row> ahead;
        for (std::size_t i = 0; i < rowids.size(); ++i) {
            Row row;
            if (ahead.empty()) {
                auto read = rebase_row(db, rowids[i], rebase);
                if (!read) return fail(std::move(read.error()));
                row = std::move(*read);
            } else {
                row = std::move(ahead[i]);
            }
            if (row.rewrite.kind == Rewrite::kDocument && ahead.empty()) {
                ahead.resize(rowids.size());
                for (std::size_t k = i + 1; k < rowids.size(); ++k) {
                    auto read = rebase_row(db, rowids[k], rebase);
                    if (!read) return fail(std::move(read.error()));
                    ahead[k] = std::move(*read);
                }
            }
            VD_TRY(write(db, row));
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
            if (old_root != lib) VD_TRY(rebase_tracks(db, Rebase{old_root, lib}));
        }
    }
    return write_json_atomic(record_file, wanted);
}

}  // namespace veldra
