#include "calendar/sync/shared_write_over.h"

#include <algorithm>

#include "caldav/ical/resource_split.h"
#include "caldav/push_machine.h"
#include "calendar/storage/gone_refusal.h"
#include "calendar/storage/shared_resource.h"
#include "calendar/sync/server_copy.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kWriteOverLog = "brimlet_desktop_lib::calendar::sync::shared_write_over";
const std::string kWriteOverIcs = "text/calendar; charset=utf-8";

// An edit made while the item's rows were refused as gone stands on no copy the server holds: the version it names
// can match only a copy another client put back since (a restore gives a resource back under the same ETag), and a
// resource several items shared comes back whole, with parts the rows at the address may no longer hold. Such an
// edit reads the address first: that copy, when it is a resource of several items, is judged as a 412's copy is.
// None: not such an edit, or the address holds nothing shared (the PUT then goes as it is).
asio::awaitable<std::optional<caldav::errors::ServerCopy>> restored_shared_copy(const caldav::client::SimpleWebDav& dav,
                                                                                db::pool::PoolHandle pool,
                                                                                std::string calendar_id,
                                                                                std::string uid, std::string url) {
  const bool gone = co_await storage::edited_while_gone(pool, calendar_id, uid);
  if (!gone) co_return std::nullopt;
  logging::info(kWriteOverLog, "[CalDAV] 없어진 항목의 편집 — 주소의 사본을 먼저 읽고 판정 url={}", url);
  const auto read = co_await dav.read_copy(url);
  if (read.kind != caldav::push_machine::CopyRead::Kind::whole || !read.etag ||
      caldav::ical::split_resource_by_uid(read.body).size() < 2)
    co_return std::nullopt;
  co_return caldav::errors::ServerCopy{*read.etag, read.body};
}

// The copy at `url` when its part of `uid` is the part `body` sent, while the copy as a whole is not `body`: an
// earlier send of the edit landed with its answer lost, and another client changed another item's part since. None
// when the copy cannot be read whole or its part is another.
asio::awaitable<std::optional<caldav::errors::ServerCopy>> own_part_landed(const caldav::client::SimpleWebDav& dav,
                                                                           std::string url, std::string uid,
                                                                           std::string body) {
  const auto read = co_await dav.read_copy(std::move(url));
  if (read.kind != caldav::push_machine::CopyRead::Kind::whole || !read.etag) co_return std::nullopt;
  const auto parts = caldav::ical::split_resource_by_uid(read.body);
  const auto own = parts.find(uid);
  if (own == parts.end() || !part_is_one_of(own->second, uid, {body})) co_return std::nullopt;
  co_return caldav::errors::ServerCopy{*read.etag, read.body};
}

// The copy's part of `uid`: its own part when the copy holds several items, the whole copy when it holds this item
// alone (the other items were taken out of the resource since: by another client, or by our own move of one of
// them). None when the copy holds no part of it.
std::optional<std::string> own_part_of_copy(const std::string& copy, const std::string& uid) {
  auto parts = caldav::ical::split_resource_by_uid(copy);
  const auto own = parts.find(uid);
  if (own != parts.end()) return std::move(own->second);
  if (parts.empty() && caldav::ical::holds_only_uid(copy, uid)) return copy;
  return std::nullopt;
}

}  // namespace

bool part_is_one_of(const std::string& part, const std::string& uid, const std::vector<std::string>& texts) {
  using caldav::push_machine::compared_lines;
  constexpr auto kind = caldav::push_machine::TextKind::calendar;
  const auto lines = compared_lines(part, kind);
  return std::any_of(texts.begin(), texts.end(),
                     [&](const std::string& text) { return compared_lines(caldav::ical::part_of_uid(text, uid), kind) == lines; });
}

asio::awaitable<std::optional<caldav::client::EtagResult>> delete_onto_anothers_write(
    const caldav::client::SimpleWebDav& dav, std::string url, std::string uid, caldav::errors::ServerCopy copy,
    const std::vector<std::string>& ours, std::vector<std::string> unanswered) {
  const auto parts = caldav::ical::split_resource_by_uid(copy.text);
  if (parts.empty()) co_return std::nullopt;
  const auto own = parts.find(uid);
  if (own == parts.end()) {
    logging::info(kWriteOverLog, "[CalDAV] 공유 리소스 삭제 412 — 서버본에 이 항목 없음(다른 클라이언트가 뺌): 삭제 끝 url={}", url);
    co_return caldav::client::EtagResult(std::optional<std::string>(copy.etag));
  }
  if (!part_is_one_of(own->second, uid, ours)) co_return std::nullopt;
  logging::info(kWriteOverLog, "[CalDAV] 공유 리소스 삭제 412 — 다른 항목의 변경뿐: 서버본에서 이 항목만 빼고 다시 씀 url={} etag={}", url,
                copy.etag);
  auto rest = caldav::ical::drop_uid(copy.text, uid);
  auto put = co_await dav.put_update_own(std::move(url), std::move(rest), kWriteOverIcs, copy.etag, std::move(unanswered));
  co_return std::optional<caldav::client::EtagResult>(std::move(put));
}

