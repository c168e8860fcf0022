#pragma once
// The per-account capability cache (CONDSTORE and IDLE, asked at most once a day) and folder selection.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "rt/cancellation.h"
#include "rt/clock.h"

namespace brimlet::mail::imap_client {
class ImapSession;
}

namespace brimlet::mail::imap_caps {

struct CapsEntry {
  bool condstore = false;
  bool idle = false;
  rt::Clock::time_point fetched_at{};
};

inline constexpr std::chrono::seconds kCapsFreshFor{86'400};

// The process-wide cache; hold the lock only while reading or changing the table.
struct CapsTable {
  std::mutex mutex;
  std::map<std::string, CapsEntry, std::less<>> entries;
};
CapsTable& caps();
void forget(std::string_view account_id);

}  // namespace brimlet::mail::imap_caps

namespace brimlet::mail::imap_client {

struct Capabilities {
  bool condstore = false;
  bool idle = false;
};

// Never fails: a failed or timed-out CAPABILITY counts as neither offered, and is not cached.
asio::awaitable<Capabilities> resolve_caps(ImapSession& session, std::string account_id);

struct MailboxStatus {
  std::optional<std::uint64_t> highest_modseq;
  std::optional<std::uint32_t> uid_validity;
  std::optional<std::uint32_t> uid_next;
  std::uint32_t exists = 0;
};

// EXISTS as far as it can be true: a mailbox holds fewer messages than its next UID, since every message has a
// UID below it. A server announcing 4294967295 messages beside UIDNEXT 31 has 30 at most.
std::uint32_t trusted_exists(std::uint32_t exists, std::optional<std::uint32_t> uid_next);

asio::awaitable<std::expected<MailboxStatus, std::string>> select_folder(ImapSession& session,
                                                                         std::string mailbox);

// The pool's liveness NOOP and a plain SELECT sent together, answered in one round trip. Each outcome is what
// noop() and select_folder() would give; the SELECT's counts only when the NOOP succeeded.
struct ProbedSelect {
  std::expected<void, std::string> noop;
  std::expected<MailboxStatus, std::string> select;
};
asio::awaitable<ProbedSelect> noop_then_select(ImapSession& session, std::string mailbox);

// (status, CONDSTORE used) or an error text; falls back to a plain SELECT when the CONDSTORE form is refused.
asio::awaitable<std::expected<std::pair<MailboxStatus, bool>, std::string>> select_folder_with_condstore_fallback(
    ImapSession& session, std::string mailbox, bool use_condstore, const rt::CancellationToken* cancel);

}  // namespace brimlet::mail::imap_client
