/*
 * Fills a database with two accounts, their folders and a stream of generated conversations, drawn
 * from a seeded generator. Each conversation belongs wholly to the IMAP or the Gmail account; its
 * messages share one set of generated headers and are then queued in the form that account's
 * storage code takes. A full queue is saved as a batch, after which the write-ahead log is emptied
 * and the batch's cost reported. Both queues must be flushed once more at the end, or the last
 * partial batches would be lost. Any storage error ends the seeding with an exception.
 */
#include "support/seeded_mailbox.h"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>

#include <sqlite3.h>

#include "db/sqlite.h"
#include "mail/storage/bridges.h"
#include "mail/storage/gmail.h"
#include "mail/storage/save.h"
#include "support/run_sync.h"

namespace brimlet::testing {
namespace {

using mail::storage::SyncedMessageHeader;

// The whole state is one 64-bit number, and unsigned arithmetic wraps, so a seed fixes the
// sequence of numbers. Each draw advances it: adding or removing one anywhere changes all data
// generated afterwards.
struct Rng {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // n must not be 0, as it is the divisor; the result lies in 0 to n - 1.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // chance(30) is true for draws 0 to 29 out of 100; 0 is never true and 100 always.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }
};

// The SQL goes into the exception text, so a failed seed shows which statement broke.
void exec_or_throw(db::Connection& conn, const std::string& sql) {
  if (auto done = conn.exec(sql); !done) throw std::runtime_error(sql + ": " + done.error().text());
}

constexpr std::array<const char*, 12> kKoreanWords{"회의", "일정", "보고서", "견적", "계약", "공지",
                                                   "출장", "휴가", "예산", "검토", "요청", "안내"};
constexpr std::array<const char*, 12> kEnglishWords{"meeting", "invoice", "report", "schedule", "budget", "review",
                                                    "launch",  "travel",  "update", "contract", "offer",  "notice"};
constexpr std::array<const char*, 8> kPeople{"Alice Kim", "bob", "Carol Lee", "", "Dan Park", "Eve", "김민수", "이영희"};
constexpr std::array<const char*, 8> kMails{"alice@corp.test", "bob@corp.test",  "carol@lee.test", "noname@x.test",
                                            "dan@park.test",   "eve@mail.test",  "minsu@kr.test",  "yh@kr.test"};

// Nothing is escaped, so name and email must not contain quotes or backslashes; the fixed lists
// above keep to that.
std::string address_json(const std::string& name, const std::string& email) {
  return fmt::format(R"([{{"name":"{}","email":"{}"}}])", name, email);
}

// The number repeats every 97 threads: threads 3 and 100 both carry 3. Together with the short
// word lists this lets different conversations end up with equal subjects.
std::string subject_for(Rng& rng, std::size_t thread) {
  if (rng.chance(45))
    return fmt::format("{} {} {}건", kKoreanWords[rng.below(kKoreanWords.size())],
                       kKoreanWords[rng.below(kKoreanWords.size())], thread % 97);
  return fmt::format("{} {} #{}", kEnglishWords[rng.below(kEnglishWords.size())],
                     kEnglishWords[rng.below(kEnglishWords.size())], thread % 97);
}

// Dates collide on purpose (minute granularity over a short span) and a few are missing.
std::optional<std::string> date_for(Rng& rng) {
  if (rng.chance(3)) return std::nullopt;
  // A minute within 20 days, split into day, hour and minute: 1505 gives day 1 + 1 = 2, hour 25 %
  // 24 = 1 and minute 5, so 2025-03-02T01:05. Each message draws its own, so a reply may be dated
  // before the message it answers.
  auto minute = rng.below(60 * 24 * 20);
  return fmt::format("2025-03-{:02}T{:02}:{:02}:00+00:00", 1 + minute / (60 * 24), (minute / 60) % 24, minute % 60);
}

// The values both accounts' messages have in common, before they are copied into the Gmail or IMAP
// input. An unset optional means the header is missing, which is different from an empty string.
struct Common {
  std::optional<std::string> message_id, in_reply_to, references_, subject, from_addr, from_name, to_addr, cc_addr,
      bcc_addr, date, priority;
  std::int64_t size = 0;
  bool has_attachments = false;
};

// Builds one message and appends its id to thread_ids, which the caller keeps for the whole
// conversation. Positions must therefore be generated in order, starting from 0 with an empty
// list.
Common common_for(Rng& rng, std::size_t index, std::size_t thread, std::size_t position, const std::string& subject,
                  const std::string& own, std::vector<std::string>& thread_ids) {
  Common c;
  c.message_id = fmt::format("<m{}.{}@seed.test>", index, thread);
  // A reply names the message just before it and lists all earlier ones: the third message replies
  // to the second and refers to the first and second. This must run before the message's own id is
  // appended, or it would answer itself.
  if (position > 0) {
    c.in_reply_to = thread_ids.back();
    std::string refs;
    for (const auto& id : thread_ids) refs += (refs.empty() ? "" : " ") + id;
    c.references_ = refs;
  }
  thread_ids.push_back(*c.message_id);
  c.subject = position == 0 ? subject : "Re: " + subject;
  // A few messages lose their subject altogether, replies included, so a conversation can have
  // gaps in its subjects.
  if (rng.chance(4)) c.subject.reset();
  auto who = rng.below(kPeople.size());
  // The sender is stored in three shapes: plain text, a JSON array with an empty name, and, in
  // half the cases, an array with the listed name. Code that reads addresses thus meets both JSON
  // and plain text.
  switch (rng.below(4)) {
    case 0: c.from_addr = kMails[who]; break;                     // plain address text
    case 1: c.from_addr = address_json("", kMails[who]); break;   // array without a name
    default: c.from_addr = address_json(kPeople[who], kMails[who]); break;
  }
  // Drawn apart from the address, so the name column can be missing while the JSON has a name, and
  // the other way round.
  if (!rng.chance(30)) c.from_name = kPeople[who];
  // The own address in varying case, in To, Cc or Bcc, or not at all.
  std::string me = rng.chance(20) ? fmt::format("ME{}", own.substr(2)) : own;
  auto other = address_json(kPeople[(who + 1) % kPeople.size()], kMails[(who + 1) % kMails.size()]);
  // Joins two arrays into one by dropping the "[" of the second: substr(1) leaves {"name":...}] to
  // follow the own entry and its comma.
  auto with_me = fmt::format(R"([{{"name":"Me","email":"{}"}},{})", me, other.substr(1));
  switch (rng.below(5)) {
    case 0: c.to_addr = with_me; break;
    case 1: c.to_addr = other; c.cc_addr = with_me; break;
    case 2: c.to_addr = other; c.bcc_addr = address_json("", me); break;
    default: c.to_addr = other; break;
  }
  c.date = date_for(rng);
  // Of 100 draws, 0 to 7 give high and 8 to 11 low; the other 88 leave the priority unset.
  auto p = rng.below(100);
  if (p < 8) c.priority = "high";
  else if (p < 12) c.priority = "low";
  c.size = static_cast<std::int64_t>(300 + rng.below(10'000));
  if (rng.chance(5)) c.size = 2048;  // equal sizes across pages
  c.has_attachments = rng.chance(15);
  return c;
}

// Gives a JSON array as text. Four backslashes in the source are two in the string, which JSON
// reads as one, so ["\\Seen"] decodes to \Seen. With no flag drawn the result is [].
std::string flags_for(Rng& rng) {
  std::vector<std::string> flags;
  if (rng.chance(60)) flags.emplace_back("\\\\Seen");
  if (rng.chance(10)) flags.emplace_back("\\\\Flagged");
  if (rng.chance(15)) flags.emplace_back("\\\\Answered");
  if (rng.chance(2)) flags.emplace_back("\\\\Deleted");
  std::string out = "[";
  for (std::size_t i = 0; i < flags.size(); ++i) out += fmt::format("{}\"{}\"", i ? "," : "", flags[i]);
  return out + "]";
}

// Accounts go in first because the folder rows refer to them by id.
void add_folders(db::Connection& conn, SeededMailbox& box) {
  exec_or_throw(conn, fmt::format(
                          "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
                          "('{}', 'me@imap.test', 'Me', 'imap', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00'),"
                          "('{}', 'me@gmail.test', 'Me', 'gmail', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
                          box.imap_account, box.gmail_account));
  struct Spec {
    const std::string* account;
    const char* id;
    const char* path;
    const char* type;
  };
  // The spelling of types varies, as in "Trash" against "trash" and "INBOX" against "inbox", so
  // comparisons that forget to ignore case show up. An empty type stands for a folder without one.
  const Spec specs[] = {
      {&box.imap_account, "i-inbox", "INBOX", "inbox"},     {&box.imap_account, "i-sent", "Sent", "sent"},
      {&box.imap_account, "i-drafts", "Drafts", "drafts"},  {&box.imap_account, "i-trash", "Trash", "Trash"},
      {&box.imap_account, "i-junk", "Junk", "junk"},        {&box.imap_account, "i-archive", "Archive", "archive"},
      {&box.imap_account, "i-work", "Work", ""},            {&box.imap_account, "i-lists", "Lists", ""},
      {&box.gmail_account, "g-inbox", "INBOX", "INBOX"},    {&box.gmail_account, "g-all", "[Gmail]/All Mail", "all_mail"},
      {&box.gmail_account, "g-important", "[Gmail]/Important", "important"},
      {&box.gmail_account, "g-sent", "[Gmail]/Sent", "sent"}, {&box.gmail_account, "g-drafts", "[Gmail]/Drafts", "drafts"},
      {&box.gmail_account, "g-trash", "[Gmail]/Trash", "trash"}, {&box.gmail_account, "g-spam", "[Gmail]/Spam", "junk"},
      {&box.gmail_account, "g-social", "CATEGORY_SOCIAL", "category_social"},
      {&box.gmail_account, "g-promo", "CATEGORY_PROMOTIONS", "category_promotions"},
      {&box.gmail_account, "g-label", "Projects", ""},
  };
  for (const auto& s : specs) {
    // An empty type is written as NULL, while the entry kept in box.folders retains the empty
    // string.
    exec_or_throw(conn, fmt::format("INSERT INTO folders (id, account_id, name, full_path, folder_type, is_local, "
                                    "created_at, updated_at) VALUES ('{}', '{}', '{}', '{}', {}, 0, "
                                    "'2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00')",
                                    s.id, *s.account, s.path, s.path,
                                    *s.type ? fmt::format("'{}'", s.type) : std::string("NULL")));
    box.folders.push_back(SeededFolder{s.id, *s.account, s.type});
  }
}

// Junk and drafts get one draw in 20 each. The remaining 18 spread over eight slots, three of them
// the inbox, which therefore receives about 34 percent of messages and each other folder about 11.
const char* imap_folder_for(Rng& rng) {
  static constexpr std::array<const char*, 8> kFolders{"i-inbox", "i-inbox", "i-inbox", "i-sent",
                                                       "i-archive", "i-work", "i-lists", "i-trash"};
  auto pick = rng.below(20);
  if (pick == 0) return "i-junk";
  if (pick == 1) return "i-drafts";
  return kFolders[rng.below(kFolders.size())];
}

// Of 20 draws, 11 go to the inbox, 3 to sent and one each to trash, spam and drafts. The last 3
// get no such label, so a message may end up with no labels at all.
std::vector<std::string> gmail_labels_for(Rng& rng) {
  std::vector<std::string> labels;
  auto where = rng.below(20);
  if (where < 11) {
    labels.emplace_back("INBOX");
    static constexpr std::array<const char*, 4> kCategories{"CATEGORY_PERSONAL", "CATEGORY_SOCIAL",
                                                            "CATEGORY_PROMOTIONS", "CATEGORY_UPDATES"};
    if (rng.chance(60)) labels.emplace_back(kCategories[rng.below(kCategories.size())]);
  } else if (where < 14) {
    labels.emplace_back("SENT");
  } else if (where == 14) {
    labels.emplace_back("TRASH");
  } else if (where == 15) {
    labels.emplace_back("SPAM");
  } else if (where == 16) {
    labels.emplace_back("DRAFT");
  }
  if (rng.chance(15)) labels.emplace_back("IMPORTANT");
  if (rng.chance(10)) labels.emplace_back("Label_1");
  // Gmail marks the unread state, not the read one, so the test is inverted: 60 percent are read,
  // as with the Seen flag on the IMAP side.
  if (!rng.chance(60)) labels.emplace_back("UNREAD");
  if (rng.chance(10)) labels.emplace_back("STARRED");
  return labels;
}

}  // namespace

std::vector<std::string> SeededMailbox::folder_ids() const {
  std::vector<std::string> out;
  for (const auto& f : folders) out.push_back(f.id);
  return out;
}

// Compares the type exactly as it was seeded, case included: the IMAP trash is found by "Trash",
// not "trash". An empty type returns the first untyped folder, and no match gives an empty string.
std::string SeededMailbox::folder_of(const std::string& account, const std::string& type) const {
  for (const auto& f : folders)
    if (f.account_id == account && f.type == type) return f.id;
  return {};
}

SeededMailbox seed_mailbox(db::pool::PoolHandle pool, const SeedOptions& options) {
  SeededMailbox box;
  Rng rng{options.seed};
  {
    // The inner block gives the connection up before the batches begin to acquire their own.
    auto conn = run_sync(pool->acquire());
    if (!conn) throw std::runtime_error(conn.error().text());
    add_folders(conn->get(), box);
  }
  // Links Gmail labels to the folders inserted by add_folders, so the ids must match there. The
  // labels CATEGORY_PERSONAL and CATEGORY_UPDATES, UNREAD and STARRED are generated too but have
  // no folder here.
  const mail::storage::gmail::LabelFolders label_folders{
      {std::string(mail::storage::gmail::kAllMailLabel), "g-all"},
      {"INBOX", "g-inbox"},
      {"IMPORTANT", "g-important"},
      {"SENT", "g-sent"},
      {"DRAFT", "g-drafts"},
      {"TRASH", "g-trash"},
      {"SPAM", "g-spam"},
      {"CATEGORY_SOCIAL", "g-social"},
      {"CATEGORY_PROMOTIONS", "g-promo"},
      {"Label_1", "g-label"}};

  std::vector<SyncedMessageHeader> pending;
  std::vector<std::pair<std::size_t, const char*>> copies;  // index in pending -> extra folder
  std::map<std::string, std::int64_t> next_uid;
  // Write transactions back to back never leave the pool's background checkpoint a moment in which the whole log
  // is copied, so the log would never start over and grows by every page each batch writes: after each batch the
  // log is copied back and emptied while nothing else writes.
  // The connection handed out first is the one released last, the batch's writer: its page counters, read and
  // reset here, are the batch's own.
  SeedBatch batch;
  auto batch_started = std::chrono::steady_clock::now();
  auto empty_log = [&](std::size_t saved) {
    auto conn = run_sync(pool->acquire());
    if (!conn) throw std::runtime_error(conn.error().text());
    // The saved count runs on over all batches, while the seconds and page counts below belong to
    // the latest batch only.
    batch.saved += saved;
    // Taken before the checkpoint, and the clock restarts after the callback, so neither is
    // counted. Generating the messages since the previous batch is included.
    batch.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - batch_started).count();
    auto counter = [&](int op) {
      int value = 0, highest = 0;
      sqlite3_db_status(conn->get().raw(), op, &value, &highest, /*reset=*/1);
      return static_cast<std::int64_t>(value);
    };
    batch.pages_written = counter(SQLITE_DBSTATUS_CACHE_WRITE);
    // Hits and misses together are all page requests, including those answered from memory, not
    // just reads from disk.
    batch.pages_read = counter(SQLITE_DBSTATUS_CACHE_HIT) + counter(SQLITE_DBSTATUS_CACHE_MISS);
    exec_or_throw(conn->get(), "PRAGMA wal_checkpoint(TRUNCATE)");
    if (options.on_batch) options.on_batch(batch);
    batch_started = std::chrono::steady_clock::now();
  };
  std::vector<mail::storage::gmail::GmailMessageInput> pending_gmail;
  auto flush_gmail = [&] {
    if (pending_gmail.empty()) return;
    // Must be taken before the move, which leaves the vector's content unspecified; the later
    // clear() makes it usable again.
    const auto count = pending_gmail.size();
    auto saved = run_sync(mail::storage::gmail::save_gmail_messages(pool, std::move(pending_gmail), label_folders,
                                                                     false, false));
    // Two levels of failure: the call as a whole, and then each message by itself.
    if (!saved) throw std::runtime_error(saved.error());
    for (const auto& one : *saved)
      if (!one) throw std::runtime_error(one.error());
    pending_gmail.clear();
    empty_log(count);
  };
  // Saves the queued headers and their extra folder copies in one transaction, so both are
  // committed together. saved is read by the same index as pending.
  auto flush = [&] {
    if (pending.empty()) return;
    auto tx = run_sync(db::pool::begin_immediate(pool));
    if (!tx) throw std::runtime_error(tx.error().text());
    auto saved = mail::storage::save_messages_in_conn(tx->conn(), pending, /*prefetch_eligible=*/true);
    for (const auto& [index, folder] : copies) {
      // A copy needs the id of the stored message, so its result must be checked before it is
      // used, ahead of the general check below.
      if (!saved[index]) throw std::runtime_error(saved[index].error());
      auto copied = mail::storage::upsert_bridge_from_in_tx(tx->conn(), saved[index]->message_id,
                                                            pending[index].folder_id, folder, /*keep_source=*/true);
      if (!copied) throw std::runtime_error(copied.error());
    }
    for (const auto& result : saved)
      if (!result) throw std::runtime_error(result.error());
    if (auto committed = tx->commit(); !committed) throw std::runtime_error(committed.error().text());
    const auto count = pending.size();
    pending.clear();
    // The copies hold positions in pending, so the two lists must always be emptied together.
    copies.clear();
    empty_log(count);
  };

  std::size_t index = 0;
  std::size_t thread = 0;
  while (index < options.messages) {
    const bool gmail = rng.chance(40);
    const auto& account = gmail ? box.gmail_account : box.imap_account;
    const std::string own = gmail ? "me@gmail.test" : "me@imap.test";
    // 1..5 messages, 2.7 on average.
    static constexpr std::array<std::size_t, 10> kSizes{1, 1, 2, 2, 3, 3, 3, 4, 4, 4};
    // A tenth of the conversations get one message more, up to five. The cut to what remains makes
    // the total exactly options.messages.
    auto size = std::min(kSizes[rng.below(kSizes.size())] + (rng.chance(10) ? 1 : 0), options.messages - index);
    auto subject = subject_for(rng, thread);
    // Lives outside the batches: a flush may fall in the middle of a conversation, and later
    // replies still need the ids of the messages already saved.
    std::vector<std::string> thread_ids;
    for (std::size_t position = 0; position < size; ++position, ++index) {
      auto c = common_for(rng, index, thread, position, subject, own, thread_ids);
      if (gmail) {
        mail::storage::gmail::GmailMessageInput in;
        in.account_id = account;
        in.remote_id = fmt::format("g{:08x}", index);
        // Gmail messages are given their conversation id directly. The IMAP headers below set none
        // and are tied together only by their reply headers and subject.
        in.thread_id = fmt::format("gt{}", thread);
        in.label_ids = gmail_labels_for(rng);
        in.message_id = c.message_id;
        in.in_reply_to = c.in_reply_to;
        in.references_ = c.references_;
        in.subject = c.subject;
        in.from_addr = c.from_addr;
        in.from_name = c.from_name;
        in.to_addr = c.to_addr;
        in.cc_addr = c.cc_addr;
        in.bcc_addr = c.bcc_addr;
        in.date = c.date;
        in.internal_date = c.date;
        in.preview = fmt::format("preview {}", index);
        in.size = c.size;
        in.priority = c.priority;
        in.has_attachments = c.has_attachments;
        pending_gmail.push_back(std::move(in));
        if (pending_gmail.size() >= options.batch) flush_gmail();
        continue;
      }
      SyncedMessageHeader h;
      h.account_id = account;
      h.folder_id = imap_folder_for(rng);
      // Each folder counts by itself from 1, since the map starts a new folder at 0, so a uid
      // never repeats within a folder.
      h.uid = ++next_uid[h.folder_id];
      h.flags = flags_for(rng);
      h.message_id = c.message_id;
      h.in_reply_to = c.in_reply_to;
      h.references_ = c.references_;
      h.subject = c.subject;
      h.from_addr = c.from_addr;
      h.from_name = c.from_name;
      h.to_addr = c.to_addr;
      h.cc_addr = c.cc_addr;
      h.bcc_addr = c.bcc_addr;
      h.date = c.date;
      h.preview = fmt::format("preview {}", index);
      h.size = c.size;
      h.priority = c.priority;
      h.has_attachments = c.has_attachments;
      if (rng.chance(12)) {
        static constexpr std::array<const char*, 4> kCopyTo{"i-archive", "i-work", "i-trash", "i-lists"};
        const char* target = kCopyTo[rng.below(kCopyTo.size())];
        // pending.size() is the position this header takes a few lines below, so the copy must be
        // recorded before the push. A target equal to the message's own folder is skipped.
        if (target != h.folder_id) copies.emplace_back(pending.size(), target);
      }
      pending.push_back(std::move(h));
      if (pending.size() >= options.batch) flush();
    }
    ++thread;
  }
  flush();
  flush_gmail();
  box.messages = index;
  return box;
}

}  // namespace brimlet::testing
