// bench_gmail_sync: a Gmail account's first window of 10,000 messages and a history pass of 2,000 changes, by the
// program's synchroniser against the fake's Gmail routes, beside a bare libcurl multi client that makes the same
// list, history and metadata GETs (three in flight) and writes the same rows by bare prepared INSERTs into an
// encrypted store of this build.
//
// Ours and the peer take turns, each on a store of its own; every round gives one ratio per figure and the figures
// printed are medians over the rounds. The history changes of a round are made once and read by both sides from
// their own cursors, which stand at the same history id.
#include <curl/curl.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "gmail/url.h"
#include "mail/storage/gmail.h"
#include "mail/storage/gmail_folders.h"
#include "sync/gmail_provider/meta_save.h"
#include "rt/runtime.h"
#include "support/fake_zeph.h"
#include "support/own_store.h"
#include "support/process_memory.h"
#include "sync/gmail_provider/metadata_stream.h"
#include "sync/gmail_provider/pass.h"
#include "sync/gmail_provider/sync_state.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kEmail = "bench@gmail.test";
// The fill, the first-pass check and the msg/s figures all use this count, so a pass that stored
// fewer messages is rejected, not timed as if it were whole.
constexpr int kMessages = 10'000;
// Must not exceed kMessages, since make_changes names m0 up to m1999 and those messages have to
// exist in the mailbox.
constexpr int kChanges = 2'000;
constexpr int kRounds = 3;

// Takes its argument by value, so the sort leaves the caller's samples in round order. The three
// values 1.2, 0.9, 1.1 give 1.1; an even count gives the mean of the middle two, and an empty list
// gives 0.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n == 0 ? 0 : (n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2);
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Wall-clock time, unlike seconds_since, because it dates messages and must agree with a
// calendar-based query such as newer_than.
std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A task run to its end on a context of its own (the store's set-up and the peer's statements).
template <typename T>
T testing_run(asio::awaitable<T> task) {
  // The context runs on the calling thread and run() returns once the task has no work left, so
  // the get() below finds the result ready. An exception thrown in the task comes out of that
  // get().
  asio::io_context ctx;
  auto done = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return done.get();
}

// A task on the runtime, waited for without a time limit.
template <typename T>
T run_on_runtime(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  // Blocks the calling thread until the task ends, so call it from a thread that the executor does
  // not need for the task itself.
  return asio::co_spawn(executor, std::move(task), asio::use_future).get();
}

// Sends the mailbox in 50 batches of 200. The first goes with append false and the rest with
// append true, so together they form one mailbox; main calls this again after each round to undo
// the relabels.
void fill_mailbox(testing::FakeZeph& fake) {
  nlohmann::json part = nlohmann::json::array();
  auto send = [&](bool append) {
    fake.set_gmail_mailbox({{"email", kEmail}, {"messages", part}, {"history_id", 5000}, {"append", append},
                            {"labels", {{{"id", "Label_1"}, {"name", "Projects"}}}}});
    part = nlohmann::json::array();
  };
  bool appended = false;
  for (int i = 0; i < kMessages; ++i) {
    nlohmann::json labels = nlohmann::json::array({"INBOX"});
    // Labels follow from the index, so every fill gives the same mix: m33 is divisible by 3 and by
    // 11 and carries INBOX, UNREAD and Label_1, while m34 carries INBOX alone.
    if (i % 3 == 0) labels.push_back("UNREAD");
    if (i % 11 == 0) labels.push_back("Label_1");
    // Dates spread over 80 days, plus one second per index to keep them distinct: m85 is 5 days
    // and 85 seconds old. The oldest, m9999, is 79 days and 9,999 seconds old, still inside the 90
    // days the peer asks for.
    part.push_back({{"id", "m" + std::to_string(i)},
                    {"labelIds", labels},
                    {"subject", "message number " + std::to_string(i)},
                    {"internalDate", now_ms() - (i % 80) * 86'400'000LL - i * 1000LL}});
    if (part.size() == 200) {
      send(appended);
      appended = true;
    }
  }
  // Sends a last short batch when kMessages is not a multiple of 200; with 10,000 there is nothing
  // left here.
  if (!part.empty()) send(appended);
}

