#pragma once
// Command arguments: the parameters a body declares are checked before it runs (a missing required key, or a
// value of the wrong JSON type, refuses the call with a text error naming the command and the key), so the
// accessors below can read them without further checks. Keys that no parameter names are ignored; an optional
// parameter takes a missing key and null alike as absent.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/outcome.h"

namespace brimlet::commands {

// `path`: a string that names a file, refused when it holds a NUL (the C path would end there and name another
// file than the one checked or stored); read with string().
// `line`: a string written into a line of a text file, refused when it holds a control character (C0, DEL or C1: a
// line break would add a line of the caller's making); read with string().
enum class ArgType { string, path, line, integer, unsigned_integer, number, boolean, array, object, any };

struct Param {
  std::string_view key;  // the camelCase key in the argument object
  ArgType type;
  bool optional;
};

constexpr Param required(std::string_view key, ArgType type) { return Param{key, type, false}; }
constexpr Param optional(std::string_view key, ArgType type) { return Param{key, type, true}; }

// The text error of the dispatcher: "invalid args `<key>` for command `<command>`: <reason>".
CommandError invalid_arg(std::string_view command, std::string_view key, std::string_view reason);

// A conversion failure's text without the JSON library's "[json.exception.<kind>.<id>] " prefix: the argument
// error reads as the framework's ("missing field `attendees`").
std::string conversion_reason(std::string_view what);

// Checks the argument value (an object, or null for none) against the declared parameters, in declaration order;
// the first failure is returned. `repeated` holds the JSON Pointers of keys the caller's text wrote twice (the parsed
// value kept the last): a parameter written twice, or holding a key written twice, is refused in its turn, since
// which value was meant is unknown; a repeat under a key that no parameter names is refused after them (a body
// might still read that key).
std::optional<CommandError> check_args(std::string_view command, const nlohmann::json& args,
                                       const std::vector<Param>& params,
                                       const std::vector<std::string>& repeated = {});

class Args {
 public:
  Args(std::string_view command, const nlohmann::json& object) : command_(command), object_(object) {}

  std::string string(std::string_view key) const;
  std::optional<std::string> opt_string(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> opt_integer(std::string_view key) const;
  std::uint64_t unsigned_integer(std::string_view key) const;
  std::optional<std::uint64_t> opt_unsigned_integer(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> opt_boolean(std::string_view key) const;
  // Arrays, objects and `any` values; null when absent.
  const nlohmann::json& value(std::string_view key) const;

  // Structured values read through nlohmann's from_json; a value that does not convert is refused with the
  // same text error as a wrong type.
  template <typename T>
  std::expected<T, CommandError> get(std::string_view key) const {
    try {
      return value(key).get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(invalid_arg(command_, key, conversion_reason(e.what())));
    }
  }

  std::string_view command() const noexcept { return command_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string_view command_;
  const nlohmann::json& object_;
};

}  // namespace brimlet::commands
