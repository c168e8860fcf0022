// The contact editor's commands in-process: request reading, the photo cap and the photo an edited vCard carries,
// the move plan and the move itself, refusals that write nothing, the Google branch's local rules, and the CardDAV
// edit push against a scripted server (its precondition, its failures and what it hands to the next push).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>

#include "../gmail/sim_clock.h"
#include "account/credential.h"
#include "caldav/client/credentials.h"
#include "commands/contacts/create.h"
#include "commands/contacts/edit.h"
#include "commands/contacts/requests.h"
#include "commands/contacts/update_push.h"
#include "contacts/google_sync.h"
#include "contacts/provider.h"
#include "contacts/relocate.h"
#include "contacts_fixture.h"
#include "db/encryption.h"
#include "rt/runtime.h"
#include "support/eventually.h"

namespace brimlet::commands::contacts {
namespace {

using test::exec;
namespace fields = brimlet::contacts::fields;
namespace relocate = brimlet::contacts::relocate;
namespace pq = caldav::push_queue;

// The argument counts decoded bytes, so a test can sit exactly on the cap: 102,400 bytes become
// 136,536 base64 characters, and a check on the text's length instead would refuse them.
std::string photo_b64(std::size_t n) { return db::encryption::encode_base64(std::string(n, 'x'), true); }

TEST(ContactPhotoInput, DecodedSizeCapAndStrictBase64) {
  // The cap is inclusive: 102,400 bytes pass and one more is refused. On a refusal value_or gives
  // an empty string, so the check fails with size 0 instead of reading a value that is not there.
  EXPECT_EQ(decode_photo_input(photo_b64(102'400)).value_or("").size(), 102'400u);
  auto big = decode_photo_input(photo_b64(102'401));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message, "error.shared_contacts.editor.photo_too_large");
  EXPECT_EQ(big.error().detail.value_or(""), "size=102401; limit=102400");
  // One way to be malformed per entry: padding left off, a lone character that holds 6 bits and so
  // no whole byte, a space inside, and the right length but outside the alphabet. None is repaired
  // or skipped over.
  for (const char* bad : {"QQ", "Q===", "a b=", "@@@@"}) {
    auto refused = decode_photo_input(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().message, "error.contacts.photo_decode_failed") << bad;
  }
}

// The sources are tried in a fixed order: the new upload, then the delete flag, then the stored
// bytes, then the picture address. The delete stops the search, so neither stored bytes nor the
// address come back after it. Stored bytes without a type are written as image/jpeg. Of the
// addresses that get as far as the last step, the http one is kept as a URI, while file: and
// content: ones give no photo.
TEST(ContactPhotoInput, ThePhotoAnEditedCardCarries) {
  const InlinePhotoBytes fresh{"new", "image/png"};
  const StoredPhoto stored{"old", std::nullopt};
  struct Case {
    std::optional<InlinePhotoBytes> fresh;
    bool del;
    std::optional<StoredPhoto> stored;
    Opt picture;
    ResolvedPhoto want;
  } cases[] = {
      {fresh, true, stored, "https://p/x", fresh},  // a new photo wins over its own delete
      {{}, true, stored, "https://p/x", NoPhoto{}},
      {{}, false, stored, "https://p/x", InlinePhotoBytes{"old", "image/jpeg"}},
      {{}, false, StoredPhoto{"old", "image/gif"}, {}, InlinePhotoBytes{"old", "image/gif"}},
      {{}, false, {}, "http://p/x", PhotoUri{"http://p/x"}},
      {{}, false, {}, "file:///etc/passwd", NoPhoto{}},
      {{}, false, {}, "content://x", NoPhoto{}},
      {{}, false, {}, {}, NoPhoto{}},
  };
  // The picture address labels a failing row. Several rows share one or have none, so the printed
  // values are needed to tell those apart.
  for (const auto& c : cases) EXPECT_EQ(resolve_photo(c.fresh, c.del, c.stored, c.picture), c.want) << c.picture.value_or("-");
}

// A create needs its address book, its display name and its fields: each of the first three
// requests lacks one of them and is refused. An empty fields list counts as present.
TEST(ContactRequests, RequiredKeysPhotoFormsAndTypes) {
  EXPECT_FALSE(read_create_request(nlohmann::json::parse(R"({"display_name":"a","fields":[]})")));
  EXPECT_FALSE(read_create_request(nlohmann::json::parse(R"({"address_book_id":"b","fields":[]})")));
  EXPECT_FALSE(read_create_request(nlohmann::json::parse(R"({"address_book_id":"b","display_name":"a"})")));
  // The photo may come as a pair, base64 first and type second, as well as an object with named
  // keys. A null label_ids reads the same as an absent one, which differs from an empty list of
  // labels.
  auto arr = read_create_request(nlohmann::json::parse(R"({"address_book_id":"b","display_name":"a","fields":[],"photo":["QQ==","image/png"],"label_ids":null})"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->photo->mime, "image/png");
  EXPECT_FALSE(arr->label_ids);
  // The object form has no default type: without mime the whole request is refused, and the error
  // names the missing key so the caller can tell what to add.
  auto no_mime = read_create_request(nlohmann::json::parse(R"({"address_book_id":"b","display_name":"a","fields":[],"photo":{"base64":"QQ=="}})"));
  ASSERT_FALSE(no_mime);
  EXPECT_NE(no_mime.error().find("mime"), std::string::npos);
  // In an update, null means "leave it alone" just as an absent key does, so this request changes
  // the star and the photo but not the name.
  auto update = read_update_request(nlohmann::json::parse(R"({"display_name":null,"starred":true,"photo_delete":true})"));
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->display_name);
  EXPECT_TRUE(update->photo_delete);
  EXPECT_FALSE(update->fields) << "absent fields keep the stored ones";
  // Types are strict: a string is not turned into a boolean, and one wrong value refuses the
  // request.
  EXPECT_FALSE(read_update_request(nlohmann::json::parse(R"({"starred":"yes"})")));
}

// The plan depends on two questions: is the target another book, and does the card have a URL,
// meaning a copy on the server to remove. Without a URL no tombstone is planned even if ETags are
// stored. With one, the current ETag is preferred, then the last known, and if both are missing
// the tombstone is still left, with no ETag to guard its delete.
TEST(ContactRelocation, Plan) {
  using relocate::MoveLeavingTombstone, relocate::MoveOnly, relocate::NoChange;
  struct Case {
    const char* target;
    Opt url, etag, last_known;
    relocate::RelocationPlan want;
  } cases[] = {
      {"book", "u", "e", {}, NoChange{}},
      {"other", {}, "e", "k", MoveOnly{}},
      {"other", "u", "e", "k", MoveLeavingTombstone{"e"}},
      {"other", "u", {}, "k", MoveLeavingTombstone{"k"}},  // edited since the push: the server's last ETag
      {"other", "u", {}, {}, MoveLeavingTombstone{}},
  };
  // The source is "book" in each case, so the first row, which targets "book" too, is the one that
  // plans no change although it has a URL and an ETag.
  for (const auto& c : cases) {
    EXPECT_EQ(relocate::plan_relocation("book", c.target, c.url, c.etag, c.last_known), c.want) << c.target;
  }
  // A collection URL may be stored with or without its final slash. Both give one slash before the
  // file name, so the same UID leads to the same resource.
  EXPECT_EQ(collection_resource_path("/dav/a/book", "u1"), "/dav/a/book/u1.vcf");
  EXPECT_EQ(collection_resource_path("/dav/a/book/", "u1"), "/dav/a/book/u1.vcf");
}

// Background push jobs add events while the test's thread reads them, so each access goes through
// the mutex. It is held by shared_ptr, which lets a listener that outlives the test keep writing
// to valid memory.
struct EditHeard {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Returns a copy, so callers can loop and parse at leisure without holding the lock or having
  // the vector grow under them.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
  // Counts by prefix because an entry is the event's name, a space and its payload:
  // "db:contacts_changed" matches whatever the payload says. The lock is taken inside all(), so
  // this must not be called with the mutex held, as std::mutex cannot be locked twice by one
  // thread.
  std::size_t count(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& e : all()) n += e.starts_with(prefix);
    return n;
  }
};

// Runs the commands against a real database while their pushes go on in the background. What a
// command does before it answers can be checked at once; what a push does has to be polled for.
class ContactEditCommands : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    // The runtime belongs to the process and is not taken down after a test, so later tests find
    // it installed and must not install a second one.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    exec(pool, "INSERT INTO address_books (id, account_id, name, url, created_at, updated_at) VALUES "
               "('book2', 'acc', 'Second', '/dav/a/book2/', 't', 't')");
    for (const char* name : {"db:contacts_changed", "db:contact_sync_failed"}) {
      // The record is the listener's own: a push job may still announce after the test has ended.
      app.listen(name, [heard = heard, name](const nlohmann::json& payload) { heard->add(std::string(name) + " " + payload.dump()); });
    }
    // Stands in for the whole Google sync: it notes the account and reports empty counts, so no
    // request leaves the test and the number of pushes asked for can be counted.
    brimlet::contacts::google_sync::install_sync_all(
        [this](db::pool::PoolHandle, platform::AppHandle, std::string account, rt::CancellationToken)
            -> asio::awaitable<std::expected<brimlet::contacts::google_sync::SyncCounts, std::string>> {
          heard->add("google push " + account);
          co_return brimlet::contacts::google_sync::SyncCounts{};
        });
  }
  // The hook is process-wide and its lambda holds this fixture's address, so it is emptied before
  // the fixture goes away; a later test would otherwise call into a destroyed object.
  void TearDown() override { brimlet::contacts::google_sync::install_sync_all({}); }
  // Inserts through the provider, below the commands, so setting up a contact neither announces a
  // change nor asks for a push. The UID is derived from the id ("c1" gets "uid-c1"), and an empty
  // url means the server has no copy yet.
  void contact(const std::string& id, const std::string& book, const std::string& account, Opt url) {
    auto done = test::run(brimlet::contacts::provider::insert_contact(
        pool, brimlet::contacts::provider::NewContact{id, book, account, "uid-" + id, std::string("Sora Kim"), {}, url,
                                                      {}, {fields::Phone{"mobile", {}, "+82 10-1234-5678"}}, false}));
    ASSERT_TRUE(done) << done.error();
  }
  ContactServices services() { return {pool, app}; }
  // A refusal becomes its message, a space and its detail. The space is there even when the detail
  // is empty, so comparisons must allow for it.
  std::string error_of(const std::expected<void, error::IpcError>& r) {
    return r ? std::string("ok") : r.error().message + " " + r.error().detail.value_or("");
  }

  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<EditHeard> heard = std::make_shared<EditHeard>();
};

TEST_F(ContactEditCommands, RefusalsWriteNothing) {
  contact("g1", "gbook", "gacc", {});
  // The row is captured with its updated_at, so a write that put the same values back under a new
  // time would show too. It holds g1 alone, which is why the later comparison filters on that id
  // once c1 exists.
  const std::string before = q("SELECT group_concat(id || updated_at || deleted) FROM raw_contacts");
  CreateContactRequest foreign{"gbook", "X", {}, {}, {}};
  auto made = test::run(create_contact(services(), "acc", foreign));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "error.contacts.address_book_account_mismatch");
  // This book does belong to the account, so the ownership check passes and the photo's size, one
  // byte over, is what refuses the create.
  CreateContactRequest big{"book", "X", {}, ContactPhotoInput{photo_b64(102'401), "image/jpeg"}, {}};
  auto large = test::run(create_contact(services(), "acc", big));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "error.shared_contacts.editor.photo_too_large");
  UpdateContactRequest rename;
  rename.display_name = "Other";
  auto updated = test::run(update_contact(services(), "acc", "g1", rename));
  EXPECT_EQ(error_of(updated), "error.contacts.contact_account_mismatch contact=g1 account=acc owner=gacc");
  EXPECT_EQ(error_of(test::run(delete_contact(services(), "acc", "g1"))),
            "error.contacts.contact_account_mismatch contact=g1 account=acc owner=gacc");
  UpdateContactRequest move;
  move.address_book_id = "gbook";
  contact("c1", "book", "acc", {});
  // 45 characters are the error key and the space after it: the key is compared and the detail
  // left out.
  EXPECT_EQ(error_of(test::run(update_contact(services(), "acc", "c1", move))).substr(0, 45),
            "error.contacts.address_book_account_mismatch ");
  EXPECT_EQ(q("SELECT group_concat(id || updated_at || deleted) FROM raw_contacts WHERE id = 'g1'"), before);
  EXPECT_EQ(q("SELECT address_book_id || dirty FROM raw_contacts WHERE id = 'c1'"), "book0");
  // Two rows are the two the test inserted: neither refused create left a contact, and neither the
  // refused delete nor the refused move left a tombstone.
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts"), "2");
  EXPECT_EQ(heard->count("db:contacts_changed"), 0u);
}

TEST_F(ContactEditCommands, GoogleCreateTakesOnlyTheAccountsLabels) {
  exec(pool, "INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, name, created_at, updated_at) "
             "VALUES ('gbook:contactGroups/1', 'gbook', 'gacc', 'contactGroups/1', 'Family', 't', 't')");
  // One label of the account and one unknown to it: the create is refused as a whole, not stored
  // with the label that fits, and the detail lists both labels as they were asked for.
  CreateContactRequest foreign{"gbook", "Mina", {}, {}, std::vector<std::string>{"contactGroups/1", "contactGroups/x"}};
  auto refused = test::run(create_contact(services(), "gacc", foreign));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "error.contacts.label_account_mismatch");
  EXPECT_EQ(refused.error().detail.value_or(""), "account=gacc labels=[\"contactGroups/1\", \"contactGroups/x\"]");
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts"), "0");
  CreateContactRequest ok{"gbook", "Mina", {fields::Email{"home", {}, "mina@x.test"}}, {}, std::vector<std::string>{"contactGroups/1"}};
  auto made = test::run(create_contact(services(), "gacc", ok));
  ASSERT_TRUE(made) << made.error().message;
  // The label's resource name is stored as its readable name, "Family". The row is dirty because
  // Google has yet to hear of it, and it has neither a URL nor a vCard, which belong to the
  // CardDAV side.
  EXPECT_EQ(q("SELECT categories || '|' || dirty || '|' || COALESCE(url, '-') || '|' || COALESCE(vcard_data, '-') FROM raw_contacts"),
            "Family|1|-|-");
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] { return heard->count("db:contacts_changed") == 2; }))
      << "the command's, then the finished push's";
  // Checked after the wait above: the second change is announced once the push has finished, so
  // its record is already there.
  EXPECT_EQ(heard->count("google push gacc"), 1u);
}

