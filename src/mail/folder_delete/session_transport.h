#pragma once
// The deletion transport over one authenticated IMAP session. The session stays the caller's; the transport
// remembers when an error left it unusable, so that the caller does not give it back to the pool.
#include <expected>
#include <string>
#include <string_view>

#include "mail/folder_delete/transport.h"
#include "mail/imap_client/command.h"
#include "mail/imap_client/session.h"

namespace brimlet::mail::folder_delete {

inline constexpr std::string_view kDeleteFailedPrefix = "error.mail.folder_delete_failed: ";

// "DELETE" and the path as a quoted string (backslash and double quote escaped). A path with CR, LF or NUL is
// refused; one with 8-bit bytes, which a quoted string cannot carry, goes as a literal.
std::expected<imap_client::CommandLine, std::string> delete_command(std::string_view full_path);

class SessionTransport final : public FolderDeleteTransport {
 public:
  explicit SessionTransport(imap_client::ImapSession& session) : session_(session) {}

  // The LIST answer, or its error text unchanged.
  asio::awaitable<std::expected<std::vector<imap_client::ImapFolder>, std::string>> list() override;
  // DELETE under the frame "delete_folder" (120 s). Failure: "error.mail.folder_delete_failed: " + the client's
  // error text, or the frame's time-out text.
  asio::awaitable<std::expected<void, std::string>> delete_folder(std::string full_path) override;

  bool poisoned() const { return poisoned_; }

 private:
  void note(const std::string& error);

  imap_client::ImapSession& session_;
  bool poisoned_ = false;
};

}  // namespace brimlet::mail::folder_delete
