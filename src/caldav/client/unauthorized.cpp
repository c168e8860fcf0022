#include "caldav/client/unauthorized.h"

#include "ascii/ascii.h"

namespace brimlet::caldav::client {

bool is_unauthorized_error(std::string_view text) {
  static constexpr std::string_view kNeedle = "401 unauthorized";
  if (text.size() < kNeedle.size()) return false;
  for (std::size_t i = 0; i + kNeedle.size() <= text.size(); ++i) {
    if (ascii::ieq(text.substr(i, kNeedle.size()), kNeedle)) return true;
  }
  return false;
}

std::string surface_unauthorized(std::string text, bool any_candidate_401) {
  if (any_candidate_401) text += " [HTTP 후보 401 Unauthorized — 전 후보 소진]";
  return text;
}

}  // namespace brimlet::caldav::client
