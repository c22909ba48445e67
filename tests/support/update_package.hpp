#pragma once
// Release packages built by tests: the files a release ships, the manifest
// the build would write for them, the signed release fields that match, and
// the package as an unpacked folder or as a ZIP with Unix modes.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "platform/process.hpp"
#include "support/pack_zip.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

inline constexpr const char* kManifestPath = "resources/app.manifest.json";
// Where a test's release host serves the release feed, and release 0.8.0's package.
inline constexpr const char* kFeed = "/api/releases/stable";
inline constexpr const char* kPackagePath = "/releases/0.8.0/veldaris-0.8.0-linux-x64.zip";

struct PackageFile {
    std::string path;
    std::string data;
    std::uint32_t mode = 0644;
};

struct UpdatePackage {
    std::string version = "0.8.0";
    // Everything but the manifest, which is generated from these.
    std::vector<PackageFile> files = {
        {platform::executable_name("VELDARIS"), "#!/bin/sh\necho new\n", 0755},
        {"README.txt", "Đọc tôi\n"},
        {"lib/veldaris-desktop.so", "module bytes", 0755},
        {"resources/brand.json", "{\"name\":\"VELDARIS\"}"},
        {"resources/dist/index.html", "<!doctype html><title>VELDARIS</title>"},
        {"resources/dist/assets/app.js", "console.log(1)"},
    };
    // Written instead of the generated manifest when set.
    std::optional<std::string> manifest_text;

    // As the build writes it: every file with its SHA-256, sorted by path,
    // in canonical form, with the version as text.
    Json manifest_json() const {
        std::vector<const PackageFile*> sorted;
        for (const auto& f : files) sorted.push_back(&f);
        std::ranges::sort(sorted, {}, &PackageFile::path);
        Json entries = Json::array();
        for (const auto* f : sorted) entries.push_back(Json{{"path", f->path}, {"sha256", sha256_hex(f->data)}});
        return Json{{"files", std::move(entries)}, {"version", version}};
    }
    std::string manifest() const { return manifest_text ? *manifest_text : canonical_json(manifest_json()); }

    // Every file the package holds, the manifest included.
    std::vector<PackageFile> all_files() const {
        auto all = files;
        all.push_back({kManifestPath, manifest()});
        return all;
    }

    std::uint64_t unpacked_bytes() const {
        std::uint64_t total = 0;
        for (const auto& f : all_files()) total += f.data.size();
        return total;
    }

    // The signed release fields the package is checked against; a download
    // adds "url", "sha256" and "bytes" of its ZIP.
    Json release() const {
        return Json{{"schema", 1},
                    {"product", "veldaris"},
                    {"platform", "linux-x64"},
                    {"channel", "stable"},
                    {"version", version},
                    {"appManifestSha256", sha256_hex(manifest())},
                    {"unpackedBytes", unpacked_bytes()}};
    }

    void write_folder(const std::filesystem::path& folder) const {
        for (const auto& f : all_files()) {
            write_file(folder / f.path, f.data);
            std::filesystem::permissions(folder / f.path, static_cast<std::filesystem::perms>(f.mode));
        }
    }

    void write_zip(const std::filesystem::path& path) const {
        std::vector<Member> members;
        for (const auto& f : all_files()) members.push_back(unix_file(f.path, f.data, S_IFREG | f.mode));
        test::write_zip(path, members);
    }
};

}  // namespace veldra::test
