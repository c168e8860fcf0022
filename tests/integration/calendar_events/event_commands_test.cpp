// The event commands through the command registry against a real server (the peers' Radicale over HTTPS), with a
// scripted connection in front of it that can hold PUTs, refuse a method with a status and records the order of
// the requests: a create answers before its PUT, an update keeps or drops a series' exceptions, a refusal lets the
// server's copy win, a delete queued behind a create removes what the create wrote, and what cannot be written is
// refused before anything is stored.
#include "event_commands_fixture.h"

namespace brimlet::commands {
namespace {

// Reads raw bytes, so CRLF pairs and NUL bytes compare as they lie on disk. A path that cannot be
// opened yields an empty string, not an error.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(EventCommands, ACreateAnswersBeforeItsPutThenUpdatesAndADeleteReachTheServer) {
  // Set before the create, so the PUT cannot slip out before the checks on what the user sees
  // meanwhile.
  script->hold_puts = true;
  const auto id = create(timed("Planning"));
  ASSERT_FALSE(id.empty());
  // Answered and announced while the PUT is still held back.
  EXPECT_TRUE(saw(calendar_changed())) << ::testing::PrintToString(seen());
  // A held PUT does not count as sent: the list stays empty until the hold is lifted.
  EXPECT_TRUE(script->sent().empty());
  // In SQLite one NULL operand turns a whole || chain into NULL, hence the COALESCE around the
  // nullable columns. The expected text reads as dirty = 1, push_status = pending and no
  // alarms_json. On this account the alarms are checked in the resource's VALARM blocks further
  // down, while the Gmail test finds them in the column.
  EXPECT_EQ(q("SELECT dirty || ' ' || COALESCE(push_status, '-') || ' ' || COALESCE(alarms_json, '-') FROM events "
              "WHERE id = '" + id + "'"),
            "1 pending -");
  // The occurrences are expanded locally by the create itself; they do not wait for the server.
  EXPECT_NE(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + id + "'"), "0");
  script->hold_puts = false;
  ASSERT_TRUE(pushed(id));
  auto text = server_text(id);
  EXPECT_NE(text.find("SEQUENCE:0"), std::string::npos) << text;
  EXPECT_EQ(count_of(text, "BEGIN:VALARM"), 2u) << text;
  EXPECT_NE(text.find("SUMMARY:Planning"), std::string::npos) << text;
  // A stored ETag shows that the answer to the PUT was recorded; the update that follows needs it
  // to be accepted as an edit of that version.
  EXPECT_NE(q("SELECT COALESCE(etag, '') FROM events WHERE id = '" + id + "'"), "");

  auto edit = timed("Planning (room 2)");
  // An update names its event by event_id, so the create's request is reused with that key in
  // place of calendar_id.
  edit.erase("calendar_id");
  edit["event_id"] = id;
  auto updated = call("update_event", {{"accountId", account_id}, {"request", edit}});
  ASSERT_TRUE(updated) << updated.error().value.dump();
  EXPECT_EQ(updated->dump(), "null");
  // The command has answered before its PUT is done, so the server is polled. The full new title
  // is searched for, since "SUMMARY:Planning" alone would match the old text too.
  ASSERT_TRUE(eventually([&] { return server_text(id).find("SUMMARY:Planning (room 2)") != std::string::npos; }, 15s));

  auto got = call("get_event", {{"eventId", id}});
  ASSERT_TRUE(got) << got.error().value.dump();
  EXPECT_EQ((*got)["summary"], "Planning (room 2)");
  // A changed title leaves the sequence at 0, the value the create wrote.
  EXPECT_EQ((*got)["sequence"], 0);

  auto deleted = call("delete_event_cmd", {{"accountId", account_id}, {"eventId", id}});
  ASSERT_TRUE(deleted) << deleted.error().value.dump();
  // The row goes away some time after the command has answered, so its count is polled and not
  // read once.
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE id = '" + id + "'") == "0"; }, 15s));
  auto gone = run(web().get_with_etag(*base + prefix + "work/"));
  // The collection is read as a whole and searched for the title. The first half of the condition
  // keeps a failed read from being dereferenced.
  EXPECT_TRUE(!gone || gone->body.find("Planning") == std::string::npos);
}

