#include "mail/op_queue/types.h"

#include "json_input/parse_capped.h"

#include <array>
#include <limits>
#include <set>
#include <stdexcept>
#include <utility>

#include "json_input/json_input.h"

namespace brimlet::mail::op_queue {
namespace {

using nlohmann::json;

constexpr std::array<std::pair<OpKind, std::string_view>, 6> kKinds{{
    {OpKind::Move, "move"},
    {OpKind::Expunge, "expunge"},
    {OpKind::AppendSent, "append_sent"},
    {OpKind::GmailModify, "gmail_modify"},
    {OpKind::GmailBatchModify, "gmail_batch_modify"},
    {OpKind::GmailDelete, "gmail_delete"},
}};

struct ReadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The stored text was written by this program, but a row may have been edited or cut: keys given twice are
// refused rather than silently resolved to one of the values.
json parse_strict(std::string_view text) {
  if (json_input::nests_deeper_than(text)) throw ReadError(json_input::too_deep_text());
  std::vector<std::set<std::string>> seen;
  json::parser_callback_t check = [&seen](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key: {
        auto key = parsed.get<std::string>();
        if (!seen.empty() && !seen.back().insert(key).second) throw ReadError("duplicate field `" + key + "`");
        break;
      }
      default:
        break;
    }
    return true;
  };
  return json_input::parse_capped(text, check);
}

const json& field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw ReadError(std::string("missing field `") + key + "`");
  return *it;
}

const json* optional_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void expect_object(const json& value, const char* what) {
  if (!value.is_object()) throw ReadError(std::string("invalid type: expected ") + what + " object");
}

std::string as_string(const json& value, const char* key) {
  if (!value.is_string()) throw ReadError(std::string("invalid type for `") + key + "`: expected a string");
  return value.get<std::string>();
}

std::uint64_t as_unsigned(const json& value, const char* key, std::uint64_t max) {
  if (!value.is_number_unsigned() && !(value.is_number_integer() && value.get<std::int64_t>() >= 0))
    throw ReadError(std::string("invalid type for `") + key + "`: expected an unsigned integer");
  auto n = value.get<std::uint64_t>();
  if (n > max) throw ReadError(std::string("invalid value for `") + key + "`: " + std::to_string(n) + " out of range");
  return n;
}

std::int64_t as_signed(const json& value, const char* key) {
  if (auto n = json_input::signed_64(value)) return *n;
  if (value.is_number_unsigned()) throw ReadError(std::string("invalid value for `") + key + "`: out of range");
  throw ReadError(std::string("invalid type for `") + key + "`: expected an integer");
}

std::uint32_t as_u32(const json& value, const char* key) {
  return static_cast<std::uint32_t>(as_unsigned(value, key, std::numeric_limits<std::uint32_t>::max()));
}

const json& as_array(const json& value, const char* key) {
  if (!value.is_array()) throw ReadError(std::string("invalid type for `") + key + "`: expected an array");
  return value;
}

std::vector<std::string> strings(const json& value, const char* key) {
  std::vector<std::string> out;
  for (const auto& v : as_array(value, key)) out.push_back(as_string(v, key));
  return out;
}

std::vector<std::string> optional_strings(const json& obj, const char* key) {
  const json* v = optional_field(obj, key);
  return v ? strings(*v, key) : std::vector<std::string>{};
}

std::optional<std::string> optional_string(const json& obj, const char* key) {
  const json* v = optional_field(obj, key);
  if (!v) return std::nullopt;
  return as_string(*v, key);
}

std::vector<GmailLabelItem> label_items(const json& obj) {
  std::vector<GmailLabelItem> out;
  for (const auto& item : as_array(field(obj, "items"), "items")) {
    expect_object(item, "GmailLabelItem");
    out.push_back({as_string(field(item, "message_id"), "message_id"), as_string(field(item, "remote_id"), "remote_id")});
  }
  return out;
}

