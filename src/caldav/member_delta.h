#pragma once
// Which members of a collection a pull must read again, from the stored rows and the server's listing. A member is
// read when the store has no row for it, when one of its rows carries another ETag (or none), holds an unsent local
// change or is a tombstone (a whole read offers the server's copy to those too), and when the server names no ETag;
// the other members are kept as stored, and their rows' uids count as seen by the pull.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "caldav/client/member_listing.h"

namespace brimlet::caldav::member_delta {

struct StoredRow {
  std::string href;
  std::optional<std::string> etag;
  bool dirty = false;  // an unsent edit or a tombstone: a whole read would offer the server's copy to it
};

// Why a pull reads the whole collection instead of what changed.
enum class WholeRead {
  NothingStored,  // a first pull: a listing before it would only add to it
  ListingFailed,  // the server refused the listing or the multiget, or the stored rows could not be read
};

struct FetchPlan {
  std::vector<std::string> fetch;  // byte order
  std::set<std::string> kept;      // hrefs whose stored rows stand as they are
};

// `listing` lists every member, or (since_token) the members changed or removed since the token: a stored href it
// does not name is then unchanged.
FetchPlan plan_member_fetch(const std::vector<StoredRow>& stored, const client::MemberListing& listing);

// Whether a listing by query (which never names the collection) must be confirmed before it is acted on: it lacks at
// least half of the hrefs of clean stored rows (all of them, when it is empty). A server that answers such a query
// wrongly would otherwise have the pull take its rows as gone on the server; a few members removed stand as listed.
bool query_needs_confirming(const std::vector<StoredRow>& stored, const client::MemberListing& listing);

// Whether the stored rows hold what a whole `listing` lists: every member under its ETag, and no clean row the
// listing lacks. A row with an unsent change matches whatever the listing says, since every pull offers it the
// server's copy. Only then may the token that came with the listing stand for the store.
bool stored_as_listed(const std::vector<StoredRow>& stored, const client::MemberListing& listing);

}  // namespace brimlet::caldav::member_delta
