// The backend's end with connections left hanging (a media reader that never
// reads, an upload stopped half-way, a JSON body cut short, a viewer that
// never reads, an idle connection) beside the same backend with nothing open,
// both sent the shutdown line at the same moment: when the last connection
// was ended as its client saw it, how long each process took to exit, and
// what the connections added to the exit. On a quiet machine they add less
// than a second (the stop gives busy connections 250 ms); a busy disk or a
// loaded processor adds to both exits, and not alike.
//   shutdown_bench [--runs=11]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_library.hpp"
#include "e2e/harness/backend_process.hpp"
#include "e2e/harness/hanging_connections.hpp"

namespace {

namespace fs = std::filesystem;
using namespace veldra;
using namespace veldra::test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Run {
    double clients_ms = 0;
    double twin_ms = 0;
    double backend_ms = 0;
};

Run run_once(const std::function<void(const fs::path&)>& one_track) {
    RunningBackend twin({}, one_track);
    RunningBackend backend({}, one_track);
    HangingConnections hanging(backend.port);
    if (!hanging.under_way(backend.home.path())) throw std::runtime_error("the connections were not all under way");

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
    for (const auto& entry : hanging.all()) closed = entry.second->closed_by_server(60s) && closed;
    run.clients_ms = bench::ms_since(start);
    twin_end.join();
    backend_end.join();
    if (!closed) throw std::runtime_error("a connection was never ended");
    if (!exited_ok) throw std::runtime_error("a backend did not exit with 0");
    if (folder_entries(backend.home / "library" / "uploads") != 0) throw std::runtime_error("the partial upload was left behind");
    return run;
}

int run(int runs) {
    const LargeMediaLibrary library;
    const auto one_track = [&](const fs::path& home) {
        if (!library.make(home)) throw std::runtime_error("cannot make the library");
    };
    const std::string before = bench::load_average();
    std::vector<double> clients, twin, backend, added;
    for (int i = 0; i < runs; ++i) {
        const Run r = run_once(one_track);
        clients.push_back(r.clients_ms);
        twin.push_back(r.twin_ms);
        backend.push_back(r.backend_ms);
        added.push_back(r.backend_ms - r.twin_ms);
    }
    std::printf("%d runs; load average (1, 5, 15 min) %s before, %s after; %u cores\n", runs, before.c_str(),
                bench::load_average().c_str(), std::thread::hardware_concurrency());
    std::printf("%-36s %10s %10s\n", "ms from the shutdown line", "median", "max");
    const auto row = [](const char* what, const std::vector<double>& v) {
        std::printf("%-36s %10.1f %10.1f\n", what, bench::percentile(v, 0.5), bench::max_of(v));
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
