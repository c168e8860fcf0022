#include "contacts/sync/out_of_date_cards.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "caldav/client/urls.h"
#include "caldav/errors.h"
#include "caldav/out_of_date_read.h"
#include "caldav/push_machine.h"
#include "caldav/unanswered_put.h"
#include "contacts/departed_uids.h"
#include "contacts/provider.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::contacts::sync {
namespace {

constexpr std::string_view kOutOfDateLog = "brimlet_desktop_lib::contacts::sync";

struct HeldCardEdit {
  std::string id, uid, url, updated_at, text;
  int refused = 412;  // the refusal held until the card reads
};

asio::awaitable<std::expected<std::vector<std::string>, std::string>> out_of_date_urls(db::pool::PoolHandle pool,
                                                                                      std::string book_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto urls = db::query_texts(conn->get(),
                              "SELECT DISTINCT url FROM raw_contacts WHERE address_book_id = ? AND out_of_date = 1 AND "
                              "deleted = 0 AND url IS NOT NULL",
                              book_id);
  if (!urls) co_return std::unexpected(urls.error().text());
  co_return std::move(*urls);
}

asio::awaitable<std::expected<std::vector<HeldCardEdit>, std::string>> held_edits(db::pool::PoolHandle pool,
                                                                                 std::string book_id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT id, uid, url, updated_at, COALESCE(vcard_data, ''), COALESCE(push_refused_status, 412) FROM raw_contacts "
      "WHERE address_book_id = ? AND "
      "out_of_date = 1 AND dirty = 1 AND deleted = 0 AND url IS NOT NULL");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind(1, book_id);
  std::vector<HeldCardEdit> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    out.push_back({stmt->column_text(0), stmt->column_text(1), stmt->column_text(2), stmt->column_text(3),
                   stmt->column_text(4), static_cast<int>(stmt->column_optional_int(5).value_or(412))});
  }
  co_return out;
}

// The clean rows of gone cards (id to UID), read before they are removed one by one as the stale deletion removes
// cards.
asio::awaitable<std::expected<std::map<std::string, std::string>, std::string>> clean_rows_of(
    db::pool::PoolHandle pool, const std::string& book_id, const std::string& urls, const std::string& read_at) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(
      "SELECT id, uid FROM raw_contacts WHERE address_book_id = ? AND url IN (SELECT value FROM "
      "json_each(?)) AND out_of_date = 1 AND deleted = 0 AND dirty = 0 AND updated_at < ?");
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(book_id, urls, read_at);
  std::map<std::string, std::string> rows;
  for (;;) {
    auto row = stmt->step();
    if (!row) co_return std::unexpected(row.error().text());
    if (!*row) break;
    rows.emplace(stmt->column_text(0), stmt->column_text(1));
  }
  co_return rows;
}

// The card held by a refusal for good stands no longer out of date (its copy read), refused as it was; false when it
// was edited since (that edit's own push is judged) or could not be written.
asio::awaitable<bool> end_held_refusal(db::pool::PoolHandle pool, const HeldCardEdit& edit) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return false;
  auto cleared = db::execute(conn->get(),
                             "UPDATE raw_contacts SET out_of_date = 0 WHERE id = ? AND updated_at = ? AND out_of_date = 1",
                             edit.id, edit.updated_at);
  if (!cleared) {
    logging::warn(kOutOfDateLog, "[contacts/sync] 보류한 영구 거절 정리 실패 id={}: {}", edit.id, cleared.error().text());
    co_return false;
  }
  co_return *cleared > 0;
}

// The gone cards' rows (as `settle_gone_cards` keeps them) that hold a refusal for good over their copy, with its status.
std::expected<std::vector<std::pair<std::string, int>>, std::string> held_refusals_of(db::Connection& conn,
                                                                                      const std::string& book_id,
                                                                                      const std::string& urls,
                                                                                      const std::string& read_at) {
  auto stmt = conn.prepare(
      "SELECT id, push_refused_status FROM raw_contacts WHERE address_book_id = ? AND url IN (SELECT value FROM "
      "json_each(?)) AND out_of_date = 1 AND deleted = 0 AND dirty = 1 AND updated_at < ? AND "
      "COALESCE(push_refused_status, 412) <> 412");
  if (!stmt) return std::unexpected(stmt.error().text());
  stmt->bind(1, book_id).bind(2, urls).bind(3, read_at);
  std::vector<std::pair<std::string, int>> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) break;
    out.emplace_back(stmt->column_text(0), static_cast<int>(stmt->column_optional_int(1).value_or(0)));
  }
  return out;
}

}  // namespace

