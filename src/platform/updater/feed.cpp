/*
 * Turns the download server's JSON feed into an update record and decides whether it is newer than
 * the running version. Nothing here touches the network: a caller builds the address with
 * feed_url, fetches the body, then hands it to parse_feed and the record to newer_update. An
 * unusable feed is an error text, while a usable feed without a newer version is an empty result.
 */
#include "platform/updater/feed.h"

#include <nlohmann/json.hpp>

namespace brimlet::platform::updater {
namespace {

std::unexpected<std::string> invalid(std::string_view why) {
  return std::unexpected("error.updater.feed_invalid: " + std::string(why));
}

}  // namespace

std::string feed_url(std::string_view endpoint_template) {
  std::string url(endpoint_template);
  constexpr std::string_view kPlaceholder = "{{target}}";
  // The search resumes behind the inserted text, so a replacement is not scanned again:
  // "a/{{target}}/b" becomes "a/linux/b".
  for (auto at = url.find(kPlaceholder); at != std::string::npos; at = url.find(kPlaceholder, at + kSystemTarget.size()))
    url.replace(at, kPlaceholder.size(), kSystemTarget);
  return url;
}

std::expected<UpdateRecord, std::string> parse_feed(std::string_view body) {
  // With exceptions off, a syntax error comes back as a discarded value.
  auto document = nlohmann::json::parse(body, nullptr, false);
  if (document.is_discarded() || !document.is_object()) return invalid("not a JSON object");
  // A key that holds something other than a string counts as absent, so a numeric "version" is
  // refused while numeric "notes" become an empty text.
  auto text = [&document](const char* key) -> std::optional<std::string> {
    auto found = document.find(key);
    if (found == document.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  auto version = text("version");
  if (!version) return invalid("no version");
  if (!manifest::parse_semver(*version)) return invalid("the version is not a semantic version");
  auto platforms = document.find("platforms");
  if (platforms == document.end() || !platforms->is_object()) return invalid("no platforms");
  auto mine = platforms->find(std::string(kPlatformKey));
  if (mine == platforms->end() || !mine->is_object()) return invalid("no entry for " + std::string(kPlatformKey));
  auto url = mine->find("url");
  auto signature = mine->find("signature");
  if (url == mine->end() || !url->is_string() || signature == mine->end() || !signature->is_string())
    return invalid("the platform entry needs url and signature");
  return UpdateRecord{*version, text("notes").value_or(""), text("pub_date").value_or(""), url->get<std::string>(),
                      signature->get<std::string>()};
}

std::optional<UpdateRecord> newer_update(UpdateRecord record, const manifest::SemVer& current) {
  auto offered = manifest::parse_semver(record.version);
  if (!offered || manifest::compare(*offered, current) != std::strong_ordering::greater) return std::nullopt;
  return record;
}

}  // namespace brimlet::platform::updater
