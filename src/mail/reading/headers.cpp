/*
 * Fetches one message's header block over an IMAP session and splits such a block into name and
 * value pairs. The two functions do not call each other; the fetch returns raw text that the
 * parser accepts as its input. A session, once opened, is handed back to the pool on success and
 * failure alike, with a flag telling whether it may be reused.
 */
#include "mail/reading/headers.h"

#include "logging/log.h"
#include "mail/imap_client/header_fetch.h"
#include "mail/imap_pool/imap_pool.h"
#include "mime_parser/decoders/utf8.h"
#include "sync/imap_provider/sessions.h"

namespace brimlet::mail::reading {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::mail::reading";

// Returns a view into the caller's text; blank-only input gives an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

std::vector<MailHeader> parse_raw_headers(std::string_view bytes) {
  // The line views below point into this decoded copy, so it must outlive the loop; the pairs hold
  // strings of their own.
  const std::string text = mime_parser::utf8::lossy(bytes);
  std::vector<MailHeader> out;
  std::size_t at = 0;
  // Equality is allowed so that text ending in LF gets one last, empty line, which ends the loop:
  // for "A: 1\r\n" the second round starts at 6, the size.
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    // Tested before the colon search, since a folded line may hold a colon: "Subject: a" followed
    // by "\tb: c" gives the value "a b: c", not a second header.
    if (line.front() == ' ' || line.front() == '\t') {
      if (!out.empty()) {
        const auto more = trim(line);
        auto& value = out.back().value;
        if (!value.empty()) value += ' ';
        value += more;
      }
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      // Splits at the first colon only, so "Date: 10:30" keeps "10:30" whole.
      out.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    } else {
      out.push_back({std::string(trim(line)), std::string()});
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

asio::awaitable<std::expected<std::string, sync::provider::SyncError>> fetch_message_headers_raw(
    db::pool::PoolHandle pool, std::string account_id, std::string folder_id, std::uint32_t uid) {
  namespace provider = sync::imap_provider;
  auto semaphore = provider::session_semaphore(provider::MUTATION_SESSION_SEMAPHORES(), account_id);
  auto opened = co_await provider::open_selected_with(pool, account_id, folder_id, semaphore);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  logging::debug(kTarget, "[Headers] fetch_message_headers_raw 시작 folder={} uid={}", opened->folder.name, uid);
  auto fetched = co_await imap_client::run_header_fetch(opened->session, std::to_string(uid),
                                                        imap_client::header_fetch_query(false));
  // Starting from not found covers both a reply without records and a first record with an empty
  // header.
  std::expected<std::string, sync::provider::SyncError> result =
      std::unexpected(sync::provider::SyncError::protocol("error.mail.not_found"));
  // Turns true only after a non-empty header has arrived; a session whose fetch failed or brought
  // nothing is handed back as not reusable.
  bool reusable = false;
  if (!fetched) {
    result = std::unexpected(sync::provider::SyncError::protocol(fetched.error()));
  } else {
    auto records = imap_client::parse_header_fetches(*fetched);
    if (!records.empty() && !records.front().header.empty()) {
      result = std::move(records.front().header);
      reusable = true;
    }
  }
  // No path between opening the session and this line returns early; an early `co_return` added
  // above would skip the release.
  imap_pool::release(std::move(opened->session), account_id, reusable);
  if (result) logging::debug(kTarget, "[Headers] fetch_message_headers_raw 완료 uid={} ({} bytes)", uid, result->size());
  co_return result;
}

}  // namespace brimlet::mail::reading
