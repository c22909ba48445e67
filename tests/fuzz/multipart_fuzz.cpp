// The multipart reader reports the same parts and ends the same way whether
// a body arrives whole or cut into pieces, and form_data_boundary only gives
// boundaries a body can use.
//
// Input: a control line, a Content-Type line, then the body. The control
// line holds words: "c<pos>" cuts the body at pos, "l" after every line
// break, "s<n>" adds cuts from a generator seeded with n, "r<at>x<count>"
// repeats the body byte at `at` `count` more times (so a short input can
// reach the reader's size limits).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/api/multipart.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;

namespace {

constexpr std::size_t kMaxBody = 64 * 1024;

// Events with data pieces joined per part, so they compare however the body
// was cut; it also checks that the reader calls the handler in order.
struct Recorder final : MultipartHandler {
    std::vector<std::string> events;
    bool open = false;

    Status begin_part(const MultipartPart& part) override {
        FUZZ_CHECK(!open, "a part began inside another");
        open = true;
        events.push_back(part.filename ? "begin [" + *part.filename + "]" : std::string("begin"));
        events.emplace_back("data ");
        return {};
    }
    Status part_data(std::string_view bytes) override {
        FUZZ_CHECK(open, "data outside a part");
        events.back().append(bytes);
        return {};
    }
    Status end_part() override {
        FUZZ_CHECK(open, "a part ended that never began");
        open = false;
        events.emplace_back("end");
        return {};
    }
};

struct Outcome {
    std::vector<std::string> events;
    std::string result;  // "ok" or the first error's message

    std::string describe() const {
        std::string out = "result " + shown(result) + "\n";
        for (const auto& e : events) out += "  " + shown(e) + "\n";
        return out;
    }
};

Outcome read_in_pieces(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& cuts) {
    MultipartReader reader(boundary);
    Recorder recorder;
    Outcome outcome{{}, "ok"};
    std::size_t from = 0;
    auto step = [&](std::size_t to) {
        auto fed = reader.feed(body.substr(from, to - from), recorder);
        from = to;
        if (!fed) outcome.result = fed.error().message;
        return bool(fed);
    };
    bool ok = true;
    for (std::size_t cut : cuts) {
        if (!(ok = step(cut))) break;
    }
    if (ok && step(body.size())) {
        if (auto finished = reader.finish(); !finished) outcome.result = finished.error().message;
    }
    outcome.events = std::move(recorder.events);
    return outcome;
}

std::uint64_t read_number(std::string_view text, std::size_t& i) {
    std::uint64_t value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = std::min<std::uint64_t>(value * 10 + static_cast<std::uint64_t>(text[i] - '0'), 1u << 30);
        ++i;
    }
    return value;
}

std::uint64_t next_random(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

void check_boundary(std::string_view content_type, const std::string& boundary) {
    FUZZ_CHECK(!boundary.empty() && boundary.size() <= 70, shown(content_type));
    for (unsigned char c : boundary) FUZZ_CHECK(c >= 0x20 && c < 0x7f, shown(content_type));
    // Any boundary it gives back survives being written as a quoted parameter.
    std::string quoted = "Multipart/Form-Data; charset=utf-8; boundary=\"";
    for (char c : boundary) {
        if (c == '"' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted += "\"";
    const auto again = form_data_boundary(quoted);
    FUZZ_CHECK(again == boundary, shown(content_type) + " -> " + shown(boundary) + ", quoted " + shown(quoted));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = as_text(data, size);
    const std::string_view control = take_line(input);
    const std::string_view content_type = take_line(input);
    std::string body(input);

    const auto boundary = form_data_boundary(content_type);
    if (boundary) check_boundary(content_type, *boundary);

    std::set<std::size_t> cuts;
    std::optional<std::uint64_t> seed;
    bool at_lines = false;
    for (std::size_t i = 0; i < control.size();) {
        const char word = control[i++];
        if (word == 'c') {
            cuts.insert(read_number(control, i));
        } else if (word == 'l') {
            at_lines = true;
        } else if (word == 's') {
            seed = read_number(control, i);
        } else if (word == 'r') {
            const std::uint64_t at = read_number(control, i);
            if (i < control.size() && control[i] == 'x') ++i;
            const std::uint64_t count = read_number(control, i);
            if (at < body.size() && body.size() + count <= kMaxBody) {
                body.insert(at, count, body[at]);
            }
        }
    }
    if (at_lines) {
        for (auto at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 1)) cuts.insert(at + 1);
    }
    if (seed) {
        // Small pieces for small bodies (every cut point matters), larger ones
        // for long bodies so a run stays fast.
        std::uint64_t state = *seed;
        const std::uint64_t widest = body.size() < 4096 ? 1 + *seed % 16 : 1 + *seed % 4096;
        for (std::size_t at = 0; at < body.size();) {
            at += next_random(state) % (widest + 1);
            cuts.insert(at);
        }
    }
    std::vector<std::size_t> ordered;
    for (std::size_t cut : cuts) {
        if (cut <= body.size()) ordered.push_back(cut);
    }

    const std::string used = boundary.value_or("XyZ");
    const Outcome whole = read_in_pieces(used, body, {});
    const Outcome pieces = read_in_pieces(used, body, ordered);
    FUZZ_CHECK(whole.result == pieces.result && whole.events == pieces.events,
               "boundary " + shown(used) + ", " + std::to_string(body.size()) + " bytes, " +
                   std::to_string(ordered.size()) + " cuts\nwhole: " + whole.describe() + "in pieces: " +
                   pieces.describe());
    return 0;
}
