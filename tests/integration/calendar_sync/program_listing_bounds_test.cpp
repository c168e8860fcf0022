// The calendar view and the reminders of the running program, over its socket, against a Radicale of the test's own
// filled as another client would have: listings of a year and of two months beside three series of one 10-minute
// occurrence every 20 minutes answer far below the frame with every single event and each series marked where its
// rows stop; listings of 20 and of 100 years name each of a thousand weekly series; and after listings of a century
// and of a far year moved the account's window decades away, a daily series' reminder still fires at its minute;
// and a few hundred single events over a shrunk bound answer within it, marked where they stop.
// Each runs with the program in UTC, Asia/Seoul and America/Los_Angeles; expected instants are worked out here.
#include <cstdio>
#include <set>

#include "platform/ipc_protocol.h"
#include "program_fixture.h"
#include "socket_call.h"
#include "support/eventually.h"

namespace brimlet {
namespace {

using testing::socket_call_line;

const char* const kZones[] = {"UTC", "Asia/Seoul", "America/Los_Angeles"};

std::string vcalendar(const std::string& uid, const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
         "\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "SUMMARY:" + uid + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// A UTC instant as "%Y%m%dT%H%M%SZ" (iCalendar) or "%Y-%m-%dT%H:%M:%SZ" (the store's form).
std::string utc_text(std::chrono::sys_seconds at, bool ical) {
  const auto day = std::chrono::floor<std::chrono::days>(at);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss t{at - day};
  char out[32];
  std::snprintf(out, sizeof out, ical ? "%04d%02u%02uT%02ld%02ld%02ldZ" : "%04d-%02u-%02uT%02ld:%02ld:%02ldZ",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long>(t.hours().count()), static_cast<long>(t.minutes().count()),
                static_cast<long>(t.seconds().count()));
  return out;
}

int current_year() {
  const auto now = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  return static_cast<int>(std::chrono::year_month_day{now}.year());
}

struct Answer {
  std::size_t bytes = 0;
  Json rows = Json::array();
  std::map<std::string, std::string> marks;  // uid: where its rows stop
};

class ListingBounds : public CaldavProgramCrash, public ::testing::WithParamInterface<int> {
 protected:
  std::optional<Answer> list(const std::string& start, const std::string& end) {
    const Json request{{"account_id", account}, {"start", start}, {"end", end}};
    auto line = socket_call_line(*sandbox, "list_event_instances", {{"request", request}}, 120s);
    EXPECT_TRUE(line) << start << " " << line.error();
    if (!line) return std::nullopt;
    const Json answer = Json::parse(*line);
    EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 500);
    if (!answer.contains("ok")) return std::nullopt;
    Answer out;
    out.bytes = line->size();
    for (const auto& element : answer["ok"]) {
      if (element.contains("instance_id")) {
        EXPECT_TRUE(out.marks.empty()) << "an occurrence after the marks";
        out.rows.push_back(element);
        continue;
      }
      EXPECT_TRUE(element.value("truncated", false)) << element.dump();
      out.marks[element.value("uid", "")] = element.value("rows_end", "");
    }
    return out;
  }
  std::set<std::string> masters(const std::string& start, const std::string& end) {
    const Json request{{"account_id", account}, {"start", start}, {"end", end}};
    auto answer = testing::call(*sandbox, "list_events", {{"request", request}});
    EXPECT_EQ(answer.code, 0) << answer.value.dump().substr(0, 300);
    std::set<std::string> out;
    if (answer.value.is_array())
      for (const auto& e : answer.value) out.insert(e.value("uid", ""));
    return out;
  }
};

TEST_P(ListingBounds, AYearAndTwoMonthsOfThreeDenseSeriesAnswerFarBelowTheFrame) {
  program_env["TZ"] = kZones[GetParam()];
  const int y = current_year();
  std::map<std::string, std::string> files;
  for (const char* minute : {"00", "05", "10"}) {
    const std::string uid = std::string("every-20-") + minute;
    files[uid + ".ics"] = vcalendar(uid, "DTSTART:" + std::to_string(y - 1) + "0101T00" + minute +
                                             "00Z\r\nDURATION:PT10M\r\nRRULE:FREQ=MINUTELY;INTERVAL=20\r\n");
  }
  for (int month = 1; month <= 12; ++month) {
    char start[32];
    std::snprintf(start, sizeof start, "%04d%02d15T100000Z", y, month);
    files["single-" + std::to_string(month) + ".ics"] =
        vcalendar("single-" + std::to_string(month), std::string("DTSTART:") + start + "\r\nDURATION:PT1H\r\n");
  }
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 25 + GetParam(), 0, true, files));

