/*
 * Relays the engine's progress.json files to the track while the worker runs. Each round,
 * newest_engine_progress reads a file in each of eight folders and keeps the latest.
 * read_progress_file opens the file without following a final link, caps it at 8192 bytes and
 * takes its time from the open descriptor, and progress_record turns it into a record with a known
 * stage label. watch_engine_progress repeats this every 500 ms on a strand of the blocking pool
 * and publishes only a record whose time changed. EngineProgressWatch shares an
 * EngineProgressControl with the task; stop() marks it stopped under publish_mutex before
 * cancelling.
 */
#include "backend/jobs/engine_progress.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "backend/jobs/job_queue.hpp"
#include "backend/core/progress.hpp"
#include "platform/descriptors.hpp"

namespace veldra {

namespace {

namespace fs = std::filesystem;

// A progress file larger than this is skipped, not truncated.
constexpr std::size_t kProgressFileLimit = 8192;
// The pause between rounds, giving the twice-a-second rate.
constexpr auto kRoundPause = std::chrono::milliseconds(500);

// Where the engine writes, in the order that settles ties.
constexpr std::array<std::string_view, 8> kProgressFolders = {
    "",
    "pipeline",
    "pipeline/baseline",
    "pipeline/baseline/base",
    "complete",
    "complete/pipeline",
    "complete/pipeline/baseline",
    "complete/pipeline/baseline/base",
};

// A stage not listed here makes progress_record drop the whole file, so a new engine stage shows
// no progress until it has a label.
constexpr std::pair<std::string_view, std::string_view> kStageLabels[] = {
    {"ready", "Đang hoàn tất"},
    {"finalizing_proposal", "Đang lưu kết quả"},
    {"verifying_existing_clocks", "Đang kiểm tra các mốc đã căn"},
    {"static_pixels", "Đang kiểm tra mốc lời"},
    {"baseline_pixels", "Đang kiểm tra mốc lời"},
    {"context_pipeline", "Đang kiểm tra mốc lời"},
    {"cold_rich_pipeline", "Đang kiểm tra mốc lời"},
    {"measuring_timestamps", "Đang kiểm tra mốc lời"},
    {"foreground_countercheck", "Đang kiểm tra mốc lời"},
    {"verifying_caption_context", "Đang kiểm tra mốc lời"},
    {"tracking_caption_colours", "Đang theo dõi chữ đổi màu"},
    {"learning_caption_colours", "Đang xác định màu chữ đang hát"},
    {"checking_caption_roles", "Đang kiểm tra màu chữ"},
    {"verifying_short_captions", "Đang kiểm tra câu ngắn"},
    {"retrospective_words", "Đang tìm lại đầu câu"},
    {"learned_words", "Đang kiểm tra từng từ"},
    {"measured_words", "Đang kiểm tra từng từ"},
    {"lexical_heads", "Đang kiểm tra đầu câu"},
    {"neutral_heads", "Đang kiểm tra đầu câu"},
    {"registered_first_glyph", "Đang kiểm tra đầu câu"},
    {"context_registered_first_glyph", "Đang kiểm tra đầu câu"},
    {"context_pixels", "Đang kiểm tra câu lặp"},
    {"inspect_legacy_ink", "Đang kiểm tra câu lặp"},
    {"lexical_assignment", "Đang ghép các dòng lời"},
    {"neutral_assignment", "Đang ghép các dòng lời"},
    {"expand_caption_fragments", "Đang ghép các dòng lời"},
    {"learned_words_assignment", "Đang ghép các dòng lời"},
    {"measured_words_assignment", "Đang ghép các dòng lời"},
    {"constrained_caption_assignment", "Đang ghép các dòng lời"},
    {"retrospective_words_assignment", "Đang ghép các dòng lời"},
    {"motion_pixels", "Đang theo dõi dòng chữ"},
    {"registered_pixels", "Đang theo dõi dòng chữ"},
    {"registering_captions", "Đang theo dõi dòng chữ"},
    {"preparing_runtime", "Đang chuẩn bị bộ AI"},
    {"measuring_caption_occurrences", "Đang phân biệt câu lặp"},
    {"resolving_caption_occurrences", "Đang phân biệt câu lặp"},
    {"read_lyrics", "Đang đọc lời trong video"},
    {"reading_video_lyrics", "Đang đọc lời trong video"},
};

// Linear search; the first matching id gives the label.
std::optional<std::string_view> stage_label(std::string_view stage) {
    for (const auto& [id, label] : kStageLabels) {
        if (id == stage) return label;
    }
    return std::nullopt;
}

struct ProgressFile {
    std::string bytes;
    double updated_at_ms = 0;
};

// The worker writes these while we read: the file is opened without following
// a link and without waiting (a FIFO would hold the round), and its time comes
// from the same open file, so a swap between a look and the read cannot pair
// one file's time with another's content.
std::optional<ProgressFile> read_progress_file(const fs::path& path) {
    std::error_code ec;
    const auto opened = platform::open_regular_file(path, ec, platform::FinalLink::Refuse);
    // The size known at open time rejects a large file before any read.
    if (!opened || opened->size > kProgressFileLimit) return std::nullopt;
    const int fd = opened->fd.get();
    struct stat st {};
    // A time before 1970 is rejected, leaving updated_at_ms non-negative.
    if (::fstat(fd, &st) != 0 || st.st_mtim.tv_sec < 0) return std::nullopt;

    ProgressFile file;
    // Whole milliseconds first, so a time on a millisecond stays exact.
    file.updated_at_ms =
        static_cast<double>(st.st_mtim.tv_sec) * 1000.0 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
    // One byte past the limit tells a file that grew since fstat.
    std::array<char, kProgressFileLimit + 1> block;
    std::size_t have = 0;
    // Reads until end of file or until the buffer holds limit + 1 bytes; an interrupted read is
    // retried.
    while (have < block.size()) {
        const ssize_t got = ::read(fd, block.data() + have, block.size() - have);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    // 8193 bytes read means the file grew past the limit after the size check.
    if (have > kProgressFileLimit) return std::nullopt;
    file.bytes.assign(block.data(), have);
    return file;
}

std::optional<Json> progress_record(const fs::path& path, double duration) {
    auto file = read_progress_file(path);
    if (!file) return std::nullopt;
    std::string_view text = file->bytes;
    // A leading UTF-8 byte order mark is dropped before parsing.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& doc = *parsed;

    // Only JSON numbers count: "3" as a string reads as absent.
    const auto number = [&](const char* key) -> std::optional<double> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_number()) return std::nullopt;
        return it->get<double>();
    };
    const auto video_seconds = number("video_seconds");

