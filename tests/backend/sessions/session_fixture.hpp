#pragma once
// A library store in a temporary folder and direct access to session records.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

// Both kinds of session refuse a bad heartbeat with the same text.
constexpr const char* kBadTime = "Khoảng đo thời gian không hợp lệ.";
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The value of a call the test expects to succeed; a failure ends the test
// with the message.
template <class T>
T must(Result<T> result) {
    if (!result) throw std::runtime_error("unexpected failure: " + result.error().message);
    return std::move(*result);
}

class SessionStoreTest : public ::testing::Test {
protected:
    static Database open_store(const std::filesystem::path& library) {
        auto db = open_library_store(library);
        if (!db) throw std::runtime_error("open_library_store: " + db.error().message);
        return std::move(*db);
    }

    // The stored text of an audit record, or none.
    std::optional<std::string> stored_text(std::string_view audit_id) {
        std::optional<std::string> out;
        auto status = db.query("SELECT payload FROM audit WHERE id=?", {audit_id}, [&](const SqlRow& row) -> Status {
            out = row.text(0);
            return {};
        });
        if (!status) throw std::runtime_error(status.error().message);
        return out;
    }

    Json stored(std::string_view audit_id) {
        auto text = stored_text(audit_id);
        if (!text) throw std::runtime_error("no audit record " + std::string(audit_id));
        return must(parse_json(*text));
    }

    // Moves the record's last heartbeat `ms` into the past, as if that much
    // server time had gone by since.
    void rewind_last_at(std::string_view audit_id, std::int64_t ms) {
        Json record = stored(audit_id);
        record["lastAt"] = static_cast<std::int64_t>(now_ms()) - ms;
        must_save(audit_id, record);
    }

    void must_save(std::string_view audit_id, const Json& record) {
        auto saved = save_audit_record(db, audit_id, record);
        if (!saved) throw std::runtime_error(saved.error().message);
    }

    void remove_record(std::string_view audit_id) {
        auto status = db.execute("DELETE FROM audit WHERE id=?", {audit_id});
        if (!status) throw std::runtime_error(status.error().message);
    }

    // Every later audit read or write fails inside SQLite.
    void break_audit_table() {
        auto status = db.exec_batch("DROP TABLE audit");
        if (!status) throw std::runtime_error(status.error().message);
    }

    TempDir dir;
    Database db = open_store(dir.path());
};

}  // namespace veldra::test
