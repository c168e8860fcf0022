#pragma once
// LIST of every mailbox of the account's server.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mail/imap_client/session.h"

namespace brimlet::mail::imap_client {

struct ImapFolder {
  std::string name;       // modified UTF-7 decoded, whole path
  std::string full_path;  // as listed: the form every later command uses
  std::optional<std::string> delimiter;
  std::vector<std::string> flags;  // "NoSelect", "Sent", ... or Extension("\\Important")
  bool operator==(const ImapFolder&) const = default;
};

// The most mailboxes an account's listing may hold. Beyond it the listing fails rather than spend memory and a
// core on a tree no one could use (a server listing 200,000 mailboxes).
inline constexpr std::size_t kMaxFolders = 10'000;
inline constexpr std::string_view kTooManyFolders = "error.mail.too_many_folders";

// The LIST responses among `responses`, in order.
std::vector<ImapFolder> folders_from_list(std::span<const ImapResponse> responses);

// Failure: "error.mail.folder_list_failed: " + cause (also for a NO or BAD completion, so that a refusal is never
// taken for an empty mailbox tree), or the time-out text of "list_folders" (120 s). A listing of more than
// kMaxFolders mailboxes fails with "error.mail.too_many_folders: the server lists more than 10000 mailboxes" and
// leaves the session poisoned (the rest of the answer is still on its way).
asio::awaitable<std::expected<std::vector<ImapFolder>, std::string>> list_folders(ImapSession& session);

}  // namespace brimlet::mail::imap_client
