/*
 * Downloads a feed as a loop of hops, each one GET to one host. A hop's host text is checked, then
 * resolved, then its addresses are checked, and the request goes out through a transport whose
 * resolver answers with nothing but those addresses. A redirect becomes the next hop and starts
 * again at the host check. Any other answer ends the loop: as unchanged, as an error, or as a body
 * that is bounded in size, unpacked if it is gzip and turned into valid UTF-8. The current hop and
 * the redirect count live in the coroutine, so fetches share just the setup.
 */
#include "subscription/ics_fetcher.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "ascii/ascii.h"
#include "logging/log.h"
#include "platform/http/headers.h"
#include "platform/http/transport.h"
#include "platform/url/url.h"
#include "subscription/gzip_guard.h"

namespace brimlet::subscription::ics_fetcher {

namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::subscription::ics_fetcher";
// Given afresh to each hop's transport and request, so it bounds one hop and not the whole
// redirect chain. The name lookup before the request does not receive it.
constexpr auto kHopTimeout = std::chrono::milliseconds(60'000);

FetchError feed_error(FetchErrorKind kind, std::string text) { return FetchError{kind, std::move(text), 0, 0}; }

// Invalid sequences become U+FFFD, one per maximal bad prefix, as a browser decodes them.
std::string feed_utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // `need` counts the continuation bytes still to come. `lo` and `hi` bound the first of them
    // alone; later ones take the full 0x80 to 0xbf.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      need = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      need = 2;
      // The narrowed ranges refuse what UTF-8 forbids although the byte pattern fits: overlong
      // forms after 0xe0 and 0xf0, surrogates after 0xed, and code points above U+10FFFF after
      // 0xf4.
      if (c == 0xe0) lo = 0xa0;
      if (c == 0xed) hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      need = 3;
      if (c == 0xf0) lo = 0x90;
      if (c == 0xf4) hi = 0x8f;
    } else {
      // A stray continuation byte, or a lead byte that can start no valid sequence, is a bad
      // prefix of length one.
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    // After the loop `k` is the number of bytes that fitted, lead included; it reaches need + 1
    // only if no byte broke the sequence and the input did not end early.
    std::size_t k = 1;
    for (; k <= need; ++k) {
      if (i + k >= n) break;
      const unsigned char b = p[i + k];
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) break;
    }
    if (k == need + 1) {
      out.append(in.data() + i, need + 1);
      i += need + 1;
    } else {
      // Skips just the bytes that fitted, so the byte that broke the sequence is read again as a
      // new start. For E2 82 41, `k` stops at 2: one U+FFFD is written and 41 follows as "A". As
      // `k` is at least 1, the loop always moves on.
      out += "\xEF\xBF\xBD";
      i += k;
    }
  }
  return out;
}

// Mixes in one byte at a time, so the digest depends on the exact text: two spellings of the same
// URL give different digests.
std::string feed_fnv_digest(std::string_view text) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Folds the upper half onto the lower so that all 64 bits count, and pads with zeros to eight
  // hex digits.
  return fmt::format("{:08x}", static_cast<std::uint32_t>(h ^ (h >> 32)));
}

// The connection of one hop may reach exactly the addresses the guard passed, for exactly that host.
class PinnedHopResolver final : public platform::net::HostResolver {
 public:
  PinnedHopResolver(std::string host, std::vector<platform::net::SocketAddress> addresses)
      : host_(std::move(host)), addresses_(std::move(addresses)) {}
  asio::awaitable<platform::net::Resolved> resolve(std::string host, std::uint16_t port) const override {
    // The comparison is byte for byte. An error here fails the connection instead of falling back
    // to a real lookup.
    if (host != host_) co_return std::unexpected(fmt::format("host {} is not the checked host of this hop", host));
    std::vector<platform::net::SocketAddress> out = addresses_;
    // The stored ports came from the check; the port asked for now wins, as just the IP addresses
    // are pinned.
    for (auto& a : out) a.port = port;
    co_return out;
  }

 private:
  std::string host_;
  std::vector<platform::net::SocketAddress> addresses_;
};

std::string feed_address_list(const std::vector<platform::net::SocketAddress>& addresses) {
  std::string out = "[";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) out += ", ";
    // An IPv6 address gets brackets of its own, or its colons would run into the one before the
    // port.
    out += addresses[i].ip.v6 ? "[" + addresses[i].ip.to_string() + "]" : addresses[i].ip.to_string();
    out += ":" + std::to_string(addresses[i].port);
  }
  return out + "]";
}

}  // namespace