  const std::string year = std::to_string(y);
  using std::chrono::sys_days;
  const struct {
    std::string start, end;
    std::size_t singles;
    sys_days first_day;
  } ranges[] = {{year + "-01-01T00:00:00.000Z", std::to_string(y + 1) + "-01-01T00:00:00.000Z", 12,
                 sys_days{std::chrono::year{y} / 1 / 1}},
                {year + "-05-01T00:00:00.000Z", year + "-07-01T00:00:00.000Z", 2, sys_days{std::chrono::year{y} / 5 / 1}}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.start);
    auto answer = list(r.start, r.end);
    ASSERT_TRUE(answer);
    std::printf("%s to %s: %zu bytes, %zu rows, %zu marks\n", r.start.c_str(), r.end.c_str(), answer->bytes,
                answer->rows.size(), answer->marks.size());
    EXPECT_LT(answer->bytes, platform::ipc::kMaxFrameBytes / 10);
    std::size_t singles = 0;
    std::map<std::string, std::vector<std::string>> begins;
    for (const auto& row : answer->rows) {
      const std::string uid = row["uid"];
      if (uid.starts_with("single-")) {
        ++singles;
        EXPECT_FALSE(row["truncated"].get<bool>());
      } else {
        begins[uid].push_back(row["begin_time"]);
        EXPECT_TRUE(row["truncated"].get<bool>());
      }
    }
    EXPECT_EQ(singles, r.singles);
    ASSERT_EQ(answer->marks.size(), 3u);
    for (const char* minute : {"00", "05", "10"}) {
      const std::string uid = std::string("every-20-") + minute;
      SCOPED_TRACE(uid);
      const auto& listed = begins[uid];
      ASSERT_GT(listed.size(), 500u);
      // Its first occurrences from the range's start, one every 20 minutes, up to where the mark says they stop.
      const std::chrono::sys_seconds first = r.first_day + std::chrono::minutes(std::stoi(minute));
      for (std::size_t i = 0; i < listed.size(); ++i)
        ASSERT_EQ(listed[i], utc_text(first + std::chrono::minutes(20 * i), false)) << i;
      EXPECT_EQ(answer->marks[uid], utc_text(first + std::chrono::minutes(20 * listed.size()), false));
    }
  }
}

