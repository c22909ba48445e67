#pragma once
// Start-up's check of every stored track text: each is read as UTF-8 text,
// whatever the file's encoding, and checked as parse_json reads it.
#include <memory>

#include "backend/store/database.hpp"
#include "base/error.hpp"

namespace veldra {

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
    TrackTextCheck(Database& db, unsigned threads);
    // Let go unfinished, it stops reading and its helpers end.
    ~TrackTextCheck();
    TrackTextCheck(const TrackTextCheck&) = delete;
    TrackTextCheck& operator=(const TrackTextCheck&) = delete;

    Status finish(Database& db);

private:
    struct Run;
    std::unique_ptr<Run> run_;
    Status verdict_;
};

// The check begun on `db` and finished.
Status check_track_texts(Database& db, unsigned threads);

}  // namespace veldra
