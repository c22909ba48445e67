#pragma once
// The local server run in-process on 127.0.0.1 with a handler that serves a
// test site through the file and upload services, and small clients for it.
#include <cstdint>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backend/api/server.hpp"
#include "backend/api/upload.hpp"

namespace veldra::test {

// Where the test handler finds things: "/media/<name>" serves media/<name>,
// other GET and HEAD paths are static files under `root`, and POST
// "/api/upload" and "/api/reference-upload" store into `library`.
struct Site {
    std::filesystem::path media;
    std::filesystem::path root;
    std::filesystem::path library;
    std::uint64_t upload_limit = kUploadFileLimit;

    std::mutex mutex;
    std::vector<std::string> upload_errors;  // every failed upload's message
};

HttpHandler site_handler(std::shared_ptr<Site> site);

class TestServer {
public:
    explicit TestServer(HttpHandler handler, ServerOptions options = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    asio::io_context io_;
    std::vector<std::thread> threads_;
    CancellationToken shutdown_;
    std::future<Status> served_;
    std::uint16_t port_ = 0;
};

struct Reply {
    unsigned status = 0;
    http::fields headers;
    std::string body;

    std::string header(http::field f) const { return std::string(headers[f]); }
};

// A request header by its known field or by name.
struct Header {
    Header(http::field field, std::string value) : name(http::to_string(field)), value(std::move(value)) {}
    Header(std::string name, std::string value) : name(std::move(name)), value(std::move(value)) {}
    std::string name;
    std::string value;
};
using HeaderList = std::vector<Header>;

// One request on a fresh connection; HEAD answers are read without a body.
Reply fetch(std::uint16_t port, http::verb method, std::string_view target, const HeaderList& headers = {},
            std::string body = {});

struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::string content;
};

std::string multipart_body(std::string_view boundary, const std::vector<FormPart>& parts);

// A POST of `parts` as multipart/form-data.
Reply post_form(std::uint16_t port, std::string_view target, const std::vector<FormPart>& parts,
                const HeaderList& extra = {});

// The names in library/uploads (none when the folder is missing).
std::vector<std::string> stored_uploads(const std::filesystem::path& library);

}  // namespace veldra::test
