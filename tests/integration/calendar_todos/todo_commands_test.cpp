// The todo commands through the command registry against a real server (the peers' Radicale over HTTPS), with a
// scripted connection in front of it that can hold PUTs, refuse a method with a status and records the order of
// the requests: a create answers with the row id before its PUT, edits and completions reach the server in their
// turn, a recurring todo leaves a completed copy and moves on, a refusal lets the server's copy win, a delete right
// after a create removes what the create wrote, and what may not be written is refused before anything is stored
// (also under a second account the user added). The folder list comes of a sync and a feed the user subscribed to.
#include <cstdio>
#include <fstream>

#include "integration/calendar_events/dav_commands_fixture.h"
#include "settings/orchestrator.h"
#include "settings/sync_client.h"
#include "subscription/manager.h"
#include "support/fake_zeph.h"
#include "support/scripted_resolver.h"
#include "support/zone_for_scope.h"

namespace brimlet::commands {
namespace {

class TodoCommands : public DavCommands {
 protected:
  void SetUp() override {
    DavCommands::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    tasks = calendar("tasks", "todo");
    ro = calendar("shared", "todo", "read-only");
    cal = calendar("work", "event");
    if (HasFailure()) return;
    register_feeds(registry);
    listen({"db:todo_changed", "db:calendar_changed", "db:calendar_sync_failed", "calendar:auto_sync_started",
            "calendar:auto_sync_completed"});
  }
  // The program's feed service, the public host feeds.test reached on the loopback (where the test's fake backend
  // listens), and the settings synchronisation a subscribe hands its change to.
  void start_feeds() {
    auto dns = std::make_shared<brimlet::testing::ScriptedResolver>();
    dns->script("feeds.test", {{"198.51.100.7"}});
    state->subscriptions = std::make_shared<subscription::manager::SubscriptionManager>(
        subscription::manager::ManagerSetup{
            .pool = pool,
            .app = state->app_handle,
            .fetcher = subscription::ics_fetcher::IcsFetcher(subscription::ics_fetcher::FetcherSetup{
                .resolver = dns,
                .reroute_for_tests =
                    [](const platform::net::IpAddress& ip) {
                      return ip.to_string().starts_with("198.51.100.") ? platform::net::IpAddress::v4(127, 0, 0, 1)
                                                                       : ip;
                    }}),
            .now_ms = subscription::manager::system_now_ms});
    state->settings_sync = std::make_shared<settings::orchestrator::SettingsSyncOrchestrator>(
        pool,
        std::make_shared<settings::sync_client::ZephSettingsTransport>(
            settings::sync_client::program_transport_context(pool, state->app_handle)),
        state->app_handle, rt::process_executor());
  }

  // Under the signed-in account unless another is named.
  std::string create(Json request, const std::string& account = "") {
    auto created =
        call("create_todo", {{"accountId", account.empty() ? account_id : account}, {"request", std::move(request)}});
    EXPECT_TRUE(created) << created.error().value.dump();
    return created ? created->get<std::string>() : "";
  }
  Json todo(const std::string& summary) const {
    return {{"calendar_id", tasks}, {"summary", summary}, {"due", "2025-03-10T09:00:00"}, {"priority", 0}};
  }
  std::string resource_url(const std::string& todo_id) {
    auto url = q("SELECT url FROM todos WHERE id = '" + todo_id + "'");
    return url.starts_with("/") ? *base + url : url;
  }
  std::string server_text(const std::string& todo_id) { return server_text_at(resource_url(todo_id)); }
  bool pushed(const std::string& todo_id) {
    return eventually([&] { return q("SELECT push_status FROM todos WHERE id = '" + todo_id + "'") == "ok"; }, 15s);
  }
  // "db:todo_changed" of the signed-in account, as the page receives it.
  std::string todo_changed() const { return "db:todo_changed {\"account_id\":\"" + account_id + "\"}"; }
  bool sync_failed(const std::string& op, int status) {
    const std::string name = "db:calendar_sync_failed ";
    for (const auto& line : seen()) {
      if (!line.starts_with(name)) continue;
      auto payload = Json::parse(line.substr(name.size()));
      if (payload["kind"] == "todo" && payload["op"] == op && payload["status"] == status) return true;
    }
    return false;
  }

