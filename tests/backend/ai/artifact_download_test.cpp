// Downloading one pack archive against a scripted loopback server: reuse,
// resume, retries, refusals, time-outs and cancellation.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <system_error>
#include <thread>

#include "backend/ai/artifact_download.hpp"
#include "backend/util/hash.hpp"
#include "support/artifact_server.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArtifactServer;
using test::ArtifactStep;
using test::TempDir;

// The letters are deterministic but shift with position through (i*7 + i/13) % 26. A download
// resumed at the wrong offset therefore ends with different bytes and a different digest.
std::string blob_of(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
    return out;
}

// Serves `blob` at "/core.zip" and builds a delivery record naming its size, digest and url.
// `manager` receives the progress reports.
struct Fixture {
    TempDir dir;
    ArtifactServer server;
    std::string blob;
    std::string digest;
    AiManager manager{dir / "runtime", dir / "ai", dir / "worker"};
    AiDelivery delivery;
    CancellationToken token;

    // The client gives up on a silent server after `stall`. The fault cases pass 300 ms so a
    // stalled response ends quickly, and the cancel test passes 60 s so only the cancel can end
    // it.
    explicit Fixture(std::size_t size = 100, std::chrono::milliseconds stall = 10s) : blob(blob_of(size)) {
        digest = sha256_hex(blob);
        server.put("/core.zip", blob);
        delivery.record = Json{{"revision", "r1"},
                               {"artifacts",
                                {{"core", {{"bytes", size}, {"sha256", digest}, {"url", server.url("/core.zip")}}}}}};
        platform::HttpClientOptions options;
        options.connect_timeout = 2s;
        options.stall_timeout = stall;
        delivery.client = platform::HttpClient::create(options).value();
    }

    // The finished archive and its partial sit side by side under "ai/downloads", both named by
    // the digest.
    fs::path archive() const { return dir / "ai" / "downloads" / (digest + ".zip"); }
    fs::path partial() const { return dir / "ai" / "downloads" / (digest + ".zip.part"); }

    Status download() {
        return download_ai_artifact({manager, delivery, "core", archive(), token, std::chrono::milliseconds(10)});
    }

    // The Range header of request `request`: "" when it was sent without one, and "<no request>"
    // past the end of the log, so a missing request fails the comparison visibly.
    std::string range_of(std::size_t request) {
        const auto log = server.requests();
        if (request >= log.size()) return "<no request>";
        auto it = log[request].headers.find("range");
        return it == log[request].headers.end() ? "" : it->second;
    }
};

std::string error_of(const Status& s) { return s ? "" : s.error().message; }

TEST(ArtifactDownload, DownloadsVerifiesAndReportsProgress) {
    Fixture f;
    ASSERT_TRUE(f.download()) << error_of(f.download());
    EXPECT_EQ(test::read_file(f.archive()), f.blob);
    EXPECT_FALSE(fs::exists(f.partial()));
    // A download from nothing sends no Range.
    EXPECT_EQ(f.range_of(0), "");
    const Json progress = f.manager.ai_status_snapshot()["progress"];
    // "completed" reaches the blob's 100 bytes.
    EXPECT_EQ(progress["completed"], 100.0);
    EXPECT_EQ(progress["unit"], "bytes");
}

TEST(ArtifactDownload, AVerifiedArchiveAlreadyThereSendsNoRequest) {
    Fixture f;
    fs::create_directories(f.archive().parent_path());
    test::write_file(f.archive(), f.blob);
    ASSERT_TRUE(f.download());
    // An archive already present whose bytes match the record is accepted without touching the
    // network.
    EXPECT_EQ(f.server.request_count(), 0u);
}

TEST(ArtifactDownload, APartialIsResumedWithARange) {
    Fixture f;
    fs::create_directories(f.partial().parent_path());
    // 40 bytes held make the single request ask for "bytes=40-", and the joined file equals the
    // blob.
    test::write_file(f.partial(), f.blob.substr(0, 40));
    ASSERT_TRUE(f.download());
    EXPECT_EQ(f.range_of(0), "bytes=40-");
    EXPECT_EQ(test::read_file(f.archive()), f.blob);
}

