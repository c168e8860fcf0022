/*
 * Takes the target from the URI's query, has service::get_or_fetch resolve it, and maps the entry
 * to a status, headers and body. A refused URL, a failed download and a remembered miss all arrive
 * as a plain miss, so the requester sees the same 404.
 */
#include "photo_cache/protocol.h"

#include "logging/log.h"
#include "logging/redact.h"
#include "platform/url/url.h"

namespace brimlet::photo_cache::protocol {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::remote_images::photo_cache::protocol";

// Line breaks, NUL and other control characters are refused because the value is copied into a
// header. Tab and bytes from 0x80 up pass.
bool photoproto_header_value_ok(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == 0 || c == 0x7f || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

}  // namespace

Answer empty(std::uint16_t status) { return Answer{status, {{"access-control-allow-origin", "*"}}, {}}; }

asio::awaitable<Answer> build_response(service::PhotoDeps deps, std::string request_uri) {
  std::optional<std::string> target;
  if (auto url = platform::url::parse(request_uri); url && url->query) {
    // The first `u` wins: `u=a&u=b` gives a.
    for (auto& [key, value] : platform::url::parse_form_urlencoded(*url->query)) {
      if (key == "u") {
        target = std::move(value);
        break;
      }
    }
  }
  if (!target || target->empty()) {
    // The URI only redacted: a photo URL may carry signatures in its query.
    logging::warn(kTarget, "[photo-cache][protocol] u 파라미터 없음/빈값 uri={}", logging::redact::redact_url(request_uri));
    co_return empty(400);
  }
  auto entry = co_await service::get_or_fetch(std::move(deps), std::move(*target));
  if (!entry.hit || !entry.bytes || !photoproto_header_value_ok(entry.mime_type)) co_return empty(404);
  co_return Answer{200, {{"content-type", entry.mime_type}, {"access-control-allow-origin", "*"}}, *entry.bytes};
}

}  // namespace brimlet::photo_cache::protocol
