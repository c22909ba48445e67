#include "backend/core/snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "backend/contracts/cue_text.hpp"
#include "backend/contracts/cues.hpp"
#include "backend/core/job_order.hpp"
#include "backend/store/library.hpp"
#include "backend/util/canonical_text.hpp"
#include "backend/util/work_team.hpp"
#include "platform/process.hpp"

namespace veldra {

namespace {

// What the snapshot needs of a track besides its summary text, and the keys
// a summary never shows.
constexpr std::string_view kRuleFields[] = {"approved", "cues",  "duration",    "id",
                                            "jobQueuedOrder", "media", "originalLrc", "status"};
constexpr std::string_view kHiddenKeys[] = {"media", "originalLrc", "review", "proposalCues", "reference"};
// Hidden keys that neither the flags nor anything else here reads: their
// values, more than half of an aligned track's text, are only walked past.
constexpr std::string_view kUnreadKeys[] = {"proposalCues", "reference", "review"};
// What the compact form of the current track reads.
constexpr std::string_view kCompactFields[] = {"approved", "artist", "cues",        "duration", "id",
                                               "language", "media",  "originalLrc", "status",   "title"};
// What the summary flags read of each cue.
constexpr std::string_view kFlagCueFields[] = {"id", "reviewed", "state", "text", "time"};

// Row texts side by side in a few large blocks: one allocation a block
// rather than one a row, with large pages under them.
class TextArena {
public:
    std::string_view add(std::string_view text) {
        if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < text.size()) {
            std::string block;
            block.reserve(std::max(kBlockBytes, text.size()));
            platform::advise_large_pages(block.data(), block.capacity());
            blocks_.push_back(std::move(block));
        }
        auto& block = blocks_.back();
        const std::size_t at = block.size();
        block.append(text);
        return std::string_view(block).substr(at);
    }

private:
    static constexpr std::size_t kBlockBytes = 8u << 20;
    // A block's bytes stay where they are when the vector moves it.
    std::vector<std::string> blocks_;
};

// How many connections a snapshot reads the tracks on: the building
// thread's and one for each helper of share_work.
constexpr std::size_t kSnapshotReaders = 8;

// Readers in read transactions begun under the store lock, given back to
// their pool when done with.
class HeldReaders {
public:
    HeldReaders() = default;
    explicit HeldReaders(ReaderPool& pool) : pool_(&pool) {}
    HeldReaders(HeldReaders&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), list(std::move(other.list)) {}
    HeldReaders& operator=(HeldReaders&& other) noexcept {
        if (this != &other) {
            release();
            pool_ = std::exchange(other.pool_, nullptr);
            list = std::move(other.list);
        }
        return *this;
    }
    ~HeldReaders() { release(); }

