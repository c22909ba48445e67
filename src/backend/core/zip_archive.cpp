#include "backend/core/zip_archive.hpp"

namespace veldra {

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

Result<ZipArchive> open_zip_archive(const std::filesystem::path& path) {
    // zip_open keeps only the error code; opening from a file source keeps
    // the system error behind "Can't open file" too.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
    if (!source) {
        std::string text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail(std::move(text));
    }
    zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!za) {
        zip_source_free(source);
        std::string text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail(std::move(text));
    }
    zip_error_fini(&error);
    return ZipArchive(za);
}

Result<std::uint32_t> zip_unix_mode(zip_t* za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) {
        return fail(zip_error_text(zip_get_error(za)));
    }
    return opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
}

}  // namespace veldra