// A store of its own with the account row the synchroniser's rows point at.
db::pool::PoolHandle account_store(const std::filesystem::path& dir, char key) {
  // Each round starts from an empty store, so rows and cursors of the round before cannot turn a
  // first sync into a history pass.
  std::filesystem::remove_all(dir);
  auto pool = fresh_store(dir, key);
  auto conn = testing_run(pool->acquire());
  (void)db::execute(conn->get(),
                    "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES ('gacc', "
                    "?, 'Bench', 'gmail', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
                    std::string(kEmail));
  return pool;
}

// ---- the peer: bare libcurl, bare statements ----

std::size_t keep_body(char* data, std::size_t size, std::size_t count, void* user) {
  // libcurl may deliver one body in several pieces, hence the append. Returning any count other
  // than the one received would make libcurl abort the transfer.
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Owns three easy handles, one multi handle and the shared header list for its whole life, so
// connections can be reused between requests. get() borrows the first handle that metadata() also
// uses, so the two must not overlap.
class BarePeer {
 public:
  BarePeer(std::string base, std::string token, std::string ca) : base_(std::move(base)), ca_(std::move(ca)) {
    // curl_slist_append copies the string, so the temporary header text may go away after this
    // line.
    headers_ = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
    multi_ = curl_multi_init();
    for (auto& slot : slots_) slot.easy = curl_easy_init();
  }
  // The easy handles go first because they still point at the header list, which libcurl does not
  // copy; the list is freed last.
  ~BarePeer() {
    for (auto& slot : slots_) curl_easy_cleanup(slot.easy);
    curl_multi_cleanup(multi_);
    curl_slist_free_all(headers_);
  }

  // One GET on the first handle, waited for.
  nlohmann::json get(const std::string& url) {
    // Runs outside the multi handle and blocks until the answer is in. A body that is not JSON
    // makes parse throw, unlike in metadata().
    Slot& slot = slots_[0];
    prepare(slot, url);
    curl_easy_perform(slot.easy);
    return nlohmann::json::parse(slot.body);
  }

  // The metadata of every id, three in flight; `on_meta` gets each answer as it completes.
  template <typename F>
  void metadata(const std::vector<std::string>& ids, F on_meta) {
    // next is the index of the first id not yet asked for, and running counts the handles inside
    // the multi handle. Between steps, idle slots plus running make three.
    std::size_t next = 0, running = 0;
    std::deque<Slot*> free;
    for (auto& slot : slots_) free.push_back(&slot);
    auto start = [&] {
      // Tops up to three requests. With five ids, the first call starts ids 0 to 2, and later
      // calls start 3 and 4 as slots come free; an empty id list starts nothing and the loop below
      // is skipped.
      while (!free.empty() && next < ids.size()) {
        Slot* slot = free.front();
        free.pop_front();
        prepare(*slot, metadata_url(ids[next++]));
        curl_multi_add_handle(multi_, slot->easy);
        ++running;
      }
    };
    start();
    // One turn moves the transfers on, collects the finished ones, refills the idle slots and then
    // waits for the network.
    while (running > 0) {
      int still = 0;
      curl_multi_perform(multi_, &still);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        // The message names only the easy handle, so the slot that holds its body is found by
        // comparing handles.
        Slot* slot = nullptr;
        for (auto& s : slots_)
          if (s.easy == msg->easy_handle) slot = &s;
        // A handle has to leave the multi handle before it can be set up and added again. The
        // removal also invalidates msg, so the handle is looked up first and msg is not read
        // afterwards.
        curl_multi_remove_handle(multi_, msg->easy_handle);
        --running;
        // Parsing with exceptions off turns a broken body into a discarded value, which
        // BareRows::put skips because it is not an object. The slot is put back only after this,
        // since its next use clears the body.
        on_meta(nlohmann::json::parse(slot->body, nullptr, false));
        free.push_back(slot);
      }
      // Refilled before the wait, so a freed slot does not sit idle during the poll.
      start();
      // Waits for socket activity, at most 100 ms. Skipping the wait when nothing runs keeps a
      // useless delay out of the peer's time.
      if (running > 0) curl_multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
  }

  std::string url(const std::string& path, const gmail::url::Query& query) const {
    return gmail::url::with_query(base_ + path, query);
  }

 private:
  // libcurl keeps a raw pointer to body between calls; the slots sit in a fixed array, so that
  // address does not move while a transfer runs.
  struct Slot {
    CURL* easy = nullptr;
    std::string body;
  };
  void prepare(Slot& slot, const std::string& url) {
    // keep_body only appends, so without this the new answer would follow the previous one in the
    // same string.
    slot.body.clear();
    // libcurl copies the URL string, so the caller may pass a temporary such as the result of
    // metadata_url.
    curl_easy_setopt(slot.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(slot.easy, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(slot.easy, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(slot.easy, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(slot.easy, CURLOPT_WRITEDATA, &slot.body);
    // Keeps libcurl from using signals for timeouts, which matters in a process whose runtime has
    // threads of its own.
    curl_easy_setopt(slot.easy, CURLOPT_NOSIGNAL, 1L);
  }
  std::string metadata_url(const std::string& id) const {
    // The query is a list of pairs and not a map because metadataHeaders is repeated, once for
    // each of the twelve headers.
    gmail::url::Query query{{"format", "metadata"}};
    for (const char* header : {"From", "To", "Cc", "Bcc", "Subject", "Date", "Message-ID", "In-Reply-To",
                               "References", "Reply-To", "Importance", "X-Priority"})
      query.emplace_back("metadataHeaders", header);
    return url("/messages/" + gmail::url::encode_segment(id), query);
  }

  std::string base_, ca_;
  curl_slist* headers_ = nullptr;
  CURLM* multi_ = nullptr;
  Slot slots_[3];
};

// The peer's rows: a message row and a bridge per label folder, by prepared statements in one transaction.
class BareRows {
 public:
  // Opens a write transaction on one connection and holds it for the object's life. Call put() for
  // each message and then commit() once; until then the rows are not durable.
  explicit BareRows(db::pool::PoolHandle pool) : pool_(std::move(pool)) {
    conn_.emplace(std::move(*testing_run(pool_->acquire())));
    (void)db::execute(conn_->get(), "BEGIN IMMEDIATE");
    // Maps a label to the peer's folder row. The last entry is not matched against a label of the
    // mailbox; put() adds its bridge for every message.
    folders_ = {{"INBOX", "p-inbox"}, {"Label_1", "p-label"}, {"____ALL_MAIL____", "p-all"}};
    // The history pass builds a second BareRows on the same store, where these folders already
    // exist, hence OR IGNORE.
    for (const auto& [path, id] : folders_)
      (void)db::execute(conn_->get(),
                        "INSERT OR IGNORE INTO folders (id, account_id, name, full_path, created_at, updated_at) "
                        "VALUES (?, 'gacc', ?, ?, '2025', '2025')",
                        id, path, path);
  }
  void put(const nlohmann::json& meta) {
    // Drops discarded parses and error answers, which carry no id.
    if (!meta.is_object() || !meta.contains("id")) return;
    const std::string id = meta["id"];
    std::string subject;
    for (const auto& h : meta["payload"]["headers"])
      if (h["name"] == "Subject") subject = h["value"];
    // Read state is stored inverted: a message with UNREAD gets is_read 0, one without it gets 1.
    bool unread = false;
    for (const auto& l : meta["labelIds"])
      if (l == "UNREAD") unread = true;
    // The first sync inserts; a history pass meets the same id again and changes only is_read,
    // leaving subject and date as they were.
    auto message = conn_->get().prepare(
        db::Cached{"INSERT INTO messages (id, account_id, thread_id, remote_id, subject, internal_date, is_read, "
                   "created_at, updated_at) VALUES (?, 'gacc', ?, ?, ?, ?, ?, '2025', '2025') ON CONFLICT(id) DO "
                   "UPDATE SET is_read = excluded.is_read"});
    message->bind_all("p" + id, meta["threadId"].get<std::string>(), id, subject,
                      meta["internalDate"].get<std::string>(), unread ? 0 : 1);
    (void)message->run();
    // Old bridges go before the current ones are written, so a label that was taken off leaves no
    // row behind.
    auto clear = conn_->get().prepare(db::Cached{"DELETE FROM message_bridge WHERE message_id = ?"});
    clear->bind_all("p" + id);
    (void)clear->run();
    auto bridge = conn_->get().prepare(db::Cached{
        "INSERT INTO message_bridge (message_id, folder_id, remote_id, is_read) VALUES (?, ?, ?, ?)"});
    // One prepared statement serves all the bridges of a message; it has to be reset before new
    // values can be bound.
    auto add = [&](const std::string& folder) {
      bridge->reset();
      bridge->bind_all("p" + id, folder, id, unread ? 0 : 1);
      (void)bridge->run();
    };
    add("p-all");
    // Labels without a folder, such as UNREAD, are passed over. A message with INBOX, UNREAD and
    // Label_1 ends with three bridges: p-all, p-inbox and p-label.
    for (const auto& l : meta["labelIds"]) {
      auto it = folders_.find(l.get<std::string>());
      if (it != folders_.end()) add(it->second);
    }
  }
  void commit() { (void)db::execute(conn_->get(), "COMMIT"); }

 private:
  // Declared before conn_, so on destruction the connection is released while the pool handle is
  // still held.
  db::pool::PoolHandle pool_;
  std::optional<db::pool::PooledConnection> conn_;
  std::map<std::string, std::string> folders_;
};

// The peer's first window: the listing, then every message's metadata, three in flight, into its rows.
std::string peer_first_sync(BarePeer& peer, db::pool::PoolHandle pool) {
  // Returns the history id to follow from. The profile is read before the listing, so a change
  // that lands during the listing falls after the returned id and shows up in the next history
  // pass.
  std::vector<std::string> ids;
  std::optional<std::string> token;
  const nlohmann::json profile = peer.get(peer.url("/profile", {}));
  do {
    gmail::url::Query query{{"maxResults", "500"}, {"includeSpamTrash", "true"}};
    if (token) query.emplace_back("pageToken", *token);
    query.emplace_back("q", "newer_than:90d");
    const nlohmann::json page = peer.get(peer.url("/messages", query));
    for (const auto& ref : page.value("messages", nlohmann::json::array())) ids.push_back(ref["id"]);
    // Cleared on every page, so a page without nextPageToken ends the loop instead of asking for
    // the old page again.
    token.reset();
    if (page.contains("nextPageToken")) token = page["nextPageToken"].get<std::string>();
  } while (token);
  BareRows rows(std::move(pool));
  // Rows are written as answers complete, not in list order, all inside the one transaction that
  // BareRows opened.
  peer.metadata(ids, [&](const nlohmann::json& meta) { rows.put(meta); });
  rows.commit();
  return profile["historyId"];
}

// The peer's history pass: the pages from its cursor, then the metadata of every id named, into its rows.
std::string peer_history(BarePeer& peer, db::pool::PoolHandle pool, const std::string& cursor) {
  // A message named by several records or kinds is fetched and written once.
  std::set<std::string> named;
  std::optional<std::string> token;
  // Starts at the old cursor, so answers without a historyId hand the same cursor back; otherwise
  // the last page's value wins.
  std::string latest = cursor;
  do {
    // Every page repeats the same startHistoryId; only pageToken moves on.
    gmail::url::Query query{{"startHistoryId", cursor},          {"historyTypes", "messageAdded"},
                            {"historyTypes", "messageDeleted"},  {"historyTypes", "labelAdded"},
                            {"historyTypes", "labelRemoved"},    {"maxResults", "500"}};
    if (token) query.emplace_back("pageToken", *token);
    const nlohmann::json page = peer.get(peer.url("/history", query));
    for (const auto& record : page.value("history", nlohmann::json::array()))
      for (const char* kind : {"messagesAdded", "labelsAdded", "labelsRemoved"})
        for (const auto& entry : record.value(kind, nlohmann::json::array())) named.insert(entry["message"]["id"]);
    if (page.contains("historyId")) latest = page["historyId"];
    token.reset();
    if (page.contains("nextPageToken")) token = page["nextPageToken"].get<std::string>();
  } while (token);
  BareRows rows(std::move(pool));
  peer.metadata(std::vector<std::string>(named.begin(), named.end()), [&](const nlohmann::json& meta) { rows.put(meta); });
  rows.commit();
  return latest;
}

// 2,000 relabels: the first messages lose or regain UNREAD.
void make_changes(testing::FakeZeph& fake, int round) {
  nlohmann::json relabel = nlohmann::json::object();
  for (int i = 0; i < kChanges; ++i) {
    nlohmann::json labels = nlohmann::json::array({"INBOX"});
    // The parity flips with the round: in round 0 the even indexes get UNREAD, in round 1 the odd
    // ones.
    if ((i + round) % 2 == 0) labels.push_back("UNREAD");
    relabel["m" + std::to_string(i)] = labels;
    // Every key is new, so the object's size counts messages: 2,000 changes go out as five
    // requests of 400.
    if (relabel.size() == 400) {
      fake.gmail_change({{"email", kEmail}, {"relabel", relabel}});
      relabel = nlohmann::json::object();
    }
  }
  if (!relabel.empty()) fake.gmail_change({{"email", kEmail}, {"relabel", relabel}});
}

}  // namespace
}  // namespace brimlet::bench

// `bench_gmail_sync probe`: our metadata reads alone, one and three in flight, for a look at the client.
asio::awaitable<double> probe_reads(std::string token, std::size_t in_flight) {
  // Declared before the stream that uses it, so the client is destroyed after it.
  brimlet::gmail::GmailClient client(token);
  std::vector<brimlet::sync::gmail_provider::MetadataStream::Pair> pairs;
  for (int i = 0; i < 600; ++i) pairs.emplace_back("m" + std::to_string(i), std::nullopt);
  const auto start = brimlet::bench::Clock::now();
  brimlet::sync::gmail_provider::MetadataStream stream(client, std::move(pairs), in_flight);
  // The items are dropped unread, so the time covers the reads without any storing; an empty item
  // marks the end of the stream.
  for (;;) {
    auto item = co_await stream.next();
    if (!item) break;
  }
  co_return brimlet::bench::seconds_since(start);
}

// The store's side alone: 1,000 metadata records saved in batches of a hundred into a fresh store.
double probe_saves(const std::filesystem::path& dir, const asio::any_io_executor& executor) {
  using namespace brimlet;
  auto pool = brimlet::bench::account_store(dir, 'c');
  sync::gmail_provider::GmailApiSyncProvider provider(pool, std::nullopt, gmail::auth_retry::TokenAccess{});
  const auto folders = brimlet::bench::testing_run(
      mail::storage::gmail::save_gmail_folders(pool, "gacc", {{"____ALL_MAIL____", "all", "all_mail"},
                                                               {"INBOX", "INBOX", "inbox"}}, true));
  // Carries the stored folder ids by label path, which save_metas takes along with the records.
  sync::gmail_provider::LabelMap labels;
  for (const auto& f : *folders) labels.emplace(f.full_path, f.id);
  const auto start = brimlet::bench::Clock::now();
  // Each batch is waited for before the next is built, so batches do not overlap. Ids run on
  // across them: batch 3, index 7 is s307.
  for (int batch = 0; batch < 10; ++batch) {
    std::vector<sync::gmail_provider::MetaToSave> metas;
    for (int i = 0; i < 100; ++i) {
      gmail::GmailMessageMeta meta;
      meta.id = "s" + std::to_string(batch * 100 + i);
      meta.thread_id = "t" + meta.id;
      meta.label_ids = {"INBOX", "UNREAD"};
      meta.internal_date = std::to_string(brimlet::bench::now_ms() - i * 1000);
      meta.payload = gmail::GmailPayload{.mime_type = "text/plain", .headers = {{"Subject", "subject " + meta.id},
                                                                                  {"From", "a@b.c"}}};
      // Braced initialisers are evaluated left to right, so the id is read before meta is moved
      // from.
      metas.push_back({meta.id, std::move(meta)});
    }
    (void)brimlet::bench::run_on_runtime(executor, sync::gmail_provider::save_metas(provider, "gacc", std::move(metas), labels));
  }
  return brimlet::bench::seconds_since(start);
}

int main(int argc, char** argv) {
  using namespace brimlet::bench;
  namespace rt = brimlet::rt;
  namespace sync = brimlet::sync;
  namespace gmail = brimlet::gmail;
  namespace auth = brimlet::auth;
  namespace support = brimlet::testing;
  support::FakeZeph fake;
  ::setenv("SSL_CERT_FILE", fake.ca_file().c_str(), 1);
  ::setenv("BRIMLET_GMAIL_API_URL", fake.gmail_base().c_str(), 1);
  // Global set-up is done on the main thread, before the runtime starts its workers.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Installed as the process runtime, as the program's entry does: the synchroniser's saves run beside its reads
  // on the runtime's threads only then (without one they stay on the reading task's strand).
  rt::install_process_runtime(std::make_unique<rt::Runtime>(2));
  rt::Runtime& runtime = rt::process_runtime();
  // Its workers stopped before the statics they use go away, as at the program's clean end.
  struct StopRuntime {
    // Runs on every return from main, the failing ones included, and before fake is destroyed,
    // because fake was declared earlier.
    ~StopRuntime() { rt::process_runtime().shutdown(); }
  } stop_runtime;
  const auto dir = std::filesystem::temp_directory_path() / ("bench_gmail_sync_" + std::to_string(::getpid()));
  fill_mailbox(fake);
  const std::string token = fake.gmail_token(kEmail);
  gmail::auth_retry::TokenAccess tokens;
  // Hands out one fixed token whatever account is asked for, so no token refresh enters the
  // timings; force_expire below just reports success.
  tokens.valid_token = [token](std::string) -> asio::awaitable<auth::oauth2::Result<std::string>> { co_return token; };
  tokens.force_expire = [](std::string, std::string) -> asio::awaitable<auth::oauth2::Result<void>> {
    co_return auth::oauth2::Result<void>{};
  };
  if (argc > 1 && std::string(argv[1]) == "probe") {
    for (std::size_t n : {1u, 3u, 6u})
      std::printf("600 reads, %zu in flight: %.2fs\n", n, run_on_runtime(runtime.executor(), probe_reads(token, n)));
    std::printf("1000 saves in batches of 100: %.2fs\n", probe_saves(dir / "probe", runtime.executor()));
    std::filesystem::remove_all(dir);
    return 0;
  }
  // Read after the mailbox is filled and the runtime is up, so the growth printed later leaves
  // their memory out of the baseline.
  const auto rss_before = support::resident_bytes();
  support::reset_peak_resident();

  std::vector<double> first_ours, first_peer, first_ratio, history_ours, history_peer, history_ratio;
  for (int round = 0; round < kRounds; ++round) {
    auto ours_pool = account_store(dir / "ours", 'a');
    auto peer_pool = account_store(dir / "peer", 'b');
    sync::gmail_provider::GmailApiSyncProvider first_provider(ours_pool, std::nullopt, tokens);
    auto start = Clock::now();
    auto synced = run_on_runtime(runtime.executor(), sync::gmail_provider::sync_account(first_provider, "gacc"));
    const double ours_s = seconds_since(start);
    // A pass that ended early would look fast, so any count other than kMessages stops the run
    // before a figure is printed.
    if (!synced || synced->messages_synced != kMessages) {
      std::fprintf(stderr, "our first pass failed: %s\n", synced ? synced->message.c_str() : synced.error().text().c_str());
      return 1;
    }
    // Built outside the timed part and kept for the history pass, which can then reuse its
    // connections.
    BarePeer peer(fake.gmail_base(), token, fake.ca_file());
    start = Clock::now();
    std::string peer_cursor = peer_first_sync(peer, peer_pool);
    const double peer_s = seconds_since(start);
    first_ours.push_back(kMessages / ours_s);
    first_peer.push_back(kMessages / peer_s);
    // Peer time over our time, so above 1 means ours is faster: 6 s against 4 s gives 1.5.
    first_ratio.push_back(peer_s / ours_s);

    // Made only after both first syncs, so the changes lie ahead of both cursors.
    make_changes(fake, round);
    // A new provider on the same store: whatever the second pass knows of the first comes from the
    // stored rows.
    sync::gmail_provider::GmailApiSyncProvider history_provider(ours_pool, std::nullopt, tokens);
    start = Clock::now();
    auto followed =
        run_on_runtime(runtime.executor(), sync::gmail_provider::sync_account(history_provider, "gacc"));
    const double ours_h = seconds_since(start);
    if (!followed || followed->messages_synced != kChanges) {
      std::fprintf(stderr, "our history pass failed: %s\n",
                   followed ? followed->message.c_str() : followed.error().text().c_str());
      return 1;
    }
    start = Clock::now();
    peer_cursor = peer_history(peer, peer_pool, peer_cursor);
    const double peer_h = seconds_since(start);
    history_ours.push_back(kChanges / ours_h);
    history_peer.push_back(kChanges / peer_h);
    history_ratio.push_back(peer_h / ours_h);
    std::printf("round %d: first ours=%.2fs peer=%.2fs, history ours=%.2fs peer=%.2fs\n", round, ours_s, peer_s,
                ours_h, peer_h);
    // The mailbox back to its first state for the next round's window.
    fill_mailbox(fake);
  }
  // The min keeps the difference from going below zero: if the peak is under the baseline, it
  // subtracts the peak from itself. The peer runs in this process too, so its memory counts
  // towards the peak.
  const double rss_growth_mb =
      static_cast<double>(support::peak_resident_bytes() - std::min(support::peak_resident_bytes(), rss_before)) /
      (1024.0 * 1024.0);
  std::printf("peak RSS growth %.1f MB (bound 128 MB)\n", rss_growth_mb);
  std::filesystem::remove_all(dir);
  // The ratio is the median of the per-round ratios, so it need not equal the quotient of the two
  // medians beside it.
  std::printf("RESULT gmail_first_sync_msgs_per_s ours=%.0f peer=%.0f ratio=%.3f unit=msg/s\n", median(first_ours),
              median(first_peer), median(first_ratio));
  std::printf("RESULT gmail_history_changes_per_s ours=%.0f peer=%.0f ratio=%.3f unit=changes/s\n",
              median(history_ours), median(history_peer), median(history_ratio));
  curl_global_cleanup();
  return 0;
}
