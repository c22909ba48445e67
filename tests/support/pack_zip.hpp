#pragma once
// Pack archives built by tests with libzip: members with Unix modes, and a
// pack whose list entry names every other member with its size and digest.
#include <gtest/gtest.h>
#include <zip.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"

namespace veldra::test {

struct Member {
    std::string name;
    std::string data;
    // External attributes as stored: (system, attributes); none keeps libzip's.
    std::optional<std::pair<std::uint8_t, std::uint32_t>> attributes;
    bool directory = false;
    bool stored = false;  // no compression
};

inline Member unix_file(std::string name, std::string data, std::uint32_t mode) {
    return Member{std::move(name), std::move(data), std::pair<std::uint8_t, std::uint32_t>(ZIP_OPSYS_UNIX, mode << 16)};
}

inline void write_zip(const std::filesystem::path& path, const std::vector<Member>& members) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr) << error;
    for (const auto& m : members) {
        zip_int64_t index = -1;
        if (m.directory) {
            index = zip_dir_add(za, m.name.c_str(), 0);
        } else {
            zip_source_t* source = zip_source_buffer(za, m.data.data(), m.data.size(), 0);
            ASSERT_NE(source, nullptr);
            index = zip_file_add(za, m.name.c_str(), source, 0);
            if (index < 0) zip_source_free(source);
        }
        ASSERT_GE(index, 0) << m.name << ": " << zip_strerror(za);
        const auto at = static_cast<zip_uint64_t>(index);
        if (m.stored) ASSERT_EQ(zip_set_file_compression(za, at, ZIP_CM_STORE, 0), 0);
        if (m.attributes) {
            ASSERT_EQ(zip_file_set_external_attributes(za, at, 0, m.attributes->first, m.attributes->second), 0);
        }
    }
    ASSERT_EQ(zip_close(za), 0) << zip_strerror(za);
}

inline Json record_for(const std::string& data) { return Json{{"bytes", data.size()}, {"sha256", sha256_hex(data)}}; }

// The files of a pack without its list; `files` starts as their true list.
struct Pack {
    std::vector<Member> members;
    Json files = Json::object();
    std::optional<std::string> list_text;  // instead of {"files": files}
    std::string list_entry = "bundle.json";

    void add(Member m) {
        if (!m.directory) files[m.name] = record_for(m.data);
        members.push_back(std::move(m));
    }

    std::string list() const { return list_text ? *list_text : canonical_json(Json{{"files", files}}); }

    // The list goes first, as packs are written.
    void write(const std::filesystem::path& path) const {
        std::vector<Member> all;
        if (!list_entry.empty()) all.push_back(Member{list_entry, list()});
        all.insert(all.end(), members.begin(), members.end());
        write_zip(path, all);
    }
};

}  // namespace veldra::test
