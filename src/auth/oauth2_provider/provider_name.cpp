#include "auth/oauth2_provider/provider_name.h"

#include <algorithm>

namespace brimlet::auth::oauth2_provider {

std::string map_provider_name(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (lower.find("google") != std::string::npos || lower.find("gmail") != std::string::npos) return "gmail";
  if (lower.find("microsoft") != std::string::npos) return "ms365";
  return "quorvane";
}

}  // namespace brimlet::auth::oauth2_provider
