/*
 * Checks how the backend finds, at startup, the tracks whose job was interrupted. It reads every
 * stored track, keeps those in a busy status and orders them by queued job order. It sets the job
 * order counter to the largest order across all tracks. Fixed cases pin the ordering, the counter
 * and how stored texts are read; random libraries compare the real reader, which shares large
 * libraries among several readers, with a plain single pass. A last test checks how the listening
 * port is read from the environment.
 */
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

// Builds only the fields the startup read looks at. A null order leaves jobQueuedOrder out, which
// is how the missing-order case is made.
Json track(const std::string& id, const char* status, Json order) {
    Json t{{"id", id}, {"status", status}};
    if (!order.is_null()) t["jobQueuedOrder"] = order;
    return t;
}

// Large libraries are shared out among this many readers.
constexpr unsigned kThreads = 4;

// Ids in the returned order, used to compare the ordering.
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
    // The busy tracks are q, d and a, sorted by order 3, 5, 7. The counter is 7, the largest over
    // every track, idle ones included.
    auto found = collect_interrupted_tracks(*db, kThreads);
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
    auto found = collect_interrupted_tracks(*db, kThreads);
    ASSERT_TRUE(found);
    // Order -4, missing as 0, text 1, then the two 2s in library order. The idle track's 40.9 is
    // not listed but sets the counter, truncated to 40.
    EXPECT_EQ(ids_of(found->tracks), (std::vector<std::string>{"neg", "none", "text", "p2", "p2b"}));
    EXPECT_EQ(found->job_order_counter, 40u);
}

TEST(InterruptedTracks, EmptyLibraryStartsTheCounterAtZero) {
    TempDir dir;
    auto db = open_library_store(dir.path());
    ASSERT_TRUE(db);
    auto found = collect_interrupted_tracks(*db, kThreads);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->tracks.empty());
    // With no tracks there is no largest order, so the counter falls back to 0.
    EXPECT_EQ(found->job_order_counter, 0u);
}

// What collect_interrupted_tracks must give, read the plain way: SQLite
// orders the rows and each is parsed whole.
Result<InterruptedTracks> collect_plainly(Database& db) {
    InterruptedTracks out;
    std::vector<Json> all;
    // Walks kAllTracksQuery one row at a time. A text that fails to parse ends the walk with the
    // parser's error, which VD_TRY returns.
    VD_TRY(for_each_payload(db, kAllTracksQuery, std::nullopt, [&](std::string_view payload) -> Status {
        auto document = parse_json(payload);
        if (!document) return fail(std::move(document.error()));
        Json fields = Json::object();
        // Only these four fields are copied, and only from an object; any other value leaves an
        // empty object that is neither busy nor carries an order.
        for (const char* key : {"id", "jobKind", "jobQueuedOrder", "status"}) {
            if (document->is_object() && document->contains(key)) fields[key] = (*document)[key];
        }
        // Every track feeds the counter, but only busy ones are returned.
        if (track_busy(fields)) out.tracks.push_back(fields);
        all.push_back(fields);
        return {};
    }));
    sort_by_job_order(out.tracks);
    // value_or(0) gives 0 when no track has a usable order.
    out.job_order_counter = find_max_job_queued_order(all).value_or(0);
    return out;
}

// Random libraries: tracks in the writer's form and other spellings (keys
// repeated, escaped or out of order, numbers spelled otherwise), library
// places out of step with the table (some shared, some not integers), now
// and then broken texts. Four rounds of ten, each its own test; the last
// library of the last two rounds is large enough to be shared out among
// several readers, one of them without a broken text.
class RandomLibraries : public testing::TestWithParam<int> {};

