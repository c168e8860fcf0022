#pragma once
// A run's schedule, made from its seed alone: the user's edits of events, to-dos and cards, the server's faults
// (answers held, dropped, cut or refused, before or after the server did the work), other clients' edits of the same
// items and kills of the program at random moments. Plain code with its own generator, so that a seed printed by one
// run gives the same schedule on any machine. The widened schedule draws the same steps and, from a second stream of
// the same seed, interleaves what servers and other clients also do: MOVEs answered 200 or 207 after the work, other
// clients' moves, deletes and restores with the same text, series with exceptions and splits, unreadable cards, cut
// HEADs, a server that rewrites the texts it stores, a home that refuses queries, and a dead sender's request
// carried out after the user's delete or move. A third stream of the same seed adds what servers and other clients
// do besides, each a step the widened schedule's count leaves out (so that it draws as many steps of its own as before):
// writes answered 2xx with no ETag whose read back fails too, refusals for good (403, 413, 415), a second copy of an item
// in the other calendar, another client's undo of the user's edit, a calendar that refuses the UID search, a kill
// during the pull after a conflict, a pass running while an edit is made, and collection versions that come back
// (a hash of the members, or of the text written last). A fourth stream adds what another client's server delivers:
// invitations the user answers (the answer a PUT of the attendee's PARTSTAT, beside other clients' edits of the same
// event and faults), and imports of one resource holding several events of their own UIDs, whose items the user
// edits, moves and deletes one after another.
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
  refuse_for_good,   // `status` (403, 413, 415) answered, nothing done: not to be sent again until the user's change
  no_etag_after,     // the work done, 204 answered with no ETag (the read after it is refused: see `times`)
};

// What another client does to an item.
// copy: a second copy beside it, in its collection; copy_elsewhere: a second copy in the other calendar (an import
// there); undo: the text before the current one put back (the user's edit undone on another device); invite: a new
// event whose organizer is someone else and whose attendee is the user (an invitation delivered into the calendar),
// the item `item`; import: one new resource holding the events `item` and `item + 1` (an imported calendar kept whole;
// to-dos when the step's `kind` is todo);
// cut_reads: every read of a calendar item handed cut short from then on, its versions unchanged (a relay cutting
// them), until whole_reads.
enum class Other { edit, move, remove, restore, copy, copy_elsewhere, undo, invite, import, cut_reads, whole_reads };

// What the server does from a step on, for the rest of the run.
// versions_of_members: ETags hash the text and a collection's version its members' ETags (a text put back brings
// its versions back); versions_of_last_written: a collection's version hashes the text written last in it;
// home_calendar_refuses_uid_search: the calendar "home" answers a calendar-query that searches a UID with 403.
enum class ServerMode {
  rewrites_calendars,
  rewrites_cards,
  home_refuses_queries,
  versions_of_members,
  versions_of_last_written,
  home_calendar_refuses_uid_search,
};

struct Step {
  // answer: the user's answer to an invitation (update_attendee_partstat), `partstat` its value.
  // held_pass (fixed cases only): a pass whose multiget of the resource holding `item` the server reads at once but
  // answers only once the user's delete of `item`, sent when that multiget has arrived, is answered: the pass then
  // holds a copy older than the delete.
  enum class Op { create, update, move, remove, other_edit, fault, kill, pause, sync, exception, split, server, answer,
                  held_pass };
  Op op = Op::pause;
  ItemKind kind = ItemKind::event;  // create; other_edit import: what the resource holds (events or to-dos)
  int item = -1;                    // the item an edit, another client's edit or an other_first fault is about
  bool unreadable = false;          // other_edit: a copy the program cannot read
  Other other = Other::edit;        // other_edit: what the other client does
  int occurrence = 0;               // exception: which occurrence of the series (1: the second)
  ServerMode mode = ServerMode::rewrites_calendars;  // server
  Fault fault = Fault::hold_before;
  std::string method;               // fault: "PUT", "DELETE", "MOVE", "GET", "HEAD", "REPORT"; kill, pause: the wait
                                    // starts once the server has answered a request of this method (of `cards`; with
                                    // `status`, answered that) since the last fault on the method was set
  bool cards = false;               // fault: on the address book's requests rather than the calendars'
  int ms = 0;                       // fault hold, wait before a kill, pause
  int after = 0;                    // fault: how many requests it matches are answered as usual first
  int times = 1;                    // fault: how many requests in a row it answers
  int status = 0;                   // fault refuse_for_good: the status answered; kill, pause: see `method`
  bool beside_pass = false;         // update, answer: a pass the user asked for runs while the edit is made
  std::string partstat{};           // answer: ACCEPTED, DECLINED or TENTATIVE
};

std::vector<Step> schedule_for(std::uint64_t seed, int steps);
std::vector<Step> widened_schedule_for(std::uint64_t seed, int steps);
std::string describe(const Step& step);
std::string describe(const std::vector<Step>& steps);
const char* kind_name(ItemKind kind);

}  // namespace brimlet::testing::push_faults
