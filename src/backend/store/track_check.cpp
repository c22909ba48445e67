#include "backend/store/track_check.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "backend/store/library.hpp"
#include "backend/util/json.hpp"

namespace veldra {
namespace {

// NOT INDEXED: every row as the table holds it, whatever an index says.
constexpr std::string_view kRowidRange = "SELECT min(rowid),max(rowid) FROM tracks NOT INDEXED";
constexpr std::string_view kStretch = "SELECT rowid,payload FROM tracks NOT INDEXED WHERE rowid BETWEEN ?1 AND ?2";
// Ties in position go by rowid, as in the position index and in a scan.
constexpr std::string_view kInOrder = "SELECT payload FROM tracks NOT INDEXED ORDER BY position";
// The rows of a JSON array of rowids, in library order.
constexpr std::string_view kRowsInOrder =
    "SELECT rowid FROM tracks NOT INDEXED WHERE rowid IN (SELECT value FROM json_each(?1)) ORDER BY position,rowid";
constexpr std::string_view kLibraryBytes = "SELECT page_count*page_size FROM pragma_page_count(),pragma_page_size()";

// Less to read a worker than this is read faster than a reader opens.
constexpr std::int64_t kLeastBytesPerWorker = std::int64_t{1} << 20;

// A refused text's row and the parser's message for it.
struct Refused {
    std::int64_t rowid;
    std::string message;
};

constexpr const char* kLibraryChanged = "the library changed while it was read";

// One text checked, and its fields offered to `pick`: true when they are kept.
Result<bool> check_one(JsonCheck& check, const TrackFieldsPick& pick, std::string_view payload, Json& fields) {
    if (!pick.keep) {
        VD_TRY(check.check(payload));
        return false;
    }
    auto read = check.fields(payload, pick.keys);
    if (!read) return fail(std::move(read.error()));
    fields = std::move(*read);
    return pick.keep(fields);
}

// Every track text read in library order on `db` itself, as the rule has it.
Status check_in_order(Database& db, const TrackFieldsPick& pick, std::vector<Json>& kept) {
    kept.clear();
    JsonCheck check;
    Json fields;
    return for_each_payload(db, kInOrder, std::nullopt, [&](std::string_view payload) -> Status {
        auto keep = check_one(check, pick, payload, fields);
        if (!keep) return fail(std::move(keep.error()));
        if (*keep) kept.push_back(std::move(fields));
        return {};
    });
}

// The first of `refused` in library order, read on a connection that sees
// the library as the rows were read.
Result<std::string> first_in_order(Database& db, std::vector<Refused> refused) {
    if (refused.size() == 1) return std::move(refused.front().message);
    std::string sql = "SELECT rowid FROM tracks NOT INDEXED WHERE rowid IN (";
    for (std::size_t i = 0; i < refused.size(); ++i) {
        if (i) sql += ',';
        sql += std::to_string(refused[i].rowid);
    }
    sql += ") ORDER BY position,rowid LIMIT 1";
    std::optional<std::int64_t> first;
    sqlite3_stmt* stmt = nullptr;
    // Made once: a statement cached under a text of its own every time would
    // only push the others out.
    if (sqlite3_prepare_v2(db.handle(), sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
        return fail(sqlite3_errmsg(db.handle()));
    }
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) first = sqlite3_column_int64(stmt, 0);
    std::string error = rc == SQLITE_ROW ? std::string() : sqlite3_errmsg(db.handle());
    sqlite3_finalize(stmt);
    if (!first) return fail(error.empty() ? kLibraryChanged : error);
    for (auto& r : refused) {
        if (r.rowid == *first) return std::move(r.message);
    }
    return fail(kLibraryChanged);
}

// Fields kept from rows read out of order, put in library order on a
// connection that sees the library as the rows were read.
Result<std::vector<Json>> in_library_order(Database& db, std::vector<std::pair<std::int64_t, Json>> rows) {
    std::vector<Json> out;
    if (rows.size() == 1) out.push_back(std::move(rows.front().second));
    if (rows.size() <= 1) return out;
    std::unordered_map<std::int64_t, std::size_t> found;
    std::string list = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        found.emplace(rows[i].first, i);
        if (i) list += ',';
        list += std::to_string(rows[i].first);
    }
    list += ']';
    VD_TRY(db.query(kRowsInOrder, {list}, [&](const SqlRow& row) -> Status {
        const auto at = found.find(row.integer(0));
        if (at == found.end()) return fail(kLibraryChanged);
        out.push_back(std::move(rows[at->second].second));
        found.erase(at);
        return {};
    }));
    if (out.size() != rows.size()) return fail(kLibraryChanged);
    return out;
}

}  // namespace

// Each worker reads on a read-only connection of its own, on a thread of its
// own: the threads start one another, two each, and, while the caller holds
// the write lock, open their readers side by side and begin their read
// transactions, so that every reader sees the library as the others do.
// The first worker then takes the rowids' span on its reader and cuts it
// into stretches, and each takes stretches in turn and checks every text
// as SQLite hands it over.
struct TrackTextCheck::Run {
    enum Step : int { kOpen, kBegin, kPlan, kRead, kQuit };

