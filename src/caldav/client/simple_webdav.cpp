/*
 * Sends the single-resource requests of a DAV client and turns each answer into a value the caller
 * can decide on. Every request but MOVE goes through `retry_with_backoff`, which is given a
 * function that builds the request anew. The PUTs are layered: a plain conditional send, then the
 * recovery of an ETag the answer did not name, then, in the `own` variants, a read of the server's
 * copy after a 412 or a refusal for good, to tell a text of ours from another client's. Their
 * result travels as a `PutUpdateOutcome`, which `etag_result` flattens for callers that want only
 * an ETag or a failure.
 */
#include "caldav/client/simple_webdav.h"

#include <set>

#include <fmt/format.h>

#include "ascii/ascii.h"
#include "caldav/client/log_target.h"
#include "caldav/client/propstat.h"
#include "caldav/client/request_frame.h"
#include "caldav/client/urls.h"
#include "caldav/collection_writes.h"
#include "caldav/errors.h"
#include "caldav/push_machine.h"
#include "logging/log.h"
#include "logging/redact.h"
#include "platform/http/headers.h"

namespace brimlet::caldav::client {
namespace {

using platform::http::Headers;
using platform::http::Request;
using platform::http::Response;

// Also the verdict the self-healing create starts from: it stands if the copy found turns out to
// be another client's.
constexpr std::string_view kPutStrict412 = "error.network.request_failed: PUT 412 Precondition Failed (resource already exists)";

bool is_success(int status) { return status >= 200 && status <= 299; }

// The first `count` characters of UTF-8 text (a cut sequence at the end is left out).
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < text.size() && n < count; ++n) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length of the sequence: for 0xEA, `lead >> 4` is 0xE, so 3 bytes.
    // The count is thus of characters, and 500 Hangul syllables keep 1500 bytes. A stray
    // continuation byte or an invalid lead byte counts as one character of one byte, so the loop
    // moves on over broken text too.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
    if (i + len > text.size()) break;
    i += len;
  }
  return std::string(text.substr(0, i));
}

std::string debug_quoted(std::string_view text) {
  // A value with other bytes is replaced whole, so what a server sent in a header cannot bring raw
  // bytes into a log line. In the rest, quotes and backslashes get a backslash: the ETag "v1",
  // quotes included, is logged as "\"v1\"".
  if (!platform::http::is_visible_ascii(text)) text = "<non-utf8>";
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

// Asked before the status lines of the PUTs, so that the header digest is not put together when no
// one would log it.
bool debug_on() { return logging::enabled(logging::Level::debug, kLogTarget); }

// The error text of a PUT refused with a status other than 2xx and 412.
asio::awaitable<std::string> refused_put_detail(Response& answer, std::string_view url) {
  auto sample = co_await answer.read_sample(kErrorBodyKeep);
  // A body that cannot be read does not hide the refusal: the status is still told, with the
  // read's error in the place of the body.
  std::string body = sample ? first_chars(sample->kept, 500) : "<body read failed: " + sample.error().text + ">";
  co_return fmt::format("error.network.request_failed: PUT HTTP {} url={} body={}", errors::status_text(answer.status()),
                        url, body);
}

Request make_request(std::string method, std::string url, Headers headers = {},
                     std::optional<std::string> body = std::nullopt) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  return request;
}

// A server without MOVE says so by the status, or by an Allow header that leaves it out of a refusal.
bool move_refused(int status, std::optional<std::string_view> allow) {
  // These two statuses suffice alone; any other needs an Allow header to count. 404 and 412 are
  // left out because they speak of the source and the target, not of the method. A 403 with
  // `Allow: GET, PUT` gives true, with `Allow: GET, move` false, since case is ignored, and
  // without the header false. A header that is there but empty names no MOVE and gives true.
  if (status == 405 || status == 501) return true;
  if (status < 400 || status == 404 || status == 412 || !allow) return false;
  std::string_view methods = *allow;
  while (!methods.empty()) {
    const std::size_t comma = methods.find(',');
    if (ascii::ieq(ascii::trim(methods.substr(0, comma)), "MOVE")) return false;
    methods = comma == std::string_view::npos ? std::string_view() : methods.substr(comma + 1);
  }
  return true;
}

}  // namespace

// Appends without looking for an Authorization header already there, so it has to be applied once
// to each request built.
Request apply_auth(Request request, std::string_view email, const DavAuth& auth) {
  request.headers.push_back({"Authorization", authorization_header(email, auth)});
  return request;
}

std::optional<std::string> SimpleWebDav::extract_etag(const Headers& headers) {
  const auto value = platform::http::find_header(headers, "ETag");
  // An ETag that is not visible ASCII counts as absent, which sends a successful PUT on to read
  // its copy back. A good one is kept with its quotes, as it goes out again unchanged in an
  // If-Match.
  if (!value || !platform::http::is_visible_ascii(*value)) return std::nullopt;
  return std::string(*value);
}

// Works by a list of what may be shown: each header appears by name, but its value only if it is
// named here, and a Location only with its URL redacted. A header nobody thought of, such as a
// cookie, ends up as `set-cookie=<omitted>`, so a new name has to be added here before its value
// is logged.
std::string header_digest(const Headers& headers) {
  std::string out;
  for (const auto& header : headers) {
    const std::string name = ascii::lower(header.name);
    if (!out.empty()) out += ", ";
    if (name == "location") {
      out += name + "=" + debug_quoted(logging::redact::redact_url(header.value));
    } else if (name == "etag" || name == "retry-after" || name == "content-type" || name == "dav" ||
               name == "content-length") {
      out += name + "=" + debug_quoted(header.value);
    } else {
      out += name + "=<omitted>";
    }
  }
  return out;
}

