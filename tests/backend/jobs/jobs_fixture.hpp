#pragma once
// A backend state over a temporary library whose runtime folder holds
// stand-ins for the downloader and the aligner, with the job task running on
// its own I/O thread. Each stand-in does what its behaviour file says.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backend/core/snapshot.hpp"
#include "backend/jobs/job_queue.hpp"
#include "backend/store/library.hpp"
#include "backend/core/app_fixture.hpp"
#include "platform/process.hpp"
#include "support/standins.hpp"
#include "support/wait.hpp"

namespace veldra::test {

struct JobsApp : TestApp {
    std::filesystem::path runtime;
    asio::io_context io;
    std::thread runner;

    JobsApp() {
        runtime = dir / "runtime";
        state->runtime_dir = runtime;
        install_standins(runtime);
    }

    ~JobsApp() {
        state->shutdown.cancel();
        if (runner.joinable()) runner.join();
    }

    void start_queue() {
        asio::co_spawn(io, run_job_queue(state), asio::detached);
        runner = std::thread([this] { io.run(); });
    }

    void behave(const std::string& tool, const Json& behaviour) { set_standin_behaviour(runtime, tool, behaviour); }

    Json add_track(const std::string& id, Json extra = Json::object()) {
        Json track{{"id", id}, {"title", id}, {"originalLrc", "a\nb\nc"}, {"status", "new"}, {"approved", false},
                   {"cues", Json::array()}};
        merge_json_object(track, extra);
        std::lock_guard lock(state->store_mutex);
        EXPECT_OK(save_track(state->store.connection, track));
        return track;
    }

    Json track(const std::string& id) {
        std::lock_guard lock(state->store_mutex);
        auto got = get_track(state->store.connection, id);
        return got && *got ? **got : Json();
    }

    bool has_entry(const std::string& id) {
        std::lock_guard lock(state->running_jobs_mutex);
        return state->running_jobs.contains(id);
    }

    // The job's entry is gone once the queue has finished or skipped it.
    bool wait_done(const std::string& id, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        return eventually([&] { return !has_entry(id); }, timeout);
    }

    std::vector<Json> calls() {
        std::vector<Json> out;
        std::ifstream in(runtime / "calls.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(json(line));
        return out;
    }

    std::vector<int> pids(const std::string& tool) {
        std::vector<int> out;
        std::ifstream in(runtime / (tool + ".pids"));
        for (int pid; in >> pid;) out.push_back(pid);
        return out;
    }

    std::filesystem::path work(const std::string& id) { return state->library / "songs" / id; }

    // Queues a job on the running queue and waits for its end.
    Json run_job(const std::string& id, const std::string& kind) {
        EXPECT_OK(enqueue_track_job(*state, id, kind));
        EXPECT_TRUE(wait_done(id)) << id;
        return track(id);
    }

    // The track's "workflowProgress" in each snapshot sent since the last call.
    std::vector<Json> progress_seen(const std::string& id) {
        std::vector<Json> out;
        for (const auto& event : sent_events()) {
            for (const auto& t : event["tracks"]) {
                if (t["id"] == id) out.push_back(t.value("workflowProgress", Json()));
            }
        }
        return out;
    }
};


}  // namespace veldra::test