// A contact without a name field is named by its display name on Google: a new one alone is an edit to send. The
// same name again, or categories (the labels' to change), write nothing.
TEST_F(ContactEditCommands, GoogleUpdateOfTheNameAloneIsSentAndCategoriesAreNot) {
  contact("g1", "gbook", "gacc", {});
  UpdateContactRequest rename;
  rename.display_name = "Renamed";
  rename.categories = "Injected";
  // Naming the contact's own book is no move and passes; the last check in this test names another
  // and is refused.
  rename.address_book_id = "gbook";
  ASSERT_EQ(error_of(test::run(update_contact(services(), "gacc", "g1", rename))), "ok");
  // Reads as name, dirty 1, starred 0.
  EXPECT_EQ(q("SELECT display_name || dirty || starred FROM raw_contacts"), "Renamed10");
  EXPECT_EQ(q("SELECT COALESCE(categories, '-') FROM raw_contacts"), "-");
  // With updated_at in the comparison, the second rename has to skip the write altogether, not
  // just store equal values.
  const std::string renamed = q("SELECT display_name || updated_at || dirty || starred FROM raw_contacts WHERE id = 'g1'");
  UpdateContactRequest again;
  again.display_name = "Renamed";
  ASSERT_EQ(error_of(test::run(update_contact(services(), "gacc", "g1", again))), "ok");
  EXPECT_EQ(q("SELECT display_name || updated_at || dirty || starred FROM raw_contacts WHERE id = 'g1'"), renamed);
  // The push is asked for as the command answers and runs on its own: waited for, as the changes it announces are.
  ASSERT_TRUE(brimlet::testing_support::poll_until(
      [&] { return heard->count("db:contacts_changed") >= 2 && heard->count("google push gacc") >= 1; }))
      << "the command's change, then the finished push's, and the push asked for";

  contact("g2", "gbook", "gacc", {});
  UpdateContactRequest star;
  star.starred = true;
  ASSERT_EQ(error_of(test::run(update_contact(services(), "gacc", "g2", star))), "ok");
  EXPECT_EQ(q("SELECT starred || dirty FROM raw_contacts WHERE id = 'g2'"), "10") << "a star alone stays local";

  UpdateContactRequest move;
  // No such book exists, yet the answer is that moving is unsupported: for a Google contact the
  // move is refused for what it is, whatever the target.
  move.address_book_id = "elsewhere";
  EXPECT_EQ(error_of(test::run(update_contact(services(), "gacc", "g1", move))),
            "error.contacts.address_book_move_unsupported contact=g1 book=gbook→elsewhere");
}

