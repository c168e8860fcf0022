#pragma once
// A run's schedule, made from its seed alone: the user's edits of events, to-dos and cards, the server's faults
// (answers held, dropped, cut or refused, before or after the server did the work), other clients' edits of the same
// items and kills of the program at random moments. Plain code with its own generator, so that a seed printed by one
// run gives the same schedule on any machine.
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

enum class ItemKind { event, todo, card };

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
};

struct Step {
  enum class Op { create, update, move, remove, other_edit, fault, kill, pause, sync };
  Op op = Op::pause;
  ItemKind kind = ItemKind::event;  // create
  int item = -1;                    // the item an edit, another client's edit or an other_first fault is about
  bool unreadable = false;          // other_edit: a copy the program cannot read
  Fault fault = Fault::hold_before;
  std::string method;               // fault: "PUT", "DELETE", "MOVE", "GET", "HEAD", "REPORT"
  bool cards = false;               // fault: on the address book's requests rather than the calendars'
  int ms = 0;                       // fault hold, wait before a kill, pause
};

std::vector<Step> schedule_for(std::uint64_t seed, int steps);
std::string describe(const Step& step);
std::string describe(const std::vector<Step>& steps);
const char* kind_name(ItemKind kind);

}  // namespace brimlet::testing::push_faults
