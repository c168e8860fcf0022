// The .vcf import in-process: the checks that end it before anything is stored, the Google path (dirty rows,
// label seeds, shrunk photos, the coalesced push that fails for an account without a token), and the rules
// of its preparation and label plan.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>
#include <fstream>
#include <mutex>

#include "account/credential.h"
#include "commands/contacts/vcf_import_cmd.h"
#include "commands/mail/compose_grants.h"
#include "contacts/google_sync.h"
#include "contacts/push_coalesce.h"
#include "contacts/vcf_import/photo_shrink.h"
#include "contacts_fixture.h"
#include "db/encryption.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/eventually.h"

namespace brimlet::commands::contacts {
namespace {

using test::exec;
namespace vi = brimlet::contacts::vcf_import;

// Runs the whole import command against a test store and records the events it raises, then tests
// its parts one by one: label creation, card preparation, label seeds, display names and the push
// coalescer. In the fixture, file() writes and grants a .vcf, import() waits for the answer, and
// Heard collects events under a lock. The push to the server goes on in the background after that
// answer, so tests poll for its effects instead of reading them at once. The runtime, the grants,
// the installed label creator and the coalescer are shared by the whole process.
struct Heard {
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Hands out a copy, so callers can loop over the events without holding the lock while the
  // background push adds more.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class VcfImport : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    // The runtime belongs to the process and outlives each test. It is installed by whichever test
    // comes first and left in place, hence the check.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    mail::reset_compose_grants_for_tests();
    for (const char* name : {"db:contacts_changed", "contacts:auto_sync_completed", "db:contact_sync_failed"}) {
      // Events are kept as the name, one space, then the payload; the tests below split at the
      // first space to parse the JSON again.
      app.listen(name, [this, name](const nlohmann::json& payload) { heard->add(std::string(name) + " " + payload.dump()); });
    }
  }
  void TearDown() override {
    mail::reset_compose_grants_for_tests();
    // An empty function takes out the label creator a test installed, so that it cannot answer for
    // the next test.
    brimlet::contacts::google_sync::install_create_label({});
  }
  // Each call overwrites the same in.vcf, so a test should import one text before it writes the
  // next. The grant is what lets the import read the path.
  std::string file(const std::string& text) {
    const auto path = (dir.path() / "in.vcf").string();
    std::ofstream(path, std::ios::binary) << text;
    mail::grant_compose_paths(path);
    return path;
  }
  std::expected<vi::Counts, error::IpcError> import(const std::string& account, const std::string& book,
                                                    const std::string& path) {
    // The photo fetcher answers nothing, so an import in these tests does not go out to download a
    // picture.
    ImportServices services{pool, app, [](std::uint64_t, std::string, rt::Clock::time_point)
                                           -> asio::awaitable<std::optional<brimlet::contacts::vcard::PhotoBytes>> {
                              co_return std::nullopt;
                            }};
    // Returns as soon as the import has its counts; work handed to the runtime may still be
    // running then.
    return rt::block_on(rt::process_executor(), import_contacts_from_vcf(services, account, book, path));
  }
  // The order is total, succeeded, failed, no content.
  static std::string counts(const vi::Counts& c) {
    return std::to_string(c.total) + "/" + std::to_string(c.succeeded) + "/" + std::to_string(c.failed) + "/" +
           std::to_string(c.no_content);
  }
  platform::AppHandle app = platform::AppHandle::create();
  std::shared_ptr<Heard> heard = std::make_shared<Heard>();
};

TEST_F(VcfImport, RefusalsStoreNothing) {
  const std::string path = file("BEGIN:VCARD\nFN:A\nEND:VCARD\n");
  // gbook belongs to gacc, so importing it under acc is refused. The detail names the actual
  // owner.
  auto other_book = import("acc", "gbook", path);
  ASSERT_FALSE(other_book);
  EXPECT_EQ(other_book.error().message, "error.contacts.address_book_account_mismatch");
  EXPECT_EQ(other_book.error().detail, "book=gbook account=acc owner=Some(\"gacc\")");
  auto ungranted = import("acc", "book", (dir.path() / "elsewhere.vcf").string());
  ASSERT_FALSE(ungranted);
  EXPECT_EQ(ungranted.error().message, "error.file.read_failed");
  // A CardDAV account whose server cannot be named: the credentials' key, before any row.
  auto no_server = import("acc", "book", path);
  ASSERT_FALSE(no_server);
  EXPECT_EQ(error::code_text(no_server.error().code), "INTERNAL");
  EXPECT_TRUE(no_server.error().message.starts_with("error.")) << no_server.error().message;
  // Asked once after all three refusals: none of them may leave a row or raise an event.
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts"), "0");
  EXPECT_TRUE(heard->all().empty());
}

std::string jpeg(int w, int h) {
  // A plain single-colour picture of three bytes per pixel. The cast on w makes the whole product
  // a size_t, so large sizes do not overflow int.
  return *vi::encode_jpeg_rgb(w, h, std::string(static_cast<std::size_t>(w) * h * 3, '\x40'), 90);
}

TEST_F(VcfImport, GoogleImportStoresDirtyRowsWithSeedsAndShrunkPhotosThenAsksForThePush) {
  exec(pool,
       "INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, name, created_at, updated_at) "
       "VALUES ('1', 'gbook', 'gacc', 'contactGroups/f', 'friends', 't', 't')");
  std::vector<std::string> asked;
  // The fake creator notes each name it is asked for and succeeds, so the labels can be checked
  // without a server.
  brimlet::contacts::google_sync::install_create_label(
      [&asked](db::pool::PoolHandle, std::string, std::string name)
          -> asio::awaitable<std::expected<brimlet::contacts::google_sync::CreatedLabel, gmail::GmailError>> {
        asked.push_back(name);
        co_return brimlet::contacts::google_sync::CreatedLabel{"contactGroups/new", name};
      });
  const std::string photo = jpeg(2000, 1000);
  // Four cards: a full one, one with a label in other case, an empty one, and one with lower-case
  // begin and end lines. The first has both N and FN, and the stored name Minsu Kim shows that N
  // decides for a Google account.
  const std::string text = "BEGIN:VCARD\nN:Kim;Minsu;;;\nFN:ignored\nCATEGORIES:Friends,Work,starred\nPHOTO;ENCODING=b;TYPE=JPEG:" +
                           db::encryption::encode_base64(photo, true) +
                           "\nEND:VCARD\nBEGIN:VCARD\nFN:Two\nCATEGORIES:WORK\nEND:VCARD\n"
                           "BEGIN:VCARD\nEND:VCARD\nbegin:vcard\nFN:x\nend:vcard\n";
  auto done = import("gacc", "gbook", file(text));
  ASSERT_TRUE(done) << done.error().message;
  // Two of the four are stored. The lower-case card is the failed one and the empty card is the
  // one without content.
  EXPECT_EQ(counts(*done), "4/2/1/1");
  // Friends is already cached, starred is not created as a label, and Work and WORK share one key,
  // which leaves a single creation.
  EXPECT_EQ(asked, std::vector<std::string>{"Work"}) << "one creation per key, spelled as first met";
  // One line per row. The last two digits say that url and vcard_data are both NULL: Google rows
  // keep neither. Only the first card has a photo, so only its photo_dirty is 1.
  EXPECT_EQ(q("SELECT group_concat(display_name || '|' || COALESCE(categories, '-') || '|' || dirty || '|' || "
              "photo_dirty || '|' || (url IS NULL) || (vcard_data IS NULL), ';') FROM "
              "(SELECT * FROM raw_contacts ORDER BY display_name)"),
            "Minsu Kim|Work,friends|1|1|11;Two|Work|1|0|11");
  const std::string stored = q("SELECT hex(bytes) FROM contact_photos");
  std::string bytes;
  // The blob is read as hex text, since q returns a string, and turned back into bytes two digits
  // at a time.
  for (std::size_t i = 0; i + 1 < stored.size(); i += 2) bytes += static_cast<char>(std::stoi(stored.substr(i, 2), nullptr, 16));
  // 2000 by 1000 shrinks to 500 by 250: the longer side comes down to 500 and the ratio is kept.
  EXPECT_EQ(vi::image_size(bytes), (std::pair{500, 250}));
  EXPECT_EQ(q("SELECT mime_type FROM contact_photos"), "image/jpeg");
  // The push runs behind the answer; the account holds no token, so it reports failure and the rows stay dirty.
  EXPECT_TRUE(brimlet::testing_support::poll_until([&] {
    for (const auto& e : heard->all()) {
      if (e.starts_with("contacts:auto_sync_completed")) return true;
    }
    return false;
  }));
  const auto events = heard->all();
  // The change event comes first because the rows are already stored when the push starts;
  // listeners can show them without waiting for the server.
  EXPECT_EQ(events.front(), R"(db:contacts_changed {"account_id":"gacc"})");
  bool completed_false = false;
  for (const auto& e : events) {
    if (!e.starts_with("contacts:auto_sync_completed ")) continue;
    const auto payload = nlohmann::json::parse(e.substr(e.find(' ') + 1));
    completed_false = payload["account_id"] == "gacc" && payload["trigger"] == "gmail_push" && payload["ok"] == false;
  }
  EXPECT_TRUE(completed_false);
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE dirty = 1"), "2");
}

TEST_F(VcfImport, AServerThatIsDownLeavesEveryContactQueuedAndToldOnce) {
  // Puts a known key in place before the password is stored. The credential state is shared by the
  // process, which is why the test clears its cache at the end.
  account::credential::testing::reset_key_for_tests(std::string("vcf-import-machine"));
  exec(pool,
       "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, created_at, "
       "updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
  // With this password and the server address below, account acc gets past the check that ended
  // its import in RefusalsStoreNothing.
  ASSERT_TRUE(test::run(account::credential::store_password_db(pool, "acc", "imap", "pw")));
  // Port 9 on loopback: nothing listens, every PUT fails in transport.
  exec(pool,
       "INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) VALUES ('c1', "
       "'a@example.org', 1, 1, '{\"AppCardDAVConfiguration\":{\"ServerAddress\":\"127.0.0.1\",\"ServerPort\":9}}', 't')");
  auto done = import("acc", "book", file("BEGIN:VCARD\nFN:One\nEND:VCARD\nBEGIN:VCARD\nFN:Two\nCATEGORIES:x\nEND:VCARD\n"));
  ASSERT_TRUE(done) << done.error().message << " " << done.error().detail.value_or("");
  // Succeeded means stored locally: both contacts count although neither can reach the server.
  EXPECT_EQ(counts(*done), "2/2/0/0");
  // The pushes run after the answer, so the status of the rows has to be polled for. A transient
  // failure keeps them in line for another try.
  ASSERT_TRUE(brimlet::testing_support::poll_until(
      [&] { return q("SELECT COUNT(*) FROM raw_contacts WHERE push_status = 'failed_transient'") == "2"; },
      std::chrono::seconds(30)));
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] {
    std::size_t changed = 0;
    for (const auto& e : heard->all()) changed += e.starts_with("db:contacts_changed");
    return changed == 2;
  })) << "once for the rows, once after the follow-up pass";
  // There is one failure event per contact, each with op create, since the server has not yet
  // accepted either card.
  std::size_t failed = 0;
  for (const auto& e : heard->all()) {
    if (!e.starts_with("db:contact_sync_failed")) continue;
    ++failed;
    const auto payload = nlohmann::json::parse(e.substr(e.find(' ') + 1));
    EXPECT_EQ(payload["op"], "create");
  }
  EXPECT_EQ(failed, 2u);
  // etag stays NULL because no PUT succeeded, while the url is already fixed. The label x of the
  // second card is found neither in the categories column nor in the stored card.
  EXPECT_EQ(q("SELECT COUNT(*) FROM raw_contacts WHERE dirty = 1 AND etag IS NULL AND categories IS NULL AND "
              "vcard_data NOT LIKE '%CATEGORIES%' AND url LIKE 'https://127.0.0.1:9/dav/a/book/%.vcf'"),
            "2");
  account::credential::testing::clear_cache_for_tests();
}

