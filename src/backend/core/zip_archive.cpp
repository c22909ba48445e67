#include "backend/core/zip_archive.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/descriptors.hpp"

namespace veldra {

std::string zip_error_text(zip_error_t* error) { return zip_error_strerror(error); }

Result<ZipArchive> open_zip_archive(const std::filesystem::path& path) {
    // zip_open keeps only the error code; opening from a file source keeps
    // the system error behind "Can't open file" too. The file is opened
    // here, without waiting: libzip's own open of the name would hold on a
    // FIFO put there after it looked.
    zip_error_t error;
    zip_error_init(&error);
    const auto refuse = [&error]() -> Result<ZipArchive> {
        std::string text = zip_error_text(&error);
        zip_error_fini(&error);
        return fail(std::move(text));
    };
    std::error_code ec;
    auto file = platform::open_regular_file(path, ec);
    if (!file) {
        // The texts libzip gives for the name itself.
        if (ec == std::errc::no_such_file_or_directory) {
            zip_error_set(&error, ZIP_ER_NOENT, 0);
        } else if (ec == std::errc::is_a_directory || ec == std::errc::invalid_argument) {
            zip_error_set(&error, ZIP_ER_OPNOTSUPP, 0);
        } else {
            zip_error_set(&error, ZIP_ER_OPEN, ec.value());
        }
        return refuse();
    }
    std::FILE* stream = ::fdopen(file->fd.get(), "rb");
    if (!stream) {
        zip_error_set(&error, ZIP_ER_OPEN, errno);
        return refuse();
    }
    file->fd.release();
    zip_source_t* source = zip_source_filep_create(stream, 0, -1, &error);
    if (!source) {
        std::fclose(stream);
        return refuse();
    }
    zip_t* za = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!za) {
        zip_source_free(source);
        return refuse();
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
