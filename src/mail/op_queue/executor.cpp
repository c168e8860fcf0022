#include "mail/op_queue/executor.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace brimlet::mail::op_queue {
namespace {

std::string quoted(const std::string& text) { return nlohmann::json(text).dump(); }

void add_key(std::vector<std::string>& keys, const std::string& key) {
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
}

}  // namespace

std::string PrepareError::text() const {
  if (const auto* t = std::get_if<Transport>(&v)) return t->text;
  if (const auto* r = std::get_if<SelectRejected>(&v)) return r->text;
  return {};
}

std::string PrepareError::debug() const {
  if (const auto* t = std::get_if<Transport>(&v)) return "Transport(" + quoted(t->text) + ")";
  if (const auto* r = std::get_if<SelectRejected>(&v)) return "SelectRejected(" + quoted(r->text) + ")";
  return "FolderMissing";
}

std::string Outcome::debug() const {
  switch (kind) {
    case Kind::Done: return "Done";
    case Kind::Transport: return "Transport(" + quoted(text) + ")";
    case Kind::Rejected: return "Rejected(" + quoted(text) + ")";
    case Kind::Abandon: return "Abandon(" + quoted(text) + ")";
    case Kind::AppendTransport: return "AppendTransport(" + quoted(text) + ")";
    case Kind::Deferred: return "Deferred(" + quoted(text) + ")";
  }
  return "Done";
}

std::string_view verdict_name(GenerationVerdict v) noexcept {
  switch (v) {
    case GenerationVerdict::Run: return "Run";
    case GenerationVerdict::Stale: return "Stale";
    case GenerationVerdict::Legacy: return "Legacy";
    case GenerationVerdict::ServerUnknown: return "ServerUnknown";
  }
  return "Run";
}

std::vector<std::string> blocking_keys(const PendingOp& op) {
  std::vector<std::string> keys;
  if (op.message_id) keys.push_back(*op.message_id);
  switch (op.op_kind) {
    case OpKind::Move:
      if (auto p = parse_payload_text<MovePayload>(op.payload))
        for (const auto& item : p->items) add_key(keys, item.message_id);
      break;
    case OpKind::Expunge:
      if (auto p = parse_payload_text<ExpungePayload>(op.payload))
        for (const auto& id : p->message_ids) add_key(keys, id);
      break;
    case OpKind::AppendSent:
      break;
    case OpKind::GmailModify:
    case OpKind::GmailBatchModify:
      if (auto p = parse_payload_text<GmailModifyPayload>(op.payload))
        for (const auto& item : p->items) add_key(keys, item.message_id);
      break;
    case OpKind::GmailDelete:
      if (auto p = parse_payload_text<GmailDeletePayload>(op.payload))
        for (const auto& item : p->items) add_key(keys, item.message_id);
      break;
  }
  return keys;
}

bool is_blocked(const std::vector<std::string>& keys, const BlockedSet& blocked) {
  for (const auto& key : keys)
    if (blocked.contains(key)) return true;
  return false;
}

void skip_op(const std::vector<std::string>& keys, BlockedSet& blocked, DrainReport& report) {
  blocked.insert(keys.begin(), keys.end());
  ++report.skipped;
}

bool is_blocked(const PendingOp& op, const BlockedSet& blocked) {
  return !blocked.empty() && is_blocked(blocking_keys(op), blocked);
}

void skip_op(const PendingOp& op, BlockedSet& blocked, DrainReport& report) {
  skip_op(blocking_keys(op), blocked, report);
}

}  // namespace brimlet::mail::op_queue
