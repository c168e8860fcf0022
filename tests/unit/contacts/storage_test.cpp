// The contact tables one piece at a time: the pull upsert's guard, the e-mail lookup's order and filters, the
// search row kept by key, labels, and the push-state steps.
#include <gtest/gtest.h>

#include "caldav/client/put_precondition.h"
#include "contacts/provider.h"
#include "contacts/storage.h"
#include "contacts_fixture.h"

namespace brimlet::contacts::storage {
namespace {

using test::exec;
using test::run;

class ContactStorage : public test::ContactsStoreTest {
 protected:
  std::string add(const std::string& id, const std::string& book, const std::string& account, const std::string& email) {
    provider::NewContact c{id, book, account, "uid-" + id, "Name " + id, {}, {}, {}, {}, true};
    c.fields.push_back(fields::Email{"home", {}, email});
    auto done = run(provider::insert_contact(pool, c));
    EXPECT_TRUE(done) << done.error();
    return id;
  }
  PulledContact pulled(const std::string& uid, std::optional<std::string> etag, std::optional<std::string> vcard,
                       bool dirty = false) {
    PulledContact p;
    p.id = "new-" + uid, p.address_book_id = "book", p.account_id = "acc", p.uid = uid;
    p.etag = std::move(etag), p.vcard_data = std::move(vcard), p.display_name = "server", p.dirty = dirty;
    p.categories = "server-cat";
    return p;
  }
};

TEST_F(ContactStorage, PullUpsertGuardTable) {
  struct Case {
    const char* name;
    const char* existing;  // SET clause on the stored row
    std::optional<std::string> etag, vcard;
    bool incoming_dirty;
    const char* expect;  // display_name|dirty|deleted|last_known_etag
  } cases[] = {
      {"clean row takes the server copy", "dirty = 0", "E2", "V2", false, "server|0|0|<null>"},
      {"clean tombstone revives", "dirty = 0, deleted = 1", "E2", "V2", false, "server|0|0|<null>"},
      {"dirty row with other etag and card stays", "dirty = 1, etag = NULL, vcard_data = 'V1'", "E2", "V2", false,
       "local|1|0|E0"},
      {"dirty row converges on the stamped etag", "dirty = 1, etag = 'E2'", "E2", "V2", false, "server|0|0|<null>"},
      {"dirty row converges on the same card", "dirty = 1, etag = NULL, vcard_data = 'V2'", "E9", "V2", false,
       "server|0|0|<null>"},
      {"dirty tombstone waits for its delete", "dirty = 1, deleted = 1, etag = 'E2'", "E2", "V2", false,
       "local|1|1|E0"},
      {"incoming edit keeps the etag it replaces", "dirty = 0, etag = 'E1'", std::nullopt, "V3", true,
       "server|1|0|E1"},
  };
  for (const auto& c : cases) {
    exec(pool, "DELETE FROM raw_contacts");
    exec(pool,
         "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, display_name, etag, last_known_etag, "
         "starred, categories, created_at, updated_at) VALUES ('r', 'book', 'acc', 'u', 'local', 'E1', 'E0', 1, "
         "'mine', 't', 't')");
    exec(pool, std::string("UPDATE raw_contacts SET ") + c.existing);
    auto done = run(insert_raw_contact_with(pool, pulled("u", c.etag, c.vcard, c.incoming_dirty)));
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(q("SELECT display_name || '|' || dirty || '|' || deleted || '|' || COALESCE(last_known_etag, '<null>') "
                "FROM raw_contacts WHERE id = 'r'"),
              c.expect)
        << c.name;
    EXPECT_EQ(q("SELECT starred FROM raw_contacts WHERE id = 'r'"), "1") << c.name;
  }
  auto keep = pulled("u", "E5", "V5");
  keep.keep_local_categories = true;
  exec(pool, "UPDATE raw_contacts SET dirty = 0, categories = 'mine'");
  ASSERT_TRUE(run(insert_raw_contact_with(pool, keep)));
  EXPECT_EQ(q("SELECT categories FROM raw_contacts WHERE id = 'r'"), "mine");
  ASSERT_TRUE(run(insert_raw_contact_with(pool, pulled("fresh", "E", "V"))));
  EXPECT_EQ(run(get_raw_contact_id_by_uid(pool, "book", "fresh"))->value_or(""), "new-fresh");
}

// A pull reads the server while a push of the card is on its way; the push is answered and the card stamped clean
// before the pull writes: the pull's older copy must not replace the card the push made.
TEST_F(ContactStorage, APullThatReadBeforeAStampLeavesTheStampedCard) {
  exec(pool,
       "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, display_name, etag, last_known_etag, dirty, "
       "starred, categories, vcard_data, created_at, updated_at) VALUES ('r', 'book', 'acc', 'u', 'v4', NULL, 'k17', 1, "
       "0, '', 'V4', '2027-01-01T00:00:00.000000Z', '2027-01-01T00:00:00.000000Z')");
  ASSERT_EQ(run(record_push_outcome(pool, "r", caldav::push_machine::acknowledged("k19"), "2027-01-01T00:00:00.000000Z"))
                ->stamped,
            1);
  auto older = pulled("u", "k17", "V3");
  older.read_at = "2027-01-01T00:00:01.000000Z";  // after the edit, before the stamp
  ASSERT_TRUE(run(insert_raw_contact_with(pool, older)));
  EXPECT_EQ(q("SELECT display_name || '|' || etag || '|' || dirty FROM raw_contacts WHERE id = 'r'"), "v4|k19|0");
}

// A card whose edit was refused because the card was gone from the server, then restored there by another client:
// the pull takes the server's copy and the card is clean again. A refusal of another kind, a copy read before the
// refusal and the user's newer edit hold.
TEST_F(ContactStorage, ACardRefusedAsGoneTakesTheCopyRestoredAtItsAddress) {
  struct Case {
    const char* name;
    const char* state;  // SET clause on the stored edit
    const char* read_at;
    const char* expect;  // display_name|dirty|push_status|push_refused_status
  } cases[] = {
      {"refused as gone", "push_status = 'failed_refused', push_refused_status = 404", "2027-01-01T00:00:20Z",
       "server|0|-|-"},
      {"410 is gone too", "push_status = 'failed_refused', push_refused_status = 410", "2027-01-01T00:00:20Z",
       "server|0|-|-"},
      {"a copy read before the refusal", "push_status = 'failed_refused', push_refused_status = 404",
       "2027-01-01T00:00:05Z", "local|1|failed_refused|404"},
      {"refused for another reason", "push_status = 'failed_refused', push_refused_status = 403",
       "2027-01-01T00:00:20Z", "local|1|failed_refused|403"},
      {"a newer edit after the refusal", "push_status = NULL, push_refused_status = 404", "2027-01-01T00:00:20Z",
       "local|1|-|404"},
  };
  for (const auto& c : cases) {
    exec(pool, "DELETE FROM raw_contacts");
    exec(pool,
         "INSERT INTO raw_contacts (id, address_book_id, account_id, uid, display_name, etag, last_known_etag, dirty, "
         "starred, categories, vcard_data, last_push_at, created_at, updated_at) VALUES ('r', 'book', 'acc', 'u', "
         "'local', NULL, 'E1', 1, 0, '', 'V1', '2027-01-01T00:00:10Z', 't', 't')");
    exec(pool, std::string("UPDATE raw_contacts SET ") + c.state);
    auto restored = pulled("u", "E7", "V0");
    restored.read_at = c.read_at;
    ASSERT_TRUE(run(insert_raw_contact_with(pool, restored))) << c.name;
    EXPECT_EQ(q("SELECT display_name || '|' || dirty || '|' || COALESCE(push_status, '-') || '|' || "
                "COALESCE(push_refused_status, '-') FROM raw_contacts WHERE id = 'r'"),
              c.expect)
        << c.name;
  }
}

TEST_F(ContactStorage, EmailLookupTrimsLowersFiltersAndOrders) {
  add("a", "book", "acc", "Shared@Example.org");
  add("g", "gbook", "gacc", "shared@example.org");
  add("off", "book", "acc", "gone@example.org");
  exec(pool, "UPDATE raw_contacts SET deleted = 1 WHERE id = 'off'");
  auto find = [&](std::string email, std::optional<std::string> preferred) {
    auto r = run(find_by_email_case_insensitive(pool, std::move(email), std::move(preferred)));
    EXPECT_TRUE(r) << r.error();
    return r && *r ? (*r)->id : std::string("<none>");
  };
  exec(pool, "UPDATE raw_contacts SET updated_at = '2020' WHERE id = 'a'");
  exec(pool, "UPDATE raw_contacts SET updated_at = '2021' WHERE id = 'g'");
  EXPECT_EQ(find("  SHARED@example.ORG ", std::nullopt), "g") << "the newer one";
  EXPECT_EQ(find("shared@example.org", "acc"), "a") << "the preferred account first";
  exec(pool, "UPDATE raw_contacts SET starred = 1 WHERE id = 'a'");
  EXPECT_EQ(find("shared@example.org", std::nullopt), "a") << "starred before newer";
  EXPECT_EQ(find("gone@example.org", std::nullopt), "<none>");
  EXPECT_EQ(find("   ", std::nullopt), "<none>");
  exec(pool, "UPDATE address_books SET is_sync = 0 WHERE id = 'book'");
  EXPECT_EQ(find("shared@example.org", "acc"), "g");
  ASSERT_TRUE(run(upsert_contact_photo(pool, "g", std::string("\x00\x01", 2), std::string("image/png"), std::nullopt)));
  auto hit = run(find_by_email_case_insensitive(pool, "shared@example.org", std::nullopt));
  EXPECT_EQ((*hit)->photo_base64, "AAE=");
  EXPECT_EQ(to_json(**hit).dump(),
            R"({"id":"g","display_name":"Name g","picture_url":null,"photo_base64":"AAE=","photo_mime":"image/png"})");
}

TEST_F(ContactStorage, EmailLookupAndSearchRowsUseTheirIndexes) {
  std::string plan;
  {
    auto conn = run(pool->acquire());
    auto stmt = conn->get().prepare(
        "EXPLAIN QUERY PLAN SELECT 1 FROM raw_contacts_data d WHERE d.mime_type = 'email' AND lower(d.data1) = 'x'");
    ASSERT_TRUE(stmt);
    while (*stmt->step()) plan += stmt->column_text(3) + "\n";
  }
  EXPECT_NE(plan.find("idx_raw_contacts_data_email_lower"), std::string::npos) << plan;
  add("a", "book", "acc", "a@x");
  add("b", "book", "acc", "b@x");
  ASSERT_TRUE(run(update_fts(pool, "a", FtsTexts{"renamed", "", "", "", "renamed"})));
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts"), "2");
  EXPECT_EQ(q("SELECT name FROM contacts_fts WHERE raw_contact_id = 'a'"), "renamed");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts WHERE contacts_fts MATCH 'renamed'"), "1");
  ASSERT_TRUE(run(provider::hard_delete_contact(pool, "a")));
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts"), "1");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts_keys"), "1");
}

