// Attachment files. A 20 MiB attachment in a Dovecot of our own, downloaded through fetch_and_cache_attachment
// (ad-hoc session, UID FETCH BODY.PEEK[], parse, decode, write, record) beside Python's imaplib doing the bare
// UID FETCH BODY.PEEK[] of the same message on a selected connection; the peak memory that download adds, at most
// three times the attachment; and the peak memory that packing five such files into one ZIP adds, under 16 MiB.
// Exits 1 when a bound fails.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "commands/mail/attachment_cache.h"
#include "commands/mail/attachment_zip.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "mail/imap_client/login.h"
#include "mail/imap_client/caps.h"
#include "mail/imap_client/frame.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/own_dovecot.h"
#include "support/own_store.h"

namespace {

using namespace brimlet;
namespace fs = std::filesystem;
namespace ic = brimlet::mail::imap_client;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
// Passed to the peer as the size to seed. The rates and the memory limit below are worked out from
// the seeded file's real length, not from this constant.
constexpr int kAttachmentMiB = 20;
// Counted rounds, each one download of ours and then one of imaplib's. Ours ends up with six
// timings because the first, memory-measuring download is kept as well.
constexpr int kRounds = 5;
// Five members of 20 MiB make 100 MiB of input, so an archive built up in memory would pass the 16
// MiB bound by far.
constexpr int kZipMembers = 5;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A field of /proc/self/status in bytes.
std::uint64_t status_bytes(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The colon keeps a field from matching a longer name that begins the same way. stoull skips
    // the blanks and stops at the unit, so "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152.
    if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Runs `work` and answers how far the peak resident size rose above the resident size before it.
template <typename Work>
std::optional<double> peak_growth_mib(Work&& work) {
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";  // resets the peak to the present size
    // The stream buffers the write, so a refusal by the kernel shows only at the flush. Without
    // the reset, VmHWM would still hold the highest peak since the process began, so no figure is
    // given and `work` is not run.
    if (!clear.flush()) return std::nullopt;
  }
  const std::uint64_t before = status_bytes("VmRSS");
  work();
  const std::uint64_t peak = status_bytes("VmHWM");
  // The values are unsigned, so a peak below the starting size has to become 0 instead of wrapping
  // round. From 50 MiB before to a peak of 70 MiB the answer is 20.0.
  return peak > before ? static_cast<double>(peak - before) / kMiB : 0.0;
}

// Reads the whole file into memory; one that cannot be opened gives an empty string. Calls belong
// outside peak_growth_mib, or the copy would count as growth.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs setup SQL, which may hold several statements. A failure throws, and main turns that into
// exit code 1.
void exec(const db::pool::PoolHandle& pool, const std::string& sql) {
  auto conn = rt::block_on(rt::process_runtime().executor(), pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  if (auto done = conn->get().exec(sql); !done) throw std::runtime_error(done.error().text() + " in " + sql);
}

// The server's UIDVALIDITY of INBOX, so that the stored folder matches it.
asio::awaitable<std::expected<std::uint32_t, std::string>> inbox_validity(std::uint16_t port) {
  ic::ImapAuth auth = ic::PasswordAuth{"alicepw"};
  auto session = co_await ic::connect_with_auth("127.0.0.1", port, ic::Security::tls, "alice", std::move(auth));
  if (!session) co_return std::unexpected(session.error());
  auto selected = co_await ic::select_folder(*session, "INBOX");
  if (!selected) co_return std::unexpected(selected.error());
  (void)co_await ic::logout(std::move(*session));
  // A server that reports no UIDVALIDITY yields 0, which then goes into the folder row as it is.
  co_return selected->uid_validity.value_or(0);
}

struct Download {
  double seconds = 0;
  std::string path;
};

// Downloads attachment a1 from the server anew: the row is set back to unfetched and the cached
// files are deleted first, so that no call can be answered from an earlier one. Only the fetch
// itself is timed.
std::optional<Download> download_once(const db::pool::PoolHandle& pool, const fs::path& root) {
  exec(pool, "UPDATE attachments SET fetched = 0, local_path = NULL WHERE id = 'a1'");
  std::error_code ignored;
  fs::remove_all(root / "attachments", ignored);
  commands::mail::CacheServices services{pool, std::nullopt, root};
  const auto start = Clock::now();
  auto path = rt::block_on(rt::process_runtime().executor(),
                           commands::mail::fetch_and_cache_attachment(std::move(services), "a1"));
  const double seconds = seconds_since(start);
  if (!path) {
    std::fprintf(stderr, "download failed: %s\n", path.error().display().c_str());
    return std::nullopt;
  }
  return Download{seconds, *path};
}

// Seeds the mailbox through the peer, builds a matching store, then measures the downloads and the
// ZIP. A step that cannot run returns false at once, while the bounds are checked together at the
// end.
bool run(const bench::OwnDovecot& dovecot) {
  const fs::path work = dovecot.work;
  ::setenv("SSL_CERT_FILE", dovecot.ca.c_str(), 1);
  const fs::path seeded = work / "attachment.bin";
  bench::LinePeer peer;
  // The peer has to start first: the seeded file is read back below as the expected content, and
  // the stored rows refer to the message it puts in INBOX.
  if (!peer.start({"/usr/bin/python3", BRIMLET_ATTACHMENT_PEER, "127.0.0.1", std::to_string(dovecot.tls_port),
                   dovecot.ca, "alice", "alicepw", seeded.string(), std::to_string(kAttachmentMiB)})) {
    std::fprintf(stderr, "imaplib peer could not seed and select\n");
    return false;
  }
  const auto port = static_cast<std::uint16_t>(dovecot.tls_port);
  auto validity = rt::block_on(rt::process_runtime().executor(), inbox_validity(port));
  if (!validity) {
    std::fprintf(stderr, "select failed: %s\n", validity.error().c_str());
    return false;
  }
  bench::connect_pool_to(port, "alice", "alicepw");

  auto pool = bench::fresh_store(work / "db", 'a');
  // The least the fetch needs to find its way from attachment a1 to the server: part 1 of the
  // message with UID 1 in INBOX, under the UIDVALIDITY just read.
  exec(pool, "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('acc', "
             "'alice@example.test', 'A', 'imap', 'c', 'u');"
             "INSERT INTO folders (id, account_id, name, full_path, folder_type, uid_validity, created_at, updated_at) "
             "VALUES ('inbox', 'acc', 'INBOX', 'INBOX', 'inbox', " + std::to_string(*validity) + ", 'c', 'u');"
             "INSERT INTO messages (id, account_id, thread_id, sync_status, created_at, updated_at) VALUES "
             "('6f1c2a9e-0000-4000-8000-000000000001', 'acc', 't', 'synced', 'c', 'u');"
             "INSERT INTO message_bridge (message_id, folder_id, uid) VALUES "
             "('6f1c2a9e-0000-4000-8000-000000000001', 'inbox', 1);"
             "INSERT INTO attachments (id, message_id, filename, part_id, is_inline, fetched, created_at) VALUES "
             "('a1', '6f1c2a9e-0000-4000-8000-000000000001', 'big.bin', '1', 0, 0, 'c')");
  const fs::path root = work / "root";
  // Loaded before the first measurement, so these bytes are part of the starting size and not of
  // the growth.
  const std::string expected = file_bytes(seeded);
  const double attachment_mib = static_cast<double>(expected.size()) / kMiB;

  // The first download alone measures memory: later ones meet an allocator that already holds freed pages.
  std::optional<Download> first;
  auto download_growth = peak_growth_mib([&] { first = download_once(pool, root); });
  if (!first || !download_growth) return false;
  if (file_bytes(first->path) != expected) {
    std::fprintf(stderr, "the downloaded file differs from the seeded attachment\n");
    return false;
  }
  // download_once deletes the attachments directory each time, so the ZIP members are made from a
  // copy kept outside it.
  const fs::path kept = work / "kept.bin";
  fs::copy_file(first->path, kept, fs::copy_options::overwrite_existing);

  // Our first download counts as a timing, while the peer's first fetch is only checked and left
  // out.
  std::vector<double> ours{first->seconds}, theirs;
  auto warm = peer.ask("run");
  if (!warm || warm->messages != 1) {
    std::fprintf(stderr, "imaplib fetch failed\n");
    return false;
  }
  for (int i = 0; i < kRounds; ++i) {
    auto mine = download_once(pool, root);
    auto peer_round = peer.ask("run");
    if (!mine || !peer_round || peer_round->messages != 1) return false;
    ours.push_back(mine->seconds);
    theirs.push_back(peer_round->seconds);
  }
  // The best time of each side is compared, which leaves out rounds slowed by other load. With 20
  // MiB in 0.25 s against 0.20 s, the rates are 80 and 100 MiB/s and the ratio is 0.8.
  const double our_best = *std::min_element(ours.begin(), ours.end());
  const double peer_best = *std::min_element(theirs.begin(), theirs.end());
  const double our_rate = attachment_mib / our_best, peer_rate = attachment_mib / peer_best;
  const double ratio = peer_rate > 0 ? our_rate / peer_rate : 0.0;
  std::printf("download of %.0f MiB: ours best %.3f s of %zu, imaplib best %.3f s of %zu\n", attachment_mib, our_best,
              ours.size(), peer_best, theirs.size());

  // Five members of the same size, packed as the archive command packs them.
  std::vector<std::pair<fs::path, std::string>> items;
  for (int i = 1; i <= kZipMembers; ++i) {
    const fs::path member = work / ("member-" + std::to_string(i) + ".bin");
    fs::copy_file(kept, member, fs::copy_options::overwrite_existing);
    items.emplace_back(member, "member-" + std::to_string(i) + ".bin");
  }
  // Starts as a failure, so that if the peak cannot be reset and the lambda never runs, the check
  // below reports "not run".
  std::expected<std::vector<commands::mail::AttachmentSaveResult>, user_files::WriteError> zipped =
      std::unexpected(user_files::WriteError{false, "not run"});
  const auto zip_start = Clock::now();
  auto zip_growth = peak_growth_mib(
      [&] { zipped = commands::mail::write_attachments_zip(work / "out.zip", items, std::time(nullptr)); });
  const double zip_seconds = seconds_since(zip_start);
  if (!zipped || !zip_growth) {
    std::fprintf(stderr, "zip failed: %s\n", zipped ? "no peak figure" : zipped.error().text.c_str());
    return false;
  }
  // A result counts as packed when it carries an entry name; the total is held against kZipMembers
  // below.
  const auto packed = std::count_if(zipped->begin(), zipped->end(), [](const auto& r) { return r.zip_entry_name; });
  std::printf("zip of %d x %.0f MiB: %.3f s, %zd members packed\n", kZipMembers, attachment_mib, zip_seconds, packed);

  // For a 20 MiB attachment this is 60 MiB. In the two memory lines the ratio is the share of the
  // limit used, so lower is better, unlike the download rate.
  const double download_limit = 3 * attachment_mib;
  constexpr double kZipLimit = 16;
  std::printf("RESULT attachment_download_mb_per_s ours=%.1f peer=%.1f ratio=%.3f unit=MiB/s\n", our_rate, peer_rate,
              ratio);
  std::printf("RESULT attachment_download_peak_rss_growth_mib ours=%.1f limit=%.1f ratio=%.3f unit=MiB\n",
              *download_growth, download_limit, *download_growth / download_limit);
  std::printf("RESULT attachment_zip_peak_rss_growth_mib ours=%.1f limit=%.1f ratio=%.3f unit=MiB\n", *zip_growth,
              kZipLimit, *zip_growth / kZipLimit);
  // Each failing check prints its line and, through the comma operator, sets `ok` to false without
  // returning, so one run reports every missed bound. Growth of exactly the download limit passes,
  // while exactly 16 MiB for the ZIP fails.
  bool ok = true;
  if (ratio < 0.5) ok = (std::fprintf(stderr, "FAIL download rate ratio %.3f < 0.5\n", ratio), false);
  if (*download_growth > download_limit)
    ok = (std::fprintf(stderr, "FAIL download peak growth %.1f MiB > %.1f MiB\n", *download_growth, download_limit), false);
  if (*zip_growth >= kZipLimit) ok = (std::fprintf(stderr, "FAIL zip peak growth %.1f MiB >= 16 MiB\n", *zip_growth), false);
  if (packed != kZipMembers) ok = (std::fprintf(stderr, "FAIL only %zd members packed\n", packed), false);
  pool->close();
  return ok;
}

}  // namespace

int main() {
  // Line buffering sends out each finished line at once even into a pipe or file, so the figures
  // keep their place among the stderr messages.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  ::signal(SIGPIPE, SIG_IGN);
  bench::OwnDovecot dovecot("BRIMLET_BENCH_IMAP_PORT", BRIMLET_BENCH_DEFAULT_PORT);
  if (!dovecot.started) return 1;
  // Must come before run, whose block_on calls use the process runtime's executor.
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  try {
    return run(dovecot) ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench failed: %s\n", e.what());
    return 1;
  }
}
