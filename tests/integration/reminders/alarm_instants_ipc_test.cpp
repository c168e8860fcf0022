// When alarms ring in the running program, under the local zones UTC, Asia/Seoul and America/Los_Angeles: resources
// another client put on the peers' DAV servers, pulled by the calendar sync of the account the user signs in. An
// event alarm tied to its end, one at an instant of its own, a todo due in a zone only its own text defines (the same
// name defined otherwise by a second todo), occurrences an event's own dates (RDATE) add, all-day events without an
// end. Every expected instant is worked out here from the times written, never read back through the
// program's reader; the alarms lie in the recent past, so the first pass rings them and a wrong reading rings
// another instant or none.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "support/app_sandbox.h"
#include "support/eventually.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "support/peers.h"
#include "support/peers_dav_user.h"
#include "support/utc_texts.h"
#include "unit/db/db_test_support.h"

namespace brimlet {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;

constexpr const char* kPassword = "mailpw";

using testing::compact_utc;
using testing::fired_utc;

// "YYYYMMDDTHHMMSS" of an instant read as a wall time `offset` east of UTC.
std::string wall_at(sys_seconds at, seconds offset) {
  std::string utc = compact_utc(at + offset);
  utc.pop_back();
  return utc;
}

// The local zone's offset east of UTC at an instant, by hand: none in UTC, nine hours in Seoul all year, and in Los
// Angeles eight hours west but seven from 10:00 UTC on the second Sunday of March to 09:00 UTC on the first Sunday of
// November.
seconds local_offset(const std::string& zone, sys_seconds at) {
  if (zone == "Asia/Seoul") return 9h;
  if (zone != "America/Los_Angeles") return 0h;
  const year y = year_month_day{floor<days>(at)}.year();
  const sys_days second_sunday_march{y / March / Sunday[2]};
  const sys_days first_sunday_november{y / November / Sunday[1]};
  const bool summer = at >= second_sunday_march + 10h && at < first_sunday_november + 9h;
  return summer ? -7h : -8h;
}

// A zone of the todo's own: a fixed offset ("-0100") all year under the name Minus1.
std::string minus1_block(const char* offset) {
  return std::string("BEGIN:VTIMEZONE\r\nTZID:Minus1\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:") +
         offset + "\r\nTZOFFSETTO:" + offset + "\r\nTZNAME:M1\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
}

std::string calendar_text(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\n" + body + "END:VCALENDAR\r\n";
}

std::string valarm(const std::string& trigger) {
  return "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nTRIGGER" + trigger + "\r\nEND:VALARM\r\n";
}

// The user of a DAV peer who signs in with the program under the local zone `zone`, in a calendar of the test's own.
class AlarmInstants : public ::testing::TestWithParam<const char*> {
 protected:
  void start_with(const char* env_file) {
    auto found = testing::mail_peers();
    if (!found) GTEST_SKIP() << "needs the mail_peers fixture";
    peers = *found;
    dav = testing::read_env_file(peers.dir + "/" + env_file);
    if (dav.empty()) GTEST_SKIP() << "no DAV peer " << env_file;
    user = std::make_unique<testing::PeersDavUser>(peers, dav, "instants", kPassword);
    slug = std::string("instants-") + std::to_string(::getpid()) + "-" + GetParam();
    std::replace(slug.begin(), slug.end(), '/', '-');
    home = user->calendar_url(slug);
    const std::string body = "<c:mkcalendar xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:set><d:prop>"
                             "<d:displayname>" + slug + "</d:displayname><c:supported-calendar-component-set>"
                             "<c:comp name=\"VEVENT\"/><c:comp name=\"VTODO\"/></c:supported-calendar-component-set>"
                             "</d:prop></d:set></c:mkcalendar>";
    ASSERT_EQ(user->curl("-X MKCALENDAR -H 'Content-Type: application/xml' --data-binary '" + body + "' '" + home + "'"),
              "201");
  }
  void put(const std::string& name, const std::string& text) {
    const std::string file = (dir.path() / "put.body").string();
    std::ofstream(file, std::ios::binary) << text;
    ASSERT_EQ(user->curl("-X PUT -H 'Content-Type: text/calendar' --data-binary @'" + file + "' '" + home + name +
                         ".ics'"),
              "201")
        << name;
  }
  // The program under the zone, the user signed in and the calendars synced.
  void run_program() {
    auto options = testing::password_sign_in_sandbox(fake, peers, "brimlet-instants", "instants-machine");
    options.env["TZ"] = GetParam();
    sandbox = std::make_unique<testing::Sandbox>(options);
    instance = testing::start(*sandbox, "instance");
    events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();
    const Json server{{"ServerAddress", "127.0.0.1"}, {"ServerPort", std::stoi(dav.at("DAV_PORT"))}};
    const Json entry{{"appconfig_id", 1},
                     {"AppServiceHosts", "127.0.0.1"},
                     {"AppServicePort", peers.imaps_port},
                     {"AppCalDAVConfiguration", server}};
    account = testing::sign_in_with_password(*sandbox, fake, *events, user->email(), kPassword, entry);
    ASSERT_FALSE(account.empty());
    ASSERT_EQ(call(*sandbox, "sync_calendars", {{"accountId", account}}).code, 0);
  }
  // The alarm times rung so far for each of `uids` (event or todo), in the order fired, and the todos' dues.
  bool rang_all(const std::set<std::string>& uids) {
    rang.clear();
    for (const auto& e : testing::event_lines(*events)) {
      const std::string name = e.value("event", "");
      if (name != "calendar:reminder_fire" && name != "todo:reminder_fire") continue;
      const Json& p = e["payload"];
      const std::string uid = p.value(name == "todo:reminder_fire" ? "todoUid" : "eventUid", "");
      if (!uids.contains(uid)) continue;
      rang[uid].push_back(p.value("alarmTime", ""));
      if (name == "todo:reminder_fire") dues[uid] = p.value("dueTime", Json());
      else begins[uid] = p.value("instanceBegin", "");
    }
    return rang.size() == uids.size();
  }
  std::map<std::string, Json> listed_todos(const std::string& member) const {
    auto todos = call(*sandbox, "list_todos_cmd", {{"accountId", account}});
    EXPECT_EQ(todos.code, 0) << todos.value.dump();
    std::map<std::string, Json> out;
    if (todos.value.is_array())
      for (const auto& todo : todos.value) out[todo.value("uid", "")] = todo.value(member, Json());
    return out;
  }

