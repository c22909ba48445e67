#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "backend/core/app_state.hpp"
#include "backend/backend.hpp"
#include "backend/core/job_order.hpp"
#include "backend/store/library.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/util/random_json.hpp"
#include "support/temp_dir.hpp"

namespace veldra {
namespace {

using test::TempDir;

Json track(const std::string& id, const char* status, Json order) {
    Json t{{"id", id}, {"status", status}};
    if (!order.is_null()) t["jobQueuedOrder"] = order;
    return t;
}

std::vector<std::string> ids_of(const std::vector<Json>& tracks) {
    std::vector<std::string> ids;
    for (const auto& t : tracks) ids.push_back(t["id"]);
    return ids;
}

TEST(InterruptedTracks, SortedByQueueOrderWithTheCounterAtTheLargestOrder) {
    TempDir dir;
    auto db = open_library_store(dir.path());
    ASSERT_TRUE(db) << db.error().message;
    for (const auto& t : {track("a", "aligning", 7), track("done", "ready", 2), track("q", "queued", 3),
                          track("d", "downloading", 5)}) {
        ASSERT_TRUE(save_track(*db, t));
    }
    auto found = collect_interrupted_tracks(*db);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(ids_of(found->tracks), (std::vector<std::string>{"q", "d", "a"}));
    EXPECT_EQ(found->job_order_counter, 7u);
}

TEST(InterruptedTracks, OrderEdgeCases) {
    TempDir dir;
    auto db = open_library_store(dir.path());
    ASSERT_TRUE(db);
    // Missing orders count as 0 and come first; equal orders keep library order;
    // a text order reads as a number; negatives sort first but count as 0.
    for (const auto& t : {track("p2", "queued", 2), track("none", "queued", nullptr), track("p2b", "aligning", 2.0),
                          track("text", "queued", "1"), track("neg", "downloading", -4),
                          track("idle", "ready", 40.9)}) {
        ASSERT_TRUE(save_track(*db, t));
    }
    auto found = collect_interrupted_tracks(*db);
    ASSERT_TRUE(found);
    EXPECT_EQ(ids_of(found->tracks), (std::vector<std::string>{"neg", "none", "text", "p2", "p2b"}));
    EXPECT_EQ(found->job_order_counter, 40u);
}

TEST(InterruptedTracks, EmptyLibraryStartsTheCounterAtZero) {
    TempDir dir;
    auto db = open_library_store(dir.path());
    ASSERT_TRUE(db);
    auto found = collect_interrupted_tracks(*db);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->tracks.empty());
    EXPECT_EQ(found->job_order_counter, 0u);
}

// What collect_interrupted_tracks must give, read the plain way: SQLite
// orders the rows and each is parsed whole.
Result<InterruptedTracks> collect_plainly(Database& db) {
    InterruptedTracks out;
    std::vector<Json> all;
    VD_TRY(for_each_payload(db, kAllTracksQuery, std::nullopt, [&](std::string_view payload) -> Status {
        auto document = parse_json(payload);
        if (!document) return fail(std::move(document.error()));
        Json fields = Json::object();
        for (const char* key : {"id", "jobKind", "jobQueuedOrder", "status"}) {
            if (document->is_object() && document->contains(key)) fields[key] = (*document)[key];
        }
        if (track_busy(fields)) out.tracks.push_back(fields);
        all.push_back(fields);
        return {};
    }));
    sort_by_job_order(out.tracks);
    out.job_order_counter = find_max_job_queued_order(all).value_or(0);
    return out;
}

bool sqlite_reads_as_json(Database& db, std::string_view text) {
    bool valid = false;
    EXPECT_TRUE(db.query("SELECT json_valid(?1)", {text}, [&](const SqlRow& row) -> Status {
        valid = row.integer(0) == 1;
        return {};
    }));
    return valid;
}

// Random libraries: tracks in the writer's form and other spellings, library
// places out of step with the table (some shared, some not integers), now
// and then broken texts. Four rounds of ten, each its own test; the last
// library of the last two rounds is large enough to be read in many
// batches, one of them without a broken text.
class RandomLibraries : public testing::TestWithParam<int> {};

TEST_P(RandomLibraries, SameAsReadingThePlainWay) {
    const int round = GetParam();
    test::RandomJson r(99 + round);
    int failures = 0;
    for (int library = 0; library < 10; ++library) {
        TempDir dir;
        auto db = open_library_store(dir.path());
        ASSERT_TRUE(db);
        const bool large = round >= 2 && library == 9;
        const bool clean = round == 2 && large;
        const int tracks = large ? 700 : 1 + r.below(30);
        // One commit for the library, not one a row: each waits on the disk.
        ASSERT_TRUE(db->exec_batch("BEGIN"));
        for (int n = 0; n < tracks; ++n) {
            Json t{{"id", "t" + std::to_string(n)},
                   {"status", r.pick(std::vector<Json>{"queued", "downloading", "aligning", "ready", "error", 5})},
                   {"jobKind", r.scalar()},
                   {"cues", r.value(3)}};
            if (r.chance(80)) t["jobQueuedOrder"] = r.chance(80) ? r.number() : r.scalar();
            if (large) t["lyrics"] = std::string(2000, 'x');
            std::string text = r.chance(50) ? canonical_json(t) : r.respell(t, 15);
            if (!clean && r.chance(4)) {
                // Start-up reads only the tracks that can matter; of the
                // others it finds broken only what SQLite cannot read as JSON.
                std::string broken = r.mutate(text);
                if (!sqlite_reads_as_json(*db, broken) || parse_json(broken)) text = std::move(broken);
            }
            SqlValue position = static_cast<std::int64_t>(r.chance(40) ? n : r.below(tracks));
            if (library == 7 && r.chance(10)) position = std::string_view("2.5");
            ASSERT_TRUE(db->execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                                    {"t" + std::to_string(n), text, position}));
        }
        ASSERT_TRUE(db->exec_batch("COMMIT"));
        const auto found = collect_interrupted_tracks(*db);
        const auto expected = collect_plainly(*db);
        ASSERT_EQ(found.has_value(), expected.has_value()) << (found ? expected.error().message : found.error().message);
        if (!found) {
            ++failures;
            EXPECT_EQ(found.error().message, expected.error().message);
            continue;
        }
        EXPECT_EQ(found->job_order_counter, expected->job_order_counter);
        ASSERT_EQ(found->tracks.size(), expected->tracks.size());
        for (std::size_t i = 0; i < found->tracks.size(); ++i) {
            EXPECT_TRUE(test::same_json(found->tracks[i], expected->tracks[i])) << found->tracks[i].dump();
        }
    }
    // Both ways, a read that fails and one that answers, in every round.
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, 8);
}