    std::string stage;
    // An explicit null stage counts as absent. A stage that is neither null nor a string drops the
    // file.
    if (auto it = doc.find("stage"); it != doc.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        stage = it->get<std::string>();
    } else if (video_seconds) {
        // A file with video_seconds but no stage is taken as video lyric reading.
        stage = "reading_video_lyrics";
    } else {
        return std::nullopt;
    }
    const auto label = stage_label(stage);
    if (!label) return std::nullopt;

    std::optional<double> done;
    std::optional<double> total;
    std::string unit;
    if (video_seconds) {
        done = video_seconds;
        const auto given = number("total");
        // A total that is missing, zero or negative falls back to `duration`: video_seconds 30
        // with total 0 and duration 240 gives 30 of 240 seconds.
        total = given && *given > 0 ? *given : duration;
        unit = "seconds";
    } else {
        // completed and total may each be absent and are passed on as empty optionals.
        done = number("completed");
        total = number("total");
        unit = text_or_empty(doc, "unit");
    }
    Json record = make_progress_record(stage, *label, done, total, unit);
    // newest_engine_progress and the watch compare records by this field.
    record["updatedAt"] = file->updated_at_ms;
    return record;
}

}  // namespace

std::optional<Json> newest_engine_progress(const fs::path& run_folder, double duration) {
    std::optional<Json> best;
    double best_time = 0;
    for (const auto folder : kProgressFolders) {
        // The empty entry names run_folder's own progress.json.
        const fs::path path = folder.empty() ? run_folder / "progress.json" : run_folder / folder / "progress.json";
        auto record = progress_record(path, duration);
        if (!record) continue;
        const double at = (*record)["updatedAt"].get<double>();
        // Strictly greater, so on equal times the earlier folder keeps its place.
        if (at > best_time) {
            best_time = at;
            best = std::move(record);
        }
    }
    return best;
}

