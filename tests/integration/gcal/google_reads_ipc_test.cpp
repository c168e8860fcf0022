// A Gmail account's Google reads through the running program against servers that misbehave: a listing whose
// pages never end, or come back to a page already read, and answers that cannot be taken (too large, nested too
// deep, of the wrong types, not JSON, cut short). Each read ends promptly with a keyed network failure and the
// page's failure event, what was stored stays as it was, the program keeps answering meanwhile, and the next pass
// against the healed server completes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "integration/gcal/gmail_program.h"
#include "platform/ipc_client.h"
#include "support/greeting_sampler.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Which command reads it, and which failure event tells the page.
enum class Reader { calendars, contacts };

struct PagedRead {
  const char* name;
  Reader reader;
  FakeMatch where;
};

FakeAnswer json_answer(std::string body, bool numbered = false) {
  return {.status = 200, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body),
          .numbered = numbered, .times = 0};
}

std::string with_token(std::string page, const std::string& token) {
  page.replace(page.find("{token}"), 7, token);
  return page;
}

class GoogleReadsIpc : public GmailProgram {
 protected:
  void SetUp() override {
    GmailProgram::SetUp();
    if (HasFatalFailure()) return;
    const Json events = Json::array(
        {{{"id", "kept"}, {"status", "confirmed"}, {"summary", "Kept"},
          {"start", {{"dateTime", "2027-01-05T09:00:00Z"}}}, {"end", {{"dateTime", "2027-01-05T10:00:00Z"}}}}});
    fake.control("POST", "/__fake/gcal/seed",
                 {{"email", email},
                  {"calendars", {{{"id", email}, {"summary", email}, {"accessRole", "owner"}, {"primary", true}}}},
                  {"events", {{email, events}}}});
    fake.control("POST", "/__fake/gtasks/seed",
                 {{"email", email},
                  {"lists", {{{"id", "L1"}, {"title", "Mine"}, {"tasks", {{{"id", "t1"}, {"title", "Call"}}}}}}}});
    fake.control("POST", "/__fake/people",
                 {{"email", email}, {"count", 3}, {"groups", {{{"name", "Team"}, {"members", {0, 1}}}}}});
    launch();
    account = sign_in(1);
    ASSERT_FALSE(account.empty());
    ASSERT_EQ(sync(Reader::calendars).code, 0);
    ASSERT_EQ(sync(Reader::contacts).code, 0);
    ASSERT_EQ(stored(), "1|Kept|1|3|1") << "the first passes stored the account's data";
  }

  Called sync(Reader reader) {
    return call(*sandbox, reader == Reader::calendars ? "sync_calendars" : "sync_contacts_cmd",
                {{"accountId", account}});
  }
  // Events with their summaries, whether the calendar holds a sync token, todos, contacts, contact labels.
  std::string stored() {
    return q("SELECT (SELECT COUNT(*) FROM events WHERE account_id = '" + account + "' AND deleted = 0) || '|' || "
             "(SELECT group_concat(summary) FROM events WHERE account_id = '" + account + "') || '|' || "
             "(SELECT COUNT(*) FROM calendars WHERE account_id = '" + account + "' AND calendar_type = 'event' "
             "AND sync_token IS NOT NULL) || '|' || "
             "(SELECT COUNT(*) FROM raw_contacts WHERE account_id = '" + account + "' AND deleted = 0) || '|' || "
             "(SELECT COUNT(*) FROM todos WHERE account_id = '" + account + "' AND deleted = 0)");
  }
  std::string token() {
    return q("SELECT COALESCE(sync_token, '') FROM calendars WHERE account_id = '" + account +
             "' AND calendar_type = 'event'");
  }
  // The failure events the page was sent for this account's pulls so far.
  std::size_t pull_failures(Reader reader) {
    const char* name = reader == Reader::calendars ? "db:calendar_sync_failed" : "db:contact_sync_failed";
    const char* id = reader == Reader::calendars ? "resource_id" : "contact_id";
    std::size_t n = 0;
    for (const auto& e : event_lines(*events)) {
      const auto payload = e.find("payload");
      if (text_member(e, "event") != name || payload == e.end()) continue;
      n += text_member(*payload, id) == account && text_member(*payload, "op") == "pull" ? 1 : 0;
    }
    return n;
  }
  // A read that failed: the server's answer refused as a network failure, its failure event, the stored data and
  // the token as they were; then the healed server's pass completes.
  void expect_refused_and_healed(Reader reader, const Called& refused, const std::string& before_data,
                                 const std::string& before_token, std::size_t before_events) {
    EXPECT_NE(refused.code, 0) << "answered as a success: " << refused.value.dump();
    EXPECT_EQ(refused.value.value("code", ""), "NETWORK") << refused.value.dump();
    EXPECT_EQ(refused.value.value("message", ""), "error.network.response_parse_failed") << refused.value.dump();
    const std::string detail = refused.value.value("detail", "");
    EXPECT_EQ(detail.find("json.exception"), std::string::npos) << detail;
    EXPECT_FALSE(detail.starts_with("gmail.")) << "the detail is the error's display text: " << detail;
    EXPECT_TRUE(eventually([&] { return pull_failures(reader) > before_events; }, 10s)) << events->out();
    EXPECT_EQ(stored(), before_data);
    EXPECT_EQ(token(), before_token) << "the calendar counts as read up to a state it never read";
    fake.clear_scripts();
    auto healed = sync(reader);
    EXPECT_EQ(healed.code, 0) << healed.value.dump();
    EXPECT_EQ(stored(), before_data);
  }

