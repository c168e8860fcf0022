#pragma once
// The account-level case of bench_caldav_pull: 10,000 events and 10,000 cards on the benchmark's Radicale, brought
// in by the program's own passes (the calendar pass and the CardDAV pass of one account, the way the sync round
// runs them): the first sync, a user's sync after 100 server edits of each right after it (the collections' first
// tokens still being asked for beside the passes), the second pass (the versions the first stored match), a pass
// over the unchanged account, the pass after 100 server edits of each, and a user's sync sent into a scheduled pass
// over collections without a token (its calendar and contacts passes one after the other, then the two sent
// together as two commands).
#include <string>

namespace brimlet::bench {

// Events in the account's calendar, and cards in its book.
inline constexpr int kAccountItems = 10'000;

// CPU seconds a process has used so far, all its threads (-1 when unreadable), and this process's own.
double process_cpu_seconds(long pid);
double own_cpu_seconds();
// Seconds until no first-token step runs any more (the tokens asked for beside the pulls), at most `limit`.
double until_tokens_taken(double limit);

struct DavCurl;
// 100 events and 100 cards of the account changed on the server (`calendar` and `book` are the collections' URLs),
// each by a PUT of its own as another client makes it, their texts marked "edit <turn>"; false after a line on
// stderr.
bool edit_on_server(DavCurl& curl, const std::string& calendar, const std::string& book, int turn);

// The account's calendar and book filled on the server, `kAccountItems` each; false (said on stderr) when refused.
bool seed_account_collections(const std::string& base_url, const std::string& tls_ca);

// 0 when every figure was taken and the store equals the server; prints the RESULT lines, and for each pass where
// its time went: this process's CPU and the server's (`server_pid`, its CPU read from /proc).
int run_account_passes(const std::string& base_url, const std::string& tls_ca, int port, long server_pid);

}  // namespace brimlet::bench