    void release() {
        if (pool_) {
            for (auto& reader : list) pool_->give_back(std::move(reader));
        }
        list.clear();
    }

private:
    ReaderPool* pool_ = nullptr;

public:
    std::vector<LibraryReader> list;
};

// Runs work(i, worker) for every i below `count` on the calling thread
// (worker 0) and on the helpers of `team` free to help (1 to `helpers`).
void share_work(WorkTeam* team, std::size_t count, const std::function<void(std::size_t item, std::size_t worker)>& work,
                std::size_t batch = 8, std::size_t helpers = kSnapshotReaders - 1) {
    if (team) {
        team->share(count, work, batch, helpers);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) work(i, 0);
}

Json summary_flags(const Json& track) {
    return Json{{"canPlay", track_playable(track)}, {"completeProposal", draft_complete(track)}};
}

// The stored document without its internals, with the two computed flags;
// `rules` gets the fields the snapshot reads.
Status append_summary(std::string& out, std::string_view payload, Json& rules) {
    auto scan = scan_object(payload, kHiddenKeys, kRuleFields);
    if (!scan) return fail(std::move(scan.error()));
    if (*scan) {
        rules = std::move((*scan)->captured);
        append_object(out, **scan, summary_flags(rules));
        return {};
    }
    // Stored text that is not in canonical order: build the document.
    auto track = parse_json(payload);
    if (!track) return fail(std::move(track.error()));
    rules = *track;
    if (track->is_object()) {
        const Json flags = summary_flags(*track);
        for (auto key : kHiddenKeys) track->erase(std::string(key));
        merge_json_object(*track, flags);
    }
    append_canonical_json(out, *track);
    return {};
}

// A summary as the text to write: pieces of the stored text with the flags
// between them, or text rebuilt from the document.
struct Summary {
    std::vector<std::string_view> pieces;
    std::string rebuilt;
    std::size_t size = 0;
};

bool listed(std::span<const std::string_view> keys, std::string_view key) {
    return std::ranges::find(keys, key) != keys.end();
}

// The cues as the flags see them: only the fields they read of each cue
// object; any other element reads as null does.
Json flag_cues(std::string_view cues) {
    if (!cues.starts_with('[')) return canonical_value(cues);
    Json out = Json::array();
    for (auto element : canonical_elements(cues)) {
        if (!element.starts_with('{')) {
            out.push_back(nullptr);
            continue;
        }
        Json cue = Json::object();
        for (const auto& member : canonical_members(element)) {
            if (listed(kFlagCueFields, member.key)) cue[std::string(member.key)] = canonical_value(member.value);
        }
        out.push_back(std::move(cue));
    }
    return out;
}

// The fields the snapshot reads of a canonical track. The flags read "cues"
// only once the track's lyrics parse, which needs a non-empty "originalLrc"
// (see draft_complete), so without one it is left out.
Json rules_of(const std::vector<TextMember>& members) {
    Json rules = Json::object();
    const auto lyrics = find_member(members, "originalLrc");
    const bool cues_read = lyrics && lyrics->size() > 2 && lyrics->starts_with('"');
    for (const auto& member : members) {
        if (!listed(kRuleFields, member.key)) continue;
        if (member.key == "cues") {
            if (cues_read) rules["cues"] = flag_cues(member.value);
            continue;
        }
        rules[std::string(member.key)] = canonical_value(member.value);
    }
    return rules;
}

// The text of a member, key to value end.
std::string_view member_text(const TextMember& member) {
    const char* begin = member.key.data() - 1;
    return std::string_view(begin, static_cast<std::size_t>(member.value.data() + member.value.size() - begin));
}

void add_piece(Summary& summary, std::string_view piece, bool from_source) {
    auto& pieces = summary.pieces;
    summary.size += piece.size() + (pieces.empty() ? 0 : 1);
    // Members that stand next to each other in the stored text, comma
    // included, are copied as one piece.
    if (from_source && !pieces.empty() && pieces.back().data() + pieces.back().size() + 1 == piece.data()) {
        pieces.back() = std::string_view(pieces.back().data(), pieces.back().size() + 1 + piece.size());
        return;
    }
    pieces.push_back(piece);
}

// The summary of a stored text in canonical form, cut from that text: the
// same bytes append_summary writes, as the writer would give back every value
// it did not change.
void splice_summary(Summary& summary, const std::vector<TextMember>& members, TrackFlags values) {
    const std::string_view flags[] = {
        values.playable ? R"("canPlay":true)" : R"("canPlay":false)",
        values.complete ? R"("completeProposal":true)" : R"("completeProposal":false)"};
    constexpr std::string_view kFlagKeys[] = {"canPlay", "completeProposal"};
    std::size_t next_flag = 0;
    summary.size = 2;
    for (const auto& member : members) {
        if (listed(kHiddenKeys, member.key) || listed(kFlagKeys, member.key)) continue;
        for (; next_flag < 2 && compare_key(member, kFlagKeys[next_flag]) > 0; ++next_flag) {
            add_piece(summary, flags[next_flag], false);
        }
        add_piece(summary, member_text(member), true);
    }
    for (; next_flag < 2; ++next_flag) add_piece(summary, flags[next_flag], false);
}

// What the snapshot reads of a track besides its flags (track_busy, the
// alignment queue's order and ids), as a document only for a busy track:
// most are not, and need none.
Json busy_rules_of(const std::vector<TextMember>& members) {
    const auto status = find_member(members, "status");
    if (!status || (*status != R"("queued")" && *status != R"("downloading")" && *status != R"("aligning")")) {
        return nullptr;
    }
    Json rules = Json::object();
    for (std::string_view key : {"id", "jobQueuedOrder", "status"}) {
        if (auto value = find_member(members, key)) rules[std::string(key)] = canonical_value(*value);
    }
    return rules;
}

void write_summary(std::string& out, const Summary& summary) {
    if (!summary.rebuilt.empty()) {
        out.append(summary.rebuilt);
        return;
    }
    out.push_back('{');
    for (std::size_t i = 0; i < summary.pieces.size(); ++i) {
        if (i) out.push_back(',');
        out.append(summary.pieces[i]);
    }
    out.push_back('}');
}

// The cue fields the check takes for the flags, kept by each thread
// between tracks.
ElementFields& flag_cues_taken() {
    thread_local ElementFields taken = flag_cue_fields();
    // What one track with an unusual number of cues left is not kept.
    constexpr std::size_t kKeepValues = 1u << 16;
    if (taken.values.capacity() > kKeepValues) std::vector<std::string_view>().swap(taken.values);
    return taken;
}

Status summarise(Summary& summary, std::string_view payload, Json& rules, bool splice) {
    if (splice) {
        auto& cues = flag_cues_taken();
        if (auto members = canonical_object_members_unchecked(payload, kUnreadKeys, &cues)) {
            if (const auto flags = track_flags_from_text(*members, cues)) {
                rules = busy_rules_of(*members);
                splice_summary(summary, *members, *flags);
                return {};
            }
            // Text the flag reader leaves alone: the flags from the document.
            rules = rules_of(*members);
            const Json values = summary_flags(rules);
            splice_summary(summary, *members,
                           {values["canPlay"].get<bool>(), values["completeProposal"].get<bool>()});
            return {};
        }
    }
    VD_TRY(append_summary(summary.rebuilt, payload, rules));
    summary.size = summary.rebuilt.size();
    return {};
}

// The lower-cased extension of the last path component, or "".
std::string media_extension(const std::string& media) {
    const auto slash = media.find_last_of("/\\");
    const std::string name = slash == std::string::npos ? media : media.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return "";
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

Json value_or_null(const Json& object, const char* key) {
    auto it = object.find(key);
    return it == object.end() ? Json(nullptr) : *it;
}

Json compact_track(const Json& track) {
    const auto media = track.find("media");
    bool video = false;
    if (media != track.end() && media->is_string()) {
        const auto ext = media_extension(media->get_ref<const std::string&>());
        video = ext == "webm" || ext == "mp4" || ext == "mkv";
    }
    const auto artist = track.find("artist");
    return Json{{"id", value_or_null(track, "id")},
                {"title", value_or_null(track, "title")},
                {"cues", timed_present_cues(track)},
                {"approved", value_or_null(track, "approved")},
                {"canPlay", track_playable(track)},
                {"language", value_or_null(track, "language")},
                {"artist", artist != track.end() && artist->is_string() ? *artist : Json("")},
                {"videoAvailable", video}};
}

// The current track in compact form, reading only the fields it shows when
// the stored text is canonical.
Result<Json> current_track(std::string_view payload, bool splice) {
    if (splice) {
        if (auto members = canonical_object_members(payload)) {
            Json track = Json::object();
            for (auto key : kCompactFields) {
                if (auto value = find_member(*members, key)) track[std::string(key)] = canonical_value(*value);
            }
            return compact_track(track);
        }
    }
    auto current = parse_json(payload);
    if (!current) return fail(std::move(current.error()));
    if (!current->is_object()) return Json(nullptr);
    return compact_track(*current);
}

// Lets go of `values` on a thread of `pool`, or here without one: the
// stored texts run to megabytes, and freeing them would hold up the thread
// that answers.
template <typename... T>
void free_on(asio::thread_pool* pool, T&&... values) {
    if (!pool) return;
    auto held = std::make_shared<std::tuple<std::decay_t<T>...>>(std::forward<T>(values)...);
    asio::post(*pool, [held = std::move(held)]() mutable { held.reset(); });
}

// Every track's summary in library order, as texts in the readers' buffers.
struct ReadSummaries {
    std::vector<std::string_view> texts;
    std::size_t size = 2;  // of the array they make
    JsonList busy;
};

// Reads and summarises the tracks on the readers side by side, each
// summary written into its reader's buffer while the row is at hand. The
// helpers start on it at once; the caller reads the rest of the snapshot
// meanwhile and then joins them with finish().
class SummaryRun {
public:
    SummaryRun(WorkTeam* team, std::vector<LibraryReader>& readers)
        : readers_(readers.data()), reader_count_(readers.size()) {
        auto plan = plan_track_scan(readers.front().db);
        if (!plan) {
            planned_ = fail(std::move(plan.error()));
            return;
        }
        plan_ = std::move(*plan);
        // Stretches of up to 16 rows, shorter towards the end, so that a
        // small library is shared too and the readers finish close together.
        count_ = plan_.rowids.size();
        for (std::size_t first = 0; first < count_;) {
            starts_.push_back(first);
            first += std::clamp<std::size_t>((count_ - first) / (reader_count_ * 2), 1, 16);
        }
        starts_.push_back(count_);
        const std::size_t stretches = starts_.size() - 1;
        written_.resize(count_);
        rules_.resize(count_);
        done_.resize(count_);
        read_.resize(stretches);
        thrown_.resize(stretches);
        for (std::size_t k = 0; k < reader_count_; ++k) readers_[k].scratch.clear();
        work_ = [this](std::size_t stretch, std::size_t worker) { summarise_stretch(stretch, worker); };
        if (team) loop_ = team->start(stretches, work_, 1, reader_count_ - 1);
    }
    SummaryRun(const SummaryRun&) = delete;
    SummaryRun& operator=(const SummaryRun&) = delete;

    Result<ReadSummaries> finish() {
        VD_TRY(std::move(planned_));
        if (loop_) {
            loop_->finish();
        } else {
            for (std::size_t k = 0; k < read_.size(); ++k) work_(k, 0);
        }
        for (std::size_t k = 0; k < read_.size(); ++k) {
            if (thrown_[k]) std::rethrow_exception(thrown_[k]);
            VD_TRY(std::move(read_[k]));
        }
        ReadSummaries out;
        out.texts.reserve(count_);
        for (std::size_t place = 0; place < count_; ++place) {
            const std::size_t row = plan_.order[place];
            VD_TRY(std::move(done_[row]));
            const auto& w = written_[row];
            out.texts.push_back(std::string_view(readers_[w.worker].scratch).substr(w.at, w.size));
            out.size += w.size + (place ? 1 : 0);
            if (track_busy(rules_[row])) out.busy.push_back(std::move(rules_[row]));
        }
        return out;
    }

private:
    void summarise_stretch(std::size_t stretch, std::size_t worker) {
        auto& reader = readers_[worker];
        try {
            read_[stretch] = read_track_stretch(
                reader.db, plan_, starts_[stretch], starts_[stretch + 1],
                [&](std::size_t row, std::string_view payload) -> Status {
                    Summary summary;
                    done_[row] = summarise(summary, payload, rules_[row], true);
                    if (done_[row]) {
                        const std::size_t at = reader.scratch.size();
                        write_summary(reader.scratch, summary);
                        written_[row] = {worker, at, reader.scratch.size() - at};
                        // The separator, so that neighbours in library
                        // order can be sent as one piece.
                        reader.scratch.push_back(',');
                    }
                    if (!track_busy(rules_[row])) rules_[row] = nullptr;
                    return {};
                });
        } catch (...) {
            thrown_[stretch] = std::current_exception();
        }
    }

    struct Written {
        std::size_t worker = 0;
        std::size_t at = 0;
        std::size_t size = 0;
    };

    // The readers stay where they are while their vector is moved.
    LibraryReader* readers_;
    std::size_t reader_count_;
    Status planned_;
    TrackScanPlan plan_;
    std::size_t count_ = 0;
    std::vector<std::size_t> starts_;  // each stretch's first row, then the end
    std::vector<Written> written_;
    std::vector<Json> rules_;
    std::vector<Status> done_;
    std::vector<Status> read_;
    std::vector<std::exception_ptr> thrown_;
    std::function<void(std::size_t, std::size_t)> work_;
    // Last, so that it is finished first when let go unfinished.
    std::unique_ptr<WorkTeam::Loop> loop_;
};

// What the library gave a snapshot: the same for every snapshot read while
// the library stays as it was, so they share it.
struct LibraryPart {
    std::optional<LibraryVersion> version;
    // The summaries in library order, with commas between them.
    std::shared_ptr<const std::string> tracks;
    Json alignment = Json::array();
    Json queue = Json::array();
    Json history = Json::array();
    // The compact form of the track that was current when this was read.
    std::string current_id;
    Json compact;
};

// Everything else a snapshot shows, read under the store lock at its moment.
struct StatePart {
    std::uint64_t read_order = 0;
    Json settings;
    Json playback;
    bool engine_connected = false;
    Json ai;
    Json updates;
    std::string current_id;
    // The current track's text, when the library part was read for another.
    std::optional<Result<std::optional<std::string>>> current;
};

// The tracks, the current track, the queue and the history as read under
// the store lock at one moment, or left to readers that still see them so.
struct Source {
    HeldReaders readers;
    TextArena texts;
    std::vector<std::string_view> payloads;
    std::string current_id;
    Result<std::optional<std::string>> current = std::optional<std::string>();
    Result<std::vector<std::string>> queue = std::vector<std::string>();
    Result<std::vector<Json>> history = std::vector<Json>();
    Status tracks_read;
    std::optional<LibraryVersion> version;
};

// The current track, the queue and the history.
void read_lists(Source& src, Database& db) {
    src.current = get_track_payload(db, src.current_id);
    src.queue = list_queue_ids(db);
    src.history = recent_history(db);
}

std::string current_track_id(const Json& playback) {
    const auto track_id = playback.find("trackId");
    if (track_id != playback.end() && track_id->is_string()) return track_id->get_ref<const std::string&>();
    return {};
}

// With the store lock held by the caller.
StatePart read_state_locked(AppState& app) {
    StatePart state;
    state.read_order = ++app.store.snapshot_reads;
    state.settings = app.store.settings;
    state.playback = app.store.playback;
    state.current_id = current_track_id(state.playback);
    state.engine_connected = app.store.engine_sender.has_value();
    // Lock order: store first, then each status document.
    state.ai = app.ai->ai_status_snapshot();
    state.updates = app.updates->update_status_snapshot();
    return state;
}

// `scan` reads the tracks in one scan of their table and puts them in order
// itself; otherwise SQLite orders them.
// With the store lock held by the caller.
Source read_source_locked(AppState& app, bool scan) {
    Source src;
    auto& db = app.store.connection;
    if (scan) {
        auto begun = app.library_readers.begin_locked(db, kSnapshotReaders);
        src.readers = HeldReaders(app.library_readers);
        src.readers.list = std::move(begun.list);
        src.version = begun.version;
    }
    // On the store's connection, before the library is read: what is read
    // is then never older than its version, at worst newer, and read again.
    if (src.readers.list.empty()) src.version = library_version(db);
    // Alone, the store's connection reads everything in one transaction, so
    // that another program's commit cannot fall between its reads.
    std::optional<ReadTransaction> one_read;
    if (src.readers.list.empty()) one_read.emplace(db);
    if (!src.readers.list.empty()) {
        // Read later on the readers, which all see the commit the version
        // names.
    } else if (scan) {
        std::vector<std::string_view> rows;
        auto order = scan_track_payloads(db, [&](std::string_view payload) -> Status {
            rows.push_back(src.texts.add(payload));
            return {};
        });
        if (order) {
            src.payloads.reserve(rows.size());
            for (const auto row : *order) src.payloads.push_back(rows[row]);
        } else {
            src.tracks_read = fail(std::move(order.error()));
        }
    } else {
        src.tracks_read = for_each_payload(db, kAllTracksQuery, std::nullopt, [&](std::string_view payload) -> Status {
            src.payloads.push_back(src.texts.add(payload));
            return {};
        });
    }
    if (!src.tracks_read) return src;
    src.current_id = current_track_id(app.store.playback);
    if (src.readers.list.empty()) read_lists(src, db);
    return src;
}

// Lets go of `src`, the large part on the pool.
void let_go(AppState& app, Source& src) {
    src.readers.release();
    free_on(app.blocking.get(), std::move(src.texts));
}

// Reads and summarises the library part of a snapshot; the readers are
// given back before it returns, so nothing it made holds the library.
Result<std::shared_ptr<const LibraryPart>> read_library(AppState& app, Source src, bool fast) {
    struct GiveBack {
        AppState& app;
        Source& src;
        ~GiveBack() { let_go(app, src); }
    } give_back{app, src};
    VD_TRY(src.tracks_read);

    WorkTeam* helpers = app.snapshot_helpers.get();
    // Let go of before the readers, which are in `src`.
    std::optional<SummaryRun> on_readers;
    if (!src.readers.list.empty()) {
        // The helpers summarise the tracks while the first reader, which is
        // this thread's, reads the rest.
        on_readers.emplace(helpers, src.readers.list);
        read_lists(src, src.readers.list.front().db);
    }
    auto part = std::make_shared<LibraryPart>();
    part->version = src.version;
    part->current_id = src.current_id;
    // The current track while the helpers still write summaries; a failure
    // in the tracks is still the one reported first.
    Result<Json> compact = Json(nullptr);
    if (!src.current) {
        compact = fail(std::move(src.current.error()));
    } else if (*src.current) {
        compact = current_track(**src.current, fast);
    }

    JsonList busy;
    auto tracks = std::make_shared<std::string>();
    if (on_readers) {
        auto read = on_readers->finish();
        if (!read) return fail(std::move(read.error()));
        busy = std::move(read->busy);
        const auto& texts = read->texts;
        // Each summary has its place worked out first, then the threads copy
        // them side by side.
        std::vector<std::size_t> at(texts.size());
        std::size_t end = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            at[i] = end + (i ? 1 : 0);
            end = at[i] + texts[i].size();
        }
        tracks->reserve(end);
        platform::advise_large_pages(tracks->data(), tracks->capacity());
        tracks->resize_and_overwrite(end, [&](char* data, std::size_t size) {
            share_work(
                helpers, texts.size(),
                [&](std::size_t i, std::size_t) {
                    if (i) data[at[i] - 1] = ',';
                    std::memcpy(data + at[i], texts[i].data(), texts[i].size());
                },
                16);
            return size;
        });
    } else {
        // Each track on its own, on this thread and any helper free to help;
        // then in library order, so the first failure in it is the one
        // reported.
        const std::size_t count = src.payloads.size();
        std::vector<Summary> summaries(count);
        std::vector<Json> rules(count);
        std::vector<Status> done(count);
        std::vector<std::exception_ptr> thrown(count);
        share_work(helpers, count, [&](std::size_t i, std::size_t) {
            try {
                done[i] = summarise(summaries[i], src.payloads[i], rules[i], fast);
                // Only busy tracks are read again: let the others' documents go
                // here, spread over the helpers, rather than all at the end.
                if (!track_busy(rules[i])) rules[i] = nullptr;
            } catch (...) {
                thrown[i] = std::current_exception();
            }
        });
        std::size_t size = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (thrown[i]) std::rethrow_exception(thrown[i]);
            VD_TRY(done[i]);
            size += summaries[i].size + (i ? 1 : 0);
            if (track_busy(rules[i])) busy.push_back(std::move(rules[i]));
        }
        tracks->reserve(size);
        platform::advise_large_pages(tracks->data(), tracks->capacity());
        for (std::size_t i = 0; i < count; ++i) {
            if (i) tracks->push_back(',');
            write_summary(*tracks, summaries[i]);
        }
        free_on(app.blocking.get(), std::move(summaries), std::move(rules));
    }
    part->tracks = std::move(tracks);

