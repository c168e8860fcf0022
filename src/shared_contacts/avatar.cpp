/*
 * Turns an avatar URL into base64 image data with its type. The command parses the URL and picks
 * one of two ways: the photo cache for an allow-listed host, or a direct download whose addresses
 * are checked first and then pinned. Both ways end in to_image_file_data. An image that is missing
 * or unusable is an empty optional, while an invalid URL, a refused scheme or a refused address is
 * an error.
 */
#include "shared_contacts/avatar.h"

#include <nlohmann/json.hpp>

#include "ascii/ascii.h"
#include "db/encryption.h"
#include "logging/log.h"
#include "mail/inline/file_names.h"
#include "photo_cache/service.h"
#include "photo_cache/ssrf.h"
#include "platform/http/answer_limits.h"
#include "platform/http/headers.h"
#include "platform/http/transport.h"
#include "platform/url/url.h"
#include "platform/user_agent.h"
#include "subscription/address_guard.h"

namespace brimlet::shared_contacts::commands {
namespace {

constexpr std::string_view kAvatarTarget = "brimlet_desktop_lib::shared_contacts::commands";

// One error key serves the refused scheme, the refused address and the client that could not be
// built; the detail text tells them apart.
error::IpcError avatar_rejected(std::string detail) {
  return error::IpcError::validation_with_detail("error.shared_contacts.avatar_host_rejected", std::move(detail));
}

// Answers exactly the addresses the guard accepted, so the connection makes no second lookup.
class PinnedAvatarResolver final : public platform::net::HostResolver {
 public:
  explicit PinnedAvatarResolver(std::vector<platform::net::SocketAddress> accepted) : accepted_(std::move(accepted)) {}
  // The host name is ignored, and the port asked for replaces the stored one. The list is copied
  // first because the method is const and must leave accepted_ as it was.
  asio::awaitable<platform::net::Resolved> resolve(std::string, std::uint16_t port) const override {
    auto out = accepted_;
    for (auto& a : out) a.port = port;
    co_return out;
  }

