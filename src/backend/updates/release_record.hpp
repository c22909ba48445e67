#pragma once
// Releases: the version order and the signed release record the release
// service publishes. Shared by the backend, the shell and the applier.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "backend/util/json.hpp"

namespace veldra {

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

inline constexpr const char* kBadVersion = "Phiên bản không hợp lệ.";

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

}  // namespace veldra
