#pragma once
// Server content of one message (body, attachment list) written only while the message is still in the state
// the fetch started from (the server write guard), and the message/body reads.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "db/pool.h"
#include "error/ipc_error.h"
#include "mail/storage/records.h"

namespace brimlet::mail::storage {

struct RemoteIdGuard {
  std::optional<std::string> body_token;
  std::string remote_id;
};
struct BridgeGuard {
  std::optional<std::string> body_token;
  std::string folder_id;
  std::int64_t uid = 0;
  std::optional<std::int64_t> uid_validity;
};
using ServerWriteGuard = std::variant<RemoteIdGuard, BridgeGuard>;

// The condition over the message row `m` and its values, in binding order.
std::string server_write_guard_sql(const ServerWriteGuard& guard);
// Binds the guard's values from `first`; returns the next free index.
int bind_server_write_guard(db::Statement& stmt, int first, const ServerWriteGuard& guard);

struct ParsedAttachment {
  std::optional<std::int64_t> size;
  std::optional<std::string> filename, mime_type, content_id, method;
  std::optional<std::string> content;  // bytes
  bool is_inline = false;
};

struct DerivedMetadata {
  bool has_attachments = false;
  std::optional<std::string> invite_type;
  std::optional<std::string> preview;
  std::vector<ParsedAttachment> attachments;
  // No inline image of the body waits for its file: the body goes in with its cid: references marked resolved,
  // rather than rewriting the whole row (both bodies with it) for the mark afterwards.
  bool cid_settled = false;
  // The new body row's id and the time written into the rows, when the caller has already shown them to a reader;
  // a fresh id and the current time otherwise.
  std::optional<std::string> body_id;
  std::optional<std::string> written_at;
};

struct BodyWritten {
  std::string body_id;
};
struct BodySkipped {
  std::string reason;  // "server_gen_unknown" or "state_handle_or_token"
};
using BodyWriteOutcome = std::variant<BodyWritten, BodySkipped>;

inline constexpr std::size_t kBodyCapBytes = 5'242'880;
// The text as stored: at most the cap, cut on a character boundary with a note. Moved through when it fits.
std::optional<std::string> cap_body(std::optional<std::string> text);
std::optional<std::string> normalize_content_id(const std::optional<std::string>& id);

asio::awaitable<std::expected<std::optional<std::string>, std::string>> capture_body_token(db::pool::PoolHandle pool,
                                                                                           std::string message_id);
// When the body's text enters the search index: in the save's transaction, or (an open the reader waits for)
// through the waiting list of mail/search/pending_bodies.h, recorded in that transaction.
enum class BodyIndexing { with_save, after_save };

asio::awaitable<std::expected<BodyWriteOutcome, std::string>> save_server_body(
    db::pool::PoolHandle pool, std::string message_id, std::optional<std::string> html,
    std::optional<std::string> text, ServerWriteGuard guard, std::optional<DerivedMetadata> derived,
    BodyIndexing indexing = BodyIndexing::with_save);
std::expected<std::string, std::string> finish_body_tx(db::pool::Transaction& tx, const std::string& body_id,
                                                       const std::string& message_id, const std::string& now,
                                                       const std::optional<std::string>& search_text,
                                                       const std::optional<DerivedMetadata>& derived,
                                                       BodyIndexing indexing = BodyIndexing::with_save);
std::expected<void, std::string> save_attachments_in_conn(db::Connection& conn, const std::string& message_id,
                                                          const std::vector<ParsedAttachment>& attachments);
// True when the guard no longer held and nothing was written.
asio::awaitable<std::expected<bool, std::string>> save_server_attachments(db::pool::PoolHandle pool,
                                                                          std::string message_id,
                                                                          std::vector<ParsedAttachment> attachments,
                                                                          ServerWriteGuard guard);
// The number of body rows marked: 0 when the guard no longer held.
asio::awaitable<std::expected<std::int64_t, std::string>> mark_cid_resolved(db::pool::PoolHandle pool,
                                                                            std::string message_id,
                                                                            ServerWriteGuard guard);
// The number of rows changed: 0 when the row was deleted or replaced meanwhile.
asio::awaitable<std::expected<std::int64_t, std::string>> update_attachment_path(db::pool::PoolHandle pool,
                                                                                 std::string attachment_id,
                                                                                 std::string local_path,
                                                                                 std::optional<std::uint64_t> size);
asio::awaitable<std::expected<std::optional<std::pair<std::optional<std::string>, std::string>>, std::string>>
get_ics_attachment(db::pool::PoolHandle pool, std::string message_id);

struct MessageBody {
  std::string id;
  std::string message_id;
  std::optional<std::string> html, text, preview;
  bool is_loaded = false;
  std::string created_at;
};
struct MessageDetail {
  Message message;
  std::optional<MessageBody> body;
};
void to_json(nlohmann::ordered_json& out, const MessageBody& body);
void to_json(nlohmann::ordered_json& out, const MessageDetail& detail);

// The same read on a connection the caller holds (inside its transaction).
std::expected<Message, error::IpcError> get_message_metadata_on(db::Connection& conn, const std::string& message_id);
asio::awaitable<std::expected<Message, error::IpcError>> get_message_metadata(db::pool::PoolHandle pool,
                                                                              std::string message_id);
asio::awaitable<std::expected<MessageDetail, error::IpcError>> get_message_detail(db::pool::PoolHandle pool,
                                                                                  std::string message_id);

}  // namespace brimlet::mail::storage
