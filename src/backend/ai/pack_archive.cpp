/*
 * Extracts one AI pack archive into a target folder, checked against the JSON list the archive
 * carries under list_name. The list must name every other entry exactly once with its byte size
 * and SHA-256. An entry outside the list, a missing entry, a wrong size or a wrong digest stops
 * extraction. Entry count, list size, total size and path lengths are limited, and files are
 * created beneath an open descriptor of the target with O_EXCL and O_NOFOLLOW.
 * install_ai_archive_blocking runs this on the manager's blocking pool, with the token as the
 * cancellation check and progress sent to the GPU or the AI progress.
 */
#include "backend/ai/pack_archive.hpp"

#include "backend/ai/ai_manager.hpp"

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "backend/core/zip_archive.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "platform/descriptors.hpp"
#include "backend/util/json.hpp"
#include "platform/files.hpp"

namespace veldra {

namespace {

constexpr zip_int64_t kMaxEntries = 20000;
constexpr zip_uint64_t kMaxListBytes = 4194304;
// The declared sizes of all entries, the list included, may add up to at most 4 GiB.
constexpr std::uint64_t kMaxTotalBytes = 4294967296;
constexpr std::size_t kBlockSize = 65536;

constexpr const char* kInvalid = "Gói AI không hợp lệ.";
constexpr const char* kStopped = "Đã dừng.";


// The list entry's whole text, never more than it declares.
Result<std::string> read_list(zip_t* za, zip_uint64_t index, zip_uint64_t declared) {
    ZipEntry file(zip_fopen_index(za, index, 0));
    if (!file) return fail(zip_error_text(zip_get_error(za)));
    std::string text;
    std::array<char, kBlockSize> block;
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), block.data(), block.size());
        if (got < 0) return fail(zip_error_text(zip_file_get_error(file.get())));
        if (got == 0) break;
        // Data past the declared size fails before it is appended, so the text never outgrows the
        // size checked against kMaxListBytes.
        if (text.size() + static_cast<std::uint64_t>(got) > declared) return fail(kInvalid);
        text.append(block.data(), static_cast<std::size_t>(got));
    }
    return text;
}

// The longest entry name that fits below `folder` in a path the system can
// still open whole (PATH_MAX counts the final NUL).
std::size_t name_room(const std::filesystem::path& folder) {
    std::error_code ec;
    const auto whole = std::filesystem::absolute(folder, ec);
    // When absolute() fails, the path as given is measured. The extra 1 is the separator before
    // the entry name.
    const std::size_t used = (ec ? folder : whole).native().size() + 1;
    // Example: with PATH_MAX 4096 and a 20-character absolute folder, used is 21 and the room is
    // 4096 - 1 - 21 = 4074 characters.
    return used + 1 >= PATH_MAX ? 0 : PATH_MAX - 1 - used;
}

