#include "contacts/sync/stray_cards.h"

#include <algorithm>
#include <optional>

#include "caldav/client/simple_webdav.h"
#include "caldav/client/urls.h"
#include "caldav/stray_texts.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::contacts::sync {
namespace {

constexpr std::string_view kStrayLog = "brimlet_desktop_lib::contacts::sync::stray_cards";

// Whether a row of the book, deleted or not, holds the card's UID (none known: it stands, nothing is deleted).
asio::awaitable<std::expected<bool, std::string>> row_stands_for(db::pool::PoolHandle pool, std::string book_id,
                                                                 std::optional<std::string> uid) {
  if (!uid) co_return true;
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  const char* sql = "SELECT COUNT(*) FROM raw_contacts WHERE address_book_id = ?1 AND uid = ?2";
  auto count = db::query_int(conn->get(), sql, book_id, *uid);
  if (!count) co_return std::unexpected(count.error().text());
  co_return count->value_or(0) > 0;
}

}  // namespace

asio::awaitable<std::size_t> drop_stray_cards(db::pool::PoolHandle pool, const caldav::client::DavCardDavClient& client,
                                              std::string book_id, std::vector<caldav::client::DavResource>& resources) {
  if (resources.empty()) co_return 0;
  const auto texts =
      co_await caldav::stray_texts::of_collection(pool, caldav::stray_texts::Collection::address_book, book_id);
  const caldav::stray_texts::Known strays(texts);
  if (strays.empty()) co_return 0;
  std::vector<std::string> taken;  // hrefs no longer stored by this pull
  std::size_t left = 0;
  const caldav::client::SimpleWebDav dav(client.username(), client.auth());
  for (const auto& resource : resources) {
    // Without an ETag nothing can be deleted safely: such a card is stored as any other.
    if (!resource.data || !resource.etag || !strays.holds(*resource.data)) continue;
    auto uid = uid_from_lines(*resource.data);
    auto stood = co_await row_stands_for(pool, book_id, std::move(uid));
    if (stood && *stood) continue;  // a contact of ours: the pull takes it as it takes every card
    taken.push_back(resource.href);
    if (!stood) {
      logging::warn(kStrayLog, "[contacts/sync] book={} 지난 실행의 늦게 처리된 생성인지 판단 못함 (다음 pull 에) href={}: {}",
                    book_id, resource.href, stood.error());
      ++left;
      continue;
    }
    const std::string url = caldav::client::resolve_full_url(client.base_url(), resource.href);
    auto deleted = co_await dav.delete_resource(url, resource.etag);
    if (deleted) {
      logging::info(kStrayLog, "[contacts/sync] book={} 지난 실행의 생성이 삭제 뒤 늦게 처리됨 — 서버에서 다시 삭제 href={}",
                    book_id, resource.href);
    } else {
      // A 412 is a newer copy (another client's edit of it): read again by the next pull, and judged then.
      logging::warn(kStrayLog, "[contacts/sync] book={} 늦게 처리된 생성 삭제 실패 (다음 pull 에) href={}: {}", book_id,
                    resource.href, deleted.error().text);
      ++left;
    }
  }
  std::erase_if(resources, [&](const caldav::client::DavResource& r) {
    return std::find(taken.begin(), taken.end(), r.href) != taken.end();
  });
  co_return left;
}

}  // namespace brimlet::contacts::sync
