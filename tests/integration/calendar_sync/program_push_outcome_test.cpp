// What the server acknowledged is what the running program shows, against a Radicale of the test's own: a burst of
// creates, edits, deletes and new contacts, all answered, cut by a SIGKILL while their pushes are on the wire, ends
// after the restart with every edit on the server and listed once (a create that reached the server before the kill
// is the program's own, not a conflict); and once a push is acknowledged, another client's later change to the same
// event or card is what the next pass shows, and the user's next edit is made on it. Two quick edits of a pulled
// event cut by kills, then another client's edit: the user's next edit never goes out as a create over it, and the
// other client's edit stays on the server with the conflict told, or the user's edits are on it.
#include <random>
#include <set>
#include <thread>

#include "program_fixture.h"
#include "support/peers_dav_user.h"

namespace brimlet {
namespace {

class ProgramPushOutcome : public CaldavProgramCrash {
 protected:
  Json update(const std::string& id, const std::string& summary) const {
    const Json request{{"event_id", id}, {"summary", summary}, {"dtstart", "2025-03-10T09:00:00"},
                       {"dtend", "2025-03-10T10:00:00"}, {"all_day", false}, {"alarms", Json::array()},
                       {"attendees", Json::array()}};
    auto updated = testing::call(*sandbox, "update_event", {{"accountId", account}, {"request", request}});
    EXPECT_EQ(updated.code, 0) << updated.value.dump();
    return updated.value;
  }
  std::string listed_book() const {
    const auto books = testing::call(*sandbox, "list_address_books_cmd", {{"accountId", account}}).value;
    // The server keeps this one book.
    if (books.is_array() && books.size() == 1 && books[0].is_object()) return books[0].value("id", "");
    return "";
  }
  // The server's book, once the sign-in's contacts round (or the sync asked for here) has listed it.
  std::string book() const {
    auto synced = sync_contacts();
    EXPECT_EQ(synced.code, 0) << synced.value.dump();
    std::string id;
    EXPECT_TRUE(testing::eventually([&] { return !(id = listed_book()).empty(); }, 30s));
    return id;
  }
  std::string create_contact(const std::string& book_id, const std::string& name) const {
    const Json request = {{"address_book_id", book_id},
                          {"display_name", name},
                          {"fields", Json::array({{{"type", "email"}, {"label", "work"}, {"address", "a@x.test"}}})}};
    auto created = testing::call(*sandbox, "create_contact_cmd", {{"accountId", account}, {"request", request}});
    EXPECT_EQ(created.code, 0) << created.value.dump();
    return created.value.is_string() ? created.value.get<std::string>() : "";
  }
  // Summaries as `list_events` shows March 2025, each as often as it is listed.
  std::multiset<std::string> listed_events() const {
    const Json request{{"account_id", account}, {"start", "2025-03-01T00:00:00.000Z"}, {"end", "2025-04-01T00:00:00.000Z"}};
    const auto rows = testing::call(*sandbox, "list_events", {{"request", request}}).value;
    std::multiset<std::string> out;
    if (rows.is_array())
      for (const auto& r : rows) out.insert(r.value("summary", ""));
    return out;
  }
  std::multiset<std::string> listed_contacts() const {
    const auto rows = testing::call(*sandbox, "list_contacts_cmd", {{"accountId", account}}).value;
    std::multiset<std::string> out;
    if (rows.is_array())
      for (const auto& r : rows) out.insert(r.value("display_name", ""));
    return out;
  }
  int cards_on_server(const std::string& name) const {
    return dav->resources_holding(kProgramUser, "Contacts", "FN:" + name + "\r\n");
  }
  testing::Called sync_contacts() const {
    return testing::call(*sandbox, "sync_contacts_cmd", {{"accountId", account}});
  }
  // The request as another client of the server sends it; its status code.
  std::string other_client_put(const std::string& href, const std::string& type, const std::string& text) const {
    const std::string file = (roots_dir.path() / "other-client.txt").string();
    std::ofstream(file, std::ios::binary) << text;
    const std::string url = href.starts_with("http") ? href : dav->base() + href;
    return testing::PeersDavUser::curl_as(dav->env(), kProgramUser, kProgramPassword,
                                          "-X PUT -H 'Content-Type: " + type + "' --data-binary @'" + file + "' '" +
                                              url + "'");
  }
};

TEST_F(ProgramPushOutcome, EditsOfABurstCutByAKillAreOnTheServerAndListedOnceAfterTheRestart) {
  with_address_book = true;
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 16));
  const std::string book_id = book();
  ASSERT_FALSE(book_id.empty());
  // The first creates, then at once edits of the first five, deletes of the next three, more creates and new
  // contacts: every command answers before its push is done, and the kill falls while those pushes are on the wire.
  std::vector<std::string> first;
  for (int i = 0; i < 8; ++i) first.push_back(create("First " + std::to_string(i)));
  for (int i = 0; i < 5; ++i) update(first[i], "First " + std::to_string(i) + " edited");
  for (int i = 5; i < 8; ++i) {
    auto deleted = testing::call(*sandbox, "delete_event_cmd", {{"accountId", account}, {"eventId", first[i]}});
    EXPECT_EQ(deleted.code, 0) << deleted.value.dump();
  }
  for (int i = 0; i < 6; ++i) create("Later " + std::to_string(i));
  for (int i = 0; i < 5; ++i) create_contact(book_id, "Person " + std::to_string(i));
  // The kill falls once the first creates reach the server, while the rest of the burst is on its way.
  ASSERT_TRUE(testing::eventually([&] { return on_server("First 0") + on_server("First 0 edited") > 0; }, 20s, 1ms));
  ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
  ASSERT_TRUE(instance->wait(10s));
  // Where the kill fell: how much of the burst the server held by then.
  int firsts = 0, edits = 0, later = 0, cards = 0;
  for (int i = 0; i < 8; ++i) firsts += on_server("First " + std::to_string(i));
  for (int i = 0; i < 5; ++i) edits += on_server("First " + std::to_string(i) + " edited");
  for (int i = 0; i < 6; ++i) later += on_server("Later " + std::to_string(i));
  for (int i = 0; i < 5; ++i) cards += cards_on_server("Person " + std::to_string(i));
  std::printf("at the kill: %d of 8 first creates as made, %d of 5 edits, %d of 6 later creates, %d of 5 cards\n", firsts,
              edits, later, cards);
  // A push the kill cut off counts as in flight for a minute; the test moves its mark back instead of waiting.
  {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    for (const char* table : {"events", "raw_contacts"})
      ASSERT_TRUE(conn.exec(std::string("UPDATE ") + table + " SET last_push_at = '2020-01-01T00:00:00Z' WHERE dirty = 1"));
  }
  instance = testing::start(*sandbox, "instance-restarted");
  events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"}, "events-restarted");
  ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();
  for (int pass = 0; pass < 2; ++pass) {
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    auto contacts = sync_contacts();
    ASSERT_EQ(contacts.code, 0) << contacts.value.dump();
  }

