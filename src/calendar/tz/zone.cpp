#include "calendar/tz/zone.h"

#include <libical/ical.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

namespace brimlet::calendar::tz {
namespace {

// libical fills a zone's table of changes lazily on first use of each year range, so every call into a zone is
// serialised.
std::mutex& zone_mutex() {
  static std::mutex mutex;
  return mutex;
}

// libical's zones by name, once found: its own lookup walks the whole list of zones by name, and a sync looks a
// zone up for every time it reads. libical keeps its built-in zones for the life of the process; names it does not
// know are not kept, and the table has a ceiling whatever spellings outside text brings.
constexpr std::size_t kMostFoundZones = 4096;  // far more than the zones there are, whatever the spelling

std::map<std::string, icaltimezone*, std::less<>>& found_zones() {
  static auto* zones = new std::map<std::string, icaltimezone*, std::less<>>();
  return *zones;
}

// Zones of the resources' own VTIMEZONE blocks, by TZID, one for each set of rules seen under it (the block's text
// without its line ends stands for its rules). They live as long as the process: zones handed out point at them.
struct AdoptedZone {
  std::string rules;
  icaltimezone* zone;
};
std::map<std::string, std::vector<AdoptedZone>, std::less<>>& adopted_zones() {
  static auto* zones = new std::map<std::string, std::vector<AdoptedZone>, std::less<>>();
  return *zones;
}
std::size_t adopted_count = 0;
// The same zones by the text of their block: the TZID and the zone.
std::map<std::string, std::pair<std::string, icaltimezone*>, std::less<>>& adopted_by_rules() {
  static auto* zones = new std::map<std::string, std::pair<std::string, icaltimezone*>, std::less<>>();
  return *zones;
}

// The zones of the scopes open on this thread, innermost last.
thread_local std::vector<const std::vector<Zone>*> open_scopes;

// The adopted zone a name stands for here: the innermost scope's, else the only one of that name. The caller holds
// the zone mutex.
icaltimezone* adopted_for(std::string_view name) {
  const auto found = adopted_zones().find(name);
  if (found == adopted_zones().end()) return nullptr;
  for (auto scope = open_scopes.rbegin(); scope != open_scopes.rend(); ++scope)
    for (const Zone& zone : **scope)
      if (zone.name() == name)
        for (const auto& adopted : found->second)
          if (Zone::same_handle(zone, adopted.zone)) return adopted.zone;
  return found->second.size() == 1 ? found->second.front().zone : nullptr;
}

// The database's VTIMEZONE blocks as written, by the name they were asked for: building one takes libical a
// tenth of a millisecond, as long as writing the rest of an event ten times over. Adopted zones are not kept here,
// since which one a name stands for depends on the resource.
std::map<std::string, std::string, std::less<>>& written_blocks() {
  static auto* blocks = new std::map<std::string, std::string, std::less<>>();
  return *blocks;
}

std::mutex local_mutex;
std::optional<Zone> local_override;

std::optional<Zone> zone_from_environment() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    constexpr std::string_view kZoneInfo = "/usr/share/zoneinfo/";
    if (name.starts_with(kZoneInfo)) name.remove_prefix(kZoneInfo.size());
    if (auto zone = find(name)) return zone;
  }
  std::error_code error;
  auto target = std::filesystem::read_symlink("/etc/localtime", error);
  if (!error) {
    const std::string text = target.string();
    if (auto at = text.find("zoneinfo/"); at != std::string::npos) {
      if (auto zone = find(std::string_view(text).substr(at + 9))) return zone;
    }
  }
  return std::nullopt;
}

// One observance of a zone's rules (a STANDARD or DAYLIGHT block) and the wall times it begins at, oldest first;
// none for a rule that runs on.
struct Observance {
  icalcomponent* component;
  icaltimetype first;
  std::optional<std::vector<icaltimetype>> onsets;
};

icaltimetype as_floating(icaltimetype t) {
  t.zone = nullptr;
  t.is_date = 0;
  return t;
}

bool before(const icaltimetype& a, const icaltimetype& b) { return icaltime_compare(a, b) < 0; }

