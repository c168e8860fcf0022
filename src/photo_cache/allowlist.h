#pragma once
// The hosts profile photos and logos may come from: the backend's seven service bases (as their clients are
// configured) and the two photo domains. Built once, read-only afterwards.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/endpoints.h"

namespace brimlet::photo_cache {

using Allowlist = std::vector<std::string>;

// Google serves its users' profile photos from here; the organisation directory keeps shared-contact photos there.
inline constexpr std::string_view kGooglePhotoDomain = "googleusercontent.com";
inline constexpr std::string_view kDirectoryPhotoDomain = "directory-photos.zeph.works";

// The hosts of the bases in their order (a base that does not parse or has no host adds nothing), then the two
// domains.
Allowlist build_allowlist(const platform::http::BackendEndpoints& endpoints);

// The process's list, from the configured endpoints at the first call.
const std::shared_ptr<const Allowlist>& allowlist_hosts();

}  // namespace brimlet::photo_cache
