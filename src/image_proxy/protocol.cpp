/*
 * Answers image requests from the web UI: it reads the query, checks the session token, has the
 * target resolved and maps the resulting entry to a status, headers and body. The token check
 * comes first, so nothing is resolved for a URL without it.
 */
#include "image_proxy/protocol.h"

#include <uuid/uuid.h>

#include "logging/log.h"
#include "logging/redact.h"
#include "platform/url/url.h"

namespace brimlet::image_proxy::protocol {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::image_proxy::protocol";

// Refuses line breaks and other control characters, which could split or corrupt a header. Tabs
// and bytes from 0x80 up pass.
bool imgproto_header_value_ok(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\r' || c == '\n' || c == 0 || c == 0x7f || (c < 0x20 && c != '\t')) return false;
  }
  return true;
}

// An unparsable address or one without a query gives no pairs, which ends as a 403 for the missing
// token.
platform::url::FormPairs imgproto_query_pairs(const std::string& uri) {
  auto url = platform::url::parse(uri);
  if (!url || !url->query) return {};
  return platform::url::parse_form_urlencoded(*url->query);
}

}  // namespace

const std::string& session_token() {
  static const std::string token = [] {
    uuid_t id;
    uuid_generate_random(id);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Sixteen bytes, high half first: 0x3f adds "3f", 32 digits in all.
    for (unsigned char b : id) {
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
    return out;
  }();
  return token;
}

Answer empty(std::uint16_t status) { return Answer{status, {{"Access-Control-Allow-Origin", "*"}}, {}}; }

Answer answer_for(const mem::Entry& entry) {
  switch (entry.kind) {
    case FetchKind::Image: {
      if (!entry.bytes || !imgproto_header_value_ok(entry.content_type)) return empty(404);
      return Answer{200,
                    {{"Content-Type", entry.content_type},
                     {"Access-Control-Allow-Origin", "*"},
                     {"X-Content-Type-Options", "nosniff"},
                     {"Content-Security-Policy", "default-src 'none'; sandbox"}},
                    *entry.bytes};
    }
    case FetchKind::NotImage: return empty(404);
    case FetchKind::Upstream: return empty(502);
    case FetchKind::Blocked: return empty(403);
  }
  return empty(502);
}

asio::awaitable<Answer> build_response_with(std::string request_uri, const Resolver& resolve) {
  const auto pairs = imgproto_query_pairs(request_uri);
  const std::string& token = session_token();
  bool token_ok = false;
  // Any matching `t` is enough, even after a wrong one, whereas only the first `u` counts.
  for (const auto& [key, value] : pairs) {
    if (key == "t" && value == token) {
      token_ok = true;
      break;
    }
  }
  if (!token_ok) {
    logging::warn(kTarget, "[image-proxy][protocol] 세션 token 없음/불일치 — bridge 밖에서 만든 URL 거부");
    co_return empty(403);
  }
  const std::string* target = nullptr;
  for (const auto& [key, value] : pairs) {
    if (key == "u") {
      target = &value;
      break;
    }
  }
  if (target == nullptr || target->empty()) {
    logging::warn(kTarget, "[image-proxy][protocol] u 파라미터 없음/빈값 uri={}", logging::redact::redact_url(request_uri));
    co_return empty(400);
  }
  // `target` points into `pairs`, which lives in the coroutine until it finishes.
  auto entry = co_await resolve(*target);
  co_return answer_for(entry);
}

asio::awaitable<Answer> build_response(std::string request_uri) {
  // Static because build_response_with holds it by reference across its suspension.
  static const Resolver resolve = [](std::string target) { return service::resolve(std::move(target)); };
  auto answer = co_await build_response_with(std::move(request_uri), resolve);
  co_return answer;
}

}  // namespace brimlet::image_proxy::protocol
