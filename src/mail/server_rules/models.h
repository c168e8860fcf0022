#pragma once
// A filter rule of a mailbox as the mailbox service keeps it. The client carries every member unchanged between
// the web UI and the service; it never evaluates a rule.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace brimlet::mail::server_rules::models {

enum class ConditionTest { always, from, to, cc, subject, body, subject_or_body, over, under };
enum class ConditionOption { all, domain };
enum class FilterActionKind { move, copy, remove, mark_read, forward, redirect, mark_junk };

struct FilterCondition {
  ConditionTest test = ConditionTest::always;
  std::string value;
  std::optional<ConditionOption> option;
  std::optional<bool> negated;  // "not"
};

struct FilterAction {
  FilterActionKind action = FilterActionKind::move;
  std::optional<std::string> arg;
};

struct FilterRule {
  std::vector<FilterCondition> conditions;
  std::vector<FilterAction> actions;
  std::optional<bool> stop;
};

struct FilterDto {
  std::optional<std::int64_t> id;
  std::optional<std::int32_t> order;
  std::optional<std::string> name;
  FilterRule rule;
  std::optional<bool> enabled;
};

// Strict readers: a member of the wrong type, a number outside its width (a fraction included), an enumeration
// outside its list (letter case included) or a missing required member fails the whole record; unknown members
// are ignored. Repeated members are refused where the text is parsed (json_input::parse_unique_keys, or the
// frame's record of repeats for an argument).
std::expected<FilterDto, std::string> read_filter(const nlohmann::json& value);
std::expected<std::vector<FilterDto>, std::string> read_filter_list(const nlohmann::json& value);

// The web UI's form: members in declaration order, absent ones left out.
nlohmann::ordered_json to_reply(const FilterDto& dto);
// The service's form: the same members, each object's sorted by name.
std::string to_request_text(const FilterDto& dto);

// The order of a new rule from the orders of the listed ones: one past the greatest (saturating), 0 when none.
std::int32_t next_order(const std::vector<FilterDto>& listed);

}  // namespace brimlet::mail::server_rules::models