TEST_F(VcfImport, LabelCreationPassTable) {
  using gmail::GmailError;
  using Kind = GmailError::Kind;
  // The only label in the cache when the pass starts; the table below works against it.
  exec(pool,
       "INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, name, created_at, updated_at) "
       "VALUES ('1', 'gbook', 'gacc', 'contactGroups/fam', 'family', 't', 't')");
  struct Case {
    const char* name;
    // Given out one per creation call. Once they run out, further calls succeed.
    std::vector<std::optional<GmailError>> answers;  // per creation, none: success
    // The exact calls expected. After a 403 or a rate limit B is not asked for at all, as the next
    // call would likely meet the same refusal; a 500 or a parse error costs just the one label.
    std::vector<std::string> asked;
    std::vector<std::string> resolved;  // keys resolved after the pass
  } cases[] = {
      {"a duplicate the cache does not hold stays out", {GmailError::http(409, R"({"error":{"status":"ALREADY_EXISTS"}})")},
       {"Family!"}, {}},
      {"403 stops the pass", {GmailError::http(403, "{}"), std::nullopt}, {"A"}, {}},
      {"rate limits stop the pass", {GmailError::of(Kind::rate_limited, "slow")}, {"A"}, {}},
      {"500 gives up one label only", {GmailError::http(500, "{}"), std::nullopt}, {"A", "B"}, {"b"}},
      {"parse gives up one label only", {GmailError::of(Kind::parse, "x"), std::nullopt}, {"A", "B"}, {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared pointers, because the installed function stays in place after this round of the loop
    // and must not refer to dead locals.
    auto answers = std::make_shared<std::deque<std::optional<GmailError>>>(c.answers.begin(), c.answers.end());
    auto asked = std::make_shared<std::vector<std::string>>();
    brimlet::contacts::google_sync::install_create_label(
        [answers, asked](db::pool::PoolHandle, std::string, std::string name)
            -> asio::awaitable<std::expected<brimlet::contacts::google_sync::CreatedLabel, GmailError>> {
          asked->push_back(name);
          auto next = answers->empty() ? std::optional<GmailError>() : answers->front();
          if (!answers->empty()) answers->pop_front();
          if (next) co_return std::unexpected(*next);
          co_return brimlet::contacts::google_sync::CreatedLabel{"contactGroups/" + name, name};
        });
    // The wanted list is chosen by the text of the case name, so rewording that name in the table
    // means changing it here too.
    const std::vector<std::string> wanted =
        std::string(c.name) == "a duplicate the cache does not hold stays out" ? std::vector<std::string>{"Family!"}
                                                                 : std::vector<std::string>{"A", "B"};
    auto plan = rt::block_on(rt::process_executor(), ensure_import_labels(pool, "gacc", wanted));
    EXPECT_EQ(*asked, c.asked);
    std::vector<std::string> keys;
    for (const auto& [key, name] : plan.resolved) keys.push_back(key);
    EXPECT_EQ(keys, c.resolved);
  }
  // A label made elsewhere meanwhile: the refused duplicate is found in the cache read again, by key.
  brimlet::contacts::google_sync::install_create_label(
      [](db::pool::PoolHandle pool, std::string, std::string)
          -> asio::awaitable<std::expected<brimlet::contacts::google_sync::CreatedLabel, GmailError>> {
        // The row appears while the creation call is under way, as if another device had made the
        // label. The cache read before the call could not hold it, so the pass has to read it
        // again to resolve newbie.
        test::exec(pool,
                   "INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, name, created_at, "
                   "updated_at) VALUES ('3', 'gbook', 'gacc', 'contactGroups/new', 'newbie', 't', 't')");
        // Here the duplicate comes as a 400 with stray text before the JSON, and in the table
        // above as a 409; both must be recognised by ALREADY_EXISTS.
        co_return std::unexpected(GmailError::http(400, R"(x {"error":{"status":"ALREADY_EXISTS"}})"));
      });
  exec(pool,
       "INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, name, created_at, updated_at) "
       "VALUES ('2', 'gbook', 'gacc', 'contactGroups/pals', 'Pals', 't', 't')");
  // FAMILY and pals match cached labels by key and take the cached spelling, family and Pals, so
  // the import does not add a second spelling.
  auto plan = rt::block_on(rt::process_executor(), ensure_import_labels(pool, "gacc", {"FAMILY", "pals", "NewBie"}));
  EXPECT_EQ(plan.resolved.at("family"), "family");
  EXPECT_EQ(plan.resolved.at("pals"), "Pals");
  EXPECT_EQ(plan.resolved.at("newbie"), "newbie");
  // NewBie stays listed although it was resolved in the end: the list records what the cache
  // lacked at the start.
  EXPECT_EQ(plan.to_create, std::vector<std::string>{"NewBie"});
}

TEST(ImportPreparation, ContentRuleAndPhotoAcceptance) {
  // The lines passed in must end with a line break, since END:VCARD is put right after them. The
  // uid u is a fallback for cards that bring none.
  auto card = [](std::string lines) {
    return *brimlet::contacts::vcard::parse_vcard_with_fallback_uid("BEGIN:VCARD\n" + lines + "END:VCARD", "u");
  };
  // A value that is blank once trimmed is no content, nor is a chat address with a scheme but no
  // handle, such as skype: alone. A photo URL is enough by itself, and so is a department without
  // a company.
  struct Case {
    const char* lines;
    bool content;
  } cases[] = {
      {"FN:  \n", false},
      {"FN:  \nPHOTO:https://x/p\n", true},
      {"IMPP;TYPE=work:skype:\n", false},
      {"IMPP:skype: \n", false},
      {"TEL;TYPE=work: \n", false},
      {"ORG:;Dept\n", true},
      {"X-BUSINESS-ACCOUNT:acct\n", true},
      {"EMAIL:a@b\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(vi::has_content(card(c.lines)), c.content) << c.lines;
  // The type is compared without its parameters and in lower case, so IMAGE/JPEG; q=1 becomes
  // image/jpeg. The length limit is 5 times 1024 times 1024, or 5,242,880 bytes, itself still
  // accepted; zero bytes, a missing type and types outside the list are refused.
  struct Accept {
    std::optional<std::string> type;
    std::size_t length;
    std::optional<std::string> mime;
  } accepts[] = {
      {"IMAGE/JPEG; q=1", 10, "image/jpeg"}, {"image/png", 5'242'880, "image/png"}, {"image/png", 5'242'881, {}},
      {"image/png", 0, {}}, {"image/tiff", 10, {}}, {"application/json", 10, {}}, {std::nullopt, 10, {}},
      {"image/webp", 1, "image/webp"},
  };
  for (const auto& a : accepts) EXPECT_EQ(vi::accept_photo_response(a.type, a.length), a.mime) << a.type.value_or("-");
}

TEST(ImportPreparation, PositionsCountEveryCardAndRefusedPhotosGoBeforeTheContentTest) {
  // The first card fails to parse. The second holds nothing but a TIFF photo, which is refused, so
  // it then counts as having no content. If the content test ran first, that card would be kept
  // with nothing in it.
  const std::string text =
      "begin:vcard\nFN:x\nend:vcard\n"
      "BEGIN:VCARD\nPHOTO:data:image/tiff;base64,AAAA\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:kept\nPHOTO:https://x/p.png\nEND:VCARD\n";
  std::vector<std::string> fetched;
  vi::PhotoFetch fetch = [&](std::uint64_t position, std::string url,
                             rt::Clock::time_point) -> asio::awaitable<std::optional<brimlet::contacts::vcard::PhotoBytes>> {
    fetched.push_back(std::to_string(position) + " " + url);
    co_return std::nullopt;
  };
  auto prepared = test::run(vi::prepare_vcards(text, fetch));
  EXPECT_EQ(prepared.parse_failed, 1u);
  EXPECT_EQ(prepared.no_content, 1u);
  ASSERT_EQ(prepared.cards.size(), 1u);
  // Position 3 counts the two dropped cards as well, so it still points at the right card of the
  // user's file.
  EXPECT_EQ(prepared.cards[0].position, 3u);
  EXPECT_EQ(prepared.cards[0].card.photo_url, "https://x/p.png") << "a failed download keeps the URL";
  // One fetch in all: the inline photo of the second card needs no download.
  EXPECT_EQ(fetched, std::vector<std::string>{"3 https://x/p.png"});
}

TEST(ImportLabels, PlanAndSeedTable) {
  const std::vector<std::pair<std::string, std::string>> cached{{"contactGroups/1", "friends"}};
  // Three spellings of work make one entry, under the first one met. Friends is answered from the
  // cache, and the blank entry, starred and MyContacts are left out of the plan altogether.
  auto plan = vi::plan_import_labels({"Work", " work ", "WORK", "Friends", "starred", "MyContacts", "  ", "Family"}, cached);
  EXPECT_EQ(plan.to_create, (std::vector<std::string>{"Work", "Family"}));
  EXPECT_EQ(plan.resolved.at("friends"), "friends");
  plan.mark_resolved("Work", "Work");
  plan.mark_resolved("x", "a,b");
  // The labels come out in byte order, capitals first, not in the order of the card. starred and
  // unknown are not in the plan and drop out silently.
  EXPECT_EQ(vi::label_seed(plan, std::string("Friends,WORK,starred,unknown")), "Work,friends");
  // A comma inside a label name is escaped, because the seed itself separates labels by commas.
  EXPECT_EQ(vi::label_seed(plan, std::string("X")), "a\\,b");
  EXPECT_EQ(vi::label_seed(plan, std::nullopt), std::nullopt);
  // When no label resolves the result is unset, not an empty string, the same as for a card
  // without categories.
  EXPECT_EQ(vi::label_seed(plan, std::string("unknown")), std::nullopt);
  EXPECT_EQ(vi::label_key(" ÄbC "), "Äbc") << "only ASCII letters fold";
}

TEST(ImportLabels, DisplayNameOfGoogleContacts) {
  namespace f = brimlet::contacts::fields;
  // Takes the family name first, while the Name struct starts with the given name, so the two are
  // swapped on the way in.
  auto name = [](f::Opt family, f::Opt given, f::Opt middle = {}, f::Opt prefix = {}, f::Opt suffix = {}) {
    return std::vector<f::ContactFieldInput>{f::Name{given, family, middle, prefix, suffix, {}, {}, {}, {}}};
  };
  using brimlet::contacts::google_sync::derive_gmail_display_name;
  EXPECT_EQ(derive_gmail_display_name(name("김", "민수"), "fb"), "김민수");
  // The family name leads and the parts are joined without blanks when the given name is written
  // in an East Asian script. A Latin middle name here and a Latin family name in the next line do
  // not change that, but Latin letters inside the given name do, as 민수Lee shows.
  EXPECT_EQ(derive_gmail_display_name(name("김", "민수", "A"), "fb"), "김A민수");
  EXPECT_EQ(derive_gmail_display_name(name("Kim", "민수"), "fb"), "Kim민수");
  EXPECT_EQ(derive_gmail_display_name(name("김", "민수Lee"), "fb"), "민수Lee 김");
  EXPECT_EQ(derive_gmail_display_name(name("Smith", "John", {}, "Dr.", "Jr."), "fb"), "Dr. John Smith Jr.");
  // In the joined form the prefix goes to the end, as suits 様; in the spaced form above it stays
  // in front.
  EXPECT_EQ(derive_gmail_display_name(name("山田", "太郎", {}, "様"), "fb"), "山田太郎様");
  // A digit and a hyphen do not count as Latin letters, so the parts are still joined.
  EXPECT_EQ(derive_gmail_display_name(name("王2", "李-"), "fb"), "王2李-");
  EXPECT_EQ(derive_gmail_display_name(name({}, "\xEF\xBD\xB1"), "fb"), "\xEF\xBD\xB1");
  // The first name holds just blanks and is passed over; the second then supplies the result,
  // trimmed.
  auto two = name(" ", " ");
  two.push_back(f::Name{std::string("  John "), {}, {}, {}, {}, {}, {}, {}, {}});
  EXPECT_EQ(derive_gmail_display_name(two, "fb"), "John");
  // The fallback is returned exactly as given, blanks included.
  EXPECT_EQ(derive_gmail_display_name({}, "  x "), "  x ");
}

TEST(PushCoalescer, RequestsDuringARunMakeExactlyOneMoreRun) {
  if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  // One instance serves the whole process, so this test uses keys of its own that other tests do
  // not touch.
  auto& coalescer = brimlet::contacts::push_coalesce::PushCoalescer::instance();
  // Keeps the first run open until the test releases it, so the requests further down are sure to
  // arrive during that run.
  auto gate = std::make_shared<std::atomic<bool>>(false);
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto job = [gate, runs]() -> asio::awaitable<void> {
    runs->fetch_add(1);
    while (!gate->load()) co_await rt::system_clock().sleep_for(std::chrono::milliseconds(2));
  };
  // True says that this request started a run; false, as below, that it was folded into one
  // already going.
  EXPECT_TRUE(coalescer.request("coalesce-a", job));
  // Wait until the job has really begun. Requests made before that point might be covered by the
  // first run and would not show the extra one.
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] { return runs->load() == 1; }));
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(coalescer.request("coalesce-a", job));
  auto other_runs = std::make_shared<std::atomic<int>>(0);
  EXPECT_TRUE(coalescer.request("coalesce-b", [other_runs]() -> asio::awaitable<void> {
    other_runs->fetch_add(1);
    co_return;
  }));
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] { return other_runs->load() == 1; })) << "another account runs at once";
  // Opening the gate ends the first run, and the extra run finds it already open and finishes at
  // once.
  gate->store(true);
  ASSERT_TRUE(brimlet::testing_support::poll_until([&] { return !coalescer.running("coalesce-a"); }));
  // The first run plus one more for the three requests together, so 2 and not 4. The count can be
  // read here because running() is expected to stay true until the extra run has ended too.
  EXPECT_EQ(runs->load(), 2);
}

}  // namespace
}  // namespace brimlet::commands::contacts
