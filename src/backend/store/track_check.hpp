#pragma once
// Start-up's check of every stored track text: each is read as UTF-8 text,
// whatever the file's encoding, and checked as parse_json reads it.
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "backend/store/database.hpp"
#include "backend/util/json.hpp"
#include "base/error.hpp"

namespace veldra {

// What the check takes from the texts it reads besides its verdict: each
// accepted track's top-level members named in `keys`, as parse_json_fields
// gives them, handed to `keep`, which says whether the check keeps them. It
// is called on the check's threads, several at once, and once more for
// every track the check has to read again.
struct TrackFieldsPick {
    std::vector<std::string_view> keys;
    std::function<bool(const Json& fields)> keep;
};

// The texts are read from the tracks table itself, never through an index,
// so that a damaged index entry hides no row. From its start they are read
// on up to `threads` helper threads, each on a read-only connection of its
// own, all seeing the library as it was then, while the caller goes on with
// other work. finish() waits for them and gives the parser's message for the
// first refused text in library order (kAllTracksQuery's), the one a read of
// the tracks in that order would meet. A small library, one without a file
// of its own, or one whose readers cannot be begun is read on the store's
// connection at the start; one whose readers fail to read it all, in
// finish().
class TrackTextCheck {
public:
    // With no transaction open on `db`, the store's connection: it holds the
    // write lock while the readers begin, and never waits for it.
    TrackTextCheck(Database& db, unsigned threads, TrackFieldsPick pick = {});
    // Let go unfinished, it stops reading and its helpers end.
    ~TrackTextCheck();
    TrackTextCheck(const TrackTextCheck&) = delete;
    TrackTextCheck& operator=(const TrackTextCheck&) = delete;

    Status finish(Database& db);
    // After a finish() without a refused text: the fields `pick` kept, in
    // library order.
    std::vector<Json>& kept() { return kept_; }

private:
    struct Run;
    TrackFieldsPick pick_;
    std::unique_ptr<Run> run_;
    Status verdict_;
    std::vector<Json> kept_;
};

// The check begun on `db` and finished.
Status check_track_texts(Database& db, unsigned threads);

}  // namespace veldra