  std::string tasks, ro, cal;  // the program's ids of the todo list, the read-only list and the events' calendar
};

std::size_t todo_text_count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A rule the server would refuse is refused on a create and on an edit before anything is stored or sent; on a
// create a blank rule is no rule, and no RRULE line reaches the server.
TEST_F(TodoCommands, AnUnreadableRuleIsRefusedAndABlankOneOnACreateIsNoRule) {
  const auto id = create(todo("Plain"));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(pushed(id));
  const auto stored = q("SELECT updated_at || '|' || COALESCE(rrule, '-') || '|' || etag FROM todos WHERE id = '" + id + "'");
  const auto on_server = server_text(id);
  const auto sent = script->sent().size();
  for (const char* rule : {"FREQ=BOGUS", "COUNT=3"}) {
    SCOPED_TRACE(rule);
    auto request = todo("Bogus");
    request["rrule"] = rule;
    auto refused = call("create_todo", {{"accountId", account_id}, {"request", request}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value["code"], "VALIDATION") << refused.error().value.dump();
    EXPECT_EQ(refused.error().value["message"], "error.calendar.invalid_rrule") << refused.error().value.dump();
    EXPECT_EQ(refused.error().value["detail"], "rrule") << refused.error().value.dump();
    auto edit = todo("Plain, edited");
    edit.erase("calendar_id");
    edit["todo_id"] = id;
    edit["rrule"] = rule;
    refused = call("update_todo_cmd", {{"accountId", account_id}, {"request", edit}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value["code"], "VALIDATION") << refused.error().value.dump();
    EXPECT_EQ(refused.error().value["detail"], "rrule") << refused.error().value.dump();
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos"), "1");
  EXPECT_EQ(q("SELECT updated_at || '|' || COALESCE(rrule, '-') || '|' || etag FROM todos WHERE id = '" + id + "'"), stored);
  EXPECT_EQ(script->sent().size(), sent) << ::testing::PrintToString(script->sent());
  EXPECT_EQ(server_text(id), on_server);

  auto blank = todo("No rule");
  blank["rrule"] = "";
  const auto plain = create(blank);
  ASSERT_FALSE(plain.empty());
  ASSERT_TRUE(pushed(plain));
  const auto text = server_text(plain);
  EXPECT_EQ(todo_text_count(text, "RRULE"), 0u) << text;
  EXPECT_EQ(q("SELECT COALESCE(rrule, '-') FROM todos WHERE id = '" + plain + "'"), "-");
}

TEST_F(TodoCommands, ACreateAnswersTheRowIdBeforeItsPutAndTheListShowsAlarmsAndTheEtag) {
  script->hold_puts = true;
  auto request = todo("Water plants");
  request["rrule"] = "FREQ=WEEKLY";
  // An alarm that names no moment is refused whole, before anything is stored: the reminder never lost quietly.
  request["alarms"] = {"not a time", "2025-03-10T08:30:00+09:00"};
  auto refused = call("create_todo", {{"accountId", account_id}, {"request", request}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value.value("code", ""), "VALIDATION") << refused.error().value.dump();
  EXPECT_EQ(refused.error().value.value("params", Json::object()).value("field", ""), "alarms");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos"), "0");
  request["alarms"] = {"2025-03-10T08:30:00+09:00"};
  const auto id = create(request);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(id, q("SELECT uid FROM todos WHERE id = '" + id + "'"));
  EXPECT_TRUE(saw(todo_changed())) << ::testing::PrintToString(seen());
  EXPECT_TRUE(script->sent().empty());
  EXPECT_EQ(q("SELECT dirty || ' ' || COALESCE(etag, '-') || ' ' || status FROM todos WHERE id = '" + id + "'"),
            "1 - needs-action");
  script->hold_puts = false;
  ASSERT_TRUE(pushed(id));
  const auto text = server_text(id);
  EXPECT_EQ(todo_text_count(text, "BEGIN:VTODO"), 1u) << text;
  EXPECT_EQ(todo_text_count(text, "BEGIN:VALARM"), 1u) << text;
  EXPECT_NE(text.find("TRIGGER;VALUE=DATE-TIME:20250309T233000Z"), std::string::npos) << text;
  EXPECT_NE(text.find("DTSTART:20250310T090000"), std::string::npos) << text;
  EXPECT_NE(text.find("DUE:20250310T090000"), std::string::npos) << text;

  auto listed = call("list_todos_cmd", {{"accountId", account_id}});
  ASSERT_TRUE(listed) << listed.error().value.dump();
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  const auto& row = listed->at(0);
  EXPECT_EQ(row["id"], id);
  EXPECT_EQ(row["alarms"], Json::array({"2025-03-09T23:30:00Z"}));
  EXPECT_TRUE(row["etag"].is_string()) << row.dump();
  std::vector<std::string> keys;
  for (auto it = row.begin(); it != row.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "calendar_id", "account_id", "uid", "etag", "url", "summary",
                                            "description", "due", "start_date", "location", "rrule", "exdate",
                                            "priority", "status", "completed", "alarms", "deleted", "dirty",
                                            "push_status", "created_at", "updated_at"}));
}

TEST_F(TodoCommands, AnEditKeepsTheAlarmsOnNullAndDropsThemOnAnEmptyList) {
  auto request = todo("Report");
  request["alarms"] = {"2025-03-10T08:00:00Z"};
  const auto id = create(request);
  ASSERT_TRUE(pushed(id));
  auto edit = [&](Json alarms, const std::string& summary) {
    Json r{{"todo_id", id}, {"summary", summary}, {"due", "2025-03-10T09:00:00"}, {"priority", 3}, {"alarms", alarms}};
    auto done = call("update_todo_cmd", {{"accountId", account_id}, {"request", r}});
    ASSERT_TRUE(done) << done.error().value.dump();
    EXPECT_EQ(done->dump(), "null");
  };
  edit(nullptr, "Report v2");
  ASSERT_TRUE(eventually([&] { return server_text(id).find("SUMMARY:Report v2") != std::string::npos; }, 15s));
  EXPECT_EQ(todo_text_count(server_text(id), "BEGIN:VALARM"), 1u);
  EXPECT_NE(server_text(id).find("PRIORITY:3"), std::string::npos);
  edit(Json::array(), "Report v3");
  ASSERT_TRUE(eventually([&] { return server_text(id).find("SUMMARY:Report v3") != std::string::npos; }, 15s));
  EXPECT_EQ(todo_text_count(server_text(id), "BEGIN:VALARM"), 0u);
  // Each edit's PUT went after the one before, with its ETag: no refusal was announced.
  EXPECT_FALSE(sync_failed("update", 412));
}

TEST_F(TodoCommands, CompletingARecurringTodoLeavesACompletedCopyAndMovesTheSeriesOn) {
  auto request = todo("Standup notes");
  request["rrule"] = "FREQ=DAILY";
  const auto id = create(request);
  ASSERT_TRUE(pushed(id));
  auto done = call("update_todo_status", {{"todoId", id}, {"completed", true}});
  ASSERT_TRUE(done) << done.error().value.dump();
  EXPECT_EQ(q("SELECT due || ' ' || status FROM todos WHERE id = '" + id + "'"), "2025-03-11T09:00:00 needs-action");
  const auto copy = q("SELECT id FROM todos WHERE id != '" + id + "'");
  ASSERT_FALSE(copy.empty());
  EXPECT_EQ(q("SELECT due || ' ' || status || ' ' || COALESCE(rrule, '-') FROM todos WHERE id = '" + copy + "'"),
            "2025-03-10T09:00:00 completed -");
  EXPECT_NE(q("SELECT uid FROM todos WHERE id = '" + copy + "'"), q("SELECT uid FROM todos WHERE id = '" + id + "'"));
  ASSERT_TRUE(pushed(copy));
  ASSERT_TRUE(eventually([&] { return server_text(id).find("DUE:20250311T090000") != std::string::npos; }, 15s));
  const auto finished = server_text(copy);
  EXPECT_NE(finished.find("STATUS:COMPLETED"), std::string::npos) << finished;
  EXPECT_EQ(finished.find("RRULE"), std::string::npos) << finished;
}

TEST_F(TodoCommands, DeletingOneOccurrenceExcludesItAndDeletingTheWholeRemovesResourceThenRow) {
  auto request = todo("Gym");
  request["rrule"] = "FREQ=DAILY";
  const auto id = create(request);
  ASSERT_TRUE(pushed(id));
  const auto url = resource_url(id);
  auto one = call("delete_todo_cmd", {{"accountId", account_id}, {"todoId", id}, {"deleteMode", "this"}});
  ASSERT_TRUE(one) << one.error().value.dump();
  EXPECT_EQ(q("SELECT due || ' ' || exdate || ' ' || deleted FROM todos WHERE id = '" + id + "'"),
            "2025-03-11T09:00:00 20250310T090000 0");
  ASSERT_TRUE(eventually([&] { return server_text(id).find("EXDATE:20250310T090000") != std::string::npos; }, 15s));

  auto whole = call("delete_todo_cmd", {{"accountId", account_id}, {"todoId", id}});
  ASSERT_TRUE(whole) << whole.error().value.dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM todos WHERE id = '" + id + "'") == "0"; }, 15s));
  EXPECT_EQ(server_text_at(url), "");
}

TEST_F(TodoCommands, ATodoDeletedRightAfterItsCreateNeverComesBack) {
  script->hold_puts = true;
  const auto id = create(todo("Ephemeral"));
  const auto url = resource_url(id);
  ASSERT_TRUE(call("delete_todo_cmd", {{"accountId", account_id}, {"todoId", id}}));
  script->hold_puts = false;
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM todos WHERE id = '" + id + "'") == "0"; }, 15s));
  auto order = script->sent();
  ASSERT_GE(order.size(), 2u);
  EXPECT_TRUE(order.front().starts_with("PUT ")) << ::testing::PrintToString(order);
  EXPECT_TRUE(order.back().starts_with("DELETE ")) << ::testing::PrintToString(order);
  EXPECT_EQ(server_text_at(url), "");
  // A sync pass finds nothing to bring back.
  auto pass = run(brimlet::calendar::sync::sync_all(pool, account_id, std::nullopt, rt::CancellationToken{},
                                                      brimlet::calendar::sync::PushScanMode::Manual));
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos"), "0");
}

TEST_F(TodoCommands, RefusedPushesLetTheServersCopyWinAndARefusedDeleteRevivesTheTodo) {
  const auto id = create(todo("Original"));
  ASSERT_TRUE(pushed(id));
  script->put_status = 412;
  Json edit{{"todo_id", id}, {"summary", "Mine"}, {"due", "2025-03-10T09:00:00"}, {"priority", 0}};
  ASSERT_TRUE(call("update_todo_cmd", {{"accountId", account_id}, {"request", edit}}));
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM todos WHERE id = '" + id + "'") == "failed_conflict"; },
                         15s));
  EXPECT_EQ(q("SELECT dirty FROM todos WHERE id = '" + id + "'"), "0");
  // The calendar is read again at once: the list shows the server's copy, not the dropped edit.
  ASSERT_TRUE(eventually([&] { return q("SELECT group_concat(summary) FROM todos WHERE deleted = 0") == "Original"; }, 15s));
  EXPECT_TRUE(eventually([&] { return sync_failed("update", 412); }, 15s));
  script->put_status = 0;

  script->delete_status = 412;
  ASSERT_TRUE(call("delete_todo_cmd", {{"accountId", account_id}, {"todoId", id}}));
  ASSERT_TRUE(eventually([&] { return sync_failed("delete", 412); }, 15s));
  // Revived and pulled again: the server's title is back.
  ASSERT_TRUE(eventually([&] { return q("SELECT summary FROM todos WHERE uid = (SELECT uid FROM todos LIMIT 1)") ==
                                      "Original"; }, 15s));
  EXPECT_EQ(q("SELECT deleted FROM todos LIMIT 1"), "0");
}

// A server that refuses the write itself (403: a list deleted there, a share that became read-only) holds no other
// copy to give way to: the to-do stays as the user wrote it, listed as not synced, and the page hears of the refusal.
TEST_F(TodoCommands, AWriteTheServerForbidsIsAFailureAndTheTodoShowsUnsent) {
  script->put_status = 403;
  const auto id = create(todo("Forbidden"));
  ASSERT_TRUE(eventually([&] { return sync_failed("create", 403); }, 20s)) << ::testing::PrintToString(seen());
  EXPECT_EQ(q("SELECT summary || ' ' || dirty || ' ' || push_status FROM todos WHERE id = '" + id + "'"),
            "Forbidden 1 failed_refused");
  const auto listed = [&] {
    auto rows = call("list_todos_cmd", {{"accountId", account_id}});
    EXPECT_TRUE(rows) << rows.error().value.dump();
    std::string out;
    if (rows && rows->is_array())
      for (const auto& row : *rows)
        out += row.value("summary", "") + "=" + (row.value("dirty", false) ? "unsent" : "synced");
    return out;
  };
  EXPECT_EQ(listed(), "Forbidden=unsent");

  // A refusal for good: a pass neither counts it as synced nor drops it, and does not send it again, even once the
  // server would take it; the user's next change is what goes out.
  const auto sent = script->sent().size();
  script->put_status = 0;
  auto pass = run(brimlet::calendar::sync::sync_all(pool, account_id, std::nullopt, rt::CancellationToken{},
                                                      brimlet::calendar::sync::PushScanMode::Manual));
  EXPECT_TRUE(pass) << pass.error();
  EXPECT_EQ(listed(), "Forbidden=unsent");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos WHERE deleted = 0"), "1");
  EXPECT_EQ(script->sent().size(), sent) << ::testing::PrintToString(script->sent());
}

TEST_F(TodoCommands, AServerThatCannotBeReachedLeavesTheCreateForTheNextPassWhichSendsItOnce) {
  script->put_status = 503;
  const auto id = create(todo("Offline"));
  ASSERT_TRUE(eventually([&] { return sync_failed("create", 0); }, 20s)) << ::testing::PrintToString(seen());
  EXPECT_EQ(q("SELECT dirty || ' ' || push_status FROM todos WHERE id = '" + id + "'"), "1 failed_transient");
  script->put_status = 0;
  const auto before = script->sent().size();
  auto pass = run(brimlet::calendar::sync::sync_all(pool, account_id, std::nullopt, rt::CancellationToken{},
                                                      brimlet::calendar::sync::PushScanMode::Manual));
  ASSERT_TRUE(pass) << pass.error();
  auto order = script->sent();
  EXPECT_EQ(order.size() - before, 1u) << ::testing::PrintToString(order);
  EXPECT_NE(server_text(id).find("SUMMARY:Offline"), std::string::npos);
}

// The DUE of the server's copy as another client reads it (python3-icalendar): a moment in UTC, a date, or
// "floating <wall time>".
std::string due_read_by_another_client(const std::string& text) {
  test::TempDir dir;
  const auto file = dir.path() / "todo.ics";
  std::ofstream(file, std::ios::binary) << text;
  const std::string script =
      "import sys, datetime, icalendar\n"
      "cal = icalendar.Calendar.from_ical(open(sys.argv[1], 'rb').read())\n"
      "for c in cal.walk('VTODO'):\n"
      "    d = c.decoded('DUE')\n"
      "    if isinstance(d, datetime.datetime) and d.tzinfo is not None:\n"
      "        print(d.astimezone(datetime.timezone.utc).isoformat(), end='')\n"
      "    elif isinstance(d, datetime.datetime):\n"
      "        print('floating ' + d.isoformat(), end='')\n"
      "    else:\n"
      "        print(d.isoformat(), end='')\n";
  std::ofstream(dir.path() / "read.py") << script;
  const std::string command = "/usr/bin/python3 '" + (dir.path() / "read.py").string() + "' '" + file.string() + "' 2>&1";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

TEST_F(TodoCommands, ADueWithAnOffsetOrADateReachesTheServerAsTheMomentOtherClientsRead) {
  struct Case {
    std::string due, read;
  } cases[] = {
      {"2027-01-05T10:00:00+09:00", "2027-01-05T01:00:00+00:00"},
      {"2027-01-04T19:30:00-08:00", "2027-01-05T03:30:00+00:00"},
      {"2027-01-05T10:00:00.250Z", "2027-01-05T10:00:00+00:00"},
      {"2027-01-05", "2027-01-05"},
      {"2027-01-05T10:00:00", "floating 2027-01-05T10:00:00"},
  };
  for (const char* zone : brimlet::testing::kZonesAroundUtc) {
    brimlet::testing::ZoneForScope in_zone(zone);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(zone) + " " + c.due);
      auto request = todo("Due");
      request["due"] = c.due;
      const auto id = create(request);
      ASSERT_TRUE(pushed(id));
      EXPECT_EQ(due_read_by_another_client(server_text(id)), c.read) << server_text(id);
    }
  }
}

// Any 4xx but 408, 425 and 429 refuses those bytes for good: 403 (a read-only share) and 409 (a list removed on
// the server) too.
TEST_F(TodoCommands, APushTheServerRefusesForGoodIsSentOnceAndAgainOnlyAfterTheUserEditsIt) {
  auto puts = [&] {
    std::size_t n = 0;
    for (const auto& line : script->sent()) n += line.starts_with("PUT ") ? 1 : 0;
    return n;
  };
  for (const int status : {400, 403, 409}) {
    SCOPED_TRACE(status);
    const std::size_t before = puts();
    script->put_status = status;
    const std::string summary = "Refused " + std::to_string(status);
    const auto id = create(todo(summary));
    ASSERT_TRUE(eventually([&] { return sync_failed("create", status); }, 20s)) << ::testing::PrintToString(seen());
    EXPECT_EQ(q("SELECT dirty || ' ' || push_status FROM todos WHERE id = '" + id + "'"), "1 failed_refused");
    EXPECT_EQ(puts(), before + 1);
    for (auto mode : {brimlet::calendar::sync::PushScanMode::Manual, brimlet::calendar::sync::PushScanMode::Scheduled}) {
      auto pass = run(brimlet::calendar::sync::sync_all(pool, account_id, std::nullopt, rt::CancellationToken{}, mode));
      ASSERT_TRUE(pass) << pass.error();
    }
    EXPECT_EQ(puts(), before + 1) << ::testing::PrintToString(script->sent());

    // The user's edit is a new version: sent as any other, and taken.
    script->put_status = 0;
    Json edit{{"todo_id", id}, {"summary", summary + " once"}, {"due", "2025-03-10T09:00:00"}, {"priority", 0}};
    ASSERT_TRUE(call("update_todo_cmd", {{"accountId", account_id}, {"request", edit}}));
    ASSERT_TRUE(pushed(id));
    EXPECT_EQ(puts(), before + 2);
    EXPECT_NE(server_text(id).find("SUMMARY:" + summary + " once"), std::string::npos);
  }
}

TEST_F(TodoCommands, AMoveSendsAnUnsentEditToTheOldPlaceFirstThenMovesTheResource) {
  const std::string errands = calendar("errands", "todo");
  const auto id = create(todo("Paint fence"));
  ASSERT_TRUE(pushed(id));
  const std::string uid = q("SELECT uid FROM todos WHERE id = '" + id + "'"), old_url = resource_url(id);
  script->put_status = 503;
  Json edit{{"todo_id", id}, {"summary", "Paint fence white"}, {"due", "2025-03-10T09:00:00"}, {"priority", 0}};
  ASSERT_TRUE(call("update_todo_cmd", {{"accountId", account_id}, {"request", edit}}));
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM todos WHERE id = '" + id + "'") == "failed_transient"; },
                         20s));
  script->put_status = 0;
  const auto before = script->sent().size();

  auto moved = call("move_todo", {{"request", {{"todo_id", id}, {"target_calendar_id", errands}}}});
  ASSERT_TRUE(moved) << moved.error().value.dump();
  EXPECT_EQ(moved->dump(), R"({"partial_ok":false})");
  auto order = script->sent();
  order.erase(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(before));
  EXPECT_EQ(order, (std::vector<std::string>{"PUT " + uid + ".ics", "MOVE " + uid + ".ics"}));
  EXPECT_EQ(q("SELECT calendar_id FROM todos WHERE id = '" + id + "'"), errands);
  const std::string new_url = resource_url(id);
  EXPECT_NE(new_url.find(prefix + "errands/"), std::string::npos) << new_url;
  EXPECT_EQ(server_text_at(old_url), "");
  EXPECT_NE(server_text_at(new_url).find("SUMMARY:Paint fence white"), std::string::npos) << server_text_at(new_url);
  EXPECT_TRUE(saw(todo_changed()));

  // Into a folder of events, or of another account: refused before anything is sent.
  for (const std::string& target : {cal, ro}) {
    auto refused = call("move_todo", {{"request", {{"todo_id", id}, {"target_calendar_id", target}}}});
    EXPECT_FALSE(refused) << target;
  }
  EXPECT_EQ(script->sent().size(), before + 2);
  EXPECT_EQ(q("SELECT calendar_id FROM todos WHERE id = '" + id + "'"), errands);
}