    if (!compact) return fail(std::move(compact.error()));
    if (!src.queue) return fail(std::move(src.queue.error()));
    if (!src.history) return fail(std::move(src.history.error()));
    part->compact = std::move(*compact);
    sort_by_job_order(busy);
    for (const auto& track : busy) part->alignment.push_back(value_or_null(track, "id"));
    for (auto& id : *src.queue) part->queue.push_back(std::move(id));
    for (auto& entry : *src.history) part->history.push_back(std::move(entry));
    return std::shared_ptr<const LibraryPart>(std::move(part));
}

// The snapshot text: its own head and tail around the library's summaries.
Result<StateMessage> snapshot_of(AppState& app, StatePart state, const LibraryPart& library, bool as_message) {
    Json compact = library.compact;
    if (state.current) {
        // The current track changed since the library part was read.
        auto& current = *state.current;
        if (!current) return fail(std::move(current.error()));
        compact = nullptr;
        if (*current) {
            auto read = current_track(**current, true);
            if (!read) return fail(std::move(read.error()));
            compact = std::move(*read);
        }
    }
    StateMessage message;
    message.read_order = state.read_order;
    message.track_id = value_or_null(state.playback, "trackId");
    const std::string base = "http://127.0.0.1:" + std::to_string(app.port);
    // Keys before "playback", then "playback" itself, whose place in the
    // text is kept, then the keys up to "tracks".
    const Json before{{"ai", std::move(state.ai)},
                      {"alignmentQueue", library.alignment},
                      {"engineConnected", state.engine_connected},
                      {"history", library.history},
                      {"nowPlayingUrl", base + "/now-playing"},
                      {"overlayUrl", base + "/overlay"}};
    const Json after{{"playlistUrl", base + "/playlist"},
                     {"queueIds", library.queue},
                     {"queueUrl", base + "/queue"},
                     {"settings", std::move(state.settings)},
                     {"storage", {{"canOpen", true}, {"portable", true}, {"root", app.home.string()}}},
                     {"track", std::move(compact)}};
    Json tail_keys{{"updates", std::move(state.updates)}};
    if (as_message) tail_keys["type"] = "state";
    // The head without its closing brace, the tail without its opening one.
    std::string head_text = canonical_json(before);
    head_text.back() = ',';
    head_text.append("\"playback\":");
    message.playback_at = head_text.size();
    append_canonical_json(head_text, state.playback);
    message.playback_size = head_text.size() - message.playback_at;
    const std::size_t rest = head_text.size();
    append_canonical_json(head_text, after);
    head_text[rest] = ',';
    head_text.pop_back();
    head_text.append(",\"tracks\":[");
    std::string tail = "],";
    append_canonical_json(tail, tail_keys);
    tail.erase(2, 1);
    message.text = std::make_shared<const SharedText>(std::move(head_text), library.tracks, std::move(tail));
    return message;
}

