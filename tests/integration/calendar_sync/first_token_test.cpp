// A calendar's first token on the fake's DAV side, whose server may hold its first listing without a token for a
// long while (as a server does that builds the change history of every member then), or refuse it. The first pull
// reads the calendar whole; the token is asked for beside the passes once the account has been left alone for the
// idle span (shortened here), one collection at a time; a server error is asked again, a server that says it keeps
// no tokens is not.
#include <algorithm>
#include <thread>

#include "fake_dav_program.h"
#include "support/greeting_sampler.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class FirstTokenBesideThePass : public FakeDavProgram {
 protected:
  static constexpr int kIdleMs = 300;
  FirstTokenBesideThePass() { program_env["BRIMLET_DAV_FIRST_TOKEN_IDLE_MS"] = std::to_string(kIdleMs); }

  // One calendar per entry: name -> its sync_collection script, each holding the three events; `versions` names the
  // properties that tell each calendar's version (the fake's ETag and ctag when null).
  void seed_with_reports(const std::vector<std::pair<std::string, Json>>& calendars, const Json& versions = nullptr) {
    Json seeded = Json::array();
    for (const auto& [name, script] : calendars) {
      Json resources = Json::array();
      for (const char* uid : {"first", "second", "third"})
        resources.push_back({{"name", std::string(uid) + ".ics"}, {"data", one_event(name + "-" + uid, uid)}});
      seeded.push_back({{"name", name}, {"displayname", name}, {"resources", resources}, {"sync_collection", script}});
      if (!versions.is_null()) seeded.back()["versions"] = versions;
    }
    fake.control("POST", "/__fake/dav/seed", {{"calendars", seeded}});
  }
  // The requests of the last pass that list the members of the collection at `path`: a report of any kind, or a
  // PROPFIND that goes deeper than the collection itself.
  int member_listings(const std::string& path) const {
    int n = 0;
    for (const auto& r : fake.journal()) {
      if (r.path != path) continue;
      std::string depth;
      for (const auto& [name, value] : r.headers)
        if (name == "Depth" || name == "depth") depth = value;
      n += r.method == "REPORT" || (r.method == "PROPFIND" && depth != "0") ? 1 : 0;
    }
    return n;
  }
  // The reports since a token the program sent to `path` in the journal.
  int listings_since_token(const std::string& path, const std::string& token_prefix) const {
    int n = 0;
    for (const auto& r : fake.journal())
      n += r.path == path && r.method == "REPORT" && r.body.find("<D:sync-token>" + token_prefix) != std::string::npos;
    return n;
  }
  // The sync reports without a token the program sent, oldest first: what may make the server build its history.
  std::vector<FakeRequest> first_token_requests(const std::string& calendar = "") const {
    std::vector<FakeRequest> out;
    for (const auto& r : fake.journal())
      if (r.method == "REPORT" && r.body.find("sync-collection") != std::string::npos &&
          r.body.find("<D:sync-token></D:sync-token>") != std::string::npos &&
          (calendar.empty() || r.path == "/dav/home/user/" + calendar + "/"))
        out.push_back(r);
    return out;
  }
  bool token_stored(const std::string& calendar) const {
    return q("SELECT COUNT(*) FROM calendars WHERE id = '" + calendar + "' AND dav_sync_token IS NOT NULL") == "1";
  }
  // The user's new event, answered once its push landed: the calendar changed on the server.
  void create_pushed_event(const std::string& calendar, const std::string& summary) {
    const Json request{{"calendar_id", calendar}, {"summary", summary}, {"dtstart", "2027-01-06T09:00:00Z"},
                       {"dtend", "2027-01-06T10:00:00Z"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    const auto created = call(*sandbox, "create_event", {{"accountId", account_id}, {"request", request}});
    ASSERT_EQ(created.code, 0) << created.value.dump();
    const std::string event_id = created.value.get<std::string>();
    ASSERT_TRUE(eventually([&] { return q("SELECT dirty FROM events WHERE id = '" + event_id + "'") == "0"; }, 60s, 50ms));
  }
};

TEST_F(FirstTokenBesideThePass, AUsersSyncAnswersWhileTheServerStillBuildsTheFirstToken) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 40}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "'") == "3"; },
                         60s, 50ms));
  // The calendar read whole, its first token is asked for beside the pass.
  ASSERT_TRUE(eventually([&] { return server()["work"]["history"] == "building"; }, 60s, 50ms)) << server().dump();

  // The create's own push lands first, as the user sees it marked synced: the sync below then finds the calendar
  // changed by it.
  create_pushed_event(calendar, "Planning");
  if (HasFatalFailure()) return;
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  // Answered while the server still holds the listing: the user's sync did not wait for it.
  EXPECT_EQ(server()["work"]["history"], "building");
  EXPECT_EQ(server()["work"]["resources"].size(), 4u) << server().dump();
  EXPECT_FALSE(token_stored(calendar));

  // Once the server answers, the token is stored, and the next pass lists only what changed since it.
  ASSERT_TRUE(eventually([&] { return token_stored(calendar); }, 120s, 100ms)) << server().dump();
  EXPECT_EQ(server()["work"]["history"], "built");
  synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "'"), "4");
}