// The most beginnings one observance is read for: a rule of yearly changes over a few centuries.
constexpr std::size_t kMostOnsets = 1000;

Observance observance_of(icalcomponent* component) {
  Observance o{component, as_floating(icalcomponent_get_dtstart(component)), std::nullopt};
  std::vector<icaltimetype> onsets;
  if (icalproperty* rule = icalcomponent_get_first_property(component, ICAL_RRULE_PROPERTY)) {
    icalrecurrencetype r = icalproperty_get_rrule(rule);
    if (icaltime_is_null_time(r.until) && r.count == 0) return o;
    // The rule's UNTIL is UTC and its DTSTART a wall time: read as a wall time a day later, it still ends the rule
    // (whose changes are a year apart) after its last beginning and before the next.
    if (!icaltime_is_null_time(r.until)) {
      r.until = as_floating(r.until);
      icaltime_adjust(&r.until, 1, 0, 0, 0);
    }
    if (icalrecur_iterator* it = icalrecur_iterator_new(r, o.first)) {
      for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t) && onsets.size() < kMostOnsets;
           t = icalrecur_iterator_next(it))
        onsets.push_back(as_floating(t));
      icalrecur_iterator_free(it);
    }
  } else {
    onsets.push_back(o.first);
  }
  for (icalproperty* rdate = icalcomponent_get_first_property(component, ICAL_RDATE_PROPERTY); rdate != nullptr;
       rdate = icalcomponent_get_next_property(component, ICAL_RDATE_PROPERTY)) {
    const icaltimetype at = as_floating(icalproperty_get_rdate(rdate).time);
    if (!icaltime_is_null_time(at)) onsets.push_back(at);
  }
  if (onsets.empty()) onsets.push_back(o.first);
  std::sort(onsets.begin(), onsets.end(), before);
  o.onsets = std::move(onsets);
  return o;
}

void remove_properties(icalcomponent* c, icalproperty_kind kind) {
  while (icalproperty* p = icalcomponent_get_first_property(c, kind)) {
    icalcomponent_remove_property(c, p);
    icalproperty_free(p);
  }
}

// The observance rewritten to begin exactly at these wall times: DTSTART and RDATEs, no rule.
void begin_at(icalcomponent* c, const std::vector<icaltimetype>& onsets) {
  remove_properties(c, ICAL_RRULE_PROPERTY);
  remove_properties(c, ICAL_RDATE_PROPERTY);
  icalcomponent_set_dtstart(c, onsets.front());
  for (std::size_t i = 1; i < onsets.size(); ++i) {
    icaldatetimeperiodtype at{};
    at.time = onsets[i];
    at.period = icalperiodtype_null_period();
    icalcomponent_add_property(c, icalproperty_new_rdate(at));
  }
}

std::string text_of(icalproperty* p) {
  if (p == nullptr) return {};
  char* text = icalproperty_as_ical_string_r(p);
  std::string out = text ? text : "";
  if (text) icalmemory_free_buffer(text);
  return out;
}

