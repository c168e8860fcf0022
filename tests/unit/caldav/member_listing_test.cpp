// The member listings of a collection as servers answer them (a sync report, a Depth 1 PROPFIND) and the choice of
// the members a pull reads again from the stored rows: a row that carries another ETag, none, or an unsent edit is
// read; a member the server names without ETag is read; a report of changes leaves the members it does not name
// as stored.
#include <gtest/gtest.h>

#include "caldav/client/member_listing.h"
#include "caldav/member_delta.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::caldav {
namespace {

using client::CollectionMember;
using client::MemberListing;
using client::parse_member_listing;

// Here a 404 appears in two places with two meanings. On the response itself (gone.ics) the member
// is removed; inside a propstat (b.ics) just the ETag is unknown and the member still exists.
constexpr const char* kSyncAnswer =
    R"(<?xml version='1.0' encoding='utf-8'?>
<multistatus xmlns="DAV:"><sync-token>http://radicale.org/ns/sync/abc</sync-token>
<response><href>/u%40x/cal/a.ics</href><propstat><prop><getetag>"ea"</getetag></prop><status>HTTP/1.1 200 OK</status></propstat></response>
<response><href>/u%40x/cal/gone.ics</href><status>HTTP/1.1 404 Not Found</status></response>
<response><href>/u%40x/cal/b.ics</href><propstat><prop><getetag/></prop><status>HTTP/1.1 404 Not Found</status></propstat></response>
</multistatus>)";

// A PROPFIND names the collection itself (another prefix, its origin and a decoded "@") and a sub-collection.
constexpr const char* kPropfindAnswer =
    R"(<d:multistatus xmlns:d="DAV:" xmlns:c="urn:ietf:params:xml:ns:caldav">
<d:response><d:href>https://dav.example.com/u@x/cal</d:href><d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:getetag>"ctag"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/u%40x/cal/a.ics</d:href><d:propstat><d:prop><d:resourcetype/><d:getetag>"ea"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/u%40x/cal/inner/</d:href><d:propstat><d:prop><d:resourcetype><d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>
<d:response><d:href>/u%40x/cal/forbidden.ics</d:href><d:status>HTTP/1.1 403 Forbidden</d:status></d:response>
</d:multistatus>)";

TEST(MemberListing, ASyncReportGivesItsTokenTheChangedMembersAndTheRemovedOnes) {
  auto listing = parse_member_listing(kSyncAnswer, "/u%40x/cal/");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_EQ(listing->sync_token, "http://radicale.org/ns/sync/abc");
  // No response in this report has the href of the collection that was asked for.
  EXPECT_FALSE(listing->names_collection);
  // Fields are href, ETag and removed. The ETag keeps its quotes and the href keeps the server's
  // escapes, so both can be compared and sent back as they came.
  const std::vector<CollectionMember> expected{{"/u%40x/cal/a.ics", "\"ea\"", false},
                                               {"/u%40x/cal/gone.ics", std::nullopt, true},
                                               {"/u%40x/cal/b.ics", std::nullopt, false}};
  EXPECT_EQ(listing->members, expected);
}

TEST(MemberListing, APropfindLeavesOutTheCollectionSubCollectionsAndRefusedMembers) {
  auto listing = parse_member_listing(kPropfindAnswer, "/u%40x/cal/");
  ASSERT_TRUE(listing) << listing.error();
  EXPECT_TRUE(listing->names_collection);
  EXPECT_FALSE(listing->sync_token);
  // Of four responses one is left: the collection itself, inner/ with its collection resourcetype
  // and the member answered 403 drop out. The refused member is not reported as removed either,
  // since a 403 does not say it is gone.
  EXPECT_EQ(listing->members, (std::vector<CollectionMember>{{"/u%40x/cal/a.ics", "\"ea\"", false}}));
}

TEST(MemberListing, ABrokenOrCutShortListingIsAnError) {
  EXPECT_FALSE(parse_member_listing("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/c/a.ics", "/c/"));
  // RFC 6578: the server says it left members out.
  auto cut = parse_member_listing(
      R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/c/a.ics</d:href><d:propstat><d:prop><d:getetag>"1"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response><d:response><d:href>/c/</d:href><d:status>HTTP/1.1 507 Insufficient Storage</d:status></d:response><d:sync-token>t</d:sync-token></d:multistatus>)",
      "/c/");
  // The answer holds a well-formed member and a token, yet the whole listing fails: storing that
  // token would skip the members left out, as later reports start after it.
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().find("507"), std::string::npos);
}

