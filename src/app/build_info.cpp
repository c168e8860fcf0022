/*
 * Hands out the values of app/build_constants.h through functions that cannot throw, so callers
 * include only build_info.h; the results are views of the constants, not copies.
 */
#include "app/build_info.h"

#include "app/build_constants.h"

namespace brimlet::app {

std::string_view app_version() noexcept { return build_constants::kVersion; }
std::string_view git_hash() noexcept { return build_constants::kGitHash; }
std::string_view build_timestamp() noexcept { return build_constants::kBuildTimestamp; }
std::string_view web_app_url() noexcept { return build_constants::kWebAppUrl; }
std::string_view dev_imap_host() noexcept { return build_constants::kDevImapHost; }
std::span<const char* const> service_domains() noexcept { return build_constants::kServiceDomains; }

}  // namespace brimlet::app
