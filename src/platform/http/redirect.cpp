/*
 * Works out the next hop of a redirect with libcurl's URL parser. plan_redirect resolves the
 * Location, refuses what is not https, then settles the method, the body and whether the origin
 * changes. It does not check that the status is a redirect; is_redirect_status answers that
 * separately.
 */
#include "platform/http/redirect.h"

#include <curl/curl.h>
#include <fmt/core.h>

#include <cstdlib>
#include <memory>

#include "ascii/ascii.h"

namespace brimlet::platform::http {
namespace {

using Url = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  // libcurl allocates the text, so it is copied and then released with curl_free.
  std::string out(text);
  curl_free(text);
  return out;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view text) {
  Url url(curl_url(), curl_url_cleanup);
  if (!url) return std::nullopt;
  // The parser needs a terminated string, which a string_view does not promise.
  const std::string copy(text);
  if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = part(url.get(), CURLUPART_SCHEME);
  auto host = part(url.get(), CURLUPART_HOST);
  // The default-port flag fills in 443 for an https URL without a port, so it compares equal to
  // one that spells out ":443".
  auto port = part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{ascii::lower(*scheme), ascii::lower(*host), std::strtol(port->c_str(), nullptr, 10)};
}

bool is_redirect_status(int status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<RedirectPlan, std::string> plan_redirect(std::string_view current_url, std::string_view method,
                                                       int status, std::string_view location, unsigned followed,
                                                       unsigned max_redirects) {
  // With a limit of 10 the tenth redirect is planned (followed is 9) and the eleventh refused; a
  // limit of 0 refuses the first.
  if (followed >= max_redirects)
    return std::unexpected(fmt::format("maximum ({}) redirects followed", max_redirects));
  Url url(curl_url(), curl_url_cleanup);
  if (!url) return std::unexpected(std::string("out of memory"));
  const std::string base(current_url);
  const std::string target(location);
  // Setting a URL on a handle that already holds one resolves it against the first, so base must
  // go in before target: from path "/x/y", "../z" gives "/z".
  if (curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, target.c_str(), 0) != CURLUE_OK)
    return std::unexpected(fmt::format("redirect to an invalid URL: {}", target));
  auto next = part(url.get(), CURLUPART_URL);
  if (!next) return std::unexpected(fmt::format("redirect to an invalid URL: {}", target));
  auto to = origin_of(*next);
  // The check is on the resolved URL, so a relative Location under an http base is refused too.
  if (!to || to->scheme != "https") return std::unexpected(fmt::format("redirect to a non-https URL refused: {}", *next));
  RedirectPlan plan;
  plan.url = std::move(*next);
  plan.method = std::string(method);
  // A 303 turns every method but HEAD into GET; 301 and 302 do so for POST alone, so a PUT keeps
  // its method and body, as it does with 307 and 308.
  const bool becomes_get = status == 303 ? method != "HEAD" : ((status == 301 || status == 302) && method == "POST");
  if (becomes_get) {
    plan.method = "GET";
    plan.keep_body = false;
  }
  // Scheme, host and port must all match; another port on the same host already counts as
  // cross-origin.
  plan.cross_origin = origin_of(current_url) != to;
  return plan;
}

}  // namespace brimlet::platform::http
