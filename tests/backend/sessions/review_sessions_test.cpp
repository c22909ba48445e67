/*
 * Exercises the review session lifecycle against a real library store. A session is opened from a
 * track, fed heartbeats that credit active time and record listened rows, and closed once with
 * metrics. Those metrics compare the final cues with the baseline taken at opening and with any
 * machine proposal. Each session is kept as an audit record under a prefixed key, so tests read,
 * rewind or overwrite that record through the fixture to set up a state. Every refusal is checked
 * to leave the record's stored text exactly as it was.
 */
#include "backend/sessions/review_sessions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "backend/contracts/cues.hpp"
#include "session_fixture.hpp"

namespace veldra {
namespace {

using test::error_of;
using test::json;
using test::must;
using test::kBadTime;
using test::kInf;
using test::kNaN;

// Returned by load, tick and close when the session is closed or gone, belongs to another track,
// or its track's revisions have moved on; compared as exact text.
constexpr const char* kExpired = "Phiên duyệt đã hết hạn. Mở lại bảng mốc.";
// Returned when a heartbeat names a listened row that is not among the session's cues.
constexpr const char* kBadRow = "Dòng nghe không hợp lệ.";
// Returned by close when the final cues or the proposal no longer line up with the baseline.
constexpr const char* kMisaligned = "Bản duyệt không còn cùng phiên căn.";

// Three cues, the last with no time, at alignment revision 2 and review revision 1. The fixture's
// track member starts from this, and tests edit copies of it so that sessions stop matching.
Json base_track() {
    return json(R"({
        "id": "track-1",
        "alignmentRevision": 2,
        "reviewRevision": 1,
        "cues": [
            {"id": "r1", "text": "Một", "time": 1.0},
            {"id": "r2", "text": "Hai", "time": 2.5},
            {"id": "r3", "text": "Ba"}
        ]
    })");
}

class ReviewSessionTest : public test::SessionStoreTest {
protected:
    // Sessions are stored as audit records whose id is the session prefix followed by the session
    // id, so this gives the id the fixture helpers read and write.
    static std::string key(std::string_view id) { return std::string(kReviewSessionPrefix) + std::string(id); }

    // Opens with a null actor, which the close test shows is recorded as interactive, and keeps
    // only the new session's id.
    std::string open_session(const Json& on_track) {
        return must(open_review_session(db, on_track, nullptr))["id"].get<std::string>();
    }

    // Heartbeats are always checked against the fixture's track member, so a test that edits track
    // must do so before ticking.
    Result<Json> tick(const std::string& id, std::string_view body) {
        return review_session_tick(db, track, id, json(body));
    }

