/*
 * Turns notice text into a NoticeJson, and a GateDecision into JSON. parse_notice checks the
 * document for repeated keys, then passes each section to its reader. The readers share one
 * contract: an absent or null section leaves the output unset, a wrong type returns a message, and
 * the output is assigned once the section has been read in full. One bad value in a known field
 * thus rejects the whole document.
 */
#include "gate/models.h"

#include <set>

#include "json_input/json_input.h"
#include "json_input/parse_capped.h"

namespace brimlet::gate::models {
namespace {

using Json = nlohmann::json;
using Read = std::expected<void, std::string>;

Read wrong_type(const std::string& key, const char* expected) {
  return std::unexpected("invalid type for `" + key + "`, expected " + expected);
}

// Expects an object, which the callers check. Null counts as absent, while "" is kept as a
// present, empty string.
Read opt_string(const Json& o, const char* key, std::optional<std::string>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) return wrong_type(key, "a string");
  out = it->get<std::string>();
  return {};
}

// A period given as {} is present but has no bounds, and support::is_within then answers false.
Read read_period(const Json& v, const std::string& key, std::optional<Period>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return wrong_type(key, "an object");
  Period p;
  // Each pair points at a field of p, and the loop fills it through slot; a new string field needs
  // one more pair.
  for (auto [name, slot] : {std::pair{"url", &p.url}, std::pair{"start", &p.start}, std::pair{"end", &p.end},
                            std::pair{"modified_at", &p.modified_at}}) {
    if (auto r = opt_string(v, name, *slot); !r) return r;
  }
  out = std::move(p);
  return {};
}

// Both null and {} end without a minimum version, which for desktop_v2 sends decide on to the
// legacy entry.
Read read_version(const Json& v, const std::string& key, std::optional<PlatformVersion>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return wrong_type(key, "an object");
  PlatformVersion p;
  if (auto r = opt_string(v, "min_version", p.min_version); !r) return r;
  out = std::move(p);
  return {};
}

Read read_maintenance(const Json& v, std::optional<Maintenance>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return wrong_type("maintenance", "an object");
  Maintenance m;
  // Absent or null keeps the defaults, inactive and without scope, under which decide skips
  // maintenance.
  if (auto it = v.find("active"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return wrong_type("active", "a boolean");
    m.active = it->get<bool>();
  }
  if (auto it = v.find("scope"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return wrong_type("scope", "an array");
    for (const auto& s : *it) {
      if (!s.is_string()) return wrong_type("scope", "an array of strings");
      m.scope.push_back(s.get<std::string>());
    }
  }
  if (auto it = v.find("title"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) return wrong_type("title", "an object");
    std::map<std::string, std::string> title;
    for (auto t = it->begin(); t != it->end(); ++t) {
      if (!t->is_string()) return wrong_type("title", "an object of strings");
      title[t.key()] = t->get<std::string>();
    }
    m.title = std::move(title);
  }
  // No null test is needed here, since read_period handles null itself.
  if (auto it = v.find("notice_period"); it != v.end()) {
    if (auto r = read_period(*it, "notice_period", m.notice_period); !r) return r;
  }
  if (auto it = v.find("blackout_period"); it != v.end()) {
    if (auto r = read_period(*it, "blackout_period", m.blackout_period); !r) return r;
  }
  out = std::move(m);
  return {};
}

Read read_force_update(const Json& v, std::optional<ForceUpdate>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return wrong_type("force_update", "an object");
  ForceUpdate f;
  if (auto r = opt_string(v, "url", f.url); !r) return r;
  if (auto it = v.find("desktop_v2"); it != v.end()) {
    if (auto r = read_version(*it, "desktop_v2", f.desktop_v2); !r) return r;
  }
  if (auto it = v.find("desktop"); it != v.end()) {
    if (auto r = read_version(*it, "desktop", f.desktop); !r) return r;
  }
  out = std::move(f);
  return {};
}

}  // namespace

std::expected<NoticeJson, std::string> parse_notice(std::string_view text) {
  bool duplicate = false;
  // One set of seen keys per open object, innermost last. {"a":1,"b":{"a":2}} passes because each
  // object has its own set; in {"a":1,"a":2} the second insert fails. Without this the parser
  // would silently keep a single value.
  std::vector<std::set<std::string>> open;
  Json::parser_callback_t check = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) open.emplace_back();
    if (event == Json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == Json::parse_event_t::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second) {
      duplicate = true;
    }
    // Returning true keeps the parsed element; false would discard it.
    return true;
  };
  Json doc;
  try {
    doc = json_input::parse_capped(text, check);
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Covers nested objects too, and keys the readers ignore.
  if (duplicate) return std::unexpected("duplicate field");
  if (!doc.is_object()) return std::unexpected("expected an object");
  NoticeJson n;
  // Stays 0 when absent, which decide accepts as no newer than kAppSchema.
  if (auto it = doc.find("schema_version"); it != doc.end() && !it->is_null()) {
    const auto version = json_input::signed_64(*it);
    if (!version) return std::unexpected("invalid type for `schema_version`, expected an integer");
    n.schema_version = *version;
  }
  // decide doesn't use this value, yet a wrong type here still rejects the document.
  if (auto r = opt_string(doc, "published_at", n.published_at); !r) return std::unexpected(r.error());
  if (auto it = doc.find("maintenance"); it != doc.end()) {
    if (auto r = read_maintenance(*it, n.maintenance); !r) return std::unexpected(r.error());
  }
  if (auto it = doc.find("force_update"); it != doc.end()) {
    if (auto r = read_force_update(*it, n.force_update); !r) return std::unexpected(r.error());
  }
  return n;
}

std::string_view kind_name(GateDecision::Kind kind) noexcept {
  switch (kind) {
    case GateDecision::Kind::None:
      return "none";
    case GateDecision::Kind::Notice:
      return "notice";
    case GateDecision::Kind::MaintenanceBlock:
      return "maintenance_block";
    case GateDecision::Kind::ForceUpdate:
      return "force_update";
  }
  // Reached only by a value outside the enumerators. As the switch has no default label, compilers
  // can warn when a new kind lacks a case.
  return "none";
}

// The members depend on the kind: None gives just {"kind":"none"}, a block or an update adds url,
// and a notice adds key and title as well. Within those sets an absent value is written as null,
// not left out.
nlohmann::ordered_json to_json(const GateDecision& d) {
  nlohmann::ordered_json out;
  out["kind"] = kind_name(d.kind);
  if (d.kind == GateDecision::Kind::None) return out;
  out["url"] = d.url ? nlohmann::ordered_json(*d.url) : nlohmann::ordered_json(nullptr);
  if (d.kind != GateDecision::Kind::Notice) return out;
  out["key"] = d.key ? nlohmann::ordered_json(*d.key) : nlohmann::ordered_json(nullptr);
  if (d.title) {
    // object() makes an empty title map come out as {}; a default-constructed value would be null.
    nlohmann::ordered_json title = nlohmann::ordered_json::object();
    for (const auto& [k, v] : *d.title) title[k] = v;
    out["title"] = std::move(title);
  } else {
    out["title"] = nullptr;
  }
  return out;
}

}  // namespace brimlet::gate::models
