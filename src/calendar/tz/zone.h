#pragma once
// Time zones by IANA name and the resolution of a wall time in a zone. The zone data is the system's tzdata, as
// libical loads it; the resolution is ours: libical's own conversion puts a wall time inside a spring-forward gap
// an hour early and picks the later instant of a repeated hour, where callers need "no such instant" and both
// instants, earliest first.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimlet::calendar::tz {

using Instant = std::chrono::sys_seconds;   // an instant, whole seconds
using Wall = std::chrono::local_seconds;    // a wall-clock reading without a zone

class Zone {
 public:
  // The zone's name as the time-zone database spells it ("UTC" for UTC).
  const std::string& name() const { return name_; }
  bool is_utc() const { return handle_ == nullptr; }
  // The zone's offset from UTC at an instant.
  std::chrono::seconds offset_at(Instant instant) const;
  friend bool operator==(const Zone& a, const Zone& b) { return a.handle_ == b.handle_; }

  static Zone utc();

 private:
  friend std::optional<Zone> find(std::string_view);
  friend std::optional<Zone> find_in_database(std::string_view);
  friend std::optional<Zone> adopt_vtimezone(std::string_view);
 public:
  // Whether the zone is this one of libical's.
  static bool same_handle(const Zone& zone, const void* handle) { return zone.handle_ == handle; }

 private:
  Zone(void* handle, std::string name) : handle_(handle), name_(std::move(name)) {}
  void* handle_;  // libical's zone; null for UTC
  std::string name_;
};

// The zone of exactly this IANA name (link names such as "Asia/Calcutta" included), or of a name a resource's own
// VTIMEZONE defined (see adopt_vtimezone): the one of the innermost ZoneScope that has it, else the one block known
// under that name when there is one (two calendars may define one name with different rules: then the name alone
// tells nothing). None when unknown.
std::optional<Zone> find(std::string_view iana_name);
// The same among the zone database's names only.
std::optional<Zone> find_in_database(std::string_view iana_name);

// A zone built from the rules of one VTIMEZONE block ("BEGIN:VTIMEZONE" to "END:VTIMEZONE"): servers and clients
// write zones of their own under names no database has. The same rules under the same name are one zone; other
// rules under that name are another. A TZID of the database is never taken over. None when the block cannot be
// read or has no rules.
std::optional<Zone> adopt_vtimezone(std::string_view block);

// The zones of one resource, found by their names while the scope lives on this thread: what a resource's times
// are read in is the zone its own text defines. A scope never lives across an await.
class ZoneScope {
 public:
  explicit ZoneScope(std::vector<Zone> zones);
  ~ZoneScope();
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::vector<Zone> zones_;
};

// The VTIMEZONE block ("BEGIN:VTIMEZONE" to "END:VTIMEZONE", CRLF lines) that defines `tzid` for other readers: the
// zone database's rules under that very name, or the rules of a resource's own block adopted under it; none for a
// name neither knows. With `from_year`, only what times from 1 January of that year on need: the rules in force
// then and every change after (the database's whole history runs back to the 1880s, kilobytes per event).
std::optional<std::string> vtimezone_block(std::string_view tzid, std::optional<int> from_year = std::nullopt);

// A wall time in a zone: one instant, two (a repeated hour: `first` is the earlier), or none (a skipped hour).
struct Resolution {
  enum class Kind { single, ambiguous, none } kind = Kind::none;
  Instant first{};
  Instant second{};
  // The single instant or the earlier of two.
  std::optional<Instant> earliest() const {
    if (kind == Kind::none) return std::nullopt;
    return first;
  }
};
Resolution resolve(const Zone& zone, Wall wall);

// The wall time of an instant in a zone.
Wall to_wall(const Zone& zone, Instant instant);

// The computer's local zone: TZ when it names a known zone, else the zone /etc/localtime links to, else UTC.
Zone local_zone();
// Tests and the program's own start-up choose the local zone here; nullopt returns to the computer's.
void set_local_zone(std::optional<Zone> zone);

}  // namespace brimlet::calendar::tz