  // How long the same call takes against a healthy server, in this run: the measure of a prompt end below. The
  // median of three, since one call on a busy machine may land in a quiet or a crowded moment.
  template <typename Call>
  Clock::duration healthy_time_of(Call&& run) {
    std::vector<Clock::duration> took;
    for (int turn = 0; turn < 3; ++turn) {
      const auto began = Clock::now();
      Called answer = run();
      took.push_back(Clock::now() - began);
      EXPECT_EQ(answer.code, 0) << answer.value.dump();
    }
    std::sort(took.begin(), took.end());
    return took[1];
  }
  // The call's answer, which came within 5 s (or, on a machine so busy that a healthy call of the same read takes
  // more than 10 ms, within 500 times that call: a thousand pages are read before the listing is given up, which
  // costs the program up to some 300 one-page reads of the same listing) while every greeting meanwhile was
  // answered within 100 ms.
  template <typename Call>
  Called promptly(Call&& run, Clock::duration healthy) {
    GreetingSampler greetings(*sandbox, 20ms);
    const auto began = Clock::now();
    Called answer = run();
    const auto took = Clock::now() - began;
    greetings.stop();
    EXPECT_LT(took, std::max<Clock::duration>(5s, 500 * healthy))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, a healthy call "
        << std::chrono::duration_cast<std::chrono::milliseconds>(healthy).count() << " ms";
    EXPECT_FALSE(greetings.samples().empty());
    EXPECT_LT(greetings.slowest_ms(), 100) << "a greeting waited behind the listing";
    return answer;
  }
  std::string mail_cursor() {
    return q("SELECT COALESCE((SELECT value FROM settings WHERE scope = 'account:" + account +
             "' AND key = 'gmailHistoryId'), '')");
  }

  std::string account;
};

const std::vector<PagedRead>& paged_reads() {
  static const std::vector<PagedRead> reads{
      {"calendar list", Reader::calendars, {.method = "GET", .path = "/google/calendar/v3/users/me/calendarList"}},
      {"events", Reader::calendars, {.method = "GET", .path = "/google/calendar/v3/calendars/*"}},
      {"task lists", Reader::calendars, {.method = "GET", .path = "/google/tasks/v1/users/*"}},
      {"tasks", Reader::calendars, {.method = "GET", .path = "/google/tasks/v1/lists/*"}},
      {"connections", Reader::contacts, {.method = "GET", .path = "/google/people/v1/people/me/connections"}},
      {"contact groups", Reader::contacts, {.method = "GET", .path = "/google/people/v1/contactGroups"}},
  };
  return reads;
}

// The page body of each read: what a real page of it holds, with the token to follow.
std::string page_of(const PagedRead& read, const std::string& email) {
  const std::string name = read.name;
  if (name == "calendar list")
    return R"({"items":[{"id":")" + email + R"(","summary":"x","accessRole":"owner","primary":true}],)"
           R"("nextPageToken":"{token}"})";
  if (name == "task lists") return R"({"items":[{"id":"L1","title":"Mine"}],"nextPageToken":"{token}"})";
  if (name == "connections") return R"({"connections":[],"nextPageToken":"{token}"})";
  if (name == "contact groups") return R"({"contactGroups":[],"nextPageToken":"{token}"})";
  return R"({"items":[],"nextPageToken":"{token}"})";
}

