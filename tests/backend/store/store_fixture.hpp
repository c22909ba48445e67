/*
 * Each StoreTest gets its own TempDir and a Database opened in it. dir is declared before db, so
 * the folder exists when db is opened. The helpers throw std::runtime_error naming the failing
 * call or SQL instead of returning errors, so a test stops at the first store failure.
 */
#pragma once
// Shared helpers for the store tests: a library in a temporary folder and
// direct reads of its tables.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/store/database.hpp"
#include "backend/store/library.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

inline Database open_store(const std::filesystem::path& library) {
    auto db = open_library_store(library);
    if (!db) throw std::runtime_error("open_library_store: " + db.error().message);
    return std::move(*db);
}

inline Json track(const std::string& id) {
    return Json{{"id", id}, {"title", "Bài " + id}};
}

// (text, integer) pairs of a two-column query.
using Rows = std::vector<std::pair<std::string, std::int64_t>>;

// Collects column 0 as text and column 1 as an integer from each row, so sql must select at least
// two columns in that order.
inline Rows rows(Database& db, std::string_view sql) {
    Rows out;
    auto status = db.query(sql, {}, [&](const SqlRow& row) -> Status {
        out.emplace_back(row.text(0), row.integer(1));
        return {};
    });
    if (!status) throw std::runtime_error(std::string(sql) + ": " + status.error().message);
    return out;
}

inline Rows track_positions(Database& db) {
    return rows(db, "SELECT id,position FROM tracks ORDER BY id");
}

inline Rows queue_positions(Database& db) {
    return rows(db, "SELECT id,position FROM queue ORDER BY id");
}

inline std::int64_t count_rows(Database& db, std::string_view table) {
    // count(*) returns one row even for an empty table, giving 0, so -1 remains only if no row
    // came back.
    std::int64_t n = -1;
    std::string sql = "SELECT count(*) FROM " + std::string(table);
    auto status = db.query(sql, {}, [&](const SqlRow& row) -> Status {
        n = row.integer(0);
        return {};
    });
    if (!status) throw std::runtime_error(sql + ": " + status.error().message);
    return n;
}

class StoreTest : public ::testing::Test {
protected:
    void save(std::initializer_list<const char*> ids) {
        // Saves the ids in list order, each as track(id), which is {"id": id, "title": "Bài " +
        // id}.
        for (const char* id : ids) ASSERT_OK(save_track(db, track(id)));
    }

    TempDir dir;
    Database db = open_store(dir.path());
};

}  // namespace veldra::test
