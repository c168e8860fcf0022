/*
 * Runs a header fetch and, when it fails with exactly the desync text, rebuilds the result over
 * fresh connections. fetch_headers_with_recovery first gets a bare record for the requested set,
 * then works through a queue of UID groups and swaps each enriched record into the bare list. A
 * group that desyncs again costs a reconnect and goes back to the queue as two halves, so the
 * search narrows towards the messages at fault. The caller's session is shared by all steps
 * through a reference and is overwritten on each successful reconnect. Failures travel as text,
 * and recovery_sync_error later tells a cancellation from the rest by searching that text.
 */
#include "sync/imap_provider/headers.h"

#include <chrono>
#include <utility>

#include "logging/log.h"
#include "mail/imap_client/frame.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_pool/connector.h"
#include "mail/storage/folders.h"
#include "mime_parser/mail/parser.h"
#include "sync/imap_provider/reconcile.h"
#include "sync/imap_provider/uid_sets.h"

namespace brimlet::sync::imap_provider::headers {
namespace {

namespace client = mail::imap_client;
constexpr std::string_view kTarget = "brimlet_desktop_lib::sync::imap_provider::headers";
// Must keep the "sync.cancelled:" marker that cancelled_text searches for; without it a stopped
// account would be reported as a protocol failure.
constexpr std::string_view kCancelText = "sync.cancelled: account stopped";

// Searches the whole text, not just its start, because a cancellation during recovery has the
// desync text put in front of it.
bool cancelled_text(std::string_view text) { return text.find("sync.cancelled:") != std::string_view::npos; }

std::expected<void, std::string> check_cancel(const std::optional<rt::CancellationToken>& token) {
  if (token && token->is_cancelled()) return std::unexpected(std::string(kCancelText));
  return {};
}

// The desync text followed by more; built by append (GCC 12 warns falsely about chained temporaries here).
std::string desync_plus(std::string_view more, std::string_view tail = {}) {
  std::string out;
  out.reserve(kDesyncText.size() + more.size() + tail.size());
  out.append(kDesyncText).append(more).append(tail);
  return out;
}

// The pointer refers into the caller's optional, so it holds only while that optional lives; here
// each call that receives it is awaited before the owner's frame ends.
const rt::CancellationToken* raw(const std::optional<rt::CancellationToken>& token) {
  return token ? &*token : nullptr;
}

asio::awaitable<client::MessagesResult> inner_fetch(ImapSession& session, std::string uid_set,
                                                    const std::optional<rt::CancellationToken>& token,
                                                    HeaderFetchMode mode) {
  switch (mode) {
    case HeaderFetchMode::Standard: {
      auto result = co_await client::fetch_headers(session, std::move(uid_set), raw(token));
      co_return result;
    }
    case HeaderFetchMode::PrefixRequired: {
      auto result = co_await client::fetch_headers_with_prefix(session, std::move(uid_set), raw(token));
      co_return result;
    }
    case HeaderFetchMode::NoPreview: {
      auto result = co_await client::fetch_headers_without_preview(session, std::move(uid_set), raw(token));
      co_return result;
    }
  }
  // Reached only for a value outside the three enumerators.
  co_return std::unexpected(std::string("unknown header fetch mode"));
}

// The whole set again with no structure asked: every record is without list metadata.
asio::awaitable<client::MessagesResult> fetch_without_structure(ImapSession& session, std::string uid_set,
                                                                const std::optional<rt::CancellationToken>& token,
                                                                HeaderFetchMode mode) {
  // NoPreview never wants the text prefix, so it goes straight to the plain fetch below.
  if (mode != HeaderFetchMode::NoPreview) {
    auto prefixed = co_await client::run_header_fetch(session, uid_set, client::list_fetch_query(false));
    // What the parser returns is final: the plain fetch is tried only when the fetch command
    // itself fails, not when its answer cannot be parsed.
    if (prefixed) co_return client::parse_header_fetches(*prefixed);
    // The plain fetch would run on this same session, so it is skipped when the error has poisoned
    // the session; PrefixRequired accepts no records without a prefix and returns the error too.
    if (mode == HeaderFetchMode::PrefixRequired || mail::imap_client::poisons_session(prefixed.error())) {
      co_return std::unexpected(prefixed.error());
    }
    if (auto c = check_cancel(token); !c) co_return std::unexpected(c.error());
  }
  auto plain = co_await client::fetch_headers_without_structure(session, std::move(uid_set));
  co_return plain;
}

// Opens a connection, resolves its capabilities, selects the folder and compares UIDVALIDITY
// before it touches the caller's session. A failure at any step therefore leaves the old session
// object in place. Every error text starts with the desync text, and cancellation is tested again
// after the connect and after the capability lookup.
asio::awaitable<std::expected<void, std::string>> reconnect_header_session(
    db::pool::PoolHandle pool, const std::string& account_id, const mail::storage::Folder& folder,
    ImapSession& session, const std::optional<rt::CancellationToken>& token) {
  const std::string failed = desync_plus("; reconnect failed: ");
  if (auto c = recovery_cancelled(token, true); !c) co_return std::unexpected(c.error());
  auto fresh = co_await mail::imap_pool::connect_imap_with_retry_cancellable(pool, account_id);
  if (!fresh) co_return std::unexpected(failed + fresh.error().text());
  if (auto c = check_cancel(token); !c) co_return std::unexpected(failed + c.error());
  auto caps = co_await client::resolve_caps(*fresh, account_id);
  if (auto c = check_cancel(token); !c) co_return std::unexpected(failed + c.error());
  auto selected =
      co_await client::select_folder_with_condstore_fallback(*fresh, folder.full_path, caps.condstore, raw(token));
  if (!selected) co_return std::unexpected(failed + selected.error());
  // UIDs name the same messages only while UIDVALIDITY is unchanged. Without this check the UID
  // set taken before the reconnect could fetch other messages.
  auto same = co_await reconcile::abort_fetch_on_uidvalidity_change(selected->first.uid_validity, pool, folder.id,
                                                                    folder.name);
  if (!same) co_return std::unexpected(failed + same.error().text());
  session = std::move(*fresh);  // the old connection closes without LOGOUT
  co_return std::expected<void, std::string>{};
}

}  // namespace

SyncError recovery_sync_error(std::string_view text) {
  // For example, the desync text followed by "; sync.cancelled: account stopped" still becomes
  // account_stopped, although the marker is not at the start.
  if (cancelled_text(text)) return SyncError::account_stopped();
  return SyncError::protocol(std::string(text));
}

std::expected<void, std::string> recovery_cancelled(const std::optional<rt::CancellationToken>& token,
                                                    bool in_recovery) {
  if (!token || !token->is_cancelled()) return {};
  if (in_recovery) return std::unexpected(desync_plus("; ", kCancelText));
  return std::unexpected(std::string(kCancelText));
}

void split_header_batch(std::deque<std::vector<std::uint32_t>>& queue, const std::vector<std::uint32_t>& uids) {
  // This ends the bisection: a single UID that desyncs again is not queued any more, and its bare
  // record stays in the result without list metadata.
  if (uids.size() < 2) return;
  const auto half = static_cast<std::ptrdiff_t>(uids.size() / 2);
  queue.emplace_back(uids.begin(), uids.begin() + half);
  queue.emplace_back(uids.begin() + half, uids.end());
}

std::deque<std::vector<std::uint32_t>> seed_recovery_queue(const std::vector<ImapMessage>& messages) {
  std::vector<std::uint32_t> invitations;
  std::vector<std::uint32_t> others;
  for (const auto& message : messages) {
    // Works on the bare records, so the split needs no structure: the invite type comes from the
    // header and the text prefix alone.
    auto derived = mime_parser::mail::derive_from_header_and_text(message.header, message.text_prefix);
    (derived.invite_type ? invitations : others).push_back(message.uid);
  }
  std::deque<std::vector<std::uint32_t>> queue;
  // The whole set has just desynced, so asking for it again unchanged would gain nothing. With
  // both kinds present each group is already smaller than the set; with one kind it is halved. A
  // set of one message gives an empty queue, and the loop in the caller does not run.
  if (!invitations.empty() && !others.empty()) {
    queue.push_back(std::move(invitations));
    queue.push_back(std::move(others));
  } else {
    split_header_batch(queue, invitations);
    split_header_batch(queue, others);
  }
  return queue;
}

asio::awaitable<std::expected<std::vector<ImapMessage>, std::string>> fetch_headers_with_recovery(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::string uid_set,
    std::string caller, std::optional<rt::CancellationToken> token, ImapSession& session, HeaderFetchMode mode) {
  if (auto c = recovery_cancelled(token, false); !c) co_return std::unexpected(c.error());
  auto first = co_await inner_fetch(session, uid_set, token, mode);
  if (first) co_return std::move(*first);
  // Other failures are returned unchanged, without a reconnect.
  if (first.error() != kDesyncText) co_return std::unexpected(first.error());

  auto folder = co_await mail::storage::get_folder(pool, folder_id);
  if (!folder) co_return std::unexpected(desync_plus("; folder lookup failed: ", folder.error()));
  // A folder that is gone or belongs to another account cannot be selected again for this call, so
  // the first failure is returned as it was.
  if (!*folder || (*folder)->account_id != account_id) co_return std::unexpected(std::string(kDesyncText));

  const auto started = std::chrono::steady_clock::now();
  auto reconnected = co_await reconnect_header_session(pool, account_id, **folder, session, token);
  if (!reconnected) co_return std::unexpected(reconnected.error());
  if (auto c = recovery_cancelled(token, true); !c) co_return std::unexpected(c.error());

  // From here on there is one bare record per message the server returned, and the loop below only
  // replaces entries of this list.
  auto bare = co_await fetch_without_structure(session, uid_set, token, mode);
  if (!bare) co_return std::unexpected(bare.error());
  std::vector<ImapMessage> messages = std::move(*bare);
  auto queue = seed_recovery_queue(messages);

  std::uint32_t reconnects = 1;
  std::uint32_t enriched = 0;
  bool budget_spent = false;
  while (!queue.empty()) {
    auto batch = std::move(queue.front());
    queue.pop_front();
    if (reconnects > kReconnectBudget) {
      budget_spent = true;
      break;
    }
    if (auto c = recovery_cancelled(token, true); !c) co_return std::unexpected(c.error());
    auto fetched = co_await inner_fetch(session, preview::uid_sequence_set(batch), token, mode);
    if (fetched) {
      for (auto& record : *fetched) {
        // A record that came back without list metadata adds nothing to the bare one, which is
        // kept.
        if (!record.list_meta) continue;
        for (auto& current : messages) {
          if (current.uid != record.uid) continue;
          // Replacing in place keeps the server's order of the bare fetch. A record whose UID is
          // not in the list is dropped, and the break is needed because the record has been moved
          // from.
          current = std::move(record);
          ++enriched;
          break;
        }
      }
      continue;
    }
    // Any other failure ends the whole call, and the records gathered so far are discarded with
    // it.
    if (fetched.error() != kDesyncText) co_return std::unexpected(fetched.error());
    // The next batch needs a session whose answers can be read again, so the reconnect comes
    // before the queue goes on.
    auto again = co_await reconnect_header_session(pool, account_id, **folder, session, token);
    if (!again) co_return std::unexpected(again.error());
    ++reconnects;
    // For example, if {4, 7, 9} desyncs, {4} and {7, 9} join the back of the queue, behind the
    // batches already waiting.
    split_header_batch(queue, batch);
  }

  std::size_t unresolved = 0;
  // Counts what is still bare, whether its batch failed alone, was never sent or came back without
  // metadata.
  for (const auto& message : messages) unresolved += message.list_meta ? 0 : 1;
  const auto elapsed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  // A finished queue is still logged as a warning when no record gained metadata, as with a single
  // message whose structure cannot be read.
  const auto level = (budget_spent || enriched == 0) ? logging::Level::warn : logging::Level::info;
  logging::log(level, kTarget,
               "[ListMetadata] 구조 desync 복구: caller={} account={} folder={} messages={} enriched={} unresolved={} "
               "reconnects={} reason={} elapsed_ms={}",
               caller, account_id, folder_id, messages.size(), enriched, unresolved, reconnects,
               budget_spent ? "budget" : "done", elapsed_ms);
  co_return messages;
}

}  // namespace brimlet::sync::imap_provider::headers