// A 500 and a 503 are the server's passing trouble: the program asks again after its back-off, stores the token the
// third answer brings, and the next pull after a change lists only what changed since it.
TEST_F(FirstTokenBesideThePass, AServerErrorIsAskedAgainAndTheTokenIsStoredThen) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 0}, {"refusals", Json::array({{{"status", 500}}, {{"status", 503}}})}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return token_stored(calendar); }, 60s, 50ms)) << server().dump();
  const auto asked = first_token_requests("work");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].status, 500);
  EXPECT_EQ(asked[1].status, 503);
  EXPECT_EQ(asked[2].status, 207);
  // Asked again after a back-off, not at once.
  EXPECT_GE(asked[1].started - asked[0].ended, kIdleMs / 4 / 1000.0);

  create_pushed_event(calendar, "Planning");
  if (HasFatalFailure()) return;
  // The pass after the program's own write lists the calendar whole (and stores the token it brings); another
  // client's change after that is listed since the token.
  ASSERT_EQ(sync().code, 0);
  ASSERT_TRUE(fake.control("POST", "/__fake/dav/other", {{"uid", "work-first"}, {"marker", "theirs"}}).value("found", false));
  fake.clear_journal();
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  int since_token = 0;
  for (const auto& r : fake.journal())
    if (r.method == "REPORT" && r.body.find("<D:sync-token>urn:fake-dav:sync:") != std::string::npos) ++since_token;
  EXPECT_EQ(since_token, 1) << "the pull after the token did not list the changes since it";
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND deleted = 0"), "4");
}

// A 403 naming DAV:valid-sync-token says the server keeps no token for the collection: it is not asked again while
// the program runs, though later pulls end without a token.
TEST_F(FirstTokenBesideThePass, AServerThatRefusesTheTokenIsNotAskedAgain) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports(
      {{"work", {{"hold", 0}, {"refusals", Json::array({{{"status", 403}, {"precondition", "valid-sync-token"}}})}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return !first_token_requests("work").empty(); }, 60s, 50ms));
  ASSERT_EQ(first_token_requests("work")[0].status, 403);

  create_pushed_event(calendar, "Planning");
  if (HasFatalFailure()) return;
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND deleted = 0"), "4");
  // Many idle spans later, nothing asked after the refusal was heard (a pass's listing already sent while the
  // refusal was on its way may have asked the same once).
  std::this_thread::sleep_for(std::chrono::milliseconds(8 * kIdleMs));
  const auto asked = first_token_requests("work");
  const double refused_at = asked.front().ended;
  std::size_t after = 0;
  for (const auto& r : asked) after += r.started > refused_at ? 1 : 0;
  EXPECT_EQ(after, 0u) << asked.size() << " first-token requests";
  EXPECT_FALSE(token_stored(calendar));
}

