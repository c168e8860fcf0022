/*
 * Asks the server for a calendar collection's invite list and owner in one PROPFIND and turns the
 * answer into invitee records or a typed error. Control runs through setup check, send, status
 * check and body read, and the first step that fails ends the coroutine. Only a 2xx body reaches
 * the parser, so a Parse error means that the server did answer.
 */
#include "caldav/share_invitees.h"

#include "caldav/client/simple_webdav.h"
#include "caldav/errors.h"
#include "logging/log.h"

namespace brimlet::caldav::invitations {
namespace {

constexpr std::string_view kInviteesLog = "brimlet_desktop_lib::caldav::invitations";

}  // namespace

std::string invitees_propfind_body() {
  return "<?xml version=\"1.0\" encoding=\"utf-8\" ?>\n"
         "<D:propfind xmlns:D=\"DAV:\" xmlns:CAL=\"urn:ietf:params:xml:ns:caldav\" "
         "xmlns:S=\"http://calendarserver.org/ns/\">\n"
         "  <D:prop>\n"
         "    <S:invite>\n"
         "      <S:organizer/><S:invitee/><S:access/><S:invite-noresponse/>\n"
         "    </S:invite>\n"
         "    <D:resourcetype/><D:displayname/><D:owner/>\n"
         "  </D:prop>\n"
         "</D:propfind>";
}

// Wraps the reader's failure text in the error type; the text is filled in only when no list comes
// back.
std::expected<std::vector<CalendarShareInvitee>, CalendarShareSendError> parse_invitees(std::string_view body) {
  std::string failure;
  auto listed = read_invitees(body, failure);
  if (!listed) return std::unexpected(CalendarShareSendError{CalendarShareSendError::Kind::Parse, failure});
  return std::move(*listed);
}

// The strings are taken by value, so the coroutine owns them across its suspensions; url is still
// needed for messages after the request has been sent.
asio::awaitable<std::expected<std::vector<CalendarShareInvitee>, CalendarShareSendError>> propfind_invitees(
    std::string url, std::string username, client::DavAuth auth, Connection connection) {
  using K = CalendarShareSendError::Kind;
  logging::debug(kInviteesLog, "[calendar-share-send] PROPFIND <S:invite> url={} depth=0", url);
  // A connection that could not be set up is reported as a send failure before any request is
  // built.
  if (connection->setup_error)
    co_return std::unexpected(CalendarShareSendError{K::Network, "PROPFIND send: " + *connection->setup_error});
  platform::http::Request request;
  request.method = "PROPFIND";
  request.url = url;
  request.headers.push_back({"Depth", "0"});
  request.headers.push_back({"Content-Type", "application/xml; charset=utf-8"});
  request.body = invitees_propfind_body();
  auto answer = co_await connection->send(client::apply_auth(std::move(request), username, auth));
  if (!answer) co_return std::unexpected(CalendarShareSendError{K::Network, "PROPFIND send: " + answer.error().text});
  const int status = answer->status();
  logging::debug(kInviteesLog, "[calendar-share-send] PROPFIND <S:invite> status={} url={}", errors::status_text(status), url);
  // 401 and 403 get their own kind, so a caller can tell a denied account from trouble on the way.
  // Every other status outside 200 to 299, such as 301 or 500, becomes Network, while the usual
  // 207 passes.
  if (status == 401 || status == 403)
    co_return std::unexpected(CalendarShareSendError{K::NoAccess, "PROPFIND " + url + " HTTP " + errors::status_text(status)});
  if (status < 200 || status > 299)
    co_return std::unexpected(CalendarShareSendError{K::Network, "PROPFIND HTTP " + errors::status_text(status)});
  auto body = co_await answer->read_all(client::kMultistatusAnswerLimit);
  if (!body) co_return std::unexpected(CalendarShareSendError{K::Network, "PROPFIND body: " + body.error().text});
  logging::trace(kInviteesLog, "[calendar-share-send] PROPFIND <S:invite> body len={} url={}", body->size(), url);
  logging::trace(kInviteesLog, "[calendar-share-send] PROPFIND <S:invite> body=\n{}", *body);
  co_return parse_invitees(*body);
}

}  // namespace brimlet::caldav::invitations
