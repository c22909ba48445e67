#pragma once
// Connections a shutdown must end, each left hanging in its own way, over a
// library whose one track plays a media file too large to be sent before
// the shutdown.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <utility>

#include "backend/store/library.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace veldra::test {

// A sparse 256 MiB media file and the library of one track "t1" playing it.
class LargeMediaLibrary {
public:
    LargeMediaLibrary() {
        std::ofstream out(media_);
        out.seekp((256 << 20) - 1);
        out.put('x');
    }

    // Makes the library in `home`; false when it cannot.
    bool make(const std::filesystem::path& home) const {
        std::filesystem::create_directories(home / "library");
        auto db = open_library_store(home / "library");
        return db && save_track(*db, Json{{"id", "t1"}, {"media", media_.string()}});
    }

private:
    TempDir dir_;
    std::filesystem::path media_ = dir_ / "big.mp4";
};

inline std::size_t folder_entries(const std::filesystem::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

// A media reader that never reads, an upload stopped half-way, a JSON body
// cut short, a viewer that never reads its messages, and an idle connection.
struct HangingConnections {
    explicit HangingConnections(std::uint16_t port)
        : reader(port), uploader(port), half_json(port), viewer(port), idle(port) {
        const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
        sent = reader.send("GET /media/t1 HTTP/1.1\r\n" + host + "\r\n") &&
               uploader.send("POST /api/upload HTTP/1.1\r\n" + host +
                             "x-ra-vo: 1\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                             "Content-Length: 100000000\r\n\r\n"
                             "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.mp3\"\r\n\r\n" +
                             std::string(100'000, 'a')) &&
               half_json.send("POST /api/playback HTTP/1.1\r\n" + host +
                              "x-ra-vo: 1\r\nContent-Length: 100\r\n\r\n{\"act") &&
               viewer.upgrade("");
    }

    // Every request went out and the upload has its partial file in `home`.
    bool under_way(const std::filesystem::path& home) const {
        return sent && eventually([&] { return folder_entries(home / "library" / "uploads") == 1; },
                                  std::chrono::seconds(15));
    }

    std::array<std::pair<const char*, RawClient*>, 5> all() {
        return {{{"reader", &reader}, {"uploader", &uploader}, {"half JSON", &half_json}, {"viewer", &viewer},
                 {"idle", &idle}}};
    }

    RawClient reader;
    RawClient uploader;
    RawClient half_json;
    RawClient viewer;
    RawClient idle;
    bool sent = false;
};

}  // namespace veldra::test
