// The mail commands of a Gmail account through the running program against the fake's Gmail API: reading and
// exporting a message, flags and deletions carried out by the queue, a refused change brought back to the
// server's state, the folder commands, a draft saved twice and a send. The user adds the account through the
// Google sign-in beside a main account; its first synchronisation stores the fake's mailbox.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "gmail/base64url.h"
#include "rt/runtime.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/password_sign_in.h"
#include "unit/rt/rt_test_util.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kPathsMachine = "gmail-paths-machine";
constexpr const char* kGmailEmail = "gia@example.com";
// Lines end in CRLF throughout because the export is compared with this text byte for byte.
const std::string kSeededRaw = "From: Ann <ann@example.com>\r\nTo: gia@example.com\r\nSubject: first\r\n"
                          "Message-ID: <first@example.com>\r\nDate: Mon, 21 Dec 2026 10:00:00 +0000\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\nhello from gmail\r\n";

// Every test gets its own fake, sandbox and running program. When SetUp has succeeded, gmail holds
// the account's id and m1, m2 and m3 are stored locally, so the tests start from there.
class GmailPathsIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The runtime belongs to the process and not to a test, so whichever test comes first installs
    // it and the later ones find it there.
    if (!rt::has_process_runtime()) rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
    auto peers = mail_peers();
    // The skip returns from SetUp at once; the pointers below stay null, and GoogleTest does not
    // run the test body.
    if (!peers) GTEST_SKIP() << "needs the mail_peers fixture (the main account's server)";
    auto o = password_sign_in_sandbox(fake, *peers, "brimlet-gmailpaths", kPathsMachine);
    o.env.erase("BRIMLET_DIALOG_POLICY");
    o.drop_env.insert(o.drop_env.end(), {"BRIMLET_DIALOG_POLICY", "BRIMLET_WEB_AUTH"});
    o.env["BRIMLET_GMAIL_API_URL"] = fake.gmail_base();
    o.env["BRIMLET_GOOGLE_USERINFO_URL"] = fake.origin() + "/google";
    o.env["BRIMLET_WEB_AUTH"] = "follow";
    sandbox = std::make_unique<Sandbox>(o);
    // The user signed in with a password before (the main account the Gmail account is added beside).
    const auto main = on_first_instance(*sandbox, [&](const Process& events) {
      // Here events is the lambda's parameter; it hides the member of the same name, which is
      // still null at this point.
      return sign_in_main_account(*sandbox, fake, *peers, events,
                                  "paths-main-" + std::to_string(::getpid()) + "@corp.test");
    });
    ASSERT_FALSE(main.empty());
    // The mailbox and the app configuration are in place before the instance that adds the Gmail
    // account starts.
    seed_fake();
    instance = start(*sandbox, "instance");
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    // The subscription is confirmed before the account is added, since an event sent earlier would
    // be missing from the output that heard_reapply() searches.
    ASSERT_TRUE(wait_for_subscription(*sandbox, *events)) << events->err();
    // An ASSERT inside a helper leaves that helper alone. As the last call of SetUp, a failure
    // here has no later step to run into, and GoogleTest then leaves out the test body.
    add_gmail_account();
  }

  // Three recent messages (inside the first synchronisation's window).
  void seed_fake() {
    // Times are taken relative to now, in milliseconds, because a fixed date would sooner or later
    // fall out of the synchronisation's window.
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch()).count();
    // The messages have separate parts: m1 has the raw text to read and export, m2 is there to be
    // deleted, and m3 carries the user label that one test tries to take off.
    const Json messages = Json::array({
        {{"id", "m1"}, {"threadId", "t1"}, {"labelIds", {"INBOX", "UNREAD"}}, {"raw", kSeededRaw},
         {"internalDate", now - 3000}},
        {{"id", "m2"}, {"threadId", "t2"}, {"labelIds", {"INBOX"}}, {"internalDate", now - 2000}},
        {{"id", "m3"}, {"threadId", "t3"}, {"labelIds", {"INBOX", "Label_1"}}, {"internalDate", now - 1000}},
    });
    fake.set_gmail_mailbox({{"email", kGmailEmail}, {"messages", messages}, {"history_id", 500},
                            {"labels", {{{"id", "Label_1"}, {"name", "Projects"}}}}});
    fake.set_appconfig(kGmailEmail, Json::array({{{"appconfig_id", 5}, {"AppServiceHosts", "127.0.0.1"},
                                                  {"AppServicePort", 1}, {"AppEmailServiceProvider", "Google"}}}));
  }

  // The user adds the Gmail account through the Google sign-in, whose discovery stores the mailbox's labels as
  // folders; the first synchronisation stores its messages.
  void add_gmail_account() {
    auto signed_in = call(*sandbox, "start_oauth_login",
                          {{"request", {{"email", kGmailEmail}, {"provider", "gmail"}, {"sub_add", true}}}});
    ASSERT_EQ(signed_in.code, 0) << signed_in.value.dump();
    gmail = signed_in.value.value("account_id", "");
    ASSERT_FALSE(gmail.empty()) << signed_in.value.dump();
    // Discovery may still be running when the sign-in answers, so both a user label and the
    // all-mail folder are waited for; folder_at() gives "" until the row exists.
    const auto labelled = [&] { return !folder_at("Label_1").empty() && !folder_at("____ALL_MAIL____").empty(); };
    ASSERT_TRUE(eventually(labelled, 60s))
        << q("SELECT group_concat(full_path, ' ') FROM folders WHERE account_id = '" + gmail + "'");
    // The page starts the first synchronisation once the labels are there.
    auto first = call(*sandbox, "sync_account_progressive", {{"accountId", gmail}});
    ASSERT_EQ(first.code, 0) << first.value.dump();
    ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM messages WHERE account_id = '" + gmail + "'") == "3"; },
                           60s));
  }
  std::string folder_at(const std::string& path) {
    const auto id = q("SELECT id FROM folders WHERE account_id = '" + gmail + "' AND full_path = '" + path + "'");
    return id == "<none>" ? std::string() : id;
  }

  // Opens a connection for each query, so polling sees what the program has committed meanwhile.
  // Results are text, hence comparisons with "1" or "3". One test also changes a row through it.
  std::string q(const std::string& sql) {
    auto conn = open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }
  std::string local_id(const std::string& remote) {
    return q("SELECT id FROM messages WHERE account_id = '" + gmail + "' AND remote_id = '" + remote + "'");
  }
  Json server_labels(const std::string& id) { return fake.gmail_state(kGmailEmail)["messages"][id]["labelIds"]; }
  // Keeps the journal's order, which the draft test relies on when it takes the first entry as the
  // creation and the second as the replacement. Nothing in this fixture clears the journal, so
  // counts cover the whole run of a test.
  std::vector<FakeRequest> gmail_writes() {
    std::vector<FakeRequest> out;
    for (auto& r : fake.journal())
      if (r.path.starts_with("/google/gmail/") && r.method != "GET") out.push_back(std::move(r));
    return out;
  }
  // Meant for failure messages: GoogleTest evaluates what is streamed into an assertion only when
  // it fails.
  std::string writes_text() {
    std::string out;
    for (const auto& w : gmail_writes()) out += w.method + " " + w.path + " " + w.body + "\n";
    return out;
  }
  bool heard_reapply() {
    // The event's name is tested first because operator[] on a const object needs the key to
    // exist; the payload is touched only for the one kind of event that is looked for.
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == "db:mail_changed" && e["payload"].value("phase", "") == "reapply") return true;
    return false;
  }

  // Members are destroyed in reverse order, so the fake, declared first, outlives the sandbox and
  // the processes that send it requests.
  FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  std::string gmail;  // the Gmail account's id
};

