// `brimlet call send_mail` against the loopback servers: a message with Korean headers, both bodies, an inline
// image and a Korean-named file from the attachments folder leaves through aiosmtpd, its recipients' copies carry
// no Bcc header and parse back to what was composed, and the Outbox row ends in the Sent folder bound to the UID
// of the copy the queue placed in Dovecot's Sent. Refused recipients and a closed port come back through
// "mail:send_result" with their keys. A failed send whose draft had reached the server's Drafts can be deleted,
// and its server copy goes with it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "mime_parser/mail/parser.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"
#include "support/imap_relay.h"
#include "support/loopback.h"
#include "support/password_sign_in.h"
#include "support/peers_test.h"

namespace brimlet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::call;
using testing::event_lines;
using testing::eventually;
using testing::Process;
using testing::Sandbox;
using testing::scalar;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string tail(const std::string& text) { return text.substr(text.size() > 6000 ? text.size() - 6000 : 0); }

class SendIpc : public testing::MailPeersTest<> {
 protected:
  void SetUp() override {
    testing::MailPeersTest<>::SetUp();
    if (IsSkipped()) return;
    auto options = testing::password_sign_in_sandbox(fake, peers, "brimlet-send", "send-machine");
    options.env.erase("BRIMLET_DIALOG_POLICY");
    options.drop_env.insert(options.drop_env.end(), {"BRIMLET_DIALOG_POLICY", "SSL_CERT_DIR"});
    sandbox = std::make_unique<Sandbox>(options);
    instance = testing::start(*sandbox, "instance");
    ASSERT_EQ(call(*sandbox, "list_accounts", Json::object()).value, Json::array());
    events = std::make_unique<Process>(*sandbox, std::vector<std::string>{"events"}, "events");
    ASSERT_TRUE(testing::wait_for_subscription(*sandbox, *events)) << events->err();
    // The user signs in first (the main account, whose provisioning allows more accounts); the senders are added.
    main_account = testing::sign_in_main_account(*sandbox, fake, peers, *events, "boss@corp.test");
    ASSERT_FALSE(main_account.empty());
  }

  // The sender: an IMAP user of its own on Dovecot, submitting through aiosmtpd as alice.
  std::string add_sender(const std::string& user, int smtp_port, int imap_port = 0) {
    Json request{{"email", user + "@localhost"}, {"display_name", "앨리스"},
                 {"imap_host", peers.imap_host},  {"imap_port", imap_port != 0 ? imap_port : peers.imaps_port},
                 {"imap_security", "tls"},        {"imap_username", user},
                 {"imap_password", "mailpw"},     {"smtp_host", peers.smtp_host},
                 {"smtp_port", smtp_port},        {"smtp_security", "starttls"},
                 {"smtp_username", "alice"},      {"smtp_password", "alicepw"}};
    auto added = call(*sandbox, "add_account", {{"request", request}});
    EXPECT_EQ(added.code, 0) << added.value.dump();
    return added.value.value("id", "");
  }

  // A sender whose folder catalogue, the server's Sent among it, has come from Dovecot.
  std::string sender_with_sent_folder(const std::string& user) {
    const std::string account = add_sender(user, peers.smtp_port);
    EXPECT_FALSE(account.empty());
    EXPECT_TRUE(eventually([&] {
      return db("SELECT COUNT(*) FROM folders WHERE account_id = '" + account + "' AND folder_type = 'sent' AND "
                "is_local = 0") == "1";
    }, 60s)) << instance->err();
    return account;
  }

  // The onboarding's last step, as the window takes it: a start removes a sub account still waiting for it, and
  // stops its work on the way (a sync running then answers that the account was stopped).
  void confirm_onboarding(const std::string& account) {
    auto confirmed =
        call(*sandbox, "set_setting", {{"scope", "account:" + account}, {"key", "onboardingPending"}, {"value", false}});
    ASSERT_EQ(confirmed.code, 0) << confirmed.value.dump();
  }

