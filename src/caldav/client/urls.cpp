/*
 * Turns server-given addresses into forms that can be requested or compared, and escapes text for
 * XML. resolve_full_url takes both origins with scheme_host, compares them through origin_equal
 * and rewrites the href when they differ. decoded_path gives a form for comparison, while
 * move_destination gives a URL to send. The functions share no state, and the only side effect is
 * the logging in resolve_full_url.
 */
#include "caldav/client/urls.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "caldav/client/log_target.h"
#include "logging/log.h"

namespace brimlet::caldav::client {

std::optional<std::string> scheme_host(std::string_view url) {
  std::size_t prefix = 0;
  if (url.starts_with("https://")) {
    prefix = 8;
  } else if (url.starts_with("http://")) {
    prefix = 7;
  } else {
    return std::nullopt;
  }
  const auto slash = url.find('/', prefix);
  return std::string(slash == std::string_view::npos ? url : url.substr(0, slash));
}

std::string normalize_origin(std::string_view origin) {
  std::string out = ascii::lower(origin);
  if (out.starts_with("https://") && out.size() >= 12 && out.ends_with(":443")) {
    out.resize(out.size() - 4);
  } else if (out.starts_with("http://") && out.size() >= 10 && out.ends_with(":80")) {
    out.resize(out.size() - 3);
  }
  return out;
}

bool origin_equal(std::string_view a, std::string_view b) { return normalize_origin(a) == normalize_origin(b); }

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Trailing slashes go before the decoding, so an escaped slash at the end survives as part of the
// name. Decoding is a single pass: "%2540" gives "%40", and a broken escape such as "%4" stays as
// written. A query is not cut off here; parent_of does that before it calls.
std::string decoded_path(std::string_view href) {
  if (is_absolute_http(href)) {
    const auto slash = href.find('/', href.find("://") + 3);
    href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
  }
  while (href.size() > 1 && href.back() == '/') href.remove_suffix(1);
  std::string out;
  for (std::size_t i = 0; i < href.size(); ++i) {
    if (href[i] == '%' && i + 2 < href.size() && hex_digit(href[i + 1]) >= 0 && hex_digit(href[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(href[i + 1]) * 16 + hex_digit(href[i + 2])));
      i += 2;
    } else {
      out.push_back(href[i]);
    }
  }
  return out;
}

std::string resolve_full_url(std::string_view base_url, std::string_view href) {
  if (!is_absolute_http(href)) {
    auto base = base_url;
    while (base.ends_with('/')) base.remove_suffix(1);
    // No slash is put between the two, so the href has to bring its own.
    return std::string(base) + std::string(href);
  }
  const auto base_origin = scheme_host(base_url);
  if (!base_origin) {
    logging::warn(kLogTarget, "[DAV] base_url 에 origin 이 없어 href 신뢰 판정 불가 base_url={} href={}", base_url, href);
    return std::string(href);
  }
  const auto href_origin = scheme_host(href).value_or(std::string(href));
  // The scheme is part of the origin, so an http href under an https base counts as foreign too.
  if (origin_equal(*base_origin, href_origin)) return std::string(href);
  std::string moved = *base_origin + std::string(href.substr(href_origin.size()));
  logging::warn(kLogTarget, "[DAV] href origin 이 base_url 과 불일치 — 자격증명 유출 방지로 base origin 재작성: href_origin={} base_origin={} → {}",
                href_origin, *base_origin, moved);
  return moved;
}

std::string append_query(std::string_view url, std::string_view query) {
  std::string out(url);
  out.push_back(url.find('?') != std::string_view::npos ? '&' : '?');
  out.append(query);
  return out;
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The single quote is left alone, so the value has to stand between double quotes.
std::string escape_xml_attr(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string move_destination(std::string_view url) {
  std::size_t path_start = 0;
  if (const auto origin = scheme_host(url)) path_start = origin->size();
  const std::size_t path_end = std::min(url.find_first_of("?#", path_start), url.size());
  std::string out(url.substr(0, path_start));
  for (std::size_t i = path_start; i < path_end; ++i) {
    // Other escapes stay, because decoding one such as "%2F" or "%3F" would change how the path is
    // split.
    if (url[i] == '%' && i + 2 < path_end && url[i + 1] == '4' && url[i + 2] == '0') {
      out += '@';
      i += 2;
    } else {
      out += url[i];
    }
  }
  out += url.substr(path_end);
  return out;
}

}  // namespace brimlet::caldav::client