// Three edits run against one series with two exceptions. A new title on the master keeps them, an
// edit aimed at an exception row is refused, and a new start drops them from both the resource and
// the store. Each step builds on the state the one before it left, so their order matters.
TEST_F(EventCommands, AMastersTitleEditKeepsItsExceptionsAndAStartEditDropsThem) {
  // The lambda is called on the spot: it adds the rule to the timed request and lets the id stay
  // const.
  const auto id = create([&] {
    auto r = timed("Standup");
    r["rrule"] = "FREQ=DAILY;COUNT=5";
    return r;
  }());
  ASSERT_TRUE(pushed(id));
  // Brings the store level with the server first, so that what the second sync finds is the edit
  // made in between.
  auto converged = run(brimlet::calendar::sync::sync_single_calendar(pool, cal));
  ASSERT_TRUE(converged) << converged.error();
  // The server gains two exceptions; a pull brings them as rows of the series.
  const std::string url = resource_url(id);
  auto text = server_text(id);
  const std::string uid = q("SELECT uid FROM events WHERE id = '" + id + "'");
  // Builds one exception for a day of March 2025. The shared UID ties it to the master and
  // RECURRENCE-ID names the slot it replaces: "11" takes the 09:00 occurrence of 11 March and
  // moves it to 11:00 to 12:00. A RECURRENCE-ID that matched no slot of the series would not be an
  // exception to it.
  auto exception = [&](const std::string& day) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20250101T000000Z\r\nRECURRENCE-ID:202503" + day +
           "T090000\r\nDTSTART:202503" + day + "T110000\r\nDTEND:202503" + day + "T120000\r\nSUMMARY:Moved\r\n"
           "END:VEVENT\r\n";
  };
  // The new components have to go inside the calendar object, so they are put in front of its last
  // line, behind the master's own END:VEVENT.
  const auto end = text.rfind("END:VCALENDAR");
  text.insert(end, exception("11") + exception("12"));
  // The result holds an optional tag, so both layers are checked here before the double
  // dereference below.
  auto etag = run(web().head_etag(url));
  ASSERT_TRUE(etag && *etag);
  ASSERT_TRUE(run(web().put_update(url, text, kEventsIcs, **etag)));
  auto pulled = run(brimlet::calendar::sync::sync_single_calendar(pool, cal));
  ASSERT_TRUE(pulled) << pulled.error();
  // One master row and two exception rows share the UID.
  ASSERT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "'"), "3");

  auto title = timed("Standup (new name)");
  // No rule is set and the times are the ones the series was created with, so the title is what
  // this edit changes.
  title.erase("calendar_id");
  title["event_id"] = id;
  ASSERT_TRUE(call("update_event", {{"accountId", account_id}, {"request", title}}));
  ASSERT_TRUE(eventually([&] { return server_text(id).find("Standup (new name)") != std::string::npos; }, 15s));
  // The start has not moved, so both RECURRENCE-IDs still name real slots and stay, in the
  // resource and as rows.
  EXPECT_EQ(count_of(server_text(id), "RECURRENCE-ID"), 2u) << server_text(id);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "'"), "3");

  // The update of an exception row would overwrite its master: refused, nothing written.
  const auto exception_id = q("SELECT id FROM events WHERE uid = '" + uid + "' AND recurrence_id IS NOT NULL LIMIT 1");
  // Built from the title edit that was just accepted; the event_id is what makes the difference
  // between success and refusal.
  auto on_exception = title;
  on_exception["event_id"] = exception_id;
  on_exception["summary"] = "Overwritten";
  auto refused = call("update_event", {{"accountId", account_id}, {"request", on_exception}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().value["code"], "VALIDATION");
  // The master's own title is the one at risk, so that is the row looked at.
  EXPECT_EQ(q("SELECT summary FROM events WHERE id = '" + id + "'"), "Standup (new name)");

  // Moves the series from 09:00 to 08:00. The exceptions name slots at 09:00, which the moved
  // series no longer has, so they go: the resource drops from two RECURRENCE-IDs to none and the
  // store from three rows to one.
  auto moved = title;
  moved["dtstart"] = "2025-03-10T08:00:00";
  moved["dtend"] = "2025-03-10T08:30:00";
  ASSERT_TRUE(call("update_event", {{"accountId", account_id}, {"request", moved}}));
  ASSERT_TRUE(eventually([&] { return server_text(id).find("T080000") != std::string::npos; }, 15s));
  EXPECT_EQ(count_of(server_text(id), "RECURRENCE-ID"), 0u) << server_text(id);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE uid = '" + uid + "'"), "1");
}

// A rule the server cannot read is refused before anything is stored, whatever path it would take: the series stays
// a series on both sides. A null rule keeps the stored one.
TEST_F(EventCommands, AnEmptyOrUnreadableRuleIsRefusedAndTheSeriesStays) {
  const auto id = create([&] {
    auto r = timed("Review");
    r["rrule"] = "FREQ=DAILY;COUNT=5";
    return r;
  }());
  ASSERT_TRUE(pushed(id));
  // The snapshot includes updated_at, so a refused update that rewrote the row with equal values
  // would still show. The ETag is wrapped because a NULL would blank the whole string.
  const std::string before = q("SELECT rrule || '|' || dirty || '|' || COALESCE(etag, '') || '|' || updated_at FROM "
                               "events WHERE id = '" + id + "'");
  // Kept apart from the row's snapshot because the occurrences live in their own table and could
  // be rebuilt or emptied while the event row stays the same.
  const std::string instances = q("SELECT COUNT(*) FROM instances WHERE event_id = '" + id + "'");
  auto edit = timed("Review (renamed)");
  edit.erase("calendar_id");
  edit["event_id"] = id;
  // In order: an empty rule, a blank one, an unknown frequency, a rule without the FREQ part that
  // every rule needs, and an interval that is not a number. The title in the same request is
  // valid, so a partial write would show up as the new name.
  for (const char* rule : {"", "  ", "FREQ=SOMETIMES", "COUNT=3", "FREQ=DAILY;INTERVAL=x"}) {
    SCOPED_TRACE(std::string("'") + rule + "'");
    edit["rrule"] = rule;
    auto refused = call("update_event", {{"accountId", account_id}, {"request", edit}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value["code"], "VALIDATION") << refused.error().value.dump();
    EXPECT_EQ(refused.error().value["message"], "error.calendar.invalid_rrule") << refused.error().value.dump();
    EXPECT_EQ(refused.error().value["detail"], "rrule") << refused.error().value.dump();
    EXPECT_EQ(q("SELECT rrule || '|' || dirty || '|' || COALESCE(etag, '') || '|' || updated_at FROM events WHERE "
                "id = '" + id + "'"),
              before);
    EXPECT_EQ(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + id + "'"), instances);
  }
  // The search text ends in the line break, so a rule with something appended would not match.
  // Exactly one match means that the line is neither lost nor doubled.
  EXPECT_EQ(count_of(server_text(id), "RRULE:FREQ=DAILY;COUNT=5\r\n"), 1u) << server_text(id);
  EXPECT_EQ(count_of(server_text(id), "Review (renamed)"), 0u) << server_text(id);

  // JSON null differs from the empty string refused above: it means that the rule is not being
  // edited. The rest of the request is unchanged, so its success shows that the rule alone caused
  // the refusals.
  edit["rrule"] = nullptr;
  ASSERT_TRUE(call("update_event", {{"accountId", account_id}, {"request", edit}}));
  ASSERT_TRUE(pushed(id));
  EXPECT_EQ(count_of(server_text(id), "RRULE:FREQ=DAILY;COUNT=5\r\n"), 1u) << server_text(id);
  EXPECT_EQ(count_of(server_text(id), "SUMMARY:Review (renamed)\r\n"), 1u) << server_text(id);
  EXPECT_EQ(q("SELECT rrule FROM events WHERE id = '" + id + "'"), "FREQ=DAILY;COUNT=5");
}

