#include "backend/api/files.hpp"

#include "backend/util/text.hpp"

#include <algorithm>
#include <string>

#include "backend/api/byte_range.hpp"
#include "backend/api/content_type.hpp"
#include "backend/api/file_body.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace fs = std::filesystem;

namespace {

http::message_generator not_found(const RequestHeader& request, bool keep_alive) {
    return empty_response(http::status::not_found, request.version(), keep_alive);
}

std::string content_range(std::uint64_t first, std::uint64_t length, std::uint64_t size) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(first + length - 1) + "/" + std::to_string(size);
}

http::message_generator file_answer(const RequestHeader& request, bool keep_alive, const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return not_found(request, keep_alive);
    beast::file file;
    beast::error_code open_error;
    file.open(path.c_str(), beast::file_mode::scan, open_error);
    if (open_error) return not_found(request, keep_alive);
    (void)platform::set_cloexec(file.native_handle());
    const std::uint64_t size = file.size(open_error);
    if (open_error) return not_found(request, keep_alive);

    std::optional<std::string_view> range_header;
    if (const auto it = request.find(http::field::range); it != request.end()) range_header = it->value();
    // Two Range fields are as ambiguous as a malformed one.
    if (request.count(http::field::range) > 1) range_header.reset();
    const RangeChoice range = choose_range(range_header, size);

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
    const auto fill = [&](auto& answer) {
        answer.set(http::field::content_type, content_type_for(path));
        answer.set(http::field::accept_ranges, "bytes");
        if (partial) answer.set(http::field::content_range, content_range(first, length, size));
        answer.keep_alive(keep_alive);
        answer.content_length(length);
    };

    if (request.method() == http::verb::head) {
        // The length GET would send, and no body.
        http::response<http::empty_body> answer{status, request.version()};
        fill(answer);
        return make_answer(std::move(answer));
    }
    http::response<FileSpanBody> answer{status, request.version()};
    answer.body().file = std::move(file);
    answer.body().offset = first;
    answer.body().length = length;
    fill(answer);
    return make_answer(std::move(answer));
}

}  // namespace

std::optional<fs::path> resolve_static_file(const fs::path& root, std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    path.remove_prefix(1);

    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    fs::path candidate = base;
    std::size_t start = 0;
    for (;;) {
        const auto slash = path.find('/', start);
        const auto raw = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Each segment is decoded on its own, so an encoded slash can never
        // join two names, and anything that is not a plain name is refused.
        auto name = percent_decode(raw);
        if (!name || name->empty() || *name == "." || *name == ".." ||
            name->find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
            return std::nullopt;
        }
        candidate /= *name;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }

    // Links are followed; what they lead to must still lie inside the root.
    const fs::path resolved = fs::canonical(candidate, ec);
    if (ec) return std::nullopt;
    const auto [root_end, ignored] = std::mismatch(base.begin(), base.end(), resolved.begin(), resolved.end());
    if (root_end != base.end() || resolved == base) return std::nullopt;
    if (!fs::is_regular_file(resolved, ec)) return std::nullopt;
    return resolved;
}

asio::awaitable<HttpAnswer> serve_file(HttpExchange& exchange, const fs::path& file) {
    co_return file_answer(exchange.header(), exchange.keep_alive(), file);
}

asio::awaitable<HttpAnswer> serve_static(HttpExchange& exchange, const fs::path& root, std::string_view path) {
    const auto file = resolve_static_file(root, path);
    if (!file) co_return not_found(exchange.header(), exchange.keep_alive());
    co_return file_answer(exchange.header(), exchange.keep_alive(), *file);
}

}  // namespace veldra
