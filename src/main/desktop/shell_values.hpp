#pragma once
// What the desktop shell knows about itself and hands to its backend child.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/version/version.hpp"

namespace veldra::desktop {

inline constexpr std::string_view kProductName = "VELDARIS";
// The build's own version: what the backend reports and a health start proves.
inline constexpr const char* kVersion = kVersionText;
inline constexpr std::string_view kAppIdentifier = "vn.ravo.local";
inline constexpr std::string_view kPackageName = "veldra-desktop";

// The compiled-in brand record (two-space indented JSON, ending in a line feed).
std::string_view brand_record();

// "name" of a brand record; "VELDRA" when it is missing, not a string, or
// the record does not parse.
std::string brand_name(std::string_view record);

// The data home, absolute: "VELDRA_HOME" when set (a relative or empty value
// taken against `working_folder`), else "data" in the application folder.
// The backend runs in the application folder, so a relative value would name
// another folder there.
std::filesystem::path data_home(const std::optional<std::string>& veldra_home,
                                const std::filesystem::path& app_folder,
                                const std::filesystem::path& working_folder);

// The application identifier: "vn.ravo.local", with ".profile" and 12 hex
// digits of the lower-cased canonical data home when "VELDRA_HOME" is set
// and "RAVO_PORT" is exactly "0".
std::string app_identifier(const std::optional<std::string>& veldra_home, const std::optional<std::string>& ravo_port,
                           const std::filesystem::path& data_home);

// Variables set over the shell's environment for the backend child.
// "VELDRA_HOME" is only passed (absolute) when the shell's own is set.
std::map<std::string, std::string> backend_child_environment(const std::filesystem::path& app_folder,
                                                             const std::string& app_hash,
                                                             const std::optional<std::string>& veldra_home,
                                                             const std::filesystem::path& data_home,
                                                             const std::optional<std::string>& appdata);

// "VELDRA_DEBUG_PORT" when it is an unsigned 16-bit decimal (optional
// leading "+"), exactly as set; none otherwise.
std::optional<std::string> debug_port(const std::optional<std::string>& value);

// The backend's base URL once "ready" has come; empty before.
class BackendLink {
public:
    void set(std::string url) {
        std::lock_guard lock(mutex_);
        url_ = std::move(url);
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return url_;
    }

private:
    mutable std::mutex mutex_;
    std::string url_;
};

}  // namespace veldra::desktop
