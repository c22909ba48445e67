#pragma once
// The client shared by the release check and the package download, and the
// check that turns the feed's answer into the update status.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/core/cancel.hpp"
#include "backend/updates/release_record.hpp"
#include "base/error.hpp"
#include "backend/util/json.hpp"
#include "platform/http_client.hpp"

namespace veldra {

class UpdateController;

// The updater's HTTP client: user agent "VELDARIS/<version>", 12 s to
// connect, `stall_timeout` of silence at most; no overall limit unless a
// request sets one.
class UpdateHttpClient {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    explicit UpdateHttpClient(std::shared_ptr<platform::HttpClient> http) : http_(std::move(http)) {}

    // As platform::HttpClient::get, with the user agent added.
    platform::HttpResult get(const std::string& url, const Headers& headers,
                             const std::function<bool(const platform::HttpHead&)>& on_head,
                             const std::function<bool(std::string_view)>& on_body, platform::HttpCancel& cancel) const;

private:
    std::shared_ptr<platform::HttpClient> http_;
};

Result<UpdateHttpClient> update_http_client(std::chrono::milliseconds stall_timeout = kReleaseStallTimeout);

// The body of the release feed, at most kReleaseFeedLimit bytes, within
// `timeout`. A cancelled token fails with "Đã dừng kiểm tra.". Blocks.
Result<std::string> fetch_release_feed(const UpdateHttpClient& client, const std::string& url,
                                       const CancellationToken& token,
                                       std::chrono::milliseconds timeout = kReleaseFeedTimeout);

// The task of one release check, holding the operation token from
// begin_update_operation; its outcome is the update status.
boost::asio::awaitable<void> check_for_release(std::shared_ptr<UpdateController> controller, CancellationToken token);

}  // namespace veldra
