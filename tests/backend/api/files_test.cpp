// Files served from disk: byte ranges, HEAD, content types, and paths that
// try to leave the static folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "backend/api/byte_range.hpp"
#include "backend/api/content_type.hpp"
#include "backend/api/files.hpp"
#include "backend/api/test_server.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each case gives a Range header, or none, with a file size and the expected choice; first and
// length are checked only for Partial. Worked cases on 100 bytes: "bytes=-10" gives first 90 = 100
// - 10 and length 10; "bytes=50-1000" is cut at the end to length 50; "bytes=-1000" starts at 0. A
// start at or past the size, or a suffix of 0, is Unsatisfiable. An oversized end clamps, but an
// oversized start cannot be met. A malformed header or one with several ranges falls back to
// Whole, as does a suffix on an empty file.
TEST(ChooseRange, SingleRangesPartsAndEverythingElse) {
    using K = RangeChoice::Kind;
    // first and length default to 0 because only Partial cases read them.
    struct Case {
        std::optional<std::string_view> header;
        std::uint64_t size;
        K kind;
        std::uint64_t first = 0, length = 0;
    };
    const Case cases[] = {
        {std::nullopt, 100, K::Whole},
        {"bytes=0-0", 100, K::Partial, 0, 1},
        {"bytes=99-99", 100, K::Partial, 99, 1},
        {"bytes=10-19", 100, K::Partial, 10, 10},
        {"bytes=10-", 100, K::Partial, 10, 90},
        {"bytes=-10", 100, K::Partial, 90, 10},
        {"bytes=-1000", 100, K::Partial, 0, 100},
        {"bytes=50-1000", 100, K::Partial, 50, 50},
        {"bytes=0-99999999999999999999999", 100, K::Partial, 0, 100},
        {"Bytes = 1-2", 100, K::Partial, 1, 2},
        {"bytes=100-", 100, K::Unsatisfiable},
        {"bytes=100-200", 100, K::Unsatisfiable},
        {"bytes=99999999999999999999999-", 100, K::Unsatisfiable},
        {"bytes=-0", 100, K::Unsatisfiable},
        {"bytes=0-", 0, K::Unsatisfiable},
        {"bytes=-5", 0, K::Whole},
        // Malformed or several ranges: the whole file.
        {"bytes=5-4", 100, K::Whole},
        {"bytes=0-1,5-6", 100, K::Whole},
        {"bytes=0-1, 200-300", 100, K::Whole},
        {"items=0-1", 100, K::Whole},
        {"bytes=", 100, K::Whole},
        {"bytes=-", 100, K::Whole},
        {"bytes=1-2x", 100, K::Whole},
        {"bytes=+1-2", 100, K::Whole},
        {"bytes 0-1", 100, K::Whole},
    };
    for (const auto& c : cases) {
        const auto got = choose_range(c.header, c.size);
        // SCOPED_TRACE tags every failure inside the loop with the header and size, so a failing
        // row of the table can be found.
        SCOPED_TRACE(std::string(c.header.value_or("<none>")) + " of " + std::to_string(c.size));
        EXPECT_EQ(got.kind, c.kind);
        if (c.kind == K::Partial) {
            EXPECT_EQ(got.first, c.first);
            EXPECT_EQ(got.length, c.length);
        }
    }
}

