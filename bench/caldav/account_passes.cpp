#include "account_passes.h"

#include <curl/curl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "account/credential.h"
#include "caldav/first_tokens.h"
#include "caldav/sync_tokens.h"
#include "calendar/sync/pass.h"
#include "contacts/sync/pass.h"
#include "db/sqlite.h"
#include "rt/runtime.h"
#include "rt/task.h"
#include "support/dav_bench_server.h"
#include "support/dav_curl_peer.h"
#include "sync/locks.h"
#include "unit/db/db_test_support.h"

namespace brimlet::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPassUser = "bob@example.test";
constexpr const char* kPassUserPassword = "bobpw";
constexpr int kItems = kAccountItems;
constexpr int kEdits = 100;
// The targets the figures are held against: a first sync under 20 s, an edit pass under 2 s, an unchanged one under
// 0.3 s, and a user's sync that answers within 5 s whenever it is sent (10,000 events and 10,000 cards).
constexpr double kFirstSyncTarget = 20, kEditPassTarget = 2, kUnchangedTarget = 0.3, kUserSyncTarget = 5;
using calendar::sync::PushScanMode;

template <typename T>
T run_on_runtime(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

std::string event_text(int i, const std::string& summary) {
  char start[32];
  std::snprintf(start, sizeof start, "202502%02dT%02d0000Z", 1 + i % 28, 8 + i % 10);
  char end[32];
  std::snprintf(end, sizeof end, "202502%02dT%02d4500Z", 1 + i % 28, 8 + i % 10);
  return "BEGIN:VEVENT\r\nUID:ev-" + std::to_string(i) + "\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:" + start +
         "\r\nDTEND:" + end + "\r\nSUMMARY:" + summary + "\r\nLOCATION:Room " + std::to_string(i % 40) +
         "\r\nEND:VEVENT\r\n";
}
std::string vcalendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Brimlet//Bench//EN\r\n" + body + "END:VCALENDAR\r\n";
}
std::string card_text(int i, const std::string& name) {
  const std::string n = std::to_string(i);
  return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:card-" + n + "\r\nFN:" + name + "\r\nN:" + n +
         ";Jimin;;;\r\nEMAIL;TYPE=WORK:user" + n + "@example.org\r\nTEL;TYPE=CELL:+82 10-5555-" + n + "\r\nEND:VCARD\r\n";
}

// An account set up as the sync round finds one: the password road, both DAV services provisioned on this server.
db::pool::PoolHandle account_store(const std::filesystem::path& dir, int port) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  account::credential::testing::reset_key_for_tests(std::string("bench-account-passes"));
  auto pool = test::migrated_pool(dir);
  test::exec(pool, std::string("INSERT INTO accounts (id, email, display_name, provider, auth_type, is_main, created_at, "
                               "updated_at) VALUES ('acc', '") + kPassUser + "', 'B', 'imap', 'password', 1, "
                               "'2024-01-01T00:00:00Z', '2024-01-01T00:00:00Z')");
  test::exec(pool, "INSERT INTO server_configs (id, account_id, server_type, host, port, security, username, "
                   "created_at, updated_at) VALUES ('s', 'acc', 'imap', '127.0.0.1', 993, 'tls', 'u', 't', 't')");
  if (!run_on_runtime(account::credential::store_password_db(pool, "acc", "imap", kPassUserPassword))) return nullptr;
  const std::string server = "{\"ServerAddress\":\"127.0.0.1\",\"ServerPort\":" + std::to_string(port) + "}";
  test::exec(pool, std::string("INSERT INTO app_configs (id, email, appconfig_id, is_applied, raw_json, fetched_at) "
                               "VALUES ('c', '") + kPassUser + "', 1, 1, '{\"AppCalDAVConfiguration\":" + server +
                               ",\"AppCardDAVConfiguration\":" + server + "}', 't')");
  test::exec(pool, "INSERT INTO settings (scope, key, value, updated_at) VALUES ('meta', 'settings_bootstrapped', "
                   "'true', 't')");
  return pool;
}