// A rewrite keeps the search row and its key; a key whose row is gone gets a new row, keyed again, never a
// contact without one.
TEST_F(ContactStorage, SearchRowsAreRewrittenUnderTheirKeyAndAStaleKeyIsMended) {
  add("a", "book", "acc", "a@x");
  const std::string key = q("SELECT fts_rowid FROM contacts_fts_keys WHERE raw_contact_id = 'a'");
  ASSERT_TRUE(run(update_fts(pool, "a", FtsTexts{"first", "", "", "", "first"})));
  EXPECT_EQ(q("SELECT fts_rowid FROM contacts_fts_keys WHERE raw_contact_id = 'a'"), key);
  EXPECT_EQ(q("SELECT raw_contact_id || ':' || name FROM contacts_fts WHERE rowid = " + key), "a:first");

  exec(pool, "DELETE FROM contacts_fts WHERE rowid = " + key);
  ASSERT_TRUE(run(update_fts(pool, "a", FtsTexts{"second", "", "", "", "second"})));
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts WHERE raw_contact_id = 'a'"), "1");
  EXPECT_EQ(q("SELECT f.name FROM contacts_fts f JOIN contacts_fts_keys k ON k.fts_rowid = f.rowid "
              "WHERE k.raw_contact_id = 'a'"), "second");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts WHERE contacts_fts MATCH 'first'"), "0");
}

