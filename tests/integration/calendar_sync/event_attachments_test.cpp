// An event pulled from a CalDAV server of the test's own whose ATTACH lines are an inline attachment, a file: path,
// a path on the server and an address on another host: the inline bytes are offered and saved as they are without
// any request, the file: path is no address at all, the server's path is fetched with the account's credentials,
// and no credentials ever leave for an address made from the event's data.
#include <string>

#include "fake_dav_program.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class EventAttachments : public FakeDavProgram {
 protected:
  static bool carries_credentials(const FakeRequest& request) {
    for (const auto& [name, value] : request.headers) {
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower == "authorization") return true;
    }
    return false;
  }
  Called download(const std::string& attachment, const std::filesystem::path& target) {
    return call(*sandbox, "download_event_attachment",
                {{"accountId", account_id}, {"attachmentId", attachment}, {"targetPath", target.string()}});
  }
};

TEST_F(EventAttachments, InlineBytesAreTheirOwnAndOnlyTheServersPathGetsTheCredentials) {
  sign_in();
  const std::string other = fake.other_origin() + "/dav/files/other.bin";
  // "hello world", folded as a writer folds it.
  const std::string attaches = "ATTACH;FILENAME=note.txt;FMTTYPE=text/plain;ENCODING=BASE64;VALUE=BINARY:aGVsbG8g\r\n"
                               " d29ybGQ=\r\n"
                               "ATTACH;FILENAME=passwd:file:///etc/passwd\r\n"
                               "ATTACH;FILENAME=srv.bin:/dav/files/srv.bin\r\n"
                               "ATTACH;FILENAME=other.bin:" + other + "\r\n";
  seed(Json::array({{{"name", "with.ics"}, {"data", one_event("with", "With files", attaches)}}}));
  switch_on();
  ASSERT_TRUE(eventually([&] { return q("SELECT COUNT(*) FROM events WHERE uid = 'with'") == "1"; }, 60s));
  const std::string event_id = q("SELECT id FROM events WHERE uid = 'with'");
  auto listed = call(*sandbox, "get_event_attachments", {{"eventId", event_id}});
  ASSERT_EQ(listed.code, 0) << listed.value.dump();
  std::map<std::string, Json> by_name;
  for (const auto& a : listed.value) by_name[a.value("filename", "")] = a;
  ASSERT_EQ(by_name.size(), 4u) << listed.value.dump();
  EXPECT_EQ(by_name["note.txt"]["url"], "data:text/plain;base64,aGVsbG8gd29ybGQ=");
  EXPECT_EQ(by_name["note.txt"]["size"], 11);
  EXPECT_TRUE(by_name["passwd"]["url"].is_null()) << by_name["passwd"].dump();
  EXPECT_EQ(by_name["other.bin"]["url"], other);

  fake.script(FakeMatch{.method = "GET", .path = "/dav/files/srv.bin"}, {{.status = 200, .body = "server bytes", .times = 0}});
  fake.script(FakeMatch{.method = "GET", .path = "/dav/files/other.bin"}, {{.status = 200, .body = "other bytes", .times = 0}});
  fake.clear_journal();

  const auto note = picked_save_path("note.txt");
  auto saved = download(by_name["note.txt"]["id"], note);
  ASSERT_EQ(saved.code, 0) << saved.value.dump();
  EXPECT_EQ(read_file(note), "hello world");
  // The account's sync may ask the servers meanwhile (the backend's polls are GETs too, and its DAV reads are
  // PROPFINDs and REPORTs); no download may reach the DAV side.
  for (const auto& r : fake.journal())
    EXPECT_FALSE(r.method == "GET" && r.path.starts_with("/dav/")) << "inline bytes went out as a request: " << r.path;

  const auto passwd = picked_save_path("passwd");
  auto refused = download(by_name["passwd"]["id"], passwd);
  EXPECT_NE(refused.code, 0) << refused.value.dump();
  EXPECT_EQ(refused.value.value("message", ""), "error.calendar.attachment_url_missing") << refused.value.dump();
  EXPECT_FALSE(std::filesystem::exists(passwd));

  const auto server_file = picked_save_path("srv.bin");
  auto fetched = download(by_name["srv.bin"]["id"], server_file);
  ASSERT_EQ(fetched.code, 0) << fetched.value.dump();
  EXPECT_EQ(read_file(server_file), "server bytes");
  const auto asked = fake.journal_for("/dav/files/srv.bin");
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(carries_credentials(asked.front())) << "the account's own server is asked as the account";

  // Another host is never sent the credentials (here it is refused before any request: a loopback address).
  (void)download(by_name["other.bin"]["id"], picked_save_path("other.bin"));
  for (const auto& r : fake.journal()) {
    EXPECT_FALSE(r.origin == "other" && carries_credentials(r)) << r.path;
    EXPECT_EQ(r.path.find("aGVsbG8"), std::string::npos) << r.path;
    EXPECT_EQ(r.path.find("file:"), std::string::npos) << r.path;
  }
}

}  // namespace
}  // namespace brimlet::testing