  const auto shown = listed_events();
  for (int i = 0; i < 5; ++i) {
    const std::string edited = "First " + std::to_string(i) + " edited";
    SCOPED_TRACE(edited);
    EXPECT_EQ(on_server(edited), 1);
    EXPECT_EQ(on_server("First " + std::to_string(i)), 0) << "the older version is gone";
    EXPECT_EQ(shown.count(edited), 1u);
    EXPECT_EQ(shown.count("First " + std::to_string(i)), 0u);
  }
  for (int i = 5; i < 8; ++i) {
    EXPECT_EQ(on_server("First " + std::to_string(i)), 0) << i;
    EXPECT_EQ(shown.count("First " + std::to_string(i)), 0u) << i;
  }
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(on_server("Later " + std::to_string(i)), 1) << i;
    EXPECT_EQ(shown.count("Later " + std::to_string(i)), 1u) << i;
  }
  const auto people = listed_contacts();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(cards_on_server("Person " + std::to_string(i)), 1) << i;
    EXPECT_EQ(people.count("Person " + std::to_string(i)), 1u) << i;
  }
  EXPECT_EQ(q("SELECT COUNT(*) FROM events WHERE dirty = 1") + " " + q("SELECT COUNT(*) FROM raw_contacts WHERE dirty = 1"),
            "0 0");
  // Our own writes found on the server are no conflict: nothing failed.
  for (const auto& line : testing::event_lines(*events)) {
    const std::string name = line.value("event", "");
    EXPECT_TRUE(name != "db:calendar_sync_failed" && name != "db:contact_sync_failed") << line.dump();
  }
}

