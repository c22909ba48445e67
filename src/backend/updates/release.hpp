#pragma once
// Releases: the version order, the signed release record the release service
// publishes, the client shared by the check and the package download, and the
// check that turns the feed's answer into the update status.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "backend/core/cancel.hpp"
#include "backend/util/error.hpp"
#include "backend/util/json.hpp"
#include "platform/http_client.hpp"

namespace veldra {

class UpdateController;

// The platform tag of this build, in the signed record and the package name.
inline constexpr const char* kReleasePlatform = "linux-x64";
inline constexpr const char* kReleaseProduct = "veldaris";
inline constexpr const char* kReleaseChannel = "stable";

inline constexpr std::size_t kReleaseFeedLimit = 131072;
inline constexpr std::uint64_t kReleasePackageLimit = 536870912;
inline constexpr std::uint64_t kReleaseUnpackedLimit = 1073741824;
inline constexpr std::chrono::milliseconds kReleaseFeedTimeout{15000};
inline constexpr std::chrono::milliseconds kReleaseStallTimeout{30000};

inline constexpr const char* kUpdatesNotConfigured = "Bản dựng này chưa được cấu hình để cập nhật.";

using Version = std::array<std::uint32_t, 3>;

// Three "."-separated unsigned 32-bit decimals, each with at most one leading
// "+"; fails with "Phiên bản không hợp lệ.".
Result<Version> parse_version(std::string_view text);
// True when `candidate` is strictly greater, part by part.
bool version_newer(const Version& candidate, const Version& running);

// Standard Base64 (RFC 4648 alphabet, "=" padding required, no stray bits).
Result<std::string> decode_base64_strict(std::string_view text);

// Where releases come from and who signs them.
struct ReleaseService {
    // "https://host[:port]", no path or trailing "/" ("http" only to this computer).
    std::string base_url;
    std::string public_key_pem;
    std::string platform = kReleasePlatform;

    // base address + "/api/releases/stable"
    std::string feed_url() const;
    // base address + "/releases/<v>/veldaris-<v>-<platform>.zip"
    std::string package_url(std::string_view version) const;
};

// A service over `base_url` in its normalised form; refuses anything but an
// https address without path, query or user (or http to a loopback host).
Result<ReleaseService> make_release_service(std::string_view base_url, std::string public_key_pem,
                                            std::string platform = kReleasePlatform);

// The service of the build settings; none when the build names no base address.
std::optional<ReleaseService> built_in_release_service();

// Checks the record in a fixed order and returns a copy of its "signed"
// object, or the first failure's message.
Result<Json> verify_release_manifest(const Json& record, const ReleaseService& service);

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
