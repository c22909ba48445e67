// A release update's heavy steps beside the everyday tools on the same files:
// a 500 MB package (random bytes in four large files under resources/, ZIP
// members stored, not deflated, as random bytes do not compress) served from
// a loopback host that sends the file with sendfile(2). Ours is
// download_update_package (download, SHA-256, extraction and the manifest
// check), its phases read off the update status; the peer is curl -o file,
// sha256sum and unzip -q. curl -o /dev/null shows what the host can give.
//   cmake -S . -B build-dl21-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRA_BENCH=ON
//   ninja -C build-dl21-rel update_bench && build-dl21-rel/bench/update_bench [--size-mb=500] [--runs=1]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/updates/release_fixture.hpp"
#include "backend/updates/update_controller.hpp"
#include "backend/updates/update_download.hpp"
#include "backend/util/files.hpp"
#include "backend/util/hash.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using veldra::Json;

// Elapsed seconds on the steady clock, as a double.
double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One file served by path: 200, or 206 for "Range: bytes=N-".
class StaticHost {
public:
    // Binds loopback with port 0 so the kernel picks a free port, which getsockname reads back.
    // The serving thread starts only once fd_ and port_ are set.
    StaticHost(fs::path file, std::string target) : file_(std::move(file)), target_(std::move(target)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        // Any failing step throws. fd_ < 0 is tested first, so bind is never tried on a failed
        // socket.
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen");
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~StaticHost() {
        ::shutdown(fd_, SHUT_RDWR);  // wakes the accept
        // The join completes once accept fails and serve returns. Closing comes after, so accept
        // no longer uses fd_.
        thread_.join();
        ::close(fd_);
    }
    // url() names the served file; base() is the same host without a target.
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + target_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Each accepted connection is answered on its own detached thread, so a long download does not
    // hold up the next accept. An accept failure, as after shutdown, ends the loop.
    void serve() {
        for (;;) {
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::thread([this, client] {
                answer(client);
                ::close(client);
            }).detach();
        }
    }
    // Reads only up to the end of the request head. The target is not looked at, so every request
    // gets the same file.
    void answer(int client) const {
        std::string head;
        char buf[4096];
        // Gathers bytes until the blank line that ends the head. If the client closes first, no
        // answer is sent.
        while (head.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buf, sizeof buf, 0);
            if (n <= 0) return;
            head.append(buf, static_cast<std::size_t>(n));
        }
        // The file is opened and sized per request, so each answer reflects the file on disk at
        // that moment.
        const int file = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (file < 0 || ::fstat(file, &st) != 0) return;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        std::uint64_t start = 0;
        // Only a header spelled exactly "Range: bytes=" after a line break is honoured. 15 is the
        // length of "\r\nRange: bytes=", so strtoull reads the start offset and stops at the dash;
        // any end offset is ignored.
        if (const auto at = head.find("\r\nRange: bytes="); at != std::string::npos) {
            start = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        }
        // Example: a 1000-byte file with "Range: bytes=400-" gets 206, Content-Range bytes
        // 400-999/1000 and Content-Length 600. "bytes=0-" yields start 0 and a plain 200 of the
        // whole file.
        std::string out = start > 0 ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(start) +
                                          "-" + std::to_string(size - 1) + "/" + std::to_string(size) + "\r\n"
                                    : "HTTP/1.1 200 OK\r\n";
        out += "Content-Length: " + std::to_string(size - start) + "\r\nConnection: close\r\n\r\n";
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE. A short send
        // ends the answer.
        if (::send(client, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return;
        off_t offset = static_cast<off_t>(start);
        // sendfile advances offset itself and may send less than asked, so it loops until the rest
        // is sent. A return of 0 or an error stops it.
        while (static_cast<std::uint64_t>(offset) < size) {
            if (::sendfile(client, file, &offset, size - static_cast<std::uint64_t>(offset)) <= 0) break;
        }
        ::close(file);
    }

    fs::path file_;
    std::string target_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

struct Member {
    std::string path;
    // Unix permission bits stored in the ZIP entry for this path.
    std::uint32_t mode;
};

// A release folder with `size` bytes of random data, its manifest, and the
// package ZIP with stored members. The "signed" fields but url/sha256/bytes.
Json build_package(const fs::path& folder, const fs::path& zip_path, std::uint64_t size) {
    // The first five members pair by index with the five contents in small; the executable ones
    // get 0755.
    std::vector<Member> members = {{"VELDARIS", 0755},
                                   {"README.txt", 0644},
                                   {"lib/veldaris-desktop.so", 0755},
                                   {"resources/brand.json", 0644},
                                   {"resources/dist/index.html", 0644}};
    const std::vector<std::string> small = {"#!/bin/sh\necho new\n", "README\n", "module bytes", "{\"name\":\"VELDARIS\"}",
                                            "<!doctype html><title>VELDARIS</title>"};
    for (std::size_t i = 0; i < small.size(); ++i) veldra::test::write_file(folder / members[i].path, small[i]);
    // The fixed seed makes the package's bytes, and so its hashes, the same on every run of a
    // given size.
    std::mt19937_64 random(42);
    // 1 << 17 64-bit words are 1,048,576 bytes.
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    fs::create_directories(folder / "resources/data");
    for (int f = 0; f < 4; ++f) {
        const std::string path = "resources/data/blob-" + std::to_string(f) + ".bin";
        std::ofstream out(folder / path, std::ios::binary);
        // Example: 500,000,000 bytes gives each blob 125,000,000 bytes. That is 119 full
        // 1,048,576-byte writes and a last one of 219,456. Integer division drops any remainder of
        // size / 4.
        for (std::uint64_t left = size / 4; left > 0;) {
            for (auto& word : block) word = random();
            const std::uint64_t n = std::min<std::uint64_t>(left, block.size() * 8);
            out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
            left -= n;
        }
        members.push_back({path, 0644});
    }
    // The manifest as the build writes it: every file with its SHA-256, by path.
    std::ranges::sort(members, {}, &Member::path);
    Json files = Json::array();
    std::uint64_t unpacked = 0;
    for (const auto& m : members) {
        // The hashes are read back from the files just written.
        files.push_back(Json{{"path", m.path}, {"sha256", *veldra::file_sha256_hex(folder / m.path)}});
        unpacked += fs::file_size(folder / m.path);
    }
    // This exact text is both written to disk and hashed into appManifestSha256, so the two agree.
    const std::string manifest = veldra::canonical_json(Json{{"files", files}, {"version", "0.8.0"}});
    veldra::test::write_file(folder / "resources/app.manifest.json", manifest);
    members.push_back({"resources/app.manifest.json", 0644});
    // unpacked counts every member's size, including the manifest's.
    unpacked += manifest.size();

    int error = 0;
    // ZIP_TRUNCATE replaces any archive already at the path.
    zip_t* za = zip_open(zip_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("zip_open");
    for (const auto& m : members) {
        // libzip reads file sources when the archive is written at zip_close, so the files must
        // stay on disk until then. main removes the folder only after this returns.
        zip_source_t* source = zip_source_file(za, (folder / m.path).c_str(), 0, -1);
        const zip_int64_t index = source ? zip_file_add(za, m.path.c_str(), source, 0) : -1;
        if (index < 0) throw std::runtime_error(zip_strerror(za));
        const auto at = static_cast<zip_uint64_t>(index);
        // ZIP_CM_STORE keeps each member's bytes uncompressed.
        zip_set_file_compression(za, at, ZIP_CM_STORE, 0);
        // For ZIP_OPSYS_UNIX the upper 16 bits of the external attributes hold the Unix mode. With
        // S_IFREG the entry unpacks as a regular file with m.mode.
        zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, (S_IFREG | m.mode) << 16);
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close");
    // The returned fields lack url, sha256 and bytes. main adds them once the archive exists and
    // is served.
    return Json{{"schema", 1},         {"product", "veldaris"},           {"platform", "linux-x64"},
                {"channel", "stable"}, {"version", "0.8.0"},              {"appManifestSha256", veldra::sha256_hex(manifest)},
                {"unpackedBytes", unpacked}};
}

// Runs the command through the shell and throws on any nonzero status. The time includes shell
// startup.
double run(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
    return seconds_since(start);
}

struct Phases {
    // All values are in seconds.
    double download = 0, verify = 0, extract = 0, total = 0;
};

// download_update_package from nothing held; its phases from the status.
Phases ours(const fs::path& home, const veldra::ReleaseService& service, const Json& record,
            const std::shared_ptr<boost::asio::thread_pool>& pool) {
    // Removing the updates folder makes each run start from nothing held, so it cannot reuse an
    // earlier run's files.
    fs::remove_all(home / "updates");
    auto controller = veldra::new_update_controller(home / "app", home, veldra::UpdateControllerOptions{service});
    controller->set_blocking_pool(pool);
    std::atomic<bool> done = false;
    Phases p;
    const auto start = Clock::now();
    // Polls the status every 200 µs. The first moment progress reads 92 ends the download and the
    // first at 95 ends verification. A value skipped between two polls leaves its time at 0.
    std::thread watch([&] {
        double at92 = 0, at95 = 0;
        while (!done) {
            const Json progress = controller->update_status_snapshot().value("progress", Json());
            if (at92 == 0 && progress == 92) at92 = seconds_since(start);
            if (at95 == 0 && progress == 95) at95 = seconds_since(start);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // p is written only here and read by the caller after the join, which orders the two.
        p.download = at92;
        p.verify = at95 - at92;
    });
    // use_future lets this thread block on the coroutine running on the pool. .get() returns its
    // result.
    auto staged = boost::asio::co_spawn(*pool, veldra::download_update_package(controller, record, veldra::CancellationToken()),
                                        boost::asio::use_future)
                      .get();
    p.total = seconds_since(start);
    // done is set after total is measured, so the watcher's last poll does not count into total.
    done = true;
    watch.join();
    // Checked only after the join, so the watcher has finished before anything is thrown.
    if (!staged) throw std::runtime_error("download_update_package: " + staged.error().message);
    // Extraction is whatever time remains after progress 95.
    p.extract = p.total - p.download - p.verify;
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t size_mb = 500;
    int runs = 1;
    // Unknown arguments are ignored; a malformed number makes stoull or stoi throw.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.starts_with("--size-mb=")) size_mb = std::stoull(arg.substr(10));
        if (arg.starts_with("--runs=")) runs = std::stoi(arg.substr(7));
    }
    veldra::test::TempDir dir;
    const fs::path zip = dir / "package.zip";
    std::printf("building a %llu MB package (stored members, random data)...\n",
                static_cast<unsigned long long>(size_mb));
    // Sizes are decimal megabytes: 500 gives 500,000,000 bytes of blob data.
    Json fields = build_package(dir / "src", zip, size_mb * 1000 * 1000);
    // zip_close has already read the sources, so only the archive is needed from here.
    fs::remove_all(dir / "src");
    const auto bytes = fs::file_size(zip);

    StaticHost host(zip, "/releases/0.8.0/veldaris-0.8.0-linux-x64.zip");
    veldra::test::SigningKey key;
    // The service points at the host's base URL and uses the key that signs the record below.
    const auto service = veldra::test::service_at(host.base(), key);
    fields["url"] = host.url();
    fields["sha256"] = *veldra::file_sha256_hex(zip);
    fields["bytes"] = bytes;
    // The record is signed only after url, sha256 and bytes are set, so the signature covers them.
    const Json record = veldra::test::signed_record(key, fields);
    // One pool of 4 threads serves every run and is joined at the end.
    auto pool = std::make_shared<boost::asio::thread_pool>(4);
    const double mb = static_cast<double>(bytes) / 1e6;
    std::printf("package: %.1f MB on %s\n\n", mb, host.url().c_str());

    for (int r = 0; r < runs; ++r) {
        // curl to /dev/null writes nothing to disk, so it shows how fast the host alone can serve.
        // That gives a ceiling for both downloads.
        const double curl_null = run("curl -s -o /dev/null " + host.url());
        const Phases our = ours(dir / "home", service, record, pool);
        const fs::path peer_file = dir / "peer.zip";
        const fs::path peer_dir = dir / "peer";
        // The peer folder is emptied before unzip so unzip finds nothing to overwrite. Both peer
        // paths are removed again at the end of the run.
        fs::remove_all(peer_dir);
        const double curl_file = run("curl -s -o " + peer_file.string() + " " + host.url());
        const double sha = run("sha256sum " + peer_file.string() + " >/dev/null");
        const double unzip = run("unzip -q " + peer_file.string() + " -d " + peer_dir.string());
        // The peer total is the sum of the three commands; the host check is not part of it.
        const double peer_total = curl_file + sha + unzip;

        std::printf("run %d\n", r + 1);
        // Example: 500 MB in 0.5 s prints 1000 MB/s. In the ratios, a value above 1 means ours
        // took longer.
        std::printf("  host check:  curl -o /dev/null      %7.3f s  %7.0f MB/s\n", curl_null, mb / curl_null);
        std::printf("  download:    ours %7.3f s (%6.0f MB/s)  curl -o file %7.3f s (%6.0f MB/s)  ours/peer %.2f\n",
                    our.download, mb / our.download, curl_file, mb / curl_file, our.download / curl_file);
        std::printf("  verify:      ours %7.3f s               sha256sum    %7.3f s               ours/peer %.2f\n",
                    our.verify, sha, our.verify / sha);
        std::printf("  extract:     ours %7.3f s               unzip -q     %7.3f s               ours/peer %.2f\n",
                    our.extract, unzip, our.extract / unzip);
        std::printf("  total:       ours %7.3f s               peer         %7.3f s               ours/peer %.2f\n",
                    our.total, peer_total, our.total / peer_total);
        std::printf("  (ours' extract also checks every unpacked file against the signed manifest)\n\n");
        fs::remove_all(peer_dir);
        fs::remove(peer_file);
    }
    // Waits for the pool's threads before exiting.
    pool->join();
    return 0;
}