TEST_F(GmailPathsIpc, ReadsExportsAndChangesReachGmail) {
  const std::string m1 = local_id("m1");
  ASSERT_FALSE(m1.empty());
  auto opened = call(*sandbox, "get_message", {{"messageId", m1}});
  ASSERT_EQ(opened.code, 0) << opened.value.dump();
  // The whole answer is searched, so the check does not depend on which member carries the text.
  EXPECT_NE(opened.value.dump().find("hello from gmail"), std::string::npos) << opened.value.dump();

  auto exported = call(*sandbox, "export_message_eml", {{"messageId", m1}});
  ASSERT_EQ(exported.code, 0) << exported.value.dump();
  // Equality with the seeded text means the export is the server's own bytes, not a message
  // rebuilt from parsed parts.
  EXPECT_EQ(read_file(exported.value["path"].get<std::string>()), kSeededRaw);

  auto read = call(*sandbox, "mark_as_read", {{"messageId", m1}});
  ASSERT_EQ(read.code, 0) << read.value.dump();
  // The command answers before the server has changed; the queue carries the change out later, so
  // the fake is polled.
  ASSERT_TRUE(eventually([&] { return server_labels("m1") == Json({"INBOX"}); }, 30s)) << server_labels("m1").dump();
  // The queue's flag push sends read changes as label changes: UNREAD removed for m1 alone.
  bool modify_sent = false;
  // One message may go out as a single or as a batch change, and either is accepted. Bodies are
  // compared as exact text, so an extra member, such as an empty addLabelIds, would fail.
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
  // A permanent deletion uses the batch route even for one message, and the message leaves the
  // mailbox altogether instead of gaining a TRASH label.
  for (const auto& w : gmail_writes())
    batch_deleted |= w.path == "/google/gmail/v1/users/me/messages/batchDelete" && w.body == R"({"ids":["m2"]})";
  EXPECT_TRUE(batch_deleted) << writes_text();
}