  std::string db(const std::string& sql) {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    return scalar(conn, sql);
  }

  std::optional<Json> event_for(const std::string& name, const std::string& message_id) {
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == name && e["payload"].value("message_id", "") == message_id) return e["payload"];
    return std::nullopt;
  }

  Json wait_send_result(const std::string& message_id) {
    std::optional<Json> result;
    EXPECT_TRUE(eventually([&] { return (result = event_for("mail:send_result", message_id)).has_value(); }, 60s))
        << events->out();
    return result.value_or(Json());
  }

  // Messages in one of the user's Dovecot folders ("" is INBOX), straight from the Maildir.
  std::size_t maildir_count(const std::string& user, const std::string& folder) {
    const fs::path dir = fs::path(peers.maildir_root) / user / "Maildir" / folder;
    std::size_t n = 0;
    for (const char* sub : {"cur", "new"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(dir / sub, ec)) n += entry.is_regular_file() ? 1 : 0;
    }
    return n;
  }

  // The Message-IDs of the copies in the user's server Sent folder, with how many copies each has.
  std::map<std::string, std::size_t> sent_copies(const std::string& user) {
    std::map<std::string, std::size_t> in_sent;
    const fs::path sent_dir = fs::path(peers.maildir_root) / user / "Maildir" / ".Sent";
    for (const char* sub : {"cur", "new"}) {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(sent_dir / sub, ec)) {
        const std::string text = testing::read_file(entry.path());
        // The server keeps its files with bare line feeds.
        const auto at = text.find("\nMessage-ID: <");
        if (at == std::string::npos) continue;
        const auto start = at + 14;
        ++in_sent[text.substr(start, text.find('>', start) - start)];
      }
    }
    return in_sent;
  }

  testing::FakeZeph fake;
  std::unique_ptr<Sandbox> sandbox;
  std::unique_ptr<Process> instance;
  std::unique_ptr<Process> events;
  std::string main_account;
};

