#pragma once
// Helpers for the migration tests: result checks, a folder on another file
// system, and a legacy profile with a real library database.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "backend/store/library.hpp"
#include "backend/util/files.hpp"
#include "support/result_checks.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

inline std::string os_text(std::errc code) { return std::make_error_code(code).message(); }

inline bool exists(const std::filesystem::path& path) { return std::filesystem::exists(path); }

inline dev_t device_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
    return st.st_dev;
}

inline ino_t inode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
    return st.st_ino;
}

// A fresh folder on the shared-memory file system, removed at the end.
class ShmDir {
public:
    ShmDir() {
        std::string pattern = "/dev/shm/veldra-test-XXXXXX";
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    ~ShmDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    ShmDir(const ShmDir&) = delete;
    ShmDir& operator=(const ShmDir&) = delete;

    bool ok() const { return !path_.empty(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline Json read_json(const std::filesystem::path& path) {
    auto value = read_json_file(path);
    if (!value) throw std::runtime_error("read_json_file " + path.string() + ": " + value.error().message);
    return *value;
}

// A legacy profile: settings, a media file and library/ra-vo.sqlite with one
// track whose media path lies inside the profile's library folder.
inline void make_legacy_profile(const std::filesystem::path& profile) {
    const auto library = profile / "library";
    write_file(profile / "settings.json", "{\"volume\":7}");
    write_file(library / "media" / "song.mp3", "mp3 bytes");
    auto db = open_library_store(library);
    if (!db) throw std::runtime_error("open_library_store: " + db.error().message);
    const Json track{{"id", "t1"}, {"media", (library / "media" / "song.mp3").string()}};
    if (auto saved = save_track(*db, track); !saved) throw std::runtime_error(saved.error().message);
}

}  // namespace veldra::test
