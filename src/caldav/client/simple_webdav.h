#pragma once
// Writes and reads of single calendar, todo and contact resources under ETag preconditions: conditional PUTs
// that learn the new ETag (a 412 judged on the copy read back), HEAD, GET, DELETE,
// MOVE and PROPPATCH. Results are values: an optional ETag, or a failure carrying the answer's status, which callers
// decide on, beside its keyed text. Callers take their turn in the write-order queue first.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/client/dav_http.h"
#include "caldav/client/put_precondition.h"
#include "caldav/errors.h"
#include "caldav/push_machine.h"

namespace brimlet::caldav::client {

using errors::DavFailure;

using EtagResult = std::expected<std::optional<std::string>, DavFailure>;

using DoneResult = std::expected<void, DavFailure>;

// What one MOVE's answer says of the server. `unsupported`: the server refuses MOVE as a method (405, 501, or a
// refusal whose Allow header leaves MOVE out), and the caller moves by a copy and a delete instead. `refused`: the
// server left the resource where it was (404, 412, another 4xx). `uncertain`: a 207 (errors inside), a server error
// or no answer at all: the server may have moved the resource anyway, and only a look at both places tells.
struct MoveAnswer {
  enum class Kind { moved, unsupported, refused, uncertain };
  Kind kind = Kind::uncertain;
  int status = 0;                   // 0: no answer
  std::optional<std::string> etag;  // moved: the target's, when the server named one
  std::string error;                // the keyed text of every outcome but moved
};

struct PutUpdateOutcome {
  struct Ok {
    std::optional<std::string> etag;
  };
  struct Http {
    std::uint16_t status = 0;
    std::string error;
    bool copy_unreadable = false;  // a 412 whose server copy is another that could not be read
    std::optional<errors::ServerCopy> server_copy;  // a 412 whose server copy is another's, read whole
    bool after_own = false;  // that copy (read whole, or unreadable) was written after a send of the same text the
                             // server answered
  };
  struct Transport {
    std::string error;
    bool after_412 = false;  // the server refused the precondition, and its copy could not be read
  };
  std::variant<Ok, Http, Transport> value;
};

// The ETag of a PUT's outcome, or its refusal (with the status) or failure (status 0).
EtagResult etag_result(PutUpdateOutcome outcome);

// The content lines of a text, unfolded and in any order: a server may fold and order a resource otherwise when it
// hands it back.
std::multiset<std::string> content_lines(std::string_view text);

struct GetAnswer {
  std::optional<std::string> etag;
  int status = 0;
  std::string body;
};

// What a push of one of its own texts knows of earlier sends of it: whether the server once answered this very text
// with a success that named no version (`sent_answered`: it landed, and a later 412 over another client's copy met a
// change made since), and what notes such an answer heard now (`noted`), called before the version is read back, so
// that a kill during that read does not lose what the server said. `bases`: the server's texts the edit being sent
// was made on, by which a later 412 tells a copy carrying the edit (push_machine::judge_after_412). `refused` holds a
// refusal for good (its status) the moment it is heard, before the copy that judges it is read: killed during that
// read, the program would otherwise send the refused text again after its restart.
struct AnswerNote {
  bool sent_answered = false;
  std::function<asio::awaitable<void>()> noted;
  std::vector<std::string> bases{};
  std::function<asio::awaitable<void>(int)> refused{};
};

class SimpleWebDav {
 public:
  SimpleWebDav(std::string email, DavAuth auth, std::shared_ptr<const DavConnection> connection = http_client());

