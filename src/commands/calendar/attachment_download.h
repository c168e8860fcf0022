#pragma once
// Reading an event's managed attachments and saving one to a file the user chose. The account's credentials go
// only to its CalDAV server's origin; an attachment stored elsewhere is fetched without them, over https only, from
// addresses that were checked before the request and that the connection is pinned to.
#include <asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "commands/calendar/event_checks.h"
#include "db/pool.h"

namespace brimlet::commands::calendar {

// Larger bodies are refused rather than held in memory.
inline constexpr std::size_t kEventAttachmentCap = 64u * 1024 * 1024;

struct DownloadRoute {
  bool credentialed = false;
  std::string url;
  enum class Source { fetched, inline_bytes, refused } source = Source::fetched;
  friend bool operator==(const DownloadRoute&, const DownloadRoute&) = default;
};
// An absolute URL on the server's origin and a path on the server carry the credentials; any other http(s) URL
// does not; bytes that came inline are written without a request; anything else (a file: path, another scheme,
// text that is no address) is refused, so no address made from an event's data ever gets the credentials.
DownloadRoute choose_download_route(std::string_view url, std::string_view base_url);

asio::awaitable<Checked<nlohmann::ordered_json>> get_event_attachments(db::pool::PoolHandle pool, std::string event_id);
asio::awaitable<Checked<void>> download_event_attachment(db::pool::PoolHandle pool, std::string account_id,
                                                         std::string attachment_id, std::string target_path);

}  // namespace brimlet::commands::calendar