TEST_F(ContactEditCommands, MoveLeavesATombstoneWithTheServersLastEtag) {
  contact("c1", "book", "acc", std::string("https://dav.test/dav/a/book/uid-c1.vcf"));
  // The state of a card edited since its last push: the current ETag is gone and the last known
  // one remains. The server id and push status are filled in so that clearing them during the move
  // can be seen.
  exec(pool, "UPDATE raw_contacts SET etag = NULL, last_known_etag = '\"k\"', server_id = 's', push_status = 'ok'");
  // The result has two layers: an error if the move is refused, otherwise an optional that holds
  // the tombstone, or nothing when no server copy has to be removed.
  auto moved = test::run(relocate::relocate_contact(pool, "c1", "book2", "new-uid", "https://dav.test/dav/a/book2/new-uid.vcf"));
  ASSERT_TRUE(moved) << moved.error();
  ASSERT_TRUE(*moved);
  EXPECT_EQ((*moved)->old_url, "https://dav.test/dav/a/book/uid-c1.vcf");
  EXPECT_EQ((*moved)->etag, "\"k\"");
  // The contact keeps its id but starts afresh in the new book: new UID, then three dashes for the
  // cleared server id, last ETag and push status, then dirty 1 and deleted 0, so it is sent as a
  // card the new collection has not seen.
  EXPECT_EQ(q("SELECT address_book_id || uid || COALESCE(server_id, '-') || COALESCE(last_known_etag, '-') || "
              "COALESCE(push_status, '-') || dirty || deleted FROM raw_contacts WHERE id = 'c1'"),
            "book2new-uid---10");
  // The tombstone is a separate row that keeps the old book, UID and URL. The last known ETag "k"
  // now sits in its etag column, and it is both dirty and deleted: a delete still to be sent.
  EXPECT_EQ(q("SELECT address_book_id || uid || etag || url || dirty || deleted FROM raw_contacts WHERE id = '" +
              (*moved)->id + "'"),
            "bookuid-c1\"k\"https://dav.test/dav/a/book/uid-c1.vcf11");
  auto foreign = test::run(relocate::relocate_contact(pool, "c1", "gbook", "u3", "x"));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error(), "error.contacts.address_book_account_mismatch: book=gbook account=acc owner=Some(\"gacc\")");
  EXPECT_EQ(q("SELECT address_book_id FROM raw_contacts WHERE id = 'c1'"), "book2");
  // Moving to the book it is already in succeeds with nothing to report, and the UID and URL
  // passed in are ignored.
  auto same = test::run(relocate::relocate_contact(pool, "c1", "book2", "u4", "y"));
  ASSERT_TRUE(same && !*same);
  EXPECT_EQ(q("SELECT uid FROM raw_contacts WHERE id = 'c1'"), "new-uid");
}