TEST_F(GmailPathsIpc, ARefusedChangeIsUndoneFromTheServersLabels) {
  const std::string m3 = local_id("m3");
  // Sorting in the inner query gives a fixed text to compare. Capitals sort before "_", so the
  // order is INBOX, Label_1, ____ALL_MAIL____.
  auto folders_of_m3 = [&] {
    return q("SELECT group_concat(full_path, ' ') FROM (SELECT f.full_path FROM message_bridge b JOIN folders f ON "
             "f.id = b.folder_id WHERE b.message_id = '" + m3 + "' ORDER BY f.full_path)");
  };
  ASSERT_EQ(folders_of_m3(), "INBOX Label_1 ____ALL_MAIL____");
  // Gmail refuses taking the label off, every time: once the queue gives the change up, it is undone from the
  // server's labels.
  fake.script("/google/gmail/v1/users/me/messages/m3/modify",
              {{.status = 400, .json = Json{{"error", {{"code", 400}, {"message", "Invalid label"}}}}, .times = 100}});
  // The list is the full set of labels wanted, not a difference: naming INBOX alone asks for
  // Label_1 to be removed. All mail is not listed and stays anyway.
  auto relabelled = call(*sandbox, "set_message_labels",
                         {{"accountId", gmail}, {"assignments", {{{"message_id", m3}, {"label_folder_ids", {folder_at("INBOX")}}}}}});
  ASSERT_EQ(relabelled.code, 0) << relabelled.value.dump();
  // Refused at least once: the start-up round drains the queue too, so a second refusal may follow at once.
  ASSERT_TRUE(eventually([&] { return q("SELECT attempts >= 1 FROM mail_pending_ops WHERE account_id = '" + gmail + "'") == "1"; }, 30s));
  // The local change is applied at once and survives a refusal for as long as the operation is
  // still queued.
  EXPECT_EQ(folders_of_m3(), "INBOX ____ALL_MAIL____");
  // As if refused on seven drains before: the next refusal is the last.
  q("UPDATE mail_pending_ops SET attempts = 7, last_attempt_at = '2000-01-01 00:00:00' WHERE account_id = '" + gmail + "'");
  // Flagging another message gives the queue a reason to drain again, and that drain also takes up
  // m3's waiting operation. The scripted refusal covers m3's path alone, so m1's change can go
  // through.
  auto kick = call(*sandbox, "mark_as_flagged", {{"messageId", local_id("m1")}, {"flagged", true}});
  ASSERT_EQ(kick.code, 0) << kick.value.dump();
  // The event is awaited before the folders are read, because it tells that the server's state has
  // been applied again.
  ASSERT_TRUE(eventually([&] { return heard_reapply(); }, 30s)) << writes_text();
  EXPECT_EQ(folders_of_m3(), "INBOX Label_1 ____ALL_MAIL____");
  // Counts the whole account: the abandoned change to m3 and the flag on m1 must both have left
  // the queue.
  EXPECT_EQ(q("SELECT COUNT(*) FROM mail_pending_ops WHERE account_id = '" + gmail + "'"), "0");
  // Each refusal left the server as it was, so both sides agree again.
  EXPECT_EQ(server_labels("m3"), Json({"INBOX", "Label_1"}));
  // Without this check the test could also pass if the removal had never been sent in the right
  // form.
  bool refused_sent = false;
  for (const auto& w : gmail_writes())
    refused_sent |= w.path == "/google/gmail/v1/users/me/messages/m3/modify" && w.body == R"({"removeLabelIds":["Label_1"]})";
  EXPECT_TRUE(refused_sent) << writes_text();
}

