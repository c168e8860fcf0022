#pragma once
// The texts sent for a resource whose answers never came (a crash or a lost connection between send and answer),
// kept once per resource. When a later push meets a 412, a server copy holding one of them is our own earlier
// write: the newer edit goes over it, where a copy of another client still wins over the edit.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "caldav/client/simple_webdav.h"
#include "db/pool.h"

namespace brimlet::caldav::verdict_rows {
struct ReadRows;
}

namespace brimlet::caldav::unanswered_put {

// Which rows one resource's push writes: every row of an event series (calendar id and UID), or one to-do or
// contact row (its id, `second` empty).
enum class Rows { event_series, todo, contact };

struct Key {
  Rows rows;
  std::string first;
  std::string second;
};

// The table of the rows.
const char* rows_table(Rows rows);

// The resource's kept texts dropped on `conn`, in its caller's transaction.
std::expected<void, std::string> settle_on(db::Connection& conn, const Key& key);

// Before a PUT of `text` (a create or an update): the earlier unanswered texts, oldest first. Any of them may be the
// one the server holds, so they stay; `text` joins them. A store failure is logged and the push goes on without.
asio::awaitable<std::vector<std::string>> before_put(db::pool::PoolHandle pool, Key key, std::string text);

// The kept texts, oldest first (none on a store failure, which is logged).
asio::awaitable<std::vector<std::string>> kept(db::pool::PoolHandle pool, Key key);

// What a PUT of `text` goes out with (client::AnswerNote): whether the server answered an earlier send of this same
// text with a success that named no version (it landed; the text stays kept, marked, until the texts are settled),
// the texts the rows' unsent edit was made on, the marking of such an answer heard by this send, and the hold of a
// refusal for good it hears (hold_refusal_heard). A store failure is logged and taken for no earlier answer.
asio::awaitable<client::AnswerNote> answer_note(db::pool::PoolHandle pool, Key key, std::string text);

// The kept texts the server answered with a success that named no version (they landed), oldest first; none on a
// store failure, which is logged.
asio::awaitable<std::vector<std::string>> answered(db::pool::PoolHandle pool, Key key);

// The server holds none of the texts any more (the item is gone from there, or they stand for another place now):
// they go. How a push's answer settles them is the push machine's (verdict_rows). A store failure is logged.
asio::awaitable<void> settle_refused(db::pool::PoolHandle pool, Key key);

// A 412 over a newer server copy that could not be read: the rows of the resource keep the version their edit is
// based on (so that no edit is sent over the newer one) and are marked out of date; the unsent edit is held as
// refused by that 412 until the user's next change. The kept texts go: the server holds none of them. `after_own`:
// the copy was written after the server answered the text sent, so the rows that sent it are clean, only out of date.
// A refusal for good (`refused`, not 412) whose copy could not be read is held alike, that status pending until the
// copy reads.
asio::awaitable<std::expected<void, std::string>> hold_out_of_date(db::pool::PoolHandle pool, Key key,
                                                                  bool after_own = false, int refused = 412);
// The same, judged on the rows as the push read them (`read`): a row written since holds a newer edit the push never
// sent, whatever its in-flight mark says (that edit's own push, next in line, may have marked it already).
asio::awaitable<std::expected<void, std::string>> hold_out_of_date(db::pool::PoolHandle pool, Key key, bool after_own,
                                                                  int refused, verdict_rows::ReadRows read);

// A refusal for good (`refused`) heard, before the copy that judges it is read: the edits in flight are held as over a
// copy not read, so that a kill during that read leaves the refusal for the pull's read of the member to judge, never
// the text sent again. The texts stay: that read may still find one of them there. The verdict after the read ends
// the hold.
asio::awaitable<void> hold_refusal_heard(db::pool::PoolHandle pool, Key key, int refused);

}  // namespace brimlet::caldav::unanswered_put
