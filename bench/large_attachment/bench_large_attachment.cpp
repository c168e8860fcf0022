// bench_large_attachment: what the user waits for when a 1 GiB file goes out as a download link. Ours is the
// running program's `upload_large_attachment` over its socket (file checks, prepare, the streamed multipart upload
// with its progress events, the answer), a main account holding the fake's tokens; the peer is the curl command
// line preparing the same upload and sending the same form (upload_ids, then files) to the same route. Rounds
// take turns after one warm-up; the figures are medians. Exits 1 when an upload fails or the program's resident
// memory grows by 64 MiB during one.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "account/credential.h"
#include "support/app_database.h"
#include "support/app_sandbox.h"
#include "support/fake_zeph.h"

namespace {

using namespace brimlet;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// 1 GiB exactly, 1,073,741,824 bytes. The same constant sizes the file on disk, the size curl
// announces when preparing, and the size the program's answer has to report.
constexpr std::uint64_t kBytes = 1ull << 30;
constexpr int kRounds = 4;  // the first is a warm-up

double la_seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes its own copy because sorting reorders the values. An odd count gives the middle value, an
// even count the mean of the middle two: 1, 2, 3, 4 gives 2.5. An empty list gives 0 instead of
// reading past the end.
double la_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  if (values.empty()) return 0;
  const auto mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Wraps a value in single quotes for the shell that std::system starts. Nothing is special inside
// such quotes except the quote itself, so each one closes the string, adds an escaped quote and
// opens it again: it's becomes 'it'\''s'.
std::string la_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// A "<name>: <n> kB" line of /proc/PID/status in bytes.
std::uint64_t la_status_bytes(pid_t pid, std::string_view name) {
  // Gives 0 when the file cannot be opened, as for a process that has ended, or when no line
  // carries the name.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  // The colon has to follow the name directly, so a longer field that merely begins with it does
  // not match. stoull skips the blanks and stops at the unit: "VmRSS:  2048 kB" gives 2048 * 1024
  // = 2,097,152.
  while (std::getline(status, line))
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
      return std::stoull(line.substr(name.size() + 1)) * 1024;
  return 0;
}

}  // namespace