TEST_F(GmailPathsIpc, FolderCommandsCreateRenameAndDeleteLabels) {
  // The folder commands are expected to have reached the server by the time they answer, unlike
  // the queued changes to messages, so nothing in this test is polled.
  auto made = call(*sandbox, "create_folder", {{"accountId", gmail}, {"folderName", "Receipts"}});
  ASSERT_EQ(made.code, 0) << made.value.dump();
  const Json labels = fake.gmail_state(kGmailEmail)["labels"];
  std::string label_id;
  for (const auto& l : labels)
    if (l["name"] == "Receipts") label_id = l["id"];
  ASSERT_FALSE(label_id.empty()) << labels.dump();
  // The server picks the label's id, so it is looked up by name first. A Gmail folder's full_path
  // holds that id and not the visible name.
  const std::string folder = q("SELECT id FROM folders WHERE account_id = '" + gmail + "' AND full_path = '" + label_id + "'");
  ASSERT_NE(folder, "<none>");

  // The seeded label is "Projects", so a name that differs in case alone is refused too, with a
  // message key instead of the server's own text.
  auto clash = call(*sandbox, "create_folder", {{"accountId", gmail}, {"folderName", "projects"}});
  EXPECT_NE(clash.code, 0);
  EXPECT_EQ(clash.value["message"], "error.mail.folder_already_exists") << clash.value.dump();

  auto renamed = call(*sandbox, "rename_folder", {{"folderId", folder}, {"newName", "Bills"}});
  ASSERT_EQ(renamed.code, 0) << renamed.value.dump();
  bool renamed_on_server = false;
  // The labels are copied into a named value so that the loop does not run over part of a
  // temporary.
  const Json after_rename = fake.gmail_state(kGmailEmail)["labels"];
  // Id and name must match in the same entry; deleting the label and creating another called
  // "Bills" would not pass.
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
  // A draft's body nests the raw text under "message", while a send has it at the top level.
  const Json& holder = in_message ? parsed.at("message") : parsed;
  auto bytes = gmail::base64url::decode_unpadded(holder.at("raw").get<std::string>());
  // The marker text contains none of the words the tests look for, so a body in the padded form
  // fails their checks.
  return bytes ? *bytes : "<not unpadded base64url>";
}

