// Large attachments against the fake storage service: a 1 GiB file streamed with its progress and bounded memory,
// the resend after a 401, the refusals made before any request, cancels before and during the transfer, the
// service's refusal codes, the delete, and the file statistics.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "integration/secure_mail/backend_mail_fixture.h"

#include "support/process_memory.h"

namespace brimlet::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using rt::testing::eventually;

// Drives the large-attachment commands end to end: an upload first has the storage service prepare
// it, then posts one multipart request, and a cancel finds the running upload by its uploadKey.
// The tests compare several views of one action: the command's outcome, the journal of requests
// the fake received, the state the service kept, and the progress events filed under the key.
// Where two actions must overlap, the upload goes through start_call and the test waits for a
// journal entry or a progress event before acting, so that the second action lands in the intended
// phase.
class LargeAttachment : public BackendMailTest {
 protected:
  // A null mimeType leaves the type to be derived from the extension: again.pdf goes out as
  // application/pdf, big.bin as application/octet-stream.
  Json upload_args(const std::string& key, const std::filesystem::path& path, const std::string& name,
                   Json mime = nullptr) {
    return {{"accountId", "acc-1"}, {"uploadKey", key}, {"path", path.string()}, {"filename", name}, {"mimeType", mime}};
  }
  // requests_under matches by prefix, so the prepare and cancel routes below this path come back
  // too. Without the exact comparison a single upload would count twice, once for its prepare and
  // once for its transfer.
  std::vector<FakeRequest> uploads() const {
    auto all = requests_under("/storage/api/v1/files/upload");
    std::erase_if(all, [](const FakeRequest& r) { return r.path != "/storage/api/v1/files/upload"; });
    return all;
  }
  std::vector<FakeRequest> cancels() const { return requests_under("/storage/api/v1/files/upload/cancel/"); }
};

// A sparse file: the size is declared, no block is written.
std::filesystem::path sparse_file(const std::filesystem::path& path, std::uint64_t size) {
  // O_TRUNC drops what an earlier run left, so ftruncate then extends the file from zero and the
  // whole length is a hole that reads as zero bytes.
  int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  // EXPECT and not ASSERT: a fatal gtest assertion returns without a value, which does not compile
  // in a function that returns a path.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
  return path;
}

TEST_F(LargeAttachment, AGibibyteStreamsWithRisingProgressAndBoundedMemory) {
  const std::uint64_t size = 1ull << 30;
  const auto path = attachable("big.bin", size);
  const auto digest = file_sha256(path);
  // The baseline is read after the file is made and hashed, and the peak is reset after that, so
  // neither step is charged to the upload.
  [[maybe_unused]] const auto before = resident_bytes();
  reset_peak_resident();
  auto stored = call("upload_large_attachment", upload_args("k-big", path, "big.bin"));
  [[maybe_unused]] const auto peak = peak_resident_bytes();
  ASSERT_TRUE(stored) << stored.error().value.dump();
  EXPECT_EQ((*stored)["size"], size);
  EXPECT_EQ((*stored)["filename"], "big.bin");
  // The order of the keys is checked as well as their names. The answer therefore has to keep its
  // own order; a default nlohmann::json would sort them and give download_count first.
  std::vector<std::string> keys;
  for (auto it = stored->begin(); it != stored->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"file_id", "filename", "download_url", "expires_at", "size",
                                            "download_limit", "download_count", "upload_id"}));
  auto kept = services_state()["files"];
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["sha256"], digest);
  EXPECT_EQ(kept[0]["content_type"], "application/octet-stream");
  auto prepare = requests_under("/storage/api/v1/files/upload/prepare");
  ASSERT_EQ(prepare.size(), 1u);
  EXPECT_EQ(prepare[0].body, R"({"files":[{"filename":"big.bin","content_type":"application/octet-stream","size":1073741824}]})");
  EXPECT_EQ(prepare[0].header("Authorization"), "JWT " + pair.access);
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].parts.size(), 2u);
  EXPECT_EQ(sent[0].parts[0]["name"], "upload_ids");
  // The form value is a JSON array written as text even for one file, and its id must be the one
  // the answer returns as upload_id.
  EXPECT_EQ(sent[0].parts[0]["value"], Json::array({(*stored)["upload_id"]}).dump());
  EXPECT_EQ(sent[0].parts[1]["name"], "files");
  // Progress is reported apart from the call's result and may arrive after it, so the list is
  // examined only once 100 percent has been seen.
  ASSERT_TRUE(eventually([&] { return !progress_of("k-big").empty() && progress_of("k-big").back().percent == 100; }, 10s));
  auto progress = progress_of("k-big");
  // An event goes out when the whole percent changes, so 0 to 100 gives at most 101. One event for
  // each 8192-byte piece would be 1073741824 / 8192 = 131072.
  EXPECT_LE(progress.size(), 101u);
  EXPECT_EQ(progress.front().uploaded, 8192u);  // the first piece
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_EQ(progress[i].percent, progress[i - 1].percent + 1) << i;
    EXPECT_GT(progress[i].uploaded, progress[i - 1].uploaded);
  }
  EXPECT_EQ(progress.back().uploaded, size);
  EXPECT_EQ(progress.back().total, size);
