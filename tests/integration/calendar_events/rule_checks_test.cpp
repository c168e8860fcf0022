// The recurrence rule of the four commands that carry one (create_event, update_event, create_todo,
// update_todo_cmd) against a real server (the peers' Radicale): a rule outside RFC 5545's grammar (with RFC 7529's
// parts) is refused on each before anything is stored or sent, the grammar's forms are written as given, also when
// an edit hands the stored rule back, and a rule another client wrote in a form of its own is taken as stored.
#include "event_commands_fixture.h"

namespace brimlet::commands {
namespace {

struct Command {
  const char* name;
  bool todo;    // writes a todo, else an event
  bool update;  // edits the item the fixture made, else makes one
};
constexpr Command kCommands[] = {
    {"create_event", false, false}, {"update_event", false, true}, {"create_todo", true, false},
    {"update_todo_cmd", true, true}};

class RuleChecks : public EventCommands {
 protected:
  void SetUp() override {
    EventCommands::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    register_calendar(registry);
    auto event = write(kCommands[0], "FREQ=DAILY;COUNT=5", "Standup");
    auto todo = write(kCommands[2], "FREQ=WEEKLY;COUNT=3", "Report");
    ASSERT_TRUE(event && todo);
    event_id = event->get<std::string>();
    todo_id = todo->get<std::string>();
    ASSERT_TRUE(pushed_item(false, event_id));
    ASSERT_TRUE(pushed_item(true, todo_id));
  }

  // The command's request with `rule` as its rrule, on the fixture's item when it edits one.
  Outcome write(const Command& command, const std::string& rule, const std::string& summary) {
    Json request = command.todo ? Json{{"calendar_id", tasks}, {"summary", summary}, {"due", "2025-03-10T09:00:00"},
                                       {"priority", 0}}
                                : timed(summary);
    request["rrule"] = rule;
    if (command.update) {
      request.erase("calendar_id");
      request[command.todo ? "todo_id" : "event_id"] = command.todo ? todo_id : event_id;
    }
    return call(command.name, {{"accountId", account_id}, {"request", request}});
  }
  // The id of the item the command wrote.
  std::string written_id(const Command& command, const Outcome& answer) const {
    if (command.update) return command.todo ? todo_id : event_id;
    return answer && answer->is_string() ? answer->get<std::string>() : "";
  }
  static std::string table(bool todo) { return todo ? "todos" : "events"; }
  std::string column(bool todo, const std::string& id, const std::string& expression) {
    return q("SELECT " + expression + " FROM " + table(todo) + " WHERE id = '" + id + "'");
  }
  bool pushed_item(bool todo, const std::string& id) {
    return eventually([&] { return column(todo, id, "push_status") == "ok"; }, 15s);
  }
  std::string server_copy(bool todo, const std::string& id) {
    const auto url = column(todo, id, "url");
    return server_text_at(url.starts_with("/") ? *base + url : url);
  }
  // What the page lists: March's events and every todo.
  std::string listed() {
    const Json range{{"account_id", account_id}, {"start", "2025-03-01T00:00:00.000Z"},
                     {"end", "2025-04-01T00:00:00.000Z"}};
    auto events = call("list_events", {{"request", range}});
    auto todos = call("list_todos_cmd", {{"accountId", account_id}});
    EXPECT_TRUE(events && todos);
    return (events ? events->dump() : "") + "\n" + (todos ? todos->dump() : "");
  }