  asio::awaitable<EtagResult> put_create(std::string url, std::string body, std::string content_type) const;
  asio::awaitable<EtagResult> put_create_strict(std::string url, std::string body, std::string content_type) const;
  // A create of a resource this program named, under If-None-Match, or an update under If-Match. A 412 there is
  // judged on the copy read back (push_machine::judge_after_412): the text sent is this write, landed under a lost
  // answer; one of `unanswered` (texts of ours whose answers never came) is our own write, and the body goes over
  // it under If-Match of its ETag. Another copy keeps the 412 (a conflict), marked `copy_unreadable` when
  // `readable` refuses it, or `after_own` when `note` says the server once answered this very text with a success
  // (the copy is a change made since); a read that tells nothing is a failure without an answer (tried again later),
  // never the 412; a copy gone is a 404.
  asio::awaitable<EtagResult> put_create_own(std::string url, std::string body, std::string content_type,
                                             std::function<bool(std::string_view)> readable,
                                             std::vector<std::string> unanswered = {}, AnswerNote note = {}) const;
  asio::awaitable<PutUpdateOutcome> put_update_own_outcome(std::string url, std::string body, std::string content_type,
                                                           std::string if_match, std::vector<std::string> unanswered,
                                                           std::function<bool(std::string_view)> readable = {},
                                                           AnswerNote note = {}) const;
  asio::awaitable<EtagResult> put_update_own(std::string url, std::string body, std::string content_type,
                                             std::string if_match, std::vector<std::string> unanswered,
                                             std::function<bool(std::string_view)> readable = {},
                                             AnswerNote note = {}) const;
  asio::awaitable<PutUpdateOutcome> put_create_own_outcome(std::string url, std::string body, std::string content_type,
                                                           std::function<bool(std::string_view)> readable,
                                                           std::vector<std::string> unanswered = {},
                                                           AnswerNote note = {}) const;
  asio::awaitable<EtagResult> put_update(std::string url, std::string body, std::string content_type,
                                         std::string if_match) const;
  // The same two PUTs with a refusal's status kept as a value (412: the resource exists, or its ETag moved on), and
  // the new ETag learned as put_create_strict and put_update learn it.
  asio::awaitable<PutUpdateOutcome> put_create_strict_outcome(std::string url, std::string body,
                                                              std::string content_type) const;
  asio::awaitable<PutUpdateOutcome> put_update_outcome(std::string url, std::string body, std::string content_type,
                                                       std::string if_match, AnswerNote note = {}) const;
  asio::awaitable<PutUpdateOutcome> put_update_response_etag(std::string url, std::string body,
                                                             std::string content_type, std::string if_match) const;
  // An update is put_update_own's; a create is put_create_own's (a strict create without `readable` keeps any 412).
  asio::awaitable<EtagResult> put_with(std::string url, std::string body, std::string content_type,
                                       PutPrecondition precondition, std::function<bool(std::string_view)> readable,
                                       std::vector<std::string> unanswered, AnswerNote note = {}) const;
  // The ETag the PUT answer gave, else that of the copy read back when it is the text `sent`; never an error.
  asio::awaitable<std::optional<std::string>> etag_of_sent(std::string_view label, std::optional<std::string> etag,
                                                           std::string url, std::string sent,
                                                           std::string content_type) const;
  asio::awaitable<EtagResult> head_etag(std::string url) const;
  asio::awaitable<std::expected<GetAnswer, std::string>> get_with_etag(std::string url) const;
  // get_with_etag's GET, telling an answer whose body broke off (`answered`) from one that never came.
  struct GetFailure {
    std::string text;
    bool answered = false;
  };
  asio::awaitable<std::expected<GetAnswer, GetFailure>> get_answer(std::string url) const;
  // The server's copy as a 412's judgement reads it (push_machine::judge_after_412).
  asio::awaitable<push_machine::CopyRead> read_copy(std::string url) const;
  asio::awaitable<DoneResult> delete_force(std::string url) const;
  asio::awaitable<DoneResult> delete_with_etag(std::string url, std::string if_match) const;
  // A DELETE, under If-Match when given, that tells a resource removed from one already gone (404): a caller that
  // may have lost track of where the server keeps the item looks for it before it counts the delete as done.
  enum class Deleted { removed, gone };
  asio::awaitable<std::expected<Deleted, DavFailure>> delete_resource(std::string url,
                                                                      std::optional<std::string> if_match) const;
  // Sent once: a MOVE sent again after a server error the server acted on finds its source gone.
  asio::awaitable<MoveAnswer> move_resource(std::string source, std::string destination) const;
  // Success only when the answer confirms the property (a 207 may refuse it inside).
  asio::awaitable<DoneResult> proppatch(std::string url, std::string body) const;
  // One MKCALENDAR of a collection holding the given components; 201 is the only success.
  asio::awaitable<DoneResult> mk_calendar(std::string url, std::string name, std::string color,
                                          std::vector<std::string> components) const;

  // The request with the account's Authorization header added.
  platform::http::Request apply_auth(platform::http::Request request) const;
  static std::optional<std::string> extract_etag(const platform::http::Headers& headers);

 private:
  // The judgement of a PUT refused with 412 (`refused`; `if_match`: the version an update was sent under), carried out.
  asio::awaitable<PutUpdateOutcome> after_refused_put(std::string url, std::string body, std::string content_type,
                                                      std::vector<std::string> unanswered,
                                                      std::function<bool(std::string_view)> readable,
                                                      PutUpdateOutcome refused, std::optional<std::string> if_match,
                                                      AnswerNote note) const;
  asio::awaitable<PutUpdateOutcome> put_create_inner(std::string url, std::string body, std::string content_type,
                                                     bool self_heal, AnswerNote note = {}) const;
  // A PUT refused for good (`refused`, neither 412 nor 404): the server holds `body` all the same when an earlier
  // send of it was carried out under an answer that was a server error or never came. `sent_answered`: the server
  // once answered this very text with a success naming no version, so another copy there is a change made since it
  // landed (`after_own`, taken untold), read (`readable`) or not, and nothing there is a delete made since (held as
  // over a copy not read, `copy_unreadable`, for the pull's read of the member to settle untold).
  asio::awaitable<PutUpdateOutcome> after_put_refused_for_good(std::string url, const std::string& body,
                                                               const std::string& content_type,
                                                               const std::function<bool(std::string_view)>& readable,
                                                               const AnswerNote& note, PutUpdateOutcome refused) const;

  std::string email_;
  DavAuth auth_;
  std::shared_ptr<const DavConnection> connection_;
};

// The Authorization header of `email` and `auth` added to the request.
platform::http::Request apply_auth(platform::http::Request request, std::string_view email, const DavAuth& auth);

// One debug line of the answer's headers: a few by value (Location redacted), the rest by name only.
std::string header_digest(const platform::http::Headers& headers);

// The MKCALENDAR body: display name, colour and the supported components.
std::string build_mkcalendar_body(std::string_view name, std::string_view color,
                                  const std::vector<std::string>& components);

// The PROPPATCH body that sets one property of a collection.
std::string build_proppatch_set_body(std::string_view namespace_uri, std::string_view name, std::string_view value);

}  // namespace brimlet::caldav::client