INSTANTIATE_TEST_SUITE_P(InterruptedTracks, RandomLibraries, testing::Range(0, 4));

// The interrupted tracks are read through indexes: only the tracks that can
// matter are parsed. A track that is not JSON to SQLite stops this read; an
// idle track only the program's own parser refuses (here a string that is
// not UTF-8) is left to the check of every track's text
// (TrackTextCheck), which stops the start in its place.
TEST(InterruptedTracks, ReadsOnlyTheTracksThatMatter) {
    struct Case {
        const char* name;
        std::string text;  // of an idle track "x" among busy and idle ones
        const char* error;  // nullptr: the start goes on
    };
    const std::vector<Case> cases = {
        {"in the writer's form", R"({"id":"x","jobQueuedOrder":4,"status":"ready"})", nullptr},
        {"not UTF-8", "{\"id\":\"x\",\"lyrics\":\"\xff\",\"status\":\"ready\"}", nullptr},
        {"a backslash before a u, not UTF-8", "{\"id\":\"x\",\"path\":\"C:\\\\users\xff\",\"status\":\"ready\"}", nullptr},
        {"cut short", R"({"id":"x","status":"rea)", "parse error"},
        {"not JSON", "nothing", "parse error"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = open_library_store(dir.path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(save_track(*db, track("a", "aligning", 7)));
        ASSERT_TRUE(db->execute("INSERT INTO tracks(id,payload,position) VALUES('x',?1,1)", {c.text}));
        ASSERT_TRUE(save_track(*db, track("q", "queued", 3)));
        ASSERT_TRUE(save_track(*db, track("done", "ready", 2)));
        const auto found = collect_interrupted_tracks(*db);
        if (c.error) {
            ASSERT_FALSE(found) << c.name;
            EXPECT_TRUE(found.error().message.starts_with(c.error)) << c.name << ": " << found.error().message;
            continue;
        }
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        EXPECT_EQ(ids_of(found->tracks), (std::vector<std::string>{"q", "a"})) << c.name;
        EXPECT_EQ(found->job_order_counter, 7u) << c.name;
    }
}

// Job orders SQLite and the program read differently: the counter is still
// the program's reading of the largest one.
TEST(InterruptedTracks, CounterFollowsTheParserWhereSqliteReadsOtherwise) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;  // idle tracks
        std::uint64_t counter;
    };
    const std::vector<Case> cases = {
        {"true is not 1", {R"({"id":"a","jobQueuedOrder":true})", R"({"id":"b","jobQueuedOrder":1})"}, 1},
        {"the last of a repeated key", {R"({"id":"a","jobQueuedOrder":9,"jobQueuedOrder":2})", R"({"id":"b","jobQueuedOrder":5})"}, 5},
        {"a repeated key's last is larger", {R"({"id":"a","jobQueuedOrder":2,"jobQueuedOrder":9})", R"({"id":"b","jobQueuedOrder":5})"}, 9},
        {"an escaped key", {R"({"id":"a","job\u0051ueuedOrder":12})", R"({"id":"b","jobQueuedOrder":5})"}, 12},
        {"texts", {R"({"id":"a","jobQueuedOrder":"11"})", R"({"id":"b","jobQueuedOrder":"x"})", R"({"id":"c","jobQueuedOrder":10})"}, 11},
        {"beyond 64 bits", {R"({"id":"a","jobQueuedOrder":1e30})", R"({"id":"b","jobQueuedOrder":-3})"}, UINT64_MAX},
        {"negatives only", {R"({"id":"a","jobQueuedOrder":-3})", R"({"id":"b","jobQueuedOrder":[4]})"}, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = open_library_store(dir.path());
        ASSERT_TRUE(db);
        std::int64_t position = 0;
        for (const auto& text : c.texts) {
            ASSERT_TRUE(db->execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                                    {std::to_string(position), text, position}));
            ++position;
        }
        const auto found = collect_interrupted_tracks(*db);
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        EXPECT_TRUE(found->tracks.empty()) << c.name;
        EXPECT_EQ(found->job_order_counter, c.counter) << c.name;
    }
}