  test::TempDir dir;
  testing::MailPeers peers;
  std::map<std::string, std::string> dav;
  std::unique_ptr<testing::PeersDavUser> user;
  std::string slug, home, account;
  testing::FakeZeph fake;
  std::unique_ptr<testing::Sandbox> sandbox;
  std::unique_ptr<testing::Process> instance, events;
  std::map<std::string, std::vector<std::string>> rang;
  std::map<std::string, Json> dues;
  std::map<std::string, std::string> begins;
  // Seconds that are not whole minutes, so that no reading rounds them away.
  const sys_seconds now = floor<seconds>(system_clock::now()) - 7s;
};

TEST_P(AlarmInstants, EndRelatedAbsoluteAndOwnZoneAlarmsRingAtTheirInstants) {
  ASSERT_NO_FATAL_FAILURE(start_with("dav.env"));
  if (IsSkipped()) return;
  // From 20 minutes ago for an hour: 41 minutes before its end is 19 minutes after its start, a minute ago (the
  // start's reading would name 61 minutes ago).
  const sys_seconds ends_start = now - 20min, ends_end = now + 40min;
  put("ends", calendar_text("BEGIN:VEVENT\r\nUID:ends\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:" + compact_utc(ends_start) +
                            "\r\nDTEND:" + compact_utc(ends_end) + "\r\nSUMMARY:Ends\r\n" +
                            valarm(";RELATED=END:-PT41M") + "END:VEVENT\r\n"));
  // Half an hour from now; its alarm at an instant two minutes ago, 32 minutes before the start.
  const sys_seconds at_start = now + 30min, at_alarm = now - 2min;
  put("at", calendar_text("BEGIN:VEVENT\r\nUID:at\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:" + compact_utc(at_start) +
                          "\r\nDTEND:" + compact_utc(at_start + 1h) + "\r\nSUMMARY:At\r\n" +
                          valarm(";VALUE=DATE-TIME:" + compact_utc(at_alarm)) + "END:VEVENT\r\n"));
  // Due in ten minutes, written at -01:00 in the todo's own zone; its alarm 15 minutes before, five minutes ago.
  // Read as floating UTC it would have rung an hour and five minutes ago, too late to ring.
  const sys_seconds own_due = now + 10min;
  put("own", calendar_text(minus1_block("-0100") + "BEGIN:VTODO\r\nUID:own\r\nDTSTAMP:20270101T000000Z\r\n"
                           "SUMMARY:Own zone\r\nDUE;TZID=Minus1:" + wall_at(own_due, -1h) + "\r\n" + valarm(":-PT15M") +
                           "END:VTODO\r\n"));
  // The same name at +05:00 in another todo, due in twenty minutes, its alarm 25 minutes before.
  const sys_seconds other_due = now + 20min;
  put("other", calendar_text(minus1_block("+0500") + "BEGIN:VTODO\r\nUID:other\r\nDTSTAMP:20270101T000000Z\r\n"
                             "SUMMARY:Other zone\r\nDUE;TZID=Minus1:" + wall_at(other_due, 5h) + "\r\n" +
                             valarm(":-PT25M") + "END:VTODO\r\n"));
  ASSERT_NO_FATAL_FAILURE(run_program());

  ASSERT_TRUE(testing_support::poll_until([&] { return rang_all({"ends", "at", "own", "other"}); }, 30s))
      << events->out();
  EXPECT_EQ(rang["ends"], (std::vector<std::string>{fired_utc(ends_end - 41min)}));
  EXPECT_EQ(rang["at"], (std::vector<std::string>{fired_utc(at_alarm)}));
  EXPECT_EQ(rang["own"], (std::vector<std::string>{fired_utc(own_due - 15min)}));
  EXPECT_EQ(rang["other"], (std::vector<std::string>{fired_utc(other_due - 25min)}));
  EXPECT_EQ(dues["own"], fired_utc(own_due));

  // Listed as seconds from the start: 19 minutes after it, and 32 minutes before it.
  const Json range{{"account_id", account}, {"start", fired_utc(now - 2h)}, {"end", fired_utc(now + 3h)}};
  auto listed = call(*sandbox, "list_event_instances", {{"request", range}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  std::map<std::string, Json> alarms;
  for (const auto& occurrence : listed.value) alarms[occurrence.value("uid", "")] = occurrence["alarms"];
  EXPECT_EQ(alarms["ends"], Json::array({19 * 60})) << listed.value.dump();
  EXPECT_EQ(alarms["at"], Json::array({-32 * 60})) << listed.value.dump();
  const auto due = listed_todos("due");
  EXPECT_EQ(due.at("own"), fired_utc(own_due).substr(0, 19) + "Z");
  EXPECT_EQ(due.at("other"), fired_utc(other_due).substr(0, 19) + "Z");
}

// Alarms that only their own instant places: ten minutes after a single event's end, forty hours before an event's
// start, an hour-less end of an all-day event written without DTEND (its day's end, local midnight), an instant of a
// daily series that its next occurrence owns (listed there alone), a floating event's (listed from its local start)
// and a floating due (the local wall time).
TEST_P(AlarmInstants, AlarmsRingAtInstantsOnlyTheirOwnTimesPlace) {
  ASSERT_NO_FATAL_FAILURE(start_with("dav.env"));
  if (IsSkipped()) return;
  const sys_seconds rings = now - 2min;
  const auto event = [&](const std::string& uid, const std::string& times, const std::string& trigger) {
    put(uid, calendar_text("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\n" + times +
                           "SUMMARY:" + uid + "\r\n" + valarm(trigger) + "END:VEVENT\r\n"));
  };
  // Ended twelve minutes ago; its alarm ten minutes after the end.
  event("after", "DTSTART:" + compact_utc(now - 72min) + "\r\nDTEND:" + compact_utc(now - 12min) + "\r\n",
        ";VALUE=DATE-TIME:" + compact_utc(rings));
  // Forty hours after the alarm, past the 25 hours the pass reads occurrences ahead.
  event("early", "DTSTART:" + compact_utc(rings + 40h) + "\r\nDTEND:" + compact_utc(rings + 41h) + "\r\n",
        ";VALUE=DATE-TIME:" + compact_utc(rings));
  // The local date of the alarm, all day, no DTEND: it ends at the next local midnight; the alarm that long before it.
  const seconds offset = local_offset(GetParam(), rings);
  const sys_days local_day = floor<days>(rings + offset);
  const sys_seconds day_end = sys_seconds{local_day + days{1}} - offset;
  const std::string date = compact_utc(sys_seconds{local_day}).substr(0, 8);
  event("noend", "DTSTART;VALUE=DATE:" + date + "\r\n",
        ";RELATED=END:-PT" + std::to_string((day_end - rings).count()) + "S");
  // Daily from three days ago, 12 minutes past now's time: the alarm falls before today's occurrence, 14 minutes
  // before its start, and after yesterday's end.
  const sys_seconds first = now - days{3} + 12min;
  event("series", "DTSTART:" + compact_utc(first) + "\r\nDTEND:" + compact_utc(first + 1h) + "\r\nRRULE:FREQ=DAILY\r\n",
        ";VALUE=DATE-TIME:" + compact_utc(rings));
  // Half an hour from now in local wall time, written floating: its alarm is 32 minutes before its start.
  const sys_seconds floating_start = now + 30min;
  event("floating-event", "DTSTART:" + wall_at(floating_start, offset) + "\r\nDTEND:" +
        wall_at(floating_start + 1h, offset) + "\r\n", ";VALUE=DATE-TIME:" + compact_utc(rings));
  // Due in ten minutes of local wall time, written floating; its alarm 15 minutes before, five minutes ago.
  const sys_seconds floating_due = now + 10min;
  put("floating", calendar_text("BEGIN:VTODO\r\nUID:floating\r\nDTSTAMP:20270101T000000Z\r\nSUMMARY:Floating\r\n"
                                "DUE:" + wall_at(floating_due, offset) + "\r\n" + valarm(":-PT15M") + "END:VTODO\r\n"));
  ASSERT_NO_FATAL_FAILURE(run_program());

  ASSERT_TRUE(testing_support::poll_until(
                  [&] { return rang_all({"after", "early", "noend", "series", "floating-event", "floating"}); }, 30s))
      << events->out();
  for (const char* uid : {"after", "early", "noend", "series", "floating-event"})
    EXPECT_EQ(rang[uid], (std::vector<std::string>{fired_utc(rings)})) << uid;
  EXPECT_EQ(rang["floating"], (std::vector<std::string>{fired_utc(floating_due - 15min)}));
  EXPECT_EQ(begins["series"], fired_utc(now + 12min).substr(0, 19) + "Z");

  // The series lists the alarm on today's occurrence alone, 840 s before its start.
  const Json range{{"account_id", account}, {"start", fired_utc(now - days{4})}, {"end", fired_utc(now + days{2})}};
  auto listed = call(*sandbox, "list_event_instances", {{"request", range}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  std::map<std::string, Json> series_alarms;
  Json floating_alarms;
  for (const auto& occurrence : listed.value) {
    if (occurrence.value("uid", "") == "series") series_alarms[occurrence.value("begin_time", "")] = occurrence["alarms"];
    if (occurrence.value("uid", "") == "floating-event") floating_alarms = occurrence["alarms"];
  }
  EXPECT_EQ(floating_alarms, Json::array({-32 * 60})) << listed.value.dump();
  std::map<std::string, Json> expected;
  for (int day = 0; day < 5; ++day) {
    const sys_seconds begin = first + days{day};
    expected[fired_utc(begin).substr(0, 19) + "Z"] = day == 3 ? Json::array({-14 * 60}) : Json::array();
  }
  EXPECT_EQ(series_alarms, expected) << listed.value.dump();
}

// An event of two occurrences, yesterday's start and a date of its own (RDATE) twelve minutes from now, and no rule:
// its alarm at an instant two minutes ago falls after the first one's end, so the second owns it (RFC 5545 3.8.5.2:
// the recurrence set is DTSTART and RDATE together). A second such event's alarm 14 minutes before the start rings
// for the second occurrence. All-day events written without DTEND, a single one and a daily series of two, last a
// day each (RFC 5545 3.6.1), on fixed dates of January: the series' days are the local zone's.
TEST_P(AlarmInstants, DatesOfItsOwnAreOccurrencesAndAnAllDayEventWithoutEndLastsADay) {
  ASSERT_NO_FATAL_FAILURE(start_with("dav.env"));
  if (IsSkipped()) return;
  const sys_seconds rings = now - 2min, first = now - 26h, second = now + 12min;
  const auto two_dates = [&](const std::string& uid, const std::string& trigger) {
    put(uid, calendar_text("BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:" +
                           compact_utc(first) + "\r\nDURATION:PT1H\r\nRDATE:" + compact_utc(second) +
                           "\r\nSUMMARY:" + uid + "\r\n" + valarm(trigger) + "END:VEVENT\r\n"));
  };
  two_dates("dates-at", ";VALUE=DATE-TIME:" + compact_utc(rings));
  two_dates("dates-before", ":-PT14M");
  put("day-single", calendar_text("BEGIN:VEVENT\r\nUID:day-single\r\nDTSTAMP:20270101T000000Z\r\n"
                                  "DTSTART;VALUE=DATE:20270120\r\nSUMMARY:Day\r\nEND:VEVENT\r\n"));
  put("day-series", calendar_text("BEGIN:VEVENT\r\nUID:day-series\r\nDTSTAMP:20270101T000000Z\r\n"
                                  "DTSTART;VALUE=DATE:20270120\r\nRRULE:FREQ=DAILY;COUNT=2\r\nSUMMARY:Days\r\n"
                                  "END:VEVENT\r\n"));
  ASSERT_NO_FATAL_FAILURE(run_program());

  ASSERT_TRUE(testing_support::poll_until([&] { return rang_all({"dates-at", "dates-before"}); }, 30s))
      << events->out();
  const std::string second_begin = fired_utc(second).substr(0, 19) + "Z";
  EXPECT_EQ(rang["dates-at"], (std::vector<std::string>{fired_utc(rings)}));
  EXPECT_EQ(begins["dates-at"], second_begin);
  EXPECT_EQ(rang["dates-before"], (std::vector<std::string>{fired_utc(second - 14min)}));
  EXPECT_EQ(begins["dates-before"], second_begin);

  const auto rows_of = [&](const std::string& start, const std::string& end) {
    const Json range{{"account_id", account}, {"start", start}, {"end", end}};
    auto listed = call(*sandbox, "list_event_instances", {{"request", range}});
    EXPECT_EQ(listed.code, 0) << listed.value.dump();
    std::map<std::string, std::vector<std::string>> out;
    if (!listed.value.is_array()) return out;
    for (const auto& row : listed.value) {
      if (!row.contains("uid")) continue;
      out[row.value("uid", "")].push_back(row.value("begin_time", "") + " " + row.value("end_time", "") + " " +
                                          row["alarms"].dump());
    }
    return out;
  };
  auto rows = rows_of(fired_utc(now - 2 * days{1}), fired_utc(now + 2 * days{1}));
  const auto utc_z = [](sys_seconds at) { return fired_utc(at).substr(0, 19) + "Z"; };
  EXPECT_EQ(rows["dates-at"], (std::vector<std::string>{utc_z(first) + " " + utc_z(first + 1h) + " []",
                                                         utc_z(second) + " " + utc_z(second + 1h) + " [-840]"}));
  EXPECT_EQ(rows["dates-before"], (std::vector<std::string>{utc_z(first) + " " + utc_z(first + 1h) + " [-840]",
                                                             utc_z(second) + " " + utc_z(second + 1h) + " [-840]"}));

  rows = rows_of("2027-01-18T00:00:00.000Z", "2027-01-24T00:00:00.000Z");
  EXPECT_EQ(rows["day-single"], (std::vector<std::string>{"2027-01-20 2027-01-21 []"}));
  // Local midnight of each day to the next, as UTC: no clock change lies near these days in any of the zones.
  const sys_seconds day = sys_days{2027y / January / 20};
  const sys_seconds midnight = day - local_offset(GetParam(), day);
  const auto whole_day = [&](sys_seconds begin) { return utc_z(begin) + " " + utc_z(begin + days{1}) + " []"; };
  EXPECT_EQ(rows["day-series"], (std::vector<std::string>{whole_day(midnight), whole_day(midnight + days{1})}));
}

// The zone the program is started in again after a run in `zone`, and how long after the alarm the occurrence that
// rings it begins in `zone`: chosen so that in the next zone another occurrence (another day's) follows the alarm.
// Eastward (UTC to Seoul, Los Angeles to UTC) the day's occurrence, ten minutes after the alarm, falls hours before it
// there, so the next day's follows it; westward (Seoul to Los Angeles, 16 or 17 hours) the day's, 8 h 10 min after
// the alarm, falls a day later there, so the day before's, then 10 or 70 minutes after the alarm, follows it.
struct ZoneChange {
  const char* next;
  seconds owner_after;
};
ZoneChange zone_change(const std::string& zone) {
  if (zone == "UTC") return {"Asia/Seoul", 10min};
  if (zone == "Asia/Seoul") return {"America/Los_Angeles", 8h + 10min};
  return {"UTC", 10min};
}

// An alarm at an instant of its own on a series in floating time (RFC 5545 3.3.5: the wall time in whatever zone the
// reader is in) is one instant: rung once, it does not ring again when the program is started again in another zone,
// where another occurrence follows the alarm. A single event put on the server meanwhile rings in the second run,
// after the pass that would have rung the series again.
TEST_P(AlarmInstants, AFloatingSeriesAlarmRingsOnceAcrossAZoneChangeAndARestart) {
  ASSERT_NO_FATAL_FAILURE(start_with("dav.env"));
  if (IsSkipped()) return;
  const sys_seconds rings = now - 2min;
  const ZoneChange change = zone_change(GetParam());
  // Daily from three days before, at the wall time of the occurrence that rings the alarm in this zone.
  const sys_seconds first_wall = rings + change.owner_after + local_offset(GetParam(), rings) - days{3};
  put("floating-series", calendar_text("BEGIN:VEVENT\r\nUID:floating-series\r\nDTSTAMP:20270101T000000Z\r\n"
                                       "DTSTART:" + wall_at(first_wall, 0s) + "\r\nDTEND:" +
                                       wall_at(first_wall + 1h, 0s) + "\r\nRRULE:FREQ=DAILY\r\nSUMMARY:Floating series\r\n" +
                                       valarm(";VALUE=DATE-TIME:" + compact_utc(rings)) + "END:VEVENT\r\n"));
  ASSERT_NO_FATAL_FAILURE(run_program());
  ASSERT_TRUE(testing_support::poll_until([&] { return rang_all({"floating-series"}); }, 30s)) << events->out();
  EXPECT_EQ(rang["floating-series"], (std::vector<std::string>{fired_utc(rings)}));
  const std::string first_owner = begins["floating-series"];

  instance->stop();
  events->stop();
  const sys_seconds marker_rings = floor<seconds>(system_clock::now()) - 30s;
  put("marker", calendar_text("BEGIN:VEVENT\r\nUID:marker\r\nDTSTAMP:20270101T000000Z\r\nDTSTART:" +
                              compact_utc(marker_rings + 1h) + "\r\nDTEND:" + compact_utc(marker_rings + 2h) +
                              "\r\nSUMMARY:Marker\r\n" + valarm(";VALUE=DATE-TIME:" + compact_utc(marker_rings)) +
                              "END:VEVENT\r\n"));
  sandbox->set_env("TZ", change.next);
  instance = testing::start(*sandbox, "instance-again");
  events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events-again");
  ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();
  ASSERT_EQ(call(*sandbox, "sync_calendars", {{"accountId", account}}).code, 0);
  ASSERT_TRUE(testing_support::poll_until([&] { return rang_all({"marker"}); }, 30s)) << events->out();
  EXPECT_EQ(rang["marker"], (std::vector<std::string>{fired_utc(marker_rings)}));

  // The ledger holds the series' one ring, with the occurrence that rang it; this run rang it not at all.
  EXPECT_FALSE(rang_all({"floating-series"})) << events->out();
  auto alerts = call(*sandbox, "list_calendar_alerts", Json::object());
  ASSERT_EQ(alerts.code, 0) << alerts.value.dump();
  std::vector<std::string> series_rows;
  for (const auto& alert : alerts.value)
    if (alert.value("eventUid", "") == "floating-series")
      series_rows.push_back(alert.value("instanceBegin", "") + " " + alert.value("alarmTime", ""));
  EXPECT_EQ(series_rows, (std::vector<std::string>{first_owner + " " + fired_utc(rings)})) << alerts.value.dump();
}

INSTANTIATE_TEST_SUITE_P(Zones, AlarmInstants, ::testing::Values("UTC", "Asia/Seoul", "America/Los_Angeles"));

}  // namespace
}  // namespace brimlet
