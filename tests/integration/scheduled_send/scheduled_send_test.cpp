// The scheduled-send commands against the fake service: what each sends (method, path, query, form parts in
// order) and what the web UI receives, and the main-account gate in front of all twelve.
#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "db/encryption.h"
#include "integration/scheduled_send/scheduled_send_fixture.h"

namespace brimlet::testing {
namespace {

using Json = nlohmann::json;

// Each byte becomes a number from 0 to 255. Going through `unsigned char` is what keeps bytes
// above 127 positive: the first byte of "예" is 0xEA, so it is written as 234, where a signed char
// would give -22. The same form serves for the `eml_bytes` sent and for comparing a downloaded
// mail.
Json bytes_json(const std::string& bytes) {
  Json out = Json::array();
  for (unsigned char c : bytes) out.push_back(c);
  return out;
}

// Joins the part names in the order received, with a comma after the last one too, so two parts
// read "scheduled_time,status,". Comparing this one string checks the order and also that no
// further part was sent. A part without a name shows as "?".
std::string part_names(const FakeRequest& request) {
  std::string out;
  for (const auto& part : request.parts) out += part.value("name", "?") + ",";
  return out;
}

// The pointer leads into `request.parts`, so it is good only while that request lives. The first
// part of that name wins, and nullptr means there is none. The tests dereference the result at
// once, so ask only for a part the request must have.
const Json* part(const FakeRequest& request, const std::string& name) {
  for (const auto& p : request.parts)
    if (p.value("name", "") == name) return &p;
  return nullptr;
}

class ScheduledSend : public ScheduledSendTest {};

// Follows one create from the arguments through the form the service receives to the record that
// comes back.
TEST_F(ScheduledSend, CreateSendsTheFormInItsOrderAndAnswersTheRecord) {
  std::string eml = sample_eml("Plan");
  eml += std::string(1 << 20, 'x');  // a 1 MiB message body
  // nlohmann::json sorts these keys, `bcc` before `eml_bytes`, so the part order expected below
  // has to come from the command and not from the caller. `unknown` must not turn into a part,
  // while the empty `bcc` and `secure_options` must still be sent.
  auto created = call("create_scheduled_email",
                      {{"accountId", "acc-1"},
                       {"input",
                        {{"snippet", "see the plan"}, {"eml_filename", "../../etc/mail.eml"}, {"bcc", Json::array()},
                         {"scheduled_time", "2027-01-01T09:00:00+09:00"}, {"send_mode", "normal"},
                         {"secure_options", Json::object()}, {"eml_bytes", bytes_json(eml)}, {"unknown", 1}}}});
  ASSERT_TRUE(created) << created.error().value.dump();
  // The id is not known beforehand, so it is taken from the answer and put into the expected text.
  const auto id = (*created)["id"].get<std::string>();
  // Comparing the dumped text fixes the order of the members and rules out extra ones, which a
  // check of single members would miss.
  EXPECT_EQ(created->dump(),
            R"({"id":")" + id + R"(","subject":"Plan","snippet":"see the plan","from_name":"Alice",)"
            R"("from_email":"alice@example.com","to_list":[{"email":"bob@example.com","name":"Bob"}],)"
            R"("cc_list":[{"email":"carol@example.com","name":""}],"bcc_list":[],)"
            R"("scheduled_time":"2027-01-01T09:00:00+09:00","status":"pending"})");
  auto sent = service_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/schedule/api/v1/emails");
  EXPECT_EQ(sent[0].header("Authorization"), "JWT " + pair.access);
  EXPECT_EQ(part_names(sent[0]), "eml_file,scheduled_time,snippet,bcc,send_mode,secure_options,");
  const auto& file = *part(sent[0], "eml_file");
  // "../../etc/mail.eml" loses its slashes and leading dots but keeps the dot before the
  // extension, so the service is given a plain name with no folder in it.
  EXPECT_EQ(file.value("filename", ""), "etcmail.eml");
  EXPECT_EQ(file.value("content_type", ""), "message/rfc822");
  EXPECT_EQ(file.value("size", 0u), eml.size());
  // Arrays and objects travel as their JSON text, and empty ones are not dropped.
  EXPECT_EQ(part(sent[0], "bcc")->value("value", ""), "[]");
  EXPECT_EQ(part(sent[0], "secure_options")->value("value", ""), "{}");
  // A plain field may have no `content_type` at all or a null one; both mean that the part was
  // sent without a type.
  EXPECT_FALSE(part(sent[0], "scheduled_time")->contains("content_type") &&
               !(*part(sent[0], "scheduled_time"))["content_type"].is_null());
  // The journal shows what was sent; this shows what the service made of it, with the size proving
  // that no byte of the message was lost.
  auto kept = service_state()["mails"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["eml_size"], eml.size());
  // Nothing of it is kept here.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM messages"), "0");
}

TEST_F(ScheduledSend, OnlyTheMainAccountIsServedAndNothingIsSentForAnother) {
  const Json none = Json::object();
  // The arguments are complete except for `accountId`, which the loop adds. A missing one would be
  // refused by the argument check, which runs first, and the account gate would not be reached.
  struct Case {
    const char* command;
    Json args;
  } cases[] = {
      {"create_scheduled_email",
       {{"input", {{"scheduled_time", "2027-01-01T09:00:00Z"}, {"eml_bytes", Json::array()}, {"eml_filename", "a.eml"}}}}},
      {"create_scheduled_email_from_draft",
       {{"req", {{"to_addr", {{{"email", "b@x.test"}}}}, {"subject", "s"}, {"body_text", "b"}}}, {"scheduledTime", "2027-01-01T09:00:00Z"}}},
      {"update_scheduled_email", {{"emailId", "m"}, {"input", none}}},
      {"cancel_scheduled_email", {{"emailId", "m"}, {"scheduledTime", "2027-01-01T09:00:00Z"}}},
      {"list_scheduled_emails", {{"params", none}}},
      {"search_scheduled_emails", {{"params", none}}},
      {"get_scheduled_email", {{"emailId", "m"}}},
      {"get_scheduled_email_detail", {{"emailId", "m"}}},
      {"download_scheduled_email_eml", {{"emailId", "m"}}},
      {"save_scheduled_email_attachment", {{"emailId", "m"}, {"ordinal", 1}}},
      {"delete_scheduled_email", {{"emailId", "m"}}},
      {"get_scheduled_email_status_counts", none},
  };
  for (const auto& c : cases) {
    // A sub account may not; an id that names no account is not found.
    for (const auto& [account, key, detail] : {std::tuple{"sub-1", "error.account.main_only", "only the main account can do this"},
                                               std::tuple{"nobody", "error.account.not_found", "no account has that id"}}) {
      // A copy for each round, since the case is const and is used with both accounts.
      auto args = c.args;
      args["accountId"] = account;
      auto refused = call(c.command, args);
      EXPECT_EQ(key_of(refused), key) << c.command << " " << account;
      EXPECT_EQ(detail_of(refused), detail) << c.command << " " << account;
    }
  }
  // Checked once after the loop, so it covers all 24 refused calls: twelve commands with two
  // accounts each.
  EXPECT_TRUE(service_requests().empty());
  EXPECT_EQ(mutations("RefreshReworkToken"), 0u);
  // An empty mail id names no mail and is refused like a missing argument.
  EXPECT_NE(key_of(call("get_scheduled_email", {{"accountId", "acc-1"}, {"emailId", ""}})).find("emailId"),
            std::string::npos);
  EXPECT_TRUE(service_requests().empty());
  // A record argument that names a key twice is refused whole, before anything is sent.
  auto twice = call("list_scheduled_emails", {{"accountId", "acc-1"}, {"params", {{"skip", 1}}}}, {"/params/skip"});
  // A JSON object in memory holds one value per key, so the repeated key cannot be written into
  // the arguments. The call's third argument names it by its path instead.
  EXPECT_NE(key_of(twice).find("duplicate field `skip`"), std::string::npos) << key_of(twice);
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(ScheduledSend, ListAndSearchSendTheirQueriesAndDropTheTotal) {
  // The later mail is seeded first, so the ascending order asked for further down differs from the
  // order of seeding.
  seed("a", sample_eml("Alpha"), {{"scheduled_time", "2027-01-02"}});
  seed("b", sample_eml("Beta"), {{"scheduled_time", "2027-01-01"}});
  // The queries show the encoding rules. `skip` comes before `limit` although the JSON object
  // sorts them the other way, and a `skip` of 0 is still sent. An empty string stays as "status=",
  // while null leaves the parameter out. Values are percent-encoded as UTF-8: "김@x" becomes
  // "%EA%B9%80%40x", and the "&" and "=" in "a&b=c" become "%26" and "%3D", so they cannot start a
  // second parameter.
  struct Case {
    const char* command;
    Json params;
    const char* path;
    const char* query;
  } cases[] = {
      {"list_scheduled_emails", {{"limit", 20}, {"skip", 0}}, "/schedule/api/v1/emails", "skip=0&limit=20"},
      {"list_scheduled_emails", Json::object(), "/schedule/api/v1/emails", ""},
      {"list_scheduled_emails", {{"status", ""}}, "/schedule/api/v1/emails", "status="},
      {"list_scheduled_emails", {{"sender_email", "김@x"}, {"order_by", nullptr}},
       "/schedule/api/v1/emails", "sender_email=%EA%B9%80%40x"},
      {"search_scheduled_emails", {{"query", "a&b=c"}}, "/schedule/api/v1/emails/search/body", "query=a%26b%3Dc"},
      {"search_scheduled_emails", Json::object(), "/schedule/api/v1/emails/search/body", ""},
  };
  for (const auto& c : cases) {
    // Without this the requests of earlier cases would still be listed, and neither the count of
    // one nor `sent[0]` would speak of this case.
    fake().clear_journal();
    auto answer = call(c.command, {{"accountId", "acc-1"}, {"params", c.params}});
    ASSERT_TRUE(answer) << c.command << " " << answer.error().value.dump();
    // The answer is the bare array of records, with no object around it that could carry a total.
    EXPECT_TRUE(answer->is_array());
    auto sent = service_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, c.path);
    EXPECT_EQ(sent[0].query, c.query) << c.params.dump();
  }
  // With a limit of 1 the order decides which mail is returned: "b" is due on 2027-01-01 and "a" a
  // day later.
  auto page = call("list_scheduled_emails",
                   {{"accountId", "acc-1"}, {"params", {{"order_by", "scheduled_time"}, {"order_dir", "asc"}, {"limit", 1}}}});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0]["id"], "b");
  auto found = call("search_scheduled_emails", {{"accountId", "acc-1"}, {"params", {{"query", "PLAN attached"}}}});
  ASSERT_TRUE(found);
  // The subjects are Alpha and Beta, so both hits come from other text that the two sample mails
  // share.
  EXPECT_EQ(found->size(), 2u);
  // A bad parameter is the caller's fault and goes nowhere.
  fake().clear_journal();
  // `skip` must be a whole number. 1.5 is refused and not rounded.
  EXPECT_FALSE(call("list_scheduled_emails", {{"accountId", "acc-1"}, {"params", {{"skip", 1.5}}}}));
  EXPECT_TRUE(service_requests().empty());
}

