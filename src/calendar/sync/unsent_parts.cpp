/*
 * Gathers the server's own parts for the items of a shared resource whose edits are still unsent,
 * and later settles which version the write counts as having gone over. One read of the copy
 * serves all the UIDs, so the parts and `read_at` belong to the same version.
 */
#include "calendar/sync/unsent_parts.h"

#include "caldav/client/simple_webdav.h"
#include "caldav/ical/resource_split.h"
#include "calendar/sync/pass.h"

namespace brimlet::calendar::sync {

asio::awaitable<std::expected<SharersParts, caldav::errors::DavFailure>> unsent_sharers_server_parts(
    db::pool::PoolHandle pool, const caldav::client::DavCredentials& creds, std::string calendar_id, std::string href,
    std::string url, std::string uid) {
  auto unsent = co_await storage::unsent_sharers(pool, std::move(calendar_id), std::move(href), std::move(uid));
  if (!unsent) co_return std::unexpected(caldav::errors::no_answer("error.database.query_failed: " + unsent.error()));
  SharersParts carried;
  if (unsent->empty()) co_return carried;
  caldav::client::SimpleWebDav dav(creds.email, creds.auth, current_transport()->requests);
  auto copy = co_await dav.read_copy(url);
  if (copy.kind == caldav::push_machine::CopyRead::Kind::failed)
    co_return std::unexpected(caldav::errors::no_answer(
        "error.network.request_failed: the server's copy of a shared resource could not be read url=" + url));
  const auto split = caldav::ical::split_resource_by_uid(copy.body);
  for (const auto& other : *unsent) {
    // Stays empty when the copy has no part for that UID. The entry is stored even so, which keeps
    // such a UID apart from one that had no unsent edit.
    std::optional<std::string> part;
    // When the split is empty, dropping the UID is the test: if that changes the body, the UID is
    // in it and the whole body is its part; if the body stays the same, the part stays empty.
    if (const auto found = split.find(other); found != split.end())
      part = found->second;
    else if (split.empty() && copy.kind == caldav::push_machine::CopyRead::Kind::whole &&
             caldav::ical::drop_uid(copy.body, other) != copy.body)
      part = copy.body;  // the copy holds that UID alone
    carried.parts.emplace(other, std::move(part));
  }
  carried.read_at = std::move(copy.etag);
  co_return carried;
}

std::optional<std::string> version_written_over(std::optional<std::string> sent_over,
                                                const std::optional<std::string>& landed,
                                                const std::optional<std::string>& parts_read_at) {
  // With `sent_over` v1 and the parts read at v2, an answer of v2 gives v2, while an answer of v3
  // gives v1.
  if (parts_read_at && landed && *landed == *parts_read_at) return parts_read_at;
  return sent_over;
}

}  // namespace brimlet::calendar::sync
