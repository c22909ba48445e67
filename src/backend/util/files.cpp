/*
 * Reads and writes files under fixed rules. Reads go through platform::open_regular_file and
 * read_capped, which keep at most a given number of bytes and turn an oversize or growing file
 * into fixed messages. Writes either rewrite a name in place or go to a synced temporary file that
 * is renamed over the target. The name checks refuse separators, control bytes, empty or dot
 * parts, device stems and paths outside a root before anything is removed or looked up.
 * parse_reference_selection combines the upload-name and link checks to accept at most one
 * reference source from a request body.
 */
#include "backend/util/files.hpp"

#include "backend/util/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <system_error>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "platform/descriptors.hpp"
#include "platform/files.hpp"

namespace veldra {

namespace {

// The bytes of an open regular file, at most `limit` of them: EFBIG when it
// holds more, also when it grew since it was opened.
std::error_code read_capped(const platform::OpenFile& file, std::size_t limit, std::string& bytes) {
    // Built once, so the early size check and the growth check give the same code, which callers
    // match against std::errc::file_too_large.
    const auto too_large = std::error_code(EFBIG, std::system_category());
    // file.size is the size seen at open, so a file already over the limit is refused before any
    // byte is read.
    if (file.size > limit) return too_large;
    bytes.clear();
    bytes.reserve(static_cast<std::size_t>(file.size));
    std::array<char, 65536> block;
    for (;;) {
        // One byte past the limit tells a file that grew.
        const std::size_t room = limit - bytes.size();
        // Example: with limit 100 and 100 bytes read, room is 0 and one byte is asked for, so any
        // byte still there means growth. With room of at least a block, a full block cannot push
        // the total past the limit. The check below returns as soon as the total passes the limit,
        // so room never goes below zero.
        const std::size_t want = room < block.size() ? room + 1 : block.size();
        const ssize_t got = ::read(file.fd.get(), block.data(), want);
        if (got < 0) {
            if (errno == EINTR) continue;
            return {errno, std::system_category()};
        }
        // End of file with the total at most `limit`: bytes holds the whole file.
        if (got == 0) return {};
        bytes.append(block.data(), static_cast<std::size_t>(got));
        // Only reachable when the file grew after it was opened.
        if (bytes.size() > limit) return too_large;
    }
}

// The JSON of a file's bytes, past a UTF-8 byte-order mark.
Result<Json> parse_json_bytes(std::string_view text) {
    // Exactly one mark is dropped; a second one stays, and parse_json refuses it.
    if (text.size() >= 3 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    return parse_json(text);
}

// Compares whole components, so "/a/bc" is not inside "/a/b".
bool strictly_inside(const fs::path& inner, const fs::path& outer) {
    // Walks outer's components and requires inner to carry the same one at each step, then at
    // least one more. Example: "/a/b/c" in "/a/b" is true, "/a/b" in itself is false, and "/a/bc"
    // fails at "bc" against "b".
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return i != inner.end();
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Windows device names stay refused everywhere so the same packs work on both.
bool reserved_device_name(std::string_view part) {
    // The stem runs to the first dot, or is the whole part when there is none, so "con", "Con.txt"
    // and "nul.tar.gz" are all refused.
    std::string stem(part.substr(0, part.find('.')));
    for (char& c : stem) c = ascii_upper(c);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    // Exactly four characters: COM0 to COM9 and LPT0 to LPT9, but not "COM10".
    return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
           stem[3] <= '9';
}

// The name as a whole matches [\w-]+\.(one of the extensions).
bool upload_name_ok(std::string_view name, UploadKind kind) {
    static constexpr std::string_view kMedia[] = {"mp3", "mp4", "wav", "m4a", "webm", "ogg", "flac"};
    static constexpr std::string_view kPack[] = {"zip", "ravoref"};

    // The name splits at its first dot, so "a.b.mp3" has extension "b.mp3", which matches nothing:
    // only one dot passes. A leading dot means an empty stem.
    const auto dot = name.find('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const auto stem = name.substr(0, dot);
    const auto ext = name.substr(dot + 1);

    bool ext_ok = false;
    if (kind == UploadKind::Media) {
        // Exact, case-sensitive match: "MP3" is refused.
        for (auto e : kMedia) ext_ok = ext_ok || ext == e;
    } else {
        for (auto e : kPack) ext_ok = ext_ok || ext == e;
    }
    // The stem is walked with int32_t indices, as U8_NEXT takes them.
    if (!ext_ok || stem.size() > INT32_MAX) return false;

    const auto* s = reinterpret_cast<const uint8_t*>(stem.data());
    const auto length = static_cast<int32_t>(stem.size());
    int32_t i = 0;
    while (i < length) {
        UChar32 c;
        // U8_NEXT moves i past one code point and gives a negative c for an ill-formed sequence,
        // including one cut off at the end of the stem.
        U8_NEXT(s, i, length, c);
        if (c < 0) return false;  // not UTF-8
        if (c != '-' && !is_word_char(c)) return false;
    }
    return true;
}

// Returns a pointer into `body`, usable only while body is unchanged; a missing, non-string or
// empty member all give null.
const std::string* non_empty_text(const Json& body, const char* key) {
    auto it = body.find(key);  // end() for anything but an object
    if (it == body.end() || !it->is_string()) return nullptr;
    const auto& text = it->get_ref<const std::string&>();
    return text.empty() ? nullptr : &text;
}

}  // namespace

// Opening failures keep the system's text; a file over the limit, whether at open or while
// reading, gives kFileTooLarge.
Result<std::string> read_whole_file(const fs::path& path, std::size_t limit) {
    std::error_code ec;
    const auto file = platform::open_regular_file(path, ec);
    if (!file) return fail(platform::error_text(ec));
    std::string bytes;
    if (auto err = read_capped(*file, limit, bytes)) {
        if (err == std::errc::file_too_large) return fail(kFileTooLarge);
        return fail(platform::error_text(err));
    }
    return bytes;
}

Result<Json> read_json_file(const fs::path& path, std::size_t limit) {
    auto bytes = read_whole_file(path, limit);
    if (!bytes) return fail(std::move(bytes.error()));
    return parse_json_bytes(*bytes);
}

Result<std::string> read_worker_file(const fs::path& path, std::size_t limit) {
    std::error_code ec;
    // FinalLink::Refuse makes a link in the final position an open failure instead of being
    // followed.
    const auto file = platform::open_regular_file(path, ec, platform::FinalLink::Refuse);
    if (!file) {
        // A link (ELOOP), a socket (ENXIO), a folder, a FIFO or a device.
        if (ec == std::errc::too_many_symbolic_link_levels || ec == std::errc::no_such_device_or_address ||
            ec == std::errc::is_a_directory || ec == std::errc::invalid_argument) {
            return fail(kWorkerFileRefused);
        }
        return fail(platform::error_text(ec));
    }
    std::string bytes;
    if (auto err = read_capped(*file, limit, bytes)) {
        if (err == std::errc::file_too_large) return fail(kWorkerFileTooLarge);
        return fail(platform::error_text(err));
    }
    return bytes;
}

Result<Json> read_worker_json(const fs::path& path, std::size_t limit) {
    auto bytes = read_worker_file(path, limit);
    if (!bytes) return fail(std::move(bytes.error()));
    return parse_json_bytes(*bytes);
}

Status write_plain_file(const std::filesystem::path& path, std::string_view bytes) {
    std::error_code ec;
    // symlink_status looks at the name itself, so a link is removed rather than its target being
    // written; an existing folder is left for open to fail on.
    const auto status = std::filesystem::symlink_status(path, ec);
    if (!ec && !std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status)) {
        std::filesystem::remove(path, ec);
        if (ec) return fail(platform::error_text(ec));
    }
    int fd;
    do {
        // O_NOFOLLOW refuses a link that appears between the check and the open, O_NONBLOCK keeps
        // a FIFO from holding the open, and O_TRUNC drops the old contents; the mode applies only
        // when the file is created.
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return fail(platform::error_text(errno));
    const platform::UniqueFd owner(fd);
    for (std::size_t done = 0; done < bytes.size();) {
        // write may take fewer bytes than asked; the loop resumes at `done` until all are written,
        // retrying interrupted calls.
        const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (wrote < 0) {
            if (errno == EINTR) continue;
            return fail(platform::error_text(errno));
        }
        done += static_cast<std::size_t>(wrote);
    }
    return {};
}

Status atomic_write(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) return fail(platform::error_text(ec));
    }
    std::string suffix;
    try {
        // fresh_uuid can throw when its random source fails, and that becomes an ordinary failure.
        suffix = fresh_uuid() + ".tmp";
    } catch (const std::exception& ex) {
        return fail(ex.what());
    }
    fs::path temp = path;
    // replace_extension adds a dot: "data.json" becomes "data.<uuid>.tmp" in the same folder, so
    // the rename stays within one file system and each call has its own name.
    temp.replace_extension(suffix);

    // Flushed before the rename: a power cut leaves the old file or the new
    // one, never an empty target.
    if (auto err = platform::write_file_synced(temp, bytes)) {
        // Part of the bytes, under a name nothing reads: of no use to anyone.
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(platform::error_text(err));
    }
    if (auto err = platform::rename_synced(temp, path)) {
        // Not moved into place: as useless as a half-written one. (When only
        // the folder's flush failed, it is already gone.)
        std::error_code ignored;
        fs::remove(temp, ignored);
        return fail(platform::error_text(err));
    }
    return {};
}

Status write_json_atomic(const fs::path& path, const Json& value) {
    // Written in the form that the canonical_text readers take when the file is read back.
    return atomic_write(path, canonical_json(value));
}

Result<fs::path> canonical_path(const fs::path& path) {
    std::error_code ec;
    auto resolved = fs::canonical(path, ec);
    if (ec) return fail(ec.message());
    return resolved;
}

Result<std::string> safe_relative_path(std::string_view text) {
    const auto refuse = [] { return fail("Tên file AI không an toàn."); };
    if (text.empty()) return refuse();
    for (char c : text) {
        // A backslash, a colon or a control byte anywhere refuses the whole text.
        if (c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return refuse();
    }
    std::size_t start = 0;
    for (;;) {
        const auto slash = text.find('/', start);
        // Each slash-separated part is checked. A leading slash, a trailing slash or two slashes
        // in a row give an empty part, so "/etc", "a/" and "a//b" are refused.
        const auto part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return refuse();
        if (part.back() == '.' || part.back() == ' ') return refuse();
        if (reserved_device_name(part)) return refuse();
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return std::string(text);
}

Status remove_dir_within(const fs::path& folder, const fs::path& root) {
    const auto refuse = [] { return fail("Không xóa ngoài thư mục tác vụ."); };
    std::error_code ec;
    // A folder that does not exist counts as already removed; an error from the check itself is
    // reported.
    if (!fs::exists(folder, ec)) {
        if (ec) return fail(platform::error_text(ec));
        return {};
    }
    // Both sides are resolved, so the containment test compares real locations, not spellings with
    // links or "..".
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return fail(platform::error_text(ec));
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return fail(platform::error_text(ec));
    // Strictly inside: the root itself is refused.
    if (!strictly_inside(real_folder, real_root)) return refuse();

    // The folder as named, without following a final link ("a/link/" would).
    const fs::path named = folder.has_filename() ? folder : folder.parent_path();
    if (platform::is_link(named)) return refuse();

    // A resolved path that is a file rather than a folder fails as "not a directory".
    if (!fs::is_directory(fs::symlink_status(real_folder, ec))) {
        if (ec) return fail(platform::error_text(ec));
        return fail(platform::error_text(std::make_error_code(std::errc::not_a_directory)));
    }
    // remove_all removes links inside as links, never what they point to.
    fs::remove_all(real_folder, ec);
    if (ec) return fail(platform::error_text(ec));
    return {};
}

Result<std::uint64_t> folder_size(const fs::path& folder) {
    std::error_code ec;
    if (!fs::exists(folder, ec)) {
        if (ec) return fail(platform::error_text(ec));
        return 0;
    }
    std::uint64_t total = 0;
    // tree_file_bytes adds into `total`; its error code fails the whole count.
    if (auto walked = platform::tree_file_bytes(folder, total)) return fail(platform::error_text(walked));
    return total;
}

Result<fs::path> check_upload_file(const fs::path& library, std::string_view name, UploadKind kind) {
    if (!upload_name_ok(name, kind)) return fail("File không hợp lệ.");
    fs::path file = library / "uploads" / fs::path(name);
    std::error_code ec;
    // Only existence is checked; an error while checking also reads as not found.
    if (!fs::exists(file, ec)) return fail("Không tìm thấy file.");
    return file;
}

Result<Json> parse_reference_selection(const fs::path& library, const Json& body) {
    // Each source that is present and valid adds one key, so two sources give two keys and are
    // refused below; a source that fails its own check is reported first.
    Json selection = Json::object();
    if (const auto* media = non_empty_text(body, "mediaId")) {
        auto path = check_upload_file(library, *media, UploadKind::Media);
        if (!path) return fail(std::move(path.error()));
        selection["audio"] = path->string();
    }
    if (const auto* package = non_empty_text(body, "packageId")) {
        auto path = check_upload_file(library, *package, UploadKind::ReferencePack);
        if (!path) return fail(std::move(path.error()));
        selection["package"] = path->string();
    }
    if (const auto* link = non_empty_text(body, "youtube")) {
        auto url = check_youtube_url(*link);
        if (!url) return fail(std::move(url.error()));
        selection["youtube"] = std::move(*url);
    }
    if (selection.size() > 1) return fail("Chỉ chọn một nguồn tham chiếu.");

    const auto gpu = body.find("prepareOnGpu");
    // Added after the count, so it is not counted as a source; anything but a boolean true gives
    // false.
    selection["prepareOnGpu"] = gpu != body.end() && gpu->is_boolean() && gpu->get<bool>();
    return selection;
}

// A new random version-4 UUID, hyphenated lower-case text.
std::string fresh_uuid() {
    // One generator per thread, made on its first use there, so threads share no generator state.
    thread_local boost::uuids::random_generator generator;
    return boost::uuids::to_string(generator());
}

std::uint64_t now_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives 0 instead of a wrapped unsigned value.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace veldra
