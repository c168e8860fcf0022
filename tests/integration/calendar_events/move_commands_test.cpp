// Moving events between two Radicale calendars of one account through the command registry: a series with three
// exceptions is one resource and moves with one MOVE, its four rows following; an event the server never had is
// PUT at the target; a taken name at the target refuses the move and keeps the rows; a second move queued behind a
// first one is refused; and an edit queued while the MOVE is on the wire never writes the old URL, nor does an
// occurrence of a series deleted meanwhile.
#include <future>

#include "event_commands_fixture.h"

namespace brimlet::commands {
namespace {

class MoveCommands : public EventCommands {
 protected:
  void SetUp() override {
    EventCommands::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cal2 = calendar("home", "event");
  }

  // To the "home" calendar unless another is named.
  Outcome move(const std::string& event_id, const std::string& target = "") {
    return call("move_event",
                {{"request", {{"event_id", event_id}, {"target_calendar_id", target.empty() ? cal2 : target}}}});
  }
  // A pushed event; with `exceptions`, a daily series whose server copy gained that many moved occurrences, pulled
  // back as rows.
  std::string pushed_event(const std::string& summary, int exceptions = 0) {
    auto request = timed(summary);
    if (exceptions > 0) request["rrule"] = "FREQ=DAILY;COUNT=6";
    const auto id = create(request);
    EXPECT_TRUE(pushed(id));
    if (exceptions == 0) return id;
    const std::string url = resource_url(id), uid = q("SELECT uid FROM events WHERE id = '" + id + "'");
    auto text = server_text(id);
    std::string extra;
    for (int i = 0; i < exceptions; ++i) {
      const std::string day = std::to_string(11 + i);
      extra += "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:202503" + day +
               "T090000\r\nDTSTART:202503" + day + "T140000\r\nDTEND:202503" + day + "T150000\r\nSUMMARY:Moved " + day +
               "\r\nEND:VEVENT\r\n";
    }
    text.insert(text.rfind("END:VCALENDAR"), extra);
    auto etag = run(web().head_etag(url));
    EXPECT_TRUE(etag && *etag);
    EXPECT_TRUE(run(web().put_update(url, text, kEventsIcs, **etag)));
    auto pulled = run(brimlet::calendar::sync::sync_single_calendar(pool, cal));
    EXPECT_TRUE(pulled) << pulled.error();
    return id;
  }
  std::string rows_of(const std::string& uid) {
    return q("SELECT group_concat(calendar_id || ':' || COALESCE(recurrence_id, 'master'), ',') FROM (SELECT * FROM "
             "events WHERE uid = '" + uid + "' ORDER BY recurrence_id)");
  }
  std::string text_at(const std::string& url) {
    auto got = run(web().get_with_etag(url));
    if (!got || got->status != 200) return "";
    return got->body;
  }
  std::string cal2;  // the program's id of the "home" calendar
  // A move whose MOVE is held on the wire until hold_moves is cleared.
  std::future<Outcome> start_held_move(const std::string& event_id) {
    script->hold_moves = true;
    auto first = std::async(std::launch::async, [this, event_id] { return move(event_id); });
    EXPECT_TRUE(eventually([&] { return script->moves_held.load() == 1; }, 10s));
    return first;
  }
  void edit_title(const std::string& event_id, const std::string& summary) {
    auto edit = timed(summary);
    edit.erase("calendar_id");
    edit["event_id"] = event_id;
    auto edited = call("update_event", {{"accountId", account_id}, {"request", edit}});
    EXPECT_TRUE(edited) << edited.error().value.dump();
  }
  // What was written from the first MOVE on, once a push queued behind it has had its turn. Nothing can be waited
  // for here (the check is that no PUT comes), so the turn is given a bounded time.
  std::vector<std::string> writes_from_the_move() {
    std::this_thread::sleep_for(300ms);
    auto writes = script->written();
    const auto at = std::find_if(writes.begin(), writes.end(), [](const auto& w) { return w.starts_with("MOVE "); });
    EXPECT_NE(at, writes.end());
    return {at, writes.end()};
  }
  std::size_t moves_sent() {
    std::size_t n = 0;
    for (const auto& line : script->written()) n += line.starts_with("MOVE ") ? 1 : 0;
    return n;
  }
};

TEST_F(MoveCommands, ASeriesWithThreeExceptionsMovesWithOneMoveAndItsFourRows) {
  const auto id = pushed_event("Standup", 3);
  const std::string uid = q("SELECT uid FROM events WHERE id = '" + id + "'");
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "' AND calendar_id = '" + cal + "'"), "4");
  const std::string old_url = resource_url(id);

