// The mail commands of a Gmail account through the running program against the fake's Gmail API: reading and
// exporting a message, flags and deletions carried out by the queue, a refused change brought back to the
// server's state, the folder commands, a draft saved twice and a send. The account's folders and messages are
// stored as the Gmail save stores them; the fake holds the same mailbox.
#include <gtest/gtest.h>

#include <fstream>

#include "account/credential.h"
#include "auth/oauth2/token_store.h"
#include "gmail/base64url.h"
#include "mail/storage/gmail.h"
#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPathsMachine = "gmail-paths-machine";
constexpr const char* kGmailAccount = "g-acc";
constexpr const char* kGmailEmail = "gia@example.com";
const std::string kSeededRaw = "From: Ann <ann@example.com>\r\nTo: gia@example.com\r\nSubject: first\r\n"
                          "Message-ID: <first@example.com>\r\nDate: Mon, 21 Dec 2026 10:00:00 +0000\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\nhello from gmail\r\n";

class GmailPathsIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    SandboxOptions o{.prefix = "brimlet-gmailpaths", .machine = kPathsMachine,
                     .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL"}};
    o.env = fake.environment();
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    sandbox = std::make_unique<Sandbox>(o);
    {
      auto first = start(*sandbox, "setup");
      ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).code, 0);
      first->stop();
    }
    seed_fake();
    seed_store();
    instance = start(*sandbox, "instance");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(eventually([&] {
      call(*sandbox, "set_setting", {{"scope", "general"}, {"key", "zoomLevel"}, {"value", 1}});
      return events->out().find("db:settings_changed") != std::string::npos;
    })) << events->err();
  }

  void seed_fake() {
    const Json messages = Json::array({
        {{"id", "m1"}, {"threadId", "t1"}, {"labelIds", {"INBOX", "UNREAD"}}, {"raw", kSeededRaw}},
        {{"id", "m2"}, {"threadId", "t2"}, {"labelIds", {"INBOX"}}},
        {{"id", "m3"}, {"threadId", "t3"}, {"labelIds", {"INBOX", "Label_1"}}},
    });
    fake.set_gmail_mailbox({{"email", kGmailEmail}, {"messages", messages}, {"history_id", 500},
                            {"labels", {{{"id", "Label_1"}, {"name", "Projects"}}}}});
  }

  // The account, its token for the Gmail API, its folders and messages, as sign-in and the sync leave them.
  void seed_store() {
    account::credential::testing::reset_key_for_tests(kPathsMachine);
    auto token = auth::oauth2::prepare_oauth_token(
        "gmail_api", "google", auth::oauth2::TokenSet{.access_token = fake.gmail_token(kGmailEmail), .lifetime_seconds = 36000});
    ASSERT_TRUE(token) << token.error().display();
    {
      auto conn = open_app_db(*sandbox, 5000ms);
      ASSERT_TRUE(conn.exec(
          "INSERT INTO accounts (id, email, display_name, provider, auth_type, is_default, is_main, created_at, "
          "updated_at) VALUES ('g-acc', 'gia@example.com', 'Gia', 'gmail', 'oauth2', 0, 0, '2026-01-01T00:00:00Z', "
          "'2026-01-01T00:00:00Z');"));
      ASSERT_TRUE(auth::oauth2::write_prepared(conn, kGmailAccount, *token));
      for (const auto& [id, path, type] : std::vector<std::tuple<std::string, std::string, std::string>>{
               {"f-all", "____ALL_MAIL____", "all_mail"}, {"f-inbox", "INBOX", "inbox"}, {"f-sent", "SENT", "sent"},
               {"f-drafts", "DRAFT", "drafts"}, {"f-trash", "TRASH", "trash"}, {"f-label", "Label_1", ""}}) {
        auto insert = conn.prepare(
            "INSERT INTO folders (id, account_id, name, full_path, folder_type, created_at, updated_at) VALUES (?, "
            "'g-acc', ?, ?, NULLIF(?, ''), '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')");
        ASSERT_TRUE(insert);
        insert->bind_all(id, id == "f-label" ? std::string("Projects") : path, path, type);
        ASSERT_TRUE(insert->run());
      }
    }
    auto pool = open_app_pool(*sandbox);
    std::vector<mail::storage::gmail::GmailMessageInput> inputs;
    for (const auto& [id, labels] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"m1", {"INBOX", "UNREAD"}}, {"m2", {"INBOX"}}, {"m3", {"INBOX", "Label_1"}}}) {
      mail::storage::gmail::GmailMessageInput in;
      in.account_id = kGmailAccount;
      in.remote_id = id;
      in.thread_id = "t" + id.substr(1);
      in.label_ids = labels;
      in.subject = "subject " + id;
      in.from_addr = "ann@example.com";
      in.date = "2026-12-21T10:00:00+00:00";
      in.internal_date = "2026-12-21T10:00:00+00:00";
      inputs.push_back(std::move(in));
    }
    const mail::storage::gmail::LabelFolders folders{
        {"____ALL_MAIL____", "f-all"}, {"INBOX", "f-inbox"}, {"SENT", "f-sent"},
        {"DRAFT", "f-drafts"}, {"TRASH", "f-trash"}, {"Label_1", "f-label"}};
    auto saved = rt::testing::run_on(rt::process_runtime().executor(),
                                     mail::storage::gmail::save_gmail_messages(pool, inputs, folders, false, false));
    ASSERT_TRUE(saved) << saved.error();
    for (const auto& one : *saved) ASSERT_TRUE(one && *one);
  }

  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  std::string local_id(const std::string& remote) {
    return q("SELECT id FROM messages WHERE account_id = 'g-acc' AND remote_id = '" + remote + "'");
  }
  Json server_labels(const std::string& id) { return fake.gmail_state(kGmailEmail)["messages"][id]["labelIds"]; }
  std::vector<FakeRequest> gmail_writes() {
    std::vector<FakeRequest> out;
    for (auto& r : fake.journal())
      if (r.path.starts_with("/google/gmail/") && r.method != "GET") out.push_back(std::move(r));
    return out;
  }
  std::string writes_text() {
    std::string out;
    for (const auto& w : gmail_writes()) out += w.method + " " + w.path + " " + w.body + "\n";
    return out;
  }
  bool heard_reapply() {
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == "db:mail_changed" && e["payload"].value("phase", "") == "reapply") return true;
    return false;
  }

  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
};

