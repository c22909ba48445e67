/*
 * Parses a multipart/form-data body as it arrives. form_data_boundary pulls the boundary out of a
 * Content-Type, and MultipartReader runs a state machine (Preamble, AfterDelimiter, Headers, Data,
 * Epilogue) over the bytes collected in pending_. feed appends each piece, and run moves pos
 * forward while it calls the handler's begin_part, part_data and end_part. feed then erases what
 * was consumed, so only a short tail that may start a delimiter, or unfinished headers, carries
 * over between pieces. finish is meant for after the last feed and fails unless the closing
 * boundary was reached. Of the part headers, only the Content-Disposition filename is kept.
 */
#include "backend/api/multipart.hpp"

#include <vector>

namespace veldra {

namespace {

// Bounds on what is buffered outside part data, so a hostile body cannot
// make the reader hold more than a little beyond one piece.
constexpr std::size_t kMaxPartHeaders = 16 * 1024;
// Most spaces or tabs allowed between a boundary and its line break; more is rejected even when a
// CRLF follows.
constexpr std::size_t kMaxPadding = 256;

// Messages carried by fail() when the body breaks the format; handler failures pass through
// unchanged instead.
constexpr std::string_view kMissingClose = "Malformed multipart body: the closing boundary is missing";
constexpr std::string_view kBadBoundaryLine = "Malformed multipart body: unexpected text after a boundary";
constexpr std::string_view kHeadersTooLarge = "Malformed multipart body: part headers are too large";
constexpr std::string_view kBadHeader = "Malformed multipart body: unreadable part header";

// ASCII-only lowering: bytes outside 'A'..'Z', including UTF-8 bytes, pass through, so no locale
// is involved.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Only spaces and tabs are stripped; CR and LF are kept.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Names are stored lower-cased so that "filename" and "boundary" match whatever case the sender
// used.
struct Parameter {
    std::string name;  // lower-case
    std::string value;
};

// "type; a=b; c=\"d;e\"": the leading value and its parameters. None when a
// quoted string is left open.
struct HeaderValue {
    std::string_view main;
    std::vector<Parameter> params;
};

// For `form-data; name="f"; filename="a\"b.txt"` this gives main "form-data" plus the parameters
// name=f and filename=a"b.txt. A parameter with no '=' keeps an empty value, one with an empty
// name is dropped, and an unquoted value is trimmed.
std::optional<HeaderValue> parse_header_value(std::string_view text) {
    HeaderValue out;
    std::size_t i = text.find(';');
    out.main = trim(text.substr(0, i));
    // The loop runs only if a ';' was found; at the start of each pass, i sits on a ';'.
    while (i != std::string_view::npos && i < text.size()) {
        ++i;  // past ';'
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        const std::size_t name_start = i;
        while (i < text.size() && text[i] != '=' && text[i] != ';') ++i;
        Parameter param;
        for (char c : trim(text.substr(name_start, i - name_start))) param.name.push_back(lower(c));
        if (i < text.size() && text[i] == '=') {
            ++i;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            if (i < text.size() && text[i] == '"') {
                ++i;
                bool closed = false;
                while (i < text.size()) {
                    const char c = text[i++];
                    if (c == '"') {
                        closed = true;
                        break;
                    }
                    // Browsers do not escape backslashes in file names, so
                    // only an escaped quote or backslash is unescaped.
                    if (c == '\\' && i < text.size() && (text[i] == '"' || text[i] == '\\')) {
                        param.value.push_back(text[i++]);
                        continue;
                    }
                    param.value.push_back(c);
                }
                // A quoted value left open rejects the whole header. Text between the closing
                // quote and the next ';' is skipped.
                if (!closed) return std::nullopt;
                while (i < text.size() && text[i] != ';') ++i;
            } else {
                const std::size_t value_start = i;
                while (i < text.size() && text[i] != ';') ++i;
                param.value = std::string(trim(text.substr(value_start, i - value_start)));
            }
        }
        if (!param.name.empty()) out.params.push_back(std::move(param));
        // If text remains, i is on the next ';', which the top of the loop steps past.
        if (i >= text.size()) break;
    }
    return out;
}

// The block is split on CRLF. A line that starts with a blank is joined to the previous field, and
// every other line needs a colon that is not its first character. Every header is checked this
// way, but only the first Content-Disposition is read. An empty block yields a part with no
// filename.
std::optional<MultipartPart> parse_part_headers(std::string_view block) {
    MultipartPart part;
    std::vector<std::pair<std::string_view, std::string>> fields;
    std::size_t start = 0;
    while (start < block.size()) {
        auto end = block.find("\r\n", start);
        if (end == std::string_view::npos) end = block.size();
        const auto line = block.substr(start, end - start);
        // After the last line start can pass the block's size by two, which ends the loop.
        start = end + 2;
        if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
            // A folded line continues the previous field.
            if (fields.empty()) return std::nullopt;
            fields.back().second.push_back(' ');
            fields.back().second.append(trim(line));
            continue;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        fields.emplace_back(trim(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    }
    for (const auto& [name, value] : fields) {
        if (!iequal(name, "content-disposition")) continue;
        auto parsed = parse_header_value(value);
        if (!parsed) return std::nullopt;
        for (auto& param : parsed->params) {
            // When "filename" appears more than once, the last one wins.
            if (param.name == "filename") part.filename = std::move(param.value);
        }
        break;
    }
    return part;
}

}  // namespace

// "multipart/form-data; boundary=abc" gives "abc". Only the first boundary parameter is looked at:
// it must be 1 to 70 bytes, each from space up to '~'.
std::optional<std::string> form_data_boundary(std::string_view content_type) {
    const auto parsed = parse_header_value(content_type);
    if (!parsed || !iequal(parsed->main, "multipart/form-data")) return std::nullopt;
    for (const auto& param : parsed->params) {
        if (param.name != "boundary") continue;
        const auto& b = param.value;
        if (b.empty() || b.size() > 70) return std::nullopt;
        for (unsigned char c : b) {
            if (c < 0x20 || c >= 0x7f) return std::nullopt;
        }
        return b;
    }
    return std::nullopt;
}

// The delimiter includes the CRLF before "--", so that CRLF never reaches a part's data.
MultipartReader::MultipartReader(std::string_view boundary)
    : delimiter_("\r\n--" + std::string(boundary)),
      // The body is read as if a line break came before it, so a boundary
      // line at its very start is found like every later one.
      pending_("\r\n") {}

// Once the close is seen, further bytes are dropped. The consumed prefix is erased even when run
// fails, because pos only covers bytes already handled.
Status MultipartReader::feed(std::string_view bytes, MultipartHandler& handler) {
    if (state_ == State::Epilogue) return {};
    pending_.append(bytes);
    std::size_t pos = 0;
    auto outcome = run(handler, pos);
    pending_.erase(0, pos);
    return outcome;
}

Status MultipartReader::run(MultipartHandler& handler, std::size_t& pos) {
    for (;;) {
        // The view is rebuilt on each pass because pos has moved. pending_ does not change during
        // run, so the view stays valid.
        const std::string_view rest(pending_.data() + pos, pending_.size() - pos);
        switch (state_) {
            case State::Preamble:
            case State::Data: {
                const auto at = rest.find(delimiter_);
                if (at == std::string_view::npos) {
                    // Keep what could be the start of a delimiter cut in two.
                    const std::size_t keep = std::min(rest.size(), delimiter_.size() - 1);
                    const std::size_t ready = rest.size() - keep;
                    if (state_ == State::Data && ready > 0) VD_TRY(handler.part_data(rest.substr(0, ready)));
                    pos += ready;
                    return {};
                }
                if (state_ == State::Data) {
                    // The data before the delimiter is reported first, then the part is ended,
                    // before the reader looks at what follows the boundary.
                    if (at > 0) VD_TRY(handler.part_data(rest.substr(0, at)));
                    VD_TRY(handler.end_part());
                }
                pos += at + delimiter_.size();
                state_ = State::AfterDelimiter;
                continue;
            }
            case State::AfterDelimiter: {
                // Two bytes are needed to tell the closing "--" apart from padding followed by
                // CRLF.
                if (rest.size() < 2) return {};
                if (rest.starts_with("--")) {
                    state_ = State::Epilogue;
                    pos = pending_.size();
                    return {};
                }
                std::size_t i = 0;
                while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
                if (i > kMaxPadding) return fail(std::string(kBadBoundaryLine));
                // The line break is not all here yet. Fail now only if the byte after the blanks
                // is present and is not CR; otherwise wait for more.
                if (i + 2 > rest.size()) {
                    if (i < rest.size() && rest[i] != '\r') return fail(std::string(kBadBoundaryLine));
                    return {};
                }
                if (rest[i] != '\r' || rest[i + 1] != '\n') return fail(std::string(kBadBoundaryLine));
                pos += i + 2;
                state_ = State::Headers;
                continue;
            }
            case State::Headers: {
                std::size_t block_end = 0;
                std::size_t skip = 0;
                // A blank line straight after the boundary means the part has no headers, so an
                // empty block is parsed.
                if (rest.starts_with("\r\n")) {
                    skip = 2;
                } else {
                    const auto at = rest.find("\r\n\r\n");
                    if (at == std::string_view::npos) {
                        // The blank line may still start in the last three bytes kept.
                        if (rest.size() > kMaxPartHeaders + 3) return fail(std::string(kHeadersTooLarge));
                        return {};
                    }
                    if (at > kMaxPartHeaders) return fail(std::string(kHeadersTooLarge));
                    block_end = at;
                    skip = at + 4;
                }
                // Parsed before pos moves, so on failure the header bytes are still counted as
                // unconsumed.
                const auto part = parse_part_headers(rest.substr(0, block_end));
                if (!part) return fail(std::string(kBadHeader));
                pos += skip;
                state_ = State::Data;
                // The state is already Data, so if the handler fails here the headers stay
                // consumed.
                VD_TRY(handler.begin_part(*part));
                continue;
            }
            case State::Epilogue:
                // Anything after the close is taken as epilogue and thrown away.
                pos = pending_.size();
                return {};
        }
    }
}

// Preamble, Data or unfinished headers at the end of the body all count as a missing close.
Status MultipartReader::finish() const {
    if (state_ != State::Epilogue) return fail(std::string(kMissingClose));
    return {};
}

}  // namespace veldra