    struct Worker {
        Database reader;
        Status opened;
        Status begun;
        std::vector<Refused> refused;
        // Rows whose fields the pick kept.
        std::vector<std::pair<std::int64_t, Json>> kept;
        // Made on the worker's own thread, when it starts to read.
        std::unique_ptr<JsonCheck> check;
    };
    struct Stretch {
        std::int64_t first;
        std::int64_t last;
    };

    Run(std::string path, std::size_t count, const TrackFieldsPick& fields)
        : file(std::move(path)),
          pick(fields),
          workers(count),
          threads(count),
          opened(static_cast<std::ptrdiff_t>(count)) {}
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;
    // Let go unfinished, what is left is not read.
    ~Run() {
        stop.store(true);
        quit();
        join();
    }

    const std::string file;
    const TrackFieldsPick& pick;
    std::vector<Worker> workers;
    // Worker k's thread, started by worker (k-1)/2; worker 0's by the caller.
    std::vector<std::thread> threads;
    // Counted down by each worker once it has started its two and tried to
    // open its reader; by its starter for one that could not start.
    std::latch opened;
    std::atomic<std::size_t> begun{0};
    std::atomic<int> step{kOpen};
    std::atomic<bool> stop{false};

    // Taken by worker 0 once all have begun.
    Status planned = fail("the tracks were not planned");
    std::vector<Stretch> stretches;
    // Per stretch: a failed read.
    std::vector<Status> read;
    std::atomic<std::size_t> next{0};

    // Nothing may leave a worker's thread.
    template <class F>
    static Status guarded(F&& f) {
        try {
            return f();
        } catch (const std::exception& ex) {
            return fail(ex.what());
        } catch (...) {
            return fail("the track text check failed");
        }
    }

    void set_step(int to) {
        step.store(to);
        step.notify_all();
    }
    void quit() { set_step(kQuit); }

    // Waits while the step is `at`; false when it says quit.
    bool wait_past(int at) {
        for (int now = step.load(); now == at; now = step.load()) step.wait(now);
        return step.load() != kQuit;
    }

    void start(std::size_t k) {
        try {
            threads[k] = std::thread([this, k] { work(k); });
        } catch (const std::exception& ex) {
            // None of the workers it would have started starts.
            std::vector<std::size_t> missing{k};
            for (std::size_t i = 0; i < missing.size(); ++i) {
                for (const std::size_t child : {2 * missing[i] + 1, 2 * missing[i] + 2}) {
                    if (child < workers.size()) missing.push_back(child);
                }
            }
            for (const std::size_t m : missing) {
                workers[m].opened = fail(ex.what());
                opened.count_down();
            }
        }
    }

    void work(std::size_t k) {
        for (const std::size_t child : {2 * k + 1, 2 * k + 2}) {
            if (child < workers.size()) start(child);
        }
        Worker& w = workers[k];
        w.opened = guarded([&]() -> Status {
            // Opened while the caller holds the write lock, which keeps out
            // writers, not readers: the schema read here is the one every
            // reader's transaction then sees.
            auto reader = open_library_reader(file);
            if (!reader) return fail(std::move(reader.error()));
            w.reader = std::move(*reader);
            return {};
        });
        opened.count_down();
        if (!wait_past(kOpen)) return;
        w.begun = guarded([&] { return begin_library_read(w.reader); });
        begun.fetch_add(1);
        begun.notify_all();
        if (!wait_past(kBegin)) return;
        if (k == 0) {
            planned = guarded([&] { return make_plan(w.reader); });
            int expected = kPlan;
            step.compare_exchange_strong(expected, planned ? kRead : kQuit);
            step.notify_all();
        }
        if (!wait_past(kPlan)) return;
        read_stretches(w);
    }

    Status make_plan(Database& reader) {
        // Enough stretches to share out evenly whatever gaps deleted tracks
        // left among the rowids, few enough that handing one out costs little.
        constexpr std::uint64_t kStretchesPerWorker = 32;
        std::optional<std::int64_t> low;
        std::int64_t high = 0;
        VD_TRY(reader.query(kRowidRange, {}, [&](const SqlRow& row) -> Status {
            if (row.text_view(0).empty()) return {};  // no tracks
            low = row.integer(0);
            high = row.integer(1);
            return {};
        }));
        if (!low) return {};
        // The span in unsigned arithmetic: rowids may run from below zero to
        // the largest 64-bit number.
        const std::uint64_t span = static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(*low);
        const std::uint64_t count = std::min<std::uint64_t>(workers.size() * kStretchesPerWorker, span / 2 + 1);
        const std::uint64_t width = span / count + 1;
        for (std::uint64_t from = 0;; from += width) {
            const std::uint64_t to = span - from < width ? span : from + width - 1;
            stretches.push_back({static_cast<std::int64_t>(static_cast<std::uint64_t>(*low) + from),
                                 static_cast<std::int64_t>(static_cast<std::uint64_t>(*low) + to)});
            if (to == span) break;
        }
        read.resize(stretches.size());
        return {};
    }

