// The label commands' own logic: the four label functions, the gate that keeps labels to Gmail accounts, and the
// membership write (requests in add-then-remove order, the category text following only a full success, nothing
// sent for a contact the server does not know yet, and an uninstalled People client answering a failure).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "commands/contacts/labels.h"
#include "contacts/google_sync.h"
#include "contacts/provider.h"
#include "contacts_fixture.h"

namespace brimlet::commands::contacts {
namespace {

using test::exec;
namespace gs = brimlet::contacts::google_sync;
using Labels = std::vector<std::pair<std::string, std::string>>;
using Texts = std::vector<std::string>;

// Results follow the order of the request, not of the label list: Work comes first and yields both
// groups bearing that name, g/2 then g/3, before Family's g/1. Names are compared exactly, so g/4
// "work" stays out, and names or ids without a match are dropped. In the diff, the first result
// list holds what only the second argument has (g/c) and the second what only the first has (g/b),
// each once despite the repeats.
TEST(ContactLabelFunctions, NamesGroupsDiffAndMissingMembers) {
  const Labels labels{{"g/1", "Family"}, {"g/2", "Work"}, {"g/3", "Work"}, {"g/4", "work"}};
  EXPECT_EQ(gs::resolve_names_to_groups({"Work", "Family", "Nope"}, labels), (Texts{"g/2", "g/3", "g/1"}));
  EXPECT_EQ(gs::resolve_groups_to_names({"g/4", "g/x", "g/1"}, labels), (Texts{"work", "Family"}));
  EXPECT_EQ(gs::diff_membership({"g/b", "g/a", "g/a"}, {"g/c", "g/a", "g/c"}), (gs::MembershipDiff{{"g/c"}, {"g/b"}}));
  EXPECT_EQ(gs::diff_membership({}, {}), gs::MembershipDiff{});
  EXPECT_TRUE(gs::ensure_members_found(R"({"notFoundResourceNames":[]})", "g/1"));
  // Only a body that names missing members is a failure; one that cannot be parsed passes.
  EXPECT_TRUE(gs::ensure_members_found("not json", "g/1"));
  auto missing = gs::ensure_members_found(R"({"notFoundResourceNames":["people/1","people/2"]})", "g/1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "gmail.not_found: members:modify 대상 연락처가 서버에 없음: group=g/1 [\"people/1\", \"people/2\"]");
}

class ContactLabelWrites : public test::ContactsStoreTest {
 protected:
  void SetUp() override {
    ContactsStoreTest::SetUp();
    exec(pool, "INSERT INTO contact_groups (id, address_book_id, account_id, resource_name, name, created_at, updated_at) VALUES "
               "('gbook:g/1', 'gbook', 'gacc', 'g/1', 'Family', 't', 't'), ('gbook:g/2', 'gbook', 'gacc', 'g/2', 'Work', 't', 't'),"
               "('gbook:g/3', 'gbook', 'gacc', 'g/3', 'Friends', 't', 't')");
    // The fourth value, people/c1, is the uid, which the requests below carry as the member to add
    // or remove.
    auto done = test::run(brimlet::contacts::provider::insert_contact(
        pool, brimlet::contacts::provider::NewContact{"c", "gbook", "gacc", "people/c1", std::string("C"), {}, {}, {}, {}, false}));
    ASSERT_TRUE(done);
    // Family and Work match groups g/1 and g/2, so the contact starts with those two labels;
    // NotALabel matches no group and shows what happens to other text.
    exec(pool, "UPDATE raw_contacts SET categories = 'Family,NotALabel,Work'");
    gs::install_label_writes({}, {}, [this](db::pool::PoolHandle, std::string, std::string group, Texts add, Texts remove)
                                         -> asio::awaitable<std::expected<std::string, gmail::GmailError>> {
      sent.push_back((add.empty() ? "remove " : "add ") + group + " " + (add.empty() ? remove : add).front());
      if (group == refuse) co_return std::unexpected(gmail::GmailError::http(500, "boom"));
      co_return std::string(R"({"notFoundResourceNames":[]})");
    });
  }
  // The installed callback holds this fixture's pointer and would outlive it, so it has to be
  // removed after each test.
  void TearDown() override { gs::install_label_writes({}, {}, {}); }
  // Flattens the outcome to one string: "ok", or message, space, detail. An error without detail
  // therefore ends in a space.
  std::string set(const std::string& account, const std::string& contact, Texts ids) {
    auto r = test::run(set_contact_labels({pool, app}, account, contact, std::move(ids)));
    return r ? std::string("ok") : r.error().message + " " + r.error().detail.value_or("");
  }
  // COALESCE makes a NULL column readable as the word NULL, distinct from an empty text.
  std::string categories() { return q("SELECT COALESCE(categories, 'NULL') FROM raw_contacts WHERE id = 'c'"); }

  platform::AppHandle app = platform::AppHandle::create();
  std::vector<std::string> sent;
  // Group whose requests get a 500; left empty, it matches none of the groups used here.
  std::string refuse;
};

TEST_F(ContactLabelWrites, AddsThenRemovesAndTheCategoriesFollow) {
  EXPECT_EQ(set("gacc", "c", {"g/1", "g/2"}), "ok");
  EXPECT_TRUE(sent.empty()) << "the labels it has already: no request";
  EXPECT_EQ(categories(), "Family,NotALabel,Work") << "untouched without a change";
  // From g/1 and g/2 to g/3 and g/1: the repeated g/3 is sent once, g/1 needs no request and g/2
  // is removed.
  EXPECT_EQ(set("gacc", "c", {"g/3", "g/1", "g/3"}), "ok");
  EXPECT_EQ(sent, (Texts{"add g/3 people/c1", "remove g/2 people/c1"}));
  // The text is rebuilt from the labels, so NotALabel is lost with the first real change, and the
  // names do not follow the request's order.
  EXPECT_EQ(categories(), "Family,Friends");
  sent.clear();
  EXPECT_EQ(set("gacc", "c", {}), "ok");
  EXPECT_EQ(sent, (Texts{"remove g/1 people/c1", "remove g/3 people/c1"}));
  // Losing the last label stores NULL.
  EXPECT_EQ(categories(), "NULL");
}

TEST_F(ContactLabelWrites, RefusalsAndFailuresLeaveTheCategories) {
  // The account is checked even for an empty label list.
  EXPECT_EQ(set("acc", "c", {}), "error.contacts.label_write_unsupported account=acc");
  EXPECT_EQ(set("nobody", "c", {}), "error.account.not_found ");
  // One foreign id refuses the whole request, and the detail lists all requested ids, including
  // the valid g/1.
  EXPECT_EQ(set("gacc", "c", {"g/1", "g/other"}),
            "error.contacts.label_account_mismatch account=gacc labels=[\"g/1\", \"g/other\"]");
  refuse = "g/3";
  EXPECT_EQ(set("gacc", "c", {"g/3"}).substr(0, 34), "error.contacts.label_write_failed ");
  EXPECT_EQ(categories(), "Family,NotALabel,Work");
  // A uid without the people/ form marks a contact the server has not named yet.
  exec(pool, "UPDATE raw_contacts SET uid = 'local-id'");
  sent.clear();
  EXPECT_EQ(set("gacc", "c", {"g/3"}), "error.contacts.label_write_failed gmail.not_found: 연락처가 서버에 아직 동기화되지 않음: c");
  EXPECT_TRUE(sent.empty());
  // The uid is restored first, leaving the deleted flag as the sole reason for this refusal.
  exec(pool, "UPDATE raw_contacts SET uid = 'people/c1', deleted = 1");
  EXPECT_EQ(set("gacc", "c", {"g/3"}), "error.contacts.label_write_failed gmail.not_found: 연락처 없음: c");
  exec(pool, "UPDATE raw_contacts SET deleted = 0");
  gs::install_label_writes({}, {}, {});
  const std::string unavailable = set("gacc", "c", {"g/3"});
  EXPECT_TRUE(unavailable.starts_with("error.contacts.label_write_failed ")) << "never an invented success: " << unavailable;
  EXPECT_EQ(categories(), "Family,NotALabel,Work");
}

}  // namespace
}  // namespace brimlet::commands::contacts
