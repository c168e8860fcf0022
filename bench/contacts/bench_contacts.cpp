// bench_contacts: each figure the median of three rounds.
// - vcard_parse_cards_per_s: split and read 100,000 cards (about 40 MB) against vobject.readComponents;
// - vcard_write_cards_per_s: write the same contacts as vCard 3.0 against vobject's serialize;
// - import_cards_per_s: 10,000 cards imported into a store of 100,000 (the import's own preparation and insert
//   loop) against bare prepared INSERTs of the same rows, a transaction per contact;
// - contact_write_100k: one contact rewritten in a store of 100,000 against the same writes with the search row
//   deleted by its UNINDEXED column (five rounds of each in turn);
// - find_by_email_100k: the lookup by address against the same query without the index on the lowered address;
// - photo_shrink_per_s: a 2000x1500 JPEG to 500x375 at quality 85 against PIL's resize(BILINEAR) and save.
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "contacts/provider.h"
#include "contacts/storage.h"
#include "contacts/vcard/vcard.h"
#include "contacts/vcf_import/import_db.h"
#include "contacts/vcf_import/photo_shrink.h"
#include "contacts/vcf_import/prepare.h"
#include "db/sqlite.h"
#include "support/own_store.h"

namespace {

using namespace brimlet;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Drives one coroutine to its end on the calling thread. Each call has an io_context of its own,
// and ctx.run() returns once that context has no work left, so the future is ready when get()
// reads it. An exception thrown inside the coroutine comes out of get(). The set-up of the context
// is part of any timing around the call.
template <typename T>
T run(asio::awaitable<T> task) {
  asio::io_context ctx;
  auto future = asio::co_spawn(ctx, std::move(task), asio::use_future);
  ctx.run();
  return future.get();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }
// Takes its vector by value because it sorts it. The element at size / 2 is the middle one of an
// odd count: index 1 of three rounds, index 2 of five. The vector must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Both figures are rates, so a ratio above 1 means that ours is the faster side. Callers turn
// seconds into a rate before they call this.
void result(const char* what, double ours, double peer, const char* unit) {
  std::printf("RESULT %s ours=%.1f peer=%.1f ratio=%.3f unit=%s\n", what, ours, peer, ours / peer, unit);
}

// The fields depend on nothing but i, so two stores seeded with the same count hold equal contacts
// and both sides of a comparison write equal rows. The work address, person<i>@example.org, is the
// one the lookup section searches for, so a change to its form must be made there too. The note
// holds a semicolon and a comma, which vCard text has to escape, so reading and writing both meet
// that case.
std::vector<contacts::fields::ContactFieldInput> fields_of(std::size_t i) {
  namespace f = contacts::fields;
  const std::string n = std::to_string(i);
  return {f::Name{"Given" + n, "Family" + n, {}, {}, {}, {}, {}, {}, {}},
          f::Phone{"mobile", {}, "+1 555 01" + n},
          f::Phone{"work", {}, "+1 555 02" + n},
          f::Email{"work", {}, "person" + n + "@example.org"},
          f::Email{"home", {}, "p" + n + "@home.example"},
          f::Address{"home", {}, {}, n + " Main Street", "Springfield", "IL", "62701", "USA", {}},
          f::Organization{"Company " + n, "Sales", "Manager", {}, {}},
          f::Website{"blog", {}, "https://blog.example/" + n},
          f::EventDate{"birthday", {}, "1980-01-01"},
          f::Note{"Met at the conference, table " + n + "; follow up, please."}};
}

// Hands back the first line the peer script prints, as text, because one mode prints a second
// number after the seconds. Callers read the leading number with std::stod. A pipe that can't be
// opened, or a script that prints nothing, gives "0".
std::string python_seconds(const std::string& args) {
  const std::string script = std::string(BRIMLET_BENCH_DIR) + "/vobject_peer.py";
  FILE* pipe = ::popen(("/usr/bin/python3 " + script + " " + args).c_str(), "r");
  if (pipe == nullptr) return "0";
  char line[256] = {0};
  // One fgets call reads a single line of at most 255 characters. The pclose after it waits for
  // the script to end, so the peer is no longer running when the next section starts its clock.
  std::string out = std::fgets(line, sizeof line, pipe) != nullptr ? line : "0";
  ::pclose(pipe);
  return out;
}

// A store of `count` contacts written with the program's own statements, in one transaction.
void seed(db::pool::PoolHandle pool, std::size_t count) {
  auto conn = run(pool->acquire());
  (void)conn->get().exec(
      "INSERT INTO accounts (id, email, display_name, provider, created_at, updated_at) VALUES "
      "('acc', 'a@example.org', 'A', 'imap', 't', 't');"
      "INSERT INTO address_books (id, account_id, name, url, created_at, updated_at) VALUES "
      "('book', 'acc', 'Contacts', '/dav/book/', 't', 't'); BEGIN");
  // The BEGIN at the end of the text above is still open here, so every row of the loop goes into
  // that one transaction, which the COMMIT after the loop ends. ANALYZE then gives the query
  // planner statistics on the filled tables.
  for (std::size_t i = 0; i < count; ++i) {
    // The write rounds address contacts by this same "seed-<i>" form.
    const std::string id = "seed-" + std::to_string(i);
    const auto f = fields_of(i);
    (void)db::execute(conn->get(),
                      db::Cached{"INSERT INTO raw_contacts (id, address_book_id, account_id, uid, display_name, sort_key, "
                                 "has_phone, has_email, dirty, created_at, updated_at) VALUES (?, 'book', 'acc', ?, ?, ?, "
                                 "1, 1, 0, 't', 't')"},
                      id, id, "Person " + std::to_string(i), "Person " + std::to_string(i));
    (void)contacts::provider::insert_data_rows(conn->get(), id, f);
    (void)contacts::provider::upsert_fts(conn->get(), id, std::string("Person " + std::to_string(i)), f);
  }
  (void)conn->get().exec("COMMIT; ANALYZE");
}

}  // namespace

