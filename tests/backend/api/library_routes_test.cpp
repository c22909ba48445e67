// The library API over real connections through the router: tracks, the
// play queue, settings, health, reviews, import sessions and downloads.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "backend/api/router.hpp"
#include "backend/api/routes.hpp"
#include "backend/api/test_server.hpp"
#include "backend/core/app_fixture.hpp"
#include "backend/store/database.hpp"
#include "support/wait.hpp"

namespace veldra::test {
namespace {

namespace fs = std::filesystem;

// Three lyric lines timed at 1.00, 2.50 and 4.00 seconds. timed_cues sets the same times, and the
// legacy and LRC tests read them back.
constexpr std::string_view kLyrics = "[00:01.00]Một\n[00:02.50]Hai\n[00:04.00]Ba\n";
// The normalised link that creation stores, whatever the case of the link it was given.
constexpr std::string_view kLink = "https://www.youtube.com/watch?v=abc";

// Runs the full router over TestApp's state on a real port. The helpers below read and write the
// store directly under store_mutex, to set up states and to check what the routes wrote.
class LibraryApi : public ::testing::Test {
protected:
    // app_ is declared before server_, so it is built first and destroyed last. runtime_dir is
    // assigned here, after build_router has been given app_.state.
    LibraryApi() : server_(build_router(app_.state)) { app_.state->runtime_dir = app_.dir / "runtime"; }

    Reply call(http::verb method, std::string_view target, const Json& body = Json::object()) {
        // Every request carries the x-ra-vo token that the guard requires for methods other than
        // GET and HEAD.
        HeaderList headers{{"x-ra-vo", "1"}};
        std::string text;
        // Only bodied methods get a JSON body and a Content-Type, so GET and HEAD send nothing. A
        // body left out sends "{}".
        if (method != http::verb::get && method != http::verb::head) {
            headers.emplace_back(http::field::content_type, "application/json");
            text = body.dump();
        }
        return fetch(server_.port(), method, target, headers, std::move(text));
    }
    Reply get(std::string_view target) { return call(http::verb::get, target); }
    Reply post(std::string_view target, const Json& body = Json::object()) {
        return call(http::verb::post, target, body);
    }
    Reply del(std::string_view target) { return call(http::verb::delete_, target); }

    // Dereferences the parse result without a check, so it is used only on replies expected to be
    // JSON.
    static Json json_of(const Reply& reply) { return *parse_json(reply.body); }

    // A track made through the API from an upload, with the three lines above.
    std::string create(Json extra = Json::object()) {
        // Uploads first, so each created track has its own media file. Keys in extra are merged
        // over these two.
        Json body{{"lrc", kLyrics}, {"mediaId", upload("song.mp3")}};
        merge_json_object(body, extra);
        const Reply reply = post("/api/tracks", body);
        EXPECT_EQ(reply.status, 200u) << reply.body;
        // Returns an empty id when creation failed, after the expectation above has recorded the
        // failure.
        return json_of(reply).value("id", "");
    }

    std::string upload(const std::string& name) {
        // The uploaded content begins with "ID3", which the media range test reads back as its
        // first three bytes.
        const Reply reply = post_form(server_.port(), "/api/upload", {{"file", name, "ID3 audio"}}, {{"x-ra-vo", "1"}});
        EXPECT_EQ(reply.status, 200u) << reply.body;
        return json_of(reply).value("mediaId", "");
    }

    Json track(const std::string& id) {
        std::lock_guard lock(app_.state->store_mutex);
        // The outer result is the read's success and the inner one is whether the track exists;
        // both must hold.
        auto found = get_track(app_.store().connection, id);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : Json();
    }

    void put(const Json& document) {
        std::lock_guard lock(app_.state->store_mutex);
        EXPECT_OK(save_track(app_.store().connection, document));
    }

    // A read, merge and write on the stored document that skips the routes' checks. It sets up
    // states, such as "queued", that the routes would not allow.
    void change(const std::string& id, const Json& fields) {
        Json doc = track(id);
        merge_json_object(doc, fields);
        put(doc);
    }

    std::vector<std::string> queue() {
        std::lock_guard lock(app_.state->store_mutex);
        // An empty list stands for a failed read as well as an empty queue.
        return list_queue_ids(app_.store().connection).value_or(std::vector<std::string>{});
    }

    // Every stored row of the library, to show that a refused request wrote nothing.
    std::string stored_rows() {
        // Joins tracks with their payloads, the audit table, queue order and settings, with "--"
        // between tables. Comparing two snapshots shows whether a request wrote anything.
        std::lock_guard lock(app_.state->store_mutex);
        std::string all;
        for (const char* sql : {"SELECT id || payload FROM tracks ORDER BY id", "SELECT id || payload FROM audit ORDER BY id",
                                "SELECT id FROM queue ORDER BY position", "SELECT payload FROM settings"}) {
            EXPECT_OK(app_.store().connection.query(sql, {}, [&](const SqlRow& row) -> Status {
                all += row.text(0) + "\n";
                return {};
            }));
            all += "--\n";
        }
        return all;
    }

    // Exactly the cues of the three lines, timed and present.
    JsonList timed_cues(const std::string& id, bool reviewed = false) {
        // Starts from the cues the review view returns, so any fields the route adds are kept.
        // times has three entries, matching the three lines of kLyrics.
        JsonList cues = json_of(get("/api/tracks/" + id + "/review"))["cues"].get<JsonList>();
        const double times[] = {1.0, 2.5, 4.0};
        for (std::size_t i = 0; i < cues.size(); ++i) {
            cues[i]["time"] = times[i];
            cues[i]["state"] = "present";
            cues[i]["reviewed"] = reviewed;
        }
        return cues;
    }