// No first-token request while the user keeps making changes (a push counts as much as a sync), none sooner than
// the idle span after the last pass, and the account's two calendars one after the other.
class FirstTokenIdleRule : public FirstTokenBesideThePass {
 protected:
  FirstTokenIdleRule() { program_env["BRIMLET_DAV_FIRST_TOKEN_IDLE_MS"] = std::to_string(kIdle.count()); }
  static constexpr std::chrono::milliseconds kIdle{1500};
};

TEST_F(FirstTokenIdleRule, TokensWaitForTheIdleAccountAndComeOneCollectionAtATime) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 1}}}, {"home", {{"hold", 1}}}});
  const std::string work = switch_on("work");
  const std::string home = switch_on("home");
  ASSERT_FALSE(work.empty());
  ASSERT_FALSE(home.empty());
  // Twice the idle span of edits, one every 300 ms, a sync among them now and then.
  const std::string edited = q("SELECT id FROM events WHERE calendar_id = '" + work + "' LIMIT 1");
  ASSERT_FALSE(edited.empty());
  const auto busy_until = std::chrono::steady_clock::now() + 2 * kIdle;
  for (int turn = 0; std::chrono::steady_clock::now() < busy_until; ++turn) {
    const auto answered = turn % 4 == 0 ? sync() : retitle_event(edited, "Edit " + std::to_string(turn));
    ASSERT_EQ(answered.code, 0) << answered.value.dump();
    std::this_thread::sleep_for(300ms);
  }
  auto last = sync();
  ASSERT_EQ(last.code, 0) << last.value.dump();
  EXPECT_TRUE(first_token_requests().empty()) << "a first token was asked for while the user was busy";
  // The DAV server's last request of the passes and pushes (the backend's own requests are no DAV work).
  double last_pass_request = 0;
  std::string last_seen;
  for (const auto& r : fake.journal()) {
    if (r.path.rfind("/dav/", 0) != 0 || r.ended < last_pass_request) continue;
    last_pass_request = r.ended;
    last_seen = r.method + " " + r.path;
  }

  ASSERT_TRUE(eventually([&] { return token_stored(work) && token_stored(home); }, 60s, 100ms)) << server().dump();
  auto asked = first_token_requests();
  ASSERT_EQ(asked.size(), 2u);
  std::sort(asked.begin(), asked.end(), [](const auto& a, const auto& b) { return a.started < b.started; });
  EXPECT_GE(asked[0].started - last_pass_request, 0.9 * kIdle.count() / 1000.0)
      << "asked before the account was idle; the last DAV request before: " << last_seen;
  EXPECT_GE(asked[1].started, asked[0].ended) << "two collections' histories built at once";
}


// Collections that tell their version only by a ctag, or only by a sync token (no ETag of the collection): an
// unchanged pass compares that version and lists no member, the first token is taken after the idle span, and the
// pass after a change lists only what changed since it.
struct VersionForm {
  const char* name;
  Json versions;
};

void PrintTo(const VersionForm& form, std::ostream* out) { *out << form.name; }

class FirstTokenWithoutCollectionETags : public FirstTokenBesideThePass,
                                         public ::testing::WithParamInterface<VersionForm> {};

