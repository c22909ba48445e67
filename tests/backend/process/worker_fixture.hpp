#pragma once
// Stand-in programs written by the test, and run_worker driven to its end on
// a private io_context.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "backend/process/worker.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

// An executable script: `interpreter` is the "#!" line's program.
inline std::filesystem::path write_script(const std::filesystem::path& path, const std::string& interpreter,
                                          const std::string& body) {
    write_file(path, "#!" + interpreter + "\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

inline std::filesystem::path sh_script(const TempDir& dir, const std::string& name, const std::string& body) {
    return write_script(dir / name, "/bin/sh", body);
}

inline std::filesystem::path py_script(const TempDir& dir, const std::string& name, const std::string& body) {
    return write_script(dir / name, "/usr/bin/env python3", "import os, sys, time\n" + body);
}

// Runs the awaitable to its end on a fresh io_context.
template <class T>
T run_to_end(asio::awaitable<T> task) {
    asio::io_context io;
    auto outcome = asio::co_spawn(io, std::move(task), asio::use_future);
    io.run();
    return outcome.get();
}

inline WorkerResult run_now(WorkerRun run) { return run_to_end(run_worker(std::move(run))); }

// The lines a run hands out, collected.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> got;

    std::function<void(const std::string&)> callback() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            got.push_back(line);
        };
    }
};

// Gone, or ended and waiting for init to collect it.
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    if (!stat || !std::getline(stat, content)) return true;
    const auto close = content.rfind(')');
    return close != std::string::npos && close + 2 < content.size() && content[close + 2] == 'Z';
}

inline std::string error_message(const WorkerResult& result) {
    return result ? std::string("<success>") : worker_error_message(result.error());
}

inline const WorkerFailure* failure_of(const WorkerResult& result) {
    return result ? nullptr : std::get_if<WorkerFailure>(&result.error());
}

}  // namespace veldra::test
