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

std::map<std::string, HrefState> states_by_href(const std::vector<StoredRow>& stored) {
  std::map<std::string, HrefState> by_href;
  for (const auto& row : stored) {
    if (row.href.empty()) continue;
    auto& state = by_href[row.href];
    state.etags.insert(row.etag);
    state.dirty = state.dirty || row.dirty;
  }
  return by_href;
}

}  // namespace

FetchPlan plan_member_fetch(const std::vector<StoredRow>& stored, const client::MemberListing& listing) {
  const auto by_href = states_by_href(stored);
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

bool query_needs_confirming(const std::vector<StoredRow>& stored, const client::MemberListing& listing) {
  if (!listing.by_query || listing.since_token) return false;
  std::set<std::string> named;
  for (const auto& member : listing.members) named.insert(member.href);
  std::size_t clean = 0, missing = 0;
  for (const auto& [href, state] : states_by_href(stored)) {
    if (state.dirty) continue;
    ++clean;
    if (!named.contains(href)) ++missing;
  }
  return missing > 0 && missing * 2 >= clean;
}

bool stored_as_listed(const std::vector<StoredRow>& stored, const client::MemberListing& listing) {
  if (listing.since_token) return false;
  const auto by_href = states_by_href(stored);
  std::set<std::string> named;
  for (const auto& member : listing.members) {
    if (member.removed) continue;
    const auto it = by_href.find(member.href);
    if (it == by_href.end()) return false;
    if (!it->second.dirty && !href_settled(it->second, member.etag)) return false;
    named.insert(member.href);
  }
  for (const auto& [href, state] : by_href)
    if (!state.dirty && !named.contains(href)) return false;
  return true;
}

}  // namespace brimlet::caldav::member_delta