TEST_P(FirstTokenWithoutCollectionETags, AnUnchangedPassListsNothingAndTheTokenIsTakenAndUsed) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 0}}}}, GetParam().versions);
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return token_stored(calendar); }, 60s, 50ms)) << server().dump();
  EXPECT_EQ(first_token_requests("work").size(), 1u);

  fake.clear_journal();
  auto unchanged = sync();
  ASSERT_EQ(unchanged.code, 0) << unchanged.value.dump();
  EXPECT_EQ(member_listings("/dav/home/user/work/"), 0) << "an unchanged calendar was listed";

  create_pushed_event(calendar, "Planning");
  if (HasFatalFailure()) return;
  // The pass after the program's own write lists the calendar whole; another client's change after it, since the token.
  ASSERT_EQ(sync().code, 0);
  ASSERT_TRUE(fake.control("POST", "/__fake/dav/other", {{"uid", "work-first"}, {"marker", "theirs"}}).value("found", false));
  fake.clear_journal();
  auto changed = sync();
  ASSERT_EQ(changed.code, 0) << changed.value.dump();
  EXPECT_EQ(listings_since_token("/dav/home/user/work/", "urn:fake-dav:sync:"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE calendar_id = '" + calendar + "' AND deleted = 0"), "4");
}

INSTANTIATE_TEST_SUITE_P(Forms, FirstTokenWithoutCollectionETags,
                         ::testing::Values(VersionForm{"CtagAndToken", Json::array({"getctag", "sync-token"})},
                                           VersionForm{"TokenOnly", Json::array({"sync-token"})}),
                         [](const ::testing::TestParamInfo<VersionForm>& info) { return std::string(info.param.name); });

// The same for an address book that tells its version by a ctag and a sync token only.
TEST_F(FirstTokenBesideThePass, ABookWithoutAnETagIsNotListedWhenUnchangedAndTakesItsToken) {
  sign_in(true);
  if (HasFatalFailure()) return;
  const auto card = [](const std::string& uid, const std::string& name) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nEND:VCARD\r\n";
  };
  Json cards = Json::array();
  for (const char* uid : {"ann", "bob", "cyd"}) cards.push_back({{"name", std::string(uid) + ".vcf"}, {"data", card(uid, uid)}});
  fake.control("POST", "/__fake/dav/cards/seed",
               {{"books", {{{"name", "book"}, {"displayname", "Book"}, {"cards", cards},
                            {"versions", Json::array({"getctag", "sync-token"})}, {"sync_collection", true}}}}});
  const auto sync_contacts = [&] { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); };
  ASSERT_TRUE(eventually([&] {
    (void)sync_contacts();
    return !book_id().empty();
  }, 30s));
  const std::string book = book_id();
  ASSERT_EQ(call(*sandbox, "set_address_book_sync_cmd", {{"bookId", book}, {"enabled", true}}).code, 0);
  ASSERT_EQ(sync_contacts().code, 0);
  ASSERT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE address_book_id = '" + book + "' AND deleted = 0"), "3");
  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM address_books WHERE id = '" + book + "' AND dav_sync_token IS NOT NULL") == "1";
  }, 60s, 50ms));

  fake.clear_journal();
  ASSERT_EQ(sync_contacts().code, 0);
  EXPECT_EQ(member_listings("/dav/cards/user/book/"), 0) << "an unchanged book was listed";

  // Another client adds a card: the pass lists only what changed since the token.
  cards.push_back({{"name", "dee.vcf"}, {"data", card("dee", "dee")}});
  fake.control("POST", "/__fake/dav/cards/seed",
               {{"books", {{{"name", "book"}, {"displayname", "Book"}, {"cards", cards},
                            {"versions", Json::array({"getctag", "sync-token"})}, {"sync_collection", true}}}}});
  fake.clear_journal();
  ASSERT_EQ(sync_contacts().code, 0);
  EXPECT_EQ(listings_since_token("/dav/cards/user/book/", "urn:fake-dav:cards:"), 1);
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE address_book_id = '" + book + "' AND deleted = 0"), "4");
}


