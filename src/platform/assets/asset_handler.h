#pragma once
// The handler of the application's own origin: turns a page request into an asset-table lookup (the exact key, then
// with ".html", then with "/index.html", then "/index.html") and answers with the file, its media type and, for
// HTML, the content-security policy header with the page's script hashes.
#include <optional>
#include <string>
#include <string_view>

#include "manifest/asset_table.h"

namespace brimlet::platform::assets {

struct AssetResponse {
  std::string entry;  // the key that answered
  std::string body;
  std::string content_type;
  std::optional<std::string> policy;  // Content-Security-Policy, on HTML only
};

// The path of a request as a key: no query or fragment, one trailing "/" off, percent-decoded (invalid UTF-8 as
// U+FFFD), with one leading "/".
std::string request_key(std::string_view url);

// Nothing when even "/index.html" cannot answer.
std::optional<AssetResponse> serve(const manifest::AssetProvider& provider, std::string_view policy,
                                   std::string_view url);

// Whether a window showing `url` shows the application's own content (a page of the asset table), as opposed to a
// page of some site. A window that has loaded nothing yet shows nothing foreign.
bool is_application_content(std::string_view url);

}  // namespace brimlet::platform::assets
