#pragma once
// Reading request records from JSON objects: a refusal is nlohmann's type_error, which the command framework
// reports as its argument error; absent and null optional keys are the same.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json_input/json_input.h"
#include "json_input/refusal.h"

namespace brimlet::mail::json_fields {

[[noreturn]] inline void refuse(const std::string& what) { json_input::refuse_record(what); }

inline void require_object(const nlohmann::json& in, std::string_view what) {
  if (!in.is_object()) refuse(std::string(what) + " must be an object");
}

template <typename T>
void read_optional(const nlohmann::json& in, std::string_view key, std::optional<T>& out) {
  auto it = in.find(key);
  if (it == in.end() || it->is_null()) return;
  out = it->get<T>();
}

template <typename T>
T read_required(const nlohmann::json& in, std::string_view key) {
  auto it = in.find(key);
  if (it == in.end()) refuse("missing field `" + std::string(key) + "`");
  return it->get<T>();
}

// A whole number in the signed 64-bit range: 1.5 or 1e308 are refused instead of being cut to some integer.
inline std::int64_t read_required_int64(const nlohmann::json& in, std::string_view key) {
  auto it = in.find(key);
  if (it == in.end()) refuse("missing field `" + std::string(key) + "`");
  const auto read = json_input::signed_64(*it);
  if (!read) refuse("`" + std::string(key) + "` must be a whole number in the signed 64-bit range");
  return *read;
}

}  // namespace brimlet::mail::json_fields