// A snapshot read afresh from the library, shared with nothing.
Result<std::shared_ptr<const SharedText>> fresh_snapshot(AppState& app, bool as_message, bool scan) {
    // The helpers wake while the lock is taken and the library read.
    if (scan && app.snapshot_helpers) app.snapshot_helpers->rouse();
    StatePart state;
    Source src;
    {
        std::lock_guard lock(app.store_mutex);
        state = read_state_locked(app);
        src = read_source_locked(app, scan);
    }
    auto library = read_library(app, std::move(src), scan);
    if (!library) return fail(std::move(library.error()));
    auto message = snapshot_of(app, std::move(state), **library, as_message);
    if (!message) return fail(std::move(message.error()));
    return std::move(message->text);
}

// Keeps `library` for the snapshots read after it while the library stays
// as it was; one read earlier than the part kept, or inside a transaction,
// is not kept. With the build lock held.
std::shared_ptr<const LibraryPart> keep_library(AppState& app, std::shared_ptr<const LibraryPart> library) {
    if (!library->version) return library;
    std::shared_ptr<const void> replaced;
    {
        std::lock_guard lock(app.store_mutex);
        const auto* kept = static_cast<const LibraryPart*>(app.snapshot_library.get());
        if (kept && kept->version == library->version) {
            // Read again from an unchanged library: its bytes are those
            // already shared.
            return std::static_pointer_cast<const LibraryPart>(app.snapshot_library);
        }
        replaced = std::exchange(app.snapshot_library, library);
    }
    free_on(app.blocking.get(), std::move(replaced));
    return library;
}

