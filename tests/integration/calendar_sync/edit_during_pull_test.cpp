// A user's edit while the program pulls a large calendar: the pull writes its rows in short transactions and a
// waiting edit gets the lock next, so `update_event` over the socket takes about what it takes with nothing
// running. It waited 2.4-5 s behind a pull that held the write lock for its whole run of rows.
#include <algorithm>
#include <cstdio>
#include <chrono>
#include <string>
#include <vector>

#include "fake_dav_program.h"
#include "platform/ipc_client.h"
#include "support/imported_calendar.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kBigCalendar = 4000;
constexpr int kOccurrences = 3;  // each event is a short series
constexpr int kAllWritten = kBigCalendar * (1 + kOccurrences);

// One frame on a connection of its own; the answer, timed from the send to the answer's line.
struct Timed {
  Json answer;
  std::chrono::milliseconds took;
};
Timed timed_call(const Sandbox& sandbox, const std::string& command, const Json& args) {
  auto client = platform::ipc::IpcClient::connect(sandbox.socket());
  if (!client) return {Json{{"test_error", client.error().message}}, 0ms};
  client->set_receive_limit(30s);
  const auto sent_at = Clock::now();
  auto sent = client->send(Json{{"id", 1}, {"cmd", command}, {"args", args}}.dump() + "\n");
  if (!sent) return {Json{{"test_error", sent.error()}}, 0ms};
  auto line = client->read_line();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent_at);
  if (!line) return {Json{{"test_error", line.error()}}, took};
  return {Json::parse(*line, nullptr, false), took};
}

class EditDuringPull : public FakeDavProgram {
 protected:
  std::chrono::milliseconds edit(const std::string& event_id, const std::string& summary) {
    Json request = {{"event_id", event_id},
                    {"summary", summary},
                    {"dtstart", "2027-01-05T09:00:00Z"},
                    {"dtend", "2027-01-05T10:00:00Z"},
                    {"all_day", false},
                    {"alarms", Json::array()},
                    {"attendees", Json::array()}};
    auto done = timed_call(*sandbox, "update_event", {{"accountId", account_id}, {"request", request}});
    EXPECT_TRUE(done.answer.contains("ok")) << summary << ": " << done.answer.dump();
    return done.took;
  }
  // The calendar's rows and their occurrences.
  int written_by_pull(const std::string& calendar_id) const {
    return std::stoi(q("SELECT (SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_id +
                       "') + (SELECT COUNT(*) FROM instances i JOIN events e ON e.id = i.event_id WHERE e.calendar_id = '" +
                       calendar_id + "')"));
  }
  int rows_of(const std::string& calendar_id) const {
    return std::stoi(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar_id + "'"));
  }
};