TEST_P(ListingBounds, ListingsOfTwentyAndAHundredYearsNameEachOfAThousandSeries) {
  program_env["TZ"] = kZones[GetParam()];
  const int y = current_year();
  std::map<std::string, std::string> files;
  std::set<std::string> series, singles_2020s, singles_all;
  std::map<std::string, std::string> first_begins;
  // A thousand weekly series of 20 occurrences, each starting some hours after the one before from this year on.
  for (int i = 0; i < 1000; ++i) {
    const auto start = std::chrono::sys_days{std::chrono::year{y} / 1 / 5} + std::chrono::hours(i * 7);
    const std::string uid = "weekly-" + std::to_string(i);
    series.insert(uid);
    first_begins[uid] = utc_text(start, false);
    files[uid + ".ics"] = vcalendar(uid, "DTSTART:" + utc_text(start, true) + "\r\nDURATION:PT30M\r\n"
                                                                              "RRULE:FREQ=WEEKLY;COUNT=20\r\n");
  }
  // Single events from 2018 to 2045, one every 50 days.
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::sys_days{std::chrono::year{2018} / 1 / 1} + std::chrono::days(i * 50) +
                       std::chrono::hours(12);
    const std::string uid = "single-" + std::to_string(i);
    const std::string text = utc_text(start, false);
    if (text >= "2020-01-01" && text < "2040-01-01") singles_2020s.insert(uid);
    singles_all.insert(uid);
    files[uid + ".ics"] = vcalendar(uid, "DTSTART:" + utc_text(start, true) + "\r\nDURATION:PT1H\r\n");
  }
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 13 + GetParam(), 0, true, files));

  const struct {
    const char* start;
    const char* end;
    const std::set<std::string>& singles;
    const char* window_end;  // the 48 months a listing of the range gets, from its start
  } ranges[] = {{"2020-01-01T00:00:00.000Z", "2040-01-01T00:00:00.000Z", singles_2020s, "2024-01-01T00:00:00Z"},
                {"2000-01-01T00:00:00.000Z", "2100-01-01T00:00:00.000Z", singles_all, "2004-01-01T00:00:00Z"}};
  for (const auto& r : ranges) {
    SCOPED_TRACE(r.start);
    auto answer = list(r.start, r.end);
    ASSERT_TRUE(answer);
    std::set<std::string> listed;
    for (const auto& row : answer->rows) listed.insert(row["uid"].get<std::string>());
    // Every single event, and each series by its mark: all their occurrences lie after the window.
    EXPECT_EQ(listed, r.singles);
    // Each series' rows stop where its first occurrence after the window begins (not at the window's end, where
    // reading on would meet decades without one).
    std::set<std::string> marked;
    for (const auto& [uid, stop] : answer->marks) {
      marked.insert(uid);
      EXPECT_GT(stop, r.window_end) << uid;
      EXPECT_EQ(stop, first_begins[uid]) << uid;
    }
    EXPECT_EQ(marked, series);
    // Reading on from a mark lists its series at once, from that first occurrence.
    auto next = list(answer->marks["weekly-0"], r.end);
    ASSERT_TRUE(next);
    std::vector<std::string> weekly_0;
    for (const auto& row : next->rows)
      if (row["uid"] == "weekly-0") weekly_0.push_back(row["begin_time"]);
    ASSERT_FALSE(weekly_0.empty());
    EXPECT_EQ(weekly_0.front(), first_begins["weekly-0"]);
    std::set<std::string> named = series;
    named.insert(r.singles.begin(), r.singles.end());
    EXPECT_EQ(masters(r.start, r.end), named);
  }
}

// Three hundred single events of a month over an answer's bound shrunk to 64 KiB: each answer stays within it, stops
// the single events at one mark, and reading on from its `rows_end` lists the rest, each event once.
TEST_P(ListingBounds, AFewHundredSingleEventsOverAShrunkBoundAnswerWithinItAndReadOnWhole) {
  program_env["TZ"] = kZones[GetParam()];
  constexpr std::size_t kBound = 64 * 1024;
  program_env["BRIMLET_LISTING_ANSWER_BYTES"] = std::to_string(kBound);
  const int y = current_year();
  std::map<std::string, std::string> files;
  std::set<std::string> made;
  // One every two hours from 1 March, 25 days of them.
  for (int i = 0; i < 300; ++i) {
    const auto start = std::chrono::sys_days{std::chrono::year{y} / 3 / 1} + std::chrono::hours(2 * i);
    const std::string uid = "single-" + std::to_string(i);
    made.insert(uid);
    files[uid + ".ics"] = vcalendar(uid, "DTSTART:" + utc_text(start, true) + "\r\nDURATION:PT1H\r\n");
  }
  // A port per zone that no other test's server takes: a second server there answers with its own certificate.
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_LISTING_BOUNDS_DAV_PORT + GetParam(), 0, true, files));

  const std::string end = std::to_string(y) + "-04-01T00:00:00.000Z";
  std::string from = std::to_string(y) + "-03-01T00:00:00.000Z";
  std::multiset<std::string> listed;
  int pages = 0;
  for (; pages < 40; ++pages) {
    SCOPED_TRACE(from);
    auto answer = list(from, end);
    ASSERT_TRUE(answer);
    // The answer's array within the bound; the line adds only the frame's id and its braces.
    EXPECT_LE(answer->bytes, kBound + 64);
    for (const auto& row : answer->rows) listed.insert(row["uid"].get<std::string>());
    if (answer->marks.empty()) break;
    ASSERT_EQ(answer->marks.size(), 1u);
    ASSERT_TRUE(answer->marks.contains("")) << "a mark naming a series";
    const std::string stop = answer->marks[""];
    ASSERT_FALSE(answer->rows.empty());
    for (const auto& row : answer->rows) EXPECT_LT(row["begin_time"].get<std::string>(), stop);
    EXPECT_GT(stop, from.substr(0, 19));
    from = stop;
  }
  EXPECT_GE(pages, 3);
  EXPECT_EQ(listed, std::multiset<std::string>(made.begin(), made.end()));
}