#if !defined(BRIMLET_SANITIZED_PROGRAM)
  // The values are unsigned, so the smaller of the two is subtracted: a peak below the baseline
  // gives 0 and does not wrap around. The allowance of 64 MiB is a sixteenth of the file, so
  // holding the body in memory would fail here. Sanitizer builds skip the check, which is why both
  // variables are marked maybe_unused.
  EXPECT_LT(peak - std::min(peak, before), 64ull << 20) << "peak " << peak << " before " << before;
#endif
}

TEST_F(LargeAttachment, ARefusedTokenRenewsOnceAndSendsTheFileAgainFromItsStart) {
  const auto path = attachable("again.pdf", 300'000);
  // The script holds one answer, so the second transfer gets the fake's normal reply. It must hit
  // the transfer and not the prepare below the same path, otherwise only one upload would be
  // recorded.
  fake().script(FakeMatch{.method = "POST", .path = "/storage/api/v1/files/upload"}, {{.status = 401}});
  auto stored = call("upload_large_attachment", upload_args("k-401", path, "again.pdf"));
  ASSERT_TRUE(stored) << stored.error().value.dump();
  auto sent = uploads();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].parts[1]["size"], 300'000);
  // The digest of the second body covers the whole file, so a resend that went on from where the
  // first attempt stopped reading would be caught even if its declared size were right.
  EXPECT_EQ(sent[1].parts[1]["sha256"], file_sha256(path));
  EXPECT_EQ(sent[1].parts[1]["content_type"], "application/pdf");
  EXPECT_NE(sent[1].header("Authorization"), sent[0].header("Authorization"));
  EXPECT_EQ(services_state()["files"].size(), 1u);
  ASSERT_TRUE(eventually([&] { return progress_of("k-401").size() >= 2; }, 5s));
  // The second attempt starts again from its first piece.
  auto progress = progress_of("k-401");
  int restarts = 0;
  // The comparison adds 1 for each fall in the uploaded count. A run such as 8192, 16384, 8192,
  // 16384 falls once, which is one restart.
  for (std::size_t i = 1; i < progress.size(); ++i) restarts += progress[i].uploaded < progress[i - 1].uploaded;
  EXPECT_EQ(restarts, 1);
}

