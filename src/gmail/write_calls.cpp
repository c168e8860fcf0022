// The write calls of the client: one request each, no permit, no retry (a renewal after a 401 is the caller's
// wrapper's business).
#include <string>
#include <string_view>

#include "gmail/base64url.h"
#include "gmail/body_read.h"
#include "gmail/client.h"
#include "gmail/requests.h"

namespace brimlet::gmail {
namespace {

// The whole 2xx range counts, so an answer such as 204 with no body is a success, while a redirect
// status is handled as a refusal.
bool write_succeeded(int status) { return status >= 200 && status <= 299; }

// Writes that make something new each time they arrive: a message sent, a draft or a label created. The others
// (label changes, deletions, a draft's replacement) come to the same end when repeated.
bool gmail_write_creates(std::string_view method, std::string_view url) {
  // PUT, PATCH and DELETE stop here, whatever their address.
  if (method != "POST") return false;
  // Without a "?" find gives npos and substr keeps the whole text, so the suffix tests below see
  // the bare path either way.
  const std::string_view path = url.substr(0, url.find('?'));
  // A POST to "/messages/batchModify" matches none of these endings and may travel on a reused
  // connection. A new call that creates something must be added here, or write_json will not give
  // it a connection of its own.
  return path.ends_with("/messages/send") || path.ends_with("/drafts") || path.ends_with("/labels");
}

}  // namespace

namespace client {
// Hands both arguments on unchanged, so sends and message modifications turn a transport failure
// into the same error as the draft and label calls that pass from_http_error directly.
GmailError map_send_transport_error(bool connect_failed, std::string text) {
  return GmailError::from_http_error(connect_failed, std::move(text));
}

// Tests the label a write returned and gives it back only when it is usable. The first reason
// found wins. `written` is the id the caller asked to change, or nullopt when the id is known only
// from the answer.
std::expected<GmailLabel, GmailError> check_written_label(GmailLabel label, std::optional<std::string_view> written) {
  const char* why = nullptr;
  // With `written` "A" and an answer carrying id "B", the reason is "the id of another label"; an
  // empty id is reported as "no id" even when `written` is set.
  if (label.id.empty()) why = "no id";
  else if (written && label.id != *written) why = "the id of another label";
  else if (label.name.empty()) why = "no name";
  if (why == nullptr) return label;
  // By now the server has answered with success, so this parse error does not mean that nothing
  // was changed.
  return std::unexpected(
      GmailError::of(GmailError::Kind::parse, std::string("Gmail label answer is not the label written: ") + why));
}
}  // namespace client

// Each stage fails in its own way: a setup error is local and nothing is sent, a transport failure
// goes through `mapping`, a status outside 2xx is classified from the answer, and a body that
// cannot be read is a parse error.
asio::awaitable<std::expected<std::string, GmailError>> GmailClient::write_json(std::string method, std::string url,
                                                                               std::string body,
                                                                               TransportMapping mapping,
                                                                               platform::http::Headers headers,
                                                                               bool read_answer) const {
  if (connection_->setup_error) co_return std::unexpected(GmailError::local(*connection_->setup_error));
  platform::http::Request request;
  request.method = std::move(method);
  // Copied, not moved, because classify_and_record still needs the address after the request has
  // been given away.
  request.url = url;
  request.headers = std::move(headers);
  // A Content-Type supplied by the caller wins; JSON is only the default.
  if (!platform::http::find_header(request.headers, "Content-Type"))
    request.headers.push_back({"Content-Type", "application/json"});
  // Appended without a lookup, so `headers` must not bring an Authorization of its own.
  request.headers.push_back({"Authorization", "Bearer " + access_token_});
  request.body = std::move(body);
  // The HTTP library resends a request by itself when a reused connection dies before the answer, which is just
  // when Google may already have acted on it: a creating write goes out once, on a connection of its own.
  request.fresh_connection = gmail_write_creates(request.method, request.url);
  // The request is moved from here on, so everything derived from its method and address has to be
  // set before this line.
  auto sent = co_await connection_->send(std::move(request));
  if (!sent) {
    // Tells a connection that was never made from a failure after it, when the request may already
    // have arrived; the mapping needs that difference.
    const bool connect_failed = sent.error().kind == platform::http::TransportErrorKind::connect;
    co_return std::unexpected(mapping(connect_failed, sent.error().text));
  }
  if (!write_succeeded(sent->status())) {
    GmailError refused = co_await classify_and_record(*sent, url);
    co_return std::unexpected(std::move(refused));
  }
  // Success without the body being read. The empty string is a placeholder, which
  // post_status_mapped drops.
  if (!read_answer) co_return std::string();
  // The read is bounded by kRecordAnswerLimit. The write itself has already succeeded, so a
  // failure here concerns only its answer.
  auto text = co_await read_body(*sent, kRecordAnswerLimit);
  if (!text) co_return std::unexpected(GmailError::of(GmailError::Kind::parse, text.error().text));
  co_return std::move(*text);
}

// Decodes the answer but does not compare its id with `label_id`; rename_label does that
// afterwards.
asio::awaitable<std::expected<GmailLabel, GmailError>> GmailClient::patch_label(std::string_view label_id,
                                                                               std::string body) const {
  auto text = co_await write_json("PATCH", path("/labels/", label_id), std::move(body), &GmailError::from_http_error,
                                  {}, true);
  if (!text) co_return std::unexpected(std::move(text.error()));
  co_return parse::decode_as<GmailLabel>(*text);
}

// Keeps only whether the POST succeeded: the last argument makes write_json skip the answer's
// body.
asio::awaitable<std::expected<void, GmailError>> GmailClient::post_status_mapped(std::string url, std::string body,
                                                                                TransportMapping mapping,
                                                                                platform::http::Headers headers) const {
  auto done = co_await write_json("POST", std::move(url), std::move(body), mapping, std::move(headers), false);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, GmailError>{};
}

// `raw` goes to the body builder as given; unlike send_raw, this method does no base64url
// encoding.
asio::awaitable<std::expected<GmailDraft, GmailError>> GmailClient::create_draft(
    std::string raw, std::optional<std::string> thread_id) const {
  auto draft = co_await post_json_mapped<GmailDraft>(path("/drafts"), client::draft_request_body(raw, thread_id),
                                                     &GmailError::from_http_error);
  co_return draft;
}

asio::awaitable<std::expected<GmailDraft, GmailError>> GmailClient::update_draft(
    std::string_view draft_id, std::string raw, std::optional<std::string> thread_id) const {
  auto draft = co_await put_json<GmailDraft>(path("/drafts/", draft_id), client::draft_request_body(raw, thread_id));
  co_return draft;
}

asio::awaitable<std::expected<void, GmailError>> GmailClient::delete_draft(std::string_view draft_id) const {
  auto done = co_await delete_status(path("/drafts/", draft_id));
  co_return done;
}

// `bytes` is the message before encoding. It is a view, and an asio awaitable starts running only
// when awaited, so the caller's buffer must outlive the call.
asio::awaitable<std::expected<GmailSendResponse, GmailError>> GmailClient::send_raw(
    std::string_view bytes, std::optional<std::string> thread_id) const {
  const std::string raw = base64url::encode(bytes, false);
  auto sent = co_await post_json_mapped<GmailSendResponse>(path("/messages/send"),
                                                           client::send_request_body(raw, thread_id),
                                                           &client::map_send_transport_error);
  co_return sent;
}

asio::awaitable<std::expected<GmailLabel, GmailError>> GmailClient::create_label(std::string_view name) const {
  auto label = co_await post_json_mapped<GmailLabel>(path("/labels"), client::label_request_body(name),
                                                     &GmailError::from_http_error);
  if (!label) co_return label;
  // No id to compare with: the new label's id is first learned from this answer, so only an empty
  // id or name is refused.
  co_return client::check_written_label(std::move(*label), std::nullopt);
}

asio::awaitable<std::expected<GmailLabel, GmailError>> GmailClient::rename_label(std::string_view label_id,
                                                                                std::string_view new_name) const {
  auto label = co_await patch_label(label_id, client::label_request_body(new_name));
  if (!label) co_return label;
  // Passing the id makes an answer about a different label an error instead of a rename that seems
  // to have worked.
  co_return client::check_written_label(std::move(*label), label_id);
}

asio::awaitable<std::expected<void, GmailError>> GmailClient::delete_label(std::string_view label_id) const {
  auto done = co_await delete_status(path("/labels/", label_id));
  co_return done;
}

// Here the message id is part of the path, while batch_modify carries its ids in the body.
asio::awaitable<std::expected<void, GmailError>> GmailClient::modify_message(
    std::string_view message_id, const std::vector<std::string>& add, const std::vector<std::string>& remove) const {
  auto done = co_await post_status_mapped(path("/messages/", message_id, "/modify"),
                                          client::modify_request_body(add, remove), &client::map_send_transport_error);
  co_return done;
}

// The three lists have the same type, so swapping `add` and `remove` would compile and reverse the
// change.
asio::awaitable<std::expected<void, GmailError>> GmailClient::batch_modify(const std::vector<std::string>& ids,
                                                                          const std::vector<std::string>& add,
                                                                          const std::vector<std::string>& remove) const {
  auto done = co_await post_status_mapped(path("/messages/batchModify"),
                                          client::batch_modify_request_body(ids, add, remove),
                                          &client::map_send_transport_error);
  co_return done;
}

// An empty list is not filtered out here; a caller that wants no request for it must skip the
// call.
asio::awaitable<std::expected<void, GmailError>> GmailClient::batch_delete(const std::vector<std::string>& ids) const {
  auto done = co_await post_status_mapped(path("/messages/batchDelete"), client::batch_delete_request_body(ids),
                                          &client::map_send_transport_error);
  co_return done;
}

asio::awaitable<std::expected<GmailSendAsList, GmailError>> GmailClient::list_send_as() const {
  url::Query none;
  auto list = co_await get_json_q<GmailSendAsList>(path("/settings/sendAs"), std::move(none));
  co_return list;
}

}  // namespace brimlet::gmail
