/*
 * Lowercases the name once, then runs substring tests in order, so a name holding both gmail and
 * microsoft comes out as gmail.
 */
#include "ascii/ascii.h"
#include "auth/oauth2_provider/provider_name.h"

#include <algorithm>

namespace brimlet::auth::oauth2_provider {

std::string map_provider_name(std::string_view name) {
  const std::string lower = ascii::lower(name);
  if (lower.find("google") != std::string::npos || lower.find("gmail") != std::string::npos) return "gmail";
  if (lower.find("microsoft") != std::string::npos) return "ms365";
  return "quorvane";
}

}  // namespace brimlet::auth::oauth2_provider
