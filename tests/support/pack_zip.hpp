#pragma once
// Pack archives built by tests with libzip: members with Unix modes, and a
// pack whose list entry names every other member with its size and digest.
#include <gtest/gtest.h>
#include <zip.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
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

// The same archive with every member stored, its bytes written here:
// libzip's writer slows down with each entry it holds (about a minute for
// twenty thousand under the sanitizers), and tests of the entry limit need that many.
inline void write_stored_zip(const std::filesystem::path& path, const std::vector<Member>& members) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    const auto crc32 = [&](const std::string& data) {
        std::uint32_t c = 0xFFFFFFFFu;
        for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
        return c ^ 0xFFFFFFFFu;
    };
    const auto u16 = [](std::string& out, std::uint32_t v) {
        out += char(v & 0xFF);
        out += char((v >> 8) & 0xFF);
    };
    const auto u32 = [&](std::string& out, std::uint32_t v) {
        u16(out, v & 0xFFFF);
        u16(out, v >> 16);
    };
    ASSERT_LT(members.size(), 0xFFFFu);
    const std::string none;
    std::string archive, central;
    for (const auto& m : members) {
        const std::string& data = m.directory ? none : m.data;
        ASSERT_LT(archive.size() + data.size(), 0xFFFFFFFFu);
        const std::uint32_t crc = crc32(data);
        const auto size = static_cast<std::uint32_t>(data.size());
        const auto offset = static_cast<std::uint32_t>(archive.size());
        const auto [system, attributes] = m.attributes.value_or(
            std::pair<std::uint8_t, std::uint32_t>(ZIP_OPSYS_UNIX, m.directory ? (040755u << 16) | 0x10 : 0100644u << 16));
        // Version 2.0, no flags, stored, 1980-01-01 00:00.
        u32(archive, 0x04034b50);
        for (std::uint32_t v : {20, 0, 0, 0, 0x21}) u16(archive, v);
        for (std::uint32_t v : {crc, size, size}) u32(archive, v);
        u16(archive, static_cast<std::uint32_t>(m.name.size()));
        u16(archive, 0);
        archive += m.name;
        archive += data;

        u32(central, 0x02014b50);
        for (std::uint32_t v : {std::uint32_t(system) << 8 | 20, 20u, 0u, 0u, 0u, 0x21u}) u16(central, v);
        for (std::uint32_t v : {crc, size, size}) u32(central, v);
        // Name, extra field and comment lengths, disk, internal attributes.
        for (std::uint32_t v : {static_cast<std::uint32_t>(m.name.size()), 0u, 0u, 0u, 0u}) u16(central, v);
        u32(central, attributes);
        u32(central, offset);
        central += m.name;
    }
    const auto count = static_cast<std::uint32_t>(members.size());
    const auto central_at = static_cast<std::uint32_t>(archive.size());
    archive += central;
    u32(archive, 0x06054b50);
    for (std::uint32_t v : {0u, 0u, count, count}) u16(archive, v);
    u32(archive, static_cast<std::uint32_t>(central.size()));
    u32(archive, central_at);
    u16(archive, 0);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(archive.data(), static_cast<std::streamsize>(archive.size()));
    out.flush();
    ASSERT_TRUE(out.good()) << path;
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