  std::string event_id, todo_id;  // a recurring event and todo the user made, both on the server
};

void expect_invalid_rule(const Outcome& answer) {
  ASSERT_FALSE(answer) << answer->dump();
  EXPECT_EQ(answer.error().value["code"], "VALIDATION") << answer.error().value.dump();
  EXPECT_EQ(answer.error().value["message"], "error.calendar.invalid_rrule") << answer.error().value.dump();
  EXPECT_EQ(answer.error().value["detail"], "rrule") << answer.error().value.dump();
}

// Rules libical reads (its leading digits, up to a line break, a day no month has) that a server refuses.
TEST_F(RuleChecks, ARuleOutsideTheGrammarIsRefusedOnEachCommandWithNothingStoredOrSent) {
  const std::string before = listed();
  const auto writes = script->written().size();
  const std::string event_copy = server_copy(false, event_id), todo_copy = server_copy(true, todo_id);
  for (const char* rule : {"FREQ=DAILY;COUNT=2abc", "FREQ=DAILY;INTERVAL=2x",
                           "FREQ=DAILY;COUNT=2\r\nATTENDEE:mailto:mallory@example.com", "FREQ=DAILY;UNTIL=20250230",
                           "FREQ=DAILY;;COUNT=2"}) {
    for (const auto& command : kCommands) {
      SCOPED_TRACE(std::string(command.name) + " '" + rule + "'");
      expect_invalid_rule(write(command, rule, "Changed"));
    }
  }
  EXPECT_EQ(listed(), before);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events") + " " + q("SELECT COUNT(*) FROM todos"), "1 1");
  EXPECT_EQ(column(false, event_id, "rrule || ' ' || dirty"), "FREQ=DAILY;COUNT=5 0");
  EXPECT_EQ(column(true, todo_id, "rrule || ' ' || dirty"), "FREQ=WEEKLY;COUNT=3 0");
  EXPECT_EQ(script->written().size(), writes) << ::testing::PrintToString(script->written());
  EXPECT_EQ(server_copy(false, event_id), event_copy);
  EXPECT_EQ(server_copy(true, todo_id), todo_copy);
}

// Each form is written as given by every command; an edit that hands the stored rule back is taken too. The peers'
// server reads rules with a library that knows no RSCALE and refuses that PUT, so that row stops at the store.
TEST_F(RuleChecks, TheGrammarsFormsAreTakenOnEachCommandAlsoWhenHandedBack) {
  const struct {
    const char* rule;
    bool server_reads;
  } forms[] = {
      {"FREQ=DAILY;COUNT=3", true},
      {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE", true},
      {"FREQ=DAILY;UNTIL=20250320T090000", true},
      {"FREQ=DAILY;UNTIL=20250320T090000Z", true},
      {"FREQ=MONTHLY;BYDAY=2TU,-1FR;COUNT=4", true},
      {"FREQ=WEEKLY;WKST=SU;BYDAY=MO,SU;COUNT=4", true},
      {"freq=weekly;byday=mo;count=2", true},
      {"RSCALE=GREGORIAN;FREQ=YEARLY;COUNT=2", false},
  };
  int n = 0;
  for (const auto& form : forms) {
    for (const auto& command : kCommands) {
      SCOPED_TRACE(std::string(command.name) + " '" + form.rule + "'");
      const std::string summary = "Form " + std::to_string(++n);
      auto taken = write(command, form.rule, summary);
      ASSERT_TRUE(taken) << taken.error().value.dump();
      const std::string id = written_id(command, taken);
      EXPECT_EQ(column(command.todo, id, "summary || ' ' || rrule"), summary + " " + form.rule);
      if (form.server_reads) {
        ASSERT_TRUE(pushed_item(command.todo, id));
        const auto copy = server_copy(command.todo, id);
        EXPECT_NE(copy.find("\r\nRRULE:" + std::string(form.rule) + "\r\n"), std::string::npos) << copy;
      }
      if (!command.update) continue;
      auto handed_back = write(command, form.rule, summary + " again");
      ASSERT_TRUE(handed_back) << handed_back.error().value.dump();
      EXPECT_EQ(column(command.todo, id, "summary || ' ' || rrule"), summary + " again " + form.rule);
      if (form.server_reads) {
        ASSERT_TRUE(pushed_item(command.todo, id));
        EXPECT_NE(server_copy(command.todo, id).find("SUMMARY:" + summary + " again\r\n"), std::string::npos);
      }
    }
  }
}

// Another client wrote a rule in a form the grammar refuses (a signed count), which the server took: an edit that
// hands it back unchanged keeps it and reaches the server; any other rule in that form is still refused.
TEST_F(RuleChecks, AnotherClientsRuleHandedBackUnchangedIsTakenAsStored) {
  const std::string theirs = "FREQ=DAILY;COUNT=+4";
  const struct {
    bool todo;
    const char* collection;
    const char* component;
    const char* start;
  } items[] = {{false, "work/", "VEVENT", "DTSTART:20250310T090000\r\nDTEND:20250310T100000"},
               {true, "tasks/", "VTODO", "DTSTART:20250310T090000\r\nDUE:20250310T090000"}};
  for (const auto& item : items) {
    const std::string uid = std::string("theirs-") + item.component;
    const std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//EN\r\nBEGIN:" +
                             std::string(item.component) + "\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\n" +
                             item.start + "\r\nSUMMARY:Theirs\r\nRRULE:" + theirs + "\r\nEND:" + item.component +
                             "\r\nEND:VCALENDAR\r\n";
    auto put = run(web().put_create(*base + prefix + item.collection + uid + ".ics", text, kEventsIcs));
    ASSERT_TRUE(put) << put.error();
  }
  auto synced = call("sync_calendars", {{"accountId", account_id}});
  ASSERT_TRUE(synced) << synced.error().value.dump();
  for (const auto& item : items) {
    SCOPED_TRACE(item.component);
    const std::string uid = std::string("theirs-") + item.component;
    ASSERT_TRUE(eventually(
        [&] { return q("SELECT COUNT(*) FROM " + table(item.todo) + " WHERE uid = '" + uid + "'") == "1"; }, 15s));
    const std::string id = q("SELECT id FROM " + table(item.todo) + " WHERE uid = '" + uid + "'");
    EXPECT_EQ(column(item.todo, id, "rrule"), theirs);
    (item.todo ? todo_id : event_id) = id;
    const Command& update = kCommands[item.todo ? 3 : 1];

    const auto writes = script->written().size();
    expect_invalid_rule(write(update, "FREQ=DAILY;COUNT=+5", "Mine"));
    EXPECT_EQ(script->written().size(), writes);
    EXPECT_EQ(column(item.todo, id, "summary || ' ' || rrule"), "Theirs " + theirs);

    auto kept = write(update, theirs, "Mine");
    ASSERT_TRUE(kept) << kept.error().value.dump();
    EXPECT_EQ(column(item.todo, id, "summary || ' ' || rrule"), "Mine " + theirs);
    ASSERT_TRUE(pushed_item(item.todo, id));
    const auto copy = server_copy(item.todo, id);
    EXPECT_NE(copy.find("\r\nRRULE:" + theirs + "\r\n"), std::string::npos) << copy;
    EXPECT_NE(copy.find("\r\nSUMMARY:Mine\r\n"), std::string::npos) << copy;
  }
}

}  // namespace
}  // namespace brimlet::commands