TEST_F(SendIpc, ComposedMessageIsDeliveredAndRecordedInTheServerSentFolder) {
  const std::string user = "sender-" + std::to_string(::getpid());
  // The folder catalogue comes from Dovecot after the account is added.
  const std::string account = sender_with_sent_folder(user);
  ASSERT_FALSE(HasFailure());

  const std::string mark = "send-ipc-" + std::to_string(::getpid());
  const std::string image = random_bytes(50'000, 3);
  const std::string file_bytes = random_bytes(300'000, 5);
  const std::string file_name = "분기 보고서 (최종).pdf";
  const fs::path folder = sandbox->app_data() / "attachments" / "compose-upload";
  fs::create_directories(folder);
  std::ofstream(folder / "보고서.pdf", std::ios::binary) << file_bytes;

  Json request{
      {"to_addr", {{{"email", "bob@localhost"}, {"name", "김밥 Bob"}}}},
      // The Cc address is the marker: header texts are encoded words, addresses stay readable.
      {"cc_addr", {{{"email", mark + "@localhost"}, {"name", "\"Carol\" <not-an-address>"}}}},
      {"bcc_addr", {{{"email", "alice@localhost"}, {"name", "비밀 앨리스"}}}},
      {"subject", "분기 보고서 " + mark + " — 확인 부탁드립니다"},
      {"body_text", "안녕하세요,\n보고서를 보냅니다.\n"},
      {"body_html", "<p>안녕하세요 <img src=\"cid:chart@x\"></p>"},
      {"inline_images", {{{"content_id", "chart@x"}, {"filename", "chart.png"}, {"mime_type", "image/png"},
                          {"base64", base64(image)}}}},
      {"attachments", {{{"filename", file_name}, {"path", (folder / "보고서.pdf").string()},
                        {"mime_type", "application/pdf"}}}},
  };
  auto answered = call(*sandbox, "send_mail", {{"accountId", account}, {"request", request}, {"draftId", nullptr}});
  ASSERT_EQ(answered.code, 0) << answered.value.dump() << tail(testing::read_file(sandbox->log_file()));
  ASSERT_TRUE(answered.value.is_string());
  const std::string id = answered.value.get<std::string>();

  const Json result = wait_send_result(id);
  EXPECT_EQ(result, Json({{"account_id", account}, {"message_id", id}, {"error", nullptr}}));
  bool changed = false;
  for (const auto& e : event_lines(*events))
    changed |= e.value("event", "") == "db:mail_changed" && e["payload"].value("account_id", "") == account;
  EXPECT_TRUE(changed);

  // One submission; the copy every recipient gets has no Bcc header and reads back as composed.
  auto stored = smtp_stored_with(mark);
  ASSERT_EQ(stored.size(), 1u);
  const std::string raw = testing::read_file(stored.front());
  auto meta = Json::parse(testing::read_file(fs::path(stored.front()).replace_extension(".json")));
  EXPECT_EQ(meta["rcpt_tos"], Json({"bob@localhost", mark + "@localhost", "alice@localhost"}));
  EXPECT_EQ(raw.find("\r\nBcc:"), std::string::npos);
  EXPECT_EQ(raw.find("비밀"), std::string::npos);
  auto parsed = mime_parser::mail::parse_all_with(raw);
  EXPECT_EQ(parsed.header.subject, request["subject"].get<std::string>());
  EXPECT_EQ(parsed.header.from_name, "앨리스");
  auto to = Json::parse(parsed.header.to_addr.value_or("[]"));
  EXPECT_EQ(to[0]["name"], "김밥 Bob");
  auto cc = Json::parse(parsed.header.cc_addr.value_or("[]"));
  EXPECT_EQ(cc[0]["name"], "\"Carol\" <not-an-address>");
  std::string text = parsed.body_text.value_or("");
  std::erase(text, '\r');
  EXPECT_EQ(text, request["body_text"].get<std::string>());
  EXPECT_NE(parsed.body_html.value_or("").find("cid:chart@x"), std::string::npos);
  ASSERT_EQ(parsed.inline_images.size(), 1u);
  EXPECT_EQ(parsed.inline_images[0].content_id, "chart@x");
  EXPECT_EQ(parsed.inline_images[0].bytes, image);
  EXPECT_EQ(mime_parser::mail::extract_attachment_by_filename(raw, file_name, 0), file_bytes);

  // The row leaves the Outbox for the server Sent folder, bound to the UID of the queued copy in Dovecot.
  const std::string sent_folder = db("SELECT id FROM folders WHERE account_id = '" + account +
                                     "' AND folder_type = 'sent' AND is_local = 0");
  std::string uid;
  ASSERT_TRUE(eventually([&] {
    uid = db("SELECT COALESCE(uid, '') FROM message_bridge WHERE message_id = '" + id + "' AND folder_id = '" +
             sent_folder + "'");
    return !uid.empty() && uid != "<none>";
  }, 60s)) << tail(testing::read_file(sandbox->log_file()));
  EXPECT_EQ(db("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE b.message_id = '" +
               id + "' AND f.folder_type = 'outbox'"),
            "0");
  EXPECT_TRUE(eventually([&] {
    auto s = db("SELECT sync_status FROM messages WHERE id = '" + id + "'");
    return s == "synced" || s == "sent";
  }));
  const std::string header_id = db("SELECT message_id FROM messages WHERE id = '" + id + "'");
  const fs::path sent_dir = fs::path(peers.maildir_root) / user / "Maildir" / ".Sent";
  std::ifstream uidlist(sent_dir / "dovecot-uidlist");
  std::string line, file;
  while (std::getline(uidlist, line))
    if (line.starts_with(uid + " ")) file = line.substr(line.rfind(':') + 1);
  ASSERT_FALSE(file.empty()) << "uid " << uid << " not in Dovecot's Sent";
  std::string copy;
  for (const char* sub : {"cur", "new"})
    for (const auto& entry : fs::directory_iterator(sent_dir / sub))
      if (entry.path().filename().string().starts_with(file)) copy = testing::read_file(entry.path());
  EXPECT_NE(copy.find(header_id), std::string::npos);
  EXPECT_NE(copy.find(mark + "@localhost"), std::string::npos);
}

TEST_F(SendIpc, RefusedRecipientAndClosedPortAnswerThroughTheSendResult) {
  const std::string user = "sender-r-" + std::to_string(::getpid());
  const std::string account = add_sender(user, peers.smtp_port);
  ASSERT_FALSE(account.empty());
  Json request{{"to_addr", {{{"email", "reject-me@localhost"}}}}, {"subject", "refused"}, {"body_text", "x"}};
  auto answered = call(*sandbox, "send_mail", {{"accountId", account}, {"request", request}});
  ASSERT_EQ(answered.code, 0) << answered.value.dump() << tail(testing::read_file(sandbox->log_file()));
  const std::string refused_id = answered.value.get<std::string>();
  Json refused = wait_send_result(refused_id);
  EXPECT_EQ(refused["error"]["code"], "INTERNAL");
  EXPECT_EQ(refused["error"]["message"], "error.mail.send_failed");
  // As the events client printed it: the result's members and its error's in their documented order.
  std::istringstream lines(events->out());
  std::string line;
  bool seen = false;
  while (std::getline(lines, line)) {
    if (line.find("mail:send_result") == std::string::npos || line.find(refused_id) == std::string::npos) continue;
    seen = true;
    auto frame = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_TRUE(frame.is_object()) << line;
    EXPECT_EQ(testing::member_names(frame["payload"].dump()),
              (std::vector<std::string>{"account_id", "message_id", "error"}))
        << line;
    EXPECT_EQ(testing::member_names(frame["payload"]["error"].dump()),
              (std::vector<std::string>{"code", "message", "detail"}))
        << line;
  }
  EXPECT_TRUE(seen) << events->out();
  EXPECT_EQ(db("SELECT sync_status FROM messages WHERE id = '" + refused_id + "'"), "send_failed");

  const std::string closed_account = add_sender("sender-c-" + std::to_string(::getpid()), testing::closed_port());
  answered = call(*sandbox, "send_mail", {{"accountId", closed_account}, {"request", request}});
  ASSERT_EQ(answered.code, 0) << answered.value.dump() << tail(testing::read_file(sandbox->log_file()));
  Json closed = wait_send_result(answered.value.get<std::string>());
  EXPECT_EQ(closed["error"]["code"], "INTERNAL");
  EXPECT_EQ(closed["error"]["message"], "error.network.smtp_connect_failed");

  // A file outside the attachments folder is refused before anything is written.
  Json outside = request;
  outside["attachments"] = Json::array({{{"filename", "passwd"}, {"path", "/etc/passwd"}}});
  const std::string rows_before = db("SELECT COUNT(*) FROM messages");
  auto denied = call(*sandbox, "send_mail", {{"accountId", account}, {"request", outside}});
  EXPECT_EQ(denied.value["code"], "VALIDATION");
  EXPECT_EQ(denied.value["message"], "error.mail.attachment_failed");
  EXPECT_EQ(db("SELECT COUNT(*) FROM messages"), rows_before);

  // A draft id of no row names nothing: the page's unknown id, written nowhere and sent nowhere.
  for (const char* command : {"save_draft", "autosave_draft", "send_mail", "start_individual_send"}) {
    for (const char* draft : {"", "x", "no-such-draft-7f3a"}) {
      auto unknown = call(*sandbox, command, {{"accountId", account}, {"request", request}, {"draftId", draft}});
      EXPECT_EQ(unknown.value, Json({{"code", "NOT_FOUND"}, {"message", "error.mail.draft_not_editable"},
                                     {"detail", std::string("id=") + draft}}))
          << command << " " << draft;
    }
  }
  EXPECT_EQ(db("SELECT COUNT(*) FROM messages"), rows_before);

  // Another account's draft is not there for this one either: its text stays, and nothing is written or sent.
  Json own{{"to_addr", {{{"email", "bob@localhost"}}}}, {"subject", "own draft"}, {"body_text", "own text"}};
  auto kept = call(*sandbox, "autosave_draft", {{"accountId", account}, {"request", own}});
  ASSERT_EQ(kept.code, 0) << kept.value.dump();
  const std::string draft = kept.value["message_id"].get<std::string>();
  const std::string content = "SELECT m.account_id || '|' || m.subject || '|' || m.to_addr || '|' || b.text FROM "
                              "messages m JOIN message_bodies b ON b.message_id = m.id WHERE m.id = '" + draft + "'";
  const std::string content_before = db(content);
  ASSERT_TRUE(content_before.starts_with(account + "|own draft|") && content_before.ends_with("|own text"))
      << content_before;
  const std::string rows_with_draft = db("SELECT COUNT(*) FROM messages");
  for (const char* command : {"save_draft", "autosave_draft", "send_mail", "start_individual_send"}) {
    auto foreign = call(*sandbox, command, {{"accountId", closed_account}, {"request", request}, {"draftId", draft}});
    EXPECT_EQ(foreign.value, Json({{"code", "NOT_FOUND"}, {"message", "error.mail.draft_not_editable"},
                                   {"detail", "id=" + draft}}))
        << command;
  }
  EXPECT_EQ(db(content), content_before);
  EXPECT_EQ(db("SELECT COUNT(*) FROM messages"), rows_with_draft);
}

TEST_F(SendIpc, FailedSendWithAPushedDraftIsDeletedWithItsServerCopy) {
  const std::string user = "sender-d-" + std::to_string(::getpid());
  const std::string account = add_sender(user, peers.smtp_port);
  ASSERT_FALSE(account.empty());
  // The test restarts the instance: a start removes a sub account whose onboarding was never confirmed.
  confirm_onboarding(account);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(eventually([&] {
    return db("SELECT COUNT(*) FROM folders WHERE account_id = '" + account + "' AND folder_type = 'drafts' AND "
              "is_local = 0") == "1";
  }, 60s)) << instance->err();
  // A push is bound to the Drafts generation the store knows: the folder is synced once first, as a round does.
  const std::string drafts = db("SELECT id FROM folders WHERE account_id = '" + account + "' AND folder_type = 'drafts' "
                                "AND is_local = 0");
  ASSERT_EQ(call(*sandbox, "sync_folder", {{"accountId", account}, {"folderId", drafts}}).code, 0);
  ASSERT_TRUE(eventually([&] {
    return db("SELECT uid_validity IS NOT NULL FROM folders WHERE id = '" + drafts + "'") == "1";
  }, 60s));
  Json request{{"to_addr", {{{"email", "reject-me@localhost"}}}}, {"subject", "draft then refused"}, {"body_text", "x"}};
  auto saved = call(*sandbox, "save_draft", {{"accountId", account}, {"request", request}});
  ASSERT_EQ(saved.code, 0) << saved.value.dump();
  const std::string id = saved.value.get<std::string>();
  const std::string drafts_bridge = "SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE "
                                    "b.message_id = '" + id + "' AND f.folder_type = 'drafts' AND b.uid IS NOT NULL";
  ASSERT_TRUE(eventually([&] { return db(drafts_bridge) == "1"; }, 60s)) << tail(testing::read_file(sandbox->log_file()));
  ASSERT_EQ(maildir_count(user, ".Drafts"), 1u);

  // The send is refused and the clean-up behind the failure is lost with the process (killed right after it): the
  // row is a failed send in the Outbox that still has its draft in the server's Drafts.
  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  {
    auto conn = testing::open_app_db(*sandbox, 5000ms);
    ASSERT_TRUE(conn.exec("UPDATE messages SET is_draft = 0, sync_status = 'send_failed', send_error = "
                          "'error.mail.send_failed: 550' WHERE id = '" + id + "';"
                          "INSERT INTO message_bridge (message_id, folder_id, uid) SELECT '" + id + "', id, NULL FROM "
                          "folders WHERE account_id = '" + account + "' AND folder_type = 'outbox';"));
  }
  ASSERT_EQ(db("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE b.message_id = '" +
               id + "' AND f.folder_type = 'outbox'"),
            "1");
  instance = testing::start(*sandbox, "instance-after-kill");

  auto deleted = call(*sandbox, "delete_message", {{"messageId", id}});
  ASSERT_EQ(deleted.code, 0) << deleted.value.dump() << tail(testing::read_file(sandbox->log_file()));
  EXPECT_EQ(deleted.value["outcome"], "hard_deleted") << deleted.value.dump();
  EXPECT_EQ(db("SELECT COUNT(*) FROM messages WHERE id = '" + id + "'"), "0");
  EXPECT_EQ(maildir_count(user, ".Drafts"), 0u);
}

// The suggestions the composer offers: senders of the synchronised INBOX (never a noreply address) while typing,
// only addresses the user wrote to while the field is empty, and a removed address gone with the change event.
TEST_F(SendIpc, RecipientSuggestionsLearnFromTheInboxAndFromSending) {
  const std::string user = "suggest-" + std::to_string(::getpid());
  const fs::path inbox = fs::path(peers.maildir_root) / user / "Maildir";
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(inbox / sub);
  // The server runs as another user: the mail it did not deliver itself must be its to change.
  for (const fs::path& dir : {inbox.parent_path(), inbox, inbox / "cur", inbox / "new", inbox / "tmp"}) {
    fs::permissions(dir, fs::perms::all);
  }
  int n = 0;
  for (const char* from : {"Mina Kim <Mina@Partner.test>", "Robot <noreply@partner.test>"}) {
    std::ofstream(inbox / "new" / ("m" + std::to_string(++n) + ".eml"), std::ios::binary)
        << "From: " << from << "\r\nTo: " << user << "@localhost\r\nSubject: hello " << n
        << "\r\nDate: Mon, 5 Jan 2026 10:00:00 +0000\r\nMessage-ID: <s" << n << "@partner.test>\r\n\r\nbody\r\n";
    fs::permissions(inbox / "new" / ("m" + std::to_string(n) + ".eml"), fs::perms::all);
  }
  const std::string account = add_sender(user, peers.smtp_port);
  ASSERT_FALSE(account.empty());
  auto suggestions = [&](const std::string& query) {
    auto got = call(*sandbox, "recipients_get_recent", {{"accountId", account}, {"query", query}, {"limit", 10}});
    EXPECT_EQ(got.code, 0) << got.value.dump();
    return got.value;
  };
  ASSERT_TRUE(eventually([&] { return suggestions("partner").size() == 1; }, 60s)) << instance->err();
  EXPECT_EQ(suggestions("partner"), Json::parse(R"([{"email":"mina@partner.test","name":"Mina Kim","avatar_url":null}])"));
  EXPECT_EQ(suggestions(""), Json::array()) << "received senders wait for a search";

  Json request{{"to_addr", {{{"email", "new@x.test"}, {"name", "New"}}}}, {"subject", "hi"}, {"body_text", "hi\n"}};
  auto sent = call(*sandbox, "send_mail", {{"accountId", account}, {"request", request}, {"draftId", nullptr}});
  ASSERT_EQ(sent.code, 0) << sent.value.dump();
  ASSERT_TRUE(eventually([&] { return !suggestions("").empty(); }, 60s));
  EXPECT_EQ(suggestions("")[0]["email"], "new@x.test");

  auto removed = call(*sandbox, "delete_recent_recipient", {{"accountId", account}, {"email", "NEW@x.test"}});
  ASSERT_EQ(removed.code, 0) << removed.value.dump();
  EXPECT_EQ(suggestions(""), Json::array());
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : event_lines(*events))
      if (e.value("event", "") == "db:contacts_changed" && e["payload"].value("account_id", "") == account) return true;
    return false;
  }));
}