// BRIMLET_BENCH_ONLY=<word> runs the sections whose figure names hold the word (parse, write, import, 100k, shrink).
bool wanted(const char* section) {
  // The word is looked for inside the section's name, not compared with the whole of it: "vcard"
  // picks both the parse and the write section, and "write" picks vcard_write as well as
  // contact_write_100k. With the variable unset everything runs, and so it does with an empty
  // word, which is found at position 0.
  const char* only = std::getenv("BRIMLET_BENCH_ONLY");
  return only == nullptr || std::string(section).find(only) != std::string::npos;
}

int main() {
  // Line buffering sends each RESULT line out as soon as its section ends, even when stdout is a
  // pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // The process id in the folder's name keeps two runs at the same time out of each other's
  // stores.
  const fs::path root = fs::temp_directory_path() / ("bench-contacts-" + std::to_string(::getpid()));
  fs::create_directories(root);
  constexpr std::size_t kCards = 100'000;

  // The card file: our writer's cards, so both sides read the same real-world 3.0 text.
  std::string file;
  // Built once, outside every timing, and shared by the card writer, the import text and the
  // peer's inserts. This set-up runs whichever section is chosen.
  std::vector<std::vector<contacts::fields::ContactFieldInput>> all_fields(kCards);
  for (std::size_t i = 0; i < kCards; ++i) {
    all_fields[i] = fields_of(i);
    file += contacts::vcard::to_vcard("uid-" + std::to_string(i), "Person " + std::to_string(i), all_fields[i],
                                      std::string("Work,Friends"), std::nullopt);
  }
  const fs::path vcf = root / "cards.vcf";
  // The stream is a temporary, so it's flushed and closed at the end of this statement, before the
  // peer script opens the file.
  std::ofstream(vcf, std::ios::binary) << file;
  std::printf("cards: %zu, %.1f MB\n", kCards, file.size() / 1e6);

  if (wanted("vcard_parse_cards_per_s")) {
    std::vector<double> ours;
    for (int r = 0; r < 3; ++r) {
      const auto start = Clock::now();
      std::size_t parsed = 0;
      // The splitting is inside the timed part, as one pass over the whole text for each round.
      for (const auto& card : contacts::vcard::split_vcards(file)) {
        // has_value() adds 1 for a card that was read and 0 for one that failed. The count also
        // keeps the parsed result in use, and a shortfall is printed below.
        parsed += contacts::vcard::parse_vcard_with_fallback_uid(card, std::nullopt).has_value();
      }
      ours.push_back(seconds_since(start));
      if (parsed != kCards) std::printf("parsed %zu of %zu\n", parsed, kCards);
    }
    const double peer_s = std::stod(python_seconds("parse " + vcf.string()));
    result("vcard_parse_cards_per_s", kCards / median(ours), kCards / peer_s, "cards/s");
  }
  if (wanted("vcard_write_cards_per_s")) {
    std::vector<double> ours;
    std::size_t bytes = 0;
    for (int r = 0; r < 3; ++r) {
      const auto start = Clock::now();
      for (std::size_t i = 0; i < kCards; ++i) {
        bytes += contacts::vcard::to_vcard("uid", "Person", all_fields[i], std::string("Work"), std::nullopt).size();
      }
      ours.push_back(seconds_since(start));
    }
    // vobject serialises 10,000 of the cards (its reading is not timed).
    const fs::path part = root / "part.vcf";
    // Cuts on a card boundary: the first end line at or after a tenth of the file, plus the 11
    // characters of that line. A match at 4,000,100 gives a cut of 4,000,111, so the last card in
    // the part is whole.
    const std::size_t cut = file.find("END:VCARD\r\n", file.size() / 10) + std::string_view("END:VCARD\r\n").size();
    std::ofstream(part, std::ios::binary) << file.substr(0, cut);
    const std::string peer = python_seconds("write " + part.string());
    const double peer_s = std::stod(peer);
    // The write mode prints the seconds and then the number of cards. The count isn't assumed to
    // be 10,000, because the early cards have shorter numbers in them and a tenth of the bytes
    // holds a few more. A line "1.25 10040" gives 10040 / 1.25 = 8032 cards/s.
    const double peer_cards = std::stod(peer.substr(peer.find(' ') + 1));
    result("vcard_write_cards_per_s", kCards / median(ours), peer_cards / peer_s, "cards/s");
    (void)bytes;
  }
  if (wanted("import_cards_per_s")) {
    constexpr std::size_t kImport = 10'000;
    std::string text;
    for (std::size_t i = 0; i < kImport; ++i) {
      // The uids start with "imp-", so none of them equals a seeded "seed-" uid. The text is built
      // before the clock starts.
      text += contacts::vcard::to_vcard("imp-" + std::to_string(i), "Import " + std::to_string(i), all_fields[i],
                                        std::nullopt, std::nullopt);
    }
    // Each side has its own store with the same 100,000 contacts in it, so both insert into tables
    // and indexes of the same size.
    auto ours_store = bench::fresh_store(root / "import-ours", 'a');
    seed(ours_store, kCards);
    auto peer_store = bench::fresh_store(root / "import-peer", 'b');
    seed(peer_store, kCards);
    // One clock covers preparation and import together, and each side is timed over a single pass
    // of the 10,000 cards.
    const auto start = Clock::now();
    auto prepared = run(contacts::vcf_import::prepare_vcards(text));
    auto imported = run(contacts::vcf_import::import_vcards_into_db(ours_store, "acc", "book", "https://dav.example",
                                                                   "/dav/book/", std::move(prepared)));
    const double ours_s = seconds_since(start);
    // The same rows, each contact its own transaction of bare prepared INSERTs.
    auto conn = run(peer_store->acquire());
    const auto peer_start = Clock::now();
    // Every peer row stores the text of the first imported contact as its vcard_data, so the peer
    // also writes a card's worth of text per contact without having to produce it.
    for (std::size_t i = 0; i < kImport; ++i) {
      const std::string id = "bare-" + std::to_string(i);
      (void)conn->get().exec("BEGIN");
      (void)db::execute(conn->get(),
                        db::Cached{"INSERT INTO raw_contacts (id, address_book_id, account_id, uid, etag, url, display_name, "
                                   "sort_key, has_phone, has_email, vcard_data, dirty, created_at, updated_at) VALUES "
                                   "(?, 'book', 'acc', ?, NULL, ?, ?, ?, 1, 1, ?, 1, 't', 't')"},
                        id, id, "https://dav.example/dav/book/" + id + ".vcf", "Import", "Import",
                        imported.contacts.empty() ? std::string() : imported.contacts[0].vcard);
      for (const auto& field : all_fields[i]) {
        const auto row = contacts::fields::to_data_columns(field);
        auto stmt = conn->get().prepare(db::Cached{
            "INSERT INTO raw_contacts_data (raw_contact_id, mime_type, data1, data2, data3, data4, data5, data6, data7, "
            "data8, data9, data10, data11, data12, data13, data14, data15) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?)"});
        stmt->bind(1, id).bind(2, row.mime_type);
        // Parameters 1 and 2 are the contact and the type, so data1 to data15 take 3 to 17: c = 0
        // binds 3 and c = 14 binds 17.
        for (int c = 0; c < 15; ++c) stmt->bind(3 + c, row.data[static_cast<std::size_t>(c)]);
        (void)stmt->run();
      }
      const auto t = contacts::provider::build_fts_content(std::string("Import"), all_fields[i]);
      (void)db::execute(conn->get(),
                        db::Cached{"INSERT INTO contacts_fts (raw_contact_id, name, email, phone, organization, content) "
                                   "VALUES (?, ?, ?, ?, ?, ?)"},
                        id, t.name, t.email, t.phone, t.organization, t.content);
      (void)conn->get().exec("COMMIT");
    }
    const double peer_s = seconds_since(peer_start);
    result("import_cards_per_s", kImport / ours_s, kImport / peer_s, "cards/s");
  }
  // Both names are passed in one string because the two figures share the seeded stores. A word
  // found in either name runs both, so "find" also runs the write rounds.
  if (wanted("contact_write_100k find_by_email_100k")) {
    auto ours_store = bench::fresh_store(root / "store-ours", 'c');
    seed(ours_store, kCards);
    auto peer_store = bench::fresh_store(root / "store-peer", 'd');
    seed(peer_store, kCards);
    {
      // Dropped before the write rounds, so the peer's writes also have one index fewer to keep
      // up. The inner block ends this handle before the next one is acquired.
      auto conn = run(peer_store->acquire());
      (void)conn->get().exec("DROP INDEX idx_raw_contacts_data_email_lower");
    }
    // Rounds of ours and the peer's writes in turn, each side's figure the median of its rounds: on a shared
    // machine a stall of the disk or the processors then falls on both sides alike.
    constexpr int kRounds = 5;
    constexpr int kWritesPerRound = 40;
    // Held from here to the end of the section, for the peer's writes and its lookups. Our side
    // gets the pool's handle and a fresh run() for each operation.
    auto conn = run(peer_store->acquire());
    std::vector<double> ours_rates, peer_rates;
    for (int round = 0; round < kRounds; ++round) {
      // Rounds take separate ranges of i, so no contact is written twice in a store, and both
      // sides write the same ids. Round 2 covers i = 80 to 119, which is seed-7760 to seed-11543.
      // The highest id of all is 199 * 97 = 19303, well inside the store.
      const int first = round * kWritesPerRound;
      auto ours_start = Clock::now();
      for (int i = first; i < first + kWritesPerRound; ++i) {
        contacts::provider::ContactUpdate u{"seed-" + std::to_string(i * 97), std::string("Edited"), false, {}, {}, {},
                                            {}, fields_of(i), true};
        (void)run(contacts::provider::update_contact(ours_store, u));
      }
      ours_rates.push_back(kWritesPerRound / seconds_since(ours_start));
      auto peer_start = Clock::now();
      for (int i = first; i < first + kWritesPerRound; ++i) {
        const std::string id = "seed-" + std::to_string(i * 97);
        (void)conn->get().exec("BEGIN");
        (void)db::execute(conn->get(), db::Cached{"UPDATE raw_contacts SET display_name = 'Edited', dirty = 1 WHERE id = ?"}, id);
        (void)db::execute(conn->get(), db::Cached{"DELETE FROM raw_contacts_data WHERE raw_contact_id = ?"}, id);
        (void)contacts::provider::insert_data_rows(conn->get(), id, fields_of(i));
        (void)db::execute(conn->get(), db::Cached{"DELETE FROM contacts_fts WHERE raw_contact_id = ?"}, id);
        const auto t = contacts::provider::build_fts_content(std::string("Edited"), fields_of(i));
        (void)db::execute(conn->get(),
                          db::Cached{"INSERT INTO contacts_fts (raw_contact_id, name, email, phone, organization, content) "
                                     "VALUES (?, ?, ?, ?, ?, ?)"},
                          id, t.name, t.email, t.phone, t.organization, t.content);
        (void)conn->get().exec("COMMIT");
      }
      peer_rates.push_back(kWritesPerRound / seconds_since(peer_start));
    }
    result("contact_write_100k", median(ours_rates), median(peer_rates), "writes/s");

    constexpr int kLookups = 200;
    auto ours_start = Clock::now();
    std::size_t hits = 0;
    // The step of 331 reaches person65869 at i = 199, still inside the store. Apart from seed-0,
    // which was rewritten with its own address, none of the contacts looked up is among those
    // edited above, so the seeded addresses are still there to find.
    for (int i = 0; i < kLookups; ++i) {
      // The capitals make our lookup do the case folding. The peer's query lowers only the column,
      // so its address is bound in lower case already.
      auto found = run(contacts::storage::find_by_email_case_insensitive(
          ours_store, "PERSON" + std::to_string(i * 331) + "@example.org", std::nullopt));
      // The first test is that the call succeeded, the second that it found a contact.
      hits += found && *found;
    }
    const double ours_find = seconds_since(ours_start);
    auto peer_start = Clock::now();
    for (int i = 0; i < kLookups; ++i) {
      auto stmt = conn->get().prepare(db::Cached{
          "SELECT r.id, r.display_name, r.picture_url, p.bytes, p.mime_type FROM raw_contacts_data d "
          "JOIN raw_contacts r ON r.id = d.raw_contact_id AND r.deleted = 0 "
          "JOIN address_books b ON b.id = r.address_book_id AND b.is_sync = 1 "
          "LEFT JOIN contact_photos p ON p.raw_contact_id = r.id "
          "WHERE d.mime_type = 'email' AND LOWER(d.data1) = ? "
          "ORDER BY CASE WHEN r.account_id = ? THEN 0 ELSE 1 END, r.starred DESC, r.updated_at DESC LIMIT 1"});
      // With a null account, the comparison in the ORDER BY is never true, so every row gets 1
      // there and the order falls to starred and updated_at.
      stmt->bind(1, "person" + std::to_string(i * 331) + "@example.org").bind(2, db::Null{});
      hits += *stmt->step();
    }
    const double peer_find = seconds_since(peer_start);
    // The count covers both sides, so 400 means that every lookup found a contact.
    std::printf("lookups hit: %zu of %d\n", hits, 2 * kLookups);
    result("find_by_email_100k", kLookups / ours_find, kLookups / peer_find, "lookups/s");
  }
  if (wanted("photo_shrink_per_s")) {
    std::string rgb(2000u * 1500u * 3u, '\0');
    // i / 3 % 2000 is the pixel's column, so each row is the same left-to-right ramp from 0 to
    // 254, with the three channels 0, 40 and 80 apart. Sums above 255 wrap in the cast: the last
    // column's third channel is 254 + 80 = 334, stored as 78.
    for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<char>((i / 3 % 2000) * 255 / 2000 + (i % 3) * 40);
    const std::string photo = *contacts::vcf_import::encode_jpeg_rgb(2000, 1500, rgb, 90);
    const fs::path jpg = root / "photo.jpg";
    std::ofstream(jpg, std::ios::binary) << photo;
    constexpr int kRounds = 20;
    std::vector<double> ours;
    for (int r = 0; r < 3; ++r) {
      const auto start = Clock::now();
      for (int i = 0; i < kRounds; ++i) {
        auto out = contacts::vcf_import::shrink_photo(contacts::vcard::PhotoBytes{photo, "image/jpeg"});
        // Checks that each side came out at a quarter of its length, 2000 to 500 and 1500 to 375.
        // Reading the size is part of the timed loop.
        if (contacts::vcf_import::image_size(out.bytes) != std::pair{500, 375}) std::printf("shrink size wrong\n");
      }
      ours.push_back(seconds_since(start));
    }
    // The script is told the same number of shrinks, so its seconds stand for kRounds photos, as
    // each of our rounds does.
    const double peer_s = std::stod(python_seconds("shrink " + jpg.string() + " " + std::to_string(kRounds)));
    result("photo_shrink_per_s", kRounds / median(ours), kRounds / peer_s, "photos/s");
  }
  // With an error_code, a folder that can't be removed doesn't throw after the results are out.
  // The store handles ended with their sections' blocks, before this point.
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