TEST_F(ContactEditCommands, CardDavEditIsStoredAndAnnouncedBeforeAnyServerWork) {
  contact("c1", "book", "acc", std::string("https://dav.test/dav/a/book/uid-c1.vcf"));
  exec(pool, "UPDATE raw_contacts SET etag = '\"e0\"', push_status = 'ok'");
  UpdateContactRequest edit;
  edit.display_name = "Sora K.";
  edit.photo = ContactPhotoInput{photo_b64(10), "image/png"};
  ASSERT_EQ(error_of(test::run(update_contact(services(), "acc", "c1", edit))), "ok");
  // Editing moves the ETag "e0" from etag to last_known_etag: the row no longer matches the
  // server's copy, but the push still needs that value as its precondition.
  EXPECT_EQ(q("SELECT display_name || '|' || dirty || '|' || COALESCE(etag, '-') || '|' || last_known_etag FROM raw_contacts"),
            "Sora K.|1|-|\"e0\"");
  const std::string card = q("SELECT vcard_data FROM raw_contacts");
  EXPECT_NE(card.find("FN:Sora K."), std::string::npos) << card;
  EXPECT_NE(card.find("PHOTO"), std::string::npos) << card;
  // The card is rebuilt by the edit, and it must keep its UID, or the server and other clients
  // would take it for a different contact.
  EXPECT_NE(card.find("UID:uid-c1"), std::string::npos) << card;
  EXPECT_EQ(q("SELECT mime_type FROM contact_photos"), "image/png");
  // Counted without polling: this change is announced by the command before it returns, not by the
  // push.
  EXPECT_EQ(heard->count("db:contacts_changed"), 1u);
  // This account has no DAV credentials: the background push tells the windows, the edit stays.
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] { return heard->count("db:contact_sync_failed") == 1; }));
  // The payload starts after the first space of the entry. It must name the contact and the
  // operation, since the command has long answered "ok" and this event is how a window learns
  // which edit failed.
  for (const auto& e : heard->all()) {
    if (!e.starts_with("db:contact_sync_failed")) continue;
    const auto payload = nlohmann::json::parse(e.substr(e.find(' ') + 1));
    EXPECT_EQ(payload["contact_id"], "c1");
    EXPECT_EQ(payload["op"], "update");
  }
  EXPECT_EQ(q("SELECT display_name || dirty FROM raw_contacts"), "Sora K.1");
}

