#include "commands/args.h"

#include <fmt/core.h>

#include "json_input/json_input.h"

namespace brimlet::commands {
namespace {

std::string_view type_name(ArgType type) {
  switch (type) {
    case ArgType::string: return "a string";
    case ArgType::path: return "a path";
    case ArgType::line: return "a string";
    case ArgType::integer: return "an integer";
    case ArgType::unsigned_integer: return "a non-negative integer";
    case ArgType::number: return "a number";
    case ArgType::boolean: return "a boolean";
    case ArgType::array: return "an array";
    case ArgType::object: return "an object";
    case ArgType::any: return "a value";
  }
  return "a value";
}

bool has_type(const nlohmann::json& value, ArgType type) {
  switch (type) {
    case ArgType::string:
    case ArgType::path:
    case ArgType::line: return value.is_string();
    case ArgType::integer:
      return json_input::signed_64(value).has_value();
    case ArgType::unsigned_integer:
      return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case ArgType::number: return value.is_number();
    case ArgType::boolean: return value.is_boolean();
    case ArgType::array: return value.is_array();
    case ArgType::object: return value.is_object();
    case ArgType::any: return true;
  }
  return false;
}

// C0, DEL and C1 (U+0080..U+009F, written C2 80..C2 9F in UTF-8).
bool holds_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

// The key a JSON Pointer token names ("~1" is "/", "~0" is "~").
std::string unescaped_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && (token[i + 1] == '0' || token[i + 1] == '1')) {
      out += token[i + 1] == '0' ? '~' : '/';
      ++i;
    } else {
      out += token[i];
    }
  }
  return out;
}

// The first repeat at or under the parameter: "/key" (the parameter itself) or "/key/..." (a key inside it).
std::optional<std::string> repeated_field(std::string_view key, const std::vector<std::string>& repeated) {
  for (const auto& pointer : repeated) {
    const std::string_view path = pointer;
    if (path.size() <= key.size() || path[0] != '/' || path.substr(1, key.size()) != key) continue;
    if (path.size() != key.size() + 1 && path[key.size() + 1] != '/') continue;
    return unescaped_token(path.substr(path.rfind('/') + 1));
  }
  return std::nullopt;
}

}  // namespace

std::string conversion_reason(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const auto end = what.find("] ");
    if (end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  return std::string(what);
}

CommandError invalid_arg(std::string_view command, std::string_view key, std::string_view reason) {
  return CommandError::text(fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason));
}

namespace {

// What is wrong with a value of the declared type (its text, its elements, its record's keys), or nothing. `path`
// names it inside its argument ("" for the argument itself; "attendees[0].email" for a key inside).
std::optional<std::string> value_fault(const nlohmann::json& value, const Param& param, const std::string& path);

std::string inner_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::optional<std::string> record_fault(const nlohmann::json& object, std::span<const Param> keys,
                                        const std::string& path) {
  for (const Param& key : keys) {
    const std::string where = inner_path(path, key.key);
    const auto it = object.find(key.key);
    if (it == object.end() || it->is_null()) {
      if (key.optional || (it != object.end() && key.type == ArgType::any)) continue;
      if (it == object.end()) return fmt::format("missing field `{}`", where);
      return fmt::format("invalid type for `{}`: null, expected {}", where, type_name(key.type));
    }
    if (!has_type(*it, key.type))
      return fmt::format("invalid type for `{}`: {}, expected {}", where, it->type_name(), type_name(key.type));
    if (auto fault = value_fault(*it, key, where)) return fault;
  }
  return std::nullopt;
}

std::optional<std::string> value_fault(const nlohmann::json& value, const Param& param, const std::string& path) {
  const std::string named = path.empty() ? std::string() : "`" + path + "`: ";
  if (param.type == ArgType::path && value.get_ref<const std::string&>().find('\0') != std::string::npos)
    return named + "a path holds no NUL character";
  if (param.type == ArgType::line && holds_control_character(value.get_ref<const std::string&>()))
    return named + "a line of text holds no control character";
  if (param.type == ArgType::object && param.key_count > 0) return record_fault(value, param.record(), path);
  if (param.type != ArgType::array || param.element == ArgType::any) return std::nullopt;
  Param each{param.key, param.element, false};
  each.keys = param.keys;
  each.key_count = param.key_count;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const std::string where = fmt::format("{}[{}]", path.empty() ? std::string(param.key) : path, i);
    if (!has_type(value[i], param.element))
      return fmt::format("invalid type for `{}`: {}, expected {}", where, value[i].type_name(), type_name(param.element));
    if (auto fault = value_fault(value[i], each, where)) return fault;
  }
  return std::nullopt;
}

}  // namespace

std::optional<CommandError> check_args(std::string_view command, const nlohmann::json& args,
                                       const std::vector<Param>& params, const std::vector<std::string>& repeated) {
  if (!args.is_null() && !args.is_object())
    return CommandError::text(fmt::format("invalid args for command `{}`: the arguments must be an object", command));
  for (const Param& param : params) {
    if (auto field = repeated_field(param.key, repeated))
      return invalid_arg(command, param.key, fmt::format("duplicate field `{}`", *field));
    const nlohmann::json* value = nullptr;
    if (args.is_object())
      if (auto it = args.find(param.key); it != args.end()) value = &*it;
    if (value == nullptr || value->is_null()) {
      if (param.optional) continue;
      if (value == nullptr) return invalid_arg(command, param.key, fmt::format("missing required key {}", param.key));
      if (param.type != ArgType::any)
        return invalid_arg(command, param.key, fmt::format("invalid type: null, expected {}", type_name(param.type)));
      continue;
    }
    if (!has_type(*value, param.type))
      return invalid_arg(command, param.key,
                         fmt::format("invalid type: {}, expected {}", value->type_name(), type_name(param.type)));
    if (auto fault = value_fault(*value, param, "")) return invalid_arg(command, param.key, *fault);
  }
  if (!repeated.empty()) {
    std::string_view first = repeated.front();
    if (first.starts_with('/')) first.remove_prefix(1);
    const std::string key = unescaped_token(first.substr(0, first.find('/')));
    const std::string field = unescaped_token(first.substr(first.rfind('/') + 1));
    return invalid_arg(command, key, fmt::format("duplicate field `{}`", field));
  }
  return std::nullopt;
}

const nlohmann::json* Args::find(std::string_view key) const {
  if (!object_.is_object()) return nullptr;
  auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string Args::string(std::string_view key) const { return opt_string(key).value_or(std::string()); }

std::optional<std::string> Args::opt_string(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::int64_t Args::integer(std::string_view key) const { return opt_integer(key).value_or(0); }

std::optional<std::int64_t> Args::opt_integer(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || !has_type(*v, ArgType::integer)) return std::nullopt;
  return v->get<std::int64_t>();
}

std::uint64_t Args::unsigned_integer(std::string_view key) const { return opt_unsigned_integer(key).value_or(0); }

std::optional<std::uint64_t> Args::opt_unsigned_integer(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || !has_type(*v, ArgType::unsigned_integer)) return std::nullopt;
  return v->get<std::uint64_t>();
}

bool Args::boolean(std::string_view key) const { return opt_boolean(key).value_or(false); }

std::optional<bool> Args::opt_boolean(std::string_view key) const {
  const auto* v = find(key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

const nlohmann::json& Args::value(std::string_view key) const {
  static const nlohmann::json null_value;
  const auto* v = find(key);
  return v == nullptr ? null_value : *v;
}

}  // namespace brimlet::commands