TEST_F(LargeAttachment, LocalRefusalsSendNothing) {
  const auto empty = attachable("empty.txt", 0);
  // One byte over the limit: 5 * 1073741824 = 5368709120, plus 1. The file is sparse, so the case
  // costs no disk space to speak of.
  const auto huge = sparse_file(attachments_root() / "huge.iso", 5'368'709'121ull);
  // The process id in the name keeps parallel runs from sharing the file. It exists and is
  // readable, yet the expected key is file_not_found, so the answer does not tell a forbidden path
  // from a missing one.
  const auto outside = std::filesystem::temp_directory_path() / ("brimlet-outside-" + std::to_string(::getpid()));
  { std::ofstream(outside) << "secret"; }
  const auto fifo = attachments_root() / "pipe.pdf";
  ::unlink(fifo.c_str());
  // Opening a FIFO for reading blocks until a writer appears, and none does here. The time limit
  // in the loop catches an upload that opens the path without first making sure it is a regular
  // file. An old pipe is unlinked beforehand because mkfifo fails on an existing name.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path path;
    const char* name;
    const char* key;
    const char* params;
  } cases[] = {
      {attachments_root() / "none.pdf", "none.pdf", "error.mail.large_attachment.file_not_found", R"({"filename":"none.pdf"})"},
      {empty, "empty.txt", "error.mail.large_attachment.empty_file", R"({"filename":"empty.txt"})"},
      {huge, "huge.iso", "error.mail.large_attachment.file_too_large", R"({"filename":"huge.iso","limit":"5GB"})"},
      {outside, "secret.txt", "error.mail.large_attachment.file_not_found", R"({"filename":"secret.txt"})"},
      {"/etc/passwd", "passwd", "error.mail.large_attachment.file_not_found", R"({"filename":"passwd"})"},
      {fifo, "pipe.pdf", "error.mail.large_attachment.file_not_found", R"({"filename":"pipe.pdf"})"},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    auto refused = call("upload_large_attachment", upload_args("k-ref", c.path, c.name));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.name;
    EXPECT_EQ(key_of(refused), c.key) << c.name;
    if (!refused) {
      EXPECT_EQ(refused.error().value["code"], "VALIDATION");
      // Compared as text, so the order of the params counts too. The filename is the one passed by
      // the caller: the outside file is reported as secret.txt, although its path ends
      // differently.
      EXPECT_EQ(refused.error().value["params"].dump(), c.params) << c.name;
    }
  }
  EXPECT_TRUE(requests_under("/storage/").empty());
  // Exactly 5 GiB passes the local checks; the service then refuses more than it takes.
  const auto five = sparse_file(attachments_root() / "five.iso", 5'368'709'120ull);
  auto refused = call("upload_large_attachment", upload_args("k-5", five, "five.iso"));
  EXPECT_EQ(key_of(refused), "error.mail.large_attachment.file_too_large");
  // These params name no file and give 2GB, unlike the local refusal with its filename and 5GB.
  // That difference shows which side refused; the single request counted next is the prepare.
  if (!refused) { EXPECT_EQ(refused.error().value["params"].dump(), R"({"limit":"2GB"})"); }
  EXPECT_EQ(requests_under("/storage/").size(), 1u);
  std::filesystem::remove(outside);
  std::filesystem::remove(huge);
  std::filesystem::remove(five);
  std::filesystem::remove(fifo);
}

TEST_F(LargeAttachment, ACancelDuringThePrepareDropsThePreparedUploadAndSendsNoByte) {
  const auto path = attachable("slow.pdf", 50'000);
  // The delay holds the prepare's answer back for 1.5 seconds. The journal already shows the
  // request during that time, so the cancel arrives while the upload has no id from the service
  // yet.
  fake().script(FakeMatch{.method = "POST", .path = "/storage/api/v1/files/upload/prepare"}, {{.delay = 1500ms}});
  auto pending = start_call("upload_large_attachment", upload_args("k-prep", path, "slow.pdf"));
  ASSERT_TRUE(eventually([&] { return requests_under("/storage/api/v1/files/upload/prepare").size() == 1; }, 5s));
  auto cancelled = call("cancel_large_attachment", {{"accountId", "acc-1"}, {"uploadKey", "k-prep"}});
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled->is_null());
  auto outcome = pending.get();
  EXPECT_EQ(key_of(outcome), "error.mail.large_attachment.cancelled");
  auto upload_ids = services_state()["uploads"];
  ASSERT_EQ(upload_ids.size(), 1u);
  EXPECT_EQ(upload_ids[0]["state"], "cancelled");
  auto sent = cancels();
  ASSERT_EQ(sent.size(), 1u);
  // The path carries the id that only the prepare's answer provides. The cancel request therefore
  // has to follow that answer; without it the service would keep a prepared upload that nobody
  // completes.
  EXPECT_EQ(sent[0].path, "/storage/api/v1/files/upload/cancel/" + upload_ids[0]["upload_id"].get<std::string>());
  EXPECT_TRUE(uploads().empty());
}

TEST_F(LargeAttachment, ACancelDuringTheTransferCutsItAndStoresNothing) {
  const auto path = attachable("cut.bin", 32ull << 20);
  // The pause slows the service's reading, so the 32 MiB are still under way when 5 percent, about
  // 1.6 MiB, has been reported and the cancel is sent.
  fake().configure({{"storage_read_pause_ms", 150}});
  auto pending = start_call("upload_large_attachment", upload_args("k-mid", path, "cut.bin"));
  ASSERT_TRUE(eventually([&] {
    auto seen = progress_of("k-mid");
    return !seen.empty() && seen.back().percent >= 5;
  }, 20s));
  auto cancelled = call("cancel_large_attachment", {{"accountId", "acc-1"}, {"uploadKey", "k-mid"}});
  ASSERT_TRUE(cancelled) << cancelled.error().value.dump();
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  // A cancel in this phase cuts the connection, and the upload ends with an error other than the
  // cancelled key, which the previous test gets for a cancel during the prepare.
  EXPECT_NE(key_of(outcome), "error.mail.large_attachment.cancelled");
  EXPECT_EQ(cancels().size(), 1u);
  EXPECT_TRUE(services_state()["files"].empty());
  // The caller can have its outcome before the service notices the cut. The journal entry is
  // complete only when ended is set, and body_size is compared after that.
  ASSERT_TRUE(eventually([&] { auto u = uploads(); return u.size() == 1 && u[0].ended != 0; }, 10s));
  EXPECT_LT(uploads()[0].body_size, 32ull << 20);
  // A key that is no longer (or never was) registered: null, nothing sent.
  fake().clear_journal();
  for (const char* key : {"k-mid", "never"}) {
    auto again = call("cancel_large_attachment", {{"accountId", "acc-1"}, {"uploadKey", key}});
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->is_null());
  }
  EXPECT_TRUE(requests_under("/storage/").empty());
}

