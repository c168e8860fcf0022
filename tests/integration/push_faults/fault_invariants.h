#pragma once
// What must hold after a run has healed, checked against the server's copies and its record of writes (plain
// code, so that its rules are read in one place): every edit the program answered OK is on the server, unless
// another client's edit got there first and won and the page was told (a conflict event that names that edit, or
// the row's record); no other client's edit is written over by a text that was not made from it; nothing exists
// twice; an edit refused because its item was gone gives way once the server holds the item again; every row is
// clean with the server's ETag, or shows why not; an item the program had an ETag for is never
// sent as a create; no failure or conflict is told for an edit whose own text the server held then; and the
// healing ends well inside the in-flight grace.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "integration/push_faults/fault_schedule.h"

namespace brimlet::testing::push_faults {

// One edit the user made through a command, and whether the command answered OK.
struct UserEdit {
  // exception: one occurrence of a series; answer: the user's answer to an invitation (its PARTSTAT)
  enum class Op { create, update, move, remove, exception, answer };
  Op op = Op::update;
  std::string summary;     // the title (a card's name; an occurrence's) it set, unique in the run
  std::string collection;  // where the item is after it (a calendar or book name)
  bool acked = false;
  double answered_at = 0;  // when the command answered, on the fake's clock (0: unknown)
  int occurrence = 0;      // an exception's occurrence
  std::string partstat{};  // an answer's
  double made_at = 0;      // when its command was sent, on the fake's clock (0: unknown)
};

// One item of the run as the user made it.
struct Item {
  ItemKind kind = ItemKind::event;
  std::string id;   // the program's id; empty when its create was refused
  std::vector<std::string> old_ids{};  // ids a move took from it and its occurrences' rows: events may name them
  std::string uid;
  std::vector<UserEdit> edits;
  int other_edits = 0;  // how many times another client changed it
  std::string delivered{};  // the title another client gave an item it made (an invitation, an import); empty: ours
  int split_from = -1;      // a split's new series: the item whose series the split ended
  int split_edit = -1;      // and which edit of that item the split was
};

// A stored row of the program, as its database holds it.
struct Row {
  ItemKind kind = ItemKind::event;
  std::string id, uid, etag, url, push_status;
  std::string summary{};  // the title it lists (a card's name)
  int refused_status = 0;  // the HTTP status a refused version met (0: none)
  bool dirty = false, deleted = false;
  bool out_of_date = false;  // the server holds a newer copy the program could not read
  std::string partstat{};    // an event's answer of the user's as the row lists it (empty: none)
};

// A request the program sent to the DAV server, as the server's journal holds it; times on the fake's clock.
struct DavRequest {
  std::string method, path, if_match, if_none_match;
  std::string uid{};
  std::vector<std::string> titles{};  // a PUT's text: every title in it (a series' occurrences' too)
  std::vector<std::string> uids{};    // a PUT's text: every UID in it (a resource may hold several events)
  std::string partstat{};             // a PUT's text: the user's answer in it (partstat_of)
  std::string destination{};   // a MOVE's, as a path
  int status = 0;              // what the server answered (0: no answer)
  double started = 0, ended = 0;
  bool cut = false;            // the answer was cut off before its end: never read, whatever its status
};

// A failure or conflict event the program emitted ("db:calendar_sync_failed", "db:contact_sync_failed"), with when
// the run heard it, on the fake's clock: no earlier than the program told it, and at most kToldLagSeconds later.
struct Telling {
  std::string id;  // the row it names
  std::string op;  // "create", "update", "delete", "move", "pull", ...
  int status = 0;  // 412 for a conflict
  double at = 0;
};

// How the healing went, on the fake's clock: when the last fault was (the faults turned off), when every row was
// first clean or told why not (negative: never), the last moment a request of the program was still waiting on an
// answer the server held (0: none), and the rows that were neither when the bound passed.
struct Healing {
  double last_fault_at = 0;
  double settled_at = -1;
  double held_until = 0;
  std::vector<std::string> unsettled{};
  // The items whose every row went from one look at the rows to the next while healing, and came back later: what
  // the page listed vanished and returned with no change on the server (each "UID: gone at t s, back at t s").
  std::vector<std::string> lost_and_back{};
};

// Every row clean or told within this long of the last fault (or of the last held answer): well inside the
// in-flight grace a restart gives an unanswered write.
inline constexpr double kHealingBoundSeconds = 30;

struct Observed {
  nlohmann::json calendars;  // /__fake/dav/state "calendars"
  nlohmann::json books;      // /__fake/dav/cards/state "books"
  nlohmann::json history;    // /__fake/dav/history
  std::vector<Row> rows;             // events' series (their masters), to-dos, cards
  std::vector<Row> occurrence_rows{};  // the rows of one occurrence of a series (a RECURRENCE-ID of their own)
  std::vector<Telling> told;         // in the order they were seen
  std::vector<DavRequest> requests;  // in the order they arrived
  std::optional<Healing> healing{};  // unset: not judged
  std::vector<double> kills{};       // when each SIGKILL was sent, on the fake's clock
  // Each synced calendar's path (decoded) and the collection version the program stored for it (empty: none).
  std::map<std::string, std::string> stored_versions{};
};

// How long the program needs after a success answer's last bytes went out to have heard and recorded it: an answer
// whose sender was killed sooner never reached it, and is a lost answer to the program.
inline constexpr double kAnswerHeardSeconds = 0.5;
// How much later than the program told it the run may hear an event: it goes over the instance's socket to a reader
// thread, which a loaded machine wakes late.
inline constexpr double kToldLagSeconds = 0.05;

// A row clean, or telling why not (refused, a conflict, out of date, a removed collection).
bool row_settled(const Row& row);

std::vector<std::string> check_invariants(const std::vector<Item>& items, const Observed& seen);

// The copies the server brought back on its own after the user's delete or move of their item (a request it carried
// out after its sender's connection had ended, later than that delete or move was answered) that it still holds, and
// how many of them the program lists clean. Another client's edit of such a copy keeps it the server's doing; one
// rewritten unreadable is not counted, as no row can list it clean.
struct BroughtBack {
  int held = 0, listed = 0;
};
BroughtBack brought_back_copies(const std::vector<Item>& items, const Observed& seen);

// The title of a calendar text (SUMMARY, of the component that is no occurrence) or the name of a card (FN); empty
// when it has none.
std::string title_of(const std::string& text, ItemKind kind);
// Every title in a text: each component's SUMMARY, or a card's FN.
std::vector<std::string> titles_of(const std::string& text, ItemKind kind);
// Whether every component a text opens is closed by its own name: another client's unreadable copy is not.
bool closes(const std::string& text);
// Every UID of a text (without a "urn:uuid:" prefix), once each, in order: a resource may hold several events.
std::vector<std::string> uids_in(const std::string& text);
// Whether a text holds a component of the UID `uid` (bare).
bool holds_uid(const std::string& text, const std::string& uid);
// The title of the item `uid` in a text (the SUMMARY of its component that is no occurrence; a card's FN); the
// text's title (title_of) when no component names that UID.
std::string title_for(const std::string& text, const std::string& uid, ItemKind kind);
// The PARTSTAT of a text's first ATTENDEE: the user's answer, the one attendee the runs' invitations name; empty
// when it has none.
std::string partstat_of(const std::string& text);
// A UID without a "urn:uuid:" prefix, as cards may write it.
std::string bare_uid(std::string uid);
// The UID of a calendar text or a card, without a "urn:uuid:" prefix; empty when it has none.
std::string uid_of(const std::string& text);
// The value of a text's first line of the property `name` (parameters skipped); empty when it has none.
std::string line_value(const std::string& text, const std::string& name);
// The path of a URL (the URL itself when it has no scheme).
std::string path_of(const std::string& url);
// Whether a row or an event's id is the item's (its id now, or one a move or an occurrence's edit took from it).
bool names(const Item& item, const std::string& id);
// Whether a row's push state tells why it is not clean: refused, a conflict, out of date, a removed collection.
bool shows_why(const std::string& push_status);

}  // namespace brimlet::testing::push_faults