// The state and a library part read together under the store lock: the
// kept part when the library has not changed since it was read, else a new
// one (only with the build lock held; none without it).
struct Reading {
    StatePart state;
    std::shared_ptr<const LibraryPart> kept;
    std::optional<Source> source;
};

Reading read_for_snapshot(AppState& app, bool may_read_library, bool reuse) {
    if (may_read_library && app.snapshot_helpers) app.snapshot_helpers->rouse();
    Reading reading;
    std::lock_guard lock(app.store_mutex);
    reading.state = read_state_locked(app);
    auto& db = app.store.connection;
    if (reuse && app.snapshot_library) {
        auto kept = std::static_pointer_cast<const LibraryPart>(app.snapshot_library);
        if (kept->version && kept->version == library_version(db)) {
            if (kept->current_id != reading.state.current_id) {
                reading.state.current = get_track_payload(db, reading.state.current_id);
            }
            reading.kept = std::move(kept);
            return reading;
        }
    }
    if (may_read_library) reading.source = read_source_locked(app, true);
    return reading;
}

}  // namespace

Result<StateMessage> current_state(AppState& app, bool as_message) {
    // One library read at a time: those who wait for it share what it read.
    std::unique_lock building(app.snapshot_build_mutex, std::defer_lock);
    for (;;) {
        auto reading = read_for_snapshot(app, building.owns_lock(), true);
        if (reading.kept) return snapshot_of(app, std::move(reading.state), *reading.kept, as_message);
        if (!reading.source) {
            building.lock();
            continue;
        }
        auto library = read_library(app, std::move(*reading.source), true);
        if (!library) return fail(std::move(library.error()));
        const auto kept = keep_library(app, std::move(*library));
        return snapshot_of(app, std::move(reading.state), *kept, as_message);
    }
}