TEST_F(LargeAttachment, AFileThatChangesDuringTheUploadSendsItsMeasuredSizeOrFails) {
  // Grown: only the measured bytes go out, so the service stores what was prepared.
  const auto grows = attachable("grows.bin", 8ull << 20);
  // This setting is not reset, so the shrinking upload below is slowed as well. Without the pause
  // either file could be read to its end before the test changes it.
  fake().configure({{"storage_read_pause_ms", 100}});
  auto growing = start_call("upload_large_attachment", upload_args("k-grow", grows, "grows.bin"));
  ASSERT_TRUE(eventually([&] { auto p = progress_of("k-grow"); return !p.empty() && p.back().percent >= 10; }, 20s));
  { std::ofstream(grows, std::ios::binary | std::ios::app) << std::string(1 << 20, 'g'); }
  auto grown = growing.get();
  ASSERT_TRUE(grown) << grown.error().value.dump();
  EXPECT_EQ((*grown)["size"], 8ull << 20);
  // Shrunk: the attempt fails instead of sending less than it declared.
  const auto shrinks = attachable("shrinks.bin", 8ull << 20);
  auto shrinking = start_call("upload_large_attachment", upload_args("k-shrink", shrinks, "shrinks.bin"));
  ASSERT_TRUE(eventually([&] { auto p = progress_of("k-shrink"); return !p.empty() && p.back().percent >= 10; }, 20s));
  // 1 MiB is less than the 8 MiB already declared in the prepare, so the missing bytes cannot be
  // supplied. Padding them or ending early would store a damaged file.
  std::filesystem::resize_file(shrinks, 1 << 20);
  auto shrunk = shrinking.get();
  EXPECT_FALSE(shrunk);
  EXPECT_EQ(services_state()["files"].size(), 1u);  // only the grown one
}

