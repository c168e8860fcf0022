#pragma once
// Part of the shared precompiled header: the JSON types every unit uses are instantiated once, in
// json_instances.cpp, instead of in each unit that parses or dumps a document. Without optimisation every unit
// emitted its own copy of the parser, the serializer and the value's members: a sixth of a library unit's code.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

NLOHMANN_JSON_NAMESPACE_BEGIN
extern template class basic_json<>;
extern template class basic_json<ordered_map>;
namespace detail {
extern template class serializer<json>;
extern template class serializer<ordered_json>;
extern template class json_sax_dom_parser<json>;
extern template class json_sax_dom_parser<ordered_json>;
extern template class json_sax_dom_callback_parser<json>;
extern template class json_sax_dom_callback_parser<ordered_json>;
extern template class lexer<json, iterator_input_adapter<const char*>>;
extern template class parser<json, iterator_input_adapter<const char*>>;
extern template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
extern template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
extern template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END
extern template class std::vector<nlohmann::json>;
extern template class std::vector<nlohmann::ordered_json>;
extern template class std::map<std::string, nlohmann::json, std::less<>>;