// Where one pass's time went: its wall time, the CPU this process spent (parsing, the store, TLS) and the CPU the
// server spent answering it.
struct PassTime {
  double wall = 0, ours_cpu = 0, server_cpu = 0;
};
struct RoundTime {
  PassTime calendar, contacts;
  double wall() const { return calendar.wall + contacts.wall; }
};

template <typename Pass>
std::optional<PassTime> timed_pass(long server_pid, Pass&& pass) {
  const double ours = own_cpu_seconds(), server = process_cpu_seconds(server_pid);
  const auto started = Clock::now();
  if (!pass()) return std::nullopt;
  PassTime t;
  t.wall = std::chrono::duration<double>(Clock::now() - started).count();
  t.ours_cpu = own_cpu_seconds() - ours;
  t.server_cpu = process_cpu_seconds(server_pid) - server;
  return t;
}

// Both passes of the account, as one sync round runs them (or, in the user's mode, as `sync_calendars` then
// `sync_contacts_cmd` do); none after a line on stderr.
std::optional<RoundTime> account_round(const db::pool::PoolHandle& pool, long server_pid,
                                       PushScanMode mode = PushScanMode::Scheduled) {
  auto cancel = brimlet::sync::locks::account_cancel_token("acc");
  auto calendars = timed_pass(server_pid, [&] {
    auto done = run_on_runtime(calendar::sync::sync_all(pool, "acc", std::nullopt, cancel, mode));
    if (!done) std::fprintf(stderr, "calendar pass: %s\n", done.error().text.c_str());
    return done.has_value();
  });
  if (!calendars) return std::nullopt;
  auto contacts = timed_pass(server_pid, [&] {
    auto done = run_on_runtime(contacts::sync::run_carddav_pass(pool, "acc", std::nullopt, cancel, mode));
    if (!done) std::fprintf(stderr, "CardDAV pass: %s\n", done.error().text.c_str());
    return done.has_value();
  });
  if (!contacts) return std::nullopt;
  return RoundTime{*calendars, *contacts};
}

void print_round(const char* step, const RoundTime& r) {
  const auto line = [](const char* pass, const PassTime& t) {
    std::printf("  %-8s %7.3f s wall, our CPU %7.3f s, server CPU %7.3f s\n", pass, t.wall, t.ours_cpu, t.server_cpu);
  };
  std::printf("%s: %.3f s\n", step, r.wall());
  line("calendar", r.calendar);
  line("CardDAV", r.contacts);
}

double median_of(std::vector<double> v) { return median(std::move(v)); }


// How many of the turn's edits the store holds, events and cards: "100 100" once all.
std::string edits_stored(const db::pool::PoolHandle& pool, int turn) {
  const std::string mark = "% edit " + std::to_string(turn);
  return test::scalar(pool, "SELECT (SELECT COUNT(*) FROM events WHERE summary LIKE '" + mark + "') || ' ' || "
                            "(SELECT COUNT(*) FROM raw_contacts WHERE display_name LIKE '" + mark + "')");
}

std::string tokens_stored(const db::pool::PoolHandle& pool) {
  return test::scalar(pool, "SELECT (SELECT COUNT(*) FROM calendars WHERE dav_sync_token_ctag = ctag) || ' ' || "
                            "(SELECT COUNT(*) FROM address_books WHERE dav_sync_token_ctag = ctag)");
}

// The stored tokens of every collection forgotten, as when the server no longer takes them: the next pulls list
// every member's ETag. Once no first-token step runs, so that none brings a token back meanwhile.
void forget_tokens(const db::pool::PoolHandle& pool) {
  until_tokens_taken(300);
  for (const auto& [store, table] : {std::pair{caldav::sync_tokens::Store::Calendars, "calendars"},
                                     std::pair{caldav::sync_tokens::Store::AddressBooks, "address_books"}}) {
    std::istringstream ids(test::scalar(pool, std::string("SELECT group_concat(id, ' ') FROM ") + table));
    for (std::string id; ids >> id;) {
      const caldav::sync_tokens::Collection row{store, id};
      run_on_runtime(caldav::sync_tokens::forget(pool, row));
    }
  }
}

}  // namespace

