// The AI pack's heavy steps beside the everyday tools on the same files:
// SHA-256 of a large file against openssl, extraction of a checked pack
// against unzip, and a loopback download against curl (both from one nginx).
// Every side runs as a process of its own, so time and peak memory are taken
// the same way for ours and for the peer.
//   ai_pack_bench [--size-mib=1024] [--runs=3]
#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio.hpp>

#include "backend/ai/ai_manager.hpp"
#include "backend/ai/artifact_download.hpp"
#include "backend/ai/pack_archive.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "bench_library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "platform/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace veldra;
using namespace veldra::test;
using Clock = std::chrono::steady_clock;
using bench::find_program;

// Builds the loopback address of a file under nginx's root; `name` goes into the path as it is, so
// it must need no escaping.
std::string nginx_url(const bench::Nginx& nginx, const std::string& name) {
    return "http://127.0.0.1:" + std::to_string(nginx.port()) + "/" + name;
}

constexpr std::uint64_t kMiB = 1ull << 20;
// 2,000 files make a 1 GiB pack: about 512 KiB each at every size.
constexpr int kEntriesPerGiB = 2000;
// The smaller run that shows peak memory does not follow the size.
constexpr int kSmallMib = 256;
// Every read, write and hash step moves at most this many bytes at a time, which keeps the bench's
// own memory flat whatever --size-mib says.
constexpr std::size_t kIoBlock = 4 * kMiB;

// These defaults hold when a flag is absent; parse_int_flags overwrites a field only with a
// positive value.
struct Options {
    int size_mib = 1024;
    int runs = 3;
};

// Any argument other than --size-mib=N or --runs=N, with N above zero, prints the usage and exits
// with status 2 before any work starts.
Options parse_options(int argc, char** argv) {
    Options o;
    bench::parse_int_flags(argc, argv, {{"--size-mib", &o.size_mib}, {"--runs", &o.runs}},
                           "usage: ai_pack_bench [--size-mib=1024] [--runs=3]\n");
    return o;
}


// The scratch files are made with their own SHA-256 so no side checks itself.
class Digest {
public:
    // The context is freed by the unique_ptr's deleter; each Digest is started once for SHA-256
    // and finished once by hex().
    Digest() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
    // Finishes the digest and spells each byte as two lowercase hex digits, high nibble first, so
    // SHA-256's 32 bytes give 64 characters. The context is spent afterwards, so a Digest yields
    // one sum.
    std::string hex() {
        unsigned char sum[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), sum, &n);
        static constexpr char kHex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; ++i) {
            out += kHex[sum[i] >> 4];
            out += kHex[sum[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// Loops until every byte is written. A partial write advances the pointer and EINTR retries. Any
// other failure, or a write of zero bytes, throws with errno's text.
void write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error(std::string("write: ") + std::strerror(errno));
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Collects everything up to end of file. A read error other than EINTR also ends the loop and
// returns what was read so far.
std::string read_all(int fd) {
    std::string out;
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(block, static_cast<std::size_t>(n));
    }
}

// `bytes` of incompressible data, written in blocks so the bench itself stays
// small: a forked child starts with the parent's resident pages.
std::string write_blob(const fs::path& path, std::uint64_t bytes, std::uint64_t seed) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + path.string());
    // A fixed seed gives the same bytes every time; make_scratch passes a different seed per size,
    // so the two blobs differ.
    std::mt19937_64 random(seed);
    std::vector<std::uint64_t> block(kIoBlock / 8);
    Digest digest;
    // Each pass refills the whole block with fresh words but writes only what is left: 6 MiB gives
    // one 4 MiB block and one 2 MiB block, leaving the rest of the second buffer unused. The
    // digest takes exactly the bytes written, before write_all sends them.
    for (std::uint64_t done = 0; done < bytes;) {
        for (auto& word : block) word = random();
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kIoBlock, bytes - done));
        digest.update(block.data(), n);
        write_all(fd, reinterpret_cast<const char*>(block.data()), n);
        done += n;
    }
    ::close(fd);
    return digest.hex();
}

// What check_extracted compares an extraction with: the count of payload files and their total
// size. bundle.json is counted in neither.
struct PackInfo {
    int files = 0;
    std::uint64_t bytes = 0;  // the files', without the list
};

