/*
 * Turns the raw bytes of one HTTP/1.1 request into a ListenerRequest and then into a Route,
 * without touching a socket. RequestReader collects bytes until the blank line, parses the head
 * once and waits for the declared body; the first status other than need_more is final and is
 * returned again by later calls. route_request works on the finished request and answers not_found
 * unless Host, secret, method and path all fit.
 */
#include "auth/oauth2/listener_request.h"

#include <algorithm>

#include "ascii/ascii.h"
#include "startup_input/url.h"

namespace brimlet::auth::oauth2 {
namespace {

std::string_view trim_whitespace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// A repeated parameter yields its first value. found tells an absent name from one given with an
// empty value, since both return an empty string.
std::string first_value(const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view name,
                        bool* found = nullptr) {
  for (const auto& [k, v] : pairs)
    if (k == name) {
      if (found) *found = true;
      return v;
    }
  if (found) *found = false;
  return {};
}

// Cuts on code point boundaries: each round takes one byte and the continuation bytes (10xxxxxx)
// after it, so valid UTF-8 is never split. 100 Hangul syllables of three bytes each keep all 300
// bytes.
std::string cut100(std::string_view s) {
  std::size_t at = 0;
  for (int chars = 0; chars < 100 && at < s.size(); ++chars) {
    ++at;
    while (at < s.size() && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80) ++at;
  }
  return std::string(s.substr(0, at));
}

}  // namespace

// The extern declarations in the header give these const objects external linkage. This page has
// no Content-Length, so under HTTP/1.1 its body ends where the connection closes.
const std::string_view kDonePage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nAccess-Control-Allow-Origin: *\r\n\r\n"
    "<html><body><h2>인증이 완료되었습니다.</h2><p>이 탭을 닫아도 됩니다.</p></body></html>";
const std::string_view kNoContent = "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\n\r\n";
const std::string_view kTooLarge = "HTTP/1.1 413 Payload Too Large\r\nConnection: close\r\n\r\n";
const std::string_view kNotFound = "HTTP/1.1 404 Not Found\r\nConnection: close\r\n\r\n";

ReadStatus RequestReader::feed(std::string_view bytes) {
  if (last_ != ReadStatus::need_more) return last_;
  buffer_.append(bytes);
  if (!head_done_) {
    last_ = parse_head();
    // A finished head falls through to the body check in the same call, so a request without a
    // body completes as soon as its blank line arrives.
    if (last_ != ReadStatus::need_more || !head_done_) return last_;
  }
  const auto want = request_.content_length;
  if (buffer_.size() >= want) {
    // Bytes past the declared length are discarded: one reader serves one request, with no
    // pipelining.
    request_.body = buffer_.substr(0, want);
    buffer_.clear();
    last_ = ReadStatus::complete;
  }
  return last_;
}

// Returns need_more both for an unfinished head and for a finished one; head_done_ tells them
// apart.
ReadStatus RequestReader::parse_head() {
  const auto line_end = buffer_.find('\n');
  if (line_end == std::string::npos) {
    if (buffer_.size() > kMaxRequestLine) {
      why_ = "request line too long";
      return ReadStatus::refused;
    }
    return ReadStatus::need_more;
  }
  if (line_end > kMaxRequestLine) {
    why_ = "request line too long";
    return ReadStatus::refused;
  }
  const auto head_end = buffer_.find("\r\n\r\n");
  const auto bare_end = buffer_.find("\n\n");
  // npos is the largest size_t, so min picks whichever blank line comes first and stays npos when
  // there is neither. The 4 and the 2 put the terminator inside the head.
  std::size_t end = std::min(head_end == std::string::npos ? std::string::npos : head_end + 4,
                             bare_end == std::string::npos ? std::string::npos : bare_end + 2);
  if (end == std::string::npos) {
    if (buffer_.size() - line_end > kMaxHeaderBytes) {
      why_ = "header block too large";
      return ReadStatus::refused;
    }
    return ReadStatus::need_more;
  }
  if (end - line_end > kMaxHeaderBytes) {
    why_ = "header block too large";
    return ReadStatus::refused;
  }
  const std::string head = buffer_.substr(0, end);
  // From here on buffer_ holds body bytes only, which feed compares with content_length.
  buffer_.erase(0, end);
  if (!startup_input::is_valid_utf8(head)) {
    why_ = "stream did not contain valid UTF-8";
    return ReadStatus::refused;
  }
  std::string_view rest = head;
  const std::string_view line = trim_whitespace(rest.substr(0, rest.find('\n')));
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces fit: with a third, the text after the second is no longer just "HTTP/1.1".
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos || line.substr(sp2 + 1) != "HTTP/1.1") {
    why_ = "malformed request line";
    return ReadStatus::refused;
  }
  request_.method = std::string(line.substr(0, sp1));
  request_.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view h = trim_whitespace(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (h.empty()) break;
    const auto colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      why_ = "malformed header line";
      return ReadStatus::refused;
    }
    std::string name(trim_whitespace(h.substr(0, colon)));
    std::string value(trim_whitespace(h.substr(colon + 1)));
    if (ascii::ieq(name, "content-length")) {
      auto length = startup_input::parse_count(value);
      if (!length) {
        why_ = "bad Content-Length";
        return ReadStatus::refused;
      }
      request_.content_length = *length;
    }
    if (ascii::ieq(name, "transfer-encoding")) {
      why_ = "chunked bodies are not taken";
      return ReadStatus::refused;
    }
    request_.headers.emplace_back(std::move(name), std::move(value));
  }
  head_done_ = true;
  // Decided on the declared length, before waiting for the body; exactly 1,048,576 bytes still
  // pass.
  if (request_.content_length > kMaxBody) {
    why_ = "body above the cap";
    return ReadStatus::too_large;
  }
  return ReadStatus::need_more;
}