asio::awaitable<SharedPut> put_shared_edit(const caldav::client::SimpleWebDav& dav, db::pool::PoolHandle pool,
                                           std::string calendar_id, std::string uid, std::string url, std::string body,
                                           std::string content_type, caldav::client::PutPrecondition precondition,
                                           std::function<bool(std::string_view)> readable,
                                           std::vector<std::string> unanswered, caldav::client::AnswerNote note) {
  const bool update = caldav::client::sent_under(precondition).has_value();
  // The item's own part of the copy decides whether the copy reads: another item's part the pull cannot read is kept
  // as the server holds it, and no reason to hold this item's edit over a copy whose part of it is ours.
  std::function<bool(std::string_view)> own_part_readable;
  if (readable)
    own_part_readable = [readable = std::move(readable), uid](std::string_view text) {
      return readable(caldav::ical::part_of_uid(text, uid));
    };
  std::optional<caldav::errors::ServerCopy> restored;
  if (update) {
    auto found = co_await restored_shared_copy(dav, pool, calendar_id, uid, url);
    restored = std::move(found);
  }
  caldav::client::EtagResult written;
  if (restored) {
    written = std::unexpected(caldav::errors::DavFailure{
        .status = 412,
        .text = "error.network.request_failed: PUT not sent: the address holds a copy another client put back url=" + url,
        .server_copy = std::move(restored)});
  } else {
    auto put = co_await dav.put_with(url, body, content_type, precondition, std::move(own_part_readable), unanswered,
                                     std::move(note));
    written = std::move(put);
  }
  // Refused for good, the send may have been of a text the server holds already: the item's own part of the copy
  // decides, as after a 412. When it is the part sent, the refusal lost nothing of the edit, and the copy is a
  // change another client made after it landed, taken untold as after any text of ours that had landed.
  if (!written && update && caldav::errors::is_refused_for_good(written.error().status) &&
      written.error().status != 404 && written.error().status != 410 &&
      !written.error().server_copy && !written.error().copy_unreadable) {
    auto landed = co_await own_part_landed(dav, url, uid, body);
    if (landed) {
      logging::info(kWriteOverLog, "[CalDAV] 공유 리소스 편집 영구 거절 — 서버본의 이 항목 부분이 보낸 본문: 앞선 전송이 반영됨 "
                    "url={} etag={}", url, landed->etag);
      written.error().after_own = true;
      written.error().server_copy = std::move(*landed);
    }
    co_return SharedPut{std::move(written), std::nullopt};
  }
  if (written || !update || written.error().status != 412 || !written.error().server_copy ||
      written.error().copy_unreadable || written.error().after_own)
    co_return SharedPut{std::move(written), std::nullopt};
  // Another client wrote the resource since: only a change of this item's own part makes it a conflict.
  const auto copy = *written.error().server_copy;
  const auto theirs = own_part_of_copy(copy.text, uid);
  if (!theirs) co_return SharedPut{std::move(written), std::nullopt};
  // The copy's part of this item is the one this edit sends: an earlier send of it landed (the transport sends again
  // after a server error that may have stored it), and only another item's part changed since. The edit lost
  // nothing: the copy is taken untold, as after any text of ours that had landed, whether or not its other parts read.
  if (part_is_one_of(*theirs, uid, {body})) {
    logging::info(kWriteOverLog, "[CalDAV] 공유 리소스 편집 412 — 서버본의 이 항목 부분이 보낸 본문: 앞선 전송이 반영됨 url={} etag={}",
                  url, copy.etag);
    written.error().after_own = true;
    co_return SharedPut{std::move(written), std::nullopt};
  }
  auto bases = co_await storage::edit_base_texts(pool, calendar_id, uid);
  if (!bases) {
    logging::warn(kWriteOverLog, "[CalDAV] 편집의 바탕 본문 읽기 실패 — 412 그대로 url={} err={}", url, bases.error());
    co_return SharedPut{std::move(written), std::nullopt};
  }
  auto ours = std::move(*bases);
  ours.insert(ours.end(), unanswered.begin(), unanswered.end());
  if (!part_is_one_of(*theirs, uid, ours)) co_return SharedPut{std::move(written), std::nullopt};
  // The write carries the other items' parts as their copy holds them: so must their rows, or the next write of the
  // resource, under the version this one leaves, would carry their older texts over that copy's change. Rows that
  // cannot take them (a part the pull cannot read) keep the version they stand on, which is not the one this write
  // leaves: the next write reads their parts from the server instead.
  auto taken = co_await take_copy_for_sharers(pool, calendar_id, uid, url, copy);
  if (!taken)
    logging::warn(kWriteOverLog, "[CalDAV] 다른 항목들이 서버본을 받지 못함 — 그들의 행은 옛 버전에 남음 url={} err={}", url,
                  taken.error());
  logging::info(kWriteOverLog, "[CalDAV] 공유 리소스 편집 412 — 다른 항목의 변경뿐: 서버본에 이 항목의 편집만 얹어 다시 씀 url={} etag={}",
                url, copy.etag);
  auto merged = caldav::ical::join_resource_texts(caldav::ical::part_of_uid(body, uid), {caldav::ical::drop_uid(copy.text, uid)});
  auto put = co_await dav.put_update_own(std::move(url), std::move(merged), std::move(content_type), copy.etag,
                                         std::move(unanswered));
  std::optional<std::string> onto;
  if (put) onto = copy.etag;
  co_return SharedPut{std::move(put), std::move(onto)};
}

}  // namespace brimlet::calendar::sync
