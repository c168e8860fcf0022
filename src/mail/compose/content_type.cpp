#include "mail/compose/content_type.h"

#include <cctype>
#include <cstring>

#include "ascii/ascii.h"

namespace brimlet::mail::compose {
namespace {

bool token_char(unsigned char c) {
  return c > 0x20 && c < 0x7F && std::strchr("()<>@,;:\\\"/[]?=", c) == nullptr;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<std::string> bare_media_type(std::string_view text) {
  auto semicolon = text.find(';');
  auto type = trim_ascii(text.substr(0, semicolon));
  auto slash = type.find('/');
  if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1)))
    return std::nullopt;
  return ascii::lower(type);
}

}  // namespace brimlet::mail::compose
