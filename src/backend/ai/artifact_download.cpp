/*
 * Downloads one AI archive named in the delivery record, resuming a ".part" file across up to
 * three attempts. download_ai_artifact checks the declared size and SHA-256 and reuses an archive
 * that already matches. Otherwise it runs a fresh Attempt per try, with growing waits between
 * tries. Each Attempt hashes what the partial file holds, requests the rest with a Range header,
 * and writes and hashes chunks as they arrive; StreamHash hashes on its own thread so this
 * overlaps the network. Only a complete file with a matching digest is flushed and renamed onto
 * the archive path.
 */
#include "backend/ai/artifact_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "backend/util/hash.hpp"
#include "platform/descriptors.hpp"
#include "platform/files.hpp"

namespace veldra {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// 4 GiB, the largest size a delivery record may declare.
constexpr std::uint64_t kMaxArtifactBytes = 4294967296ull;
// 1 MiB blocks, used when re-hashing a partial file.
constexpr std::size_t kHashBlock = 1u << 20;
// The minimum gap between progress reports while receiving.
constexpr auto kReportEvery = std::chrono::milliseconds(251);
// Total tries per archive, counting the first.
constexpr int kAttempts = 3;

constexpr const char* kStopped = "Đã dừng.";
constexpr const char* kMissingVersion = "Thiếu phiên bản bộ AI.";
constexpr const char* kBadRange = "Đoạn tải bộ AI không hợp lệ.";
constexpr const char* kFailed = "Tải bộ AI thất bại.";
constexpr const char* kTooLarge = "Gói AI vượt dung lượng đã xác nhận.";
constexpr const char* kIncomplete = "Gói AI chưa tải đủ hoặc mã kiểm tra không khớp.";


// SHA-256 of a stream computed on its own thread, so hashing overlaps the
// receiving and writing: bytes gather in one of two buffers while the other
// is hashed.
class StreamHash {
public:
    // The worker thread starts at once and sleeps until it is handed a batch. thread_ is declared
    // last so it is initialised after every member that run uses.
    StreamHash() : thread_([this] { run(); }) {}
    // The worker finishes any batch it holds before returning, because run checks busy_ before
    // ending_.
    ~StreamHash() {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        ready_.notify_all();
        thread_.join();
    }

    // Only the owning thread touches filling_, so it needs no lock. A batch goes to the worker
    // once it reaches 1 MiB.
    void update(const char* data, std::size_t size) {
        filling_.append(data, size);
        if (filling_.size() >= kBatch) hand_over();
    }

    // Waits out any batch in flight so the worker is not still feeding the digest being reset.
    // Bytes gathered but not yet handed over are dropped.
    void reset() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !busy_; });
        filling_.clear();
        hash_.reset();
    }

    // Hands over the last partial batch and waits until it is hashed, so the digest covers every
    // byte passed to update.
    std::string hex() {
        hand_over();
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !busy_; });
        return hash_.hex();
    }

private:
    static constexpr std::size_t kBatch = 1u << 20;

    // Waits for the worker to go idle, then swaps buffers: the filled one becomes hashing_ and the
    // old one is reused for filling. An empty batch leaves busy_ false, so the worker is not woken
    // for nothing.
    void hand_over() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !busy_; });
        std::swap(filling_, hashing_);
        filling_.clear();
        busy_ = !hashing_.empty();
        lock.unlock();
        ready_.notify_all();
    }

    // The lock is dropped while hashing so the caller can keep filling. While busy_ is true,
    // hashing_ and hash_ belong to this thread.
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [&] { return busy_ || ending_; });
            if (!busy_) return;
            lock.unlock();
            hash_.update(hashing_.data(), hashing_.size());
            lock.lock();
            busy_ = false;
            ready_.notify_all();
        }
    }

    std::string filling_;
    std::string hashing_;
    std::mutex mutex_;
    std::condition_variable ready_;
    bool busy_ = false;
    bool ending_ = false;
    Sha256 hash_;
    std::thread thread_;
};

// A failed attempt: its message and whether another attempt may follow.
struct AttemptFailure {
    std::string message;
    bool retry = false;
    // The server refused the range itself: resuming from these bytes cannot work.
    bool discard = false;
};
using AttemptResult = std::expected<void, AttemptFailure>;

AttemptResult final_failure(std::string message) { return std::unexpected(AttemptFailure{std::move(message), false}); }

// Waits `duration`; true when the token was cancelled first.
bool wait_or_cancelled(const CancellationToken& token, std::chrono::milliseconds duration) {
    // The state is captured by value, so it outlives this call if the token fires late. The notify
    // happens under the mutex, so it cannot fall between the predicate check and the sleep.
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto registration = token.on_cancel([state] {
        std::lock_guard lock(state->first);
        state->second.notify_all();
    });
    std::unique_lock lock(state->first);
    return state->second.wait_for(lock, duration, [&] { return token.is_cancelled(); });
}

// Too Many Requests and any 5xx are worth another try; every other status is final.
bool retryable_status(long status) { return status == 429 || (status >= 500 && status <= 599); }