TEST_F(TodoCommands, WhatMayNotBeWrittenIsRefusedBeforeAnythingIsStored) {
  auto refused = [&](const std::string& name, const Json& args) {
    auto answer = call(name, args);
    EXPECT_FALSE(answer) << name;
    if (answer) return Json();
    return Json::parse(answer.error().value.dump());
  };
  auto wrong_type = refused("create_todo", {{"accountId", account_id}, {"request", [&] {
                                                auto r = todo("x");
                                                r["calendar_id"] = cal;
                                                return r;
                                              }()}});
  EXPECT_EQ(wrong_type["code"], "UNSUPPORTED_COMPONENT");
  EXPECT_EQ(wrong_type["detail"], "calendar_id=" + cal + "; required=VTODO; actual=event");
  auto read_only = refused("create_todo", {{"accountId", account_id}, {"request", [&] {
                                              auto r = todo("x");
                                              r["calendar_id"] = ro;
                                              return r;
                                            }()}});
  EXPECT_EQ(read_only["message"], "error.calendar.read_only_write_blocked");
  auto no_folder = refused("create_todo", {{"accountId", account_id}, {"request", [&] {
                                              auto r = todo("x");
                                              r["calendar_id"] = "nope";
                                              return r;
                                            }()}});
  EXPECT_EQ(no_folder["code"], "INTERNAL");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos"), "0");

  const auto id = create(todo("Mine"));
  ASSERT_TRUE(pushed(id));
  const auto other_id = add_other_account();
  ASSERT_FALSE(other_id.empty());
  const auto sent = script->sent().size();
  // Another account's id in the call: its credentials would be sent to this todo's server.
  Json edit{{"todo_id", id}, {"summary", "Theirs"}, {"priority", 0}};
  auto other = refused("update_todo_cmd", {{"accountId", other_id}, {"request", edit}});
  EXPECT_EQ(other["message"], "error.calendar.todo_not_found");
  auto other_delete = refused("delete_todo_cmd", {{"accountId", other_id}, {"todoId", id}});
  EXPECT_EQ(other_delete["message"], "error.calendar.todo_not_found");
  // A to-do no longer stored (a pass took its row away) is not answered as deleted: nothing reached any server.
  auto missing_delete = refused("delete_todo_cmd", {{"accountId", account_id}, {"todoId", "nope"}});
  EXPECT_EQ(missing_delete["message"], "error.calendar.todo_not_found");
  auto missing = refused("update_todo_status", {{"todoId", "nope"}, {"completed", true}});
  EXPECT_EQ(missing["message"], "error.calendar.todo_not_found");
  EXPECT_EQ(missing["detail"], "nope");
  EXPECT_EQ(q("SELECT summary || ' ' || deleted FROM todos WHERE id = '" + id + "'"), "Mine 0");
  EXPECT_EQ(script->sent().size(), sent);
}

