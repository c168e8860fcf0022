#include "json_input/json_input.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <vector>

namespace brimlet::json_input {

bool nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\')
        ++i;  // the escaped character cannot end the string
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return false;
}

std::string too_deep_text(std::size_t max_depth) {
  return "nested deeper than " + std::to_string(max_depth) + " levels";
}

std::expected<nlohmann::json, std::string> parse(std::string_view text) {
  if (nests_deeper_than(text)) return std::unexpected(too_deep_text());
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("not JSON: ") + e.what());
  }
}

nlohmann::json parse_or_discarded(std::string_view text) {
  if (nests_deeper_than(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

std::expected<nlohmann::json, std::string> parse_unique_keys(std::string_view text) {
  if (nests_deeper_than(text)) return std::unexpected(too_deep_text());
  // The keys seen so far in each object still open; the first repeat is remembered and parsing goes on.
  std::vector<std::set<std::string>> open;
  std::optional<std::string> repeated;
  auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if (event == Event::object_start) open.emplace_back();
    if (event == Event::object_end && !open.empty()) open.pop_back();
    if (event == Event::key && !open.empty() && !repeated && !open.back().insert(parsed.get<std::string>()).second)
      repeated = parsed.get<std::string>();
    return true;
  };
  try {
    auto value = nlohmann::json::parse(text, watch);
    if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
    return value;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string("not JSON: ") + e.what());
  }
}

}  // namespace brimlet::json_input