int main() {
  testing::FakeZeph fake;
  fake.configure({{"hash_uploads", false}});  // the fake's hashing is not what is measured
  // The same text as the sandbox's machine value below. This process encrypts the tokens that the
  // program later reads from its database, so both have to arrive at the same key.
  account::credential::testing::reset_key_for_tests(std::string("bench-large-attachment"));
  testing::SandboxOptions options{.prefix = "brimlet-bench-la", .machine = "bench-large-attachment",
                                  .drop_env = {"BRIMLET_DIALOG_POLICY", "BRIMLET_CREDENTIAL_KEY_LABEL"}};
  // Replaces the whole map, so variables of our own have to be added after it.
  options.env = fake.environment();
  options.env["BRIMLET_ZEPH_STORAGE_URL"] = fake.origin() + "/storage";
  testing::Sandbox sandbox(options);
  auto instance = testing::start(sandbox, "instance");
  // A small call that has to be answered before anything is stored or timed.
  if (testing::call(sandbox, "list_accounts", Json::object()).code != 0) {
    std::fprintf(stderr, "bench_large_attachment: the program did not start\n");
    return 1;
  }
  const auto tokens = fake.issue_tokens("boss@corp.test");
  {
    // Both results are tested before the statement dereferences them. The block ends the
    // connection's life before the first round starts.
    auto access = account::credential::encrypt(tokens.access);
    auto refresh = account::credential::encrypt(tokens.refresh);
    auto conn = testing::open_app_db(sandbox, 5000ms);
    if (!access || !refresh ||
        !conn.exec("INSERT INTO accounts (id, email, display_name, provider, auth_type, is_default, is_main, "
                   "created_at, updated_at) VALUES ('main-id', 'boss@corp.test', 'Boss', 'imap', 'password', 1, 1, "
                   "'t', 't'); INSERT INTO oauth_tokens (id, account_id, service, provider, access_token, "
                   "refresh_token, token_type, expires_at, created_at, updated_at) VALUES ('tok', 'main-id', "
                   "'rework', 'brimlet', '" + *access + "', '" + *refresh + "', 'JWT', '', 't', 't');")) {
      std::fprintf(stderr, "bench_large_attachment: the main account could not be stored\n");
      return 1;
    }
  }
  const auto folder = sandbox.app_data() / "attachments";
  std::filesystem::create_directories(folder);
  const auto file = (folder / "upload.bin").string();
  // resize_file needs an existing file, hence the empty one first. Growing it leaves a hole that
  // reads as zeros, so on file systems with sparse files no gigabyte is written beforehand.
  std::ofstream(file).close();
  std::filesystem::resize_file(file, kBytes);

  const std::string base = fake.origin() + "/storage/api/v1/files/upload";
  const std::string auth = la_quote("Authorization: JWT " + tokens.access);
  const auto scratch = sandbox.root() / "curl";
  std::filesystem::create_directories(scratch);
  // Built once, as it is the same in each round; the redirect overwrites the previous round's
  // answer.
  const std::string prepare_command =
      "curl -sS --cacert " + la_quote(fake.ca_file()) + " -H " + auth + " -H 'Content-Type: application/json' -d " +
      la_quote(R"({"files":[{"filename":"upload.bin","content_type":"application/octet-stream","size":)" +
               std::to_string(kBytes) + "}]}") +
      " " + la_quote(base + "/prepare") + " > " + la_quote((scratch / "prepare.json").string());

  std::vector<double> ours, peer;
  std::uint64_t growth = 0;
  for (int round = 0; round < kRounds; ++round) {
    const pid_t pid = instance->pid();
    // Writing 5 to clear_refs sets the kernel's peak resident size back to the current one.
    // Without it VmHWM would still hold the highest value since the program started, and a round
    // could not be judged alone.
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    const auto rss_before = la_status_bytes(pid, "VmRSS");
    auto start = Clock::now();
    auto answer = testing::call(sandbox, "upload_large_attachment",
                                {{"accountId", "main-id"}, {"uploadKey", "bench-" + std::to_string(round)},
                                 {"path", file}, {"filename", "upload.bin"}});
    const double ours_s = la_seconds_since(start);
    const auto peak = la_status_bytes(pid, "VmHWM");
    // The values are unsigned, so the smaller of the two is subtracted: a peak below the earlier
    // reading gives 0 and not a huge number.
    const auto grew = peak - std::min(peak, rss_before);
    growth = std::max(growth, grew);
    // An answer without a size reads as 0 and so counts as a failed upload.
    if (answer.code != 0 || answer.value.value("size", std::uint64_t{0}) != kBytes) {
      std::fprintf(stderr, "bench_large_attachment: our upload failed: %s\n", answer.value.dump().c_str());
      return 1;
    }

    // The peer's time covers both curl processes and the reading of the prepare answer between
    // them, as our time covers the program's whole call.
    start = Clock::now();
    int rc = std::system(prepare_command.c_str());
    std::string upload_id;
    if (rc == 0) {
      std::ifstream in(scratch / "prepare.json");
      // With exceptions turned off, broken JSON becomes a discarded value, which is no object, and
      // upload_id stays empty.
      auto prepared = Json::parse(in, nullptr, false);
      if (prepared.is_object() && prepared["data"].is_array() && !prepared["data"].empty())
        upload_id = prepared["data"][0].value("upload_id", "");
    }
    // The body is dropped and only the status code reaches the status file. curl exits with 0 on
    // an HTTP error unless told otherwise, so the exit code alone would not show a refused upload.
    const std::string upload_command =
        "curl -sS -o /dev/null -w '%{http_code}' --cacert " + la_quote(fake.ca_file()) + " -H " + auth + " -F " +
        la_quote("upload_ids=[\"" + upload_id + "\"]") + " -F " + la_quote("files=@" + file) + " " + la_quote(base) +
        " > " + la_quote((scratch / "status").string());
    if (!upload_id.empty()) rc = std::system(upload_command.c_str());
    const double peer_s = la_seconds_since(start);
    std::string peer_status;
    std::ifstream(scratch / "status") >> peer_status;
    std::printf("round %d%s: ours %.3f s (rss +%.1f MiB), curl -F %s in %.3f s\n", round,
                round == 0 ? " (warm-up)" : "", ours_s, grew / 1048576.0, peer_status.c_str(), peer_s);
    // All three tests are needed: when no id came back the upload is skipped, and the status file
    // may still hold the 200 of the round before.
    if (upload_id.empty() || rc != 0 || peer_status != "200") {
      std::fprintf(stderr, "bench_large_attachment: the curl upload failed\n");
      return 1;
    }
    // The warm-up stays out of the medians, but its memory growth has already been counted above.
    if (round == 0) continue;
    // Decimal megabytes per second: 1 GiB is 1073.7 MB, so an upload of 2 s counts as 536.9.
    ours.push_back(kBytes / 1e6 / ours_s);
    peer.push_back(kBytes / 1e6 / peer_s);
  }
  const double ours_mbps = la_median(ours), peer_mbps = la_median(peer);
  std::printf("program rss growth %.1f MiB (limit 64 MiB)\n", growth / 1048576.0);
  std::printf("RESULT la_upload_MBps ours=%.1f peer=%.1f ratio=%.3f unit=MB/s\n", ours_mbps, peer_mbps,
              ours_mbps / peer_mbps);
  // Tested after the result line, so the speeds are printed even when the memory limit fails the
  // run.
  if (growth >= (64ull << 20)) {
    std::fprintf(stderr, "bench_large_attachment: the program's resident memory grew by 64 MiB or more\n");
    return 1;
  }
  return 0;
}
