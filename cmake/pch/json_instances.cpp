// The one instantiation of the JSON types that json_extern.h declares for every unit of the precompiled header.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

// An explicit instantiation has to stand in a namespace that encloses its template, so the
// library's own macros open and close it here. Each line pairs with an extern declaration in the
// header; dropping one only here can leave other units with unresolved symbols at link time.
NLOHMANN_JSON_NAMESPACE_BEGIN
template class basic_json<>;
template class basic_json<ordered_map>;
namespace detail {
template class serializer<json>;
template class serializer<ordered_json>;
template class json_sax_dom_parser<json>;
template class json_sax_dom_parser<ordered_json>;
template class json_sax_dom_callback_parser<json>;
template class json_sax_dom_callback_parser<ordered_json>;
template class lexer<json, iterator_input_adapter<const char*>>;
template class parser<json, iterator_input_adapter<const char*>>;
template class lexer<json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<json, iterator_input_adapter<std::string::const_iterator>>;
// For ordered_json only the std::string iterator adapter is listed; parsing it from other input is
// instantiated where it is used.
template class lexer<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
template class parser<ordered_json, iterator_input_adapter<std::string::const_iterator>>;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END
template class std::vector<nlohmann::json>;
template class std::vector<nlohmann::ordered_json>;
template class std::map<std::string, nlohmann::json, std::less<>>;
