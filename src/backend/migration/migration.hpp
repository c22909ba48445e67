#pragma once
// Start-up steps that keep stored library paths valid when the library moves:
// the one-time move of the older program's profile into the data home, and
// the rebasing of track paths to the current library folder.
#include <filesystem>

#include "backend/store/database.hpp"
#include "base/error.hpp"

namespace veldra {

enum class CopyMode { Copy, VerifyOnly };

// Moves the legacy profile `legacy_profile` into `data_home`/legacy-profile and
// its library into `library`. Resumable: each run reads the state from the
// disk and from "legacy-migration.json". The legacy folder is deleted only
// after an in-volume rename or a file-by-file verified copy.
Status migrate_legacy_profile(const std::filesystem::path& legacy_profile,
                              const std::filesystem::path& data_home,
                              const std::filesystem::path& library);

// Rebases the track paths written for the folder in "library-root.json" onto
// `library` in one transaction, then records `library` there.
Status relocate_library_paths(Database& db, const std::filesystem::path& library);

// Copies (or only compares) every file of `source` into `target`, checking
// size and SHA-256 of each. Links are refused; files only in `target` are
// not looked at.
Status copy_folder(const std::filesystem::path& source, const std::filesystem::path& target, CopyMode mode);

}  // namespace veldra