// An edit of the name alone writes the phone the server typed with the server's own parameters; a phone the edit
// adds gets the registered type of its kind; a contact without a name field gets an N without parts.
TEST_F(ContactEditCommands, AnEditKeepsThePhoneTypesTheServerWrote) {
  contact("c1", "book", "acc", std::string("https://dav.test/dav/a/book/uid-c1.vcf"));
  exec(pool, "UPDATE raw_contacts SET etag = '\"e0\"', push_status = 'ok', vcard_data = 'BEGIN:VCARD\r\nVERSION:3.0\r\n"
             "UID:uid-c1\r\nFN:Sora Kim\r\nTEL;TYPE=CELL,VOICE;TYPE=pref:+82 10-1234-5678\r\nEND:VCARD\r\n'");
  UpdateContactRequest rename;
  rename.display_name = "Sora K.";
  ASSERT_EQ(error_of(test::run(update_contact(services(), "acc", "c1", rename))), "ok");
  std::string card = q("SELECT vcard_data FROM raw_contacts");
  // The line breaks on both sides make this a match of the whole line, so a parameter added,
  // dropped or reordered would fail it.
  EXPECT_NE(card.find("\r\nTEL;TYPE=CELL,VOICE;TYPE=pref:+82 10-1234-5678\r\n"), std::string::npos) << card;
  // Four semicolons separate the five parts of N, all of them empty.
  EXPECT_NE(card.find("\r\nN:;;;;\r\n"), std::string::npos) << card;

  UpdateContactRequest add_phone;
  // The first number equals the stored one and is matched to the server's line; the second is new,
  // so its kind is translated to TYPE=CELL.
  add_phone.fields = std::vector<fields::ContactFieldInput>{fields::Phone{"mobile", {}, "+82 10-1234-5678"},
                                                            fields::Phone{"mobile", {}, "+82 10-9999-0000"}};
  ASSERT_EQ(error_of(test::run(update_contact(services(), "acc", "c1", add_phone))), "ok");
  card = q("SELECT vcard_data FROM raw_contacts");
  EXPECT_NE(card.find("\r\nTEL;TYPE=CELL,VOICE;TYPE=pref:+82 10-1234-5678\r\n"), std::string::npos) << card;
  EXPECT_NE(card.find("\r\nTEL;TYPE=CELL:+82 10-9999-0000\r\n"), std::string::npos) << card;
  // "mobile" is the editor's own word for the kind and must not reach the card in either line.
  EXPECT_EQ(card.find("mobile"), std::string::npos) << card;
}