json label_items_json(const std::vector<GmailLabelItem>& items) {
  json out = json::array();
  for (const auto& item : items) out.push_back(json{{"message_id", item.message_id}, {"remote_id", item.remote_id}});
  return out;
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

template <typename T>
T read_record(const json& obj);

template <>
MovePayload read_record<MovePayload>(const json& obj) {
  MovePayload p;
  for (const auto& item : as_array(field(obj, "items"), "items")) {
    expect_object(item, "MoveItem");
    MoveItem m;
    m.message_id = as_string(field(item, "message_id"), "message_id");
    if (const json* uid = optional_field(item, "original_uid")) m.original_uid = as_u32(*uid, "original_uid");
    m.header_message_id = optional_string(item, "header_message_id");
    p.items.push_back(std::move(m));
  }
  p.target_folder_id = as_string(field(obj, "target_folder_id"), "target_folder_id");
  p.target_path = as_string(field(obj, "target_path"), "target_path");
  return p;
}

template <>
ExpungePayload read_record<ExpungePayload>(const json& obj) {
  ExpungePayload p;
  for (const auto& uid : as_array(field(obj, "uids"), "uids")) p.uids.push_back(as_u32(uid, "uids"));
  p.header_message_ids = strings(field(obj, "header_message_ids"), "header_message_ids");
  p.message_ids = optional_strings(obj, "message_ids");
  return p;
}

template <>
AppendSentPayload read_record<AppendSentPayload>(const json& obj) {
  AppendSentPayload p;
  p.local_message_id = as_string(field(obj, "local_message_id"), "local_message_id");
  p.sent_folder_id = as_string(field(obj, "sent_folder_id"), "sent_folder_id");
  p.mailbox_path = as_string(field(obj, "mailbox_path"), "mailbox_path");
  p.rfc822_message_id = as_string(field(obj, "rfc822_message_id"), "rfc822_message_id");
  p.blob_path = as_string(field(obj, "blob_path"), "blob_path");
  p.flags = optional_strings(obj, "flags");
  return p;
}

template <>
AppendRetryMeta read_record<AppendRetryMeta>(const json& obj) {
  AppendRetryMeta p;
  if (const json* n = optional_field(obj, "append_transport_failures"))
    p.append_transport_failures = as_u32(*n, "append_transport_failures");
  if (const json* t = optional_field(obj, "append_retry_after")) p.append_retry_after = as_signed(*t, "append_retry_after");
  return p;
}

template <>
GmailModifyPayload read_record<GmailModifyPayload>(const json& obj) {
  GmailModifyPayload p;
  p.items = label_items(obj);
  p.add_label_ids = strings(field(obj, "add_label_ids"), "add_label_ids");
  p.remove_label_ids = strings(field(obj, "remove_label_ids"), "remove_label_ids");
  p.target_folder_id = optional_string(obj, "target_folder_id");
  return p;
}

template <>
GmailDeletePayload read_record<GmailDeletePayload>(const json& obj) {
  return GmailDeletePayload{label_items(obj)};
}

}  // namespace

std::string_view op_kind_text(OpKind kind) noexcept {
  for (const auto& [k, text] : kKinds)
    if (k == kind) return text;
  return "move";
}

std::optional<OpKind> op_kind_from_text(std::string_view text) noexcept {
  for (const auto& [k, t] : kKinds)
    if (t == text) return k;
  return std::nullopt;
}

bool is_gmail_kind(OpKind kind) noexcept {
  return kind == OpKind::GmailModify || kind == OpKind::GmailBatchModify || kind == OpKind::GmailDelete;
}

json to_json_value(const MovePayload& p) {
  json items = json::array();
  for (const auto& item : p.items) {
    items.push_back(json{{"message_id", item.message_id},
                         {"original_uid", item.original_uid ? json(*item.original_uid) : json(nullptr)},
                         {"header_message_id", optional_json(item.header_message_id)}});
  }
  return json{{"items", std::move(items)}, {"target_folder_id", p.target_folder_id}, {"target_path", p.target_path}};
}

json to_json_value(const ExpungePayload& p) {
  json out{{"uids", p.uids}, {"header_message_ids", p.header_message_ids}};
  if (!p.message_ids.empty()) out["message_ids"] = p.message_ids;
  return out;
}

json to_json_value(const AppendSentPayload& p) {
  json out{{"local_message_id", p.local_message_id}, {"sent_folder_id", p.sent_folder_id},
           {"mailbox_path", p.mailbox_path},         {"rfc822_message_id", p.rfc822_message_id},
           {"blob_path", p.blob_path}};
  if (!p.flags.empty()) out["flags"] = p.flags;
  return out;
}

json to_json_value(const AppendRetryMeta& p) {
  return json{{"append_transport_failures", p.append_transport_failures},
              {"append_retry_after", p.append_retry_after ? json(*p.append_retry_after) : json(nullptr)}};
}

json to_json_value(const GmailModifyPayload& p) {
  return json{{"items", label_items_json(p.items)},
              {"add_label_ids", p.add_label_ids},
              {"remove_label_ids", p.remove_label_ids},
              {"target_folder_id", optional_json(p.target_folder_id)}};
}

json to_json_value(const GmailDeletePayload& p) { return json{{"items", label_items_json(p.items)}}; }

template <typename T>
std::expected<T, std::string> parse_payload_text(std::string_view text) {
  try {
    json value = parse_strict(text);
    expect_object(value, "payload");
    return read_record<T>(value);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

template std::expected<MovePayload, std::string> parse_payload_text<MovePayload>(std::string_view);
template std::expected<ExpungePayload, std::string> parse_payload_text<ExpungePayload>(std::string_view);
template std::expected<AppendSentPayload, std::string> parse_payload_text<AppendSentPayload>(std::string_view);
template std::expected<AppendRetryMeta, std::string> parse_payload_text<AppendRetryMeta>(std::string_view);
template std::expected<GmailModifyPayload, std::string> parse_payload_text<GmailModifyPayload>(std::string_view);
template std::expected<GmailDeletePayload, std::string> parse_payload_text<GmailDeletePayload>(std::string_view);

NewOp NewOp::append_sent(const AppendSentPayload& payload) {
  return NewOp{payload.sent_folder_id, payload.local_message_id, to_json_value(payload), OpKind::AppendSent};
}

NewOp NewOp::expunge(std::string folder_id, const ExpungePayload& payload) {
  return NewOp{std::move(folder_id), std::nullopt, to_json_value(payload), OpKind::Expunge};
}

NewOp NewOp::gmail_labels(std::string folder_id, OpKind kind, const GmailModifyPayload& payload) {
  std::optional<std::string> single;
  if (payload.items.size() == 1) single = payload.items.front().message_id;
  return NewOp{std::move(folder_id), std::move(single), to_json_value(payload), kind};
}

}  // namespace brimlet::mail::op_queue
