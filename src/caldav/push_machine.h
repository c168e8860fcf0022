#pragma once
// The decisions of one item's push (an event resource, a to-do, a card), apart from the requests that carry them
// out: every path that sends an item (a command's push, the re-push after a restart or in a pass, a move's
// follow-up) asks these same functions, so that a kill, a lost answer or a failed read is judged alike wherever it
// is met. Plain functions over small records; the callers only move data.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "caldav/client/multistatus.h"

namespace brimlet::caldav::push_machine {

// What a read of the server's copy brought after the server refused a PUT's precondition (412).
struct CopyRead {
  enum class Kind {
    failed,   // no answer, an answer cut short, or a status that is neither 2xx nor 404
    missing,  // 404: nothing at the address
    whole,    // a 2xx answer read to its end
  };
  Kind kind = Kind::failed;
  std::optional<std::string> etag;
  std::string body;
  // failed: the server answered, but its answer broke off before its end (a read again may bring it whole).
  bool cut_short = false;
  // failed: the server refused the read for good (a 4xx a later read meets alike), so no later read tells more.
  bool refused = false;
};

// What the 412 means.
struct Judgement {
  enum class Kind {
    landed,       // the copy is the text being sent: our write is there (under `etag`)
    over_own,     // the copy is a text of ours whose answer never came: the edit goes over it under `etag`
    conflict,     // another client's copy, read whole and readable: the server's copy wins
    out_of_date,  // another copy that cannot be read: the stored copy is out of date, the edit is not sent over it
    undecided,    // the read decided nothing: the item waits and is sent again later
    gone,         // nothing at the address any more (moved or deleted elsewhere)
    overtaken,    // the text being sent landed before (the server answered it) and the copy, readable, is another
                  // client's change made since: no edit of ours was lost to it, and the rows take it as a pull would
    overtaken_unread,  // as overtaken, but the copy cannot be read: the stored copy is out of date, no edit is lost
  };
  Kind kind = Kind::undecided;
  std::optional<std::string> etag;
  // over_own: the index in the unanswered texts of the one found.
  std::size_t found = 0;
  friend bool operator==(const Judgement&, const Judgement&) = default;
};

// What kind of text an item's is, for the comparison that tells a copy of ours from another client's.
enum class TextKind { calendar, card };

// The lines of `text` that the comparison looks at: its content lines, unfolded and in any order (a server may fold
// and order a resource otherwise when it hands it back). A server may also set properties of what it stores: the
// PRODID of a calendar (RFC 4791 lets it change a stored resource) and a card's REV and PRODID (RFC 6352). Those are
// left out, so that a copy differing from ours only in them is ours. A calendar's DTSTAMP is the writer's own and
// stays compared.
std::multiset<std::string> compared_lines(std::string_view text, TextKind kind);

// The index of the newest of `texts` that `copy` is, as the comparison reads them; none when it is none of them.
std::optional<std::size_t> newest_held(std::string_view copy, const std::vector<std::string>& texts, TextKind kind);

// Whether `copy` carries every change `edit` made over `base` (the server's text the edit was made on), whatever
// else it changed: each line the edit added or dropped is in the copy as often as in the edit. The stamps every
// writer sets anew (DTSTAMP, SEQUENCE, LAST-MODIFIED; a card's REV) are left aside, and an edit that changed
// nothing else carries nothing to find.
bool carries_edit(std::string_view copy, std::string_view edit, std::string_view base, TextKind kind);

// `readable` tells whether a text is a copy of this item the program can read (parses, holds its UID);
// `sent_answered` whether the server once answered the PUT of `sent` with a success that named no version;
// `bases` the server's texts the edit being sent was made on: a readable copy carrying the edit's changes over one of
// them is another client's change made after our edit landed unanswered.
Judgement judge_after_412(const CopyRead& read, std::string_view sent, const std::vector<std::string>& unanswered,
                          const std::function<bool(std::string_view)>& readable, TextKind kind = TextKind::calendar,
                          bool sent_answered = false, const std::vector<std::string>& bases = {});

// The push columns of one stored row (an event's, a to-do's or a card's) as its record holds them.
struct RowPush {
  bool dirty = false;
  std::optional<std::string> etag;             // the server copy the row is, while it holds no unsent edit
  std::optional<std::string> last_known_etag;  // the server copy an unsent edit is based on
  std::optional<std::string> push_status;      // "pending", "ok", "failed_transient", "failed_conflict", refused, ...
  std::optional<std::int64_t> refused_status;  // the refusal's HTTP status, when refused
  bool out_of_date = false;                    // the server holds a newer copy the program could not read
  bool deleted = false;                        // a tombstone: the user's delete, not sent yet
  friend bool operator==(const RowPush&, const RowPush&) = default;
};

// How one push ended, as the rows of the resource hear of it.
struct Verdict {
  enum class Kind {
    server_won,       // 412: another client's copy, read whole (`copy_etag`), or known only by the refusal (none)
    unreadable_copy,  // 412: another copy that cannot be read (or a refusal for good, `status`, whose copy was unread)
    unreadable_after_own,  // 412: another copy that cannot be read, written after the server answered the text sent
    acknowledged,     // 2xx (the text landed, or a 412's read found it ours): the answer's ETag, when it gave one
    failed_for_now,   // no answer, 5xx, 408, 425, 429: sent again later
    refused,          // any other 4xx (`status`): not sent again until the user's next change
    delete_refused,   // a DELETE met 412 or 403: the server keeps its copy, the item comes back
    moved,            // the item's copy (`copy_etag`) is at another place now: the rows stand there
    resource_landed,  // another item's push wrote the resource this item shares with it (`copy_etag`)
    rewritten,        // a request of ours that sent none of the rows' own text had the server write the resource anew
                      // (`copy_etag`, when named): a SEQUENCE added before a delete, an attachment added or removed
  };
  Kind kind = Kind::server_won;
  std::optional<std::string> copy_etag;
  int status = 0;
  // failed_for_now: the request never produced an answer, so the attempt it was counted as is given back.
  bool attempt_given_back = false;
  // A DELETE sends no text: its refusal settles none of the unanswered ones.
  bool of_delete = false;
  // failed_for_now: a 412 whose copy could not be read. The rows are out of date until it reads.
  bool copy_unread = false;
  // unreadable_copy: a refusal for good held the moment it was heard, before its copy is read: only the edits in
  // flight are held, and the texts stay (that read may still find one of ours). The verdict after the read ends it.
  bool texts_stay = false;
  // delete_refused: the copy the server keeps was read and is none of our texts (it settles them), and whether it
  // can be read.
  bool copy_read = false;
  bool copy_unreadable = false;
  // moved: the copy there is known to be ours (written by us, or the one the rows are based on).
  bool copy_ours = false;
  // acknowledged: no send of the rows' text again could learn what the server holds (no text of theirs is kept to
  // know it by, or the answer went onto a newer server copy), so an answer naming no ETag leaves the rows standing
  // on a version clean too, and the next pull brings the server's copy.
  bool pull_follows = false;
  // resource_landed: the version the writing item's rows stood on, which the write went over (none: not known);
  // acknowledged: the version the text was sent under (none: not known, or laid onto another client's copy).
  std::optional<std::string> went_over{};
};

// The verdict of a push that ended on `status` (0: no answer) other than a 412: refused for good or failed for now
// (`copy_unread`: a 412 whose copy could not be read, which decides nothing but that the rows are out of date).
Verdict after_failure(int status, bool attempt_given_back = false, bool of_delete = false, bool copy_unread = false);
// The verdict of a 2xx answered with `etag` (none: the answer named no ETag), `pull_follows` and `went_over` as
// Verdict's.
Verdict acknowledged(std::optional<std::string> etag, bool pull_follows = false,
                     std::optional<std::string> went_over = std::nullopt);
// The verdict of the server's own rewrite of the resource on a request of ours (`etag`: its new version, if named).
Verdict rewritten(std::optional<std::string> etag);
// The verdict of a DELETE the server refused to carry out over its copy (412, 403).
Verdict delete_refused(bool copy_read = false, bool copy_unreadable = false);
// The verdict of a move that took the item's copy (`etag`) to another place, `ours` as Verdict::copy_ours.
Verdict moved_to(std::optional<std::string> etag, bool ours);

// How a row stands to the push that ended: as the push read it, written since (a newer edit or delete of the user's,
// whose own push follows), or unknown (the push read no version of it, as when it holds another row of the series):
// then the in-flight mark tells, which an edit made since has cleared.
enum class Since { as_read, written_since, unknown };

// What the bookkeeping of the push attempts becomes.
enum class Attempts { kept, reset, given_back };

// What one row becomes after a verdict. `takes`: whether it is written at all; `stamped`: whether it took the
// answer of the push that sent it; `version_moved`: whether that is a write of its own (its version moves on, so
// that a pull that read the server before it does not take that older copy over it); and whether the resource's
// unanswered texts are settled (the server holds none of them, or the answer named what it holds).
struct RowsNext {
  RowPush row;
  bool settle_unanswered = false;
  bool takes = false;
  bool stamped = false;
  bool version_moved = false;
  Attempts attempts = Attempts::kept;
  bool push_time_stamped = false;
  friend bool operator==(const RowsNext&, const RowsNext&) = default;
};

// The one rule for every path that meets a push's end, whatever the table:
// - a 2xx leaves the row it sent clean under the answer's ETag (a tombstone stays to be deleted, a row without an
//   ETag answered stays to be sent again, unless no send could learn the ETag: then a row standing on a version is
//   clean under it, which a pull replaces); no row of the resource is in flight any more; an edit made meanwhile
//   that has no ETag is based on what landed, so that it never goes out as a create over it;
// - a failure for now keeps the edit, marked to be tried again (out of date after a 412 whose copy could not be
//   read: the server holds a version the program does not know); a refusal holds the version that was sent until
//   the user changes it; neither touches a row written since;
// - a delete the server refused brings the tombstone back as a clean row, shown as lost to the server's copy (out
//   of date over one that cannot be read); a row written since is the user's newer change and keeps it;
// - after a move every row of the resource stands on the moved copy, out of flight: an unsent edit is based on it
//   when it is known to be ours (its ETag at the old place named a resource that is gone), and stays on its own
//   base otherwise (a 412 there reads the copy and judges it); a clean row keeps the ETag of the text it holds
//   unless the copy is ours; an edit refused for good stays refused until the user's next change;
// - after another item's push wrote a resource the item shares, its clean rows name the resource's new version and
//   an unsent edit based on a version goes over the new one (its next PUT carries every part); nothing else moves;
// - after the server rewrote the resource on a request of ours, the row the request was made for stands on the new
//   version (with the text answered, if any), and nothing of its push moves: a tombstone stays in flight to be
//   deleted under it, a row written since or not read is left to its own push's 412;
// - a row whose edit lost to a 412 is no edit any more, and is based on the copy that won (its ETag, when the copy
//   was read and is stored with it; else none, and the version it was based on is kept as its last known one, so
//   that no edit before the next pull goes out as a create). Over a copy that cannot be read, every row of the
//   resource keeps the version it is based on and is listed out of date, its unsent edit held as refused by the 412
//   until the user's next change.
RowsNext next_rows(const Verdict& verdict, const RowPush& in, Since since = Since::as_read);

// The push status a row shows after the server's copy won over its edit.
inline constexpr std::string_view kServerWon = "failed_conflict";

// How many texts without an answer one resource keeps: the oldest goes first beyond it (a copy holding it is then
// taken for another client's, which the user hears of as a conflict, never silently).
inline constexpr std::size_t kUnansweredKept = 16;

// The unanswered texts once `text` is sent: it joins them at the end, once.
std::vector<std::string> with_sent(std::vector<std::string> unanswered, const std::string& text);

// Whether the in-flight mark of a push still holds the item back: only a mark this process wrote, and only for its
// window; a mark from before this process started names a sender that is gone.
bool in_flight_mark_holds(long long mark_age_seconds, bool written_before_start, long long window_seconds);

// An edit whose item is gone from its address (its update met 412, then 404): another client moved it, or a move of
// ours landed though its answer was lost or read as a failure. The copy it may follow, among `found` (a UID query's
// resources): one `holds_uid` takes for the item, at another address than `old_href`, directly in one of
// `collections` (id, full URL) that the user syncs, and the edit's base (`base_etag`) or one of `unanswered`. Any
// other copy of the UID is another client's, which the edit must not be sent over.
struct MovedCopyChoice {
  std::string collection_id;
  client::DavResource resource;
};
std::optional<MovedCopyChoice> moved_copy_to_follow(const std::vector<client::DavResource>& found,
                                                    const std::function<bool(std::string_view)>& holds_uid,
                                                    const std::string& old_href,
                                                    const std::optional<std::string>& base_etag,
                                                    const std::vector<std::string>& unanswered,
                                                    const std::vector<std::pair<std::string, std::string>>& collections,
                                                    const std::string& base_url, TextKind kind);
// Every copy among `found` that holds the item's UID (`holds_uid`) at another address than `old_href`, directly in one
// of `collections` (id, full URL), whoever wrote it.
std::vector<MovedCopyChoice> copies_elsewhere(const std::vector<client::DavResource>& found,
                                              const std::function<bool(std::string_view)>& holds_uid,
                                              const std::string& old_href,
                                              const std::vector<std::pair<std::string, std::string>>& collections,
                                              const std::string& base_url);
// No copy of ours to follow, but the item's UID is held at one other address the user syncs, every synced collection
// having answered: another client moved the item and changed it (or left a copy that cannot be read). That copy is the
// item, to be judged where it is, never written over: the rows go there keeping the version they were made from, so
// the edit's next push meets 412 and reads it. Several copies, or a collection that did not answer: nothing is known.
std::optional<MovedCopyChoice> moved_copy_to_judge(const std::vector<MovedCopyChoice>& elsewhere,
                                                   bool every_collection_answered);
// The id of the collection among `collections` (id, full URL) that `url` (a full URL) is directly a member of.
std::optional<std::string> collection_holding(const std::string& url,
                                              const std::vector<std::pair<std::string, std::string>>& collections);

}  // namespace brimlet::caldav::push_machine
