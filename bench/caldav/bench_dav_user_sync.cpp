// A user's sync of 10,000 events and 10,000 cards on a Radicale of its own, as `sync_calendars` and
// `sync_contacts_cmd` run it (the calendar pass and the CardDAV pass of the account, in the user's mode), after 100
// server edits of each: right after the sign-in's first sync (whose pulls leave no token: the first token of each
// collection is taken beside the passes) and while a scheduled pass runs into collections whose tokens the server
// forgot (a listing that makes it build its change history). Each figure is the time to the answer; the time until
// the store holds every edit follows it. The target is an answer within 5 s.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "account_passes.h"
#include "caldav/sync_tokens.h"
#include "calendar/sync/pass.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "support/dav_bench_server.h"
#include "support/dav_curl_peer.h"
#include "support/peer_watch.h"
#include "sync/locks.h"
#include "unit/db/db_test_support.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;
using calendar::sync::PushScanMode;
constexpr int kItems = 10'000;
constexpr int kEdits = 100;
constexpr double kAnswerTarget = 5;

double seconds_since(Clock::time_point at) { return std::chrono::duration<double>(Clock::now() - at).count(); }

bool calendar_pass(const db::pool::PoolHandle& pool, PushScanMode mode) {
  auto done = run_on_runtime(calendar::sync::sync_all(pool, "acc", std::nullopt,
                                                      brimlet::sync::locks::account_cancel_token("acc"), mode));
  if (!done) std::fprintf(stderr, "calendar pass: %s\n", done.error().c_str());
  return done.has_value();
}
bool carddav_pass(const db::pool::PoolHandle& pool, PushScanMode mode) {
  auto done = run_on_runtime(contacts::sync::run_carddav_pass(pool, "acc", std::nullopt,
                                                              brimlet::sync::locks::account_cancel_token("acc"), mode));
  if (!done) std::fprintf(stderr, "CardDAV pass: %s\n", done.error().c_str());
  return done.has_value();
}

// 100 events and 100 cards changed on the server, each by a PUT of its own as another client makes it.
bool edit_on_server(DavCurl& curl, const std::string& calendar, const std::string& book, int turn) {
  std::string answer;
  const std::string mark = " edit " + std::to_string(turn);
  for (int k = 0; k < kEdits; ++k) {
    const int i = (turn * kEdits + k) * 37 % kItems;
    const long e = curl.send("PUT", calendar + "ev-" + std::to_string(i) + ".ics",
                             vcalendar(event_text(i, "Review " + std::to_string(i) + mark)),
                             {"Content-Type: text/calendar; charset=utf-8"}, answer);
    const long c = curl.send("PUT", book + "card-" + std::to_string(i) + ".vcf", card_text(i, "Jimin " + std::to_string(i) + mark),
                             {"Content-Type: text/vcard; charset=utf-8"}, answer);
    if ((e != 201 && e != 204) || (c != 201 && c != 204)) {
      std::fprintf(stderr, "edit PUTs: %ld %ld %s\n", e, c, answer.c_str());
      return false;
    }
  }
  return true;
}

// How many of the turn's edits the store holds: events and cards.
std::string edits_stored(const db::pool::PoolHandle& pool, int turn) {
  const std::string mark = "% edit " + std::to_string(turn);
  return test::scalar(pool, "SELECT (SELECT COUNT(*) FROM events WHERE summary LIKE '" + mark + "') || ' ' || "
                            "(SELECT COUNT(*) FROM raw_contacts WHERE display_name LIKE '" + mark + "')");
}

// Seconds until the store holds every edit of the turn, at most `limit`; -1 past it.
double until_stored(const db::pool::PoolHandle& pool, int turn, Clock::time_point from, double limit) {
  const std::string all = std::to_string(kEdits) + " " + std::to_string(kEdits);
  while (edits_stored(pool, turn) != all) {
    if (seconds_since(from) > limit) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return seconds_since(from);
}

struct UserSync {
  double calendar = 0, contacts = 0, stored = 0;
  std::string held_at_answer;
  double answer() const { return calendar + contacts; }
};

// The user's sync, the calendar pass then the CardDAV pass, timed to each answer.
std::optional<UserSync> user_sync(const db::pool::PoolHandle& pool, int turn) {
  UserSync out;
  const auto began = Clock::now();
  if (!calendar_pass(pool, PushScanMode::Manual)) return std::nullopt;
  out.calendar = seconds_since(began);
  const auto contacts_began = Clock::now();
  if (!carddav_pass(pool, PushScanMode::Manual)) return std::nullopt;
  out.contacts = seconds_since(contacts_began);
  out.held_at_answer = edits_stored(pool, turn);
  out.stored = until_stored(pool, turn, began, 300);
  return out;
}

void print_sync(const char* when, const UserSync& s) {
  std::printf("%s: calendars %.2f s, contacts %.2f s (edits stored at the answer: %s; all stored after %.2f s)\n", when,
              s.calendar, s.contacts, s.held_at_answer.c_str(), s.stored);
}

}  // namespace
}  // namespace brimlet::bench

