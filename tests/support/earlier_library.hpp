#pragma once
// What an earlier version added to the library: a table noting each written
// track's id, its index, and the two triggers that filled it.

namespace veldra::test {

inline constexpr const char* kEarlierTrackTextNotes =
    "CREATE TABLE track_text_notes(id TEXT); "
    "CREATE INDEX track_text_notes_id ON track_text_notes(id); "
    "CREATE TRIGGER track_text_inserted AFTER INSERT ON tracks BEGIN INSERT INTO track_text_notes(id) "
    "SELECT NEW.id WHERE NOT EXISTS(SELECT 1 FROM track_text_notes WHERE id IS NEW.id); END; "
    "CREATE TRIGGER track_text_changed AFTER UPDATE OF id,payload ON tracks BEGIN INSERT INTO "
    "track_text_notes(id) SELECT NEW.id WHERE NOT EXISTS(SELECT 1 FROM track_text_notes WHERE id IS NEW.id); "
    "END;";

}  // namespace veldra::test

namespace veldra::test {

// The two indexes an earlier version read start-up's busy tracks and largest
// job orders through, as it made them: each evaluates JSON functions over a
// whole track text whenever a track is written.
inline constexpr const char* kEarlierStartupIndexes =
    R"(CREATE INDEX IF NOT EXISTS tracks_interrupted ON tracks(position) WHERE CASE WHEN json_valid(payload) )"
    R"(AND instr(replace(payload,'\\',''),'\u')=0 THEN json_extract(payload,'$.status') IN )"
    R"(('queued','downloading','aligning') OR (instr(substr(payload,instr(payload,'"status"')+1),'"status"')>0 )"
    R"(AND json_type(json_remove(payload,'$.status'),'$.status') IS NOT NULL) OR )"
    R"((instr(substr(payload,instr(payload,'"jobQueuedOrder"')+1),'"jobQueuedOrder"')>0 AND )"
    R"(json_type(json_remove(payload,'$.jobQueuedOrder'),'$.jobQueuedOrder') IS NOT NULL) ELSE 1 END; )"
    R"(CREATE INDEX IF NOT EXISTS tracks_job_order ON tracks(CASE WHEN json_valid(payload) AND )"
    R"(instr(replace(payload,'\\',''),'\u')=0 AND json_type(payload,'$.jobQueuedOrder') IN ('integer','real','text') )"
    R"(THEN json_extract(payload,'$.jobQueuedOrder') END);)";

}  // namespace veldra::test
