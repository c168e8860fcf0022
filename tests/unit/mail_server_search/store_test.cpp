// The server search over a small store: which folders a scope covers and which backend an account takes.
#include <gtest/gtest.h>

#include "../mail/mail_fixture.h"
#include "mail/server_search/backend.h"
#include "mail/opensearch/resolve.h"
#include "mail/server_search/scope.h"

namespace brimlet {
namespace {

namespace ss = mail::server_search;

// The base set-up has to supply "archive" and "inbox", which the tests expect but this class never
// adds. The folders added here each test one rule: a role that is left out, no role, the local
// flag, or another account.
class ServerSearchStore : public test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    add_folder("trash", "acc", "Trash", "Trash");
    add_folder("junk", "acc", "Spam", "junk");
    add_folder("drafts", "acc", "Drafts", "drafts");
    add_folder("plain", "acc", "Projects");
    add_folder("inbox2", "acc", "Shared/Inbox", "INBOX");
    add_folder("local", "acc", "__local__:outbox", "outbox");
    test::exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'local'");
    add_folder("theirs", "other", "INBOX", "inbox");
  }
  std::vector<std::string> ids(const ss::ServerSearchScope& scope, mail::search::SearchFilters filters = {},
                               bool* explicit_choice = nullptr) {
    auto got = test::run(ss::scope::resolve_scope_folders(pool, "acc", scope, filters));
    if (explicit_choice) *explicit_choice = got.explicit_choice;
    std::vector<std::string> out;
    for (const auto& f : got.folders) out.push_back(f.id);
    // Sorting frees the expectations from row order. Duplicates stay in, so a folder returned
    // twice would fail the comparison.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(ServerSearchStore, ScopeFoldersLeaveOutRolesLocalAndForeignFolders) {
  // Starts as true so that the EXPECT_FALSE below proves the resolver reported false.
  bool chosen = true;
  // Trash, junk and drafts drop out by role, "local" by its flag and "theirs" by its account. A
  // folder without a role, such as "plain", stays.
  EXPECT_EQ(ids({ss::ServerSearchScope::Account{}}, {}, &chosen),
            (std::vector<std::string>{"archive", "inbox", "inbox2", "plain"}));
  EXPECT_FALSE(chosen);
  // The role text is trimmed and matched without regard to case, and one role can cover several
  // folders.
  EXPECT_EQ(ids({ss::ServerSearchScope::Role{" INBOX "}}, {}, &chosen), (std::vector<std::string>{"inbox", "inbox2"}));
  EXPECT_TRUE(chosen);
  // A folder that cannot be searched gives an empty list but still counts as an explicit choice,
  // which tells it apart from a whole-account search.
  for (const char* dropped : {"local", "theirs", "nothing"}) {
    EXPECT_TRUE(ids({ss::ServerSearchScope::Folder{dropped}}, {}, &chosen).empty()) << dropped;
    EXPECT_TRUE(chosen);
  }
  // Unlike a role, a folder id is taken exactly as given: the leading blank makes it match
  // nothing.
  EXPECT_TRUE(ids({ss::ServerSearchScope::Folder{" archive"}}).empty());
  mail::search::SearchFilters some;
  // Naming a folder in the filters overrides the role rule, so trash comes back. The account rule
  // still holds and drops "theirs".
  some.folder_ids = std::vector<std::string>{"archive", " theirs ", "trash"};
  EXPECT_EQ(ids({ss::ServerSearchScope::Account{}}, some, &chosen), (std::vector<std::string>{"archive", "trash"}));
  EXPECT_TRUE(chosen);
}

TEST_F(ServerSearchStore, BackendByProviderMainAccountAndBackendTokens) {
  // Resolves afresh on each call, so every expectation sees the rows as the statements before it
  // left them.
  auto backend = [&](const std::string& account) { return test::run(ss::backend::resolve_backend(pool, account)); };
  EXPECT_EQ(backend("gacc"), ss::SearchBackend::GmailApi);
  EXPECT_EQ(backend("acc"), ss::SearchBackend::Imap);  // no main account
  test::exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 'acc'");
  EXPECT_EQ(backend("acc"), ss::SearchBackend::Imap);  // main, but no backend token
  // A token alone is not enough: one for the gmail_api service leaves the main account on IMAP.
  test::exec(pool,
             "INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, expires_at, created_at, "
             "updated_at) VALUES ('t1', 'acc', 'gmail_api', 'google', 'x', '2030-01-01', '2024-01-01', '2024-01-01')");
  EXPECT_EQ(backend("acc"), ss::SearchBackend::Imap);
  for (const char* service : {"rework", "quorvane"}) {
    test::exec(pool, std::string("INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, "
                                 "expires_at, created_at, updated_at) VALUES ('t-") +
                         service + "', 'acc', '" + service + "', 'zeph', 'x', '2030-01-01', '2024-01-01', '2024-01-01')");
    EXPECT_EQ(backend("acc"), ss::SearchBackend::OpenSearch) << service;
    // Without this delete the first service's token would still be there in the second pass, and
    // that pass would prove nothing about its own service.
    test::exec(pool, std::string("DELETE FROM oauth_tokens WHERE service = '") + service + "'");
  }
  EXPECT_EQ(backend("other"), ss::SearchBackend::Imap);  // a sub account
  test::exec(pool, "UPDATE accounts SET is_main = 0 WHERE id = 'acc'");
  test::exec(pool, "UPDATE accounts SET is_main = 1 WHERE id = 'gacc'");
  EXPECT_EQ(backend("gacc"), ss::SearchBackend::GmailApi);  // the Gmail path even as the main account
}

}  // namespace
}  // namespace brimlet