// A priority change rewrites the todo's text around the new value, keeps its reminders and its status as the row
// has it, leaves the row dirty with its old ETag set aside, and its PUT goes out under that ETag. The todos are the
// server's own, one of them cancelled and one in process, brought in by a sync as another client left them.
TEST_F(TodoCommands, APriorityChangeKeepsTheStatusAndRemindersAndReachesTheServer) {
  const std::string collection = *base + prefix + "tasks/";
  auto put_todo = [&](const std::string& uid, const std::string& status) {
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
                             "\r\nDTSTAMP:20250101T000000Z\r\nSUMMARY:" + uid + "\r\nDUE:20250310T090000\r\nPRIORITY:1\r\n"
                             "STATUS:" + status + "\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\n"
                             "TRIGGER:-PT15M\r\nEND:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
    auto put = run(web().put_create(collection + uid + ".ics", text, kEventsIcs));
    ASSERT_TRUE(put) << put.error();
  };
  put_todo("cancelled-one", "CANCELLED");
  put_todo("busy-one", "IN-PROCESS");
  auto synced = call("sync_calendars", {{"accountId", account_id}});
  ASSERT_TRUE(synced) << synced.error().value.dump();
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM todos") == "2"; }, 15s));
  const struct {
    const char* uid;
    const char* status;
  } cases[] = {{"cancelled-one", "CANCELLED"}, {"busy-one", "IN-PROCESS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uid);
    const auto id = q(std::string("SELECT id FROM todos WHERE uid = '") + c.uid + "'");
    const auto etag = q("SELECT etag FROM todos WHERE id = '" + id + "'");
    ASSERT_FALSE(etag.empty());
    script->hold_puts = true;
    auto changed = call("update_todo_priority", {{"todoId", id}, {"priority", 7}});
    ASSERT_TRUE(changed) << changed.error().value.dump();
    EXPECT_TRUE(changed->is_null());
    EXPECT_EQ(q("SELECT priority || ' ' || dirty || ' ' || COALESCE(etag, '-') || ' ' || last_known_etag FROM todos "
                "WHERE id = '" + id + "'"),
              "7 1 - " + etag);
    EXPECT_TRUE(saw(todo_changed()));
    script->hold_puts = false;
    ASSERT_TRUE(pushed(id));
    const auto text = server_text(id);
    EXPECT_NE(text.find("PRIORITY:7"), std::string::npos) << text;
    EXPECT_EQ(todo_text_count(text, "PRIORITY:"), 1u) << text;
    EXPECT_NE(text.find(std::string("STATUS:") + c.status), std::string::npos) << text;
    EXPECT_EQ(todo_text_count(text, "BEGIN:VALARM"), 1u) << text;
    EXPECT_EQ(script->preconditions().back(), "If-Match " + etag);
  }
  auto missing = call("update_todo_priority", {{"todoId", "nope"}, {"priority", 1}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().value["message"], "error.calendar.todo_not_found");
  EXPECT_EQ(missing.error().value["detail"], "nope");
}

// The server holds the folders and a list named as the default one; a sync makes the account's only folder of
// events and that list its defaults, and the user subscribes to a feed whose name sorts before every other.
TEST_F(TodoCommands, TheFolderListIsOrderedAndTheSyncSwitchKeepsRowAndPullTogether) {
  mkcalendar("default_tasks", R"(<c:comp name="VTODO"/>)");
  auto synced = call("sync_calendars", {{"accountId", account_id}});
  ASSERT_TRUE(synced) << synced.error().value.dump();

  brimlet::testing::FakeZeph fake;
  const std::string feed_port = fake.plain_origin().substr(fake.plain_origin().rfind(':') + 1);
  fake.script("/team/feed.ics", {{.status = 200, .headers = {{"Content-Type", "text/calendar; charset=utf-8"}},
                                  .body = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\nUID:standup\r\n"
                                          "DTSTART:20250310T003000Z\r\nSUMMARY:Standup\r\nEND:VEVENT\r\n"
                                          "END:VCALENDAR\r\n"}});
  start_feeds();
  auto subscribed = call("subscribe_ics", {{"input", {{"url", "http://feeds.test:" + feed_port + "/team/feed.ics"},
                                                      {"display_name", "Aaa feed"}, {"color", "#336699"},
                                                      {"refresh_interval", "no"}}}});
  ASSERT_TRUE(subscribed) << subscribed.error().value.dump();
  const std::string feed_id = subscribed->value("id", std::string());
  ASSERT_FALSE(feed_id.empty()) << subscribed->dump();

  auto listed = call("list_calendars", {{"accountId", account_id}});
  ASSERT_TRUE(listed) << listed.error().value.dump();
  std::vector<std::string> order, names;
  std::string default_list;
  for (const auto& c : *listed) {
    order.push_back(c["id"]);
    names.push_back(c["name"]);
    if (c["name"] == "default_tasks") default_list = c["id"];
  }
  ASSERT_FALSE(default_list.empty()) << listed->dump();
  // The defaults first whatever their names, then by name, the feed last.
  EXPECT_EQ(order, (std::vector<std::string>{default_list, cal, ro, tasks, feed_id})) << listed->dump();
  EXPECT_EQ(names, (std::vector<std::string>{"default_tasks", "work", "shared", "tasks", "Aaa feed"}));
  EXPECT_EQ(listed->at(0).size(), 19u);

  auto feed = call("set_calendar_sync", {{"calendarId", feed_id}, {"sync", false}});
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().value["message"], "error.calendar.subscription_sync_toggle_not_supported");

  ASSERT_TRUE(call("set_calendar_sync", {{"calendarId", tasks}, {"sync", false}}));
  EXPECT_EQ(q("SELECT is_sync FROM calendars WHERE id = '" + tasks + "'"), "0");
  ASSERT_TRUE(call("set_calendar_sync", {{"calendarId", tasks}, {"sync", true}}));
  EXPECT_EQ(q("SELECT is_sync || COALESCE(ctag, '-') FROM calendars WHERE id = '" + tasks + "'"), "1-");
  ASSERT_TRUE(eventually([&] {
    return saw("calendar:auto_sync_completed {\"account_id\":\"" + account_id +
               "\",\"ok\":true,\"trigger\":\"calendar/set_calendar_sync\"}");
  }, 15s)) << ::testing::PrintToString(seen());

  ASSERT_TRUE(call("set_calendar_visible", {{"calendarId", tasks}, {"visible", false}}));
  EXPECT_EQ(q("SELECT is_visible FROM calendars WHERE id = '" + tasks + "'"), "0");
  ASSERT_TRUE(call("set_calendar_visible", {{"calendarId", "nope"}, {"visible", false}}));
  EXPECT_TRUE(saw("db:calendar_changed {\"account_id\":null}"));
}

// A pull that takes another client's copy of a todo between the edit's reads of the row and its save (a fixed
// schedule): the edit goes out on their copy, under its ETag, with their alarm, class and categories kept. Built on
// the older copy it was sent under our old ETag and refused 412, a conflict told for an edit that merges.
TEST_F(TodoCommands, AnEditGoesOutOnTheCopyAPullTookWhileItReadTheRow) {
  const auto id = create(todo("Report"));
  ASSERT_TRUE(pushed(id));
  const std::string url = resource_url(id);
  take_an_earlier_edit_of_theirs(tasks, url, "END:VTODO");
  if (HasFatalFailure()) return;
  std::string theirs = server_text(id);
  ASSERT_NE(theirs.find("END:VTODO"), std::string::npos) << theirs;
  theirs.insert(theirs.find("END:VTODO"), "CLASS:PRIVATE\r\nCATEGORIES:Quarterly\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                                          "DESCRIPTION:Theirs\r\nTRIGGER;VALUE=DATE-TIME:20250310T070000Z\r\nEND:VALARM\r\n");
  const std::string their_etag = write_as_another_client(url, theirs);
  ASSERT_FALSE(their_etag.empty());

  const Json edit{{"todo_id", id}, {"summary", "Report v2"}, {"due", "2025-03-10T09:00:00"}, {"priority", 0},
                  {"alarms", nullptr}};
  expect_edit_sent_under(their_etag, tasks, "todos", id, "update_todo_cmd", {{"accountId", account_id}, {"request", edit}});
  if (HasFatalFailure()) return;
  const std::string text = server_text(id);
  for (const char* kept : {"SUMMARY:Report v2", "CLASS:PRIVATE", "CATEGORIES:Quarterly", "BEGIN:VALARM"})
    EXPECT_NE(text.find(kept), std::string::npos) << kept << " in\n" << text;
}

}  // namespace
}  // namespace brimlet::commands
