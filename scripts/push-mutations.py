#!/usr/bin/env python3
"""Plants one-line faults in the push rules, one at a time, and runs CI's push fault set against each.

Each fault is a change a developer could make by mistake in one rule of the push path: the 412 judgement of each
kind of server copy, the precondition a PUT is sent under, the in-flight grace, MOVE outcomes, unanswered texts, the
pull's hold of changed rows, card stamps, moved-item following and deletes. For each: the line is changed, the
program rebuilt, the fault set run, the file put back. A fault the set does not catch is a rule the proof does not
cover. Not run by CI: every fault costs a build and a fault set. Wants an optimised build folder (scripts/build.sh
release makes build/). The fault set is CI's push fault set (every seed of the random and widened schedules and the
fixed ones) and the fixed cases of other suites written for a window the scripted server's schedules cannot reach (a
pull landing between an edit's reads of the row and its save, a 412 over a copy that reads in part, a delete meeting
a target listed as a row of its own): the run builds the executables that hold those too (CTest's patterns know no
\\b or \\w, so the cases' patterns match both CTest's names and the names the failures are printed under).

    scripts/push-mutations.py [--build DIR] [--jobs N] [--lock FILE] [--only NAME ...] [--all-failures] [--check]

Runs the fault set on the clean program first (a set that fails there proves nothing), then prints one line per
fault: "caught" with the first failing test and its seed, "missed", "not planted", or "waits" (a fault meant for
code another branch is rewriting, named by its `repoint`, until that code is here and the fault is pointed at it);
a closing note lists them all again with what caught each. Exits 1 when any fault was
missed or could not be planted, 2 when the clean program fails the set or could not be built. The files are put back
whatever happens (Ctrl-C included; a run killed outright is put right by the next one) and the clean program built
again at the end.
"""
import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Fixed cases outside the push fault tests, each with the source it is written in (which names the executable that
# holds it, whatever group the build links it into).
FIXED_CASES = [
    # The edit's one version: a pull takes another client's copy while the edit reads the row (the cases hold the
    # store's write turn for it), so an edit built on the rows of two versions goes out wrong. The row has taken an
    # earlier copy of theirs before: the first pull after the program's own write also rewrites the row's place, which
    # any version check sees, however few columns it names.
    (r"EditBehindPull\.AnEditGoesOutOnTheCopyAPullTookWhileItReadTheRow", "calendar_events/edit_behind_pull_test.cpp"),
    (r"TodoCommands\.AnEditGoesOutOnTheCopyAPullTookWhileItReadTheRow", "calendar_todos/todo_commands_test.cpp"),
    (r"ContactEditsRadicale\.ARenameGoesOutOnTheCardAPullTookWhileItReadTheRow", "contacts/radicale_edit_test.cpp"),
    # A 412 over another client's copy of which one component does not read (the fault set's unreadable copies read
    # not at all).
    (r"HeldOverCutCopy\.", "calendar_sync/unreadable_copy_after_412_test.cpp"),
    # A delete after a move whose outcome was never told, while a pass lists the move's target copy as a row of its
    # own: the fault set's schedules settle every such move in the pass that lists the target.
    (r"DeleteAfterUnsettledMove.*WaitsWhileTheTargetCannotBeRead", "calendar_sync/delete_after_unsettled_move_test.cpp"),
    # A MOVE refused over a target that holds another client's text or a copy listed as a row of its own: the fault
    # set's schedules only ever leave our own text there.
    (r"MoveOntoATakenTarget", "calendar_sync/server_move_test.cpp"),
    # A card moved over its copy in another address book (the fault set's schedules hold one book only), and a card
    # or a calendar item held out of date when another client moves it over its copy in another collection.
    (r"ItemMovedOverCopy\.", "calendar_sync/item_moved_over_copy_test.cpp"),
    # Another client's copy of an imported resource beside the item's own resource: the fault set's items are never
    # the copy's other event.
    (r"CopyBesideOwnResource", "calendar_sync/copy_beside_own_resource_test.cpp"),
]
FAULT_SET = "|".join([r"(Random|Widened|Fixed)Schedule"] + [case for case, _ in FIXED_CASES])


@dataclass
class Fault:
    name: str
    rule: str
    path: str
    find: str
    replace: str
    # The branch whose merge rewrites the code this fault is planted in: until the fault's line is there once, the
    # run says it waits to be re-pointed at that code, and counts it apart from the faults it could not plant.
    repoint: str = ""
    # Further (path, find, replace) changes planted with the first: a rule kept by two pieces of code is broken in both.
    also: tuple = ()

    def edits(self):
        return [(self.path, self.find, self.replace), *self.also]


MACHINE = "src/caldav/push_machine.cpp"
WEBDAV = "src/caldav/client/simple_webdav.cpp"
PRECONDITION = "src/caldav/client/put_precondition.cpp"
# A stored collection version taken for "nothing changed" though a write of ours went to the collection since.
CALENDAR_OWN_WRITES = (
    "src/calendar/sync/collection_pull.cpp",
    "  const bool ctag_match = local && local->ctag && collection.etag && *local->ctag == *collection.etag && !written;",
    "  const bool ctag_match = local && local->ctag && collection.etag && *local->ctag == *collection.etag;")
BOOK_OWN_WRITES = (
    "src/contacts/sync/book_pull.cpp",
    "  if (stored_ctag && collection.etag && *stored_ctag == *collection.etag && !written) {",
    "  if (stored_ctag && collection.etag && *stored_ctag == *collection.etag) {")

FAULTS = [
    # The 412 judgement, one fault per kind of copy read back.
    Fault("own-text-taken-for-a-conflict", "412 judgement: our own text landed", MACHINE,
          "if (found == compared_lines(sent, kind)) return {Kind::landed, read.etag, 0};",
          "if (found == compared_lines(sent, kind)) return {Kind::conflict, read.etag, 0};"),
    Fault("unanswered-text-taken-for-a-conflict", "412 judgement: one of our unanswered texts", MACHINE,
          "if (const auto i = newest_held(read.body, unanswered, kind)) return {Kind::over_own, read.etag, *i};",
          "if (const auto i = newest_held(read.body, unanswered, kind)) return {Kind::conflict, read.etag, *i};"),
    Fault("other-clients-copy-written-over", "412 judgement: another client's readable copy", MACHINE,
          "  return {Kind::conflict, read.etag, 0};",
          "  return {Kind::over_own, read.etag, 0};"),
    Fault("unreadable-copy-judged-a-conflict", "412 judgement: a copy that cannot be read", MACHINE,
          "return {sent_answered ? Kind::overtaken_unread : Kind::out_of_date, read.etag, 0};",
          "return {sent_answered ? Kind::overtaken_unread : Kind::conflict, read.etag, 0};"),
    Fault("failed-read-judged-a-conflict", "412 judgement: a failed read", MACHINE,
          "if (read.kind == CopyRead::Kind::failed || !read.etag) return {Kind::undecided, std::nullopt, 0};",
          "if (read.kind == CopyRead::Kind::failed || !read.etag) return {Kind::conflict, read.etag, 0};"),
    Fault("nothing-there-judged-undecided", "412 judgement: nothing at the address", MACHINE,
          "if (read.kind == CopyRead::Kind::missing) return {Kind::gone, std::nullopt, 0};",
          "if (read.kind == CopyRead::Kind::missing) return {Kind::undecided, std::nullopt, 0};"),
    # Preconditions.
    Fault("item-with-a-server-copy-sent-as-a-create", "preconditions: If-Match over the stored ETag", PRECONDITION,
          "  if (stored_etag) return IfMatch{*stored_etag};\n",
          "\n"),
    # A create sent again (its answer lost, or failed for now) is judged on the copy it meets whichever If-None-Match
    # create the row's state chose: every sender of one gives it a readability check (only a to-do whose row is gone
    # goes without, and stops at the 412), so the choice itself (put_precondition's strict or self-healing) changes
    # nothing the server sees for a live item, and the fault is planted where the create is judged.
    Fault("create-after-a-lost-answer-not-judged", "preconditions: a create sent again is judged", WEBDAV,
          "  if (std::holds_alternative<CreateStrict>(precondition) && !readable) {",
          "  if (!std::holds_alternative<IfMatch>(precondition)) {"),
    # The in-flight grace.
    Fault("in-flight-grace-held-across-a-restart", "in-flight grace", MACHINE,
          "  if (written_before_start) return false;",
          "  (void)written_before_start;"),
    # MOVE outcomes.
    Fault("move-answered-200-taken-as-failed", "MOVE outcomes: 200", WEBDAV,
          "if (status >= 200 && status <= 299 && status != 207) {",
          "if (status >= 201 && status <= 299 && status != 207) {"),
    Fault("move-answered-207-taken-as-done", "MOVE outcomes: 207", WEBDAV,
          "if (status >= 200 && status <= 299 && status != 207) {",
          "if (status >= 200 && status <= 299) {"),
    # Unanswered texts.
    Fault("newer-unanswered-text-not-kept", "unanswered texts", MACHINE,
          "  unanswered.push_back(text);",
          "  if (unanswered.empty()) unanswered.push_back(text);"),
    # The pull's hold of changed rows: the rows themselves, and the version stored over them.
    Fault("pull-writes-over-an-unsent-event-edit", "the pull's hold of changed rows: events and to-dos",
          "src/calendar/storage/events.cpp",
          '"(excluded.dirty = 1 OR ({0}.dirty = 0 AND (? IS NULL OR {0}.updated_at < ?)) "',
          '"(excluded.dirty = 1 OR ((? IS NULL OR {0}.updated_at < ?)) "'),
    Fault("pull-writes-over-an-unsent-card-edit", "the pull's hold of changed rows: cards", "src/contacts/storage.cpp",
          '"WHERE excluded.dirty = 1 OR (raw_contacts.dirty = 0 AND (?22 IS NULL OR raw_contacts.updated_at < ?22)) OR "',
          '"WHERE excluded.dirty = 1 OR ((?22 IS NULL OR raw_contacts.updated_at < ?22)) OR "'),
    Fault("refused-as-gone-row-kept-over-the-copy-back", "the pull's hold of changed rows: a row refused as gone",
          "src/calendar/storage/events.cpp",
          "\"OR (excluded.dirty = 0 AND {1} AND (? IS NULL OR COALESCE({0}.last_push_at, '') < ?)))\",",
          "\"OR (excluded.dirty = 0 AND {1} AND 0 AND (? IS NULL OR COALESCE({0}.last_push_at, '') < ?)))\","),
    Fault("refused-as-gone-row-kept-beside-the-moved-copy", "the pull's hold of changed rows: a row refused as gone",
          "src/calendar/storage/todos.cpp",
          "  if (!t.dirty && t.read_at && *changed > 0) {",
          "  if (!t.dirty && t.read_at && *changed < 0) {"),
    # The version stored over a row the pull held (or kept out of the listing's deletion) is the version the held
    # change is then written over: whatever settles that change (its PUT, DELETE or MOVE, answered or not) is counted
    # as a write of ours to the collection, and a 412 clears the version itself, so the next pass lists the collection
    # whatever version it stored. Planted alone, the hold's count changes nothing a user meets; each is planted with
    # the count of own writes broken too, the whole of the rule that such a pass is not skipped.
    Fault("collection-version-stored-over-held-members", "the pull's hold of changed rows: events and to-dos",
          "src/calendar/sync/held_members.cpp",
          "    if (holds) ++held;",
          "    (void)holds;", also=(CALENDAR_OWN_WRITES,)),
    Fault("book-version-stored-over-held-cards", "the pull's hold of changed rows: cards",
          "src/contacts/sync/held_cards.cpp",
          "  if (!changed) return uids.size();",
          "  if (!changed || true) return 0;", also=(BOOK_OWN_WRITES,)),
    Fault("collection-version-stored-over-rows-kept-out-of-listing", "the pull's hold of changed rows: events and to-dos",
          "src/calendar/sync/collection_pull.cpp",
          "    held_members += kept_out ? *kept_out : 1;",
          "    held_members += kept_out ? 0 : 1;", also=(CALENDAR_OWN_WRITES,)),
    Fault("book-version-stored-over-cards-kept-out-of-listing", "the pull's hold of changed rows: cards",
          "src/contacts/sync/book_pull.cpp",
          "    held += kept_out ? *kept_out : 1;",
          "    held += kept_out ? 0 : 1;", also=(BOOK_OWN_WRITES,)),
    # Card stamps.
    Fault("card-stamp-keeps-the-edit-time", "card stamps", "src/caldav/verdict_rows.cpp",
          '"updated_at = CASE WHEN ?11 THEN ?10 ELSE updated_at END, "',
          '"updated_at = updated_at, "'),
    # Moved-item following.
    Fault("moved-copy-followed-whoever-wrote-it", "moved-item following", MACHINE,
          "    if (!ours) continue;",
          "    (void)ours;"),
    # Deletes.
    Fault("event-delete-sent-without-its-base", "deletes: under the version the delete was made on",
          "src/calendar/sync/server_delete.cpp",
          "    if_match = std::move(*base);",
          "    (void)base;"),
    Fault("card-delete-sent-without-its-base", "deletes: under the version the delete was made on",
          "src/contacts/sync/repush.cpp",
          '"SELECT id, address_book_id, uid, url, NULL, NULL, COALESCE(etag, last_known_etag), push_status, ',
          '"SELECT id, address_book_id, uid, url, NULL, NULL, etag, push_status, '),
    # What the program lists converges to what the server holds: one fault per rule of that.
    Fault("stored-version-trusted-after-own-writes", "the version after own writes: calendars", *CALENDAR_OWN_WRITES),
    Fault("stored-book-version-trusted-after-own-writes", "the version after own writes: cards", *BOOK_OWN_WRITES),
    # An unchanged collection's pass leaves its out-of-date members unread.
    Fault("out-of-date-row-not-read-again", "the out-of-date row read again", "src/calendar/sync/collection_pull.cpp",
          "  auto gone = co_await stage_out_of_date_members(pool, client, href, id, want_events, want_todos, staged);",
          "  std::vector<std::string> gone;"),
    # The copy a 412 meets judged readable when some component of the UID parses, though the pull cannot store it.
    # The pull's staging keeps no item of a kind one of whose components does not read, so only a reader of its own
    # (the records, without the count of what did not read) breaks the rule: the check of the flags alone is a copy.
    # The rule is decided whole only with the store's side of it: a copy judged a conflict that the pull's reader then
    # refuses to store holds the rows out of date, so the reader alone changes nothing a user meets on any path that
    # takes the copy (the edit, the create sent again, the re-push, the series; a delete refuses over both alike).
    # Broken whole, the rows give way to nothing: the edit listed clean with no ETag over a copy no pull brings.
    Fault("copy-after-412-read-by-another-reader-than-the-pulls", "the pull's reader after a 412",
          "src/calendar/sync/push_failure.cpp",
          "    const std::vector<caldav::client::DavResource> copy{{std::string(), std::nullopt, std::string(text)}};\n"
          "    collection_pull::StagedMap staged;\n"
          "    collection_pull::stage_resources(copy, true, staged);\n"
          "    collection_pull::stage_resources(copy, false, staged);\n"
          "    if (staged.empty()) return false;\n"
          "    const auto& read = staged.begin()->second;\n",
          "    struct {\n"
          "      std::vector<caldav::ical::ParsedEvent> events;\n"
          "      std::vector<caldav::ical::ParsedTodo> todos;\n"
          "      bool unreadable_events = false, unreadable_todos = false;\n"
          "    } read{caldav::ical::parse_calendar_resource(text), caldav::ical::parse_vtodos(text)};\n",
          also=(("src/calendar/sync/push_failure.cpp", '#include "calendar/sync/collection_pull.h"\n',
                 '#include "calendar/sync/collection_pull.h"\n#include "caldav/ical/event_reader.h"\n'
                 '#include "caldav/ical/todo_reader.h"\n'),
                ("src/calendar/sync/server_copy.cpp",
                 "    marked = co_await caldav::unanswered_put::hold_out_of_date(std::move(pool), std::move(held));\n"
                 "  }\n"
                 "  if (!marked) co_return std::unexpected(marked.error());\n"
                 "  co_return false;\n",
                 "  }\n"
                 "  (void)held;\n"
                 "  (void)marked;\n"
                 "  const std::optional<caldav::errors::ServerCopy> without;\n"
                 "  auto given_way = co_await claim_and_store_once(std::move(pool), std::move(place), without, as_events, claim);\n"
                 "  co_return given_way;\n"))),
    # An edit's version names only the row's place, as before it read the row as one version: a pull that takes another
    # client's copy between the edit's reads and its save is no longer seen, and the edit is built on two versions.
    Fault("edit-built-on-the-rows-of-another-version", "the edit's one version: events", "src/calendar/storage/events.h",
          '    "calendar_id, uid, url, etag, last_known_etag, push_refused_status, out_of_date, dirty, deleted, ical_data, "\n'
          '    "sequence, status, classification, transp, color, organizer, attendees_json, ni_author_email, rrule, exdate, "\n'
          '    "rdate, duration, event_timezone"};',
          '    "calendar_id, uid, url, deleted"};'),
    Fault("card-edit-built-on-another-version", "the edit's one version: cards", "src/contacts/provider.h",
          '    "address_book_id, uid, url, etag, last_known_etag, push_refused_status, out_of_date, dirty, deleted, "\n'
          '    "vcard_data, display_name, categories, starred, picture_url"};',
          '    "address_book_id, uid, url, deleted"};'),
    # A delete answered 404 follows only a move of ours still unsettled, and never onto a copy the program lists as a
    # row of its own: the check asks the wrong calendar, so such a copy is deleted as the item. Only a pass that lists
    # the target before the delete settles the move meets it (the fixed DeleteAfterUnsettledMove cases).
    Fault("delete-after-404-deletes-a-row-of-its-own", "the delete's own-row check",
          "src/calendar/sync/shared_move.cpp",
          "  auto stored = stored_as_row(conn->get(), *collection, target_url);",
          "  auto stored = stored_as_row(conn->get(), calendar_id, target_url);"),
    # An edit meeting 404 follows a copy of its UID elsewhere, never one the program lists as a row of its own (another
    # client's import of the same text): the check is left out, and such a copy is taken for the item moved.
    Fault("edit-after-404-follows-a-row-of-its-own", "the delete's own-row check: the edit that follows after a 404",
          "src/calendar/sync/moved_resource.cpp",
          "    if (!*stored) out.push_back(std::move(resource));",
          "    out.push_back(std::move(resource));"),
    # The conflict told only once the pull after the claim is done: a kill during that pull leaves it untold.
    Fault("conflict-told-after-the-pull", "the conflict told before the pull", "src/commands/calendar/event_push.cpp",
          "      report_failure(job.app, job.event_id, job.op, failure);\n"
          "      auto invalidated = co_await storage::invalidate_calendar_ctag(job.pool, job.calendar_id);\n"
          "      if (!invalidated)\n"
          '        logging::warn(kPushLog, "[{}] server-wins 후 ctag 무효화 실패: calendar_id={} err={}", label, job.calendar_id,\n'
          "                      invalidated.error());\n"
          "      turn.release();\n"
          "      co_await pull_server_copy(job.app, job.pool, job.account_id, job.calendar_id, label);\n",
          "      auto invalidated = co_await storage::invalidate_calendar_ctag(job.pool, job.calendar_id);\n"
          "      if (!invalidated)\n"
          '        logging::warn(kPushLog, "[{}] server-wins 후 ctag 무효화 실패: calendar_id={} err={}", label, job.calendar_id,\n'
          "                      invalidated.error());\n"
          "      turn.release();\n"
          "      co_await pull_server_copy(job.app, job.pool, job.account_id, job.calendar_id, label);\n"
          "      report_failure(job.app, job.event_id, job.op, failure);\n"),
    # The classes the schedule gained: refusals for good, writes answered with no ETag.
    Fault("forbidden-taken-for-a-failure-for-now", "refusals for good: 403", "src/caldav/errors.cpp",
          "  if (status == 0 || status == 401 || status == 408 || status == 425 || status == 429) return true;",
          "  if (status == 0 || status == 401 || status == 403 || status == 408 || status == 425 || status == 429) return true;"),
    Fault("too-large-taken-for-a-failure-for-now", "refusals for good: 413 and 415", "src/caldav/errors.cpp",
          "bool is_refused_for_good(int status) { return status >= 400 && status <= 499 && status != 412 && !is_temporary(status); }",
          "bool is_refused_for_good(int status) { return status >= 400 && status <= 403 && status != 412 && !is_temporary(status); }"),
    Fault("etag-made-up-when-the-read-fails", "writes answered with no ETag whose read back fails",
          "src/caldav/client/simple_webdav.cpp",
          '    logging::warn(kLogTarget, "{} PUT 응답에 ETag 없음, 서버본으로 회복 실패 — None 반환 url={}", tag, url);\n'
          '    co_return std::nullopt;',
          '    logging::warn(kLogTarget, "{} PUT 응답에 ETag 없음, 서버본으로 회복 실패 — None 반환 url={}", tag, url);\n'
          '    co_return std::optional<std::string>("\\"unheard\\"");'),
    # The version read back after a write answered with no ETag taken whatever text it names: another client's
    # written since passes for ours, and the next write goes over it unread.
    Fault("version-read-back-taken-for-any-text", "writes answered with no ETag, another client's write after them",
          "src/caldav/client/simple_webdav.cpp",
          "  if (push_machine::compared_lines(read.body, kind) != push_machine::compared_lines(sent, kind)) {",
          "  if (false && push_machine::compared_lines(read.body, kind) != push_machine::compared_lines(sent, kind)) {"),
    # An edit of one item of a shared resource laid on another client's copy whatever that copy holds of the item:
    # their change of this item's own part written over unread.
    Fault("shared-edit-laid-over-any-part", "a shared resource's 412 over a change beside the item",
          "src/calendar/sync/shared_write_over.cpp",
          "  if (!part_is_one_of(*theirs, uid, ours)) co_return SharedPut{std::move(written), std::nullopt};",
          "  if (false) co_return SharedPut{std::move(written), std::nullopt};"),
    # An edit laid on another client's copy of a shared resource with the other items' rows left on their older
    # texts, and taking the version it leaves: the next write of the resource, under that version, carries those
    # texts over their change. Two pieces keep the rule (the rows take the copy; a row on another version than the
    # write went over keeps its own): both broken.
    Fault("sharers-rows-left-on-their-older-texts", "a shared resource's write onto another client's copy",
          "src/calendar/sync/shared_write_over.cpp",
          "  auto taken = co_await take_copy_for_sharers(pool, calendar_id, uid, url, copy);",
          "  std::expected<void, std::string> taken{};",
          also=(("src/caldav/push_machine.cpp",
                 "    if (verdict.went_over && in.etag != verdict.went_over) return next;",
                 "    if (false) return next;"),)),
    # A calendar refusing the UID search taken for one holding nothing, though the program lists a row of the UID
    # there: the edit refused as gone stays beside the copy listed there, for good.
    Fault("refused-search-ignores-the-rows-listed-there", "the UID search of a calendar that refuses it",
          "src/calendar/sync/moved_resource.cpp",
          "        look.listed_as_rows = true;\n        if (!look.listed_holds_sent) {",
          "        if (!look.listed_holds_sent) {"),
    # A MOVE refused because the target holds a resource of that name taken as done whatever the target holds: the
    # source, the user's newer text, deleted for an older one.
    Fault("move-ends-on-any-copy-at-the-target", "a MOVE refused over a taken target",
          "src/calendar/sync/shared_move.cpp",
          "  if (compared_lines(copy->body, kind) != compared_lines(at_source->body, kind)) co_return std::unexpected(refused);",
          "  if (false) co_return std::unexpected(refused);"),
    # A delete of an item told gone sent under the version its rows stood on, without reading what the address holds
    # now: a resource another client put back under that version goes whole, the other items in it unread.
    Fault("delete-of-a-gone-item-sent-unread", "a delete of an item told gone",
          "src/calendar/sync/server_delete.cpp",
          "  if (!gone) co_return std::nullopt;",
          "  if (true) co_return std::nullopt;"),
    # The same for an edit of an item told gone: a PUT under the old version carrying that item's part alone drops
    # the other items of the resource another client put back.
    Fault("edit-of-a-gone-item-sent-unread", "an edit of an item told gone",
          "src/calendar/sync/shared_write_over.cpp",
          "  if (!gone) co_return std::nullopt;",
          "  if (true) co_return std::nullopt;"),
    # A write of one event of a shared resource tells the other events' rows it went over the version the writer's
    # rows stand on, not the one it was sent under (another write of ours may have left it): rows on that version stay
    # behind, and their next edit meets our own write as another client's.
    Fault("sharers-left-behind-the-version-a-write-went-over", "a shared resource's write under the version ours left",
          "src/commands/calendar/event_push.cpp",
          "    auto shared = co_await storage::share_resource_etag(job.pool, job.calendar_id, job.url, job.uid, *written, sent_under);",
          "    auto shared = co_await storage::share_resource_etag(job.pool, job.calendar_id, job.url, job.uid, *written);"),
    # After a 412, a copy holding what the edit changed over its base taken for another client's copy: an edit that
    # landed unanswered, then changed by another client, is told a conflict though it is on the server.
    Fault("copy-carrying-the-edit-judged-a-conflict", "412 judgement: a copy carrying the edit's changes", MACHINE,
          "    if (carries_edit(read.body, sent, base, kind)) return {Kind::overtaken, read.etag, 0};",
          "    if (false) return {Kind::overtaken, read.etag, 0};"),
    # The item arrived from another calendar set aside beside another client's copy of its UID: the older copy is
    # listed in place of the user's edit.
    Fault("arrived-item-set-aside-beside-a-copy", "a member arriving beside another client's copy of its UID",
          "src/calendar/sync/changed_members.cpp",
          "    if (!arrived.contains(r->href)) {",
          "    if (true) {"),
    # A pull dropping a clean row of ours whose member left its listing keeps no trace of it: the calendar the item
    # went to, pulled after, cannot tell the item from another client's copy beside it.
    Fault("departed-member-left-unnoted", "a clean row of ours dropped when its member left the listing",
          "src/calendar/sync/collection_pull.cpp",
          "      if (url && etag && stmt->column_int(6) != 0) departed.insert({stmt->column_text(3), std::move(*url), std::move(*etag)});",
          "      if (false) departed.insert({stmt->column_text(3), std::move(*url), std::move(*etag)});"),
    # A row whose own resource was read again beside a second copy of its UID no longer stands on it: the copy takes
    # the row.
    Fault("row-on-its-changed-resource-gives-way-to-a-copy", "a row whose own member changed beside a second copy",
          "src/calendar/sync/changed_members.cpp",
          "      if (kept.contains(row_href) || (reread != reread_uids.end() && reread->second.contains(uid)))",
          "      if (kept.contains(row_href))"),
    # The send before a move tells only conflicts after a failure for now: an edit then refused as gone, giving way
    # to a copy listed elsewhere, is lost unsaid.
    Fault("move-flush-tells-only-conflicts", "the send before a move after a failure for now",
          "src/commands/calendar/move_flush.cpp",
          "  if (!brimlet::calendar::sync::told_again(was_failed_transient, *failed)) return;",
          "  if (was_failed_transient && !failed->conflict) return;"),
    # An invitation's answer keeps no text of its own: an edit whose 412 meets the answer told failed that had landed
    # tells a conflict over our own write.
    Fault("answer-keeps-no-text-it-sends", "an invitation's answer sent",
          "src/commands/calendar/reply_put.cpp",
          "  co_await caldav::unanswered_put::before_put(pool, kept.key, *body);",
          "  (void)kept;"),
    # A read after a refusal for good that broke off taken as the answer: the refusal is told for an edit that an
    # earlier try had carried out.
    Fault("refusal-judged-on-a-read-cut-short", "the read after a refusal for good",
          "src/caldav/client/simple_webdav.cpp",
          "constexpr int kRefusalReads = 3;",
          "constexpr int kRefusalReads = 1;"),
    # An update's 412 whose copy stands at the very version it was sent under (moved away and back) told a conflict
    # instead of going out again under it.
    Fault("refused-at-its-own-version-told-a-conflict", "a 412 over the version the update was sent under",
          "src/caldav/client/simple_webdav.cpp",
          "        if (judged.kind == Kind::conflict && if_match && judged.etag == *if_match && round + 1 < kOverOwnRounds) {",
          "        if (false) {"),
    # An answered edit whose resend meets 412 over a copy the program cannot read, taken for an unsent edit over
    # another client's copy: the refusal is told for an edit the server had taken.
    Fault("answered-edit-overtaken-unread-held-as-refused", "412 judgement: an unreadable copy after our answered text",
          MACHINE,
          "  if (readable && !readable(read.body)) return {sent_answered ? Kind::overtaken_unread : Kind::out_of_date, read.etag, 0};",
          "  if (readable && !readable(read.body)) return {Kind::out_of_date, read.etag, 0};"),
    # The same held by the rows: the resource's rows keep the edit as refused by the 412 though it had landed.
    Fault("rows-hold-an-answered-edit-as-refused", "holding rows behind a copy that cannot be read",
          "src/caldav/unanswered_put.cpp",
          "  const push_machine::Verdict verdict{after_own ? Kind::unreadable_after_own : Kind::unreadable_copy, std::nullopt,\n",
          "  const push_machine::Verdict verdict{Kind::unreadable_copy, std::nullopt,\n"),
    # A refusal for good whose read of the copy failed is told at once, though the copy may be the text itself,
    # landed by an earlier send.
    Fault("refusal-over-an-unread-copy-told-at-once", "a refusal for good whose copy could not be read",
          WEBDAV,
          "  if (read.kind == push_machine::CopyRead::Kind::failed && (!read.refused || sent_answered)) {",
          "  if (false) {"),
    # The refusal held over an unread copy is never told once the pull reads another client's copy there.
    Fault("held-refusal-never-told", "a refusal for good held until its copy reads",
          "src/calendar/sync/out_of_date_members.cpp",
          '      if (told) conflicts.push_back({edit.id, edit.event ? "event" : "todo", edit.refused});',
          "      (void)told;"),
    # The rows end clean at the version our text left, not out of date: the newer copy is never read, and the row is
    # listed clean under an ETag the server no longer holds.
    Fault("answered-edit-overtaken-unread-keeps-its-etag", "rows after our answered text was overtaken unread",
          MACHINE,
          "  row.last_known_etag = in.etag ? in.etag : in.last_known_etag;\n  row.etag = std::nullopt;\n  return next;\n}\n\nRowsNext after_412",
          "  row.last_known_etag = in.etag ? in.etag : in.last_known_etag;\n  row.out_of_date = false;\n  return next;\n}\n\nRowsNext after_412"),
    # An answered edit whose item another client moved, its send to learn the version meeting 404 while the only copy
    # left is listed elsewhere holding that very text: the failure is told for an edit the server holds.
    Fault("listed-copy-holding-the-sent-text-told-failed", "an edit gone from its address, listed elsewhere as sent",
          "src/calendar/sync/moved_resource.cpp",
          "  return where.listed_holds_sent ? Follow::listed_as_sent : Follow::listed_elsewhere;",
          "  return Follow::listed_elsewhere;"),
    # A pull dropping a row whose member left its calendar raises no other calendar holding its UID: an item another
    # client moved over a copy of it, the target's version standing, stays listed under the ETag it replaced.
    Fault("departed-uid-holders-not-listed-again", "a row dropped when its member left, its UID held elsewhere",
          "src/calendar/sync/collection_pull.cpp",
          "  auto relisted = storage::relist_holders_of_departed_uids_on(conn->get(), calendar_id, stale_uids);",
          "  auto relisted = storage::relist_holders_of_departed_uids_on(conn->get(), calendar_id, {});"),
    # The same for cards.
    Fault("departed-card-holders-not-listed-again", "a card dropped when its member left, its UID held elsewhere",
          "src/contacts/sync/book_pull.cpp",
          "    auto relisted = storage::relist_holders_of_departed_uids_on(conn->get(), book_id, uids);",
          "    auto relisted = storage::relist_holders_of_departed_uids_on(conn->get(), book_id, {});"),
    # A member read again that holds a UID whose row stands on another member stored whole: its part takes the row,
    # and the item's own resource is listed by nothing.
    Fault("part-standing-elsewhere-takes-the-row", "a copy read again holding a UID whose row stands elsewhere",
          "src/calendar/sync/collection_pull.cpp",
          "    leave_parts_standing_elsewhere(changed->parts_standing_elsewhere, out.staged);",
          "    (void)changed->parts_standing_elsewhere;"),
    # A delete refused over a copy the program cannot read brings the item back as a conflict the server won: the row
    # takes that copy's version and is never read again.
    Fault("delete-refused-unread-brought-back-as-won", "a delete's 412 over a copy that cannot be read",
          "src/calendar/sync/server_delete.cpp",
          "    if (judged.kind == Kind::out_of_date) {\n      refused.copy_unreadable = true;",
          "    if (judged.kind == Kind::out_of_date) {\n      refused.copy_unreadable = false;"),
    # A write of an address built from its rows' parts alone: the part of another client's copy a pull left out (its
    # UID's row standing on the item's own resource) is deleted unread by the user's edit of the copy's other item.
    Fault("left-out-parts-dropped-from-writes", "a write of a copy holding a part the pull left out",
          "src/calendar/storage/shared_resource.cpp",
          '        "WHERE calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND NOT EXISTS (SELECT 1 FROM events "',
          '        "WHERE 0 AND calendar_id = ?1 AND url = ?2 AND uid <> ?3 AND NOT EXISTS (SELECT 1 FROM events "'),
    # An unsettled move taken for landed because the target lists a row of the item's UID on another resource: the row
    # is placed at the move's address, which the server does not hold, and dropped as stale.
    Fault("unsettled-move-landed-on-a-row-elsewhere", "an unsettled move whose target lists the UID elsewhere",
          "src/calendar/sync/moves_out_of_listing.cpp",
          "    auto pulled = co_await kind_of_rows(pool, *target_calendar, uid, target_url);",
          "    auto pulled = co_await kind_of_rows(pool, *target_calendar, uid);"),
    # An item moved out of a calendar where another client's copy still holds its UID, the copy never read again: the
    # item the server holds there is not listed.
    Fault("moved-item-copy-left-unread", "a move out beside a copy holding the item's UID",
          "src/calendar/storage/move_state.cpp",
          "  if (source_calendar_id != target_calendar_id) {\n    auto reread",
          "  if (false) {\n    auto reread"),
    # A copy of nothing but UIDs standing elsewhere read whole: the item's row moves from its own resource to the copy.
    Fault("copy-of-left-out-parts-read-whole", "a copy holding only UIDs whose rows stand elsewhere",
          "src/calendar/sync/changed_members.cpp",
          "      parts_elsewhere[r->href] = scan_raw_uids(*r->data);",
          "      (void)parts_elsewhere;"),
    # A pass drops the row of an item whose resource another client moved away while another item's edit there waits
    # for its answer: that edit follows the resource alone, and the dropped item is never listed from a copy that does
    # not read.
    Fault("sharer-row-dropped-before-the-edit-follows", "a row whose resource sharer's edit is unanswered",
          "src/calendar/sync/collection_pull.cpp",
          "      if (const auto url = stmt->column_optional_text(4); url && followed->contains(caldav::dav_path::dav_key(*url))) {",
          "      if (const auto url = stmt->column_optional_text(4); false && url && followed->contains(caldav::dav_path::dav_key(*url))) {"),
    # A split's new series kept waiting when its cut loses to another client's copy: the split told lost, the new
    # series pending for ever.
    Fault("split-tail-kept-when-its-cut-loses", "a split's new series when the write ending the series loses",
          "src/caldav/split_tails.cpp",
          "  return kind == Kind::server_won || kind == Kind::refused || kind == Kind::delete_refused;",
          "  return kind == Kind::refused || kind == Kind::delete_refused;"),
    # A create sent again after its answer never came, without looking for where another client moved it: the item is
    # on the server twice.
    Fault("unanswered-create-resent-without-a-look", "a create resent after an answer that never came",
          "src/calendar/sync/unanswered_create.cpp",
          "  if (unanswered.empty()) co_return CreateLook{};",
          "  if (true) co_return CreateLook{};"),
    # A series' master text taken from the server's copy while an occurrence's edit waits to be sent beside it: the
    # push sends the copy in the edit's place, the edit lost untold.
    Fault("series-copy-laid-over-unsent-occurrence-edit", "a series whose occurrence's edit waits to be sent",
          "src/calendar/sync/collection_pull.cpp",
          "    if (*held) {",
          "    if (false) {"),
    # A delete that knows no version of the item sent without reading the address first: another client's copy there
    # deleted unread.
    Fault("delete-without-version-sent-unread", "a delete that knows no version of the item",
          "src/calendar/sync/server_delete.cpp",
          "  if (!judged_first && !if_match) {",
          "  if (false) {"),
    # An edit that landed before another client moved its item into a calendar refusing the UID search, judged without
    # the copy a pass listed there: told failed though the server holds it.
    Fault("moved-edit-listed-behind-a-refused-search-told-failed", "an edit whose item moved where the UID search is refused",
          "src/calendar/sync/moved_resource.cpp",
          "        look.listed_holds_sent = holds_sent;",
          "        look.listed_holds_sent = false;"),
    # A refusal for good kept only once the copy judging it has been read: a kill during that read sends the refused
    # text again after the restart.
    Fault("refusal-for-good-held-only-after-its-copy-reads", "a refusal for good cut by a kill while its copy is read",
          "src/caldav/client/simple_webdav.cpp",
          "  const bool hold_early = heard != nullptr && note.refused && !sent_answered;",
          "  const bool hold_early = false;"),
    # The same edit of one item of a resource other items share: the row listed there, holding only the item's part,
    # compared whole with the resource sent, never matches, and the failure is told for an edit the server holds.
    Fault("moved-shared-edit-listed-behind-a-refused-search-told-failed",
          "an edit of a shared resource whose item moved where the UID search is refused",
          "src/calendar/sync/moved_resource.cpp",
          "  if (unanswered.empty()) return false;\n"
          "  const std::vector<std::string> sent{caldav::ical::part_of_uid(unanswered.back(), uid)};",
          "  if (unanswered.empty()) return false;\n  const std::vector<std::string> sent{unanswered.back()};"),
    # An edit refused as gone giving way to a copy listed where the UID search is refused, without noting the version
    # its rows last had as departed: the item moved beside another client's copy is left unread as a second copy, the
    # older copy listed in its place.
    Fault("gone-edit-gives-way-without-its-departed-version", "an item moved beside a copy where the search is refused",
          "src/calendar/storage/gone_refusal.cpp",
          "  auto noted = note_giving_way_on(conn, table, account_id, calendar_id, uid, read_at);",
          "  auto noted = note_giving_way_on(conn, table, account_id, calendar_id, \"\", read_at);"),
    # An edit held out of date, its answer lost, judged on a copy read again that another client changed after it
    # landed, keeping it: taken for a copy that lost the edit, a conflict told over nothing lost (events and to-dos, then
    # cards).
    Fault("out-of-date-edit-kept-by-their-change-told-a-conflict", "an out-of-date edit carried by a later copy",
          "src/calendar/sync/out_of_date_members.cpp",
          "    if (answered || carried) {",
          "    if (answered) {"),
    Fault("out-of-date-card-kept-by-their-change-told-a-conflict", "an out-of-date card edit carried by a later copy",
          "src/contacts/sync/out_of_date_cards.cpp",
          "    if (note.sent_answered || carried) {",
          "    if (note.sent_answered) {"),
    Fault("move-on-the-wire-unnoted", "a pass listing the source while a move's answer is held",
          "src/calendar/sync/shared_move.cpp",
          "  auto noted = co_await storage::record_unsettled_move(args.pool, args.calendar_id, args.uid, args.target_url);",
          "  storage::StoreResult<void> noted;"),
    Fault("shared-edit-found-by-the-search-judged-on-the-whole-resource",
          "a landed edit of a shared resource whose other item another client changed",
          "src/calendar/sync/moved_resource.cpp",
          "           caldav::push_machine::newest_held(caldav::ical::part_of_uid(*r.data, uid), sent,",
          "           caldav::push_machine::newest_held(*r.data, sent,"),
    Fault("answer-over-a-text-of-ours-laid-on-that-copy", "an answer meeting 412 over a text of ours, a newer edit unsent",
          "src/commands/calendar/reply_put.cpp",
          "  auto body = copy_ours ? std::expected<std::string, std::string>(own_body)",
          "  auto body = false ? std::expected<std::string, std::string>(own_body)"),
    Fault("unsettled-move-places-rows-under-their-push", "a delete on its way to where a move left unanswered took it from",
          "src/calendar/sync/moves_out_of_listing.cpp",
          "    if (!sending || *sending) {",
          "    if (!sending) {"),
    Fault("refused-edit-never-looked-for-again-where-its-item-arrived",
          "an edit refused for good whose item another client moved where the search is refused",
          "src/calendar/sync/collection_pull.cpp",
          "  co_await look_again_for_refused_edits_of_arrivals(pool, id, read_at);",
          "  (void)read_at;"),
    Fault("push-ended-before-its-send-left-on-its-way", "a pass's push whose shared resource cannot be read",
          "src/calendar/sync/repush.cpp",
          "  auto booked = co_await mark_events_push_failure(pool, entry.calendar_id, entry.uid, failure, counted);\n"
          "  if (!booked)\n"
          "    logging::warn(kRepushLog, \"[Calendar Repush] 이벤트 push_failed 마킹 실패: calendar_id={} uid={} err={}\",\n"
          "                  entry.calendar_id, entry.uid, booked.error());\n"
          "  co_return PushOutcome{PushOutcome::Failed{failure.text, std::move(resource_id), false, failure.status}};",
          "  (void)counted;\n"
          "  co_return PushOutcome{PushOutcome::Failed{failure.text, std::move(resource_id), false, failure.status}};"),
    Fault("giving-way-keeps-only-the-version-known", "an edit giving way to a copy after its text landed unanswered",
          "src/calendar/storage/gone_refusal.cpp",
          "    departed.insert({account_id, url, std::string(kAnyVersion)});",
          "    (void)kAnyVersion;"),
    Fault("hold-out-of-date-judged-on-in-flight-marks", "a card edited again while its refusal's read is refused",
          "src/contacts/sync/repush.cpp",
          "                                                                      sent.error().status, std::move(read));",
          "                                                                      sent.error().status);"),
    Fault("refused-search-trusts-rows-listed-before-the-move",
          "an edit landed before another client moved its item where the search is refused",
          "src/calendar/sync/moved_resource.cpp",
          "      auto changed = co_await changed_since_listed(pool, creds, collection, component);\n"
          "      if (!changed) {",
          "      std::optional<std::vector<caldav::client::DavResource>> changed{std::in_place};\n"
          "      if (!changed) {"),
    Fault("answer-over-a-landing-a-pass-stored-left-unstamped",
          "an answer whose landed write a pass stored while the answer was sent again",
          "src/commands/calendar/attendee_response.cpp",
          "  const auto verdict = caldav::push_machine::acknowledged(etag, true, went_over);",
          "  const auto verdict = caldav::push_machine::acknowledged(etag, true);"),
    Fault("shared-resend-landed-rebases-the-others-edits",
          "a shared resource's resend judged landed over parts carried in place",
          "src/calendar/sync/unsent_parts.cpp",
          "  if (parts_read_at && landed && *landed == *parts_read_at) return parts_read_at;",
          "  if (parts_read_at && landed && landed->empty()) return parts_read_at;"),
    Fault("shared-refusal-for-good-judged-on-the-whole-copy",
          "a shared resource's edit refused for good after it landed and another item changed",
          "src/calendar/sync/shared_write_over.cpp",
          "    auto landed = co_await own_part_landed(dav, url, uid, body);",
          "    std::optional<caldav::errors::ServerCopy> landed;"),
    Fault("tombstone-takes-the-etag-of-a-copy-not-known",
          "a delete behind an edit that follows another client's moved copy",
          "src/caldav/push_machine.cpp",
          "      row.etag = verdict.copy_etag;\n  }\n",
          "      row.etag = verdict.copy_etag;\n  } else if (in.dirty && !unsent_edit && !in.etag) {\n"
          "    row.etag = verdict.copy_etag;\n  }\n"),
    Fault("refused-search-trusts-the-rows-where-a-copy-is-listed",
          "an edit whose item moved beside a listed copy where the search is refused",
          "src/calendar/sync/moved_resource.cpp",
          "          look.listed_holds_sent = holds_sent;\n        }\n      }\n",
          "          look.listed_holds_sent = holds_sent;\n        }\n        continue;\n      }\n"),
    Fault("a-move-keeps-the-old-places-tries",
          "an edit followed to where its event went, after tries counted at the old place",
          "src/caldav/push_machine.cpp",
          "  next.attempts = Attempts::reset;\n  const bool unsent_edit",
          "  const bool unsent_edit"),
    Fault("a-queued-update-goes-to-the-place-its-rows-left",
          "edits queued behind a write that followed their event elsewhere",
          "src/commands/calendar/event_push.cpp",
          "    if (left) previous = pq::Moved{};",
          "    if (left && false) previous = pq::Moved{};"),
    Fault("a-queued-to-do-update-goes-to-the-address-its-row-left",
          "to-do edits queued behind a write that followed their to-do elsewhere",
          "src/commands/calendar/todo_push.cpp",
          "    if (left) previous = pq::Moved{};",
          "    if (left && false) previous = pq::Moved{};"),
    Fault("a-create-answered-500-is-sent-again-to-an-empty-address",
          "the transport resends a create answered 500, which may have been stored",
          "src/caldav/client/request_frame.cpp",
          "      if (create && errors::may_have_been_carried_out(sent->status())) {",
          "      if (false && create && errors::may_have_been_carried_out(sent->status())) {"),
    Fault("an-events-landed-create-is-sent-again-as-a-create",
          "a pass finding an event's create landed at its address writes over that version",
          "src/calendar/sync/repush.cpp",
          "                                              entry.rep_url, entry.uid);\n    const Follow follow = look.follow;\n"
          "    base = std::move(look.landed);",
          "                                              entry.rep_url, entry.uid);\n    const Follow follow = look.follow;\n"
          "    (void)look.landed;"),
    Fault("a-to-dos-landed-create-is-sent-again-as-a-create",
          "a pass finding a to-do's create landed at its address writes over that version",
          "src/calendar/sync/repush.cpp",
          "                                              entry.url, entry.uid);\n    const Follow follow = look.follow;\n"
          "    base = std::move(look.landed);",
          "                                              entry.url, entry.uid);\n    const Follow follow = look.follow;\n"
          "    (void)look.landed;"),
    Fault("a-delete-refused-over-a-shared-copy-is-judged-whole",
          "a delete meeting 412 over our own write of another item of its resource",
          "src/calendar/sync/server_delete.cpp",
          "    auto part = co_await delete_part_of_shared_copy(dav, pool, url, calendar_id, uid, read, refused);\n"
          "    if (part) co_return std::move(*part);",
          "    (void)refused;"),
    Fault("a-delete-refused-over-our-rewrite-of-its-resource-is-judged-whole",
          "a delete meeting 412 over our own rewrite of its resource, its part as the user's edit found it",
          "src/calendar/sync/server_delete.cpp",
          "  const bool alone = !shared && collection_pull::scan_raw_uids(read.body) == std::set<std::string>{uid};",
          "  const bool alone = false;"),
    Fault("an-unread-copy-of-the-uid-hides-where-a-move-went",
          "a UID only an unreadable member names counts as listed where the rows stand",
          "src/calendar/sync/moves_out_of_listing.cpp",
          "  if (holders == unread.end()) co_return true;",
          "  if (holders == unread.end() || true) co_return true;"),
    Fault("a-delete-giving-way-where-a-move-went-forgets-the-move",
          "a user's delete meeting another client's text where an unsettled move went forgets the move",
          "src/calendar/sync/shared_move.cpp",
          "    if (copy->status != 404)\n      co_return std::unexpected(caldav::errors::DavFailure{",
          "    if (copy->status != 404) (void)co_await storage::forget_unsettled_move(pool, calendar_id, uid);\n"
          "    if (copy->status != 404)\n      co_return std::unexpected(caldav::errors::DavFailure{"),
    Fault("an-edit-landed-beside-their-change-of-another-part-is-a-conflict",
          "a 412 over a shared copy whose part of the item is the text sent is judged against the edit's bases alone",
          "src/calendar/sync/shared_write_over.cpp",
          "  if (part_is_one_of(*theirs, uid, {body})) {",
          "  if (false) {"),
    Fault("a-copy-left-holding-the-item-alone-is-judged-whole",
          "a copy of a shared resource left holding one item is not taken for that item's part",
          "src/calendar/sync/shared_write_over.cpp",
          "  if (parts.empty() && caldav::ical::holds_only_uid(copy, uid)) return copy;",
          "  if (false) return copy;"),
    Fault("an-out-of-date-copy-is-compared-whole-with-our-unanswered-texts",
          "the pull's read of a copy held out of date compares the whole resource with our unanswered texts",
          "src/calendar/sync/out_of_date_members.cpp",
          "    if (part_is_one_of(copy, edit.uid, sent)) {",
          "    if (caldav::push_machine::newest_held(resource.raw, sent, kind)) {"),
    Fault("a-landed-edit-over-a-copy-that-cannot-be-stored-is-held-refused",
          "rows whose text had landed, over a copy the store refuses, are held as a refusal waiting to be told",
          "src/calendar/sync/server_copy.cpp",
          "  if (landed) {",
          "  if (false) {"),
    Fault("an-events-edit-after-an-unanswered-create-is-sent-as-a-create",
          "an event's command push sends a create again without looking where the earlier send went",
          "src/commands/calendar/event_push.cpp",
          "  if (precondition && !caldav::client::sent_under(*precondition)) {",
          "  if (false) {"),
    Fault("a-to-dos-edit-after-an-unanswered-create-is-sent-as-a-create",
          "a to-do's command push sends a create again without looking where the earlier send went",
          "src/commands/calendar/todo_push.cpp",
          "  if (precondition && !caldav::client::sent_under(*precondition) && resource && *resource) {",
          "  if (false) {"),
    Fault("a-series-edit-after-an-unanswered-create-is-sent-as-a-create",
          "a series' command push sends a create again without looking where the earlier send went",
          "src/commands/calendar/series_push.cpp",
          "  if (chained && !caldav::client::sent_under(*chained)) {",
          "  if (false) {"),
    Fault("a-moves-copy-answered-500-gives-the-move-up",
          "a move whose copy at the target was stored and answered 500 gives up without reading the target",
          "src/calendar/sync/shared_move.cpp",
          "  if (may_have_landed) {",
          "  if (false) {"),
]


def waits(fault: Fault):
    """Whether a fault is planted in code another branch is rewriting, and that code is not here yet."""
    if not fault.repoint:
        return False
    return not fault.find or (ROOT / fault.path).read_text().count(fault.find) != 1


class Stopped(Exception):
    """SIGTERM, handled as Ctrl-C is: the file goes back and the clean program is built."""


def on_term(signum, frame):
    raise Stopped()


def originals(fault: Fault):
    """The files a fault changes, as they are now."""
    return {path: (ROOT / path).read_text() for path, _, _ in fault.edits()}


def unplantable(fault: Fault, texts):
    """The first file that does not hold its line of the fault once, or None."""
    for path, find, _ in fault.edits():
        if texts[path].count(find) != 1:
            return path
    return None


class Planting:
    """One fault in its files; a note in the build folder lets the next run put a killed run's files back."""

    def __init__(self, build: Path):
        self.note = build / "push-mutation-planted.json"

    def restore_left_over(self):
        if not self.note.exists():
            return
        left = json.loads(self.note.read_text())
        # A note of one file is what runs before faults of several files wrote.
        for path, original in (left["files"] if "files" in left else {left["path"]: left["original"]}).items():
            (ROOT / path).write_text(original)
            print(f"put back {path}, left changed by a run that was killed", flush=True)
        self.note.unlink()

    def plant(self, fault: Fault, texts):
        self.note.write_text(json.dumps({"files": texts}))
        changed = dict(texts)
        for path, find, replace in fault.edits():
            changed[path] = changed[path].replace(find, replace)
        for path, text in changed.items():
            (ROOT / path).write_text(text)

    def restore(self, texts):
        for path, original in texts.items():
            (ROOT / path).write_text(original)
        self.note.unlink(missing_ok=True)


def fault_test_targets(build: Path):
    """The executables of the push fault tests and of the fixed cases beside them, as the build folder names them; None
    when one is not there."""
    listed = subprocess.run(["ninja", "-C", str(build), "-t", "targets", "all"], text=True, capture_output=True)
    names = [line.split(":")[0] for line in listed.stdout.splitlines()]
    push = [t for t in names if re.fullmatch(r"tests/integration/push_faults/integration_push_faults\w*", t)]
    if not push:
        return None
    targets = [push[0]]
    for _, source in FIXED_CASES:
        folder, file = source.split("/")
        # The source's object names the executable it is linked into: <folder>/CMakeFiles/<executable>.dir/<file>.o
        pattern = rf"tests/integration/{folder}/CMakeFiles/(\w+)\.dir/{re.escape(file)}\.o"
        found = [m.group(1) for m in map(lambda t: re.fullmatch(pattern, t), names) if m]
        if not found:
            return None
        target = f"tests/integration/{folder}/{found[0]}"
        if target not in targets:
            targets.append(target)
    return targets


def build_command(args, build: Path, test_targets):
    command = ["ninja", "-C", str(build), f"-j{args.build_jobs}", "brimlet", *test_targets]
    return (["flock", args.lock] if args.lock else []) + command


def failures(junit: Path):
    """The failed tests of a junit file in their order, each as (CTest's name, the name with the seed its output
    names)."""
    try:
        tree = ET.parse(junit)
    except (ET.ParseError, OSError):
        return None
    out = []
    for case in tree.iter("testcase"):
        if case.find("failure") is None and case.attrib.get("status") not in ("fail", "failed"):
            continue
        name = case.attrib.get("name", "?")
        text = (case.findtext("system-out") or "") + (case.findtext("failure") or "")
        seed = re.search(r"push fault run, seed (\d+)", text)
        suite = re.search(r"(\w+)\.\w+/([^ ]+)", name)
        if suite is None:
            out.append((name, name))
        elif seed is None or seed.group(1) == "0":
            # A fixed schedule runs under seed 0: its name says which it is.
            out.append((name, f"{suite.group(1)} {suite.group(2)}"))
        else:
            out.append((name, f"{suite.group(1)} seed {seed.group(1)}"))
    return out


def run_fault_set(args, build: Path, label: str):
    """(failed tests, error): the failures in the order CTest ran them, or why the set could not run."""
    junit = build / f"mutation-{label}.xml"
    junit.unlink(missing_ok=True)
    command = ["ctest", "-R", FAULT_SET, "-j", str(args.jobs), "--no-tests=error", "--output-junit", str(junit)]
    if not args.all_failures:
        command.append("--stop-on-failure")
    tested = subprocess.run(command, cwd=build, text=True, capture_output=True)
    failed = failures(junit)
    if failed is None:
        return None, f"no results ({tested.stdout[-400:]}{tested.stderr[-400:]})"
    # Judged by CTest's own names: the printed ones drop the dot some of the set's patterns match on.
    ran = [label for name, label in failed if re.search(FAULT_SET, name)]
    if tested.returncode != 0 and not ran:
        # Only the servers' fixture failed, or CTest itself: the program was never tried.
        labels = ", ".join(label for _, label in failed)
        return None, f"the set did not run: {labels or tested.stderr[-400:]}"
    return ran, None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build", help="a configured, optimised build folder (default: build)")
    parser.add_argument("--jobs", type=int, default=max(2, (os.cpu_count() or 2) // 2), help="tests at a time")
    parser.add_argument("--build-jobs", type=int, default=3, help="compile jobs (default: 3)")
    parser.add_argument("--lock", help="a file to hold with flock around each build (a machine's build slot)")
    parser.add_argument("--only", nargs="*", help="names of the faults to plant")
    parser.add_argument("--all-failures", action="store_true",
                        help="run the whole set against each fault (default: stop at the first failure)")
    parser.add_argument("--no-baseline", action="store_true", help="skip the clean program's run of the set")
    parser.add_argument("--check", action="store_true", help="only tell whether each fault can be planted")
    args = parser.parse_args()
    build = (ROOT / args.build).resolve()
    faults = [f for f in FAULTS if not args.only or f.name in args.only]
    unknown = set(args.only or []) - {f.name for f in FAULTS}
    if unknown:
        print(f"no such fault: {', '.join(sorted(unknown))}", file=sys.stderr)
        return 2
    planting = Planting(build)

    # A look only: a run going on in this checkout may have its fault planted right now.
    if args.check:
        bad = 0
        for fault in faults:
            if waits(fault):
                print(f"{fault.name}: waits to be re-pointed at {fault.repoint}'s code once it is merged")
                continue
            missing = unplantable(fault, originals(fault))
            bad += missing is not None
            print(f"{fault.name}: {'plantable' if missing is None else f'{missing} does not hold its line once'}")
        return 1 if bad else 0

    planting.restore_left_over()
    test_targets = fault_test_targets(build)
    if test_targets is None:
        print(f"{build} lacks the executable of the push fault tests or of a fixed case beside them", file=sys.stderr)
        return 2
    signal.signal(signal.SIGTERM, on_term)
    head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, text=True, capture_output=True)
    print(f"push mutations at {head.stdout.strip()}, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
          f"{len(faults)} faults", flush=True)

    def build_program():
        return subprocess.run(build_command(args, build, test_targets), text=True, capture_output=True)

    results = []
    interrupted = False
    try:
        if not args.no_baseline:
            built = build_program()
            if built.returncode != 0:
                print(f"the clean program does not build:\n{built.stdout[-3000:]}", file=sys.stderr)
                return 2
            started = time.monotonic()
            failed, error = run_fault_set(args, build, "clean")
            if error or failed:
                print(f"the clean program fails the fault set: {error or ', '.join(failed)}", file=sys.stderr)
                return 2
            print(f"clean program: the fault set passes ({time.monotonic() - started:.0f} s)", flush=True)
        for fault in faults:
            texts = originals(fault)
            if waits(fault):
                results.append((fault, "waits", fault.repoint))
                print(f"{fault.name} [{fault.rule}]: waits to be re-pointed at {fault.repoint}'s code", flush=True)
                continue
            missing = unplantable(fault, texts)
            if missing:
                results.append((fault, "not planted", f"the line is not once in {missing}"))
                print(f"{fault.name} [{fault.rule}]: not planted ({missing} does not hold the line once)", flush=True)
                continue
            started = time.monotonic()
            try:
                planting.plant(fault, texts)
                built = build_program()
                if built.returncode != 0:
                    results.append((fault, "not planted", "the build failed"))
                    print(f"{fault.name} [{fault.rule}]: not planted (the build failed)\n{built.stdout[-2000:]}",
                          flush=True)
                    continue
                failed, error = run_fault_set(args, build, fault.name)
            finally:
                planting.restore(texts)
            seconds = f"{time.monotonic() - started:.0f} s"
            if error:
                results.append((fault, "not run", error))
                print(f"{fault.name} [{fault.rule}]: not run ({error}) {seconds}", flush=True)
            elif failed:
                results.append((fault, "caught", failed[0]))
                more = f" (+{len(failed) - 1} more)" if len(failed) > 1 else ""
                print(f"{fault.name} [{fault.rule}]: caught by {failed[0]}{more} {seconds}", flush=True)
            else:
                results.append((fault, "missed", ""))
                print(f"{fault.name} [{fault.rule}]: MISSED {seconds}", flush=True)
    except (KeyboardInterrupt, Stopped):
        interrupted = True
        print("stopped: the file is back as it was", file=sys.stderr, flush=True)
    finally:
        rebuilt = build_program()
        if rebuilt.returncode != 0:
            print("the program did not build again without the faults", file=sys.stderr)
    caught = sum(1 for r in results if r[1] == "caught")
    waiting = sum(1 for r in results if r[1] == "waits")
    judged = len(results) - waiting
    print(f"{caught} of {judged} caught" + (f", {waiting} waiting to be re-pointed" if waiting else "") +
          (" (stopped early)" if interrupted else ""), flush=True)
    # The closing note: which case or seed caught each fault.
    for fault, outcome, detail in results:
        print(f"  {fault.name}: {outcome}" + (f" by {detail}" if outcome == "caught" else
                                                f" ({detail})" if detail else ""), flush=True)
    if interrupted or rebuilt.returncode != 0:
        return 2
    return 0 if caught == judged else 1


if __name__ == "__main__":
    sys.exit(main())
