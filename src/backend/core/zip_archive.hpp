#pragma once
// ZIP archives read with libzip, shared by the AI pack and the release
// package extractors: opened read-only, errors as the reader's own text.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include <zip.h>

#include "base/error.hpp"

namespace veldra {

struct ZipDiscard {
    // Read-only: discarding never writes the archive back.
    void operator()(zip_t* za) const { zip_discard(za); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;

struct ZipEntryClose {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};
using ZipEntry = std::unique_ptr<zip_file_t, ZipEntryClose>;

std::string zip_error_text(zip_error_t* error);

// The archive's directory read; the file system's or the reader's text on failure.
Result<ZipArchive> open_zip_archive(const std::filesystem::path& path);

// The Unix mode an entry carries in its external attributes, 0 when it was
// written by another system.
Result<std::uint32_t> zip_unix_mode(zip_t* za, zip_uint64_t index);

}  // namespace veldra