TEST_F(ProgramPushOutcome, AnotherClientsChangeAfterOurAcknowledgedPushShowsAtTheNextPass) {
  with_address_book = true;
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 17));
  const std::string id = create("Ours");
  ASSERT_TRUE(testing::eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") == "ok"; }));
  // Acknowledged: the row holds the server's version and waits for nothing.
  EXPECT_EQ(q("SELECT dirty || ' ' || (etag IS NOT NULL) FROM events WHERE id = '" + id + "'"), "0 1");
  const std::string uid = q("SELECT uid FROM events WHERE id = '" + id + "'");
  const std::string theirs = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" + uid +
                             "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000\r\nDTEND:20250310T100000\r\n"
                             "SUMMARY:Theirs\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
  const std::string code = other_client_put(q("SELECT url FROM events WHERE id = '" + id + "'"), "text/calendar", theirs);
  ASSERT_TRUE(code.size() == 3 && code[0] == '2') << code;
  auto synced = sync();
  ASSERT_EQ(synced.code, 0) << synced.value.dump();
  EXPECT_EQ(listed_events().count("Theirs"), 1u);
  EXPECT_EQ(listed_events().count("Ours"), 0u);
  // The user's next edit is made on the server's latest copy: it goes in under that version, with no conflict.
  update(id, "Ours again");
  ASSERT_TRUE(testing::eventually([&] { return on_server("Ours again") == 1; }));
  EXPECT_EQ(on_server("Theirs"), 0);
  EXPECT_EQ(failures_heard(id), 0u);

  const std::string book_id = book();
  ASSERT_FALSE(book_id.empty());
  const std::string contact = create_contact(book_id, "Mina Park");
  ASSERT_TRUE(testing::eventually(
      [&] { return q("SELECT dirty || ' ' || (etag IS NOT NULL) FROM raw_contacts WHERE id = '" + contact + "'") == "0 1"; }))
      << q("SELECT dirty || ' ' || COALESCE(push_status, '-') FROM raw_contacts WHERE id = '" + contact + "'");
  const std::string card_uid = q("SELECT uid FROM raw_contacts WHERE id = '" + contact + "'");
  const std::string card = "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + card_uid +
                           "\r\nFN:Mina Park-Lee\r\nN:Park-Lee;Mina;;;\r\nEMAIL:a@x.test\r\nEND:VCARD\r\n";
  const std::string card_code = other_client_put(q("SELECT url FROM raw_contacts WHERE id = '" + contact + "'"), "text/vcard", card);
  ASSERT_TRUE(card_code.size() == 3 && card_code[0] == '2') << card_code;
  auto pulled = sync_contacts();
  ASSERT_EQ(pulled.code, 0) << pulled.value.dump();
  EXPECT_EQ(listed_contacts().count("Mina Park-Lee"), 1u);
  EXPECT_EQ(listed_contacts().count("Mina Park"), 0u);
}

TEST_F(ProgramPushOutcome, EditsCutByKillsNeverGoOutAsACreateOverAnotherClientsEdit) {
  ASSERT_NO_FATAL_FAILURE(start_program_against_own_server(BRIMLET_CALDAV_CRASH_DAV_PORT + 29));
  const std::string id = create("Pulled");
  ASSERT_TRUE(testing::eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") == "ok"; }));
  const std::string uid = q("SELECT uid FROM events WHERE id = '" + id + "'");
  const std::string href = q("SELECT url FROM events WHERE id = '" + id + "'");
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> pause_ms(0, 60);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("seed " + std::to_string(seed) + ", round " + std::to_string(round));
    const std::string v1 = "A-V1 " + std::to_string(round), v2 = "A-V2 " + std::to_string(round);
    update(id, v1);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    update(id, v2);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_TRUE(instance->wait(10s));
    // Started again and killed again at once, as the user may; the marks the kills left hold nothing back.
    instance = testing::start(*sandbox, "instance-" + std::to_string(round) + "-a");
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    ASSERT_EQ(::kill(instance->pid(), SIGKILL), 0);
    ASSERT_TRUE(instance->wait(10s));
    instance = testing::start(*sandbox, "instance-" + std::to_string(round) + "-b");
    events = std::make_unique<testing::Process>(*sandbox, std::vector<std::string>{"events"},
                                                "events-" + std::to_string(round));
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();
    const bool v2_there = on_server(v2) == 1;
    // Another client writes the event now.
    const std::string theirs_summary = "Theirs " + std::to_string(round);
    const std::string theirs = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Other//Client//EN\r\nBEGIN:VEVENT\r\nUID:" +
                               uid + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250310T090000\r\n"
                               "DTEND:20250310T100000\r\nSUMMARY:" + theirs_summary + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::string code = other_client_put(href, "text/calendar", theirs);
    ASSERT_TRUE(code.size() == 3 && code[0] == '2') << code;
    // The user's next edit, before any pass: under the version it is based on, never as a create.
    const std::string v3 = "A-V3 " + std::to_string(round);
    update(id, v3);
    ASSERT_TRUE(testing::eventually([&] { return q("SELECT push_status FROM events WHERE id = '" + id + "'") != "pending"; }, 20s));
    ASSERT_TRUE(testing::eventually([&] {
      return failures_heard(id) > 0 || on_server(v3) == 1;
    }, 30s)) << q("SELECT COALESCE(push_status, '-') FROM events WHERE id = '" + id + "'");
    std::printf("round %d: V2 on the server before the other client: %d; V3 there: %d; conflicts told: %zu\n", round,
                v2_there, on_server(v3), failures_heard(id));
    // The other client's edit is never overwritten unseen: the user hears of the conflict, and the server holds
    // either that edit or the user's next one made once the program had taken it in.
    EXPECT_GE(failures_heard(id), 1u) << "another client's edit overwritten without a word";
    const int theirs_there = on_server(theirs_summary), v3_there = on_server(v3);
    EXPECT_EQ(theirs_there + v3_there, 1);
    // The pass then shows the server's copy, clean, and the next round starts from it.
    auto synced = sync();
    ASSERT_EQ(synced.code, 0) << synced.value.dump();
    const std::string shown = theirs_there == 1 ? theirs_summary : v3;
    ASSERT_TRUE(testing::eventually([&] { return stored(shown) == "1 0"; }, 30s)) << stored(shown);
  }
}

}  // namespace
}  // namespace brimlet