int main() {
  using namespace brimlet;
  using namespace brimlet::bench;
  const auto tmp = std::filesystem::temp_directory_path() / ("bench-dav-user-sync-" + std::to_string(::getpid()));
  const std::string dir = (tmp / "peers").string();
  const std::string peers = std::string(BRIMLET_SOURCE_DIR) + "/tests/peers";
  PeerWatch watch(shell_quote(peers + "/stop-peers.sh") + " " + shell_quote(dir) + " dav >/dev/null 2>&1; rm -rf " +
                  shell_quote(tmp.string()));
  std::filesystem::create_directories(dir);
  const int port = BRIMLET_BENCH_DAV_PORT;
  const auto started = start_bench_radicale(dir, port);
  if (!started) return 1;
  const std::string base = started->at("DAV_URL");
  DavCurl curl(kPassUser, kPassUserPassword);
  curl_easy_setopt(curl.h, CURLOPT_CAINFO, started->at("TLS_CA").c_str());
  const std::string calendar = base + "/" + kPassUser + "/Default/";
  const std::string book = base + "/" + kPassUser + "/cards/";
  if (!seed_collections(curl, calendar, book, kItems)) return 1;
  auto pool = account_store(tmp / "store", port);
  if (!pool) return 1;

  // The sign-in's first sync, as its round runs it.
  auto began = Clock::now();
  if (!calendar_pass(pool, PushScanMode::Scheduled) || !carddav_pass(pool, PushScanMode::Scheduled)) return 1;
  std::printf("first sync: %.2f s\n", seconds_since(began));

  // Right after it: the server's edits, then the user's sync.
  if (!edit_on_server(curl, calendar, book, 0)) return 1;
  const auto after_sign_in = user_sync(pool, 0);
  if (!after_sign_in) return 1;
  print_sync("user's sync right after sign-in", *after_sign_in);

  // A scheduled pass into collections whose tokens the server no longer takes, and the user's sync 2 s into it.
  if (!edit_on_server(curl, calendar, book, 1)) return 1;
  for (const auto& [store, table] : {std::pair{caldav::sync_tokens::Store::Calendars, "calendars"},
                                     std::pair{caldav::sync_tokens::Store::AddressBooks, "address_books"}}) {
    const std::string ids = test::scalar(pool, std::string("SELECT group_concat(id, ' ') FROM ") + table);
    std::istringstream each(ids);
    for (std::string id; each >> id;) {
      const caldav::sync_tokens::Collection row{store, id};
      run_on_runtime(caldav::sync_tokens::forget(pool, row));
    }
  }
  std::thread scheduled([&pool] {
    if (calendar_pass(pool, PushScanMode::Scheduled)) carddav_pass(pool, PushScanMode::Scheduled);
  });
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const auto during_pass = user_sync(pool, 1);
  scheduled.join();
  if (!during_pass) return 1;
  print_sync("user's sync 2 s into a scheduled pass", *during_pass);

  std::printf("RESULT dav_user_sync_after_sign_in_per_s ours=%.3f peer=%.3f ratio=%.3f unit=syncs/s\n",
              1 / after_sign_in->answer(), 1 / kAnswerTarget, kAnswerTarget / after_sign_in->answer());
  std::printf("RESULT dav_user_sync_during_pass_per_s ours=%.3f peer=%.3f ratio=%.3f unit=syncs/s\n",
              1 / during_pass->answer(), 1 / kAnswerTarget, kAnswerTarget / during_pass->answer());
  rt::process_runtime().shutdown();
  return 0;
}
