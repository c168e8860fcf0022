#include "contacts/sync/card_delete.h"

#include <expected>

#include "caldav/push_machine.h"
#include "caldav/unanswered_put.h"
#include "caldav/verdict_rows.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "logging/log.h"

namespace brimlet::contacts::sync {
namespace {

constexpr std::string_view kCardDeleteTarget = "brimlet_desktop_lib::contacts::sync";
// A DELETE under the ETag of our own copy that meets 412 once more was overtaken again; after a few rounds the
// deletion waits for the next pass rather than chase the server.
constexpr int kCardDeleteRounds = 3;

using Kind = CardDeleteOutcome::Kind;

struct DeletedCard {
  std::string uid, book_id, updated_at;
  std::string text;  // the card as the user deleted it
};

// The row as the deletion left it; none once it is no deletion any more (revived, or gone).
asio::awaitable<std::expected<std::optional<DeletedCard>, std::string>> deleted_card(db::pool::PoolHandle pool,
                                                                                     const std::string& id) {
  auto conn = co_await pool->acquire();
  if (!conn) co_return std::unexpected(conn.error().text());
  auto stmt = conn->get().prepare(db::Cached{
      "SELECT uid, address_book_id, updated_at, vcard_data FROM raw_contacts WHERE id = ? AND deleted = 1"});
  if (!stmt) co_return std::unexpected(stmt.error().text());
  stmt->bind_all(id);
  auto row = stmt->step();
  if (!row) co_return std::unexpected(row.error().text());
  if (!*row) co_return std::optional<DeletedCard>{};
  co_return DeletedCard{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                        stmt->column_optional_text(3).value_or("")};
}

caldav::unanswered_put::Key texts_of(const std::string& id) {
  return caldav::unanswered_put::Key{caldav::unanswered_put::Rows::contact, id, {}};
}

asio::awaitable<void> forget(db::pool::PoolHandle pool, const std::string& id) {
  auto gone = co_await provider::hard_delete_contact(pool, id);
  if (!gone) logging::warn(kCardDeleteTarget, "[CardDAV] 연락처 hard delete 실패: id={} err={}", id, gone.error());
  auto texts = texts_of(id);
  co_await caldav::unanswered_put::settle_refused(pool, std::move(texts));
}

asio::awaitable<CardDeleteOutcome> give_way(db::pool::PoolHandle pool, const std::string& account_id,
                                            const CardDelete& card, const DeletedCard& row,
                                            const caldav::push_machine::Judgement& judged, std::string copy,
                                            caldav::errors::DavFailure refused) {
  const bool unreadable = judged.kind == caldav::push_machine::Judgement::Kind::out_of_date;
  // The card is listed again, clean on the version it had (the server's copy follows), or marked out of date over
  // one that cannot be read; only while the row is still this deletion. The copy is none of our texts.
  const auto verdict = caldav::push_machine::delete_refused(true, unreadable);
  auto undone = co_await caldav::verdict_rows::apply_to_row(pool, caldav::unanswered_put::Rows::contact, card.contact_id,
                                                            row.updated_at, verdict, storage::now_text());
  if (!undone) co_return CardDeleteOutcome{Kind::failed, caldav::errors::no_answer("error.database.query_failed: " + undone.error())};
  if (!*undone) co_return CardDeleteOutcome{Kind::skipped, std::nullopt};
  logging::warn(kCardDeleteTarget, "[CardDAV] 연락처 DELETE 412 — 다른 클라이언트의 서버본{}: 삭제 되돌림 id={}",
                unreadable ? "(읽을 수 없음, 낡은 사본 표시)" : "", card.contact_id);
  if (unreadable) co_return CardDeleteOutcome{Kind::out_of_date, std::move(refused)};
  caldav::client::DavResource resource{card.raw_url, judged.etag, std::move(copy)};
  auto stored = co_await store_server_card(pool, account_id, row.book_id, std::move(resource));
  if (!stored) {
    logging::warn(kCardDeleteTarget, "[CardDAV] 412 뒤 서버본 저장 실패 (다음 pull 이 받는다): {} id={}", stored.error(),
                  card.contact_id);
    auto conn = co_await pool->acquire();
    if (conn) {
      auto cleared = db::execute(conn->get(), "UPDATE address_books SET ctag = NULL WHERE id = ?", row.book_id);
      if (!cleared) logging::warn(kCardDeleteTarget, "[CardDAV] 주소록 ctag 무효화 실패: {}", cleared.error().text());
    }
  }
  co_return CardDeleteOutcome{Kind::conflict, std::move(refused)};
}

}  // namespace

asio::awaitable<CardDeleteOutcome> delete_card_on_server(db::pool::PoolHandle pool, std::string account_id,
                                                         const caldav::client::SimpleWebDav& dav, CardDelete card) {
  auto row = co_await deleted_card(pool, card.contact_id);
  if (!row) co_return CardDeleteOutcome{Kind::failed, caldav::errors::no_answer("error.database.query_failed: " + row.error())};
  if (!*row) co_return CardDeleteOutcome{Kind::skipped, std::nullopt};
  std::optional<std::string> if_match = card.etag;
  for (int round = 0; round < kCardDeleteRounds; ++round) {
    caldav::client::DoneResult sent;
    if (if_match) {
      sent = co_await dav.delete_with_etag(card.url, *if_match);
    } else {
      sent = co_await dav.delete_force(card.url);
    }
    if (sent) {
      co_await forget(pool, card.contact_id);
      co_return CardDeleteOutcome{Kind::deleted, std::nullopt};
    }
    if (sent.error().status != 412) co_return CardDeleteOutcome{Kind::failed, sent.error()};
    auto read = co_await dav.read_copy(card.url);
    auto texts = texts_of(card.contact_id);
    const auto unanswered = co_await caldav::unanswered_put::kept(pool, std::move(texts));
    const auto judged = caldav::push_machine::judge_after_412(read, (*row)->text, unanswered, readable_card((*row)->uid),
                                                              caldav::push_machine::TextKind::card);
    using Judged = caldav::push_machine::Judgement::Kind;
    switch (judged.kind) {
      case Judged::landed:
      case Judged::over_own:
        // What the server holds is ours: the card as the user deleted it, or an edit whose answer never came.
        logging::info(kCardDeleteTarget, "[CardDAV] 연락처 DELETE 412 — 서버본이 우리 본문: 그 ETag 로 다시 삭제 id={} etag={}",
                      card.contact_id, *judged.etag);
        if_match = judged.etag;
        continue;
      case Judged::gone:
        co_await forget(pool, card.contact_id);
        co_return CardDeleteOutcome{Kind::deleted, std::nullopt};
      case Judged::conflict:
      case Judged::overtaken:  // another client's change after ours: the delete meets it as any change
      case Judged::out_of_date: {
        auto outcome = co_await give_way(pool, account_id, card, **row, judged, std::move(read.body), sent.error());
        co_return outcome;
      }
      case Judged::undecided: break;
    }
    logging::warn(kCardDeleteTarget, "[CardDAV] 연락처 DELETE 412 뒤 서버본을 읽지 못함 — 판정 보류, 나중에 다시 id={}",
                  card.contact_id);
    co_return CardDeleteOutcome{Kind::failed, caldav::errors::no_answer(
        "error.network.request_failed: DELETE 412 Precondition Failed, and the server's copy could not be read url=" +
        card.url)};
  }
  co_return CardDeleteOutcome{Kind::failed, caldav::errors::no_answer(
      "error.network.request_failed: DELETE 412 Precondition Failed again over our own copy url=" + card.url)};
}

}  // namespace brimlet::contacts::sync