TEST_F(ScheduledSend, OneMailItsDetailItsBytesAndItsAttachmentUnderAnIdThatCannotEscape) {
  const std::string eml = sample_eml("예약 메일");
  // The ids try a climb out of the folder, a slash beside non-ASCII text, and a bare parent
  // folder. Each has to work as an ordinary id, both in the URL and as a folder name on disk.
  for (const char* id : {"../../x", "예약/1", ".."}) {
    seed(id, eml);
    auto record = call("get_scheduled_email", {{"accountId", "acc-1"}, {"emailId", id}});
    ASSERT_TRUE(record) << id << " " << record.error().value.dump();
    EXPECT_EQ((*record)["id"], id);
    EXPECT_EQ((*record)["subject"], "예약 메일");

    auto bytes = call("download_scheduled_email_eml", {{"accountId", "acc-1"}, {"emailId", id}, {"chunkSize", 65536}});
    ASSERT_TRUE(bytes);
    // The download is answered as an array of byte values, so it is compared in that form.
    EXPECT_EQ(*bytes, bytes_json(eml));

    auto saved = call("save_scheduled_email_attachment", {{"accountId", "acc-1"}, {"emailId", id}, {"ordinal", 1}});
    ASSERT_TRUE(saved) << saved.error().value.dump();
    const std::filesystem::path path = saved->get<std::string>();
    const auto folder = data_root() / "attachments" / "scheduled";
    // The file must lie exactly one folder below "scheduled". If ".." were used as it stands, the
    // path would resolve to "attachments/1_plan.pdf", and two steps up from there is the data
    // root. Both sides are made canonical, so a link in the temporary folder's own path does not
    // make them differ.
    EXPECT_EQ(std::filesystem::weakly_canonical(path).parent_path().parent_path(), std::filesystem::weakly_canonical(folder)) << path;
    // The file name is the ordinal, an underscore and the attachment's name.
    EXPECT_EQ(path.filename(), "1_plan.pdf");
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-1.4");
    // Saved again: the same path, the file replaced, no temporary left beside it.
    auto again = call("save_scheduled_email_attachment", {{"accountId", "acc-1"}, {"emailId", id}, {"ordinal", 1}});
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *saved);
    // Counts every entry of the folder, so a leftover under any name would show.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);
  }
  auto sent = service_requests();
  ASSERT_GE(sent.size(), 2u);
  // The journal was not cleared in the loop, so its first two entries are the record and the
  // download of "../../x". The slashes are escaped and the dots are not, which keeps the id within
  // one path segment.
  EXPECT_EQ(sent[0].path, "/schedule/api/v1/emails/..%2F..%2Fx");
  EXPECT_EQ(sent[1].path, "/schedule/api/v1/emails/..%2F..%2Fx/file");
  EXPECT_EQ(sent[1].query, "chunk_size=65536");

  fake().clear_journal();
  // Ordinals start at 1. The sample mail has one attachment, so 0 is an invalid number and 2,
  // below, is a valid one that finds nothing. Both have the same message key, and only `code`
  // tells them apart.
  auto zero = call("save_scheduled_email_attachment", {{"accountId", "acc-1"}, {"emailId", ".."}, {"ordinal", 0}});
  EXPECT_EQ(key_of(zero), "error.mail.attachment_failed");
  EXPECT_EQ(zero.error().value.value("code", ""), "VALIDATION");
  EXPECT_EQ(service_requests().size(), 1u);  // the check comes after the download
  auto past = call("save_scheduled_email_attachment", {{"accountId", "acc-1"}, {"emailId", ".."}, {"ordinal", 2}});
  EXPECT_EQ(past.error().value.value("code", ""), "NOT_FOUND");
  EXPECT_EQ(key_of(past), "error.mail.attachment_failed");

  auto detail = call("get_scheduled_email_detail", {{"accountId", "acc-1"}, {"emailId", "../../x"}});
  ASSERT_TRUE(detail);
  EXPECT_EQ((*detail)["date"], "2026-12-17T08:52:17+09:00");
  EXPECT_EQ((*detail)["message_id"], "s1@example.com");
  ASSERT_EQ((*detail)["attachments"].size(), 1u);
  EXPECT_EQ((*detail)["attachments"][0]["ordinal"], 1);
  // The PDF is listed as an attachment only and must not appear here as well.
  EXPECT_TRUE((*detail)["inline_images"].empty());
  // An id the service does not hold is the page's unknown id.
  auto gone = call("get_scheduled_email", {{"accountId", "acc-1"}, {"emailId", "missing"}});
  ASSERT_FALSE(gone);
  // Compared as a whole, so the error may carry no other member, such as a `detail`.
  EXPECT_EQ(gone.error().value, nlohmann::json({{"code", "NOT_FOUND"}, {"message", "error.mail.scheduled_not_found"}}));
}