TEST_F(LargeAttachment, AnUploadCutByTheServerFailsAndStoresNothing) {
  const auto path = attachable("server-cut.bin", 4ull << 20);
  // The service drops the connection after 1 MiB of 4. Unlike a 401, this gives no second attempt.
  fake().configure({{"storage_cut_after", 1 << 20}});
  auto outcome = call("upload_large_attachment", upload_args("k-cut", path, "server-cut.bin"));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(key_of(outcome).starts_with("error.platform.network.")) << outcome.error().value.dump();
  EXPECT_EQ(uploads().size(), 1u);  // not sent again
  EXPECT_TRUE(services_state()["files"].empty());
}

TEST_F(LargeAttachment, AServerErrorOnThePrepareOrTheUploadIsNotRepeated) {
  const auto path = attachable("once.pdf", 100'000);
  for (const char* route : {"/storage/api/v1/files/upload/prepare", "/storage/api/v1/files/upload"}) {
    // Each pass counts its own requests, so the journal is emptied first. Both passes use k-503,
    // so a failed upload must also leave its key free for the next one.
    fake().clear_journal();
    fake().script(FakeMatch{.method = "POST", .path = route}, {{.status = 503}});
    auto failed = call("upload_large_attachment", upload_args("k-503", path, "once.pdf"));
    EXPECT_EQ(key_of(failed), "error.platform.server.internal") << route;
    auto same_route = requests_under(route);
    // For the upload route the prefix search also returns the prepare, which succeeds in that
    // pass. Only exact matches tell whether the failed request was repeated.
    std::erase_if(same_route, [&](const FakeRequest& r) { return r.path != route; });
    EXPECT_EQ(same_route.size(), 1u) << route;
  }
  EXPECT_TRUE(services_state()["files"].empty());
}

TEST_F(LargeAttachment, ServiceRefusalsGiveTheirKeys) {
  const auto path = attachable("r.pdf", 1000);
  struct Case {
    Json settings;
    const char* key;
  } cases[] = {
      {{{"storage_refusal", {{"code", 507}, {"message", "full"}}}}, "error.mail.large_attachment.not_enough_space"},
      {{{"storage_refusal", {{"code", 415}, {"message", "exe refused"}}}}, "error.mail.large_attachment.invalid_file_type"},
      {{{"storage_code_as_text", true}}, "error.mail.large_attachment.server"},
  };
  for (const auto& c : cases) {
    // Settings stay in force between passes, so both are put back before the case's own are
    // applied. In the reverse order the reset would wipe out the refusal under test.
    fake().configure({{"storage_refusal", nullptr}, {"storage_code_as_text", false}});
    fake().configure(c.settings);
    fake().clear_journal();
    auto refused = call("upload_large_attachment", upload_args("k-svc", path, "r.pdf"));
    EXPECT_EQ(key_of(refused), c.key) << c.settings.dump();
    // The refusals answer the prepare, so no file content may have left by then.
    EXPECT_TRUE(uploads().empty());
  }
}

TEST_F(LargeAttachment, ADeleteSendsOneDeleteAndTakesANonJsonSuccess) {
  const auto path = attachable("d.pdf", 1000);
  auto stored = call("upload_large_attachment", upload_args("k-del", path, "d.pdf"));
  ASSERT_TRUE(stored);
  const std::string id = (*stored)["file_id"];
  auto deleted = call("delete_large_attachment", {{"accountId", "acc-1"}, {"fileId", id}});
  ASSERT_TRUE(deleted) << deleted.error().value.dump();
  EXPECT_TRUE(deleted->is_null());
  EXPECT_TRUE(services_state()["files"].empty());
  // The slash in x/y must travel as %2F; unescaped it would split the id into two path segments
  // and miss this script. The body is plain text, so success rests on the status alone.
  fake().script(FakeMatch{.method = "DELETE", .path = "/storage/api/v1/files/x%2Fy"}, {{.status = 200, .body = "deleted"}});
  auto lenient = call("delete_large_attachment", {{"accountId", "acc-1"}, {"fileId", "x/y"}});
  ASSERT_TRUE(lenient) << lenient.error().value.dump();
  EXPECT_TRUE(lenient->is_null());
  auto unknown = call("delete_large_attachment", {{"accountId", "acc-1"}, {"fileId", "nope"}});
  EXPECT_EQ(key_of(unknown), "error.mail.large_attachment.server");  // the 404 wrapper
  EXPECT_EQ(requests_under("/storage/api/v1/files/").size(), 1u + 2u + 2u);  // prepare, upload, three deletes
  auto empty = call("delete_large_attachment", {{"accountId", "acc-1"}, {"fileId", ""}});
  EXPECT_TRUE(key_of(empty).starts_with("invalid args `fileId`")) << key_of(empty);
}

TEST_F(LargeAttachment, OnlyTheMainAccountIsServed) {
  const auto path = attachable("m.pdf", 10);
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"upload_large_attachment", upload_args("k", path, "m.pdf")},
           {"cancel_large_attachment", {{"uploadKey", "k"}}},
           {"delete_large_attachment", {{"fileId", "f"}}}}) {
    // The loop's arguments are const, so the account is added to a copy. The uploadKey and fileId
    // are otherwise well formed, and the refusal can only be about the account.
    auto sub = args;
    sub["accountId"] = "sub-1";
    EXPECT_EQ(key_of(call(name, sub)), "error.account.main_only") << name;
  }
  EXPECT_TRUE(requests_under("/storage/").empty());
}

