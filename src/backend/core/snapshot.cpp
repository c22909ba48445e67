#include "backend/core/snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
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

// Everything read under the store lock, as it was at one moment: the
// tracks, the current track, the queue and the history either read or left
// to readers that still see them so.
struct Source {
    HeldReaders readers;
    TextArena texts;
    std::vector<std::string_view> payloads;
    std::string current_id;
    Result<std::optional<std::string>> current = std::optional<std::string>();
    Result<std::vector<std::string>> queue = std::vector<std::string>();
    Result<std::vector<Json>> history = std::vector<Json>();
    Status tracks_read;
    Json settings;
    Json playback;
    bool engine_connected = false;
    Json ai;
    Json updates;
    std::uint64_t read_order = 0;
};

// The current track, the queue and the history.
void read_lists(Source& src, Database& db) {
    src.current = get_track_payload(db, src.current_id);
    src.queue = list_queue_ids(db);
    src.history = recent_history(db);
}

// `scan` reads the tracks in one scan of their table and puts them in order
// itself; otherwise SQLite orders them.
// With the store lock held by the caller.
Source read_source_locked(AppState& app, bool scan) {
    Source src;
    src.read_order = ++app.store.snapshot_reads;
    auto& db = app.store.connection;
    if (scan) {
        src.readers = HeldReaders(app.library_readers);
        src.readers.list = app.library_readers.begin_locked(db, kSnapshotReaders);
    }
    if (!src.readers.list.empty()) {
        // Read later on the readers, which see the library as it is now.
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
    const Json& playback = app.store.playback;
    const auto track_id = playback.find("trackId");
    if (track_id != playback.end() && track_id->is_string()) src.current_id = track_id->get_ref<const std::string&>();
    if (src.readers.list.empty()) read_lists(src, db);
    src.settings = app.store.settings;
    src.playback = playback;
    src.engine_connected = app.store.engine_sender.has_value();
    // Lock order: store first, then each status document.
    src.ai = app.ai->ai_status_snapshot();
    src.updates = app.updates->update_status_snapshot();
    return src;
}

Source read_source(AppState& app, bool scan) {
    // The helpers wake while the lock is taken and the library read.
    if (scan && app.snapshot_helpers) app.snapshot_helpers->rouse();
    std::lock_guard lock(app.store_mutex);
    return read_source_locked(app, scan);
}

// A snapshot built but not yet joined: the text up to the tracks' opening
// bracket, the summaries in library order, and the text from their closing
// bracket on.
struct Parts {
    Source src;  // owns the texts the summaries may point into
    std::vector<Summary> summaries;
    // Summaries written into the readers' buffers, each followed there by a comma.
    std::vector<std::string_view> read_texts;
    std::size_t tracks_size = 2;
    std::string head;
    std::string tail;
};

// `fast` reads the rows in one scan and cuts what it can from their text.
Result<Parts> snapshot_parts(AppState& app, Source source, bool as_message, bool fast) {
    Parts parts;
    parts.src = std::move(source);
    Source& src = parts.src;
    VD_TRY(src.tracks_read);

    WorkTeam* helpers = app.snapshot_helpers.get();
    // Let go of before the readers, which are in `parts`.
    std::optional<SummaryRun> on_readers;
    if (!src.readers.list.empty()) {
        // The helpers summarise the tracks while the first reader, which is
        // this thread's, reads the rest.
        on_readers.emplace(helpers, src.readers.list);
        read_lists(src, src.readers.list.front().db);
    }
    auto& summaries = parts.summaries;
    std::vector<Json> rules;
    JsonList busy;
    // The current track while the helpers still write summaries; a failure
    // in the tracks is still the one reported first.
    Result<Json> compact = Json(nullptr);
    if (!src.current) {
        compact = fail(std::move(src.current.error()));
    } else if (*src.current) {
        compact = current_track(**src.current, fast);
    }
    if (on_readers) {
        auto read = on_readers->finish();
        if (!read) return fail(std::move(read.error()));
        parts.read_texts = std::move(read->texts);
        parts.tracks_size = read->size;
        busy = std::move(read->busy);
    } else {
        // Each track on its own, on this thread and any helper free to help;
        // then in library order, so the first failure in it is the one
        // reported.
        const std::size_t count = src.payloads.size();
        summaries.resize(count);
        rules.resize(count);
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
        for (std::size_t i = 0; i < count; ++i) {
            if (thrown[i]) std::rethrow_exception(thrown[i]);
            VD_TRY(done[i]);
            parts.tracks_size += summaries[i].size + (i ? 1 : 0);
            if (track_busy(rules[i])) busy.push_back(std::move(rules[i]));
        }
    }

    if (!compact) return fail(std::move(compact.error()));
    if (!src.queue) return fail(std::move(src.queue.error()));
    if (!src.history) return fail(std::move(src.history.error()));

    sort_by_job_order(busy);
    Json alignment = Json::array();
    for (const auto& track : busy) alignment.push_back(value_or_null(track, "id"));

    const std::string base = "http://127.0.0.1:" + std::to_string(app.port);
    // Keys before "tracks", then "tracks" itself, then those after it.
    const Json head{{"ai", std::move(src.ai)},
                    {"alignmentQueue", std::move(alignment)},
                    {"engineConnected", src.engine_connected},
                    {"history", std::move(*src.history)},
                    {"nowPlayingUrl", base + "/now-playing"},
                    {"overlayUrl", base + "/overlay"},
                    {"playback", std::move(src.playback)},
                    {"playlistUrl", base + "/playlist"},
                    {"queueIds", std::move(*src.queue)},
                    {"queueUrl", base + "/queue"},
                    {"settings", std::move(src.settings)},
                    {"storage", {{"canOpen", true}, {"portable", true}, {"root", app.home.string()}}},
                    {"track", std::move(*compact)}};
    Json tail{{"updates", std::move(src.updates)}};
    if (as_message) tail["type"] = "state";
    // The head without its closing brace, the tail without its opening one.
    parts.head = canonical_json(head);
    parts.head.pop_back();
    parts.head.append(",\"tracks\":[");
    parts.tail = "],";
    append_canonical_json(parts.tail, tail);
    parts.tail.erase(2, 1);
    free_on(app.blocking.get(), std::move(rules));
    return parts;
}

// Lets go of what a snapshot read, the large part on the pool.
void let_go(AppState& app, Parts& parts) {
    parts.src.readers.release();
    free_on(app.blocking.get(), std::move(parts.src.texts), std::move(parts.summaries));
}

Result<std::string> snapshot_text(AppState& app, Source src, bool as_message, bool fast,
                                  std::uint64_t* read_order = nullptr) {
    if (read_order) *read_order = src.read_order;
    auto built = snapshot_parts(app, std::move(src), as_message, fast);
    if (!built) return fail(std::move(built.error()));
    Parts& parts = *built;
    const auto& read_texts = parts.read_texts;

    // One buffer of the final size.
    std::string out;
    out.reserve(parts.head.size() + parts.tracks_size + parts.tail.size());
    platform::advise_large_pages(out.data(), out.capacity());
    out.append(parts.head);
    for (std::size_t i = 0; i < parts.summaries.size(); ++i) {
        if (i) out.push_back(',');
        write_summary(out, parts.summaries[i]);
    }
    if (!read_texts.empty()) {
        // Each summary has its place worked out first, then the threads copy
        // them side by side.
        std::vector<std::size_t> at(read_texts.size());
        std::size_t end = out.size();
        for (std::size_t i = 0; i < read_texts.size(); ++i) {
            at[i] = end + (i ? 1 : 0);
            end = at[i] + read_texts[i].size();
        }
        out.resize_and_overwrite(end, [&](char* data, std::size_t size) {
            share_work(
                app.snapshot_helpers.get(), read_texts.size(),
                [&](std::size_t i, std::size_t) {
                    if (i) data[at[i] - 1] = ',';
                    std::memcpy(data + at[i], read_texts[i].data(), read_texts[i].size());
                },
                16);
            return size;
        });
    }
    out.append(parts.tail);
    let_go(app, parts);
    return out;
}

// The pieces of a snapshot answer and what their bytes stand in.
struct HeldPieces : TextPieces {
    std::shared_ptr<AppState> app;
    Parts parts;
    std::string joined;

    ~HeldPieces() override {
        if (app) let_go(*app, parts);
    }
};

}  // namespace