TEST(MemberListing, RequestBodiesEscapeWhatTheyCarry) {
  // The token is the server's own text and may hold any character, so it is escaped like other
  // content.
  EXPECT_EQ(client::sync_collection_body(std::string("a<&b")),
            "<D:sync-collection xmlns:D=\"DAV:\"><D:sync-token>a&lt;&amp;b</D:sync-token><D:sync-level>1</D:sync-level>"
            "<D:prop><D:getetag/></D:prop></D:sync-collection>");
  // The one word addressbook decides the report's element, the data element and the namespace.
  // Hrefs are escaped, so x&y.vcf becomes x&amp;y.vcf.
  EXPECT_EQ(client::multiget_body("addressbook", {"/b/1.vcf", "/b/x&y.vcf"}),
            "<C:addressbook-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:carddav\"><D:prop><D:getetag/>"
            "<C:address-data/></D:prop><D:href>/b/1.vcf</D:href><D:href>/b/x&amp;y.vcf</D:href></C:addressbook-multiget>");
}

// What a collection's first-token request comes to, from the status and, for a 403, the precondition element the
// server names (in the DAV: namespace under any prefix; the same word as text or in another namespace does not count).
TEST(FirstTokenAnswer, StatusesAndPreconditionsDecide) {
  using Kind = client::FirstToken::Kind;
  // This error uses a prefix and the next one the default namespace; both must be recognised.
  const std::string valid_token = R"(<?xml version="1.0"?><D:error xmlns:D="DAV:"><D:valid-sync-token/></D:error>)";
  const std::string report = R"(<error xmlns="DAV:"><supported-report/></error>)";
  struct Case {
    int status;
    std::string body;
    Kind kind;
  };
  // The body counts for a 403 alone: the 503 whose page holds the word stays temporary, and the
  // 404 with a proper valid-sync-token error stays refused. Within a 403 the element must be in
  // the DAV: namespace and under an error root, which is why the multistatus with the same element
  // is refused.
  const std::vector<Case> cases{
      {500, "", Kind::temporary},
      {502, "", Kind::temporary},
      {503, "<html>valid-sync-token</html>", Kind::temporary},
      {408, "", Kind::temporary},
      {425, "", Kind::temporary},
      {429, "", Kind::temporary},
      {405, "", Kind::none_kept},
      {501, "", Kind::none_kept},
      {403, valid_token, Kind::none_kept},
      {403, report, Kind::none_kept},
      {403, "", Kind::refused},
      {403, "valid-sync-token", Kind::refused},
      {403, R"(<D:error xmlns:D="DAV:"><C:valid-sync-token xmlns:C="urn:x"/></D:error>)", Kind::refused},
      {403, R"(<D:error xmlns:D="DAV:"><D:need-privileges/></D:error>)", Kind::refused},
      {403, R"(<D:multistatus xmlns:D="DAV:"><D:valid-sync-token/></D:multistatus>)", Kind::refused},
      {401, "", Kind::refused},
      {404, valid_token, Kind::refused},
      {400, "", Kind::refused},
  };
  for (const auto& c : cases)
    EXPECT_EQ(client::first_token_refusal(c.status, c.body), c.kind) << c.status << " " << c.body;
}

// The request against a scripted server: a report with a token, one without, no answer at all.
TEST(FirstTokenAnswer, TheReportsAnswerAsTheServerGivesIt) {
  using Kind = client::FirstToken::Kind;
  using platform::http::Response;
  struct Case {
    std::optional<std::pair<int, std::string>> answer;  // none: the connection fails
    Kind kind;
  };
  // A 207 is not enough for a token. A whole answer without one means the server keeps none, a
  // broken one is refused, and a failed connection is temporary, just like a 503.
  const std::vector<Case> cases{
      {std::pair{207, std::string(kSyncAnswer)}, Kind::token},
      {std::pair{207, std::string(R"(<d:multistatus xmlns:d="DAV:"></d:multistatus>)")}, Kind::none_kept},
      {std::pair{207, std::string("<d:multistatus xmlns:d=\"DAV:\"><d:response>")}, Kind::refused},
      {std::pair{503, std::string()}, Kind::temporary},
      {std::nullopt, Kind::temporary},
  };
  for (const auto& c : cases) {
    auto connection = std::make_shared<client::DavConnection>();
    std::string asked;
    // Captures the case and the string below by reference, so the connection must not be used
    // after this round of the loop.
    connection->send = [&](platform::http::Request request)
        -> asio::awaitable<std::expected<Response, platform::http::TransportError>> {
      // Recorded before the answer is chosen, so the request is checked even when the connection
      // fails. It takes the value of the first header, expected to be 1; another header put in
      // front would break the comparison.
      asked = request.method + " " + request.headers.at(0).value + " " + request.body.value_or("");
      if (!c.answer) co_return std::unexpected(platform::http::TransportError{{}, "connection refused", {}});
      co_return Response::canned(c.answer->first, {}, c.answer->second);
    };
    rt::Runtime runtime(1);
    auto got = rt::block_on(runtime.executor(), client::ask_first_token(*connection, "u@x", client::BasicAuth{"pw"},
                                                                       "https://dav.example.com/u%40x/cal/",
                                                                       "/u%40x/cal/"));
    EXPECT_EQ(got.kind, c.kind) << got.text;
    // Without a token to start from, the body is the one built from nullopt, and it is the same
    // whatever the server answers.
    EXPECT_EQ(asked, "REPORT 1 " + client::sync_collection_body(std::nullopt));
    // The listing is looked at for this kind alone; for the others the kind is the whole result.
    if (got.kind == Kind::token) {
      EXPECT_EQ(got.listing.sync_token, "http://radicale.org/ns/sync/abc");
    }
  }
}