// Mail sent right after sign-in, before the first folder list (held at the relay) has named the server's Sent
// folder: the rows wait in the local Sent folder with their copies queued, and once the list is stored every copy
// reaches the server's Sent folder once and the rows move there with its UIDs; a restart adds no copy.
TEST_F(SendIpc, MailSentBeforeTheFirstFolderListGetsItsSentCopiesOnce) {
  const std::string user = "sender-early-" + std::to_string(::getpid());
  testing::ImapRelay relay(peers.dir + "/tls", static_cast<std::uint16_t>(peers.imap_port));
  relay.hold_answer_to("LIST");
  const std::string account = add_sender(user, peers.smtp_port, relay.port());
  ASSERT_FALSE(account.empty());
  confirm_onboarding(account);
  ASSERT_TRUE(relay.holding()) << "the first folder list reached the server";

  std::vector<std::future<testing::Called>> sends;
  for (int i = 0; i < 3; ++i) {
    Json request{{"to_addr", {{{"email", "bob@localhost"}}}},
                 {"subject", "early-" + std::to_string(::getpid()) + "-" + std::to_string(i)},
                 {"body_text", "sent at sign-in"}};
    sends.push_back(std::async(std::launch::async, [this, account, request] {
      return call(*sandbox, "send_mail", {{"accountId", account}, {"request", request}});
    }));
  }
  std::vector<std::string> ids;
  for (auto& sent : sends) {
    auto answered = sent.get();
    ASSERT_EQ(answered.code, 0) << answered.value.dump();
    ids.push_back(answered.value.get<std::string>());
  }
  for (const auto& id : ids) EXPECT_EQ(wait_send_result(id)["error"], Json(nullptr));
  // The fault's setting: no server Sent folder was known when the three were recorded.
  ASSERT_EQ(db("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE f.account_id = '" +
               account + "' AND f.folder_type = 'sent' AND f.is_local = 1"),
            "3");
  EXPECT_EQ(db("SELECT COUNT(*) FROM mail_pending_ops WHERE account_id = '" + account + "' AND op_kind = 'append_sent'"),
            "3");
  relay.release_held();

  const std::string bound = "SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE "
                            "f.account_id = '" + account + "' AND f.folder_type = 'sent' AND f.is_local = 0 AND "
                            "b.uid IS NOT NULL";
  ASSERT_TRUE(eventually([&] { return db(bound) == "3"; }, 60s)) << tail(testing::read_file(sandbox->log_file()));
  EXPECT_EQ(db("SELECT COUNT(*) FROM message_bridge b JOIN folders f ON f.id = b.folder_id WHERE f.account_id = '" +
               account + "' AND f.is_local = 1 AND f.folder_type = 'sent'"),
            "0");
  auto expect_one_copy_each = [&] {
    const auto copies = sent_copies(user);
    EXPECT_EQ(copies.size(), 3u);
    for (const auto& id : ids) {
      const std::string header_id = db("SELECT message_id FROM messages WHERE id = '" + id + "'");
      EXPECT_EQ(copies.count(header_id) ? copies.at(header_id) : 0u, 1u) << header_id;
    }
  };
  expect_one_copy_each();

  ::kill(instance->pid(), SIGKILL);
  instance->wait();
  instance = testing::start(*sandbox, "instance-after-kill");
  EXPECT_EQ(db("SELECT COUNT(*) FROM mail_pending_ops"), "0");
  const auto synced = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
  EXPECT_EQ(synced.code, 0) << synced.value.dump();
  expect_one_copy_each();
}

