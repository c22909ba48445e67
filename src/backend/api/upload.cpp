/*
 * Receives a multipart/form-data upload and stores its single file part under the library's
 * "uploads" directory. receive_upload reads the boundary from Content-Type, then feeds body chunks
 * through MultipartReader into UploadSink. UploadSink writes the file part to a hidden ".partial"
 * file, enforces the size limit, and renames the file to its final name only when keep() succeeds.
 * On every other path the sink's destructor deletes the partial file. sweep_partial_uploads
 * removes any such partial files still left in the directory.
 */
#include "backend/api/upload.hpp"

#include <optional>
#include <string>


#include "backend/api/multipart.hpp"
#include "backend/util/files.hpp"
#include "backend/util/text.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace fs = std::filesystem;

namespace {

// Returned when the Content-Type header is missing or no boundary can be taken from it.
constexpr std::string_view kBadBoundary = "Invalid `boundary` for `multipart/form-data` request";
constexpr std::string_view kOneFile = "Chỉ chọn một file.";
constexpr std::string_view kBadFile = "Chọn audio/video dưới 1 GB.";
// "." + stored name + this, while the file is arriving.
constexpr std::string_view kPartialSuffix = ".partial";

// The lower-cased extension of the name's last component when the route
// takes it.
std::optional<std::string> allowed_extension(std::string_view filename, UploadRoute route) {
    // Media extensions are accepted for every route; the archive extensions only for
    // UploadRoute::Reference.
    static constexpr std::string_view kMedia[] = {"mp3", "mp4", "wav", "m4a", "ogg", "webm", "flac"};
    static constexpr std::string_view kReference[] = {"zip", "ravoref"};
    if (!is_valid_utf8(filename)) return std::nullopt;
    while (!filename.empty() && (filename.back() == '/' || filename.back() == '\\')) filename.remove_suffix(1);
    // Trailing separators are stripped first, so "dir\Song.MP3/" becomes "Song.MP3" and yields
    // "mp3".
    if (const auto sep = filename.find_last_of("/\\"); sep != std::string_view::npos) filename.remove_prefix(sep + 1);
    if (filename == "..") return std::nullopt;
    const auto dot = filename.rfind('.');
    // A leading dot with no stem, such as ".mp3", has no extension here.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    std::string ext(filename.substr(dot + 1));
    for (char& c : ext) {
        // Lower-cases ASCII letters only, which is enough to compare against the extension lists.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto known : kMedia) {
        if (ext == known) return ext;
    }
    if (route == UploadRoute::Reference) {
        for (auto known : kReference) {
            if (ext == known) return ext;
        }
    }
    return std::nullopt;
}

// Writes the request's one file part to "uploads"; the file is deleted
// again unless the upload is kept, whatever ends the request.
class UploadSink final : public MultipartHandler {
public:
    UploadSink(fs::path uploads, UploadRoute route, std::uint64_t limit)
        : uploads_(std::move(uploads)), route_(route), limit_(limit) {}
    UploadSink(const UploadSink&) = delete;
    UploadSink& operator=(const UploadSink&) = delete;
    ~UploadSink() override {
        if (!kept_) discard();
    }

    // Parts without a filename are accepted, but their data is dropped because writing_ stays
    // false. A second file part fails the request.
    Status begin_part(const MultipartPart& part) override {
        writing_ = false;
        if (!part.filename) return {};
        if (stored_) return fail(std::string(kOneFile));
        auto ext = allowed_extension(*part.filename, route_);
        if (!ext) return fail(std::string(kBadFile));
        std::error_code ec;
        fs::create_directories(uploads_, ec);
        if (ec) return fail(platform::error_text(ec));

        // The stored name is a fresh UUID plus the checked extension. While writing, the file is
        // "." + name + ".partial", the pattern that sweep_partial_uploads removes.
        name_ = fresh_uuid() + "." + *ext;
        const fs::path path = uploads_ / ("." + name_ + std::string(kPartialSuffix));
        beast::error_code open_error;
        // write_new refuses to overwrite an existing file.
        file_.open(path.c_str(), beast::file_mode::write_new, open_error);
        if (open_error) return fail(open_error.message());
        // Set only after the open succeeds, so discard() removes only a file this sink created.
        stored_ = path;
        (void)platform::set_cloexec(file_.native_handle());
        writing_ = true;
        return {};
    }

    Status part_data(std::string_view bytes) override {
        if (!writing_) return {};
        // The running total is checked before writing. For example, with a limit of 10, a total of
        // 8 and a 5-byte chunk, 13 > 10 fails and none of that chunk is written.
        total_ += bytes.size();
        if (total_ > limit_) return fail(std::string(kBadFile));
        // Loops because a single write may take only part of the bytes.
        while (!bytes.empty()) {
            beast::error_code ec;
            const auto written = file_.write(bytes.data(), bytes.size(), ec);
            if (ec) return fail(ec.message());
            bytes.remove_prefix(written);
        }
        return {};
    }

    Status end_part() override {
        if (!writing_) return {};
        writing_ = false;
        beast::error_code ec;
        file_.close(ec);
        if (ec) return fail(ec.message());
        return {};
    }

    // Fails when no file part arrived. After the rename, kept_ stops the destructor from deleting
    // the upload.
    Result<Json> keep() {
        if (!stored_) return fail(std::string(kBadFile));
        std::error_code ec;
        fs::rename(*stored_, uploads_ / name_, ec);
        if (ec) return fail(platform::error_text(ec));
        kept_ = true;
        return Json{{"mediaId", name_}};
    }

private:
    void discard() {
        beast::error_code ignored;
        if (file_.is_open()) file_.close(ignored);
        if (stored_) {
            std::error_code ec;
            fs::remove(*stored_, ec);
        }
    }

    fs::path uploads_;
    UploadRoute route_;
    std::uint64_t limit_;
    beast::file file_;
    std::optional<fs::path> stored_;
    std::string name_;
    std::uint64_t total_ = 0;
    bool writing_ = false;
    bool kept_ = false;
};

}  // namespace

// Stops quietly at the first directory error. Only names that start with '.' and end with
// ".partial" are removed.
void sweep_partial_uploads(const fs::path& uploads) {
    std::error_code ec;
    for (fs::directory_iterator it(uploads, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with('.') && name.ends_with(kPartialSuffix)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
}

asio::awaitable<Result<Json>> receive_upload(HttpExchange& exchange, const fs::path& library, UploadRoute route,
                                             std::uint64_t file_limit) {
    const auto& header = exchange.header();
    const auto type = header.find(http::field::content_type);
    const auto boundary = type == header.end() ? std::nullopt : form_data_boundary(type->value());
    if (!boundary) co_return fail(std::string(kBadBoundary));

    UploadSink sink(library / "uploads", route, file_limit);
    MultipartReader reader(*boundary);
    // The whole body is bounded by kRouterBodyLimit, while the file part alone is bounded by
    // file_limit inside the sink.
    auto read = co_await exchange.read_body_chunks(
        kRouterBodyLimit, [&](std::string_view chunk) { return reader.feed(chunk, sink); });
    if (!read) co_return fail(std::move(read.error()));
    // The multipart stream must finish without error before the file is kept. Every early return
    // leaves sink to delete the partial file.
    if (auto done = reader.finish(); !done) co_return fail(std::move(done.error()));
    co_return sink.keep();
}

}  // namespace veldra
