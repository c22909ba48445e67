/*
 * Serves files from disk with HTTP range support. A request path is first reduced to plain decoded
 * names and then opened beneath a per-thread root descriptor. When that open cannot decide, a
 * canonical-path check runs instead and is repeated on the opened descriptor. file_answer picks a
 * range and answers 416, or reads up to 64 KiB into the body. For larger spans, and for HEAD, it
 * sends a header whose Content-Length covers the span, and for GET hands the descriptor to the
 * exchange to send after the header.
 */
#include "backend/api/files.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "backend/api/byte_range.hpp"
#include "backend/api/content_type.hpp"
#include "backend/util/text.hpp"
#include "platform/descriptors.hpp"

namespace veldra {

namespace fs = std::filesystem;

namespace {

// Small answers go out with their header in one write; larger ones are sent
// from the file by the kernel.
constexpr std::uint64_t kInlineLimit = 64 * 1024;

http::message_generator not_found(const RequestHeader& request, bool keep_alive) {
    return empty_response(http::status::not_found, request.version(), keep_alive);
}

// The last byte is inclusive: first 100, length 50, size 1000 give "bytes 100-149/1000".
std::string content_range(std::uint64_t first, std::uint64_t length, std::uint64_t size) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + std::to_string(size);
}

// The answer for an open regular file of `size` bytes.
http::message_generator file_answer(HttpExchange& exchange, platform::OpenFile file, const fs::path& name) {
    const std::uint64_t size = file.size;
    const auto& request = exchange.header();
    const bool keep_alive = exchange.keep_alive();
    std::optional<std::string_view> range_header;
    if (const auto it = request.find(http::field::range); it != request.end()) range_header = it->value();
    // Two Range fields are as ambiguous as a malformed one.
    if (request.count(http::field::range) > 1) range_header.reset();
    const RangeChoice range = choose_range(range_header, size);

    // A 416 names the full size and carries an empty body.
    if (range.kind == RangeChoice::Unsatisfiable) {
        http::response<http::empty_body> answer{http::status::range_not_satisfiable, request.version()};
        answer.set(http::field::accept_ranges, "bytes");
        answer.set(http::field::content_range, "bytes */" + std::to_string(size));
        answer.keep_alive(keep_alive);
        answer.content_length(0);
        return make_answer(std::move(answer));
    }

    const bool partial = range.kind == RangeChoice::Partial;
    const std::uint64_t first = partial ? range.first : 0;
    const std::uint64_t length = partial ? range.length : size;
    const auto status = partial ? http::status::partial_content : http::status::ok;
    // A generic lambda, so the same headers go on both the string-body and empty-body answers.
    const auto fill = [&](auto& answer) {
        answer.set(http::field::content_type, content_type_for(name));
        answer.set(http::field::accept_ranges, "bytes");
        if (partial) answer.set(http::field::content_range, content_range(first, length, size));
        answer.keep_alive(keep_alive);
    };

    // HEAD is never read inline. A 10 KiB GET is read into the body here, while a 1 MiB GET or any
    // HEAD takes the header-only path below.
    if (request.method() != http::verb::head && length <= kInlineLimit) {
        http::response<http::string_body> answer{status, request.version()};
        fill(answer);
        answer.body().resize(length);
        // The file shrank after its size was taken: nothing sound can be sent.
        if (!platform::read_exact_at(file.fd, answer.body().data(), length, first)) return not_found(request, keep_alive);
        answer.content_length(length);
        return make_answer(std::move(answer));
    }
    // The header here; the body, for GET, straight from the file after it.
    http::response<http::empty_body> answer{status, request.version()};
    fill(answer);
    answer.content_length(length);
    // For HEAD the descriptor is not handed on and closes when `file` is destroyed.
    if (request.method() != http::verb::head) exchange.send_file_after(FileSpan{std::move(file.fd), first, length});
    return make_answer(std::move(answer));
}

// The request path as a relative path of plain names, or none. Each segment
// is decoded on its own, so an encoded slash can never join two names.
std::optional<std::string> plain_relative_path(std::string_view path) {
    // "/css/a%20b.css" gives "css/a b.css". "/a%2Fb" decodes to a slash and is refused. "/",
    // "/a//b" and a trailing slash leave an empty segment and are refused, as is any segment that
    // decodes to ".", "..", a backslash or a NUL.
    if (path.empty() || path.front() != '/') return std::nullopt;
    path.remove_prefix(1);
    std::string relative;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto raw = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        auto name = percent_decode(raw);
        if (!name || name->empty() || *name == "." || *name == ".." ||
            name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            return std::nullopt;
        }
        if (!relative.empty()) relative += '/';
        relative += *name;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return relative;
}

// The static folder, opened and resolved once per thread.
struct StaticRoot {
    platform::UniqueFd dir;
    fs::path canonical;
};

const StaticRoot* static_root(const fs::path& root) {
    // Keyed by the root's string form. A failed open or canonical lookup is cached too, as an
    // empty entry, so this thread never retries that root.
    thread_local std::unordered_map<std::string, std::optional<StaticRoot>> roots;
    auto [it, added] = roots.try_emplace(root.string());
    if (added) {
        std::error_code ec;
        auto canonical = fs::canonical(root, ec);
        auto dir = platform::open_folder(root);
        if (!ec && dir) it->second = StaticRoot{std::move(dir), std::move(canonical)};
    }
    return it->second ? &*it->second : nullptr;
}

// Compares whole path components, so base /srv/www does not contain /srv/www2/x. The root itself
// does not count as inside.
bool inside(const fs::path& base, const fs::path& resolved) {
    const auto [root_end, ignored] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    return root_end == base.end() && resolved != base;
}

}  // namespace