// Puts a hundred parts in each shard folder: i = 5 gives weights/shard-00/part-0005.bin and i =
// 1234 gives weights/shard-12/part-1234.bin. The widths only pad, so larger numbers still come out
// whole.
std::string entry_name(int i) {
    char name[64];
    std::snprintf(name, sizeof name, "weights/shard-%02d/part-%04d.bin", i / 100, i);
    return name;
}

// `files` stored (uncompressed) entries cut from `blob` in order, listed
// first in "bundle.json". Entries point into the blob, so the pack is built
// without holding it in memory.
PackInfo build_pack(const fs::path& blob, std::uint64_t bytes, int files, const fs::path& pack) {
    const int fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + blob.string());
    // Slice i runs from bytes*i/files up to the next start, so the slices cover the blob exactly
    // and their sizes differ by at most one byte. For 1 GiB and 2000 files, start(1) is 536870 and
    // start(2) is 1073741, giving slices of 536870 and 536871 bytes. The product stays far inside
    // 64 bits at these sizes.
    const auto start = [&](int i) { return bytes * static_cast<std::uint64_t>(i) / static_cast<std::uint64_t>(files); };
    Json listed = Json::object();
    std::vector<char> block(kIoBlock);
    // First pass: hash every slice with pread, which needs no file position, and record its size
    // and sha256 under its entry name.
    for (int i = 0; i < files; ++i) {
        Digest digest;
        for (std::uint64_t at = start(i); at < start(i + 1);) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), start(i + 1) - at));
            const ssize_t n = ::pread(fd, block.data(), want, static_cast<off_t>(at));
            // A read of zero bytes before the slice ends means the blob is shorter than `bytes`.
            if (n <= 0) throw std::runtime_error("short read of " + blob.string());
            digest.update(block.data(), static_cast<std::size_t>(n));
            at += static_cast<std::uint64_t>(n);
        }
        listed[entry_name(i)] = Json{{"bytes", start(i + 1) - start(i)}, {"sha256", digest.hex()}};
    }
    ::close(fd);
    // The list is written in canonical form as {"files": {name: {bytes, sha256}}}. It must stay
    // alive until zip_close, because the buffer source below refers to it with freep 0.
    const std::string list = canonical_json(Json{{"files", listed}});

    int error = 0;
    // ZIP_TRUNCATE replaces a pack left at the same path by an earlier build.
    zip_t* za = zip_open(pack.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("zip_open failed: " + std::to_string(error));
    // Adds one entry stored without compression and marked as a Unix regular file with mode 0644,
    // which sits in the high 16 bits of the external attributes. If zip_file_add fails, the source
    // still belongs to the caller and is freed here; after a successful add the archive owns it.
    const auto add = [&](const std::string& name, zip_source_t* source) {
        if (!source) throw std::runtime_error(std::string("zip source: ") + zip_strerror(za));
        const zip_int64_t index = zip_file_add(za, name.c_str(), source, 0);
        if (index < 0) {
            zip_source_free(source);
            throw std::runtime_error(name + ": " + zip_strerror(za));
        }
        const auto at = static_cast<zip_uint64_t>(index);
        if (zip_set_file_compression(za, at, ZIP_CM_STORE, 0) != 0 ||
            zip_file_set_external_attributes(za, at, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0) {
            throw std::runtime_error(name + ": " + zip_strerror(za));
        }
    };
    // bundle.json goes in before any payload, so it is the archive's first entry.
    add("bundle.json", zip_source_buffer(za, list.data(), list.size(), 0));
    for (int i = 0; i < files; ++i) {
        // Each entry names a byte range of the blob, and libzip reads those ranges when zip_close
        // writes the archive, so no slice is held in memory.
        add(entry_name(i), zip_source_file(za, blob.c_str(), start(i), static_cast<zip_int64_t>(start(i + 1) - start(i))));
    }
    // The error text is copied before zip_discard frees the archive that holds it.
    if (zip_close(za) != 0) {
        const std::string text = zip_strerror(za);
        zip_discard(za);
        throw std::runtime_error("writing the pack: " + text);
    }
    return PackInfo{files, bytes};
}

// What a finished process left: its wall time from fork to reaping, its peak
// resident set (ru_maxrss), its exit code and what it wrote.
struct ProcessRun {
    double seconds = 0;
    long peak_kb = 0;
    int exit_code = -1;
    std::string output;
};

// The pipe is read to end of file before waiting, so a child with much output never blocks on a
// full pipe; end of file comes once every holder of the write end has closed it. wait4 gives the
// resource use of this one child. The clock stops after reaping, so the time covers the fork, the
// run and the transfer of the output.
ProcessRun reap(pid_t pid, int read_fd, Clock::time_point start) {
    ProcessRun run;
    run.output = read_all(read_fd);
    ::close(read_fd);
    int status = 0;
    rusage usage{};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) throw std::runtime_error("wait4 failed");
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.peak_kb = usage.ru_maxrss;
    // A child killed by a signal reports 128 plus the signal number, as shells do: SIGKILL, which
    // is 9, gives 137.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

// `work` in a forked child: its text goes back through a pipe, and it ends
// with _exit so none of the parent's destructors (the scratch folder's) run twice.
ProcessRun run_ours(const std::function<std::string()>& work) {
    // Buffered stdio output is written now, so the forked child does not start with a copy of it.
    std::fflush(nullptr);
    // Freed heap handed back, so the child does not start with it.
    ::malloc_trim(0);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The clock starts before fork, so the fork's own cost counts against ours as it does against
    // the peer.
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // In the child, an exception becomes exit code 1 with its message as the output, which timed()
    // then quotes. A failed write back is ignored because the exit code already tells the parent.
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        int code = 0;
        try {
            text = work();
        } catch (const std::exception& e) {
            text = e.what();
            code = 1;
        }
        try {
            write_all(fds[1], text.data(), text.size());
        } catch (...) {
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    // Closing the parent's write end lets read_all see end of file once the child exits.
    return reap(pid, fds[0], start);
}

// A program with its standard output and error in one pipe.
ProcessRun run_peer(const std::vector<std::string>& args) {
    // Same steps as run_ours, except that the child replaces itself with the program.
    std::fflush(nullptr);
    ::malloc_trim(0);
    // argv points into `args`, which outlives the child's execv. args[0] must be a full path
    // because execv does not search PATH, which is why run() passes find_program's results.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    // dup2 makes copies without close-on-exec, so the program keeps the pipe as stdout and stderr
    // while the O_CLOEXEC originals close at exec. stdin is /dev/null, so nothing waits for input.
    // Exit code 127 means the program could not be started.
    if (pid == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, STDIN_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    return reap(pid, fds[0], start);
}

// A path that does not exist is not an error, so a prepare step can run before the first output
// exists; any other failure throws.
void remove_tree(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) throw std::runtime_error("cannot remove " + path.string() + ": " + ec.message());
}

// Regular files below `root` and their bytes.
std::pair<int, std::uint64_t> count_files(const fs::path& root) {
    int files = 0;
    std::uint64_t bytes = 0;
    // Directories are skipped, so only files count; an extraction's bundle.json is one of them.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        bytes += entry.file_size();
    }
    return {files, bytes};
}

// Hashes the whole file in kIoBlock reads, retrying on EINTR and throwing on any other read error.
std::string file_digest(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot read " + path.string());
    Digest digest;
    std::vector<char> block(kIoBlock);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::runtime_error("cannot read " + path.string());
        if (n == 0) break;
        digest.update(block.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return digest.hex();
}

// One side of a comparison: `prepare` (untimed) clears what the last run
// left, `run` is timed as a process, `check` throws on a wrong result.
struct Side {
    std::function<void()> prepare;
    std::function<ProcessRun()> run;
    std::function<void(const ProcessRun&)> check;
};

struct Figures {
    std::vector<double> seconds;
    long peak_kb = 0;  // the highest over the runs

    // Sorts a copy, so `seconds` keeps round order for the per-round report. An even count
    // averages the middle two, so {3, 1, 2, 4} gives 2.5, and no samples give 0.
    double median() const {
        auto s = seconds;
        std::sort(s.begin(), s.end());
        if (s.empty()) return 0;
        return s.size() % 2 ? s[s.size() / 2] : (s[s.size() / 2 - 1] + s[s.size() / 2]) / 2;
    }
};

// Produces one sample: an untimed prepare, then the timed process, then its check. A nonzero exit
// throws with the process's own output, and a failed check throws too, so a wrong result never
// becomes a figure.
Figures timed(const Side& side, const char* who, const std::string& what) {
    side.prepare();
    // Writeback of an earlier run's output must not land in this one.
    ::sync();
    ProcessRun run = side.run();
    if (run.exit_code != 0) {
        throw std::runtime_error(what + " (" + who + ") failed with exit code " + std::to_string(run.exit_code) + ": " +
                                 run.output);
    }
    side.check(run);
    Figures f;
    f.seconds.push_back(run.seconds);
    f.peak_kb = run.peak_kb;
    return f;
}

// One line of the comparison table. compare fills ours.seconds and peer.seconds round by round, so
// index i of each belongs to the same round.
struct Row {
    std::string test;
    // The payload size in MiB, divided by the median seconds for the MiB/s columns.
    double mib = 0;
    Figures ours, peer;
    double goal = 0;  // 0: no goal, the row is for reading the others
    // Printed in the report as the peer's command; it is never run.
    std::string peer_command;
};

// One warm-up of each side, then `runs` rounds that alternate which side
// goes first, so neither always meets the cache or the disk the other left.
Row compare(const std::string& test, double mib, const Side& ours, const Side& peer, int runs, double goal,
            std::string peer_command) {
    // The warm-up runs are timed and checked like the others, but their figures are dropped.
    std::fprintf(stderr, "  %s: warm-up", test.c_str());
    timed(ours, "ours", test);
    timed(peer, "peer", test);
    Row row{test, mib, {}, {}, goal, std::move(peer_command)};
    // Folds one timed run into a side's figures: its seconds are appended, and its peak is kept if
    // it is higher than any before.
    const auto add = [&](Figures& into, const Side& side, const char* who) {
        const Figures f = timed(side, who, test);
        into.seconds.push_back(f.seconds.front());
        into.peak_kb = std::max(into.peak_kb, f.peak_kb);
    };
    for (int r = 0; r < runs; ++r) {
        std::fprintf(stderr, ", run %d", r + 1);
        // With runs = 3 the order is ours then peer, peer then ours, ours then peer.
        if (r % 2 == 0) {
            add(row.ours, ours, "ours");
            add(row.peer, peer, "peer");
        } else {
            add(row.peer, peer, "peer");
            add(row.ours, ours, "ours");
        }
    }
    std::fprintf(stderr, "\n");
    return row;
}

// The files one size of the bench works on.
struct Scratch {
    std::uint64_t bytes = 0;
    fs::path blob;      // served by nginx as "<name>"
    std::string name;
    std::string digest;
    fs::path pack;
    PackInfo pack_info;
    fs::path work;      // outputs, removed before every run
};

// Writes the blob into the served folder, so nginx can hand it out under `name`, and puts the pack
// and the work folder in `root`.
Scratch make_scratch(const fs::path& root, const fs::path& served, int mib, const std::string& name) {
    Scratch s;
    s.bytes = static_cast<std::uint64_t>(mib) * kMiB;
    s.name = name;
    s.blob = served / name;
    s.pack = root / (name + "-pack.zip");
    s.work = root / (name + "-out");
    fs::create_directories(s.work);
    std::fprintf(stderr, "  writing %d MiB of random bytes to %s\n", mib, s.blob.c_str());
    // The seed depends on the size, so the large and small blobs hold different bytes.
    s.digest = write_blob(s.blob, s.bytes, 20261214u + static_cast<unsigned>(mib));
    // The file count follows the size at kEntriesPerGiB per 1024 MiB, with at least one: 1024 MiB
    // gives 2000 files, 256 MiB gives 500 and 1 MiB gives 1. The multiply is done in 64 bits, so
    // large sizes do not overflow an int.
    const int files = std::max(1, static_cast<int>(static_cast<std::int64_t>(mib) * kEntriesPerGiB / 1024));
    std::fprintf(stderr, "  building a pack of %d files from it\n", files);
    s.pack_info = build_pack(s.blob, s.bytes, files, s.pack);
    return s;
}

// The same blob cut into another number of files.
Scratch recut(const Scratch& s, const fs::path& root, int files) {
    // The copy keeps the blob, its name and its digest; only the pack and work paths change. They
    // carry the file count, so they never meet the original's.
    Scratch out = s;
    out.pack = root / (s.name + "-" + std::to_string(files) + "-pack.zip");
    out.work = root / (s.name + "-" + std::to_string(files) + "-out");
    fs::create_directories(out.work);
    std::fprintf(stderr, "  building a pack of %d files from %s\n", files, s.blob.c_str());
    out.pack_info = build_pack(s.blob, s.bytes, files, out.pack);
    return out;
}

// Ours for each step, as a function of the scratch files.

Side ours_hash(const Scratch& s) {
    // Captures `s` by reference, so the Scratch must outlive the Side. The child returns the hex
    // digest as its output, which must match the digest written with the blob exactly.
    return Side{[] {},
                [&s] {
                    return run_ours([&s] {
                        auto digest = file_sha256_hex(s.blob);
                        if (!digest) throw std::runtime_error(digest.error().full());
                        return *digest;
                    });
                },
                [&s](const ProcessRun& run) {
                    if (run.output != s.digest) throw std::runtime_error("file_sha256_hex gave " + run.output);
                }};
}

void check_extracted(const fs::path& out, const Scratch& s, const char* who) {
    // The file count must match exactly, but the bytes need only reach the payload size, because
    // bundle.json adds its own.
    const auto [files, bytes] = count_files(out);
    // The list entry is extracted too.
    if (files != s.pack_info.files + 1 || bytes < s.pack_info.bytes) {
        throw std::runtime_error(std::string(who) + " extracted " + std::to_string(files) + " files of " +
                                 std::to_string(bytes) + " bytes");
    }
}

Side ours_extract(const Scratch& s) {
    // Each run extracts into s.work/ours, which prepare removes, so no run finds files from the
    // one before.
    const fs::path out = s.work / "ours";
    return Side{[out] { remove_tree(out); },
                [&s, out] {
                    return run_ours([&s, out]() -> std::string {
                        // The call gets the pack, a fresh destination, the list's entry name and
                        // the two further arguments printed under "ours" in the report. An error
                        // comes back as the child's output with exit code 1.
                        auto done = install_ai_pack_archive(s.pack, out, "bundle.json", [] { return false; }, {});
                        if (!done) throw std::runtime_error(done.error().full());
                        return "ok";
                    });
                },
                [&s, out](const ProcessRun&) { check_extracted(out, s, "install_ai_pack_archive"); }};
}

Side ours_download(const Scratch& s, const bench::Nginx& nginx) {
    // Everything the download touches lives under s.work/ai, which is removed before each run; the
    // finished archive is expected at downloads/<digest>.zip there.
    const fs::path root = s.work / "ai";
    const fs::path archive = root / "downloads" / (s.digest + ".zip");
    return Side{[root] { remove_tree(root); },
                [&s, &nginx, root, archive] {
                    return run_ours([&s, &nginx, root, archive]() -> std::string {
                        AiManager manager(root / "runtime", root / "ai", root / "worker");
                        auto client = platform::HttpClient::create();
                        if (!client) throw std::runtime_error(client.error().full());
                        // A delivery record with one artifact, "core", which carries the blob's
                        // size, its sha256 and its nginx URL.
                        const Json record{{"revision", "r1"},
                                          {"artifacts",
                                           {{"core", {{"bytes", s.bytes}, {"sha256", s.digest}, {"url", nginx_url(nginx, s.name)}}}}}};
                        const AiDelivery delivery{record, *client};
                        auto done = download_ai_artifact(ArtifactDownload{manager, delivery, "core", archive, {}});
                        if (!done) throw std::runtime_error(done.error().full());
                        return "ok";
                    });
                },
                [&s, archive](const ProcessRun&) {
                    // Only the size is checked here. A missing file sets ec, which also fails the
                    // check.
                    std::error_code ec;
                    if (fs::file_size(archive, ec) != s.bytes || ec) {
                        throw std::runtime_error("download_ai_artifact left no whole " + archive.string());
                    }
                }};
}

// Ours alone at another size: its time and peak memory, one run after a warm-up.
struct Alone {
    // Figures of ours alone at the smaller size, each from one run after a warm-up, for the memory
    // table.
    Figures hash, extract, download;
    Figures extract_same_count;  // as many files as the large pack, each smaller
};

Alone run_alone(const Scratch& s, const Scratch& same_count, const bench::Nginx& nginx) {
    Alone a;
    // Runs the side twice and keeps only the second result, the first being the warm-up.
    const auto once = [](const Side& side, const char* what) {
        timed(side, "ours", what);
        return timed(side, "ours", what);
    };
    a.hash = once(ours_hash(s), "sha256");
    a.extract = once(ours_extract(s), "extract");
    a.download = once(ours_download(s, nginx), "download");
    a.extract_same_count = once(ours_extract(same_count), "extract");
    // The work folders are removed at the end, so their outputs stop taking disk space.
    remove_tree(s.work);
    remove_tree(same_count.work);
    return a;
}

// ru_maxrss is in KiB, so 2048 gives 2.0 MiB.
double mib_of_kb(long kb) { return kb / 1024.0; }

void print_rows(const std::vector<Row>& rows) {
    std::printf("%-36s %9s %9s %10s %10s %10s %9s %9s %s\n", "test", "ours s", "peer s", "ours MiB/s", "peer MiB/s",
                "ours/peer", "ours MiB", "peer MiB", "goal");
    for (const auto& r : rows) {
        const double ours_s = r.ours.median(), peer_s = r.peer.median();
        // A ratio above 1 means ours is faster. Ours at 2.0 s and the peer at 1.8 s give 0.90x,
        // which meets a goal of 0.9. A zero median for ours gives 0.
        const double speed_ratio = ours_s > 0 ? peer_s / ours_s : 0;
        std::string goal = "-";
        if (r.goal > 0) {
            char text[48];
            std::snprintf(text, sizeof text, ">= %.1fx %s", r.goal, speed_ratio >= r.goal ? "met" : "MISSED");
            goal = text;
        }
        std::printf("%-36s %9.3f %9.3f %10.0f %10.0f %9.2fx %9.1f %9.1f %s\n", r.test.c_str(), ours_s, peer_s,
                    r.mib / ours_s, r.mib / peer_s, speed_ratio, mib_of_kb(r.ours.peak_kb), mib_of_kb(r.peer.peak_kb),
                    goal.c_str());
    }
}

int run(const Options& o, const char* self) {
    std::map<std::string, fs::path> programs;
    // All five programs are found before any file is written. sync is the second half of one peer
    // and also the program behind the exec floor below.
    for (const char* name : {"openssl", "unzip", "curl", "nginx", "sync"}) {
        const auto found = find_program(name);
        if (!found) {
            std::fprintf(stderr, "ai_pack_bench needs %s: scripts/deps.sh --bench installs it\n", name);
            return 1;
        }
        programs[name] = *found;
    }
    // The smaller size is 256 MiB for anything larger; otherwise it is a quarter of the size, at
    // least 1. So 1024 gives 256, 100 gives 25 and 3 gives 1.
    const int small_mib = o.size_mib > kSmallMib ? kSmallMib : std::max(1, o.size_mib / 4);

    // One folder on the disk the temporary folder is on; nginx is declared
    // after it so it stops before the folder goes.
    TempDir scratch;
    {
        // blob, pack, two extractions and two downloads at a time, at each
        // size, and a second pack at the smaller one.
        const std::uint64_t need = (6ull * o.size_mib + 7ull * small_mib) * kMiB;
        std::error_code ec;
        const auto space = fs::space(scratch.path(), ec);
        // For 1024 MiB the need is (6*1024 + 7*256) MiB, which is 7936 MiB. If the free space
        // cannot be read, the run goes on anyway.
        if (!ec && space.available < need) {
            std::fprintf(stderr, "ai_pack_bench needs about %llu MiB free under %s\n",
                         static_cast<unsigned long long>(need / kMiB), scratch.path().c_str());
            return 1;
        }
    }
    const fs::path served = scratch / "www";
    fs::create_directories(served);
    std::fprintf(stderr, "ai_pack_bench: setting up under %s\n", scratch.path().c_str());
    // The large set is what ours and the peers are compared on. Only ours runs the small set, to
    // show how memory moves with size.
    const Scratch big = make_scratch(scratch.path(), served, o.size_mib, "blob");
    const Scratch small = make_scratch(scratch.path(), served, small_mib, "blob-" + std::to_string(small_mib));
    // The list is held while extracting: it grows with the count of files,
    // which this pack keeps apart from their bytes.
    const Scratch small_same_count = recut(small, scratch.path(), big.pack_info.files);
    ::sync();
    // nginx serves `served`, where both blobs lie, with one worker process.
    bench::Nginx nginx(programs["nginx"], served, 1);
    const double mib = static_cast<double>(o.size_mib);

    // What any forked process starts from, and any program it runs.
    const long fork_floor_kb = run_ours([] { return std::string(); }).peak_kb;
    // `sync --version` is the smallest run of a real program at hand, so its peak stands for what
    // exec alone costs.
    const long exec_floor_kb = run_peer({programs["sync"].string(), "--version"}).peak_kb;

    std::vector<Row> rows;
    // Every comparison below works on the large set.
    const Scratch& s = big;

    const fs::path curl_out = s.work / "curl.bin";
    const std::string url = nginx_url(nginx, s.name);
    std::vector<std::string> openssl_args{programs["openssl"].string(), "dgst", "-sha256", s.blob.string()};
    std::vector<std::string> unzip_args{programs["unzip"].string(), "-o", "-q", s.pack.string(), "-d",
                                        (s.work / "unzip").string()};
    std::vector<std::string> curl_args{programs["curl"].string(), "-s", "-o", curl_out.string(), url};
    // For the report only: the arguments joined by spaces, without quoting.
    const auto joined = [](const std::vector<std::string>& args) {
        std::string line;
        for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
        return line;
    };

    const Side openssl{[] {}, [&] { return run_peer(openssl_args); },
                       [&](const ProcessRun& run) {
                           // openssl prints the digest after "= ", so finding that text followed
                           // by the expected hex is enough.
                           if (run.output.find("= " + s.digest) == std::string::npos) {
                               throw std::runtime_error("openssl printed " + run.output);
                           }
                       }};
    // A goal of 0.9 means ours must reach at least nine tenths of openssl's speed to be marked
    // met.
    rows.push_back(compare("SHA-256 of one file", mib, ours_hash(s), openssl, o.runs, 0.9, joined(openssl_args)));

    // unzip writes to s.work/unzip, with -o to overwrite and -q to stay quiet. prepare clears the
    // folder first, and the same check used for ours counts what unzip left.
    const Side unzip{[&] { remove_tree(s.work / "unzip"); }, [&] { return run_peer(unzip_args); },
                     [&](const ProcessRun&) { check_extracted(s.work / "unzip", s, "unzip"); }};
    rows.push_back(compare("extract " + std::to_string(s.pack_info.files) + "-file pack", mib, ours_extract(s), unzip,
                           o.runs, 1.0, joined(unzip_args)));
    // Both extractions are removed before the downloads, so they do not take disk space.
    remove_tree(s.work / "unzip");
    remove_tree(s.work / "ours");

    // The digest is read back once: curl checks nothing itself.
    bool curl_checked = false;
    // Every run must leave a file of the blob's size; only the first checked run, the warm-up,
    // also hashes it.
    const Side curl{[&] { remove_tree(curl_out); }, [&] { return run_peer(curl_args); },
                    [&](const ProcessRun&) {
                        std::error_code ec;
                        if (fs::file_size(curl_out, ec) != s.bytes || ec) throw std::runtime_error("curl fell short");
                        if (!curl_checked && file_digest(curl_out) != s.digest) {
                            throw std::runtime_error("curl brought other bytes");
                        }
                        curl_checked = true;
                    }};
    rows.push_back(
        compare("download from loopback nginx", mib, ours_download(s, nginx), curl, o.runs, 0.9, joined(curl_args)));

    // Ours makes the archive durable before renaming it; curl then sync(1)
    // on the one file is the same work less the digest.
    const std::vector<std::string> curl_sync_args{
        "/bin/sh", "-c",
        "\"$1\" -s -o \"$3\" \"$4\" && \"$2\" \"$3\"", "sh", programs["curl"].string(), programs["sync"].string(),
        curl_out.string(), url};
    // The shell gets "sh" as $0, curl as $1, sync as $2, the output file as $3 and the URL as $4,
    // so no path is parsed by the shell, and sync runs only if curl succeeded. prepare and check
    // are curl's own, including the one-time hash.
    const Side curl_sync{curl.prepare, [&] { return run_peer(curl_sync_args); }, curl.check};
    // A goal of 0 leaves this row unjudged.
    rows.push_back(compare("download, the file synced to disk", mib, ours_download(s, nginx), curl_sync, o.runs, 0,
                           "curl -s -o FILE URL && sync FILE"));
    // All large outputs are removed before the small runs.
    remove_tree(s.work);

    std::fprintf(stderr, "  ours alone at %d MiB\n", small_mib);
    const Alone at_small = run_alone(small, small_same_count, nginx);

    std::printf("ai_pack_bench: %d MiB of random bytes; runs a side: %d after one warm-up, alternating which side goes "
                "first; medians of wall time from fork to exit; peak = highest ru_maxrss over the runs\n",
                o.size_mib, o.runs);
    std::printf("every side is a process of its own; inputs in the page cache (just written), outputs removed and "
                "sync(2) before every run; scratch under %s\n",
                scratch.path().c_str());
    std::printf("pack: %d files of about %.0f KiB each, stored (no compression), plus \"bundle.json\" listing each "
                "file's bytes and sha256, first in the archive\n\n",
                s.pack_info.files, static_cast<double>(s.pack_info.bytes) / s.pack_info.files / 1024.0);
    print_rows(rows);
    std::printf("(ours/peer: ours' speed over the peer's; MiB/s of payload)\n");
    std::printf("each round in seconds (the order alternates):\n");
    // One pair per round, in the order the rounds ran. Both vectors have the same length because
    // compare adds to each in every round.
    for (const auto& r : rows) {
        std::string line;
        char figure[32];
        for (std::size_t i = 0; i < r.ours.seconds.size(); ++i) {
            std::snprintf(figure, sizeof figure, " %.3f|%.3f", r.ours.seconds[i], r.peer.seconds[i]);
            line += figure;
        }
        std::printf("  %-36s ours|peer%s\n", r.test.c_str(), line.c_str());
    }
    std::printf("\n");

    std::printf("ours:  file_sha256_hex(file) | install_ai_pack_archive(pack, fresh folder, \"bundle.json\", "
                "[]{return false;}, {}) | download_ai_artifact(\"core\", delivery record with bytes, sha256 and url)\n");
    std::printf("peers:\n");
    for (const auto& r : rows) std::printf("  %-36s %s\n", r.test.c_str(), r.peer_command.c_str());
    std::printf("ours checks more: the extraction hashes every file against the list (unzip checks CRC-32 only), the "
                "download hashes on the way and fsyncs before renaming (curl does neither)\n\n");

    std::printf("peak resident MiB of ours by size (a forked process starts at %.1f MiB, a program run from one at "
                "%.1f MiB)\n",
                mib_of_kb(fork_floor_kb), mib_of_kb(exec_floor_kb));
    std::printf("%-36s %12s %12s\n", "", (std::to_string(o.size_mib) + " MiB").c_str(),
                (std::to_string(small_mib) + " MiB").c_str());
    const auto memory_row = [](const char* what, const Figures& big_run, const Figures& small_run) {
        std::printf("%-36s %12.1f %12.1f\n", what, mib_of_kb(big_run.peak_kb), mib_of_kb(small_run.peak_kb));
    };
    // rows holds the four comparisons in order: 0 hash, 1 extract, 2 download, 3 synced download.
    // The last adds nothing to the memory table.
    memory_row("SHA-256 of one file", rows[0].ours, at_small.hash);
    memory_row(("extract the pack (" + std::to_string(big.pack_info.files) + " | " +
                std::to_string(small.pack_info.files) + " files)")
                   .c_str(),
               rows[1].ours, at_small.extract);
    // This line sets the large pack against the small blob recut to the same file count, so the
    // file count stays fixed while the bytes shrink.
    memory_row(("extract the pack (" + std::to_string(big.pack_info.files) + " | " +
                std::to_string(small_same_count.pack_info.files) + " files)")
                   .c_str(),
               rows[1].ours, at_small.extract_same_count);
    memory_row("download", rows[2].ours, at_small.download);
    std::printf("\nreproduce: cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELDRA_BENCH=ON && "
                "ninja -C build-bench ai_pack_bench && %s --size-mib=%d --runs=%d\n",
                self, o.size_mib, o.runs);
    return 0;
}

}  // namespace

// Flags are parsed outside run_reporting, so a bad flag exits with 2 and the usage. Any exception
// from run prints its message and gives 1.
int main(int argc, char** argv) {
    const Options options = parse_options(argc, argv);
    return bench::run_reporting("ai_pack_bench", [&] { return run(options, argv[0]); });
}