std::string build_mkcalendar_body(std::string_view name, std::string_view color,
                                  const std::vector<std::string>& components) {
  std::string set;
  // The component stands inside an attribute and is escaped for that, while the name and the
  // colour below stand as element text. An empty list leaves the component set element empty.
  for (const auto& component : components) set += "<C:comp name=\"" + escape_xml_attr(component) + "\"/>";
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\" "
      "xmlns:I=\"http://apple.com/ns/ical/\">\n"
      "  <D:set>\n"
      "    <D:prop>\n"
      "      <D:displayname>{}</D:displayname>\n"
      "      <I:calendar-color>{}</I:calendar-color>\n"
      "      <C:supported-calendar-component-set>{}</C:supported-calendar-component-set>\n"
      "    </D:prop>\n"
      "  </D:set>\n"
      "</C:mkcalendar>\n",
      escape_xml_text(name), escape_xml_text(color), set);
}

std::string build_proppatch_set_body(std::string_view namespace_uri, std::string_view name, std::string_view value) {
  const auto ns = escape_xml_attr(namespace_uri);
  // The name becomes the element's own name, under a prefix bound to the given namespace. Escaping
  // cannot make a name with a space in it valid XML, so the caller has to pass a proper local
  // name.
  const auto prop = escape_xml_attr(name);
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<D:propertyupdate xmlns:D=\"DAV:\" xmlns:X=\"{}\">\n"
      "  <D:set>\n"
      "    <D:prop>\n"
      "      <X:{}>{}</X:{}>\n"
      "    </D:prop>\n"
      "  </D:set>\n"
      "</D:propertyupdate>\n",
      ns, prop, escape_xml_text(value), prop);
}

// The member coroutines work through `this`, so the object has to outlive each awaitable it hands
// out until that has ended.
SimpleWebDav::SimpleWebDav(std::string email, DavAuth auth, std::shared_ptr<const DavConnection> connection)
    : email_(std::move(email)), auth_(std::move(auth)), connection_(std::move(connection)) {}

Request SimpleWebDav::apply_auth(Request request) const {
  return client::apply_auth(std::move(request), email_, auth_);
}

EtagResult etag_result(PutUpdateOutcome outcome) {
  // An Ok without an ETag stays a success: the text landed, and only its version is unknown.
  if (auto* ok = std::get_if<PutUpdateOutcome::Ok>(&outcome.value)) return std::move(ok->etag);
  if (auto* http = std::get_if<PutUpdateOutcome::Http>(&outcome.value)) {
    DavFailure failure{http->status, std::move(http->error), false, http->copy_unreadable, std::move(http->server_copy)};
    failure.after_own = http->after_own;
    return std::unexpected(std::move(failure));
  }
  // What is neither Ok nor Http has to be Transport; with a further alternative, `std::get` would
  // throw here. `after_412` is carried over so that the caller can tell a PUT that had no answer
  // from one that was refused over a copy nobody could read.
  auto& transport = std::get<PutUpdateOutcome::Transport>(outcome.value);
  auto failure = errors::no_answer(std::move(transport.error));
  failure.copy_unread = transport.after_412;
  return std::unexpected(std::move(failure));
}

// The self-healing form: after a 412 the copy at the address is read, and if it is this very text
// the create counts as done and yields that copy's ETag.
asio::awaitable<EtagResult> SimpleWebDav::put_create(std::string url, std::string body,
                                                     std::string content_type) const {
  auto outcome = co_await put_create_inner(std::move(url), std::move(body), std::move(content_type), true);
  co_return etag_result(std::move(outcome));
}

// The strict form: a 412 goes back to the caller at once, without a look at what stands at the
// address.
asio::awaitable<EtagResult> SimpleWebDav::put_create_strict(std::string url, std::string body,
                                                            std::string content_type) const {
  auto outcome = co_await put_create_inner(std::move(url), std::move(body), std::move(content_type), false);
  co_return etag_result(std::move(outcome));
}

// Not a coroutine itself: it hands on the inner one's awaitable, whose by-value parameters own the
// strings, so nothing here has to stay alive.
asio::awaitable<PutUpdateOutcome> SimpleWebDav::put_create_strict_outcome(std::string url, std::string body,
                                                                         std::string content_type) const {
  return put_create_inner(std::move(url), std::move(body), std::move(content_type), false);
}

asio::awaitable<PutUpdateOutcome> SimpleWebDav::put_create_inner(std::string url, std::string body,
                                                                 std::string content_type, bool self_heal,
                                                                 AnswerNote note) const {
  const auto exists = [] { return PutUpdateOutcome{PutUpdateOutcome::Http{412, std::string(kPutStrict412)}}; };
  logging::debug(kLogTarget, "[DAV put_create] url={} content_type={} body_len={}", url, content_type, body.size());
  logging::trace(kLogTarget, "[DAV put_create] body=\n{}", body);
  // Copies the URL and the body on each call, since a request is used up by its send; neither may
  // be moved away before the sender is done. The sender also builds requests just to look at the
  // method and the headers, so one attempt means three calls, and the function must have no side
  // effects.
  auto build = [&] {
    // `If-None-Match: *` makes the server refuse with 412 when anything stands at the address. The
    // retrying sender knows a create by this same header and does not repeat it after a 5xx that
    // may have stored it.
    return apply_auth(make_request("PUT", url, {{"Content-Type", content_type}, {"If-None-Match", "*"}}, body));
  };
  auto answer = co_await retry_with_backoff(*connection_, build);
  if (!answer) co_return PutUpdateOutcome{PutUpdateOutcome::Transport{std::move(answer.error())}};
  const auto etag = extract_etag(answer->headers());
  const int status = answer->status();
  if (debug_on()) {
    logging::debug(kLogTarget, "[DAV put_create] status={} etag={} url={} headers=[{}]", errors::status_text(status),
                   debug_optional(etag), url, header_digest(answer->headers()));
  }
  // `put_create_own_outcome` relies on this exit too: it asks without self-healing and judges the
  // copy itself, with the unanswered texts and the reader that are not known here.
  if (status == 412 && !self_heal) {
    logging::warn(kLogTarget,
                  "[DAV put_create_strict] 412 Precondition Failed (리소스 이미 존재) — self-heal 생략, 호출부의 서버 "
                  "우선 정책에 위임 url={}",
                  url);
    co_return exists();
  }
  if (status == 412) {
    // The copy there may be this very text, landed under an answer that never came; anything else is not ours to
    // overwrite.
    logging::warn(kLogTarget, "[DAV put_create] 412 Precondition Failed (리소스 이미 존재) → 서버본 읽어 판정 url={}", url);
    answer = std::unexpected(std::string());  // the connection goes back before the read
    AnswerNote no_note;
    // No earlier texts, no reader and an empty note go in, so the copy is judged against this body
    // alone. The missing If-Match marks a create: a copy that is gone by the time of the read ends
    // as a try for later, not as a 404.
    auto judged = co_await after_refused_put(url, std::move(body), std::move(content_type), {}, {}, exists(),
                                           std::nullopt, std::move(no_note));
    co_return judged;
  }
  if (is_success(status)) {
    // The server took the text but named no version. The note is given before the read-back, so
    // that it stands even if that read fails or is never finished.
    const bool unnamed = !etag && note.noted;
    if (unnamed) co_await note.noted();
    auto learned = co_await etag_of_sent("[DAV put_create]", etag, url, body, content_type);
    co_return PutUpdateOutcome{PutUpdateOutcome::Ok{std::move(learned)}};
  }
  auto detail = co_await refused_put_detail(*answer, url);
  co_return PutUpdateOutcome{PutUpdateOutcome::Http{static_cast<std::uint16_t>(status), std::move(detail)}};
}