// A create's rule the server would refuse is refused before anything is stored or sent, on either kind of account;
// a blank rule is no rule: the event is written without an RRULE line.
TEST_F(EventCommands, ACreateWithAnUnreadableRuleIsRefusedAndABlankOneIsNoRule) {
  // The empty string stands for the fixture's own account; "gm" needs its own calendar, "gcal", as
  // well. Two accounts times two rules gives four refusals.
  for (const char* account : {"", "gm"}) {
    for (const char* rule : {"FREQ=BOGUS", "COUNT=3"}) {
      SCOPED_TRACE(std::string(account) + " '" + rule + "'");
      auto r = timed("Bogus");
      if (*account != '\0') r["calendar_id"] = "gcal";
      r["rrule"] = rule;
      auto refused = call("create_event", {{"accountId", *account != '\0' ? account : account_id}, {"request", r}});
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().value["code"], "VALIDATION") << refused.error().value.dump();
      EXPECT_EQ(refused.error().value["message"], "error.calendar.invalid_rrule") << refused.error().value.dump();
      EXPECT_EQ(refused.error().value["detail"], "rrule") << refused.error().value.dump();
    }
  }
  // Checked once after the loops, so one stray row, request or announcement from any of the four
  // attempts fails the test.
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "0");
  EXPECT_TRUE(script->sent().empty()) << ::testing::PrintToString(script->sent());
  EXPECT_FALSE(saw(calendar_changed()));

  // Blank text is treated differently here than in an update. With no stored series to lose, a
  // create takes it as a single event: NULL in the column, no RRULE in the resource and one
  // instance.
  for (const char* blank : {"", "  "}) {
    auto r = timed("No rule");
    r["rrule"] = blank;
    const auto id = create(r);
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(pushed(id));
    const auto text = server_text(id);
    EXPECT_EQ(count_of(text, "RRULE"), 0u) << text;
    EXPECT_EQ(q("SELECT COALESCE(rrule, '-') FROM events WHERE id = '" + id + "'"), "-");
    EXPECT_EQ(q("SELECT COUNT(*) FROM instances WHERE event_id = '" + id + "'"), "1");
  }
}

// The store is made stale on purpose: another client changes the resource after our ETag was
// stored, and our edit is then sent against the old tag. The server answers 412, the local edit is
// given up and the row takes over the server's text.
TEST_F(EventCommands, AnUpdateRefusedWith412LetsTheServersCopyWin) {
  const auto id = create(timed("Review"));
  ASSERT_TRUE(pushed(id));
  auto converged = run(brimlet::calendar::sync::sync_single_calendar(pool, cal));
  ASSERT_TRUE(converged) << converged.error();
  // The tag the store holds before the other client's edit; the server's next one differs.
  const std::string seen_tag = q("SELECT COALESCE(ctag, 'none') FROM calendars WHERE id = '" + cal + "'");
  // The last check looks for a tag that differs from this one, so there has to be a real tag to
  // start from.
  ASSERT_NE(seen_tag, "none");
  // Someone else edits the server copy: the stored ETag no longer matches.
  const std::string url = resource_url(id);
  auto text = server_text(id);
  // 14 is the length of "SUMMARY:Review": 8 characters for the name and colon, 6 for the title.
  // The text must be found, since replace throws when given npos as its position.
  text.replace(text.find("SUMMARY:Review"), 14, "SUMMARY:Theirs");
  auto etag = run(web().head_etag(url));
  ASSERT_TRUE(etag && *etag);
  // Sent under the server's current tag, so it is accepted and gives the resource a new one. The
  // tag in our row is now out of date.
  ASSERT_TRUE(run(web().put_update(url, text, kEventsIcs, **etag)));

  auto edit = timed("Mine");
  edit.erase("calendar_id");
  edit["event_id"] = id;
  ASSERT_TRUE(call("update_event", {{"accountId", account_id}, {"request", edit}}));
  ASSERT_TRUE(eventually([&] { return sync_failed("update", 412); }, 15s)) << ::testing::PrintToString(seen());
  // The row is read once, without polling: it must already be settled when the failure is
  // announced. dirty is 0 because the local edit has been dropped and nothing is left to push.
  EXPECT_EQ(q("SELECT dirty || ' ' || push_status FROM events WHERE id = '" + id + "'"), "0 failed_conflict");
  EXPECT_NE(server_text(id).find("SUMMARY:Theirs"), std::string::npos);
  // Told as soon as the server's copy is claimed: the row is the server's copy, and the pull after it reads the
  // calendar again under the server's tag.
  EXPECT_EQ(q("SELECT summary FROM events WHERE id = '" + id + "'"), "Theirs");
  // A cleared tag reads as "none" and would also differ from the earlier one. It is excluded
  // below, so that only a newly stored tag proves that the calendar was read again.
  const auto tag = [&] { return q("SELECT COALESCE(ctag, 'none') FROM calendars WHERE id = '" + cal + "'"); };
  EXPECT_TRUE(eventually([&] { return tag() != "none" && tag() != seen_tag; }, 15s)) << tag();
}