TEST(ArtifactDownload, FaultsAndTheirOutcomes) {
    struct Case {
        const char* name;
        // When nonzero, a partial of the blob's first `held` bytes is written before the call.
        std::size_t held;  // bytes of a partial file before the call
        std::vector<ArtifactStep> steps;
        std::string error;  // "" for success
        std::size_t requests;
        std::vector<std::string> ranges;
        // Left empty, the partial is not checked. 0 means it was emptied, and 40 means the held
        // bytes were kept.
        std::optional<std::size_t> partial_after;  // bytes left in the partial when it fails
    };
    // The numbers trace the retry rules. A drop after 30 bytes resumes at "bytes=30-". Two 503s
    // then success take 3 requests, while three 503s give up after 3. A 404 is not retried. A body
    // one byte short resumes at "bytes=99-", but one byte too many is refused at once. "bytes
    // 40-99/101" names a total of 101 against the record's 100. A 416 empties the partial, a 404
    // to a range keeps the 40 bytes, and a 200 to a range starts over within the same request.
    const std::vector<Case> cases = {
        {"a dropped connection resumes with the right range", 0, {{.drop_after = 30}}, "", 2, {"", "bytes=30-"}, {}},
        {"503 twice then success", 0, {{.status = 503}, {.status = 503}}, "", 3, {"", "", ""}, {}},
        {"429 is retried", 0, {{.status = 429}}, "", 2, {"", ""}, {}},
        {"404 fails at once", 0, {{.status = 404}}, "HTTP status client error (404 Not Found) for url (", 1, {""}, 0},
        {"503 three times gives up", 0, {{.status = 503}, {.status = 503}, {.status = 503}},
         "HTTP status server error (503 Service Unavailable) for url (", 3, {"", "", ""}, 0},
        {"a stall is ended by the read time-out and retried", 0, {{.stall_after_headers = true}}, "", 2, {"", ""}, {}},
        {"one byte too many", 0, {{.body_delta = 1}}, "Gói AI vượt dung lượng đã xác nhận.", 1, {""}, {}},
        {"a body cut one byte short is resumed", 0, {{.body_delta = -1}}, "", 2, {"", "bytes=99-"}, {}},
        {"a wrong content range", 40, {{.content_range = "bytes 40-99/101"}}, "Đoạn tải bộ AI không hợp lệ.", 1,
         {"bytes=40-"}, 0},
        {"a missing content range", 40, {{.content_range = ""}}, "Đoạn tải bộ AI không hợp lệ.", 1, {"bytes=40-"}, 0},
        {"a 416 discards the partial", 40, {{.status = 416}},
         "HTTP status client error (416 Range Not Satisfiable) for url (", 1, {"bytes=40-"}, 0},
        {"a 404 to a range keeps the bytes for the next call", 40, {{.status = 404}},
         "HTTP status client error (404 Not Found) for url (", 1, {"bytes=40-"}, 40},
        {"a redirect is not followed", 0, {{.status = 302, .location = "/elsewhere"}}, "Tải bộ AI thất bại.", 1, {""}, 0},
        {"a 200 to a range starts over", 40, {{.honour_range = false}}, "", 1, {"bytes=40-"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh fixture per case with a 300 ms stall limit, so the stalled case is retried
        // quickly.
        Fixture f(100, 300ms);
        if (c.held > 0) {
            fs::create_directories(f.partial().parent_path());
            test::write_file(f.partial(), f.blob.substr(0, c.held));
        }
        f.server.script("/core.zip", c.steps);
        auto result = f.download();
        if (c.error.empty()) {
            EXPECT_TRUE(result) << error_of(result);
            EXPECT_EQ(test::read_file(f.archive()), f.blob);
        } else {
            ASSERT_FALSE(result);
            // Only the start of the message is compared, because the HTTP errors go on with the
            // url.
            EXPECT_TRUE(result.error().message.starts_with(c.error)) << result.error().message;
            // No failing case leaves a finished archive behind.
            EXPECT_FALSE(fs::exists(f.archive()));
        }
        EXPECT_EQ(f.server.request_count(), c.requests);
        for (std::size_t i = 0; i < c.ranges.size(); ++i) EXPECT_EQ(f.range_of(i), c.ranges[i]) << "request " << i;
        if (c.partial_after) EXPECT_EQ(fs::file_size(f.partial()), *c.partial_after);
    }
}

// Files this process writes may grow to `bytes` at most while it lives;
// SIGXFSZ is ignored so a write past it fails instead of ending the process.
class FileSizeLimit {
public:
    // Lowers only the soft limit and keeps the hard one, so the destructor can restore the saved
    // values. Under the default action SIGXFSZ would end the test process, but ignored it makes
    // the write fail with EFBIG.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*old_handler_)(int) = SIG_DFL;
};

TEST(ArtifactDownload, AWriteErrorKeepsEveryByteWritten) {
    // A resumed download and a fresh one: the disk fills up after 60 bytes.
    for (const std::size_t held : {std::size_t{40}, std::size_t{0}}) {
        SCOPED_TRACE(held);
        Fixture f;
        fs::create_directories(f.partial().parent_path());
        if (held > 0) test::write_file(f.partial(), f.blob.substr(0, held));
        Status result;
        {
            FileSizeLimit limit(60);
            // The limit is lifted again before the checks, so the test's own reads and the next
            // download are not bound by it.
            result = f.download();
        }
        ASSERT_FALSE(result);
        // The write error's message is passed through as it is. One request means a write error is
        // not retried.
        EXPECT_EQ(result.error().message, std::error_code(EFBIG, std::system_category()).message());
        EXPECT_EQ(f.server.request_count(), 1u);
        EXPECT_EQ(test::read_file(f.partial()), f.blob.substr(0, 60));

        // With room again the next call resumes from there.
        ASSERT_TRUE(f.download()) << error_of(f.download());
        // The second request, index 1, resumes exactly at the 60 bytes kept.
        EXPECT_EQ(f.range_of(1), "bytes=60-");
        EXPECT_EQ(test::read_file(f.archive()), f.blob);
    }
}

TEST(ArtifactDownload, TheRecordsSizeAndDigestAreCheckedBeforeAnyFile) {
    // Sizes that are zero, just over 2^32 (4294967297), fractional, text or negative, and digests
    // in upper case, too short or null are all refused the same way.
    const std::vector<Json> bad = {
        Json{{"bytes", 0}},          Json{{"bytes", 4294967297ull}}, Json{{"bytes", 5.0}}, Json{{"bytes", "5"}},
        Json{{"bytes", -5}},         Json{{"sha256", std::string(64, 'A')}}, Json{{"sha256", "abc"}},
        Json{{"sha256", nullptr}},
    };
    for (const auto& change : bad) {
        SCOPED_TRACE(change.dump());
        Fixture f;
        // Only the listed key of the "core" entry is replaced. The rest of the record stays valid.
        merge_json_object(f.delivery.record["artifacts"]["core"], change);
        auto result = f.download();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Thiếu phiên bản bộ AI.");
        // The refusal comes before any folder is made or any request sent.
        EXPECT_FALSE(fs::exists(f.dir / "ai"));
        EXPECT_EQ(f.server.request_count(), 0u);
    }
}

TEST(ArtifactDownload, APartialOfTheFullSizeIsCheckedWithoutARequest) {
    {
        Fixture f;
        fs::create_directories(f.partial().parent_path());
        // A partial of the full size is verified where it lies and becomes the archive with no
        // request.
        test::write_file(f.partial(), f.blob);
        ASSERT_TRUE(f.download());
        EXPECT_EQ(f.server.request_count(), 0u);
    }
    {
        // Wrong bytes of the right length, or too many bytes: downloaded again from nothing.
        for (const std::string& held : {std::string(100, 'x'), blob_of(100) + "extra"}) {
            Fixture f;
            fs::create_directories(f.partial().parent_path());
            test::write_file(f.partial(), held);
            ASSERT_TRUE(f.download());
            EXPECT_EQ(f.range_of(0), "");
            EXPECT_EQ(test::read_file(f.archive()), f.blob);
        }
    }
}

TEST(ArtifactDownload, AWrongDigestEmptiesThePartial) {
    Fixture f;
    // 100 bytes of 'z' match the size but not the digest. The partial is emptied, so a later call
    // does not resume from bad bytes, and there is one request, so a wrong digest is not retried.
    f.server.put("/core.zip", std::string(100, 'z'));
    auto result = f.download();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Gói AI chưa tải đủ hoặc mã kiểm tra không khớp.");
    EXPECT_EQ(fs::file_size(f.partial()), 0u);
    EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(ArtifactDownload, ACancelDuringAStallEndsAtOnceAndTheNextCallResumes) {
    // 100000 bytes and a 60 s stall limit. The first response drops after 40000 bytes, and the
    // resumed one stalls after its headers.
    Fixture f(100000, 60s);
    f.server.script("/core.zip", {{.drop_after = 40000}, {.stall_after_headers = true}});
    std::optional<Status> result;
    std::thread worker([&] { result = f.download(); });
    // The second request stalls after its headers.
    while (f.server.request_count() < 2) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    const auto start = std::chrono::steady_clock::now();
    f.token.cancel();
    worker.join();
    // Unseen, the cancel would leave the call to the stall's 60 s limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message, "Đã dừng.");
    // The 40000 bytes of the first response stay in the partial.
    EXPECT_EQ(fs::file_size(f.partial()), 40000u);

    // The cancelled token is replaced so that the next call runs. Its request, the third, resumes
    // at "bytes=40000-".
    f.token = CancellationToken();
    ASSERT_TRUE(f.download());
    EXPECT_EQ(f.range_of(2), "bytes=40000-");
    EXPECT_EQ(test::read_file(f.archive()), f.blob);
}

TEST(ArtifactDownload, TwoArchivesReportOneSharedBar) {
    Fixture f;
    // "model" already shows 50 of 300. After "core" completes its 100 of 100, the shared bar reads
    // 150 of 400.
    f.manager.set_download("model", 50, 300);
    ASSERT_TRUE(f.download());
    const Json progress = f.manager.ai_status_snapshot()["progress"];
    EXPECT_EQ(progress["completed"], 150.0);
    EXPECT_EQ(progress["total"], 400.0);
}

}  // namespace
}  // namespace veldra
