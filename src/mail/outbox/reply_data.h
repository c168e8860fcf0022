#pragma once
// What a compose window answering or forwarding a stored message is prefilled with: the source's addresses, the
// prefixed subject, the quoted bodies and inline images, the threading headers and whether the user sent it.
// Choosing recipients and laying out the quote is the window's work.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/compose/request.h"

namespace brimlet::mail::outbox {

struct ReplyForwardData {
  std::vector<compose::AddrEntry> from_addr, to_addr, cc_addr, reply_to_addr;
  std::string subject;
  std::string orig_subject;
  std::optional<std::string> sent_at;
  std::optional<std::string> quoted_html;
  std::string quoted_text;
  std::vector<compose::InlineImageEntry> inline_images;
  std::optional<std::string> in_reply_to;
  std::optional<std::string> references;
  bool from_sent = false;
};

nlohmann::ordered_json to_json_value(const ReplyForwardData& data);

// The References of an answer: the source's chain with its Message-ID appended unless the chain holds it already
// (compared without angle brackets); none without a Message-ID.
std::optional<std::string> build_reply_references(const std::optional<std::string>& references,
                                                  const std::optional<std::string>& message_id);

asio::awaitable<bool> message_is_in_sent_folder(db::pool::PoolHandle pool, std::string message_id);

// The record from the stored message (its quoted HTML still with cid: references).
asio::awaitable<std::expected<ReplyForwardData, error::IpcError>> get_reply_data(db::pool::PoolHandle pool,
                                                                                std::string message_id, bool forward);

}  // namespace brimlet::mail::outbox