Result<std::string> state_snapshot_text(AppState& app, bool as_message) {
    return snapshot_text(app, read_source(app, true), as_message, true);
}

Result<std::shared_ptr<const TextPieces>> state_snapshot_pieces(AppState& app) {
    auto held = std::make_shared<HeldPieces>();
    auto built = snapshot_parts(app, read_source(app, true), false, true);
    if (!built) return fail(std::move(built.error()));
    held->app = app.shared_from_this();
    held->parts = std::move(*built);
    Parts& parts = held->parts;
    if (parts.read_texts.empty()) {
        // Summaries of their own, made without readers, or none: joined here.
        parts.src.readers.release();
        held->joined = std::move(parts.head);
        for (std::size_t i = 0; i < parts.summaries.size(); ++i) {
            if (i) held->joined.push_back(',');
            write_summary(held->joined, parts.summaries[i]);
        }
        held->joined.append(parts.tail);
        held->pieces.push_back(held->joined);
        held->size = held->joined.size();
        return held;
    }
    // The readers' buffers stay with the answer until it is sent; their
    // transactions end now, so that a slow client holds up no checkpoint.
    for (auto& reader : parts.src.readers.list) (void)reader.end_read();
    auto& pieces = held->pieces;
    pieces.push_back(parts.head);
    const auto& texts = parts.read_texts;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Each summary but the last with the comma written after it.
        const std::string_view text(texts[i].data(), texts[i].size() + (i + 1 < texts.size() ? 1 : 0));
        if (pieces.size() > 1 && pieces.back().data() + pieces.back().size() == text.data()) {
            pieces.back() = std::string_view(pieces.back().data(), pieces.back().size() + text.size());
        } else {
            pieces.push_back(text);
        }
    }
    pieces.push_back(parts.tail);
    held->size = 0;
    for (auto piece : pieces) held->size += piece.size();
    return held;
}

Result<std::string> state_snapshot_text_full(AppState& app, bool as_message) {
    return snapshot_text(app, read_source(app, false), as_message, false);
}

Result<Json> build_state_snapshot(AppState& app) {
    auto text = state_snapshot_text(app, false);
    if (!text) return fail(std::move(text.error()));
    return parse_json(*text);
}

namespace {

Result<StateMessage> state_message_from(AppState& app, Source src) {
    StateMessage message;
    auto text = snapshot_text(app, std::move(src), true, true, &message.read_order);
    if (!text) return fail(std::move(text.error()));
    message.text = std::move(*text);
    return message;
}

}  // namespace

Result<StateMessage> read_state_message(AppState& app) { return state_message_from(app, read_source(app, true)); }

Result<StateMessage> read_state_message_locked(AppState& app) {
    return state_message_from(app, read_source_locked(app, true));
}

void send_state_message(AppState& app, StateMessage message) {
    std::lock_guard lock(app.broadcast_mutex);
    if (message.read_order < app.last_broadcast_read) return;
    app.last_broadcast_read = message.read_order;
    app.events->send(std::move(message.text));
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