asio::awaitable<std::vector<std::string>> read_out_of_date_cards(db::pool::PoolHandle pool,
                                                                 const caldav::client::DavCardDavClient& client,
                                                                 std::string book_href, std::string book_id,
                                                                 std::vector<caldav::client::DavResource>& resources) {
  auto urls = co_await out_of_date_urls(pool, book_id);
  if (!urls) {
    logging::warn(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본 조회 실패: {}", book_id, urls.error());
    co_return std::vector<std::string>{};
  }
  if (urls->empty()) co_return std::vector<std::string>{};
  std::set<std::string> already_read;
  for (const auto& r : resources) already_read.insert(caldav::client::decoded_path(r.href));
  std::string label = "[contacts/sync] book=" + book_id;
  auto read = co_await caldav::out_of_date_read::read_again(client, std::move(book_href), *urls, std::move(already_read),
                                                            kOutOfDateLog, std::move(label));
  for (auto& r : read.resources)
    if (r.data) resources.push_back(std::move(r));
  co_return std::move(read.gone);
}

asio::awaitable<void> settle_gone_cards(db::pool::PoolHandle pool, std::string book_id, std::vector<std::string> gone,
                                        std::string read_at, std::optional<platform::AppHandle> app) {
  if (gone.empty()) co_return;
  const std::string urls = nlohmann::json(gone).dump();
  auto clean = co_await clean_rows_of(pool, book_id, urls, read_at);
  if (!clean) {
    logging::warn(kOutOfDateLog, "[contacts/sync] book={} 사라진 낡은 사본 정리 실패: {}", book_id, clean.error());
    co_return;
  }
  std::set<std::string> dropped_uids;
  for (const auto& [id, uid] : *clean) {
    dropped_uids.insert(uid);
    auto removed = co_await provider::hard_delete_contact(pool, id);
    if (!removed) logging::warn(kOutOfDateLog, "[contacts/sync] book={} 사라진 낡은 사본 삭제 실패 id={}: {}", book_id, id, removed.error());
  }
  // A row holding the user's change is no longer held back by a copy that is not there; it keeps its change.
  std::vector<std::pair<std::string, int>> refusals;
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      logging::warn(kOutOfDateLog, "[contacts/sync] book={} 사라진 낡은 사본 정리 실패: {}", book_id, conn.error().text());
      co_return;
    }
    // The card may have gone by a move over a copy of its UID in another book whose version stands.
    auto relisted = storage::relist_holders_of_departed_uids_on(conn->get(), book_id, dropped_uids);
    if (!relisted) {
      logging::warn(kOutOfDateLog, "[contacts/sync] book={} 사라진 낡은 사본 정리 실패: {}", book_id, relisted.error());
      co_return;
    }
    // A refusal for good held while the card was unread: with no card there, the change never landed: told.
    auto held = held_refusals_of(conn->get(), book_id, urls, read_at);
    if (!held) {
      logging::warn(kOutOfDateLog, "[contacts/sync] book={} 사라진 낡은 사본 정리 실패: {}", book_id, held.error());
      co_return;
    }
    refusals = std::move(*held);
    auto kept = db::execute(conn->get(),
                            "UPDATE raw_contacts SET out_of_date = 0 WHERE address_book_id = ? AND url IN (SELECT value "
                            "FROM json_each(?)) AND out_of_date = 1 AND deleted = 0 AND dirty = 1 AND updated_at < ?",
                            book_id, urls, read_at);
    if (!kept) {
      logging::warn(kOutOfDateLog, "[contacts/sync] book={} 사라진 낡은 사본 정리 실패: {}", book_id, kept.error().text());
      co_return;
    }
  }
  logging::info(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본 {}건이 서버에 없음 — 다른 클라이언트의 삭제로 반영", book_id,
                gone.size());
  for (const auto& [id, status] : refusals) tell_card_failure(app, id, "update", caldav::errors::refusal_after_read(status));
}