std::chrono::milliseconds median(std::vector<std::chrono::milliseconds> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

TEST_F(EditDuringPull, AnEditWaitsForNoMoreThanAShortSliceOfAPullsWrites) {
  sign_in();
  std::string together;
  // Short series, so that the pull's rows are followed by their occurrences' rows.
  for (int i = 0; i < kBigCalendar; ++i) {
    std::string vevent = imported_vevent("big" + std::to_string(i), i);
    vevent.insert(vevent.find("SUMMARY:"), "RRULE:FREQ=DAILY;COUNT=" + std::to_string(kOccurrences) + "\r\n");
    together += vevent;
  }
  // One resource, so that the server's answer comes at once and the pull's time is its writing.
  fake.control("POST", "/__fake/dav/seed",
               {{"calendars",
                 {{{"name", "mine"}, {"displayname", "Mine"}, {"privileges", {"read", "write-content"}},
                   {"resources", Json::array({{{"name", "meeting.ics"}, {"data", one_event("meeting", "Meeting")}}})}},
                  {{"name", "big"}, {"displayname", "Big"},
                   {"resources", Json::array({{{"name", "all.ics"}, {"data", imported_calendar(together)}}})}}}}});
  const std::string mine = switch_on("mine");
  ASSERT_TRUE(eventually([&] { return rows_of(mine) == 1; }, 60s)) << "the small calendar's event never arrived";
  auto settled = sync();
  ASSERT_EQ(settled.code, 0) << settled.value.dump();
  const std::string meeting = q("SELECT id FROM events WHERE calendar_id = '" + mine + "' AND uid = 'meeting'");

  std::vector<std::chrono::milliseconds> alone;
  for (int i = 0; i < 7; ++i) alone.push_back(edit(meeting, "Alone " + std::to_string(i)));
  const auto usual = median(alone);

  // Switching the big calendar on starts its pull; edits are timed while its rows and then their occurrences are
  // written.
  auto calendars = call(*sandbox, "list_calendars", {{"accountId", account_id}});
  std::string big;
  for (const auto& c : calendars.value)
    if (c.is_object() && c.value("url", "").find("/big/") != std::string::npos) big = c.value("id", "");
  ASSERT_FALSE(big.empty()) << calendars.value.dump();
  auto on = call(*sandbox, "set_calendar_sync", {{"calendarId", big}, {"sync", true}});
  ASSERT_EQ(on.code, 0) << on.value.dump();
  ASSERT_TRUE(eventually([&] { return rows_of(big) > 0; }, 300s, 5ms)) << "the big calendar's pull never wrote";

  // The pull's rows and then their expansion into occurrences: an edit counts when that writing went on around it.
  std::vector<std::chrono::milliseconds> behind;
  std::string last;
  int written_before = 0, written_after = 0;
  const auto writing_seen = Clock::now();
  const auto give_up = writing_seen + 300s;
  for (int n = 0, was = written_by_pull(big); was < kAllWritten && Clock::now() < give_up; ++n) {
    last = "During " + std::to_string(n);
    const auto took = edit(meeting, last);
    const int now = written_by_pull(big);
    if (was > 0 && now > was) {
      behind.push_back(took);
      if (written_before == 0) written_before = was;
      written_after = now;
    }
    was = now;
  }
  ASSERT_GE(behind.size(), 3u) << "the pull wrote too fast to edit during it (" << written_before << " to "
                               << written_after << " rows and occurrences while timed)";
  ASSERT_EQ(written_by_pull(big), kAllWritten) << "the pull and its expansion did not finish";
  const auto writing_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - writing_seen);
  EXPECT_EQ(q("SELECT summary FROM events WHERE id = '" + meeting + "'"), last) << "the pull undid an edit";
  // The sanitizer build runs the program at a fraction of its speed, on a machine shared with other builds: the
  // margin on top of the 100 ms is that build's, not the program's.
#ifdef BRIMLET_SANITIZED_PROGRAM
  constexpr auto kMargin = 150ms;
#else
  constexpr auto kMargin = 0ms;
#endif
  // The typical edit during the pull waits for one short slice of its writes. A single edit can meet a moment
  // where the loaded machine ran something else, so the slowest is held to what only the fault produces: a pull
  // that keeps the lock for its whole run makes an edit wait for most of it.
  const auto typical = median(behind);
  const auto slowest = *std::max_element(behind.begin(), behind.end());
  std::string all;
  for (auto t : behind) all += std::to_string(t.count()) + " ";
  std::printf("edit alone %lld ms; during the pull (%zu edits, rows and occurrences %d to %d, %d events, %lld ms of "
              "writing): %sms\n",
              static_cast<long long>(usual.count()), behind.size(), written_before, written_after, kBigCalendar,
              static_cast<long long>(writing_took.count()), all.c_str());
  EXPECT_LT(typical - usual, 100ms + kMargin)
      << "the typical edit took " << typical.count() << " ms during the pull against " << usual.count()
      << " ms alone; during it: " << all << "ms (" << behind.size() << " edits while " << written_before << " to "
      << written_after << " rows and occurrences of " << kBigCalendar << " events were written)";
  EXPECT_LT(slowest - usual, std::max<std::chrono::milliseconds>(writing_took / 2, 100ms + kMargin))
      << "an edit took " << slowest.count() << " ms during " << writing_took.count() << " ms of the pull's writing, "
      << "against " << usual.count() << " ms alone: it waited for the pull's run, not a slice of it";
}

}  // namespace
}  // namespace brimlet::testing