TEST_F(LargeAttachment, StatisticsDescribeOnlyFilesTheUserMayAttach) {
  const auto file = attachable("s.pdf", 1234);
  const auto link = attachments_root() / "s-link.pdf";
  // create_symlink throws when the name exists, so a link from an earlier run is removed first.
  std::filesystem::remove(link);
  std::filesystem::create_symlink(file, link);
  auto rows = call("stat_attachment_files",
                   {{"paths", Json::array({file.string(), link.string(), (attachments_root() / "gone.pdf").string(),
                                           "/etc/passwd", file.string() + "/"})}});
  ASSERT_TRUE(rows) << rows.error().value.dump();
  // One row comes back for each path, in the order asked, refused ones included, so a caller can
  // pair rows with paths by index.
  ASSERT_EQ(rows->size(), 5u);
  EXPECT_EQ((*rows)[0].dump(),
            R"({"path":")" + file.string() + R"(","filename":"s.pdf","size":1234,"exists":true,"is_dir":false})");
  // The link is followed: 1234 is the size of its target, not the length of the link itself.
  EXPECT_EQ((*rows)[1]["size"], 1234);
  EXPECT_EQ((*rows)[1]["exists"], true);
  EXPECT_EQ((*rows)[2]["exists"], false);
  // A path outside the permitted files reads just like a missing one, with size 0, so its
  // existence is not given away.
  EXPECT_EQ((*rows)[3].dump(), R"({"path":"/etc/passwd","filename":"passwd","size":0,"exists":false,"is_dir":false})");
  EXPECT_EQ((*rows)[4]["exists"], false);
  // A trailing slash makes the path invalid for a regular file, but the name is still taken from
  // the last non-empty part. std::filesystem's filename() would give an empty name here.
  EXPECT_EQ((*rows)[4]["filename"], "s.pdf");
  auto none = call("stat_attachment_files", {{"paths", Json::array()}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->dump(), "[]");
}

}  // namespace
}  // namespace brimlet::testing
