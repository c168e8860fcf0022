#pragma once
// A locally saved draft of an IMAP account copied into the server's Drafts folder and bound to that copy. APPEND
// gives no UID, so the copy carries a token header that the push searches for afterwards; the token and a digest
// of the appended bytes are kept on the row right after APPEND, so a push cut short is finished by the next one
// without appending again. The row becomes "synced" only through a compare-and-set on its `updated_at`: an edit
// during the push wins, and the copy it left behind is removed by a later push.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/session.h"

namespace brimlet::mail::outbox {

// With the "draft-push" events and one in-flight count around the push.
asio::awaitable<std::expected<void, std::string>> push_imap_draft(db::pool::PoolHandle pool, std::string account_id,
                                                                  std::string message_id);
// Success also when there is nothing to do (no pushable row, no server Drafts folder, moved out, reflect lost).
asio::awaitable<std::expected<void, std::string>> push_imap_draft_inner(db::pool::PoolHandle pool,
                                                                        std::string account_id,
                                                                        std::string message_id);

struct IdentifiedCopy {
  std::uint32_t uid = 0;
  std::uint32_t uid_validity = 0;
};

struct PushContext {
  std::string message_id;   // the row
  std::string header_id;    // its Message-ID
  std::string drafts_path;
  std::optional<std::uint32_t> old_uid;
  std::optional<std::uint32_t> stored_uidvalidity;
};

// None when the copy cannot be told apart (the reason is logged); the text of an IMAP failure.
asio::awaitable<std::expected<std::optional<IdentifiedCopy>, std::string>> identify_pushed_copy(
    imap_client::ImapSession& session, const PushContext& ctx, std::string token, std::string digest);

// Expunges the other copies of this draft that carry a push token; the UIDs expunged (also when it stopped early,
// with the failure).
struct StaleCleanup {
  std::vector<std::uint32_t> expunged;
  std::optional<std::string> failure;
};
asio::awaitable<StaleCleanup> cleanup_stale_push_copies(imap_client::ImapSession& session, const PushContext& ctx,
                                                        IdentifiedCopy copy);

}  // namespace brimlet::mail::outbox
