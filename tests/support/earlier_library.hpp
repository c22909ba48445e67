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