// The database writes a rule that runs on as two observances where its table of changes ends (in 2037): the same
// rule until then, and from then on. They are one rule.
void merge_split_rules(icalcomponent* zone) {
  const auto rule_without_end = [](icalcomponent* c) -> std::string {
    icalproperty* p = icalcomponent_get_first_property(c, ICAL_RRULE_PROPERTY);
    if (p == nullptr) return {};
    icalrecurrencetype r = icalproperty_get_rrule(p);
    r.until = icaltime_null_time();
    r.count = 0;
    char* text = icalrecurrencetype_as_string_r(&r);
    std::string out = text ? text : "";
    if (text) icalmemory_free_buffer(text);
    return out;
  };
  const auto same_offsets = [](icalcomponent* a, icalcomponent* b) {
    for (auto kind : {ICAL_TZOFFSETFROM_PROPERTY, ICAL_TZOFFSETTO_PROPERTY, ICAL_TZNAME_PROPERTY})
      if (text_of(icalcomponent_get_first_property(a, kind)) != text_of(icalcomponent_get_first_property(b, kind)))
        return false;
    return icalcomponent_isa(a) == icalcomponent_isa(b);
  };
  std::vector<icalcomponent*> all;
  for (icalcomponent* c = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); c != nullptr;
       c = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT))
    all.push_back(c);
  for (icalcomponent* open : all) {
    icalproperty* open_rule = icalcomponent_get_first_property(open, ICAL_RRULE_PROPERTY);
    if (open_rule == nullptr) continue;
    const icalrecurrencetype r = icalproperty_get_rrule(open_rule);
    if (!icaltime_is_null_time(r.until) || r.count != 0) continue;
    for (icalcomponent* ended : all) {
      icalproperty* ended_rule = icalcomponent_get_first_property(ended, ICAL_RRULE_PROPERTY);
      if (ended == open || ended_rule == nullptr || icalcomponent_get_first_property(ended, ICAL_RDATE_PROPERTY))
        continue;
      const icalrecurrencetype e = icalproperty_get_rrule(ended_rule);
      if (icaltime_is_null_time(e.until) || !same_offsets(open, ended) ||
          rule_without_end(open) != rule_without_end(ended))
        continue;
      icalproperty_set_rrule(ended_rule, r);
      icalcomponent_remove_component(zone, open);
      icalcomponent_free(open);
      break;
    }
  }
}

// The zone's rules as the times from 1 January of `from_year` on need them: observances that end before then are
// dropped, those that end later begin at their last beginning before then and every one after, and when none of
// what is kept has begun by then, the one that last began before stays as that one beginning (the offset in force
// at the start of the year). A rule that runs on stays as it is.
void trim_observances(icalcomponent* zone, int from_year) {
  merge_split_rules(zone);
  icaltimetype from = icaltime_null_time();
  from.year = from_year;
  from.month = 1;
  from.day = 1;
  std::vector<Observance> all;
  for (icalcomponent* c = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); c != nullptr;
       c = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
    const auto kind = icalcomponent_isa(c);
    if (kind == ICAL_XSTANDARD_COMPONENT || kind == ICAL_XDAYLIGHT_COMPONENT) all.push_back(observance_of(c));
  }
  std::vector<icalcomponent*> dropped;
  const Observance* in_force = nullptr;
  bool begun_by_then = false;
  for (const auto& o : all) {
    if (!o.onsets) {
      begun_by_then = begun_by_then || !before(from, o.first);
      continue;
    }
    const auto& onsets = *o.onsets;
    const auto after = std::lower_bound(onsets.begin(), onsets.end(), from, before);
    if (after == onsets.end()) {
      dropped.push_back(o.component);
      if (in_force == nullptr || before(in_force->onsets->back(), onsets.back())) in_force = &o;
      continue;
    }
    begun_by_then = begun_by_then || after != onsets.begin();
    const auto first_kept = after == onsets.begin() ? after : after - 1;
    if (first_kept != onsets.begin() || o.component == nullptr ||
        icalcomponent_get_first_property(o.component, ICAL_RRULE_PROPERTY) != nullptr)
      begin_at(o.component, std::vector<icaltimetype>(first_kept, onsets.end()));
  }
  for (icalcomponent* c : dropped) {
    if (!begun_by_then && in_force != nullptr && c == in_force->component) {
      begin_at(c, {in_force->onsets->back()});
      continue;
    }
    icalcomponent_remove_component(zone, c);
    icalcomponent_free(c);
  }
}

}  // namespace

Zone Zone::utc() { return Zone(nullptr, "UTC"); }

std::chrono::seconds Zone::offset_at(Instant instant) const {
  if (handle_ == nullptr) return std::chrono::seconds{0};
  icaltimetype utc = icaltime_from_timet_with_zone(static_cast<time_t>(instant.time_since_epoch().count()), 0,
                                                   icaltimezone_get_utc_timezone());
  int is_daylight = 0;
  std::lock_guard lock(zone_mutex());
  return std::chrono::seconds{
      icaltimezone_get_utc_offset_of_utc_time(static_cast<icaltimezone*>(handle_), &utc, &is_daylight)};
}

