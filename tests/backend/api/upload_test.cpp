// Uploads over real connections: what is stored, what is refused, and that
// no failure leaves a file in "uploads".
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// This is defined only when the compiler reports AddressSanitizer, and it selects how memory_kib
// measures.
#define VD_ASAN 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include "backend/api/test_server.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// The service's error texts are compared byte for byte. kBadFile covers a wrong extension, a
// missing file and an oversized file, kOneFile a second file, and kBadBoundary an unusable
// Content-Type.
constexpr std::string_view kBadFile = "Chọn audio/video dưới 1 GB.";
constexpr std::string_view kOneFile = "Chỉ chọn một file.";
constexpr std::string_view kBadBoundary = "Invalid `boundary` for `multipart/form-data` request";

Json reply_json(const Reply& reply) { return Json::parse(reply.body); }

// A reply without "error" yields "<no error>", so a failed comparison still prints something
// readable.
std::string error_of(const Reply& reply) {
    const Json body = reply_json(reply);
    return body.contains("error") ? body["error"].get<std::string>() : "<no error>";
}

class Uploads : public ::testing::Test {
protected:
    // Each test gets its own temporary library and a server started on a fresh port; site_ is
    // shared with the handler, so tests can read upload_errors.
    explicit Uploads(std::uint64_t limit = kUploadFileLimit) {
        site_->library = dir_ / "library";
        site_->upload_limit = limit;
        server_ = std::make_unique<TestServer>(site_handler(site_));
    }

    std::uint16_t port() const { return server_->port(); }
    std::vector<std::string> uploads() const { return stored_uploads(site_->library); }

    // Members are destroyed in reverse order, so the server stops before site_ and the temporary
    // folder go away.
    TempDir dir_;
    std::shared_ptr<Site> site_ = std::make_shared<Site>();
    std::unique_ptr<TestServer> server_;
};

