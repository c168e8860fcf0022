#include "caldav/client/unauthorized.h"

namespace brimlet::caldav::client {

bool is_unauthorized_error(std::string_view text) {
  static constexpr std::string_view kNeedle = "401 unauthorized";
  if (text.size() < kNeedle.size()) return false;
  for (std::size_t i = 0; i + kNeedle.size() <= text.size(); ++i) {
    std::size_t j = 0;
    for (; j < kNeedle.size(); ++j) {
      char c = text[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kNeedle[j]) break;
    }
    if (j == kNeedle.size()) return true;
  }
  return false;
}

std::string surface_unauthorized(std::string text, bool any_candidate_401) {
  if (any_candidate_401) text += " [HTTP 후보 401 Unauthorized — 전 후보 소진]";
  return text;
}

}  // namespace brimlet::caldav::client
