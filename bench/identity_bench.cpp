// The worker cache identity of a reference video run beside sha256sum (and
// openssl, when there) hashing the same files: the media and every file the
// identity depends on, each peer as one process. Every side runs once before
// the timed runs, so all read from a warm page cache; the sides take turns.
//   identity_bench [--media-mib=1024] [--deps-mib=200] [--sources=2000] [--runs=5]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/jobs/reference_engine.hpp"
#include "backend/jobs/worker_identity.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "bench_library.hpp"
#include "support/temp_dir.hpp"

// Builds a synthetic engine in a temporary folder, computes the worker cache identity of a video
// request on it, and times that beside sha256sum, and openssl when found, hashing the same media,
// lyrics and covered files. Writer fills every bulk file from one seeded random block, and
// build_layout returns a Layout whose sorted covered list feeds both a check and the peers'
// argument lists. The check rebuilds the identity's command hash from that list and stops the run
// on a mismatch, so the peers hash exactly the identity's dependencies. Each timed round runs the
// identity, then sha256sum, then openssl, and the report gives medians and their ratio to
// sha256sum.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace veldra;
using Clock = std::chrono::steady_clock;
using bench::run_peer;

// kBlock, 4 MiB, is both the size of Writer's random block and the largest single write call.
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::size_t kBlock = 4 * kMiB;

// Sizes are in MiB; sources is the number of generated module files, and runs the number of timed
// rounds.
struct Options {
    int media_mib = 1024;
    int deps_mib = 200;
    int sources = 2000;
    int runs = 5;
};

// Writes files from one block of random bytes; the content does not change
// what hashing costs, so a slice at a moving offset is enough.
class Writer {
public:
    // The fixed seed 7 gives identical bytes on every run; 4 MiB is a multiple of 8, so the loop
    // fills the whole block.
    Writer() : block_(kBlock) {
        std::mt19937_64 random(7);
        for (std::size_t i = 0; i + 8 <= block_.size(); i += 8) {
            const std::uint64_t word = random();
            std::copy_n(reinterpret_cast<const char*>(&word), 8, block_.data() + i);
        }
    }

    // Creates parent folders, truncates, and writes `size` bytes as a series of slices of the
    // block; any short write throws.
    void write(const fs::path& path, std::uint64_t size) {
        fs::create_directories(path.parent_path());
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + path.string());
        while (size > 0) {
            // offset_ persists across chunks and files, so successive slices start one byte
            // further on, wrapping at 4096: the first slice starts at 0, the next at 1.
            const std::size_t start = offset_++ % 4096;
            // A slice runs at most to the block's end; starting at 1, a chunk is at most 4 MiB
            // minus 1 byte.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, kBlock - start));
            if (::write(fd, block_.data() + start, n) != static_cast<ssize_t>(n)) {
                throw std::runtime_error("cannot write " + path.string());
            }
            size -= n;
        }
        ::close(fd);
    }

private:
    std::vector<char> block_;
    std::size_t offset_ = 0;
};

// An engine laid out as a real set-up is, with `deps` bytes in the files its
// identity covers (listed in `covered`) and some it does not look at.
struct Layout {
    fs::path runtime, python, root, media, lrc;
    std::vector<fs::path> covered;
    std::uint64_t covered_bytes = 0;
};