asio::awaitable<void> watch_engine_progress(std::shared_ptr<AppState> state, QueuedJob job, fs::path run_folder,
                                            double duration, std::shared_ptr<EngineProgressControl> control) {
    double last_updated_at = 0;
    for (;;) {
        // control->stop is a child of the job's token, but both are checked so either ends the
        // watch at once.
        if (job.token.is_cancelled() || control->stop.is_cancelled()) co_return;
        try {
            auto best = newest_engine_progress(run_folder, duration);
            if (best) {
                const double at = (*best)["updatedAt"].get<double>();
                // The same time seen again publishes nothing, so a file that has not changed is
                // sent once.
                if (at != last_updated_at) {
                    last_updated_at = at;
                    // Under the lock that stop() takes: once stopped, this
                    // watch never overwrites what the step publishes next.
                    std::lock_guard lock(control->publish_mutex);
                    // stop() sets this under the same lock, so a watch that loses the race returns
                    // without publishing.
                    if (control->stopped) co_return;
                    emit_workflow_progress(*state, job, *best);
                }
            }
        } catch (const std::exception&) {
            // Progress is a nicety; a fault here must not end the watch.
        }
        // A cancel during the pause ends the watch without waiting out the 500 ms.
        if (co_await sleep_or_cancelled(control->stop, kRoundPause)) co_return;
    }
}

EngineProgressWatch& EngineProgressWatch::operator=(EngineProgressWatch&& other) noexcept {
    if (this != &other) {
        // This watch is stopped first, so taking another's control never leaves a task running
        // unowned.
        stop();
        // The moved-from watch is left with an empty pointer, and its own stop() then returns at
        // once.
        control_ = std::move(other.control_);
    }
    return *this;
}

void EngineProgressWatch::stop() {
    if (!control_) return;
    {
        // Taking the lock waits for a publication already under way; setting stopped before the
        // cancel means none starts afterwards.
        std::lock_guard lock(control_->publish_mutex);
        control_->stopped = true;
    }
    control_->stop.cancel();
    // Reset leaves later calls, including the destructor's, with nothing to do.
    control_.reset();
}

EngineProgressWatch start_watch_engine_progress(AppState& state, const QueuedJob& job, const fs::path& run_folder,
                                                double duration) {
    // Shared by the task and the returned handle, so it lives as long as either.
    auto control = std::make_shared<EngineProgressControl>();
    // A child of the job's token: a cancelled job ends the watch too.
    control->stop = job.token.child();
    // The task holds AppState through a shared pointer and keeps it alive past this call.
    auto app = state.shared_from_this();
    // The job and folder are copied into the task, which outlives the caller's references.
    QueuedJob owned_job = job;
    fs::path folder = run_folder;
    // A strand of the blocking pool runs the rounds one after another and keeps file reads off
    // request threads.
    asio::co_spawn(asio::make_strand(*state.blocking),
                   watch_engine_progress(std::move(app), std::move(owned_job), std::move(folder), duration, control),
                   asio::detached);
    return EngineProgressWatch(std::move(control));
}

}  // namespace veldra