ReadStatus RequestReader::finish() {
  if (last_ != ReadStatus::need_more) return last_;
  if (!head_done_) {
    if (buffer_.empty() || trim_whitespace(buffer_).empty()) return last_ = ReadStatus::empty;
    why_ = "early eof";
    return last_ = ReadStatus::refused;
  }
  why_ = "early eof";
  return last_ = ReadStatus::early_eof;
}

Route route_request(const ListenerRequest& request, std::string_view secret, std::uint16_t port) {
  Route route;
  std::string_view host;
  int hosts = 0;
  for (const auto& [name, value] : request.headers)
    if (ascii::ieq(name, "host")) {
      host = value;
      ++hosts;
    }
  // Exactly one Host header with this literal address and port is accepted, so "localhost" or a
  // repeated Host ends as not_found.
  if (hosts != 1 || host != "127.0.0.1:" + std::to_string(port) || secret.empty()) return route;
  std::string_view target = request.target;
  const std::string prefix = "/" + std::string(secret) + "/";
  if (!target.starts_with(prefix)) return route;
  // The slash that closes the prefix stays: with secret "ab", "/ab/oauth-cancel" becomes
  // "/oauth-cancel".
  target.remove_prefix(prefix.size() - 1);
  const auto q = target.find('?');
  const std::string_view path = target.substr(0, q);
  const std::string query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
  const auto pairs = startup_input::query_pairs(query);
  const bool get = request.method == "GET";
  if (get && path == "/oauth-debug") {
    route.kind = RouteKind::debug;
    bool found = false;
    route.msg = first_value(pairs, "msg", &found);
    if (!found) route.msg = "(parse 실패)";
    // Searches the raw, undecoded query, so msg=click followed by more text counts as well.
    route.click = query.find("msg=click") != std::string::npos;
  } else if (get && path == "/oauth-external") {
    route.kind = RouteKind::external;
  } else if (request.method == "POST" && path == "/oauth-token" && q == std::string_view::npos) {
    // A POST with a query string, even a bare "?", matches no branch and stays not_found.
    route.kind = RouteKind::token_body;
  } else if (get && path == "/oauth-token") {
    route.kind = RouteKind::token_query;
    bool found = false;
    auto token = first_value(pairs, "token", &found);
    if (found) route.token = std::move(token);
  } else if (get && path == "/oauth-blocked") {
    route.kind = RouteKind::blocked;
    route.host = cut100(first_value(pairs, "host"));
    route.via = cut100(first_value(pairs, "via"));
  } else if (get && path == "/oauth-cancel" && q == std::string_view::npos) {
    route.kind = RouteKind::cancel;
  }
  return route;
}

}  // namespace brimlet::auth::oauth2
