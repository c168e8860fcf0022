/*
 * Moves the user-settings document between the backend and the program, and takes apart the
 * answers in their differing JSON shapes. Each request obtains an access token, builds the one
 * resource URL and goes through the shared HTTP client with a refresh callback. The main account's
 * pull returns the parsed body with its ETag and stores neither, while its push stores the ETag
 * and version found in an accepted answer. Those two rows in scope meta link the calls: the stored
 * ETag makes the next pull conditional. The sub-account transport exchanges the plain setting
 * object and touches neither row.
 */
#include "settings/sync_client.h"

#include <fmt/format.h>

#include "auth/rework/token_provider.h"
#include "auth/session_refresh.h"
#include "json_input/json_input.h"
#include "logging/log.h"
#include "platform/http/client.h"
#include "platform/http/endpoints.h"
#include "platform/http/headers.h"

namespace brimlet::settings::sync_client {
namespace {

using Json = nlohmann::json;
using error::IpcError;
constexpr std::string_view kClientTarget = "brimlet_desktop_lib::settings::sync_client";
// A document holds six sections of 51 contract keys, each value at most 16 KiB: far below this. A longer one is
// refused whole, with its own error, before it is parsed.
constexpr std::size_t kDocumentAnswerLimit = 8 * 1024 * 1024;

// All failures to read or parse an answer share this one message key; the detail text tells them
// apart.
IpcError server_internal(std::string detail) {
  return IpcError::network_with_detail("error.platform.server.internal", std::move(detail));
}

// The text is already serialised, so the serialiser given to JsonBody hands it back unchanged.
// Encoding it again as a JSON value would turn the document into one quoted string.
platform::http::JsonBody text_json_body(std::string text) {
  return platform::http::JsonBody(std::move(text),
                                  [](const std::string& t) -> std::expected<std::string, std::string> { return t; });
}

// The value passes through for_log before it is dumped. The replace handler substitutes invalid
// UTF-8, where a default dump would throw and let a log line break the request.
std::string dump_for_log(const Json& value) {
  return sync_adapter::for_log(value).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The answer text as the trace log may show it: parsed and reduced, or only its length.
std::string body_for_log(std::string_view text) {
  auto parsed = json_input::parse(text);
  if (!parsed) return fmt::format("<not JSON, {} bytes>", text.size());
  return dump_for_log(*parsed);
}

// Used for both a declared and a counted excess, so the two log and report the same thing.
IpcError document_too_large() {
  logging::warn(kClientTarget, "[settings::sync_client] pull 문서가 {} 바이트 상한을 넘음 — 적용하지 않음",
                kDocumentAnswerLimit);
  return IpcError::network_with_detail("error.settings.document_too_large",
                                       fmt::format("more than {} bytes", kDocumentAnswerLimit));
}

// The pulled document's text. One past the bound is refused with its own key, whether its length was declared or
// found while reading, and nothing more of it is read.
asio::awaitable<std::expected<std::string, IpcError>> read_document(platform::http::Response& answer) {
  // A declared length above the limit ends the call before the first chunk is read. Exactly
  // 8388608 bytes still pass. A missing length is no error, because the loop below counts for
  // itself.
  if (auto declared = platform::http::declared_length(answer.headers()); declared && *declared > kDocumentAnswerLimit)
    co_return std::unexpected(document_too_large());
  std::string text;
  for (;;) {
    auto chunk = co_await answer.read_chunk();
    if (!chunk) co_return std::unexpected(server_internal("settings pull body 읽기 실패: " + chunk.error().text));
    // An empty chunk marks the end of the body, so an empty body yields an empty string, not an
    // error.
    if (chunk->empty()) co_return text;
    // Compares with the room left instead of adding sizes. The text never grows past the limit, so
    // the subtraction cannot wrap. With 8388600 bytes read, 8 are left: a chunk of 8 is appended,
    // one of 9 is refused before it is copied.
    if (chunk->size() > kDocumentAnswerLimit - text.size()) co_return std::unexpected(document_too_large());
    text.append(*chunk);
  }
}

}  // namespace

// The client is the shared one, so contexts built here use the same instance; the API base is read
// once, at this call, and then kept as a copy.
TransportContext program_transport_context(db::pool::PoolHandle pool, std::optional<platform::AppHandle> app) {
  return TransportContext{std::move(pool), platform::http::ZephHttpClient::shared(), std::move(app),
                          platform::http::backend_endpoints().api_base};
}

// Plain concatenation: the base must come without a trailing slash, or the path gets two.
std::string user_setting_url(std::string_view api_base) { return std::string(api_base) + "/users/user-setting"; }

asio::awaitable<SettingsResult<void>> save_etag(const SettingsRepo& repo, std::string etag) {
  co_return co_await repo.set_with_sync_state("meta", "settings_etag", Json(std::move(etag)), false);
}

asio::awaitable<SettingsResult<void>> save_version(const SettingsRepo& repo, std::int64_t version) {
  co_return co_await repo.set_with_sync_state("meta", "settings_version", Json(version), false);
}

// Text that is not JSON, or whose top level is not an object, gives none. An unusable inner tag
// does not end the search: {"data":{"etag":""},"etag":"x"} gives "x".
std::optional<std::string> etag_from_body(std::string_view text) {
  auto parsed = json_input::parse(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto non_empty = [](const Json& object, const char* key) -> std::optional<std::string> {
    auto found = object.find(key);
    // The order of the tests matters: get_ref throws on a value that is not a string, so the type
    // is checked first.
    if (found == object.end() || !found->is_string() || found->get_ref<const std::string&>().empty())
      return std::nullopt;
    return found->get<std::string>();
  };
  auto data = parsed->find("data");
  if (data != parsed->end() && data->is_object()) {
    if (auto tag = non_empty(*data, "etag")) return tag;
  }
  return non_empty(*parsed, "etag");
}

std::optional<std::string> printable_etag(const platform::http::Headers& headers) {
  return platform::http::visible_header(headers, "ETag");
}

namespace {

// The object that holds `setting` in an answer of either shape, and its JSON Pointer ("" or "/data").
std::pair<const Json*, std::string> setting_container(const Json& parsed) {
  // The returned pointer refers into parsed, which must outlive its use. When `data` has no
  // `setting`, the top level is returned unchecked, so a caller has to test that it is an object
  // holding `setting`.
  if (parsed.is_object()) {
    auto data = parsed.find("data");
    if (data != parsed.end() && data->is_object() && data->contains("setting")) return {&*data, "/data"};
  }
  return {&parsed, ""};
}

}  // namespace

// Parses the text, finds the object around `setting` and leaves the reading of its contents to
// sync_adapter::read_body. That call also receives the noted repeats and the pointer of the
// setting, "/data/setting" or "/setting", which gives its place in the whole answer.
std::expected<ServerSettingsBody, std::string> read_pull_answer(std::string_view text) {
  std::vector<std::string> repeated;
  auto parsed = json_input::parse_noting_repeats(text, repeated);
  if (!parsed) return std::unexpected(parsed.error());
  const auto [container, pointer] = setting_container(*parsed);
  // Covers the unchecked fallback of setting_container; without it, at() below would throw for an
  // answer such as {"code":200}.
  if (!container->is_object() || !container->contains("setting"))
    return std::unexpected(std::string("no `setting` in the answer"));
  return sync_adapter::read_body(container->at("setting"), repeated, pointer + "/setting");
}

// Reads the text twice: once through read_pull_answer for a validated body, and once as raw JSON
// to see whether the version was really written there.
std::optional<std::int64_t> answered_version(std::string_view text) {
  auto body = read_pull_answer(text);
  if (!body) return std::nullopt;
  // A document that names no version reads as the default one, which is not what the server holds.
  auto parsed = json_input::parse(text);
  if (!parsed) return std::nullopt;
  // Cannot throw for lack of the key: read_pull_answer has already succeeded on this text, which
  // requires a `setting` in the same container.
  const auto& setting = setting_container(*parsed).first->at("setting");
  if (!setting.contains("version")) return std::nullopt;
  return body->version;
}

// Stricter about the shape than read_pull_answer: once `data` is present it decides, and a
// top-level `setting` is not consulted. So {"data":{},"setting":{"a":1}} gives {}, while
// {"setting":{"a":1}} gives {"a":1}. Absent or null parts mean no document; parts of a wrong type
// are errors.
std::expected<Json, std::string> read_sub_answer(std::string_view text) {
  auto parsed = json_input::parse(text);
  if (!parsed) return std::unexpected("user-setting body 파싱 실패: " + parsed.error());
  const Json& answer = *parsed;
  if (!answer.is_object()) return std::unexpected(std::string("user-setting body 에 data·setting 이 모두 없음"));
  auto code = answer.find("code");
  // The envelope code is judged when it is an integer. {"code":500,"data":null} is an error
  // despite its null data, because this test comes first; a missing code or the string "500" is
  // passed over.
  if (code != answer.end() && code->is_number_integer()) {
    // The parser keeps non-negative integers as unsigned, so each kind is compared in its own
    // type, without a narrowing conversion.
    const bool ok = code->is_number_unsigned() ? code->get<std::uint64_t>() == 200 : code->get<std::int64_t>() == 200;
    if (!ok) return std::unexpected(fmt::format("user-setting envelope code={}", code->dump()));
  }
  const Json* container = nullptr;
  auto data = answer.find("data");
  if (data != answer.end()) {
    // Null must be handled before the object test, which would turn an account without a document
    // into an error.
    if (data->is_null()) return Json::object();
    if (!data->is_object()) return std::unexpected(std::string("user-setting data 가 객체가 아님"));
    container = &*data;
  } else if (answer.contains("setting")) {
    container = &answer;
  } else {
    return std::unexpected(std::string("user-setting body 에 data·setting 이 모두 없음"));
  }
  auto setting = container->find("setting");
  if (setting == container->end() || setting->is_null()) return Json::object();
  if (!setting->is_object()) return std::unexpected(std::string("user-setting setting 이 객체가 아님"));
  // Returns a copy, since the pointer refers into the local parse result.
  return *setting;
}

// An empty result covers both 304 and 404, so a caller cannot tell an unchanged document from one
// that does not exist. On success the ETag travels in the result unsaved: were it stored here and
// applying then failed, the next conditional pull could be answered 304 and the document would
// stay unapplied.
asio::awaitable<SettingsResult<std::optional<PullResult>>> ZephSettingsTransport::pull(std::string account_id,
                                                                                       bool conditional) {
  using Out = std::optional<PullResult>;
  logging::debug(kClientTarget, "[settings::sync_client] pull start: account={}", account_id);
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx_.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  const auto url = user_setting_url(ctx_.api_base);
  auto refresh = auth::session::make_get_refresh_fn(ctx_.pool, ctx_.client, ctx_.app, account_id);
  SettingsRepo repo(ctx_.pool);
  auto stored = co_await repo.get("meta", "settings_etag");
  if (!stored) co_return std::unexpected(stored.error());
  std::optional<std::string> if_none_match;
  // Without a stored string the request goes out without If-None-Match, the same as with
  // conditional set to false. The stored row is read in either case, so a store error ends even an
  // unconditional pull.
  if (conditional && *stored && (*stored)->is_string()) if_none_match = (*stored)->get<std::string>();

  platform::http::GetOptions options;
  options.if_none_match = if_none_match;
  options.max_retries = 3;
  // A user whose settings were never pushed has no document yet: nothing to pull, as with an unchanged one, so
  // that the first edit can create it.
  options.passthrough_statuses = {404};
  options.auth_scheme = "JWT ";
  logging::debug(kClientTarget, "[settings::sync_client] pull GET {} (If-None-Match={})", url,
                 if_none_match ? fmt::format("len={}", if_none_match->size()) : std::string("<none>"));
  auto answer = co_await ctx_.client->get_authed_with_refresh(url, account_id, std::move(*token), std::move(options),
                                                              std::move(refresh));
  if (!answer) co_return std::unexpected(answer.error());
  const int status = answer->status();
  // 304 and 404 have to be handled before the range test below, which treats everything outside
  // 200 to 299 as an error.
  if (status == 304) {
    logging::debug(kClientTarget, "[settings::sync_client] pull 304 Not Modified");
    co_return Out{};
  }
  if (status == 404) {
    logging::debug(kClientTarget, "[settings::sync_client] pull 404 — 서버 문서 없음 account={}", account_id);
    co_return Out{};
  }
  if (status < 200 || status > 299) {
    logging::warn(kClientTarget, "[settings::sync_client] pull 실패 status={}", status);
    co_return std::unexpected(IpcError::network_with_detail("error.platform.network.http_status",
                                                            fmt::format("HTTP {}", status)));
  }
  auto header_etag = printable_etag(answer->headers());
  // Uses read_document rather than read_all, so an oversized document keeps its own error key
  // instead of the general server one.
  auto text = co_await read_document(*answer);
  if (!text) co_return std::unexpected(std::move(text.error()));
  // The level is tested first because the arguments are evaluated before the call: body_for_log
  // would parse and dump the whole document even with tracing off.
  if (logging::enabled(logging::Level::trace, kClientTarget))
    logging::trace(kClientTarget, "[settings::sync_client] pull body (len={}): {}", text->size(), body_for_log(*text));
  auto body = read_pull_answer(*text);
  if (!body) {
    logging::warn(kClientTarget,
                  "[settings::sync_client] pull body 파싱 실패: {} — wrapper 형태 점검 필요 (body 미리보기는 로그 "
                  "필터를 trace 로 올려서 확인)",
                  body.error());
    co_return std::unexpected(server_internal("settings pull body 파싱 실패: " + body.error()));
  }
  // Starts with the header's ETag, which takes precedence over one in the body. When neither
  // exists the field stays empty and the pull still succeeds.
  PullResult result{header_etag, std::move(*body)};
  std::string etag_note = "<없음>";
  if (header_etag) {
    etag_note = fmt::format("len={}", header_etag->size());
  } else if (auto from_body = etag_from_body(*text)) {
    // The length is formatted before the tag is moved out on the next line.
    etag_note = fmt::format("body fallback (len={})", from_body->size());
    result.etag = std::move(from_body);
  }
  logging::debug(kClientTarget, "[settings::sync_client] pull 200 OK — etag={} (저장은 apply 성공 후)", etag_note);
  logging::info(kClientTarget, "[settings::sync_client] pull 완료: version={}", result.body.version);
  co_return Out(std::move(result));
}

// Failures take two routes. Token, header check and store errors return as the unexpected side; a
// document that cannot be serialised, a failed request and a status outside 2xx return as a failed
// outcome with text. A 412 becomes the conflict outcome.
asio::awaitable<SettingsResult<SettingsPushOutcome>> ZephSettingsTransport::push(std::string account_id,
                                                                                 ServerSettingsDoc doc) {
  logging::debug(kClientTarget, "[settings::sync_client] push start: account={}", account_id);
  // Serialising comes before the token is fetched, so a document that cannot be written costs no
  // network traffic.
  auto wire = sync_adapter::to_wire(doc);
  if (!wire) {
    logging::warn(kClientTarget, "[settings::sync_client] push body serialize 실패 (디버그용): {}", wire.error());
    co_return SettingsPushOutcome::failed("error.internal.serialization: " + wire.error());
  }
  if (logging::enabled(logging::Level::trace, kClientTarget))
    logging::trace(kClientTarget, "[settings::sync_client] push body (account={}): {}", account_id, body_for_log(*wire));
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx_.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  const auto url = user_setting_url(ctx_.api_base);
  auto refresh = auth::session::make_get_refresh_fn(ctx_.pool, ctx_.client, ctx_.app, account_id);
  platform::http::WriteOptions options;
  options.base_delay = platform::http::Millis(200);
  // Sent with no retries and marked as not idempotent. If the server accepted the document but its
  // answer was lost, the version has already moved on, and the same body sent again would carry
  // the old one.
  options.max_retries = 0;
  options.idempotent = false;
  options.auth_scheme = "JWT ";
  // A version conflict comes back as an answer, told by its status.
  options.passthrough_statuses = {412};
  if (auto checked = platform::http::validate_extra_headers(options.extra_headers); !checked)
    co_return std::unexpected(checked.error());
  auto answer = co_await ctx_.client->put_authed_with_refresh(url, account_id, std::move(*token),
                                                              text_json_body(std::move(*wire)), std::move(options),
                                                              std::move(refresh));
  // Has to come before the range test, which would report a conflict as a plain failure "HTTP
  // 412". The stored ETag and version stay as they were; choosing whether to try again is left to
  // the caller.
  if (answer && answer->status() == 412) {
    logging::warn(kClientTarget, "[settings::sync_client] push 412 Conflict — 호출자가 재시도 결정");
    co_return SettingsPushOutcome::conflict();
  }
  if (!answer) {
    const auto& e = answer.error();
    logging::warn(kClientTarget, "[settings::sync_client] push 실패: {} (detail={}) — body 위 push body 로그 참조",
                  e.message, e.detail.value_or(""));
    co_return SettingsPushOutcome::failed(fmt::format("{}: {}", e.message, e.detail.value_or("")));
  }
  auto length = platform::http::find_header(answer->headers(), "Content-Length");
  logging::info(kClientTarget, "[settings::sync_client] push response: status={} content_length={}", answer->status(),
                length ? fmt::format("Some({})", *length) : std::string("None"));
  const int status = answer->status();
  if (status < 200 || status > 299) {
    logging::warn(kClientTarget, "[settings::sync_client] push 비-2xx: HTTP {}", status);
    co_return SettingsPushOutcome::failed(fmt::format("HTTP {}", status));
  }
  auto etag = printable_etag(answer->headers());
  auto text = co_await answer->read_all(kDocumentAnswerLimit);
  // The server has accepted the document by now, so an unreadable answer is logged and does not
  // fail the push. An ETag from the header can still be saved; the version, which comes from the
  // body, is then left alone.
  if (!text) {
    logging::debug(kClientTarget, "[settings::sync_client] push response body 읽기 실패 (무시): {}", text.error().text);
  } else if (logging::enabled(logging::Level::trace, kClientTarget)) {
    logging::trace(kClientTarget, "[settings::sync_client] push response body (len={}): {}", text->size(),
                   body_for_log(*text));
  }
  // The body is searched when the header gave no printable tag and the text was read.
  if (!etag && text) etag = etag_from_body(*text);
  SettingsRepo repo(ctx_.pool);
  if (etag) {
    // A store error here is returned as an error although the server already holds the new
    // document.
    auto saved = co_await save_etag(repo, *etag);
    if (!saved) co_return std::unexpected(saved.error());
    logging::debug(kClientTarget, "[settings::sync_client] push 200 OK — etag 갱신 (len={})", etag->size());
  } else {
    logging::debug(kClientTarget, "[settings::sync_client] push 200 OK — etag 없음 (헤더·body 모두 부재)");
  }
  // The server raised the accepted document's version, its conflict token, and the ETag just stored is that
  // document's: a pull after this push is answered "not modified", so without the answered version the next push
  // would send the one this push replaced and be refused.
  if (auto version = text ? answered_version(*text) : std::nullopt) {
    auto saved = co_await save_version(repo, *version);
    if (!saved) co_return std::unexpected(saved.error());
  }
  logging::info(kClientTarget, "[settings::sync_client] push 완료");
  co_return SettingsPushOutcome::pushed();
}

// Fetches without a condition and keeps nothing locally. A 404, a blank body and an answer without
// a setting all come back as an empty object; the caller sees an error for a failed request,
// another status outside 2xx or an unreadable answer.
asio::awaitable<SettingsResult<Json>> ZephSubSettingsTransport::get(std::string account_id) {
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx_.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  const auto url = user_setting_url(ctx_.api_base);
  auto refresh = auth::session::make_get_refresh_fn(ctx_.pool, ctx_.client, ctx_.app, account_id);
  platform::http::GetOptions options;
  options.max_retries = 3;
  options.passthrough_statuses = {404};
  options.auth_scheme = "JWT ";
  auto answer = co_await ctx_.client->get_authed_with_refresh(url, account_id, std::move(*token), std::move(options),
                                                              std::move(refresh));
  auto missing = [&] {
    logging::debug(kClientTarget, "[settings::sync_client] doc GET 404 — 서버 문서 없음 account={}", account_id);
    return Json::object();
  };
  if (!answer) co_return std::unexpected(answer.error());
  const int status = answer->status();
  // The 404 arrives here as an answer because it is listed in passthrough_statuses, and it must be
  // taken out before the range test.
  if (status == 404) co_return missing();
  if (status < 200 || status > 299)
    co_return std::unexpected(IpcError::network_with_detail("error.platform.network.http_status",
                                                            fmt::format("HTTP {}", status)));
  auto text = co_await answer->read_all(kDocumentAnswerLimit);
  if (!text) co_return std::unexpected(server_internal("user-setting body 읽기 실패: " + text.error().text));
  if (logging::enabled(logging::Level::trace, kClientTarget))
    logging::trace(kClientTarget, "[settings::sync_client] doc GET body account={} (len={}): {}", account_id,
                   text->size(), body_for_log(*text));
  // A body of nothing but whitespace counts as no document. It is caught before parsing, since
  // blank text is not valid JSON and would end as a server error.
  if (text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) co_return Json::object();
  auto setting = read_sub_answer(*text);
  if (!setting) co_return std::unexpected(server_internal(setting.error()));
  co_return std::move(*setting);
}

// Replaces the whole document with the given setting. Unlike push it has no separate outcome type:
// a refused status, 412 included, returns as an error, and nothing from the answer is stored.
asio::awaitable<SettingsResult<void>> ZephSubSettingsTransport::put(std::string account_id, Json setting) {
  // The nested braces make an object, not an array, because the inner pair begins with a string:
  // {"a":1} becomes {"setting":{"a":1}}.
  Json body = {{"setting", std::move(setting)}};
  std::string text;
  try {
    // This dump is strict and throws on invalid UTF-8, unlike the one for the log, so altered text
    // is not sent. The exception is turned into an error here, before a token is requested.
    text = body.dump();
  } catch (const Json::exception& e) {
    co_return std::unexpected(IpcError::from_serialization_failure(e.what()));
  }
  if (logging::enabled(logging::Level::trace, kClientTarget))
    logging::trace(kClientTarget, "[settings::sync_client] doc PUT body account={}: {}", account_id, dump_for_log(body));
  auto token = co_await auth::rework::token_provider::get_rework_access_token_signaled(ctx_.pool, account_id);
  if (!token) co_return std::unexpected(token.error());
  const auto url = user_setting_url(ctx_.api_base);
  auto refresh = auth::session::make_get_refresh_fn(ctx_.pool, ctx_.client, ctx_.app, account_id);
  platform::http::WriteOptions options;
  options.base_delay = platform::http::Millis(200);
  // One attempt, under the same write options as the main account's push.
  options.max_retries = 0;
  options.idempotent = false;
  options.auth_scheme = "JWT ";
  auto answer = co_await ctx_.client->put_authed_with_refresh(url, account_id, std::move(*token),
                                                              text_json_body(std::move(text)), std::move(options),
                                                              std::move(refresh));
  if (!answer) co_return std::unexpected(answer.error());
  const int status = answer->status();
  if (status < 200 || status > 299)
    co_return std::unexpected(IpcError::network_with_detail("error.platform.network.http_status",
                                                            fmt::format("HTTP {}", status)));
  // The status alone decides success; the answer's body is not read.
  co_return SettingsResult<void>{};
}

}  // namespace brimlet::settings::sync_client