TEST_P(RandomLibraries, SameAsReadingThePlainWay) {
    const int round = GetParam();
    // Seeded from the round, so each round replays the same libraries.
    test::RandomJson r(99 + round);
    int failures = 0;
    for (int library = 0; library < 10; ++library) {
        TempDir dir;
        auto db = open_library_store(dir.path());
        ASSERT_TRUE(db);
        // Only the tenth library of rounds 2 and 3 is large; round 2's large one gets no mutated
        // texts.
        const bool large = round >= 2 && library == 9;
        const bool clean = round == 2 && large;
        // 700 tracks with 8000-character lyrics make a library big enough to be shared among
        // readers; the others have a small random number of tracks.
        const int tracks = large ? 700 : 1 + r.below(30);
        // One commit for the library, not one a row: each waits on the disk.
        ASSERT_TRUE(db->exec_batch("BEGIN"));
        for (int n = 0; n < tracks; ++n) {
            Json t{{"id", "t" + std::to_string(n)},
                   {"status", r.pick(std::vector<Json>{"queued", "downloading", "aligning", "ready", "error", 5})},
                   {"jobKind", r.scalar()},
                   {"cues", r.value(3)}};
            // Some tracks get an order, usually a number and otherwise another scalar, so texts,
            // booleans and the like also reach the order reader.
            if (r.chance(80)) t["jobQueuedOrder"] = r.chance(80) ? r.number() : r.scalar();
            if (large) t["lyrics"] = std::string(8000, 'x');
            // Some texts are written canonically and the rest respelled; outside the clean library
            // a few are mutated, so parsing may fail.
            std::string text = r.chance(50) ? canonical_json(t) : r.respell(t, 15);
            if (!clean && r.chance(large ? 1 : 4)) text = r.mutate(text);
            // A position is sometimes the insertion index and otherwise random, so rows may share
            // one and library order need not follow insertion order.
            SqlValue position = static_cast<std::int64_t>(r.chance(40) ? n : r.below(tracks));
            // In library 7 and in round 3's large library, some positions are the text 2.5 rather
            // than an integer.
            if ((library == 7 || (large && round == 3)) && r.chance(10)) position = std::string_view("2.5");
            ASSERT_TRUE(db->execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                                    {"t" + std::to_string(n), text, position}));
        }
        ASSERT_TRUE(db->exec_batch("COMMIT"));
        const auto found = collect_interrupted_tracks(*db, kThreads);
        const auto expected = collect_plainly(*db);
        // The reader and the plain pass must agree on success; on disagreement the message shows
        // the error of whichever failed.
        ASSERT_EQ(found.has_value(), expected.has_value()) << (found ? expected.error().message : found.error().message);
        if (!found) {
            ++failures;
            // The plain pass stops at the first refused text in query order, so the shared reader
            // must report that same message.
            EXPECT_EQ(found.error().message, expected.error().message);
            continue;
        }
        EXPECT_EQ(found->job_order_counter, expected->job_order_counter);
        ASSERT_EQ(found->tracks.size(), expected->tracks.size());
        for (std::size_t i = 0; i < found->tracks.size(); ++i) {
            // Each busy track's kept fields must match, position by position.
            EXPECT_TRUE(test::same_json(found->tracks[i], expected->tracks[i])) << found->tracks[i].dump();
        }
    }
    // Both ways, a read that fails and one that answers, in every round.
    EXPECT_GT(failures, 0);
    // Fewer than 8 failures out of 10 libraries, so at least two answer.
    EXPECT_LT(failures, 8);
}

// Rounds 0 to 3, each its own test.
INSTANTIATE_TEST_SUITE_P(InterruptedTracks, RandomLibraries, testing::Range(0, 4));