namespace {

// The database's zone of a name; the caller holds the zone mutex.
icaltimezone* database_zone(std::string_view iana_name) {
  auto& known = found_zones();
  if (const auto it = known.find(iana_name); it != known.end()) return it->second;
  icaltimezone* zone = icaltimezone_get_builtin_timezone(std::string(iana_name).c_str());
  if (zone != nullptr && known.size() < kMostFoundZones) known.emplace(std::string(iana_name), zone);
  return zone;
}

}  // namespace

std::optional<Zone> find_in_database(std::string_view iana_name) {
  if (iana_name.empty() || iana_name.size() > 128) return std::nullopt;
  if (iana_name == "UTC") return Zone::utc();
  std::lock_guard lock(zone_mutex());
  icaltimezone* zone = database_zone(iana_name);
  if (zone == nullptr) return std::nullopt;
  if (zone == icaltimezone_get_utc_timezone()) return Zone::utc();
  return Zone(zone, std::string(iana_name));
}

std::optional<Zone> find(std::string_view iana_name) {
  if (iana_name.empty() || iana_name.size() > 128) return std::nullopt;
  if (iana_name == "UTC") return Zone::utc();
  std::lock_guard lock(zone_mutex());
  icaltimezone* zone = database_zone(iana_name);
  if (zone == nullptr) {
    icaltimezone* adopted = adopted_for(iana_name);
    if (adopted == nullptr) return std::nullopt;
    return Zone(adopted, std::string(iana_name));
  }
  if (zone == icaltimezone_get_utc_timezone()) return Zone::utc();
  return Zone(zone, std::string(iana_name));
}

ZoneScope::ZoneScope(std::vector<Zone> zones) : zones_(std::move(zones)) { open_scopes.push_back(&zones_); }

ZoneScope::~ZoneScope() {
  if (!open_scopes.empty() && open_scopes.back() == &zones_) open_scopes.pop_back();
}

std::optional<Zone> adopt_vtimezone(std::string_view block) {
  std::string rules;
  rules.reserve(block.size());
  for (char c : block)
    if (c != '\r') rules.push_back(c);
  {
    // A block seen before is its zone without being read again: a pass meets each stored event's block.
    std::lock_guard lock(zone_mutex());
    if (const auto known = adopted_by_rules().find(rules); known != adopted_by_rules().end())
      return Zone(known->second.second, known->second.first);
  }
  icalcomponent* component = icalparser_parse_string(std::string(block).c_str());
  if (component == nullptr) return std::nullopt;
  if (icalcomponent_isa(component) != ICAL_VTIMEZONE_COMPONENT) {
    icalcomponent_free(component);
    return std::nullopt;
  }
  icalproperty* tzid_property = icalcomponent_get_first_property(component, ICAL_TZID_PROPERTY);
  const char* tzid_text = tzid_property ? icalproperty_get_tzid(tzid_property) : nullptr;
  const bool has_rules = icalcomponent_get_first_component(component, ICAL_XSTANDARD_COMPONENT) != nullptr ||
                         icalcomponent_get_first_component(component, ICAL_XDAYLIGHT_COMPONENT) != nullptr;
  if (tzid_text == nullptr || *tzid_text == '\0' || !has_rules) {
    icalcomponent_free(component);
    return std::nullopt;
  }
  const std::string tzid = tzid_text;
  if (tzid.size() > 128 || icaltimezone_get_builtin_timezone(tzid.c_str()) != nullptr) {
    icalcomponent_free(component);
    return find_in_database(tzid);
  }
  icaltimezone* zone = icaltimezone_new();
  if (zone == nullptr || icaltimezone_set_component(zone, component) == 0) {
    if (zone != nullptr) icaltimezone_free(zone, 1);
    icalcomponent_free(component);
    return std::nullopt;
  }
  std::lock_guard lock(zone_mutex());
  auto& same_name = adopted_zones()[tzid];
  for (const auto& adopted : same_name)
    if (adopted.rules == rules) {
      icaltimezone_free(zone, 1);
      return Zone(adopted.zone, tzid);
    }
  if (adopted_count >= kMostFoundZones) {
    icaltimezone_free(zone, 1);
    if (same_name.empty()) adopted_zones().erase(tzid);
    return std::nullopt;
  }
  adopted_by_rules().emplace(rules, std::make_pair(tzid, zone));
  same_name.push_back({std::move(rules), zone});
  ++adopted_count;
  return Zone(zone, tzid);
}