  auto moved = move(id);
  ASSERT_TRUE(moved) << moved.error().value.dump();
  EXPECT_EQ(moved->dump(), R"({"partial_ok":false})");
  EXPECT_EQ(moves_sent(), 1u) << ::testing::PrintToString(script->written());
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "' AND calendar_id = '" + cal2 + "'"), "4");
  EXPECT_EQ(q("SELECT COUNT(DISTINCT url) FROM events WHERE uid = '" + uid + "'"), "1");
  const std::string new_url = resource_url(id);
  EXPECT_NE(new_url, old_url);
  EXPECT_NE(new_url.find(prefix + "home/"), std::string::npos) << new_url;
  EXPECT_EQ(text_at(old_url), "");
  EXPECT_EQ(count_of(text_at(new_url), "RECURRENCE-ID"), 3u);
  EXPECT_TRUE(saw(calendar_changed()));

  // The same calendar again: nothing is sent.
  auto again = move(id);
  ASSERT_TRUE(again) << again.error().value.dump();
  EXPECT_EQ(moves_sent(), 1u);
}

TEST_F(MoveCommands, AnEventTheServerNeverHadIsPutAtTheTarget) {
  test::exec(pool, "INSERT INTO events (id, calendar_id, account_id, uid, summary, dtstart, dtend, status, dirty, "
                   "created_at, updated_at) VALUES ('local', '" + cal + "', '" + account_id + "', 'local-uid', "
                   "'Offline', '2025-03-12T09:00:00', '2025-03-12T10:00:00', 'CONFIRMED', 1, 't', 't')");
  auto moved = move("local");
  ASSERT_TRUE(moved) << moved.error().value.dump();
  EXPECT_EQ(moves_sent(), 0u);
  const auto writes = script->written();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0], "PUT " + prefix + "home/local-uid.ics");
  EXPECT_EQ(q("SELECT calendar_id FROM events WHERE id = 'local'"), cal2);
  EXPECT_NE(text_at(resource_url("local")).find("SUMMARY:Offline"), std::string::npos);
}

TEST_F(MoveCommands, ATakenNameAtTheTargetRefusesTheMoveAndTheRowsStay) {
  const auto id = pushed_event("Review", 1);
  const std::string uid = q("SELECT uid FROM events WHERE id = '" + id + "'");
  const std::string before = rows_of(uid), url = resource_url(id);
  // Another client already wrote a resource of that name into the target collection, with an edit of its own (the
  // very same text there would be the item itself, where the move ends).
  const std::string taken = *base + prefix + "home/" + uid + ".ics";
  std::string theirs = text_at(url);
  const auto summary = theirs.find("SUMMARY:Review");
  ASSERT_NE(summary, std::string::npos);
  theirs.replace(summary, 14, "SUMMARY:Review at noon");
  ASSERT_TRUE(run(web().put_create(taken, theirs, kEventsIcs)));

  auto refused = move(id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value["code"], "NETWORK");
  EXPECT_TRUE(refused.error().value["message"].get<std::string>().starts_with("error.network.request_failed: MOVE 412"))
      << refused.error().value.dump();
  EXPECT_EQ(rows_of(uid), before);
  EXPECT_EQ(resource_url(id), url);
  EXPECT_NE(text_at(url), "");

  // The refusal left no outcome behind: the next move, once the name is free, goes through.
  ASSERT_TRUE(run(web().delete_force(taken)));
  auto moved = move(id);
  ASSERT_TRUE(moved) << moved.error().value.dump();
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "' AND calendar_id = '" + cal2 + "'"), "2");
}

TEST_F(MoveCommands, ASecondMoveQueuedBehindTheFirstIsRefusedAndAnEditQueuedMeanwhileNeverWritesTheOldUrl) {
  const auto id = pushed_event("Planning");
  const std::string old_path = path_of_url(resource_url(id));
  auto first = start_held_move(id);
  // Queued behind the MOVE on the wire: an edit's push and a second move of the same event.
  edit_title(id, "Planning v2");
  auto second = std::async(std::launch::async, [&] { return move(id); });
  std::this_thread::sleep_for(200ms);  // both are waiting for their turn, behind the held MOVE
  script->hold_moves = false;

  auto moved = first.get();
  ASSERT_TRUE(moved) << moved.error().value.dump();
  auto refused = second.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value["message"], "error.network.timeout") << refused.error().value.dump();
  EXPECT_EQ(moves_sent(), 1u);

  // The edit's push found the resource moved: nothing was written to the old URL after the MOVE; the edit stays
  // dirty in the target calendar and the next pass sends it to the new place.
  for (const auto& w : writes_from_the_move()) EXPECT_NE(w, "PUT " + old_path);
  EXPECT_EQ(q("SELECT calendar_id FROM events WHERE id = '" + id + "'"), cal2);
  EXPECT_EQ(q("SELECT summary || '|' || dirty FROM events WHERE id = '" + id + "'"), "Planning v2|1");
  auto pass = run(brimlet::calendar::sync::sync_all(pool, account_id, std::nullopt, rt::CancellationToken{},
                                                      brimlet::calendar::sync::PushScanMode::Manual));
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_TRUE(eventually([&] { return server_text(id).find("SUMMARY:Planning v2") != std::string::npos; }, 15s))
      << server_text(id);
  EXPECT_EQ(text_at(*base + old_path), "");
}

