/*
 * Converts filter rules between JSON and the typed structs, in both directions. Reading goes down
 * from the filter to its rule, conditions and actions; each reader returns either a value or an
 * error text, and the first error travels up unchanged and ends the read. Writing goes through one
 * template, instantiated with a sorted or an insertion-ordered JSON type. The name tables serve
 * both directions, so a name that can be read is written back the same.
 */
#include "mail/server_rules/models.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

namespace brimlet::mail::server_rules::models {
namespace {

using Json = nlohmann::json;
// The error text alone; wrapping it in an IpcError is left to the caller.
template <typename T>
using Read = std::expected<T, std::string>;

// The position in each table is the enumerator's value, so table and enum must keep the same order
// and length: "subjectOrBody" at index 6 is ConditionTest::subject_or_body. Inserting a name in
// one place only would shift the meaning of those after it.
constexpr std::array<std::string_view, 9> kTests{"always", "from",          "to",   "cc",   "subject",
                                                 "body",   "subjectOrBody", "over", "under"};
constexpr std::array<std::string_view, 2> kOptions{"all", "domain"};
// Names need not equal the enumerators: "delete" at index 2 stands for FilterActionKind::remove,
// since delete is a C++ keyword.
constexpr std::array<std::string_view, 7> kActions{"move",    "copy",     "delete",  "markRead",
                                                   "forward", "redirect", "markJunk"};

// Returns the index of the exactly equal name as the enumerator, so "cc" gives index 3 and "CC" is
// an unknown variant. The type check must come first, because get_ref throws on a value that is
// not a string.
template <typename Enum, std::size_t N>
Read<Enum> read_enum(const Json& value, const std::array<std::string_view, N>& names, std::string_view member) {
  if (!value.is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", member));
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == text) return static_cast<Enum>(i);
  return std::unexpected(fmt::format("unknown variant `{}` for `{}`", text, member));
}

// Indexes without a bounds check, so the value must be one the table covers; read_enum yields no
// other.
template <typename Enum, std::size_t N>
std::string_view enum_name(Enum value, const std::array<std::string_view, N>& names) {
  return names[static_cast<std::size_t>(value)];
}

template <typename Int>
Read<Int> read_int(const Json& value, std::string_view member) {
  // Goes by the stored type, not the numeric value: 1.0 is parsed as a float and refused, although
  // it is whole.
  if (!value.is_number_integer())
    return std::unexpected(fmt::format("invalid type for `{}`: expected an integer", member));
  // Unsigned values are compared before any signed conversion; read as int64 first,
  // 18446744073709551615 would turn into -1 and pass. For an int32 member 2147483647 is accepted
  // and 2147483648 is out of range.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
      return std::unexpected(fmt::format("`{}` out of range", member));
    return static_cast<Int>(v);
  }
  const auto v = value.get<std::int64_t>();
  if (v < std::numeric_limits<Int>::min() || v > std::numeric_limits<Int>::max())
    return std::unexpected(fmt::format("`{}` out of range", member));
  return static_cast<Int>(v);
}

Read<std::string> read_string(const Json& value, std::string_view member) {
  if (!value.is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", member));
  return value.get<std::string>();
}

Read<bool> read_bool(const Json& value, std::string_view member) {
  if (!value.is_boolean()) return std::unexpected(fmt::format("invalid type for `{}`: expected a boolean", member));
  return value.get<bool>();
}

// A member that is absent or null leaves the optional empty.
template <typename T, typename Reader>
Read<std::optional<T>> optional_member(const Json& object, const char* key, Reader reader) {
  // The result has two layers: the outer one tells failure, the inner one absence. A "stop" of
  // false therefore stays distinct from no "stop", while a "stop" of "yes" is an error.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<T>{};
  auto read = reader(*it, key);
  if (!read) return std::unexpected(read.error());
  return std::optional<T>{std::move(*read)};
}

// Checks presence only: a null member is found here and then refused by the type check of its
// reader. The pointer leads into `object` and is valid only while that object lives unchanged.
Read<const Json*> required_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  return &*it;
}

Read<FilterCondition> read_condition(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type for a condition: expected an object");
  FilterCondition out;
  auto test = required_member(value, "test");
  if (!test) return std::unexpected(test.error());
  auto t = read_enum<ConditionTest>(**test, kTests, "test");
  if (!t) return std::unexpected(t.error());
  out.test = *t;
  auto v = required_member(value, "value");
  if (!v) return std::unexpected(v.error());
  auto text = read_string(**v, "value");
  if (!text) return std::unexpected(text.error());
  out.value = std::move(*text);
  auto option = optional_member<ConditionOption>(
      value, "option", [](const Json& j, std::string_view m) { return read_enum<ConditionOption>(j, kOptions, m); });
  // Tests the outer layer only; an absent option passes and leaves out.option empty.
  if (!option) return std::unexpected(option.error());
  out.option = *option;
  auto negated = optional_member<bool>(value, "not", read_bool);
  if (!negated) return std::unexpected(negated.error());
  out.negated = *negated;
  return out;
}

Read<FilterAction> read_action(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type for an action: expected an object");
  FilterAction out;
  auto action = required_member(value, "action");
  if (!action) return std::unexpected(action.error());
  auto kind = read_enum<FilterActionKind>(**action, kActions, "action");
  if (!kind) return std::unexpected(kind.error());
  out.action = *kind;
  auto arg = optional_member<std::string>(value, "arg", read_string);
  if (!arg) return std::unexpected(arg.error());
  out.arg = std::move(*arg);
  return out;
}

// An empty array is accepted, a missing or null member is not. Items keep their order, and one bad
// item discards those already read.
template <typename T, typename Reader>
Read<std::vector<T>> read_array(const Json& object, const char* key, Reader reader) {
  auto member = required_member(object, key);
  if (!member) return std::unexpected(member.error());
  if (!(*member)->is_array()) return std::unexpected(fmt::format("invalid type for `{}`: expected an array", key));
  std::vector<T> out;
  for (const auto& item : **member) {
    auto read = reader(item);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

Read<FilterRule> read_rule(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type for `rule`: expected an object");
  FilterRule out;
  auto conditions = read_array<FilterCondition>(value, "conditions", read_condition);
  if (!conditions) return std::unexpected(conditions.error());
  out.conditions = std::move(*conditions);
  auto actions = read_array<FilterAction>(value, "actions", read_action);
  if (!actions) return std::unexpected(actions.error());
  out.actions = std::move(*actions);
  auto stop = optional_member<bool>(value, "stop", read_bool);
  if (!stop) return std::unexpected(stop.error());
  out.stop = *stop;
  return out;
}

// Both writers produce the same members; the service's form is a sorted tree, the UI's one in declaration order.
template <typename J>
J condition_json(const FilterCondition& c) {
  // The order of the assignments is the member order of the insertion-ordered form, so moving a
  // line changes the reply; the sorted form is unaffected.
  J out = J::object();
  out["test"] = enum_name(c.test, kTests);
  out["value"] = c.value;
  // Tests presence, not the value: a negated holding false is still written as "not": false.
  if (c.option) out["option"] = enum_name(*c.option, kOptions);
  if (c.negated) out["not"] = *c.negated;
  return out;
}

template <typename J>
J filter_json(const FilterDto& dto) {
  // With all members set, the ordered form gives id, order, name, rule, enabled and the sorted one
  // enabled, id, name, order, rule. Arrays keep the order of their items in both.
  J out = J::object();
  if (dto.id) out["id"] = *dto.id;
  if (dto.order) out["order"] = *dto.order;
  if (dto.name) out["name"] = *dto.name;
  J rule = J::object();
  J conditions = J::array();
  for (const auto& c : dto.rule.conditions) conditions.push_back(condition_json<J>(c));
  J actions = J::array();
  for (const auto& a : dto.rule.actions) {
    J action = J::object();
    action["action"] = enum_name(a.action, kActions);
    if (a.arg) action["arg"] = *a.arg;
    actions.push_back(std::move(action));
  }
  // Both arrays are written even when empty, because read_rule requires them; a rule without
  // actions can thus be read back.
  rule["conditions"] = std::move(conditions);
  rule["actions"] = std::move(actions);
  if (dto.rule.stop) rule["stop"] = *dto.rule.stop;
  out["rule"] = std::move(rule);
  if (dto.enabled) out["enabled"] = *dto.enabled;
  return out;
}

}  // namespace

// The id is optional because a rule that is yet to be created has none; only "rule" must be
// present. A failure returns no partly filled record.
std::expected<FilterDto, std::string> read_filter(const Json& value) {
  if (!value.is_object()) return std::unexpected("invalid type for a filter rule: expected an object");
  FilterDto out;
  auto id = optional_member<std::int64_t>(value, "id", read_int<std::int64_t>);
  if (!id) return std::unexpected(id.error());
  out.id = *id;
  auto order = optional_member<std::int32_t>(value, "order", read_int<std::int32_t>);
  if (!order) return std::unexpected(order.error());
  out.order = *order;
  auto name = optional_member<std::string>(value, "name", read_string);
  if (!name) return std::unexpected(name.error());
  out.name = std::move(*name);
  auto rule = required_member(value, "rule");
  if (!rule) return std::unexpected(rule.error());
  auto read = read_rule(**rule);
  if (!read) return std::unexpected(read.error());
  out.rule = std::move(*read);
  auto enabled = optional_member<bool>(value, "enabled", read_bool);
  if (!enabled) return std::unexpected(enabled.error());
  out.enabled = *enabled;
  return out;
}

// All or nothing: one unreadable rule fails the list, so a caller does not mistake a shortened
// list for the full one.
std::expected<std::vector<FilterDto>, std::string> read_filter_list(const Json& value) {
  if (!value.is_array()) return std::unexpected("invalid type: expected an array of filter rules");
  std::vector<FilterDto> out;
  for (const auto& item : value) {
    auto read = read_filter(item);
    if (!read) return std::unexpected(read.error());
    out.push_back(std::move(*read));
  }
  return out;
}

nlohmann::ordered_json to_reply(const FilterDto& dto) { return filter_json<nlohmann::ordered_json>(dto); }

std::string to_request_text(const FilterDto& dto) { return filter_json<Json>(dto).dump(); }

// Rules without an order are passed over: orders 3, none and 7 give 8. The optional keeps "none
// found" apart from a greatest order of 0 or below, so a single rule with order -5 gives -4, not
// 0.
std::int32_t next_order(const std::vector<FilterDto>& listed) {
  std::optional<std::int32_t> greatest;
  for (const auto& dto : listed)
    if (dto.order) greatest = greatest ? std::max(*greatest, *dto.order) : *dto.order;
  if (!greatest) return 0;
  // Adding 1 to the int32 maximum would be signed overflow, which is undefined, so the maximum is
  // returned again and may then equal an existing order.
  return *greatest == std::numeric_limits<std::int32_t>::max() ? *greatest : *greatest + 1;
}

}  // namespace brimlet::mail::server_rules::models
