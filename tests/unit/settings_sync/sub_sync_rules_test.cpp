// The sub-account rules without a store: which server values are taken, the branch of a run, and what a first
// synchronisation writes here and uploads there.
#include <gtest/gtest.h>

#include "settings/sub_sync.h"

namespace brimlet::settings::sub_sync {
namespace {

// Fails the test by throwing when a name is misspelt, so a typo cannot pass as a refused value.
// The reference points into the table that sub_sync_keys() hands out, so that table has to outlive
// the call.
const SubSyncKey& entry(std::string_view name) {
  for (const auto& key : sub_sync_keys())
    if (key.name() == name) return key;
  throw std::runtime_error("no entry " + std::string(name));
}

// The position found here serves as the index into LocalSnapshot::raw, and the entry number of a
// planned local write indexes the same table. Snapshot and key table therefore have to keep one
// order.
std::size_t index_of(std::string_view name) {
  const auto& keys = sub_sync_keys();
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i].name() == name) return i;
  throw std::runtime_error("no entry");
}

TEST(SubSyncRules, ServerValuesTakenOrRefused) {
  struct Case {
    const char* name;
    Json value;
    bool taken;
  };
  // The rules differ by key. A blank account name is refused while an empty replyTo is a real
  // value, and the number 7 is refused as a name while signatureForNew takes 12. A list is judged
  // as a whole: one element that is not a string refuses all of it, yet an empty list is accepted.
  const Case cases[] = {
      {"account.accountName", "Work", true},       {"account.accountName", "   ", false},
      {"account.accountName", 7, false},           {"account.accountColor", "#ff0000", true},
      {"account.accountColor", "", false},         {"account.replyTo", "", true},
      {"account.replyTo", Json::object(), true},   {"account.replyTo", nullptr, false},
      {"email.favoriteMailboxes", Json::array({"INBOX", 3}), false},
      {"email.favoriteMailboxes", Json::array(), true},
      {"email.favoriteMailboxes", Json::array({"INBOX", "Sent"}), true},
      {"email.favoriteMailboxes", "INBOX", false}, {"calendar.calendarSyncTargets", Json::array({1}), false},
      {"todo.todoSyncTargets", Json::array({"a"}), true}, {"account.signatureForNew", 12, true},
  };
  for (const auto& c : cases) {
    // Only acceptance is compared, not the value that comes back; the key and the dumped value in
    // the message tell the rows apart.
    EXPECT_EQ(accept_server_value(entry(c.name), c.value).has_value(), c.taken) << c.name << " " << c.value.dump();
  }
  // A missing section, a section that is no object and a null value are all no value.
  EXPECT_FALSE(server_value(Json{{"account", "x"}}, entry("account.replyTo")));
  EXPECT_FALSE(server_value(Json{{"account", {{"replyTo", nullptr}}}}, entry("account.replyTo")));
  EXPECT_FALSE(server_value(Json::array(), entry("account.replyTo")));
  EXPECT_EQ(server_value(Json{{"email", {{"favoriteMailboxes", {"A"}}}}}, entry("email.favoriteMailboxes")),
            Json::array({"A"}));
}

TEST(SubSyncRules, BranchTable) {
  struct Case {
    bool bootstrapped, push;
    int waiting;
    Branch branch;
  };
  // Before the first synchronisation only the waiting count decides: (false, true, 2) skips even
  // though a push is asked for. Afterwards a push goes ahead whatever is waiting, as (true, true,
  // 3) shows, and only a pull gives way to waiting entries.
  const Case cases[] = {
      {false, false, 1, Branch::skip_first_sync}, {false, true, 2, Branch::skip_first_sync},
      {false, false, 0, Branch::first_sync},      {false, true, 0, Branch::first_sync},
      {true, true, 0, Branch::push},              {true, true, 3, Branch::push},
      {true, false, 1, Branch::skip_pull},        {true, false, 0, Branch::pull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_branch(c.bootstrapped, c.push, c.waiting), c.branch)
        << c.bootstrapped << c.push << c.waiting;
  }
}

TEST(SubSyncRules, SectionAndVersionHelpers) {
  Json doc = "not an object";
  // Asking for a section turns a document that is no object into one, so the earlier string is
  // lost and the write has somewhere to go.
  section_mut(doc, "email")["x"] = 1;
  EXPECT_EQ(doc, (Json{{"email", {{"x", 1}}}}));
  // The same repair one level down: an array standing where the section belongs is replaced by an
  // object, because a named key cannot be set on an array.
  Json with_array = {{"email", Json::array()}};
  section_mut(with_array, "email")["y"] = 2;
  EXPECT_EQ(with_array["email"], (Json{{"y", 2}}));
  // An existing version is kept, so 7 is not lowered to 2; the default is written only where the
  // key is absent.
  Json versioned = {{"version", 7}};
  ensure_version(versioned);
  EXPECT_EQ(versioned["version"], 7);
  Json bare = Json::object();
  ensure_version(bare);
  EXPECT_EQ(bare.dump(), "{\"version\":2}");
}