// The name fits in `room` characters and each of its parts within NAME_MAX,
// so every later walk of the folder by path can reach the file.
bool fits_path_limits(std::string_view name, std::size_t room) {
    if (name.size() > room) return false;
    std::size_t start = 0;
    for (;;) {
        const auto slash = name.find('/', start);
        const auto part = slash == std::string_view::npos ? name.size() - start : slash - start;
        if (part > NAME_MAX) return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// Returns a pointer rather than a static null, so a missing key and a JSON null can be told apart.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

}  // namespace

Status install_ai_pack_archive(const std::filesystem::path& archive, const std::filesystem::path& target,
                               std::string_view list_name, const std::function<bool()>& cancelled,
                               const ExtractProgress& progress, const std::filesystem::path& placed_at) {
    // An empty cancelled function means extraction never stops early.
    const auto stop_requested = [&] { return cancelled && cancelled(); };

    std::error_code ec;
    std::filesystem::create_directories(target, ec);
    if (ec) return fail(platform::error_text(ec));

    auto opened = open_zip_archive(archive);
    if (!opened) return fail(std::move(opened.error()));
    zip_t* za = opened->get();

    const zip_int64_t count = zip_get_num_entries(za, 0);
    if (count < 0 || count > kMaxEntries) return fail(kInvalid);
    const auto entries = static_cast<zip_uint64_t>(count);

    const std::string list(list_name);
    // The list is looked up by its raw name bytes, the same flag the per-entry stats below use.
    const zip_int64_t list_index = zip_name_locate(za, list.c_str(), ZIP_FL_ENC_RAW);
    if (list_index < 0) return fail(zip_error_text(zip_get_error(za)));

    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(list_index), ZIP_FL_ENC_RAW, &st) != 0) {
        return fail(zip_error_text(zip_get_error(za)));
    }
    if (!(st.valid & ZIP_STAT_SIZE)) return fail(kInvalid);
    if (st.size > kMaxListBytes) return fail("Danh sách bộ AI quá lớn.");

    auto text = read_list(za, static_cast<zip_uint64_t>(list_index), st.size);
    if (!text) return fail(std::move(text.error()));
    auto parsed = parse_json(*text);
    if (!parsed) return fail(std::move(parsed.error()));

    const Json* files = member(*parsed, "files");
    if (!files || !files->is_object()) return fail("Thiếu danh sách kiểm tra bộ AI.");
    // The list must name every entry but itself. entries is at least 1 here because the list was
    // found, so the subtraction cannot wrap.
    if (files->size() != entries - 1) return fail("Gói AI không khớp danh sách.");

    // Each entry met is taken out of this copy, so whatever is left at the end is a listed file
    // the archive lacks.
    Json::object_t unseen = files->get<Json::object_t>();
    std::set<std::string> seen;
    std::uint64_t total = 0;

    std::size_t room = name_room(target);
    // placed_at is where the files end up after a later rename; the smaller room of the two
    // locations applies.
    if (!placed_at.empty()) room = std::min(room, name_room(placed_at));

    // All files are created relative to this descriptor, so the target cannot be swapped for
    // another path during extraction.
    platform::UniqueFd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(platform::error_text(errno));

    Sha256 digest;
    std::vector<char> block(kBlockSize);

    for (zip_uint64_t i = 0; i < entries; ++i) {
        if (stop_requested()) return fail(kStopped);

        zip_stat_init(&st);
        if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0) return fail(zip_error_text(zip_get_error(za)));
        if (!(st.valid & ZIP_STAT_NAME) || !(st.valid & ZIP_STAT_SIZE)) return fail(kInvalid);
        const std::string name = st.name;
        const zip_uint64_t size = st.size;

        auto safe = safe_relative_path(name);
        if (!safe) return fail(std::move(safe.error()));
        if (!fits_path_limits(name, room)) return fail(kInvalid);
        // A repeated name fails here, before the second copy could reach O_EXCL.
        if (!seen.insert(name).second) return fail(kInvalid);
        if (name.ends_with('/') || name.ends_with('\\')) return fail(kInvalid);

        auto unix_mode = zip_unix_mode(za, i);
        if (!unix_mode) return fail(std::move(unix_mode.error()));
        const zip_uint32_t mode = *unix_mode;
        if ((mode & 0xA000) == 0xA000) return fail(kInvalid);

        // The running total uses declared sizes and is checked before any of this entry's data is
        // written.
        total += size;
        if (total > kMaxTotalBytes) return fail("Gói AI quá lớn.");

        // The list itself is extracted too, but it is not checked against its own contents.
        const bool listed = name != list;
        Json record;
        if (listed) {
            auto node = unseen.extract(name);
            if (node.empty()) return fail("Gói AI có file ngoài danh sách.");
            record = std::move(node.mapped());
            const Json* bytes = member(record, "bytes");
            if (!bytes || !bytes->is_number_unsigned() || bytes->get<std::uint64_t>() != size) {
                return fail("Gói AI sai dung lượng.");
            }
        }

        std::string leaf;
        const auto parent = platform::open_parent_beneath(root, name, leaf, ec);
        if (ec) return fail(platform::error_text(ec));
        // A pack's own interpreter has to stay runnable.
        const mode_t file_mode = (mode & 0111) ? 0755 : 0644;
        platform::UniqueFd out(::openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode));
        if (out.get() < 0) return fail(platform::error_text(errno));

        ZipEntry file(zip_fopen_index(za, i, 0));
        if (!file) return fail(zip_error_text(zip_get_error(za)));
        // One hasher is reused across entries and reset for each one.
        digest.reset();

        std::uint64_t written = 0;
        for (;;) {
            if (stop_requested()) return fail(kStopped);
            const zip_int64_t got = zip_fread(file.get(), block.data(), block.size());
            if (got < 0) return fail(zip_error_text(zip_file_get_error(file.get())));
            if (got == 0) break;
            written += static_cast<std::uint64_t>(got);
            // A header that understates the data must not let more reach disk.
            if (written > size) return fail(kInvalid);
            digest.update(block.data(), static_cast<std::size_t>(got));
            ec = platform::write_all(out.get(), block.data(), static_cast<std::size_t>(got));
            if (ec) return fail(platform::error_text(ec));
        }
        // Short data is caught here, and the loop above catches long data, so each file has
        // exactly its declared size.
        if (written < size) return fail("Gói AI thiếu dữ liệu.");

        if (listed) {
            const Json* expected = member(record, "sha256");
            if (!expected || !expected->is_string() || expected->get_ref<const std::string&>() != digest.hex()) {
                return fail("Bộ AI bị thay đổi. Cần tải lại.");
            }
        }

        // Reported at entries 0, 100, 200 and so on as 1, 101, 201, so the final entry may not be
        // reported.
        if (i % 100 == 0 && progress) progress(i + 1, entries);

        // The close result is checked because a write error can first show up at close.
        if (::close(out.release()) != 0) return fail(platform::error_text(errno));
    }

    if (!unseen.empty()) return fail("Gói AI thiếu file.");
    return {};
}

boost::asio::awaitable<Status> install_ai_archive_blocking(std::shared_ptr<AiManager> manager,
                                                           std::filesystem::path archive,
                                                           std::filesystem::path target, std::string list_name,
                                                           CancellationToken token, bool gpu,
                                                           std::filesystem::path placed_at) {
    co_return co_await manager->run_blocking([manager, archive, target, list_name, token, gpu,
                                              placed_at]() -> Status {
        // A throw becomes an ordinary failed Status, so the caller's awaiting always gets a value.
        try {
            return install_ai_pack_archive(
                archive, target, list_name, [&token] { return token.is_cancelled(); },
                [&](std::uint64_t done, std::uint64_t total) {
                    if (gpu) {
                        manager->set_gpu_progress("extracting_runtime", "Đang cài bộ GPU", static_cast<double>(done),
                                                  static_cast<double>(total), "files");
                    } else {
                        manager->set_ai_progress("extracting_runtime", "Đang cài bộ AI", static_cast<double>(done),
                                                 static_cast<double>(total), "files");
                    }
                },
                placed_at);
        } catch (const std::exception& e) {
            return fail(e.what());
        }
    });
}

}  // namespace veldra
