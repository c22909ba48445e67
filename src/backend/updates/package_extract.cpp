/*
 * Unpacks a release ZIP into a new folder and then checks the result. extract_update_package
 * creates the folder through make_target and opens the archive. For each non-folder entry it
 * refuses links, disallowed or case-colliding paths, and running sizes beyond the signed
 * unpackedBytes. It then creates the file beneath a descriptor for the folder and fills it through
 * copy_entry. After the loop the summed sizes must equal unpackedBytes exactly, and
 * verify_update_package runs on the folder.
 */
#include "backend/updates/package_extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <set>
#include <string>
#include <system_error>

#include "backend/core/zip_archive.hpp"
#include "platform/descriptors.hpp"
#include "platform/files.hpp"
#include "backend/updates/package_checks.hpp"

namespace veldra {

namespace {

namespace fs = std::filesystem;

// Archives with more entries are refused before any entry is read.
constexpr zip_int64_t kMaxEntries = 20000;
constexpr std::size_t kBufferSize = 8192;

constexpr const char* kEntryShort = "File trong ZIP bị thiếu.";

// ASCII-only lower-casing that is used as the duplicate key, so "Lib/A" and "lib/a" collide; bytes
// outside A to Z stay as they are.
std::string folded(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return name;
}

// Yields 0 for a missing, fractional or non-positive value; with 0, any entry of non-zero size
// pushes total past it and the extraction fails.
std::uint64_t signed_unpacked_bytes(const Json& signed_release) {
    const Json& value = json_at(signed_release, {"unpackedBytes"});
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() > 0) {
        return static_cast<std::uint64_t>(value.get<std::int64_t>());
    }
    return 0;
}

// Makes the target as a new folder; anything already there is refused.
Status make_target(const fs::path& target) {
    std::error_code ec;
    const auto existing = fs::symlink_status(target, ec);
    // A missing target is the expected case, so only that error is let through.
    if (ec && ec != std::errc::no_such_file_or_directory) return fail(platform::error_text(ec));
    // symlink_status makes a link at the target count as existing, even one that points nowhere.
    if (fs::exists(existing)) return fail("Thư mục cập nhật đã tồn tại.");
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec) return fail(platform::error_text(ec));
    }
    // create_directory returns false without an error when the path appeared in the meantime, and
    // that case is refused the same way.
    if (!fs::create_directory(target, ec)) {
        if (ec) return fail(platform::error_text(ec));
        return fail("Thư mục cập nhật đã tồn tại.");
    }
    return {};
}

// Copies the entry into `out`, never more than one byte past its declared
// size: an entry that inflates beyond its header stops at once.
Status copy_entry(zip_t* za, zip_uint64_t index, zip_uint64_t declared, int out) {
    ZipEntry file(zip_fopen_index(za, index, 0));
    if (!file) return fail(zip_error_text(zip_get_error(za)));
    std::array<char, kBufferSize> buffer;
    std::uint64_t copied = 0;
    // Each read asks for at most one byte past declared. With declared 10000 and a buffer of 8192,
    // the reads ask for 8192 and then 1809, so a 10001st byte is seen.
    while (copied <= declared) {
        const std::uint64_t room = declared - copied + 1;
        const auto want = room < buffer.size() ? static_cast<std::size_t>(room) : buffer.size();
        // libzip reads through stdio, which already resumes interrupted
        // reads; a failed entry stays failed, so a retry here could spin.
        const zip_int64_t got = zip_fread(file.get(), buffer.data(), want);
        if (got < 0) return fail(zip_error_text(zip_file_get_error(file.get())));
        if (got == 0) break;
        copied += static_cast<std::uint64_t>(got);
        // The surplus chunk is dropped unwritten, and the size check below reports the entry.
        if (copied > declared) break;
        const auto ec = platform::write_all(out, buffer.data(), static_cast<std::size_t>(got));
        if (ec) return fail(platform::error_text(ec));
    }
    if (copied != declared) return fail(kEntryShort);
    return {};
}

}  // namespace

Status extract_update_package(const fs::path& package_file, const fs::path& target_folder,
                              const Json& signed_release) {
    VD_TRY(make_target(target_folder));

    auto opened = open_zip_archive(package_file);
    if (!opened) return fail(std::move(opened.error()));
    zip_t* za = opened->get();

    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0) return fail(zip_error_text(zip_get_error(za)));
    if (count > kMaxEntries) return fail("Quá nhiều file trong gói.");

    const std::uint64_t unpacked = signed_unpacked_bytes(signed_release);

    // Every file is created relative to this descriptor; O_NOFOLLOW makes the open fail if the
    // target is now a symlink.
    platform::UniqueFd root(::open(target_folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root) return fail(platform::error_text(errno));

    std::set<std::string> seen;
    std::uint64_t total = 0;
    for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        // ZIP_FL_ENC_RAW returns the name bytes as stored in the archive, so the path checks see
        // them without conversion.
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) return fail(zip_error_text(zip_get_error(za)));
        // Without a known name and size there is nothing to hold against the signed total.
        if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) return fail(kEntryShort);
        const std::string name = st.name;
        // Folders are made for the files they hold.
        if (name.ends_with('/') || name.ends_with('\\')) continue;

        auto mode = zip_unix_mode(za, i);
        if (!mode) return fail(std::move(mode.error()));
        // 0xF000 masks the Unix file-type bits, and 0xA000 is the symlink type.
        if ((*mode & 0xF000) == 0xA000) return fail("Không chấp nhận liên kết trong ZIP.");

        auto relative = allowed_package_path(name);
        if (!relative) return fail(std::move(relative.error()));
        // Duplicates are judged on the folded archive name, not on the checked relative path.
        if (!seen.insert(folded(name)).second) return fail("Đường dẫn trùng trong ZIP.");

        // total is updated in place, and a wrap-around is refused before the comparison with the
        // signed size.
        if (__builtin_add_overflow(total, st.size, &total)) return fail("Gói quá lớn.");
        // Checked per entry, so an oversized archive stops before the entry that would exceed the
        // limit is written.
        if (total > unpacked) return fail("Gói giải nén vượt dung lượng đã ký.");

        std::error_code ec;
        std::string leaf;
        // Opens the folder that will hold the file beneath root and puts the last path element in
        // leaf.
        const auto parent = platform::open_parent_beneath(root, *relative, leaf, ec);
        if (ec) return fail(platform::error_text(ec));
        // The program and its helpers keep their executable bit; nothing
        // else (setuid, setgid, sticky) comes from a package.
        const mode_t file_mode = (*mode & 0111) ? 0755 : 0644;
        platform::UniqueFd out(
            ::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
        if (!out) return fail(platform::error_text(errno));
        // The creation mode passed the umask; the file's mode is the package's.
        if (::fchmod(out.get(), file_mode) != 0) return fail(platform::error_text(errno));

        VD_TRY(copy_entry(za, i, st.size, out.get()));
        // Each file is flushed and closed with its result checked, so a late write error fails the
        // extraction.
        if (::fsync(out.get()) != 0) return fail(platform::error_text(errno));
        // release hands the descriptor over so UniqueFd does not close it a second time.
        if (::close(out.release()) != 0) return fail(platform::error_text(errno));
    }

    // The sum must match exactly and not just stay below the limit, so a package with missing data
    // is refused here.
    if (total != unpacked) return fail("Dung lượng giải nén không khớp.");
    return verify_update_package(target_folder, signed_release);
}

}  // namespace veldra
