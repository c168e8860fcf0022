/*
 * Wraps both kinds of JSON value in a JsonBody through one shared template, which pairs the value
 * with a writer.
 */
#include "platform/http/json_body.h"

#include <nlohmann/json.hpp>

namespace brimlet::platform::http {

namespace {

template <typename Json>
JsonBody written_as_text(Json value) {
  auto write = [](const Json& v) -> std::expected<std::string, std::string> {
    // dump() throws on a string that is not valid UTF-8; the exception becomes the error text, as
    // write() reports failure by value.
    try {
      return v.dump();
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  return JsonBody(std::move(value), write);
}

}  // namespace

JsonBody json_body(nlohmann::json value) { return written_as_text(std::move(value)); }

JsonBody ordered_json_body(nlohmann::ordered_json value) { return written_as_text(std::move(value)); }

}  // namespace brimlet::platform::http