// Three sends at a time, the instance killed (SIGKILL) at a random moment up to 1500 ms later and started again,
// round after round: every message is delivered at most once, and every row that the instance recorded as sent has
// its copy in the server's Sent folder exactly once after the last start. BRIMLET_SEND_KILL_ROUNDS sets the number
// of rounds (55 for the long run).
TEST_F(SendIpc, SendsKilledAtRandomMomentsKeepEverySentCopyOnce) {
  const char* asked = std::getenv("BRIMLET_SEND_KILL_ROUNDS");
  const int rounds = asked != nullptr ? std::atoi(asked) : 3;
  const std::string user = "sender-k-" + std::to_string(::getpid());
  const std::string account = sender_with_sent_folder(user);
  confirm_onboarding(account);
  ASSERT_FALSE(HasFailure());

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::vector<std::string> marks;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::future<testing::Called>> sends;
    for (int i = 0; i < 3; ++i) {
      const std::string mark = "kill-send-" + std::to_string(::getpid()) + "-" + std::to_string(round) + "-" +
                               std::to_string(i);
      marks.push_back(mark);
      Json request{{"to_addr", {{{"email", "bob@localhost"}}}}, {"subject", mark}, {"body_text", "round body"}};
      sends.push_back(std::async(std::launch::async, [this, account, request] {
        return call(*sandbox, "send_mail", {{"accountId", account}, {"request", request}});
      }));
    }
    for (auto& sent : sends) sent.wait();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(random)));
    ::kill(instance->pid(), SIGKILL);
    instance->wait();
    // The dead run's leases are the next start's to free: nothing here touches the store.
    instance = testing::start(*sandbox, "instance-after-kill-" + std::to_string(round));
  }

  // The last start settles what the queue holds, the Sent copies whose upload a kill cut included, well before
  // their five-minute leases would have lapsed; a manual sync drains it once more and reads Sent back.
  EXPECT_TRUE(eventually([&] { return db("SELECT COUNT(*) FROM mail_pending_ops") == "0"; }, 30s))
      << db("SELECT group_concat(op_kind || ':' || COALESCE(last_error, ''), ' | ') FROM mail_pending_ops");
  const auto synced = call(*sandbox, "sync_account_progressive", {{"accountId", account}});
  EXPECT_EQ(synced.code, 0) << synced.value.dump();
  // Every start after the confirmation keeps the account, so the figures below are of its rows, not of none.
  EXPECT_EQ(db("SELECT COUNT(*) FROM accounts WHERE id = '" + account + "'"), "1");

  auto in_sent = sent_copies(user);  // Message-ID -> copies in the server's Sent
  int recorded = 0, delivered = 0;
  for (const auto& mark : marks) {
    SCOPED_TRACE(mark);
    const std::size_t submissions = smtp_stored_with(mark + "\r\n").size();
    EXPECT_LE(submissions, 1u);
    delivered += static_cast<int>(submissions);
    const std::string state = db("SELECT COALESCE(MAX(sync_status), '') FROM messages WHERE subject = '" + mark + "'");
    const std::string header_id = db("SELECT COALESCE(MAX(message_id), '') FROM messages WHERE subject = '" + mark + "'");
    if (state == "sent" || state == "synced") {
      ++recorded;
      EXPECT_EQ(submissions, 1u);
      EXPECT_EQ(in_sent[header_id], 1u) << header_id << " is " << state;
    } else {
      EXPECT_EQ(in_sent[header_id], 0u) << header_id << " is " << state;
    }
  }
  std::printf("%d sends over %d rounds: %d delivered, %d recorded with their Sent copy\n",
              static_cast<int>(marks.size()), rounds, delivered, recorded);
}

}  // namespace
}  // namespace brimlet
