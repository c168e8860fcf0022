#include "platform/ipc_protocol.h"

#include "json_input/json_input.h"

namespace brimlet::platform::ipc {
namespace {

nlohmann::json id_of(const nlohmann::json& frame) {
  auto it = frame.find("id");
  return it == frame.end() ? nlohmann::json(nullptr) : *it;
}

std::string with_newline(std::string text) {
  text.push_back('\n');
  return text;
}

}  // namespace

std::string to_text(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string to_text(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Request parse_request(std::string_view line) {
  if (json_input::nests_deeper_than(line)) return BadRequest{nullptr, "invalid request: " + json_input::too_deep_text()};
  std::vector<std::string> repeated;
  auto parsed = json_input::parse_noting_repeats(line, repeated);
  if (!parsed) return BadRequest{nullptr, "invalid request: not JSON"};
  nlohmann::json frame = std::move(*parsed);
  if (!frame.is_object()) return BadRequest{nullptr, "invalid request: not a JSON object"};
  nlohmann::json id = id_of(frame);

  if (auto cmd = frame.find("cmd"); cmd != frame.end()) {
    if (!cmd->is_string()) return BadRequest{id, "invalid request: `cmd` must be a string"};
    CallRequest call{id, cmd->get<std::string>(), nullptr, std::string(kDefaultWindow), {}};
    if (auto args = frame.find("args"); args != frame.end()) call.args = *args;
    // Readers that must refuse a key written twice learn of it here: the parsed value keeps only the last.
    for (auto& path : repeated)
      if (path.starts_with("/args/")) call.repeated_args.push_back(path.substr(5));
    if (auto window = frame.find("window"); window != frame.end() && !window->is_null()) {
      if (!window->is_string()) return BadRequest{id, "invalid request: `window` must be a string"};
      call.window = window->get<std::string>();
    }
    return call;
  }
  if (auto topic = frame.find("subscribe"); topic != frame.end()) {
    if (!topic->is_string() || *topic != kEventsTopic)
      return BadRequest{id, "invalid request: the only subscription is \"events\""};
    return SubscribeRequest{id, topic->get<std::string>()};
  }
  if (auto launch = frame.find("launch"); launch != frame.end()) {
    if (!launch->is_object()) return BadRequest{id, "invalid request: `launch` must be an object"};
    LaunchRequest request{id, {}, {}};
    auto args = launch->find("args");
    if (args == launch->end() || !args->is_array()) return BadRequest{id, "invalid request: `launch.args` missing"};
    for (const auto& arg : *args) {
      if (!arg.is_string()) return BadRequest{id, "invalid request: `launch.args` must hold strings"};
      request.args.push_back(arg.get<std::string>());
    }
    if (auto cwd = launch->find("cwd"); cwd != launch->end() && cwd->is_string()) request.cwd = cwd->get<std::string>();
    return request;
  }
  return BadRequest{id, "invalid request: expected `cmd`, `subscribe` or `launch`"};
}

std::string ok_frame(const nlohmann::json& id, const nlohmann::ordered_json& value) {
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["id"] = id;
  frame["ok"] = value;
  return with_newline(to_text(frame));
}

std::string err_frame(const nlohmann::json& id, const nlohmann::ordered_json& error) {
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["id"] = id;
  frame["err"] = error;
  return with_newline(to_text(frame));
}

std::string event_frame(std::string_view event, const nlohmann::ordered_json& payload,
                        const std::optional<std::string>& window) {
  nlohmann::ordered_json frame = nlohmann::ordered_json::object();
  frame["event"] = event;
  frame["payload"] = payload;
  frame["window"] = window ? nlohmann::ordered_json(*window) : nlohmann::ordered_json(nullptr);
  return with_newline(to_text(frame));
}

std::string call_frame(const nlohmann::json& id, std::string_view cmd, const nlohmann::json& args) {
  return with_newline(to_text(nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}));
}

std::string subscribe_frame(const nlohmann::json& id) {
  return with_newline(to_text(nlohmann::json{{"id", id}, {"subscribe", kEventsTopic}}));
}

std::string launch_frame(const nlohmann::json& id, const std::vector<std::string>& args, std::string_view cwd) {
  return with_newline(to_text(nlohmann::json{{"id", id}, {"launch", {{"args", args}, {"cwd", cwd}}}}));
}

std::optional<Answer> parse_answer(std::string_view line) {
  if (json_input::nests_deeper_than(line)) return std::nullopt;
  nlohmann::ordered_json frame = nlohmann::ordered_json::parse(line, nullptr, false);
  if (frame.is_discarded() || !frame.is_object()) return std::nullopt;
  auto id = frame.find("id");
  Answer answer{id == frame.end() ? nlohmann::json(nullptr) : nlohmann::json(*id), false, nullptr};
  if (auto ok = frame.find("ok"); ok != frame.end()) {
    answer.ok = true;
    answer.value = *ok;
    return answer;
  }
  if (auto err = frame.find("err"); err != frame.end()) {
    answer.value = *err;
    return answer;
  }
  return std::nullopt;
}

}  // namespace brimlet::platform::ipc