// Files written through `cover` count toward covered_bytes and the peers' list; files from
// writer.write alone are there only for the identity to pass over.
Layout build_layout(const fs::path& base, const Options& o) {
    Writer writer;
    Layout l;
    l.runtime = base / "runtime";
    l.root = base / "engine";
    const fs::path venv = base / "venv";
    l.python = venv / "bin" / "python3";
    const std::uint64_t deps = static_cast<std::uint64_t>(o.deps_mib) * kMiB;
    // part(share) is a fraction of the deps budget: with deps-mib=200, part(0.30) is 62,914,560
    // bytes.
    const auto part = [&](double share) { return static_cast<std::uint64_t>(static_cast<double>(deps) * share); };
    const auto cover = [&](const fs::path& path, std::uint64_t size) {
        writer.write(path, size);
        l.covered.push_back(path);
        l.covered_bytes += size;
    };

    // The fixed files take 0.77 of deps in all; the sources share what is left.
    cover(l.python, part(0.03));
    const fs::path dataset = l.root / "outputs/dataset-lab-2026-10-24/ocr-rich";
    cover(dataset / "selected-frames.bin", part(0.02));
    {
        // The selection is real canonical JSON naming the frames file, so it is written as text
        // and its length is added by hand.
        const std::string selection = canonical_json(Json{{"path", (dataset / "selected-frames.bin").string()}});
        fs::create_directories(dataset);
        test::write_file(dataset / "selection.json", selection);
        l.covered.push_back(dataset / "selection.json");
        l.covered_bytes += selection.size();
    }
    cover(dataset / "cpu-export/karaoke-temporal.cpu.ts", part(0.12));
    cover(l.root / ".models/rapidocr-lab/det.onnx", part(0.30));
    cover(l.root / ".models/rapidocr-lab/rec.onnx", part(0.20));
    cover(l.root / ".models/rapidocr-lab/cls/cls.onnx", part(0.10));

    // Package metadata: the listed packages, and others that are not covered.
    const fs::path site = venv / "lib/python3.11/site-packages";
    // The twelve listed packages add 12 x 24 KiB = 288 KiB of covered metadata.
    for (const char* package : {"torch-2.3.1", "torchvision-0.18.1", "numpy-1.26.4", "onnxruntime-1.18.0",
                                "opencv_python-4.10.0.84", "pillow-10.3.0", "omegaconf-2.3.0", "rapidfuzz-3.9.3",
                                "scipy-1.13.1", "einops-0.8.0", "timm-1.0.7", "PyYAML-6.0.1"}) {
        cover(site / (std::string(package) + ".dist-info") / "METADATA", 24 * 1024);
    }
    // Two hundred more packages, 24 KiB each, are written but not covered.
    for (int i = 0; i < 200; ++i) {
        writer.write(site / ("other_package_" + std::to_string(i) + "-1.0.dist-info") / "METADATA", 8 * 1024);
        writer.write(site / ("other_package_" + std::to_string(i)) / "__init__.py", 16 * 1024);
    }

    // Sources of varied sizes (log-uniform from 256 B to 256 KiB, scaled to
    // what is left of the budget), spread over the six source folders and
    // their sub-folders, with compiled caches and data files beside them.
    const char* folders[] = {"tools",           "apps/ra-vo/reference",      "apps/ra-vo/benchmark",
                             "src/lrc_aligner", ".deps/vietocr-lab/vietocr", ".deps/rapidocr-lab/rapidocr"};
    // Seed 11 keeps the source sizes the same from run to run.
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> exponent(8.0, 18.0);
    std::vector<double> sizes(static_cast<std::size_t>(o.sources));
    // 2 raised to an exponent drawn from [8, 18) gives raw sizes from 256 B up to just under 256
    // KiB, log-uniform.
    for (auto& s : sizes) s = std::exp2(exponent(random));
    double total = 0;
    for (double s : sizes) total += s;
    // The raw sizes are scaled so that together they fill this budget; if earlier files already
    // exceed deps, the budget is negative and the max below turns every source into 1 byte.
    const double budget = static_cast<double>(deps) - static_cast<double>(l.covered_bytes);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // Folders cycle by i % 6, i % 17 and i % 5, so module 23 lands in the sixth folder's
        // pkg6/sub3.
        const fs::path folder =
            l.root / folders[i % 6] / ("pkg" + std::to_string(i % 17)) / ("sub" + std::to_string(i % 5));
        const auto size = static_cast<std::uint64_t>(std::max(1.0, sizes[i] * budget / total));
        cover(folder / ("module_" + std::to_string(i) + ".py"), size);
        // Every fourth module gets an uncovered .pyc of half its size, every eighth an uncovered 4
        // KiB data file.
        if (i % 4 == 0)
            writer.write(folder / "__pycache__" / ("module_" + std::to_string(i) + ".cpython-311.pyc"), size / 2);
        if (i % 8 == 0) writer.write(folder / ("data_" + std::to_string(i) + ".json"), 4096);
    }
    // These four covered files are added after the scaling, so they fall outside the budget.
    cover(l.root / "tools/align_reference_v307.py", 12 * 1024);
    cover(l.root / "apps/ra-vo/reference/video_worker.py", 40 * 1024);
    cover(l.root / "apps/ra-vo/fast/video_worker_guarded.py", 30 * 1024);
    cover(l.root / "apps/ra-vo/fast/word_chain_guard.py", 20 * 1024);
    // The worker named in reference-engine.json is written but not added to the covered list.
    writer.write(l.root / "reference_worker.py", 20 * 1024);

    l.media = base / "job" / "media.mp4";
    writer.write(l.media, static_cast<std::uint64_t>(o.media_mib) * kMiB);
    l.lrc = base / "job" / "original.lrc";
    test::write_file(l.lrc, "[00:01.00]a\n[00:02.00]b\n");
    // The runtime folder's configuration names the python, the worker and the root that run hands
    // to video_worker_options through l.runtime.
    test::write_file(l.runtime / "reference-engine.json",
                     canonical_json(Json{{"python", l.python.string()},
                                         {"worker", (l.root / "reference_worker.py").string()},
                                         {"root", l.root.string()}}));
    // Sorting fixes the order of the list the check hashes and of the files the peers read.
    std::ranges::sort(l.covered);
    return l;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// For an even count this takes the upper middle value: [1, 2, 3, 4] gives 3. An empty list gives
