/*
 * Builds the request URL, runs the blocking HTTP request through rt::spawn_blocking, and hands a
 * 2xx body, repaired to valid UTF-8, to parse_autoconfig_xml. The coroutine and the request share
 * one atomic flag: when the coroutine's frame goes away, the flag tells the request to stop.
 */
#include "account/autodiscover/autoconfig_fetch.h"

#include <curl/curl.h>

#include <memory>

#include "account/autodiscover/abandon_on_exit.h"
#include "account/autodiscover/autoconfig_xml.h"
#include "logging/log.h"
#include "rt/blocking.h"

namespace brimlet::account::autodiscover {
namespace {

constexpr std::string_view kTarget = "brimlet_desktop_lib::account::autodiscover";


// Answers 0 for bytes that cannot lead a sequence: continuation bytes, 0xc0 and 0xc1 (overlong
// forms only) and anything above 0xf4.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return 2;
  if (lead >= 0xe0 && lead <= 0xef) return 3;
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  return 0;
}

}  // namespace

// A bad sequence costs one byte, then reading resumes at the next: E0 80 41 gives U+FFFD, U+FFFD,
// "A". A sequence cut off by the end of input is bad too.
std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const std::size_t length = sequence_length(lead);
    bool valid = length != 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(bytes[i + k]) & 0xc0) == 0x80;
    if (valid && length >= 3) {
      const auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (lead == 0xe0 && second < 0xa0) valid = false;  // overlong
      if (lead == 0xed && second > 0x9f) valid = false;  // surrogate
      if (lead == 0xf0 && second < 0x90) valid = false;  // overlong
      if (lead == 0xf4 && second > 0x8f) valid = false;  // above U+10FFFF
    }
    if (valid) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

std::string with_email_query(std::string_view url, std::string_view email) {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      curl_easy_escape(nullptr, email.data(), static_cast<int>(email.size())), curl_free);
  std::string out(url);
  out += url.find('?') == std::string_view::npos ? '?' : '&';
  out += "emailaddress=";
  if (escaped) out += escaped.get();
  return out;
}

asio::awaitable<std::optional<DiscoveredEmailSettings>> fetch_autoconfig(DiscoveryHttpClient client, std::string url,
                                                                         std::optional<std::string> email,
                                                                         std::string source) {
  const std::string request_url = email ? with_email_query(url, *email) : url;
  // Must live in the coroutine frame, across the co_await; the lambda holds its own share of the
  // flag, so the flag outlives the frame.
  AbandonOnExit abandon;
  auto request = [client, request_url, flag = abandon.flag] { return client.get(request_url, *flag); };
  auto answer = co_await rt::spawn_blocking(std::move(request));
  if (!answer) {
    const auto& failure = answer.error();
    if (failure.kind == HttpFailure::Kind::body_too_large) {
      logging::warn(kTarget, "[autodiscover] {} 응답 본문 초과 ({} bytes) — 무시", source, failure.received);
    } else {
      // Logs `url`, not `request_url`, which keeps the address out of the log.
      logging::debug(kTarget, "[autodiscover] {} {} 요청 실패: {}", source, url, failure.message);
    }
    co_return std::nullopt;
  }
  if (answer->status < 200 || answer->status > 299) {
    logging::debug(kTarget, "[autodiscover] {} {} → {}", source, url, answer->status);
    co_return std::nullopt;
  }
  auto settings = parse_autoconfig_xml(utf8_lossy(answer->body), source);
  if (settings) logging::info(kTarget, "[autodiscover] {} HIT url={}", source, url);
  co_return settings;
}

}  // namespace brimlet::account::autodiscover