asio::awaitable<void> judge_out_of_date_card_edits(db::pool::PoolHandle pool, std::string book_id,
                                                   const std::vector<caldav::client::DavResource>& resources,
                                                   std::optional<platform::AppHandle> app) {
  if (resources.empty()) co_return;
  auto edits = co_await held_edits(pool, book_id);
  if (!edits) {
    logging::warn(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본 위 편집 조회 실패: {}", book_id, edits.error());
    co_return;
  }
  std::map<std::string, const caldav::client::DavResource*> by_path;
  for (const auto& r : resources) by_path.emplace(caldav::client::decoded_path(r.href), &r);
  const auto kind = caldav::push_machine::TextKind::card;
  for (const auto& edit : *edits) {
    const auto found = by_path.find(caldav::client::decoded_path(edit.url));
    if (found == by_path.end()) continue;
    const caldav::client::DavResource& copy = *found->second;
    // Judged only on a copy the pull's reader takes whole, and only with the ETag to stand on.
    if (!copy.etag || !copy.data || !readable_card(edit.uid)(*copy.data)) continue;
    if (caldav::push_machine::compared_lines(*copy.data, kind) == caldav::push_machine::compared_lines(edit.text, kind)) {
      auto landed = co_await take_own_card(pool, edit.id, edit.updated_at, copy);
      if (!landed)
        logging::warn(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본 판정(우리 글) 저장 실패 id={}: {}", book_id, edit.id,
                      landed.error());
      else if (*landed)
        logging::info(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본이 우리 글 — clean id={} etag={}", book_id, edit.id,
                      *copy.etag);
      continue;
    }
    if (edit.refused != 412) {
      // A refusal for good of the change, held while the card was unread: the card is not the change, so the
      // refusal stands and is told; the row keeps the user's text, not sent again until the user's next change.
      auto ended = co_await end_held_refusal(pool, edit);
      if (!ended) continue;
      logging::info(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본이 우리 글이 아님 — 보류한 영구 거절 {} 알림 id={}", book_id,
                    edit.refused, edit.id);
      tell_card_failure(app, edit.id, "update", caldav::errors::refusal_after_read(edit.refused));
      continue;
    }
    // A named key: GCC 12 frees a braced temporary passed to a coroutine twice.
    const caldav::unanswered_put::Key key{caldav::unanswered_put::Rows::contact, edit.id, ""};
    auto sent = co_await caldav::unanswered_put::kept(pool, key);
    if (caldav::push_machine::newest_held(*copy.data, sent, kind)) {
      // An earlier text of ours whose answer never came: the change's own push goes over it, as after any 412.
      logging::info(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본이 답 없던 우리 앞선 글 — push 에 맡김 id={}", book_id, edit.id);
      continue;
    }
    const auto note = co_await caldav::unanswered_put::answer_note(pool, key, edit.text);
    // A copy holding every change the edit made over the text it was made on: the change had landed, its answer lost,
    // and another client changed the card after it; nothing of the user's was lost.
    const bool carried = std::any_of(note.bases.begin(), note.bases.end(), [&](const std::string& base) {
      return caldav::push_machine::carries_edit(*copy.data, edit.text, base, kind);
    });
    if (note.sent_answered || carried) {
      // The change had landed (answered without its version, or carried by the copy): the copy is another client's
      // change made since.
      caldav::errors::ServerCopy theirs{*copy.etag, *copy.data};
      auto taken = co_await take_card_after_own(pool, edit.id, edit.updated_at, copy.href, std::move(theirs));
      if (!taken)
        logging::warn(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본 판정(반영 뒤 바뀜) 저장 실패 id={}: {}", book_id,
                      edit.id, taken.error());
      continue;
    }
    std::optional<caldav::errors::ServerCopy> theirs = caldav::errors::ServerCopy{*copy.etag, *copy.data};
    auto taken = co_await take_server_card(pool, edit.id, edit.updated_at, copy.href, std::move(theirs));
    if (!taken) {
      logging::warn(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본 판정(다른 클라이언트) 저장 실패 id={}: {}", book_id,
                    edit.id, taken.error());
      continue;
    }
    if (!*taken) continue;
    logging::info(kOutOfDateLog, "[contacts/sync] book={} 낡은 사본이 다른 클라이언트의 글 — 서버본 우선 id={} etag={}", book_id,
                  edit.id, *copy.etag);
    const caldav::errors::DavFailure lost{412, "error.network.request_failed: 412 Precondition Failed (the server's "
                                               "copy, read again, is another client's)"};
    tell_card_failure(app, edit.id, "update", lost);
  }
}

}  // namespace brimlet::contacts::sync
