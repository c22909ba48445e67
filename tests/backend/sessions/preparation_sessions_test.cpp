/*
 * Exercises the preparation-session API against a real store through the SessionStoreTest fixture,
 * mostly checking both the returned JSON and the stored record, which is read back by key. A
 * session is opened, receives heartbeats and numbered failure attempts, and is then closed once as
 * created (tied to a track) or abandoned, which freezes a metrics object. Most tests edit the
 * stored record directly, for example moving lastAt or startedAt back, to control the server-side
 * elapsed time without sleeping. The table-driven test checks each refused call for its exact
 * message and for a byte-identical stored record. The final test checks that store errors come
 * back unchanged.
 */
#include "backend/sessions/preparation_sessions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "session_fixture.hpp"

namespace veldra {
namespace {

using test::error_of;
using test::json;
using test::must;
using test::kBadTime;
using test::kInf;
using test::kNaN;

// kReopen is the message the cases below expect for a missing session on load, tick, failure and
// close, and for a tick on a closed session.
constexpr const char* kReopen = "Phiên nhập bài đã kết thúc. Mở lại bảng thêm bài.";
// kOver is expected when recording a failure on a closed session, whether it was created or
// abandoned.
constexpr const char* kOver = "Phiên nhập bài đã kết thúc.";
constexpr const char* kBadStage = "Bước nhập bài không hợp lệ.";
constexpr const char* kBadOutcome = "Kết quả nhập bài không hợp lệ.";
// kReassign is expected when a closed session is closed again with a different outcome or a
// different track.
constexpr const char* kReassign = "Không thể gán lại phiên nhập bài.";

class PreparationSessionTest : public test::SessionStoreTest {
protected:
    // Builds the storage key by joining the session prefix and the id, so tests can read,
    // overwrite or delete the raw record that the API uses.
    static std::string key(std::string_view id) { return std::string(kPreparationSessionPrefix) + std::string(id); }

    // Opens a session and keeps only its generated id; a null actor is stored as "interactive", as
    // the next tests show.
    std::string open_session(const Json& actor = nullptr) {
        return must(open_preparation_session(db, actor))["id"].get<std::string>();
    }

