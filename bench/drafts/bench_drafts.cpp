// Autosave rewrites one draft every few seconds under the write lock the synchronisation needs too: times the store's
// save path rewriting an existing draft (60 KB HTML, three attachment files, two 200 KB inline images) in a seeded
// encrypted mailbox, against the same writes issued as bare prepared statements in one transaction.
// Usage: bench_drafts <cache-folder> [size] [rounds]   (size defaults to 100000, rounds to 300)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/encryption.h"
#include "db/migrations.h"
#include "db/pool.h"
#include "db/sqlite.h"
#include "mail/compose/request.h"
#include "mail/outbox/outbox_rows.h"
#include "mail/storage/common.h"
#include "support/run_sync.h"
#include "support/seeded_mailbox.h"

using namespace brimlet;
using brimlet::testing::run_sync;
namespace fs = std::filesystem;

namespace {

// Opens the cached mailbox, or builds it first when the marker file is absent. The marker is
// written only after seeding has finished, so a folder left by an interrupted run counts as fresh
// and is wiped instead of being measured half full.
db::pool::PoolHandle open_or_seed(const fs::path& folder, std::size_t size) {
  const auto marker = folder / "seeded";
  const bool fresh = !fs::exists(marker);
  if (fresh) fs::remove_all(folder);
  fs::create_directories(folder);
  // The key has to stay the same from run to run, or a store cached earlier could not be opened.
  auto pool = db::pool::create_pool(folder, db::encryption::DbKey(std::string(64, 'd')));
  if (!pool) throw std::runtime_error(pool.error().text());
  if (fresh) {
    // Seeding only: each connection commits without waiting for the disk. The timed part runs on fresh
    // connections with the store's own settings.
    auto conn = run_sync((*pool)->acquire());
    if (!conn) throw std::runtime_error(conn.error().text());
    (void)conn->get().exec("PRAGMA synchronous = OFF");
  }
  // Runs on a cached store too, so one seeded before a migration was added is brought up to date.
  auto migrated = run_sync(db::migrations::run_migrations(*pool));
  if (!migrated) throw std::runtime_error(migrated.error().text());
  if (fresh) {
    const auto start = std::chrono::steady_clock::now();
    testing::seed_mailbox(*pool, {.messages = size, .seed = 23, .batch = 2000});
    std::ofstream(marker) << size << "\n";
    std::printf("seeded %zu messages in %.1f s\n", size,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    pool->reset();
    return open_or_seed(folder, size);
  }
  return *pool;
}

// The standard fixes mt19937's output for a given seed, so the same bytes come out on every run.
// Random bytes also leave nothing for compression to gain.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

// The round number changes the subject, the HTML and the text, while the recipients, files and
// images stay the same. The files named here are written by main before it builds the requests.
mail::compose::ComposeRequest draft_request(const fs::path& files, int round) {
  mail::compose::ComposeRequest r;
  r.to_addr = {{"bob@example.test", std::string("밥")}, {"carol@example.test", std::nullopt}};
  r.cc_addr = std::vector<mail::compose::AddrEntry>{{"dave@example.test", std::string("Dave")}};
  r.subject = "분기 보고서 초안 " + std::to_string(round);
  std::string html = "<html><body>";
  while (html.size() < 60 * 1024) html += "<p>문단 " + std::to_string(round) + " lorem ipsum dolor sit amet</p>";
  // The two cid names must match the content ids given to the inline images below, chart1 and
  // chart2.
  html += "<img src=\"cid:chart1\"><img src=\"cid:chart2\"></body></html>";
  r.body_html = html;
  r.body_text = "본문 " + std::to_string(round);
  std::vector<mail::compose::AttachmentEntry> attachments;
  for (int i = 0; i < 3; ++i) {
    const auto name = "file" + std::to_string(i) + ".pdf";
    attachments.push_back({name, (files / name).string(), std::string("application/pdf")});
  }
  r.attachments = attachments;
  std::vector<mail::compose::InlineImageEntry> images;
  // The images travel as base64, so each 204,800-byte image becomes about 273,000 characters that
  // the store's save path receives in that form.
  for (int i = 1; i <= 2; ++i) {
    images.push_back({"chart" + std::to_string(i), "chart" + std::to_string(i) + ".png", "image/png",
                      db::encryption::encode_base64(random_bytes(200 * 1024, 100 + i), true)});
  }
  r.inline_images = images;
  return r;
}

// Sorts its own copy and takes the element at p * n, rounded down. With 300 samples, p50 is index
// 150 and p99 is index 297. The min keeps p = 1 on the last element. There must be at least one
// sample.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// The draft's writes as bare statements, prepared once: the row check, the content update, the body, the attachment
// rows cleared and inserted again, the final touch; one BEGIN IMMEDIATE transaction.
struct BareWrites {
  // A reference, so the connection must outlive this object. main declares the connection first,
  // and it is therefore destroyed last.
  db::Connection& c;
  std::vector<db::Statement> stmts;
  explicit BareWrites(db::Connection& conn) : c(conn) {
    // write() picks statements by their position in this list, 0 to 6, so a statement added or
    // moved here changes the indexes used there.
    for (const char* sql : {
             "SELECT sync_status, gmail_draft_id FROM messages WHERE id = ?",
             "UPDATE messages SET subject = ?, to_addr = ?, cc_addr = ?, bcc_addr = ?, in_reply_to = ?, "
             "references_ = ?, has_attachments = 1, preview = ?, date = ?, updated_at = ?, individual_send = 0, "
             "priority = NULL WHERE id = ?",
             "UPDATE message_bodies SET id = ?, html = ?, text = ?, is_loaded = 1 WHERE message_id = ?",
             "DELETE FROM attachments WHERE message_id = ?",
             "INSERT INTO attachments (id, message_id, filename, mime_type, size, part_id, is_inline, local_path, "
             "fetched, created_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, 1, ?)",
             "INSERT INTO attachments (id, message_id, filename, mime_type, size, part_id, content_id, is_inline, "
             "content, fetched, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, 1, ?, 1, ?)",
             "UPDATE messages SET body_fetched = 1, updated_at = ? WHERE id = ?"}) {
      auto stmt = c.prepare(sql);
      if (!stmt) throw std::runtime_error(stmt.error().text());
      stmts.push_back(std::move(*stmt));
    }
  }
  // Steps until no row is left, which also reads the SELECT's row and drops it. The reset is
  // needed before the next round, since SQLite refuses to bind a statement that is still in the
  // middle of a run.
  void run(db::Statement& s) {
    for (;;) {
      auto row = s.step();
      if (!row) throw std::runtime_error(row.error().text());
      if (!*row) break;
    }
    (void)s.reset();
  }
  void write(const std::string& id, const mail::compose::ComposeRequest& r, const std::vector<std::string>& images) {
    const std::string now = mail::storage::now_text();
    if (auto begun = c.exec("BEGIN IMMEDIATE"); !begun) throw std::runtime_error(begun.error().text());
    stmts[0].bind_all(id);
    run(stmts[0]);
    stmts[1].bind_all(r.subject, "[{\"email\":\"bob@example.test\",\"name\":\"밥\"}]",
                      "[{\"email\":\"dave@example.test\",\"name\":\"Dave\"}]", db::Null{}, db::Null{}, db::Null{},
                      r.body_text, now, now, id);
    run(stmts[1]);
    // The body row is updated in place, so it must exist already. main sees to that by creating
    // the peer's draft through the store's own save path.
    stmts[2].bind_all(mail::storage::new_id(), *r.body_html, r.body_text, id);
    run(stmts[2]);
    stmts[3].bind_all(id);
    run(stmts[3]);
    // One counter runs through both loops: the three files get parts 1 to 3 and the two images 4
    // and 5.
    int part = 0;
    for (const auto& file : *r.attachments) {
      // The size is the 4096 bytes that main writes into each file. The file itself isn't opened
      // here, only its path is stored.
      stmts[4].bind_all(mail::storage::new_id(), id, file.filename, *file.mime_type, std::int64_t{4096},
                        std::to_string(++part), file.path, now);
      run(stmts[4]);
    }
    for (std::size_t i = 0; i < images.size(); ++i) {
      // images[i] holds the decoded bytes of inline_images[i], so the two lists must keep the same
      // order and length.
      const auto& image = (*r.inline_images)[i];
      stmts[5].bind_all(mail::storage::new_id(), id, image.filename, image.mime_type,
                        static_cast<std::int64_t>(images[i].size()), std::to_string(++part), image.content_id,
                        db::Blob{images[i]}, now);
      run(stmts[5]);
    }
    stmts[6].bind_all(now, id);
    run(stmts[6]);
    if (auto done = c.exec("COMMIT"); !done) throw std::runtime_error(done.error().text());
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <cache-folder> [size] [rounds]\n", argv[0]);
    return 2;
  }
  const std::size_t size = argc > 2 ? std::stoul(argv[2]) : 100'000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 300;
  // The size is part of the folder's name, so stores of different sizes are cached side by side
  // and the marker's content needn't be compared.
  const fs::path cache = fs::path(argv[1]) / ("drafts-" + std::to_string(size));
  auto pool = open_or_seed(cache, size);

  const fs::path files = cache / "files";
  fs::create_directories(files);
  for (int i = 0; i < 3; ++i) std::ofstream(files / ("file" + std::to_string(i) + ".pdf")) << random_bytes(4096, i);

  const std::string account = "seed-imap";
  std::vector<mail::compose::ComposeRequest> requests;
  for (int i = 0; i < 4; ++i) requests.push_back(draft_request(files, i));
  // Without an id the call creates a draft and returns its id. Passing that id back in the loop
  // makes each later save a rewrite. The cache folder isn't removed at the end, so every run
  // leaves its two drafts in it.
  auto made = run_sync(mail::outbox::save_to_outbox(pool, account, requests[0], "draft", std::nullopt));
  if (!made) throw std::runtime_error(made.error().to_json_text());
  const std::string ours_id = *made;
  auto peer_made = run_sync(mail::outbox::save_to_outbox(pool, account, requests[0], "draft", std::nullopt));
  if (!peer_made) throw std::runtime_error(peer_made.error().to_json_text());
  const std::string peer_id = *peer_made;

  // The peer's images are decoded once, before any timing, so its figure covers the database
  // writes and not the base64 work.
  std::vector<std::vector<std::string>> decoded;
  for (const auto& r : requests) {
    std::vector<std::string> images;
    for (const auto& image : *r.inline_images) images.push_back(*mail::compose::decode_inline_base64(image.base64));
    decoded.push_back(std::move(images));
  }

  // This connection stays with the peer for the whole run, and its statements are prepared on it
  // once. Each bare write commits before it returns, so it holds no write lock while the store's
  // save runs.
  auto conn = run_sync(pool->acquire());
  if (!conn) throw std::runtime_error(conn.error().text());
  BareWrites bare(conn->get());

  // Alternating rounds so that both sides see the same state of the file and its page cache.
  std::vector<double> ours_ms, peer_ms;
  // Ten rounds go by before anything is recorded. Adding 10 keeps the index from going negative: i
  // = -10 picks request 0 and i = 0 picks request 2. Neighbouring rounds use different requests,
  // so each save really changes the draft's content, and both sides get the same request in a
  // round.
  for (int i = -10; i < rounds; ++i) {
    const auto& r = requests[static_cast<std::size_t>((i + 10) % 4)];
    const auto& images = decoded[static_cast<std::size_t>((i + 10) % 4)];
    auto start = std::chrono::steady_clock::now();
    auto saved = run_sync(mail::outbox::save_to_outbox(pool, account, r, "draft", ours_id));
    const double ours = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!saved) throw std::runtime_error(saved.error().to_json_text());
    start = std::chrono::steady_clock::now();
    bare.write(peer_id, r, images);
    const double peer = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i < 0) continue;  // warm-up
    ours_ms.push_back(ours);
    peer_ms.push_back(peer);
  }
  double ours_total = 0, peer_total = 0;
  for (double v : ours_ms) ours_total += v;
  for (double v : peer_ms) peer_total += v;
  // The rate comes from the total time and not from the median, so slow rewrites count in full:
  // 300 rewrites in 1500 ms give 200 per second.
  const double ours_rate = 1000.0 * static_cast<double>(ours_ms.size()) / ours_total;
  const double peer_rate = 1000.0 * static_cast<double>(peer_ms.size()) / peer_total;
  std::printf("store %zu messages, %d rewrites each\n", size, rounds);
  std::printf("ours p50=%.2f ms p99=%.2f ms; peer p50=%.2f ms p99=%.2f ms\n", percentile(ours_ms, 0.5),
              percentile(ours_ms, 0.99), percentile(peer_ms, 0.5), percentile(peer_ms, 0.99));
  // The p99 on this line is our side's alone. The peer's is on the line printed above.
  std::printf("RESULT draft_rewrites_per_s ours=%.1f peer=%.1f ratio=%.2f unit=rewrites/s p99_ms=%.2f\n", ours_rate,
              peer_rate, ours_rate / peer_rate, percentile(ours_ms, 0.99));
  return 0;
}