// A stored row is href, ETag and whether it holds an unsent edit. A member found in neither fetch
// nor kept is one the server no longer has. The fetch list is compared in order, the kept set is
// not.
struct MemberPlanCase {
  const char* name;
  std::vector<member_delta::StoredRow> stored;
  MemberListing listing;
  std::vector<std::string> fetch;
  std::set<std::string> kept;
};

// The braces fill MemberListing by position, so a field added or moved there changes the meaning
// of both helpers. This one lists the whole collection: a stored row it does not name is gone.
MemberListing listing_of_every(std::vector<CollectionMember> members) { return {std::move(members), std::nullopt, false, true}; }
// A report of changes: a stored row it does not name is unchanged, and a removed member has to be
// named as such.
MemberListing listing_since(std::vector<CollectionMember> members) { return {std::move(members), "t", true, false}; }

TEST(MemberDelta, WhatAPullReadsAgain) {
  // In the first case /a has ETag 1 on both sides and is kept, /b went from 1 to 2 and /new has no
  // row, so both are fetched, while /gone is in neither list. In the change report /a stays
  // unnamed and is kept, /b is fetched again, and /c is dropped because it is marked removed.
  const std::vector<MemberPlanCase> cases{
      {"same ETag kept, other ETag and new member read, unlisted one neither",
       {{"/a", "1", false}, {"/b", "1", false}, {"/gone", "1", false}},
       listing_of_every({{"/a", "1"}, {"/b", "2"}, {"/new", "1"}}),
       {"/b", "/new"},
       {"/a"}},
      {"a member without ETag and a row without ETag are read",
       {{"/a", std::nullopt, false}, {"/b", "1", false}},
       listing_of_every({{"/a", "1"}, {"/b", std::nullopt}}),
       {"/a", "/b"},
       {}},
      {"an unsent edit is offered the server's copy, like a full read does",
       {{"/a", "1", true}},
       listing_of_every({{"/a", "1"}}),
       {"/a"},
       {}},
      {"one resource's rows disagreeing on the ETag (a series written in part) are read",
       {{"/s", "1", false}, {"/s", "2", false}},
       listing_of_every({{"/s", "2"}}),
       {"/s"},
       {}},
      {"a change report keeps what it does not name and drops what it removes",
       {{"/a", "1", false}, {"/b", "1", false}, {"/c", "1", false}},
       listing_since({{"/b", "2"}, {"/c", std::nullopt, true}}),
       {"/b"},
       {"/a"}},
      {"a change report that names our own write with its ETag reads nothing",
       {{"/a", "2", false}},
       listing_since({{"/a", "2"}}),
       {},
       {"/a"}},
      {"a change report reads an unnamed member holding an unsent edit",
       {{"/a", "1", true}, {"/b", "1", false}},
       listing_since({}),
       {"/a"},
       {"/b"}},
      {"rows without href take no part",
       {{"", "1", false}},
       listing_since({}),
       {},
       {}},
      {"a member named with its origin or other escapes is the stored row: kept as the row names it",
       {{"/cal/ann@x.ics", "1", false}, {"/cal/b%20c.ics", "1", false}, {"/cal/d.ics", "1", false}},
       listing_of_every({{"https://dav.example.com/cal/ann%40x.ics", "1"}, {"/cal/b c.ics", "1"},
                         {"https://dav.example.com/cal/d.ics", "2"}}),
       {"https://dav.example.com/cal/d.ics"},
       {"/cal/ann@x.ics", "/cal/b%20c.ics"}},
  };
  for (const auto& c : cases) {
    const auto plan = member_delta::plan_member_fetch(c.stored, c.listing);
    EXPECT_EQ(plan.fetch, c.fetch) << c.name;
    EXPECT_EQ(plan.kept, c.kept) << c.name;
  }
}