// The series push behind a move learns that the resource moved: no PUT of the whole series to the old URL; the
// deleted occurrence stays on the moved rows and the next pass sends the series to its new place, under the ETag
// the resource has there (here a new one, as a server that tags by location gives).
TEST_F(MoveCommands, AnOccurrenceDeletedWhileItsSeriesMovesNeverWritesTheOldUrl) {
  auto request = timed("Standup");
  request["rrule"] = "FREQ=DAILY;COUNT=6";
  const auto id = create(request);
  ASSERT_TRUE(pushed(id));
  auto edited = call("update_event_exception_cmd",
                     {{"accountId", account_id},
                      {"request", {{"event_id", id}, {"recurrence_id", "2025-03-11T09:00:00"}, {"summary", "Moved 11"},
                                   {"dtstart", "2025-03-11T14:00:00"}, {"dtend", "2025-03-11T15:00:00"}, {"all_day", false}}}});
  ASSERT_TRUE(edited) << edited.error().value.dump();
  ASSERT_TRUE(eventually([&] { return count_of(server_text(id), "RECURRENCE-ID") == 1; }, 15s));
  ASSERT_TRUE(pushed(id));
  const std::string old_path = path_of_url(resource_url(id));
  script->retag_on_move = true;
  auto first = start_held_move(id);
  auto deleted = call("delete_event_occurrence_cmd",
                      {{"accountId", account_id},
                       {"request", {{"event_id", id}, {"recurrence_id", "2025-03-13T09:00:00"}}}});
  ASSERT_TRUE(deleted) << deleted.error().value.dump();
  script->hold_moves = false;
  auto moved = first.get();
  ASSERT_TRUE(moved) << moved.error().value.dump();

  for (const auto& w : writes_from_the_move()) EXPECT_NE(w, "PUT " + old_path);
  EXPECT_EQ(text_at(*base + old_path), "");
  EXPECT_EQ(q("SELECT calendar_id || '|' || exdate || '|' || dirty FROM events WHERE id = '" + id + "'"),
            cal2 + "|20250313T090000|1");
  auto pass = run(brimlet::calendar::sync::sync_all(pool, account_id, std::nullopt, rt::CancellationToken{},
                                                      brimlet::calendar::sync::PushScanMode::Manual));
  ASSERT_TRUE(pass) << pass.error();
  EXPECT_TRUE(eventually([&] { return server_text(id).find("EXDATE:20250313T090000") != std::string::npos; }, 15s))
      << server_text(id);
  EXPECT_EQ(count_of(server_text(id), "RECURRENCE-ID"), 1u);
}

TEST_F(MoveCommands, AMoveWhoseLocalCommitFailsAnswersDatabaseAndTheQueuedEditNeverWritesTheOldUrl) {
  const auto id = pushed_event("Retro");
  const std::string old_path = path_of_url(resource_url(id));
  // A change of calendar now leaves a deferred reference to nothing: the statements pass, the commit fails.
  test::exec(pool, "CREATE TABLE move_guard (calendar_id TEXT REFERENCES calendars(id) DEFERRABLE INITIALLY DEFERRED)");
  test::exec(pool, "CREATE TRIGGER move_guard_on AFTER UPDATE OF calendar_id ON events BEGIN "
                   "INSERT INTO move_guard VALUES ('no-such-calendar'); END");
  auto first = start_held_move(id);
  edit_title(id, "Retro v2");
  script->hold_moves = false;

  auto failed = first.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().value["code"], "DATABASE") << failed.error().value.dump();
  EXPECT_EQ(failed.error().value["message"], "error.database.query_failed");
  EXPECT_EQ(q("SELECT calendar_id || '|' || summary FROM events WHERE id = '" + id + "'"), cal + "|Retro v2");
  // The server holds the event at the target only; the queued edit's push learnt that and wrote nothing there.
  for (const auto& w : writes_from_the_move()) EXPECT_NE(w, "PUT " + old_path);
  EXPECT_EQ(text_at(*base + old_path), "");
}

}  // namespace
}  // namespace brimlet::commands