Result<std::string> state_snapshot_text(AppState& app, bool as_message) {
    auto text = fresh_snapshot(app, as_message, true);
    if (!text) return fail(std::move(text.error()));
    return (*text)->str();
}

namespace {

// A GET answer's pieces, holding the snapshot they come from.
struct SnapshotPieces : TextPieces {
    std::shared_ptr<const SharedText> text;
};

}  // namespace

Result<std::shared_ptr<const TextPieces>> state_snapshot_pieces(AppState& app) {
    auto text = current_state(app, false);
    if (!text) return fail(std::move(text.error()));
    auto held = std::make_shared<SnapshotPieces>();
    held->text = std::move(text->text);
    for (auto part : held->text->parts()) held->pieces.push_back(part);
    held->size = held->text->size();
    return held;
}

Result<std::string> state_snapshot_text_full(AppState& app, bool as_message) {
    auto text = fresh_snapshot(app, as_message, false);
    if (!text) return fail(std::move(text.error()));
    return (*text)->str();
}

Result<Json> build_state_snapshot(AppState& app) {
    auto text = state_snapshot_text(app, false);
    if (!text) return fail(std::move(text.error()));
    return parse_json(*text);
}

Result<StateMessage> read_state_message(AppState& app) {
    // Read afresh every time, and kept for the snapshots that follow.
    std::lock_guard building(app.snapshot_build_mutex);
    auto reading = read_for_snapshot(app, true, false);
    auto library = read_library(app, std::move(*reading.source), true);
    if (!library) return fail(std::move(library.error()));
    const auto kept = keep_library(app, std::move(*library));
    return snapshot_of(app, std::move(reading.state), *kept, true);
}