// Extensions match without regard to case, as "MJS" and "JPG" show. Text types carry a utf-8
// charset and binary types carry none. A dot inside a folder name, a name that is only an
// extension, and an unknown extension all give application/octet-stream.
TEST(ContentType, BrowsersAcceptTheTypeUnderNosniff) {
    const std::pair<const char*, std::string_view> cases[] = {
        {"app.js", "text/javascript; charset=utf-8"},
        {"mod.MJS", "text/javascript; charset=utf-8"},
        {"style.css", "text/css; charset=utf-8"},
        {"index.html", "text/html; charset=utf-8"},
        {"data.json", "application/json; charset=utf-8"},
        {"logo.svg", "image/svg+xml; charset=utf-8"},
        {"f.woff", "font/woff"},
        {"f.woff2", "font/woff2"},
        {"f.ttf", "font/ttf"},
        {"f.otf", "font/otf"},
        {"a.png", "image/png"},
        {"a.JPG", "image/jpeg"},
        {"a.jpeg", "image/jpeg"},
        {"a.gif", "image/gif"},
        {"a.webp", "image/webp"},
        {"favicon.ico", "image/x-icon"},
        {"a.avif", "image/avif"},
        {"song.mp3", "audio/mpeg"},
        {"song.wav", "audio/wav"},
        {"song.ogg", "audio/ogg"},
        {"song.opus", "audio/ogg"},
        {"song.m4a", "audio/mp4"},
        {"song.flac", "audio/flac"},
        {"song.aac", "audio/aac"},
        {"clip.mp4", "video/mp4"},
        {"clip.webm", "video/webm"},
        {"clip.mkv", "video/x-matroska"},
        {"/dir.js/README", "application/octet-stream"},
        {".mp3", "application/octet-stream"},
        {"a.exe", "application/octet-stream"},
    };
    // The name is streamed into the failure message, so a wrong row names its file.
    for (const auto& [name, type] : cases) EXPECT_EQ(content_type_for(name), type) << name;
}

// A pattern that differs at every offset, so a shifted range shows.
std::string pattern(std::size_t size) {
    std::string out(size, '\0');
    // The byte at i is (31*i + i/251) & 0xff. For i = 0 that is 0; for i = 256 it is (7936 + 1) &
    // 0xff = 1. The i/251 term keeps a read that is off by 256 bytes from matching the expected
    // data.
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 31 + i / 251) & 0xff);
    return out;
}

// Serves a site whose media, root and library folders lie in a fresh temp folder. The media and
// root folders are created, and the library folder is not.
class FileServing : public ::testing::Test {
protected:
    FileServing() {
        // server_ is built by the member initialisers before this body runs. The handler shares
        // this Site through the shared_ptr, so paths set here are still the ones it serves.
        site_->media = dir_ / "media";
        site_->root = dir_ / "dist";
        site_->library = dir_ / "library";
        fs::create_directories(site_->media);
        fs::create_directories(site_->root);
    }

    // Declared first, so it is destroyed last, after the server has stopped using its files.
    TempDir dir_;
    std::shared_ptr<Site> site_ = std::make_shared<Site>();
    TestServer server_{site_handler(site_)};
};

TEST_F(FileServing, RangesAnswerExactlyTheAskedBytes) {
    // Larger than one 64 KiB block, so ranges cross block edges.
    constexpr std::size_t kSize = 200'000;
    const std::string bytes = pattern(kSize);
    write_file(site_->media / "song.mp3", bytes);
    struct Case {
        std::optional<std::string> range;
        unsigned status;
        std::string content_range;
        std::size_t first, length;
    };
    const Case cases[] = {
        {std::nullopt, 200, "", 0, kSize},
        {"bytes=0-0", 206, "bytes 0-0/200000", 0, 1},
        {"bytes=199999-199999", 206, "bytes 199999-199999/200000", 199'999, 1},
        {"bytes=65530-131080", 206, "bytes 65530-131080/200000", 65'530, 65'551},
        {"bytes=150000-", 206, "bytes 150000-199999/200000", 150'000, 50'000},
        {"bytes=-70000", 206, "bytes 130000-199999/200000", 130'000, 70'000},
        {"bytes=190000-999999", 206, "bytes 190000-199999/200000", 190'000, 10'000},
        {"bytes=200000-", 416, "bytes */200000", 0, 0},
        {"bytes=-0", 416, "bytes */200000", 0, 0},
        {"bytes=9-1", 200, "", 0, kSize},
        {"bytes=0-1,4-5", 200, "", 0, kSize},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.range.value_or("<no range>"));
        HeaderList headers;
        // A Range header is sent only when the case has one, so the first row checks a plain GET.
        if (c.range) headers.emplace_back(http::field::range, *c.range);
        const Reply reply = fetch(server_.port(), http::verb::get, "/media/song.mp3", headers);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.header(http::field::content_range), c.content_range);
        EXPECT_EQ(reply.header(http::field::accept_ranges), "bytes");
        EXPECT_EQ(reply.headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(reply.header(http::field::content_length), std::to_string(c.length));
        // EXPECT_TRUE is used rather than EXPECT_EQ, so a failure prints the body size instead of
        // two 200,000-byte strings.
        EXPECT_TRUE(reply.body == bytes.substr(c.first, c.length)) << "body of " << reply.body.size() << " bytes";
        // Content-Type is checked only on answers that carry the file.
        if (c.status != 416) {
            EXPECT_EQ(reply.header(http::field::content_type), "audio/mpeg");
        }
    }
}