// The switch has no default, so a compiler can warn when a new kind lacks a name. The return after
// it serves a value outside the enumerators.
std::string_view FetchError::kind_name() const noexcept {
  switch (kind) {
    case FetchErrorKind::InvalidUrl: return "InvalidUrl";
    case FetchErrorKind::SchemeUnsupported: return "SchemeUnsupported";
    case FetchErrorKind::Dns: return "Dns";
    case FetchErrorKind::Http: return "Http";
    case FetchErrorKind::ContentType: return "ContentType";
    case FetchErrorKind::TooLarge: return "TooLarge";
    case FetchErrorKind::Redirect: return "Redirect";
    case FetchErrorKind::Request: return "Request";
    case FetchErrorKind::Decompression: return "Decompression";
    case FetchErrorKind::Blocked: return "Blocked";
  }
  return "Request";
}

std::string feed_url_for_log(std::string_view url) {
  // Taken from the text as given, before parsing, so that even a URL that does not parse has
  // something to be matched by.
  const std::string digest = feed_fnv_digest(url);
  auto parsed = platform::url::parse(url);
  if (!parsed) return fmt::format("<unparsed url #{}>", digest);
  std::string out = parsed->scheme + "://" + parsed->host;
  if (auto port = parsed->port_or_default()) out += ":" + std::to_string(*port);
  return out + " #" + digest;
}

// Purely textual: nothing is resolved, and a private host passes here. An InvalidUrl error carries
// the whole input, so its text must not go to the log as it is.
std::expected<Hop, FetchError> validate_url(std::string_view input) {
  auto parsed = platform::url::parse(input);
  if (!parsed) return std::unexpected(feed_error(FetchErrorKind::InvalidUrl, std::string(input)));
  if (parsed->scheme != "http" && parsed->scheme != "https") {
    return std::unexpected(feed_error(FetchErrorKind::SchemeUnsupported, parsed->scheme));
  }
  if (!parsed->has_host() || parsed->host.empty()) {
    return std::unexpected(feed_error(FetchErrorKind::InvalidUrl, std::string(input)));
  }
  Hop hop;
  hop.url = parsed->href();
  hop.host = parsed->host;
  hop.scheme = parsed->scheme;
  // The fallback keeps the port from being zero when the URL names none and the parser offers no
  // default.
  hop.port = parsed->port_or_default().value_or(parsed->scheme == "https" ? 443 : 80);
  return hop;
}

// Decides from its arguments alone and sends nothing. The next hop has had its scheme and host
// presence checked but not its address; the caller's loop does that before it connects.
std::expected<RedirectStep, FetchError> plan_feed_redirect(const Hop& current, int status,
                                                           const std::optional<std::string>& location,
                                                           unsigned followed) {
  const bool redirect_status = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  // Other 3xx codes, 304 among them, are final, and so is a redirect whose Location is missing or
  // not visible ASCII. The caller then reports the latter as an HTTP error, since its status is
  // outside 200 to 299.
  if (!redirect_status || !location || !platform::http::is_visible_ascii(*location)) return RedirectStep{FinalAnswer{}};
  // With a limit of 5, the fifth redirect arrives with `followed` at 4 and passes (5 > 5 is
  // false); the sixth arrives with 5 and is refused. A fetch therefore sends at most six requests.
  if (followed + 1 > kMaxRedirects) {
    return std::unexpected(feed_error(FetchErrorKind::Redirect, fmt::format("too many redirects (>{})", kMaxRedirects)));
  }
  auto base = platform::url::parse(current.url);
  if (!base) return std::unexpected(feed_error(FetchErrorKind::InvalidUrl, current.url));
  // Location may be relative, so it is resolved against the URL of the hop that answered, not
  // against the one the user entered.
  auto target = platform::url::parse(*location, &*base);
  if (!target) return std::unexpected(feed_error(FetchErrorKind::InvalidUrl, *location));
  if (target->scheme != "http" && target->scheme != "https") {
    return std::unexpected(feed_error(FetchErrorKind::SchemeUnsupported, target->scheme));
  }
  if (!target->has_host() || target->host.empty()) {
    return std::unexpected(feed_error(FetchErrorKind::InvalidUrl, target->href()));
  }
  // A feed reached over TLS never continues in the clear: the path (and the validators) would go out readable.
  if (current.scheme == "https" && target->scheme == "http") {
    return std::unexpected(feed_error(FetchErrorKind::Redirect, "https to http"));
  }
  Hop next;
  next.url = target->href();
  next.host = target->host;
  next.scheme = target->scheme;
  next.port = target->port_or_default().value_or(target->scheme == "https" ? 443 : 80);
  return RedirectStep{FollowTo{std::move(next)}};
}

