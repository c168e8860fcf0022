#pragma once
// The build constants: fixed when the program is configured and built.
#include <span>
#include <string_view>

namespace brimlet::app {

std::string_view app_version() noexcept;      // the package version, "2.0.6"
std::string_view git_hash() noexcept;         // 9 lowercase hexadecimal digits
std::string_view build_timestamp() noexcept;  // RFC 3339 UTC with a trailing "Z"
std::string_view web_app_url() noexcept;      // the service's web application, an https address
// The IMAP host of the backend's development environment (a build setting).
std::string_view dev_imap_host() noexcept;
// The domains of the service's own web pages (a build setting).
std::span<const char* const> service_domains() noexcept;

}  // namespace brimlet::app
