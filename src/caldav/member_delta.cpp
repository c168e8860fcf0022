#include "caldav/member_delta.h"

#include <map>

namespace brimlet::caldav::member_delta {
namespace {

struct HrefState {
  std::set<std::optional<std::string>> etags;
  bool dirty = false;
};

bool href_settled(const HrefState& state, const std::optional<std::string>& server_etag) {
  return server_etag && !state.dirty && state.etags.size() == 1 && *state.etags.begin() == server_etag;
}

}  // namespace

FetchPlan plan_member_fetch(const std::vector<StoredRow>& stored, const client::MemberListing& listing) {
  std::map<std::string, HrefState> by_href;
  for (const auto& row : stored) {
    if (row.href.empty()) continue;
    auto& state = by_href[row.href];
    state.etags.insert(row.etag);
    state.dirty = state.dirty || row.dirty;
  }
  std::set<std::string> fetch;
  FetchPlan plan;
  std::set<std::string> named;
  for (const auto& member : listing.members) {
    named.insert(member.href);
    if (member.removed) continue;
    const auto it = by_href.find(member.href);
    if (it != by_href.end() && href_settled(it->second, member.etag)) {
      plan.kept.insert(member.href);
    } else {
      fetch.insert(member.href);
    }
  }
  if (listing.since_token) {
    for (const auto& [href, state] : by_href) {
      if (named.contains(href)) continue;
      if (state.dirty) {
        fetch.insert(href);
      } else {
        plan.kept.insert(href);
      }
    }
  }
  plan.fetch.assign(fetch.begin(), fetch.end());
  return plan;
}

}  // namespace brimlet::caldav::member_delta
