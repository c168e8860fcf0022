#pragma once
// The server side of a subtree deletion, so that the run can be driven by an IMAP session or by anything else
// that can list folders and delete one.
#include <asio/awaitable.hpp>

#include <expected>
#include <string>
#include <vector>

#include "mail/imap_client/list_folders.h"

namespace brimlet::mail::folder_delete {

class FolderDeleteTransport {
 public:
  virtual ~FolderDeleteTransport() = default;
  // Every folder of the server, or the error text.
  virtual asio::awaitable<std::expected<std::vector<imap_client::ImapFolder>, std::string>> list() = 0;
  // Deletes one folder by its full path as listed; the error text on failure.
  virtual asio::awaitable<std::expected<void, std::string>> delete_folder(std::string full_path) = 0;
};

}  // namespace brimlet::mail::folder_delete
