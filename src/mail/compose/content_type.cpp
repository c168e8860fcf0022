#include "mail/compose/content_type.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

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

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const std::unordered_map<std::string, std::string>& extension_table() {
  static const auto table = [] {
    std::unordered_map<std::string, std::string> map;
    std::ifstream in("/etc/mime.types");
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || line.front() == '#') continue;
      std::istringstream words(line);
      std::string type, extension;
      if (!(words >> type)) continue;
      while (words >> extension) map.emplace(lower(extension), type);
    }
    return map;
  }();
  return table;
}

}  // namespace

std::optional<std::string> bare_media_type(std::string_view text) {
  auto semicolon = text.find(';');
  auto type = trim_ascii(text.substr(0, semicolon));
  auto slash = type.find('/');
  if (slash == std::string_view::npos || !is_token(type.substr(0, slash)) || !is_token(type.substr(slash + 1)))
    return std::nullopt;
  return lower(type);
}

std::optional<std::string> type_for_file_name(std::string_view file_name) {
  auto dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == file_name.size()) return std::nullopt;
  const auto& table = extension_table();
  auto it = table.find(lower(file_name.substr(dot + 1)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

}  // namespace brimlet::mail::compose
