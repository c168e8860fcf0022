/*
 * Turns a from_json exception into caller-facing text, told apart first by id and then by
 * exception class.
 */
#include "json_input/refusal.h"

#include <string_view>

namespace brimlet::json_input {

std::string reader_reason(const nlohmann::json::exception& error) {
  if (error.id == kReaderRefusal) {
    std::string_view what = error.what();
    // The first "] " ends the library's prefix, so brackets in the reader's own text survive.
    if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos)
      what.remove_prefix(end + 2);
    return std::string(what);
  }
  if (dynamic_cast<const nlohmann::json::out_of_range*>(&error) != nullptr) return "a key it requires is missing";
  return "a value inside is not of the type its key takes";
}

}  // namespace brimlet::json_input
