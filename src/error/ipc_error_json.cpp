#include "error/ipc_error_json.h"

#include <nlohmann/json.hpp>

#include "logging/excerpt.h"

namespace brimlet::error {

namespace {

// The members in their documented order: code, message, detail, params. A detail often quotes what the caller or a
// server sent (an id, a path, an answer): it is cut to an excerpt here, where every answer and event takes its
// form, so that no error carries a megabyte back.
template <typename Json>
void write_error(Json& out, const IpcError& error) {
  out = Json::object();
  out["code"] = code_text(error.code);
  out["message"] = error.message;
  if (error.detail) out["detail"] = logging::excerpt(*error.detail);
  if (error.params) {
    Json params = Json::object();
    for (const auto& [key, value] : *error.params) params[key] = value;
    out["params"] = std::move(params);
  }
}

}  // namespace

void to_json(nlohmann::json& out, const IpcError& error) { write_error(out, error); }

void to_json(nlohmann::ordered_json& out, const IpcError& error) { write_error(out, error); }

std::optional<IpcError> ipc_error_from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  auto code = value.find("code");
  auto message = value.find("message");
  if (code == value.end() || !code->is_string() || message == value.end() || !message->is_string())
    return std::nullopt;
  auto parsed = code_from_text(code->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  IpcError error;
  error.code = *parsed;
  error.message = message->get<std::string>();
  if (auto detail = value.find("detail"); detail != value.end()) {
    if (!detail->is_string()) return std::nullopt;
    error.detail = detail->get<std::string>();
  }
  if (auto params = value.find("params"); params != value.end()) {
    if (!params->is_object()) return std::nullopt;
    IpcError::Params map;
    for (const auto& [key, item] : params->items()) {
      if (!item.is_string()) return std::nullopt;
      map.emplace(key, item.get<std::string>());
    }
    error.params = std::move(map);
  }
  return error;
}

// The text form, for callers that do not include nlohmann. Invalid UTF-8 in a detail is replaced rather than
// thrown on: building the JSON form of an error never fails.
std::string IpcError::to_json_text() const {
  nlohmann::ordered_json out;
  write_error(out, *this);
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace brimlet::error