    Json track = base_track();
};

// Only the bare string automation counts: a capitalised or padded string, an object carrying it, a
// boolean or null do not.
TEST(ActorValue, OnlyTheExactTextIsAnAutomation) {
    EXPECT_TRUE(is_automation_value("automation"));
    for (const char* other : {R"("Automation")", R"("automation ")", R"({"actor":"automation"})", "true", "null"}) {
        EXPECT_FALSE(is_automation_value(json(other))) << other;
    }
}

TEST(CreditActiveTime, AcceptsOnlyFiniteAmountsUpTo15Seconds) {
    struct Case {
        double delta;
        bool accepted;
    };
    // The bound is inclusive: 0 and 15000 are taken and 15000.5 is refused, as is any negative or
    // non-finite amount.
    const Case cases[] = {{0, true},      {15000, true}, {15000.5, false}, {-0.001, false},
                          {-15000, false}, {kNaN, false}, {kInf, false},    {-kInf, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delta);
        // With lastAt a minute back, the server-clock cap is above 15000, so an accepted amount is
        // credited whole, e.g. 100 + 15000 = 15100.
        Json session = {{"activeMs", 100}, {"lastAt", now_ms() - 60000}};
        const Json before = session;
        auto credited = credit_active_time(session, c.delta);
        if (c.accepted) {
            EXPECT_OK(credited);
            EXPECT_DOUBLE_EQ(session["activeMs"].get<double>(), 100 + c.delta);
        } else {
            EXPECT_EQ(error_of(credited), kBadTime);
            // A refused amount must leave both activeMs and lastAt as they were.
            EXPECT_EQ(session, before);
        }
    }
}

TEST(CreditActiveTime, ALastHeartbeatInTheFutureCreditsNothing) {
    // The server clock went back since the last heartbeat.
    Json session = {{"activeMs", 100}, {"lastAt", now_ms() + 60000}};
    const std::uint64_t before = now_ms();
    // With lastAt a minute ahead, 5000 is in range yet nothing is credited. lastAt is pulled back
    // to the current clock, so the next heartbeat measures from now.
    ASSERT_OK(credit_active_time(session, 5000));
    EXPECT_EQ(session["activeMs"].get<double>(), 100);
    EXPECT_GE(session["lastAt"].get<std::uint64_t>(), before);
    EXPECT_LT(session["lastAt"].get<std::uint64_t>(), before + 60000);
}

TEST_F(ReviewSessionTest, OpenRecordsTheTracksStateAtOpening) {
    // Given as text, to show that the stored revision is the number it reads as.
    track["alignmentRevision"] = "3";
    const std::uint64_t before = now_ms();
    const Json session = must(open_review_session(db, track, "automation"));
    const std::string id = session["id"].get<std::string>();

    // The returned session is exactly what was stored under its key.
    EXPECT_EQ(canonical_json(stored(key(id))), canonical_json(session));
    EXPECT_EQ(id.size(), 36u);
    EXPECT_EQ(session["trackId"], "track-1");
    // Revisions are kept as the numbers they read as.
    EXPECT_EQ(canonical_json(session["revision"]), "3.0");
    EXPECT_EQ(canonical_json(session["reviewRevision"]), "1.0");
    EXPECT_EQ(session["actor"], "automation");
    // startedAt is an integer millisecond stamp and lastAt starts equal to it, so the first
    // heartbeat can credit at most the time since opening.
    EXPECT_TRUE(session["startedAt"].is_number_integer());
    EXPECT_GE(session["startedAt"].get<std::uint64_t>(), before);
    EXPECT_EQ(session["lastAt"], session["startedAt"]);
    EXPECT_EQ(canonical_json(session["activeMs"]), "0");
    // The baseline is the normalised cues at opening; a cue with no time, like r3, comes out with
    // state pending.
    EXPECT_EQ(Json(normalise_cues(track)), session["baseline"]);
    EXPECT_EQ(session["baseline"][2]["state"], "pending");
    EXPECT_EQ(session["listenedRowIds"], Json::array());
    EXPECT_EQ(session["closed"], false);

    // Text that reads as the same number still matches the track.
    track["alignmentRevision"] = 3;
    EXPECT_OK(load_review_session(db, track, id));

    // A track with only an id still opens: its revision reads as 0.0 and its baseline is empty.
    // Any actor other than automation is stored as interactive.
    Json bare = {{"id", "t"}};
    const Json on_bare = must(open_review_session(db, bare, "someone"));
    EXPECT_EQ(on_bare["actor"], "interactive");
    EXPECT_EQ(canonical_json(on_bare["revision"]), "0.0");
    EXPECT_EQ(on_bare["baseline"], Json::array());
}

TEST_F(ReviewSessionTest, HeartbeatsAreCappedByTheServerClock) {
    const std::string id = open_session(track);
    // Right after opening only the time since opening counts.
    Json session = must(tick(id, R"({"activeMs":15000})"));
    const double first = session["activeMs"].get<double>();
    // Asking for 15000 right after opening credits only the few milliseconds that have passed.
    EXPECT_LT(first, 1000);

    // With lastAt two seconds back, the same request credits between 2000 and 3000 ms: the server
    // elapsed time, not the 15000 asked for.
    rewind_last_at(key(id), 2000);
    const std::uint64_t before = now_ms();
    session = must(tick(id, R"({"activeMs":15000})"));
    const double second = session["activeMs"].get<double>() - first;
    EXPECT_GE(second, 2000);
    EXPECT_LT(second, 3000);
    EXPECT_GE(session["lastAt"].get<std::uint64_t>(), before);
    EXPECT_EQ(canonical_json(stored(key(id))), canonical_json(session));
}

TEST_F(ReviewSessionTest, HeartbeatActiveTimeMayBeNumericText) {
    struct Case {
        const char* body;
        double credited;  // NaN: refused
    };
    // Numeric text is parsed like a number, so "2.5e2" credits 250, and the 15000 bound holds for
    // text too. A missing field, null, a boolean, an array, non-numeric text or a body that is not
    // an object is refused.
    const Case cases[] = {
        {R"({"activeMs":250})", 250},           {R"({"activeMs":"250"})", 250},
        {R"({"activeMs":"2.5e2"})", 250},       {R"({"activeMs":15000})", 15000},
        {R"({"activeMs":15000.5})", kNaN},      {R"({"activeMs":"15000.5"})", kNaN},
        {R"({"activeMs":-1})", kNaN},           {R"({})", kNaN},
        {R"({"activeMs":null})", kNaN},         {R"({"activeMs":true})", kNaN},
        {R"({"activeMs":"abc"})", kNaN},        {R"({"activeMs":""})", kNaN},
        {R"({"activeMs":"nan"})", kNaN},        {R"({"activeMs":"inf"})", kNaN},
        {R"({"activeMs":[250]})", kNaN},        {R"("250")", kNaN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const std::string id = open_session(track);
        // Rewinding a minute lifts the clock cap above 15000, so each accepted amount is credited
        // in full. Each case opens its own session, so every refusal starts from a fresh record.
        rewind_last_at(key(id), 60000);
        const auto before = stored_text(key(id));
        auto session = tick(id, c.body);
        if (std::isnan(c.credited)) {
            EXPECT_EQ(error_of(session), kBadTime);
            EXPECT_EQ(stored_text(key(id)), before);
        } else {
            ASSERT_OK(session);
            EXPECT_DOUBLE_EQ((*session)["activeMs"].get<double>(), c.credited);
        }
    }
}

TEST_F(ReviewSessionTest, ListenedRowsAreListedOnceInFirstReportOrder) {
    const std::string id = open_session(track);
    must(tick(id, R"({"activeMs":0,"listenedRowId":"r2"})"));
    must(tick(id, R"({"activeMs":0,"listenedRowId":"r1"})"));
    // A repeat report of r2 is ignored, so r2 stays first.
    must(tick(id, R"({"activeMs":0,"listenedRowId":"r2"})"));
    // Empty or non-text ids are not reports.
    must(tick(id, R"({"activeMs":0,"listenedRowId":""})"));
    must(tick(id, R"({"activeMs":0,"listenedRowId":7})"));
    // r2 then r1: each row once, in the order first reported; the empty and numeric ids left no
    // trace.
    EXPECT_EQ(stored(key(id))["listenedRowIds"], json(R"(["r2","r1"])"));
}

TEST_F(ReviewSessionTest, AnUnknownListenedRowRefusesTheWholeHeartbeat) {
    const std::string id = open_session(track);
    // Time is there to credit, so an unchanged record shows that the 1000 ms was not credited
    // either when the row was refused.
    rewind_last_at(key(id), 5000);
    const auto before = stored_text(key(id));
    EXPECT_EQ(error_of(tick(id, R"({"activeMs":1000,"listenedRowId":"r9"})")), kBadRow);
    EXPECT_EQ(stored_text(key(id)), before);
}

TEST_F(ReviewSessionTest, CloseMeasuresTheFinalCuesAgainstBaselineAndProposal) {
    // The baseline has r1 at 1.0, r2 at 2.5 and r3 pending; the proposal moves r1 to 0.5.
    track["proposalCues"] = json(R"([
        {"id": "r1", "text": "Một", "time": 0.5, "state": "present"},
        {"id": "r2", "text": "Hai", "time": 2.5, "state": "present"},
        {"id": "r3", "text": "Ba", "state": "pending"}
    ])");
    const std::string id = open_session(track);
    must(tick(id, R"({"activeMs":0,"listenedRowId":"r1"})"));
    Json record = stored(key(id));
    // startedAt half a minute back and a fractional activeMs are written straight into the record,
    // so the wall and active times in the metrics can be checked.
    record["startedAt"] = now_ms() - 30000;
    record["activeMs"] = 1234.5;
    must_save(key(id), record);

    // Final cues: r1 moved from 1.0 to 2.0, r3 timed at 3.0 and made present, and r2 untouched.
    JsonList final_cues = normalise_cues(track);
    final_cues[0]["time"] = 2.0;
    final_cues[2]["time"] = 3.0;
    final_cues[2]["state"] = "present";
    const std::uint64_t before = now_ms();
    const Json metrics = must(close_review_session(db, track, id, final_cues, true));

    // Against the baseline only r1 and r3 changed. r1's one-second move is the single timestamp
    // edit, and it is over 800 ms. r3 going from pending to present is the one resolved row.
    EXPECT_EQ(metrics["changedRowIds"], json(R"(["r1","r3"])"));
    EXPECT_EQ(metrics["timestampEdits"], 1);
    EXPECT_EQ(metrics["timestampEditsOver800ms"], 1);
    EXPECT_EQ(metrics["resolved"], 1);
    EXPECT_EQ(metrics["sessionId"], id);
    EXPECT_EQ(metrics["actor"], "interactive");
    // activeMs is carried over from the record as it was, fraction included.
    EXPECT_EQ(canonical_json(metrics["activeMs"]), "1234.5");
    EXPECT_TRUE(metrics["wallMs"].is_number_integer());
    // wallMs is the integer time from startedAt to closing, so at least the 30 s set above.
    EXPECT_GE(metrics["wallMs"].get<std::uint64_t>(), 30000u);
    EXPECT_LT(metrics["wallMs"].get<std::uint64_t>(), 40000u);
    EXPECT_EQ(metrics["listenedRows"], 1);
    // approved echoes the last argument given to close.
    EXPECT_EQ(metrics["approved"], true);
    EXPECT_GE(metrics["completedAt"].get<std::uint64_t>(), before);
    EXPECT_EQ(metrics["timingMethod"],
              "Visible focused review, recent interaction or audio playback; heartbeat capped by server elapsed time");
    // The proposal comparison uses the same measures with the proposal in place of the baseline:
    // r1 moves from 0.5 to 2.0, 1500 ms, so it is also over 800 ms. It carries no session fields.
    const Json& machine = metrics["machineProposalComparison"];
    EXPECT_EQ(machine["changedRowIds"], json(R"(["r1","r3"])"));
    EXPECT_EQ(machine["timestampEditsOver800ms"], 1);
    EXPECT_FALSE(machine.contains("sessionId"));

    const Json session = stored(key(id));
    // Close stores the metrics in the record and marks it closed.
    EXPECT_EQ(session["closed"], true);
    EXPECT_EQ(canonical_json(session["metrics"]), canonical_json(metrics));

    // Closing is once only.
    const std::string text = *stored_text(key(id));
    EXPECT_EQ(error_of(close_review_session(db, track, id, final_cues, true)), kExpired);
    EXPECT_EQ(*stored_text(key(id)), text);
}

TEST_F(ReviewSessionTest, CloseWithoutProposalGivesNullMachineComparison) {
    const std::string id = open_session(track);
    const Json metrics = must(close_review_session(db, track, id, normalise_cues(track), false));
    // With no proposalCues the key is still present, holding null.
    EXPECT_TRUE(metrics.contains("machineProposalComparison"));
    EXPECT_TRUE(metrics["machineProposalComparison"].is_null());
    EXPECT_EQ(metrics["changedRows"], 0);
    EXPECT_EQ(metrics["listenedRows"], 0);
    EXPECT_EQ(metrics["approved"], false);
    // Closing at once with unchanged cues gives zero changed and listened rows and integer zero
    // active time.
    EXPECT_EQ(canonical_json(metrics["activeMs"]), "0");
}

TEST_F(ReviewSessionTest, CuesThatNoLongerLineUpCloseNothing) {
    JsonList renamed = normalise_cues(track);
    renamed[1]["text"] = "Khác";
    JsonList longer = normalise_cues(track);
    longer.push_back({{"id", "r4"}, {"text", "Bốn"}});

    struct Case {
        const char* name;
        Json proposal;
        JsonList final_cues;
    };
    // A changed text, an extra row, or a proposal with fewer rows than the cues each refuses the
    // close.
    const Case cases[] = {
        {"text changed", nullptr, renamed},
        {"row added", nullptr, longer},
        {"proposal too short", json(R"([{"id":"r1","text":"Một","time":1.0}])"), normalise_cues(track)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json on_track = track;
        // Only the proposal case adds proposalCues, and the session is opened from the same track
        // the close is checked against.
        if (!c.proposal.is_null()) on_track["proposalCues"] = c.proposal;
        const std::string id = open_session(on_track);
        const auto before = stored_text(key(id));
        EXPECT_EQ(error_of(close_review_session(db, on_track, id, c.final_cues, true)), kMisaligned);
        EXPECT_EQ(stored_text(key(id)), before);
    }
}

// A saved review or a new alignment moves a revision on; every session opened
// before it stops working, as does one of another track or one that is gone.
TEST_F(ReviewSessionTest, SessionsOfAnotherTrackStateHaveExpired) {
    struct Case {
        const char* name;
        std::function<void(Json& track, Json& record)> change;
    };
    // Each change applies to a later copy of the track or to the stored record. Dropping the
    // alignment revision makes it read as 0 against the stored 2, and a record that is not an
    // object counts as gone.
    const Case cases[] = {
        {"review saved", [](Json& t, Json&) { t["reviewRevision"] = 2; }},
        {"new alignment", [](Json& t, Json&) { t["alignmentRevision"] = 3; }},
        {"revision dropped", [](Json& t, Json&) { t.erase("alignmentRevision"); }},
        {"other track", [](Json& t, Json&) { t["id"] = "track-2"; }},
        {"closed", [](Json&, Json& r) { r["closed"] = true; }},
        {"not an object", [](Json&, Json& r) { r = json(R"(["track-1"])"); }},
    };
    using Operation = std::function<Result<Json>(Database&, const Json&, const std::string&)>;
    const Operation operations[] = {
        [](Database& db, const Json& t, const std::string& id) { return load_review_session(db, t, id); },
        [](Database& db, const Json& t, const std::string& id) {
            return review_session_tick(db, t, id, json(R"({"activeMs":10,"listenedRowId":"r1"})"));
        },
        [](Database& db, const Json& t, const std::string& id) {
            return close_review_session(db, t, id, normalise_cues(t), true);
        },
    };
    for (const auto& c : cases) {
        // Every change is tried against load, tick and close, each on a fresh session.
        for (std::size_t op = 0; op < std::size(operations); ++op) {
            SCOPED_TRACE(std::string(c.name) + " / operation " + std::to_string(op));
            const std::string id = open_session(track);
            Json later = track;
            Json record = stored(key(id));
            c.change(later, record);
            // The record is saved back even when only the track changed, so before holds the text
            // that the refused call must not alter.
            must_save(key(id), record);
            const auto before = stored_text(key(id));
            EXPECT_EQ(error_of(operations[op](db, later, id)), kExpired);
            EXPECT_EQ(stored_text(key(id)), before);
        }
    }
    // Other sessions of the same track are independent.
    const std::string first = open_session(track);
    const std::string second = open_session(track);
    // Closing one session leaves another on the same track able to tick.
    must(close_review_session(db, track, first, normalise_cues(track), false));
    EXPECT_OK(tick(second, R"({"activeMs":0})"));
    EXPECT_EQ(error_of(load_review_session(db, track, "no-such-session")), kExpired);
}

TEST_F(ReviewSessionTest, StoreFailuresPassThroughUnchanged) {
    const std::string id = open_session(track);
    break_audit_table();
    // The expected text is whatever the store reports for a read of the dropped table, so this
    // pins pass-through rather than wording.
    const std::string store_error = get_audit_record(db, key(id)).error().message;
    ASSERT_FALSE(store_error.empty());

    // Opening returns the store's message too, since it stores a new record.
    EXPECT_EQ(error_of(open_review_session(db, track, nullptr)), store_error);
    EXPECT_EQ(error_of(load_review_session(db, track, id)), store_error);
    EXPECT_EQ(error_of(tick(id, R"({"activeMs":1})")), store_error);
    EXPECT_EQ(error_of(close_review_session(db, track, id, normalise_cues(track), false)), store_error);
}

}  // namespace
}  // namespace veldra
