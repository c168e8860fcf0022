#pragma once
// For sites that parse outside JSON inside a try/catch or with a parser callback (duplicate-key checks): the same
// call as nlohmann's throwing parse, with text nested deeper than kMaxDepth refused before the parser sees it. The
// refusal is thrown as a parse_error, so the site's existing catch treats it exactly like unparsable text.
#include <nlohmann/json.hpp>

#include <string_view>

namespace brimlet::json_input {

nlohmann::json parse_capped(std::string_view text, const nlohmann::json::parser_callback_t& callback = nullptr);

}  // namespace brimlet::json_input