namespace brimlet {
namespace {

namespace sso = mail::opensearch;

class ServerSearchHits : public test::MailStoreTest {
 protected:
  void SetUp() override {
    MailStoreTest::SetUp();
    // The stored path differs in case from most spellings in the pairs, so a hit shows that inbox
    // names match in any case.
    test::exec(pool, "UPDATE folders SET full_path = 'InBox' WHERE id = 'inbox'");
    add_folder("local", "acc", "Outbox", "outbox");  // a local folder never takes a hit
    test::exec(pool, "UPDATE folders SET is_local = 1 WHERE id = 'local'");
    for (int uid : {1, 2, 3}) stored("inbox", uid);
    stored("archive", 10);
    // 1,200 stored UIDs in one folder: looked up in statements of 500.
    test::exec(pool, "WITH RECURSIVE n(i) AS (SELECT 100 UNION ALL SELECT i + 1 FROM n WHERE i < 1299) INSERT INTO "
                     "messages (id, account_id, thread_id, created_at, updated_at) SELECT 'big-' || i, 'acc', 't', "
                     "'2024-01-01', '2024-01-01' FROM n");
    // The UID is read back from the message id: substr counts from 1 and "big-" takes four
    // characters, so "big-100" gives 100.
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) SELECT id, 'archive', "
                     "CAST(substr(id, 5) AS INTEGER) FROM messages WHERE id LIKE 'big-%'");
  }
  // The id is built from folder and UID, so stored("inbox", 2) makes "inbox-2", the text the
  // expectations look for.
  void stored(const std::string& folder, int uid) {
    const std::string id = folder + "-" + std::to_string(uid);
    test::exec(pool, "INSERT INTO messages (id, account_id, thread_id, created_at, updated_at) VALUES ('" + id +
                         "', 'acc', 't', '2024-01-01', '2024-01-01')");
    test::exec(pool, "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES ('" + id + "', '" + folder +
                         "', " + std::to_string(uid) + ")");
  }
};

TEST_F(ServerSearchHits, PairsResolveThroughTheInboxAliasAndMissingUidsArePerFolder) {
  // Of these ten pairs four are stored (INBOX 1 twice, inbox 2, Archive 10), four are missing (UID
  // 4 twice, 12, 11) and two are unmapped: the local Outbox and UID 0. The counts take repeated
  // pairs one by one, while matched_ids holds each message once.
  std::vector<sso::resolve::Pair> pairs = {{"INBOX", 1}, {"inbox", 2}, {"InBox", 4}, {"INBOX", 4},  {"Outbox", 5},
                                          {"Archive", 0}, {"Archive", 10}, {"Archive", 12}, {"Archive", 11}, {"INBOX", 1}};
  for (std::uint32_t uid = 100; uid < 1300; ++uid) pairs.emplace_back("Archive", uid);
  auto r = test::run(sso::resolve::resolve_pairs(pool, "acc", pairs));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->unmapped, 2u);
  EXPECT_EQ(r->already_local, 4u + 1200u);
  ASSERT_EQ(r->to_fetch.size(), 2u);
  // Folders come out ordered by id and UIDs ascending, although the input names the inbox first
  // and 12 before 11.
  EXPECT_EQ(r->to_fetch[0], (sso::resolve::FolderFetch{"archive", "Archive", {11, 12}}));
  // UID 4 was asked for under two spellings but is fetched once, under the path as stored.
  EXPECT_EQ(r->to_fetch[1], (sso::resolve::FolderFetch{"inbox", "InBox", {4}}));
  EXPECT_EQ(r->matched_ids.size(), 2u + 1201u);
  EXPECT_TRUE(std::is_sorted(r->matched_ids.begin(), r->matched_ids.end()));
  EXPECT_EQ(r->by_pair.at({"inbox", 2}), "inbox-2");
  EXPECT_EQ(r->by_pair.at({"INBOX", 1}), "inbox-1");
  EXPECT_EQ(r->by_pair.at({"Archive", 1299}), "big-1299");
  EXPECT_FALSE(r->by_pair.contains({"INBOX", 4}));
  EXPECT_FALSE(r->by_pair.contains({"Archive", 0}));

  // Folder names resolve within one account: "acc" has UID 1 in its inbox, yet the same pair is
  // unmapped for "other".
  auto other = test::run(sso::resolve::resolve_pairs(pool, "other", {{"INBOX", 1}}));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->unmapped, 1u);
}

}  // namespace
}  // namespace brimlet