// Any text the parser refuses stops the read with the parser's message,
// busy track or not.
TEST(InterruptedTracks, ARefusedTextStopsItWithTheParsersMessage) {
    struct Case {
        const char* name;
        std::string text;  // of track "x" among busy and idle ones
    };
    const std::vector<Case> cases = {
        {"in the writer's form", R"({"id":"x","jobQueuedOrder":4,"status":"ready"})"},
        {"not UTF-8", "{\"id\":\"x\",\"lyrics\":\"\xff\",\"status\":\"ready\"}"},
        {"busy, not UTF-8", "{\"id\":\"x\",\"lyrics\":\"\xff\",\"status\":\"queued\"}"},
        {"a backslash before a u, not UTF-8", "{\"id\":\"x\",\"path\":\"C:\\\\users\xff\",\"status\":\"ready\"}"},
        {"a number beyond doubles", R"({"id":"x","jobQueuedOrder":1e400,"status":"ready"})"},
        {"cut short", R"({"id":"x","status":"rea)"},
        {"not JSON", "nothing"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = open_library_store(dir.path());
        ASSERT_TRUE(db);
        // x sits among a busy a at order 7, a busy q at 3 and an idle done.
        ASSERT_TRUE(save_track(*db, track("a", "aligning", 7)));
        ASSERT_TRUE(db->execute("INSERT INTO tracks(id,payload,position) VALUES('x',?1,1)", {c.text}));
        ASSERT_TRUE(save_track(*db, track("q", "queued", 3)));
        ASSERT_TRUE(save_track(*db, track("done", "ready", 2)));
        const auto found = collect_interrupted_tracks(*db, kThreads);
        const auto parsed = parse_json(c.text);
        // When the parser refuses x, the whole read fails with that exact message even though x is
        // idle. Otherwise x, being ready, is skipped, and the result is q then a with counter 7.
        if (!parsed) {
            ASSERT_FALSE(found) << c.name;
            EXPECT_EQ(found.error().message, parsed.error().message) << c.name;
            continue;
        }
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        EXPECT_EQ(ids_of(found->tracks), (std::vector<std::string>{"q", "a"})) << c.name;
        EXPECT_EQ(found->job_order_counter, 7u) << c.name;
    }
}

// Busy states and job orders are what the program's parser reads: the last
// of a repeated key, escaped keys and values, texts and other values under
// "jobQueuedOrder", orders beyond 64 bits.
TEST(InterruptedTracks, ReadAsTheParserReadsThem) {
    struct Case {
        const char* name;
        std::vector<std::string> texts;  // in library order
        std::vector<std::string> busy;   // in re-queue order
        std::uint64_t counter;
    };
    // Worked cases: with a repeated key only the last value counts, 2 or 9 against b's 5, and true
    // adds no order. 1e30 saturates the counter at the 64-bit maximum. -1 sorts before the zeros,
    // which keep library order; 0.5 sorts after them yet adds nothing above 0 to the counter.
    // Texts that are not objects are skipped, not refused.
    const std::vector<Case> cases = {
        {"true is not 1", {R"({"id":"a","jobQueuedOrder":true})", R"({"id":"b","jobQueuedOrder":1})"}, {}, 1},
        {"the last of a repeated key",
         {R"({"id":"a","jobQueuedOrder":9,"jobQueuedOrder":2})", R"({"id":"b","jobQueuedOrder":5})"}, {}, 5},
        {"a repeated key's last is larger",
         {R"({"id":"a","jobQueuedOrder":2,"jobQueuedOrder":9})", R"({"id":"b","jobQueuedOrder":5})"}, {}, 9},
        {"an escaped key", {R"({"id":"a","job\u0051ueuedOrder":12})", R"({"id":"b","jobQueuedOrder":5})"}, {}, 12},
        {"texts",
         {R"({"id":"a","jobQueuedOrder":"11"})", R"({"id":"b","jobQueuedOrder":"x"})", R"({"id":"c","jobQueuedOrder":10})"},
         {},
         11},
        {"beyond 64 bits", {R"({"id":"a","jobQueuedOrder":1e30})", R"({"id":"b","jobQueuedOrder":-3})"}, {}, UINT64_MAX},
        {"negatives only", {R"({"id":"a","jobQueuedOrder":-3})", R"({"id":"b","jobQueuedOrder":[4]})"}, {}, 0},
        {"busy as the last status says",
         {R"({"id":"a","status":"ready","status":"queued","jobQueuedOrder":4})",
          R"({"id":"b","status":"queued","status":"ready","jobQueuedOrder":1})",
          R"({"id":"c","status":"aligning","jobQueuedOrder":"2"})"},
         {"c", "a"},
         4},
        {"escaped status and value",
         {R"({"id":"a","stat\u0075s":"downloading","jobQueuedOrder":3})",
          R"({"id":"b","status":"\u0071ueued","jobQueuedOrder":1})", R"({"id":"c","status":"Queued"})"},
         {"b", "a"},
         3},
        {"orders that are not numbers count as 0",
         {R"({"id":"a","status":"queued","jobQueuedOrder":"x"})", R"({"id":"b","status":"queued","jobQueuedOrder":-1})",
          R"({"id":"c","status":"queued","jobQueuedOrder":null})", R"({"id":"d","status":"queued","jobQueuedOrder":0.5})",
          R"({"id":"e","status":"queued"})"},
         {"b", "a", "c", "e", "d"},
         0},
        {"not an object", {R"(["queued"])", R"("queued")", R"({"id":"a","status":"queued"})"}, {"a"}, 0},
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto db = open_library_store(dir.path());
        ASSERT_TRUE(db);
        std::int64_t position = 0;
        for (const auto& text : c.texts) {
            // Positions follow the list, so library order is the order of texts; row ids are
            // positions, but the listed ids come from each payload.
            ASSERT_TRUE(db->execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                                    {std::to_string(position), text, position}));
            ++position;
        }
        const auto found = collect_interrupted_tracks(*db, kThreads);
        ASSERT_TRUE(found) << c.name << ": " << found.error().message;
        EXPECT_EQ(ids_of(found->tracks), c.busy) << c.name;
        EXPECT_EQ(found->job_order_counter, c.counter) << c.name;
    }
}

TEST(ConfiguredPort, ReadsRavoPort) {
    struct Case {
        const char* value;  // nullptr: unset
        std::optional<std::uint16_t> port;
        const char* message;
    };
    // Unset, and the non-UTF-8 value, give the default 18767; a plus sign and leading zeros are
    // accepted. Empty, signed, padded, trailing-character and over-65535 values fail with the
    // listed messages.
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
        // setenv changes the environment of the whole process, so the variable is unset after the
        // loop for the tests that follow.
        if (c.value) ::setenv("RAVO_PORT", c.value, 1);
        else ::unsetenv("RAVO_PORT");
        // Returns the port, or an error whose message is checked exactly.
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
