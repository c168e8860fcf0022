#pragma once
// The fetch step a pull runs when the store already holds rows of the collection: the server's members (only the
// changes since `token` where it keeps tokens), the plan of member_delta.h, and the moved members read by multiget.
// None when the listing or the multiget failed: the pull then reads the whole collection. `Client` is the CalDAV or
// the CardDAV client (both list and multiget alike).
#include <asio/awaitable.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/member_listing.h"
#include "caldav/client/multistatus.h"
#include "caldav/member_delta.h"
#include "logging/log.h"

namespace brimlet::caldav::member_delta {

struct MemberRead {
  std::vector<client::DavResource> resources;  // the members read again
  std::set<std::string> kept;                  // hrefs whose stored rows stand
  std::optional<std::string> token;            // the server's token after this listing
  bool token_refused = false;                  // a token was offered and the server listed everything instead
};

template <typename Client>
asio::awaitable<std::optional<MemberRead>> read_moved_members(const Client& dav, std::string href,
                                                              const std::vector<StoredRow>& stored,
                                                              std::optional<std::string> token, std::string_view log_target,
                                                              std::string label) {
  const bool offered = token.has_value();
  auto listing = co_await dav.list_members(href, std::move(token));
  if (!listing) {
    logging::info(log_target, "{} 멤버 목록 실패 — 전체 REPORT: {}", label, listing.error());
    co_return std::nullopt;
  }
  if (query_needs_confirming(stored, *listing)) {
    logging::info(log_target, "{} 질의 목록이 저장된 멤버 대부분을 빠뜨림 ({} 건) — PROPFIND 로 확인", label,
                  listing->members.size());
    auto confirmed = co_await dav.list_members_by_propfind(href);
    if (!confirmed) {
      logging::info(log_target, "{} PROPFIND 확인 실패 — 전체 REPORT: {}", label, confirmed.error());
      co_return std::nullopt;
    }
    listing = std::move(confirmed);
  }
  auto plan = plan_member_fetch(stored, *listing);
  MemberRead out;
  out.token = listing->sync_token;
  out.token_refused = offered && !listing->since_token;
  if (!plan.fetch.empty()) {
    auto read = co_await dav.multiget(href, std::move(plan.fetch));
    if (!read) {
      logging::info(log_target, "{} multiget 실패 — 전체 REPORT: {}", label, read.error());
      co_return std::nullopt;
    }
    out.resources = std::move(*read);
  }
  logging::info(log_target, "{} 멤버 {} 건 (since_token={}) — 다시 읽음 {} 건, 그대로 {} 건", label,
                listing->members.size(), listing->since_token, out.resources.size(), plan.kept.size());
  out.kept = std::move(plan.kept);
  co_return out;
}

}  // namespace brimlet::caldav::member_delta