Result<StateMessage> read_state_message_locked(AppState& app) {
    // Inside the caller's transaction: what it shows may yet be undone, so
    // it is shared with no later snapshot.
    StatePart state = read_state_locked(app);
    auto library = read_library(app, read_source_locked(app, true), true);
    if (!library) return fail(std::move(library.error()));
    return snapshot_of(app, std::move(state), **library, true);
}

namespace {

// How a clock's text stands around its playback.
constexpr std::string_view kClockHead = R"({"playback":)";
constexpr std::string_view kClockTail = R"(,"type":"clock"})";

// `state` showing the playback of `clock`: only its head is new.
std::shared_ptr<const SharedText> with_playback_of(const StateMessage& state, const SharedText& clock) {
    const std::string_view clock_text = clock.parts()[0];
    const std::string_view playback =
        clock_text.substr(kClockHead.size(), clock_text.size() - kClockHead.size() - kClockTail.size());
    const std::string_view head = state.text->parts()[0];
    std::string spliced;
    spliced.reserve(head.size() - state.playback_size + playback.size());
    spliced.append(head.substr(0, state.playback_at));
    spliced.append(playback);
    spliced.append(head.substr(state.playback_at + state.playback_size));
    return std::make_shared<const SharedText>(state.text->with_head(std::move(spliced)));
}

}  // namespace