TEST_F(ContactEditCommands, DeleteWithoutServerCopyStaysATombstone) {
  contact("c1", "book", "acc", {});
  ASSERT_EQ(error_of(test::run(delete_contact(services(), "acc", "c1"))), "ok");
  // The row stays, marked deleted and dirty, even though no URL says the server has a copy.
  EXPECT_EQ(q("SELECT deleted || dirty FROM raw_contacts"), "11");
  EXPECT_EQ(heard->count("db:contacts_changed"), 1u);
  // Deleting an id that does not exist counts as done, so a repeated delete is harmless to the
  // caller.
  ASSERT_EQ(error_of(test::run(delete_contact(services(), "acc", "missing"))), "ok");
}

// One scripted reply of the server. Fields left out keep their defaults, so {412} is a bare status
// without headers or body.
struct EditAnswer {
  int status = 201;
  platform::http::Headers headers{};
  std::string body{};
};

// Drives one push to its end with no network and no real waiting. Requests go to a script, time
// comes from the simulated clock, and the tickets of the push queue show what a push takes from
// the one before it and hands to the one after.
class ContactUpdatePushTask : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    account::credential::testing::reset_key_for_tests(std::string("contact-update-push-machine"));
    // Base URLs found for an account are remembered across the process; they are dropped so that
    // each test works out its own from the configuration stored below.
    caldav::client::testing::forget_dav_base_urls();
    exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
               "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
    ASSERT_TRUE(test::run(account::credential::store_password_db(pool, "acc", "imap", "pw")));
    exec(pool, "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('c1', "
               "'a@example.org', 1, 1, '{\"AppCardDAVConfiguration\":{\"ServerAddress\":\"dav.test\"}}', 't')");
    connection = std::make_shared<caldav::client::DavConnection>();
    connection->clock = &clock;
    // The request is recorded before the reply is chosen, so attempts against a dead server are
    // counted too. Replies are used in order, and a request beyond the script gets a 599, which
    // shows up as a failed push instead of a read from an empty queue.
    connection->send = [this](platform::http::Request request)
        -> asio::awaitable<std::expected<platform::http::Response, platform::http::TransportError>> {
      requests.push_back(request);
      if (server_down) co_return std::unexpected(platform::http::TransportError{platform::http::TransportErrorKind::other, "connection refused"});
      EditAnswer a = script.empty() ? EditAnswer{599} : script.front();
      if (!script.empty()) script.pop_front();
      co_return platform::http::Response::canned(a.status, a.headers, a.body);
    };
    app.listen("db:contact_sync_failed", [this](const nlohmann::json& p) { failures.push_back(p.dump()); });
    // The URL is stored with an origin other than the configured dav.test, and the card is just
    // "V", so it is easy to see whether a push rewrites either of them.
    auto done = test::run(brimlet::contacts::provider::insert_contact(
        pool, brimlet::contacts::provider::NewContact{"c", "book", "acc", "u", std::string("C"), {},
                                                      std::string("https://other.origin/dav/a/book/u.vcf"), std::string("V"), {},
                                                      true}));
    ASSERT_TRUE(done);
    // The row's updated_at as it was when the push was prepared. The push compares it afterwards
    // to tell whether a newer edit came in while it was under way.
    token = q("SELECT updated_at FROM raw_contacts WHERE id = 'c'");
  }
  void TearDown() override { account::credential::testing::clear_cache_for_tests(); }
  void push(caldav::client::IpcPutPre pre, std::optional<pq::PushTicket> ticket) {
    ContactUpdatePush p{"acc", "c", "https://other.origin/dav/a/book/u.vcf", "V", token, pre};
    // The task goes in as a parameter, not a capture, so it lives in the coroutine's own frame: a
    // captured one would be gone with the temporary lambda while the coroutine was still
    // suspended. The bool merely gives the clock a result to return.
    clock.run(io, [](auto task) -> asio::awaitable<bool> {
      co_await std::move(task);
      co_return true;
    }(push_contact_update(app, pool, std::move(p), std::move(ticket), connection)));
  }
  // A header that was not sent reads as "-", so its absence can be compared like a value.
  std::string header(std::size_t i, const char* name) {
    return std::string(platform::http::find_header(requests.at(i).headers, name).value_or("-"));
  }
  std::string state() { return q("SELECT COALESCE(etag, '-') || '|' || COALESCE(push_status, '-') FROM raw_contacts"); }

  asio::io_context io;
  gmail::testing::SimClock clock;
  std::shared_ptr<caldav::client::DavConnection> connection;
  std::deque<EditAnswer> script;
  std::vector<platform::http::Request> requests;
  platform::AppHandle app = platform::AppHandle::create();
  std::vector<std::string> failures;
  std::string token;
  bool server_down = false;
};

