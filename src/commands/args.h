#pragma once
// Command arguments: the parameters a body declares are checked before it runs (a missing required key, or a
// value of the wrong JSON type, refuses the call with a text error naming the command and the key), so the
// accessors below can read them without further checks. Keys that no parameter names are ignored; an optional
// parameter takes a missing key and null alike as absent.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands/outcome.h"
#include "json_input/refusal.h"

namespace brimlet::commands {

// `path`: a string that names a file, refused when it holds a NUL (the C path would end there and name another
// file than the one checked or stored); read with string().
// `line`: a string written into a line of a text file, refused when it holds a control character (C0, DEL or C1: a
// line break would add a line of the caller's making); read with string().
enum class ArgType { string, path, line, integer, unsigned_integer, number, boolean, array, object, any };

// An argument, or a key inside an object argument. The keys of an object (or of each object an array holds) are
// declared with it and checked like the arguments themselves, before the body runs: a wrong type deep inside a
// request is refused in the framework's words, naming the key, and the command reference lists what is declared.
struct Param {
  std::string_view key;  // the key in the argument object (camelCase), or in the record (as the record spells it)
  ArgType type;
  bool optional;
  std::string_view note = {};        // the unit or the values taken, for the reference
  std::string_view example = {};     // JSON text of a value a fresh instance takes, for the reference's example
  ArgType element = ArgType::any;    // of each element of an array
  const Param* keys = nullptr;       // an object's keys, or those of each element of an array of objects
  std::size_t key_count = 0;

  constexpr Param with_note(std::string_view text) const {
    Param p = *this;
    p.note = text;
    return p;
  }
  constexpr Param with_example(std::string_view json_text) const {
    Param p = *this;
    p.example = json_text;
    return p;
  }
  constexpr Param of(ArgType each) const {
    Param p = *this;
    p.element = each;
    return p;
  }
  template <std::size_t N>
  constexpr Param with_keys(const Param (&declared)[N]) const {
    Param p = *this;
    p.keys = declared;
    p.key_count = N;
    if (p.type == ArgType::array) p.element = ArgType::object;
    return p;
  }
  template <std::size_t N>
  constexpr Param with_keys(const std::array<Param, N>& declared) const {
    Param p = *this;
    p.keys = declared.data();
    p.key_count = N;
    if (p.type == ArgType::array) p.element = ArgType::object;
    return p;
  }
  constexpr std::span<const Param> record() const { return {keys, key_count}; }
};

// The keys of a record made of shared parts (the fields every event edit carries, then its own).
template <std::size_t... N>
constexpr std::array<Param, (N + ...)> join(const Param (&... parts)[N]) {
  std::array<Param, (N + ...)> out{};
  std::size_t at = 0;
  auto put = [&](const auto& part) {
    for (const Param& p : part) out[at++] = p;
  };
  (put(parts), ...);
  return out;
}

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
  // same text error as a wrong type, in the reader's words or the program's (never the JSON library's).
  template <typename T>
  std::expected<T, CommandError> get(std::string_view key) const {
    try {
      return value(key).get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(invalid_arg(command_, key, json_input::reader_reason(e)));
    }
  }

  std::string_view command() const noexcept { return command_; }

 private:
  const nlohmann::json* find(std::string_view key) const;
  std::string_view command_;
  const nlohmann::json& object_;
};

}  // namespace brimlet::commands