TEST_F(ScheduledSend, ASavedAttachmentReplacesALinkAtItsNameAndNeverWritesThroughIt) {
  seed("linked", sample_eml());
  const auto folder = data_root() / "attachments" / "scheduled" / "linked";
  std::filesystem::create_directories(folder);
  const auto outside = dir.path() / "outside.txt";
  // The stream is a temporary that closes at the end of this statement, so the text is on disk
  // before the link is followed.
  std::ofstream(outside) << "keep me";
  // `create_symlink` fails if the name is taken. Removing a file that is not there is no error, so
  // this works in either case.
  std::filesystem::remove(folder / "1_plan.pdf");
  std::filesystem::create_symlink(outside, folder / "1_plan.pdf");
  auto saved = call("save_scheduled_email_attachment", {{"accountId", "acc-1"}, {"emailId", "linked"}, {"ordinal", 1}});
  ASSERT_TRUE(saved) << saved.error().value.dump();
  std::ifstream kept(outside);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
  // `symlink_status` looks at the entry itself. `is_regular_file` on the path would follow a link
  // to outside.txt and be true even if the link had stayed.
  EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(folder / "1_plan.pdf")));
}

TEST_F(ScheduledSend, UpdateCancelAndDeleteSendWhatTheyChangeAndThePolicyStopsOnlyCreation) {
  seed("m1", sample_eml());
  // The policy stays off to the end of the test, so the update, cancel and delete below all run
  // under it.
  policy_mail_off();
  auto refused = call("create_scheduled_email",
                      {{"accountId", "acc-1"},
                       {"input", {{"scheduled_time", "2027-01-01T09:00:00Z"}, {"eml_bytes", bytes_json("x")}, {"eml_filename", "a.eml"}}}});
  EXPECT_EQ(key_of(refused), "error.mail.policy_email_sync_denied");
  EXPECT_TRUE(service_requests().empty());

  auto moved = call("update_scheduled_email",
                    {{"accountId", "acc-1"}, {"emailId", "m1"}, {"input", {{"scheduled_time", "2027-02-01T09:00:00Z"}}}});
  ASSERT_TRUE(moved) << moved.error().value.dump();
  EXPECT_EQ((*moved)["scheduled_time"], "2027-02-01T09:00:00Z");
  auto sent = service_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  // Only the field given is sent. The others are left out and not sent empty, so a change of time
  // cannot clear them.
  EXPECT_EQ(part_names(sent[0]), "scheduled_time,");

  fake().clear_journal();
  // Here the empty `bcc` and `snippet` are given on purpose and must be sent, unlike fields that
  // are missing.
  auto all = call("update_scheduled_email",
                  {{"accountId", "acc-1"}, {"emailId", "m1"},
                   {"input", {{"bcc", Json::array()}, {"snippet", ""}, {"status", "queued"}, {"eml_bytes", bytes_json(sample_eml("New"))},
                              {"eml_filename", " . "}, {"scheduled_time", "2027-03-01T09:00:00Z"}}}});
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)["subject"], "New");
  sent = service_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(part_names(sent[0]), "scheduled_time,eml_file,status,snippet,bcc,");
  // " . " has nothing left once spaces and dots are stripped, so the fixed name is used.
  EXPECT_EQ(part(sent[0], "eml_file")->value("filename", ""), "scheduled.eml");

  fake().clear_journal();
  // Cancelling is an update with the status "cancelled", not a DELETE. The mail stays with the
  // service, which is why it can still be deleted below.
  auto cancelled = call("cancel_scheduled_email", {{"accountId", "acc-1"}, {"emailId", "m1"}, {"scheduledTime", "2027-03-01T09:00:00Z"}});
  ASSERT_TRUE(cancelled);
  EXPECT_EQ((*cancelled)["status"], "cancelled");
  sent = service_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PUT");
  EXPECT_EQ(part_names(sent[0]), "scheduled_time,status,");
  EXPECT_EQ(part(sent[0], "status")->value("value", ""), "cancelled");

  fake().clear_journal();
  auto deleted = call("delete_scheduled_email", {{"accountId", "acc-1"}, {"emailId", "m1"}});
  ASSERT_TRUE(deleted);
  EXPECT_TRUE(deleted->is_null());
  EXPECT_EQ(service_requests()[0].method, "DELETE");
  EXPECT_TRUE(service_state()["mails"].empty());
  // The mail is already gone, so a second delete is an error and not a silent success.
  EXPECT_FALSE(call("delete_scheduled_email", {{"accountId", "acc-1"}, {"emailId", "m1"}}));
}

