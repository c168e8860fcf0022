#pragma once
// Lookups every organising command shares: from which folder a message is taken (a folder the user named counts
// only while the message is still there, so a stale list never acts on another copy), a message's Gmail id, and
// the queued form of a Gmail label change.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/op_queue/types.h"

namespace brimlet::commands::mail {

// One queued Gmail label operation carries at most this many messages.
inline constexpr std::size_t kGmailLabelChunk = 1000;

struct SourceBridge {
  std::string folder_id;
  std::optional<std::int64_t> uid;  // absent while a local copy waits for its server UID
  bool operator==(const SourceBridge&) const = default;
};

template <typename T>
using DbText = std::expected<T, std::string>;

// With a requested folder: that membership or nothing (the fallback is then never used). Without one: the
// fallback, read from nowhere.
asio::awaitable<DbText<std::optional<SourceBridge>>> resolve_source_bridge(db::pool::PoolHandle pool,
                                                                          std::string message_id,
                                                                          std::optional<std::string> requested,
                                                                          std::optional<SourceBridge> fallback);
asio::awaitable<DbText<std::optional<std::string>>> resolve_source_folder(db::pool::PoolHandle pool,
                                                                         std::string message_id,
                                                                         std::optional<std::string> requested,
                                                                         std::optional<std::string> fallback);

// A missing row and a NULL id both give nothing.
asio::awaitable<DbText<std::optional<std::string>>> gmail_remote_id(db::pool::PoolHandle pool,
                                                                   std::string message_id);
DbText<std::optional<std::string>> gmail_remote_id_in_tx(db::Connection& conn, const std::string& message_id);

// Gmail refuses to take DRAFT or SENT away, and the all-mail folder is no label: both are dropped.
std::vector<std::string> sanitize_remove_labels(const std::vector<std::string>& labels);

// Nothing when there are no items or nothing is left to add or remove.
std::optional<::brimlet::mail::op_queue::GmailModifyPayload> gmail_label_payload(
    std::vector<::brimlet::mail::op_queue::GmailLabelItem> items, const std::vector<std::string>& add,
    const std::vector<std::string>& remove, std::optional<std::string> target_folder_id);

// Writes "gmail_batch_modify" operations of at most kGmailLabelChunk items inside the caller's transaction; the
// number written, or the text of the first refusal (earlier operations stay for the caller to roll back).
DbText<std::size_t> enqueue_gmail_batch_labels_in_tx(db::Connection& conn, const std::string& account_id,
                                                     const std::string& folder_id,
                                                     std::span<const ::brimlet::mail::op_queue::GmailLabelItem> items,
                                                     const std::vector<std::string>& add,
                                                     const std::vector<std::string>& remove,
                                                     const std::optional<std::string>& target_folder_id);

}  // namespace brimlet::commands::mail
