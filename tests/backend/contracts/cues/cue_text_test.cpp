// The summary flags read from a track's canonical text against the document
// rules they stand for (draft_complete, track_playable), on a complete draft
// changed in each way the rules look at, and on random mixes of changes.
#include <gtest/gtest.h>

#include "backend/contracts/cue_text.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/contracts/cues/odd_tracks.hpp"
#include "backend/util/canonical_text.hpp"

namespace veldra::test {
namespace {

// The flags of the track's text, which the reader must answer itself.
TrackFlags text_flags(const Json& track) {
    const std::string text = canonical_json(track);
    auto cues = flag_cue_fields();
    const auto members = canonical_object_members(text, &cues);
    EXPECT_TRUE(members.has_value());
    if (!members) return {};
    const auto flags = track_flags_from_text(*members, cues);
    EXPECT_TRUE(flags.has_value()) << canonical_json(track);
    // The same when the check walks past the values the flags never read.
    constexpr std::string_view kUnread[] = {"proposalCues", "review"};
    auto walked_cues = flag_cue_fields();
    const auto walked = canonical_object_members_unchecked(text, kUnread, &walked_cues);
    EXPECT_TRUE(walked.has_value());
    if (walked) {
        const auto walked_flags = track_flags_from_text(*walked, walked_cues);
        EXPECT_EQ(walked_flags.has_value(), flags.has_value());
        if (walked_flags && flags) {
            EXPECT_EQ(walked_flags->complete, flags->complete);
            EXPECT_EQ(walked_flags->playable, flags->playable);
        }
    }
    return flags.value_or(TrackFlags{});
}

void expect_same_flags(const Json& track) {
    const auto flags = text_flags(track);
    EXPECT_EQ(flags.complete, draft_complete(track)) << canonical_json(track);
    EXPECT_EQ(flags.playable, track_playable(track)) << canonical_json(track);
}

TEST(TrackFlagsFromText, CompleteDraftIsCompleteAndPlayable) {
    RandomJson r(11);
    for (int i = 0; i < 200; ++i) {
        const Json track = complete_draft(r, 1 + r.below(12));
        const auto flags = text_flags(track);
        EXPECT_TRUE(flags.complete) << canonical_json(track);
        EXPECT_TRUE(flags.playable) << canonical_json(track);
        expect_same_flags(track);
    }
}

TEST(TrackFlagsFromText, EachChangeAgreesWithTheDocumentRules) {
    RandomJson r(12);
    for (const auto& change : flag_changes()) {
        SCOPED_TRACE(change.name);
        // Several drafts: one row and many, plain and LRC lyrics.
        for (int i = 0; i < 30; ++i) {
            Json track = complete_draft(r, 1 + r.below(6));
            change.apply(track, r);
            EXPECT_EQ(draft_complete(track), change.stays_complete) << canonical_json(track);
            expect_same_flags(track);
        }
    }
}

TEST(TrackFlagsFromText, RandomMixesAgreeWithTheDocumentRules) {
    RandomJson r(13);
    int complete = 0, playable = 0;
    for (int i = 0; i < 4000; ++i) {
        const Json track = odd_track(r);
        expect_same_flags(track);
        complete += draft_complete(track);
        playable += track_playable(track);
        if (HasFailure()) return;
    }
    // Both answers, many times over.
    EXPECT_GT(complete, 800);
    EXPECT_LT(complete, 3200);
    EXPECT_GT(playable, 800);
    EXPECT_LT(playable, 3200);
}

// Tracks without lyrics or cues of any kind, and documents that are hardly tracks.
TEST(TrackFlagsFromText, SparseTracksAgree) {
    const char* const texts[] = {
        R"({})",
        R"({"approved":true})",
        R"({"approved":true,"media":"/m.mp3"})",
        R"({"approved":true,"media":"/m.mp3","status":"queued"})",
        R"({"approved":1,"media":"/m.mp3"})",
        R"({"cues":[],"originalLrc":"a\n"})",
        R"({"cues":[{"id":"1","text":"a","time":0}],"originalLrc":"a"})",
        R"({"cues":[{"id":"1","text":"a","time":0}],"media":"m","originalLrc":"a\r\n\n"})",
        R"({"cues":[{"id":"1","text":"a\"b\\c\u0001","time":1.0}],"media":"m","originalLrc":"a\"b\\c\u0001\n"})",
        R"({"cues":[{"id":"1","text":"a","time":1e300}],"duration":"1e400","media":"m","originalLrc":"a"})",
        R"({"cues":[{"id":"1","text":"a","time":2}],"duration":"2","media":"m","originalLrc":"a"})",
        R"({"cues":[{"id":"1","text":"a","time":2.5}],"duration":"2","media":"m","originalLrc":"a"})",
        R"({"cues":[{"id":"1","text":" ","time":0}],"media":"m","originalLrc":" "})",
        R"({"cues":[{"id":"1","text":"","time":0}],"media":"m","originalLrc":"[00:01.00]"})",
        R"({"cues":[{"id":"1","state":"present","text":"a","time":-0.0}],"media":"m","originalLrc":"a"})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const auto track = parse_json(text);
        ASSERT_TRUE(track);
        ASSERT_EQ(canonical_json(*track), text);
        expect_same_flags(*track);
    }
}

}  // namespace
}  // namespace veldra::test
