// One edit of a Google contact: the server copy is read, a change there since the row last saw it wins over the
// edit, and the write carries the server's etag so that a change between read and write wins too. A person
// deleted on Google meanwhile is deleted here as well, unless the row was edited again while the push was out.
#include <fmt/core.h>

#include "contacts/google_sync/push_steps.h"
#include "contacts/provider.h"
#include "logging/log.h"

namespace brimlet::contacts::google_sync {
namespace {

using nlohmann::json;

// Pushes one edited row, or hands it to the create step when it has no server name. The row's
// `updated_at` is taken first as a token and travels with the edit to every local write that
// follows, so that an edit made while requests are out can be told from the one being pushed. Each
// path ends in one of three ways: the answer is written back, the server copy replaces the row, or
// the row is removed. An error returned before that leaves the row to a later pass.
asio::awaitable<GResult<std::optional<std::string>>> read_column(db::pool::PoolHandle pool, const char* sql,
                                                                 const std::string& id) {
  auto read = [&](db::Connection& c) -> db::DbResult<std::optional<std::string>> {
    auto stmt = c.prepare(db::Cached{sql});
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(id);
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return stmt->column_optional_text(0);
  };
  auto done = co_await people_on_connection(std::move(pool), read);
  co_return done;
}

// An absent etag and one that is not a string both give nullopt, so callers need not check the
// JSON themselves.
std::optional<std::string> etag_of(const json& person) {
  if (person.is_object() && person.contains("etag") && person["etag"].is_string()) return person["etag"].get<std::string>();
  return std::nullopt;
}

// The read found no server copy: the row goes, but only while it is still the version that was pushed.
asio::awaitable<GResult<void>> server_deleted_during_update(db::pool::PoolHandle pool, const std::string& id,
                                                            const std::optional<std::string>& token) {
  // Without a token it cannot be shown that the row is still the pushed version, so it is kept,
  // and this is no error.
  if (!token) co_return GResult<void>{};
  auto gone = co_await delete_if_unchanged(pool, id, token);
  if (!gone) co_return std::unexpected(std::move(gone.error()));
  // False means the row was edited meanwhile; the user's newer edit outweighs the deletion on the
  // server.
  if (!*gone) {
    logging::debug(kPushTarget, "[GContacts] update 404 이나 비행 중 재편집 — 삭제 skip(다음 tick): id={}", id);
    co_return GResult<void>{};
  }
  logging::info(kPushTarget, "[GContacts] update 대상이 서버에서 삭제됨(404) → 서버-wins 로컬 hard delete: id={}", id);
  co_return GResult<void>{};
}

// Read, compare, write, in that order: the read supplies both the etag to compare and the one to
// send. A conflict found on either side of the write ends in the server's version, and the local
// edit is given up.
asio::awaitable<GResult<void>> push_update_read_then_write(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                                           const std::string& account_id, const std::string& id,
                                                           const std::string& url, json local,
                                                           const std::optional<std::string>& token,
                                                           PendingSearchNames& names) {
  // Used again for the second read after a refused write; it holds its own copy of the url.
  auto get = [&client, url]() { return client.get_contact(url); };
  auto server = co_await push_retry(client, "people.get", get);
  // Tested before the general error return, as a missing person is an outcome to act on and not a
  // failure.
  if (!server && server.error().kind() == GmailError::Kind::not_found) {
    auto removed = co_await server_deleted_during_update(pool, id, token);
    co_return removed;
  }
  if (!server) co_return std::unexpected(std::move(server.error()));
  auto local_etag = co_await read_column(pool, "SELECT etag FROM raw_contacts WHERE id = ?", id);
  if (!local_etag) co_return std::unexpected(std::move(local_etag.error()));
  const std::optional<std::string> server_etag = etag_of(*server);
  // A row with no local etag skips this test and goes on to the write. With local "a" and server
  // "b" the server wins, and so it does when the server copy has no etag, since a set optional
  // never equals an empty one.
  if (*local_etag && *local_etag != server_etag) {
    logging::warn(kPushTarget, "[GContacts] etag 충돌 감지(로컬={} 서버={}) — 서버-wins: id={}", **local_etag,
                  server_etag.value_or("-"), id);
    auto won = co_await force_server_wins(pool, account_id, id, std::move(*server), token);
    co_return won;
  }
  json outgoing = std::move(local);
  if (server->is_object()) {
    // The server's etag makes the write conditional on the copy just read; a change made after
    // that read is refused and handled below.
    for (const char* member : {"metadata", "etag"}) {
      if (server->contains(member)) outgoing[member] = (*server)[member];
    }
  }
  // Must come before the lambda below, which copies `outgoing`: later changes to it would not be
  // sent.
  gmail::contacts::map::merge_preserved_person_subfields(*server, outgoing);
  auto update = [&client, url, outgoing]() { return client.update_contact(url, outgoing); };
  auto answer = co_await push_retry(client, "people.updateContact", update);
  // This kind is how a refused etag shows up here. The first copy is out of date by now, so the
  // person is read again before the server's version is taken.
  if (!answer && answer.error().kind() == GmailError::Kind::gone) {
    logging::warn(kPushTarget, "[GContacts] update PATCH etag 충돌(TOCTOU) — 서버-wins 재수렴: id={}", id);
    auto again = co_await push_retry(client, "people.get(retry)", get);
    if (!again) co_return std::unexpected(std::move(again.error()));
    auto won = co_await force_server_wins(pool, account_id, id, std::move(*again), token);
    co_return won;
  }
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  // Not the person written: the row stays as edited (no etag), so the next pass reads and writes it again.
  auto written = gmail::contacts::client::check_written_person(*answer, url);
  if (!written) co_return std::unexpected(std::move(written.error()));
  // The edit is on the server by now. The token goes along because the user may have edited the
  // row again since it was read.
  auto reflected = co_await reflect_response(pool, id, std::move(*answer), token, &names);
  if (!reflected) co_return reflected;
  logging::info(kPushTarget, "[GContacts] 연락처 수정 push 완료: id={} ({})", id, url);
  co_return GResult<void>{};
}

}  // namespace

// The reads come before any request, so a local failure here sends nothing.
asio::awaitable<GResult<void>> push_upsert_one(db::pool::PoolHandle pool, const GooglePeopleClient& client,
                                               const std::string& account_id, const std::string& id,
                                               const std::optional<std::string>& url, PendingSearchNames& names) {
  // An empty url counts as null: neither names a person that could be read or updated.
  if (!url || url->empty()) {
    auto created = co_await push_create_one(pool, client, account_id, id, true);
    co_return created;
  }
  // Must be read before the contact detail. If the token is T1 and an edit at T2 falls between the
  // two reads, the detail already holds the new content while the token is still T1, so the row
  // looks changed and is at worst pushed twice. In the opposite order, an edit after the detail
  // would share the token and could be taken for pushed.
  auto token = co_await read_column(pool, "SELECT updated_at FROM raw_contacts WHERE id = ?", id);
  if (!token) co_return std::unexpected(std::move(token.error()));
  auto detail = co_await provider::get_contact_detail(pool, id);
  if (!detail) co_return std::unexpected(GmailError::local(detail.error()));
  json local = gmail::contacts::map::to_person(detail->to_field_inputs(), detail->display_name);
  auto done =
      co_await push_update_read_then_write(pool, client, account_id, id, *url, std::move(local), *token, names);
  co_return done;
}

}  // namespace brimlet::contacts::google_sync