bool edit_on_server(DavCurl& curl, const std::string& calendar, const std::string& book, int turn) {
  std::string answer;
  const std::string mark = "edit " + std::to_string(turn);
  // A PUT that got no answer met a kept-alive connection the server had closed meanwhile: it is sent once more.
  const auto put = [&](const std::string& url, const std::string& text, const char* type) {
    const long status = curl.send("PUT", url, text, {type}, answer);
    return status != 0 ? status : curl.send("PUT", url, text, {type}, answer);
  };
  for (int k = 0; k < kEdits; ++k) {
    const int i = (turn * kEdits + k) * 37 % kItems;
    const long e = put(calendar + "ev-" + std::to_string(i) + ".ics",
                       vcalendar(event_text(i, "Review " + std::to_string(i) + " " + mark)),
                       "Content-Type: text/calendar; charset=utf-8");
    const long c = put(book + "card-" + std::to_string(i) + ".vcf", card_text(i, "Jimin " + std::to_string(i) + " " + mark),
                       "Content-Type: text/vcard; charset=utf-8");
    if ((e != 201 && e != 204) || (c != 201 && c != 204)) {
      std::fprintf(stderr, "edit PUTs of item %d: %ld %ld %s\n", i, e, c, answer.c_str());
      std::printf("edit PUTs of item %d turn %d: %ld %ld\n", i, turn, e, c);
      return false;
    }
  }
  return true;
}

double until_tokens_taken(double limit) {
  const auto from = Clock::now();
  const auto since = [&] { return std::chrono::duration<double>(Clock::now() - from).count(); };
  while (caldav::first_tokens::running() > 0 && since() < limit) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return since();
}

// CPU seconds a process has used so far, all its threads (/proc/PID/stat, fields 14 and 15); -1 when unreadable.
double process_cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto name_end = stat.rfind(')');
  if (name_end == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name_end + 2));
  std::string skipped;
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  long user = 0, system = 0;
  if (!(fields >> user >> system)) return -1;
  return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double own_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool seed_account_collections(const std::string& base_url, const std::string& tls_ca) {
  DavCurl curl(kPassUser, kPassUserPassword);
  curl_easy_setopt(curl.h, CURLOPT_CAINFO, tls_ca.c_str());
  std::string answer;
  // Each collection in one PUT: the server files every event and card as its own resource.
  std::string events, cards;
  for (int i = 0; i < kItems; ++i) {
    events += event_text(i, "Review " + std::to_string(i));
    cards += card_text(i, "Jimin " + std::to_string(i));
  }
  const long put_events = curl.send("PUT", base_url + "/" + kPassUser + "/Default/", vcalendar(events),
                                    {"Content-Type: text/calendar; charset=utf-8"}, answer);
  const long put_cards =
      curl.send("PUT", base_url + "/" + kPassUser + "/cards/", cards, {"Content-Type: text/vcard; charset=utf-8"}, answer);
  if ((put_events != 201 && put_events != 204) || (put_cards != 201 && put_cards != 204)) {
    std::fprintf(stderr, "seed PUTs: %ld %ld %s\n", put_events, put_cards, answer.c_str());
    return false;
  }
  return true;
}