using Pre = caldav::client::IpcPutPre;

TEST_F(ContactUpdatePushTask, FollowsTheCreatesEtagOnTheDavOrigin) {
  // Tickets for one key form a line in the order they were reserved: what the create finishes with
  // is what the update receives, here the ETag "c1".
  auto create = pq::reserve("contact:book:u");
  auto update = pq::reserve("contact:book:u");
  std::move(create).finish(pq::Pushed{std::string("\"c1\"")});
  script = {{204, {{"ETag", "\"e2\""}}}};
  // The push brings no ETag of its own and takes the precondition from the ticket before it.
  // Sending If-None-Match as well would demand that the card be absent, and the update would fail.
  push(Pre{std::nullopt, Pre::FromPrevious{}}, std::move(update));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].url, "https://dav.test/dav/a/book/u.vcf") << "a foreign origin is moved onto the DAV base";
  EXPECT_EQ(header(0, "If-Match"), "\"c1\"");
  EXPECT_EQ(header(0, "If-None-Match"), "-");
  EXPECT_EQ(state(), "\"e2\"|ok");
  EXPECT_TRUE(failures.empty());
}

// Settled at the first 412: the edit gives way to the server's copy (no longer dirty, so no re-push sends the same
// stale If-Match again), which the row takes in the same write from the one read that judged it, and the book's tag
// goes so the next pull fetches the book again; the page hears of it once.
TEST_F(ContactUpdatePushTask, A412LetsTheServersCopyWinAtOnceAndIsHandedOnAsAConflict) {
  exec(pool, "UPDATE address_books SET ctag = 'tag-1' WHERE id = 'book'");
  auto mine = pq::reserve("contact:book:u");
  auto next = pq::reserve("contact:book:u");
  const EditAnswer theirs{200, {{"ETag", "\"e9\""}}, "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:u\r\nFN:Theirs\r\nEND:VCARD\r\n"};
  // The read asks whether the copy is our own unanswered write; the copy it brings is the one that won.
  script = {{412}, theirs};
  push(Pre{std::string("\"e0\""), Pre::Explicit{"\"e0\""}}, std::move(mine));
  // Exactly two requests, the refused PUT and one read: the PUT is not tried again with the fresh
  // ETag, which would overwrite the server's copy.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(header(0, "If-Match"), "\"e0\"");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].url, requests[0].url);
  // The row has the winning copy's ETag, so the next edit starts from it, while the status still
  // records that an edit was lost.
  EXPECT_EQ(state(), "\"e9\"|failed_conflict");
  EXPECT_EQ(q("SELECT display_name FROM raw_contacts"), "Theirs");
  EXPECT_EQ(q("SELECT dirty FROM raw_contacts"), "0");
  EXPECT_EQ(q("SELECT COALESCE(ctag, '-') FROM address_books WHERE id = 'book'"), "-");
  ASSERT_EQ(failures.size(), 1u);
  const auto event = nlohmann::json::parse(failures[0]);
  EXPECT_EQ(event["op"], "update");
  EXPECT_EQ(event["status"], 412);
  // The push behind this one learns of the conflict from the ticket, so it does not go out on the
  // ETag that has just been refused.
  EXPECT_TRUE(std::holds_alternative<pq::Conflict>(clock.run(io, next.wait())));
}

