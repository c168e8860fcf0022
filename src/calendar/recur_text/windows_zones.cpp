/*
 * Turns a zone name as a calendar server writes it into an IANA name by exact lookup in two fixed
 * tables. The name is first reduced to a key, trimmed and lower-cased, then compared with the
 * alias rows and, failing that, with the general rows. The first equal key decides, so the order
 * of the two tables is part of the result. The tables are compile-time constants and nothing here
 * changes after start, so calls share no mutable state and need no order among themselves.
 */
#include "calendar/recur_text/windows_zones.h"

#include <array>

#include "ascii/ascii.h"

namespace brimlet::calendar::recur_text::parse {
namespace {

// Names that servers write for common zones, consulted before the general table (and winning over it).
constexpr std::array<WindowsZoneRow, 57> kAliases{{
    {"utc", "UTC"}, {"gmt", "UTC"}, {"coordinated universal time", "UTC"},
    {"seoul", "Asia/Seoul"}, {"korea standard time", "Asia/Seoul"}, {"korea daylight time", "Asia/Seoul"},
    {"tokyo", "Asia/Tokyo"}, {"osaka", "Asia/Tokyo"}, {"sapporo", "Asia/Tokyo"},
    {"tokyo standard time", "Asia/Tokyo"}, {"japan standard time", "Asia/Tokyo"},
    {"beijing", "Asia/Shanghai"}, {"shanghai", "Asia/Shanghai"}, {"china standard time", "Asia/Shanghai"},
    {"mumbai", "Asia/Kolkata"}, {"kolkata", "Asia/Kolkata"}, {"chennai", "Asia/Kolkata"},
    {"new delhi", "Asia/Kolkata"}, {"india standard time", "Asia/Kolkata"},
    {"taipei", "Asia/Taipei"}, {"taipei standard time", "Asia/Taipei"},
    {"singapore", "Asia/Singapore"}, {"kuala lumpur", "Asia/Singapore"}, {"singapore standard time", "Asia/Singapore"},
    {"hong kong", "Asia/Hong_Kong"}, {"hong kong standard time", "Asia/Hong_Kong"},
    {"london", "Europe/London"}, {"gmt standard time", "Europe/London"}, {"british summer time", "Europe/London"},
    {"berlin", "Europe/Berlin"}, {"vienna", "Europe/Berlin"}, {"madrid", "Europe/Berlin"}, {"rome", "Europe/Berlin"},
    {"paris", "Europe/Berlin"}, {"amsterdam", "Europe/Berlin"}, {"stockholm", "Europe/Berlin"},
    {"w. europe standard time", "Europe/Berlin"},
    {"warsaw", "Europe/Warsaw"}, {"prague", "Europe/Warsaw"}, {"budapest", "Europe/Warsaw"},
    {"central europe standard time", "Europe/Warsaw"},
    {"moscow", "Europe/Moscow"}, {"russian standard time", "Europe/Moscow"},
    {"sydney", "Australia/Sydney"}, {"melbourne", "Australia/Sydney"}, {"aus eastern standard time", "Australia/Sydney"},
    {"pacific standard time", "America/Los_Angeles"}, {"pacific daylight time", "America/Los_Angeles"},
    {"central standard time", "America/Chicago"}, {"central daylight time", "America/Chicago"},
    {"eastern standard time", "America/New_York"}, {"eastern daylight time", "America/New_York"},
    {"mountain standard time", "America/Denver"}, {"mountain daylight time", "America/Denver"},
    {"alaska standard time", "America/Anchorage"}, {"alaska daylight time", "America/Anchorage"},
    {"hawaiian standard time", "Pacific/Honolulu"},
}};

// The CLDR windowsZones mapping: each Windows zone id with the zone of its territory "001" entry.
constexpr std::array<WindowsZoneRow, 139> kGeneral{{
    {"dateline standard time", "Etc/GMT+12"},
    {"utc-11", "Etc/GMT+11"},
    {"aleutian standard time", "America/Adak"},
    {"hawaiian standard time", "Pacific/Honolulu"},
    {"marquesas standard time", "Pacific/Marquesas"},
    {"alaskan standard time", "America/Anchorage"},
    {"utc-09", "Etc/GMT+9"},
    {"pacific standard time (mexico)", "America/Tijuana"},
    {"utc-08", "Etc/GMT+8"},
    {"pacific standard time", "America/Los_Angeles"},
    {"us mountain standard time", "America/Phoenix"},
    {"mountain standard time (mexico)", "America/Mazatlan"},
    {"mountain standard time", "America/Denver"},
    {"yukon standard time", "America/Whitehorse"},
    {"central america standard time", "America/Guatemala"},
    {"central standard time", "America/Chicago"},
    {"easter island standard time", "Pacific/Easter"},
    {"central standard time (mexico)", "America/Mexico_City"},
    {"canada central standard time", "America/Regina"},
    {"sa pacific standard time", "America/Bogota"},
    {"eastern standard time (mexico)", "America/Cancun"},
    {"eastern standard time", "America/New_York"},
    {"haiti standard time", "America/Port-au-Prince"},
    {"cuba standard time", "America/Havana"},
    {"us eastern standard time", "America/Indianapolis"},
    {"turks and caicos standard time", "America/Grand_Turk"},
    {"paraguay standard time", "America/Asuncion"},
    {"atlantic standard time", "America/Halifax"},
    {"venezuela standard time", "America/Caracas"},
    {"central brazilian standard time", "America/Cuiaba"},
    {"sa western standard time", "America/La_Paz"},
    {"pacific sa standard time", "America/Santiago"},
    {"newfoundland standard time", "America/St_Johns"},
    {"tocantins standard time", "America/Araguaina"},
    {"e. south america standard time", "America/Sao_Paulo"},
    {"sa eastern standard time", "America/Cayenne"},
    {"argentina standard time", "America/Buenos_Aires"},
    {"greenland standard time", "America/Godthab"},
    {"montevideo standard time", "America/Montevideo"},
    {"magallanes standard time", "America/Punta_Arenas"},
    {"saint pierre standard time", "America/Miquelon"},
    {"bahia standard time", "America/Bahia"},
    {"utc-02", "Etc/GMT+2"},
    {"azores standard time", "Atlantic/Azores"},
    {"cape verde standard time", "Atlantic/Cape_Verde"},
    {"utc", "Etc/UTC"},
    {"gmt standard time", "Europe/London"},
    {"greenwich standard time", "Atlantic/Reykjavik"},
    {"sao tome standard time", "Africa/Sao_Tome"},
    {"morocco standard time", "Africa/Casablanca"},
    {"w. europe standard time", "Europe/Berlin"},
    {"central europe standard time", "Europe/Budapest"},
    {"romance standard time", "Europe/Paris"},
    {"central european standard time", "Europe/Warsaw"},
    {"w. central africa standard time", "Africa/Lagos"},
    {"jordan standard time", "Asia/Amman"},
    {"gtb standard time", "Europe/Bucharest"},
    {"middle east standard time", "Asia/Beirut"},
    {"egypt standard time", "Africa/Cairo"},
    {"e. europe standard time", "Europe/Chisinau"},
    {"syria standard time", "Asia/Damascus"},
    {"west bank standard time", "Asia/Hebron"},
    {"south africa standard time", "Africa/Johannesburg"},
    {"fle standard time", "Europe/Kiev"},
    {"israel standard time", "Asia/Jerusalem"},
    {"south sudan standard time", "Africa/Juba"},
    {"kaliningrad standard time", "Europe/Kaliningrad"},
    {"sudan standard time", "Africa/Khartoum"},
    {"libya standard time", "Africa/Tripoli"},
    {"namibia standard time", "Africa/Windhoek"},
    {"arabic standard time", "Asia/Baghdad"},
    {"turkey standard time", "Europe/Istanbul"},
    {"arab standard time", "Asia/Riyadh"},
    {"belarus standard time", "Europe/Minsk"},
    {"russian standard time", "Europe/Moscow"},
    {"e. africa standard time", "Africa/Nairobi"},
    {"volgograd standard time", "Europe/Volgograd"},
    {"iran standard time", "Asia/Tehran"},
    {"arabian standard time", "Asia/Dubai"},
    {"astrakhan standard time", "Europe/Astrakhan"},
    {"azerbaijan standard time", "Asia/Baku"},
    {"russia time zone 3", "Europe/Samara"},
    {"mauritius standard time", "Indian/Mauritius"},
    {"saratov standard time", "Europe/Saratov"},
    {"georgian standard time", "Asia/Tbilisi"},
    {"caucasus standard time", "Asia/Yerevan"},
    {"afghanistan standard time", "Asia/Kabul"},
    {"west asia standard time", "Asia/Tashkent"},
    {"qyzylorda standard time", "Asia/Qyzylorda"},
    {"ekaterinburg standard time", "Asia/Yekaterinburg"},
    {"pakistan standard time", "Asia/Karachi"},
    {"india standard time", "Asia/Calcutta"},
    {"sri lanka standard time", "Asia/Colombo"},
    {"nepal standard time", "Asia/Katmandu"},
    {"central asia standard time", "Asia/Bishkek"},
    {"bangladesh standard time", "Asia/Dhaka"},
    {"omsk standard time", "Asia/Omsk"},
    {"myanmar standard time", "Asia/Rangoon"},
    {"se asia standard time", "Asia/Bangkok"},
    {"altai standard time", "Asia/Barnaul"},
    {"w. mongolia standard time", "Asia/Hovd"},
    {"north asia standard time", "Asia/Krasnoyarsk"},
    {"n. central asia standard time", "Asia/Novosibirsk"},
    {"tomsk standard time", "Asia/Tomsk"},
    {"china standard time", "Asia/Shanghai"},
    {"north asia east standard time", "Asia/Irkutsk"},
    {"singapore standard time", "Asia/Singapore"},
    {"w. australia standard time", "Australia/Perth"},
    {"taipei standard time", "Asia/Taipei"},
    {"ulaanbaatar standard time", "Asia/Ulaanbaatar"},
    {"aus central w. standard time", "Australia/Eucla"},
    {"transbaikal standard time", "Asia/Chita"},
    {"tokyo standard time", "Asia/Tokyo"},
    {"north korea standard time", "Asia/Pyongyang"},
    {"korea standard time", "Asia/Seoul"},
    {"yakutsk standard time", "Asia/Yakutsk"},
    {"cen. australia standard time", "Australia/Adelaide"},
    {"aus central standard time", "Australia/Darwin"},
    {"e. australia standard time", "Australia/Brisbane"},
    {"aus eastern standard time", "Australia/Sydney"},
    {"west pacific standard time", "Pacific/Port_Moresby"},
    {"tasmania standard time", "Australia/Hobart"},
    {"vladivostok standard time", "Asia/Vladivostok"},
    {"lord howe standard time", "Australia/Lord_Howe"},
    {"bougainville standard time", "Pacific/Bougainville"},
    {"russia time zone 10", "Asia/Srednekolymsk"},
    {"magadan standard time", "Asia/Magadan"},
    {"norfolk standard time", "Pacific/Norfolk"},
    {"sakhalin standard time", "Asia/Sakhalin"},
    {"central pacific standard time", "Pacific/Guadalcanal"},
    {"russia time zone 11", "Asia/Kamchatka"},
    {"new zealand standard time", "Pacific/Auckland"},
    {"utc+12", "Etc/GMT-12"},
    {"fiji standard time", "Pacific/Fiji"},
    {"chatham islands standard time", "Pacific/Chatham"},
    {"utc+13", "Etc/GMT-13"},
    {"tonga standard time", "Pacific/Tongatapu"},
    {"samoa standard time", "Pacific/Apia"},
    {"line islands standard time", "Pacific/Kiritimati"},
}};

// Only the ends and the letter case are normalised. Spacing and punctuation inside the name stay
// as they are, so "W. Europe Standard Time" matches its row while the same name without the dot,
// or with two spaces between words, does not. A table key must therefore be written lower-case and
// without outer blanks, or no input can ever reach it.
std::string key_of(std::string_view name) {
  // The emptiness test has to come first, as front() on an empty view is undefined. A name made of
  // blanks alone is used up by this loop and ends as an empty key.
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\r' || name.front() == '\n'))
    name.remove_prefix(1);
  // Trimming the end also takes off a line ending left on the value: "Tokyo Standard Time \r\n"
  // loses three characters here and becomes "tokyo standard time" below. Both loops only narrow
  // the local view; the caller's text is untouched.
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\r' || name.back() == '\n'))
    name.remove_suffix(1);
  // The key is a string of its own, so it does not depend on how long the caller's text lives.
  return ascii::lower(name);
}

}  // namespace

// The span points at a constant with static storage, so it and the views in its rows stay valid
// for the whole run and a caller may keep them.
std::span<const WindowsZoneRow> windows_zone_aliases() { return kAliases; }

// This is the general table alone, without the aliases laid over it. Some keys stand in both with
// different zones: "utc" is "Etc/UTC" here and "UTC" among the aliases, "india standard time" is
// "Asia/Calcutta" here and "Asia/Kolkata" there. Code that walks the tables itself must read the
// aliases first to agree with windows_zone_to_iana.
std::span<const WindowsZoneRow> windows_zone_table() { return kGeneral; }

// Compares whole keys, never prefixes, so "Pacific Standard Time (Mexico)" gives "America/Tijuana"
// and is not caught by the shorter "pacific standard time". The scan is linear over at most 57 +
// 139 = 196 rows, which need no sorting. The returned string is a copy that the caller owns.
std::optional<std::string> windows_zone_to_iana(std::string_view name) {
  const std::string key = key_of(name);
  // Aliases go first because they override the general rows: "Central Europe Standard Time" gives
  // "Europe/Warsaw" here, though the general table says "Europe/Budapest". Swapping the two loops
  // would change such results. Daylight names such as "pacific daylight time" lead to the same
  // zone as their standard form, since an IANA zone covers both halves of the year.
  for (const auto& row : windows_zone_aliases())
    if (row.key == key) return std::string(row.zone);
  // Reached only when no alias has the key, as for "Romance Standard Time", which gives
  // "Europe/Paris". A row added here has no effect on the lookup while an alias with the same key
  // exists.
  for (const auto& row : kGeneral)
    if (row.key == key) return std::string(row.zone);
  // An unknown name gives no value rather than a default zone, so the caller can tell it from a
  // real match. That includes most names that are IANA ids already: "Asia/Tokyo" becomes
  // "asia/tokyo", which is no key. An empty name ends here too, as long as each array's declared
  // size equals its number of rows; a larger size would add rows with an empty key, which an empty
  // name would match.
  return std::nullopt;
}

}  // namespace brimlet::calendar::recur_text::parse
