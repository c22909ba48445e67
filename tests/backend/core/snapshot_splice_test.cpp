// The snapshot read in one scan and cut from stored text against the same
// snapshot read in SQLite's order and rebuilt from every document: byte for
// byte, on libraries of random tracks stored in the writer's form and in
// other spellings, in any order, and with the same failures.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/contracts/cues.hpp"
#include "backend/contracts/cues/odd_tracks.hpp"
#include "backend/core/app_fixture.hpp"
#include "backend/core/snapshot.hpp"
#include "backend/util/canonical_text.hpp"
#include "backend/util/random_json.hpp"
#include "backend/util/work_team.hpp"

namespace veldra::test {
namespace {

void store_text(TestApp& app, const std::string& id, const std::string& payload, SqlValue position) {
    std::lock_guard lock(app.state->store_mutex);
    ASSERT_OK(app.store().connection.execute("INSERT INTO tracks(id,payload,position) VALUES(?1,?2,?3)",
                                             {id, payload, position}));
}

// Library places out of step with the table's own order, some shared; now
// and then one that is not an integer ("2.5" is stored as a real).
SqlValue random_position(RandomJson& r, int n, int tracks, bool odd_library) {
    if (odd_library && r.chance(10)) return std::string_view(r.chance(50) ? "2.5" : "x");
    return static_cast<std::int64_t>(r.chance(40) ? n : r.below(tracks));
}

void play(TestApp& app, const Json& track_id) {
    std::lock_guard lock(app.state->store_mutex);
    app.store().playback["trackId"] = track_id;
}

// The snapshot read as the running backend reads it: on readers beside the
// store and with helpers, both as one text and as the pieces of an answer,
// which must agree.
Result<std::string> read_on_readers(TestApp& app, bool as_message) {
    if (!app.state->snapshot_helpers) {
        app.state->snapshot_helpers = std::make_shared<WorkTeam>(3, std::chrono::milliseconds(1));
        std::lock_guard lock(app.state->store_mutex);
        app.state->library_readers.attach(app.store().connection);
    }
    auto text = state_snapshot_text(*app.state, as_message);
    {
        // The same on the readers alone, without helpers.
        auto team = std::exchange(app.state->snapshot_helpers, nullptr);
        const auto alone = state_snapshot_text(*app.state, as_message);
        app.state->snapshot_helpers = std::move(team);
        EXPECT_EQ(alone.has_value(), text.has_value());
        if (alone && text) {
            EXPECT_TRUE(*alone == *text) << "the text differs without helpers";
        } else if (!alone && !text) {
            EXPECT_EQ(alone.error().message, text.error().message);
        }
    }
    if (!as_message) {
        const auto pieces = state_snapshot_pieces(*app.state);
        EXPECT_EQ(pieces.has_value(), text.has_value());
        if (pieces && text) {
            std::string joined;
            for (auto piece : (*pieces)->pieces) joined.append(piece);
            EXPECT_EQ((*pieces)->size, joined.size());
            EXPECT_TRUE(joined == *text) << "the pieces differ from the text";
        } else if (!pieces && !text) {
            EXPECT_EQ(pieces.error().message, text.error().message);
        }
    }
    return text;
}

// Lyrics and cues that make a complete draft, then random faults in them.
void add_lyrics_and_cues(RandomJson& r, Json& track) {
    const int rows = 1 + r.below(8);
    const bool lrc = r.chance(25);
    std::string lyrics;
    Json cues = Json::array();
    double time = r.below(3);
    for (int i = 0; i < rows; ++i) {
        const std::string text = "dòng " + std::to_string(i) + (r.chance(20) ? r.text(4) : "");
        if (lrc) lyrics += "[00:0" + std::to_string(i) + ".00]";
        lyrics += text + "\n";
        Json cue{{"id", std::to_string(i + 1)}, {"text", text}, {"time", time}, {"state", "present"}};
        if (r.chance(50)) cue["reviewed"] = r.chance(50);
        if (r.chance(40)) cue["confidence"] = r.number();
        if (r.chance(20)) cue[r.text(3)] = r.value(2);
        cues.push_back(std::move(cue));
        time += r.below(2) ? 3.217 : 0.5;
    }
    // Faults that change one flag or another.
    for (int faults = r.below(3); faults > 0; --faults) {
        Json& cue = cues[static_cast<std::size_t>(r.below(rows))];
        if (!cue.is_object()) continue;
        switch (r.below(8)) {
            case 0: cue["state"] = r.pick(std::vector<std::string>{"absent", "pending", "", "other"}); break;
            case 1: cue["time"] = r.chance(50) ? Json(nullptr) : Json("1.5"); break;
            case 2: cue["text"] = r.text(3); break;
            case 3: cue["id"] = r.chance(50) ? Json(7) : Json("x"); break;
            case 4: cue.erase("time"); break;
            case 5: cue = r.scalar(); break;
            case 6: cues.push_back(Json{{"id", "extra"}, {"time", 1}}); break;
            default: cue["time"] = -1; break;
        }
    }
    track["cues"] = r.chance(5) ? Json{{"0", cues}} : cues;
    track["originalLrc"] = r.chance(10) ? r.scalar() : Json(lyrics);
    track["duration"] = r.chance(80) ? Json(time + r.below(50)) : r.scalar();
}

Json random_track(RandomJson& r, const std::string& id) {
    Json t{{"id", r.chance(95) ? Json(id) : r.scalar()}};
    const auto maybe = [&](const char* key, const Json& value) {
        if (r.chance(85)) t[key] = value;
    };
    maybe("title", r.chance(90) ? Json(r.text()) : r.scalar());
    maybe("artist", r.chance(80) ? Json(r.text()) : r.scalar());
    maybe("language", r.pick(std::vector<Json>{"vi", "en", nullptr, 3}));
    maybe("media", r.pick(std::vector<Json>{"/m/a.mp3", "/m/v.MP4", "/m.mkv/x", "/m/clip.webm", "", 5, "C:\\m\\x.mkv"}));
    maybe("status", r.pick(std::vector<Json>{"ready", "ready", "queued", "downloading", "aligning", "error", 1}));
    maybe("jobQueuedOrder", r.chance(70) ? r.number() : r.scalar());
    maybe("approved", r.pick(std::vector<Json>{true, false, "yes", nullptr}));
    if (r.chance(70)) add_lyrics_and_cues(r, t);
    // Internals the summary hides, flags it recomputes, and members of any
    // name around them ("can\"" sorts before "canPlay", though its written
    // backslash sorts after "P").
    for (const char* hidden : {"review", "proposalCues", "reference", "canPlay", "completeProposal"}) {
        if (r.chance(20)) t[hidden] = r.value(3);
    }
    for (int i = r.below(6); i > 0; --i) {
        t[r.chance(50) ? r.pick(std::vector<std::string>{"c", "cb", "co", "can\"", "can\n", "completeP\t", "d", "é", "A"}) : r.text(4)] =
            r.value(4);
    }
    if (r.chance(5)) t["cues"] = Json::array();
    return t;
}

// Five rounds of five random libraries, each round its own test.
class RandomLibraries : public testing::TestWithParam<int> {};

TEST_P(RandomLibraries, SameBytesAsRebuildingEveryDocument) {
    RandomJson r(2024 + GetParam());
    int spliced = 0, rebuilt = 0;
    for (int library = 0; library < 5; ++library) {
        TestApp app;
        std::vector<std::string> ids;
        const int tracks = 1 + r.below(40);
        for (int n = 0; n < tracks; ++n) {
            const std::string id = "t" + std::to_string(n);
            ids.push_back(id);
            Json track = random_track(r, id);
            // One large track per library.
            if (n == 0) {
                Json cues = Json::array();
                for (int i = 0; i < 400; ++i) cues.push_back({{"id", std::to_string(i + 1)}, {"time", i * 0.1}, {"text", r.text()}});
                track["cues"] = std::move(cues);
            }
            const std::string text = r.chance(60) ? canonical_json(track) : r.respell(track, 5 + r.below(20));
            (canonical_object_members(text) ? spliced : rebuilt)++;
            store_text(app, id, text, random_position(r, n, tracks, library % 5 == 4));
        }
        play(app, r.chance(80) ? Json(r.pick(ids)) : r.pick(std::vector<Json>{"gone", nullptr, 4}));

        for (bool message : {false, true}) {
            const auto fast = state_snapshot_text(*app.state, message);
            const auto full = state_snapshot_text_full(*app.state, message);
            ASSERT_TRUE(fast) << fast.error().message;
            ASSERT_TRUE(full) << full.error().message;
            ASSERT_EQ(*fast, *full) << "library " << library;
        }
        for (bool message : {false, true}) {
            const auto on_readers = read_on_readers(app, message);
            const auto full = state_snapshot_text_full(*app.state, message);
            ASSERT_TRUE(on_readers) << on_readers.error().message;
            ASSERT_TRUE(full) << full.error().message;
            ASSERT_EQ(*on_readers, *full) << "library " << library << " on readers";
        }
    }
    // Both ways were taken, many times.
    EXPECT_GT(spliced, 10);
    EXPECT_GT(rebuilt, 5);
}

INSTANTIATE_TEST_SUITE_P(SnapshotSplice, RandomLibraries, testing::Range(0, 5));

// Drafts changed in each way the summary flags look at (cue states, times,
// ids and texts, cue counts, durations, lyrics, approval, status, media),
// mostly in the writer's form, which the flags read from the text, and some
// respelled, which the document answers.
TEST(SnapshotSplice, SameFlagsOnOddDraftsAsRebuilding) {
    RandomJson r(31);
    for (int library = 0; library < 4; ++library) {
        TestApp app;
        std::vector<Json> tracks;
        for (const auto& change : flag_changes()) {
            Json track = complete_draft(r, 1 + r.below(6));
            change.apply(track, r);
            tracks.push_back(std::move(track));
        }
        for (int i = 0; i < 150; ++i) tracks.push_back(odd_track(r));
        for (std::size_t n = 0; n < tracks.size(); ++n) {
            auto& track = tracks[n];
            track["id"] = "t" + std::to_string(n);
            if (r.chance(50)) track["jobQueuedOrder"] = r.chance(80) ? Json(r.below(20)) : r.scalar();
            const std::string text = r.chance(85) ? canonical_json(track) : r.respell(track, 5);
            store_text(app, track["id"].get<std::string>(), text, static_cast<std::int64_t>(n));
        }
        play(app, tracks[static_cast<std::size_t>(r.below(static_cast<int>(tracks.size())))]["id"]);

        const auto fast = state_snapshot_text(*app.state, library % 2 == 1);
        const auto full = state_snapshot_text_full(*app.state, library % 2 == 1);
        ASSERT_TRUE(fast) << fast.error().message;
        ASSERT_TRUE(full) << full.error().message;
        ASSERT_EQ(*fast, *full) << "library " << library;
        // And the flags are the document rules' own.
        const auto summaries = (*parse_json(*fast))["tracks"];
        ASSERT_EQ(summaries.size(), tracks.size());
        int complete = 0;
        for (std::size_t n = 0; n < tracks.size(); ++n) {
            EXPECT_EQ(summaries[n]["canPlay"], track_playable(tracks[n])) << canonical_json(tracks[n]);
            EXPECT_EQ(summaries[n]["completeProposal"], draft_complete(tracks[n])) << canonical_json(tracks[n]);
            complete += draft_complete(tracks[n]);
        }
        EXPECT_GT(complete, 20);
    }
}

// Stored texts are gathered in blocks of several megabytes: a row that no
// longer fits starts a new block, and a row larger than a block has one of
// its own.
TEST(SnapshotSplice, SameBytesWhenTheTextsFillSeveralBlocks) {
    RandomJson r(77);
    TestApp app;
    const std::size_t sizes[] = {600u << 10, 17u << 19, 600u << 10};
    for (int n = 0; n < 3; ++n) {
        const std::string id = "t" + std::to_string(n);
        Json track = random_track(r, id);
        track["originalLrc"] = std::string(sizes[n], static_cast<char>('a' + n));
        track["title"] = "title " + std::to_string(n);
        store_text(app, id, canonical_json(track), n);
    }
    const auto fast = state_snapshot_text(*app.state, true);
    const auto full = state_snapshot_text_full(*app.state, true);
    ASSERT_TRUE(fast) << fast.error().message;
    ASSERT_TRUE(full) << full.error().message;
    EXPECT_TRUE(*fast == *full);
    const auto on_readers = read_on_readers(app, true);
    ASSERT_TRUE(on_readers) << on_readers.error().message;
    EXPECT_TRUE(*on_readers == *full);
    for (const char* title : {"\"title 0\"", "\"title 1\"", "\"title 2\""}) {
        EXPECT_NE(fast->find(title), std::string::npos) << title;
    }
}

// A stored text the parser refuses fails both ways, with the parser's message.
TEST(SnapshotSplice, RefusesWhatTheParserRefuses) {
    const std::string good = canonical_json(Json{{"id", "good"}, {"title", "t"}});
    const std::string too_deep = R"({"id":"deep","x":)" + std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']') + "}";
    const std::string deepest = R"({"id":"deep","x":)" + std::string(kJsonMaxDepth - 1, '[') + std::string(kJsonMaxDepth - 1, ']') + "}";
    struct Case {
        const char* name;
        std::string payload;
    };
    const Case cases[] = {
        {"broken", R"({"id":"bad","title":})"},
        {"trailing comma", R"({"id":"bad",})"},
        {"cut short", R"({"id":"bad","cues":[)"},
        {"invalid UTF-8", "{\"id\":\"bad\",\"title\":\"\xC3\x28\"}"},
        {"surrogate in UTF-8", "{\"id\":\"bad\",\"title\":\"\xED\xA0\x80\"}"},
        {"raw control", "{\"id\":\"bad\",\"title\":\"\x01\"}"},
        {"nested too deeply", too_deep},
        {"deepest allowed", deepest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestApp app;
        store_text(app, "good", good, std::int64_t{0});
        store_text(app, "bad", c.payload, std::int64_t{1});
        play(app, "bad");
        const auto parsed = parse_json(c.payload);
        const auto fast = state_snapshot_text(*app.state, false);
        const auto full = state_snapshot_text_full(*app.state, false);
        ASSERT_EQ(fast.has_value(), full.has_value());
        EXPECT_EQ(fast.has_value(), parsed.has_value());
        const auto on_readers = read_on_readers(app, false);
        ASSERT_EQ(on_readers.has_value(), full.has_value());
        if (fast) {
            EXPECT_EQ(*fast, *full);
            EXPECT_EQ(*on_readers, *full);
        } else {
            EXPECT_EQ(fast.error().message, full.error().message);
            EXPECT_EQ(fast.error().message, parsed.error().message);
            EXPECT_EQ(on_readers.error().message, full.error().message);
        }
    }
}

// Of two bad texts, the one first in library order is reported, wherever it
// stands in the table.
TEST(SnapshotSplice, ReportsTheFirstFailureInLibraryOrder) {
    TestApp app;
    const std::string later = R"({"id":"a","x":)";
    const std::string first = R"({"id":"b","x":tru})";
    store_text(app, "a", later, std::int64_t{5});
    store_text(app, "b", first, std::int64_t{1});
    const auto fast = state_snapshot_text(*app.state, false);
    const auto full = state_snapshot_text_full(*app.state, false);
    ASSERT_FALSE(fast);
    ASSERT_FALSE(full);
    EXPECT_EQ(fast.error().message, parse_json(first).error().message);
    EXPECT_EQ(full.error().message, fast.error().message);
    const auto on_readers = read_on_readers(app, false);
    ASSERT_FALSE(on_readers);
    EXPECT_EQ(on_readers.error().message, fast.error().message);
}

}  // namespace
}  // namespace veldra::test