TEST_F(Uploads, StoresTheFileUnderANewUuidWithLowerCaseExtension) {
    // Bytes that look like the start of a boundary must arrive unchanged.
    const std::string content = "ID3\r\n--\r\n------formBoundary7MA4YWxkTrZu0g\r\n\0\xff"s + std::string(100'000, 'x');
    const Reply reply = post_form(port(), "/api/upload",
                                  {{"title", std::nullopt, "Bài hát"},
                                   {"file", "My Song.MP3", content},
                                   {"note", std::nullopt, "after"}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const Json body = reply_json(reply);
    ASSERT_EQ(body.size(), 1u);
    const std::string name = body["mediaId"].get<std::string>();
    // The stored name is a version-4 UUID (the '4' and the [89ab] group) followed by the extension
    // in lower case.
    EXPECT_TRUE(std::regex_match(name, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.mp3")))
        << name;
    EXPECT_EQ(uploads(), std::vector<std::string>{name});
    EXPECT_TRUE(read_file(site_->library / "uploads" / name) == content);

    // The same client filename again still gets a fresh name.
    const Reply again = post_form(port(), "/api/upload", {{"file", "My Song.MP3", "x"}});
    ASSERT_EQ(again.status, 200u);
    EXPECT_NE(reply_json(again)["mediaId"], name);
}

TEST_F(Uploads, ExtensionsAllowedPerRoute) {
    struct Case {
        const char* route;
        std::string filename;
        const char* stored_ext;  // null when refused
    };
    // Only the last extension counts ("take.2.WAV" gives wav, "a.mp3.exe" is refused). A name with
    // no stem, no dot or nothing after the dot is refused, as is one with a byte that is not valid
    // UTF-8. zip and ravoref are allowed only on the reference route.
    const Case cases[] = {
        {"/api/upload", "a.mp3", "mp3"},
        {"/api/upload", "a.Mp4", "mp4"},
        {"/api/upload", "take.2.WAV", "wav"},
        {"/api/upload", "a.m4a", "m4a"},
        {"/api/upload", "a.ogg", "ogg"},
        {"/api/upload", "a.webm", "webm"},
        {"/api/upload", "C:\\music\\song.flac", "flac"},
        {"/api/upload", "pack.zip", nullptr},
        {"/api/upload", "pack.ravoref", nullptr},
        {"/api/upload", "a.mp3.exe", nullptr},
        {"/api/upload", "mp3", nullptr},
        {"/api/upload", ".mp3", nullptr},
        {"/api/upload", "song.", nullptr},
        {"/api/upload", "", nullptr},
        {"/api/upload", "bad\xff.mp3", nullptr},
        {"/api/reference-upload", "pack.zip", "zip"},
        {"/api/reference-upload", "pack.RavoRef", "ravoref"},
        {"/api/reference-upload", "voice.flac", "flac"},
        {"/api/reference-upload", "pack.tar", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.route) + " " + c.filename);
        const Reply reply = post_form(port(), c.route, {{"file", c.filename, "data"}});
        if (c.stored_ext) {
            ASSERT_EQ(reply.status, 200u) << reply.body;
            const std::string name = reply_json(reply)["mediaId"];
            EXPECT_TRUE(name.ends_with(std::string(".") + c.stored_ext)) << name;
            EXPECT_EQ(read_file(site_->library / "uploads" / name), "data");
            // Removing each stored file lets the next refused case check that the folder is empty.
            fs::remove(site_->library / "uploads" / name);
        } else {
            EXPECT_EQ(reply.status, 400u);
            EXPECT_EQ(error_of(reply), kBadFile);
            EXPECT_TRUE(uploads().empty());
        }
    }
}

TEST_F(Uploads, SecondFileIsRefusedAndTheFirstDeleted) {
    // The first file is already 50,000 bytes on disk by the time the second part appears, and it
    // must still be deleted.
    const Reply reply = post_form(port(), "/api/upload",
                                  {{"a", "one.mp3", std::string(50'000, '1')}, {"b", "two.mp3", "2"}});
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(error_of(reply), kOneFile);
    EXPECT_TRUE(uploads().empty());
}

TEST_F(Uploads, RequestsWithoutAFileFail) {
    // An empty form is just the closing delimiter.
    const std::vector<std::vector<FormPart>> forms = {
        {{"title", std::nullopt, "only text"}, {"other", std::nullopt, "more"}},
        {},
    };
    for (const auto& form : forms) {
        const Reply reply = post_form(port(), "/api/upload", form);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(error_of(reply), kBadFile);
    }
}

TEST_F(Uploads, ContentTypeMustBeFormDataWithBoundary) {
    const std::string body = multipart_body("b", {{"file", "a.mp3", "x"}});
    const std::optional<std::string> types[] = {
        std::nullopt,
        "multipart/form-data",
        "multipart/form-data; boundary=",
        "multipart/mixed; boundary=b",
        "application/octet-stream",
    };
    // A missing header, a missing or empty boundary, the wrong subtype and a non-multipart type
    // all give the same text.
    for (const auto& type : types) {
        HeaderList headers;
        if (type) headers.emplace_back(http::field::content_type, *type);
        const Reply reply = fetch(port(), http::verb::post, "/api/upload", headers, body);
        EXPECT_EQ(reply.status, 400u) << type.value_or("<none>");
        EXPECT_EQ(error_of(reply), kBadBoundary) << type.value_or("<none>");
    }
    const Reply quoted = fetch(port(), http::verb::post, "/api/upload",
                               {{http::field::content_type, "Multipart/Form-Data; boundary=\"b\""}}, body);
    EXPECT_EQ(quoted.status, 200u) << quoted.body;
}

TEST_F(Uploads, MalformedBodyFailsWithTheReaderTextAndLeavesNoFile) {
    std::string cut = multipart_body("b", {{"file", "a.mp3", std::string(10'000, 'x')}});
    // The body ends with "\r\n--b--\r\n", 9 bytes, so removing 10 also drops the last 'x' and
    // leaves no delimiter at all.
    cut.resize(cut.size() - 10);  // the closing boundary is gone
    const std::string bodies[] = {
        cut,
        "--b\r\nContent-Disposition: form-data; filename=\"a.mp3\"\r\n\r\nabc\r\n--b junk\r\n",
    };
    for (const auto& body : bodies) {
        const Reply reply = fetch(port(), http::verb::post, "/api/upload",
                                  {{http::field::content_type, "multipart/form-data; boundary=b"}}, body);
        EXPECT_EQ(reply.status, 400u);
        EXPECT_TRUE(error_of(reply).starts_with("Malformed multipart body")) << error_of(reply);
        EXPECT_TRUE(uploads().empty());
    }
}

TEST_F(Uploads, ConnectionDroppedHalfWayLeavesNoFile) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port()});
    const std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"cut.mp3\"\r\n\r\n";
    // The request declares 10 MiB (10 << 20) but only 1 MiB follows the part headers, so the
    // server is still reading the body.
    const std::string request =
        "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
        "Content-Length: " + std::to_string(10 << 20) + "\r\n\r\n" + head;
    asio::write(socket, asio::buffer(request));
    const std::string half(1 << 20, 'a');
    asio::write(socket, asio::buffer(half));
    // The file exists while the body streams in, under a name no track can use...
    ASSERT_TRUE(eventually([&] { return uploads().size() == 1; }));
    EXPECT_TRUE(uploads()[0].starts_with('.') && uploads()[0].ends_with(".partial")) << uploads()[0];
    socket.close();
    // ...and is gone once the connection is.
    EXPECT_TRUE(eventually([&] { return uploads().empty(); }));
    // Exactly one failure is recorded for the dropped connection, and its message is not empty.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(site_->mutex);
        return site_->upload_errors.size() == 1 && !site_->upload_errors[0].empty();
    }));
}

// A client that asks leave to send is told to go on only when the length it
// declares may be read; otherwise the refusal comes first and nothing is sent.
TEST_F(Uploads, LeaveToSendIsGivenOnlyWithinTheBodyLimit) {
    const std::string head = "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"ask.mp3\"\r\n\r\n";
    const std::string body = head + "sound\r\n--b--\r\n";
    struct Case {
        const char* name;
        std::uint64_t declared;
        unsigned first_status;
    };
    // A length within the limit gets 100 Continue; kRouterBodyLimit + 1 gets a 400 before any body
    // is sent.
    for (const Case& c : {Case{"within the limit", body.size(), 100u}, Case{"over the limit", kRouterBodyLimit + 1, 400u}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), port()});
        const std::string request =
            "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            "Expect: 100-continue\r\nContent-Length: " + std::to_string(c.declared) + "\r\n\r\n";
        asio::write(socket, asio::buffer(request));
        beast::flat_buffer buffer;
        http::response<http::string_body> first;
        http::read(socket, buffer, first);
        ASSERT_EQ(first.result_int(), c.first_status) << first.body();
        // After a refusal nothing is sent, so only the first case stores a file, which is why one
        // upload is expected at the end.
        if (c.first_status != 100u) continue;
        asio::write(socket, asio::buffer(body));
        http::response<http::string_body> stored;
        http::read(socket, buffer, stored);
        EXPECT_EQ(stored.result_int(), 200u) << stored.body();
    }
    EXPECT_EQ(uploads().size(), 1u);
}

TEST(PartialUploads, SweepRemovesOnlyWhatACrashCutShort) {
    TempDir dir;
    const fs::path uploads = dir / "library" / "uploads";
    fs::create_directories(uploads);
    // Only names that start with '.' and end with ".partial" go, whether or not a UUID follows the
    // dot: ".hidden" lacks the suffix and "keep.partial" lacks the leading dot.
    for (const char* name : {".1b4e28ba-2fa1-11d2-883f-0016d3cca427.mp3.partial", ".x.wav.partial", "done.mp3",
                             ".hidden", "keep.partial"}) {
        std::ofstream(uploads / name) << "x";
    }
    sweep_partial_uploads(uploads);
    auto left = stored_uploads(dir / "library");
    std::ranges::sort(left);
    EXPECT_EQ(left, (std::vector<std::string>{".hidden", "done.mp3", "keep.partial"}));
    sweep_partial_uploads(dir / "missing");  // no folder yet: nothing to do
}

// This process's memory in KiB: VmRSS, or under AddressSanitizer the live
// heap, since freed blocks wait in its quarantine (up to 256 MiB by default)
// and VmRSS would count them.
long memory_kib() {
#if defined(VD_ASAN)
    // Bytes currently allocated, divided by 1024 to give KiB.
    return static_cast<long>(__sanitizer_get_current_allocated_bytes() / 1024);
#else
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // "VmRSS:" is 6 characters; stol skips the spaces and stops at " kB". -1 is returned when
        // the line is absent.
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
#endif
}

TEST_F(Uploads, LargeUploadStreamsToDiskWithFlatMemory) {
    constexpr std::size_t kBlock = 64 * 1024;
    // 3,200 × 64 KiB = 204,800 KiB = 200 MiB.
    constexpr std::size_t kBlocks = 3200;  // 200 MiB
    // Warm up the server's paths so the reading below measures the stream.
    ASSERT_EQ(post_form(port(), "/api/upload", {{"f", "warm.mp3", std::string(1 << 20, 'w')}}).status, 200u);
    const long before = memory_kib();

    const auto block_of = [](std::size_t i, std::string& block) {
        // The bytes of i are copied at each 8-byte step and the first byte is set to 'B', so every
        // block differs and a lost or reordered block fails the comparison below.
        for (std::size_t j = 0; j < block.size(); j += 8) std::memcpy(&block[j], &i, sizeof i);
        block[0] = 'B';
    };
    const std::string head = "--bnd\r\nContent-Disposition: form-data; name=\"f\"; filename=\"big.webm\"\r\n\r\n";
    const std::string tail = "\r\n--bnd--\r\n";
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port()});
    const std::string request =
        "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=bnd\r\n"
        "Content-Length: " + std::to_string(head.size() + kBlock * kBlocks + tail.size()) + "\r\n\r\n" + head;
    asio::write(socket, asio::buffer(request));
    std::string block(kBlock, '\0');
    long peak = before;
    for (std::size_t i = 0; i < kBlocks; ++i) {
        block_of(i, block);
        asio::write(socket, asio::buffer(block));
        // Sampled while the body streams in: a body gathered in memory and
        // freed at the end would not show afterwards.
        if (i % 64 == 0) peak = std::max(peak, memory_kib());
    }
    asio::write(socket, asio::buffer(tail));
    beast::flat_buffer buffer;
    http::response<http::string_body> reply;
    http::read(socket, buffer, reply);
    peak = std::max(peak, memory_kib());

    ASSERT_EQ(reply.result_int(), 200u) << reply.body();
    const std::string name = Json::parse(reply.body())["mediaId"];
    // Growth must stay below 64 MiB (65,536 KiB) while 200 MiB pass through.
    EXPECT_LT(peak - before, 64 * 1024) << "memory grew from " << before << " KiB to " << peak << " KiB";

    const fs::path stored = site_->library / "uploads" / name;
    // The CRLF before "--bnd--" belongs to the delimiter, so the file holds exactly the blocks.
    ASSERT_EQ(fs::file_size(stored), kBlock * kBlocks);
    std::ifstream in(stored, std::ios::binary);
    std::string expected(kBlock, '\0'), got(kBlock, '\0');
    for (std::size_t i = 0; i < kBlocks; ++i) {
        block_of(i, expected);
        in.read(got.data(), kBlock);
        ASSERT_TRUE(got == expected) << "block " << i;
    }
}

// The size rule with a small limit in place of the real one.
class SmallUploads : public Uploads {
protected:
    // A 1,000-byte limit makes the boundary cheap to test on both sides.
    SmallUploads() : Uploads(1000) {}
};

TEST_F(SmallUploads, FileAtTheLimitIsKeptAndOneByteMoreIsRefused) {
    const Reply at_limit = post_form(port(), "/api/upload", {{"f", "a.mp3", std::string(1000, 'a')}});
    ASSERT_EQ(at_limit.status, 200u) << at_limit.body;
    const std::string kept = reply_json(at_limit)["mediaId"];
    EXPECT_EQ(fs::file_size(site_->library / "uploads" / kept), 1000u);

    // At 1,001 bytes the upload is refused with the same text as a bad file, and its partial file
    // is removed, so only the first file remains.
    const Reply over = post_form(port(), "/api/upload", {{"f", "b.mp3", std::string(1001, 'b')}});
    EXPECT_EQ(over.status, 400u);
    EXPECT_EQ(error_of(over), kBadFile);
    EXPECT_EQ(uploads(), std::vector<std::string>{kept});
}

}  // namespace
}  // namespace veldra::test