// 0.
double median(std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0 : v[v.size() / 2];
}

// Turns both an error and an absent identity into exceptions, so callers get a Json or stop.
Json must(Result<std::optional<Json>> made) {
    if (!made) throw std::runtime_error("identity failed: " + made.error().full());
    if (!*made) throw std::runtime_error("no identity");
    return **made;
}

int run(const Options& o) {
    const auto sha256sum = bench::find_program("sha256sum");
    if (!sha256sum) throw std::runtime_error("sha256sum is not on PATH");
    const auto openssl = bench::find_program("openssl");

    test::TempDir dir;
    std::printf("building %d MiB of media and about %d MiB of engine files in %s ...\n", o.media_mib, o.deps_mib,
                dir.path().c_str());
    const Layout l = build_layout(dir.path(), o);

    auto command = video_worker_options(l.runtime, dir / "job" / "request.json", true);
    if (!command) throw std::runtime_error(command.error().full());
    const Json request{{"audio", l.media.string()},
                       {"lrc", l.lrc.string()},
                       {"language", "vi"},
                       {"lockIdentity", nullptr},
                       {"locks", Json::array()}};

    // Fairness: the peers get exactly the identity's dependencies (its
    // command hash is rebuilt from the bench's own list), plus media and lyrics.
    const Json first = must(worker_cache_identity(*command, request, "video"));
    {
        // The description mirrors the identity's command part: exe, worker, environment and the
        // hashed file list; its sha256 must equal first["command"].
        Json environment = Json::object();
        for (const auto& [k, v] : command->environment) environment[k] = v;
        auto listed = hash_file_list(l.covered);
        if (!listed) throw std::runtime_error(listed.error().full());
        const Json description{{"exe", command->program.string()},
                               {"worker", command->arguments.front()},
                               {"env", environment},
                               {"dependencies", *listed}};
        if (Json(sha256_hex(canonical_json(description))) != first["command"]) {
            throw std::runtime_error("the bench's file list is not the identity's");
        }
    }
    // Peers read the media and lyrics first, then the covered files; mib is the byte total of all
    // of them.
    std::vector<std::string> files{l.media.string(), l.lrc.string()};
    for (const auto& f : l.covered) files.push_back(f.string());
    const double mib = static_cast<double>(fs::file_size(l.media) + fs::file_size(l.lrc) + l.covered_bytes) /
                       static_cast<double>(kMiB);

    std::vector<std::string> sum_args{sha256sum->string()};
    sum_args.insert(sum_args.end(), files.begin(), files.end());
    std::vector<std::string> openssl_args;
    if (openssl) {
        openssl_args = {openssl->string(), "dgst", "-sha256"};
        openssl_args.insert(openssl_args.end(), files.begin(), files.end());
    }

    // Warm-up: every side reads everything once.
    run_peer(sum_args);
    if (openssl) run_peer(openssl_args);

    std::vector<double> ours, sums, ssl;
    // The sides take turns within each round, and every repeat must equal the first identity,
    // otherwise the run throws.
    for (int i = 0; i < o.runs; ++i) {
        const auto start = Clock::now();
        const Json again = must(worker_cache_identity(*command, request, "video"));
        ours.push_back(seconds_since(start));
        if (!json_equal(again, first)) throw std::runtime_error("the identity changed between runs");
        sums.push_back(run_peer(sum_args));
        if (openssl) ssl.push_back(run_peer(openssl_args));
    }

    std::printf("%zu files, %.1f MiB (media %d MiB, %zu engine files %.1f MiB); median of %d warm runs\n", files.size(),
                mib, o.media_mib, l.covered.size(), static_cast<double>(l.covered_bytes) / static_cast<double>(kMiB),
                o.runs);
    const auto row = [&](const char* what, double s) {
        // The ratio divides by the sha256sum median: 1.5 s against 1.0 s prints 1.50x.
        std::printf("  %-28s %8.3f s  %8.0f MiB/s  %5.2fx sha256sum\n", what, s, mib / s, s / median(sums));
    };
    row("worker_cache_identity", median(ours));
    row("sha256sum (one process)", median(sums));
    if (openssl) row("openssl dgst (one process)", median(ssl));
    return 0;
}

}  // namespace

// Flags overwrite the Options defaults; run goes through run_reporting under the bench's name.
int main(int argc, char** argv) {
    Options o;
    bench::parse_int_flags(
        argc, argv,
        {{"--media-mib", &o.media_mib}, {"--deps-mib", &o.deps_mib}, {"--sources", &o.sources}, {"--runs", &o.runs}},
        "usage: identity_bench [--media-mib=1024] [--deps-mib=200] [--sources=2000] [--runs=5]\n");
    return bench::run_reporting("identity_bench", [&] { return run(o); });
}