    void read_stretches(Worker& w) {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::size_t n = next.fetch_add(1);
            if (n >= read.size()) return;
            read[n] = guarded([&]() -> Status {
                if (!w.check) w.check = std::make_unique<JsonCheck>();
                Json fields;
                return w.reader.query(kStretch, {stretches[n].first, stretches[n].last},
                                      [&](const SqlRow& row) -> Status {
                                          auto keep = check_one(*w.check, pick, row.text_view(1), fields);
                                          if (!keep) {
                                              w.refused.push_back({row.integer(0), std::move(keep.error().message)});
                                          } else if (*keep) {
                                              w.kept.emplace_back(row.integer(0), std::move(fields));
                                          }
                                          return {};
                                      });
            });
            if (!read[n]) stop.store(true);
        }
    }

    // Once every worker has started those it starts.
    void join() {
        opened.wait();
        for (auto& thread : threads) {
            if (thread.joinable()) thread.join();
        }
    }

    // Whether every text was read; with the workers joined.
    bool read_all() const { return planned && !stop.load(); }

    // The first refused text in library order, as a read in that order would
    // meet it; read on a reader that still sees what the others read.
    Result<Status> verdict() {
        std::vector<Refused> refused;
        for (auto& w : workers) std::ranges::move(w.refused, std::back_inserter(refused));
        if (refused.empty()) return Status{};
        auto first = first_in_order(workers.front().reader, std::move(refused));
        if (!first) return fail(std::move(first.error()));
        return Status(fail(std::move(*first)));
    }

    // The kept fields of every worker, in library order.
    Result<std::vector<Json>> kept_in_order() {
        std::vector<std::pair<std::int64_t, Json>> kept;
        for (auto& w : workers) std::ranges::move(w.kept, std::back_inserter(kept));
        return in_library_order(workers.front().reader, std::move(kept));
    }

    // Begins the readers on `locker`'s view of the library; none when there
    // is too little to share out or the write lock is not free now.
    static Result<std::unique_ptr<Run>> begin(Database& locker, const std::string& file, unsigned threads,
                                              const TrackFieldsPick& pick) {
        std::unique_ptr<Run> run;
        // Another program that holds the write lock is not waited for: the
        // tracks are read on the store's connection instead.
        const int no_wait = sqlite3_busy_timeout(locker.handle(), 0);
        Status begun = with_immediate_transaction(locker, [&]() -> Status {
            // The library's size, its log included, is what there is to read.
            std::int64_t bytes = 0;
            VD_TRY(locker.query(kLibraryBytes, {}, [&](const SqlRow& row) -> Status {
                bytes = row.integer(0);
                return {};
            }));
            const auto count = static_cast<std::size_t>(
                std::clamp<std::int64_t>(bytes / kLeastBytesPerWorker, 1, std::max(threads, 1u)));
            if (count <= 1) return {};
            run = std::make_unique<Run>(file, count, pick);
            run->start(0);
            run->opened.wait();
            for (const auto& w : run->workers) VD_TRY(w.opened);
            run->set_step(kBegin);
            for (std::size_t n = run->begun.load(); n < count; n = run->begun.load()) run->begun.wait(n);
            for (const auto& w : run->workers) VD_TRY(w.begun);
            return {};
        });
        if (no_wait == SQLITE_OK) (void)sqlite3_busy_timeout(locker.handle(), kLibraryBusyMs);
        if (!begun) return fail(std::move(begun.error()));
        if (run) run->set_step(kPlan);
        return run;
    }
};

TrackTextCheck::TrackTextCheck(Database& db, unsigned threads, TrackFieldsPick pick) : pick_(std::move(pick)) {
    const char* file = sqlite3_db_filename(db.handle(), "main");
    // A database without a file of its own has no other connection to read
    // it; one in a transaction would not show the readers what it sees.
    if (threads > 1 && file != nullptr && *file != '\0' && sqlite3_get_autocommit(db.handle())) {
        auto run = Run::begin(db, file, threads, pick_);
        if (run && *run) {
            run_ = std::move(*run);
            return;
        }
    }
    // Too little to share out, or readers that cannot be begun: the tracks
    // are read the plain way.
    verdict_ = check_in_order(db, pick_, kept_);
}

TrackTextCheck::~TrackTextCheck() = default;

Status TrackTextCheck::finish(Database& db) {
    if (run_) {
        run_->join();
        // A plan or a read that failed: the tracks are read the plain way,
        // whose verdict stands whatever kept the readers from theirs.
        auto verdict = run_->read_all() ? run_->verdict() : Result<Status>(fail("not read"));
        if (verdict && *verdict) {
            auto kept = run_->kept_in_order();
            if (kept) {
                kept_ = std::move(*kept);
            } else {
                verdict = fail(std::move(kept.error()));
            }
        }
        verdict_ = verdict ? std::move(*verdict) : check_in_order(db, pick_, kept_);
        // The readers close.
        run_.reset();
    }
    if (!verdict_) kept_.clear();
    return verdict_;
}

Status check_track_texts(Database& db, unsigned threads) { return TrackTextCheck(db, threads).finish(db); }

}  // namespace veldra
