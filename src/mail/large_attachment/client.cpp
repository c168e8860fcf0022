/*
 * Takes one file through the storage service: prepare obtains an upload id, upload sends the
 * content under that id and returns the stored file's record, cancel takes the upload id and
 * delete the file id. Prepare and upload read an answer in three stages, each ending the call on
 * failure: the body as JSON, the service's own `code`, then the typed `data`. Cancel and delete
 * need no data, so they go through the lenient check instead. No state is kept here between calls;
 * the caller carries the ids from one step to the next.
 */
#include "mail/large_attachment/client.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json_input/json_input.h"
#include "logging/log.h"
#include "mail/api_envelope/api_envelope.h"
#include "mail/compose/content_type.h"
#include "mime_parser/mail/text_util.h"
#include "platform/http/answer_limits.h"
#include "platform/url/form_urlencoded.h"

namespace brimlet::mail::large_attachment::client {
namespace {

namespace envelope = api_envelope;
using models::LaError;
using models::LaErrorKind;

// Under code 415 this phrase alone separates a size refusal from a type refusal. The match is
// exact and case-sensitive.
constexpr std::string_view kSizePhrase = "Each file must not exceed";

// Joins the parts as they stand, so the base must come without a trailing slash and the path with
// a leading one.
std::string la_api_url(std::string_view base, std::string_view path) {
  return fmt::format("{}/api/v1{}", base, path);
}

// Wraps text that is already serialized JSON; the converter hands it back unchanged, so nothing is
// encoded twice.
platform::http::JsonBody text_body(std::string text) {
  return platform::http::JsonBody(std::move(text),
                                  [](const std::string& t) -> std::expected<std::string, std::string> { return t; });
}

}  // namespace

std::string prepare_url(std::string_view base) { return la_api_url(base, "/files/upload/prepare"); }
std::string upload_url(std::string_view base) { return la_api_url(base, "/files/upload"); }
// The id is encoded before it joins the path: an id like "a/b" must stay one segment, or the
// request would address a different path.
std::string cancel_url(std::string_view base, std::string_view upload_id) {
  return la_api_url(base, "/files/upload/cancel/" + platform::url::path_segment(upload_id));
}
std::string delete_url(std::string_view base, std::string_view file_id) {
  return la_api_url(base, "/files/" + platform::url::path_segment(file_id));
}

// The HTTP status only feeds the log and the failure text. A 500 whose body is valid JSON still
// comes back as a value, and ensure_wrapper_ok then judges it by its `code`. The two views are
// read after the await, so the caller must keep their text alive until the result arrives.
asio::awaitable<Result<nlohmann::json>> read_json_body(platform::http::Response response, std::string_view operation,
                                                       std::string_view account_id) {
  const int status = response.status();
  auto body = co_await response.read_all(platform::http::kConfigAnswerLimit);
  if (!body)
    co_return std::unexpected(envelope::wrapper_failure(fmt::format("{} {} 응답 read 실패: {}", kTag, operation,
                                                                    body.error().text)));
  auto parsed = json_input::parse_unique_keys(*body);
  if (!parsed) {
    logging::warn(kLogTarget, "{}::{} json_failed account_id={} http_status={} err={}", kTag, operation, account_id,
                  envelope::http_status_text(status), parsed.error());
    co_return std::unexpected(envelope::wrapper_failure(
        fmt::format("{} {} 응답 파싱 실패 status={} body={}", kTag, operation, envelope::http_status_text(status),
                    envelope::error_body_preview(*body))));
  }
  co_return std::move(*parsed);
}

// The log line holds only the code; the service's message goes into the error's detail for a
// refused type or a server error.
std::expected<void, error::IpcError> ensure_wrapper_ok(const nlohmann::json& answer, std::string_view operation) {
  const std::int64_t code = envelope::wrapper_code(answer);
  if (code == 200) return {};
  const std::string message = envelope::wrapper_message(answer);
  logging::warn(kLogTarget, "{}::{} code={} 실패", kTag, operation, code);
  const std::string head = fmt::format("{} {}", kTag, operation);
  if (code == 507) return std::unexpected(LaError(LaErrorKind::NotEnoughSpace, head + " code=507").to_ipc_error());
  if (code == 415) {
    const auto at = message.find(kSizePhrase);
    if (at != std::string::npos) {
      LaError too_large(LaErrorKind::FileTooLarge, head + " code=415 (size)");
      // Everything after the phrase becomes the limit, trimmed: "Each file must not exceed 2GB"
      // gives "2GB". When nothing follows the phrase, the error goes out without a "limit"
      // parameter.
      const auto limit = mime_parser::mail::trim_unicode_ws(std::string_view(message).substr(at + kSizePhrase.size()));
      if (!limit.empty()) too_large = std::move(too_large).with_param("limit", limit);
      return std::unexpected(too_large.to_ipc_error());
    }
    return std::unexpected(LaError(LaErrorKind::InvalidFileType, head + " code=415 message=" + message).to_ipc_error());
  }
  return std::unexpected(
      LaError(LaErrorKind::Server, fmt::format("{} code={} message={}", head, code, message)).to_ipc_error());
}

// A parsed body outranks the status: code 500 inside an HTTP 200 is a failure. Only when parsing
// fails does the status decide, so a 204 with an empty body succeeds and a 502 with an HTML page
// fails.
std::expected<void, error::IpcError> lenient_answer_check(int status, std::string_view body,
                                                          std::string_view operation) {
  auto parsed = json_input::parse_unique_keys(body);
  if (parsed) return ensure_wrapper_ok(*parsed, operation);
  if (status < 200 || status > 299)
    return std::unexpected(envelope::wrapper_failure(
        fmt::format("{} {} 응답 파싱 실패 status={} err={} body={}", kTag, operation,
                    envelope::http_status_text(status), parsed.error(), envelope::error_body_preview(body))));
  logging::debug(kLogTarget, "{}::{} body 가 JSON 이 아님 status={} — 성공 처리", kTag, operation,
                 envelope::http_status_text(status));
  return {};
}

// Strings are taken by value because the coroutine keeps them across its waits; `call` is only
// referenced, so the caller must keep it alive until the result is there. The same holds for the
// other requests below.
asio::awaitable<Result<std::string>> prepare_upload(const StorageCall& call, std::string filename,
                                                    std::string content_type, std::uint64_t size) {
  platform::http::PostOptions options;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  // Prepare grants a new id, so a repeat is not equivalent to the first request; the shared client
  // is told so here.
  options.idempotent = false;
  auto answer = co_await call.client->post_authed_with_refresh(
      prepare_url(call.base_url), call.account_id, call.token,
      text_body(models::write_prepare_request(filename, content_type, size)), std::move(options), call.refresh);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto json = co_await read_json_body(std::move(*answer), "prepare", call.account_id);
  if (!json) co_return std::unexpected(std::move(json.error()));
  if (auto ok = ensure_wrapper_ok(*json, "prepare"); !ok) co_return std::unexpected(std::move(ok.error()));
  auto ids = envelope::parse_api_wrapper_data<std::vector<models::LaUploadIdentifier>>(
      *json, kTag, "prepare", models::read_la_upload_identifiers);
  if (!ids) co_return std::unexpected(std::move(ids.error()));
  // An empty array passes the typed read without error, so it has to be caught before front() is
  // used.
  if (ids->empty()) co_return std::unexpected(envelope::wrapper_failure(fmt::format("{} prepare: data 배열이 비었다", kTag)));
  co_return std::move(ids->front().upload_id);
}

// Copies from `source` instead of moving, because the builder in upload() calls this again with
// the same source for a further attempt. The cancel flag and the progress object are shared
// pointers, so all attempts see the same ones.
platform::http::Form upload_file(const std::string& upload_ids_json, const UploadSource& source) {
  platform::http::FilePart file;
  file.path = source.path;
  file.size = source.size;
  file.cancel = source.cancel_flag;
  file.progress = source.progress;
  std::optional<std::string> type;
  // A type that is not a bare media type does not stop the upload: the part is sent without a type
  // and a warning is logged.
  if (compose::bare_media_type(source.content_type)) {
    type = source.content_type;
  } else {
    logging::warn(kLogTarget, "{} upload: content_type 적용 실패 — 헤더 생략 err={}", kTag,
                  "not a media type: " + source.content_type);
  }
  platform::http::Form form;
  form.text("upload_ids", upload_ids_json);
  form.file("files", std::move(file), source.filename, std::move(type));
  return form;
}

asio::awaitable<Result<models::LaRemoteFile>> upload(const StorageCall& call, std::string upload_id,
                                                     UploadSource source) {
  // The explicit array() makes a one-element list, so id "u1" becomes the text ["u1"].
  const std::string ids_json = nlohmann::json::array({upload_id}).dump();
  // Copied before `source` is moved into the builder on the next statement; the error at the end
  // still needs the name.
  const std::string filename = source.filename;
  // The builder owns its captures by value, so it does not depend on this function's locals
  // whenever the client calls it. Each call yields a fresh form, since a form whose file was
  // partly streamed cannot be sent again.
  platform::http::FormBuilder builder = [ids_json, source = std::move(source)]() { return upload_file(ids_json, source); };
  platform::http::WriteOptions options;
  options.base_delay = platform::http::Millis{200};
  // 3,600,000 ms is one hour, which leaves room for a file of several gigabytes on a slow line.
  options.timeout = platform::http::Millis{3'600'000};
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  options.idempotent = false;
  auto answer = co_await call.client->post_multipart_authed_with_refresh(upload_url(call.base_url), call.account_id,
                                                                        call.token, std::move(builder), call.refresh,
                                                                        std::move(options));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto json = co_await read_json_body(std::move(*answer), "upload", call.account_id);
  if (!json) co_return std::unexpected(std::move(json.error()));
  if (auto ok = ensure_wrapper_ok(*json, "upload"); !ok) co_return std::unexpected(std::move(ok.error()));
  auto files = envelope::parse_api_wrapper_data<std::vector<models::LaRemoteFile>>(*json, kTag, "upload",
                                                                                   models::read_la_remote_files);
  if (!files) co_return std::unexpected(std::move(files.error()));
  // The record is picked by id and not by position, so extra or reordered entries do no harm. If
  // none matches, the call fails although the service answered 200, because the caller would have
  // no record for its file.
  for (auto& file : *files)
    if (file.upload_id == upload_id) co_return std::move(file);
  co_return std::unexpected(
      LaError(LaErrorKind::Server, fmt::format("{} upload: 응답에 upload_id 매칭 항목 없음", kTag))
          .with_param("filename", filename)
          .to_ipc_error());
}

asio::awaitable<Result<void>> cancel_upload(const StorageCall& call, std::string upload_id) {
  platform::http::PostOptions options;
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  options.idempotent = false;
  auto answer = co_await call.client->post_authed_with_refresh(cancel_url(call.base_url, upload_id), call.account_id,
                                                               call.token, text_body("{}"), std::move(options),
                                                               call.refresh);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const int status = answer->status();
  auto body = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  // A failed read counts as an empty body, which leaves the decision to the status: under 200 the
  // cancel still succeeds.
  const std::string text = body ? std::move(*body) : std::string();
  auto ok = lenient_answer_check(status, text, "cancel");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> delete_file(const StorageCall& call, std::string file_id) {
  platform::http::WriteOptions options;
  options.base_delay = platform::http::Millis{200};
  options.auth_scheme = "JWT ";
  options.max_retries = 3;
  // Unlike the other three requests, delete is marked idempotent: repeating it for the same file
  // id aims at the same end state.
  options.idempotent = true;
  auto answer = co_await call.client->delete_authed_with_refresh(delete_url(call.base_url, file_id), call.account_id,
                                                                 call.token, std::move(options), call.refresh);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const int status = answer->status();
  auto body = co_await answer->read_all(platform::http::kSmallAnswerLimit);
  const std::string text = body ? std::move(*body) : std::string();
  // A body that could not be read is treated as in cancel_upload, with the status deciding.
  auto ok = lenient_answer_check(status, text, "delete");
  if (!ok) co_return std::unexpected(std::move(ok.error()));
  co_return Result<void>{};
}

}  // namespace brimlet::mail::large_attachment::client
