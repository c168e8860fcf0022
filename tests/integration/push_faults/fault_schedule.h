#pragma once
// A run's schedule, made from its seed alone: the user's edits of events, to-dos and cards, the server's faults
// (answers held, dropped, cut or refused, before or after the server did the work), other clients' edits of the same
// items and kills of the program at random moments. Plain code with its own generator, so that a seed printed by one
// run gives the same schedule on any machine. The widened schedule draws the same steps and, from a second stream of
// the same seed, interleaves what servers and other clients also do: MOVEs answered 200 or 207 after the work, other
// clients' moves, deletes and restores with the same text, series with exceptions and splits, unreadable cards, cut
// HEADs, a server that rewrites the texts it stores, a home that refuses queries, and a dead sender's request
// carried out after the user's delete or move.
#include <cstdint>
#include <string>
#include <vector>

namespace brimlet::testing::push_faults {

// splitmix64: small, fast and the same everywhere (the standard distributions are not).
class Prng {
 public:
  explicit Prng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next();
  int below(int n);  // 0 .. n-1
  int between(int low, int high) { return low + below(high - low + 1); }
  bool chance(int percent) { return below(100) < percent; }

 private:
  std::uint64_t state_;
};

enum class ItemKind { event, todo, card, series };  // series: a weekly event with exceptions

// What the server does to the next request of a method. "after": the server did the work first.
enum class Fault {
  hold_before,  // the answer held `ms`, the work done after
  hold_after,   // the work done, its answer held `ms`
  drop_before,  // the connection closed, nothing done
  drop_after,   // the work done, the connection closed without an answer
  hang_after,   // the work done, no answer ever (the program is killed while it waits)
  cut,          // the answer's body cut short
  refuse_5xx,   // 503, nothing done
  refuse_5xx_after,  // the work done, 500 answered
  other_first,  // another client edits the item just before the request is carried out (a 412 it cannot avoid)
  ok_200_after,     // the work done, 200 answered with no body (a MOVE's success as some servers word it)
  multi_207_after,  // the work done, 207 answered (a multi-status: not a success for a MOVE)
  multi_207_before,  // 207 answered, a member refused inside it and nothing done
};

// What another client does to an item.
enum class Other { edit, move, remove, restore, copy };  // copy: a second copy beside it, in its collection

// What the server does from a step on, for the rest of the run.
enum class ServerMode { rewrites_calendars, rewrites_cards, home_refuses_queries };

struct Step {
  enum class Op { create, update, move, remove, other_edit, fault, kill, pause, sync, exception, split, server };
  Op op = Op::pause;
  ItemKind kind = ItemKind::event;  // create
  int item = -1;                    // the item an edit, another client's edit or an other_first fault is about
  bool unreadable = false;          // other_edit: a copy the program cannot read
  Other other = Other::edit;        // other_edit: what the other client does
  int occurrence = 0;               // exception: which occurrence of the series (1: the second)
  ServerMode mode = ServerMode::rewrites_calendars;  // server
  Fault fault = Fault::hold_before;
  std::string method;               // fault: "PUT", "DELETE", "MOVE", "GET", "HEAD", "REPORT"
  bool cards = false;               // fault: on the address book's requests rather than the calendars'
  int ms = 0;                       // fault hold, wait before a kill, pause
  int after = 0;                    // fault: how many requests it matches are answered as usual first
};

std::vector<Step> schedule_for(std::uint64_t seed, int steps);
std::vector<Step> widened_schedule_for(std::uint64_t seed, int steps);
std::string describe(const Step& step);
std::string describe(const std::vector<Step>& steps);
const char* kind_name(ItemKind kind);

}  // namespace brimlet::testing::push_faults
