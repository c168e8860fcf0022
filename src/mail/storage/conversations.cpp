#include "mail/storage/conversations.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace brimlet::mail::models {
namespace {

void put(nlohmann::ordered_json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
  else out[key] = nullptr;
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const ConversationParticipant& p) {
  out = nlohmann::ordered_json::object();
  put(out, "name", p.name);
  put(out, "addr", p.addr);
}

void to_json(nlohmann::ordered_json& out, const Conversation& c) {
  out = nlohmann::ordered_json::object();
  out["folder_id"] = c.folder_id;
  out["latest_message_id"] = c.latest_message_id;
  out["uid"] = c.uid;
  out["account_id"] = c.account_id;
  out["thread_id"] = c.thread_id;
  put(out, "subject", c.subject);
  put(out, "from_addr", c.from_addr);
  put(out, "from_name", c.from_name);
  put(out, "to_addr", c.to_addr);
  put(out, "cc_addr", c.cc_addr);
  put(out, "latest_date", c.latest_date);
  put(out, "preview", c.preview);
  out["size"] = c.size;
  out["sync_status"] = c.sync_status;
  out["body_fetched"] = c.body_fetched;
  out["message_count"] = c.message_count;
  out["unread_count"] = c.unread_count;
  out["has_flagged"] = c.has_flagged;
  out["has_attachment"] = c.has_attachment;
  out["is_draft"] = c.is_draft;
  out["has_high_priority"] = c.has_high_priority;
  put(out, "invite_type", c.invite_type);
  put(out, "first_subject", c.first_subject);
  nlohmann::ordered_json participants = nlohmann::ordered_json::array();
  for (const auto& p : c.participants) {
    nlohmann::ordered_json one;
    to_json(one, p);
    participants.push_back(std::move(one));
  }
  out["participants"] = std::move(participants);
  out["latest_is_deleted"] = c.latest_is_deleted;
}

}  // namespace brimlet::mail::models

namespace brimlet::mail::storage {
namespace {

using list_query::Value;

// One row of `rows`, read by column name.
class RowReader {
 public:
  RowReader(const list_query::Rows& rows, const std::vector<Value>& row) : rows_(rows), row_(row) {}

  std::expected<std::int64_t, std::string> integer(std::string_view column) const {
    auto value = at(column);
    if (!value) return std::unexpected(missing(column));
    if (std::holds_alternative<std::monostate>(**value)) return 0;
    if (auto* n = std::get_if<std::int64_t>(*value)) return *n;
    return std::unexpected(wrong_kind(column, "an integer"));
  }
  std::expected<bool, std::string> flag(std::string_view column) const {
    auto n = integer(column);
    if (!n) return std::unexpected(n.error());
    return *n != 0;
  }
  std::expected<std::optional<std::string>, std::string> optional_text(std::string_view column) const {
    auto value = at(column);
    if (!value) return std::unexpected(missing(column));
    if (std::holds_alternative<std::monostate>(**value)) return std::optional<std::string>{};
    if (auto* s = std::get_if<std::string>(*value)) return std::optional<std::string>(*s);
    return std::unexpected(wrong_kind(column, "a text"));
  }
  std::expected<std::string, std::string> text(std::string_view column) const {
    auto value = optional_text(column);
    if (!value) return std::unexpected(value.error());
    return value->value_or(std::string());
  }
  // A missing or unreadable column means false.
  bool lenient_flag(std::string_view column) const {
    auto value = at(column);
    if (!value) return false;
    auto* n = std::get_if<std::int64_t>(*value);
    return n && *n != 0;
  }

 private:
  std::optional<const Value*> at(std::string_view column) const {
    auto it = std::find(rows_.columns.begin(), rows_.columns.end(), column);
    auto index = static_cast<std::size_t>(it - rows_.columns.begin());
    if (it == rows_.columns.end() || index >= row_.size()) return std::nullopt;
    return &row_[index];
  }
  static std::string missing(std::string_view column) {
    return fmt::format("conversation row without column {}", column);
  }
  static std::string wrong_kind(std::string_view column, std::string_view kind) {
    return fmt::format("conversation row column {} is not {}", column, kind);
  }

  const list_query::Rows& rows_;
  const std::vector<Value>& row_;
};

std::expected<models::Conversation, std::string> read_one(const RowReader& r) {
  models::Conversation c;
  std::string error;
  auto take = [&error](auto got, auto& into) {
    if (!got) {
      if (error.empty()) error = got.error();
      return;
    }
    into = std::move(*got);
  };
  take(r.text("folder_id"), c.folder_id);
  take(r.text("latest_message_id"), c.latest_message_id);
  take(r.integer("uid"), c.uid);
  take(r.text("account_id"), c.account_id);
  take(r.text("thread_id"), c.thread_id);
  take(r.optional_text("subject"), c.subject);
  take(r.optional_text("from_addr"), c.from_addr);
  take(r.optional_text("from_name"), c.from_name);
  take(r.optional_text("to_addr"), c.to_addr);
  take(r.optional_text("cc_addr"), c.cc_addr);
  take(r.optional_text("latest_date"), c.latest_date);
  take(r.optional_text("preview"), c.preview);
  take(r.integer("size"), c.size);
  take(r.text("sync_status"), c.sync_status);
  take(r.flag("body_fetched"), c.body_fetched);
  take(r.integer("message_count"), c.message_count);
  take(r.integer("unread_count"), c.unread_count);
  take(r.flag("has_flagged"), c.has_flagged);
  take(r.flag("has_attachment"), c.has_attachment);
  take(r.flag("is_draft"), c.is_draft);  // null (no membership flag in the folder) is false
  take(r.flag("has_high_priority"), c.has_high_priority);
  take(r.optional_text("invite_type"), c.invite_type);
  if (!error.empty()) return std::unexpected(std::move(error));
  c.latest_is_deleted = r.lenient_flag("latest_is_deleted");
  return c;
}

}  // namespace

std::expected<std::vector<models::Conversation>, std::string> read_conversations(const list_query::Rows& rows) {
  std::vector<models::Conversation> out;
  out.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    auto one = read_one(RowReader(rows, row));
    if (!one) return std::unexpected(one.error());
    out.push_back(std::move(*one));
  }
  return out;
}

std::expected<void, std::string> enrich_conversation_display(db::Connection& conn,
                                                             std::vector<models::Conversation>& page) {
  if (page.empty()) return {};
  std::vector<ConversationKey> keys;
  keys.reserve(page.size());
  for (const auto& c : page) keys.push_back({c.folder_id, c.thread_id, c.account_id});
  auto shown = conversation_displays_in(conn, keys);
  if (!shown) return std::unexpected(shown.error());
  for (auto& c : page) {
    auto group = shown->find(ConversationKey{c.folder_id, c.thread_id, c.account_id});
    if (group == shown->end()) continue;
    c.first_subject = group->second.first_subject;
    c.participants = group->second.participants;
  }
  return {};
}

std::expected<std::vector<models::Conversation>, std::string> fetch_conversations(db::Connection& conn,
                                                                                  const list_query::RowsStmt& stmt,
                                                                                  std::int64_t limit) {
  auto rows = stmt.fetch_all_in(conn, limit);
  if (!rows) return std::unexpected(rows.error());
  auto page = read_conversations(*rows);
  if (!page) return std::unexpected(page.error());
  auto enriched = enrich_conversation_display(conn, *page);
  if (!enriched) return std::unexpected(enriched.error());
  return page;
}

}  // namespace brimlet::mail::storage
