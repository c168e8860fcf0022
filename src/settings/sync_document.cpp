/*
 * Converts the settings document to and from its wire text, renames feed-list fields between the
 * two spellings and makes reduced copies for the log. to_wire and read_body both walk
 * kSyncedSections and reach the members through section(), so the two directions cover the same
 * set. The two transforms map each feed entry's own keys and log what they handled. The functions
 * share no state, and to_wire and read_body give failures back as text instead of throwing their
 * own.
 */
#include "settings/sync_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "json_input/json_input.h"
#include "logging/log.h"

namespace brimlet::settings::sync_adapter {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kDocTarget = "brimlet_desktop_lib::settings::sync_adapter";

// The replace handler matters: the default one throws on invalid UTF-8, and a log line must not
// turn into an exception. The indent of -1 keeps the text on one line.
std::string dump_for_log(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Gives field names without values, and only those of the first element. An empty array or a first
// element that is not an object gives "[]".
std::string first_entry_keys(const Json& array) {
  std::vector<std::string> keys;
  // The empty test must come first, since front() on an empty array is undefined.
  if (!array.empty() && array.front().is_object()) {
    for (const auto& [key, _] : array.front().items()) keys.push_back(key);
  }
  return fmt::format("[{}]", fmt::join(keys, ", "));
}

// Keeps only what the log may show of a feed list.
Json subs_for_log(const Json& list) {
  if (!list.is_array()) return list;
  Json out = list;
  for (auto& entry : out) {
    if (!entry.is_object()) continue;
    auto url = entry.find("url");
    // The shortened text is complete before the assignment replaces the string it was read from. A
    // `url` that is not a string stays as it is.
    if (url != entry.end() && url->is_string()) *url = scheme_and_host(url->get_ref<const std::string&>());
  }
  return out;
}

}  // namespace

Json& ServerSettingsBody::section(std::string_view name) {
  if (name == "ai") return ai;
  if (name == "calendar") return calendar;
  if (name == "email") return email;
  if (name == "general") return general;
  if (name == "todo") return todo;
  return account;
}

// The cast only lets both overloads share one name lookup; the result goes out as a const
// reference and nothing is written through it.
const Json& ServerSettingsBody::section(std::string_view name) const {
  return const_cast<ServerSettingsBody*>(this)->section(name);
}

std::expected<std::string, std::string> to_wire(const ServerSettingsDoc& doc) {
  try {
    std::string out = "{\"setting\":{";
    for (auto name : kSyncedSections) {
      out += fmt::format("\"{}\":", name);
      // dump() without a handler is strict, so invalid UTF-8 throws here. The catch below turns
      // that into the error result and the half-built text is dropped.
      out += doc.setting.section(name).dump();
      out += ',';
    }
    // Each section leaves a comma behind it, so the version has to come last. In the format string
    // "}}" prints one brace: version 2 ends the text with `"version":2}}`.
    out += fmt::format("\"version\":{}}}}}", doc.setting.version);
    return out;
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<ServerSettingsBody, std::string> read_body(const Json& value, const std::vector<std::string>& repeated,
                                                         std::string_view pointer) {
  if (!value.is_object()) return std::unexpected(std::string("setting is not an object"));
  ServerSettingsBody body;
  // A parsed object holds one value per key, so a repeat can be seen only in `repeated`. With
  // pointer "/setting" and field "ai" the path sought is "/setting/ai". The match is exact, so a
  // repeat deeper down, such as "/setting/ai/x", is not refused here.
  auto named_twice = [&](std::string_view field) {
    const std::string path = std::string(pointer) + "/" + std::string(field);
    return std::find(repeated.begin(), repeated.end(), path) != repeated.end();
  };
  for (auto name : kSyncedSections) {
    if (named_twice(name)) return std::unexpected(fmt::format("duplicate field `{}`", name));
    // A section that is absent keeps the `{}` from the struct's initialiser. One that is present
    // is copied with whatever JSON type it has.
    auto found = value.find(std::string(name));
    if (found != value.end()) body.section(name) = *found;
  }
  if (named_twice("version")) return std::unexpected(std::string("duplicate field `version`"));
  auto version = value.find("version");
  if (version != value.end()) {
    // Absent and unreadable differ: without the field kDefaultVersion stays, but a value that does
    // not fit refuses the whole body.
    auto number = json_input::signed_64(*version);
    if (!number)
      return std::unexpected(fmt::format("version is not a signed 64-bit integer: {}", dump_for_log(*version)));
    body.version = *number;
  }
  return body;
}

// Not the exact reverse of the pull: `timezone` and `last_synced` are dropped, while the pull does
// rename `lastSynced`. For example {"is_sync":true,"last_synced":5} becomes {"isSync":true}. Only
// an entry's own keys are renamed, not those of nested objects.
Json transform_subs_for_push(const Json& value) {
  if (!value.is_array()) {
    logging::warn(kDocTarget, "[settings::sync_adapter::subs/push] 입력이 배열 아님 — passthrough: {}",
                  value.type_name());
    return value;
  }
  logging::debug(kDocTarget, "[settings::sync_adapter::subs/push] transform 진입 array_len={}", value.size());
  Json out = Json::array();
  for (const auto& entry : value) {
    // Entries that are not objects are passed on, so the list keeps its length and order.
    if (!entry.is_object()) {
      out.push_back(entry);
      continue;
    }
    Json mapped = Json::object();
    for (const auto& [key, field] : entry.items()) {
      if (key == "timezone" || key == "last_synced") continue;
      if (key == "is_sync") mapped["isSync"] = field;
      else if (key == "display_name") mapped["displayName"] = field;
      else if (key == "refresh_interval") mapped["refreshInterval"] = field;
      else mapped[key] = field;
    }
    out.push_back(std::move(mapped));
  }
  if (out.empty()) {
    logging::info(kDocTarget, "[settings::sync_adapter::subs/push] transform 완료 count={} (배열 비어있음)", 0);
  } else {
    logging::info(kDocTarget, "[settings::sync_adapter::subs/push] transform 완료 count={} first_entry_keys={}",
                  out.size(), first_entry_keys(out));
  }
  // The level is tested first so that the copy and the dump are made only when the line will be
  // written.
  if (logging::enabled(logging::Level::trace, kDocTarget))
    logging::trace(kDocTarget, "[settings::sync_adapter::subs/push] body={}", dump_for_log(subs_for_log(out)));
  return out;
}

Json transform_subs_for_pull(const Json& value) {
  if (!value.is_array()) {
    logging::warn(kDocTarget, "[settings::sync_adapter::subs/pull] 입력이 배열 아님 — passthrough: {}",
                  value.type_name());
    return value;
  }
  if (value.empty()) {
    logging::info(kDocTarget, "[settings::sync_adapter::subs/pull] 서버 응답 수신 count={} (배열 비어있음)", 0);
  } else {
    // Logged before the renaming, so the names shown are the server's; the push logs after its
    // renaming for the same spelling.
    logging::info(kDocTarget, "[settings::sync_adapter::subs/pull] 서버 응답 수신 count={} first_entry_keys={}",
                  value.size(), first_entry_keys(value));
  }
  if (logging::enabled(logging::Level::trace, kDocTarget))
    logging::trace(kDocTarget, "[settings::sync_adapter::subs/pull] body={}", dump_for_log(subs_for_log(value)));
  Json out = Json::array();
  for (const auto& entry : value) {
    if (!entry.is_object()) {
      out.push_back(entry);
      continue;
    }
    // The object is an ordered map: when both spellings of a field come, the one later in byte order wins.
    Json mapped = Json::object();
    // 'S' is 0x53 and '_' is 0x5F, so `isSync` is visited before `is_sync` and the latter's value
    // stays.
    for (const auto& [key, field] : entry.items()) {
      if (key == "isSync") mapped["is_sync"] = field;
      else if (key == "lastSynced") mapped["last_synced"] = field;
      else if (key == "displayName") mapped["display_name"] = field;
      else if (key == "refreshInterval") mapped["refresh_interval"] = field;
      else mapped[key] = field;
    }
    out.push_back(std::move(mapped));
  }
  logging::debug(kDocTarget, "[settings::sync_adapter::subs/pull] snake 정규화 완료 count={}", out.size());
  return out;
}

// Rebuilds the document recursively. The key `icsSubscriptions` is matched at any depth, whatever
// object holds it, and its value goes to subs_for_log instead of further down.
Json for_log(const Json& document) {
  if (document.is_array()) {
    Json out = Json::array();
    for (const auto& item : document) out.push_back(for_log(item));
    return out;
  }
  if (!document.is_object()) return document;
  Json out = Json::object();
  for (const auto& [key, value] : document.items()) {
    out[key] = key == "icsSubscriptions" ? subs_for_log(value) : for_log(value);
  }
  return out;
}

std::string scheme_and_host(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return "<invalid>";
  auto rest = url.substr(scheme_end + 3);
  // The path is cut off before the '@' search, so an '@' inside a path or query is not taken for
  // the end of the user info.
  rest = rest.substr(0, std::min(rest.find_first_of("/?#"), rest.size()));
  // The last '@' is used, so user info that itself contains one is removed whole.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  return std::string(url.substr(0, scheme_end)) + "://" + std::string(rest);
}

}  // namespace brimlet::settings::sync_adapter