asio::awaitable<EtagResult> SimpleWebDav::put_create_own(std::string url, std::string body, std::string content_type,
                                                         std::function<bool(std::string_view)> readable,
                                                         std::vector<std::string> unanswered, AnswerNote note) const {
  auto outcome = co_await put_create_own_outcome(std::move(url), std::move(body), std::move(content_type),
                                                 std::move(readable), std::move(unanswered), std::move(note));
  co_return etag_result(std::move(outcome));
}

// Yields the unfolded lines as a multiset: two texts with the same lines in another order compare
// equal, while a line that stands twice in one and once in the other still makes a difference.
std::multiset<std::string> content_lines(std::string_view text) {
  std::string unfolded;
  unfolded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Every CR is dropped, so CRLF and LF texts give the same lines.
    if (text[i] == '\r') continue;
    // A line break followed by a space or a tab is a fold: the break and that one character go,
    // and the line continues. "SUMMARY:ab", CRLF, space, "cd" becomes "SUMMARY:abcd"; a second
    // space would belong to the value and stay.
    if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
      ++i;
      continue;
    }
    unfolded += text[i];
  }
  std::multiset<std::string> lines;
  std::size_t at = 0;
  while (at < unfolded.size()) {
    const auto end = unfolded.find('\n', at);
    // The last line counts even without a line break at its end; blank lines are left out.
    const auto line = unfolded.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (!line.empty()) lines.insert(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}
namespace {

// A server may set properties of a card it stores; they do not make the copy another client's.
push_machine::TextKind text_kind_of(std::string_view content_type) {
  // Tested by prefix, so parameters do not matter: `text/vcard; charset=utf-8` is a card. Whatever
  // does not begin like this is taken as calendar text.
  return content_type.starts_with("text/vcard") ? push_machine::TextKind::card : push_machine::TextKind::calendar;
}

// False for an Ok and for a PUT without an answer. 404 is ruled out here, while 412 is left to
// `is_refused_for_good`: both callers test for 412 only after this has said no.
bool refused_for_good_not_412_or_404(const PutUpdateOutcome& outcome) {
  const auto* refused = std::get_if<PutUpdateOutcome::Http>(&outcome.value);
  return refused != nullptr && refused->status != 404 && errors::is_refused_for_good(refused->status);
}

}  // namespace

// How often a copy of ours found after a 412 is written over before the push waits for a later try: each round
// means another writer moved the copy on between our read and our write.
constexpr int kOverOwnRounds = 3;

// How often the copy is read after a refusal for good while each read breaks off before its end.
constexpr int kRefusalReads = 3;

// Boils a GET down to what the judging needs: `missing` for a 404, `whole` for a 2xx, and `failed`
// for the rest. `whole` does not promise an ETag, so a caller that needs one has to check.
asio::awaitable<push_machine::CopyRead> SimpleWebDav::read_copy(std::string url) const {
  using Kind = push_machine::CopyRead::Kind;
  auto current = co_await get_answer(url);
  // `answered` is set when an answer came but its body broke off; that is the failure
  // `after_put_refused_for_good` reads again for.
  if (!current) co_return push_machine::CopyRead{Kind::failed, std::nullopt, {}, current.error().answered};
  if (current->status == 404) co_return push_machine::CopyRead{Kind::missing, std::nullopt, {}};
  if (!is_success(current->status))
    co_return push_machine::CopyRead{Kind::failed, std::nullopt, {}, false,
                                     errors::is_refused_for_good(current->status)};
  co_return push_machine::CopyRead{Kind::whole, std::move(current->etag), std::move(current->body)};
}

// Settles a 412 by reading what stands at the address and having `judge_after_412` say whose it
// is. A text of ours ends as success or is written over, another client's copy goes back with the
// refusal, and a copy that tells nothing ends as a failure to be tried later. `refused` is the
// answer to the first PUT and remains the verdict for a conflict, whatever later rounds met.
asio::awaitable<PutUpdateOutcome> SimpleWebDav::after_refused_put(std::string url, std::string body,
                                                                  std::string content_type,
                                                                  std::vector<std::string> unanswered,
                                                                  std::function<bool(std::string_view)> readable,
                                                                  PutUpdateOutcome refused,
                                                                  std::optional<std::string> if_match,
                                                                  AnswerNote note) const {
  const bool update = if_match.has_value();
  using Kind = push_machine::Judgement::Kind;
  // A create that found something, then nothing, read the server all the same: only a read that told nothing leaves
  // the copy unknown.
  bool found_gone = false;
  // A further round comes only after one of the PUTs below met a new 412, so each round judges a
  // freshly read copy. If the copy is ours but moves on every time, that makes 3 reads and 3 PUTs,
  // and then the answer at the end with `after_412` true.
  for (int round = 0; round < kOverOwnRounds; ++round) {
    auto read = co_await read_copy(url);
    const auto judged =
        push_machine::judge_after_412(read, body, unanswered, readable, text_kind_of(content_type),
                                      note.sent_answered, note.bases);
    switch (judged.kind) {
      // With this verdict, as with `over_own`, `conflict` and `overtaken`, the judge has to give
      // an ETag: it is dereferenced without a test.
      case Kind::landed:
        logging::info(kLogTarget, "[DAV put_own] 412 — 서버본이 보낸 본문과 같음: 끊긴 앞선 push 가 반영됨 url={} etag={}", url,
                      *judged.etag);
        co_return PutUpdateOutcome{PutUpdateOutcome::Ok{judged.etag}};
      case Kind::over_own: {
        logging::info(kLogTarget, "[DAV put_own] 412 — 서버본이 답을 못 받은 앞선 push 의 본문: If-Match 로 갱신 url={} etag={}",
                      url, *judged.etag);
        // Sent under the version just read: a writer that slips in between the read and this PUT
        // causes another 412, and the next round reads again rather than writing over it. The
        // plain update is used, not the `own` one, which would come back into this function. The
        // arguments are copied because another round may need them.
        auto updated = co_await put_update_outcome(url, body, content_type, *judged.etag, note);
        const auto* again = std::get_if<PutUpdateOutcome::Http>(&updated.value);
        // Whatever is not a 412 is final here, another refusal or a missing answer included, and
        // goes back as it came.
        if (again == nullptr || again->status != 412) co_return updated;
        continue;
      }
      case Kind::conflict:
      case Kind::overtaken: {
        // The copy stands at the very version the PUT named: what refused it (the resource away for a moment and
        // back, a change since undone) holds no more, and the edit goes out again under it, as it would had it been
        // sent now. A server refusing that version for good keeps the 412 after the last round.
        if (judged.kind == Kind::conflict && if_match && judged.etag == *if_match && round + 1 < kOverOwnRounds) {
          logging::info(kLogTarget, "[DAV put_own] 412 — 서버본이 보낸 If-Match 판 그대로: 다시 보냄 url={} etag={}", url,
                        *if_match);
          // Possible in rounds 0 and 1 only: in round 2 the same verdict passes the condition by
          // and is reported as a conflict, with the copy attached.
          auto again = co_await put_update_outcome(url, body, content_type, *if_match, note);
          const auto* refused_again = std::get_if<PutUpdateOutcome::Http>(&again.value);
          if (refused_again == nullptr || refused_again->status != 412) co_return again;
          continue;
        }
        const bool after_own = judged.kind == Kind::overtaken;
        if (after_own)
          logging::info(kLogTarget, "[DAV put_own] 412 — 앞서 반영된 우리 본문 뒤에 쓴 다른 클라이언트의 서버본 url={}", url);
        else
          logging::warn(kLogTarget, "[DAV put_own] 412 — 다른 클라이언트의 서버본(읽힘): 충돌 url={}", url);
        // The copy read goes with the verdict: the rows take it in the same write that drops the edit.
        auto* http = std::get_if<PutUpdateOutcome::Http>(&refused.value);
        if (http != nullptr) {
          // The body can be moved out of `read` because the function returns right after; no later
          // round looks at it.
          http->server_copy = errors::ServerCopy{*judged.etag, std::move(read.body)};
          http->after_own = after_own;
        }
        co_return refused;
      }
      case Kind::out_of_date:
      case Kind::overtaken_unread: {
        if (judged.kind == Kind::overtaken_unread)
          logging::info(kLogTarget, "[DAV put_own] 412 — 앞서 반영된 우리 본문 뒤에 쓴 읽을 수 없는 서버본: 저장본은 낡음 url={}", url);
        else
          logging::warn(kLogTarget, "[DAV put_own] 412 — 읽을 수 없는 다른 서버본: 저장본은 낡음, 편집은 그 위에 보내지 않음 url={}", url);
        auto* http = std::get_if<PutUpdateOutcome::Http>(&refused.value);
        if (http != nullptr) {
          // Only the flags are set and no copy is attached: the caller learns that its stored
          // version is out of date, but gets no text to put in its place.
          http->copy_unreadable = true;
          http->after_own = judged.kind == Kind::overtaken_unread;
        }
        co_return refused;
      }
      case Kind::gone:
        // A create that found something, then nothing, tries again later.
        found_gone = true;
        // This leaves the switch, and the `break` behind the switch leaves the loop, so a create
        // goes on to the failure below. An update goes back with the 412 turned into a 404, as the
        // resource it meant to change no longer exists.
        if (!update) break;
        co_return PutUpdateOutcome{PutUpdateOutcome::Http{
            404, "error.network.request_failed: PUT 412 Precondition Failed, then GET 404 Not Found (the resource is "
                 "gone from its address) url=" + url}};
      case Kind::undecided: break;
    }
    break;
  }
  // Reported as Transport although the server did answer, so that it is not taken for a conflict
  // and the edit can be tried later. `after_412` says that a copy is there unread; it is false
  // when a create found the address empty again, since that read did tell something.
  logging::warn(kLogTarget, "[DAV put_own] 412 뒤 서버본을 읽지 못함 — 판정 보류, 나중에 다시 url={}", url);
  co_return PutUpdateOutcome{PutUpdateOutcome::Transport{
      "error.network.request_failed: PUT 412 Precondition Failed, and the server's copy could not be read url=" + url,
      !found_gone}};
}

// The body, the content type, the reader and the note are references into the caller's frame. The
// caller has to await this on the spot, as both callers do, and must not move them away before it
// ends.
asio::awaitable<PutUpdateOutcome> SimpleWebDav::after_put_refused_for_good(
    std::string url, const std::string& body, const std::string& content_type,
    const std::function<bool(std::string_view)>& readable, const AnswerNote& note, PutUpdateOutcome refused) const {
  // The refusal answers this one send. The transport sends again after a server error, and an earlier push may have
  // had no answer: the server may have carried either out, and a refusal told for an edit it holds would be false.
  // The refusal is never sent again, so this read is the one that can tell: one cut short is asked again.
  const bool sent_answered = note.sent_answered;
  const auto* heard = std::get_if<PutUpdateOutcome::Http>(&refused.value);
  // Held before the read, as over a copy not read yet: a kill during the read leaves it for the pull's read to judge.
  // A text the server had answered lost nothing to the refusal, whatever the read finds: nothing to hold.
  const bool hold_early = heard != nullptr && note.refused && !sent_answered;
  if (hold_early) {
    const int status = heard->status;
    co_await note.refused(status);
  }
  auto read = co_await read_copy(url);
  // At most 3 reads: the one above and those for `again` 1 and 2. The body is read after the
  // retrying sender has finished, so a break in it is not covered by that schedule; a GET that had
  // no answer at all has been through it already and is not repeated here.
  for (int again = 1; again < kRefusalReads && read.cut_short; ++again) {
    logging::warn(kLogTarget, "[DAV put_own] 영구 거절 뒤 서버본 읽기가 중간에 끊김 — 다시 읽음 url={}", url);
    read = co_await read_copy(url);
  }
  auto* http = std::get_if<PutUpdateOutcome::Http>(&refused.value);
  if (read.kind == push_machine::CopyRead::Kind::failed && (!read.refused || sent_answered)) {
    // Unread, the copy may be the text itself: the refusal waits, with the rows held out of date, for the pull's read.
    // A read refused for good would be refused to the pull alike: the refusal is told now, unless the text had landed
    // (sent again only to learn its version): then the refusal lost nothing, whatever the copy is now.
    logging::warn(kLogTarget, "[DAV put_own] 영구 거절 뒤 서버본을 읽지 못함 — 거절은 서버본을 읽을 때까지 보류 url={}", url);
    if (http != nullptr) {
      http->copy_unreadable = true;
      http->after_own = sent_answered;
    }
    co_return refused;
  }
  using Kind = push_machine::Judgement::Kind;
  // No unanswered texts go in, because nothing is written over after such a refusal. The question
  // is only whether the copy is this very text, or came after it.
  const auto judged = push_machine::judge_after_412(read, body, {}, readable, text_kind_of(content_type), sent_answered);
  if (judged.kind == Kind::overtaken || judged.kind == Kind::overtaken_unread) {
    logging::info(kLogTarget, "[DAV put_own] 영구 거절 — 앞서 반영된 우리 본문 뒤에 쓴 다른 클라이언트의 서버본 url={}", url);
    if (http != nullptr) {
      // Tells the caller that the edit had been stored before the other client wrote, so the
      // refusal cost the user nothing.
      http->after_own = true;
      if (judged.kind == Kind::overtaken) http->server_copy = errors::ServerCopy{*judged.etag, std::move(read.body)};
      else http->copy_unreadable = true;
    }
    co_return refused;
  }
  if (judged.kind == Kind::gone && sent_answered) {
    // Another client deleted the item after our text had landed: nothing of the user's was lost. The rows are held
    // out of date as over a copy not read, so that the pull's read of the member finds it gone and they follow that
    // delete, untold, as a clean row does.
    logging::info(kLogTarget, "[DAV put_own] 영구 거절 — 앞서 반영된 우리 본문 뒤에 다른 클라이언트가 지움 url={}", url);
    if (http != nullptr) {
      http->after_own = true;
      http->copy_unreadable = true;
    }
    co_return refused;
  }
  // Any other verdict, another client's copy included, leaves the refusal as it was heard: the
  // copy does not show that this text was taken.
  if (judged.kind != Kind::landed) co_return refused;
  logging::info(kLogTarget, "[DAV put_own] 영구 거절이지만 서버본이 보낸 본문과 같음: 앞선 전송이 반영됨 url={} etag={}", url,
                *judged.etag);
  // The refusal becomes a success under the ETag of the copy read, as that copy is the text that
  // was sent.
  co_return PutUpdateOutcome{PutUpdateOutcome::Ok{judged.etag}};
}

asio::awaitable<PutUpdateOutcome> SimpleWebDav::put_update_own_outcome(std::string url, std::string body,
                                                                       std::string content_type, std::string if_match,
                                                                       std::vector<std::string> unanswered,
                                                                       std::function<bool(std::string_view)> readable,
                                                                       AnswerNote note) const {
  // The arguments are copied, not moved: both ways of judging a refusal below send or compare the
  // same text again.
  auto outcome = co_await put_update_outcome(url, body, content_type, if_match, note);
  if (refused_for_good_not_412_or_404(outcome)) {
    auto landed = co_await after_put_refused_for_good(std::move(url), body, content_type, readable, note,
                                                      std::move(outcome));
    co_return landed;
  }
  const auto* refused = std::get_if<PutUpdateOutcome::Http>(&outcome.value);
  // Success, no answer and the refusals that may pass go back unjudged; only a 412 leads on to the
  // read of the copy.
  if (refused == nullptr || refused->status != 412) co_return outcome;
  // `refused` points into `outcome` and must not be used once that has been moved.
  auto judged = co_await after_refused_put(std::move(url), std::move(body), std::move(content_type),
                                           std::move(unanswered), std::move(readable), std::move(outcome),
                                           std::move(if_match), std::move(note));
  co_return judged;
}

asio::awaitable<EtagResult> SimpleWebDav::put_update_own(std::string url, std::string body, std::string content_type,
                                                         std::string if_match, std::vector<std::string> unanswered,
                                                         std::function<bool(std::string_view)> readable,
                                                         AnswerNote note) const {
  auto outcome = co_await put_update_own_outcome(std::move(url), std::move(body), std::move(content_type),
                                                 std::move(if_match), std::move(unanswered), std::move(readable),
                                                 std::move(note));
  co_return etag_result(std::move(outcome));
}

asio::awaitable<PutUpdateOutcome> SimpleWebDav::put_create_own_outcome(std::string url, std::string body,
                                                                       std::string content_type,
                                                                       std::function<bool(std::string_view)> readable,
                                                                       std::vector<std::string> unanswered,
                                                                       AnswerNote note) const {
  // Asked without self-healing, so that a 412 comes back here and is judged with the unanswered
  // texts and the reader of this push.
  auto created = co_await put_create_inner(url, body, content_type, false, note);
  if (refused_for_good_not_412_or_404(created)) {
    auto landed = co_await after_put_refused_for_good(std::move(url), body, content_type, readable, note,
                                                      std::move(created));
    co_return landed;
  }
  const auto* refused = std::get_if<PutUpdateOutcome::Http>(&created.value);
  if (refused == nullptr || refused->status != 412) co_return created;
  // The missing If-Match tells the judging that this was a create, so there is no version of its
  // own it could send again under.
  auto judged = co_await after_refused_put(std::move(url), std::move(body), std::move(content_type),
                                           std::move(unanswered), std::move(readable), std::move(created),
                                           std::nullopt, std::move(note));
  co_return judged;
}

// One conditional PUT, told just as the server answered it: a success that names no ETag stays
// without one, and `put_update_outcome` goes on to look for it.
asio::awaitable<PutUpdateOutcome> SimpleWebDav::put_update_response_etag(std::string url, std::string body,
                                                                         std::string content_type,
                                                                         std::string if_match) const {
  logging::debug(kLogTarget, "[DAV put_update] url={} content_type={} if_match={} body_len={}", url, content_type,
                 if_match, body.size());
  logging::trace(kLogTarget, "[DAV put_update] body=\n{}", body);
  auto build = [&] {
    // The server writes only while its version is still `if_match`. If a first attempt was stored
    // but its answer got lost, the version has changed, and the sender's next attempt meets a 412
    // caused by our own text. This is why the `own` variants read the copy before they call a 412
    // a conflict.
    return apply_auth(make_request("PUT", url, {{"Content-Type", content_type}, {"If-Match", if_match}}, body));
  };
  auto answer = co_await retry_with_backoff(*connection_, build);
  if (!answer) co_return PutUpdateOutcome{PutUpdateOutcome::Transport{std::move(answer.error())}};
  const auto etag = extract_etag(answer->headers());
  const int status = answer->status();
  if (debug_on()) {
    logging::debug(kLogTarget, "[DAV put_update] status={} new_etag={} url={} headers=[{}]",
                   errors::status_text(status), debug_optional(etag), url, header_digest(answer->headers()));
  }
  if (status == 412) {
    logging::warn(kLogTarget, "[DAV put_update] 412 etag mismatch (외부 변경 충돌) url={} if_match={}", url, if_match);
    co_return PutUpdateOutcome{PutUpdateOutcome::Http{
        412, fmt::format("error.network.request_failed: PUT 412 Precondition Failed (etag mismatch, If-Match={})",
                         if_match)}};
  }
  if (is_success(status)) co_return PutUpdateOutcome{PutUpdateOutcome::Ok{etag}};
  auto detail = co_await refused_put_detail(*answer, url);
  co_return PutUpdateOutcome{PutUpdateOutcome::Http{static_cast<std::uint16_t>(status), std::move(detail)}};
}

asio::awaitable<PutUpdateOutcome> SimpleWebDav::put_update_outcome(std::string url, std::string body,
                                                                   std::string content_type, std::string if_match,
                                                                   AnswerNote note) const {
  auto outcome = co_await put_update_response_etag(url, body, content_type, std::move(if_match));
  if (auto* ok = std::get_if<PutUpdateOutcome::Ok>(&outcome.value)) {
    // As in a create: that the server took the text is noted before the read-back, which may fail.
    const bool unnamed = !ok->etag && note.noted;
    if (unnamed) co_await note.noted();
    auto learned = co_await etag_of_sent("[DAV put_update]", std::move(ok->etag), url, body, content_type);
    co_return PutUpdateOutcome{PutUpdateOutcome::Ok{std::move(learned)}};
  }
  // Refusals pass through untouched, a 412 too; judging them is left to the caller.
  co_return outcome;
}

// The plain form: a 412 goes back as a failure without a read of the copy, so it may also stand
// for a text of ours that landed unanswered.
asio::awaitable<EtagResult> SimpleWebDav::put_update(std::string url, std::string body, std::string content_type,
                                                     std::string if_match) const {
  auto outcome = co_await put_update_outcome(std::move(url), std::move(body), std::move(content_type),
                                             std::move(if_match));
  co_return etag_result(std::move(outcome));
}

// Chooses the way by the precondition: an If-Match goes out as an update, the rest as creates.
// `CreateStrict` is truly strict only without a reader; with one it takes the same path as
// `CreateSelfHeal`.
asio::awaitable<EtagResult> SimpleWebDav::put_with(std::string url, std::string body, std::string content_type,
                                                   PutPrecondition precondition,
                                                   std::function<bool(std::string_view)> readable,
                                                   std::vector<std::string> unanswered, AnswerNote note) const {
  if (auto* match = std::get_if<IfMatch>(&precondition)) {
    auto updated = co_await put_update_own(std::move(url), std::move(body), std::move(content_type), match->etag,
                                           std::move(unanswered), std::move(readable), std::move(note));
    co_return updated;
  }
  // Without a reader the strict create is sent plainly; the unanswered texts and the note play no
  // part on this path.
  if (std::holds_alternative<CreateStrict>(precondition) && !readable) {
    auto strict = co_await put_create_strict(std::move(url), std::move(body), std::move(content_type));
    co_return strict;
  }
  // A create is judged by what it meets: only a text of ours found there is written over.
  auto own = co_await put_create_own(std::move(url), std::move(body), std::move(content_type), std::move(readable),
                                     std::move(unanswered), std::move(note));
  co_return own;
}

// Finds the version of a text the server has just accepted. No result is not a failure: the
// callers put it into an Ok, where it means stored, version unknown.
asio::awaitable<std::optional<std::string>> SimpleWebDav::etag_of_sent(std::string_view label,
                                                                       std::optional<std::string> etag,
                                                                       std::string url, std::string sent,
                                                                       std::string content_type) const {
  // An ETag named in the answer is taken as it is, with no further request.
  if (etag) co_return etag;
  const std::string tag(label);
  // A HEAD names whatever version the address holds by then, another client's written since ours among them: taken
  // for ours, the next write would go over theirs unread. Only the copy read back as the text sent is our version.
  auto read = co_await read_copy(url);
  // A copy without an ETag is of no use even if it is the text sent: there would be no version to
  // name in the next If-Match.
  if (read.kind != push_machine::CopyRead::Kind::whole || !read.etag) {
    logging::warn(kLogTarget, "{} PUT 응답에 ETag 없음, 서버본으로 회복 실패 — None 반환 url={}", tag, url);
    co_return std::nullopt;
  }
  const auto kind = content_type.starts_with("text/vcard") ? push_machine::TextKind::card : push_machine::TextKind::calendar;
  // Compared by the lines that count for this kind of text, not byte by byte, since a server may
  // set properties of its own in a card it stores.
  if (push_machine::compared_lines(read.body, kind) != push_machine::compared_lines(sent, kind)) {
    logging::warn(kLogTarget, "{} PUT 응답에 ETag 없음, 서버본이 보낸 본문이 아님(그 사이 다른 쓰기) — None 반환 url={} etag={}",
                  tag, url, *read.etag);
    co_return std::nullopt;
  }
  logging::info(kLogTarget, "{} PUT 응답에 ETag 없음 — 보낸 본문 그대로인 서버본으로 회복 url={} etag={}", tag, url, *read.etag);
  co_return read.etag;
}

asio::awaitable<EtagResult> SimpleWebDav::head_etag(std::string url) const {
  auto build = [&] { return apply_auth(make_request("HEAD", url)); };
  auto answer = co_await retry_with_backoff(*connection_, build);
  if (!answer) co_return std::unexpected(errors::no_answer(std::move(answer.error())));
  auto etag = extract_etag(answer->headers());
  logging::debug(kLogTarget, "[DAV head_etag] url={} status={} etag={}", url, errors::status_text(answer->status()),
                 debug_optional(etag));
  // A 2xx without an ETag is a success with none, so a caller has to test the result and then the
  // value in it.
  if (is_success(answer->status())) co_return etag;
  co_return std::unexpected(DavFailure{
      answer->status(),
      fmt::format("error.network.request_failed: HEAD HTTP {} url={}", errors::status_text(answer->status()), url)});
}

// Does not judge the status: a 404 or a 500 with a readable body comes back as an answer, and the
// caller has to look at its status before using the body.
asio::awaitable<std::expected<GetAnswer, std::string>> SimpleWebDav::get_with_etag(std::string url) const {
  auto got = co_await get_answer(std::move(url));
  if (!got) co_return std::unexpected(std::move(got.error().text));
  co_return std::move(*got);
}

asio::awaitable<std::expected<GetAnswer, SimpleWebDav::GetFailure>> SimpleWebDav::get_answer(std::string url) const {
  auto build = [&] { return apply_auth(make_request("GET", url)); };
  auto answer = co_await retry_with_backoff(*connection_, build);
  if (!answer) co_return std::unexpected(GetFailure{std::move(answer.error())});
  auto etag = extract_etag(answer->headers());
  logging::debug(kLogTarget, "[DAV get_with_etag] url={} status={} etag={}", url,
                 errors::status_text(answer->status()), debug_optional(etag));
  auto body = co_await answer->read_all(kResourceAnswerLimit);
  // Marked as answered, since the status had come and only the body failed; `read_copy` passes
  // this on as a read cut short.
  if (!body) co_return std::unexpected(GetFailure{"error.network.request_failed: GET body " + body.error().text, true});
  co_return GetAnswer{std::move(etag), answer->status(), std::move(*body)};
}

asio::awaitable<std::expected<SimpleWebDav::Deleted, DavFailure>> SimpleWebDav::delete_resource(
    std::string url, std::optional<std::string> if_match) const {
  logging::debug(kLogTarget, "[DAV delete] url={} if_match={}", url, if_match.value_or("None"));
  auto build = [&] {
    // With an ETag the server deletes only that version; without one it deletes whatever stands
    // there.
    if (if_match) return apply_auth(make_request("DELETE", url, {{"If-Match", *if_match}}));
    return apply_auth(make_request("DELETE", url));
  };
  auto answer = co_await retry_with_backoff(*connection_, build);
  if (!answer) co_return std::unexpected(errors::no_answer(std::move(answer.error())));
  const int status = answer->status();
  logging::debug(kLogTarget, "[DAV delete] status={} url={}", errors::status_text(status), url);
  // A 412 to a DELETE that named no ETag goes to the general text at the end, as there is no
  // version to speak of.
  if (status == 412 && if_match) {
    co_return std::unexpected(DavFailure{
        412, fmt::format("error.network.request_failed: DELETE 412 Precondition Failed (etag mismatch, If-Match={})",
                         *if_match)});
  }
  if (is_success(status)) co_return Deleted::removed;
  // Not a failure, because the resource is away as asked. It is also what a repeated DELETE meets
  // when the first was carried out but its answer got lost.
  if (status == 404) co_return Deleted::gone;
  co_return std::unexpected(DavFailure{status, "error.network.request_failed: DELETE HTTP " + errors::status_text(status)});
}

// Deletes whatever version stands there. As in `delete_with_etag`, a resource that was already
// gone counts as done, and the caller does not learn the difference.
asio::awaitable<DoneResult> SimpleWebDav::delete_force(std::string url) const {
  auto deleted = co_await delete_resource(std::move(url), std::nullopt);
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return DoneResult{};
}

asio::awaitable<DoneResult> SimpleWebDav::delete_with_etag(std::string url, std::string if_match) const {
  auto deleted = co_await delete_resource(std::move(url), std::move(if_match));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  co_return DoneResult{};
}

asio::awaitable<MoveAnswer> SimpleWebDav::move_resource(std::string source, std::string destination) const {
  using Kind = MoveAnswer::Kind;
  logging::debug(kLogTarget, "[DAV move_resource] source={} destination={}", source, destination);
  // MOVE goes past `retry_with_backoff`, which makes this check for the other requests, so it has
  // to be made here. Nothing was sent, hence `refused` with status 0 and not `uncertain`.
  if (connection_->setup_error) co_return MoveAnswer{Kind::refused, 0, std::nullopt, *connection_->setup_error};
  const std::string written_destination = move_destination(destination);
  // `Overwrite: F` makes the server answer 412 when something stands at the target, instead of
  // replacing it.
  auto request = apply_auth(make_request("MOVE", source, {{"Destination", written_destination}, {"Overwrite", "F"}}));
  // A connection that dies before the answer must not have the MOVE sent again: the server may have carried out the
  // first, and the second then meets 404 at the source, which would read as the item missing. Without an answer the
  // target and the source say what the server did.
  request.fresh_connection = true;
  // Both collections are written: each is counted before the MOVE goes out and once it has ended.
  co_await collection_writes::note(source);
  co_await collection_writes::note(destination);
  auto answer = co_await connection_->send(std::move(request));
  co_await collection_writes::note(source);
  co_await collection_writes::note(destination);
  if (!answer)
    co_return MoveAnswer{Kind::uncertain, 0, std::nullopt, "error.network.request_failed: MOVE " + answer.error().text};
  const int status = answer->status();
  logging::debug(kLogTarget, "[DAV move_resource] status={} source={} destination={}", errors::status_text(status),
                 source, destination);
  // Any 2xx but a multi-status is done: a server may answer 200 for a move as for any other success, and a move
  // taken for failed would have the next pass find the item anew under another id.
  if (status >= 200 && status <= 299 && status != 207) {
    // Copied out before the answer is dropped on the next line, which takes the headers with it.
    auto etag = extract_etag(answer->headers());
    answer = std::unexpected(platform::http::TransportError{});  // the connection goes back before the HEAD
    if (etag) co_return MoveAnswer{Kind::moved, status, std::move(etag), {}};
    auto head = co_await head_etag(destination);
    if (head) co_return MoveAnswer{Kind::moved, status, *head, {}};
    // The item has moved whatever became of the HEAD, so the result stays `moved`, only without a
    // version.
    logging::warn(kLogTarget, "[DAV move_resource] MOVE 성공 후 etag 회수 실패 — etag 없이 진행: {}", head.error());
    co_return MoveAnswer{Kind::moved, status, std::nullopt, {}};
  }
  if (status == 404)
    co_return MoveAnswer{Kind::refused, status, std::nullopt, "error.network.request_failed: MOVE 404 (원본 없음) url=" + source};
  // Comes before the general refusal, so that a server without MOVE is told apart and the caller
  // can choose another way to move the item.
  if (move_refused(status, platform::http::find_header(answer->headers(), "Allow"))) {
    co_return MoveAnswer{Kind::unsupported, status, std::nullopt,
                         fmt::format("error.network.move_unsupported: MOVE {} (서버 미지원) url={}",
                                     errors::status_text(status), source)};
  }
  if (status == 412) {
    co_return MoveAnswer{Kind::refused, status, std::nullopt,
                         "error.network.request_failed: MOVE 412 (대상 href 점유) destination=" + destination};
  }
  // A 207 holds results per resource that are not read here, and a 5xx may follow work already
  // done, so both leave open where the item is. A 502 is `uncertain`, a 403 without an Allow
  // header `refused`; a 501 never gets this far, as `move_refused` has taken it.
  const bool uncertain = status == 207 || status >= 500;
  co_return MoveAnswer{uncertain ? Kind::uncertain : Kind::refused, status, std::nullopt,
                       fmt::format("error.network.request_failed: MOVE HTTP {} url={}", errors::status_text(status),
                                   source)};
}

asio::awaitable<DoneResult> SimpleWebDav::proppatch(std::string url, std::string body) const {
  auto build = [&] {
    return apply_auth(make_request("PROPPATCH", url, {{"Content-Type", "application/xml; charset=utf-8"}}, body));
  };
  auto answer = co_await retry_with_backoff(*connection_, build);
  if (!answer) co_return std::unexpected(errors::no_answer(std::move(answer.error())));
  const int status = answer->status();
  if (!is_success(status))
    co_return std::unexpected(DavFailure{status, "error.network.request_failed: PROPPATCH HTTP " + errors::status_text(status)});
  auto text = co_await answer->read_all(kMultistatusAnswerLimit);
  // The status was a 2xx, but without the whole body nobody can tell whether the property was
  // written, so this is reported like a request that had no answer.
  if (!text) co_return std::unexpected(errors::no_answer("error.network.response_parse_failed: " + text.error().text));
  // A 207 may refuse the property inside: only a confirmed propstat counts as written.
  if (auto refused = proppatch_refusal(*text)) {
    logging::warn(kLogTarget, "[PROPPATCH] 속성 쓰기 거절: {} url={}", *refused, url);
    // The failure carries the outer status, which is a 2xx such as 207: a caller must go by the
    // failure itself and not by its status.
    co_return std::unexpected(DavFailure{status, "error.network.request_failed: PROPPATCH " + *refused});
  }
  co_return DoneResult{};
}

asio::awaitable<DoneResult> SimpleWebDav::mk_calendar(std::string url, std::string name, std::string color,
                                                      std::vector<std::string> components) const {
  const std::string body = build_mkcalendar_body(name, color, components);
  auto build = [&] {
    return apply_auth(make_request("MKCALENDAR", url, {{"Content-Type", "application/xml; charset=utf-8"}}, body));
  };
  auto answer = co_await retry_with_backoff(*connection_, build);
  // Every failure of the retrying sender is already keyed, as for the other requests.
  if (!answer) co_return std::unexpected(errors::no_answer(std::move(answer.error())));
  const int status = answer->status();
  // Only a 201 counts as created; any other status, a 200 included, ends as a failure with its own
  // text.
  if (status == 201) co_return DoneResult{};
  const auto refused = [status](std::string text) { return std::unexpected(DavFailure{status, std::move(text)}); };
  if (status == 403) co_return refused("error.network.request_failed: MKCALENDAR 403 Forbidden");
  if (status == 405) co_return refused("error.network.request_failed: MKCALENDAR 405 Method Not Allowed");
  if (status == 409) co_return refused("error.network.request_failed: MKCALENDAR 409 Conflict (collection already exists)");
  co_return refused("error.network.request_failed: MKCALENDAR HTTP " + errors::status_text(status));
}

}  // namespace brimlet::caldav::client
