#pragma once
// Field readers for the plain records that backend services and the web UI exchange as JSON objects: a required
// key that is missing, a null where none is allowed and a value of the wrong JSON type are errors naming the key;
// keys nobody asks for are never looked at. Repeated keys are caught before this, when the text is parsed
// (parse_unique_keys) or when the IPC frame is read. Include only from .cpp files (it pulls in the full JSON).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::json_input::fields {

template <typename T>
using Read = std::expected<T, std::string>;

inline std::string missing(const char* key) { return std::string("missing field `") + key + "`"; }
inline std::string wrong_type(const char* key, const char* expected) {
  return std::string("invalid type for `") + key + "`: expected " + expected;
}

inline const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A whole JSON number within [lo, hi]; fractions and exponents (parsed as floats) are refused.
inline std::optional<std::int64_t> whole_number(const nlohmann::json& value, std::int64_t lo, std::int64_t hi) {
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(hi)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < lo || v > hi) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

inline Read<std::string> text(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return v->get<std::string>();
}

// Absent and null are both no value.
inline Read<std::optional<std::string>> opt_text(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (!v || v->is_null()) return std::optional<std::string>{};
  if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return std::optional<std::string>(v->get<std::string>());
}

// Absent is the empty text; null is an error.
inline Read<std::string> text_or_empty(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (!v) return std::string();
  if (!v->is_string()) return std::unexpected(wrong_type(key, "a string"));
  return v->get<std::string>();
}

inline Read<bool> boolean(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (!v) return std::unexpected(missing(key));
  if (!v->is_boolean()) return std::unexpected(wrong_type(key, "a boolean"));
  return v->get<bool>();
}

inline Read<std::optional<std::int64_t>> opt_int64(const nlohmann::json& object, const char* key) {
  const auto* v = member(object, key);
  if (!v || v->is_null()) return std::optional<std::int64_t>{};
  auto n = whole_number(*v, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max());
  if (!n) return std::unexpected(wrong_type(key, "a 64-bit integer"));
  return std::optional<std::int64_t>(*n);
}

// Elements read by `read_one` (a function of one JSON value giving Read<T>); the first bad element fails all.
template <typename T, typename F>
Read<std::vector<T>> elements(const nlohmann::json& array, const char* key, F&& read_one) {
  if (!array.is_array()) return std::unexpected(wrong_type(key, "a sequence"));
  std::vector<T> out;
  out.reserve(array.size());
  for (const auto& element : array) {
    auto one = read_one(element);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// A list that may be absent or null (no value).
template <typename T, typename F>
Read<std::optional<std::vector<T>>> opt_list(const nlohmann::json& object, const char* key, F&& read_one) {
  const auto* v = member(object, key);
  if (!v || v->is_null()) return std::optional<std::vector<T>>{};
  auto list = elements<T>(*v, key, read_one);
  if (!list) return std::unexpected(std::move(list.error()));
  return std::optional<std::vector<T>>(std::move(*list));
}

// A required list (absent is an error, null too).
template <typename T, typename F>
Read<std::vector<T>> list(const nlohmann::json& object, const char* key, F&& read_one) {
  const auto* v = member(object, key);
  if (!v) return std::unexpected(missing(key));
  return elements<T>(*v, key, read_one);
}

// A list whose absence and null are both the empty list.
template <typename T, typename F>
Read<std::vector<T>> list_or_empty(const nlohmann::json& object, const char* key, F&& read_one) {
  const auto* v = member(object, key);
  if (!v || v->is_null()) return std::vector<T>{};
  return elements<T>(*v, key, read_one);
}

}  // namespace brimlet::json_input::fields