TEST_F(FileServing, EmptyFileHasNoSatisfiableByteRange) {
    write_file(site_->media / "empty.wav", "");
    const Reply whole = fetch(server_.port(), http::verb::get, "/media/empty.wav");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.header(http::field::content_length), "0");

    const Reply from_start =
        fetch(server_.port(), http::verb::get, "/media/empty.wav", {{http::field::range, "bytes=0-"}});
    EXPECT_EQ(from_start.status, 416u);
    EXPECT_EQ(from_start.header(http::field::content_range), "bytes */0");

    const Reply suffix = fetch(server_.port(), http::verb::get, "/media/empty.wav", {{http::field::range, "bytes=-5"}});
    EXPECT_EQ(suffix.status, 200u);
    EXPECT_EQ(suffix.body, "");
}

TEST_F(FileServing, HeadSendsTheHeadersOfGetWithoutTheBody) {
    write_file(site_->root / "clip.mp4", pattern(100'000));
    // The cast gives both elements the type const char*, so the braced list can deduce one element
    // type. A bare nullptr next to a string literal would not deduce.
    for (const char* range : {static_cast<const char*>(nullptr), "bytes=-10"}) {
        HeaderList headers;
        if (range) headers.emplace_back(http::field::range, range);
        const Reply get = fetch(server_.port(), http::verb::get, "/clip.mp4", headers);
        const Reply head = fetch(server_.port(), http::verb::head, "/clip.mp4", headers);
        EXPECT_EQ(head.status, get.status);
        // Content-Range is compared too; it is empty on the plain request and set on the suffix
        // request.
        for (auto field : {http::field::content_length, http::field::content_type, http::field::content_range,
                           http::field::accept_ranges}) {
            EXPECT_EQ(head.header(field), get.header(field)) << field;
        }
        EXPECT_EQ(head.headers["x-content-type-options"], "nosniff");
        EXPECT_EQ(head.body, "");
    }
    // A missing file answers 404 to HEAD as it does to GET.
    EXPECT_EQ(fetch(server_.port(), http::verb::head, "/missing.mp4").status, 404u);
}

TEST_F(FileServing, MissingFilesAndFoldersAreNotFoundWithEmptyBody) {
    // A directory whose name looks like a media file must be refused like a missing file.
    fs::create_directories(site_->media / "folder.mp3");
    for (const char* target : {"/media/gone.mp3", "/media/folder.mp3", "/gone.js"}) {
        const Reply reply = fetch(server_.port(), http::verb::get, target);
        EXPECT_EQ(reply.status, 404u) << target;
        EXPECT_EQ(reply.body, "") << target;
    }
}

// A FIFO where a file is looked for (a downloader may leave one) is no file:
// it is not found, and no server thread waits on it.
TEST(FileServingFifo, IsNotFoundAndHoldsNoThread) {
    // Builds its own Site and server rather than using FileServing, so the FIFOs exist before the
    // server starts.
    TempDir dir;
    auto site = std::make_shared<Site>();
    site->media = dir / "media";
    site->root = dir / "dist";
    site->library = dir / "library";
    fs::create_directories(site->media);
    write_file(site->root / "a.txt", "hello");
    const fs::path fifos[] = {site->media / "pipe.mp3", site->root / "pipe.js"};
    // ASSERT stops the test if a FIFO cannot be made, since the rest would not test a FIFO.
    for (const auto& fifo : fifos) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Should a request wait on a FIFO after all, writers end the wait once
    // the checks are done, so the server can stop and the test ends.
    std::jthread release;
    // Declared after release, so it is destroyed first. Its shutdown runs while the writer thread
    // still opens the FIFOs. Then release's destructor requests stop and joins that thread.
    TestServer server(site_handler(site));

    // Twice as many requests as the server has threads.
    for (int i = 0; i < 8; ++i) {
        // Even rounds ask for the media FIFO and odd rounds ask for the root FIFO, so both lookups
        // are tried four times.
        const std::string target = i % 2 == 0 ? "/media/pipe.mp3" : "/pipe.js";
        // Each request uses a new raw connection. A thread held by an earlier request would then
        // show as an unanswered request later on.
        RawClient client(server.port());
        ASSERT_TRUE(client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        // Reads for up to five seconds, stopping at the blank line that ends the headers. A
        // request stuck on a FIFO would come back without a 404 status line.
        const std::string answer = client.receive(5s, "\r\n\r\n");
        // Stops at the first wrong answer, so the remaining requests do not each wait out the
        // timeout.
        if (!answer.starts_with("HTTP/1.1 404 Not Found")) {
            ADD_FAILURE() << target << " answered: " << answer;
            break;
        }
    }
    // A plain file is still served after eight FIFO requests, so server threads remain free.
    EXPECT_EQ(fetch(server.port(), http::verb::get, "/a.txt").body, "hello");

    // Every 10 ms until stop is requested, opens each FIFO for writing and closes it at once. With
    // O_NONBLOCK the open fails instead of blocking when no reader waits, and it succeeds,
    // releasing the reader, when one does.
    release = std::jthread([&fifos](std::stop_token stop) {
        while (!stop.stop_requested()) {
            for (const auto& fifo : fifos) {
                const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (writer >= 0) ::close(writer);
            }
            std::this_thread::sleep_for(10ms);
        }
    });
}

TEST_F(FileServing, StaticFilesAreFoundByTheirDecodedNames) {
    write_file(site_->root / "engine.html", "<html>engine</html>");
    write_file(site_->root / "assets" / "app.js", "console.log(1)");
    // The file name has a real space and a plus sign. "%20" must decode to the space, while "+"
    // stays a literal plus.
    write_file(site_->root / "assets" / "a b+c.css", "body{}");
    // A relative link that stays inside the root; the alias.html case below expects it to serve
    // engine.html.
    fs::create_symlink("../engine.html", site_->root / "assets" / "alias.html");
    // "/%61ssets" shows that a percent escape in a folder name is decoded before lookup.
    const std::pair<const char*, std::string_view> cases[] = {
        {"/engine.html", "<html>engine</html>"},
        {"/assets/app.js", "console.log(1)"},
        {"/assets/a%20b+c.css", "body{}"},
        {"/%61ssets/app.js", "console.log(1)"},
        {"/assets/alias.html", "<html>engine</html>"},
    };
    for (const auto& [target, body] : cases) {
        const Reply reply = fetch(server_.port(), http::verb::get, target);
        EXPECT_EQ(reply.status, 200u) << target;
        EXPECT_EQ(reply.body, body) << target;
    }
    EXPECT_EQ(fetch(server_.port(), http::verb::get, "/assets/app.js").header(http::field::content_type),
              "text/javascript; charset=utf-8");
}

// Each target must answer 404 with an empty body to both GET and HEAD. The list includes dot
// segments, even those that would stay inside the root, and encoded slashes and backslashes. It
// also has NUL bytes, doubled slashes, an absolute path, folders with or without a trailing slash,
// broken percent escapes, and links that point outside the root.
TEST_F(FileServing, NoPathLeavesTheStaticFolder) {
    // dir/secret.txt lies next to dir/dist, the root.
    constexpr std::string_view kSecret = "TOP SECRET";
    write_file(dir_ / "secret.txt", kSecret);
    write_file(site_->root / "engine.html", "engine");
    write_file(site_->root / "assets" / "app.js", "app");
    // One link points at a file outside the root and one at the temp folder that holds it, so a
    // file link and a folder link are both tried.
    fs::create_symlink(dir_ / "secret.txt", site_->root / "link.txt");
    fs::create_symlink(dir_.path(), site_->root / "linkdir");
    // Puts a slash in front of the secret file's full path, so the target names the file by its
    // absolute location.
    const std::string absolute = "/" + (dir_ / "secret.txt").string();

    const std::string targets[] = {
        "/../secret.txt",
        "/assets/../../secret.txt",
        "/assets/../engine.html",
        "/./engine.html",
        "/%2e%2e/secret.txt",
        "/%2E%2e/secret.txt",
        "/assets/%2e%2e/%2e%2e/secret.txt",
        "/..%2fsecret.txt",
        "/assets%2f..%2f..%2fsecret.txt",
        "/assets%2fapp.js",
        "/%2fetc%2fpasswd",
        "/..\\secret.txt",
        "/..%5csecret.txt",
        "/assets%5capp.js",
        "/engine.html%00",
        "/engine.html%00.png",
        "//etc/passwd",
        absolute,
        "/assets//app.js",
        "/assets/",
        "/assets",
        "/engine.html/",
        "/",
        "/%",
        "/engine%2",
        "/engine%zz.html",
        "/link.txt",
        "/linkdir/secret.txt",
    };
    for (const auto& target : targets) {
        SCOPED_TRACE(target);
        for (auto method : {http::verb::get, http::verb::head}) {
            const Reply reply = fetch(server_.port(), method, target);
            EXPECT_EQ(reply.status, 404u);
            EXPECT_EQ(reply.body, "");
        }
    }
}

// Opening by descriptor beneath the root decides exactly as resolving the
// path does, links of every kind included.
TEST(StaticFiles, OpeningBeneathTheRootAgreesWithResolvingThePath) {
    // Both functions are asked about the same paths under the same root.
    TempDir dir;
    const fs::path root = dir / "dist";
    write_file(dir / "secret.txt", "secret");
    write_file(root / "index.html", "index");
    write_file(root / "assets" / "app.js", "app");
    // These links cover relative and absolute targets, targets inside and outside the root, a
    // folder link, a dangling link and a link to itself.
    fs::create_symlink("../index.html", root / "assets" / "up.html");
    fs::create_symlink(root / "index.html", root / "absolute-inside.html");
    fs::create_symlink(dir / "secret.txt", root / "absolute-outside.txt");
    fs::create_symlink("../secret.txt", root / "relative-outside.txt");
    fs::create_symlink("assets", root / "folder-link");
    fs::create_symlink("missing", root / "dangling");
    fs::create_symlink("loop", root / "loop");

    for (const char* path : {"/index.html", "/assets/app.js", "/assets/up.html", "/absolute-inside.html",
                             "/absolute-outside.txt", "/relative-outside.txt", "/folder-link/app.js",
                             "/folder-link/up.html", "/dangling", "/loop", "/assets", "/missing.html"}) {
        SCOPED_TRACE(path);
        const auto resolved = resolve_static_file(root, path);
        const auto opened = open_static_file(root, path);
        // Both functions must agree on whether a path is served; when neither serves it, nothing
        // else is compared.
        ASSERT_EQ(resolved.has_value(), opened.has_value());
        if (!opened) continue;
        EXPECT_EQ(fs::file_size(*resolved), opened->size);
        // Canonicalising /proc/self/fd/N gives the path of the opened file, so it must equal the
        // resolved path. This ties the two functions to the same file and not merely to a file of
        // equal size.
        EXPECT_EQ(fs::canonical("/proc/self/fd/" + std::to_string(opened->fd.get())), *resolved);
    }
}

}  // namespace
}  // namespace veldra::test
