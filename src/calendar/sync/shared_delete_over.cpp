/*
 * Settles a delete refused with 412 by comparing the server copy's part for one UID with the texts
 * known to be ours. The copy is cut by UID first, and that one part decides whether the refusal
 * stands, the item is already gone, or the remainder is written back.
 */
#include "calendar/sync/shared_delete_over.h"

#include <algorithm>

#include "caldav/ical/resource_split.h"
#include "caldav/push_machine.h"
#include "logging/log.h"

namespace brimlet::calendar::sync {
namespace {

constexpr std::string_view kDeleteOverLog = "brimlet_desktop_lib::calendar::sync::shared_delete_over";
const std::string kDeleteOverIcs = "text/calendar; charset=utf-8";

// Whether `part` (the copy's part of `uid`) is one of `texts`, each read as its part of `uid` (a text of one UID, or
// a row stored before resources were cut, is compared whole).
bool part_is_one_of(const std::string& part, const std::string& uid, const std::vector<std::string>& texts) {
  using caldav::push_machine::compared_lines;
  constexpr auto kind = caldav::push_machine::TextKind::calendar;
  const auto lines = compared_lines(part, kind);
  return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
    const auto parts = caldav::ical::split_resource_by_uid(text);
    const auto own = parts.find(uid);
    // With stored text holding A and B and `uid` A, only A's part is compared, so a stale B cannot
    // cause a mismatch.
    return compared_lines(own == parts.end() ? text : own->second, kind) == lines;
  });
}

}  // namespace

asio::awaitable<std::optional<caldav::client::EtagResult>> delete_onto_anothers_write(
    const caldav::client::SimpleWebDav& dav, std::string url, std::string uid, caldav::errors::ServerCopy copy,
    const std::vector<std::string>& ours, std::vector<std::string> unanswered) {
  const auto parts = caldav::ical::split_resource_by_uid(copy.text);
  // This must come before the lookup: a copy that yields no parts would otherwise pass for one
  // lacking the UID, and the delete would count as done.
  if (parts.empty()) co_return std::nullopt;
  const auto own = parts.find(uid);
  if (own == parts.end()) {
    logging::info(kDeleteOverLog, "[CalDAV] 공유 리소스 삭제 412 — 서버본에 이 항목 없음(다른 클라이언트가 뺌): 삭제 끝 url={}", url);
    co_return caldav::client::EtagResult(std::optional<std::string>(copy.etag));
  }
  if (!part_is_one_of(own->second, uid, ours)) co_return std::nullopt;
  logging::info(kDeleteOverLog, "[CalDAV] 공유 리소스 삭제 412 — 다른 항목의 변경뿐: 서버본에서 이 항목만 빼고 다시 씀 url={} etag={}", url,
                copy.etag);
  auto rest = caldav::ical::drop_uid(copy.text, uid);
  // `rest` was cut from this very copy, so its ETag must go along, or a later write could be
  // overwritten.
  auto put = co_await dav.put_update_own(std::move(url), std::move(rest), kDeleteOverIcs, copy.etag, std::move(unanswered));
  co_return std::optional<caldav::client::EtagResult>(std::move(put));
}

}  // namespace brimlet::calendar::sync