TEST_F(GoogleReadsIpc, AListingThatNeverEndsEndsPromptlyWhileTheProgramAnswers) {
  for (const auto& read : paged_reads()) {
    for (const bool flood : {false, true}) {
      SCOPED_TRACE(std::string(read.name) + (flood ? ": a new token on every page" : ": the same token again"));
      const auto healthy = healthy_time_of([&] { return sync(read.reader); });
      const std::string before_data = stored(), before_token = token();
      const std::size_t before_events = pull_failures(read.reader);
      const std::string page = page_of(read, email);
      fake.script(read.where, {json_answer(with_token(page, flood ? "p{n}" : "again"), flood)});
      auto refused = promptly([&] { return sync(read.reader); }, healthy);
      EXPECT_NE(refused.value.value("detail", "").find("page"), std::string::npos) << refused.value.dump();
      expect_refused_and_healed(read.reader, refused, before_data, before_token, before_events);
    }
  }
}

struct HostileAnswer {
  const char* name;
  FakeAnswer answer;
};

std::vector<HostileAnswer> hostile_answers(const std::string& valid_page, const std::string& items_member) {
  const std::string deep = "{\"" + items_member + "\":" + std::string(10'000, '[') + std::string(10'000, ']') + "}";
  FakeAnswer huge = json_answer("{\"" + items_member + "\":[\"");
  huge.body_size = 100u << 20;
  huge.body_tail = "\"]}";
  FakeAnswer cut = json_answer(valid_page);
  cut.truncate_after = valid_page.size() / 2;
  return {
      {"a 100 MB body", huge},
      {"JSON nested 10,000 deep", json_answer(deep)},
      {"the items as a text", json_answer("{\"" + items_member + "\":\"x\"}")},
      {"items of the wrong types", json_answer("{\"" + items_member + "\":[1,\"a\",null,[]]}")},
      {"not JSON", json_answer("<html>busy</html>")},
      {"a body cut short", cut},
  };
}

TEST_F(GoogleReadsIpc, AnAnswerThatCannotBeTakenFailsTheReadAndKeepsWhatWasStored) {
  for (const auto& read : paged_reads()) {
    if (std::string(read.name) == "contact groups") continue;  // its failure is the pass's only for a bad answer
    const std::string member = std::string(read.name) == "connections" ? "connections" : "items";
    const std::string valid = with_token(page_of(read, email), "next");
    for (auto& hostile : hostile_answers(valid, member)) {
      SCOPED_TRACE(std::string(read.name) + ": " + hostile.name);
      const std::string before_data = stored(), before_token = token();
      const std::size_t before_events = pull_failures(read.reader);
      fake.script(read.where, {hostile.answer});
      auto refused = sync(read.reader);
      expect_refused_and_healed(read.reader, refused, before_data, before_token, before_events);
    }
  }
}

// The mail's history pass through the same program, against a listing that never ends and answers that cannot be
// taken: the manual sync answers with its keyed failure and keeps the account's history cursor.
TEST_F(GoogleReadsIpc, AMailHistoryThatNeverEndsOrCannotBeTakenFailsTheMailSync) {
  const FakeMatch history{.method = "GET", .path = "/google/gmail/v1/users/me/history"};
  const auto mail_sync = [&] { return call(*sandbox, "sync_account_progressive", {{"accountId", account}}); };
  auto first = mail_sync();
  ASSERT_EQ(first.code, 0) << first.value.dump();
  const std::string cursor = mail_cursor();
  ASSERT_FALSE(cursor.empty());
  // A Gmail account has no IMAP: the failure is Gmail's own key, and what the pager or the parser said stays in
  // the log.
  const auto expect_refused_and_healed = [&](const Called& refused) {
    EXPECT_NE(refused.code, 0) << refused.value.dump();
    EXPECT_EQ(refused.value.value("code", ""), "NETWORK") << refused.value.dump();
    EXPECT_EQ(refused.value.value("message", ""), "error.sync.gmail_sync_failed") << refused.value.dump();
    for (const char* foreign : {"json.exception", "gmail.parse", "sync.protocol", "imap"})
      EXPECT_EQ(refused.value.dump().find(foreign), std::string::npos) << foreign << " in " << refused.value.dump();
    EXPECT_EQ(mail_cursor(), cursor);
    fake.clear_scripts();
    auto healed = mail_sync();
    EXPECT_EQ(healed.code, 0) << healed.value.dump();
  };
  for (const bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "a new token on every page" : "the same token again");
    const std::string page = R"({"history":[],"historyId":"10","nextPageToken":"{token}"})";
    const auto healthy = healthy_time_of(mail_sync);
    fake.script(history, {json_answer(with_token(page, flood ? "p{n}" : "again"), flood)});
    expect_refused_and_healed(promptly(mail_sync, healthy));
  }
  for (auto& hostile : hostile_answers(R"({"history":[],"historyId":"10"})", "history")) {
    SCOPED_TRACE(hostile.name);
    fake.script(history, {hostile.answer});
    expect_refused_and_healed(mail_sync());
  }
}

}  // namespace
}  // namespace brimlet::testing