// Many search rows in one run, keyed after all of them are written: a rewrite in place, a stale key mended, a
// contact with no row yet, and a contact named twice (its last texts hold, and it still ends with one row).
TEST_F(ContactStorage, SearchRowsWrittenInOneRunEndOneAKeyedRowPerContact) {
  add("a", "book", "acc", "a@x");
  add("b", "book", "acc", "b@x");
  add("c", "book", "acc", "c@x");
  const std::string key_a = q("SELECT fts_rowid FROM contacts_fts_keys WHERE raw_contact_id = 'a'");
  exec(pool, "DELETE FROM contacts_fts WHERE raw_contact_id IN ('b', 'c')");
  exec(pool, "DELETE FROM contacts_fts_keys WHERE raw_contact_id = 'c'");
  {
    auto conn = run(pool->acquire());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().exec("BEGIN IMMEDIATE"));
    auto done = replace_fts_rows(conn->get(), {{"c", FtsTexts{"cold", "", "", "", "cold"}},
                                               {"a", FtsTexts{"alpha", "", "", "", "alpha"}},
                                               {"b", FtsTexts{"bravo", "", "", "", "bravo"}},
                                               {"c", FtsTexts{"charlie", "", "", "", "charlie"}}});
    ASSERT_TRUE(done) << done.error().text();
    ASSERT_TRUE(conn->get().exec("COMMIT"));
  }
  EXPECT_EQ(q("SELECT fts_rowid FROM contacts_fts_keys WHERE raw_contact_id = 'a'"), key_a) << "rewritten in place";
  EXPECT_EQ(q("SELECT group_concat(k.raw_contact_id || ':' || f.name, ',') FROM (SELECT * FROM contacts_fts_keys "
              "ORDER BY raw_contact_id) k JOIN contacts_fts f ON f.rowid = k.fts_rowid"),
            "a:alpha,b:bravo,c:charlie");
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts"), "3") << "no row left without its key";
  EXPECT_EQ(q("SELECT COUNT(*) FROM contacts_fts WHERE contacts_fts MATCH 'cold'"), "0");
}