TEST_F(ContactUpdatePushTask, AfterAMoveTheOldPlaceIsNeverWritten) {
  auto mover = pq::reserve("contact:book:u");
  auto mine = pq::reserve("contact:book:u");
  auto next = pq::reserve("contact:book:u");
  // The push in front has moved the card to another place, so the URL this push was prepared with
  // is out of date, and a PUT there would bring the card back in the old book.
  std::move(mover).finish(pq::Moved{});
  push(Pre{std::nullopt, Pre::FromPrevious{}}, std::move(mine));
  EXPECT_TRUE(requests.empty());
  // The row is left as it was: no ETag and no status, neither success nor failure.
  EXPECT_EQ(state(), "-|-");
  EXPECT_TRUE(std::holds_alternative<pq::Moved>(clock.run(io, next.wait())));
}

TEST_F(ContactUpdatePushTask, AServerThatIsDownLeavesTheEditForTheRePush) {
  server_down = true;
  auto mine = pq::reserve("contact:book:u");
  auto next = pq::reserve("contact:book:u");
  push(Pre{std::string("\"e0\""), Pre::Explicit{"\"e0\""}}, std::move(mine));
  // The number of attempts is left open, since a failed connection may be retried; it matters here
  // that the push did try.
  EXPECT_FALSE(requests.empty());
  // Reads as a passing failure, dirty 1 and the card "V" unchanged: all that a later push needs to
  // send the edit again.
  EXPECT_EQ(q("SELECT COALESCE(push_status, '-') || dirty || vcard_data FROM raw_contacts"), "failed_transient1V");
  ASSERT_EQ(failures.size(), 1u);
  const auto event = nlohmann::json::parse(failures[0]);
  EXPECT_EQ(event["op"], "update");
  // No HTTP answer arrived, so the status is 0, which sets this apart from a refusal such as 412.
  EXPECT_EQ(event["status"], 0);
  EXPECT_TRUE(std::holds_alternative<pq::Failed>(clock.run(io, next.wait())));
}

TEST_F(ContactUpdatePushTask, AnEditDuringThePutKeepsTheEtagOut) {
  script = {{204, {{"ETag", "\"e2\""}}}};
  // The time is changed after the token was read in SetUp, so to the push this looks like an edit
  // made while it was running.
  exec(pool, "UPDATE raw_contacts SET updated_at = 'edited later'");
  push(Pre{std::nullopt, Pre::FromPrevious{}}, std::nullopt);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(header(0, "If-None-Match"), "*") << "nothing earlier: a create that heals itself";
  // The newer edit stays unsent, based on what landed, and goes on showing a push on its way (its own, queued behind
  // this one): never this push's "ok" over an edit it did not carry.
  EXPECT_EQ(state(), "-|pending");
  // The ETag "e2" goes to last_known_etag, so the newer edit can use it as its precondition, and
  // dirty stays 1 because that edit has not been sent.
  EXPECT_EQ(q("SELECT COALESCE(last_known_etag, '-') || dirty FROM raw_contacts"), "\"e2\"1");
}

}  // namespace
}  // namespace brimlet::commands::contacts
