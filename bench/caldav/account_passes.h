#pragma once
// The account-level case of bench_caldav_pull: 10,000 events and 10,000 cards on the benchmark's Radicale, brought
// in by the program's own passes (the calendar pass and the CardDAV pass of one account, the way the sync round
// runs them): the first sync, the second pass (the versions the first stored match), a pass over the unchanged
// account, and the pass after 100 server edits of each.
#include <filesystem>
#include <string>

#include "db/pool.h"
#include "support/dav_curl_peer.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace brimlet::bench {

inline constexpr const char* kPassUser = "bob@example.test";
inline constexpr const char* kPassUserPassword = "bobpw";

template <typename T>
T run_on_runtime(asio::awaitable<T> task) {
  return rt::block_on(rt::process_executor(), std::move(task));
}

// Event `i` of the account's calendar (ev-i) and card `i` of its book (card-i), and a calendar around events.
std::string event_text(int i, const std::string& summary);
std::string vcalendar(const std::string& body);
std::string card_text(int i, const std::string& name);
// A fresh store in `dir` with the account "acc" set up as the sync round finds one: the password road, both DAV
// services provisioned on the server at `port`. None when the password could not be stored.
db::pool::PoolHandle account_store(const std::filesystem::path& dir, int port);
// `items` events (ev-0 ...) into the calendar collection and as many cards (card-0 ...) into the book, each
// collection in one PUT; false after a line on standard error.
bool seed_collections(DavCurl& curl, const std::string& calendar, const std::string& book, int items);
// CPU seconds a process has used so far (-1 when unreadable), and this process's own.
double process_cpu_seconds(long pid);
double own_cpu_seconds();

// 0 when every figure was taken and the store equals the server; prints the RESULT lines, and for each pass where
// its time went: this process's CPU and the server's (`server_pid`, its CPU read from /proc).
int run_account_passes(const std::string& base_url, const std::string& tls_ca, int port, long server_pid);

}  // namespace brimlet::bench
