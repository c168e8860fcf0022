#include "mail/outbox/reply_data.h"

#include <nlohmann/json.hpp>

#include <sstream>

#include "mail/outbox/addresses.h"
#include "mail/outbox/inline_images.h"
#include "mail/storage/bodies.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::mail::outbox {
namespace {

nlohmann::ordered_json addr_list(const std::vector<compose::AddrEntry>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& a : list) {
    nlohmann::ordered_json e;
    e["name"] = a.name ? nlohmann::ordered_json(*a.name) : nlohmann::ordered_json(nullptr);
    e["email"] = a.email;
    out.push_back(std::move(e));
  }
  return out;
}

nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json to_json_value(const ReplyForwardData& d) {
  nlohmann::ordered_json out;
  out["from_addr"] = addr_list(d.from_addr);
  out["to_addr"] = addr_list(d.to_addr);
  out["cc_addr"] = addr_list(d.cc_addr);
  out["reply_to_addr"] = addr_list(d.reply_to_addr);
  out["subject"] = d.subject;
  out["orig_subject"] = d.orig_subject;
  out["sent_at"] = opt(d.sent_at);
  out["quoted_html"] = opt(d.quoted_html);
  out["quoted_text"] = d.quoted_text;
  out["inline_images"] = inline_entries_json(d.inline_images);
  out["in_reply_to"] = opt(d.in_reply_to);
  out["references"] = opt(d.references);
  out["from_sent"] = d.from_sent;
  return out;
}

std::optional<std::string> build_reply_references(const std::optional<std::string>& references,
                                                  const std::optional<std::string>& message_id) {
  if (!message_id) return std::nullopt;
  const std::string trimmed(mime_parser::mail::trim_unicode_ws(*message_id));
  if (trimmed.empty()) return std::nullopt;
  std::vector<std::string> tokens;
  std::istringstream in(references.value_or(""));
  for (std::string token; in >> token;) tokens.push_back(token);
  const std::string own = compose::normalize_message_id(trimmed);
  bool present = false;
  for (const auto& t : tokens) present = present || compose::normalize_message_id(t) == own;
  if (!present) tokens.push_back(trimmed);
  std::string out;
  for (const auto& t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

asio::awaitable<bool> message_is_in_sent_folder(db::pool::PoolHandle pool, std::string message_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto n = db::query_int(conn->get(),
                         "SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE "
                         "b.message_id = ? AND f.folder_type = 'sent'",
                         message_id);
  co_return n && n->value_or(0) > 0;
}

asio::awaitable<std::expected<ReplyForwardData, error::IpcError>> get_reply_data(db::pool::PoolHandle pool,
                                                                                std::string message_id, bool forward) {
  auto detail = co_await storage::get_message_detail(pool, message_id);
  if (!detail) co_return std::unexpected(detail.error());
  std::optional<std::filesystem::path> root;
  auto images = co_await load_inline_images(pool, message_id, root);
  const auto& m = detail->message;
  ReplyForwardData d;
  d.from_addr = parse_addr_json(m.from_addr);
  d.to_addr = parse_addr_json(m.to_addr);
  d.cc_addr = parse_addr_json(m.cc_addr);
  if (!forward) d.reply_to_addr = parse_addr_json(m.reply_to);
  d.orig_subject = m.subject.value_or("");
  d.subject = (forward ? "Fwd: " : "Re: ") + d.orig_subject;
  d.sent_at = m.date;
  if (detail->body) {
    if (detail->body->html && !detail->body->html->empty()) d.quoted_html = detail->body->html;
    d.quoted_text = detail->body->text.value_or("");
  }
  if (images) d.inline_images = std::move(*images);
  if (!forward) d.in_reply_to = m.message_id;
  d.references = build_reply_references(m.references_, m.message_id);
  d.from_sent = co_await message_is_in_sent_folder(pool, message_id);
  co_return d;
}

}  // namespace brimlet::mail::outbox
