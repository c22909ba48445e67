// The incremental multipart reader: the same parts however the body is cut,
// and refusals of broken bodies.
#include <gtest/gtest.h>

#include "backend/api/multipart.hpp"
#include "support/result_checks.hpp"

namespace veldra {
namespace {

// Records what the reader reports, with data pieces joined per part.
struct Recorder final : MultipartHandler {
    // Each entry is "begin …", "data …" or "end". begin_part opens an empty "data " entry that
    // part_data appends to, so data split across any number of feeds ends up as one string per
    // part.
    std::vector<std::string> events;
    Status begin_part(const MultipartPart& part) override {
        events.push_back("begin " + (part.filename ? "[" + *part.filename + "]" : std::string("<none>")));
        events.emplace_back("data ");
        return {};
    }
    Status part_data(std::string_view bytes) override {
        // This needs begin_part to have run first, since it appends to the last entry.
        events.back().append(bytes);
        return {};
    }
    Status end_part() override {
        events.emplace_back("end");
        return {};
    }
};

// Cuts are ascending offsets, and each one ends a feed: cuts {3,7} on a 10-byte body feed [0,3),
// [3,7) and then [7,10). A cut at 0 or at body.size() gives an empty first or last feed. A failure
// from any feed or from finish is returned instead of the events.
Result<std::vector<std::string>> read_in_pieces(std::string_view body, const std::vector<std::size_t>& cuts,
                                                 std::string_view boundary = "XyZ") {
    MultipartReader reader(boundary);
    Recorder recorder;
    std::size_t from = 0;
    for (std::size_t cut : cuts) {
        VD_TRY(reader.feed(body.substr(from, cut - from), recorder));
        from = cut;
    }
    VD_TRY(reader.feed(body.substr(from), recorder));
    VD_TRY(reader.finish());
    return recorder.events;
}

// The delimiter is only a CRLF followed by "--XyZ" plus optional padding and a CRLF. "\r\n--XyA",
// "\r\n--Xy\r" and "\n--XyZZ" are not delimiters, so they stay in the file's data, and the "--XyZ"
// inside the epilogue after "--XyZ--" is ignored.
TEST(MultipartReader, SamePartsWhereverTheBodyIsCut) {
    // Preamble, a text field, a file whose bytes look like boundaries, a
    // part without headers, padding after a boundary, an epilogue.
    const std::string body =
        "preamble\r\n--XyZ\r\n"
        "Content-Disposition: form-data; name=\"title\"\r\n\r\n"
        "Hello\r\n--XyZ  \t\r\n"
        "content-disposition: form-data; name=\"f\"; filename=\"a.MP3\"\r\n"
        "Content-Type: audio/mpeg\r\n\r\n"
        "\r\n--XyA\r\n--Xy\r\r\n-\n--XyZZ"
        "\r\n--XyZ\r\n\r\nno headers\r\n--XyZ--\r\nepilogue --XyZ\r\n";
    // The CRLF before each delimiter belongs to the delimiter, so "Hello" arrives with no trailing
    // line break. The header-less third part has no filename.
    const std::vector<std::string> expected = {
        "begin <none>", "data Hello", "end",
        "begin [a.MP3]", "data \r\n--XyA\r\n--Xy\r\r\n-\n--XyZZ"
        , "end",
        "begin <none>", "data no headers", "end",
    };
    auto whole = read_in_pieces(body, {});
    ASSERT_OK(whole);
    EXPECT_EQ(*whole, expected);

    // Cuts run from 0 to body.size() inclusive, so an empty first and an empty last feed are both
    // covered.
    for (std::size_t cut = 0; cut <= body.size(); ++cut) {
        auto got = read_in_pieces(body, {cut});
        ASSERT_OK(got);
        EXPECT_EQ(*got, expected) << "cut at " << cut;
    }
    // Cuts at 1 through size-1 make every feed exactly one byte long.
    std::vector<std::size_t> every_byte;
    for (std::size_t i = 1; i < body.size(); ++i) every_byte.push_back(i);
    auto bytewise = read_in_pieces(body, every_byte);
    ASSERT_OK(bytewise);
    EXPECT_EQ(*bytewise, expected);
}

// There is no preamble, and so no CRLF before the first "--XyZ".
TEST(MultipartReader, BodyMayStartWithItsFirstBoundary) {
    auto got = read_in_pieces("--XyZ\r\nContent-Disposition: form-data; filename=\"x\"\r\n\r\nabc\r\n--XyZ--", {});
    ASSERT_OK(got);
    EXPECT_EQ(*got, (std::vector<std::string>{"begin [x]", "data abc", "end"}));
}

TEST(MultipartReader, BrokenBodiesFail) {
    const std::string big_header = "X-Pad: " + std::string(20'000, 'a') + "\r\n";
    // In order: empty, no delimiter, no closing delimiter, a last delimiter that is not the
    // closing one, headers without the blank line, junk after the boundary, a header line without
    // a colon, an unclosed quote, a 20,000-byte header line, and a header line of 300 spaces.
    const std::string cases[] = {
        "",
        "no boundary at all",
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunfinished",
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--XyZ\r\n",
        "--XyZ\r\nContent-Disposition: form-data; name=\"a\"",
        "--XyZ junk\r\n\r\n\r\n--XyZ--",
        "--XyZ\r\nno colon here\r\n\r\nabc\r\n--XyZ--",
        "--XyZ\r\nContent-Disposition: form-data; filename=\"open\r\n\r\nabc\r\n--XyZ--",
        "--XyZ\r\n" + big_header + "\r\nabc\r\n--XyZ--",
        "--XyZ\r\n" + std::string(300, ' ') + "\r\n\r\nabc\r\n--XyZ--",
    };
    for (const auto& body : cases) {
        EXPECT_FALSE(read_in_pieces(body, {}).has_value()) << body.substr(0, 80);
        // Every case but the empty body is also fed in two halves, so a refusal must not depend on
        // the body arriving in one piece.
        if (body.size() > 10) {
            EXPECT_FALSE(read_in_pieces(body, {body.size() / 2}).has_value()) << body.substr(0, 80);
        }
    }
}

// A header block right at the size bound is taken or refused the same
// whether its closing blank line arrives whole or in pieces.
TEST(MultipartReader, HeaderBoundHoldsWhereverTheBlankLineIsCut) {
    // The header text is exactly `size` bytes ("X-Pad: " is 7 bytes plus size-7 'a's), and only up
    // to 16,384 is accepted.
    for (const std::size_t size : {16'382u, 16'384u, 16'385u}) {
        const std::string headers = "X-Pad: " + std::string(size - 7, 'a');
        const std::string body = "--XyZ\r\n" + headers + "\r\n\r\nbody\r\n--XyZ--";
        const auto whole = read_in_pieces(body, {});
        EXPECT_EQ(whole.has_value(), size <= 16'384) << size;
        // For size 16,384 the blank line starts at 16,391, so the cuts run from 16,389 to 16,395.
        // They split the last header bytes, the "\r\n\r\n" itself, and the first byte after it.
        const std::size_t blank = 7 + size;  // where the closing "\r\n\r\n" starts
        for (std::size_t cut = blank - 2; cut <= blank + 4; ++cut) {
            EXPECT_EQ(read_in_pieces(body, {cut}).has_value(), whole.has_value()) << size << " cut at " << cut;
        }
    }
}

TEST(MultipartReader, HandlerFailureStopsTheRead) {
    struct Refuser final : MultipartHandler {
        int parts = 0;
        // Only the second begin_part fails, after the whole first part has been reported.
        Status begin_part(const MultipartPart&) override { return ++parts == 2 ? fail("second") : Status{}; }
        Status part_data(std::string_view) override { return {}; }
        Status end_part() override { return {}; }
    } refuser;
    MultipartReader reader("b");
    auto fed = reader.feed("--b\r\n\r\n1\r\n--b\r\n\r\n2\r\n--b--", refuser);
    // The handler's error comes back from feed with its message unchanged; finish is never
    // reached.
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().message, "second");
}

// Parameter names match in any case and may have spaces around '='. Inside quotes, \" becomes "
// while other backslashes stay, and ';' does not end the value. An empty quoted name gives ""
// rather than none. "filename" as a value of name, or inside another quoted value, is not a
// filename.
TEST(MultipartReader, FileNameFromContentDisposition) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"form-data; name=\"f\"; filename=\"a.mp3\"", "a.mp3"},
        {"form-data; name=f; filename=a.mp3", "a.mp3"},
        {"form-data; NAME=\"f\"; FileName = \"b.wav\"", "b.wav"},
        {"form-data; filename=\"say \\\"hi\\\".mp3\"", "say \"hi\".mp3"},
        {"form-data; filename=\"C:\\music\\a.flac\"", "C:\\music\\a.flac"},
        {"form-data; filename=\"semi;colon.ogg\"", "semi;colon.ogg"},
        {"form-data; filename=\"\"", ""},
        {"form-data; name=\"filename\"", std::nullopt},
        {"form-data; name=\"x; filename=y.mp3\"", std::nullopt},
        {"form-data", std::nullopt},
    };
    for (const auto& [disposition, filename] : cases) {
        // After the headers the part is empty: the blank line is followed at once by the
        // "\r\n--b--" delimiter.
        const std::string body = "--b\r\nContent-Disposition: " + disposition + "\r\n\r\n\r\n--b--";
        MultipartReader reader("b");
        struct Catch final : MultipartHandler {
            std::vector<std::optional<std::string>> names;
            Status begin_part(const MultipartPart& part) override {
                names.push_back(part.filename);
                return {};
            }
            Status part_data(std::string_view) override { return {}; }
            Status end_part() override { return {}; }
        } seen;
        ASSERT_OK(reader.feed(body, seen));
        ASSERT_EQ(seen.names.size(), 1u) << disposition;
        EXPECT_EQ(seen.names[0], filename) << disposition;
    }
}

// The type and the parameter names match in any case, and quotes are stripped. Empty, unclosed or
// 71-character boundaries are refused, 70 being the longest RFC 2046 allows, and so is every type
// other than multipart/form-data.
TEST(FormDataBoundary, OnlyFormDataWithAUsableBoundary) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"Multipart/Form-Data; charset=utf-8; BOUNDARY=\"a b:c\"", "a b:c"},
        {"multipart/form-data;boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"open", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(71, 'a'), std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [type, boundary] : cases) EXPECT_EQ(form_data_boundary(type), boundary) << type;
}

}  // namespace
}  // namespace veldra