std::optional<std::string> vtimezone_block(std::string_view tzid, std::optional<int> from_year) {
  if (tzid.empty() || tzid.size() > 128) return std::nullopt;
  const std::string name(tzid);
  const std::string key = from_year ? name + "\n" + std::to_string(*from_year) : name;
  std::lock_guard lock(zone_mutex());
  if (const auto written = written_blocks().find(key); written != written_blocks().end()) return written->second;
  icaltimezone* zone = icaltimezone_get_builtin_timezone(name.c_str());
  const bool builtin = zone != nullptr;
  if (zone == nullptr) zone = adopted_for(name);
  if (zone == nullptr) return std::nullopt;
  // libical's UTC has no rules of its own to write.
  if (zone == icaltimezone_get_utc_timezone())
    return "BEGIN:VTIMEZONE\r\nTZID:" + name +
           "\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\n"
           "TZNAME:UTC\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  icalcomponent* rules = icaltimezone_get_component(zone);
  if (rules == nullptr) return std::nullopt;
  // The database's zones carry libical's own prefix in their TZID; the block must define the name the resource uses.
  icalcomponent* copy = icalcomponent_new_clone(rules);
  if (copy == nullptr) return std::nullopt;
  if (icalproperty* id = icalcomponent_get_first_property(copy, ICAL_TZID_PROPERTY))
    icalproperty_set_tzid(id, name.c_str());
  else
    icalcomponent_add_property(copy, icalproperty_new_tzid(name.c_str()));
  if (from_year) trim_observances(copy, *from_year);
  char* text = icalcomponent_as_ical_string_r(copy);
  icalcomponent_free(copy);
  if (text == nullptr) return std::nullopt;
  std::string block(text);
  icalmemory_free_buffer(text);
  if (builtin && written_blocks().size() < kMostFoundZones) written_blocks().emplace(key, block);
  return block;
}

Resolution resolve(const Zone& zone, Wall wall) {
  const auto as_utc = Instant{wall.time_since_epoch()};
  if (zone.is_utc()) return {Resolution::Kind::single, as_utc, as_utc};
  // The offsets in force a day either side cover every change near this wall time; a candidate instant counts
  // only when the zone's offset at that instant is the one that produced it.
  const auto before = zone.offset_at(as_utc - std::chrono::hours{24});
  const auto after = zone.offset_at(as_utc + std::chrono::hours{24});
  std::optional<Instant> found[2];
  int count = 0;
  // The same offset either side gives one candidate, checked once.
  const int offsets = before == after ? 1 : 2;
  for (int k = 0; k < offsets; ++k) {
    const auto offset = k == 0 ? before : after;
    const Instant candidate = as_utc - offset;
    if (zone.offset_at(candidate) != offset) continue;
    if (count == 1 && *found[0] == candidate) continue;
    found[count++] = candidate;
  }
  if (count == 0) return {};
  if (count == 1) return {Resolution::Kind::single, *found[0], *found[0]};
  const auto earlier = std::min(*found[0], *found[1]);
  const auto later = std::max(*found[0], *found[1]);
  return {Resolution::Kind::ambiguous, earlier, later};
}

Wall to_wall(const Zone& zone, Instant instant) {
  return Wall{(instant + zone.offset_at(instant)).time_since_epoch()};
}

Zone local_zone() {
  {
    std::lock_guard lock(local_mutex);
    if (local_override) return *local_override;
  }
  // Read every time: tests and the program set TZ before use, and the lookup is a map search in libical.
  if (auto zone = zone_from_environment()) return *zone;
  return Zone::utc();
}

void set_local_zone(std::optional<Zone> zone) {
  std::lock_guard lock(local_mutex);
  local_override = std::move(zone);
}

}  // namespace brimlet::calendar::tz
