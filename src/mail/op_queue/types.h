#pragma once
// The vocabulary of a queued server operation: its kind, the per-kind JSON payload stored in the `payload` column
// (a stored format that other subsystems query in SQL, so key names and shapes never change), the record callers
// build to enqueue (`NewOp`) and the record the drain reads back (`PendingOp`).
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::mail::op_queue {

// The first three are IMAP kinds, the last three Gmail kinds; the order is part of the stored meaning.
enum class OpKind { Move, Expunge, AppendSent, GmailModify, GmailBatchModify, GmailDelete };

std::string_view op_kind_text(OpKind kind) noexcept;
// Exact, case-sensitive match of the stored text.
std::optional<OpKind> op_kind_from_text(std::string_view text) noexcept;
bool is_gmail_kind(OpKind kind) noexcept;

struct MoveItem {
  std::string message_id;
  std::optional<std::uint32_t> original_uid;
  std::optional<std::string> header_message_id;
  bool operator==(const MoveItem&) const = default;
};

struct MovePayload {
  std::vector<MoveItem> items;
  std::string target_folder_id;
  std::string target_path;
  bool operator==(const MovePayload&) const = default;
};

struct ExpungePayload {
  std::vector<std::uint32_t> uids;
  std::vector<std::string> header_message_ids;  // always written, required on read
  std::vector<std::string> message_ids;         // omitted when empty
  bool operator==(const ExpungePayload&) const = default;
};

struct AppendSentPayload {
  std::string local_message_id;
  std::string sent_folder_id;
  std::string mailbox_path;
  std::string rfc822_message_id;
  std::string blob_path;
  std::vector<std::string> flags;  // omitted when empty
  bool operator==(const AppendSentPayload&) const = default;
};

// Written by the queue itself into an append_sent payload after an upload failed for lack of a connection.
struct AppendRetryMeta {
  std::uint32_t append_transport_failures = 0;
  std::optional<std::int64_t> append_retry_after;  // Unix seconds
  bool operator==(const AppendRetryMeta&) const = default;
};

struct GmailLabelItem {
  std::string message_id;
  std::string remote_id;
  bool operator==(const GmailLabelItem&) const = default;
};

struct GmailModifyPayload {
  std::vector<GmailLabelItem> items;
  std::vector<std::string> add_label_ids;
  std::vector<std::string> remove_label_ids;
  std::optional<std::string> target_folder_id;  // always written (null when absent)
  bool operator==(const GmailModifyPayload&) const = default;
};

struct GmailDeletePayload {
  std::vector<GmailLabelItem> items;
  bool operator==(const GmailDeletePayload&) const = default;
};

nlohmann::json to_json_value(const MovePayload& p);
nlohmann::json to_json_value(const ExpungePayload& p);
nlohmann::json to_json_value(const AppendSentPayload& p);
nlohmann::json to_json_value(const AppendRetryMeta& p);
nlohmann::json to_json_value(const GmailModifyPayload& p);
nlohmann::json to_json_value(const GmailDeletePayload& p);

// Parses a payload text as one record; the error is the JSON reader's message (a duplicate key, a missing field,
// a wrong type or a number out of range are all refusals).
template <typename T>
std::expected<T, std::string> parse_payload_text(std::string_view text);

struct NewOp {
  std::string folder_id;
  std::optional<std::string> message_id;
  nlohmann::json payload;
  OpKind op_kind = OpKind::Move;

  static NewOp append_sent(const AppendSentPayload& payload);
  static NewOp expunge(std::string folder_id, const ExpungePayload& payload);
  // `kind` is GmailModify or GmailBatchModify; a single item names the op's message.
  static NewOp gmail_labels(std::string folder_id, OpKind kind, const GmailModifyPayload& payload);
};

struct PendingOp {
  std::int64_t id = 0;
  std::string account_id;
  std::string folder_id;
  std::optional<std::string> message_id;
  OpKind op_kind = OpKind::Move;
  std::string payload;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> source_uid_validity;
  double age_days = 0.0;
  bool leased = false;

  // Never looks at `op_kind`: the caller picks the record by the kind. The error names the op id.
  template <typename T>
  std::expected<T, std::string> parse_payload() const {
    auto parsed = parse_payload_text<T>(payload);
    if (!parsed) return std::unexpected("payload 파싱 실패 id=" + std::to_string(id) + ": " + parsed.error());
    return parsed;
  }
};

}  // namespace brimlet::mail::op_queue
