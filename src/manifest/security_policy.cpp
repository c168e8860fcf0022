/*
 * Writes the content-security policy as one string and, for a served page, adds that page's script
 * hashes. active_policy picks the variant at build time and fills in the first service domain;
 * both variants share one template and differ only in script and connect sources.
 * page_policy_header splits such a text with parse, edits the script-src entry and joins the
 * directives again in their original order.
 */
#include "manifest/security_policy.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "app/build_info.h"

namespace brimlet::manifest {
namespace {

// `script_src` is a whole directive including its name, while `extra_connect` is glued to the last
// connect source and so must be empty or begin with a space.
std::string policy(std::string_view script_src, std::string_view extra_connect, std::string_view service_domain) {
  return fmt::format(
      "default-src 'self'; {}; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: blob: cid: photo: img-proxy: https: http: asset: http://asset.localhost "
      "http://photo.localhost http://img-proxy.localhost; font-src 'self' data:; "
      "connect-src 'self' data: blob: ipc: http://ipc.localhost photo: http://photo.localhost{}; "
      "frame-src 'self' https://*.{}; object-src 'none'; base-uri 'self'; form-action 'self'",
      script_src, extra_connect, service_domain);
}

using Directives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// Splits at semicolons, then at spaces: "a b;; c" gives a with the source b, then c with no
// sources.
Directives parse(std::string_view text) {
  Directives directives;
  while (!text.empty()) {
    auto end = text.find(';');
    std::string_view part = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) continue;
    std::vector<std::string> words;
    while (!part.empty()) {
      auto space = part.find(' ');
      if (space != 0) words.emplace_back(part.substr(0, space));
      part = space == std::string_view::npos ? std::string_view() : part.substr(space + 1);
    }
    // There is at least one word here, since blank parts were skipped above.
    std::string name = std::move(words.front());
    words.erase(words.begin());
    directives.emplace_back(std::move(name), std::move(words));
  }
  return directives;
}

}  // namespace

std::string production_policy(std::string_view service_domain) {
  return policy("script-src 'self'", "", service_domain);
}

std::string development_policy(std::string_view service_domain) {
  return policy("script-src 'self' 'unsafe-inline' 'unsafe-eval'",
                " ws://localhost:1420 ws://localhost:1421 http://localhost:1420", service_domain);
}

std::string active_policy() {
  const auto domains = app::service_domains();
  // "invalid" is a reserved top-level name, so without a service domain the frame source matches
  // no real host.
  const std::string_view domain = domains.empty() ? std::string_view("invalid") : std::string_view(domains.front());
#if defined(BRIMLET_DEVELOPMENT_BUILD)
  return development_policy(domain);
#else
  return production_policy(domain);
#endif
}

std::string page_policy_header(std::string_view policy_text, std::span<const std::string_view> script_hashes) {
  Directives directives = parse(policy_text);
  // Only script-src takes the hashes. style-src is served exactly as written: a hash or nonce source beside
  // 'unsafe-inline' would make a conforming browser ignore 'unsafe-inline' and refuse the pages' style elements.
  if (!script_hashes.empty()) {
    auto found = std::find_if(directives.begin(), directives.end(), [](const auto& d) { return d.first == "script-src"; });
    // insert may move the elements, so the iterator it returns replaces `found`.
    if (found == directives.end()) found = directives.insert(directives.end(), {"script-src", {}});
    auto& sources = found->second;
    // A newly added script-src takes over from default-src, so without 'self' the page's own
    // script files would be refused.
    if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) sources.emplace_back("'self'");
    for (auto hash : script_hashes) sources.emplace_back(hash);
  }
  std::string header;
  for (const auto& [name, sources] : directives) {
    if (!header.empty()) header += "; ";
    header += name;
    for (const auto& source : sources) header += " " + source;
  }
  return header;
}

}  // namespace brimlet::manifest