std::optional<FetchError> check_host(std::string_view host) {
  if (is_private_or_local(host)) return feed_error(FetchErrorKind::Blocked, std::string(host));
  return std::nullopt;
}

// One blocked address refuses the whole host, even beside public ones; the list is not filtered.
// An empty list passes, so the caller must reject that case first.
std::optional<FetchError> check_addresses(std::string_view host,
                                          const std::vector<platform::net::SocketAddress>& addresses) {
  for (const auto& address : addresses) {
    if (is_blocked_for_untrusted_url_ip(address.ip)) return feed_error(FetchErrorKind::Blocked, std::string(host));
  }
  return std::nullopt;
}

asio::awaitable<FetchOutcome> IcsFetcher::fetch_conditional(std::string url, std::optional<std::string> etag,
                                                            std::optional<std::string> last_modified) const {
  const std::string shown = feed_url_for_log(url);
  logging::info(kTarget, "[subscription/fetch] start url={}", shown);
  auto validated = validate_url(url);
  if (!validated) {
    // For InvalidUrl the error text is the entered URL, so the reduced form is logged in its
    // place. The other possible kind carries just the scheme.
    logging::warn(kTarget, "[subscription/fetch] validate_url 실패: {}({})", validated.error().kind_name(),
                  validated.error().kind == FetchErrorKind::InvalidUrl ? shown : validated.error().text);
    co_return std::unexpected(validated.error());
  }
  Hop hop = std::move(*validated);
  const bool has_validators = etag.has_value() || last_modified.has_value();
  unsigned followed = 0;
  while (true) {
    // Comes before the lookup, so a refused name does not even cause a DNS query. It runs for
    // redirect targets too.
    if (auto refused = check_host(hop.host)) {
      logging::warn(kTarget, "[subscription/fetch] address blocked host={}", hop.host);
      co_return std::unexpected(*refused);
    }
    platform::net::Resolved resolved;
    // An IP literal needs no lookup but still goes through the address check below, like a
    // resolved name.
    if (auto literal = platform::net::literal_address(hop.host)) {
      resolved = std::vector<platform::net::SocketAddress>{{*literal, hop.port}};
    } else {
      resolved = co_await setup_.resolver->resolve(hop.host, hop.port);
    }
    if (!resolved) {
      logging::warn(kTarget, "[subscription/fetch] DNS resolve 실패: {}: {}", hop.host, resolved.error());
      co_return std::unexpected(feed_error(FetchErrorKind::Dns, hop.host + ": " + resolved.error()));
    }
    // Must come before the address check, which finds nothing to refuse in an empty list.
    if (resolved->empty()) {
      logging::warn(kTarget, "[subscription/fetch] DNS resolve 실패: {}: no address", hop.host);
      co_return std::unexpected(feed_error(FetchErrorKind::Dns, hop.host + ": no address"));
    }
    if (auto refused = check_addresses(hop.host, *resolved)) {
      logging::warn(kTarget, "[subscription/fetch] address blocked host={} addrs={}", hop.host,
                    feed_address_list(*resolved));
      co_return std::unexpected(*refused);
    }
    logging::debug(kTarget, "[subscription/fetch] resolved addrs={} → GET {}", feed_address_list(*resolved),
                   feed_url_for_log(hop.url));

    auto settings = platform::http::settings_from_environment(kHopTimeout, kHopTimeout);
    settings.user_agent = std::string(kUserAgent);
    // The transport must hand redirects back: followed inside it, they would skip the host and
    // address checks of this loop.
    settings.follow_redirects = false;
    settings.allow_http = true;
    // A proxy would look up the host itself and make the connection, so the pinned addresses would
    // no longer decide where the request goes.
    settings.use_proxy = false;
    settings.http1_only = false;
    // Without the pinned resolver the transport would look the name up a second time and could get
    // addresses that differ from the checked ones.
    settings.resolver = std::make_shared<PinnedHopResolver>(hop.host, *resolved);
    settings.reroute_for_tests = setup_.reroute_for_tests;
    if (setup_.ca_file) settings.ca_file = setup_.ca_file;
    settings.executor = co_await asio::this_coro::executor;
    auto transport = platform::http::HttpTransport::create(settings);
    if (!transport) co_return std::unexpected(feed_error(FetchErrorKind::Request, transport.error()));

    platform::http::Request request;
    request.url = hop.url;
    request.timeout = kHopTimeout;
    request.fresh_connection = true;
    // The validators go out on each hop, because which hop will give the final answer is not known
    // beforehand.
    if (etag) request.headers.push_back({"If-None-Match", *etag});
    if (last_modified) request.headers.push_back({"If-Modified-Since", *last_modified});
    auto sent = co_await (*transport)->send(std::move(request));
    if (!sent) {
      const auto& e = sent.error();
      logging::warn(kTarget, "[subscription/fetch] url={} send 실패: {} (timeout={} connect={} status=None)", shown,
                    e.text, e.kind == platform::http::TransportErrorKind::timeout,
                    e.kind == platform::http::TransportErrorKind::connect);
      co_return std::unexpected(feed_error(FetchErrorKind::Request, e.text));
    }
    platform::http::Response& response = *sent;
    const int status = response.status();
    const auto location = platform::http::visible_header(response.headers(), "Location");
    auto step = plan_feed_redirect(hop, status, location, followed);
    if (!step) {
      // Two refusals share the Redirect kind and are told apart by text alone, so the message in
      // plan_feed_redirect must keep starting with "too many".
      if (step.error().kind == FetchErrorKind::Redirect && step.error().text.starts_with("too many")) {
        logging::warn(kTarget, "[subscription/fetch] redirect 초과 (>{})", kMaxRedirects);
      } else {
        logging::warn(kTarget, "[subscription/fetch] redirect 목적지 거부: {}", step.error().kind_name());
      }
      co_return std::unexpected(step.error());
    }
    if (auto* follow = std::get_if<FollowTo>(&*step)) {
      ++followed;
      logging::debug(kTarget, "[subscription/fetch] redirect {} → {}", feed_url_for_log(hop.url),
                     feed_url_for_log(follow->next.url));
      hop = std::move(follow->next);
      continue;
    }

    const auto content_type = platform::http::visible_header(response.headers(), "Content-Type");
    const auto declared = platform::http::visible_header(response.headers(), "Content-Length");
    logging::debug(kTarget, "[subscription/fetch] response status={} content-type={} content-length={}", status,
                   content_type.value_or(""), declared.value_or("None"));
    // A 304 makes sense only as an answer to validators. Without them the caller may hold no copy
    // to keep, so it becomes an HTTP error with status 304.
    if (status == 304) {
      if (has_validators) {
        logging::info(kTarget, "[subscription/fetch] 304 Not Modified — 캐시 유효, 재다운로드 생략");
        co_return std::optional<FetchResult>{};
      }
      logging::warn(kTarget, "[subscription/fetch] 검증자 없는 요청에 304 응답 — HTTP 에러 처리");
      co_return std::unexpected(FetchError{FetchErrorKind::Http, {}, 304, 0});
    }
    if (status < 200 || status > 299) {
      logging::warn(kTarget, "[subscription/fetch] HTTP 실패 status={}", status);
      co_return std::unexpected(FetchError{FetchErrorKind::Http, {}, status, 0});
    }
    {
      // Parameters are cut off before comparing: "Text/Calendar; charset=utf-8" becomes
      // "text/calendar". An absent or empty type is let through, as are the two generic types.
      std::string media(content_type.value_or(""));
      if (auto semi = media.find(';'); semi != std::string::npos) media.resize(semi);
      const std::string lowered = ascii::lower(ascii::trim(media));
      if (!lowered.empty() && lowered != "text/calendar" && lowered != "text/plain" &&
          lowered != "application/octet-stream") {
        logging::warn(kTarget, "[subscription/fetch] content-type 거부: full={} prefix={}", content_type.value_or(""),
                      lowered);
        co_return std::unexpected(feed_error(FetchErrorKind::ContentType, content_type.value_or("")));
      }
    }
    // Refuses on the declared length before any body byte is read. A missing or too small
    // declaration is caught by the count in the read loop. Exactly 16 MiB, 16777216 bytes, still
    // passes.
    if (const auto length = platform::http::declared_length(response.headers()); length && *length > kMaxFeedBytes) {
      logging::warn(kTarget, "[subscription/fetch] content-length 초과 len={} max={}", *length, kMaxFeedBytes);
      co_return std::unexpected(FetchError{FetchErrorKind::TooLarge, {}, 0, *length});
    }
    const auto encoding_header = platform::http::visible_header(response.headers(), "Content-Encoding");
    const auto encoding = gzip_guard::detect_content_encoding(
        encoding_header ? std::optional<std::string_view>(*encoding_header) : std::nullopt);
    FetchResult result;
    result.etag = platform::http::visible_header(response.headers(), "ETag");
    result.last_modified = platform::http::visible_header(response.headers(), "Last-Modified");

    std::string body;
    while (true) {
      auto chunk = co_await response.read_chunk();
      if (!chunk) {
        logging::warn(kTarget, "[subscription/fetch] body 수신 실패: {}", chunk.error().text);
        co_return std::unexpected(feed_error(FetchErrorKind::Request, chunk.error().text));
      }
      // An empty chunk marks the end of the body.
      if (chunk->empty()) break;
      body += *chunk;
      // Stop reading as soon as the limit is passed: the rest of an oversized body is never held.
      if (body.size() > kMaxFeedBytes) {
        logging::warn(kTarget, "[subscription/fetch] body 크기 초과 actual={} max={}", body.size(), kMaxFeedBytes);
        co_return std::unexpected(FetchError{FetchErrorKind::TooLarge, {}, 0, body.size()});
      }
    }
    // Tested after the body is read, so a failed or oversized download is reported ahead of an
    // unsupported encoding.
    if (const auto* unsupported = std::get_if<gzip_guard::EncodingUnsupported>(&encoding)) {
      logging::warn(kTarget, "[subscription/fetch] 미지원 content-encoding 거부: {}", unsupported->value);
      co_return std::unexpected(
          feed_error(FetchErrorKind::Decompression, "unsupported content-encoding: " + unsupported->value));
    }
    // The bytes decide, not the header: a gzip body without Content-Encoding is unpacked, and a
    // plain body declared as gzip passes through unchanged.
    if (gzip_guard::has_gzip_magic(body)) {
      const std::size_t compressed = body.size();
      // The received size says little about the unpacked one, so unpacking has its own bound;
      // exceeding it gives the same TooLarge kind as an oversized download.
      auto decoded = gzip_guard::gzip_decompress_bounded(body);
      if (!decoded) {
        if (decoded.error().kind == gzip_guard::GzipError::Kind::TooLarge) {
          logging::warn(kTarget, "[subscription/fetch] gzip 해제 후 크기 초과 {}+ bytes max={}", decoded.error().produced,
                        kMaxFeedBytes);
          co_return std::unexpected(FetchError{FetchErrorKind::TooLarge, {}, 0, decoded.error().produced});
        }
        logging::warn(kTarget, "[subscription/fetch] gzip 해제 실패: {}", decoded.error().text());
        co_return std::unexpected(feed_error(FetchErrorKind::Decompression, decoded.error().text()));
      }
      body = std::move(*decoded);
      logging::debug(kTarget, "[subscription/fetch] gzip 해제 {} → {} bytes (encoding={})", compressed, body.size(),
                     encoding_header.value_or("None"));
    }
    result.ics_text = feed_utf8_lossy(body);
    // Frees the raw bytes now, so that they are not held beside the decoded text during the
    // property searches.
    body = std::string();
    result.calname = extract_property(result.ics_text, "X-WR-CALNAME");
    result.timezone = extract_property(result.ics_text, "X-WR-TIMEZONE");
    logging::info(kTarget, "[subscription/fetch] OK len={} bytes calname={} tz={}", result.ics_text.size(),
                  result.calname.value_or("None"), result.timezone.value_or("None"));
    co_return std::optional<FetchResult>(std::move(result));
  }
}

}  // namespace brimlet::subscription::ics_fetcher