int run_account_passes(const std::string& base_url, const std::string& tls_ca, int port, long server_pid) {
  if (!seed_account_collections(base_url, tls_ca)) return 1;
  DavCurl curl(kPassUser, kPassUserPassword);
  curl_easy_setopt(curl.h, CURLOPT_CAINFO, tls_ca.c_str());
  const std::string calendar = base_url + "/" + kPassUser + "/Default/";
  const std::string book = base_url + "/" + kPassUser + "/cards/";

  const auto dir = std::filesystem::temp_directory_path() / ("bench-account-passes-" + std::to_string(::getpid()));
  auto pool = account_store(dir, port);
  if (!pool) return 1;
  const auto rows = [&pool] {
    return test::scalar(pool, "SELECT (SELECT COUNT(*) FROM events WHERE deleted = 0) || ' ' || "
                              "(SELECT COUNT(*) FROM raw_contacts WHERE deleted = 0)");
  };
  const std::string all = std::to_string(kItems) + " " + std::to_string(kItems);

  const auto first_round = account_round(pool, server_pid);
  if (!first_round || rows() != all) {
    std::fprintf(stderr, "first sync stored %s rows\n", rows().c_str());
    return 1;
  }
  print_round("first sync", *first_round);
  const double first = first_round->wall();
  const std::string edited_all = std::to_string(kEdits) + " " + std::to_string(kEdits);

  // Right after the sign-in's first sync, whose pulls took no token (their first tokens are being asked for beside
  // the passes meanwhile): the server's edits, then the user's sync, timed to its answers.
  if (!edit_on_server(curl, calendar, book, 0)) return 1;
  const auto after_sign_in = account_round(pool, server_pid, PushScanMode::Manual);
  if (!after_sign_in || edits_stored(pool, 0) != edited_all) {
    std::fprintf(stderr, "user's sync after sign-in stored %s edits\n", edits_stored(pool, 0).c_str());
    return 1;
  }
  print_round("user's sync right after sign-in, after 100 + 100 server edits", *after_sign_in);
  const double tokens_after = until_tokens_taken(300);
  std::printf("first tokens taken beside the passes %.2f s after that sync (calendars, books holding one: %s)\n",
              tokens_after, tokens_stored(pool).c_str());
  // The first sync reads each collection whole under the version it stores: this pass asks each collection its
  // version, which matches, and lists no member (a server that builds its change history at the first token asked
  // for builds it only once a collection changed).
  const auto token_round = account_round(pool, server_pid);
  if (!token_round || rows() != all) return 1;
  print_round("second pass (the versions the first sync stored match)", *token_round);
  std::vector<double> unchanged;
  for (int turn = 0; turn < 5; ++turn) {
    const auto t = account_round(pool, server_pid);
    if (!t) return 1;
    print_round("unchanged pass", *t);
    unchanged.push_back(t->wall());
  }

  std::vector<double> edited;
  for (int turn = 1; turn <= 3; ++turn) {
    if (!edit_on_server(curl, calendar, book, turn)) return 1;
    const auto t = account_round(pool, server_pid);
    if (!t) return 1;
    print_round("pass after the server's edits", *t);
    edited.push_back(t->wall());
    // The store equals the server: every row, and this turn's edits on both sides.
    if (rows() != all || edits_stored(pool, turn) != edited_all) {
      std::fprintf(stderr, "after edit turn %d: %s rows, %s edited\n", turn, rows().c_str(),
                   edits_stored(pool, turn).c_str());
      return 1;
    }
  }

  // A scheduled pass into collections without a token (the server forgot the stored ones: the pass lists every
  // member's ETag), and the user's sync sent 1 s into it, timed to its answers.
  forget_tokens(pool);
  constexpr int kDuringTurn = 4;
  if (!edit_on_server(curl, calendar, book, kDuringTurn)) return 1;
  std::optional<RoundTime> scheduled;
  std::thread timed([&] { scheduled = account_round(pool, server_pid); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto during_pass = account_round(pool, server_pid, PushScanMode::Manual);
  timed.join();
  if (!during_pass || !scheduled || edits_stored(pool, kDuringTurn) != edited_all) {
    std::fprintf(stderr, "user's sync during a scheduled pass: %s edits stored\n",
                 edits_stored(pool, kDuringTurn).c_str());
    return 1;
  }
  print_round("scheduled pass without tokens, after 100 + 100 server edits", *scheduled);
  print_round("user's sync sent 1 s into it", *during_pass);
  // Again, with the user's two commands sent together 1 s into the scheduled pass, as a window that asks for both
  // at once sends them: each answer timed from its sending.
  forget_tokens(pool);
  constexpr int kTogetherTurn = 5;
  if (!edit_on_server(curl, calendar, book, kTogetherTurn)) return 1;
  std::optional<RoundTime> scheduled_again;
  std::thread timed_again([&] { scheduled_again = account_round(pool, server_pid); });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  auto cancel = brimlet::sync::locks::account_cancel_token("acc");
  std::optional<PassTime> users_calendar, users_contacts;
  std::thread calendar_command([&] {
    users_calendar = timed_pass(server_pid, [&] {
      return run_on_runtime(calendar::sync::sync_all(pool, "acc", std::nullopt, cancel, PushScanMode::Manual))
          .has_value();
    });
  });
  std::thread contacts_command([&] {
    users_contacts = timed_pass(server_pid, [&] {
      return run_on_runtime(contacts::sync::run_carddav_pass(pool, "acc", std::nullopt, cancel, PushScanMode::Manual))
          .has_value();
    });
  });
  calendar_command.join();
  contacts_command.join();
  timed_again.join();
  if (!users_calendar || !users_contacts || !scheduled_again || edits_stored(pool, kTogetherTurn) != edited_all) {
    std::fprintf(stderr, "user's commands during a scheduled pass: %s edits stored\n",
                 edits_stored(pool, kTogetherTurn).c_str());
    return 1;
  }
  print_round("scheduled pass without tokens, after 100 + 100 server edits", *scheduled_again);
  print_round("the user's sync_calendars and sync_contacts_cmd sent together 1 s into it, each from its sending",
              RoundTime{*users_calendar, *users_contacts});
  const double u = median_of(unchanged), e = median_of(edited);
  std::printf("account passes (%d events + %d cards, the calendar pass then the CardDAV pass): first sync %.2f s, "
              "second pass %.2f s, unchanged pass %.3f s (median of 5), pass after %d server edits of each %.3f s "
              "(median of 3); peer = the target\n",
              kItems, kItems, first, token_round->wall(), u, kEdits, e);
  std::printf("RESULT dav_first_sync_items_per_s ours=%.1f peer=%.1f ratio=%.3f unit=items/s\n", 2 * kItems / first,
              2 * kItems / kFirstSyncTarget, kFirstSyncTarget / first);
  std::printf("RESULT dav_unchanged_pass_per_s ours=%.2f peer=%.2f ratio=%.3f unit=passes/s\n", 1 / u,
              1 / kUnchangedTarget, kUnchangedTarget / u);
  std::printf("RESULT dav_edited_pass_per_s ours=%.2f peer=%.2f ratio=%.3f unit=passes/s\n", 1 / e,
              1 / kEditPassTarget, kEditPassTarget / e);
  const double a = after_sign_in->wall(), d = during_pass->wall();
  std::printf("user's sync after %d + %d server edits: %.2f s right after sign-in, %.2f s sent into a scheduled pass "
              "(target %.0f s)\n", kEdits, kEdits, a, d, kUserSyncTarget);
  std::printf("RESULT dav_user_sync_after_sign_in_per_s ours=%.3f peer=%.3f ratio=%.3f unit=syncs/s\n", 1 / a,
              1 / kUserSyncTarget, kUserSyncTarget / a);
  std::printf("RESULT dav_user_sync_during_pass_per_s ours=%.3f peer=%.3f ratio=%.3f unit=syncs/s\n", 1 / d,
              1 / kUserSyncTarget, kUserSyncTarget / d);
  const double slower = std::max(users_calendar->wall, users_contacts->wall);
  std::printf("the user's two commands sent together into a scheduled pass: sync_calendars %.2f s, "
              "sync_contacts_cmd %.2f s (target %.0f s each)\n", users_calendar->wall, users_contacts->wall,
              kUserSyncTarget);
  std::printf("RESULT dav_user_commands_during_pass_per_s ours=%.3f peer=%.3f ratio=%.3f unit=commands/s\n", 1 / slower,
              1 / kUserSyncTarget, kUserSyncTarget / slower);
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace brimlet::bench