TEST_F(GmailPathsIpc, ADraftIsCreatedThenReplacedAndASendGoesThroughTheApi) {
  const Json first{{"to_addr", {{{"email", "bob@example.com"}, {"name", "Bob"}}}}, {"subject", "plan"},
                   {"body_text", "first words"}};
  auto saved = call(*sandbox, "save_draft", {{"accountId", gmail}, {"request", first}});
  ASSERT_EQ(saved.code, 0) << saved.value.dump();
  ASSERT_TRUE(saved.value.is_string()) << saved.value.dump();
  const std::string local = saved.value.get<std::string>();
  // The command answers with the local id before the upload is done; a stored gmail_draft_id shows
  // that it is. Saving again before that would leave no draft id to replace.
  ASSERT_TRUE(eventually([&] { return q("SELECT gmail_draft_id IS NOT NULL FROM messages WHERE id = '" + local + "'") == "1"; }, 30s))
      << writes_text();
  const std::string draft_id = q("SELECT gmail_draft_id FROM messages WHERE id = '" + local + "'");
  // The fake lists drafts by id, so this is an array with one entry.
  EXPECT_EQ(fake.gmail_state(kGmailEmail)["drafts"], Json({draft_id}));

  Json second = first;
  second["body_text"] = "second words";
  auto resaved = call(*sandbox, "save_draft", {{"accountId", gmail}, {"request", second}, {"draftId", local}});
  ASSERT_EQ(resaved.code, 0) << resaved.value.dump();
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : gmail_writes())
      if (w.method == "PUT") return true;
    return false;
  }, 30s)) << writes_text();
  std::vector<FakeRequest> drafts;
  for (auto& w : gmail_writes())
    if (w.path.find("/drafts") != std::string::npos) drafts.push_back(std::move(w));
  // Exactly one creation and one replacement: a repeated upload or a second creation would show up
  // here.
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
    return q("SELECT COUNT(*) FROM settings WHERE scope = 'account:" + gmail + "' AND key = 'gmailHistoryId'") == "1";
  }, 30s));
  auto sent = call(*sandbox, "send_mail", {{"accountId", gmail}, {"request", mail}});
  ASSERT_EQ(sent.code, 0) << sent.value.dump();
  ASSERT_TRUE(sent.value.is_string()) << sent.value.dump();
  const std::string sent_id = sent.value.get<std::string>();
  // The send answers with the local id as well; remote_id is filled in once the server has taken
  // the message and named it.
  ASSERT_TRUE(eventually([&] { return q("SELECT remote_id IS NOT NULL FROM messages WHERE id = '" + sent_id + "'") == "1"; }, 30s))
      << writes_text() << q("SELECT sync_status || ' ' || COALESCE(send_error, '') FROM messages WHERE id = '" + sent_id + "'");
  const std::string remote = q("SELECT remote_id FROM messages WHERE id = '" + sent_id + "'");
  EXPECT_TRUE(fake.gmail_state(kGmailEmail)["messages"].contains(remote));
  std::vector<FakeRequest> sends;
  for (auto& w : gmail_writes())
    if (w.path == "/google/gmail/v1/users/me/messages/send") sends.push_back(std::move(w));
  // The journal covers the whole test, so one entry means the mail went out a single time.
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_NE(raw_member_of(sends[0].body, false).find("hello carol"), std::string::npos);
  // The leading CRLF limits the match to the start of a header line. The check before it has
  // already shown that the body could be decoded, without which finding no Bcc would prove
  // nothing.
  EXPECT_EQ(raw_member_of(sends[0].body, false).find("\r\nBcc:"), std::string::npos);
  // The send's follow-up pass brings the server copy in under the same id, and the row settles without a round.
  ASSERT_TRUE(eventually([&] { return q("SELECT sync_status FROM messages WHERE id = '" + sent_id + "'") == "synced"; }, 30s))
      << q("SELECT sync_status FROM messages WHERE id = '" + sent_id + "'");
  // A count of 2 would mean that the pass had stored the server's copy beside the sent row instead
  // of recognising it by its remote id.
  EXPECT_EQ(q("SELECT COUNT(*) FROM messages WHERE account_id = '" + gmail + "' AND remote_id = '" + remote + "'"), "1");
}

}  // namespace
}  // namespace brimlet::testing
