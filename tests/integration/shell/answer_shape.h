#pragma once
// The shape of an answer as the command reference states it (the "answer" of each command in
// src/commands/reference/notes.json), held against what a command answered: "null", "string", "integer",
// "number", "boolean", "array", "object", "any"; a list of shapes, any of which fits; {"array": SHAPE}, each
// element of it; {"keys": [...]}, an object of exactly these keys, those ending in "?" allowed to be missing; and
// {"as": "command"} ({"as": "command[]"}: an element of it), the shape another command's answer has.
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <set>
#include <string>

namespace brimlet::testing {

class AnswerShapes {
 public:
  using Json = nlohmann::json;

  explicit AnswerShapes(Json notes) : notes_(std::move(notes)) {}
  static AnswerShapes read(const std::string& path) {
    std::ifstream in(path);
    return AnswerShapes(Json::parse(in, nullptr, false));
  }

  // The shape the reference states for a command, or nothing when it states none.
  std::optional<Json> of(const std::string& command) const {
    if (!notes_.is_object() || !notes_.contains(command) || !notes_[command].contains("answer")) return std::nullopt;
    return notes_[command]["answer"];
  }

  // What in `value` the shape does not allow, named by its place in the answer ("" for the answer itself), or
  // nothing.
  std::optional<std::string> fault(const Json& shape, const Json& value, const std::string& where = "") const {
    const std::string at = where.empty() ? "the answer" : "`" + where + "`";
    if (shape.is_string()) return word_fault(shape.get<std::string>(), value, at);
    if (shape.is_array()) {
      std::string tried;
      for (const auto& alternative : shape) {
        auto wrong = fault(alternative, value, where);
        if (!wrong) return std::nullopt;
        tried += (tried.empty() ? "" : "; ") + *wrong;
      }
      return at + " fits none of the shapes stated (" + tried + ")";
    }
    if (!shape.is_object() || shape.size() != 1) return "the stated shape " + shape.dump() + " is none the check knows";
    if (shape.contains("array")) {
      if (!value.is_array()) return at + " is " + value.type_name() + ", the page says an array";
      for (std::size_t i = 0; i < value.size(); ++i)
        if (auto wrong = fault(shape["array"], value[i], where + "[" + std::to_string(i) + "]")) return wrong;
      return std::nullopt;
    }
    if (shape.contains("keys")) return keys_fault(shape["keys"], value, at);
    if (shape.contains("as")) {
      auto other = referred(shape["as"].get<std::string>());
      if (!other) return "the stated shape refers to " + shape["as"].dump() + ", which states no shape";
      return fault(*other, value, where);
    }
    return "the stated shape " + shape.dump() + " is none the check knows";
  }

 private:
  static std::optional<std::string> word_fault(const std::string& word, const Json& value, const std::string& at) {
    const bool fits = word == "any" || (word == "null" && value.is_null()) ||
                      (word == "string" && value.is_string()) ||
                      (word == "integer" && value.is_number_integer()) ||
                      (word == "number" && value.is_number()) || (word == "boolean" && value.is_boolean()) ||
                      (word == "array" && value.is_array()) || (word == "object" && value.is_object());
    if (fits) return std::nullopt;
    return at + " is " + std::string(value.type_name()) + " " + value.dump().substr(0, 80) + ", the page says " + word;
  }

  static std::optional<std::string> keys_fault(const Json& keys, const Json& value, const std::string& at) {
    if (!value.is_object()) return at + " is " + value.type_name() + ", the page says an object";
    std::set<std::string> stated;
    for (const auto& entry : keys) {
      std::string key = entry.get<std::string>();
      const bool may_miss = key.ends_with('?');
      if (may_miss) key.pop_back();
      stated.insert(key);
      if (!may_miss && !value.contains(key)) return at + " has no `" + key + "`, which the page names";
    }
    for (const auto& [key, member] : value.items()) {
      (void)member;
      if (!stated.contains(key)) return at + " has `" + key + "`, which the page does not name";
    }
    return std::nullopt;
  }

  // Another command's shape, or the shape of an element of its array ("command[]").
  std::optional<Json> referred(std::string name) const {
    const bool element = name.ends_with("[]");
    if (element) name.resize(name.size() - 2);
    auto other = of(name);
    if (!other || !element) return other;
    if (!other->is_object() || !other->contains("array")) return std::nullopt;
    return (*other)["array"];
  }

  Json notes_;
};

}  // namespace brimlet::testing
