#pragma once
// Which redirect the transport follows, and how: plain rules over URLs, so they are tested without a server.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brimlet::platform::http {

struct Origin {
  std::string scheme;
  std::string host;  // lower case
  long port = 0;     // the scheme's default when the URL names none
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(std::string_view url);

bool is_redirect_status(int status) noexcept;

struct RedirectPlan {
  std::string url;          // absolute
  std::string method;       // 303, and 301/302 after a POST, continue with GET
  bool keep_body = true;    // false when the method became GET
  bool cross_origin = false;  // Authorization and Cookie must not follow
};

// The next hop after `status` with `location` (absolute or relative to `current_url`), when `followed` redirects
// were already followed; the text is the refusal.
std::expected<RedirectPlan, std::string> plan_redirect(std::string_view current_url, std::string_view method,
                                                       int status, std::string_view location, unsigned followed,
                                                       unsigned max_redirects);

}  // namespace brimlet::platform::http