std::optional<fs::path> resolve_static_file(const fs::path& root, std::string_view path) {
    const auto relative = plain_relative_path(path);
    if (!relative) return std::nullopt;
    std::error_code ec;
    // Unlike open_static_file, this resolves the root again on every call.
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    // Links are followed; what they lead to must still lie inside the root.
    const fs::path resolved = fs::canonical(base / *relative, ec);
    if (ec || !inside(base, resolved)) return std::nullopt;
    if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
    return resolved;
}

std::optional<platform::OpenFile> open_static_file(const fs::path& root, std::string_view path, std::string* name) {
    const auto relative = plain_relative_path(path);
    if (!relative) return std::nullopt;
    // `name` is set before the open, so it is filled even when the open then fails.
    if (name) *name = *relative;
    const StaticRoot* dir = static_root(root);
    if (!dir) return std::nullopt;
    std::optional<platform::OpenFile> opened;
    switch (platform::open_beneath(dir->dir, *relative, opened)) {
        case platform::Beneath::Opened: return opened;
        case platform::Beneath::Missing: return std::nullopt;
        // Only Undecided falls through to the canonical-path route below.
        case platform::Beneath::Undecided: break;
    }
    // The careful path, then the same promise checked on what was opened.
    std::error_code ec;
    const fs::path resolved = fs::canonical(dir->canonical / *relative, ec);
    if (ec || !inside(dir->canonical, resolved)) return std::nullopt;
    opened = platform::open_regular_file(resolved);
    if (!opened) return std::nullopt;
    // The opened descriptor's real path is checked again, which catches a link or rename made
    // between canonical() and the open.
    const auto actual = platform::descriptor_path(opened->fd);
    if (!actual || !inside(dir->canonical, *actual)) return std::nullopt;
    return opened;
}

// No containment check is made: `file` is opened as the caller gives it. Its content type comes
// from its own name.
asio::awaitable<HttpAnswer> serve_file(HttpExchange& exchange, const fs::path& file) {
    auto opened = platform::open_regular_file(file);
    if (!opened) co_return not_found(exchange.header(), exchange.keep_alive());
    co_return file_answer(exchange, std::move(*opened), file);
}

asio::awaitable<HttpAnswer> serve_static(HttpExchange& exchange, const fs::path& root, std::string_view path) {
    std::string name;
    auto opened = open_static_file(root, path, &name);
    if (!opened) co_return not_found(exchange.header(), exchange.keep_alive());
    // The content type follows the decoded relative name.
    co_return file_answer(exchange, std::move(*opened), fs::path(name));
}

}  // namespace veldra