    TestApp app_;
    TestServer server_;
};

TEST_F(LibraryApi, CreatingFromAnUploadStoresANewTrackAtTheEndOfTheQueue) {
    const std::string first = create();
    // A 200-character title is cut to 160 at creation, while the metadata route below keeps up to
    // 300.
    const std::string id = create({{"title", std::string(200, 'x')}, {"artist", "Ca sĩ"}});
    const Json doc = track(id);
    EXPECT_EQ(doc["title"], std::string(160, 'x'));
    EXPECT_EQ(doc["artist"], "Ca sĩ");
    EXPECT_EQ(doc["status"], "new");
    EXPECT_EQ(doc["approved"], false);
    EXPECT_EQ(doc["duration"], 0);
    EXPECT_EQ(doc["youtube"], nullptr);
    // An uploaded file is moved under the library's uploads folder.
    EXPECT_TRUE(doc["media"].get<std::string>().starts_with((app_.state->library / "uploads").string()));
    EXPECT_EQ(doc["originalLrc"], kLyrics);
    EXPECT_EQ(doc["reference"], Json({{"prepareOnGpu", false}}));
    ASSERT_EQ(doc["cues"].size(), 3u);
    for (const auto& cue : doc["cues"]) {
        EXPECT_EQ(cue["time"], nullptr);
        EXPECT_EQ(cue["state"], "pending");
        EXPECT_EQ(cue["reviewed"], false);
    }
    // Each new track goes to the end of the queue in creation order.
    EXPECT_EQ(queue(), (std::vector<std::string>{first, id}));
    // The first track had no title, so it got the default title.
    EXPECT_EQ(track(first)["title"], "Bài mới");
}

TEST_F(LibraryApi, CreationChoosesItsMediaSource) {
    // The upload wins over a link; a link alone is stored normalised; a
    // title of spaces is kept.
    const std::string both = create({{"youtube", kLink}});
    // With both an upload and a link given, the stored link is null.
    EXPECT_EQ(track(both)["youtube"], nullptr);

    // The scheme and host differ in case from kLink but are stored as kLink; a title of three
    // spaces is kept at creation.
    const Reply linked = post("/api/tracks", {{"lrc", kLyrics}, {"youtube", "HTTPS://WWW.YouTube.com/watch?v=abc"},
                                              {"title", "   "}});
    ASSERT_EQ(linked.status, 200u) << linked.body;
    const Json doc = track(json_of(linked)["id"]);
    EXPECT_EQ(doc["youtube"], kLink);
    EXPECT_EQ(doc["media"], nullptr);
    EXPECT_EQ(doc["title"], "   ");
}

TEST_F(LibraryApi, LegacyCreationKeepsTheTimedRows) {
    const std::string id = create({{"alignmentMode", "legacy"}});
    const Json doc = track(id);
    EXPECT_EQ(doc["alignmentMode"], "legacy");
    // In legacy mode the LRC timestamps become cue times, so cue 1 gets 2.5 from [00:02.50] and
    // has no state field.
    EXPECT_EQ(doc["cues"][1]["time"], 2.5);
    EXPECT_FALSE(doc["cues"][1].contains("state"));
}

// Every refusal of these routes: status 400, the exact message, nothing stored.
TEST_F(LibraryApi, RefusalsAnswerTheirMessageAndWriteNothing) {
    const std::string id = create();
    // Forced to "queued" through the store, so routes that need an idle track refuse it.
    const std::string busy = create();
    change(busy, {{"status", "queued"}});
    const std::string media = upload("other.mp3");

    // One preparation session is ended and one is left open. A review session is also opened, for
    // the tick and end cases.
    std::string closed_session = json_of(post("/api/preparation-session"))["id"];
    ASSERT_EQ(post("/api/preparation-session/" + closed_session + "/end").status, 200u);
    const std::string open_session = json_of(post("/api/preparation-session"))["id"];
    const std::string review_session = json_of(post("/api/tracks/" + id + "/review-session"))["id"];
    // A line marked absent: fine for review, not for a draft file.
    const std::string gap = create();
    JsonList gap_cues = timed_cues(gap);
    gap_cues[1]["state"] = "absent";
    gap_cues[1]["time"] = nullptr;
    change(gap, {{"cues", gap_cues}});
    fs::create_directories(app_.state->runtime_dir);

    struct Case {
        http::verb method;
        std::string target;
        Json body;
        std::string message;
    };
    const std::string t = "/api/tracks/" + id;
    const std::string b = "/api/tracks/" + busy;
    // The cases are built once, before the loop. The timed_cues calls therefore read the review
    // view before any refused request is made. The pairs in the table draw lines: activeMs 15001
    // is refused while 1 is accepted; the text "0" is refused as a revision; the stage "upload" is
    // refused while "target_upload" is only refused on a closed session; an export without draft
    // needs every line reviewed.
    const Case cases[] = {
        // No source at all is an empty link.
        {http::verb::post, "/api/tracks", {{"lrc", kLyrics}}, "relative URL without a base"},
        {http::verb::post, "/api/tracks", {{"lrc", kLyrics}, {"youtube", "https://example.com/watch?v=1"}},
         "Nhập link YouTube hợp lệ."},
        {http::verb::post, "/api/tracks", {{"lrc", kLyrics}, {"youtube", "https://youtube.com:8443/watch"}},
         "Nhập link YouTube hợp lệ."},
        {http::verb::post, "/api/tracks", {{"lrc", kLyrics}, {"youtube", "www.youtube.com/watch?v=1"}},
         "relative URL without a base"},
        {http::verb::post, "/api/tracks", {{"lrc", kLyrics}, {"mediaId", "missing.mp3"}}, "Không tìm thấy file."},
        {http::verb::post, "/api/tracks", {{"lrc", kLyrics}, {"mediaId", "../ra-vo.sqlite"}}, "File không hợp lệ."},
        {http::verb::post, "/api/tracks", {{"lrc", kLyrics}, {"mediaId", media}, {"alignmentMode", "x"}},
         "Cách căn không hợp lệ."},
        {http::verb::post, "/api/tracks", {{"lrc", "Một\nHai"}, {"mediaId", media}, {"alignmentMode", "legacy"}},
         "Mốc dòng 1 không hợp lệ hoặc sai thứ tự."},
        {http::verb::post,
         "/api/tracks",
         {{"lrc", kLyrics}, {"mediaId", media}, {"reference", {{"mediaId", media}, {"youtube", kLink}}}},
         "Chỉ chọn một nguồn tham chiếu."},
        {http::verb::post,
         "/api/tracks",
         {{"lrc", kLyrics}, {"mediaId", media}, {"preparationSessionId", closed_session}},
         "Không thể gán lại phiên nhập bài."},
        {http::verb::post, b + "/metadata", {{"title", "Mới"}}, "Bài không sẵn sàng."},
        {http::verb::post, t + "/metadata", {{"title", " \t\u3000 "}}, "Tên bài cần từ 1–300 ký tự."},
        {http::verb::post, t + "/metadata", {{"title", std::string(301, 'a')}}, "Tên bài cần từ 1–300 ký tự."},
        {http::verb::post, b + "/reference", {{"youtube", kLink}}, "Chờ xử lý xong."},
        {http::verb::post, t + "/reference", {{"mediaId", media}, {"youtube", kLink}}, "Chỉ chọn một nguồn tham chiếu."},
        {http::verb::delete_, b, {}, "Chờ xử lý xong."},
        {http::verb::post, "/api/queue", {{"ids", "x"}}, "Danh sách phát không hợp lệ."},
        {http::verb::post, "/api/queue", {{"ids", {id, 1}}}, "Danh sách phát không hợp lệ."},
        {http::verb::post, "/api/queue", {{"ids", {id}}}, "Danh sách phát đã thay đổi."},
        {http::verb::post, "/api/queue/missing", {}, "Không tìm thấy bài."},
        {http::verb::post, b + "/review", {{"cues", Json::array()}}, "Chờ xử lý xong."},
        {http::verb::post, t + "/review", {}, "Số dòng lời đã thay đổi."},
        {http::verb::post, t + "/review", {{"cues", {1}}}, "Dòng lời không hợp lệ."},
        {http::verb::post, t + "/review", {{"cues", Json::array()}}, "Số dòng lời đã thay đổi."},
        {http::verb::post, t + "/review", {{"cues", timed_cues(id)}, {"revision", "0"}},
         "Kết quả căn đã thay đổi. Mở lại bảng mốc."},
        {http::verb::post, t + "/review", {{"cues", timed_cues(id)}, {"revision", 1}},
         "Kết quả căn đã thay đổi. Mở lại bảng mốc."},
        {http::verb::post, t + "/review", {{"cues", timed_cues(id)}, {"sessionId", "gone"}},
         "Phiên duyệt đã hết hạn. Mở lại bảng mốc."},
        {http::verb::post, t + "/review-session/" + review_session + "/tick", {{"activeMs", 15001}},
         "Khoảng đo thời gian không hợp lệ."},
        {http::verb::post, t + "/review-session/" + review_session + "/tick", {{"activeMs", 1}, {"listenedRowId", "x"}},
         "Dòng nghe không hợp lệ."},
        {http::verb::post, b + "/review-session", {}, "Bài chưa sẵn sàng để duyệt."},
        {http::verb::post, b + "/review-session/x/end", {}, "Phiên căn đã thay đổi."},
        {http::verb::post, b + "/review-session/x/tick", {{"activeMs", 10}}, "Phiên căn đã thay đổi."},
        {http::verb::post, t + "/review-session/x/tick", {{"activeMs", 10}}, "Phiên duyệt đã hết hạn. Mở lại bảng mốc."},
        {http::verb::post, t + "/review-session/x/end", {}, "Phiên duyệt đã hết hạn. Mở lại bảng mốc."},
        {http::verb::post, "/api/preparation-session/" + open_session + "/tick", {{"activeMs", "250"}},
         "Khoảng đo thời gian không hợp lệ."},
        {http::verb::post, "/api/preparation-session/" + open_session + "/end", {{"activeMs", -1}},
         "Khoảng đo thời gian không hợp lệ."},
        {http::verb::post, "/api/preparation-session/x/tick", {{"activeMs", 10}},
         "Phiên nhập bài đã kết thúc. Mở lại bảng thêm bài."},
        {http::verb::post, "/api/preparation-session/" + closed_session + "/failure", {{"stage", "target_upload"}},
         "Phiên nhập bài đã kết thúc."},
        {http::verb::post, "/api/preparation-session/" + closed_session + "/failure", {{"stage", "upload"}},
         "Bước nhập bài không hợp lệ."},
        {http::verb::get, t + "/lrc", {}, "Duyệt các dòng còn lại trước khi xuất LRC."},
        {http::verb::get, t + "/lrc?draft=1", {}, "Dòng 1 chưa xác định."},
        {http::verb::get, "/api/tracks/" + gap + "/lrc?draft=1", {}, "Bản nháp cần mốc cho đủ mọi dòng lời."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(http::to_string(c.method)) + " " + c.target + " " + c.body.dump());
        // A snapshot taken just before each call, so any write by the refused request shows as a
        // difference.
        const std::string before = stored_rows();
        const Reply reply = call(c.method, c.target, c.body);
        EXPECT_EQ(reply.status, 400u);
        // The body must be exactly one "error" key holding the message.
        EXPECT_EQ(json_of(reply), Json({{"error", c.message}}));
        EXPECT_EQ(stored_rows(), before);
    }
}

// A method that does not match its route is also 404. This covers GET on /api/tracks, PUT on
// settings, HEAD on health, and GET on a POST-only path.
TEST_F(LibraryApi, UnknownRoutesAndTracksAnswer404WithAnEmptyBody) {
    const std::string id = create();
    struct Case {
        http::verb method;
        std::string target;
    };
    const Case cases[] = {
        {http::verb::get, "/api/tracks"},
        {http::verb::put, "/api/settings"},
        {http::verb::head, "/api/health"},
        {http::verb::get, "/api/tracks/missing/review"},
        {http::verb::post, "/api/tracks/missing/review"},
        {http::verb::post, "/api/tracks/" + id + "/unknown"},
        {http::verb::get, "/api/tracks/" + id + "/metadata"},
        {http::verb::post, "/api/tracks/" + id},
        {http::verb::post, "/api/preparation-session/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = call(c.method, c.target);
        EXPECT_EQ(reply.status, 404u);
        EXPECT_TRUE(reply.body.empty());
    }
    // A change request that found nothing is still followed by a broadcast.
    app_.sent_events();
    // The post to a missing track answers 404. The check below waits for an event sent after the
    // earlier sent_events call.
    EXPECT_EQ(post("/api/tracks/missing/review").status, 404u);
    EXPECT_TRUE(eventually([&] { return !app_.sent_events().empty(); }));
}

TEST_F(LibraryApi, MediaRangesAreServedWhileRequestsWaitForTheStoreLock) {
    const std::string id = create();
    // Gives the store connection to library_readers, so the media range request below can be
    // answered while the test holds store_mutex.
    app_.state->library_readers.attach(app_.store().connection);
    std::vector<std::future<Reply>> waiting;
    {
        // Held until the end of this block, so every health request waits on it.
        std::unique_lock lock(app_.state->store_mutex);
        // More than the server has threads, each waiting for the lock.
        for (int i = 0; i < 8; ++i) {
            // Each lambda captures this by reference. The futures are all read before the fixture
            // is destroyed.
            waiting.push_back(std::async(std::launch::async, [&] { return get("/api/health"); }));
        }
        // Gives the eight requests time to take the server's threads before the range request is
        // sent.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto range = std::async(std::launch::async, [&] {
            return fetch(server_.port(), http::verb::get, "/media/" + id, {{http::field::range, "bytes=0-2"}});
        });
        // The range request must finish within five seconds while the lock is still held. That
        // shows media is served without store_mutex, even with all threads taken.
        ASSERT_EQ(range.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const Reply reply = range.get();
        EXPECT_EQ(reply.status, 206u);
        EXPECT_EQ(reply.body, "ID3");
    }
    // Once the lock is released, every waiting health request completes with status 200.
    for (auto& request : waiting) EXPECT_EQ(request.get().status, 200u);
}

TEST_F(LibraryApi, MetadataAndReferenceEditTheirFieldsOnly) {
    const std::string id = create();
    // The title is trimmed of spaces and the newline. The 400-character artist is cut to 300.
    ASSERT_EQ(post("/api/tracks/" + id + "/metadata", {{"title", "  Tên mới \n"}, {"artist", std::string(400, 'a')}})
                  .status,
              200u);
    Json doc = track(id);
    EXPECT_EQ(doc["title"], "Tên mới");
    EXPECT_EQ(doc["artist"], std::string(300, 'a'));

    const Reply reference = post("/api/tracks/" + id + "/reference", {{"youtube", kLink}, {"prepareOnGpu", true}});
    ASSERT_EQ(reference.status, 200u) << reference.body;
    doc = track(id);
    EXPECT_EQ(doc["reference"], Json({{"youtube", kLink}, {"prepareOnGpu", true}}));
    // Setting a reference also switches the alignment mode to "reference", and leaves the title
    // alone.
    EXPECT_EQ(doc["alignmentMode"], "reference");
    EXPECT_EQ(doc["title"], "Tên mới");
}

TEST_F(LibraryApi, DeletingStopsThePlayerAndKeepsTheFiles) {
    const std::string id = create();
    const fs::path media = track(id)["media"].get<std::string>();
    // The engine is attached before the delete, so the pause command it receives can be read back.
    auto engine = app_.attach_engine();
    {
        std::lock_guard lock(app_.state->store_mutex);
        app_.store().playback["trackId"] = id;
    }
    ASSERT_EQ(del("/api/tracks/" + id).status, 200u);
    // Deleting the playing track sends exactly one pause command.
    EXPECT_EQ(drain_commands(engine), std::vector<Json>{Json({{"type", "pause"}})});
    {
        std::lock_guard lock(app_.state->store_mutex);
        EXPECT_EQ(app_.store().playback["trackId"], nullptr);
        EXPECT_FALSE(*get_track(app_.store().connection, id));
    }
    EXPECT_TRUE(queue().empty());
    // The media file stays on disk after its track is removed.
    EXPECT_TRUE(fs::exists(media));
    // Deleting what is not there is no failure.
    EXPECT_EQ(json_of(del("/api/tracks/" + id)), Json({{"ok", true}}));
}

TEST_F(LibraryApi, QueueAddsMovesReordersAndRemoves) {
    const std::string a = create(), b = create(), c = create();
    ASSERT_EQ(queue(), (std::vector<std::string>{a, b, c}));
    // Adding a track already in the queue leaves the order unchanged; only moveToEnd moves it.
    ASSERT_EQ(post("/api/queue/" + a).status, 200u);
    EXPECT_EQ(queue(), (std::vector<std::string>{a, b, c}));
    ASSERT_EQ(post("/api/queue/" + a, {{"moveToEnd", true}}).status, 200u);
    EXPECT_EQ(queue(), (std::vector<std::string>{b, c, a}));
    // A reorder names every queued id; the refusal case shows that a partial list is refused.
    ASSERT_EQ(post("/api/queue", {{"ids", {c, a, b}}}).status, 200u);
    EXPECT_EQ(queue(), (std::vector<std::string>{c, a, b}));
    ASSERT_EQ(del("/api/queue/" + a).status, 200u);
    EXPECT_EQ(queue(), (std::vector<std::string>{c, b}));
    // A removed track added again goes to the end.
    ASSERT_EQ(post("/api/queue/" + a).status, 200u);
    EXPECT_EQ(queue(), (std::vector<std::string>{c, b, a}));
}

TEST_F(LibraryApi, SettingsAnswerTheNewDocumentAndKeepItOnlyWhenStored) {
    const Reply reply = post("/api/settings", {{"offset", 250}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(json_of(reply)["offset"], 250);
    {
        std::lock_guard lock(app_.state->store_mutex);
        // The reply is the whole stored settings document.
        EXPECT_EQ(app_.store().settings, json_of(reply));
    }
    // A body that is not an object is refused and the stored offset stays 250.
    const Reply refused = post("/api/settings", Json::array());
    EXPECT_EQ(refused.status, 400u);
    std::lock_guard lock(app_.state->store_mutex);
    EXPECT_EQ(app_.store().settings["offset"], 250);
}

// The first report is taken before any tool exists, so every flag is false.
TEST_F(LibraryApi, HealthReportsWhatIsInstalled) {
    const fs::path runtime = app_.state->runtime_dir;
    const auto health = [&] { return get("/api/health"); };
    EXPECT_EQ(json_of(health()), Json({{"alignmentAvailable", false},
                                       {"downloaderAvailable", false},
                                       {"engineConnected", false},
                                       {"ok", true},
                                       {"referenceAvailable", false}}));

    // Once each file or folder below exists, its flag turns true. The aligner needs its file, and
    // the downloader a "yt-dlp" entry. The reference tools need a config naming the python, worker
    // and root paths, plus the tool script under root. An attached engine sets engineConnected.
    write_file(runtime / "aligner" / "aligner", "");
    fs::create_directories(runtime / "yt-dlp");  // a folder of that name counts
    const fs::path engine = app_.dir / "engine";
    write_file(engine / "tools" / "align_reference_v307.py", "");
    write_file(engine / "python", "");
    write_file(engine / "worker.py", "");
    write_file(runtime / "reference-engine.json",
               Json({{"python", (engine / "python").string()},
                     {"worker", (engine / "worker.py").string()},
                     {"root", engine.string()}})
                   .dump());
    app_.attach_engine();
    EXPECT_EQ(json_of(health()), Json({{"alignmentAvailable", true},
                                       {"downloaderAvailable", true},
                                       {"engineConnected", true},
                                       {"ok", true},
                                       {"referenceAvailable", true}}));

    // A worker that is not there means no engine; a broken file fails the report.
    write_file(runtime / "reference-engine.json",
               Json({{"python", (engine / "python").string()},
                     {"worker", (engine / "gone.py").string()},
                     {"root", engine.string()}})
                   .dump());
    // With the configured worker missing, the reference flag is false again.
    EXPECT_EQ(json_of(health())["referenceAvailable"], false);
    // A worker shipped in the runtime folder takes the configured one's place.
    write_file(runtime / "reference-worker.py", "");
    EXPECT_EQ(json_of(health())["referenceAvailable"], true);
    // A config lacking worker and root answers with an error body instead of the report.
    write_file(runtime / "reference-engine.json", Json({{"python", "python3"}}).dump());
    EXPECT_EQ(json_of(health()), Json({{"error", "Đường dẫn AI tham chiếu chưa hợp lệ."}}));
    // A config that is not valid JSON makes the whole report answer 400.
    write_file(runtime / "reference-engine.json", "{");
    EXPECT_EQ(health().status, 400u);
}

TEST_F(LibraryApi, ReviewBoardDataCompletesTheCues) {
    const std::string id = create();
    // Stored as the text "3", the review view reports it as the number 3.
    change(id, {{"alignmentRevision", "3"}});
    const Json view = json_of(get("/api/tracks/" + id + "/review"));
    EXPECT_EQ(view["id"], id);
    EXPECT_EQ(view["alignmentRevision"], 3.0);
    EXPECT_EQ(view["review"], Json::array());
    EXPECT_EQ(view["duration"], 0);
    EXPECT_EQ(view["metrics"], nullptr);
    EXPECT_EQ(view["preparationMetrics"], nullptr);
    ASSERT_EQ(view["original"].size(), 3u);
    EXPECT_EQ(view["original"][2]["text"], "Ba");
    EXPECT_EQ(view["cues"][0]["state"], "pending");

    // With no original lyrics the review view cannot be built and answers 400.
    change(id, {{"originalLrc", ""}});
    EXPECT_EQ(get("/api/tracks/" + id + "/review").status, 400u);
}

TEST_F(LibraryApi, ReviewSavesKeepOrLockMarksAndCountRevisions) {
    const std::string id = create();
    JsonList cues = timed_cues(id);
    cues[0]["reviewed"] = true;
    // Cue 0 is already marked reviewed, and cue 1 has no state, which the save fills in as
    // "present".
    cues[1].erase("state");

    // A save with approve false keeps the track in review and its marks as sent. reviewRevision
    // counts saves, stored as a float: 1.0 here, then 2.0.
    ASSERT_EQ(post("/api/tracks/" + id + "/review", {{"cues", cues}, {"approve", false}}).status, 200u);
    Json doc = track(id);
    EXPECT_EQ(doc["status"], "review");
    EXPECT_EQ(doc["approved"], false);
    EXPECT_EQ(doc["cues"][0]["reviewed"], true);
    EXPECT_EQ(doc["cues"][1]["reviewed"], false);
    EXPECT_EQ(doc["cues"][1]["state"], "present");
    EXPECT_TRUE(doc["reviewRevision"].is_number_float());
    EXPECT_EQ(doc["reviewRevision"], 1.0);
    EXPECT_EQ(doc["reviewHistory"], Json::array());
    EXPECT_FALSE(doc.contains("reviewMetrics"));

    // A revision must be the number itself, not its text.
    EXPECT_EQ(post("/api/tracks/" + id + "/review", {{"cues", cues}, {"revision", "0"}}).status, 400u);
    // Revision 0 is accepted though reviewRevision is already 1, so revision is not compared with
    // the save count. With no approve key the save approves the track and marks every cue
    // reviewed.
    const Reply approved = post("/api/tracks/" + id + "/review", {{"cues", cues}, {"revision", 0}});
    ASSERT_EQ(approved.status, 200u) << approved.body;
    doc = track(id);
    EXPECT_EQ(doc["status"], "ready");
    EXPECT_EQ(doc["approved"], true);
    for (const auto& cue : doc["cues"]) EXPECT_EQ(cue["reviewed"], true);
    EXPECT_EQ(doc["reviewRevision"], 2.0);

    // Approved without downloaded media the track waits for its download.
    const Reply linked = post("/api/tracks", {{"lrc", kLyrics}, {"youtube", kLink}});
    const std::string link_id = json_of(linked)["id"];
    ASSERT_EQ(post("/api/tracks/" + link_id + "/review", {{"cues", timed_cues(link_id)}}).status, 200u);
    // The link-only track is approved but stays "new" because no media has been downloaded.
    EXPECT_EQ(track(link_id)["status"], "new");
}

// Twenty boards beat every second: a beat is answered without a snapshot of
// its own, their broadcasts come together, and viewers still end on the
// latest state.
TEST_F(LibraryApi, HeartbeatsShareTheirBroadcastsAndTheLatestStateStillArrives) {
    const std::string id = create();
    const std::string t = "/api/tracks/" + id;
    const std::string review = json_of(post(t + "/review-session"))["id"];
    // Two kinds of session are opened, so half the beats take the preparation route and half take
    // the review route.
    const std::string preparation = json_of(post("/api/preparation-session", {{"actor", "automation"}}))["id"];
    app_.sent_events();
    // A change no request has shown yet.
    change(id, {{"title", "Tên sau cùng"}});

    // The beats go out together, as many boards' do: one after another they
    // could each find the last broadcast done, however fast it was built.
    constexpr int kBeats = 40;
    // Forty threads, one for each board, with odd boards ticking the review session and even
    // boards ticking the preparation session.
    std::vector<std::thread> boards;
    std::atomic<int> answered = 0;
    std::latch go(kBeats);
    for (int board = 0; board < kBeats; ++board) {
        boards.emplace_back([&, board] {
            const std::string target = board % 2 ? t + "/review-session/" + review + "/tick"
                                                 : "/api/preparation-session/" + preparation + "/tick";
            // The latch releases all forty requests at once.
            go.arrive_and_wait();
            if (post(target, {{"activeMs", 10}}).status == 200u) ++answered;
        });
    }
    for (auto& board : boards) board.join();
    EXPECT_EQ(answered, kBeats);

    std::vector<Json> seen;
    // Collects events until the last one carries the title written through the store, which no
    // route has broadcast yet.
    ASSERT_TRUE(eventually([&] {
        for (auto& event : app_.sent_events()) seen.push_back(std::move(event));
        return !seen.empty() && seen.back()["tracks"][0]["title"] == "Tên sau cùng";
    }));
    // Forty beats must produce fewer than twenty broadcasts.
    EXPECT_LT(seen.size(), static_cast<std::size_t>(kBeats / 2));
}

TEST_F(LibraryApi, ReviewSessionsAreRecordedWithTheTrack) {
    const std::string id = create();
    const std::string t = "/api/tracks/" + id;
    // The opened session reports revision 0, the starting alignment revision.
    const Json opened = json_of(post(t + "/review-session", {{"actor", "automation"}}));
    ASSERT_TRUE(opened["id"].is_string());
    EXPECT_EQ(opened["revision"], 0.0);
    const std::string sid = opened["id"];

    // The review tick accepts activeMs as the text "250", while the preparation tick refuses the
    // same text.
    const Reply tick = post(t + "/review-session/" + sid + "/tick", {{"activeMs", "250"}});
    ASSERT_EQ(tick.status, 200u) << tick.body;
    EXPECT_TRUE(json_of(tick)["activeMs"].is_number());

    // Ending the board adds one unsaved entry and changes nothing else.
    const Json before = track(id);
    // Ending without a save records metrics marked unsaved, with the actor given at opening.
    const Json ended = json_of(post(t + "/review-session/" + sid + "/end"));
    ASSERT_TRUE(ended.contains("metrics")) << ended;
    EXPECT_EQ(ended["metrics"]["saved"], false);
    EXPECT_EQ(ended["metrics"]["actor"], "automation");
    Json after = track(id);
    EXPECT_EQ(after["reviewHistory"], Json::array({ended["metrics"]}));
    after.erase("reviewHistory");
    // Apart from the new history entry, the track document is unchanged.
    EXPECT_EQ(after, before);

    // A save that names a session closes it and keeps its metrics.
    const std::string second = json_of(post(t + "/review-session"))["id"];
    // A save that names the second session stores its metrics as reviewMetrics.
    ASSERT_EQ(post(t + "/review", {{"cues", timed_cues(id)}, {"sessionId", second}}).status, 200u);
    const Json doc = track(id);
    EXPECT_EQ(doc["reviewMetrics"]["sessionId"], second);
    EXPECT_EQ(doc["reviewMetrics"]["approved"], true);
    // The history now holds the ended session and the saved one.
    EXPECT_EQ(doc["reviewHistory"].size(), 2u);
    // The named session was closed by the save, so a later tick is refused.
    EXPECT_EQ(post(t + "/review-session/" + second + "/tick", {{"activeMs", 1}}).status, 400u);
}

// A session is closed only together with the track write that records it.
TEST_F(LibraryApi, AFailedTrackWriteLeavesTheReviewSessionOpen) {
    const std::string id = create();
    const std::string t = "/api/tracks/" + id;
    const std::string sid = json_of(post(t + "/review-session"))["id"];
    {
        std::lock_guard lock(app_.state->store_mutex);
        // The trigger aborts every update of tracks with its message, and the routes pass that
        // message back as the error.
        ASSERT_OK(app_.store().connection.exec_batch(
            "CREATE TRIGGER refuse BEFORE UPDATE ON tracks BEGIN SELECT RAISE(ABORT, 'disk is full'); END"));
    }
    const std::string before = stored_rows();
    // Both the save and the end name the open session. Each must fail without any write.
    for (const std::string& route : {std::string("/review"), "/review-session/" + sid + "/end"}) {
        SCOPED_TRACE(route);
        const Reply reply = post(t + route, {{"cues", timed_cues(id)}, {"sessionId", sid}});
        EXPECT_EQ(reply.status, 400u);
        EXPECT_EQ(json_of(reply)["error"], "disk is full");
        EXPECT_EQ(stored_rows(), before);
    }
    {
        std::lock_guard lock(app_.state->store_mutex);
        ASSERT_OK(app_.store().connection.exec_batch("DROP TRIGGER refuse"));
    }
    // Once the trigger is dropped, a tick on the same session succeeds, so neither failed request
    // closed it.
    EXPECT_EQ(post(t + "/review-session/" + sid + "/tick", {{"activeMs", 0}}).status, 200u);
}

TEST_F(LibraryApi, ImportSessionsFollowTheFormToTheTrack) {
    const std::string sid = json_of(post("/api/preparation-session"))["id"];
    // A failure report answers only the running count, 1 here.
    EXPECT_EQ(json_of(post("/api/preparation-session/" + sid + "/failure", {{"stage", "target_upload"}})),
              Json({{"failedAttempts", 1}}));
    // The preparation tick refuses activeMs given as text, and accepts 0.
    EXPECT_EQ(post("/api/preparation-session/" + sid + "/tick", {{"activeMs", "250"}}).status, 400u);
    ASSERT_EQ(post("/api/preparation-session/" + sid + "/tick", {{"activeMs", 0}}).status, 200u);

    // Creating a track with the session ties them together. The metrics take status "created", the
    // track id, and the failure count so far.
    const std::string id = create({{"preparationSessionId", sid}});
    const Json metrics = track(id)["preparationMetrics"];
    EXPECT_EQ(metrics["status"], "created");
    EXPECT_EQ(metrics["trackId"], id);
    EXPECT_EQ(metrics["failedAttempts"], 1);

    // A late alignment failure still counts; a second track cannot take the session.
    EXPECT_EQ(json_of(post("/api/preparation-session/" + sid + "/failure", {{"stage", "enqueue_alignment"}})),
              Json({{"failedAttempts", 2}}));
    // A failure reported after creation raises the count to 2, and the review view shows it.
    EXPECT_EQ(json_of(get("/api/tracks/" + id + "/review"))["preparationMetrics"]["failedAttempts"], 2);
    const std::size_t tracks = queue().size();
    // A second track may not take a session already used, and the queue keeps its length.
    EXPECT_EQ(post("/api/tracks", {{"lrc", kLyrics}, {"youtube", kLink}, {"preparationSessionId", sid}}).status,
              400u);
    EXPECT_EQ(queue().size(), tracks);

    const std::string other = json_of(post("/api/preparation-session"))["id"];
    const Json ended = json_of(post("/api/preparation-session/" + other + "/end"));
    // A session ended without a track is "abandoned", with no track id and 0 ms of activity.
    EXPECT_EQ(ended["metrics"]["status"], "abandoned");
    EXPECT_EQ(ended["metrics"]["trackId"], nullptr);
    EXPECT_EQ(ended["metrics"]["activeMs"], 0);
}

TEST(DraftFlag, OnlyTheExactPartCounts) {
    // Only an exact "draft=1" part between "&" separators counts. Case, percent escapes, other
    // values and a leading "?" all fail; empty parts are skipped.
    const std::pair<std::string_view, bool> cases[] = {
        {"draft=1", true},  {"x=2&draft=1", true}, {"draft=1&x", true}, {"", false},
        {"draft=true", false}, {"Draft=1", false}, {"draft=1x", false}, {"draft=%31", false},
        {"?draft=1", false}, {"&&draft=1&&", true},
    };
    for (const auto& [query, expected] : cases) EXPECT_EQ(query_has_draft_flag(query), expected) << query;
}

TEST(AllMarksPresent, NeedsAPresentStateAndANumericTime) {
    // An empty list counts as all present. Each cue needs state "present" and a numeric time, so
    // the text "1" fails.
    EXPECT_TRUE(all_marks_present({}));
    EXPECT_TRUE(all_marks_present({Json{{"state", "present"}, {"time", 1}}, Json{{"state", "present"}, {"time", 2.5}}}));
    EXPECT_FALSE(all_marks_present({Json{{"state", "present"}, {"time", "1"}}}));
    EXPECT_FALSE(all_marks_present({Json{{"state", "absent"}, {"time", 1}}}));
    EXPECT_FALSE(all_marks_present({Json{{"time", 1}}}));
}

TEST_F(LibraryApi, LrcDownloadsCarryTheirNameAndTheOffset) {
    const std::string id = create();
    const std::string t = "/api/tracks/" + id;
    // A save with approve false leaves the track unapproved, so only the draft export can succeed.
    ASSERT_EQ(post("/api/tracks/" + id + "/review", {{"cues", timed_cues(id)}, {"approve", false}}).status, 200u);

    // Other query parts are ignored; only draft=1 matters.
    const Reply draft = get(t + "/lrc?x=2&draft=1");
    ASSERT_EQ(draft.status, 200u) << draft.body;
    EXPECT_EQ(draft.header(http::field::content_disposition), "attachment; filename=\"ra-vo.draft.lrc\"");
    EXPECT_EQ(draft.header(http::field::content_type), "text/plain; charset=utf-8");
    EXPECT_NE(draft.body.find("[00:02.50]Hai"), std::string::npos) << draft.body;

    // The 250 ms offset is added on approved export: the line at 2.50 s is written as [00:02.75].
    ASSERT_EQ(post("/api/settings", {{"offset", 250}}).status, 200u);
    ASSERT_EQ(post(t + "/review", {{"cues", timed_cues(id)}}).status, 200u);
    const Reply approved = get(t + "/lrc");
    ASSERT_EQ(approved.status, 200u) << approved.body;
    EXPECT_EQ(approved.header(http::field::content_disposition), "attachment; filename=\"ra-vo.lrc\"");
    EXPECT_NE(approved.body.find("[00:02.75]Hai"), std::string::npos) << approved.body;

    // Approved with no timed line: an empty file.
    JsonList absent = timed_cues(id, true);
    // Every line is marked absent and reviewed. The approved export is then empty, while a draft
    // refuses lines without times.
    for (auto& cue : absent) {
        cue["state"] = "absent";
        cue["time"] = nullptr;
    }
    change(id, {{"cues", absent}});
    const Reply empty = get(t + "/lrc");
    ASSERT_EQ(empty.status, 200u) << empty.body;
    EXPECT_TRUE(empty.body.empty());
    EXPECT_EQ(get(t + "/lrc?draft=1").status, 400u);
}

TEST_F(LibraryApi, AlignmentExportHasExactlyItsTenKeys) {
    const std::string id = create();
    // A non-empty review value is stored, so the export is checked against data that is not the
    // default.
    change(id, {{"review", {1}}});
    const Reply reply = get("/api/tracks/" + id + "/alignment");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.header(http::field::content_type), "application/json");
    EXPECT_EQ(reply.header(http::field::content_disposition), "attachment; filename=\"ra-vo.alignment.json\"");
    const Json doc = json_of(reply);
    // The export has exactly ten keys.
    EXPECT_EQ(doc.size(), 10u);
    EXPECT_EQ(doc["all_source_rows_retained"], true);
    EXPECT_EQ(doc["format"], "ra-vo-review-v1");
    EXPECT_EQ(doc["approved"], false);
    for (const char* key : {"identity", "proposal", "report", "preparation"}) EXPECT_EQ(doc[key], nullptr) << key;
    EXPECT_EQ(doc["reviewHistory"], Json::array());
    EXPECT_EQ(doc["rows"].size(), 3u);
    EXPECT_EQ(doc["rows"][0]["state"], "pending");
    EXPECT_EQ(doc["title"], "Bài mới");
}

TEST_F(LibraryApi, WorkflowAuditListsEveryTrackAndSession) {
    const auto audit = [&] {
        const Reply reply = get("/api/workflow-audit");
        EXPECT_EQ(reply.status, 200u) << reply.body;
        EXPECT_EQ(reply.header(http::field::content_disposition), "attachment; filename=\"ra-vo.workflow.json\"");
        EXPECT_EQ(reply.header(http::field::content_type), "application/json");
        // The text is what the one JSON writer gives for the same document.
        EXPECT_EQ(canonical_json(json_of(reply)), reply.body);
        // Returns the parsed document after checking the headers and that the body is
        // canonical_json of its own parse.
        return json_of(reply);
    };
    // An abandoned session with no track still appears under preparations.
    const std::string abandoned = json_of(post("/api/preparation-session"))["id"];
    ASSERT_EQ(post("/api/preparation-session/" + abandoned + "/end").status, 200u);
    Json doc = audit();
    EXPECT_EQ(doc["tracks"], Json::array());
    ASSERT_EQ(doc["preparations"].size(), 1u);
    EXPECT_EQ(doc["preparations"][0]["status"], "abandoned");
    EXPECT_EQ(doc["reviews"], Json::array());
    EXPECT_TRUE(doc["exportedAt"].is_number_unsigned());
    for (const char* key : {"failed_and_unfinished_sessions_retained", "no_accuracy_inferred_from_review_activity",
                            "ui_active_time_is_not_total_human_effort"}) {
        EXPECT_EQ(doc[key], true) << key;
    }
    EXPECT_EQ(doc["external_preparation_seconds"], nullptr);
    EXPECT_EQ(doc["format"], "ra-vo-workflow-v1");

    const std::string sid = json_of(post("/api/preparation-session"))["id"];
    const std::string a = create({{"preparationSessionId", sid}});
    const std::string b = create({{"title", "Hai"}});
    // Opens a review session for b, which the audit lists under reviews.
    ASSERT_EQ(post("/api/tracks/" + b + "/review-session").status, 200u);
    ASSERT_EQ(post("/api/preparation-session/" + sid + "/failure", {{"stage", "enqueue_alignment"}}).status, 200u);
    // Stored directly, so the audit shows error and workflowTiming as saved.
    change(b, {{"error", "lỗi"}, {"workflowTiming", {{"outcome", "failed"}}}});
    doc = audit();
    // The tracks appear in creation order, a before b.
    ASSERT_EQ(doc["tracks"].size(), 2u);
    EXPECT_EQ(doc["tracks"][0]["id"], a);
    EXPECT_EQ(doc["tracks"][0]["preparation"]["failedAttempts"], 1);
    // A track with no preparation or review has exactly these nine keys, with "video" as the
    // default alignment mode.
    EXPECT_EQ(doc["tracks"][1], Json({{"alignment", nullptr},
                                      {"alignmentMode", "video"},
                                      {"error", "lỗi"},
                                      {"id", b},
                                      {"preparation", nullptr},
                                      {"review", nullptr},
                                      {"status", "new"},
                                      {"title", "Hai"},
                                      {"workflowTiming", {{"outcome", "failed"}}}}));
    // Both preparation sessions are listed, the abandoned one first.
    EXPECT_EQ(doc["preparations"].size(), 2u);
    EXPECT_EQ(doc["preparations"][1]["id"], sid);
    ASSERT_EQ(doc["reviews"].size(), 1u);
    EXPECT_EQ(doc["reviews"][0]["trackId"], b);
}

}  // namespace
}  // namespace veldra::test
