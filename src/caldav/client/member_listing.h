#pragma once
// What a collection holds, without its data: the members' hrefs and ETags by `sync-collection` (everything, or what
// changed since a token) or by a Depth 1 PROPFIND, and the multiget that reads the data of chosen members. A pull
// compares the ETags with the stored ones and reads only what moved.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_http.h"
#include "caldav/client/multistatus.h"
#include "caldav/client/read_failure.h"

namespace brimlet::caldav::client {

struct CollectionMember {
  std::string href;
  std::optional<std::string> etag;
  bool removed = false;  // a sync report's 404: the member is gone since the token
  friend bool operator==(const CollectionMember&, const CollectionMember&) = default;
};

struct MemberListing {
  std::vector<CollectionMember> members;
  std::optional<std::string> sync_token;
  bool since_token = false;  // only the changes since the token the request carried
  bool names_collection = false;  // the answer has a response for the collection itself (as a PROPFIND's has)
  // Listed by a query, whose answer never names the collection: one that lacks most stored members may be a server
  // answering the query wrongly, not members gone, and is confirmed by the PROPFIND before anything is removed.
  bool by_query = false;
};

// The report of everything (no token) or of the changes since `token`, asking for ETags only.
std::string sync_collection_body(const std::optional<std::string>& token);
std::string member_etags_propfind_body();
// A calendar-query (`kind` "calendar") or addressbook-query ("addressbook") every member matches, asking for ETags
// only: some servers answer it from their index, many times faster than the PROPFIND of the same members.
std::string member_etags_query_body(std::string_view kind);
// `kind` is "calendar" or "addressbook".
// `data_attributes` go into the data element as written (the form asked for, " version=..." and the like).
std::string multiget_body(std::string_view kind, const std::vector<std::string>& hrefs,
                          std::string_view data_attributes = {});

// The members of a listing answer: the collection itself (`collection_href`, or any response typed as a collection)
// is left out. A document that is not well-formed, or a server that says it cut the list short (507), is an error.
std::expected<MemberListing, std::string> parse_member_listing(std::string_view document,
                                                               std::string_view collection_href);

// Whether a listing without a token may ask for one: some servers build the change history of every member the
// first time it is asked for, which a user waiting for an answer should not wait for. TokenOnly asks the sync
// report alone, for its token: a server that refuses it answers a listing without one (it keeps none).
enum class HistoryListing { Allowed, Deferred, TokenOnly };

// The changes since `token` where the server keeps tokens, else every member by `sync-collection`, else by a Depth 1
// PROPFIND; the next form is tried only when the server refused the last one (an error status), so a broken answer
// ends the listing with its error. Without a token (or after a refused one) and with the history deferred, the
// query of `kind` ("calendar" or "addressbook") comes first; the PROPFIND follows when the query is refused (any
// error status but 401), answered unreadably or cut short, and a refused PROPFIND is followed by the sync report.
// `url` is the collection's full URL, `collection_href` its path as listings name it.
asio::awaitable<std::expected<MemberListing, errors::DavFailure>> list_members(const DavConnection& connection,
                                                                       std::string_view email, const DavAuth& auth,
                                                                       std::string url, std::string collection_href,
                                                                       std::string_view kind,
                                                                       std::optional<std::string> token,
                                                                       HistoryListing history =
                                                                           HistoryListing::Allowed);

// What asking a collection for its first token came to, decided from the answer's status (and, for a 403, the
// precondition the server names in its DAV:error body), never from a text.
struct FirstToken {
  enum class Kind {
    token,      // the listing with its token
    none_kept,  // the server keeps no tokens for it: 405, 501, a 403 naming DAV:supported-report or
                // DAV:valid-sync-token, or a well-formed report without a token
    temporary,  // worth asking again later: no answer, a broken one, 5xx, 408, 425, 429
    refused,    // any other answer (a 401, a 404, a listing that cannot be read): a later pull may start again
  };
  Kind kind = Kind::refused;
  MemberListing listing;  // kind == token
  int status = 0;         // the answer's status; 0 when none came
  std::string text;       // what to log
};
// The kind of a non-2xx answer to the token request, `body` being the answer's text.
FirstToken::Kind first_token_refusal(int status, std::string_view body);
// The sync report without a token, on its own: the request that may make a server build its change history.
asio::awaitable<FirstToken> ask_first_token(const DavConnection& connection, std::string_view email,
                                            const DavAuth& auth, std::string url, std::string collection_href);

// Every member by the Depth 1 PROPFIND alone, whose answer names the collection (one that does not is an error).
asio::awaitable<std::expected<MemberListing, errors::DavFailure>> list_members_by_propfind(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url,
    std::string collection_href);

// Members are read this many at a time: a body of a few hundred kilobytes, far below every server's limit.
inline constexpr std::size_t kMultigetBatch = 250;

// The data of `hrefs` in batches of kMultigetBatch; the first refused batch is the error.
asio::awaitable<std::expected<std::vector<DavResource>, DavReadFailure>> multiget_member_reads(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url,
    std::string_view kind, std::string data_element, std::vector<std::string> hrefs,
    std::string_view data_attributes = {});
// The same with the failure as a request's (its status where the server refused).
asio::awaitable<std::expected<std::vector<DavResource>, errors::DavFailure>> multiget_members(
    const DavConnection& connection, std::string_view email, const DavAuth& auth, std::string url,
    std::string_view kind, std::string data_element, std::vector<std::string> hrefs,
    std::string_view data_attributes = {});

}  // namespace brimlet::caldav::client
