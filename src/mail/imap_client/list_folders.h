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

// The LIST responses among `responses`, in order.
std::vector<ImapFolder> folders_from_list(std::span<const ImapResponse> responses);

// Failure: "error.mail.folder_list_failed: " + cause (also for a NO or BAD completion, so that a refusal is never
// taken for an empty mailbox tree), or the time-out text of "list_folders" (120 s).
asio::awaitable<std::expected<std::vector<ImapFolder>, std::string>> list_folders(ImapSession& session);

}  // namespace brimlet::mail::imap_client