TEST_F(ContactStorage, AddressBooksKeepTheSyncSwitchOnRediscovery) {
  auto id = run(save_address_book_meta(pool, "acc", "/dav/a/new/", "New", false, true, std::nullopt));
  ASSERT_TRUE(id);
  exec(pool, "UPDATE address_books SET is_sync = 0, ctag = 'c1' WHERE id = '" + *id + "'");
  auto again = run(save_address_book_meta(pool, "acc", "/dav/a/new/", "Renamed", true, false, std::string("x")));
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(q("SELECT name || is_sync || ctag || is_shared || is_default FROM address_books WHERE id = '" + *id + "'"),
            "Renamed0c110");
  auto books = run(list_address_books(pool, "acc"));
  ASSERT_EQ(books->size(), 2u);
  EXPECT_EQ((*books)[0].name, "Contacts");
  EXPECT_EQ(run(get_address_book_sync(pool, "nope"))->has_value(), false);
}

TEST_F(ContactStorage, LabelMembershipCountsDistinctNamesOfTheAccount) {
  exec(pool,
       "INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, name, created_at, updated_at) "
       "VALUES ('1', 'gbook', 'gacc', 'contactGroups/a', 'Friends', 't', 't'), "
       "('2', 'book', 'acc', 'contactGroups/x', 'Other', 't', 't')");
  auto belongs = [&](std::vector<std::string> names) { return *run(contact_groups_belong_to_account(pool, "gacc", names)); };
  EXPECT_TRUE(belongs({}));
  EXPECT_TRUE(belongs({"contactGroups/a", "contactGroups/a"}));
  EXPECT_FALSE(belongs({"contactGroups/a", "contactGroups/x"}));
  EXPECT_FALSE(belongs({"contactGroups/A"}));
  std::vector<std::string> many(40000, "contactGroups/a");
  EXPECT_TRUE(belongs(many)) << "a list longer than the bound-parameter limit";
  EXPECT_EQ(run(find_contact_group_by_name(pool, "gacc", "friends"))->value_or(""), "contactGroups/a");
}