// A library written before start-up had its indexes gets them at its next
// start, and start-up's reads go through them instead of the whole table.
TEST(InterruptedTracks, AnOlderLibraryGetsTheIndexesStartUpReadsThrough) {
    TempDir dir;
    {
        auto old = Database::open(dir / kLibraryDatabaseName, 1000);
        ASSERT_TRUE(old);
        ASSERT_TRUE(old->exec_batch(
            "PRAGMA journal_mode=WAL; "
            "CREATE TABLE IF NOT EXISTS tracks(id TEXT PRIMARY KEY,payload TEXT NOT NULL,position INTEGER NOT NULL); "
            "CREATE TABLE IF NOT EXISTS settings(id INTEGER PRIMARY KEY CHECK(id=1),payload TEXT NOT NULL); "
            "CREATE TABLE IF NOT EXISTS audit(id TEXT PRIMARY KEY,payload TEXT NOT NULL); PRAGMA user_version=1;"));
        std::int64_t position = 0;
        for (const auto& t : {track("a", "aligning", 7), track("done", "ready", 12), track("q", "queued", 3)}) {
            ASSERT_TRUE(old->execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                                     {t["id"].get_ref<const std::string&>(), canonical_json(t), position++}));
        }
    }
    auto db = open_library_store(dir.path());
    ASSERT_TRUE(db);
    const auto found = collect_interrupted_tracks(*db);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(ids_of(found->tracks), (std::vector<std::string>{"q", "a"}));
    EXPECT_EQ(found->job_order_counter, 12u);
    for (const auto& [query, index] : {std::pair{startup_tracks_query(), "tracks_interrupted"},
                                       std::pair{tracks_by_job_order_query(), "tracks_job_order"}}) {
        std::string plan;
        ASSERT_TRUE(db->query("EXPLAIN QUERY PLAN " + std::string(query), {}, [&](const SqlRow& row) -> Status {
            plan += row.text(3) + "\n";
            return {};
        }));
        EXPECT_EQ(plan, "SCAN tracks USING INDEX " + std::string(index) + "\n");
    }
}

TEST(ConfiguredPort, ReadsRavoPort) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::uint16_t> port;
        const char* message;
    };
    const std::vector<Case> cases = {
        {nullptr, 18767, ""},
        {"0", 0, ""},
        {"+18767", 18767, ""},
        {"018767", 18767, ""},
        {"65535", 65535, ""},
        {"\xff", 18767, ""},
        {"", std::nullopt, "cannot parse integer from empty string"},
        {"-1", std::nullopt, "invalid digit found in string"},
        {"-", std::nullopt, "invalid digit found in string"},
        {" 80", std::nullopt, "invalid digit found in string"},
        {"80x", std::nullopt, "invalid digit found in string"},
        {"65536", std::nullopt, "number too large to fit in target type"},
        {"99999999999999999999", std::nullopt, "number too large to fit in target type"},
    };
    for (const auto& c : cases) {
        if (c.value) ::setenv("RAVO_PORT", c.value, 1);
        else ::unsetenv("RAVO_PORT");
        auto port = configured_port();
        if (c.port) {
            ASSERT_TRUE(port) << (c.value ? c.value : "unset");
            EXPECT_EQ(*port, *c.port);
        } else {
            ASSERT_FALSE(port) << c.value;
            EXPECT_EQ(port.error().message, c.message) << c.value;
        }
    }
    ::unsetenv("RAVO_PORT");
}

}  // namespace
}  // namespace veldra