INSTANTIATE_TEST_SUITE_P(Zones, ListingBounds, ::testing::Range(0, 3));

// The reminders' range around now is computed from the series' rules, whatever the last listing made of the window.
class FarListingReminders : public CaldavProgramCrash, public ::testing::WithParamInterface<int> {};

TEST_P(FarListingReminders, ADailySeriesFiresOnTimeAfterListingsOfACenturyAndAFarYear) {
  program_env["TZ"] = kZones[GetParam()];
  // Today's occurrence (or tomorrow's, just after midnight) of a series begun years ago, in six minutes; its
  // alarm three minutes before, time enough for the sign-in, the first pull and the two listings.
  const auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  const auto begin = std::chrono::sys_seconds{now + std::chrono::minutes(6)};
  const auto alarm = begin - std::chrono::minutes(3);
  const auto first = begin - std::chrono::days(365 * 6);
  const std::map<std::string, std::string> files{
      {"daily.ics", vcalendar("daily", "DTSTART:" + utc_text(first, true) +
                                           "\r\nDURATION:PT30M\r\nRRULE:FREQ=DAILY\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                                           "DESCRIPTION:daily\r\nTRIGGER:-PT3M\r\nEND:VALARM\r\n")}};
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 9 + GetParam(), 0, true, files));
  for (const auto& [start, end] : {std::pair{"2010-01-01T00:00:00.000Z", "2110-01-01T00:00:00.000Z"},
                                   std::pair{"2090-01-01T00:00:00.000Z", "2091-01-01T00:00:00.000Z"}}) {
    auto listed = socket_call_line(*sandbox, "list_event_instances",
                                   {{"request", {{"account_id", account}, {"start", start}, {"end", end}}}}, 60s);
    ASSERT_TRUE(listed) << listed.error();
  }
  // The premise: the series has no stored occurrence near now any more.
  ASSERT_EQ(q("SELECT COUNT(*) FROM instances i JOIN events e ON e.id = i.event_id WHERE e.uid = 'daily' AND "
              "i.begin_time BETWEEN '" + utc_text(begin - std::chrono::days(2), false) + "' AND '" +
              utc_text(begin + std::chrono::days(2), false) + "'"),
            "0");
  ASSERT_LT(std::chrono::system_clock::now(), alarm) << "the listings took longer than the test allows for";

  const auto fired = [&]() -> std::optional<Json> {
    for (const auto& line : testing::event_lines(*events))
      if (line.value("event", "") == "calendar:reminder_fire" && line["payload"].value("eventUid", "") == "daily")
        return line["payload"];
    return std::nullopt;
  };
  ASSERT_TRUE(testing_support::poll_until([&] { return fired().has_value(); }, 4min, 200ms));
  const auto heard = std::chrono::system_clock::now();
  const Json payload = *fired();
  EXPECT_EQ(payload["instanceBegin"], utc_text(begin, false));
  EXPECT_EQ(payload["alarmTime"], utc_text(alarm, false).substr(0, 19) + "+00:00");
  // At its minute: not before it, and within the seconds a pass and the event take.
  EXPECT_GE(heard, alarm);
  EXPECT_LT(heard, alarm + std::chrono::seconds(15));
}

INSTANTIATE_TEST_SUITE_P(Zones, FarListingReminders, ::testing::Range(0, 3));

}  // namespace
}  // namespace brimlet
