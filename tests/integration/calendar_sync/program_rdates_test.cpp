// Events another client stores with dates of their own (RDATE), read by the running program over its socket from a
// Radicale of the test's own: one event with 10,000 and one with 100,000 such dates listed over a day, a month and
// a year without the program's memory growing with the dates each occurrence repeats; an RDATE in a zone of its own
// on an event in another zone; and an occurrence another client moved from before the stored window into it, listed
// where it was moved to. The program runs in UTC, Asia/Seoul and America/Los_Angeles; the expected
// instants are worked out by hand.
#include <cstdio>
#include <set>

#include "program_fixture.h"
#include "socket_call.h"
#include "support/peers_dav_user.h"
#include "support/process_memory.h"
#include "support/utc_texts.h"

namespace brimlet {
namespace {

using std::chrono::days;
using std::chrono::minutes;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

const char* const kRdateZones[] = {"UTC", "Asia/Seoul", "America/Los_Angeles"};

// A UTC instant as "%Y%m%dT%H%M%SZ" (iCalendar) or "%Y-%m-%dT%H:%M:%SZ" (the store's form).
std::string rdate_utc_text(sys_seconds at, bool ical) { return ical ? testing::compact_utc(at) : testing::dashed_utc(at); }

std::string vcalendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// An event at 09:00 UTC on 10 March 2027 for an hour, and `dates` more 7 minutes apart, each on an RDATE line.
std::string many_dates_event(const std::string& uid, int dates) {
  const sys_seconds first = sys_days{std::chrono::year{2027} / 3 / 10} + std::chrono::hours{9};
  std::string body = "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + rdate_utc_text(first, true) +
                     "\r\nDURATION:PT1H\r\nSUMMARY:" + uid + "\r\n";
  body.reserve(body.size() + static_cast<std::size_t>(dates) * 24 + 32);
  for (int k = 1; k <= dates; ++k) body += "RDATE:" + rdate_utc_text(first + minutes{7 * k}, true) + "\r\n";
  return vcalendar(body + "END:VEVENT\r\n");
}

class ProgramRdates : public CaldavProgramCrash {
 protected:
  // The request as another client of the server sends it; its status code.
  std::string other_client_put(const std::string& name, const std::string& text) const {
    const std::string file = (roots_dir.path() / "other-client.ics").string();
    std::ofstream(file, std::ios::binary) << text;
    return testing::PeersDavUser::curl_as(dav->env(), kProgramUser, kProgramPassword,
                                          "-X PUT -H 'Content-Type: text/calendar' --data-binary @'" + file + "' '" +
                                              dav->base() + "/" + kProgramUser + "/Default/" + name + "'");
  }
  Json request(const std::string& start, const std::string& end) const {
    return {{"request", {{"account_id", account}, {"start", start}, {"end", end}}}};
  }
  // The uid and begin and end of each instance listed over the range (of the events whose uid begins so).
  std::multiset<std::string> instances(const std::string& start, const std::string& end,
                                       const std::string& uid = "") const {
    auto listed = testing::call(*sandbox, "list_event_instances", request(start, end));
    EXPECT_EQ(listed.code, 0) << listed.value.dump().substr(0, 300);
    std::multiset<std::string> out;
    if (listed.value.is_array())
      for (const auto& row : listed.value)
        if (row.contains("instance_id") && row.value("uid", "").starts_with(uid))
          out.insert(row.value("uid", "") + " " + row.value("begin_time", "") + " " + row.value("end_time", ""));
    return out;
  }
};

class ProgramRdatesInZones : public ProgramRdates, public ::testing::WithParamInterface<int> {};

// Before, every occurrence in the range carried a copy of its event's row into the sort of `list_events`: a month
// of the 10,000 dates took 1.8 GB, a day of the 100,000 one gigabyte.
TEST_F(ProgramRdates, ManyDatesOfTheirOwnAreListedInMemoryThatFollowsTheAnswer) {
  program_env["TZ"] = "UTC";
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 6, 0));
  ASSERT_EQ(other_client_put("dates-10k.ics", many_dates_event("dates-10k", 10'000)), "201");
  ASSERT_EQ(other_client_put("dates-100k.ics", many_dates_event("dates-100k", 100'000)), "201");
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();

  constexpr std::uint64_t kMostGrowth = 64ull << 20;
  const struct {
    const char* name;
    std::string start, end;
  } ranges[] = {{"day", "2027-03-10T00:00:00.000Z", "2027-03-11T00:00:00.000Z"},
                {"month", "2027-03-01T00:00:00.000Z", "2027-04-01T00:00:00.000Z"},
                {"year", "2027-01-01T00:00:00.000Z", "2028-01-01T00:00:00.000Z"}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.name);
    for (const char* command : {"list_events", "list_event_instances"}) {
      SCOPED_TRACE(command);
      const auto before = testing::resident_bytes_of(instance->pid());
      testing::reset_peak_resident_of(instance->pid());
      auto listed = testing::call(*sandbox, command, request(r.start, r.end));
      const auto peak = testing::peak_resident_bytes_of(instance->pid());
      ASSERT_EQ(listed.code, 0) << listed.value.dump().substr(0, 300);
      std::printf("%s over the %s: peak %llu MiB over %llu MiB before\n", command, r.name,
                  static_cast<unsigned long long>((peak - std::min(peak, before)) >> 20),
                  static_cast<unsigned long long>(before >> 20));
      EXPECT_LE(peak, before + kMostGrowth);
      ASSERT_TRUE(listed.value.is_array());
      std::multiset<std::string> uids;
      for (const auto& element : listed.value)
        if (!element.contains("truncated") || element.contains("instance_id")) uids.insert(element.value("uid", ""));
      if (std::string(command) == "list_events") {
        // Each event once, with its dates.
        EXPECT_EQ(uids, (std::multiset<std::string>{"dates-100k", "dates-10k"}));
        for (const auto& e : listed.value) EXPECT_NE(e.value("rdate", "").find("20270310T090700Z"), std::string::npos);
      } else {
        EXPECT_TRUE(uids.contains("dates-10k") && uids.contains("dates-100k"));
      }
    }
  }
  // The day holds 09:00 and every 7 minutes after it until midnight: 129 occurrences of each, an hour long.
  const auto day = instances("2027-03-10T00:00:00.000Z", "2027-03-11T00:00:00.000Z");
  std::multiset<std::string> expected;
  const sys_seconds first = sys_days{std::chrono::year{2027} / 3 / 10} + std::chrono::hours{9};
  for (const char* uid : {"dates-10k", "dates-100k"})
    for (int k = 0; k <= 128; ++k)
      expected.insert(std::string(uid) + " " + rdate_utc_text(first + minutes{7 * k}, false) + " " +
                      rdate_utc_text(first + minutes{7 * k + 60}, false));
  EXPECT_EQ(day, expected);
}

// A Seoul event of 10 March 2027 09:00 (00:00 UTC) for an hour, with an RDATE in Los Angeles on 20 March at 09:00
// (after the 14 March change there: UTC-7, so 16:00 UTC) and one in UTC at 01:00 on 25 March. (Radicale cannot
// read RDATE periods, nor floating RDATEs beside a zoned start: the store's own tests read those.)
std::string seoul_event_with_dates() {
  const std::string la =
      "BEGIN:VTIMEZONE\r\nTZID:America/Los_Angeles\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:-0800\r\nTZOFFSETTO:-0700\r\n"
      "TZNAME:PDT\r\nDTSTART:19700308T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=2SU\r\nEND:DAYLIGHT\r\n"
      "BEGIN:STANDARD\r\nTZOFFSETFROM:-0700\r\nTZOFFSETTO:-0800\r\nTZNAME:PST\r\nDTSTART:19701101T020000\r\n"
      "RRULE:FREQ=YEARLY;BYMONTH=11;BYDAY=1SU\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string seoul =
      "BEGIN:VTIMEZONE\r\nTZID:Asia/Seoul\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0900\r\nTZOFFSETTO:+0900\r\n"
      "TZNAME:KST\r\nDTSTART:19700101T000000\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  return vcalendar(la + seoul +
                   "BEGIN:VEVENT\r\nUID:seoul-dates\r\nDTSTAMP:20250101T000000Z\r\n"
                   "DTSTART;TZID=Asia/Seoul:20270310T090000\r\nDURATION:PT1H\r\nSUMMARY:Seoul dates\r\n"
                   "RDATE;TZID=America/Los_Angeles:20270320T090000\r\nRDATE:20270325T010000Z\r\nEND:VEVENT\r\n");
}

// The start of the window the first sync stores: six months before today (the day clamped to the month's end).
sys_days window_start_from_today() {
  const std::chrono::year_month_day now{std::chrono::floor<days>(std::chrono::system_clock::now())};
  const auto month = now.year() / now.month() - std::chrono::months{6};
  const auto last = std::chrono::year_month_day_last{month.year(), std::chrono::month_day_last{month.month()}}.day();
  return sys_days{month.year() / month.month() / std::min(now.day(), last)};
}

// A daily series at 09:00 UTC whose occurrence three days before the stored window's start another client moved to
// 11:00 three days after it (three days either way leave room for the sync's own time and the day's clamp).
struct MovedAcrossTheStart {
  sys_seconds occurrence = window_start_from_today() - days{3} + std::chrono::hours{9};
  sys_seconds own = window_start_from_today() + days{3} + std::chrono::hours{9};
  sys_seconds moved = own + std::chrono::hours{2};
  std::string text() const {
    return vcalendar("BEGIN:VEVENT\r\nUID:daily-moved\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" +
                     rdate_utc_text(occurrence - days{10}, true) +
                     "\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Daily\r\nEND:VEVENT\r\n"
                     "BEGIN:VEVENT\r\nUID:daily-moved\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:" +
                     rdate_utc_text(occurrence, true) + "\r\nDTSTART:" + rdate_utc_text(moved, true) +
                     "\r\nDURATION:PT45M\r\nSUMMARY:Moved\r\nEND:VEVENT\r\n");
  }
};

TEST_P(ProgramRdatesInZones, OccurrencesAreListedAtTheirOwnInstants) {
  program_env["TZ"] = kRdateZones[GetParam()];
  const MovedAcrossTheStart series;
  const int ports[] = {7, 19, 28};
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(
      BRIMLET_CALDAV_CRASH_DAV_PORT + ports[GetParam()], 0, true,
      {{"seoul-dates.ics", seoul_event_with_dates()}, {"daily-moved.ics", series.text()}}));
  {
    SCOPED_TRACE("each RDATE in its own zone");
    EXPECT_EQ(instances("2027-03-01T00:00:00.000Z", "2027-04-01T00:00:00.000Z", "seoul-dates"),
              (std::multiset<std::string>{"seoul-dates 2027-03-10T00:00:00Z 2027-03-10T01:00:00Z",
                                          "seoul-dates 2027-03-20T16:00:00Z 2027-03-20T17:00:00Z",
                                          "seoul-dates 2027-03-25T01:00:00Z 2027-03-25T02:00:00Z"}));
  }
  {
    SCOPED_TRACE("an occurrence moved across the stored window's start");
    // A day the stored window covers: the series' own occurrence and the moved one.
    const std::string moved_start = rdate_utc_text(series.moved, false);
    EXPECT_EQ(instances(rdate_utc_text(series.own - std::chrono::hours{9}, false),
                        rdate_utc_text(series.own + std::chrono::hours{15}, false)),
              (std::multiset<std::string>{
                  "daily-moved " + rdate_utc_text(series.own, false) + " " + rdate_utc_text(series.own + minutes{30}, false),
                  "daily-moved " + moved_start + " " + rdate_utc_text(series.moved + minutes{45}, false)}));
    // Answered from the rows the sync stored for its window: the moved occurrence has its own.
    EXPECT_EQ(q("SELECT COUNT(*) FROM instances i JOIN events x ON x.id = i.exception_event_id "
                "WHERE x.summary = 'Moved' AND i.begin_time = '" + moved_start + "'"),
              "1");
  }
}

INSTANTIATE_TEST_SUITE_P(Zones, ProgramRdatesInZones, ::testing::Range(0, 3));

}  // namespace
}  // namespace brimlet
