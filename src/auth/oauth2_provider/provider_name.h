#pragma once
// The OAuth provider behind a mail service provider's name as the backend or the web UI writes it.
#include <string>
#include <string_view>

namespace brimlet::auth::oauth2_provider {

// "gmail" for any name containing google or gmail, else "ms365" for one containing microsoft, else "quorvane"
// (the empty name too); letter case is ignored.
std::string map_provider_name(std::string_view name);

}  // namespace brimlet::auth::oauth2_provider