// Six server errors in a row to the first sync report, then healthy answers: the token is asked for again once the
// account has been idle, with no change to the calendar, stored, and used by the pass after a change.
TEST_F(FirstTokenBesideThePass, SixServerErrorsInARowThenTheTokenWithoutAChangeToTheCalendar) {
  sign_in();
  if (HasFatalFailure()) return;
  Json refusals = Json::array();
  for (int i = 0; i < 6; ++i) refusals.push_back({{"status", 503}});
  seed_with_reports({{"work", {{"hold", 0}, {"refusals", refusals}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  const auto version = server()["work"]["ctag"];
  ASSERT_TRUE(eventually([&] { return token_stored(calendar); }, 90s, 50ms)) << server().dump();
  EXPECT_EQ(server()["work"]["ctag"], version) << "the calendar changed meanwhile";
  const auto asked = first_token_requests("work");
  ASSERT_EQ(asked.size(), 7u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(asked[i].status, 503) << i;
  EXPECT_EQ(asked[6].status, 207);
  // After the sixth, the account's idle span, not a back-off that keeps growing.
  EXPECT_LT(asked[6].started - asked[5].ended, 10 * kIdleMs / 1000.0);

  create_pushed_event(calendar, "Planning");
  if (HasFatalFailure()) return;
  // The pass after the program's own write lists the calendar whole; another client's change after it, since the token.
  ASSERT_EQ(sync().code, 0);
  ASSERT_TRUE(fake.control("POST", "/__fake/dav/other", {{"uid", "work-first"}, {"marker", "theirs"}}).value("found", false));
  fake.clear_journal();
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(listings_since_token("/dav/home/user/work/", "urn:fake-dav:sync:"), 1);
}

// A calendar still without a token when the program stopped (its server refused the step) is asked for after the
// restart by the first pass, though the calendar did not change, and the token is stored.
TEST_F(FirstTokenBesideThePass, AfterARestartAnUnchangedCalendarIsAskedForItsToken) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 0}, {"refusals", Json::array({{{"status", 404}}})}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return !first_token_requests("work").empty(); }, 60s, 50ms));
  ASSERT_EQ(first_token_requests("work")[0].status, 404);
  const auto version = server()["work"]["ctag"];
  instance->stop();
  instance = start(*sandbox, "restarted");
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  ASSERT_TRUE(eventually([&] { return token_stored(calendar); }, 60s, 50ms)) << server().dump();
  EXPECT_EQ(first_token_requests("work").size(), 2u);
  EXPECT_EQ(server()["work"]["ctag"], version);
}

