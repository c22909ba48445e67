#pragma once
// An AI manager over a temporary folder with its blocking pool, a delivery
// record whose archives come from a loopback server, pack archives built
// with libzip, and stand-in programs written as shell scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "backend/ai/ai_manager.hpp"
#include "backend/util/hash.hpp"
#include "backend/util/json.hpp"
#include "support/artifact_server.hpp"
#include "support/pack_zip.hpp"
#include "support/temp_dir.hpp"

namespace veldra::test {

// An executable "#!/bin/sh" script.
inline std::filesystem::path write_sh(const std::filesystem::path& path, const std::string& body) {
    std::filesystem::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
}

// The bytes of a zip archive holding `list_name` (the files' sizes and
// digests, as packs list them, then changed by `edit_list`) followed by the
// files.
inline std::string pack_zip(const std::filesystem::path& scratch,
                            const std::vector<std::pair<std::string, std::string>>& files,
                            const std::function<void(Json& listed)>& edit_list = {},
                            const std::string& list_name = "bundle.json") {
    Pack pack;
    pack.list_entry = list_name;
    for (const auto& [name, data] : files) pack.add(Member{name, data});
    if (edit_list) edit_list(pack.files);
    pack.write(scratch);
    std::string bytes = read_file(scratch);
    std::filesystem::remove(scratch);
    return bytes;
}

// The delivery record's entry for an archive served at `path`.
inline Json served_artifact(ArtifactServer& server, const std::string& path, std::string blob) {
    Json entry{{"bytes", blob.size()}, {"sha256", sha256_hex(blob)}, {"url", server.url(path)}};
    server.put(path, std::move(blob));
    return entry;
}

// Runs the awaitable to its end on a fresh io_context.
template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    auto outcome = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return outcome.get();
}

struct AiFixture {
    TempDir dir;
    ArtifactServer server;
    std::shared_ptr<boost::asio::thread_pool> pool = std::make_shared<boost::asio::thread_pool>(2);
    std::shared_ptr<AiManager> manager = std::make_shared<AiManager>(dir / "runtime", dir / "ai", dir / "worker");
    // The pack's folder for revision "r1".
    std::filesystem::path pack = dir / "ai" / "r1";

    AiFixture() {
        manager->set_blocking_pool(pool);
        std::filesystem::create_directories(pack);
    }

    ~AiFixture() { pool->join(); }

    // Sets the delivery record, its archives fetched by a client that gives
    // up on a silent server after `stall`.
    void deliver(Json record, std::chrono::milliseconds stall = std::chrono::seconds(60)) {
        platform::HttpClientOptions options;
        options.connect_timeout = std::chrono::seconds(2);
        options.stall_timeout = stall;
        auto client = platform::HttpClient::create(options);
        ASSERT_TRUE(client.has_value()) << client.error().message;
        manager->set_delivery(std::make_shared<AiDelivery>(AiDelivery{std::move(record), std::move(*client)}));
    }
};

}  // namespace veldra::test
