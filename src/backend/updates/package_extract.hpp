#pragma once
// A downloaded, verified release package unpacked into a new staged folder,
// refusing anything that could leave the folder, collide on a file system
// that ignores case, or exceed the size the signed release declares.
#include <filesystem>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

// Unpacks `package_file` into `target_folder` (which must not exist yet),
// then checks the result with verify_update_package against `signed_release`
// (the "signed" object of the release record). Blocking: run it on the
// blocking pool. On failure what was written stays; the caller removes the
// staged folder.
Status extract_update_package(const std::filesystem::path& package_file, const std::filesystem::path& target_folder,
                              const Json& signed_release);

}  // namespace veldra