// Two kinds of refusal end differently. An edit refused with 403 stays in the row, still dirty and
// marked as refused; a delete refused with 412 or 403 is undone by bringing back the server's
// copy.
TEST_F(EventCommands, AnEditRefusedWith403IsRefusedForGoodAndARefusedDeleteRestoresTheRow) {
  const auto id = create(timed("Offsite"));
  ASSERT_TRUE(pushed(id));

  // The script gives this status to PUTs, so the server keeps the title "Offsite" while the row
  // carries "Offsite (moved)". The deletes below rely on that difference.
  script->put_status = 403;
  auto edit = timed("Offsite (moved)");
  edit.erase("calendar_id");
  edit["event_id"] = id;
  ASSERT_TRUE(call("update_event", {{"accountId", account_id}, {"request", edit}}));
  ASSERT_TRUE(eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") == "failed_refused"; }, 15s));
  // The two columns are joined without a separator: the leading 1 is dirty, the rest is the title.
  // In the 412 case the flag is cleared and the server's title taken; here the user's text is
  // kept.
  EXPECT_EQ(q("SELECT dirty || summary FROM events WHERE id = '" + id + "'"), "1Offsite (moved)");
  EXPECT_TRUE(eventually([&] { return sync_failed("update", 403); }, 5s)) << ::testing::PrintToString(seen());
  script->put_status = 0;

  // Both rounds use the same event, which works because the first one restores the row. The title
  // tells where the row came from: it had to change from "Offsite (moved)" back to "Offsite",
  // which only the server still held.
  for (int status : {412, 403}) {
    SCOPED_TRACE(status);
    script->delete_status = status;
    ASSERT_TRUE(call("delete_event_cmd", {{"accountId", account_id}, {"eventId", id}}));
    // The server's copy wins: the row is back, pulled from the server.
    ASSERT_TRUE(eventually([&] { return q("SELECT deleted || ' ' || summary FROM events WHERE id = '" + id + "'") == "0 Offsite"; }, 15s))
        << q("SELECT deleted || ' ' || summary FROM events WHERE id = '" + id + "'");
    // The status is part of the check, so the failure told in the first round cannot pass for that
    // of the second.
    EXPECT_TRUE(eventually([&] { return sync_failed("delete", status); }, 5s)) << ::testing::PrintToString(seen());
  }
  EXPECT_NE(server_text(id).find("SUMMARY:Offsite"), std::string::npos);
}

// If the DELETE overtook the PUT, it would find nothing to remove, and the PUT would then leave an
// event on the server that no longer exists locally. The test holds the PUT to give that order
// every chance to happen.
TEST_F(EventCommands, ADeleteQueuedBehindACreateRemovesWhatTheCreateWrote) {
  script->hold_puts = true;
  const auto id = create(timed("Short-lived"));
  ASSERT_FALSE(id.empty());
  // Taken while the row is still there; the last check needs the address after the row is gone.
  const std::string url = resource_url(id);
  ASSERT_TRUE(call("delete_event_cmd", {{"accountId", account_id}, {"eventId", id}}));
  std::this_thread::sleep_for(50ms);  // room for a DELETE that would overtake the held PUT
  script->hold_puts = false;
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE id = '" + id + "'") == "0"; }, 15s));
  const auto sent = script->sent();
  // Exactly two requests, the PUT first. Dropping both would also leave the server empty, but it
  // would fail here.
  ASSERT_EQ(sent.size(), 2u) << ::testing::PrintToString(sent);
  EXPECT_TRUE(sent[0].starts_with("PUT ")) << ::testing::PrintToString(sent);
  EXPECT_TRUE(sent[1].starts_with("DELETE ")) << ::testing::PrintToString(sent);
  auto after = run(web().get_with_etag(url));
  ASSERT_TRUE(after) << after.error();
  // A 404 comes back as a status in a successful result, so the request itself is asserted before
  // the status is compared.
  EXPECT_EQ(after->status, 404);
}

// Queues an edit while the create's PUT is held. The edit has to wait, because the ETag it must be
// sent under exists only once the first PUT has been answered.
TEST_F(EventCommands, AnUpdateRightAfterTheCreateWaitsForTheCreatesPut) {
  script->hold_puts = true;
  const auto id = create(timed("First draft"));
  auto edit = timed("Second draft");
  edit.erase("calendar_id");
  edit["event_id"] = id;
  ASSERT_TRUE(call("update_event", {{"accountId", account_id}, {"request", edit}}));
  script->hold_puts = false;
  ASSERT_TRUE(eventually([&] { return server_text(id).find("SUMMARY:Second draft") != std::string::npos; }, 15s));
  ASSERT_TRUE(pushed(id));
  // Two requests: the create's PUT and the update's. The update is neither merged into the first
  // one nor sent twice, and no 412 is told, so it went out under a tag the server accepted.
  EXPECT_EQ(script->sent().size(), 2u) << ::testing::PrintToString(script->sent());
  EXPECT_FALSE(sync_failed("update", 412)) << ::testing::PrintToString(seen());
}

// The web UI sends a zoned event's times in UTC; the resource and the row carry them as wall times of the event's
// zone, whatever the zone of the machine.
TEST_F(EventCommands, AZonedStartInUtcIsStoredAsTheEventZonesWallTime) {
  const char* before = std::getenv("TZ");
  // The value is copied because setenv may invalidate the pointer getenv returned. Afterwards the
  // pointer serves only to tell whether TZ was set at all.
  const std::string saved = before ? before : "";
  for (const char* zone : {"UTC", "Asia/Seoul", "America/Los_Angeles"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    // Makes the C library take up the new TZ value; the loop changes the zone of the whole
    // process, not just of this thread.
    tzset();
    auto request = timed(std::string("Call from ") + zone);
    // Midnight UTC is 09:00 in Seoul, nine hours ahead, on the same date. If the machine's zone
    // leaked in, the round in Los Angeles would give 17:00 on 9 March instead.
    request["dtstart"] = "2025-03-10T00:00:00Z";
    request["dtend"] = "2025-03-10T01:00:00Z";
    request["event_timezone"] = "Asia/Seoul";
    const auto id = create(request);
    EXPECT_EQ(q("SELECT dtstart || ' ' || dtend || ' ' || event_timezone FROM events WHERE id = '" + id + "'"),
              "2025-03-10T09:00:00 2025-03-10T10:00:00 Asia/Seoul");
    ASSERT_TRUE(pushed(id));
    // The time stands without a trailing Z, since the TZID parameter already gives its zone.
    EXPECT_NE(server_text(id).find("DTSTART;TZID=Asia/Seoul:20250310T090000"), std::string::npos) << server_text(id);
  }
  // An unset TZ is not the same as an empty one, which means UTC, so the variable is removed again
  // if it was not there before.
  if (before) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

TEST_F(EventCommands, WhatCannotBeWrittenIsRefusedBeforeAnythingIsStored) {
  // Each case applies one change to a fresh valid request, so that change is the reason for the
  // refusal. A null code means that the refusal is checked but not its code or message.
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"no summary", [](Json& r) { r.erase("summary"); }, nullptr, nullptr},
      {"Meet on CalDAV", [](Json& r) { r["use_google_meet"] = false; }, "VALIDATION",
       "error.calendar.google_meet_unsupported"},
      {"read-only calendar", [this](Json& r) { r["calendar_id"] = ro; }, "VALIDATION",
       "error.calendar.read_only_event_write_blocked"},
      {"todo-only calendar", [this](Json& r) { r["calendar_id"] = tasks; }, "UNSUPPORTED_COMPONENT",
       "calendar.errors.unsupported_component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = timed("Refused");
    c.change(request);
    auto refused = call("create_event", {{"accountId", account_id}, {"request", request}});
    ASSERT_FALSE(refused);
    if (c.code) {
      EXPECT_EQ(refused.error().value["code"], c.code) << refused.error().value.dump();
      EXPECT_EQ(refused.error().value["message"], c.message) << refused.error().value.dump();
    }
  }
  // A page's stale account id is told as the other commands tell it, not as a fault of the store.
  const Json todo = {{"calendar_id", tasks}, {"summary", "Nobody's"}, {"priority", 0}};
  const std::pair<const char*, Json> creates[] = {{"create_event", timed("Nobody's")}, {"create_todo", todo}};
  for (const auto& [command, request] : creates) {
    SCOPED_TRACE(command);
    auto unknown = call(command, {{"accountId", "no-such-account"}, {"request", request}});
    ASSERT_FALSE(unknown);
    // Asserted first because an error that is a plain string could not be indexed by key below.
    ASSERT_TRUE(unknown.error().value.is_object()) << unknown.error().value.dump();
    EXPECT_EQ(unknown.error().value["code"], "NOT_FOUND") << unknown.error().value.dump();
    EXPECT_EQ(unknown.error().value["message"], "error.account.not_found") << unknown.error().value.dump();
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "0");
  EXPECT_EQ(q("SELECT COUNT(*) FROM todos"), "0");
  EXPECT_TRUE(seen().empty());
  EXPECT_TRUE(script->sent().empty());
}

// The first create shows the row complete with its extra columns and the push started. The second
// fails between the insert and the column write, and must leave no row behind.
TEST_F(EventCommands, AGmailCreateStoresItsRowAndColumnsTogetherThenStartsTheGooglePush) {
  auto request = timed("Google");
  request["calendar_id"] = "gcal";
  request["event_end_timezone"] = "Asia/Seoul";
  const auto id = create(request, "gm");
  ASSERT_FALSE(id.empty());
  // The alarms and the end zone are there as soon as the create has answered. The row is dirty and
  // has no url.
  EXPECT_EQ(q("SELECT alarms_json || ' ' || event_end_timezone || ' ' || dirty || ' ' || COALESCE(url, '-') FROM "
              "events WHERE id = '" + id + "'"),
            "[-900,0] Asia/Seoul 1 -");
  // The Google synchronisation is not installed here: the run is reported as failed, never as done.
  ASSERT_TRUE(eventually([&] { return saw("calendar:auto_sync_completed {\"account_id\":\"gm\",\"ok\":false,\"trigger\":\"gmail_push\"}"); }, 5s))
      << ::testing::PrintToString(seen());
  // Can be checked without waiting, since the completed event awaited above comes after the
  // started one.
  EXPECT_TRUE(saw("calendar:auto_sync_started {\"account_id\":\"gm\",\"trigger\":\"gmail_push\"}"));

  // A column write that fails takes the row with it: a retry cannot store the event twice.
  test::exec(pool, "CREATE TRIGGER refuse_alarms BEFORE UPDATE OF alarms_json ON events BEGIN SELECT RAISE(ABORT, "
                   "'disk full'); END");
  // The trigger lets the insert through and aborts the later UPDATE of alarms_json. The one event
  // counted below is that of the first create; had the insert survived the failure, there would be
  // two.
  auto failed = call("create_event", {{"accountId", "gm"}, {"request", request}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "1");
}

// Follows one file through upload, listing, download and removal, then tries three files that must
// not be sent. Upload and download need separate grants: grant_compose_paths for the file read,
// grant_save_path for the file written.
TEST_F(EventCommands, AChosenFileIsAddedListedDownloadedIntactAndRemoved) {
  const auto id = create(timed("Board meeting"));
  ASSERT_TRUE(pushed(id));
  const auto file = dir.path() / "notes.txt";
  // The explicit length carries the string past its NUL byte, where a plain literal would end. 15
  // bytes reach up to and including the \r, and 70000 more make 70015, so a text conversion, a cut
  // at NUL or a lost chunk would show.
  const std::string bytes = std::string("agenda\0\x01\xff line\r\n", 15) + std::string(70000, 'z');
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // command reads it.
  std::ofstream(file, std::ios::binary) << bytes;
  mail::grant_compose_paths(file);

  auto added = call("add_event_attachment", {{"accountId", account_id}, {"eventId", id}, {"filePath", file.string()}});
  ASSERT_TRUE(added) << added.error().value.dump();
  EXPECT_TRUE(saw(calendar_changed()));
  {
    // The script's fields are shared with the connection, hence the lock. The braces release it
    // before the next command runs.
    std::lock_guard lock(script->mutex);
    EXPECT_EQ(script->kept_bytes, bytes);
    EXPECT_EQ(script->kept_disposition, "attachment; filename=\"notes.txt\"");
  }
  auto listed = call("get_event_attachments", {{"eventId", id}});
  ASSERT_TRUE(listed) << listed.error().value.dump();
  ASSERT_EQ(listed->size(), 1u) << listed->dump();
  EXPECT_EQ((*listed)[0]["managed_id"], "m-1");
  EXPECT_EQ((*listed)[0]["size"], bytes.size());
  EXPECT_EQ((*listed)[0]["url"], *base + "/attachments/m-1");
  // The attachment is recorded twice, as a row of its own and in the event's stored calendar text;
  // the two have to agree.
  EXPECT_NE(q("SELECT ical_data FROM events WHERE id = '" + id + "'").find("MANAGED-ID=m-1"), std::string::npos);

  const auto saved_to = dir.path() / "saved-notes.txt";
  mail::grant_save_path(saved_to);
  // This is the row's own id, which the download asks for. The removal takes the managed id "m-1"
  // instead.
  const auto attachment = (*listed)[0]["id"].get<std::string>();
  auto saved = call("download_event_attachment",
                    {{"accountId", account_id}, {"attachmentId", attachment}, {"targetPath", saved_to.string()}});
  ASSERT_TRUE(saved) << saved.error().value.dump();
  EXPECT_EQ(slurp(saved_to), bytes);

  auto removed = call("remove_event_attachment", {{"accountId", account_id}, {"eventId", id}, {"managedId", "m-1"}});
  ASSERT_TRUE(removed) << removed.error().value.dump();
  EXPECT_EQ(call("get_event_attachments", {{"eventId", id}})->dump(), "[]");
  {
    std::lock_guard lock(script->mutex);
    // The removal is a POST to the event with the action and the managed id in the query.
    EXPECT_TRUE(script->last_post_url.ends_with("?action=attachment-remove&managed-id=m-1")) << script->last_post_url;
  }

  // What may not be sent is refused before any request: a file nobody chose, a name with a line break, a file
  // past the size cap.
  const auto unchosen = dir.path() / "secret.txt";
  std::ofstream(unchosen) << "secret";
  const auto broken_name = dir.path() / "bad\nname.txt";
  std::ofstream(broken_name) << "x";
  mail::grant_compose_paths(broken_name);
  const auto huge = dir.path() / "huge.bin";
  { std::ofstream(huge) << ""; }
  // resize_file needs an existing file, so an empty one is created first. One byte over the cap is
  // the smallest size that must be refused.
  std::filesystem::resize_file(huge, brimlet::commands::calendar::kEventAttachmentCap + 1);
  mail::grant_compose_paths(huge);
  const int posts_before = script->posts.load();
  // The first file has no grant; the other two have one, so they are refused for their name and
  // their size. All three give the same message.
  for (const auto& path : {unchosen, broken_name, huge}) {
    SCOPED_TRACE(path.string());
    auto refused =
        call("add_event_attachment", {{"accountId", account_id}, {"eventId", id}, {"filePath", path.string()}});
    // A file that was accepted is noted and the loop goes on, so the other paths are still tried.
    // The continue also keeps error() from being read on a success.
    if (refused) {
      ADD_FAILURE() << "sent";
      continue;
    }
    EXPECT_EQ(refused.error().value["message"], "error.calendar.attachment_read_failed") << refused.error().value.dump();
  }
  EXPECT_EQ(script->posts.load(), posts_before);
}

TEST(EventAttendeeLearning, OwnAddressRoomsResourcesBlanksAndRepeatsAreLeftOut) {
  using brimlet::calendar::models::EventAttendee;
  auto person = [](std::string email, std::optional<std::string> cn = std::nullopt,
                   std::optional<std::string> cutype = std::nullopt) {
    EventAttendee a;
    a.email = std::move(email);
    a.cn = std::move(cn);
    a.cutype = std::move(cutype);
    return a;
  };
  const std::vector<EventAttendee> attendees = {
      person("Kim@Example.test", "Kim"), person(" kim@example.test "), person("  "),
      person(" Me@Example.TEST"),        person("room1@example.test", std::nullopt, "ROOM"),
      person("proj@example.test", std::nullopt, "Resource"), person("lee@example.test", std::nullopt, "INDIVIDUAL")};
  const std::vector<brimlet::commands::calendar::LearnedAddress> expected = {{"Kim@Example.test", "Kim"},
                                                                           {"lee@example.test", std::nullopt}};
  EXPECT_EQ(brimlet::commands::calendar::attendees_to_learn(attendees, std::string("me@example.test")), expected);
  // Without the own address, it is learned like any other.
  EXPECT_EQ(brimlet::commands::calendar::attendees_to_learn(attendees, std::nullopt).size(), 3u);
}

TEST_F(EventCommands, AnEventsAttendeesBecomeSuggestionsWhenTheStoreTakesThem) {
  // The list and its mutex are shared with the installed hook, so they live as long as it does,
  // even if it runs late.
  auto learned = std::make_shared<std::vector<std::string>>();
  auto learned_mutex = std::make_shared<std::mutex>();
  brimlet::mail::outbox::SentFollowUps followups;
  followups.collect_recipients = [learned, learned_mutex](db::pool::PoolHandle, std::string account,
                                                          std::vector<std::pair<std::string, std::optional<std::string>>> entries)
      -> asio::awaitable<bool> {
    // The hook may run on another thread than the checks. Nothing is awaited while the lock is
    // held, so the coroutine cannot be suspended with it.
    std::lock_guard lock(*learned_mutex);
    for (auto& [address, name] : entries) learned->push_back(account + " " + address + " " + name.value_or("-"));
    co_return true;
  };
  brimlet::mail::outbox::install_sent_followups(followups);
  auto request = timed("Kick-off");
  // The second attendee is the account's own address. It belongs to the event but must not become
  // a suggestion, so one entry is expected below.
  request["attendees"] = Json::array({{{"email", "ann@example.test"}, {"cn", "Ann"}, {"rsvp", true}},
                                      {{"email", user}, {"rsvp", false}}});
  const auto id = create(request);
  ASSERT_FALSE(id.empty());
  // Waited for before the list is read: the announcement follows the hook, so by then the entry is
  // in place.
  ASSERT_TRUE(eventually([&] { return saw("db:contacts_changed {\"account_id\":null}"); }, 5s)) << ::testing::PrintToString(seen());
  {
    std::lock_guard lock(*learned_mutex);
    EXPECT_EQ(*learned, std::vector<std::string>{account_id + " ann@example.test Ann"});
  }
  // The hook is installed for the whole process; left in place, it would also run for the tests
  // that follow.
  brimlet::mail::outbox::install_sent_followups({});
  ASSERT_TRUE(pushed(id));
  EXPECT_NE(server_text(id).find("ORGANIZER"), std::string::npos);
}

// The last extension decides, whatever its case: archive.tar.zip is a zip. A leading dot, as in
// .hidden, starts a name and not an extension, and a dot in a folder name, as in /a.b/noext, does
// not count. Whatever is left over falls back to application/octet-stream.
TEST(EventAttachmentMime, TheExtensionNamesTheType) {
  using brimlet::commands::calendar::guess_mime_from_path;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/report.PDF", "application/pdf"}, {"photo.JpEg", "image/jpeg"},
      {"/a/.hidden", "application/octet-stream"}, {"/a.b/noext", "application/octet-stream"},
      {"deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"doc.hwp", "application/x-hwp"}, {"archive.tar.zip", "application/zip"}, {"x.unknown", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(guess_mime_from_path(path), type) << path;
}

TEST(EventAttachmentRoute, OnlyTheServersOriginCarriesTheCredentials) {
  using brimlet::commands::calendar::choose_download_route;
  using brimlet::commands::calendar::DownloadRoute;
  const std::string dav = "https://dav.example.test";
  // The flag tells whether the credentials go along, the string is the address to fetch. Scheme,
  // host and port must all match: the host ignores case and :443 equals the https default, but
  // http or :8443 is a different origin. A bare path is resolved against the server and so belongs
  // to it.
  const std::vector<std::pair<std::string, DownloadRoute>> cases = {
      {"https://dav.example.test/a/b.bin", {true, "https://dav.example.test/a/b.bin"}},
      {"https://DAV.example.test:443/a/b.bin", {true, "https://DAV.example.test:443/a/b.bin"}},
      {"/cal/user/att.bin", {true, "https://dav.example.test/cal/user/att.bin"}},
      {"https://files.example.org/att.bin", {false, "https://files.example.org/att.bin"}},
      {"http://dav.example.test/att.bin", {false, "http://dav.example.test/att.bin"}},
      {"https://dav.example.test:8443/att.bin", {false, "https://dav.example.test:8443/att.bin"}},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(choose_download_route(url, dav), expected) << url;
}

// One good download sets the pattern: a picked path, a known attachment and an address that may be
// fetched. The later parts break one of these at a time, or make the body too large, or swap the
// target for a link, and check that no file was changed.
TEST_F(EventCommands, AGrantedTargetGetsTheAttachmentWholeAndEverythingElseIsRefusedBeforeARequest) {
  const auto id = create(timed("With file"));
  ASSERT_TRUE(pushed(id));
  // Points at the event's own resource, a file the server really has, so the download can be
  // compared with server_text.
  const std::string href = prefix + "work/" + q("SELECT uid FROM events WHERE id = '" + id + "'") + ".ics";
  // created_at sets the order of the list: "no-url" has '1' and comes first, although it is
  // inserted second.
  test::exec(pool, "INSERT INTO event_attachments (id, event_id, managed_id, filename, size, fmttype, url, created_at) "
                   "VALUES ('on-server', '" + id + "', 'm1', 'agenda.ics', 10, 'text/calendar', '" + href + "', '2'),"
                   "('no-url', '" + id + "', NULL, 'lost.bin', NULL, NULL, NULL, '1')");
  auto listed = call("get_event_attachments", {{"eventId", id}});
  ASSERT_TRUE(listed) << listed.error().value.dump();
  // Compared as text, so the order of the fields counts, and absent values have to appear as null
  // and not be left out.
  EXPECT_EQ(listed->dump(),
            "[{\"id\":\"no-url\",\"event_id\":\"" + id + "\",\"managed_id\":null,\"filename\":\"lost.bin\",\"size\":null,"
            "\"fmttype\":null,\"url\":null,\"etag\":null},{\"id\":\"on-server\",\"event_id\":\"" + id +
            "\",\"managed_id\":\"m1\",\"filename\":\"agenda.ics\",\"size\":10,\"fmttype\":\"text/calendar\",\"url\":\"" +
            href + "\",\"etag\":null}]");

  const auto target = dir.path() / "agenda.ics";
  mail::grant_save_path(target);
  auto saved = call("download_event_attachment",
                    {{"accountId", account_id}, {"attachmentId", "on-server"}, {"targetPath", target.string()}});
  ASSERT_TRUE(saved) << saved.error().value.dump();
  EXPECT_EQ(slurp(target), server_text(id));
  // The pick was spent on that save: the same path again takes a new pick.
  auto spent = call("download_event_attachment",
                    {{"accountId", account_id}, {"attachmentId", "on-server"}, {"targetPath", target.string()}});
  ASSERT_FALSE(spent);
  EXPECT_EQ(spent.error().value["message"], "error.calendar.attachment_write_failed") << spent.error().value.dump();
  // A new pick, so that the refusals below come from their own reason and not from a spent one. It
  // also serves the oversized download after them: a refused attempt does not use it up.
  mail::grant_save_path(target);

  struct Refusal {
    // An empty url means that no "ext" row is inserted. detail_start is a prefix, so the rest of
    // the detail may vary.
    std::string what, attachment, url, path, message, detail_start;
  };
  const std::string granted = target.string();
  const std::vector<Refusal> refusals = {
      {"ungranted path", "on-server", "", (dir.path() / "elsewhere.ics").string(), "error.calendar.attachment_write_failed", "target_path="},
      {"unknown attachment", "nothing", "", granted, "error.calendar.attachment_not_found", "attachment_id=nothing"},
      {"no url", "no-url", "", granted, "error.calendar.attachment_url_missing", "attachment_id=no-url"},
      {"plain http", "ext", "http://files.example.org/a.bin", granted, "error.calendar.attachment_host_blocked", "scheme=http"},
      {"loopback", "ext", "https://127.0.0.1/a.bin", granted, "error.calendar.attachment_host_blocked", "host=127.0.0.1 reject=PrivateIp"},
      {"private", "ext", "https://10.0.0.1/a.bin", granted, "error.calendar.attachment_host_blocked", "host=10.0.0.1 reject=PrivateIp"},
      {"shared space", "ext", "https://100.64.0.1/a.bin", granted, "error.calendar.attachment_host_blocked", "host=100.64.0.1 reject=PrivateIp"},
  };
  const int gets_before = script->gets.load();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    // Clears the row of the round before, since the next insert uses the same id.
    test::exec(pool, "DELETE FROM event_attachments WHERE id = 'ext'");
    if (!r.url.empty())
      test::exec(pool, "INSERT INTO event_attachments (id, event_id, url, created_at) VALUES ('ext', '" + id + "', '" +
                       r.url + "', '3')");
    auto refused = call("download_event_attachment",
                        {{"accountId", account_id}, {"attachmentId", r.attachment}, {"targetPath", r.path}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value["message"], r.message) << refused.error().value.dump();
    EXPECT_TRUE(refused.error().value.value("detail", "").starts_with(r.detail_start)) << refused.error().value.dump();
  }
  EXPECT_EQ(script->gets.load(), gets_before);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere.ics"));

  // A body past the cap is refused whole: the earlier file stays as it was.
  const auto before = slurp(target);
  // One byte past the cap, the smallest body that must be refused.
  script->get_bytes = brimlet::commands::calendar::kEventAttachmentCap + 1;
  auto too_big = call("download_event_attachment",
                      {{"accountId", account_id}, {"attachmentId", "on-server"}, {"targetPath", granted}});
  // Reset at once, so that the link checks below meet a normal body and fail because of the link.
  script->get_bytes = 0;
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().value["message"], "error.network.request_failed") << too_big.error().value.dump();
  EXPECT_EQ(slurp(target), before);

  // A link planted at the picked path after the pick is refused, and what it names stays as it was.
  const auto outside = dir.path() / "outside";
  std::filesystem::create_directories(outside / "folder");
  std::ofstream(outside / "bashrc") << "keep";
  for (const bool to_folder : {false, true}) {
    SCOPED_TRACE(to_folder ? "link to a folder" : "link to a file");
    const auto picked = dir.path() / (to_folder ? "linked-folder.ics" : "linked-file.ics");
    // The pick is granted while nothing exists at the path, and the link is planted afterwards.
    // The grant alone is therefore not enough: the path has to be looked at again when the file is
    // written.
    mail::grant_save_path(picked);
    if (to_folder) std::filesystem::create_directory_symlink(outside / "folder", picked);
    else std::filesystem::create_symlink(outside / "bashrc", picked);
    auto refused = call("download_event_attachment",
                        {{"accountId", account_id}, {"attachmentId", "on-server"}, {"targetPath", picked.string()}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().value["code"], "VALIDATION") << refused.error().value.dump();
    EXPECT_EQ(refused.error().value["message"], "error.calendar.attachment_write_failed");
    // The link is still there, so it was neither followed nor replaced by a regular file. The
    // checks after the loop look at both places it could have led to.
    EXPECT_TRUE(std::filesystem::is_symlink(picked));
  }
  EXPECT_EQ(slurp(outside / "bashrc"), "keep");
  EXPECT_TRUE(std::filesystem::is_empty(outside / "folder"));
}

}  // namespace
}  // namespace brimlet::commands