// Keys not named keep the default of LocalSnapshot, and a name given twice keeps its last value.
// The strings are the raw stored text, which is why most of them below carry their own JSON
// quotes.
LocalSnapshot snapshot_with(std::initializer_list<std::pair<const char*, std::optional<std::string>>> values) {
  LocalSnapshot s;
  for (const auto& [name, raw] : values) s.raw[index_of(name)] = raw;
  return s;
}

TEST(SubSyncRules, FirstSyncWithoutServerDocumentUploadsNonEmptyValuesButSignatures) {
  // Work is taken as it stands, while the quoted replyTo is decoded before it is uploaded. Blank
  // text drops out both raw and inside JSON quotes, as do null and the empty object. The empty
  // mailbox list is still uploaded, since an empty list is a value, and the signature choice stays
  // here although it has one.
  auto snapshot = snapshot_with({{"account.accountName", "Work"},
                                 {"account.accountColor", "  "},
                                 {"account.replyTo", "\"r@x.test\""},
                                 {"account.alwaysCc", "\"  \""},
                                 {"account.alwaysBcc", "null"},
                                 {"email.favoriteMailboxes", "[]"},
                                 {"account.signatureForNew", "\"sig-1\""},
                                 {"todo.todoSyncTargets", "[\"t1\"]"},
                                 {"account.accountSenderName", "{}"}});
  auto plan = plan_first_sync({}, Json::object(), snapshot);
  EXPECT_EQ(plan.uploads, (std::vector<std::string>{"account.accountName", "account.replyTo",
                                                    "email.favoriteMailboxes", "todo.todoSyncTargets"}));
  EXPECT_TRUE(plan.local_writes.empty());
  // Only sections that received a value are created, and planning adds no version key to the
  // document.
  EXPECT_EQ(plan.document, (Json{{"account", {{"accountName", "Work"}, {"replyTo", "r@x.test"}}},
                                 {"email", {{"favoriteMailboxes", Json::array()}}},
                                 {"todo", {{"todoSyncTargets", {"t1"}}}}}));
}

TEST(SubSyncRules, FirstSyncTakesServerValuesUnlessPendingHere) {
  const Json server = {{"account", {{"accountName", "Server name"}, {"replyTo", "server@x"}, {"signatureForNew", "s2"},
                                    {"alwaysCc", "   "}}},
                       {"email", {{"favoriteMailboxes", {"INBOX", 3}}}},
                       {"calendar", {{"calendarSyncTargets", {"c1"}}}},
                       {"other", {{"kept", true}}}};
  // The name is not marked pending, so the server's name replaces Mine although a local value
  // exists.
  auto snapshot = snapshot_with({{"account.accountName", "Mine"},
                                 {"account.replyTo", "\"me@x\""},
                                 {"account.signatureForNew", "\"s1\""}});
  // replyTo pending: this device wins; the pending signature choice and the deleted pending sync-target list take
  // the server's values; a pending alwaysBcc without a local value removes the server's key.
  std::set<std::string> pending = {"account.replyTo", "account.signatureForNew", "calendar.calendarSyncTargets",
                                   "account.alwaysBcc"};
  // The base document is const, so the key that is to be removed is added to a copy.
  Json with_bcc = server;
  with_bcc["account"]["alwaysBcc"] = "old@x";
  auto plan = plan_first_sync(pending, with_bcc, snapshot);
  // A removal counts as an upload too, which is how alwaysBcc gets listed without a value. The
  // order is not that of the pending set, which would sort alwaysBcc before replyTo.
  EXPECT_EQ(plan.uploads, (std::vector<std::string>{"account.replyTo", "account.alwaysBcc"}));
  EXPECT_EQ(plan.document["account"]["replyTo"], "me@x");
  // The key has to be gone from the document; a null left in its place would fail here.
  EXPECT_FALSE(plan.document["account"].contains("alwaysBcc"));
  // A section unknown to the key table passes through unchanged, so uploading the document does
  // not erase it.
  EXPECT_EQ(plan.document["other"], (Json{{"kept", true}}));
  std::vector<std::pair<std::string, Json>> writes;
  // The entry number is turned back into a name, so the expectation does not depend on positions
  // in the table.
  for (const auto& w : plan.local_writes) writes.emplace_back(sub_sync_keys()[w.entry].name(), w.value);
  // The blank alwaysCc is written here exactly as the server has it, although a blank local value
  // would not have been uploaded in the other direction.
  EXPECT_EQ(writes, (std::vector<std::pair<std::string, Json>>{{"account.accountName", "Server name"},
                                                               {"account.alwaysCc", "   "},
                                                               {"account.signatureForNew", "s2"},
                                                               {"calendar.calendarSyncTargets", {"c1"}}}));
  // The mixed list is reported by name and is neither written here nor uploaded.
  EXPECT_EQ(plan.refused, (std::vector<std::string>{"email.favoriteMailboxes"}));
}

TEST(SubSyncRules, FirstSyncWithNothingToUploadSendsNothing) {
  const Json server = {{"account", {{"accountName", "N"}}}};
  // With no local values and nothing pending, the one server value still produces a local write,
  // so an empty upload list does not mean an empty plan.
  auto plan = plan_first_sync({}, server, LocalSnapshot{});
  EXPECT_TRUE(plan.uploads.empty());
  EXPECT_EQ(plan.local_writes.size(), 1u);
}

}  // namespace
}  // namespace brimlet::settings::sub_sync
