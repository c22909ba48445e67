// The backend's end with connections left hanging (a media reader that never
// reads, an upload stopped half-way, a JSON body cut short, a viewer that
// never reads, an idle connection) beside the same backend with nothing open,
// both sent the shutdown line at the same moment: when the last connection
// was ended as its client saw it, how long each process took to exit, and
// what the connections added to the exit. On a quiet machine they add less
// than a second (the stop gives busy connections 250 ms); a busy disk or a
// loaded processor adds to both exits, and not alike.
//   shutdown_bench [--runs=11]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/store/library.hpp"
#include "bench_library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "support/raw_client.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veldra;
using namespace veldra::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string load_average() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::size_t entries(const fs::path& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
}

struct Run {
    double clients_ms = 0;
    double twin_ms = 0;
    double backend_ms = 0;
};

Run run_once(const std::function<void(const fs::path&)>& one_track) {
    RunningBackend twin({}, one_track);
    RunningBackend backend({}, one_track);
    const auto port = backend.port;
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    RawClient reader(port);
    RawClient uploader(port);
    RawClient half_json(port);
    RawClient viewer(port);
    RawClient idle(port);
    const bool sent =
        reader.send("GET /media/t1 HTTP/1.1\r\n" + host + "\r\n") &&
        uploader.send("POST /api/upload HTTP/1.1\r\n" + host +
                      "x-ra-vo: 1\r\nContent-Type: multipart/form-data; boundary=b\r\nContent-Length: 100000000\r\n\r\n"
                      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.mp3\"\r\n\r\n" +
                      std::string(100'000, 'a')) &&
        half_json.send("POST /api/playback HTTP/1.1\r\n" + host + "x-ra-vo: 1\r\nContent-Length: 100\r\n\r\n{\"act") &&
        viewer.upgrade("");
    const auto uploads = backend.home / "library" / "uploads";
    if (!sent || !eventually([&] { return entries(uploads) == 1; }, 15s)) {
        throw std::runtime_error("the connections were not all under way");
    }

    Run run;
    std::atomic<bool> exited_ok = true;
    const auto start = Clock::now();
    twin.process->shutdown();
    backend.process->shutdown();
    const auto wait = [&](RunningBackend& b, double& ms) {
        return std::thread([&exited_ok, start, process = &*b.process, out = &ms] {
            if (process->wait_exit(60s) != 0) exited_ok = false;
            *out = bench::ms_since(start);
        });
    };
    std::thread twin_end = wait(twin, run.twin_ms);
    std::thread backend_end = wait(backend, run.backend_ms);
    bool closed = true;
    for (RawClient* client : {&reader, &uploader, &half_json, &viewer, &idle}) {
        closed = client->closed_by_server(60s) && closed;
    }
    run.clients_ms = bench::ms_since(start);
    twin_end.join();
    backend_end.join();
    if (!closed) throw std::runtime_error("a connection was never ended");
    if (!exited_ok) throw std::runtime_error("a backend did not exit with 0");
    if (entries(uploads) != 0) throw std::runtime_error("the partial upload was left behind");
    return run;
}

int run(int runs) {
    TempDir media;
    const fs::path big = media / "big.mp4";
    {
        std::ofstream out(big);
        out.seekp((256 << 20) - 1);
        out.put('x');
    }
    const auto one_track = [&](const fs::path& home) {
        fs::create_directories(home / "library");
        auto db = open_library_store(home / "library");
        if (!db || !save_track(*db, Json{{"id", "t1"}, {"media", big.string()}})) {
            throw std::runtime_error("cannot make the library");
        }
    };
    const std::string before = load_average();
    std::vector<double> clients, twin, backend, added;
    for (int i = 0; i < runs; ++i) {
        const Run r = run_once(one_track);
        clients.push_back(r.clients_ms);
        twin.push_back(r.twin_ms);
        backend.push_back(r.backend_ms);
        added.push_back(r.backend_ms - r.twin_ms);
    }
    std::printf("%d runs; load average (1, 5, 15 min) %s before, %s after; %u cores\n", runs, before.c_str(),
                load_average().c_str(), std::thread::hardware_concurrency());
    std::printf("%-36s %10s %10s\n", "ms from the shutdown line", "median", "max");
    const auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("%-36s %10.1f %10.1f\n", what, median(v), *std::max_element(v.begin(), v.end()));
    };
    row("last connection ended (client side)", clients);
    row("exit, nothing open", twin);
    row("exit, connections hanging", backend);
    row("added by the connections", added);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 11;
    bench::parse_int_flags(argc, argv, {{"--runs", &runs}}, "usage: shutdown_bench [--runs=11]\n");
    return bench::run_reporting("shutdown_bench", [&] { return run(runs); });
}
