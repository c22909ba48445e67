#pragma once
// Standard output sent into a pipe while this lives and read by a thread of
// its own, so a test can wait for a line that another thread writes.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

namespace veldra::test {

class StdoutCapture {
public:
    StdoutCapture() {
        int fds[2];
        std::fflush(stdout);
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        saved_ = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            char buffer[4096];
            for (;;) {
                const ssize_t n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                std::lock_guard lock(mutex_);
                text_.append(buffer, static_cast<std::size_t>(n));
                changed_.notify_all();
            }
            close(fd);
        });
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        // The pipe's last writer goes, so the reader sees its end.
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        reader_.join();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() {
        std::lock_guard lock(mutex_);
        return text_;
    }

    bool wait_for(std::string_view needle, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return text_.find(needle) != std::string::npos; });
    }

private:
    int saved_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string text_;
};

}  // namespace veldra::test