void send_state_message(AppState& app, StateMessage message) {
    {
        std::lock_guard lock(app.broadcast_mutex);
        auto& sent = app.sent_events;
        if (message.read_order < sent.state_read) return;
        const bool clock_newer = message.read_order < sent.newest_read;
        // Only a clock can be newer than the last state. When it names
        // another track, this state's playback and current track are gone:
        // a later state brings its changes.
        if (!clock_newer || (sent.clock && json_equal(sent.clock_track, message.track_id))) {
            if (clock_newer) {
                message.text = with_playback_of(message, *sent.clock);
            } else {
                sent.newest_read = message.read_order;
                sent.clock.reset();
            }
            sent.state_read = message.read_order;
            // Sent with its own read: a client shown a state read after
            // this one has its changes already, and must not be taken back.
            app.events->send(EventText{std::move(message.text), message.read_order, EventKind::State});
            return;
        }
    }
    if (!app.shutdown.is_cancelled()) request_broadcast(app);
}

ClockMessage read_clock_message_locked(AppState& app) {
    const Json& playback = app.store.playback;
    std::string text(kClockHead);
    append_canonical_json(text, playback);
    text.append(kClockTail);
    return {std::make_shared<const SharedText>(std::move(text)), ++app.store.snapshot_reads,
            value_or_null(playback, "trackId")};
}

void send_clock_message(AppState& app, ClockMessage clock) {
    std::lock_guard lock(app.broadcast_mutex);
    auto& sent = app.sent_events;
    // A text read after it went out already: what it shows is as new.
    if (clock.read_order < sent.newest_read) return;
    sent.newest_read = clock.read_order;
    sent.clock = clock.text;
    sent.clock_track = std::move(clock.track_id);
    app.events->send(EventText{std::move(clock.text), clock.read_order, EventKind::Clock});
}

void broadcast_state(AppState& app) {
    if (app.shutdown.is_cancelled()) return;
    auto message = read_state_message(app);
    if (message) send_state_message(app, std::move(*message));
}

namespace {

// How often a stream of changes may rebuild the snapshot: each build holds
// the store lock a while, and the requests and media reads need it too.
constexpr auto kCoalescedInterval = std::chrono::milliseconds(100);

void coalesced_round(const std::shared_ptr<AppState>& app) {
    {
        std::lock_guard lock(app->broadcast_mutex);
        app->coalesced_again = false;
    }
    const auto started = std::chrono::steady_clock::now();
    broadcast_state(*app);
    {
        std::lock_guard lock(app->broadcast_mutex);
        if (!app->coalesced_again) {
            app->coalesced_running = false;
            return;
        }
    }
    auto timer = std::make_shared<asio::steady_timer>(*app->blocking, started + kCoalescedInterval);
    timer->async_wait([app, timer](const boost::system::error_code&) { coalesced_round(app); });
}

}  // namespace

void request_broadcast(AppState& state) {
    const auto app = state.shared_from_this();
    {
        std::lock_guard lock(app->broadcast_mutex);
        if (app->coalesced_running) {
            app->coalesced_again = true;
            return;
        }
        app->coalesced_running = true;
    }
    asio::post(*app->blocking, [app] { coalesced_round(app); });
}

}  // namespace veldra