// A token taken beside the pulls stands for the store only when the store holds what the listing that brought it
// lists: otherwise the changes between the store and the token would never be read.
TEST(MemberDelta, WhenAListingsTokenMayStandForTheStore) {
  struct Case {
    const char* name;
    std::vector<member_delta::StoredRow> stored;
    MemberListing listing;
    bool as_listed;
  };
  // The check works in both directions: every listed member needs rows with its ETag, and every
  // clean row needs a listed member. So a changed /a, an extra /b in the listing and a leftover
  // /gone in the store each give false. A missing ETag on either side proves nothing and gives
  // false too, as do two rows of /s with ETags 1 and 2.
  const std::vector<Case> cases{
      {"every member under its ETag, a resource of several rows too",
       {{"/a", "1", false}, {"/s", "2", false}, {"/s", "2", false}},
       listing_of_every({{"/a", "1"}, {"/s", "2"}}),
       true},
      {"an empty collection stored empty", {}, listing_of_every({}), true},
      {"a member changed since the pull", {{"/a", "1", false}}, listing_of_every({{"/a", "2"}}), false},
      {"a member the store lacks (one it could not read)", {{"/a", "1", false}},
       listing_of_every({{"/a", "1"}, {"/b", "1"}}), false},
      {"a clean row the server no longer lists", {{"/a", "1", false}, {"/gone", "1", false}},
       listing_of_every({{"/a", "1"}}), false},
      {"a row written in part, its ETag forgotten", {{"/a", std::nullopt, false}}, listing_of_every({{"/a", "1"}}),
       false},
      {"a member listed without ETag", {{"/a", "1", false}}, listing_of_every({{"/a", std::nullopt}}), false},
      {"rows of one resource that disagree", {{"/s", "1", false}, {"/s", "2", false}}, listing_of_every({{"/s", "2"}}),
       false},
      {"unsent changes match whatever is listed: every pull offers them the server's copy",
       {{"/a", "1", true}, {"/local", "1", true}, {"/b", "1", false}},
       listing_of_every({{"/a", "7"}, {"/b", "1"}}),
       true},
      {"a listing of changes only", {{"/a", "1", false}}, listing_since({{"/a", "1"}}), false},
      {"members the listing names with their origin and escaped, rows our pushes stored as paths",
       {{"/cal/ann@x.ics", "1", false}, {"/cal/b.ics", "2", false}},
       listing_of_every({{"https://dav.example.com/cal/ann%40x.ics", "1"}, {"https://dav.example.com/cal/b.ics", "2"}}),
       true},
  };
  // Rows with unsent changes are left out of the comparison: /a passes with 1 against 7, and
  // /local passes without being listed. A listing of changes gives false even when what it names
  // agrees, since it says nothing about the other rows.
  for (const auto& c : cases) EXPECT_EQ(member_delta::stored_as_listed(c.stored, c.listing), c.as_listed) << c.name;
}

// A query's answer never names the collection: when it lacks most of the clean rows stored, the store is not to lose
// them on its word, and the PROPFIND is asked first. A few members gone, or rows only unsent changes hold, stand.
TEST(MemberDelta, WhenAQueryListingIsConfirmedFirst) {
  struct Case {
    const char* name;
    std::vector<member_delta::StoredRow> stored;
    std::vector<CollectionMember> members;
    bool by_query;
    bool confirmed;
  };
  // Four clean rows make the shares easy to read: one missing is a quarter and is believed, two
  // missing are half and already call for the PROPFIND.
  const std::vector<member_delta::StoredRow> four{
      {"/a", "1", false}, {"/b", "1", false}, {"/c", "1", false}, {"/d", "1", false}};
  // What counts is whether a clean row's href is listed, not its ETag: /b under ETag 2 is still
  // present, and the new /e changes nothing. With /a and /b unsent, /c is the one clean row, it is
  // listed, and nothing is missing.
  const std::vector<Case> cases{
      {"an empty answer while clean rows are stored", four, {}, true, true},
      {"half of the clean rows missing", four, {{"/a", "1"}, {"/b", "1"}}, true, true},
      {"one member gone of four", four, {{"/a", "1"}, {"/b", "2"}, {"/c", "1"}}, true, false},
      {"every member listed, changed ones too", four, {{"/a", "2"}, {"/b", "1"}, {"/c", "1"}, {"/d", "1"}, {"/e", "1"}},
       true, false},
      {"an empty collection stored empty", {}, {}, true, false},
      {"only rows holding unsent changes missing", {{"/a", "1", true}, {"/b", "1", true}, {"/c", "1", false}},
       {{"/c", "1"}}, true, false},
      {"a PROPFIND's empty answer, which names the collection", four, {}, false, false},
  };
  for (const auto& c : cases) {
    MemberListing listing = listing_of_every(c.members);
    // Overrides what the helper set, because a query's answer does not name the collection and a
    // PROPFIND's does. That makes the last case differ from the first in the kind of listing
    // alone: the same four rows and no members, yet no confirmation.
    listing.names_collection = !c.by_query;
    listing.by_query = c.by_query;
    EXPECT_EQ(member_delta::query_needs_confirming(c.stored, listing), c.confirmed) << c.name;
  }
}

}  // namespace
}  // namespace brimlet::caldav