TEST_F(ScheduledSend, CountsInBothShapesWithTheirTagAndAnUnchangedAnswer) {
  seed("p1", sample_eml(), {{"status", "pending"}});
  seed("s1", sample_eml(), {{"status", "sent"}});
  // The service may answer in either of two shapes, and the page must get the same text for both.
  // Statuses with no mail are filled in as 0.
  for (const char* shape : {"flat", "wrapper"}) {
    fake().configure({{"schedule_counts_shape", shape}, {"schedule_counts_etag", "W/\"c1\""}});
    auto counts = call("get_scheduled_email_status_counts", {{"accountId", "acc-1"}});
    ASSERT_TRUE(counts) << counts.error().value.dump();
    EXPECT_EQ(counts->dump(), R"({"counts":{"pending":1,"queued":0,"sent":1,"failed":0,"partial_failed":0,)"
                              R"("cancelled":0},"etag":"W/\"c1\"","is_changed":true})") << shape;
  }
  fake().clear_journal();
  // The tag from the earlier answer goes out as If-None-Match. When nothing has changed the counts
  // are all 0 although two mails exist, so a caller must look at `is_changed` before using them.
  auto same = call("get_scheduled_email_status_counts", {{"accountId", "acc-1"}, {"etag", "W/\"c1\""}});
  ASSERT_TRUE(same);
  EXPECT_EQ(same->dump(), R"({"counts":{"pending":0,"queued":0,"sent":0,"failed":0,"partial_failed":0,)"
                          R"("cancelled":0},"etag":"W/\"c1\"","is_changed":false})");
  EXPECT_EQ(service_requests()[0].header("If-None-Match"), "W/\"c1\"");
  // Without a header tag the result has none; a count the service writes as text or a fraction counts 0.
  fake().configure({{"schedule_counts_shape", "flat"}, {"schedule_counts_etag", nullptr}});
  fake().script("/schedule/api/v1/emails/status/counts",
                {{.status = 200, .json = Json{{"code", 200}, {"data", {{"pending", "5"}, {"sent", 5.5}, {"failed", 2}}}}}});
  auto odd = call("get_scheduled_email_status_counts", {{"accountId", "acc-1"}});
  ASSERT_TRUE(odd);
  // "5" is not parsed and 5.5 is not cut to 5. Both become 0, while the proper number beside them
  // is kept and the call still succeeds.
  EXPECT_EQ((*odd)["counts"]["pending"], 0);
  EXPECT_EQ((*odd)["counts"]["sent"], 0);
  EXPECT_EQ((*odd)["counts"]["failed"], 2);
  EXPECT_TRUE((*odd)["etag"].is_null());
  // The journal still holds the request that carried a tag, so the last entry is the one to look
  // at.
  EXPECT_FALSE(service_requests().back().header("If-None-Match"));
}

}  // namespace
}  // namespace brimlet::testing
