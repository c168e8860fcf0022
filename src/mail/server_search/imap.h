#pragma once
// The IMAP side of the server search: one folder's UID SEARCH for a keyword in the subject and address headers,
// and the saving of UIDs the local store lacks (headers in batches of 50 under the folder's sync lock, one write
// transaction per message). FolderFillSession keeps one connection for callers that learn the UIDs elsewhere.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.h"
#include "mail/imap_client/command.h"
#include "mail/imap_client/session.h"
#include "rt/cancellation.h"

namespace brimlet::mail::server_search::imap {

inline constexpr std::size_t kFoldersAtOnce = 3;
inline constexpr std::chrono::seconds kFolderPhaseLimit{30};
inline constexpr std::chrono::seconds kLogoutBudget{5};
inline constexpr std::chrono::seconds kFolderLockWait{30};
inline constexpr std::chrono::seconds kFetchBudget{120};
inline constexpr std::chrono::seconds kHeaderFetchLimit{30};
inline constexpr std::size_t kHeaderBatch = 50;
inline constexpr std::size_t kUidLookupChunk = 500;

// The keyword trimmed, each control character (C0, DEL, C1) a blank; empty when nothing is left.
std::string search_keyword(std::string_view keyword);
// The criteria as text: [CHARSET UTF-8 ]OR OR OR OR SUBJECT "k" FROM "k" TO "k" CC "k" BCC "k"; empty for a blank
// keyword.
std::string build_imap_search_query(std::string_view keyword, bool with_charset);
// The same criteria as a command line whose values are quoted or sent as literals (8-bit text); none for a blank
// keyword.
std::optional<mail::imap_client::CommandLine> build_imap_search_command(std::string_view keyword, bool with_charset);

// UID SEARCH for the keyword on the selected folder: with CHARSET UTF-8, and once more without it when the server
// refuses that. A blank keyword sends nothing and finds nothing.
asio::awaitable<std::expected<std::vector<std::uint32_t>, std::string>> uid_search_keyword(
    mail::imap_client::ImapSession& session, std::string keyword);

// Hits the folder lacks: not 0 and not among the local UIDs (both ascending).
std::vector<std::uint32_t> missing_uids(const std::vector<std::uint32_t>& hits,
                                        const std::vector<std::uint32_t>& local);

struct FolderSearchResult {
  std::string folder_id;
  std::uint64_t server_hits = 0;
  std::uint64_t new_count = 0;
  bool incomplete = false;
};

struct FetchSaveResult {
  std::uint64_t saved = 0;
  bool session_poisoned = false;
  bool incomplete = false;
};

asio::awaitable<std::expected<FolderSearchResult, std::string>> search_one_folder(
    std::string account_id, std::string folder_id, std::string folder_path, std::string keyword,
    db::pool::PoolHandle pool, rt::CancellationToken cancel);

asio::awaitable<FetchSaveResult> fetch_and_save_uids(std::optional<std::uint32_t> uid_validity,
                                                     db::pool::PoolHandle pool,
                                                     mail::imap_client::ImapSession& session, std::string account_id,
                                                     std::string folder_id, std::string folder_path,
                                                     std::vector<std::uint32_t> uids, rt::CancellationToken cancel);

// LOGOUT, waiting at most 5 s; the outcome is ignored and the session is gone.
asio::awaitable<void> logout_within_budget(mail::imap_client::ImapSession session);

struct FillResult {
  std::uint64_t saved = 0;
  bool incomplete = false;
};

class FolderFillSession {
 public:
  FolderFillSession(db::pool::PoolHandle pool, std::string account_id);
  asio::awaitable<std::expected<FillResult, std::string>> fill_reporting(std::string folder_id,
                                                                         std::string folder_path,
                                                                         std::vector<std::uint32_t> uids,
                                                                         rt::CancellationToken cancel);
  asio::awaitable<void> finish();
  std::uint32_t connects() const noexcept { return connects_; }

 private:
  // The folder selected on a connected session: its UIDVALIDITY.
  asio::awaitable<std::expected<std::optional<std::uint32_t>, std::string>> ensure_selected(std::string folder_path,
                                                                                           rt::CancellationToken cancel);
  std::optional<mail::imap_client::ImapSession> session_;
  std::uint32_t connects_ = 0;
  db::pool::PoolHandle pool_;
  std::string account_id_;
};

}  // namespace brimlet::mail::server_search::imap
