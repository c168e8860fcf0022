// Event and todo upserts: a pulled copy never replaces an edit the server has not received.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "calendar/storage/clock.h"
#include "calendar/storage/events.h"
#include "calendar/storage/todos.h"
#include "calendar_fixture.h"

namespace brimlet::test {
namespace {

namespace storage = calendar::storage;
using namespace std::chrono;

class CalendarRows : public CalendarStoreTest {
 protected:
  void SetUp() override {
    CalendarStoreTest::SetUp();
    at(0);
  }
  void TearDown() override { storage::set_clock({}); }
  // The store's clock, `seconds` after 2024-03-01T00:00:00Z.
  void at(int seconds) {
    storage::set_clock([seconds] { return sys_days{2024y / 3 / 1} + std::chrono::seconds{seconds}; });
  }
  storage::EventValues values(bool dirty, std::optional<std::string> etag, std::string text) {
    storage::EventValues v;
    v.calendar_id = "cal";
    v.account_id = "acc";
    v.uid = "u1";
    v.dtstart = "2024-03-25T09:00:00";
    v.dirty = dirty;
    v.etag = std::move(etag);
    v.ical_data = std::move(text);
    return v;
  }
  std::string save(storage::EventValues v, std::optional<std::string> recurrence_id = std::nullopt) {
    auto id = run(storage::save_event_with_recurrence(pool, std::move(v), std::move(recurrence_id), std::nullopt));
    EXPECT_TRUE(id) << id.error();
    return id ? *id : "";
  }
  std::string row() {
    return q("SELECT COALESCE(etag, '-') || ' ' || COALESCE(last_known_etag, '-') || ' ' || dirty || ' ' || deleted || "
             "' ' || COALESCE(push_status, '-') || ' ' || ical_data FROM events WHERE uid = 'u1'");
  }
};

TEST_F(CalendarRows, TheSameKeyKeepsItsIdAndCreationTime) {
  const auto id = save(values(false, "\"e1\"", "A"));
  EXPECT_EQ(id.size(), 36u);
  at(10);
  EXPECT_EQ(save(values(false, "\"e2\"", "B")), id);
  EXPECT_EQ(q("SELECT created_at || ' ' || updated_at FROM events"), "2024-03-01T00:00:00+00:00 2024-03-01T00:00:10+00:00");
  // NULL and the empty recurrence id are one key.
  exec(pool, "UPDATE events SET recurrence_id = '' WHERE id = '" + id + "'");
  EXPECT_EQ(save(values(false, "\"e3\"", "C")), id);
  EXPECT_EQ(q("SELECT status || ' ' || attendees_json FROM events"), "confirmed []");
}

TEST_F(CalendarRows, AdmissionTerms) {
  struct Case {
    const char* name;
    // The stored row: pulled with etag E, then locally edited (text L) unless `stored_dirty` is false.
    bool stored_dirty;
    std::optional<std::string> stamped_etag;  // the ETag a push stamped on the dirty row
    bool tombstone;
    int seconds_later;  // when the pulled copy arrives after the last write
    std::optional<std::string> incoming_etag;
    std::string incoming_text;
    const char* expected;
  };
  const Case cases[] = {
      {"clean row takes the copy", false, std::nullopt, false, 1, "\"E2\"", "P", "\"E2\" - 0 0 - P"},
      {"unsent edit refuses another text", true, std::nullopt, false, 1, "\"E2\"", "P", "- \"E\" 1 0 - L"},
      {"unsent edit takes its own text", true, std::nullopt, false, 1, "\"E2\"", "L", "\"E2\" - 0 0 - L"},
      {"pushed edit takes its own etag", true, "\"S\"", false, 1, "\"S\"", "P", "\"S\" - 0 0 - P"},
      {"pushed edit refuses another etag within 300 s", true, "\"S\"", false, 300, "\"X\"", "P", "\"S\" \"E\" 1 0 - L"},
      {"pushed edit takes another etag after 300 s", true, "\"S\"", false, 301, "\"X\"", "P", "\"X\" - 0 0 - P"},
      {"tombstone refuses even its own text", true, std::nullopt, true, 1000, "\"E\"", "L", "- \"E\" 1 1 - L"},
      {"tombstone refuses an old stamped etag", true, "\"S\"", true, 1000, "\"X\"", "P", "\"S\" \"E\" 1 1 - L"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(pool, "DELETE FROM events");
    at(0);
    const std::string stored = save(values(false, "\"E\"", "S0"));
    if (c.stored_dirty) save(values(true, "\"ignored\"", "L"));
    if (c.stamped_etag) exec(pool, "UPDATE events SET etag = '" + *c.stamped_etag + "'");
    if (c.tombstone) exec(pool, "UPDATE events SET deleted = 1");
    at(c.seconds_later);
    // Taken or refused, the pulled copy answers with the stored row's id.
    EXPECT_EQ(save(values(false, c.incoming_etag, c.incoming_text)), stored);
    EXPECT_EQ(row(), c.expected);
  }
}

// On one connection, whose last insert is another row's: an upsert that took an existing key answers with that row
// and says it made none, whether it updated the row or was refused by an unsent edit.
TEST_F(CalendarRows, AnUpsertTellsTheRowItMadeFromTheOneItFound) {
  auto conn = run(pool->acquire());
  ASSERT_TRUE(conn);
  auto upsert = [&](storage::EventValues v) {
    auto saved = storage::upsert_event_row_on_conn(conn->get(), v, std::nullopt, std::nullopt);
    EXPECT_TRUE(saved) << saved.error();
    return saved ? *saved : storage::SavedEventRow{};
  };
  const auto first = upsert(values(false, "\"e1\"", "A"));
  EXPECT_TRUE(first.inserted);
  EXPECT_EQ(q("SELECT id FROM events WHERE uid = 'u1'"), first.id);
  auto other = values(false, "\"o1\"", "O");
  other.uid = "u2";
  const auto second = upsert(other);
  EXPECT_TRUE(second.inserted);
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(q("SELECT id FROM events WHERE uid = 'u2'"), second.id);

  const auto updated = upsert(values(false, "\"e2\"", "B"));
  EXPECT_FALSE(updated.inserted);
  EXPECT_EQ(updated.id, first.id);
  upsert(values(true, std::nullopt, "L"));
  const auto refused = upsert(values(false, "\"e3\"", "C"));
  EXPECT_FALSE(refused.inserted);
  EXPECT_EQ(refused.id, first.id);
  EXPECT_EQ(row(), "- \"e2\" 1 0 - L");
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "2");
}

// Row ids are random version-4 UUID texts, distinct across threads drawing them at once.
TEST(CalendarRowIds, AreDistinctVersionFourUuids) {
  constexpr int kThreads = 4, kEach = 1000;
  std::vector<std::vector<std::string>> drawn(kThreads);
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&drawn, t] {
        for (int i = 0; i < kEach; ++i) drawn[t].push_back(storage::new_row_id());
      });
    }
    for (auto& thread : threads) thread.join();
  }
  std::set<std::string> all;
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& ids : drawn) {
    for (const auto& id : ids) {
      EXPECT_TRUE(std::regex_match(id, shape)) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(CalendarRows, LocalEditsRememberTheServerVersionAndReviveTombstones) {
  save(values(false, "\"E\"", "S0"));
  exec(pool, "UPDATE events SET push_status = 'failed_transient'");
  save(values(true, "\"passed\"", "L1"));
  EXPECT_EQ(row(), "- \"E\" 1 0 - L1");
  save(values(true, std::nullopt, "L2"));
  EXPECT_EQ(row(), "- \"E\" 1 0 - L2");
  exec(pool, "UPDATE events SET deleted = 1");
  save(values(true, std::nullopt, "L3"));
  EXPECT_EQ(row(), "- \"E\" 1 0 - L3");
}

TEST_F(CalendarRows, SelfPartstatFollowsTheIdentityWhateverItsSpelling) {
  struct Case {
    const char* attendees;
    const char* expected;
  };
  const Case cases[] = {
      {R"([{"email":"b@x.org","partstat":"DECLINED"},{"email":"A@Example.org","partstat":"ACCEPTED"}])", "ACCEPTED"},
      // A stored "mailto:" prefix or blanks around the address still name the user.
      {R"([{"email":"mailto:a@example.org","partstat":"TENTATIVE"}])", "TENTATIVE"},
      {R"([{"email":" a@example.org ","partstat":"DECLINED"}])", "DECLINED"},
      // The first match decides, even without an answer.
      {R"([{"email":"a@example.org"},{"email":"a@example.org","partstat":"ACCEPTED"}])", "NULL"},
      {R"([{"email":"b@x.org","partstat":"ACCEPTED"}])", "NULL"},
      {"not json", "NULL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attendees);
    auto v = values(false, std::nullopt, "T");
    v.attendees_json = c.attendees;
    save(v);
    EXPECT_EQ(q("SELECT COALESCE(self_partstat, 'NULL') || ' ' || attendees_json FROM events WHERE uid = 'u1'"),
              std::string(c.expected) + " " + c.attendees);
  }
}

TEST_F(CalendarRows, AttachmentUrls) {
  struct Case {
    std::optional<std::string> url, base, expected;
  };
  const Case cases[] = {
      {"/files/a.pdf", "https://host//", "https://host/files/a.pdf"},
      {"/files/a.pdf", std::nullopt, "/files/a.pdf"},
      {"https://cdn.test/a.pdf", "https://host/", "https://cdn.test/a.pdf"},
      // A relative path resolves against the base instead of being glued to its host.
      {"a.pdf", "https://host", "https://host/a.pdf"},
      {"a.pdf", "https://host/dav/cal/", "https://host/dav/cal/a.pdf"},
      {"a.pdf", "https://host/dav/event.ics", "https://host/dav/a.pdf"},
      {std::nullopt, "https://host", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.value_or("<none>") + " on " + c.base.value_or("<none>"));
    EXPECT_EQ(storage::attachment_url(c.url, c.base), c.expected);
  }
  const auto id = save(values(false, std::nullopt, "T"));
  std::vector<caldav::ical::ParsedAttachment> list = {{"m1", "a.pdf", 12, "application/pdf", "a.pdf"}, {}};
  ASSERT_TRUE(run(storage::replace_event_attachments(pool, id, list, std::string("https://host"))));
  EXPECT_EQ(q("SELECT group_concat(COALESCE(managed_id, '-') || ' ' || COALESCE(size, '-') || ' ' || COALESCE(url, '-'), "
              "' | ') FROM event_attachments"),
            "m1 12 https://host/a.pdf | - - -");
  ASSERT_TRUE(run(storage::replace_event_attachments(pool, id, {}, std::nullopt)));
  EXPECT_EQ(q("SELECT COUNT(*) FROM event_attachments"), "0");
}

TEST_F(CalendarRows, ReadsAndDeletes) {
  const auto master = save(values(false, std::nullopt, "M"));
  save(values(false, std::nullopt, "X"), "2024-04-01T07:00:00Z");
  auto deleted_exception = save(values(false, std::nullopt, "Y"), "2024-04-08T07:00:00Z");
  exec(pool, "UPDATE events SET deleted = 1 WHERE id = '" + deleted_exception + "'");
  auto exceptions = run(storage::get_exception_events(pool, "cal", "u1"));
  ASSERT_TRUE(exceptions);
  ASSERT_EQ(exceptions->size(), 1u);
  EXPECT_EQ((*exceptions)[0].recurrence_id, "2024-04-01T07:00:00Z");
  auto missing = run(storage::get_event(pool, "nope"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  ASSERT_TRUE(run(storage::hard_delete_event(pool, "nope")));
  exec(pool, "UPDATE events SET dirty = 1 WHERE id = '" + master + "'");
  ASSERT_TRUE(run(storage::set_event_end_timezone_on_pull(pool, master, std::string("Asia/Seoul"))));
  EXPECT_EQ(q("SELECT COALESCE(event_end_timezone, 'NULL') FROM events WHERE id = '" + master + "'"), "NULL");
}

// The server's delete of a series took the whole UID from its resource: every row of that series goes, an
// occurrence's unsent edit too, and nothing of another series or calendar; an occurrence's own tombstone goes alone.
TEST_F(CalendarRows, ADeletedSeriesLeavesWithItsExceptions) {
  const auto master = save(values(false, "\"E\"", "M"));
  auto held = values(true, std::nullopt, "X");
  save(held, "2024-04-01T07:00:00Z");
  auto other_series = values(true, std::nullopt, "O");
  other_series.uid = "u2";
  const auto other_master = save(other_series);
  save(other_series, "2024-04-01T07:00:00Z");
  exec(pool, "INSERT INTO calendars (id, account_id, name, url, created_at, updated_at) VALUES "
             "('cal2', 'acc', 'Home', '/dav/home/', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00')");
  auto elsewhere = values(true, std::nullopt, "C");
  elsewhere.calendar_id = "cal2";
  save(elsewhere, "2024-04-01T07:00:00Z");
  const auto rows = [&] {
    return q("SELECT group_concat(calendar_id || '/' || uid || '/' || (recurrence_id IS NOT NULL), ' ') FROM "
             "(SELECT * FROM events ORDER BY calendar_id, uid, recurrence_id IS NOT NULL)");
  };
  // A master not deleted (its tombstone revived by an edit) keeps the series' occurrences.
  ASSERT_TRUE(run(storage::hard_delete_deleted_event(pool, other_master)));
  EXPECT_EQ(rows(), "cal/u1/0 cal/u1/1 cal/u2/1 cal2/u1/1");
  exec(pool, "UPDATE events SET deleted = 1, dirty = 1 WHERE id = '" + master + "'");
  ASSERT_TRUE(run(storage::hard_delete_deleted_event(pool, master)));
  EXPECT_EQ(rows(), "cal/u2/1 cal2/u1/1");
  const auto occurrence = q("SELECT id FROM events WHERE calendar_id = 'cal' AND uid = 'u2'");
  exec(pool, "UPDATE events SET deleted = 1, dirty = 1 WHERE id = '" + occurrence + "'");
  ASSERT_TRUE(run(storage::hard_delete_deleted_event(pool, occurrence)));
  EXPECT_EQ(rows(), "cal2/u1/1");
}

// A user's edit lands on the row it was made on, or nowhere: once a pull dropped that row (another client moved the
// event away), storing it by calendar and UID made a new row that no push sent, the edit answered as saved.
TEST_F(CalendarRows, AnEditIsStoredOnlyOnTheRowItWasMadeOn) {
  using Outcome = storage::EditSave::Outcome;
  const auto read = save(values(false, "\"E\"", "server"));
  const auto version = [&] {
    auto v = run(storage::event_edit_version(pool, read));
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : std::string();
  };
  auto edited = run(storage::save_edit_of_event(pool, read, version(), values(true, std::nullopt, "edit")));
  ASSERT_TRUE(edited) << edited.error();
  EXPECT_EQ(edited->outcome, Outcome::saved);
  EXPECT_EQ(edited->id, read);
  EXPECT_EQ(q("SELECT ical_data || ' ' || dirty || ' ' || last_known_etag FROM events"), "edit 1 \"E\"");

  const auto before_drop = version();
  exec(pool, "DELETE FROM events");
  auto dropped = run(storage::save_edit_of_event(pool, read, before_drop, values(true, std::nullopt, "later edit")));
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(dropped->outcome, Outcome::row_gone);
  EXPECT_EQ(q("SELECT COUNT(*) FROM events"), "0");
  // Nor does it land on another row that holds the same key now (a copy pulled in again under a new id).
  save(values(false, "\"F\"", "pulled again"));
  auto elsewhere = run(storage::save_edit_of_event(pool, read, before_drop, values(true, std::nullopt, "later edit")));
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_EQ(elsewhere->outcome, Outcome::row_gone);
  EXPECT_EQ(q("SELECT ical_data || ' ' || dirty FROM events"), "pulled again 0");
}

// An edit is built on one version of its row: its fields, the text it is laid over and the ETag its push sends
// under. A write of the row between the edit's read and its save (a pull taking another client's copy, a push's
// answer, the row marked out of date) leaves it unsaved, so that the edit is built again on what the row holds
// now; the edit once sent under the newer ETag with the older copy's fields put another client's values back.
TEST_F(CalendarRows, AnEditIsStoredOnlyOverTheVersionItWasBuiltOn) {
  using Outcome = storage::EditSave::Outcome;
  struct Case {
    const char* name;
    std::function<void(const std::string& id)> meanwhile;
    Outcome outcome;
    const char* row;  // etag, last known etag, dirty, deleted, push status, text
  } cases[] = {
      {"nothing", [](const std::string&) {}, Outcome::saved, "- \"E\" 1 0 - edit"},
      {"a pull takes another client's copy",
       [this](const std::string&) { save(values(false, "\"E2\"", "theirs")); }, Outcome::row_changed,
       "\"E2\" - 0 0 - theirs"},
      {"a pull takes the same text under a new ETag",
       [this](const std::string&) { save(values(false, "\"E2\"", "server")); }, Outcome::row_changed,
       "\"E2\" - 0 0 - server"},
      {"a push's answer stamps an ETag",
       [this](const std::string& id) { exec(pool, "UPDATE events SET etag = '\"E3\"' WHERE id = '" + id + "'"); },
       Outcome::row_changed, "\"E3\" - 0 0 - server"},
      {"a conflict's verdict",
       [this](const std::string& id) {
         exec(pool, "UPDATE events SET etag = NULL, last_known_etag = NULL, push_status = 'failed_conflict' WHERE "
                    "id = '" + id + "'");
       },
       Outcome::row_changed, "- - 0 0 failed_conflict server"},
      // The push of the row's earlier edit marked on its way: the ticket of the resource hands its outcome on.
      {"a push marked in flight",
       [this](const std::string& id) { exec(pool, "UPDATE events SET push_status = 'pending' WHERE id = '" + id + "'"); },
       Outcome::saved, "- \"E\" 1 0 - edit"},
      {"the copy marked out of date",
       [this](const std::string& id) { exec(pool, "UPDATE events SET out_of_date = 1 WHERE id = '" + id + "'"); },
       Outcome::row_changed, "\"E\" - 0 0 - server"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec(pool, "DELETE FROM events");
    at(0);
    const auto id = save(values(false, "\"E\"", "server"));
    auto version = run(storage::event_edit_version(pool, id));
    ASSERT_TRUE(version && *version);
    at(1);
    c.meanwhile(id);
    auto saved = run(storage::save_edit_of_event(pool, id, **version, values(true, std::nullopt, "edit")));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->outcome, c.outcome);
    EXPECT_EQ(row(), c.row);
  }
}

// The same for a todo's edit.
TEST_F(CalendarRows, ATodoEditIsStoredOnlyOverTheVersionItWasBuiltOn) {
  using Outcome = storage::EditSave::Outcome;
  for (const bool pulled_meanwhile : {false, true}) {
    SCOPED_TRACE(pulled_meanwhile ? "a pull took another client's copy" : "nothing meanwhile");
    exec(pool, "DELETE FROM todos");
    at(0);
    storage::TodoValues t{.calendar_id = "cal", .account_id = "acc", .uid = "t1", .etag = "\"E\"", .ical_data = "server"};
    auto id = run(storage::save_todo(pool, t));
    ASSERT_TRUE(id) << id.error();
    auto version = run(storage::todo_edit_version(pool, *id));
    ASSERT_TRUE(version && *version);
    at(1);
    if (pulled_meanwhile) {
      t.etag = "\"E2\"";
      t.ical_data = "theirs";
      ASSERT_TRUE(run(storage::save_todo(pool, t)));
    }
    storage::TodoValues edit = t;
    edit.dirty = true;
    edit.ical_data = "edit";
    auto saved = run(storage::save_edit_of_todo(pool, *id, **version, edit));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->outcome, pulled_meanwhile ? Outcome::row_changed : Outcome::saved);
    EXPECT_EQ(q("SELECT COALESCE(etag, '-') || ' ' || dirty || ' ' || ical_data FROM todos"),
              pulled_meanwhile ? "\"E2\" 0 theirs" : "- 1 edit");
  }
}

TEST_F(CalendarRows, TodoUpsertAndPushStamps) {
  storage::TodoValues t{.calendar_id = "cal", .account_id = "acc", .uid = "t1", .etag = "\"E\"", .status = "COMPLETED"};
  auto id = run(storage::save_todo(pool, t));
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(q("SELECT status FROM todos"), "completed");
  t.dirty = true;
  t.status.reset();
  t.summary = "local";
  ASSERT_TRUE(run(storage::save_todo(pool, t)));
  EXPECT_EQ(q("SELECT status || ' ' || COALESCE(etag, '-') || ' ' || last_known_etag || ' ' || dirty FROM todos"),
            "needs-action - \"E\" 1");
  // A pulled copy with another text is refused; a tombstone stays one under a local save.
  storage::TodoValues pulled = t;
  pulled.dirty = false;
  pulled.summary = "server";
  pulled.ical_data = "other";
  auto same = run(storage::save_todo(pool, pulled));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *id);
  EXPECT_EQ(q("SELECT summary FROM todos"), "local");
  exec(pool, "UPDATE todos SET deleted = 1");
  ASSERT_TRUE(run(storage::save_todo(pool, t)));
  EXPECT_EQ(q("SELECT deleted || dirty FROM todos"), "11");
  exec(pool, "UPDATE todos SET deleted = 0");

  // The stamp and the claim lose to a re-edit made during the push.
  auto read = run(storage::get_todo_updated_at(pool, *id));
  ASSERT_TRUE(read && *read);
  at(5);
  ASSERT_TRUE(run(storage::save_todo(pool, t)));  // the re-edit
  auto stamped = run(storage::set_todo_etag_cas(pool, *id, **read, std::string("\"N\"")));
  ASSERT_TRUE(stamped);
  EXPECT_FALSE(*stamped);
  auto claimed = run(storage::claim_server_wins_todo(pool, *id, **read));
  ASSERT_TRUE(claimed);
  EXPECT_FALSE(*claimed);
  EXPECT_EQ(q("SELECT COALESCE(etag, '-') || ' ' || dirty FROM todos"), "- 1");
  auto fresh = run(storage::get_todo_updated_at(pool, *id));
  at(6);
  auto stamped_now = run(storage::set_todo_etag_cas(pool, *id, **fresh, std::string("\"N\"")));
  ASSERT_TRUE(stamped_now && *stamped_now);
  EXPECT_EQ(q("SELECT etag || ' ' || updated_at FROM todos"), "\"N\" 2024-03-01T00:00:06+00:00");
  auto after_stamp = run(storage::get_todo_updated_at(pool, *id));
  auto claim = run(storage::claim_server_wins_todo(pool, *id, **after_stamp));
  ASSERT_TRUE(claim && *claim);
  EXPECT_EQ(q("SELECT dirty || deleted || COALESCE(etag, '-') || COALESCE(last_known_etag, '-') || push_status || "
              "push_attempts FROM todos"),
            "00-\"N\"failed_conflict0");
  auto gone = run(storage::get_todo_updated_at(pool, "nope"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace brimlet::test