class Attempt {
public:
    Attempt(const ArtifactDownload& job, std::uint64_t size, const std::string& digest, const fs::path& partial)
        : job_(job), size_(size), digest_(digest), partial_(partial) {}

    // Opens or creates the partial file without truncating it, so bytes from an earlier attempt
    // are kept and resumed.
    AttemptResult run() {
        fd_.reset(::open(partial_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!fd_) return final_failure(platform::error_text(errno));
        struct stat st {};
        if (::fstat(fd_.get(), &st) != 0) return final_failure(platform::error_text(errno));
        // A partial file longer than the declared size cannot be a prefix of the archive, so it is
        // emptied.
        if (static_cast<std::uint64_t>(st.st_size) > size_ && !empty_partial()) return final_failure(platform::error_text(errno));
        // After this, offset_ is the held length and the file position is at its end, ready for
        // appended writes.
        if (auto held = hash_held(); !held) return held;
        writeback_.restart(offset_);
        // A partial file that is already complete skips the network when its digest matches. If
        // the digest does not match, the file is emptied and downloaded from zero.
        if (offset_ == size_) {
            if (hash_.hex() == digest_) return finish();
            if (!empty_partial()) return final_failure(platform::error_text(errno));
        }
        return request();
    }

private:
    // Reads what the partial file holds into the digest; the position ends at its end.
    AttemptResult hash_held() {
        // The file was just opened, so hashing starts at byte 0. A cancel is checked between
        // blocks.
        std::vector<char> block(kHashBlock);
        offset_ = 0;
        for (;;) {
            if (job_.token.is_cancelled()) return final_failure(kStopped);
            const ssize_t n = ::read(fd_.get(), block.data(), block.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return final_failure(platform::error_text(errno));
            if (n == 0) return {};
            hash_.update(block.data(), static_cast<std::size_t>(n));
            offset_ += static_cast<std::uint64_t>(n);
        }
    }

    // Resets file, digest, offset and writeback together so all four stay in step. Returns false
    // when truncating or seeking fails.
    bool empty_partial() {
        if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
        hash_.reset();
        offset_ = 0;
        writeback_.restart(0);
        return true;
    }

    AttemptResult request() {
        const std::string url = ai_artifact_url(job_.delivery.record, job_.name);
        std::vector<std::pair<std::string, std::string>> headers;
        // Only a resumed download sends Range; for example, offset 1000 asks for "bytes=1000-".
        const bool ranged = offset_ > 0;
        if (ranged) headers.emplace_back("Range", "bytes=" + std::to_string(offset_) + "-");
        platform::HttpCancel cancel;
        // Cancelling the job's token aborts the transfer in progress through the client's cancel
        // handle.
        auto registration = job_.token.on_cancel([&cancel] { cancel.cancel(); });
        std::optional<AttemptFailure> refused;
        bool first_chunk = true;
        Clock::time_point last_report{};

        // Returning false from a callback stops the transfer. The reason is left in refused and
        // read after get returns.
        const auto on_head = [&](const platform::HttpHead& head) {
            if (head.status >= 400 && head.status <= 599) {
                // Only 416 refuses the range itself; after any other status
                // the bytes are still good for the next call.
                refused = AttemptFailure{platform::http_status_error(head.status, url), retryable_status(head.status),
                                         head.status == 416};
                return false;
            }
            // A partial reply must cover exactly the rest: at offset 1000 of 5000 it needs "bytes
            // 1000-4999/5000". Any other range is refused and the partial file discarded.
            if (head.status == 206) {
                const std::string expected = "bytes " + std::to_string(offset_) + "-" + std::to_string(size_ - 1) + "/" +
                                             std::to_string(size_);
                if (head.header("Content-Range") != expected) {
                    refused = AttemptFailure{kBadRange, false, true};
                    return false;
                }
                return true;
            }
            // A full reply means the server ignored the range, so the held bytes are dropped and
            // the body is written from zero.
            if (head.status == 200) {
                if (!empty_partial()) {
                    refused = AttemptFailure{platform::error_text(errno), false};
                    return false;
                }
                return true;
            }
            // Any other status ends the attempt without a retry. It also discards the partial file
            // when the request was ranged.
            refused = AttemptFailure{kFailed, false, true};
            return false;
        };
        const auto on_body = [&](std::string_view chunk) {
            // This check runs before counting, so the file never grows past the declared size.
            // With size 5000 and offset 4990, a 20-byte chunk is refused.
            if (offset_ + chunk.size() > size_) {
                refused = AttemptFailure{kTooLarge, false};
                return false;
            }
            offset_ += chunk.size();
            hash_.update(chunk.data(), chunk.size());
            // If a write fails, the digest already includes that chunk, but the attempt ends
            // there. The next attempt re-hashes from the file itself.
            if (const auto ec = platform::write_all(fd_.get(), chunk.data(), chunk.size())) {
                refused = AttemptFailure{platform::error_text(ec.value()), false};
                return false;
            }
            writeback_.grown(fd_.get(), offset_);
            const auto now = Clock::now();
            // The first chunk is always reported; after that, at most one report is sent per
            // kReportEvery.
            if (first_chunk || now - last_report >= kReportEvery) {
                first_chunk = false;
                last_report = now;
                job_.manager.report_ai_download_progress(job_.name, offset_, size_);
            }
            return true;
        };

        auto outcome = job_.delivery.client->get(url, headers, on_head, on_body, cancel);
        if (!outcome) {
            // A cancelled transfer is final. Any other transport error may be retried from the
            // bytes written so far.
            if (outcome.error().kind == platform::HttpError::Kind::Cancelled || job_.token.is_cancelled()) {
                return final_failure(kStopped);
            }
            return std::unexpected(AttemptFailure{outcome.error().message, true});
        }
        if (refused) {
            // A refusal of a ranged request would be refused again on every
            // later try: start the next one from nothing. Any other failure
            // (a write error above all) keeps what was written.
            if (ranged && refused->discard) (void)empty_partial();
            return std::unexpected(*refused);
        }
        // A transfer that ends neither Completed nor with a recorded refusal is not retried.
        if (*outcome != platform::HttpOutcome::Completed) return final_failure(kFailed);
        // A short body, or a full one with the wrong digest, leaves nothing worth resuming, so the
        // partial file is emptied.
        if (offset_ != size_ || hash_.hex() != digest_) {
            if (::ftruncate(fd_.get(), 0) != 0) return final_failure(platform::error_text(errno));
            return final_failure(kIncomplete);
        }
        return finish();
    }

    // Flushes before closing and renaming, so the archive name only ever points at data already on
    // disk. release stops the UniqueFd from closing the descriptor a second time.
    AttemptResult finish() {
        if (::fsync(fd_.get()) != 0) return final_failure(platform::error_text(errno));
        if (::close(fd_.release()) != 0) return final_failure(platform::error_text(errno));
        std::error_code ec;
        fs::rename(partial_, job_.archive, ec);
        if (ec) return final_failure(ec.message());
        return {};
    }

    // These refer to the caller's objects, which must outlive the Attempt. download_ai_artifact
    // keeps them alive for the whole run.
    const ArtifactDownload& job_;
    std::uint64_t size_;
    const std::string& digest_;
    const fs::path& partial_;
    platform::UniqueFd fd_;
    StreamHash hash_;
    std::uint64_t offset_ = 0;
    platform::Writeback writeback_;
};

}  // namespace

Status download_ai_artifact(const ArtifactDownload& job) {
    const Json& record = job.delivery.record;
    const Json* artifact = nullptr;
    // A missing entry, a "bytes" that is not an unsigned number, or a missing "sha256" leaves size
    // 0 or an empty digest, and the check below rejects it.
    if (record.is_object() && record.contains("artifacts") && record["artifacts"].is_object() &&
        record["artifacts"].contains(job.name)) {
        artifact = &record["artifacts"][job.name];
    }
    std::uint64_t size = 0;
    std::string digest;
    if (artifact && artifact->is_object()) {
        auto bytes = artifact->find("bytes");
        if (bytes != artifact->end() && bytes->is_number_unsigned()) size = bytes->get<std::uint64_t>();
        digest = text_or_empty(*artifact, "sha256");
    }
    static const std::regex kDigest("^[a-f0-9]{64}$");
    // The size must be 1 byte to 4 GiB and the digest 64 lower-case hex digits before anything on
    // disk is touched.
    if (size < 1 || size > kMaxArtifactBytes || !std::regex_match(digest, kDigest)) return fail(kMissingVersion);

    std::error_code ec;
    fs::create_directories(job.archive.parent_path(), ec);
    if (ec) return fail(ec.message());
    job.manager.report_ai_download_progress(job.name, 0, size);

    // An archive already in place with the right size is hashed in full and reused when it
    // matches. Any mismatch falls through to the partial file.
    if (fs::is_regular_file(job.archive, ec) && fs::file_size(job.archive, ec) == size && !ec) {
        auto held = file_sha256_hex(job.archive);
        if (!held) return fail(held.error());
        if (*held == digest) {
            job.manager.report_ai_download_progress(job.name, size, size);
            return {};
        }
    }

    fs::path partial = job.archive;
    // The partial file sits beside the archive: "core.zip" gives "core.zip.part".
    partial.replace_extension("zip.part");
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (job.token.is_cancelled()) return fail(kStopped);
        // Waits grow with each attempt: one retry_wait before the second try and two before the
        // third. Cancelling during a wait stops at once.
        if (attempt > 0 && wait_or_cancelled(job.token, job.retry_wait * attempt)) return fail(kStopped);
        // A fresh Attempt each try reopens and re-hashes the partial file, resuming from whatever
        // the previous try wrote.
        auto result = Attempt(job, size, digest, partial).run();
        if (result) {
            job.manager.report_ai_download_progress(job.name, size, size);
            return {};
        }
        // Gives up on a failure marked final, on the last try, or when the token was cancelled
        // meanwhile, and returns the latest failure's message.
        if (!result.error().retry || attempt == kAttempts - 1 || job.token.is_cancelled()) {
            return fail(result.error().message);
        }
    }
    return fail(kFailed);
}

}  // namespace veldra