TEST_F(GmailPathsIpc, ReadsExportsAndChangesReachGmail) {
  const std::string m1 = local_id("m1");
  ASSERT_FALSE(m1.empty());
  auto opened = call(*sandbox, "get_message", {{"messageId", m1}});
  ASSERT_EQ(opened.code, 0) << opened.value.dump();
  EXPECT_NE(opened.value.dump().find("hello from gmail"), std::string::npos) << opened.value.dump();

  auto exported = call(*sandbox, "export_message_eml", {{"messageId", m1}});
  ASSERT_EQ(exported.code, 0) << exported.value.dump();
  EXPECT_EQ(read_file(exported.value["path"].get<std::string>()), kSeededRaw);

  auto read = call(*sandbox, "mark_as_read", {{"messageId", m1}});
  ASSERT_EQ(read.code, 0) << read.value.dump();
  ASSERT_TRUE(eventually([&] { return server_labels("m1") == Json({"INBOX"}); }, 30s)) << server_labels("m1").dump();
  // The queue's flag push sends read changes as label changes: UNREAD removed for m1 alone.
  bool modify_sent = false;
  for (const auto& w : gmail_writes())
    modify_sent |= (w.path == "/google/gmail/v1/users/me/messages/m1/modify" &&
                    w.body == R"({"removeLabelIds":["UNREAD"]})") ||
                   (w.path == "/google/gmail/v1/users/me/messages/batchModify" &&
                    w.body == R"({"ids":["m1"],"removeLabelIds":["UNREAD"]})");
  EXPECT_TRUE(modify_sent) << writes_text();

  const std::string m2 = local_id("m2");
  auto deleted = call(*sandbox, "delete_messages", {{"items", {{{"message_id", m2}, {"permanent", true}}}}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump();
  ASSERT_TRUE(eventually([&] { return !fake.gmail_state(kGmailEmail)["messages"].contains("m2"); }, 30s));
  bool batch_deleted = false;
  for (const auto& w : gmail_writes())
    batch_deleted |= w.path == "/google/gmail/v1/users/me/messages/batchDelete" && w.body == R"({"ids":["m2"]})";
  EXPECT_TRUE(batch_deleted) << writes_text();
}

TEST_F(GmailPathsIpc, ARefusedChangeIsUndoneFromTheServersLabels) {
  const std::string m3 = local_id("m3");
  auto folders_of_m3 = [&] {
    return q("SELECT group_concat(folder_id, ' ') FROM (SELECT folder_id FROM message_bridge WHERE message_id = '" +
             m3 + "' ORDER BY folder_id)");
  };
  ASSERT_EQ(folders_of_m3(), "f-all f-inbox f-label");
  // Gmail refuses taking the label off, every time: once the queue gives the change up, it is undone from the
  // server's labels.
  fake.script("/google/gmail/v1/users/me/messages/m3/modify",
              {{.status = 400, .json = Json{{"error", {{"code", 400}, {"message", "Invalid label"}}}}, .times = 100}});
  auto relabelled = call(*sandbox, "set_message_labels",
                         {{"accountId", kGmailAccount}, {"assignments", {{{"message_id", m3}, {"label_folder_ids", {"f-inbox"}}}}}});
  ASSERT_EQ(relabelled.code, 0) << relabelled.value.dump();
  // Refused at least once: the start-up round drains the queue too, so a second refusal may follow at once.
  ASSERT_TRUE(eventually([&] { return q("SELECT attempts >= 1 FROM mail_pending_ops WHERE account_id = 'g-acc'") == "1"; }, 30s));
  EXPECT_EQ(folders_of_m3(), "f-all f-inbox");
  // As if refused on seven drains before: the next refusal is the last.
  q("UPDATE mail_pending_ops SET attempts = 7, last_attempt_at = '2000-01-01 00:00:00' WHERE account_id = 'g-acc'");
  auto kick = call(*sandbox, "mark_as_flagged", {{"messageId", local_id("m1")}, {"flagged", true}});
  ASSERT_EQ(kick.code, 0) << kick.value.dump();
  ASSERT_TRUE(eventually([&] { return heard_reapply(); }, 30s)) << writes_text();
  EXPECT_EQ(folders_of_m3(), "f-all f-inbox f-label");
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops WHERE account_id = 'g-acc'"), "0");
  EXPECT_EQ(server_labels("m3"), Json({"INBOX", "Label_1"}));
  bool refused_sent = false;
  for (const auto& w : gmail_writes())
    refused_sent |= w.path == "/google/gmail/v1/users/me/messages/m3/modify" && w.body == R"({"removeLabelIds":["Label_1"]})";
  EXPECT_TRUE(refused_sent) << writes_text();
}

TEST_F(GmailPathsIpc, FolderCommandsCreateRenameAndDeleteLabels) {
  auto made = call(*sandbox, "create_folder", {{"accountId", kGmailAccount}, {"folderName", "Receipts"}});
  ASSERT_EQ(made.code, 0) << made.value.dump();
  const Json labels = fake.gmail_state(kGmailEmail)["labels"];
  std::string label_id;
  for (const auto& l : labels)
    if (l["name"] == "Receipts") label_id = l["id"];
  ASSERT_FALSE(label_id.empty()) << labels.dump();
  const std::string folder = q("SELECT id FROM folders WHERE account_id = 'g-acc' AND full_path = '" + label_id + "'");
  ASSERT_NE(folder, "<none>");

  auto clash = call(*sandbox, "create_folder", {{"accountId", kGmailAccount}, {"folderName", "projects"}});
  EXPECT_NE(clash.code, 0);
  EXPECT_EQ(clash.value["message"], "error.mail.folder_already_exists") << clash.value.dump();

  auto renamed = call(*sandbox, "rename_folder", {{"folderId", folder}, {"newName", "Bills"}});
  ASSERT_EQ(renamed.code, 0) << renamed.value.dump();
  bool renamed_on_server = false;
  const Json after_rename = fake.gmail_state(kGmailEmail)["labels"];
  for (const auto& l : after_rename) renamed_on_server |= l["id"] == label_id && l["name"] == "Bills";
  EXPECT_TRUE(renamed_on_server) << writes_text() << fake.gmail_state(kGmailEmail)["labels"].dump();

  auto removed = call(*sandbox, "delete_folder", {{"folderId", folder}});
  ASSERT_EQ(removed.code, 0) << removed.value.dump();
  const Json after_delete = fake.gmail_state(kGmailEmail)["labels"];
  for (const auto& l : after_delete) EXPECT_NE(l["id"], label_id);
  EXPECT_EQ(q("SELECT COUNT(*) FROM folders WHERE id = '" + folder + "'"), "0");
}

// The "raw" member of a write's JSON body, decoded.
std::string raw_member_of(const std::string& body, bool in_message) {
  const Json parsed = Json::parse(body);
  const Json& holder = in_message ? parsed.at("message") : parsed;
  auto bytes = gmail::base64url::decode_unpadded(holder.at("raw").get<std::string>());
  return bytes ? *bytes : "<not unpadded base64url>";
}

TEST_F(GmailPathsIpc, ADraftIsCreatedThenReplacedAndASendGoesThroughTheApi) {
  const Json first{{"to_addr", {{{"email", "bob@example.com"}, {"name", "Bob"}}}}, {"subject", "plan"},
                   {"body_text", "first words"}};
  auto saved = call(*sandbox, "save_draft", {{"accountId", kGmailAccount}, {"request", first}});
  ASSERT_EQ(saved.code, 0) << saved.value.dump();
  ASSERT_TRUE(saved.value.is_string()) << saved.value.dump();
  const std::string local = saved.value.get<std::string>();
  ASSERT_TRUE(eventually([&] { return q("SELECT gmail_draft_id IS NOT NULL FROM messages WHERE id = '" + local + "'") == "1"; }, 30s))
      << writes_text();
  const std::string draft_id = q("SELECT gmail_draft_id FROM messages WHERE id = '" + local + "'");
  EXPECT_EQ(fake.gmail_state(kGmailEmail)["drafts"], Json({draft_id}));

  Json second = first;
  second["body_text"] = "second words";
  auto resaved = call(*sandbox, "save_draft", {{"accountId", kGmailAccount}, {"request", second}, {"draftId", local}});
  ASSERT_EQ(resaved.code, 0) << resaved.value.dump();
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : gmail_writes())
      if (w.method == "PUT") return true;
    return false;
  }, 30s)) << writes_text();
  std::vector<FakeRequest> drafts;
  for (auto& w : gmail_writes())
    if (w.path.find("/drafts") != std::string::npos) drafts.push_back(std::move(w));
  ASSERT_EQ(drafts.size(), 2u) << writes_text();
  EXPECT_EQ(drafts[0].method, "POST");
  EXPECT_EQ(drafts[0].path, "/google/gmail/v1/users/me/drafts");
  EXPECT_NE(raw_member_of(drafts[0].body, true).find("first words"), std::string::npos);
  EXPECT_EQ(drafts[1].path, "/google/gmail/v1/users/me/drafts/" + draft_id);
  EXPECT_NE(raw_member_of(drafts[1].body, true).find("second words"), std::string::npos);
  EXPECT_EQ(fake.gmail_state(kGmailEmail)["drafts"], Json({draft_id}));  // replaced, not a second draft

  const Json mail{{"to_addr", {{{"email", "carol@example.com"}, {"name", "Carol"}}}}, {"subject", "sent by api"},
                  {"body_text", "hello carol"}};
  // The start-up round's pass is over (its cursor is stored), so only the send's own follow-up can settle the row.
  ASSERT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM settings WHERE scope = 'account:g-acc' AND key = 'gmailHistoryId'") == "1";
  }, 30s));
  auto sent = call(*sandbox, "send_mail", {{"accountId", kGmailAccount}, {"request", mail}});
  ASSERT_EQ(sent.code, 0) << sent.value.dump();
  ASSERT_TRUE(sent.value.is_string()) << sent.value.dump();
  const std::string sent_id = sent.value.get<std::string>();
  ASSERT_TRUE(eventually([&] { return q("SELECT remote_id IS NOT NULL FROM messages WHERE id = '" + sent_id + "'") == "1"; }, 30s))
      << writes_text() << q("SELECT sync_status || ' ' || COALESCE(send_error, '') FROM messages WHERE id = '" + sent_id + "'");
  const std::string remote = q("SELECT remote_id FROM messages WHERE id = '" + sent_id + "'");
  EXPECT_TRUE(fake.gmail_state(kGmailEmail)["messages"].contains(remote));
  std::vector<FakeRequest> sends;
  for (auto& w : gmail_writes())
    if (w.path == "/google/gmail/v1/users/me/messages/send") sends.push_back(std::move(w));
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_NE(raw_member_of(sends[0].body, false).find("hello carol"), std::string::npos);
  EXPECT_EQ(raw_member_of(sends[0].body, false).find("\r\nBcc:"), std::string::npos);
  // The send's follow-up pass brings the server copy in under the same id, and the row settles without a round.
  ASSERT_TRUE(eventually([&] { return q("SELECT sync_status FROM messages WHERE id = '" + sent_id + "'") == "synced"; }, 30s))
      << q("SELECT sync_status FROM messages WHERE id = '" + sent_id + "'");
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE account_id = 'g-acc' AND remote_id = '" + remote + "'"), "1");
}

}  // namespace
}  // namespace brimlet::testing
