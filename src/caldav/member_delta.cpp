/*
 * Folds the stored rows into one state per resource, keyed by decoded path, and compares those
 * states with a listing keyed the same way. A state is dirty as soon as one of its rows is, and a
 * member stands as stored only when its rows agree on the ETag the server names. Nothing is shared
 * between calls: each builds its states anew.
 */
#include "caldav/member_delta.h"

#include <map>

#include "caldav/client/urls.h"

namespace brimlet::caldav::member_delta {
namespace {

struct HrefState {
  std::set<std::optional<std::string>> etags;
  bool dirty = false;
  std::set<std::string> stored_hrefs;  // as the rows hold them
};

bool href_settled(const HrefState& state, const std::optional<std::string>& server_etag) {
  // Rows of one resource under "a" and "b", or under "a" and none, make a set of two and are not
  // settled, even when the server names "a".
  return server_etag && !state.dirty && state.etags.size() == 1 && *state.etags.begin() == server_etag;
}

// One resource however it is named: a server may give its members with their origin or without, and escape
// otherwise than the href a push of ours stored ("%40" or "@"), from one report to the next.
std::string member_key(std::string_view href) { return client::decoded_path(href); }

std::map<std::string, HrefState> states_by_href(const std::vector<StoredRow>& stored) {
  std::map<std::string, HrefState> by_href;
  for (const auto& row : stored) {
    // A row without an href names no member, so it is neither fetched, kept nor counted.
    if (row.href.empty()) continue;
    auto& state = by_href[member_key(row.href)];
    state.etags.insert(row.etag);
    state.dirty = state.dirty || row.dirty;
    state.stored_hrefs.insert(row.href);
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
    const auto key = member_key(member.href);
    // Named even when removed: otherwise the pass over unnamed hrefs below would keep its rows. A
    // removed member ends in neither list.
    named.insert(key);
    if (member.removed) continue;
    const auto it = by_href.find(key);
    if (it != by_href.end() && href_settled(it->second, member.etag)) {
      plan.kept.insert(it->second.stored_hrefs.begin(), it->second.stored_hrefs.end());
    } else {
      fetch.insert(member.href);
    }
  }
  if (listing.since_token) {
    for (const auto& [key, state] : by_href) {
      if (named.contains(key)) continue;
      if (state.dirty) {
        fetch.insert(state.stored_hrefs.begin(), state.stored_hrefs.end());
      } else {
        plan.kept.insert(state.stored_hrefs.begin(), state.stored_hrefs.end());
      }
    }
  }
  plan.fetch.assign(fetch.begin(), fetch.end());
  return plan;
}

bool query_needs_confirming(const std::vector<StoredRow>& stored, const client::MemberListing& listing) {
  if (!listing.by_query || listing.since_token) return false;
  std::set<std::string> named;
  for (const auto& member : listing.members) named.insert(member_key(member.href));
  std::size_t clean = 0, missing = 0;
  for (const auto& [href, state] : states_by_href(stored)) {
    if (state.dirty) continue;
    ++clean;
    if (!named.contains(href)) ++missing;
  }
  // Of 4 clean hrefs, 2 missing ask for confirmation (4 >= 4) and 1 does not (2 < 4); with no
  // clean href, nothing is missing.
  return missing > 0 && missing * 2 >= clean;
}

bool stored_as_listed(const std::vector<StoredRow>& stored, const client::MemberListing& listing) {
  if (listing.since_token) return false;
  const auto by_href = states_by_href(stored);
  std::set<std::string> named;
  for (const auto& member : listing.members) {
    if (member.removed) continue;
    const auto it = by_href.find(member_key(member.href));
    if (it == by_href.end()) return false;
    if (!it->second.dirty && !href_settled(it->second, member.etag)) return false;
    named.insert(it->first);
  }
  // A member listed as removed was not named above, so a clean row of it fails here.
  for (const auto& [href, state] : by_href)
    if (!state.dirty && !named.contains(href)) return false;
  return true;
}

}  // namespace brimlet::caldav::member_delta
