#pragma once
// A record argument read by its own reader. The frame keeps only the last of a key written twice, and noted every
// repeat by its path: a key the record names twice is refused like any unreadable argument, before the body runs.
#include <nlohmann/json.hpp>

#include <expected>
#include <string>
#include <string_view>

#include "commands/registry.h"
#include "json_input/refusal.h"

namespace brimlet::commands {

template <typename T, typename F>
std::expected<T, CommandError> record_arg(const CallContext& call, const Args& args, std::string_view key, F&& read) {
  const std::string prefix = "/" + std::string(key) + "/";
  for (const auto& path : call.repeated_args)
    if (path.starts_with(prefix))
      return std::unexpected(
          invalid_arg(args.command(), key, "duplicate field `" + path.substr(path.rfind('/') + 1) + "`"));
  auto record = read(args.value(key));
  if (!record) return std::unexpected(invalid_arg(args.command(), key, record.error()));
  return std::move(*record);
}

// The "request" record read by its type's own JSON reader, whose refusal text is the refusal.
template <typename T>
std::expected<T, CommandError> request_arg(const CallContext& call, const Args& args) {
  return record_arg<T>(call, args, "request", [](const nlohmann::json& value) -> std::expected<T, std::string> {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception& e) {
      return std::unexpected(json_input::reader_reason(e));
    }
  });
}

}  // namespace brimlet::commands
