#pragma once
// The loopback sign-in listener's reading of one request and its choice of route, as plain code over bytes: the
// sign-in window's script is the only expected client, so anything that is not one of its exact requests (wrong
// secret, path, method or Host, oversized or non-UTF-8 heads) is refused and the wait goes on. No std::expected
// here: the fuzzing build compiles this file with a compiler that lacks it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brimlet::auth::oauth2 {

inline constexpr std::size_t kMaxRequestLine = 8192;
inline constexpr std::size_t kMaxHeaderBytes = 16384;
inline constexpr std::uint64_t kMaxBody = 1'048'576;

struct ListenerRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::uint64_t content_length = 0;
  std::string body;
};

enum class ReadStatus {
  need_more,
  complete,
  empty,           // the peer closed before sending a byte (a preconnect)
  too_large,       // a body above the cap: 413
  refused,         // a malformed, oversized or non-UTF-8 head: 404, nothing more is read
  early_eof,       // the body ended before its declared length
};

// Feed the bytes as they arrive; `finish()` when the peer closed its side.
class RequestReader {
 public:
  ReadStatus feed(std::string_view bytes);
  ReadStatus finish();
  const ListenerRequest& request() const { return request_; }
  const std::string& why() const { return why_; }

 private:
  ReadStatus parse_head();
  std::string buffer_;
  ListenerRequest request_;
  bool head_done_ = false;
  ReadStatus last_ = ReadStatus::need_more;
  std::string why_;
};

enum class RouteKind { debug, external, token_body, token_query, blocked, cancel, not_found };

struct Route {
  RouteKind kind = RouteKind::not_found;
  std::optional<std::string> token;  // token_query: the "token" value (absent: none given)
  std::string msg;                   // debug: the "msg" value
  bool click = false;                // debug: the request counts a click
  std::string host, via;             // blocked: first 100 characters of each
};

// The route of a complete request: the exact paths under "/<secret>", their methods, and Host 127.0.0.1:<port>.
Route route_request(const ListenerRequest& request, std::string_view secret, std::uint16_t port);

// The answers, byte for byte.
extern const std::string_view kDonePage;
extern const std::string_view kNoContent;
extern const std::string_view kTooLarge;
extern const std::string_view kNotFound;

}  // namespace brimlet::auth::oauth2