TEST_F(ContactStorage, PushStateSteps) {
  add("c", "book", "acc", "c@x");
  const std::string token = run(get_contact_updated_at(pool, "c"))->value();
  ASSERT_TRUE(run(mark_push_attempt_contact(pool, "c")));
  ASSERT_TRUE(run(mark_push_attempt_contact(pool, "c")));
  ASSERT_TRUE(run(mark_push_inflight_contact(pool, "c")));
  const auto stamp = [&](std::optional<std::string> etag, std::string version) {
    return run(record_push_outcome(pool, "c", caldav::push_machine::acknowledged(std::move(etag)), version))->stamped > 0;
  };
  ASSERT_TRUE(run(record_push_outcome(pool, "c", caldav::push_machine::after_failure(0))));
  EXPECT_EQ(q("SELECT push_status || push_attempts FROM raw_contacts WHERE id = 'c'"), "failed_transient2");
  EXPECT_FALSE(stamp("E", "older"));
  EXPECT_EQ(q("SELECT COALESCE(etag, '<null>') FROM raw_contacts WHERE id = 'c'"), "<null>");
  EXPECT_TRUE(stamp("E", token));
  // The stamp is a write of the row: what a pull read before it is older than the card now.
  const std::string stamped = run(get_contact_updated_at(pool, "c"))->value();
  EXPECT_GT(stamped, token);
  EXPECT_FALSE(stamp("E", token)) << "the stamp's own token is spent";
  EXPECT_TRUE(stamp(std::nullopt, stamped));
  EXPECT_EQ(q("SELECT etag || dirty || push_status || push_attempts FROM raw_contacts WHERE id = 'c'"), "E0ok0");
  EXPECT_FALSE(*run(claim_server_wins_delete(pool, "c", std::string("older"))));
  EXPECT_TRUE(*run(claim_server_wins_delete(pool, "c", stamped)));
  EXPECT_FALSE(*run(claim_server_wins_delete(pool, "c", stamped))) << "already deleted";
  EXPECT_EQ(q("SELECT deleted || dirty || (updated_at = '" + stamped + "') FROM raw_contacts WHERE id = 'c'"), "101");
  EXPECT_EQ(run(record_push_outcome(pool, "missing", caldav::push_machine::acknowledged("E"), token))->taken, 0);
  EXPECT_FALSE(run(get_contact_updated_at(pool, "missing"))->has_value());
  ASSERT_TRUE(run(bump_photo_dirty(pool, "c")));
  EXPECT_TRUE(*run(set_derived_categories(pool, "c", std::string("a"))));
  EXPECT_FALSE(*run(set_derived_categories(pool, "c", std::string("a"))));
  EXPECT_TRUE(*run(set_derived_categories(pool, "c", std::nullopt)));
  EXPECT_FALSE(*run(set_derived_categories(pool, "c", std::nullopt)));
}

// The server's copy won over an edit; the user edits again before a pull has stored that copy. The card is on the
// server, so the edit goes under the version it was based on (a 412 there is judged on the copy again), never as a
// create.
TEST_F(ContactStorage, AnEditAfterTheServersCopyWonIsNeverSentAsACreate) {
  add("c", "book", "acc", "c@x");
  exec(pool, "UPDATE raw_contacts SET etag = 'E1', url = '/book/c.vcf', dirty = 0 WHERE id = 'c'");
  const auto edit = [&] {
    provider::ContactUpdate u;
    u.id = "c", u.display_name = "Mine", u.vcard_data = "BEGIN:VCARD\r\nEND:VCARD\r\n", u.dirty = true;
    ASSERT_TRUE(run(provider::update_contact(pool, u)));
  };
  edit();
  const std::string token = run(get_contact_updated_at(pool, "c"))->value();
  ASSERT_TRUE(*run(claim_server_wins_update(pool, "c", token)));
  EXPECT_EQ(q("SELECT dirty || COALESCE(etag, '-') || push_status FROM raw_contacts WHERE id = 'c'"),
            "0-failed_conflict");
  edit();
  const auto pre = caldav::client::precondition_of_row(std::nullopt, std::string("failed_conflict"),
                                                       q("SELECT last_known_etag FROM raw_contacts WHERE id = 'c'"));
  EXPECT_EQ(pre.chain(caldav::push_queue::First{}), caldav::client::PutPrecondition{caldav::client::IfMatch{"E1"}});
}

TEST_F(ContactStorage, GmailCreateMarkersClearAllOrNone) {
  add("x", "gbook", "gacc", "x@x");
  add("y", "gbook", "gacc", "y@x");
  exec(pool, "UPDATE raw_contacts SET push_status = 'gmail_create_unknown', last_push_at = 't'");
  exec(pool,
       "CREATE TRIGGER refuse_y BEFORE UPDATE OF push_status ON raw_contacts WHEN OLD.id = 'y' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(run(clear_gmail_create_unknown(pool, {"x", "y"})));
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE push_status IS NULL"), "0");
  exec(pool, "DROP TRIGGER refuse_y");
  EXPECT_TRUE(run(clear_gmail_create_unknown(pool, {"x", "y"})));
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE push_status IS NULL AND last_push_at IS NULL"), "2");
}

}  // namespace
}  // namespace brimlet::contacts::storage
