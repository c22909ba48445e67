// A Range header never makes the server send bytes outside the file: a
// partial answer is a non-empty span that ends inside the file, and asking
// for exactly that span again gives the same answer.
//
// Input: the file size in decimal on the first line (saturating at 2^64-1),
// then the header value; no line break means no header.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "backend/api/byte_range.hpp"
#include "fuzz_check.hpp"

using namespace veldra;
using namespace veldra::fuzz;

namespace {

std::string describe(const RangeChoice& c) {
    const char* kinds[] = {"whole", "partial", "unsatisfiable"};
    return std::string(kinds[c.kind]) + " first " + std::to_string(c.first) + " length " + std::to_string(c.length);
}

bool same(const RangeChoice& a, const RangeChoice& b) {
    return a.kind == b.kind && (a.kind != RangeChoice::Partial || (a.first == b.first && a.length == b.length));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = as_text(data, size);
    const bool has_header = input.find('\n') != std::string_view::npos;
    const std::string_view size_line = take_line(input);
    std::uint64_t file_size = 0;
    for (char c : size_line) {
        if (c < '0' || c > '9') break;
        const auto d = static_cast<std::uint64_t>(c - '0');
        constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
        file_size = file_size > (kMax - d) / 10 ? kMax : file_size * 10 + d;
    }
    const std::optional<std::string_view> header = has_header ? std::optional(input) : std::nullopt;

    const RangeChoice choice = choose_range(header, file_size);
    const std::string where = "size " + std::to_string(file_size) + ", header " +
                              (header ? shown(*header) : std::string("none")) + " -> " + describe(choice);
    FUZZ_CHECK(choice.kind == RangeChoice::Whole || choice.kind == RangeChoice::Partial ||
                   choice.kind == RangeChoice::Unsatisfiable,
               where);
    if (!header) FUZZ_CHECK(choice.kind == RangeChoice::Whole, where);
    if (choice.kind != RangeChoice::Partial) return 0;

    // Written so that no sum can wrap: first + length <= size.
    FUZZ_CHECK(choice.length > 0, where);
    FUZZ_CHECK(choice.first < file_size, where);
    FUZZ_CHECK(choice.length <= file_size - choice.first, where);

    const std::uint64_t last = choice.first + choice.length - 1;
    const std::string explicit_range = "bytes=" + std::to_string(choice.first) + "-" + std::to_string(last);
    FUZZ_CHECK(same(choose_range(explicit_range, file_size), choice), where + "; again as " + explicit_range);
    if (last == file_size - 1) {
        const std::string suffix = "bytes=-" + std::to_string(choice.length);
        FUZZ_CHECK(same(choose_range(suffix, file_size), choice), where + "; again as " + suffix);
    }
    return 0;
}
