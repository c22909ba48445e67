// Interface files, track media and uploads through the real backend.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <thread>

#include "backend/store/library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/http_client.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;

// Builds a multipart/form-data body with one part per (filename, content) pair, each under field
// name "file", and ends it with the closing "--boundary--" line; an empty list yields only that
// line, e.g. "--XyZ--\r\n".
std::string multipart(const std::vector<std::pair<std::string, std::string>>& files, const std::string& boundary) {
    std::string body;
    for (const auto& [name, content] : files) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + name +
                "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

// Posts the files with the fixed boundary XyZ, which must match the one given to multipart, and
// with the x-ra-vo header that every upload request in these tests carries.
HttpReply upload(std::uint16_t port, const std::string& route, const std::vector<std::pair<std::string, std::string>>& files) {
    return http_request(port, "POST", route,
                        {{"x-ra-vo", "1"}, {"Content-Type", "multipart/form-data; boundary=XyZ"}},
                        multipart(files, "XyZ"));
}

// Counts entries in the data home's uploads folder, giving 0 before the folder exists, so tests
// can check that failed uploads leave nothing behind.
std::size_t uploads_count(const RunningBackend& backend) {
    const auto folder = backend.home / "library" / "uploads";
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(Files, EntryPathsServeTheInterfaceAndStaticFilesStayInside) {
    RunningBackend backend;
    const auto index = read_file(backend.app.root() / "resources" / "dist" / "index.html");
    // Every interface route must answer with the identical index.html bytes and an HTML content
    // type.
    for (const char* path : {"/", "/queue", "/overlay", "/playlist", "/now-playing"}) {
        auto reply = api_get(backend.port, path);
        EXPECT_EQ(reply.status, 200) << path;
        EXPECT_EQ(reply.body, index) << path;
        EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
    }
    // The query string must not change which file is served.
    auto engine = api_get(backend.port, "/engine.html?key=x");
    EXPECT_EQ(engine.status, 200);
    EXPECT_EQ(engine.body, read_file(backend.app.root() / "resources" / "dist" / "engine.html"));
    // A trailing slash is not folded into the route, so /queue/ is a miss.
    EXPECT_EQ(api_get(backend.port, "/queue/").status, 404);
    // Plain, percent-encoded in either case, backslash, NUL-suffixed and double-slash attempts to
    // leave the static folder must all get 404 with an empty body.
    for (const char* escape : {"/../brand.json", "/%2e%2e/brand.json", "/..%2fbrand.json", "/%2E%2E%2Fapp.manifest.json",
                               "/..\\brand.json", "/index.html%00", "//etc/passwd"}) {
        auto reply = api_get(backend.port, escape);
        EXPECT_EQ(reply.status, 404) << escape;
        EXPECT_EQ(reply.body, "") << escape;
    }
}

TEST(Files, MediaAnswersRangesAndUnknownTracks) {
    TempDir media_dir;
    std::string bytes;
    // Byte i is (i * 7) mod 256, so slices at different offsets differ and a wrong range offset
    // shows up; byte 1000, for instance, is 7000 mod 256 = 88.
    for (int i = 0; i < 100000; ++i) bytes.push_back(static_cast<char>(i * 7));
    write_file(media_dir / "song.mp3", bytes);

    // The library is prepared before the backend opens it.
    TempDir home;
    fs::create_directories(home / "library");
    {
        auto db = open_library_store(home / "library");
        ASSERT_TRUE(db);
        // Four tracks cover the cases: t1 plays a real file, gone points at a file that does not
        // exist, none has no media field, and pipe points at a FIFO.
        ASSERT_TRUE(save_track(*db, Json{{"id", "t1"}, {"media", (media_dir / "song.mp3").string()}}));
        ASSERT_TRUE(save_track(*db, Json{{"id", "gone"}, {"media", (media_dir / "missing.mp3").string()}}));
        ASSERT_TRUE(save_track(*db, Json{{"id", "none"}}));
        // A downloader may leave a FIFO where the file was to be.
        ASSERT_EQ(::mkfifo((media_dir / "pipe.mp3").c_str(), 0600), 0);
        ASSERT_TRUE(save_track(*db, Json{{"id", "pipe"}, {"media", (media_dir / "pipe.mp3").string()}}));
    }
    RunningBackend backend({{"VELDRA_HOME", home.path().string()}});

    // Range bounds are inclusive: bytes 1000-1999 is 1000 bytes, reported as 1000-1999 of the
    // 100000 total.
    auto range = http_request(backend.port, "GET", "/media/t1", {{"Range", "bytes=1000-1999"}});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, bytes.substr(1000, 1000));
    EXPECT_EQ(range.header("content-range"), "bytes 1000-1999/100000");
    EXPECT_EQ(range.header("content-type"), "audio/mpeg");
    auto whole = api_get(backend.port, "/media/t1");
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, bytes);
    // A range starting at the file size, one past the last byte 99999, cannot be satisfied and
    // gets 416.
    EXPECT_EQ(http_request(backend.port, "GET", "/media/t1", {{"Range", "bytes=100000-"}}).status, 416);
    // HEAD must report the full length with no body; http_request tells its parser not to expect
    // one.
    auto head = http_request(backend.port, "HEAD", "/media/t1");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("content-length"), "100000");
    EXPECT_EQ(head.body, "");
    // A FIFO is no file: not found, and no thread waits on it, so the
    // requests after it are answered and the backend still stops.
    RawClient pipe(backend.port);
    ASSERT_TRUE(pipe.send("GET /media/pipe HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port) + "\r\n\r\n"));
    const std::string piped = pipe.receive(std::chrono::seconds(5), "\r\n\r\n");
    EXPECT_TRUE(piped.starts_with("HTTP/1.1 404")) << piped;
    // An unknown id, a missing file and an absent media field must all give 404 with nosniff set.
    for (const char* missing : {"/media/nope", "/media/gone", "/media/none"}) {
        auto reply = api_get(backend.port, missing);
        EXPECT_EQ(reply.status, 404) << missing;
        EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
    }
    // A clean exit after shutdown also shows no request was left blocked on the FIFO.
    EXPECT_EQ(backend.stop(), 0);
}

TEST(Uploads, StoreOneFileAndLeaveNothingOnFailure) {
    RunningBackend backend;
    // The mixed-case extension must come back lowercased in the id, as the pattern below requires.
    auto stored = upload(backend.port, "/api/upload", {{"Song.MP3", "ID3 audio bytes"}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    const auto media_id = stored.json()["mediaId"].get<std::string>();
    // The id must be a lowercase version-4 UUID followed by .mp3, and it is the name the file is
    // stored under in uploads.
    EXPECT_TRUE(std::regex_match(media_id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.mp3")))
        << media_id;
    EXPECT_EQ(read_file(backend.home / "library" / "uploads" / media_id), "ID3 audio bytes");
    EXPECT_EQ(uploads_count(backend), 1u);

    struct Failure {
        const char* route;
        std::vector<std::pair<std::string, std::string>> files;
        const char* error;
    };
    // A refused type, two files and no file at all must each get 400 with a JSON error and leave
    // the uploads folder at the one file stored above.
    const std::vector<Failure> failures = {
        {"/api/upload", {{"pack.zip", "PK"}}, "Chọn audio/video dưới 1 GB."},
        {"/api/upload", {{"a.mp3", "one"}, {"b.mp3", "two"}}, "Chỉ chọn một file."},
        {"/api/upload", {}, "Chọn audio/video dưới 1 GB."},
    };
    for (const auto& f : failures) {
        auto reply = upload(backend.port, f.route, f.files);
        EXPECT_EQ(reply.status, 400) << f.error;
        EXPECT_EQ(reply.json()["error"], f.error);
        EXPECT_EQ(uploads_count(backend), 1u) << f.error;
    }
    // Without a multipart boundary the request is refused; only the error text is checked.
    auto no_boundary = http_request(backend.port, "POST", "/api/upload", {{"x-ra-vo", "1"}, {"Content-Type", "text/plain"}}, "x");
    EXPECT_EQ(no_boundary.json()["error"], "Invalid `boundary` for `multipart/form-data` request");

    // The reference route accepts the type the media route refused and keeps its extension.
    auto reference = upload(backend.port, "/api/reference-upload", {{"pack.zip", "PK"}});
    EXPECT_EQ(reference.status, 200);
    EXPECT_TRUE(reference.json()["mediaId"].get<std::string>().ends_with(".zip"));
}

TEST(Uploads, ABodyCutOffHalfWayLeavesNoFile) {
    RunningBackend backend;
    // Content-Length promises more than is sent; then the connection closes.
    const std::string body = multipart({{"cut.mp3", std::string(200000, 'a')}}, "XyZ");
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), backend.port});
    // Content-Length is the size of the full body while only the first half is written, so the
    // server waits for more until the socket closes.
    const std::string head = "POST /api/upload HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(backend.port) +
                             "\r\nx-ra-vo: 1\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(head + body.substr(0, body.size() / 2)));
    // Gives the server time to start receiving and create its partial file before the connection
    // is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    socket.close();
    // The server notices the end of the stream and removes its partial file.
    for (int i = 0; i < 50 && uploads_count(backend) != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(uploads_count(backend), 0u);
    ASSERT_EQ(backend.stop(), 0);
    // The cut-off request must be reported on standard error; it is read after stop, when all of
    // it has been collected.
    EXPECT_NE(backend.process->stderr_text().find("Request failed: "), std::string::npos);
}

}  // namespace
}  // namespace veldra::test
