#pragma once
// An edit whose resource is gone from its address (its update met 412, then 404): another client moved the event or
// to-do, or a move of ours landed though its answer was lost or read as a failure. The same UID is looked for in the
// calendars the user syncs; the edit follows it there only when the copy there is the version the edit is based on
// (its ETag) or a text of ours whose answer never came (the rule: caldav::push_machine::moved_copy_to_follow). Then
// the rows take that calendar, address and ETag as their base, still unsent, and the next push sends the edit there.
// A copy at the target of a move of ours that was never settled is the item too, whoever wrote its version: the rows
// take its calendar and address but keep the version they were made from, so the next push meets 412 there and
// reads the copy (a conflict, or out of date when it cannot be read). So is the one copy of the UID another
// client's move left where the user syncs, in whatever version. A copy the program lists as a row of its own is that
// row's item, never this one's, whatever it holds. Otherwise nothing moves, and the caller keeps the edit listed as
// not sent.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "caldav/client/credentials.h"
#include "caldav/errors.h"
#include "caldav/push_machine.h"
#include "calendar/storage/move_state.h"
#include "db/pool.h"

namespace brimlet::calendar::sync {

// The calendars of the account the user syncs other than `calendar_id`: id and full URL; none when they could not
// be read.
asio::awaitable<std::optional<std::vector<std::pair<std::string, std::string>>>> other_synced_calendars(
    db::pool::PoolHandle pool, std::string base_url, std::string account_id, std::string calendar_id);

// The rows of `uid` in `calendar_id` take `target_url` in `target_calendar_id` as their place, in one transaction,
// as `storage::take_rows_to_move_target` says for a copy `moved` (its `etag`): also true when another step took
// them there first, which leaves the target's rows as they are. False when a step failed. When the copy's text is
// known (`copy_text`), the other UIDs stored at the same address that it holds go along: a resource moves whole, and
// a write there for `uid` alone would drop them from the server.
asio::awaitable<bool> rehome_onto_copy(db::pool::PoolHandle pool, storage::ItemKind kind, std::string calendar_id,
                                       std::string uid, std::string target_calendar_id, std::string target_url,
                                       std::optional<std::string> etag, storage::MovedCopy moved,
                                       std::optional<std::string> copy_text = std::nullopt);

// How the look ended: the rows now stand on the moved copy (to be pushed there); nothing holds the item where the
// user syncs; the only copies of its UID there are listed as rows of their own (the edit, refused as gone, gives way
// to them: give_way_to_listed_copy; in a calendar that refuses the search for good, the rows its pulls listed stand
// for its answer); so listed, one of them holding the text last sent (another client moved the item after the edit
// landed: the edit is on the server there, and giving way to it loses nothing, so no failure is told); or it could
// not tell (a calendar did not answer, a step failed; logged), and the edit is tried again.
enum class Follow { followed, nowhere, listed_elsewhere, listed_as_sent, undecided };
// The series of `uid` in `calendar_id`, its edit based on its rows' stored base ETag. No rows left there: an earlier
// push took them where the item went (followed).
asio::awaitable<Follow> follow_moved_event(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                           std::string calendar_id, std::string old_href, std::string uid);
// The to-do row `todo_id`, its edit based on its stored base ETag, whose push to `sent_href` met 404. Rows that no
// longer stand there were taken where the item went by an earlier push: followed.
asio::awaitable<Follow> follow_moved_todo(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                          std::string todo_id, std::string sent_href);
// After an edit refused as gone (its refusal recorded) whose look ended `listed_elsewhere` or `listed_as_sent`: the
// rows of the event or to-do `row_id` give way to the copy of its UID the program lists in another calendar, so that
// the item is listed once, as the server holds it. A row written since the refusal keeps its newer edit. Whether
// rows gave way; a failure is logged.
asio::awaitable<bool> give_way_to_listed_copy(db::pool::PoolHandle pool, storage::ItemKind kind, std::string row_id);
// An edit refused for good (not as gone) whose item a whole listing of `calendar_id` no longer names: another client
// moved it, and the edit, never sent again until the user's next change, would stay listed where the item was while
// the copy where it went is listed beside it. The rows of `uid` follow it, still refused, keeping their ids and the
// user's text, so that the item is listed once and the user's next change goes where it is: onto a row the pull of the
// other calendar stored for that copy since the refusal (which they replace), or else onto a copy the look finds
// where the user syncs, as an edit that met 404 follows one. A copy the program listed as a row of its own before
// the refusal, or changed by the user, is that row's item, and nothing moves.
asio::awaitable<Follow> follow_refused_edit(db::pool::PoolHandle pool, caldav::client::DavCredentials creds,
                                            storage::ItemKind kind, std::string calendar_id, std::string uid);
// An event's rows went from `calendar_id` to `target_calendar_id`: the texts kept unanswered for the old place
// (`texts`) now stand for the new one, where the server may hold one of them.
asio::awaitable<void> carry_kept_event_texts(db::pool::PoolHandle pool, std::string calendar_id,
                                             std::string target_calendar_id, std::string uid,
                                             std::vector<std::string> texts);
// The failure an edit whose push met 404 keeps after the look: one that could not tell is no answer yet, so the
// edit waits for a later try instead of being held as refused for good.
caldav::errors::DavFailure failure_after_look(caldav::errors::DavFailure failure, Follow follow);

}  // namespace brimlet::calendar::sync