 private:
  std::vector<platform::net::SocketAddress> accepted_;
};

// Only the prefix counts, so a value with parameters such as "image/png; q=1" passes.
bool avatar_starts_image(std::string_view type) {
  return ascii::istarts_with(type, "image/");
}

// An IPv6 address contains colons itself, so it is put in brackets to keep the port readable. An
// empty list gives "[]".
std::string avatar_addresses(const std::vector<platform::net::SocketAddress>& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    const auto ip = list[i].ip.to_string();
    out += (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(list[i].port);
  }
  return out + "]";
}

// Works in a fixed order: look the name up, check every address, then connect to that same list,
// so a later lookup cannot bring in an address that was not checked. Both parameters are
// references and must outlive the awaits; the command keeps them in its own frame.
asio::awaitable<Result<std::optional<ImageFileData>>> fetch_external_avatar_pinned(const AvatarDeps& deps,
                                                                                   const platform::url::Url& parsed) {
  using R = Result<std::optional<ImageFileData>>;
  const std::string host = parsed.host;
  const std::uint16_t port = parsed.port_or_default().value_or(443);
  auto resolved = co_await deps.dns->resolve(host, port);
  // A name that does not resolve is the network's answer, as a failed download is: no photo, and nothing refused.
  if (!resolved || resolved->empty()) {
    logging::warn(kAvatarTarget, "[shared_contacts][fetch_avatar] 이름 조회 실패 host={} err={}", host,
                  resolved ? std::string("no address") : resolved.error());
    co_return R(std::optional<ImageFileData>{});
  }
  std::optional<std::string> reason;
  // One blocked address refuses the whole host, even beside accepted ones, because the entire list
  // is handed to the connection.
  for (const auto& a : *resolved) {
    if (subscription::ics_fetcher::is_blocked_for_untrusted_url_ip(a.ip)) {
      reason = "private_ip=" + a.ip.to_string();
      break;
    }
  }
  if (reason) {
    logging::warn(kAvatarTarget, "[shared_contacts][fetch_avatar] SSRF 거부 host={} {}", host, *reason);
    co_return std::unexpected(avatar_rejected(*reason));
  }
  // The environment's settings come first so that the assignments below override them.
  auto settings = platform::http::settings_from_environment(platform::http::Millis(5000), deps.total_limit);
  settings.user_agent = platform::user_agent::user_agent();
  // A redirect could lead to a host whose addresses were not checked. With following off, a 3xx
  // answer reaches the status test below and gives no image.
  settings.follow_redirects = false;
  // Through a proxy, the proxy would look the name up itself and the pinned list would have no
  // effect.
  settings.use_proxy = false;
  if (deps.ca_file) settings.ca_file = deps.ca_file;
  settings.resolver = std::make_shared<PinnedAvatarResolver>(*resolved);
  settings.reroute_for_tests = deps.reroute_for_tests;
  auto transport = platform::http::HttpTransport::create(std::move(settings));
  if (!transport) {
    const std::string why = "client_build err=" + transport.error();
    logging::warn(kAvatarTarget, "[shared_contacts][fetch_avatar] SSRF 거부 host={} {}", host, why);
    co_return std::unexpected(avatar_rejected(why));
  }
  logging::debug(kAvatarTarget, "[shared_contacts][fetch_avatar] 외부 호스트 직접 다운로드 host={} addrs={}", host,
                 avatar_addresses(*resolved));
  platform::http::Request request;
  request.url = parsed.href();
  auto answer = co_await (*transport)->send(std::move(request));
  // From here on each failure is logged and answered with an empty optional, since the address
  // itself was accepted.
  if (!answer) {
    logging::warn(kAvatarTarget, "[shared_contacts][fetch_avatar] 네트워크 오류 host={} err={}", host, answer.error().text);
    co_return R(std::optional<ImageFileData>{});
  }
  const int status = answer->status();
  if (status < 200 || status > 299) {
    logging::warn(kAvatarTarget, "[shared_contacts][fetch_avatar] host={} status={}", host, status);
    co_return R(std::optional<ImageFileData>{});
  }
  std::optional<std::string> type;
  // A missing or unreadable Content-Type is not a refusal: `type` stays empty and the bytes
  // decide, with "image/png" as the last resort.
  if (auto header = platform::http::visible_header(answer->headers(), "Content-Type"))
    type = std::move(*header);
  if (type && !avatar_starts_image(*type)) {
    logging::warn(kAvatarTarget, "[shared_contacts][fetch_avatar] host={} 비이미지 content-type={}", host, *type);
    co_return R(std::optional<ImageFileData>{});
  }
  // Stops reading one byte past the limit: an oversized image is not shown, and not held in memory whole either.
  auto body = co_await answer->read_sample(kMaxAvatarBytes + 1);
  if (!body) {
    logging::warn(kAvatarTarget, "[shared_contacts][fetch_avatar] body 읽기 실패 host={} err={}", host, body.error().text);
    co_return R(std::optional<ImageFileData>{});
  }
  // Exactly 20,971,520 bytes pass. The extra byte asked for above is what lets a longer body show
  // up as over the limit.
  if (body->total > kMaxAvatarBytes) {
    logging::warn(kAvatarTarget, "[shared_contacts][fetch_avatar] 외부 avatar 과대 ({} bytes) host={}", body->total, host);
    co_return R(std::optional<ImageFileData>{});
  }
  // An empty body would otherwise become an image with empty base64 text.
  if (body->kept.empty()) co_return R(std::optional<ImageFileData>{});
  co_return R(std::optional<ImageFileData>(to_image_file_data(body->kept, type.value_or("image/png"))));
}

}  // namespace

// The ordered type keeps `base64` ahead of `mime` in the output.
nlohmann::ordered_json to_json(const ImageFileData& image) {
  return nlohmann::ordered_json{{"base64", image.base64}, {"mime", image.mime}};
}

ImageFileData to_image_file_data(std::string_view bytes, std::string_view mime_type) {
  ImageFileData out;
  out.base64 = db::encryption::encode_base64(bytes, true);
  // The bytes take precedence over the declared type, so a wrong Content-Type is corrected
  // whenever the content is recognised.
  if (auto sniffed = mail::inline_images::sniff_image_mime(bytes)) out.mime = std::string(*sniffed);
  else out.mime = std::string(mime_type);
  return out;
}

// The parameters are taken by value so that the coroutine's frame owns them for as long as the
// download runs.
asio::awaitable<Result<std::optional<ImageFileData>>> fetch_shared_contact_avatar_cmd(AvatarDeps deps, std::string url) {
  using R = Result<std::optional<ImageFileData>>;
  logging::debug(kAvatarTarget, "[shared_contacts][IPC fetch_shared_contact_avatar] url={}", url);
  auto parsed = platform::url::parse(url);
  if (!parsed)
    co_return std::unexpected(error::IpcError::validation_with_detail("error.shared_contacts.avatar_url_invalid",
                                                                      "url=" + url + " err=invalid URL"));
  const auto& allowlist = photo_cache::allowlist_hosts();
  // This test comes before the scheme test, so the https rule below applies only to hosts outside
  // the list. The photo service receives the same list that was consulted here.
  if (photo_cache::ssrf::host_allowed(parsed->host, *allowlist)) {
    photo_cache::service::PhotoDeps photo{deps.pool, deps.mem, deps.permits, allowlist};
    auto entry = co_await photo_cache::service::get_or_fetch(std::move(photo), url);
    // A hit without bytes counts as no image.
    if (!entry.hit || !entry.bytes) co_return R(std::optional<ImageFileData>{});
    co_return R(std::optional<ImageFileData>(to_image_file_data(*entry.bytes, entry.mime_type)));
  }
  if (parsed->scheme != "https") {
    logging::warn(kAvatarTarget, "[shared_contacts][fetch_avatar] 비 https 거부 url={}", url);
    co_return std::unexpected(avatar_rejected("scheme=" + parsed->scheme));
  }
  auto fetched = co_await fetch_external_avatar_pinned(deps, *parsed);
  co_return fetched;
}

}  // namespace brimlet::shared_contacts::commands
