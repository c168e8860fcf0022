/*
 * Searches the company directory for recipients matching a typed query. The fetch trims and
 * measures the query, sends the request, and hands the body to the parser, which is strict about
 * the overall shape but lenient about single entries. Transport, reading and parsing failures come
 * back as an IpcError instead of an exception.
 */
#include "contacts/company_recipients.h"

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "mime_parser/mail/text_util.h"

namespace brimlet::contacts::company_recipients {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::contacts::company_recipients";

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): two Hangul syllables take six
// bytes but count as 2, enough for a search.
std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// A missing key, a value that is not a string and a blank string all give nullopt, so callers need
// no separate checks.
std::optional<std::string> trimmed_text(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  std::string t(mime_parser::mail::trim_unicode_ws(it->get_ref<const std::string&>()));
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::expected<std::vector<CompanyRecipient>, error::IpcError> parse_company_recipients(std::string_view body) {
  namespace api = mail::mailbox_api;
  std::vector<CompanyRecipient> out;
  // Tested before parsing, because the JSON parser throws on empty input.
  if (api::is_blank(body)) return out;
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    logging::warn(kTarget, "[COMPANY_RECIPIENTS] 응답 파싱 실패 len={}", body.size());
    return std::unexpected(api::server_internal(std::string("member/recipients 응답 파싱 실패: ") + e.what()));
  }
  if (!value.is_array()) {
    logging::warn(kTarget, "[COMPANY_RECIPIENTS] 응답 형식 오류 kind={}", api::json_kind(value));
    return std::unexpected(
        api::server_internal("member/recipients 응답 형식 오류: 예상 배열, 실제 " + std::string(api::json_kind(value))));
  }
  std::size_t skipped = 0;
  for (const auto& element : value) {
    if (!element.is_object()) {
      ++skipped;
      continue;
    }
    auto email = trimmed_text(element, "email");
    if (!email) {
      ++skipped;
      continue;
    }
    // A missing or unusable name does not drop the entry; only the address is required.
    out.push_back({std::move(*email), trimmed_text(element, "name")});
  }
  if (skipped > 0) logging::warn(kTarget, "[COMPANY_RECIPIENTS] 항목 {}개 건너뜀 (전체 {}개)", skipped, value.size());
  return out;
}

// The parameters are taken by value so that the coroutine frame owns them across each co_await.
asio::awaitable<std::expected<std::vector<CompanyRecipient>, error::IpcError>> fetch_company_recipients(
    mail::mailbox_api::Context ctx, std::string account_id, std::string query, std::uint32_t limit) {
  namespace api = mail::mailbox_api;
  const std::string q(mime_parser::mail::trim_unicode_ws(query));
  if (scalar_count(q) < 2) co_return std::vector<CompanyRecipient>{};
  // Logs the length of the query, not its text.
  logging::info(kTarget, "[COMPANY_RECIPIENTS] account={} query_len={} limit={}", account_id, scalar_count(q), limit);
  std::string url = ctx.base + "/member/recipients?str=" + api::percent_encode(q);
  auto answer = co_await api::send(ctx, account_id, api::Method::get, std::move(url));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await api::read_text(*answer);
  if (!body) co_return std::unexpected(api::server_internal("member/recipients 응답 읽기 실패: " + body.error()));
  auto entries = parse_company_recipients(*body);
  if (!entries) co_return std::unexpected(entries.error());
  // The limit is not sent to the server, so it is applied here, after unusable entries are gone
  // and do not use up places. A limit of 0 gives an empty list.
  if (entries->size() > limit) entries->resize(limit);
  logging::debug(kTarget, "[COMPANY_RECIPIENTS] {}개", entries->size());
  co_return std::move(*entries);
}

}  // namespace brimlet::contacts::company_recipients