// A member whose change the server refused for good holds nothing back: another client's later copy of it is read
// once, the calendar's version and a new token are stored, and the next passes list no members at all (the row's
// refused change waits for the user's next edit, as before).
TEST_F(FirstTokenBesideThePass, ARowRefusedForGoodLeavesTheCalendarListedOnlyOnce) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 0}}}});
  const std::string calendar = switch_on();
  ASSERT_FALSE(calendar.empty());
  ASSERT_TRUE(eventually([&] { return token_stored(calendar); }, 60s, 50ms)) << server().dump();
  const std::string id = q("SELECT id FROM events WHERE calendar_id = '" + calendar + "' AND uid = 'work-first'");
  ASSERT_FALSE(id.empty());
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/home/user/work/*"},
              {{.status = 403, .body = std::string("not yours to write"), .times = 0}});
  const auto edited = retitle_event(id, "Mine");
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") == "failed_refused"; },
                         60s, 50ms));
  const std::string token_before = q("SELECT dav_sync_token FROM calendars WHERE id = '" + calendar + "'");
  auto other = fake.control("POST", "/__fake/dav/other", {{"uid", "work-first"}, {"marker", "theirs"}});
  ASSERT_TRUE(other.value("found", false)) << other.dump();

  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_NE(q("SELECT dav_sync_token FROM calendars WHERE id = '" + calendar + "'"), token_before)
      << "the pass that read the changed member kept the older token";
  fake.clear_journal();
  for (int pass = 0; pass < 2; ++pass) {
    synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_EQ(member_listings("/dav/home/user/work/"), 0) << "an unchanged calendar was listed again";
  EXPECT_EQ(q("SELECT dirty || ' ' || push_status FROM events WHERE id = '" + id + "'"), "1 failed_refused");
}

// The same for a card of an address book.
TEST_F(FirstTokenBesideThePass, ACardRefusedForGoodLeavesTheBookListedOnlyOnce) {
  sign_in(true);
  if (HasFatalFailure()) return;
  const std::string text = "BEGIN:VCARD\r\nVERSION:4.0\r\nPRODID:-//Other//EN\r\nUID:held-card\r\nFN:Ada\r\nN:Ada;;;;\r\n"
                           "END:VCARD\r\n";
  const std::string book = seed_book({{"name", "book"}, {"displayname", "Book"}, {"sync_collection", true},
                                      {"cards", {{{"name", "held.vcf"}, {"data", text}}}}});
  ASSERT_FALSE(book.empty()) << call(*sandbox, "list_address_books_cmd", {{"accountId", account_id}}).value.dump();
  const auto sync_contacts = [&] { return call(*sandbox, "sync_contacts_cmd", {{"accountId", account_id}}); };
  ASSERT_EQ(call(*sandbox, "set_address_book_sync_cmd", {{"bookId", book}, {"enabled", true}}).code, 0);
  const std::string token = "SELECT COALESCE(dav_sync_token, '-') FROM address_books WHERE id = '" + book + "'";
  ASSERT_TRUE(eventually([&] {
    (void)sync_contacts();
    return q("SELECT COUNT(*) FROM raw_contacts WHERE uid = 'held-card' AND dirty = 0") == "1";
  }, 60s, 100ms));
  // An unchanged pass asks for the book's first token once the account has been left alone.
  ASSERT_EQ(sync_contacts().code, 0);
  ASSERT_TRUE(eventually([&] { return q(token) != "-"; }, 60s, 100ms));
  const std::string id = q("SELECT id FROM raw_contacts WHERE uid = 'held-card'");
  fake.script(FakeMatch{.method = "PUT", .path = "/dav/cards/user/book/*"},
              {{.status = 403, .body = std::string("not yours to write"), .times = 0}});
  const auto edited = call(*sandbox, "update_contact_cmd",
                           {{"accountId", account_id}, {"contactId", id}, {"request", {{"display_name", "Mine"}}}});
  ASSERT_EQ(edited.code, 0) << edited.value.dump();
  const std::string state = "SELECT dirty || ' ' || COALESCE(push_status, '-') FROM raw_contacts WHERE id = '" + id + "'";
  ASSERT_TRUE(eventually([&] { return q(state) == "1 failed_refused"; }, 60s, 50ms)) << q(state);
  const std::string token_before = q(token);
  auto other = fake.control("POST", "/__fake/dav/other", {{"uid", "held-card"}, {"marker", "theirs"}});
  ASSERT_TRUE(other.value("found", false)) << other.dump();

  auto synced = sync_contacts();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_NE(q(token), token_before) << "the pass that read the changed card kept the older token";
  fake.clear_journal();
  for (int pass = 0; pass < 2; ++pass) {
    synced = sync_contacts();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
  }
  EXPECT_EQ(member_listings("/dav/cards/user/book/"), 0) << "an unchanged address book was listed again";
  EXPECT_EQ(q(state), "1 failed_refused");
}

// A page that polls what is stored every 50 ms makes the server do nothing: the first token is taken once the
// passes have been quiet for the idle span, while the page keeps polling.
TEST_F(FirstTokenIdleRule, APagePollingGreetDoesNotHoldTheTokenOff) {
  sign_in();
  if (HasFatalFailure()) return;
  seed_with_reports({{"work", {{"hold", 0}}}});
  GreetingSampler page(*sandbox, 50ms);
  const std::string work = switch_on("work");
  ASSERT_FALSE(work.empty());
  ASSERT_TRUE(eventually([&] { return token_stored(work); }, 60s, 100ms)) << server().dump();
  const auto polled = page.samples().size();
  page.stop();
  EXPECT_GE(polled, 10u) << "the page did not poll meanwhile";
  EXPECT_EQ(page.unanswered(), 0);
}

}  // namespace
}  // namespace brimlet::testing
