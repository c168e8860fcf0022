#include "json_input/json_input.h"
#include "json_input/parse_capped.h"

#include <nlohmann/json.hpp>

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

nlohmann::json parse_capped(std::string_view text, const nlohmann::json::parser_callback_t& callback) {
  if (nests_deeper_than(text)) throw nlohmann::json::parse_error::create(101, 0, too_deep_text(), nullptr);
  return nlohmann::json::parse(text, callback);
}

nlohmann::json parse_or_discarded(std::string_view text) {
  if (nests_deeper_than(text)) return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace brimlet::json_input