    // Closes as "created" with a zero closing delta, so no extra active time is credited; the
    // metrics object is returned.
    Json create(const std::string& id, std::string_view track_id) {
        return must(close_preparation_session(db, id, "created", track_id, 0));
    }
};

TEST_F(PreparationSessionTest, OpenStoresAFreshOpenRecord) {
    const std::uint64_t before = now_ms();
    const Json session = must(open_preparation_session(db, "automation"));
    const std::string id = session["id"].get<std::string>();

    // The id has the 36-character UUID text form, and index 14 holds the version digit, so '4'
    // means a version-4 random UUID.
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(id[14], '4');
    // Canonical JSON on both sides makes the check independent of key order; the stored record
    // must equal what the call returned.
    EXPECT_EQ(canonical_json(stored(key(id))), canonical_json(session));
    EXPECT_EQ(session["actor"], "automation");
    EXPECT_EQ(session["status"], "open");
    EXPECT_EQ(session["attempts"], Json::array());
    EXPECT_TRUE(session["trackId"].is_null());
    EXPECT_FALSE(session.contains("metrics"));
    // Whole milliseconds, and no "0.0" for a session nobody worked on yet.
    EXPECT_TRUE(session["startedAt"].is_number_integer());
    EXPECT_GE(session["startedAt"].get<std::uint64_t>(), before);
    EXPECT_EQ(session["lastAt"], session["startedAt"]);
    // Canonical text "0" rules out a floating-point zero being written as activeMs on a new
    // session.
    EXPECT_EQ(canonical_json(session["activeMs"]), "0");

    // A second open must produce a new id rather than reuse the first session.
    EXPECT_NE(open_session(), id);
}

TEST_F(PreparationSessionTest, OnlyTheExactAutomationTextMarksAnAutomation) {
    // The actor must be exactly the JSON string "automation": a different case, a leading space,
    // an object wrapping it, a boolean and null all fall back to "interactive".
    for (const char* actor : {R"("Automation")", R"(" automation")", R"({"actor":"automation"})", "true", "null"}) {
        EXPECT_EQ(must(open_preparation_session(db, json(actor)))["actor"], "interactive") << actor;
    }
}

TEST_F(PreparationSessionTest, HeartbeatCreditsAtMostTheServerTimeSinceTheLastOne) {
    const std::string id = open_session();
    // Moving lastAt back 2000 ms means about 2 s of server time has passed, so the reported 15000
    // ms is cut to roughly 2000–3000 ms.
    rewind_last_at(key(id), 2000);
    const std::uint64_t before = now_ms();
    Json session = must(preparation_session_tick(db, id, json(R"({"activeMs":15000})")));
    const double first = session["activeMs"].get<double>();
    EXPECT_GE(first, 2000);
    EXPECT_LT(first, 3000);
    EXPECT_GE(session["lastAt"].get<std::uint64_t>(), before);
    EXPECT_EQ(canonical_json(stored(key(id))), canonical_json(session));

    // Right after: next to nothing has passed on the server.
    session = must(preparation_session_tick(db, id, json(R"({"activeMs":15000})")));
    // A tick right after the previous one finds almost no server time since lastAt, so well under
    // 1000 ms is added although 15000 was reported.
    EXPECT_LT(session["activeMs"].get<double>() - first, 1000);

    // Plenty of server time: the reported amount is credited as is.
    rewind_last_at(key(id), 10000);
    const double before_small = session["activeMs"].get<double>();
    // After 10000 ms of server time, a report of 250.5 ms is below the cap, so exactly 250.5 is
    // added and fractions are kept.
    session = must(preparation_session_tick(db, id, json(R"({"activeMs":250.5})")));
    EXPECT_DOUBLE_EQ(session["activeMs"].get<double>(), before_small + 250.5);
}

TEST_F(PreparationSessionTest, FailuresAreNumberedInOrder) {
    const std::string id = open_session();
    // Each failure is appended with number = position + 1, outcome "failed" and an integer "at"
    // time; no metrics exist while the session is open.
    must(record_preparation_failure(db, id, "target_upload"));
    const std::uint64_t before = now_ms();
    const Json session = must(record_preparation_failure(db, id, "reference_upload"));

    const Json& attempts = session["attempts"];
    ASSERT_EQ(attempts.size(), 2u);
    EXPECT_EQ(attempts[0]["number"], 1);
    EXPECT_EQ(attempts[0]["stage"], "target_upload");
    EXPECT_EQ(attempts[1]["number"], 2);
    EXPECT_EQ(attempts[1]["stage"], "reference_upload");
    EXPECT_EQ(attempts[1]["outcome"], "failed");
    EXPECT_TRUE(attempts[1]["at"].is_number_integer());
    EXPECT_GE(attempts[1]["at"].get<std::uint64_t>(), before);
    EXPECT_FALSE(session.contains("metrics"));
    EXPECT_EQ(canonical_json(stored(key(id))), canonical_json(session));
}

TEST_F(PreparationSessionTest, CreatedCloseCreditsTheLastHeartbeatAndStoresTheMetrics) {
    const std::string id = open_session("automation");
    must(record_preparation_failure(db, id, "create_track"));
    // lastAt is set 5 s back and startedAt 60 s back, so the closing delta of 1200 ms fits under
    // the cap and wallMs comes out at about 60000 ms.
    rewind_last_at(key(id), 5000);
    Json record = stored(key(id));
    record["startedAt"] = now_ms() - 60000;
    must_save(key(id), record);

    const std::uint64_t before = now_ms();
    const Json metrics = must(close_preparation_session(db, id, "created", "track-1", 1200));

    EXPECT_EQ(metrics["sessionId"], id);
    EXPECT_EQ(metrics["actor"], "automation");
    EXPECT_EQ(metrics["status"], "created");
    EXPECT_EQ(metrics["trackId"], "track-1");
    EXPECT_DOUBLE_EQ(metrics["activeMs"].get<double>(), 1200);
    EXPECT_TRUE(metrics["wallMs"].is_number_integer());
    EXPECT_GE(metrics["wallMs"].get<std::uint64_t>(), 60000u);
    EXPECT_LT(metrics["wallMs"].get<std::uint64_t>(), 70000u);
    EXPECT_EQ(metrics["failedAttempts"], 1);
    EXPECT_TRUE(metrics["completedAt"].is_number_integer());
    EXPECT_GE(metrics["completedAt"].get<std::uint64_t>(), before);
    EXPECT_EQ(metrics["timingMethod"],
              "Visible focused import form with recent interaction; busy upload/processing excluded; credit capped by "
              "server elapsed time");
    EXPECT_TRUE(metrics.contains("externalPreparationSeconds") && metrics["externalPreparationSeconds"].is_null());
    EXPECT_TRUE(metrics.contains("totalHumanPreparationSeconds") && metrics["totalHumanPreparationSeconds"].is_null());
    // Eleven keys are checked above, so this size check rules out any extra field in the metrics.
    EXPECT_EQ(metrics.size(), 11u);

    const Json session = stored(key(id));
    EXPECT_EQ(session["status"], "created");
    EXPECT_EQ(session["trackId"], "track-1");
    EXPECT_EQ(canonical_json(session["metrics"]), canonical_json(metrics));
    // The session's own activeMs is updated to the credited total, so it matches the frozen
    // metrics.
    EXPECT_EQ(session["activeMs"], metrics["activeMs"]);
}

TEST_F(PreparationSessionTest, AbandonedCloseWithoutActiveTimeCreditsNothing) {
    const std::string id = open_session();
    rewind_last_at(key(id), 5000);
    // A zero closing delta credits nothing even though 5 s of server time has passed: the cap only
    // limits the amount reported, it never adds to it.
    const Json metrics = must(close_preparation_session(db, id, "abandoned", std::nullopt, 0));
    EXPECT_EQ(metrics["status"], "abandoned");
    EXPECT_TRUE(metrics.contains("trackId") && metrics["trackId"].is_null());
    EXPECT_EQ(metrics["activeMs"].get<double>(), 0);
    EXPECT_EQ(stored(key(id))["status"], "abandoned");
}

TEST_F(PreparationSessionTest, ClosingAgainWithTheSameResultReturnsTheStoredMetrics) {
    const std::string created = open_session();
    const Json metrics = create(created, "track-1");
    const std::string text = *stored_text(key(created));
    // A second identical close must return the stored metrics, and the next check requires the
    // record text to be byte-for-byte unchanged.
    EXPECT_EQ(canonical_json(create(created, "track-1")), canonical_json(metrics));
    EXPECT_EQ(*stored_text(key(created)), text);

    const std::string abandoned = open_session();
    const Json gone = must(close_preparation_session(db, abandoned, "abandoned", std::nullopt, 0));
    // The closing delta is not credited again on a repeated close.
    EXPECT_EQ(canonical_json(must(close_preparation_session(db, abandoned, "abandoned", std::nullopt, 9000))),
              canonical_json(gone));

    // A closed record without metrics (written by hand) answers null.
    Json bare = stored(key(abandoned));
    bare.erase("metrics");
    must_save(key(abandoned), bare);
    // With status already closed and no metrics key, a repeated matching close returns null
    // instead of building new metrics.
    EXPECT_TRUE(must(close_preparation_session(db, abandoned, "abandoned", std::nullopt, 0)).is_null());
}

TEST_F(PreparationSessionTest, AlignmentFailureAfterCreationRaisesTheStoredCount) {
    const std::string id = open_session();
    must(record_preparation_failure(db, id, "target_upload"));
    const Json at_creation = create(id, "track-1");
    ASSERT_EQ(at_creation["failedAttempts"], 1);

    // enqueue_alignment may still be recorded after creation (unlike target_upload), and it raises
    // failedAttempts inside the stored metrics.
    const Json session = must(record_preparation_failure(db, id, "enqueue_alignment"));
    EXPECT_EQ(session["attempts"].size(), 2u);
    EXPECT_EQ(session["attempts"][1]["number"], 2);
    EXPECT_EQ(session["metrics"]["failedAttempts"], 2);
    EXPECT_EQ(stored(key(id))["metrics"]["failedAttempts"], 2);

    // The track keeps the copy made at creation; the shown metrics are the session's.
    const Json track = {{"id", "track-1"}, {"preparationMetrics", at_creation}};
    // The track's copy still says 1, but its sessionId points to a session whose metrics say 2,
    // and the session's value wins.
    EXPECT_EQ(must(preparation_metrics(db, track))["failedAttempts"], 2);
}

TEST_F(PreparationSessionTest, MetricsFallBackToTheTracksCopy) {
    const std::string id = open_session();
    const Json copy = create(id, "track-1");
    const Json track = {{"id", "track-1"}, {"preparationMetrics", copy}};

    // Deleting the session record makes preparation_metrics return the track's copy unchanged.
    remove_record(key(id));
    EXPECT_EQ(canonical_json(must(preparation_metrics(db, track))), canonical_json(copy));

    // A session record that has no metrics yet does not hide the copy either.
    const std::string open = open_session();
    Json pointing = copy;
    pointing["sessionId"] = open;
    // The copy is changed to point at an open session that has no metrics, and the copy must still
    // be returned.
    EXPECT_EQ(canonical_json(must(preparation_metrics(db, {{"preparationMetrics", pointing}}))),
              canonical_json(pointing));

    const Json no_session = json(R"({"preparationMetrics":{"activeMs":5,"sessionId":""}})");
    // An empty sessionId is not looked up; the copy is returned as is, and a track without
    // preparationMetrics gives null.
    EXPECT_EQ(must(preparation_metrics(db, no_session)), no_session["preparationMetrics"]);
    EXPECT_TRUE(must(preparation_metrics(db, json(R"({"id":"t"})"))).is_null());
}

// Track creation closes the session inside its transaction, so a refused
// close leaves no track behind.
TEST_F(PreparationSessionTest, ASecondTrackCannotTakeAnUsedSession) {
    const std::string id = open_session();
    // The closer closes the session inside the track insert, and a closer error makes
    // insert_track_in_transaction fail.
    const ClosePreparationSession closer = [](Database& store, std::string_view session, std::string_view track) {
        return close_preparation_session(store, session, "created", track, 0);
    };
    const Json body = {{"preparationSessionId", id}};

    Json first = {{"id", "track-1"}, {"title", "Một"}};
    ASSERT_OK(insert_track_in_transaction(db, body, first, "track-1", closer));
    EXPECT_EQ(first["preparationMetrics"]["trackId"], "track-1");
    EXPECT_EQ(must(get_track(db, "track-1"))->at("preparationMetrics"), first["preparationMetrics"]);

    Json retry = {{"id", "track-1"}, {"title", "Một"}};
    // Inserting the same track again with the same session is accepted, because the repeated close
    // returns the same metrics.
    ASSERT_OK(insert_track_in_transaction(db, body, retry, "track-1", closer));
    EXPECT_EQ(retry["preparationMetrics"], first["preparationMetrics"]);

    Json second = {{"id", "track-2"}, {"title", "Hai"}};
    auto refused = insert_track_in_transaction(db, body, second, "track-2", closer);
    EXPECT_EQ(error_of(refused), kReassign);
    // The refused close means no track-2 record exists and the caller's body was not given
    // preparationMetrics.
    EXPECT_FALSE(must(get_track(db, "track-2")).has_value());
    EXPECT_FALSE(second.contains("preparationMetrics"));
}

// Missing means the fixed id below is used without ever opening a session.
enum class State { Open, Created, Abandoned, Missing };

struct FailureCase {
    const char* name;
    State state;
    // Receives the store and the prepared session id, and returns the result whose error message
    // is compared.
    std::function<Result<Json>(Database&, const std::string&)> call;
    const char* message;
};

Result<Json> tick(Database& db, const std::string& id, const char* body) {
    return preparation_session_tick(db, id, test::json(body));
}

// Wraps the close call with a default closing delta of 0, so cases only pass a delta when testing
// its range.
Result<Json> close(Database& db, const std::string& id, const char* outcome, std::optional<std::string_view> track,
                   double delta = 0) {
    return close_preparation_session(db, id, outcome, track, delta);
}

TEST_F(PreparationSessionTest, FailuresGiveTheirMessageAndSaveNothing) {
    using D = Database;
    using S = const std::string;
    // The limits come from these cases together with the earlier tests: 15000 ms is accepted but
    // 15000.5 and 15001 are refused, and negative, NaN, infinite, missing or string activeMs
    // values are refused with kBadTime.
    const FailureCase cases[] = {
        {"tick missing", State::Missing, [](D& db, S& id) { return tick(db, id, R"({"activeMs":10})"); }, kReopen},
        {"tick after abandon", State::Abandoned, [](D& db, S& id) { return tick(db, id, R"({"activeMs":10})"); },
         kReopen},
        {"tick after create", State::Created, [](D& db, S& id) { return tick(db, id, R"({"activeMs":10})"); },
         kReopen},
        {"load open missing", State::Missing, [](D& db, S& id) { return load_preparation_session(db, id, false); },
         kReopen},
        {"numeric text", State::Open, [](D& db, S& id) { return tick(db, id, R"({"activeMs":"250"})"); }, kBadTime},
        {"no active time", State::Open, [](D& db, S& id) { return tick(db, id, R"({})"); }, kBadTime},
        {"body not an object", State::Open, [](D& db, S& id) { return tick(db, id, "[250]"); }, kBadTime},
        {"null active time", State::Open, [](D& db, S& id) { return tick(db, id, R"({"activeMs":null})"); }, kBadTime},
        {"negative", State::Open, [](D& db, S& id) { return tick(db, id, R"({"activeMs":-1})"); }, kBadTime},
        {"above 15 s", State::Open, [](D& db, S& id) { return tick(db, id, R"({"activeMs":15000.5})"); }, kBadTime},
        {"unknown stage", State::Open, [](D& db, S& id) { return record_preparation_failure(db, id, "upload"); },
         kBadStage},
        {"unknown stage on missing", State::Missing,
         [](D& db, S& id) { return record_preparation_failure(db, id, ""); }, kBadStage},
        {"failure on missing", State::Missing,
         [](D& db, S& id) { return record_preparation_failure(db, id, "create_track"); }, kReopen},
        {"upload after create", State::Created,
         [](D& db, S& id) { return record_preparation_failure(db, id, "target_upload"); }, kOver},
        {"queueing after abandon", State::Abandoned,
         [](D& db, S& id) { return record_preparation_failure(db, id, "enqueue_alignment"); }, kOver},
        {"created without track", State::Open, [](D& db, S& id) { return close(db, id, "created", std::nullopt); },
         kBadOutcome},
        {"abandoned with track", State::Open, [](D& db, S& id) { return close(db, id, "abandoned", "track-1"); },
         kBadOutcome},
        {"other outcome", State::Open, [](D& db, S& id) { return close(db, id, "done", std::nullopt); }, kBadOutcome},
        {"close missing", State::Missing, [](D& db, S& id) { return close(db, id, "abandoned", std::nullopt); },
         kReopen},
        {"second track", State::Created, [](D& db, S& id) { return close(db, id, "created", "track-2"); }, kReassign},
        {"abandon after create", State::Created,
         [](D& db, S& id) { return close(db, id, "abandoned", std::nullopt); }, kReassign},
        {"create after abandon", State::Abandoned, [](D& db, S& id) { return close(db, id, "created", "track-1"); },
         kReassign},
        {"closing delta too big", State::Open,
         [](D& db, S& id) { return close(db, id, "abandoned", std::nullopt, 15001); }, kBadTime},
        {"closing delta negative", State::Open,
         [](D& db, S& id) { return close(db, id, "created", "track-1", -0.5); }, kBadTime},
        {"closing delta NaN", State::Open, [](D& db, S& id) { return close(db, id, "created", "track-1", kNaN); },
         kBadTime},
        {"closing delta infinite", State::Open,
         [](D& db, S& id) { return close(db, id, "abandoned", std::nullopt, kInf); }, kBadTime},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fixed well-formed id that no case opens, so Missing cases reach the "not found" path
        // and not an id-format check.
        std::string id = "0b9e7c1a-5d3f-4e2b-9a61-7f0c2d8e4b13";
        if (c.state != State::Missing) id = open_session();
        if (c.state == State::Created) create(id, "track-1");
        // Setup uses the same API as the cases, so Created and Abandoned are real closed sessions
        // and not hand-written records.
        if (c.state == State::Abandoned) must(close(db, id, "abandoned", std::nullopt));
        // A missing record gives an empty optional here, and the check after the call then also
        // proves that no record was created.
        const auto before = stored_text(key(id));

        EXPECT_EQ(error_of(c.call(db, id)), c.message);
        // Each refused call must leave the stored text exactly as before, including for missing
        // sessions.
        EXPECT_EQ(stored_text(key(id)), before);
    }
}

TEST_F(PreparationSessionTest, StoreFailuresPassThroughUnchanged) {
    const std::string id = open_session();
    const Json track = {{"preparationMetrics", {{"sessionId", id}}}};
    // After the store is broken, a direct read provides the expected error text, and each API call
    // must return that same message.
    break_audit_table();
    const std::string store_error = get_audit_record(db, key(id)).error().message;
    ASSERT_FALSE(store_error.empty());

    EXPECT_EQ(error_of(open_preparation_session(db, nullptr)), store_error);
    EXPECT_EQ(error_of(load_preparation_session(db, id, true)), store_error);
    EXPECT_EQ(error_of(preparation_session_tick(db, id, json(R"({"activeMs":1})"))), store_error);
    EXPECT_EQ(error_of(record_preparation_failure(db, id, "create_track")), store_error);
    EXPECT_EQ(error_of(close_preparation_session(db, id, "abandoned", std::nullopt, 0)), store_error);
    // preparation_metrics reaches the store because the track copy names a sessionId, so the
    // lookup error is passed through instead of the copy being returned.
    EXPECT_EQ(error_of(preparation_metrics(db, track)), store_error);
}

}  // namespace
}  // namespace veldra
